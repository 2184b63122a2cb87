// devgate_client: a paluser program that makes kernel devices through gate
// interface 6 on the commands of its standard input, one answer line each:
//   make <n>        -> "made <made> <refused> <last handle made>"
//   insert <socket> -> "inserted <handle> <status>" (below the simulated host)
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>

#include "devgate_call.h"

namespace {

using devgate::DevCall;
using devgate::kNone;

// The status element of a request that answers only its status.
int32_t statusOf(DevCall &call) { return call.status().send(20).statusElement(); }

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
        devgate::Reply r = DevCall(palgate::device::kNewKernelDeviceObject).send(16);
        uint32_t h = r.status() < 0 ? kNone : r.u32();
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
      uint32_t h = DevCall(palgate::device::kNewKernelDeviceObject).send(16).u32();
      statusOf(DevCall(palgate::device::kSetEnumerated).u32(h).u32(1).u32(devgate::fourCC(" sim")));
      statusOf(DevCall(palgate::device::kSet32Bit).u32(h).u32(6).u32(socket));
      int32_t st = statusOf(DevCall(palgate::device::kInsertDeviceObject).u32(h).u32(kNone));
      printf("inserted %u %d\n", h, st);
    } else {
      printf("unknown %s\n", cmd.c_str());
    }
  }
  return 0;
}
