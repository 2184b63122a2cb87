// Block headers, header stacks and handles; block geometry.
#include "qv/pal/palMem.h"
#include <palSyncNative.h>  // the build seam: the building target's native sync classes

#include <string.h>

#include <atomic>

namespace pimm {
// Headers a build keeps apart from its stack list (the user build's fixed
// shared memory): true when the build served the request itself (*out
// null: none to be had).
bool takeOtherHeader(uint32_t flags, tPIMMblock **out);
bool giveOtherHeader(tPIMMblock *block);
}  // namespace pimm

namespace {

// A used entry holds the stack's address in both members and an empty one holds {0, 0}; headOf
// reads the second member.
tPIMMstackEntry gStacks[kPimmStackSlots];

// Made on first use; freeAll drops it (a module's package end), and the
// next use makes it again.
std::atomic<tSyncMutexFast *> gStackMutex;

tSyncMutexFast &stackMutex() {
  return pimm::lazySingleton<tSyncMutexFast>(gStackMutex, [] {
    int32_t status = 0;
    auto *m = new tSyncMutexFast(iSync::tParam{}, &status);
    // Made on first use in both builds; the line names the build's module.
    if (palIsError(status))
      pimm::logSetupFailure("./source/pimm/pimmuser:1104 - ",
                            "allocateMemoryManagerAndMutexes: Failure creating process block header mutex. status=%d\n",
                            status);
    return m;
  });
}

struct StackGuard {
  int32_t status = 0;
  StackGuard() { stackMutex().acquire(iSync::kTimeoutInfinite, &status); }
  ~StackGuard() { stackMutex().release(&status); }
};

tPIMMstackHead *headOf(unsigned entry) { return reinterpret_cast<tPIMMstackHead *>(gStacks[entry].second); }
tPIMMblock *headerAt(tPIMMstackHead *s, uint32_t slot) {
  return reinterpret_cast<tPIMMblock *>(reinterpret_cast<uint8_t *>(s) + kPimmStackHeadSize +
                                        uint64_t(kPimmHeaderSize) * slot);
}

// Callers ensure freeCount is non-zero. A free header's address field holds the next free header,
// so popping moves it into freeHead. The handle keeps entry + 1 from bit 16 and the slot below it:
// entry 2, slot 5 gives (3 << 16) | 5 plus the own bits.
tPIMMblock *popFrom(unsigned entry) {
  tPIMMstackHead *s = headOf(entry);
  auto *h = reinterpret_cast<tPIMMblock *>(s->freeHead);
  s->freeHead = h->address;
  --s->freeCount;
  uint32_t slot = uint32_t((reinterpret_cast<uint8_t *>(h) - reinterpret_cast<uint8_t *>(s) - kPimmStackHeadSize) /
                           kPimmHeaderSize);
  memset(h, 0, sizeof *h);
  h->handle = pimm::kOwnHandleBits | ((entry + 1) << 16) | slot;
  return h;
}

int createLocked() {
  // Tries 8192 headers first and halves on each failed allocation down to 16, ten sizes in all; a
  // stack that no entry accepts is freed without trying a smaller size.
  for (uint32_t n = 8192; n >= 16; n /= 2) {
    size_t bytes = kPimmStackHeadSize + size_t(kPimmHeaderSize) * n;
    auto *s = static_cast<tPIMMstackHead *>(pimm::stackMemoryAlloc(bytes));
    if (!s) continue;
    s->capacity = n;
    s->freeCount = n;
    s->lockRecord = 0;
    // Each header links to the one before it; the last slot is handed out first.
    for (uint32_t i = 0; i < n; ++i) headerAt(s, i)->address = i ? reinterpret_cast<uint64_t>(headerAt(s, i - 1)) : 0;
    s->freeHead = reinterpret_cast<uint64_t>(headerAt(s, n - 1));
    // The first entry free here that the build can claim and whose stack
    // its kernel side accepts.
    for (unsigned entry = 0; entry < kPimmStackSlots; ++entry) {
      if (gStacks[entry].first || !pimm::stackSlotClaim(entry, reinterpret_cast<uint64_t>(s))) continue;
      gStacks[entry].first = gStacks[entry].second = reinterpret_cast<uint64_t>(s);
      int32_t announced = pimm::stackAnnounce(entry, s, uint32_t(bytes));
      if (!palIsError(announced)) return int(entry);
      gStacks[entry] = {0, 0};
      pimm::stackSlotRelease(entry);
      if (announced != kPalErrExists) break;  // refused, not just taken
    }
    pimm::stackMemoryFree(s, bytes);
    return -1;
  }
  return -1;
}

// The byte count is rebuilt from capacity with createLocked's formula; the stack is withdrawn
// before its entry is cleared and released and its memory freed.
void freeLocked(unsigned entry) {
  tPIMMstackHead *s = headOf(entry);
  if (!s) return;
  size_t bytes = kPimmStackHeadSize + size_t(kPimmHeaderSize) * s->capacity;
  pimm::stackWithdraw(entry, uint32_t(bytes));
  gStacks[entry] = {0, 0};
  pimm::stackSlotRelease(entry);
  pimm::stackMemoryFree(s, bytes);
}

}  // namespace

// ------------------------------------------------------------ stacks

tPIMMblock *tPIMMblock::take(uint32_t flags) {
  // The build's own source is asked first. Otherwise the lowest entry with a free header supplies
  // it while free counts are summed; stacks with 4 and 3 free give seen 7, so a new stack is made
  // after the pop.
  tPIMMblock *other = nullptr;
  if (pimm::takeOtherHeader(flags, &other)) return other;
  StackGuard g;
  uint32_t seen = 0;
  int from = -1;
  unsigned entry = 0;
  for (; entry < kPimmStackSlots && seen <= 9; ++entry) {
    tPIMMstackHead *s = headOf(entry);
    if (!s) continue;
    if (from < 0 && s->freeCount) from = int(entry);
    seen += s->freeCount;
  }
  tPIMMblock *h = from >= 0 ? popFrom(unsigned(from)) : nullptr;
  if (seen <= 9) {
    // Running low: a new stack for later takes; one that found nothing free
    // is served from it.
    int made = createLocked();
    if (!h && made >= 0) h = popFrom(unsigned(made));
  }
  return h;
}

// The entry is handle bits 16 to 29 less one, and the header goes back on top of that stack's free
// list. A stack that becomes wholly free is released only when another stack is also wholly free,
// so one empty stack stays for later takes.
void tPIMMblock::give(tPIMMblock *block) {
  if (!block || pimm::giveOtherHeader(block)) return;
  StackGuard g;
  unsigned entry = ((block->handle >> 16) & 0x3FFF) - 1;
  tPIMMstackHead *s = headOf(entry);
  block->address = s->freeHead;
  s->freeHead = reinterpret_cast<uint64_t>(block);
  if (++s->freeCount < s->capacity) return;
  for (unsigned other = 0; other < kPimmStackSlots; ++other) {
    tPIMMstackHead *o = headOf(other);
    if (other != entry && o && o->freeCount == o->capacity) {
      freeLocked(entry);
      return;
    }
  }
}

// Handle 0 and an entry field of 0 give null; handles whose kernel and shared bits differ from the
// own bits, or whose field exceeds kPimmStackSlots, go to foreignBlockHeader. A slot past capacity
// gives null.
tPIMMblock *tPIMMblockHeaderStackBase::getBlockHeader(uint32_t handle) {
  uint32_t field = (handle >> 16) & 0x3FFF, slot = handle & 0xFFFF;
  if (!handle) return nullptr;
  if ((handle & (kPimmHandleKernel | kPimmHandleShared)) != pimm::kOwnHandleBits)
    return pimm::foreignBlockHeader(handle);
  if (field > kPimmStackSlots) return pimm::foreignBlockHeader(handle);
  if (field < 1) return nullptr;
  StackGuard g;
  tPIMMstackHead *s = headOf(field - 1);
  if (!s || slot >= s->capacity) return nullptr;
  return headerAt(s, slot);
}

int tPIMMblockHeaderStackBase::createStack() {
  StackGuard g;
  return createLocked();
}

void tPIMMblockHeaderStackBase::freeStack(unsigned entry) {
  if (entry >= kPimmStackSlots) return;
  StackGuard g;
  freeLocked(entry);
}

// The guard must end before the mutex is deleted, since its destructor releases that mutex; the
// next stackMutex call makes a new one.
void tPIMMblockHeaderStackBase::freeAll() {
  {
    StackGuard g;
    for (unsigned e = 0; e < kPimmStackSlots; ++e) freeLocked(e);
  }
  delete gStackMutex.exchange(nullptr);
}

const tPIMMstackEntry *tPIMMblockHeaderStackBase::list() { return gStacks; }

void tPIMMblockHeaderStackBase::forEachStack(void (*f)(unsigned entry, tPIMMstackHead *stack, uint32_t bytes),
                                             void (*then)()) {
  StackGuard g;
  for (unsigned e = 0; f && e < kPimmStackSlots; ++e)
    if (tPIMMstackHead *s = headOf(e)) f(e, s, uint32_t(kPimmStackHeadSize + size_t(kPimmHeaderSize) * s->capacity));
  if (then) then();
}
tPIMMstackHead *tPIMMblockHeaderStackBase::stack(unsigned entry) {
  return entry < kPimmStackSlots ? headOf(entry) : nullptr;
}

// ---------------------------------------------------------- geometry

// A shared-memory heap's block holds an offset, not an address: its heap
// writes the prefix.
void tPIMMblock::writePrefix() const {
  // The handle goes in the 4 bytes 16 before the data; assignPointer reads it back from there.
  if (type() != kPimmBlockUser && type() != kPimmBlockShared) *reinterpret_cast<uint32_t *>(address - 16) = handle;
}

void tPIMMblock::init(uint32_t t, uint32_t n, uint32_t alignment, uint32_t total, uint64_t start, uint64_t lockedStart,
                      uint64_t ownerValue) {
  uint32_t pre = t == kPimmBlockUser ? 0 : 16 + pimmPad(start + 16, alignment);
  owner = ownerValue;
  uint32_t post;
  // With total and n, what is left after pre and n becomes post slack; with total and n 0, the
  // data fills all after pre; with no total, post rounds n up to a multiple of 16, so n 20 gives
  // post 12 and n 32 gives 0.
  if (total) {
    if (n) {
      post = total - pre - n;
    } else {
      n = total - pre;
      post = 0;
    }
  } else {
    post = (16 - n % 16) % 16;
  }
  size = n;
  setLayout(t, pre, post);
  address = start + pre;
  pageLockedAddress = lockedStart ? lockedStart + pre : 0;
  writePrefix();
}

bool tPIMMblock::checkForFit(uint32_t n, uint32_t alignment) const {
  return uint64_t(size) >= uint64_t(pimmRoundedSize(n)) + pimmPad(address, alignment);
}

void tPIMMblock::_nolock_changeBlockSize(uint32_t n, uint32_t alignment) {
  // The alignment pad q moves from the data into pre slack and whatever lies beyond n goes to post
  // slack: size 100, post 12, q 0 and n 40 give post 72.
  uint32_t q = pimmPad(address, alignment);
  uint32_t post = size + postSlack() - n - q;
  setLayout(type(), preSlack() + q, post);
  size = n;
  address += q;
  if (pageLockedAddress) pageLockedAddress += q;
  writePrefix();
}

void tPIMMblock::maximizeBlockSize() {
  // Shrinks pre slack to the 16-byte prefix and post slack to 0, giving both to the data: pre 48,
  // post 8 and size 100 give size 140 with the address moved back 32.
  uint32_t back = preSlack() - 16;
  size += preSlack() + postSlack() - 16;
  setLayout(type(), 16, 0);
  address -= back;
  if (pageLockedAddress) pageLockedAddress -= back;
  writePrefix();
}

void tPIMMblock::createBlockFromPreSlack(tPIMMblock **out, uint32_t alignment, uint32_t flags, int32_t *status) {
  *out = nullptr;
  uint32_t q = pimmPad(address, alignment);
  // A pad under 48 would leave the front block fewer than 32 data bytes beside its prefix, so it
  // stays slack; *out is null and status untouched.
  if (q < 48) return;
  tPIMMblock *front = take(flags);
  if (!front) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  front->init(type(), q - 16, 16, q, address - 16, pageLockedAddress ? pageLockedAddress - 16 : 0, owner);
  size -= q;
  address += q;
  if (pageLockedAddress) pageLockedAddress += q;
  writePrefix();
  *out = front;
}

void tPIMMblock::createBlockFromPostSlack(tPIMMblock **out, uint32_t n, uint32_t alignment, uint32_t flags,
                                          int32_t *status) {
  *out = nullptr;
  // t is the gap that rounds n up to pimmRoundedSize(n), and h is what remains after the pad, n
  // and t; under 32 bytes no tail is split off.
  uint32_t q = pimmPad(address, alignment), r = pimmRoundedSize(n), t = r - n;
  int64_t h = int64_t(size) + postSlack() - n - t - q;
  if (h < 32) return;
  tPIMMblock *tail = take(flags);
  if (!tail) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  uint64_t start = address + q + n + t;
  uint64_t locked = pageLockedAddress ? pageLockedAddress + q + n + t : 0;
  tail->init(type(), uint32_t(h) - 16, 16, uint32_t(h), start, locked, owner);
  setLayout(type(), preSlack(), t);
  size -= uint32_t(h) + t;
  *out = tail;
}

int tPIMMblock::combineBlocks(tPIMMblock *other, tPIMMblock **absorbed, tPIMMblock **survivor) {
  *absorbed = *survivor = nullptr;
  auto join = [&](tPIMMblock *first, tPIMMblock *second) {
    first->size += first->postSlack() + second->preSlack() + second->size;
    *absorbed = second;
    *survivor = first;
    return 1;
  };
  // Blocks are adjacent when one's data plus its post slack plus the other's pre slack reaches the
  // other's data; the lower one grows over both, the higher header is returned as absorbed for the
  // caller, and 0 means not adjacent.
  if (address + size + postSlack() + other->preSlack() == other->address) return join(this, other);
  if (other->address + other->size + other->postSlack() + preSlack() == address) return join(other, this);
  return 0;
}

// ------------------------------------------------------- page locks

uint32_t tPIMMblock::addressOrigin() const {
  // For user blocks owner holds the origin given at init; other blocks derive it from the handle's
  // kernel and shared bits.
  if (type() == kPimmBlockUser) return uint32_t(owner);
  if (handle & kPimmHandleKernel) return 2;
  return (handle & kPimmHandleShared) ? 1 : 0;
}

int32_t tPIMMblock::_lockBlock() {
  // Non-user blocks of a heap that has a pageLockedBase count as locked already, so nothing is
  // done and 0 is returned.
  if (type() != kPimmBlockUser && heap() && heap()->pageLockedBase) return 0;
  uint64_t kernel = 0;
  int32_t s = pimm::pageLock(chunkStart(), uint32_t(chunkLength()), addressOrigin(), &kernel);
  if (palIsError(s)) return s;
  pageLockedAddress = kernel + preSlack();
  return s;
}

int32_t tPIMMblock::_unlockBlock() {
  if (type() != kPimmBlockUser && heap() && heap()->pageLockedBase) return 0;
  if (!pageLockedAddress) return kPalErrNotLocked;
  uint64_t kernel = pageLockedAddress - preSlack();
  int32_t s = pimm::pageUnlock(kernel, uint32_t(chunkLength()));
  if (!palIsError(s) && !kernel) pageLockedAddress = 0;
  return s;
}
