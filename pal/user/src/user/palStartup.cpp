// Brings the layer's modules up when the library loads and down when it
// unloads, through the shared init/cleanup walker over the user build's
// table: the package rows (debug, guid, sysInfo, timer) and the
// every-process rows (sync, thread, lib, socket, k2uCall). The cross-process start-up (lock files,
// the kernel driver, memory, the package shared data) joins once those
// modules exist.
#include <stdlib.h>

#include "qv/pal/user/palGate.h"
#include "qv/pal/user/palGuid.h"
#include "qv/pal/user/palInitCln.h"
#include "qv/pal/user/palMsgQ.h"
#include "qv/pal/user/palSync.h"
#include "qv/pal/user/palSysInfo.h"
#include "qv/pal/user/palThread.h"
#include "qv/pal/user/palTimer.h"

int32_t libInitU(void *context);
int32_t libCleanupU(void *context);
int32_t socketInitU(void *context);
int32_t socketCleanupU(void *context);

namespace {

const tInitClnRow kPackage[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {"debug", debugInit, nullptr, debugCleanup, nullptr},
    {"guid", tSSGUIDInit, nullptr, tSSGUIDCleanup, nullptr},
    {"sysInfo", sysInfoInit, nullptr, sysInfoCleanup, nullptr},
    {"timer", timerInit, nullptr, timerCleanup, nullptr},
    {"kernelDriver", libKernelDriverInit, nullptr, libKernelDriverCleanup, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const tInitClnRow kFirstProcess[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const tInitClnRow kEveryProcess[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {"sync", syncInit, nullptr, syncCleanUp, nullptr},
    {"thread", tThreadFactoryInternal::init, nullptr, tThreadFactoryInternal::cleanup, nullptr},
    {"lib", libInitU, nullptr, libCleanupU, nullptr},
    {"socket", socketInitU, nullptr, socketCleanupU, nullptr},
    {"k2uCall", nullptr, nullptr, cleanupKernelToUserCallU, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const tInitClnRow kEveryThread[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

class tQVPALInitCleanup {
 public:
  tQVPALInitCleanup() {
    int32_t st = initMgr(kInitClnPackage);
    if (st >= 0) {
      st = initMgr(kInitCln1stProcess);
      if (st < 0) cleanupMgr(kInitClnPackage);
    }
    if (st >= 0) {
      st = initMgr(kInitClnEveryProcess);
      if (st < 0) {
        cleanupMgr(kInitCln1stProcess);
        cleanupMgr(kInitClnPackage);
      }
    }
    if (st < 0) {
      PAL_LOG_FAILURE("initialize: unable to load QV-PAL. status=%d\n", st);
      abort();
    }
    started_ = true;
  }
  ~tQVPALInitCleanup() {
    if (!started_) return;
    cleanupMgr(kInitClnEveryProcess);
    cleanupMgr(kInitCln1stProcess);
    cleanupMgr(kInitClnPackage);
  }

 private:
  bool started_ = false;
};

}  // namespace

// The user build's table: the rows of the modules this library has so far.
const tInitClnRow *const initClnTables[4] = {kPackage, kFirstProcess, kEveryProcess, kEveryThread};
const char *const gInitClnLogModule = "paluser";

namespace {
tQVPALInitCleanup sQVPALDllMain;
}  // namespace

// A symbol for programs that link the library to bind against.
extern "C" QV_EXPORT void paluser(void) {}
