// Floating and fixed shared memory of the user memory manager: the floating
// segment's tables, per-process setup and shutdown, the package counters,
// shared block header stacks (each its own segment) and the fixed shared
// memory manager's address checks.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "palMemGate.h"
#include "palMemShared.h"
#include "palMemUser.h"
#include "qv/pal/palGuid.h"
#include "qv/pal/palThread.h"

namespace {

// Attaches each process to the floating shared segment and keeps the cross-process books for it in
// the package shared data, whose word at 256 counts processes using the floating segment, the word
// at 260 those using the fixed manager, and whose quads at 264, 272 and 280 hold the first fixed
// user's floating address, code address and manager. Setup and shutdown run under the named
// manager mutex, with the first process building the header-stack list and the last one freeing
// it. Each shared block header stack is a separate named segment; the floating segment records its
// name, size and user count per slot, and a process maps a stack on first use. Header handles
// carry the slot plus one in bits 16 to 29 and the header index in the low 16 bits.
struct LocalSlot {
  tSharedMemoryHandle handle;
  uint8_t *address;
  uint32_t bytes;  // as mapped here
};

// Indexed by stack slot; a non-null address means this process maps that stack, and bytes is the
// size it was mapped with.
LocalSlot gLocal[kPimmStackSlots];  // this process's mappings of shared stacks
tSharedMemoryHandle gFloatingHandle;
uint8_t *gFloating;
// gCreatingStack is set while a stack is being made, so a nested createStackLocked call returns 0
// instead of making a second one.
bool gFloatingInitialized, gFixedEnabled, gCreatingStack;
tPIMMmemoryManager *gFixedManager;
uint64_t gInternalHeapId;
// Defaults that setFloatingHeapHooks can replace; a null hook is skipped wherever it would be
// called.
pimm::tFloatingHeapHooks gHooks = {pimm::makeFloatingHeaps, pimm::destroyFloatingHeaps, pimm::makeFixedSharedManager,
                                   pimm::destroyFixedSharedManager};
std::mutex gMutexesMutex;
iSync *gFloatingStackMutex;

// Stack sizes are tried from 8192 headers, halving on each failure down to 16: 8192, 4096, …, 16,
// which is ten attempts.
constexpr uint32_t kFirstCapacity = 8192, kLastCapacity = 16;

// Made on first use (start-up must not reach the kernel): a failure is
// logged once, as the set-up would have, and the next use tries again.
iSync *namedMutex(iSync *&slot, const char *name, bool &logged, const char *location, const char *message) {
  // Serialises creation within the process so each slot gets at most one syncOpen.
  std::lock_guard<std::mutex> g(gMutexesMutex);
  if (!slot) {
    iSync::tParam p;
    p.species = iSync::kSpeciesMutex;
    p.capabilities = iSync::kCapNamed | iSync::kCapRecursive;
    p.name = name;
    int32_t st = 0;
    // On failure the slot stays null, so the next call tries again.
    slot = syncOpen(p, &st);
    if (!slot && !logged) {
      logged = true;
      // A null mutex with no error status is reported as kPalErrMemoryFull.
      pimm::logSetupFailure(location, message, palIsError(st) ? st : kPalErrMemoryFull);
    }
  }
  return slot;
}
bool gManagerMutexLogged, gStackMutexLogged;

// A cross-process mutex held for a scope; ok false with the failure in st.
struct FloatingHeld {
  iSync *mutex;
  int32_t st = 0;
  bool ok;
  explicit FloatingHeld(iSync *m) : mutex(m) {
    // Holding counts only when the acquire returns true and leaves no error; a null mutex never
    // counts.
    ok = m && m->acquire(iSync::kTimeoutInfinite, &st) && !palIsError(st);
    // Guarantees st is an error whenever ok is false, so callers can return it directly.
    if (!ok && !palIsError(st)) st = kPalErrNullOrUnregistered;
  }
  ~FloatingHeld() {
    int32_t s = 0;
    // Releases only a mutex that was acquired; the release status is ignored.
    if (ok) mutex->release(&s);
  }
};

uint8_t *packageData() { return pimm::packageSharedData(); }
// Reads 0 while the package data is unmapped; the setters below then write nothing.
uint32_t word(size_t offset) {
  uint32_t v = 0;
  if (packageData()) memcpy(&v, packageData() + offset, 4);
  return v;
}
void setWord(size_t offset, uint32_t v) {
  if (packageData()) memcpy(packageData() + offset, &v, 4);
}
uint64_t quad(size_t offset) {
  uint64_t v = 0;
  if (packageData()) memcpy(&v, packageData() + offset, 8);
  return v;
}
void setQuad(size_t offset, uint64_t v) {
  if (packageData()) memcpy(packageData() + offset, &v, 8);
}
uint64_t floatingAddressOf(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Only valid while gFloating is mapped.
tPIMMstackEntry *floatingList() { return reinterpret_cast<tPIMMstackEntry *>(gFloating + pimm::kFloatingListOffset); }
pimm::tSharedTrackingSlot *tracking() {
  return reinterpret_cast<pimm::tSharedTrackingSlot *>(gFloating + pimm::kSharedTrackingOffset);
}
uint32_t *fixedFlags() { return reinterpret_cast<uint32_t *>(gFloating + pimm::kFixedFlagsOffset); }

// The code address the fixed manager's users must share.
void *codeAddress() { return reinterpret_cast<void *>(&pimm::setupFixedSharedMemory); }

// A stack size another process recorded: whole headers, 16 to 8192.
bool usableStackBytes(uint32_t bytes) {
  // Accepts any whole count of headers from 16 to 8192, not only powers of two; for example 100
  // headers pass, and a size with a partial header fails the remainder test.
  return bytes >= kPimmStackHeadSize + kLastCapacity * kPimmHeaderSize &&
         bytes <= kPimmStackHeadSize + kFirstCapacity * kPimmHeaderSize &&
         (bytes - kPimmStackHeadSize) % kPimmHeaderSize == 0;
}

// Maps the stack of slot in this process (under the header-stack mutex).
int32_t mapSlot(uint32_t slot) {
  // An already-mapped slot returns at once, so this process is never counted twice.
  if (gLocal[slot].address) return 0;
  pimm::tSharedTrackingSlot &t = tracking()[slot];
  char name[sizeof t.name];
  memcpy(name, t.name, sizeof name);
  name[sizeof name - 1] = 0;  // the floating segment is shared: bound what it says
  uint32_t bytes = t.bytes;
  // Refuses an empty name or an out-of-range size rather than mapping it.
  if (!name[0] || !usableStackBytes(bytes)) return kPalErrNullOrUnregistered;
  int32_t st = 0;
  void *address = nullptr;
  // create is 0, so this only joins an existing segment of that name.
  pimm::getSharedMemoryFromOS(bytes, 0, 0, name, &st, &address, nullptr, &gLocal[slot].handle);
  if (palIsError(st)) return st;
  gLocal[slot].address = static_cast<uint8_t *>(address);
  gLocal[slot].bytes = bytes;
  // The count is shared and is changed only while the header-stack mutex is held.
  ++t.processes;
  return 0;
}

void unmapSlot(uint32_t slot) {
  // Size 0 with no flags is enough because no page unlock is asked for; clearing the entry
  // afterwards marks the slot unmapped here.
  pimm::returnSharedMemoryToOS(0, 0, gLocal[slot].address, nullptr, gLocal[slot].handle);
  gLocal[slot] = {};
}

// Makes a shared stack in the first free slot (floating memory mapped).
int32_t createStackLocked() {
  if (gCreatingStack) return 0;
  FloatingHeld held(pimm::sharedHeaderStackMutex());
  if (!held.ok) return held.st;
  uint32_t slot = 0;
  while (slot < kPimmStackSlots && floatingList()[slot].first) ++slot;
  if (slot == kPimmStackSlots) return kPalErrMemoryFull;
  int32_t st = 0;
  tSSGUID g = tSSGUID::generateGUID(&st);
  if (palIsError(st)) return st;
  char name[40];
  // The name is built from a fresh GUID in the 8-4-4-4-12 layout, so that create 1 makes a new
  // segment.
  snprintf(name, sizeof name, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3, g.data4[0],
           g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  gCreatingStack = true;
  uint8_t *stack = nullptr;
  uint32_t n = kFirstCapacity, bytes = 0;
  // If n = 16 fails, n becomes 8, the loop ends and stack stays null.
  for (; n >= kLastCapacity; n /= 2) {
    bytes = kPimmStackHeadSize + n * kPimmHeaderSize;
    int32_t s = 0;
    void *address = nullptr;
    pimm::getSharedMemoryFromOS(bytes, 0, 1, name, &s, &address, nullptr, &gLocal[slot].handle);
    if (!palIsError(s)) {
      stack = static_cast<uint8_t *>(address);
      break;
    }
  }
  if (!stack) {
    gCreatingStack = false;
    return kPalErrMemoryFull;
  }
  // Shared form: links are offsets, each header's -40 back to the one
  // before, the first's 0; the head names the last.
  auto *head = reinterpret_cast<tPIMMstackHead *>(stack);
  *head = {n, n, 0, kPimmStackHeadSize + uint64_t(n - 1) * kPimmHeaderSize};
  for (uint32_t i = 0; i < n; ++i) {
    auto *h = reinterpret_cast<tPIMMblock *>(stack + kPimmStackHeadSize + size_t(i) * kPimmHeaderSize);
    // Stored unsigned: popShared adds it to the header's offset and wraps to the header before,
    // while header 0's 0 ends the list.
    h->address = i ? uint64_t(-int64_t(kPimmHeaderSize)) : 0;
  }
  gLocal[slot].address = stack;
  gLocal[slot].bytes = bytes;
  // Non-zero marks the slot as taken; other processes read only whether it is zero and map by the
  // recorded name.
  floatingList()[slot].first = floatingAddressOf(stack);
  pimm::tSharedTrackingSlot &t = tracking()[slot];
  // The creator is the stack's first counted user.
  t.processes = 1;
  t.bytes = bytes;
  memset(t.name, 0, sizeof t.name);
  // Copies at most one byte less than the field, so the memset leaves a terminating zero.
  memcpy(t.name, name, strnlen(name, sizeof t.name - 1));
  st = pimm::_lockUserModeBlockHeaderStack(stack, slot, bytes, kPimmOriginShared, 1);
  // When locking fails the slot is emptied and unmapped, so it can be chosen again.
  if (palIsError(st)) {
    floatingList()[slot] = {};
    t = {};
    unmapSlot(slot);
  }
  // Cleared on every path that set it.
  gCreatingStack = false;
  return st;
}

int32_t freeSlotLocked(uint32_t slot) {
  FloatingHeld held(pimm::sharedHeaderStackMutex());
  if (!held.ok) return held.st;
  // Mapping first makes this process a counted user, so the decrement below removes only its own
  // count.
  int32_t st = mapSlot(slot);
  if (palIsError(st)) return st;
  pimm::tSharedTrackingSlot &t = tracking()[slot];
  // Only the last user unlocks the stack before the count falls.
  if (t.processes == 1) st = pimm::_unlockUserModeBlockHeaderStack(slot, t.bytes, kPimmOriginShared);
  if (t.processes) --t.processes;
  unmapSlot(slot);
  // The slot is emptied only when no process maps it any longer; the list entry is cleared while
  // the manager mutex is also held.
  if (t.processes == 0) {
    t = {};
    FloatingHeld manager(pimm::sharedMemoryManagerMutex());
    floatingList()[slot] = {};
  }
  return st;
}

int32_t freeAllLocked() {
  int32_t first = 0;
  // Goes through every used slot even after a failure and returns the first error.
  for (uint32_t i = 0; i < kPimmStackSlots; ++i) {
    if (!floatingList()[i].first) continue;
    int32_t st = freeSlotLocked(i);
    if (palIsError(st) && !palIsError(first)) first = st;
  }
  return first;
}

void forgetFloating() {
  // Unmaps only a segment that was mapped, then resets both so a later setup starts clean.
  if (gFloating) pimm::_unmapSharedMemorySegment(gFloatingHandle);
  gFloating = nullptr;
  gFloatingHandle = {};
}

void logFixedDisabled() {
  _palLogEvent("paluser", "", kPalLogInfo, "",
               "Fixed shared memory disabled in process: %p. global shared memory address: %p, local shared memory "
               "address: %p, global paluser location: %p, local paluser location: %p.\n",
               reinterpret_cast<void *>(uintptr_t(tProcessUtility::getCurrentProcessId())),
               reinterpret_cast<void *>(uintptr_t(quad(264))), static_cast<void *>(gFloating),
               reinterpret_cast<void *>(uintptr_t(quad(272))), codeAddress());
  _palLogEvent("paluser", "", kPalLogInfo, "", "%s",
               "Fixed shared memory needs every process to map the floating segment and load paluser at the first "
               "process's addresses; address space layout randomisation moves them (see the knowledge base on "
               "fixed shared memory).\n");
}

}  // namespace

// Takes effect at the next setup or shutdown.
void pimm::setFloatingHeapHooks(const tFloatingHeapHooks &hooks) { gHooks = hooks; }

iSync *pimm::sharedMemoryManagerMutex() {
  // Kept in the manager class's static and created on first use.
  return namedMutex(tPIMMmemoryManager::_sSharedMemoryManagerMutex, "pimmSharedMemoryManagerMutex", gManagerMutexLogged,
                    "./source/pimm/pimmuser:358 - ",
                    "initPlatformDependentMM: Failure creating shared mutex. status=%d\n");
}
iSync *pimm::sharedHeaderStackMutex() {
  return namedMutex(gFloatingStackMutex, "pimmBlockHeaderStackMutex", gStackMutexLogged,
                    "./source/pimm/pimmuser:1087 - ",
                    "allocateMemoryManagerAndMutexes: Failure creating shared block header mutex. status=%d\n");
}

uint32_t pimm::_getNumOfProcessesAttachedToFloatingSharedMemory() { return word(256); }
uint32_t pimm::_getNumOfProcessesAttachedToFixedSharedMemory() { return word(260); }
bool pimm::floatingSharedMemoryIsInitialized() { return gFloatingInitialized; }
bool pimm::fixedSharedMemoryIsEnabled() { return gFixedEnabled; }
uint64_t pimm::internalFloatingHeapId() { return gInternalHeapId; }

int32_t pimm::setupFloatingSharedMemory() {
  // Checked once before and once after taking the mutex, so concurrent callers set up only once.
  if (gFloatingInitialized) return 0;
  FloatingHeld held(sharedMemoryManagerMutex());
  if (!held.ok) return held.st;
  if (gFloatingInitialized) return 0;
  // The process counts live in the package data, so setup cannot proceed without it.
  if (!packageData()) return kPalErrNullOrUnregistered;
  // A second round runs only after the kernel reports the heap missing while the count says others
  // are attached.
  for (int round = 0; round < 2; ++round) {
    int32_t st = 0;
    _mapSharedMemorySegment(&gFloatingHandle, &st);
    // Attaching refuses a sole user while the count is non-zero, so the counts are cleared and
    // attaching is tried again; if that also fails the old counts go back.
    if (palIsError(st) && word(256) != 0) {
      // Processes that ended without their clean-up are still counted.
      uint32_t floating = word(256), fixed = word(260);
      setWord(256, 0);
      setWord(260, 0);
      st = 0;
      _mapSharedMemorySegment(&gFloatingHandle, &st);
      if (palIsError(st)) {
        setWord(256, floating);
        setWord(260, fixed);
      }
    }
    if (palIsError(st)) return st;
    gFloating = static_cast<uint8_t *>(floatingSegmentAddress());
    // No counted process means this one builds the list and the first stack.
    bool first = word(256) == 0;
    if (first) {
      uint32_t clear = 0;
      st = _initializeUserModeBlockHeaderStackList(floatingList(), kPimmOriginShared, &clear);
      if (!palIsError(st)) st = createStackLocked();
      if (palIsError(st)) {
        _removeUserModeBlockHeaderStackList(kPimmOriginShared);
        forgetFloating();
        return st;
      }
    }
    tPIMMsharedHeapDescriptor d{};
    memcpy(d.name, kInternalFloatingHeapName, sizeof kInternalFloatingHeapName);
    // Only the first process registers the heap with a size; later ones pass 0 and create 0.
    d.size = first ? uint32_t(kFloatingSegmentSize - kFloatingHeapOffset) : 0;
    st = registerSharedHeapWithKernel(first ? 1 : 0, d);
    // Counts that say others are attached while the kernel knows no heap are stale, so they are
    // reset and the loop starts over as the first process.
    if (st == kPalErrMissing && word(256) != 0) {
      setWord(256, 0);  // the kernel has no such heap: start over as the first process
      setWord(260, 0);
      forgetFloating();
      continue;
    }
    if (!palIsError(st) && gHooks.makeHeaps) {
      // The hook gets the part of the segment after kFloatingHeapOffset; if it fails the heap is
      // unregistered again.
      st = gHooks.makeHeaps(gFloating + kFloatingHeapOffset, d, first);
      if (palIsError(st)) unregisterSharedHeapWithKernel(d);
    }
    if (palIsError(st)) {
      if (first) {
        freeAllLocked();
        _removeUserModeBlockHeaderStackList(kPimmOriginShared);
      }
      forgetFloating();
      return st;
    }
    gInternalHeapId = d.id;
    gFloatingInitialized = true;
    // Counted only after every step succeeded, so a failed setup leaves the count unchanged.
    setWord(256, word(256) + 1);
    return 0;
  }
  return kPalErrMissing;
}

int32_t pimm::setupFixedSharedMemory() {
  if (gFixedEnabled) return 0;
  int32_t st = setupFloatingSharedMemory();
  if (palIsError(st)) return st;
  FloatingHeld held(sharedMemoryManagerMutex());
  if (!held.ok) return held.st;
  if (gFixedEnabled) return 0;
  // Joins only when this process maps the floating segment and this code at the addresses the
  // first fixed user recorded; otherwise fixed stays off here and the reason is logged.
  if (word(260) != 0) {
    if (quad(264) == floatingAddressOf(gFloating) && quad(272) == floatingAddressOf(codeAddress())) {
      gFixedManager = reinterpret_cast<tPIMMmemoryManager *>(uintptr_t(quad(280)));
      gFixedEnabled = true;
      setWord(260, word(260) + 1);
    }
  } else {
    // The first fixed user clears the per-slot flags.
    memset(fixedFlags(), 0, kPimmStackSlots * sizeof(uint32_t));
    int32_t made = 0;
    tPIMMmemoryManager *m = gHooks.makeFixedManager ? gHooks.makeFixedManager(&made) : nullptr;
    if (m && !palIsError(made)) {
      gFixedManager = m;
      gFixedEnabled = true;
      // Records the addresses later processes compare against.
      setQuad(280, floatingAddressOf(m));
      setQuad(272, floatingAddressOf(codeAddress()));
      setQuad(264, floatingAddressOf(gFloating));
      setWord(260, word(260) + 1);
    } else if (m && gHooks.destroyFixedManager) {
      gHooks.destroyFixedManager(m);
    }
  }
  if (!gFixedEnabled) logFixedDisabled();
  // Returns 0 even when fixed memory stays disabled; callers check fixedSharedMemoryIsEnabled.
  return 0;
}

tPIMMmemoryManager *pimm::fixedSharedManager() {
  // Setup is tried again on each call while fixed memory is disabled.
  if (!gFixedEnabled) setupFixedSharedMemory();
  return gFixedEnabled ? gFixedManager : nullptr;
}

int32_t pimm::shutdownSharedMemory() {
  if (!gFloatingInitialized) return 0;
  FloatingHeld held(sharedMemoryManagerMutex());
  // Shutdown continues without the mutex, and that failure becomes the first error returned.
  int32_t first = held.ok ? 0 : held.st;
  auto keep = [&first](int32_t st) {
    if (palIsError(st) && !palIsError(first)) first = st;
  };
  if (gFixedEnabled) {
    // The last fixed user destroys the manager and clears the recorded addresses.
    if (word(260) == 1) {
      if (gHooks.destroyFixedManager) gHooks.destroyFixedManager(gFixedManager);
      setQuad(264, 0);
      setQuad(272, 0);
      setQuad(280, 0);
    }
    if (word(260)) setWord(260, word(260) - 1);
    gFixedEnabled = false;
    gFixedManager = nullptr;
  }
  if (gHooks.destroyHeaps) gHooks.destroyHeaps();
  tPIMMsharedHeapDescriptor d{};
  d.id = gInternalHeapId;
  keep(unregisterSharedHeapWithKernel(d));
  gInternalHeapId = 0;
  // The last floating user frees every stack and the list; other processes only drop their own
  // mappings.
  if (word(256) <= 1) {
    keep(freeAllLocked());
    keep(_removeUserModeBlockHeaderStackList(kPimmOriginShared));
  } else {
    keep(releaseLocalSharedBlockHeaderStacks());
  }
  forgetFloating();
  if (word(256)) setWord(256, word(256) - 1);
  gFloatingInitialized = false;
  return first;
}

int32_t pimm::createSharedBlockHeaderStack() {
  int32_t st = setupFloatingSharedMemory();
  return palIsError(st) ? st : createStackLocked();
}

int32_t pimm::freeSharedBlockHeaderStack(uint32_t slot) {
  // Out-of-range slots are rejected before anything is set up.
  if (slot >= kPimmStackSlots) return kPalErrNullOrUnregistered;
  int32_t st = setupFloatingSharedMemory();
  return palIsError(st) ? st : freeSlotLocked(slot);
}

int32_t pimm::freeAllSharedBlockHeaderStacks() {
  int32_t st = setupFloatingSharedMemory();
  return palIsError(st) ? st : freeAllLocked();
}

int32_t pimm::releaseLocalSharedBlockHeaderStacks() {
  // Nothing is mapped here if the floating segment never was.
  if (!gFloating) return 0;
  FloatingHeld held(sharedHeaderStackMutex());
  if (!held.ok) return held.st;
  for (uint32_t i = 0; i < kPimmStackSlots; ++i) {
    if (!gLocal[i].address) continue;
    // Drops this process's count but leaves the slot published even when the count reaches zero.
    if (tracking()[i].processes) --tracking()[i].processes;
    unmapSlot(i);
  }
  return 0;
}

namespace {
// A header offset in a shared stack: inside it, on a header boundary.
bool headerOffset(uint64_t offset, uint32_t bytes) {
  // With S = kPimmStackHeadSize and H = kPimmHeaderSize, S + 2H is valid in a stack of S + 16H
  // bytes, while S + 16H is not, since the header would end past the stack.
  return offset >= kPimmStackHeadSize && offset + kPimmHeaderSize <= bytes &&
         (offset - kPimmStackHeadSize) % kPimmHeaderSize == 0;
}

// Pops a free header of the slot's stack (mapped); null when it has none.
// Links are relative offsets, 0 ends the list.
tPIMMblock *popShared(uint32_t slot) {
  auto *head = reinterpret_cast<tPIMMstackHead *>(gLocal[slot].address);
  uint32_t bytes = gLocal[slot].bytes;
  uint64_t offset = head->freeHead;
  // Returns null for an empty stack or a head offset outside the stack.
  if (!head->freeCount || !headerOffset(offset, bytes)) return nullptr;
  auto *h = reinterpret_cast<tPIMMblock *>(gLocal[slot].address + offset);
  // Links are relative: header 0's 0 ends the list, and a wrapped negative value points back.
  uint64_t next = h->address ? offset + h->address : 0;
  // A next link outside the stack ends the list instead of being followed.
  head->freeHead = next && headerOffset(next, bytes) ? next : 0;
  --head->freeCount;
  memset(h, 0, sizeof *h);
  // For slot 0 and index 3 the handle is kPimmHandleShared | 0x10000 | 3.
  h->handle = kPimmHandleShared | ((slot + 1) << 16) | uint32_t((offset - kPimmStackHeadSize) / kPimmHeaderSize);
  return h;
}
}  // namespace

tPIMMblock *pimm::takeSharedHeader(int32_t *status) {
  if (!gFloating) {
    int32_t st = setupFloatingSharedMemory();
    if (palIsError(st)) {
      palSetError(status, st);
      return nullptr;
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (uint32_t slot = 0; slot < kPimmStackSlots; ++slot) {
      if (!floatingList()[slot].first) continue;
      if (!gLocal[slot].address) {
        FloatingHeld held(sharedHeaderStackMutex());
        if (!held.ok || palIsError(mapSlot(slot))) continue;
      }
      if (tPIMMblock *h = popShared(slot)) return h;
    }
    if (round == 0 && palIsError(createStackLocked())) break;
  }
  palSetError(status, kPalErrMemoryFull);
  return nullptr;
}

void pimm::giveSharedHeader(tPIMMblock *block) {
  if (!block || !gFloating) return;
  // A slot field of 0 wraps to 0xFFFFFFFF and fails the bound check below.
  uint32_t slot = ((block->handle >> 16) & 0x3FFF) - 1, index = block->handle & 0xFFFF;
  if (slot >= kPimmStackSlots || !gLocal[slot].address) return;
  auto *head = reinterpret_cast<tPIMMstackHead *>(gLocal[slot].address);
  uint64_t offset = kPimmStackHeadSize + uint64_t(index) * kPimmHeaderSize;
  if (!headerOffset(offset, gLocal[slot].bytes)) return;
  // Stores the old head relative to this header, so that popShared, adding it back, reaches the
  // old head; an empty list stores 0.
  block->address = head->freeHead ? head->freeHead - offset : 0;
  head->freeHead = offset;
  ++head->freeCount;
}

tPIMMblock *pimm::sharedBlockHeader(uint32_t handle) {
  // Only handles with the shared bit set and the kernel bit clear name a shared stack.
  if (!(handle & kPimmHandleShared) || (handle & kPimmHandleKernel)) return nullptr;
  uint32_t field = (handle >> 16) & 0x3FFF, index = handle & 0xFFFF;
  // A field of 0 never names a stack, because slots are stored plus one.
  if (field < 1 || field > kPimmStackSlots) return nullptr;
  uint32_t slot = field - 1;
  if (!gFloating && palIsError(setupFloatingSharedMemory())) return nullptr;
  // A stack this process maps stays mapped until its slot is freed, after
  // which no handle of it is in use: no cross-process lock needed to read it.
  if (uint8_t *mapped = gLocal[slot].address)
    return uint64_t(kPimmStackHeadSize) + uint64_t(kPimmHeaderSize) * (index + 1) > gLocal[slot].bytes
               ? nullptr
               : reinterpret_cast<tPIMMblock *>(mapped + kPimmStackHeadSize + size_t(index) * kPimmHeaderSize);
  // A slot that holds no stack gives null.
  if (!floatingList()[slot].first) return nullptr;
  FloatingHeld held(sharedHeaderStackMutex());
  if (!held.ok || palIsError(mapSlot(slot))) return nullptr;
  // Checks the index against the size recorded for the stack in the floating segment.
  if (uint64_t(kPimmStackHeadSize) + uint64_t(kPimmHeaderSize) * (index + 1) > tracking()[slot].bytes) return nullptr;
  return reinterpret_cast<tPIMMblock *>(gLocal[slot].address + kPimmStackHeadSize + size_t(index) * kPimmHeaderSize);
}
