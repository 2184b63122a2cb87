// The user build's builder table and the "sync" init row.
#include <new>

#include "palSyncNativeUser.h"

iSync *autoEventBuilder(const iSync::tParam &param, int32_t *status) {
  if ((param.capabilities & iSync::kCapKernelAutoEvent) && !(param.capabilities & iSync::kCapKernelUsable)) {
    palSetError(status, kPalErrNotSupported);
    return nullptr;
  }
  return syncBuilderFtSyncUserKernel(param, status);
}

namespace {

const tSyncBuilderEntry kMutexBuilders[] = {
    {0x10000, syncBuilderFtSyncMutexFast},
    {0x10004, syncBuilderFtSyncMutexMacOSX},
    {0x1000C, syncBuilderFtSyncMutexSemaCond},
    {0x1000F, syncBuilderFtSyncUserKernel},
    {kSyncBuilderEnd, nullptr},
};
const tSyncBuilderEntry kIsrLockBuilders[] = {{kSyncBuilderEnd, nullptr}};
const tSyncBuilderEntry kSemaphoreBuilders[] = {
    {0x44, syncBuilderFtSyncSemaphoreNative},
    {0x4C, syncBuilderFtSyncSemaphoreCond},
    {0x4F, syncBuilderFtSyncUserKernel},
    {kSyncBuilderEnd, nullptr},
};
const tSyncBuilderEntry kEventAutoBuilders[] = {
    {0x4C, syncBuilderFtSyncEventAutoNative},
    {0x6F, autoEventBuilder},
    {kSyncBuilderEnd, nullptr},
};
const tSyncBuilderEntry kEventGateBuilders[] = {
    {0x4C, syncBuilderFtSyncEventGateNative},
    {0x4F, syncBuilderFtSyncUserKernel},
    {kSyncBuilderEnd, nullptr},
};
const tSyncBuilderEntry kRWLockBuilders[] = {
    {0x2000C, syncBuilderFtSyncRWLockReaderPreferred},
    {kSyncBuilderEnd, nullptr},
};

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
  iSync *m = new (std::nothrow) tSyncMutexFast(p, status);
  if (!m) palSetError(status, kPalErrMemoryFull);
  return m;
}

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
  delete gSyncSemaphoreNameMutex;
  gSyncSemaphoreNameMutex = nullptr;
  return 0;
}

}  // namespace

int32_t syncInit(void *) { return syncInitMacOSXU(); }
int32_t syncCleanUp(void *) { return syncCleanUpMacOSXU(); }
