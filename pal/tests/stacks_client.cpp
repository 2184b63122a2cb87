// A program that prints how its header stacks stand with the shared list
// and the kernel, driven by commands on stdin: "open" makes its first
// kernel call (a page-locked block), "grow" takes enough headers for a new
// stack, "quit" ends.
#include <qv/pal/palMemRef.h>
#include <stdio.h>

#include <iostream>
#include <string>
#include <vector>

#include "palMemGate.h"
#include "palMemShared.h"

namespace {

// Per stack "entry:LKM": L the shared list names it, K the kernel has
// locked it (its head carries the kernel's record), M the kernel has
// written its address into the list (the list is mapped for this process).
void printStacks(const char *when) {
  auto *list = reinterpret_cast<const tPIMMstackEntry *>(pimm::packageSharedData() + pimm::kPackageStackListOffset);
  printf("%s", when);
  for (unsigned e = 0; e < kPimmStackSlots; ++e) {
    const tPIMMstackHead *s = tPIMMblockHeaderStackBase::stack(e);
    if (s)
      printf(" %u:%d%d%d", e, list[e].first == reinterpret_cast<uintptr_t>(s), s->lockRecord != 0, list[e].second != 0);
  }
  printf("\n");
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printStacks("start");
  std::vector<tMemBlockReferenceBase> held;
  for (std::string command; std::getline(std::cin, command) && command != "quit";) {
    int32_t s = 0;
    if (command == "open") {
      held.emplace_back().allocate(64, &s, kPimmPageLocked, 16);
    } else if (command == "grow") {
      size_t from = held.size();
      held.resize(from + 8200);
      for (size_t i = from; i < held.size(); ++i) held[i].allocate(16, &s, 0, 16);
    }
    printf("status %d\n", s);
    printStacks(command.c_str());
  }
  for (auto &r : held) r.free(nullptr);
  return 0;
}
