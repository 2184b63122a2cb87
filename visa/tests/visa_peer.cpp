// A second VISA process for tests: reads one command per line from stdin
// and answers one line "<status in hex> [value]" on stdout.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "core.h"
#include "qv/visa/visacarriol.h"

int main() {
  // Line buffering sends each answer down the pipe as soon as its newline is printed. Without it,
  // a reader on the pipe could wait on an answer still held in the buffer.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // rm and vi persist across commands, so later commands act on the sessions from the last "rm"
  // and "open". Until then both stay 0.
  ViSession rm = 0, vi = 0;
  visaSemHandle *sem = nullptr;
  char line[512];
  // Commands are read until stdin reaches end of file. fgets splits a line longer than 511
  // characters, and the remainder is then parsed as the next command.
  while (fgets(line, sizeof line, stdin)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    ViStatus st = VI_SUCCESS;
    std::string extra;
    if (cmd == "rm") {
      st = viOpenDefaultRM(&rm);
      extra = std::to_string(rm);
    } else if (cmd == "open") {
      std::string name;
      unsigned mode = 0, tmo = 0;
      in >> name >> mode >> tmo;
      st = viOpen(rm, name.c_str(), mode, tmo, &vi);
      extra = std::to_string(vi);
    } else if (cmd == "lock") {
      unsigned type = 0, tmo = 0;
      std::string key;
      in >> type >> tmo >> key;
      char access[256] = "";
      // A key of "-" passes a null requested key.
      st = viLock(vi, type, tmo, key == "-" ? nullptr : key.c_str(), access);
      extra = access;
      // Spaces and newlines in the returned access key become '~', which keeps the answer on one
      // line and the key a single token.
      for (char &c : extra)
        if (c == '\n' || c == ' ') c = '~';
    } else if (cmd == "unlock") {
      st = viUnlock(vi);
    } else if (cmd == "write") {
      ViUInt32 ret = 0;
      st = viWrite(vi, reinterpret_cast<ViConstBuf>("x"), 1, &ret);
    } else if (cmd == "read") {
      ViByte buf[64];
      ViUInt32 ret = 0;
      st = viRead(vi, buf, sizeof buf, &ret);
      extra = std::to_string(ret);
    } else if (cmd == "sessions") {
      // Sessions counted in the shared record of the current session's resource.
      auto *s = static_cast<ViSessionIO *>(visaGetSesnImpl(vi));
      // A session without an implementation or without a resource record answers
      // VI_ERROR_INV_OBJECT.
      if (s && s->rsrcRecord) extra = std::to_string(s->rsrcRecord->sessionCount);
      else st = VI_ERROR_INV_OBJECT;
    } else if (cmd == "sem") {
      std::string name;
      in >> name;
      st = visaSemAlloc(name.c_str(), 1, 0, &sem);
      // The acquired semaphore is held from then on, because no command here releases it.
      if (st == VI_SUCCESS) st = visaSemAcquire(sem, 0xFFFFFFFF, nullptr);
    } else if (cmd == "alloc") {
      std::string name;
      int size = 0;
      in >> name >> size;
      void *data = nullptr;
      ViUInt16 created = 0;
      st = visaAllocShared(name.c_str(), size, &data, &created);
      unsigned value = data ? *static_cast<unsigned *>(data) : 0;
      extra = std::to_string(created) + " " + std::to_string(value);
      // Each alloc increments the region's first unsigned, so the next alloc of that region
      // reports a value one higher.
      if (data) *static_cast<unsigned *>(data) = value + 1;
    } else if (cmd == "find") {
      unsigned mode = 0;
      std::string expr;
      in >> mode >> expr;
      st = viSetAttribute(rm, 0x3FFF0190, 0x8000 | mode);  // the resource manager's find mode
      ViFindList list = 0;
      ViUInt32 count = 0;
      char desc[256] = "";
      if (st == VI_SUCCESS) st = viFindRsrc(rm, expr.c_str(), &list, &count, desc);
      if (st == VI_SUCCESS) {
        extra = desc;
        // viFindRsrc already returned the first match, so the loop starts at 1 and appends the
        // rest comma-separated. It stops early if viFindNext fails.
        for (ViUInt32 i = 1; i < count && viFindNext(list, desc) == VI_SUCCESS; ++i) extra += std::string(",") + desc;
        viClose(list);
      }
    } else if (cmd == "openmany") {
      std::string name;
      unsigned n = 0, opened = 0;
      in >> name >> n;
      ViSession last = 0;
      for (unsigned i = 0; i < n; ++i) {
        ViSession s = 0;
        st = viOpen(rm, name.c_str(), 0, 0, &s);
        // On the first failed open, st keeps that failure, opened counts the earlier successes and
        // last holds the final one, or 0 if none succeeded.
        if (st != VI_SUCCESS) break;
        last = s;
        ++opened;
      }
      char buf[64];
      snprintf(buf, sizeof buf, "%u 0x%04X", opened, last);
      extra = buf;
    } else if (cmd == "close") {
      st = viClose(vi);
    } else if (cmd == "closerm") {
      st = viClose(rm);
    } else if (cmd == "pid") {
      extra = std::to_string(getpid());
    } else if (cmd == "exit") {
      // Exits without writing an answer line.
      exit(0);
    } else {
      // Unknown commands, including an empty line, answer VI_ERROR_NSUP_OPER.
      st = VI_ERROR_NSUP_OPER;
    }
    printf("%08x %s\n", static_cast<unsigned>(st), extra.c_str());
  }
  return 0;
}
