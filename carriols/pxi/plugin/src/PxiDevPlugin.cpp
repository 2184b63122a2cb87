// The plug-in's exports: plug-in reference counting, device listing, the
// per-session calls (each after its own argument checks and the handle
// lookup) and the memory-access calls. Every result is a VISA status.
#include <qv/carriols/pxi/qvapal/Ppi.h>

#include <visa.h>

#include <cstring>

#include "PluginSession.h"

// Gives each export C linkage and default visibility so it is reachable by its unmangled name from
// outside the shared library.
#define PPI_EXPORT extern "C" __attribute__((visibility("default")))

// sMutex is constructed from sMutexStatus, so this definition must stay above sMutex: definitions
// within one file are initialised in order.
nQVAPALS100::tStatus sMutexStatus;
nQVAPAL000::tFastMutex sMutex(sMutexStatus);
// Count of PpiInitializePlugin calls not yet matched by PpiFinalizePlugin; zero means not
// initialised. It is atomic because PpiClose and the handle lookup read it before or without
// taking sMutex.
std::atomic<int32_t> sPluginInitCount{0};
// Result of the last kernel load; once it is negative, every later PpiInitializePlugin returns it
// without loading again.
int32_t sPluginInitStatus = VI_SUCCESS;
tSessionList sSessionVec;

namespace {

// Only a kernel status of exactly 0 becomes VI_SUCCESS; any other value, positive ones included,
// goes through palStatusMapLookup.
ViStatus pluginTranslate(int32_t status) { return status == 0 ? VI_SUCCESS : palStatusMapLookup(status); }

// A negative creation status or an uncreated mutex means sMutex cannot be locked, so callers
// answer VI_ERROR_SYSTEM_ERROR before touching shared state.
bool pluginMutexUsable() { return sMutexStatus.code >= 0 && sMutex.created(); }

// PpiOpen builds sessions with placement new in pluginAllocate memory, so they are torn down by an
// explicit destructor call and pluginFree, never by delete.
void pluginDestroySession(CPluginSession* session) {
    session->~CPluginSession();
    pluginFree(session);
}

// Finds a listed session and counts the export's operation on it for the
// object's life.
class tAutoValidateAndIncrOperCount {
public:
    // m_session stays null when the plug-in is not initialised or the handle is not listed, and
    // callers turn that into VI_ERROR_INV_OBJECT. The count is raised under sMutex, so a PpiClose
    // either removes the handle first and this lookup fails, or removes it afterwards and its
    // destructor sees the operation.
    explicit tAutoValidateAndIncrOperCount(void* handle) {
        if (sPluginInitCount.load() == 0) return;
        nQVAPAL000::tMutexLock lock(sMutex);
        if (!sSessionVec.contains(handle)) return;
        m_session = static_cast<CPluginSession*>(handle);
        m_session->beginOperation();
    }
    // Lowering the count on every return path lets the session destructor's wait for operations in
    // progress finish.
    ~tAutoValidateAndIncrOperCount() {
        if (m_session != nullptr) m_session->endOperation();
    }
    tAutoValidateAndIncrOperCount(const tAutoValidateAndIncrOperCount&) = delete;
    tAutoValidateAndIncrOperCount& operator=(const tAutoValidateAndIncrOperCount&) = delete;

    CPluginSession* session() const { return m_session; }

private:
    CPluginSession* m_session = nullptr;
};

// The start of every memory-access export: runs body under the plug-in
// mutex once the plug-in is initialised.
template <class Body>
ViStatus pluginMemacc(Body body) {
    // The mutex check comes before the lock, and the init check after it, so a concurrent
    // PpiFinalizePlugin cannot unload the kernel while body runs.
    if (!pluginMutexUsable()) return VI_ERROR_SYSTEM_ERROR;
    nQVAPAL000::tMutexLock lock(sMutex);
    if (sPluginInitCount.load() == 0) return VI_ERROR_INV_SETUP;
    return pluginTranslate(body());
}

}  // namespace

// The first call loads the kernel and sets the count to 1; later calls only add one and return the
// stored load status again. A failed load leaves the count at 0, and its negative status then
// answers every later call.
PPI_EXPORT int32_t PpiInitializePlugin() {
    if (!pluginMutexUsable()) return VI_ERROR_SYSTEM_ERROR;
    nQVAPAL000::tMutexLock lock(sMutex);
    if (sPluginInitStatus < 0) return sPluginInitStatus;
    if (sPluginInitCount.load() == 0) {
        sPluginInitStatus = CPciInstrRsrc::LoadPciKernel();
        if (sPluginInitStatus >= 0) sPluginInitCount.store(1);
    } else {
        sPluginInitCount.fetch_add(1);
    }
    return sPluginInitStatus;
}

// fetch_sub returns the count before the decrement, so only the call that takes it from 1 to 0
// destroys every listed session, empties the list and unloads the kernel; the others return
// VI_SUCCESS.
PPI_EXPORT int32_t PpiFinalizePlugin() {
    if (!pluginMutexUsable()) return VI_ERROR_SYSTEM_ERROR;
    nQVAPAL000::tMutexLock lock(sMutex);
    if (sPluginInitCount.load() == 0) return VI_ERROR_INV_SETUP;
    if (sPluginInitCount.fetch_sub(1) != 1) return VI_SUCCESS;
    // Every session is destroyed while sMutex is held, and the list is then cleared, so their
    // handles are no longer found.
    for (uint32_t i = 0; i < sSessionVec.size(); ++i) pluginDestroySession(sSessionVec[i]);
    sSessionVec.clear();
    CPciInstrRsrc::UnloadPciKernel();
    CPciInstrRsrc::cleanup();
    return VI_SUCCESS;
}

// ids is needed only when capacity is above 0, and userFlags only when, in addition, allDevices is
// nonzero; a null userFlags is otherwise skipped when results are copied.
PPI_EXPORT int32_t PpiGetDeviceIDs(uint16_t allDevices, int32_t capacity, uint64_t* ids, uint16_t* userFlags,
                                   int32_t* count) {
    if (count == nullptr || capacity < 0 || (capacity > 0 && ids == nullptr) ||
        (capacity > 0 && allDevices != 0 && userFlags == nullptr))
        return VI_ERROR_USER_BUF;
    if (!pluginMutexUsable()) return VI_ERROR_SYSTEM_ERROR;
    nQVAPAL000::tMutexLock lock(sMutex);
    if (sPluginInitCount.load() == 0) return VI_ERROR_INV_SETUP;

    // The reply is a header followed by one 4-byte location per slot, e.g. capacity 3 asks for the
    // header plus 12 bytes. The SIZE_MAX test can only trip where size_t is narrower than 64 bits.
    const uint64_t bytes = sizeof(tPciFindResourceData) + 4 * uint64_t(capacity);
    if (bytes > SIZE_MAX) return palStatusMapLookup(kPalErrMemoryFull);
    auto* reply = static_cast<uint8_t*>(pluginAllocate(size_t(bytes)));
    if (reply == nullptr) return palStatusMapLookup(kPalErrMemoryFull);
    // Only the header is zeroed; the slots are left for the kernel to fill.
    std::memset(reply, 0, sizeof(tPciFindResourceData));
    auto* head = reinterpret_cast<tPciFindResourceData*>(reply);
    // The kernel flag is the inverse of allDevices: 0 here sends 1, any nonzero value sends 0.
    const ViStatus status =
        pluginTranslate(kernelInstrFindResources(uint32_t(capacity), allDevices == 0 ? 1 : 0, head));
    if (status < 0) {
        pluginFree(reply);
        return status;
    }
    // The found count is reported even when it exceeds capacity, clamped to INT32_MAX, so the
    // caller learns the size it needs while getting VI_ERROR_INV_LENGTH and no ids.
    const uint32_t found = head->count;
    *count = found > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(found);
    if (found > uint32_t(capacity)) {
        pluginFree(reply);
        return VI_ERROR_INV_LENGTH;
    }
    for (uint32_t i = 0; i < found; ++i) {
        uint32_t location = 0;
        std::memcpy(&location, reply + sizeof(tPciFindResourceData) + 4 * uint64_t(i), 4);
        // The low three bytes of each location go to PpiDeviceId after a 0, lowest first, and the
        // top byte becomes the user flag; e.g. 0x01000C12 gives 0x12, 0x0C, 0x00 and flag 1.
        ids[i] = PpiDeviceId(0, location & 0xFF, (location >> 8) & 0xFF, (location >> 16) & 0xFF);
        if (userFlags != nullptr) userFlags[i] = uint16_t(location >> 24);
    }
    pluginFree(reply);
    return status;
}

// The handle is nulled before any other check, so every failure leaves it null. Accepted ranges:
// segment 0 only, bus 0-255, device 0-31, function 0-7.
PPI_EXPORT int32_t PpiOpen(int32_t segment, uint32_t bus, uint32_t device, uint32_t function, void** handle) {
    if (handle == nullptr) return VI_ERROR_USER_BUF;
    *handle = nullptr;
    if (segment != 0 || bus > 255 || device > 31 || function > 7) return VI_ERROR_INV_PARAMETER;
    if (!pluginMutexUsable()) return VI_ERROR_SYSTEM_ERROR;
    nQVAPAL000::tMutexLock lock(sMutex);
    if (sPluginInitCount.load() == 0) return VI_ERROR_INV_SETUP;
    void* memory = pluginAllocate(sizeof(CPluginSession));
    if (memory == nullptr) return palStatusMapLookup(kPalErrMemoryFull);
    ViStatus status = VI_SUCCESS;
    // The constructor reports failure through status rather than by throwing; the object is still
    // fully built and must go through pluginDestroySession.
    auto* session = new (memory) CPluginSession(bus, device, function, status);
    if (status < 0) {
        pluginDestroySession(session);
        return status;
    }
    // A failed append leaves the list unchanged; the session is destroyed so its device is closed
    // and its memory is returned.
    if (!sSessionVec.append(session)) {
        pluginDestroySession(session);
        return VI_ERROR_ALLOC;
    }
    *handle = session;
    return status;
}

// A null handle is only a warning. The handle is removed under sMutex, so a second close of the
// same handle gets VI_ERROR_INV_OBJECT and later lookups fail, while destruction runs outside the
// lock.
PPI_EXPORT int32_t PpiClose(void* handle) {
    if (handle == nullptr) return VI_WARN_NULL_OBJECT;
    if (sPluginInitCount.load() == 0) return VI_ERROR_INV_SETUP;
    {
        nQVAPAL000::tMutexLock lock(sMutex);
        if (!sSessionVec.remove(handle)) return VI_ERROR_INV_OBJECT;
    }
    pluginDestroySession(static_cast<CPluginSession*>(handle));
    return VI_SUCCESS;
}

PPI_EXPORT int32_t PpiGetSpaceInfo(void* handle, PpiSpace space, int16_t* type, uint64_t* base, uint64_t* size) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    // Only spaces 0-5 are accepted here; the block transfers accept up to kPpiConfigSpace.
    if (space > 5) return VI_ERROR_INV_SPACE;
    if (type == nullptr || base == nullptr || size == nullptr) return VI_ERROR_USER_BUF;
    tAutoValidateAndIncrOperCount op(handle);
    if (op.session() == nullptr) return VI_ERROR_INV_OBJECT;
    return op.session()->PpiGetSpaceInfo(space, type, base, size);
}

PPI_EXPORT int32_t PpiGetDeviceAttribute(void* handle, uint32_t attribute, void* value) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    if (value == nullptr) return VI_ERROR_USER_BUF;
    tAutoValidateAndIncrOperCount op(handle);
    if (op.session() == nullptr) return VI_ERROR_INV_OBJECT;
    return op.session()->PpiGetDeviceAttribute(attribute, value);
}

PPI_EXPORT int32_t QvVisaSetDeviceAttribute(void* handle, uint32_t attribute, uint64_t value) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    tAutoValidateAndIncrOperCount op(handle);
    if (op.session() == nullptr) return VI_ERROR_INV_OBJECT;
    return op.session()->QvVisaSetDeviceAttribute(attribute, value);
}

// address is nulled before the remaining checks, so each later failure leaves it null; a zero size
// is refused.
PPI_EXPORT int32_t PpiMapMemory(void* handle, PpiSpace space, uint64_t offset, uint64_t size, void** address) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    if (address == nullptr) return VI_ERROR_USER_BUF;
    *address = nullptr;
    if (space > 5) return VI_ERROR_INV_SPACE;
    if (size == 0) return VI_ERROR_INV_PARAMETER;
    tAutoValidateAndIncrOperCount op(handle);
    if (op.session() == nullptr) return VI_ERROR_INV_OBJECT;
    return op.session()->PpiMapMemory(space, offset, size, address);
}

PPI_EXPORT int32_t PpiUnmapMemory(void* handle, void* address) {
    if (handle == nullptr || address == nullptr) return VI_ERROR_INV_PARAMETER;
    tAutoValidateAndIncrOperCount op(handle);
    if (op.session() == nullptr) return VI_ERROR_INV_OBJECT;
    return op.session()->PpiUnmapMemory(address);
}

namespace {

// Shared checks for both block exports, in this order. They run before the handle lookup, so bad
// arguments never touch plug-in state.
ViStatus pluginBlockArguments(void* handle, const void* buffer, uint64_t count, PpiSpace space) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    if (buffer == nullptr) return VI_ERROR_USER_BUF;
    if (count == 0) return VI_ERROR_INV_LENGTH;
    if (space > kPpiConfigSpace) return VI_ERROR_INV_SPACE;
    return VI_SUCCESS;
}

}  // namespace

// accessFlags (DMA and write combining allowed) is accepted and not used.
PPI_EXPORT int32_t PpiBlockRead(void* handle, int32_t, PpiSpace space, uint64_t offset, uint32_t width,
                                uint16_t increment, void* buffer, uint64_t count, uint32_t transferFlags) {
    const ViStatus check = pluginBlockArguments(handle, buffer, count, space);
    if (check != VI_SUCCESS) return check;
    tAutoValidateAndIncrOperCount op(handle);
    if (op.session() == nullptr) return VI_ERROR_INV_OBJECT;
    return op.session()->PpiBlockRead(space, offset, width, increment, buffer, count, transferFlags);
}

PPI_EXPORT int32_t PpiBlockWrite(void* handle, int32_t, PpiSpace space, uint64_t offset, uint32_t width,
                                 uint16_t increment, void* buffer, uint64_t count, uint32_t transferFlags) {
    const ViStatus check = pluginBlockArguments(handle, buffer, count, space);
    if (check != VI_SUCCESS) return check;
    tAutoValidateAndIncrOperCount op(handle);
    if (op.session() == nullptr) return VI_ERROR_INV_OBJECT;
    return op.session()->PpiBlockWrite(space, offset, width, increment, buffer, count, transferFlags);
}

PPI_EXPORT int32_t PpiEnableInterrupts(void* handle, uint16_t queueLength) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    tAutoValidateAndIncrOperCount op(handle);
    if (op.session() == nullptr) return VI_ERROR_INV_OBJECT;
    // A queue length of 0 is sent as 1.
    return op.session()->PpiEnableInterrupts(queueLength == 0 ? 1 : queueLength);
}

PPI_EXPORT int32_t PpiWaitInterrupt(void* handle, uint32_t timeoutMs, int16_t* sequenceIndex, uint32_t* data) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    if (sequenceIndex == nullptr || data == nullptr) return VI_ERROR_USER_BUF;
    // The operation count stays raised for the whole wait, so a close of this session blocks in
    // the destructor until the wait returns.
    tAutoValidateAndIncrOperCount op(handle);
    if (op.session() == nullptr) return VI_ERROR_INV_OBJECT;
    return op.session()->PpiWaitInterrupt(timeoutMs, sequenceIndex, data);
}

PPI_EXPORT int32_t PpiDisableAndAbortWaitInterrupt(void* handle) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    tAutoValidateAndIncrOperCount op(handle);
    if (op.session() == nullptr) return VI_ERROR_INV_OBJECT;
    return op.session()->PpiDisableAndAbortWaitInterrupt();
}

PPI_EXPORT int32_t PpiTerminateIO() { return VI_ERROR_NIMPL_OPER; }

// ---------------------------------------------------------------- memory access

PPI_EXPORT int32_t QvVisaMemaccGetPreallocSetting(uint16_t* setting) {
    return pluginMemacc([&] { return kernelMemaccGetPreallocSetting(setting); });
}

PPI_EXPORT int32_t QvVisaMemaccMemAlloc(uint64_t size, uint32_t below4GB, uint32_t usePreallocated,
                                        uint64_t* busAddress) {
    return pluginMemacc([&] { return kernelMemaccMemAlloc(size, below4GB, usePreallocated, busAddress); });
}

PPI_EXPORT int32_t QvVisaMemaccMemFree(uint64_t busAddress) {
    return pluginMemacc([&] { return kernelMemaccMemFree(busAddress); });
}

PPI_EXPORT int32_t QvVisaMemaccReadData(uint64_t busAddress, uint64_t length, void* buffer) {
    // A null buffer is allowed only with length 0, and this check happens before the mutex.
    if (buffer == nullptr && length != 0) return VI_ERROR_USER_BUF;
    return pluginMemacc([&] {
        // Up to 8 bytes go through the inline read command, longer lengths through the move
        // command; e.g. length 8 reads inline, and 9 moves with kPciMoveToBuffer.
        return length <= 8 ? kernelMemaccRead(busAddress, length, buffer)
                           : kernelMemaccMoveData(busAddress, kPciMoveToBuffer, length, buffer);
    });
}

PPI_EXPORT int32_t QvVisaMemaccWriteData(uint64_t busAddress, uint64_t length, const void* buffer) {
    if (buffer == nullptr && length != 0) return VI_ERROR_USER_BUF;
    return pluginMemacc([&] {
        // The move command takes a non-const buffer for both directions; kPciMoveFromBuffer makes
        // the kernel only read from it.
        return length <= 8 ? kernelMemaccWrite(busAddress, length, buffer)
                           : kernelMemaccMoveData(busAddress, kPciMoveFromBuffer, length, const_cast<void*>(buffer));
    });
}

PPI_EXPORT int32_t QvVisaMemaccMapAddress(uint64_t busAddress, uint64_t size, void** userAddress) {
    return pluginMemacc([&] { return kernelMemaccMapAddress(busAddress, size, userAddress); });
}

PPI_EXPORT int32_t QvVisaMemaccUnmapAddress(void* userAddress) {
    return pluginMemacc([&] { return kernelMemaccUnmapAddress(userAddress); });
}
