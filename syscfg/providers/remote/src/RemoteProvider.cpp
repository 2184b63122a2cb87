#include "qv/syscfg/providers/remote/RemoteProvider.h"

#include "RemoteManager.h"
#include "SysFrameworkRemote.h"

namespace {

// The remote provider of one framework object, which counts as a user of
// the process's remote state while it lives.
class FrameworkRemote final : public SysFrameworkRemote {
public:
    explicit FrameworkRemote(const RemoteSettings& settings) : SysFrameworkRemote(settings), settings_(&settings) {
        RemoteManager::AddFramework();
    }
    ~FrameworkRemote() override { RemoteManager::RemoveFramework(settings_); }

private:
    const RemoteSettings* settings_;
};

// A framework object with remote access names experts only to select them
// (filter mode 2).
std::unique_ptr<IztSysFrameworkImplBase> create(const ProviderContext& context) {
    if (context.mode != 2 && !context.experts.empty()) throw E_INVALIDARG;
    return std::make_unique<FrameworkRemote>(context.settings);
}

}  // namespace

void RegisterRemoteProvider() {
    ProviderRegistry::Register(Lumwick::kSystemRemote, &create);
}
