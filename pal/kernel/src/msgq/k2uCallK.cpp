// The per-process table (one pointer-sized value per claimed slot and
// process) and the kernel-to-user channel, which keeps each process's writer
// on its message queue in one slot, with gate interface 0 that opens and
// drops it.
#include <string.h>

#include "qv/pal/kernel/gateK.h"
#include "qv/pal/kernel/msgQK.h"
#include "qv/pal/kernel/palAllocK.h"
#include "qv/pal/palMem.h"
#include "qv/pal/palSync.h"
#include "qv/pal/palThread.h"

namespace {

// Every handle carries both of the top two bits. validIndex rejects a value without them, so 0 is
// never a valid handle.
constexpr uint32_t kSlotHandleBits = 0xC0000000;
// The largest count initTableShared accepts, which is as many slots as the 24-bit index field of a
// handle can address.
constexpr uint64_t kMaxSlots = 0xFFFFFF;
// Free-list entry of a slot in use (-1 ends the chain of free slots).
constexpr int64_t kSlotInUse = -2;

// One record per process that ran initTablePerProcess. slots holds sSlotCount entries, all null at
// first, indexed by a handle's index.
struct tProcessSlotRecord : tKernelObject {
  uint64_t process;
  void **slots;
  tProcessSlotRecord *next;
};

// sFreeList[i] holds the next free index, -1 at the end of the chain, or kSlotInUse. sFreeHead is
// the first free index, or -1 when every slot is taken. sRecords is a heap cell holding the head
// of the record list, and it stays null until initTableShared succeeds.
int64_t sSlotCount = 0;
int64_t sFreeHead = -1;
int64_t *sFreeList = nullptr;
iSync *sTableLock = nullptr;
tProcessSlotRecord **sRecords = nullptr;

void logMemoryFull(const char *what) {
  _palLogEvent("palkern", PAL_LOCATION, kPalLogWarning, "", "%s: Memory full. status=%d\n", what, kPalErrMemoryFull);
}

// The lock counts as taken only when acquire returns 1. Without a lock, or when acquire returns
// anything else, the guarded code runs unlocked.
class TableLock {
 public:
  TableLock() {
    int32_t st = 0;
    taken_ = sTableLock && sTableLock->acquire(iSync::kTimeoutInfinite, &st) == 1;
  }
  ~TableLock() {
    int32_t st = 0;
    if (taken_) sTableLock->release(&st);
  }
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

// Searches from the newest record, so when one process has two records the newer one wins. The
// caller holds TableLock.
tProcessSlotRecord *findRecord(uint64_t process) {
  for (tProcessSlotRecord *r = sRecords ? *sRecords : nullptr; r; r = r->next)
    if (r->process == process) return r;
  return nullptr;
}

// Handle 0xC0000005 gives index 5, which is valid when at least 6 slots exist. 0x00000005 lacks
// the tag bits and fails.
bool validIndex(uint32_t handle, uint32_t &index) {
  index = handle & 0xFFFFFF;
  return (handle & kSlotHandleBits) == kSlotHandleBits && int64_t(index) < sSlotCount;
}

}  // namespace

int32_t initTableShared(void *slotCount) {
  uint64_t n = reinterpret_cast<uintptr_t>(slotCount);
  // A zero count, or a count above what a handle can address, is refused before anything is
  // allocated.
  if (n == 0 || n > kMaxSlots) return kPalErrValueRange;
  sFreeHead = 0;
  sSlotCount = int64_t(n);
  sFreeList = static_cast<int64_t *>(palkAlloc(size_t(n) * sizeof(int64_t)));
  if (!sFreeList) {
    logMemoryFull("initTableShared");
    sSlotCount = 0;
    return kPalErrMemoryFull;
  }
  // Chains each slot to the next. With 3 slots the list is {1, 2, -1} and the head is 0.
  for (uint64_t i = 0; i < n; ++i) sFreeList[i] = i + 1 < n ? int64_t(i + 1) : -1;
  int32_t status = 0;
  iSync::tParam p;
  p.capabilities = iSync::kCapRecursive;
  sTableLock = syncOpen(p, &status);
  // Each failure undoes the earlier steps and leaves sSlotCount at 0, so validIndex rejects every
  // handle afterwards.
  if (palIsError(status)) {
    syncClose(sTableLock, nullptr);
    sTableLock = nullptr;
    palkFree(sFreeList);
    sFreeList = nullptr;
    sSlotCount = 0;
    return status;
  }
  sRecords = static_cast<tProcessSlotRecord **>(palkAlloc(sizeof *sRecords));
  if (!sRecords) {
    logMemoryFull("initTableShared");
    syncClose(sTableLock, nullptr);
    sTableLock = nullptr;
    palkFree(sFreeList);
    sFreeList = nullptr;
    sSlotCount = 0;
    return kPalErrMemoryFull;
  }
  *sRecords = nullptr;
  // A nonzero status from syncOpen that is not an error is passed through to the caller.
  return status;
}

// Frees the records of every process still listed, including a process that never ran
// cleanupTablePerProcess.
int32_t cleanupTableShared(void *) {
  sSlotCount = 0;
  sFreeHead = 0;
  palkFree(sFreeList);
  sFreeList = nullptr;
  syncClose(sTableLock, nullptr);
  sTableLock = nullptr;
  if (sRecords) {
    while (tProcessSlotRecord *r = *sRecords) {
      *sRecords = r->next;
      palkFree(r->slots);
      delete r;
    }
    palkFree(sRecords);
    sRecords = nullptr;
  }
  return 0;
}

// Fails with kPalErrNotStarted before initTableShared. The zeroed slot array is made before the
// lock is taken; only the push onto the list happens under the lock.
int32_t initTablePerProcess(void *) {
  if (!sRecords) return kPalErrNotStarted;
  void **slots = static_cast<void **>(palkAlloc(size_t(sSlotCount) * sizeof(void *)));
  if (!slots) {
    _palLogEvent("palkern", PAL_LOCATION, kPalLogWarning, "", "initTablePerProcess: Memory full. status=%d\n",
                 kPalErrMemoryFull);
    return kPalErrMemoryFull;
  }
  memset(slots, 0, size_t(sSlotCount) * sizeof(void *));
  TableLock g;
  auto *r = new tProcessSlotRecord;
  if (!r) {
    palkFree(slots);
    return kPalErrMemoryFull;
  }
  r->process = tProcessUtility::getCurrentProcessId();
  r->slots = slots;
  r->next = *sRecords;
  *sRecords = r;
  return 0;
}

// Removes only the first (newest) record of the current process. Having no record is not an error.
int32_t cleanupTablePerProcess(void *) {
  if (!sRecords) return 0;
  uint64_t me = tProcessUtility::getCurrentProcessId();
  TableLock g;
  for (tProcessSlotRecord **at = sRecords; *at; at = &(*at)->next) {
    if ((*at)->process != me) continue;
    tProcessSlotRecord *r = *at;
    *at = r->next;
    palkFree(r->slots);
    delete r;
    break;
  }
  return 0;
}

// Pops the head of the free chain. With list {1, 2, -1} and head 0, it returns 0xC0000000, moves
// the head to 1 and marks entry 0 as kSlotInUse. With no free slot or no table, it returns memory
// full and leaves *handle at 0.
int32_t allocTableSlot(uint32_t *handle) {
  *handle = 0;
  TableLock g;
  if (sFreeHead < 0 || !sFreeList) return kPalErrMemoryFull;
  int64_t index = sFreeHead;
  sFreeHead = sFreeList[index];
  sFreeList[index] = kSlotInUse;
  *handle = kSlotHandleBits | uint32_t(index);
  return 0;
}

int32_t freeTableSlot(uint32_t handle) {
  TableLock g;
  uint32_t index;
  // Only a slot in use goes back (a second free would link it twice).
  if (!validIndex(handle, index) || sFreeList[index] != kSlotInUse) return 0;
  // Pushes the slot back as the new head. Values the processes stored in it are not cleared here.
  sFreeList[index] = sFreeHead;
  sFreeHead = index;
  return 0;
}

// A processId of 0 means the caller's own process. A null result covers an invalid handle, a
// process without a record and a stored null alike.
void *getTableSlotValue(uint32_t handle, uint64_t processId) {
  TableLock g;
  uint32_t index;
  if (!validIndex(handle, index)) return nullptr;
  tProcessSlotRecord *r = findRecord(processId ? processId : tProcessUtility::getCurrentProcessId());
  return r ? r->slots[index] : nullptr;
}

// Returns 0 even when nothing was stored, because of a bad handle or no record for the current
// process, so a caller must read the value back to know.
int32_t setTableSlotValue(uint32_t handle, void *value) {
  TableLock g;
  uint32_t index;
  if (!validIndex(handle, index)) return 0;
  if (tProcessSlotRecord *r = findRecord(tProcessUtility::getCurrentProcessId())) r->slots[index] = value;
  return 0;
}

// ---------------------------------------------------------------- kernel-to-user channel

namespace {

// sK2uSlot is the single table handle under which each process keeps its writer. It stays 0, never
// a valid handle, outside initKernelToUserCallK and cleanupKernelToUserCallK.
iSync *sK2uLock = nullptr;
uint32_t sK2uSlot = 0;

// Serialises replacing a writer against sending through it. The slot calls made while holding it
// also take TableLock, so K2uLock is always taken first.
class K2uLock {
 public:
  K2uLock() {
    int32_t st = 0;
    taken_ = sK2uLock && sK2uLock->acquire(iSync::kTimeoutInfinite, &st) == 1;
  }
  ~K2uLock() {
    int32_t st = 0;
    if (taken_) sK2uLock->release(&st);
  }

 private:
  bool taken_;
};

// Ends the writer (its reader sees end of data) and destroys it.
void endWriter(iMsgQWrite *writer) {
  if (!writer) return;
  int32_t st = 0;
  writer->setEof();
  tMsgQWriteFactory::destroy(writer, &st);
}

// The status goes into bytes 16 to 19 of the caller's message. A null message, or one shorter than
// 20 bytes, gets nothing.
void storeStatus(void *message, uint32_t length, int32_t status) {
  if (message && length >= 20) memcpy(static_cast<uint8_t *>(message) + 16, &status, 4);
}

}  // namespace

// Both steps always run. A lock error wins. A lock status of 0 returns the slot status. A nonzero
// lock status that is not an error is returned unless the slot step failed.
int32_t initKernelToUserCallK(void *) {
  int32_t lockStatus = 0;
  iSync::tParam p;
  sK2uLock = syncOpen(p, &lockStatus);
  int32_t slotStatus = allocTableSlot(&sK2uSlot);
  if (palIsError(lockStatus)) return lockStatus;
  if (lockStatus == 0) return slotStatus;
  return palIsError(slotStatus) ? slotStatus : lockStatus;
}

// Resetting sK2uSlot to 0 makes later slot calls fail validIndex, so they return null instead of
// touching a freed slot.
int32_t cleanupKernelToUserCallK(void *) {
  syncClose(sK2uLock, nullptr);
  sK2uLock = nullptr;
  freeTableSlot(sK2uSlot);
  sK2uSlot = 0;
  return 0;
}

int32_t initKernelToUserCallPerProcess(void *) { return 0; }

// Under K2uLock the slot is cleared before the writer is ended, so k2uSendToProcess cannot pick up
// a writer that is being destroyed.
int32_t cleanupKernelToUserCallPerProcess(void *) {
  K2uLock g;
  auto *writer = static_cast<iMsgQWrite *>(getTableSlotValue(sK2uSlot, 0));
  if (writer) {
    setTableSlotValue(sK2uSlot, nullptr);
    endWriter(writer);
  }
  return 0;
}

// The writer is created before the lock is taken; only the swap in the slot runs under K2uLock.
int32_t k2uInitKernelPerProcess(tMsgQBoundaryHandle handle) {
  int32_t status = 0;
  tMsgQWriteFactory::tParam p{1, handle, 1, 1};
  iMsgQWrite *writer = tMsgQWriteFactory::create(p, &status);
  if (!writer) return status;
  // A second open replaces the first writer, which ends here rather than
  // staying behind unreachable.
  K2uLock g;
  auto *old = static_cast<iMsgQWrite *>(getTableSlotValue(sK2uSlot, 0));
  int32_t set = setTableSlotValue(sK2uSlot, writer);
  if (palIsError(set) || getTableSlotValue(sK2uSlot, 0) != writer) {  // no record for this process
    tMsgQWriteFactory::destroy(writer, &status);
    return palIsError(set) ? set : kPalErrNotStarted;
  }
  endWriter(old);
  return status;
}

void k2uSendToProcess(uint64_t processId, void *message, uint32_t length) {
  K2uLock g;
  // The timeout of 0 makes a full queue fail at once rather than wait while K2uLock is held, and
  // that error is stored into the message.
  auto *writer = static_cast<iMsgQWrite *>(getTableSlotValue(sK2uSlot, processId));
  if (!writer) return storeStatus(message, length, kPalErrNotFound);
  int32_t status = 0;
  writer->write(message, length, 0, tMsgQStatusSetting(0), nullptr, &status);
  if (palIsError(status)) storeStatus(message, length, status);
}

// ---------------------------------------------------------------- gate interface 0

namespace {

// A value of 0 makes the gate status the reply word, so a gate error still reaches the caller when
// the target succeeded.
void k2uResult(tGateWriter &w, int32_t value, int32_t *gs) { w.u32(uint32_t(value ? value : *gs), gs); }

// 0.0: the boundary handle as ten u32 words.
void stubInit(tGateReader &r, tGateWriter &w, int32_t *gs) {
  // Copies the handle from the 40 bytes read. A failed read returns without sending any reply.
  uint32_t words[10];
  for (uint32_t &word : words)
    if (!r.u32(word, gs)) return;
  tMsgQBoundaryHandle handle;
  memcpy(&handle, words, sizeof handle);
  int32_t value = k2uInitKernelPerProcess(handle);
  // The target's result is sent back only while the gate status is free of error.
  if (palIsError(*gs)) return;
  k2uResult(w, value, gs);
}

// 0.1: one buffer item the target does not use.
void stubCleanup(tGateReader &r, tGateWriter &w, int32_t *gs) {
  uint32_t count;
  void *bytes;
  if (!r.array(count, bytes, 1, gs)) return;
  int32_t value = cleanupKernelToUserCallPerProcess(nullptr);
  if (palIsError(*gs)) return;
  k2uResult(w, value, gs);
}

}  // namespace

// Maps each k2u method number to its stub.
constinit const tGateStubTable<palgate::k2u::kMethodCount> k2uStubTable = gateStubTable<palgate::k2u::kMethodCount>({
    {palgate::k2u::kInit, stubInit},
    {palgate::k2u::kCleanup, stubCleanup},
});
