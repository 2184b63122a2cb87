// Loading and binding of the device plug-ins, the merged device list they
// report, opens through the owning plug-in and the MEMACC plug-in.
#pragma once

#include <qv/carriols/pxi/qvapal/Sync.h>
#include <qv/carriols/pxi/qvapal/Ppi.h>

#include <qv/visa/visacarriol.h>

#include <memory>
#include <string>
#include <vector>

namespace qvvisa::pxi {

struct tDeviceId {
    uint16_t intf = 0;
    uint16_t bus = 0;
    uint16_t device = 0;
    uint16_t function = 0;
    bool operator==(const tDeviceId&) const = default;
    static tDeviceId unpack(uint64_t id) {
        return {static_cast<uint16_t>(id >> 48), static_cast<uint16_t>(id >> 32), static_cast<uint16_t>(id >> 16),
                static_cast<uint16_t>(id)};
    }
};

class CPluginWrapper {
public:
    // Loads and initialises the plug-in at `path`; the outcome is in status.
    CPluginWrapper(const std::string& path, ViStatus& status);
    ~CPluginWrapper();
    CPluginWrapper(const CPluginWrapper&) = delete;
    CPluginWrapper& operator=(const CPluginWrapper&) = delete;

    bool LoadFunctionPtrs();
    bool LoadMemaccFunctionPtrs();
    // The destructor then skips PpiFinalizePlugin (image unload).
    void Abandon();

    PpiGetDeviceIDsFn PpiGetDeviceIDs = nullptr;
    PpiOpenFn PpiOpen = nullptr;
    PpiGetSpaceInfoFn PpiGetSpaceInfo = nullptr;
    PpiGetDeviceAttributeFn PpiGetDeviceAttribute = nullptr;
    PpiMapMemoryFn PpiMapMemory = nullptr;
    PpiUnmapMemoryFn PpiUnmapMemory = nullptr;
    PpiBlockTransferFn PpiBlockWrite = nullptr;
    PpiBlockTransferFn PpiBlockRead = nullptr;
    PpiEnableInterruptsFn PpiEnableInterrupts = nullptr;
    PpiWaitInterruptFn PpiWaitInterrupt = nullptr;
    PpiDisableAndAbortWaitInterruptFn PpiDisableAndAbortWaitInterrupt = nullptr;
    PpiCloseFn PpiClose = nullptr;
    QvVisaSetDeviceAttributeFn QvVisaSetDeviceAttribute = nullptr;
    QvVisaMemaccGetPreallocSettingFn QvVisaMemaccGetPreallocSetting = nullptr;
    QvVisaMemaccMemAllocFn QvVisaMemaccMemAlloc = nullptr;
    QvVisaMemaccMemFreeFn QvVisaMemaccMemFree = nullptr;
    QvVisaMemaccReadDataFn QvVisaMemaccReadData = nullptr;
    QvVisaMemaccWriteDataFn QvVisaMemaccWriteData = nullptr;
    QvVisaMemaccMapAddressFn QvVisaMemaccMapAddress = nullptr;
    QvVisaMemaccUnmapAddressFn QvVisaMemaccUnmapAddress = nullptr;
    PpiInitializePluginFn PpiInitializePlugin = nullptr;
    PpiFinalizePluginFn PpiFinalizePlugin = nullptr;

private:
    template <typename F>
    void resolve(F& fn, const char* name);

    bool m_initialized = false;
    visaLibHandle m_lib = nullptr;
};

// Shared ownership of a wrapper whose deleter can be told to leave it alone
// (at image unload nothing is finalised or unloaded any more).
using tPluginRef = std::shared_ptr<CPluginWrapper>;

struct tDeviceInformation {
    tDeviceId id;
    CPluginWrapper* plugin = nullptr;
    tPluginRef ref;
    uint16_t registered = 0;
    uint16_t multiFunction = 0;
};

struct tDevicePluginHandle {
    void* handle = nullptr;
    CPluginWrapper* plugin = nullptr;
    tPluginRef ref;
};

class CPluginManager {
public:
    CPluginManager();
    virtual ~CPluginManager();
    CPluginManager(const CPluginManager&) = delete;
    CPluginManager& operator=(const CPluginManager&) = delete;

    // The process's manager, with its plug-ins loaded.
    static CPluginManager& GetInstance();
    // The process's manager as it stands (nothing loaded).
    static CPluginManager& GetManager();

    ViStatus GetDeviceIDs(std::vector<tDeviceInformation>& list, uint16_t includeUnregistered);
    ViStatus Open(const tDeviceId& id, uint16_t* registered, uint16_t* multiFunction, tDevicePluginHandle& handle);
    tPluginRef GetMemaccPlugin();
    void CleanupPlugins();
    ViStatus _InitializePlugins();

protected:
    // The plug-in bundles to load, in order.
    virtual ViStatus _EnumeratePlugins(std::vector<std::string>& paths);

private:
    void _RefreshResources();
    ViStatus _Open(const tDeviceId& id, uint16_t* registered, uint16_t* multiFunction, tDevicePluginHandle& handle,
                   uint16_t* found);
    static bool _IsDeviceMultiFunction(const tDeviceId& id, const std::vector<tDeviceInformation>& list);
    static tPluginRef makeRef(CPluginWrapper* wrapper);

    nQVAPALS100::tStatus m_status;
    nQVAPAL000::tMutex m_mutex;
    bool m_loaded = false;
    CPluginWrapper* m_memacc = nullptr;
    tPluginRef m_memaccRef;
    std::vector<tPluginRef> m_plugins;
    std::vector<tDeviceInformation> m_devices;
};

}  // namespace qvvisa::pxi
