// devgate_client: a paluser program that makes kernel devices through gate
// interface 6 on the commands of its standard input, one answer line each:
//   make <n>        -> "made <made> <refused> <last handle made>"
//   insert <socket> -> "inserted <handle> <status>" (below the simulated host)
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>

#include "qv/pal/user/palGate.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

// One request of interface 6; the reply's first item after the header.
struct Call {
  uint32_t method;
  uint8_t buffer[256];
  int32_t local = 0;
  tGrowableBufferWriter w{buffer, sizeof buffer, 24, &local};
  explicit Call(uint32_t m) : method(m) {}
  Call &u32(uint32_t v) {
    w.u32(v);
    return *this;
  }
  Call &status() {
    int32_t zero = 0;
    w.i32Array(&zero, 1);
    return *this;
  }
  // The first u32 of the reply, or the status element of a reply that
  // holds only the status array.
  uint32_t send(bool statusOnly = false) {
    uint8_t reply[64] = {};
    if (!palGateTransact(6, method, w, reply, sizeof reply, &local)) return kNone;
    int32_t gate;
    memcpy(&gate, reply, 4);
    if (gate < 0) return uint32_t(gate);
    uint32_t v[2];
    memcpy(v, reply + 8, sizeof v);
    return statusOnly ? (v[0] == 1 ? v[1] : kNone) : v[0];
  }
};

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "make") {
      unsigned n = 0, made = 0, refused = 0;
      uint32_t last = kNone;
      in >> n;
      for (unsigned i = 0; i < n; ++i) {
        uint32_t h = Call(0).send();
        if (h == kNone) {
          ++refused;
        } else {
          ++made;
          last = h;
        }
      }
      printf("made %u %u %u\n", made, refused, last);
    } else if (cmd == "insert") {
      unsigned socket = 0;
      in >> socket;
      uint32_t h = Call(0).send();
      Call(33).u32(h).u32(1).u32(0x2073696D).status().send(true);  // bus type ' sim'
      Call(30).u32(h).u32(6).u32(socket).status().send(true);
      int32_t st = int32_t(Call(5).u32(h).u32(kNone).status().send(true));
      printf("inserted %u %d\n", h, st);
    } else {
      printf("unknown %s\n", cmd.c_str());
    }
  }
  return 0;
}
