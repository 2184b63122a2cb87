// Brings the layer's modules up when the library loads and down when it
// unloads: the package rows (debug, guid, sysInfo, timer) and the
// every-process rows (sync, thread), in order, and their cleanups in reverse.
// The full start-up (cross-process locks, the kernel driver, memory, the
// package shared data) replaces this walker once those modules exist.
#include <stdlib.h>

#include "pal/palGuid.h"
#include "pal/palSync.h"
#include "pal/palSysInfo.h"
#include "pal/palThread.h"
#include "pal/palTimer.h"

namespace {

int32_t debugInit(void *) { return 0; }
int32_t debugCleanup(void *) { return 0; }

struct Row {
  const char *event;
  const char *module;
  int32_t (*init)(void *);
  int32_t (*cleanup)(void *);
};

const Row kRows[] = {
    {"kInitClnPackage", "debug", debugInit, debugCleanup},
    {"kInitClnPackage", "guid", tSSGUIDInit, tSSGUIDCleanup},
    {"kInitClnPackage", "sysInfo", sysInfoInit, sysInfoCleanup},
    {"kInitClnPackage", "timer", timerInit, timerCleanup},
    {"kInitClnEveryProcess", "sync", syncInit, syncCleanUp},
    {"kInitClnEveryProcess", "thread", tThreadFactoryInternal::init, tThreadFactoryInternal::cleanup},
};
constexpr int kRowCount = int(sizeof kRows / sizeof kRows[0]);

class tQVPALInitCleanup {
 public:
  tQVPALInitCleanup() {
    for (int i = 0; i < kRowCount; ++i) {
      int32_t st = kRows[i].init ? kRows[i].init(nullptr) : 0;
      if (st < 0) {
        PAL_LOG_FAILURE("%s: Init %s: %s: failed! status=%d\n", "MacOSX", kRows[i].event, kRows[i].module, st);
        for (int j = i - 1; j >= 0; --j)
          if (kRows[j].cleanup) kRows[j].cleanup(nullptr);
        PAL_LOG_FAILURE("initialize: unable to load QV-PAL. status=%d\n", st);
        abort();
      }
    }
    started_ = true;
  }
  ~tQVPALInitCleanup() {
    if (!started_) return;
    for (int j = kRowCount - 1; j >= 0; --j)
      if (kRows[j].cleanup) {
        int32_t st = kRows[j].cleanup(nullptr);
        if (st < 0)
          PAL_LOG_FAILURE("%s: Cleanup %s: %s: failed! status=%d\n", "MacOSX", kRows[j].event, kRows[j].module, st);
      }
  }

 private:
  bool started_ = false;
};

tQVPALInitCleanup sQVPALDllMain;

}  // namespace

// A symbol for programs that link the library to bind against.
extern "C" QV_EXPORT void paluser(void) {}
