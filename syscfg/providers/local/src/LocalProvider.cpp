/*
 * Registers the local provider under Lumwick::kSystemLocal so that the registry can build a
 * SysFrameworkLocal from a context's framework, mode and experts.
 */
#include "qv/syscfg/providers/local/LocalProvider.h"

#include "SysFrameworkLocal.h"

namespace {

std::unique_ptr<IztSysFrameworkImplBase> create(const ProviderContext& context) {
    return std::make_unique<SysFrameworkLocal>(context.framework, context.mode, context.experts);
}

}  // namespace

void RegisterLocalProvider() {
    ProviderRegistry::Register(Lumwick::kSystemLocal, &create);
}
