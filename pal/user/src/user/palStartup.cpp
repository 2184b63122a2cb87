// Brings the layer's modules up when the library loads and down when it
// unloads, through the shared init/cleanup walker over the user build's
// table: the package rows (debug, guid, sysInfo, kernelDriver, memory,
// timer) and the every-process rows (memory, sync, thread, lib, socket,
// k2uCall), under the cross-process lock files, with the package shared
// data attached first.
#include <stdlib.h>

#include "qv/pal/user/palGate.h"
#include "qv/pal/palGuid.h"
#include "qv/pal/palInitCln.h"
#include "qv/pal/user/palMsgQ.h"
#include "qv/pal/user/palSettings.h"
#include "qv/pal/palSync.h"
#include "qv/pal/palSysInfo.h"
#include "qv/pal/palThread.h"
#include "qv/pal/palTimer.h"
#include "palDevMem.h"
#include "palMemShared.h"
#include "palMemUser.h"
#include "palPkgTempFile.h"

int32_t libInitU(void *context);
int32_t libCleanupU(void *context);
int32_t socketInitU(void *context);
int32_t socketCleanupU(void *context);

namespace {

// The device model's bus rows hold their places until it exists.
int32_t busPending(void *) { return 0; }
#define BUS(n) busPending, reinterpret_cast<void *>(uintptr_t(n)), busPending, reinterpret_cast<void *>(uintptr_t(n))

const tInitClnRow kPackage[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {"debug", debugInit, nullptr, debugCleanup, nullptr},
    {"guid", tSSGUIDInit, nullptr, tSSGUIDCleanup, nullptr},
    {"sysInfo", sysInfoInit, nullptr, sysInfoCleanup, nullptr},
    {"kernelDriver", libKernelDriverInit, nullptr, libKernelDriverCleanup, nullptr},
    {"memory", nullptr, nullptr, pimmUnload, nullptr},
    {"timer", timerInit, nullptr, timerCleanup, nullptr},
    {"bus", BUS(0)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const tInitClnRow kFirstProcess[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {"bus", BUS(1)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const tInitClnRow kEveryProcess[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {"memory", pimmLoadAnotherProcess, nullptr, pimmUnloadAnotherProcess, nullptr},
    {"sync", syncInit, nullptr, syncCleanUp, nullptr},
    {"thread", tThreadFactoryInternal::init, nullptr, tThreadFactoryInternal::cleanup, nullptr},
    {"lib", libInitU, nullptr, libCleanupU, nullptr},
    {"socket", socketInitU, nullptr, socketCleanupU, nullptr},
    // The bus manager starts on the first use of the device tree; its end
    // is the process's.
    {"bus", busPending, reinterpret_cast<void *>(uintptr_t(2)), paldev::stopStartedOnFirstUse,
     reinterpret_cast<void *>(uintptr_t(2))},
    {"k2uCall", nullptr, nullptr, cleanupKernelToUserCallU, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const tInitClnRow kEveryThread[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Start-up and clean-up, serialised across the machine by a write lock on
// ".initClnLock"; the read lock on ".proc1Lock" that every started process
// holds for life tells a starting process whether it is the first.
class tQVPALInitCleanup {
 public:
  tQVPALInitCleanup() { initialize(); }
  ~tQVPALInitCleanup() { cleanup(); }

 private:
  [[noreturn]] static void fail(int32_t status) {
    PAL_LOG_FAILURE("initialize: unable to load QV-PAL. status=%d\n", status);
    abort();
  }
  void closeBoth() {
    tPkgTempFile::close(proc1_);
    tPkgTempFile::close(init_);
    proc1_ = init_ = nullptr;
  }
  void unlockBoth() {
    proc1_->unlock();
    init_->unlock();
  }

  void initialize() {
    int32_t status = 0;
    init_ = tPkgTempFile::open(".initClnLock", &status);
    proc1_ = tPkgTempFile::open(".proc1Lock", &status);
    if (palIsError(status)) {
      closeBoth();
      fail(status);
    }
    if (palIsError(init_->writeLock(1, &status))) {
      closeBoth();
      fail(status);
    }
    int32_t probe = 0;
    role_ = palIsError(proc1_->writeLock(0, &probe)) ? 2 : 1;
    if (role_ == 1) pkgCleanupTempDirectory();
    if (palIsError(proc1_->readLock(1, &status))) {
      if (role_ == 1) proc1_->unlock();
      init_->unlock();
      closeBoth();
      fail(status);
    }
    status = pkgInitSharedData();
    if (palIsError(status)) {
      unlockBoth();
      closeBoth();
      fail(status);
    }
    status = initMgr(kInitClnPackage);
    if (!palIsError(status) && role_ != 2) {
      status = initMgr(kInitCln1stProcess);
      if (palIsError(status)) cleanupMgr(kInitClnPackage);
    }
    if (!palIsError(status)) {
      status = initMgr(kInitClnEveryProcess);
      if (palIsError(status)) {
        if (role_ == 1) cleanupMgr(kInitCln1stProcess);
        cleanupMgr(kInitClnPackage);
      }
    }
    if (palIsError(status)) {
      pkgCleanupSharedData();
      unlockBoth();
      closeBoth();
      fail(status);
    }
    attached_ = 1;
    role_ = 0;
    init_->unlock();
  }

  void cleanup() {
    if (attached_ != 1) return;
    int32_t status = 0;
    init_->writeLock(1, &status);
    int32_t probe = 0;
    role_ = palIsError(proc1_->writeLock(0, &probe)) ? 2 : 1;
    cleanupMgr(kInitClnEveryProcess);
    if (role_ == 1) cleanupMgr(kInitCln1stProcess);
    cleanupMgr(kInitClnPackage);
    pkgCleanupSharedData();
    if (role_ == 1) pkgCleanupTempDirectory();
    unlockBoth();
    closeBoth();
    attached_ = 0;
  }

  tPkgTempFile *init_ = nullptr;
  tPkgTempFile *proc1_ = nullptr;
  uint32_t role_ = 0;
  uint8_t attached_ = 0;
};

}  // namespace

// The user build's table: the rows of the modules this library has so far.
const tInitClnRow *const initClnTables[4] = {kPackage, kFirstProcess, kEveryProcess, kEveryThread};
const char *const gInitClnLogModule = "paluser";

namespace {
tQVPALInitCleanup sQVPALDllMain;
}  // namespace

// The settings store: kept by the kernel build only.
void _setRegistry(const char *, const char *, uint32_t, int32_t &status) { palSetError(&status, kPalErrNotSupported); }
void _setRegistry(const char *, const char *, tDebugPriority, int32_t &status) {
  palSetError(&status, kPalErrNotSupported);
}
void _getRegistry(const char *, const char *, uint32_t &, int32_t &status) {
  palSetError(&status, kPalErrNotSupported);
}
void nQVPAL170::setHeapCheckInterval(uint32_t, int32_t &status) { palSetError(&status, kPalErrNotSupported); }
uint32_t nQVPAL170::getHeapCheckInterval(int32_t &status) {
  palSetError(&status, kPalErrNotSupported);
  return 0;
}

// A symbol for programs that link the library to bind against.
extern "C" QV_EXPORT void paluser(void) {}
