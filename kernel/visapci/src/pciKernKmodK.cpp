// The module descriptor the kernel host loads: init and term routines, kmod
// start and stop, and the dependency on palkern.
#include <qv/platform/kernel/kpi/kmod.h>

#include "pciKernK.h"

namespace {
kern_return_t pciKernKmodStart(kmod_info_t*, void*) { return pciKernStart(); }
kern_return_t pciKernKmodStop(kmod_info_t*, void*) { return pciKernStop(); }

const kmod_routine_t kPciKernInit[] = {pciKernModuleInit, nullptr};
const kmod_routine_t kPciKernTerm[] = {pciKernModuleTerm, nullptr};
const char* const kPciKernDependencies[] = {"palkern", nullptr};

}  // namespace

extern "C" {
__attribute__((visibility("default")))
kmod_info_t kmod_info = {PCI_KERN_NAME, "1.0.0",      pciKernKmodStart, pciKernKmodStop,
                         kPciKernInit,  kPciKernTerm, nullptr,          kPciKernDependencies};
}
