// The kernel side of a device session: the kernel library and its command
// socket, the device names, and the interrupt and emergency handlers the
// kernel runs from the device model's INF sequences.
#include <qv/carriols/pxi/inf/InfParser.h>
#include <qv/carriols/pxi/qvapal/Status.h>
#include <qv/visa/visacarriol.h>

#include <cstring>

#include "PciKern.h"

namespace {

using qvvisa::services::s_InfParser;
using qvvisa::services::s_InfParserMutex;
using qvvisa::services::s_InfParserMutexStatus;

// Marks a CPciInstrRsrc with no open kernel device, so the destructor skips the close command.
constexpr uint32_t kRsrcNoHandle = 0xFFFFFFFFu;

// The INF parser is only touched under its shared mutex, so a fatal mutex status or a mutex that
// was never created makes the callers refuse (VI_ERROR_ALLOC) or, in cleanup, do nothing.
bool rsrcInfMutexUsable() { return !s_InfParserMutexStatus.isFatal() && s_InfParserMutex.created(); }

// A kernel result as a VISA status: 0 stays VI_SUCCESS.
ViStatus rsrcTranslate(int32_t status) { return status == 0 ? VI_SUCCESS : palStatusMapLookup(status); }

// The owner's address is the cookie the kernel uses to tell handlers and mappings apart, so
// install and remove must pass the same object to match.
uint64_t rsrcCookie(const void* owner) { return reinterpret_cast<uintptr_t>(owner); }

// A transport or kernel failure leaves "Unknown" in the caller's buffer and maps the status. A
// successful reply that is itself "Unknown" means the kernel has no name, so the attribute is
// reported as not supported.
ViStatus rsrcName(int32_t (*command)(uint32_t, char*), uint32_t handle, char* name) {
    if (name == nullptr) return VI_ERROR_USER_BUF;
    const int32_t status = command(handle, name);
    if (status < 0) {
        std::strcpy(name, "Unknown");
        return palStatusMapLookup(status);
    }
    return std::strcmp(name, "Unknown") == 0 ? VI_ERROR_NSUP_ATTR : VI_SUCCESS;
}

}  // namespace

CPciInstrRsrc::CPciInstrRsrc() = default;

CPciInstrRsrc::~CPciInstrRsrc() {
    if (m_handle != kRsrcNoHandle) kernelInstrCloseDevice(m_handle);
    m_handle = kRsrcNoHandle;
}

// On any failure the partial state is undone in reverse order (socket, then library), and both
// globals are left null, so IsPciKernelLoaded stays false.
ViStatus CPciInstrRsrc::LoadPciKernel() {
    // A socket in place (loaded before, or a test's) is kept: loading again
    // would leak it.
    if (g_pPciSocket != nullptr) return VI_SUCCESS;
    iLib::tParamLoad param;
    param.version = 1;
    param.url = PCI_KERN_URL;
    param.flags = 0;
    int32_t status = 0;
    iLib* library = libLoad(param, &status);
    iLibSocket* socket = nullptr;
    // The socket is only attempted once the library loaded with a non-negative status; the same
    // status variable then carries the socket result into the check below.
    if (library != nullptr && status >= 0) socket = library->createSocketByName(PCI_KERN_NAME, nullptr, 0, &status);
    if (library == nullptr || socket == nullptr || status < 0) {
        int32_t ignored = 0;
        if (library != nullptr && socket != nullptr) library->destroySocket(socket, &ignored);
        ignored = 0;
        if (library != nullptr) libUnload(library, &ignored);
        s_hPciKernel = nullptr;
        g_pPciSocket = nullptr;
        return VI_ERROR_LIBRARY_NFOUND;
    }
    s_hPciKernel = library;
    g_pPciSocket = socket;
    return VI_SUCCESS;
}

// Safe to call repeatedly; it always answers VI_SUCCESS. The socket is destroyed through the
// library before the library itself is unloaded.
ViStatus CPciInstrRsrc::UnloadPciKernel() {
    if (s_hPciKernel != nullptr) {
        int32_t ignored = 0;
        if (g_pPciSocket != nullptr) s_hPciKernel->destroySocket(g_pPciSocket, &ignored);
        ignored = 0;
        libUnload(s_hPciKernel, &ignored);
        s_hPciKernel = nullptr;
        g_pPciSocket = nullptr;
    }
    return VI_SUCCESS;
}

// Both pieces must be present; a socket alone or a library alone counts as not loaded.
bool CPciInstrRsrc::IsPciKernelLoaded() { return s_hPciKernel != nullptr && g_pPciSocket != nullptr; }

// With an unusable mutex the cache is left as is rather than emptied without its lock.
void CPciInstrRsrc::cleanup() {
    if (!rsrcInfMutexUsable()) return;
    nQVAPAL000::tMutexLock lock(s_InfParserMutex);
    s_InfParser.Cleanup();
}

ViStatus CPciInstrRsrc::getManfName(char* name) { return rsrcName(kernelInstrGetManfName, m_handle, name); }

ViStatus CPciInstrRsrc::getModelName(char* name) { return rsrcName(kernelInstrGetModelName, m_handle, name); }

// Returns true at once when the subsystem ids repeat the primary ids. Otherwise it reads
// TryPrimarySystemIds from the PXI-CONFIG section of the VISA config file, default 0. A missing
// path or a failed read gives false, and any non-zero value gives true.
bool CPciInstrRsrc::shouldTryPrimarySystemIds() {
    if (m_info.subsystemVendorId == m_info.vendorId && m_info.subsystemId == m_info.deviceId) return true;
    char path[1024] = {};  // the VISA library writes up to 1024 bytes
    if (visaConfigIniPath(path) < VI_SUCCESS || path[0] == '\0') return false;
    ViInt16 value = 0;
    if (visaGetIniShort(path, "PXI-CONFIG", "TryPrimarySystemIds", 0, &value) < VI_SUCCESS) return false;
    return value != 0;
}

// The fallback runs only after a failure, with a non-zero subsystem vendor, and when
// shouldTryPrimarySystemIds allows it. Example: ids 0x1234/0x5678 with subsystem 0xABCD/0x0001
// fail to match, so the lookup is retried as (0x1234, 0x5678, 0, 0).
ViStatus CPciInstrRsrc::installInterruptHandler(void* owner, const tMsgQBoundaryHandle& queue, void* callback,
                                                void* context) {
    const ViStatus first = installInterruptHandler(owner, queue, callback, context, m_info.vendorId, m_info.deviceId,
                                                   m_info.subsystemVendorId, m_info.subsystemId);
    if (first >= VI_SUCCESS || m_info.subsystemVendorId == 0 || !shouldTryPrimarySystemIds()) return first;
    return installInterruptHandler(owner, queue, callback, context, m_info.vendorId, m_info.deviceId, 0, 0);
}

ViStatus CPciInstrRsrc::installInterruptHandler(void* owner, const tMsgQBoundaryHandle& queue, void* callback,
                                                void* context, uint16_t vendor, uint16_t device,
                                                uint16_t subsystemVendor, uint16_t subsystemDevice) {
    if (!rsrcInfMutexUsable()) return VI_ERROR_ALLOC;
    nQVAPAL000::tMutexLock lock(s_InfParserMutex);
    // The INF files are scanned lazily on first use; the lock is held across both the scan and the
    // lookup.
    const ViStatus scanned = s_InfParser.ScanInfFilesIfNeeded();
    if (scanned < VI_SUCCESS) return scanned;
    const qvvisa::services::tInfInfo* info = s_InfParser.Find(vendor, device, subsystemVendor, subsystemDevice);
    if (info == nullptr || info->numIsThisMineEntries == 0) return VI_ERROR_INV_SETUP;
    const uint32_t pairs = info->numIsThisMineEntries;
    // Each pair index below must exist in both lists; shorter lists would be read out of range, so
    // they are treated as a bad setup.
    if (info->isThisMine.size() < pairs || info->howToSquelch.size() < pairs) return VI_ERROR_INV_SETUP;

    uint16_t existed = 0;
    const int32_t installed = kernelInstallInterruptHandler(rsrcCookie(owner), m_handle, queue, pairs, callback,
                                                            context, VI_EVENT_PXI_INTR, &existed);
    if (installed < 0) return palStatusMapLookup(installed);
    // Another owner already installed the device's handler, and its sequences were uploaded then,
    // so this owner only registers.
    if (existed != 0) return VI_SUCCESS;
    // The kernel has just made the device's handler: it needs every pair.
    for (uint32_t i = 0; i < pairs; ++i) {
        const std::string& mine = info->isThisMine[i];
        const std::string& squelch = info->howToSquelch[i];
        const int32_t added =
            kernelAddSequencesToInterruptHandler(m_handle, mine.c_str(), static_cast<uint32_t>(mine.size()),
                                                 squelch.c_str(), static_cast<uint32_t>(squelch.size()), i);
        // A partly filled handler is not left behind: this owner's registration is removed before
        // the error is returned.
        if (added < 0) {
            kernelRemoveInterruptHandler(rsrcCookie(owner), m_handle);
            return palStatusMapLookup(added);
        }
    }
    return VI_SUCCESS;
}

ViStatus CPciInstrRsrc::removeInterruptHandler(void* owner) {
    return rsrcTranslate(kernelRemoveInterruptHandler(rsrcCookie(owner), m_handle));
}

// The out flag is cleared first and set to 1 only while the kernel accepts the program, so it
// tells the caller whether a removal is owed. An empty disarm text succeeds with the flag still 0.
ViStatus CPciInstrRsrc::installEmergencyHandler(void*, uint16_t& installed) {
    installed = 0;
    if (!rsrcInfMutexUsable()) return VI_ERROR_ALLOC;
    nQVAPAL000::tMutexLock lock(s_InfParserMutex);
    const ViStatus scanned = s_InfParser.ScanInfFilesIfNeeded();
    if (scanned < VI_SUCCESS) return scanned;
    // The device's own ids only: a disarm program is never borrowed.
    const qvvisa::services::tInfInfo* info =
        s_InfParser.Find(m_info.vendorId, m_info.deviceId, m_info.subsystemVendorId, m_info.subsystemId);
    if (info == nullptr) return VI_ERROR_INV_SETUP;
    const std::string& text = info->emergencyDisarm;
    if (text.empty()) return VI_SUCCESS;
    installed = 1;
    // The program is sent as a pointer and length with no NUL.
    const int32_t status = kernelInstallEmergencyHandler(m_handle, text.c_str(), static_cast<uint32_t>(text.size()));
    if (status < 0) {
        installed = 0;
        return palStatusMapLookup(status);
    }
    return VI_SUCCESS;
}

ViStatus CPciInstrRsrc::removeEmergencyHandler(void*) { return rsrcTranslate(kernelRemoveEmergencyHandler(m_handle)); }
