/*
 * Holds the plug-in's allocation hook, a growable list of session pointers, and CPluginSession,
 * which opens one PCI device through the kernel client when constructed and serves its attributes,
 * window mapping, register transfers and interrupts. Transfers are checked against the device's
 * address-space records, then sent inline or by buffer address depending on size. Interrupts need
 * PpiEnableInterrupts first, which makes a notice queue and installs the kernel handler.
 * PpiWaitInterrupt then reads that queue, and PpiDisableAndAbortWaitInterrupt ends it. m_mutex
 * serializes the interrupt and emergency-disarm state, and the destructor disables interrupts,
 * unmaps the window and removes the emergency handler in that order.
 */
#include "PluginSession.h"

#include <qv/pal/palMemRef.h>
#include <qv/pal/palStatus.h>

#include <visa.h>

#include <qv/visa/visacarriol.h>

#include <cstring>
#include <new>

namespace {

// Null means the plug-in's own new[] is used; set through pluginSetAllocator.
tPluginAllocator sPluginAllocator = nullptr;

// A kernel result as a VISA status: 0 stays VI_SUCCESS.
ViStatus sessionTranslate(int32_t status) { return status == 0 ? VI_SUCCESS : palStatusMapLookup(status); }

// Each notice: a 4-byte length and the 16-byte notice.
constexpr uint32_t kSessionNoticeSize = 16;
// Queue bytes per notice: the 4-byte length plus the 16-byte notice.
constexpr uint32_t kSessionQueueBytesPerNotice = 20;
constexpr uint32_t kSessionQueueKind = 7;

// Attribute values are written as 16-bit through memcpy, so the destination needs no particular
// alignment.
void sessionPutU16(void* value, uint16_t v) { std::memcpy(value, &v, sizeof v); }

}  // namespace

void pluginSetAllocator(tPluginAllocator allocate) { sPluginAllocator = allocate; }

void* pluginAllocate(size_t size) {
    if (sPluginAllocator != nullptr) return sPluginAllocator(size);
    return new (tMemAllocationFlags(0)) uint8_t[size];
}

void pluginFree(void* memory) { operator delete[](memory, tMemAllocationFlags(0)); }

// ---------------------------------------------------------------- session list

tSessionList::~tSessionList() { clear(); }

// Frees the array and zeroes count and capacity, so a later append starts again from 8 slots.
void tSessionList::clear() {
    pluginFree(m_items);
    m_items = nullptr;
    m_count = m_capacity = 0;
}

bool tSessionList::append(CPluginSession* session) {
    if (m_count == m_capacity) {
        // Capacity grows 0, 8, 16, 32 and so on; the bound keeps the byte size within 32 bits, or
        // append fails and the list is unchanged.
        const uint64_t want = m_capacity == 0 ? 8 : uint64_t(m_capacity) * 2;
        if (want > UINT32_MAX / sizeof(CPluginSession*)) return false;
        auto* items = static_cast<CPluginSession**>(pluginAllocate(size_t(want) * sizeof(CPluginSession*)));
        if (items == nullptr) return false;
        // Old entries are copied over before the old array is released, so the order is kept.
        if (m_count != 0) std::memcpy(items, m_items, m_count * sizeof(CPluginSession*));
        pluginFree(m_items);
        m_items = items;
        m_capacity = uint32_t(want);
    }
    m_items[m_count++] = session;
    return true;
}

// Matches by pointer identity; an unlisted handle answers -1.
int64_t tSessionList::indexOf(const void* handle) const {
    for (uint32_t i = 0; i < m_count; ++i)
        if (m_items[i] == handle) return i;
    return -1;
}

bool tSessionList::remove(const void* handle) {
    const int64_t i = indexOf(handle);
    if (i < 0) return false;
    // Shifts the tail down one slot so the remaining sessions keep their order; only the first
    // match is removed.
    std::memmove(m_items + i, m_items + i + 1, (m_count - uint32_t(i) - 1) * sizeof(CPluginSession*));
    --m_count;
    return true;
}

// ---------------------------------------------------------------- session

CPluginSession::CPluginSession(uint32_t bus, uint32_t device, uint32_t function, ViStatus& status) {
    // Without a working mutex no device is opened, and status reports VI_ERROR_ALLOC.
    if (!m_mutex.created()) {
        status = VI_ERROR_ALLOC;
        return;
    }
    // The kernel fills the handle, device info and address-space records used by every other
    // method; ids are narrowed to 16 bits.
    status = sessionTranslate(
        kernelInstrOpenDevice(uint16_t(bus), uint16_t(device), uint16_t(function), &m_handle, &m_info, &m_spaces));
}

// Interrupts are shut first, which ends the queue and waits for waiters; the loop below then waits
// for operations counted in m_operationsInProgress.
CPluginSession::~CPluginSession() {
    if (m_mutex.created()) PpiDisableAndAbortWaitInterrupt();
    while (m_operationsInProgress.load() != 0) visaSleep(1);
    // The window is unmapped under this session's cookie, the same one PpiMapMemory used.
    if (m_mapped.load() == 1) {
        kernelInstrUnmapAddress(m_handle, reinterpret_cast<uint64_t>(this));
        m_mappedAddress = nullptr;
        m_mapped.store(0);
    }
    if (m_emergencyInstalled) {
        kernelRemoveEmergencyHandler(m_handle);
        m_emergencyInstalled = 0;
    }
}

// Spaces above kPpiConfigSpace are refused; otherwise the kind, base and size come straight from
// the records filled at open.
ViStatus CPluginSession::PpiGetSpaceInfo(PpiSpace space, int16_t* type, uint64_t* base, uint64_t* size) {
    if (space > kPpiConfigSpace) return VI_ERROR_INV_SPACE;
    const uint32_t w = windowOf(space);
    *type = int16_t(m_spaces.kind[w]);
    *base = m_spaces.base[w];
    *size = m_spaces.size[w];
    return VI_SUCCESS;
}

ViStatus CPluginSession::PpiGetDeviceAttribute(uint32_t attribute, void* value) {
    switch (attribute) {
        case VI_ATTR_DMA_ALLOW_EN:
        case kAttrPxiAllowWriteCombine:
            sessionPutU16(value, 0);
            return VI_SUCCESS;
        case VI_ATTR_MANF_ID:
            // With a non-zero subsystem vendor the subsystem ids identify the board. For example,
            // subsystem vendor 0 with vendor 0x1234 reports 0x1234.
            sessionPutU16(value, m_info.subsystemVendorId != 0 ? m_info.subsystemVendorId : m_info.vendorId);
            return VI_SUCCESS;
        case VI_ATTR_MODEL_CODE:
            sessionPutU16(value, m_info.subsystemVendorId != 0 ? m_info.subsystemId : m_info.deviceId);
            return VI_SUCCESS;
        case VI_ATTR_MANF_NAME:
            return getManfName(static_cast<char*>(value));
        case VI_ATTR_MODEL_NAME:
            return getModelName(static_cast<char*>(value));
        // Read under the mutex because QvVisaSetDeviceAttribute changes it under the same lock.
        case kAttrPxiEmergencyDisarmEn: {
            nQVAPAL000::tMutexLock lock(m_mutex);
            sessionPutU16(value, m_emergencyDisarmRequested);
            return VI_SUCCESS;
        }
        default:
            return VI_ERROR_NSUP_ATTR;
    }
}

// Only the emergency-disarm attribute is writable; the other known attributes answer read-only,
// and unknown ones not supported.
ViStatus CPluginSession::QvVisaSetDeviceAttribute(uint32_t attribute, uint64_t value) {
    switch (attribute) {
        case VI_ATTR_DMA_ALLOW_EN:
        case kAttrPxiAllowWriteCombine:
        case VI_ATTR_MANF_ID:
        case VI_ATTR_MODEL_CODE:
        case VI_ATTR_MANF_NAME:
        case VI_ATTR_MODEL_NAME:
            return VI_ERROR_ATTR_READONLY;
        case kAttrPxiEmergencyDisarmEn:
            break;
        default:
            return VI_ERROR_NSUP_ATTR;
    }
    // Only the low 16 bits count: 0x10000 becomes 0 and switches disarm off.
    const uint16_t on = uint16_t(value);
    nQVAPAL000::tMutexLock lock(m_mutex);
    // While interrupts are on, the handler installed by PpiEnableInterrupts stays until they are
    // disabled; PpiDisableAndAbortWaitInterrupt removes it, since the request is now cleared.
    if (on == 0) {
        if (!m_interruptsEnabled) DisableEmergencyHandler();
        m_emergencyDisarmRequested = 0;
        return VI_SUCCESS;
    }
    ViStatus status;
    if (m_interruptsEnabled) {
        status = m_emergencyInstallStatus;  // installed when interrupts were enabled
    } else {
        status = EnableEmergencyHandler();
        m_emergencyInstallStatus = status;
    }
    // The request is recorded only when the handler install succeeded, so a failed enable leaves
    // the previous setting.
    if (status >= 0) m_emergencyDisarmRequested = on;
    return status;
}

// ---------------------------------------------------------------- mapping

ViStatus CPluginSession::PpiMapMemory(PpiSpace space, uint64_t offset, uint64_t size, void** address) {
    if (space > kPpiConfigSpace) return VI_ERROR_INV_SPACE;
    const uint32_t w = windowOf(space);
    // Only windows whose kind is 1 can be mapped.
    if (m_spaces.kind[w] != 1) return VI_ERROR_INV_SPACE;
    // Example: offset 0x10 and size 0x20 give last 0x2F, valid only if the window is at least 0x30
    // bytes. Size 0 with a non-zero offset wraps last below offset and is refused as a bad size.
    const uint64_t last = offset + size - 1;
    if (last < offset) return VI_ERROR_INV_SIZE;
    if (offset >= m_spaces.size[w]) return VI_ERROR_INV_OFFSET;
    if (last >= m_spaces.size[w]) return VI_ERROR_INV_LENGTH;
    int32_t unmapped = 0;
    // One mapping per session: the 0-to-1 swap claims the slot atomically, and a second map fails
    // until it is unmapped.
    if (!m_mapped.compare_exchange_strong(unmapped, 1)) return VI_ERROR_WINDOW_MAPPED;
    uint32_t kernelWord = 0;
    void* user = nullptr;
    const ViStatus status = sessionTranslate(
        kernelInstrMapAddress(m_handle, reinterpret_cast<uint64_t>(this), w, offset, size, &kernelWord, &user));
    // A failed kernel map releases the claim so a later map can try again.
    if (status < 0) {
        m_mapped.store(0);
        return status;
    }
    m_mappedAddress = user;
    *address = user;
    return status;
}

ViStatus CPluginSession::PpiUnmapMemory(void* address) {
    if (m_mapped.load() != 1) return VI_ERROR_WINDOW_NMAPPED;
    // Only the address handed out by PpiMapMemory is accepted.
    if (address != m_mappedAddress) return VI_ERROR_INV_PARAMETER;
    const int32_t result = kernelInstrUnmapAddress(m_handle, reinterpret_cast<uint64_t>(this));
    m_mappedAddress = nullptr;
    m_mapped.store(0);
    return sessionTranslate(result);
}

// ---------------------------------------------------------------- transfers

ViStatus CPluginSession::CheckMoveParams(PpiSpace space, uint32_t width, uint64_t offset, uint64_t count,
                                         uint16_t increment) {
    if (space > kPpiConfigSpace) return VI_ERROR_INV_SPACE;
    const uint32_t w = windowOf(space);
    if (m_spaces.kind[w] == 0) return VI_ERROR_INV_SPACE;
    // Widths of 1, 2, 4 and 8 bytes are allowed, and the offset must be a multiple of the width.
    if (width != 1 && width != 2 && width != 4 && width != 8) return sessionTranslate(kPalErrValueRange);
    if (offset % width != 0) return sessionTranslate(kPalErrMisaligned);
    // The caller's buffer holds count x width bytes: a product past 64 bits
    // names no buffer and no range.
    if (count > UINT64_MAX / width) return sessionTranslate(kPalErrLengthOutside);
    // With increment 0 every element hits the same register, so the range is one width. Width 4,
    // count 3 from offset 8 with an increment covers 8 to 19; without one it covers 8 to 11.
    const uint64_t range = increment != 0 ? count * width : width;
    const uint64_t last = offset + range - 1;
    if (last < offset) return sessionTranslate(kPalErrLengthOutside);
    // The range must lie inside the window size recorded at open.
    if (offset >= m_spaces.size[w]) return sessionTranslate(kPalErrOffsetOutside);
    if (last >= m_spaces.size[w]) return sessionTranslate(kPalErrLengthOutside);
    return VI_SUCCESS;
}

ViStatus CPluginSession::move(uint32_t direction, PpiSpace space, uint64_t offset, uint32_t width, uint16_t increment,
                              void* buffer, uint64_t count, uint32_t transferFlags) {
    const ViStatus check = CheckMoveParams(space, width, offset, count, increment);
    if (check != VI_SUCCESS) return check;
    const uint32_t w = windowOf(space);
    int32_t result;
    // Up to 8 bytes in total, for example width 4 x count 2, travel inside the request or reply.
    // Larger transfers, such as width 4 x count 3, pass the buffer address to the kernel. The
    // product cannot overflow here because CheckMoveParams bounded it.
    if (count * width <= 8) {
        result = direction == kPciMoveToBuffer
                     ? kernelInstrRead(m_handle, increment, w, offset, width, count, transferFlags, buffer)
                     : kernelInstrWrite(m_handle, increment, w, offset, width, count, transferFlags, buffer);
    } else {
        result = kernelInstrMoveData(m_handle, direction, increment, w, offset, width, count, transferFlags, buffer);
    }
    return sessionTranslate(result);
}

ViStatus CPluginSession::PpiBlockRead(PpiSpace space, uint64_t offset, uint32_t width, uint16_t increment, void* buffer,
                                      uint64_t count, uint32_t transferFlags) {
    return move(kPciMoveToBuffer, space, offset, width, increment, buffer, count, transferFlags);
}

ViStatus CPluginSession::PpiBlockWrite(PpiSpace space, uint64_t offset, uint32_t width, uint16_t increment,
                                       const void* buffer, uint64_t count, uint32_t transferFlags) {
    // The const is dropped only to share move; the write direction only reads the buffer.
    return move(kPciMoveFromBuffer, space, offset, width, increment, const_cast<void*>(buffer), count, transferFlags);
}

// ---------------------------------------------------------------- interrupts

ViStatus CPluginSession::EnableEmergencyHandler() {
    // The installed flag decides whether DisableEmergencyHandler later owes a removal.
    uint16_t installed = 0;
    const ViStatus status = installEmergencyHandler(this, installed);
    m_emergencyInstalled = installed;
    return status;
}

// Does nothing unless this session's install succeeded.
void CPluginSession::DisableEmergencyHandler() {
    if (!m_emergencyInstalled) return;
    removeEmergencyHandler(this);
    m_emergencyInstalled = 0;
}

// Calling again while enabled answers VI_SUCCESS_EVENT_EN and changes nothing.
ViStatus CPluginSession::PpiEnableInterrupts(uint16_t queueLength) {
    nQVAPAL000::tMutexLock lock(m_mutex);
    if (m_interruptsEnabled) return VI_SUCCESS_EVENT_EN;
    // If disarm was requested, the handler is already in place from QvVisaSetDeviceAttribute. The
    // status is kept so a later disarm request can report it.
    if (!m_emergencyDisarmRequested) m_emergencyInstallStatus = EnableEmergencyHandler();
    tMsgQReadFactory::tParam param;
    param.version = 1;
    // Example: queueLength 10 gives 200 bytes, room for 10 notices.
    param.capacity = uint32_t(queueLength) * kSessionQueueBytesPerNotice;
    param.boundary = 0;
    param.kind = kSessionQueueKind;
    int32_t queueStatus = 0;
    iMsgQRead* queue = tMsgQReadFactory::create(param, &queueStatus);
    if (queue == nullptr) {
        // On failure, the emergency handler is removed only if this call installed it.
        if (!m_emergencyDisarmRequested) DisableEmergencyHandler();
        return VI_ERROR_ALLOC;
    }
    const ViStatus status = installInterruptHandler(this, queue->getBoundaryHandle(nullptr), nullptr, nullptr);
    if (status < 0) {
        tMsgQReadFactory::destroy(queue, nullptr);
        if (!m_emergencyDisarmRequested) DisableEmergencyHandler();
        return status;
    }
    // The queue and the flag are published only after the kernel handler is in place, so waiters
    // never see a half-built setup.
    m_queue = queue;
    m_interruptsEnabled = 1;
    return status;
}

// The waiter is counted under the mutex, so a disable either sees it and waits or has already
// cleared the flag.
ViStatus CPluginSession::ValidateAndIncrementWaitCount() {
    nQVAPAL000::tMutexLock lock(m_mutex);
    if (!m_interruptsEnabled) return VI_ERROR_INV_SETUP;
    m_waiters.fetch_add(1);
    return VI_SUCCESS;
}

ViStatus CPluginSession::PpiWaitInterrupt(uint32_t timeoutMs, int16_t* sequenceIndex, uint32_t* data) {
    const ViStatus valid = ValidateAndIncrementWaitCount();
    if (valid != VI_SUCCESS) return valid;
    // The queue stays while a waiter is counted.
    uint8_t notice[kSessionNoticeSize] = {};
    uint32_t got = 0;
    int32_t status = 0;
    // The mutex is not held while blocking here; the counted waiter keeps the queue alive until
    // the decrement below.
    const uint32_t result = m_queue->read(notice, sizeof notice, timeoutMs, tMsgQStatusSetting(0), &got, &status);
    ViStatus answer;
    // End of data means the handler was removed by a disable, and it is checked before any error
    // status.
    if (result & kMsgQEndOfData) {
        answer = VI_ERROR_ABORT;
    } else if (status == kPalErrTimeout || (timeoutMs == 0 && status == kPalErrQueueEmpty)) {
        // A poll of an empty queue answers "empty", not "time-out": to the
        // caller both are a time-out.
        answer = VI_ERROR_TMO;
    } else if (got < kSessionNoticeSize || status < 0) {
        // A short notice or another queue error is reported as a system error.
        answer = VI_ERROR_SYSTEM_ERROR;
    } else {
        // The first 8 bytes hold the data, truncated to 32 bits; the next 8 hold the sequence
        // index, truncated to 16 bits.
        uint64_t value = 0, index = 0;
        std::memcpy(&value, notice, 8);
        std::memcpy(&index, notice + 8, 8);
        *data = uint32_t(value);
        *sequenceIndex = int16_t(uint16_t(index));
        answer = VI_SUCCESS;
    }
    m_waiters.fetch_sub(1);
    return answer;
}

// Answers VI_ERROR_INV_SETUP when interrupts are already off, which makes the destructor's call
// harmless.
ViStatus CPluginSession::PpiDisableAndAbortWaitInterrupt() {
    nQVAPAL000::tMutexLock lock(m_mutex);
    if (!m_interruptsEnabled) return VI_ERROR_INV_SETUP;
    // The flag is cleared first so no new waiter is counted while this one drains.
    m_interruptsEnabled = 0;
    removeInterruptHandler(this);  // ends the queue: blocked waiters return
    while (m_waiters.load() != 0) visaSleep(1);
    tMsgQReadFactory::destroy(m_queue, nullptr);
    m_queue = nullptr;
    // A requested disarm keeps its handler past the interrupts; otherwise it goes with them.
    if (!m_emergencyDisarmRequested) DisableEmergencyHandler();
    return VI_SUCCESS;
}
