// A VISA client of the PXI carriol in a process of its own, driven one line
// at a time over stdin; each command answers one line on stdout:
//   open <name>         -> "open <status>"
//   in32 <offset>       -> "in32 <status> <value>"  (BAR0)
//   out32 <offset> <v>  -> "out32 <status>"          (BAR0)
//   enable              -> "enable <status>"  (a counting handler on interrupts)
//   count               -> "count <interrupts handled>"
//   close               -> "close <status>"
#include <visa.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::atomic<int> gHandled{0};

ViStatus onInterrupt(ViSession, ViEventType, ViEvent, ViAddr) {
    ++gHandled;
    return VI_SUCCESS;
}

}  // namespace

int main() {
    ViSession rm = VI_NULL, vi = VI_NULL;
    if (viOpenDefaultRM(&rm) != VI_SUCCESS) return 1;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::ostringstream out;
        out << cmd << ' ';
        if (cmd == "open") {
            std::string name;
            in >> name;
            out << viOpen(rm, name.c_str(), VI_NULL, 0, &vi);
        } else if (cmd == "in32") {
            unsigned long offset = 0;
            in >> std::hex >> offset;
            ViUInt32 v = 0;
            const ViStatus st = viIn32(vi, VI_PXI_BAR0_SPACE, offset, &v);
            out << st << ' ' << std::hex << v;
        } else if (cmd == "out32") {
            unsigned long offset = 0, v = 0;
            in >> std::hex >> offset >> v;
            out << viOut32(vi, VI_PXI_BAR0_SPACE, offset, static_cast<ViUInt32>(v));
        } else if (cmd == "enable") {
            ViStatus st = viInstallHandler(vi, VI_EVENT_PXI_INTR, &onInterrupt, nullptr);
            if (st >= VI_SUCCESS) st = viEnableEvent(vi, VI_EVENT_PXI_INTR, VI_HNDLR, VI_NULL);
            out << st;
        } else if (cmd == "count") {
            out << gHandled.load();
        } else if (cmd == "close") {
            out << viClose(vi);
            vi = VI_NULL;
        } else {
            out << "unknown";
        }
        std::cout << out.str() << std::endl;
    }
    viClose(rm);
    return 0;
}
