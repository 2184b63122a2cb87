// The user build's builder table and the "sync" init row.
#include <new>

#include "palSyncNativeUser.h"

// Refuses a request for a kernel auto event that does not also ask for a kernel-usable object,
// reporting not-supported and building nothing; every other request matched to this row goes on to
// the user-kernel builder, which in this build returns null.
iSync *autoEventBuilder(const iSync::tParam &param, int32_t *status) {
  if ((param.capabilities & iSync::kCapKernelAutoEvent) && !(param.capabilities & iSync::kCapKernelUsable)) {
    palSetError(status, kPalErrNotSupported);
    return nullptr;
  }
  return syncBuilderFtSyncUserKernel(param, status);
}

namespace {

// Masks from the capability bits: both timeout kinds, and what only a
// kernel object offers.
constexpr uint32_t kSyncTimeouts = iSync::kCapTimeoutZero | iSync::kCapTimeoutFinite;
constexpr uint32_t kSyncKernelObject = iSync::kCapNamed | iSync::kCapKernelUsable;

// Each row pairs a capability mask with its builder, and the list ends at kSyncBuilderEnd. Every
// mask widens the one above it: recursion only, then a zero timeout, then both timeout kinds, then
// a named, kernel-usable object.
const tSyncBuilderEntry kMutexBuilders[] = {
    {iSync::kCapRecursive, syncBuilderFtSyncMutexFast},
    {iSync::kCapRecursive | iSync::kCapTimeoutZero, syncBuilderFtSyncMutexMacOSX},
    {iSync::kCapRecursive | kSyncTimeouts, syncBuilderFtSyncMutexSemaCond},
    {iSync::kCapRecursive | kSyncTimeouts | kSyncKernelObject, syncBuilderFtSyncUserKernel},
    {kSyncBuilderEnd, nullptr},
};
// Only the end marker is listed, so this build offers no builder for ISR locks.
const tSyncBuilderEntry kIsrLockBuilders[] = {{kSyncBuilderEnd, nullptr}};
const tSyncBuilderEntry kSemaphoreBuilders[] = {
    {iSync::kCapCountingObject | iSync::kCapTimeoutZero, syncBuilderFtSyncSemaphoreNative},
    {iSync::kCapCountingObject | kSyncTimeouts, syncBuilderFtSyncSemaphoreCond},
    {iSync::kCapCountingObject | kSyncTimeouts | kSyncKernelObject, syncBuilderFtSyncUserKernel},
    {kSyncBuilderEnd, nullptr},
};
// The kernel row asks for kCapKernelAutoEvent and goes through autoEventBuilder, so a kernel auto
// event is refused unless kernel usability is also requested.
const tSyncBuilderEntry kEventAutoBuilders[] = {
    {iSync::kCapCountingObject | kSyncTimeouts, syncBuilderFtSyncEventAutoNative},
    {iSync::kCapCountingObject | iSync::kCapKernelAutoEvent | kSyncTimeouts | kSyncKernelObject, autoEventBuilder},
    {kSyncBuilderEnd, nullptr},
};
const tSyncBuilderEntry kEventGateBuilders[] = {
    {iSync::kCapCountingObject | kSyncTimeouts, syncBuilderFtSyncEventGateNative},
    {iSync::kCapCountingObject | kSyncTimeouts | kSyncKernelObject, syncBuilderFtSyncUserKernel},
    {kSyncBuilderEnd, nullptr},
};
// Reader-writer locks have a single row and no kernel-object row, so neither a name nor kernel use
// can be satisfied for them.
const tSyncBuilderEntry kRWLockBuilders[] = {
    {iSync::kCapReaderWriter | kSyncTimeouts, syncBuilderFtSyncRWLockReaderPreferred},
    {kSyncBuilderEnd, nullptr},
};

// Maps each species to its builder list; the table ends at kSyncSpeciesEnd.
const tSyncSpeciesRow syncBuilderTable[] = {
    {iSync::kSpeciesMutex, kMutexBuilders},         {iSync::kSpeciesIsrLock, kIsrLockBuilders},
    {iSync::kSpeciesSemaphore, kSemaphoreBuilders}, {iSync::kSpeciesEventAuto, kEventAutoBuilders},
    {iSync::kSpeciesEventGate, kEventGateBuilders}, {iSync::kSpeciesRWLock, kRWLockBuilders},
    {kSyncSpeciesEnd, nullptr},
};

}  // namespace

const tSyncSpeciesRow *const gSyncSpeciesTable = syncBuilderTable;

// ---------------------------------------------------------------- module row "sync"

namespace {

// The name-protection mutex stays process-local: a kernel mutex here would
// make every process that loads the library start the kernel host.
iSync *makeNameProtectionMutex(int32_t *status) {
  iSync::tParam p;
  // A constructor can report a failure through status even when the allocation succeeds, so the
  // caller must check status as well as the pointer.
  iSync *m = new (std::nothrow) tSyncMutexFast(p, status);
  if (!m) palSetError(status, kPalErrMemoryFull);
  return m;
}

// An object whose constructor set a negative status is deleted and never published. Deleting a
// null pointer after a failed allocation does nothing.
int32_t syncInitMacOSXU() {
  int32_t status = 0;
  iSync *m = makeNameProtectionMutex(&status);
  if (status < 0) {
    delete m;
    PAL_LOG_FAILURE("syncInitMacOSXU: Failure creating name protection mutex. status=%d\n", status);
    return status;
  }
  gSyncSemaphoreNameMutex = m;
  return status;
}

int32_t syncCleanUpMacOSXU() {
  // Resetting to null after the delete makes a second cleanup, or a cleanup without init, delete
  // nothing.
  delete gSyncSemaphoreNameMutex;
  gSyncSemaphoreNameMutex = nullptr;
  return 0;
}

}  // namespace

// The module argument is ignored by both entry points.
int32_t syncInit(void *) { return syncInitMacOSXU(); }
int32_t syncCleanUp(void *) { return syncCleanUpMacOSXU(); }
