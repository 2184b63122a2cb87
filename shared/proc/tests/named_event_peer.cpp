// A second process for the named-event tests: reads one command per line on
// stdin and answers one line on stdout.
//   open NAME MANUAL INITIAL   -> ok | error <code>
//   set | reset | close        -> ok
//   check | checkonly          -> 1 | 0
//   wait MS                    -> 1 | 0   (MS may be "inf")
//   lockstate                  -> locked  (holds the state-file lock)
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "qv/foundation/String.h"
#include "qv/shared/proc/Event.h"
#include "qv/foundation/osdep/Mutex.h"
#include "qv/foundation/osdep/OSException.h"

using namespace qv::dsc;
using namespace qv::dsc::osdep;

int main() {
  std::unique_ptr<NamedEvent> ev;
  std::unique_ptr<Mutex> stateLock;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string reply = "ok";
    try {
      if (cmd == "open") {
        std::string name;
        int manual = 0, initial = 0;
        in >> name >> manual >> initial;
        ev = std::make_unique<NamedEvent>(WideString(NarrowString(name.c_str())), manual != 0, initial != 0);
      } else if (cmd == "set") {
        ev->set();
      } else if (cmd == "reset") {
        ev->reset();
      } else if (cmd == "close") {
        ev.reset();
      } else if (cmd == "check") {
        reply = ev->check() ? "1" : "0";
      } else if (cmd == "checkonly") {
        reply = ev->checkOnly() ? "1" : "0";
      } else if (cmd == "wait") {
        std::string ms;
        in >> ms;
        reply = ev->wait(ms == "inf" ? kInfinite : static_cast<std::uint32_t>(std::stoul(ms))) ? "1" : "0";
      } else if (cmd == "lockstate") {
        stateLock = std::make_unique<Mutex>(WideString(L"qv_dsc_osdep_NamedEvent_StateFileMutex"));
        stateLock->lock();
        reply = "locked";
      } else {
        reply = "unknown";
      }
    } catch (const OSException& e) {
      reply = "error " + std::to_string(e.whatcode());
    }
    std::cout << reply << std::endl;
  }
  return 0;
}
