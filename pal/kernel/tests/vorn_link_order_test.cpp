// The order in which an insert writes the link chain: a controller may walk
// the chain while the list grows, so the new link must lead on before its
// predecessor leads to it. The link pages are write-protected and every
// store into them is single-stepped and logged.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>

#include "palkern_fixture.h"
#include "qv/pal/kernel/sglVornK.h"

namespace {

// Logs the address of every store into up to two protected pages: the
// fault unprotects the page and sets the trap flag, the trap after the
// store protects it again.
struct VornWriteTrace {
  static inline uintptr_t pages[2] = {};
  static inline uintptr_t written[64] = {};
  static inline volatile int count = 0;
  static inline struct sigaction oldSegv = {}, oldTrap = {};

  static bool ours(uintptr_t a) { return (a & ~uintptr_t(4095)) == pages[0] || (a & ~uintptr_t(4095)) == pages[1]; }
  static void protect(int mode) {
    for (uintptr_t p : pages) mprotect(reinterpret_cast<void *>(p), 4096, mode);
  }
  static void onSegv(int, siginfo_t *info, void *context) {
    auto a = reinterpret_cast<uintptr_t>(info->si_addr);
    if (!ours(a)) {  // not a traced store: let the old handler see it again
      sigaction(SIGSEGV, &oldSegv, nullptr);
      return;
    }
    if (count < 64) {
      written[count] = a;
      count = count + 1;
    }
    protect(PROT_READ | PROT_WRITE);
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] |= 0x100;
  }
  static void onTrap(int, siginfo_t *, void *context) {
    protect(PROT_READ);
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] &= ~0x100;
  }
  static void start(uintptr_t a, uintptr_t b) {
    pages[0] = a & ~uintptr_t(4095);
    pages[1] = b & ~uintptr_t(4095);
    count = 0;
    struct sigaction act = {};
    act.sa_flags = SA_SIGINFO;
    act.sa_sigaction = onSegv;
    sigaction(SIGSEGV, &act, &oldSegv);
    act.sa_sigaction = onTrap;
    sigaction(SIGTRAP, &act, &oldTrap);
    protect(PROT_READ);
  }
  static void stop() {
    protect(PROT_READ | PROT_WRITE);
    sigaction(SIGSEGV, &oldSegv, nullptr);
    sigaction(SIGTRAP, &oldTrap, nullptr);
  }
  static int indexOf(const volatile uint32_t *word) {
    auto a = reinterpret_cast<uintptr_t>(word);
    for (int i = 0; i < count; ++i)
      if (written[i] == a) return i;
    return -1;
  }
};

// Inserts a node between the two elements of a list and returns where the
// new link's and its predecessor's next words were written in the log.
template <class List>
std::pair<int, int> vornTraceInsert() {
  int32_t s = 0;
  List list(&s);
  char data[64];
  tSGLIterator end = list.end();
  list.insertNodeBefore(end, data, 0x1000, 16, &s);
  list.insertNodeBefore(end, data + 32, 0x3000, 16, &s);
  EXPECT_EQ(0, s);
  auto *before = static_cast<typename List::Record *>(list.begin().current);
  auto &free = list.pool().freeRecords;
  if (!free.size()) return {-1, -1};
  auto *fresh = free[free.size() - 1];  // the record the insert takes
  tSGLIterator second = list.begin();
  ++second;
  VornWriteTrace::start(reinterpret_cast<uintptr_t>(before->object.link),
                        reinterpret_cast<uintptr_t>(fresh->object.link));
  list.insertNodeBefore(second, data + 16, 0x2000, 16, &s);
  VornWriteTrace::stop();
  EXPECT_EQ(0, s);
  EXPECT_EQ(fresh, static_cast<typename List::Record *>(before->next));
  // The chain runs first -> new -> second.
  EXPECT_EQ(fresh->object.nodePhysical, before->object.getNextNodePhysicalAddress(nullptr));
  EXPECT_EQ(static_cast<typename List::Record *>(fresh->next)->object.nodePhysical,
            fresh->object.getNextNodePhysicalAddress(nullptr));
  return {VornWriteTrace::indexOf(&fresh->object.nextWord()), VornWriteTrace::indexOf(&before->object.nextWord())};
}

using VornLinkOrder = PalKernel;

TEST_F(VornLinkOrder, NewLinkLeadsOnBeforeItsPredecessorLeadsToIt) {
  for (auto [own, predecessor] : {vornTraceInsert<tSGLVORNShort>(), vornTraceInsert<tSGLVORNLong>()}) {
    ASSERT_GE(own, 0);
    ASSERT_GE(predecessor, 0);
    EXPECT_LT(own, predecessor);
  }
}

}  // namespace
