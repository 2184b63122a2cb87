// A small module: one service matched on IOResources; start and stop log.
#include "qv/platform/kernel/kpi/IOService.h"
#include "qv/platform/kernel/kpi/kmod.h"

namespace {
// Value returned by moduleStop; kpiTestSetStopAnswer changes it so a test can make the stop step
// fail.
int gStopAnswer = KERN_SUCCESS;
}

class KpiTestService : public IOService {
  OSDeclareDefaultStructors(KpiTestService)
public:
  // Logs and registers the service only after the base start succeeds; a base failure returns
  // false with nothing logged.
  bool start(IOService *provider) override {
    if (!IOService::start(provider)) return false;
    IOLog("test: start on %s\n", provider->getName());
    registerService();
    return true;
  }
  void stop(IOService *provider) override {
    IOLog("test: stop\n");
    IOService::stop(provider);
  }
};
OSDefineMetaClassAndStructors(KpiTestService, IOService)

static void moduleInit() { IOLog("test: init routine\n"); }
static void moduleTerm() { IOLog("test: term routine\n"); }
static kern_return_t moduleStart(kmod_info_t *, void *) {
  IOLog("test: kmod start\n");
  int refuse = 0;
  // Refuses to start only when the boot argument kpitest_refuse_start is present and non-zero.
  return PE_parse_boot_argn("kpitest_refuse_start", &refuse, sizeof refuse) && refuse ? KERN_FAILURE
                                                                                      : KERN_SUCCESS;
}
static kern_return_t moduleStop(kmod_info_t *, void *) {
  IOLog("test: kmod stop\n");
  return gStopAnswer;
}

extern "C" __attribute__((visibility("default"))) void kpiTestSetStopAnswer(int answer) { gStopAnswer = answer; }

// Routine lists end at nullptr.
static const kmod_routine_t kInit[] = {moduleInit, nullptr};
static const kmod_routine_t kTerm[] = {moduleTerm, nullptr};
// A personality is a nullptr-ended list of key and value strings: class KpiTestService on provider
// class IOResources.
static const char *const kService[] = {"IOClass", "KpiTestService", "IOProviderClass", "IOResources", nullptr};
static const kmod_personality_t kPersonalities[] = {kService, nullptr};

extern "C" {
// Exported under its C name with default visibility so it is visible by symbol outside the module.
__attribute__((visibility("default"))) kmod_info_t kmod_info = {
    "com.example.kpitest", "1.0", moduleStart, moduleStop, kInit, kTerm, kPersonalities, nullptr};
}
