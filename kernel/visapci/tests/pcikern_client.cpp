// pcikern_client: a raw command client of VisaPciKern that tests drive line
// by line on its standard input; each command answers one line.
//
//   lib | socket | unload          open the library, its socket; close both
//   cmd N REQHEX REPLYSIZE [ST]    command N ("-" for no request), the call
//                                  entered with status ST; answers
//                                  "cmd <status> <reply length> <reply hex>"
//                                  (the reply starts as 0xEE bytes)
//   flood SIZE MAX                 command 49 until it fails or MAX blocks:
//                                  "flood <blocks made> <status>"
//   repeat MAX N REQHEX REPLYSIZE AT
//                                  command N until its reply's status (its
//                                  first word) is negative or MAX answered
//                                  0, the u64 at byte AT of the request one
//                                  higher each time: "repeat <made> <status>"
//   buf N BYTE                     a buffer of N bytes of BYTE: "buf <address>"
//                                  (a byte 0xFF follows it, never a NUL)
//   map N                          N bytes of fresh zero pages, none touched:
//                                  "map <address>"
//   peek ADDRESS N                 N bytes of this process: "peek <hex>"
//   kopen | kclose TOKEN           gate methods 3.5 (mode 0) and 3.6 by hand
//   text STRING                    a NUL-terminated copy of the rest of the
//                                  line: "text <address> <length>"
//   queue CAPACITY                 a notice queue: "queue <status> <boundary hex>"
//   notice TIMEOUT                 its next record: "notice <status> <hex>"
//   kextunload | exit
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <iostream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "qv/kernel/visapci/pciKernCommands.h"
#include "qv/pal/gate/palGateLib.h"
#include "qv/pal/user/palGate.h"
#include "pcikern_testhex.h"
#include "qv/pal/palLib.h"
#include "qv/pal/user/palMsgQ.h"

namespace {

// Gate interface 3 by hand: a u32 result and the status.
uint32_t libGate(uint32_t method, tGrowableBufferWriter& w, int32_t* status) {
    uint8_t reply[32] = {};
    int32_t local = 0;
    if (!palGateTransact(palgate::kInterfaceLib, method, w, reply, sizeof reply, &local)) {
        *status = local;
        return 0;
    }
    tGrowableBufferReader r(reply, sizeof reply, &local);
    uint32_t v = r.u32();
    palGateReadStatus(r, status, local);
    return v;
}

}  // namespace

int main() {
    iLib* lib = nullptr;
    iLibSocket* socket = nullptr;
    std::vector<std::vector<uint8_t>> buffers;
    iMsgQRead* queue = nullptr;
    std::list<std::string> texts;
    std::string line;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        int32_t st = 0;
        if (op == "lib") {
            iLib::tParamLoad p;
            p.url = PCI_KERN_URL;
            lib = libLoad(p, &st);
            printf("lib %d\n", st);
        } else if (op == "socket") {
            socket = lib ? lib->createSocketByName(PCI_KERN_NAME, nullptr, 0, &st) : nullptr;
            printf("socket %d\n", socket ? st : -1);
        } else if (op == "unload") {
            if (lib && socket) lib->destroySocket(socket, &st);
            socket = nullptr;
            libUnload(lib, &st);
            lib = nullptr;
            printf("unload %d\n", st);
        } else if (op == "cmd") {
            uint32_t command = 0, replySize = 0;
            std::string request;
            in >> command >> request >> replySize >> st;
            std::vector<uint8_t> req = pciBytes(request), reply(replySize, 0xEE);
            uint32_t used = 0xEEEEEEEE;
            if (socket)
                (*socket)(req.empty() ? nullptr : req.data(), uint32_t(req.size()), reply.data(), replySize, &used,
                          command, 0, &st);
            printf("cmd %d %u %s\n", st, used, pciHex(reply.data(), reply.size()).c_str());
        } else if (op == "flood") {
            // Command 49 of SIZE bytes until it fails or MAX blocks were made.
            uint64_t size = 0, most = 0, made = 0;
            in >> size >> most;
            tPciMemaccAllocRequest request{size, 0, 0};
            tPciAddressReply reply{};
            while (socket && made < most) {
                uint32_t used = 0;
                (*socket)(&request, sizeof request, &reply, sizeof reply, &used, kPciCmdMemaccMemAlloc, 0, &st);
                if (st < 0 || reply.status < 0) break;
                ++made;
            }
            printf("flood %llu %d\n", static_cast<unsigned long long>(made), st < 0 ? st : reply.status);
        } else if (op == "repeat") {
            uint64_t most = 0, made = 0;
            uint32_t command = 0, replySize = 0;
            size_t at = 0;
            std::string request;
            in >> most >> command >> request >> replySize >> at;
            std::vector<uint8_t> req = pciBytes(request), reply(replySize < 4 ? 4 : replySize);
            int32_t answer = 0;
            while (socket && at + 8 <= req.size() && made < most) {
                uint32_t used = 0;
                (*socket)(req.data(), uint32_t(req.size()), reply.data(), replySize, &used, command, 0, &st);
                memcpy(&answer, reply.data(), 4);
                if (st < 0 || answer < 0) break;
                ++made;
                uint64_t step = 0;
                memcpy(&step, req.data() + at, 8);
                ++step;
                memcpy(req.data() + at, &step, 8);
            }
            printf("repeat %llu %d\n", static_cast<unsigned long long>(made), st < 0 ? st : answer);
        } else if (op == "buf") {
            size_t n = 0;
            unsigned byte = 0;
            in >> n >> std::hex >> byte;
            // The guard keeps a text that runs to the buffer's end unterminated
            // whatever the allocator left after it.
            buffers.emplace_back(n + 1, uint8_t(byte));
            buffers.back()[n] = 0xFF;
            printf("buf %llu\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(buffers.back().data())));
        } else if (op == "map") {
            size_t n = 0;
            in >> n;
            void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            printf("map %llu\n", static_cast<unsigned long long>(p == MAP_FAILED ? 0 : reinterpret_cast<uintptr_t>(p)));
        } else if (op == "peek") {
            unsigned long long address = 0;
            size_t n = 0;
            in >> address >> n;
            printf("peek %s\n", pciHex(reinterpret_cast<const uint8_t*>(uintptr_t(address)), n).c_str());
        } else if (op == "kopen" || op == "kclose") {
            uint8_t stack[256];
            int32_t local = 0;
            tGrowableBufferWriter w(stack, sizeof stack, 24, &local);
            uint32_t token = 0;
            if (op == "kopen") {
                w.text(PCI_KERN_NAME);
                w.u32(0);
            } else {
                in >> token;
                w.u32(token);
            }
            w.i32Array(&st, 1);
            uint32_t v = libGate(op == "kopen" ? 5 : 6, w, &st);
            printf("%s %u %d\n", op.c_str(), v, st);
        } else if (op == "text") {
            texts.push_back(line.size() > 5 ? line.substr(5) : "");
            printf("text %llu %zu\n",
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(texts.back().c_str())),
                   texts.back().size());
        } else if (op == "queue") {
            tMsgQReadFactory::tParam p;
            in >> p.capacity;
            queue = tMsgQReadFactory::create(p, &st);
            tMsgQBoundaryHandle h{};
            if (queue) h = queue->getBoundaryHandle(&st);
            printf("queue %d %s\n", queue ? st : -1, pciHex(&h, sizeof h).c_str());
        } else if (op == "notice") {
            uint32_t timeout = 0;
            in >> timeout;
            uint8_t record[64] = {};
            uint32_t got = 0;
            if (queue) queue->read(record, sizeof record, timeout, tMsgQStatusSetting(1), &got, &st);
            printf("notice %d %s\n", queue ? st : -1, pciHex(record, got).c_str());
        } else if (op == "kextunload") {
            invokeKExtCommand("/sbin/kextunload", PCI_KERN_NAME, &st);
            printf("kextunload %d\n", st);
        } else if (op == "exit") {
            return 0;
        } else {
            printf("unknown\n");
        }
    }
    return 0;
}
