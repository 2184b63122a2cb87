/*
 * Loads device plug-in bundles into CPluginWrapper objects, binds their entry points by symbol
 * name, and keeps them under shared ownership in one process-wide manager. GetInstance loads the
 * bundles once, until CleanupPlugins clears m_loaded. GetDeviceIDs and Open then re-query every
 * plug-in under the mutex, merge the reported IDs into m_devices and route an open to the plug-in
 * that owns the device. The first plug-in that exports the MEMACC entry points becomes the MEMACC
 * plug-in. Device lists and handles carry a tPluginRef, so a wrapper outlives CleanupPlugins while
 * any holder keeps it.
 */
#include "PxiPluginManager.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace qvvisa::pxi {
namespace {

// First ID buffer size and the number of PpiGetDeviceIDs attempts: a plug-in that asks for 300
// entries on the first call is called again with 300-entry buffers.
constexpr int32_t kIdBufferStart = 256;
constexpr int kMaxIdCalls = 3;
// Nothing a plug-in reports can make the manager allocate more than this.
constexpr int32_t kMaxDevices = 1 << 16;

// Deletes the wrapper. Once released (image unload) the plug-in is not
// finalised: at process exit its own layer may be gone already. The wrapper
// and its bundle handle are still freed, so nothing is left behind; the
// device plug-in stays mapped (it is never unloaded) and a test's plug-in is
// held by the test.
struct ReleasableDeleter {
    // Set only by the manager's destructor, so a ref dropped during normal operation still
    // finalises its plug-in.
    bool released = false;
    void operator()(CPluginWrapper* w) const {
        if (released) w->Abandon();
        delete w;
    }
};

struct tPluginInfo {
    // Raw pointer and owning ref to the same wrapper.
    CPluginWrapper* plugin;
    tPluginRef ref;
    // Nonzero when the plug-in flagged the device as registered; a registered report replaces an
    // unregistered one for the same ID.
    uint16_t registered;
};

}  // namespace

// ---------------------------------------------------------------- wrapper

template <typename F>
void CPluginWrapper::resolve(F& fn, const char* name) {
    visaProc p = nullptr;
    // A missing export leaves the pointer null, so each entry point must be tested before it is
    // called.
    fn = visaLibSymbol(m_lib, name, &p) == VI_SUCCESS ? reinterpret_cast<F>(p) : nullptr;
}

// m_initialized becomes true only after PpiInitializePlugin succeeds, so the destructor finalises
// only plug-ins that were initialised.
CPluginWrapper::CPluginWrapper(const std::string& path, ViStatus& status) {
    status = visaLibLoad(path.c_str(), &m_lib);
    if (status < VI_SUCCESS) return;
    LoadFunctionPtrs();
    // A bundle without the initialise entry point fails with VI_ERROR_NSUP_OPER, and the manager
    // drops it.
    if (PpiInitializePlugin == nullptr) {
        status = VI_ERROR_NSUP_OPER;
        return;
    }
    status = PpiInitializePlugin();
    m_initialized = status >= VI_SUCCESS;
}

void CPluginWrapper::Abandon() { m_initialized = false; }

CPluginWrapper::~CPluginWrapper() {
    // Finalisation runs before visaLibFree because the function pointers live in the library that
    // visaLibFree releases.
    if (m_initialized && PpiFinalizePlugin != nullptr) PpiFinalizePlugin();
    if (m_lib != nullptr) visaLibFree(m_lib);
}

// Always reports true; every export the bundle lacks simply stays null.
bool CPluginWrapper::LoadFunctionPtrs() {
    resolve(PpiGetDeviceIDs, "PpiGetDeviceIDs");
    resolve(PpiOpen, "PpiOpen");
    resolve(PpiGetSpaceInfo, "PpiGetSpaceInfo");
    resolve(PpiGetDeviceAttribute, "PpiGetDeviceAttribute");
    resolve(PpiMapMemory, "PpiMapMemory");
    resolve(PpiUnmapMemory, "PpiUnmapMemory");
    resolve(PpiBlockWrite, "PpiBlockWrite");
    resolve(PpiBlockRead, "PpiBlockRead");
    resolve(PpiEnableInterrupts, "PpiEnableInterrupts");
    resolve(PpiWaitInterrupt, "PpiWaitInterrupt");
    resolve(PpiDisableAndAbortWaitInterrupt, "PpiDisableAndAbortWaitInterrupt");
    resolve(PpiClose, "PpiClose");
    resolve(PpiInitializePlugin, "PpiInitializePlugin");
    resolve(PpiFinalizePlugin, "PpiFinalizePlugin");
    resolve(QvVisaSetDeviceAttribute, "QvVisaSetDeviceAttribute");
    return true;
}

bool CPluginWrapper::LoadMemaccFunctionPtrs() {
    resolve(QvVisaMemaccGetPreallocSetting, "QvVisaMemaccGetPreallocSetting");
    // This export decides whether the bundle counts as a MEMACC plug-in; the other MEMACC pointers
    // may still be null when it returns true.
    if (QvVisaMemaccGetPreallocSetting == nullptr) return false;
    resolve(QvVisaMemaccMemAlloc, "QvVisaMemaccMemAlloc");
    resolve(QvVisaMemaccMemFree, "QvVisaMemaccMemFree");
    resolve(QvVisaMemaccReadData, "QvVisaMemaccReadData");
    resolve(QvVisaMemaccWriteData, "QvVisaMemaccWriteData");
    resolve(QvVisaMemaccMapAddress, "QvVisaMemaccMapAddress");
    resolve(QvVisaMemaccUnmapAddress, "QvVisaMemaccUnmapAddress");
    return true;
}

// ---------------------------------------------------------------- manager

CPluginManager::CPluginManager() : m_mutex(m_status) {}

CPluginManager::~CPluginManager() {
    // Image unload: plug-ins still listed are neither finalised nor unloaded.
    for (auto& p : m_plugins)
        if (auto* d = std::get_deleter<ReleasableDeleter>(p)) d->released = true;
    // The members are destroyed after this body, so their deleters already see released set.
    if (auto* d = std::get_deleter<ReleasableDeleter>(m_memaccRef)) d->released = true;
}

// Every wrapper the manager creates gets a ReleasableDeleter; std::get_deleter in the destructor
// finds nothing on a ref made any other way.
tPluginRef CPluginManager::makeRef(CPluginWrapper* wrapper) { return tPluginRef(wrapper, ReleasableDeleter{}); }

CPluginManager& CPluginManager::GetManager() {
    // Built on first use (normally InitializeCarriol's GetInstance) rather than by a static initialiser, so no
    // static of another source of the image can reach it unbuilt; destroyed when the image unloads or the process
    // exits.
    static CPluginManager sm_manager;
    return sm_manager;
}

CPluginManager& CPluginManager::GetInstance() {
    CPluginManager& m = GetManager();
    // Returns at once when m_loaded is set, so repeated calls load nothing more; the status is not
    // passed on.
    m._InitializePlugins();
    return m;
}

ViStatus CPluginManager::_EnumeratePlugins(std::vector<std::string>& paths) {
    char root[1024] = {};
    visaFrameworkPath(root);
    paths.push_back(std::string(root) + "/QVvisa/PxiPlugins/PxiDevPlugin.framework");
    return VI_SUCCESS;
}

ViStatus CPluginManager::_InitializePlugins() {
    // Checked before locking, because the mutex is built on m_status.
    if (m_status.isFatal()) return VI_ERROR_SYSTEM_ERROR;
    nQVAPAL000::tMutexLock lock(m_mutex);
    if (m_loaded) return VI_SUCCESS;
    std::vector<std::string> paths;
    _EnumeratePlugins(paths);
    // Previous state is cleared so that a reload after CleanupPlugins starts empty.
    m_memacc = nullptr;
    m_memaccRef.reset();
    m_plugins.clear();
    for (const std::string& path : paths) {
        ViStatus st = VI_SUCCESS;
        // The wrapper is owned from the start, so one that fails to load is deleted when ref
        // leaves scope at the continue.
        tPluginRef ref = makeRef(new CPluginWrapper(path, st));
        if (st < VI_SUCCESS) continue;
        m_plugins.push_back(ref);
        // Only the first bundle that exports the MEMACC set becomes m_memacc; later ones are still
        // listed as device plug-ins.
        if (m_memacc == nullptr && ref->LoadMemaccFunctionPtrs()) {
            m_memacc = ref.get();
            m_memaccRef = ref;
        }
    }
    // Set even when no bundle loaded, so nothing is retried until CleanupPlugins.
    m_loaded = true;
    return VI_SUCCESS;
}

// The caller holds the mutex; m_devices is rebuilt from scratch on every call.
void CPluginManager::_RefreshResources() {
    m_devices.clear();
    // Keyed by the packed ID, so duplicates merge and the result is sorted by interface, bus,
    // device and function.
    std::map<uint64_t, tPluginInfo> found;
    for (const tPluginRef& plugin : m_plugins) {
        if (plugin->PpiGetDeviceIDs == nullptr) continue;
        int32_t capacity = kIdBufferStart;
        std::vector<uint64_t> ids(static_cast<size_t>(capacity));
        std::vector<uint16_t> flags(static_cast<size_t>(capacity));
        int32_t count = 0;
        ViStatus st = VI_ERROR_INV_LENGTH;
        for (int call = 0; call < kMaxIdCalls; ++call) {
            // Reset before each call, so a plug-in that never writes the count yields 0 and is
            // skipped.
            count = 0;
            st = plugin->PpiGetDeviceIDs(1, capacity, ids.data(), flags.data(), &count);
            if (st != VI_ERROR_INV_LENGTH) break;
            // A count that is no larger, or absurd, ends this plug-in.
            if (count <= capacity || count > kMaxDevices || call + 1 == kMaxIdCalls) {
                st = VI_ERROR_INV_LENGTH;
                break;
            }
            capacity = count;
            ids.assign(static_cast<size_t>(capacity), 0);
            flags.assign(static_cast<size_t>(capacity), 0);
        }
        // Success claiming more devices than the buffers hold is garbage:
        // nothing of this plug-in is taken.
        if (st < VI_SUCCESS || count <= 0 || count > capacity) continue;
        for (int32_t j = 0; j < count; ++j) {
            auto [it, inserted] = found.try_emplace(ids[j], tPluginInfo{plugin.get(), plugin, flags[j]});
            // If plug-in A reports an ID with flag 0 and B reports it with flag 1, B owns the
            // device; when both are registered, A keeps it.
            if (!inserted && flags[j] != 0 && it->second.registered == 0) it->second = {plugin.get(), plugin, flags[j]};
        }
    }
    for (auto& [id, info] : found)
        m_devices.push_back({tDeviceId::unpack(id), info.plugin, info.ref, info.registered, 0});
    // Computed after the whole list exists, because the check looks at sibling functions.
    for (auto& d : m_devices) d.multiFunction = _IsDeviceMultiFunction(d.id, m_devices) ? 1 : 0;
}

// At bus 3, device 5, a lone function 0 gives 0; functions 0 and 1 together make both of them
// multi-function.
bool CPluginManager::_IsDeviceMultiFunction(const tDeviceId& id, const std::vector<tDeviceInformation>& list) {
    if (id.function != 0) return true;
    return std::any_of(list.begin(), list.end(), [&](const tDeviceInformation& o) {
        return o.id.intf == id.intf && o.id.bus == id.bus && o.id.device == id.device && o.id.function != 0;
    });
}

// Each call re-queries every plug-in; with includeUnregistered 0, devices flagged 0 are left out.
ViStatus CPluginManager::GetDeviceIDs(std::vector<tDeviceInformation>& list, uint16_t includeUnregistered) {
    if (m_status.isFatal()) return VI_ERROR_SYSTEM_ERROR;
    nQVAPAL000::tMutexLock lock(m_mutex);
    list.clear();
    _RefreshResources();
    for (const auto& d : m_devices)
        if (d.registered != 0 || includeUnregistered != 0) list.push_back(d);
    return VI_SUCCESS;
}

// The caller holds the mutex. found tells "not listed" apart from a failure in the plug-in. The
// outputs are written only on success, and the handle's ref keeps the wrapper alive while the
// device is open.
ViStatus CPluginManager::_Open(const tDeviceId& id, uint16_t* registered, uint16_t* multiFunction,
                               tDevicePluginHandle& handle, uint16_t* found) {
    const auto it =
        std::find_if(m_devices.begin(), m_devices.end(), [&](const tDeviceInformation& d) { return d.id == id; });
    if (it == m_devices.end()) {
        *found = 0;
        return VI_ERROR_RSRC_NFOUND;
    }
    *found = 1;
    if (it->plugin->PpiOpen == nullptr) return VI_ERROR_NSUP_OPER;
    void* h = nullptr;
    const ViStatus st = it->plugin->PpiOpen(id.intf, id.bus, id.device, id.function, &h);
    if (st >= VI_SUCCESS) {
        handle = {h, it->plugin, it->ref};
        if (registered) *registered = it->registered;
        if (multiFunction) *multiFunction = it->multiFunction;
    }
    return st;
}

ViStatus CPluginManager::Open(const tDeviceId& id, uint16_t* registered, uint16_t* multiFunction,
                              tDevicePluginHandle& handle) {
    // Cleared first so that any failure leaves an empty handle.
    handle = {};
    if (m_status.isFatal()) return VI_ERROR_SYSTEM_ERROR;
    nQVAPAL000::tMutexLock lock(m_mutex);
    uint16_t found = 0;
    ViStatus st = _Open(id, registered, multiFunction, handle, &found);
    // A refresh happens only when the ID is missing, which covers a device that appeared since the
    // last refresh and the first Open before any listing; a failure inside the plug-in is not
    // retried.
    if (found == 0) {
        _RefreshResources();
        st = _Open(id, registered, multiFunction, handle, &found);
    }
    return st;
}

tPluginRef CPluginManager::GetMemaccPlugin() {
    // Taken under the mutex, so a copy never races CleanupPlugins.
    if (m_status.isFatal()) return {};
    nQVAPAL000::tMutexLock lock(m_mutex);
    // Empty when no bundle exports the MEMACC set.
    return m_memaccRef;
}

// Only the manager's own refs are dropped; wrappers still held by handles or copied lists live
// until those are released, and the next GetInstance reloads.
void CPluginManager::CleanupPlugins() {
    if (m_status.isFatal()) return;
    nQVAPAL000::tMutexLock lock(m_mutex);
    m_devices.clear();
    m_memacc = nullptr;
    m_memaccRef.reset();
    m_plugins.clear();
    m_loaded = false;
}

}  // namespace qvvisa::pxi
