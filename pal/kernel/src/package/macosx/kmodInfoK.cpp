// The module descriptor: start-up routines, and the personality that
// matches PalKernelService on IOResources by its class name.
#include <qv/platform/kernel/kpi/kmod.h>

extern "C" void palkernModuleInit(void);
extern "C" void palkernModuleTerm(void);

namespace {
const kmod_routine_t kInit[] = {palkernModuleInit, nullptr};
const kmod_routine_t kTerm[] = {palkernModuleTerm, nullptr};
const char *const kService[] = {"IOClass", "PalKernelService", "IOProviderClass", "IOResources",
                                "IOUserClientClass", "PalUserClient", "IOMatchCategory", "PalKernelService",
                                nullptr};
const kmod_personality_t kPersonalities[] = {kService, nullptr};
}  // namespace

extern "C" {
__attribute__((visibility("default"))) kmod_info_t kmod_info = {
    "palkern", "20.0.0", nullptr, nullptr, kInit, kTerm, kPersonalities, nullptr};
}
