/*
 * Registers, for file-type system targets, a factory that builds a SysFrameworkFilename from the
 * context's framework pointer.
 */
#include "qv/syscfg/providers/file/FileProvider.h"

#include "qv/syscfg/providers/file/SysFrameworkFilename.h"

namespace {

std::unique_ptr<IztSysFrameworkImplBase> create(const ProviderContext& context) {
    return std::make_unique<SysFrameworkFilename>(context.framework);
}

}  // namespace

void RegisterFileProvider() {
    ProviderRegistry::Register(Lumwick::kSystemFile, &create);
}
