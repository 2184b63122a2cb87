// The installed plug-in: where PxiLink looks for it, loadable on its own
// (its libraries found from the installed layout), exporting its interface
// and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qv/testing/fixtures/install/Install.h>

#include <visa.h>

#include <string>

namespace {

// The fixed path from which the plug-in must load once the system layout is installed.
const char kInstalledPlugin[] = "/Library/Preferences/QVvisa/PxiPlugins/PxiDevPlugin.framework/PxiDevPlugin.so";

TEST(PluginInstalled, ThePluginPathHoldsTheModuleWithOnlyItsInterfaceExported) {
    // The test stops here if the installed layout cannot be put in place.
    ASSERT_TRUE(qv::testing::InstallSystem());
    // RTLD_NOW resolves every dependency at load time, so a library missing from the installed
    // layout fails here; RTLD_LOCAL keeps the plug-in's symbols out of the global namespace.
    void* lib = dlopen(kInstalledPlugin, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"PpiInitializePlugin",
                             "PpiFinalizePlugin",
                             "PpiGetDeviceIDs",
                             "PpiOpen",
                             "PpiClose",
                             "PpiGetSpaceInfo",
                             "PpiGetDeviceAttribute",
                             "QvVisaSetDeviceAttribute",
                             "PpiMapMemory",
                             "PpiUnmapMemory",
                             "PpiBlockRead",
                             "PpiBlockWrite",
                             "PpiEnableInterrupts",
                             "PpiWaitInterrupt",
                             "PpiDisableAndAbortWaitInterrupt",
                             "PpiTerminateIO",
                             "QvVisaMemaccGetPreallocSetting",
                             "QvVisaMemaccMemAlloc",
                             "QvVisaMemaccMemFree",
                             "QvVisaMemaccReadData",
                             "QvVisaMemaccWriteData",
                             "QvVisaMemaccMapAddress",
                             "QvVisaMemaccUnmapAddress"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // Its own code, the support library and its copy of operator new stay
    // inside (a symbol found elsewhere is another library's).
    for (const char* name : {"sSessionVec", "palStatusMapLookup", "_ZN13CPciInstrRsrc13LoadPciKernelEv", "_Znwm",
                             "_ZdlPv", "_ZN10nQVAPAL00014kComponentNameE"}) {
        // A symbol that is not found passes; one that is found passes only if dladdr places it in
        // another file, so the plug-in does not export it.
        void* symbol = dlsym(lib, name);
        Dl_info where{};
        if (symbol != nullptr && dladdr(symbol, &where) != 0 && where.dli_fname != nullptr) {
            EXPECT_NE(std::string(where.dli_fname), kInstalledPlugin) << name;
        }
    }
    using Call = int32_t (*)();
    // Neither call needs initialisation: terminate is unimplemented, and finalising before any
    // initialisation reports a setup error.
    EXPECT_EQ(reinterpret_cast<Call>(dlsym(lib, "PpiTerminateIO"))(), VI_ERROR_NIMPL_OPER);
    EXPECT_EQ(reinterpret_cast<Call>(dlsym(lib, "PpiFinalizePlugin"))(), VI_ERROR_INV_SETUP);
}

}  // namespace
