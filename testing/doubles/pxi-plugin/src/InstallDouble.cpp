#include <qv/testing/doubles/pxi-plugin/PxiPluginDouble.h>

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace qv::testing {

bool InstallPxiDouble(const std::string& doublePath, PxiDoubleApi& api) {
    const std::filesystem::path dir = "/Library/Preferences/QVvisa/PxiPlugins/PxiDevPlugin.framework";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string plugin = (dir / "PxiDevPlugin.so").string();
    // Copied beside it and renamed into place: a library loaded from the path
    // keeps its own file (writing over it would change its mapped pages).
    const std::string fresh = plugin + ".new";
    std::filesystem::copy_file(doublePath, fresh, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::rename(fresh, plugin, ec);
    if (ec) return false;
    void* lib = dlopen(plugin.c_str(), RTLD_NOW);
    if (lib == nullptr) return false;
    const auto sym = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        return fn != nullptr;
    };
    return sym(api.reset, "PxiDoubleReset") && sym(api.add, "PxiDoubleAddDevice") &&
           sym(api.setBar, "PxiDoubleSetBar") && sym(api.memory, "PxiDoubleMemory") &&
           sym(api.inject, "PxiDoubleInject") && sym(api.counts, "PxiDoubleGetCounts");
}

}  // namespace qv::testing
