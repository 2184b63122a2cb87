// Device plug-in double: the Ppi exports over scripted devices whose
// configuration space and BARs are memory, an interrupt queue per session,
// and MEMACC over heap blocks. Everything runs under one mutex; waits use a
// condition variable on the monotonic clock.
#include <qv/testing/doubles/pxi-plugin/PxiPluginDouble.h>
#include <qv/carriols/pxi/qvapal/Ppi.h>

#include <visa.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// Gives each Ppi entry point C linkage and default visibility, so the carriol can look them up by
// their plain names in the loaded library.
#define PPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One address space of a device. A type of 0 marks an unset BAR: checkMove rejects it and
// PpiGetSpaceInfo reports type, base and size all 0. `mem` holds the bytes that transfers and
// mappings reach.
struct Space {
    int16_t type = 0;
    uint64_t base = 0;
    std::vector<uint8_t> mem;
};

struct Device {
    uint16_t bus, device, function, registered;
    Space spaces[7];  // 0-5 BARs, 6 configuration space
};

// State of one PpiOpen handle. The session refers to its device by index, not by pointer, so
// growing g_devices leaves it valid. `waiters` counts threads inside PpiWaitInterrupt, and
// `mapped` holds the one window PpiMapMemory allows per session.
struct Session {
    int device;
    bool enabled = false;
    bool aborted = false;
    int waiters = 0;
    std::deque<std::pair<int16_t, uint32_t>> queue{};
    void* mapped = nullptr;
};

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<Device> g_devices;
// Sessions are held through unique_ptr, so the Session address handed out as the handle stays
// fixed while the vector grows or other sessions are erased.
std::vector<std::unique_ptr<Session>> g_sessions;
// MEMACC blocks keyed by their bus base address; g_nextBus is where the next allocation starts.
std::map<uint64_t, std::vector<uint8_t>> g_blocks;
uint64_t g_nextBus = 0x10000000;
// Nesting depth of PpiInitializePlugin minus PpiFinalizePlugin. It is separate from
// g_counts.initCalls, which only tallies calls and is never decremented.
int32_t g_initCount = 0;
int32_t g_growth = 0;
// Sentinel for "no fake count". Passing INT32_MIN to PxiDoubleSetFakeCount therefore turns the
// fake count off.
constexpr int32_t kNoFake = INT32_MIN;
int32_t g_fakeCount = kNoFake;
PxiDoubleCounts g_counts{};

// Looks a handle up by pointer comparison only, never dereferencing it. Unknown or already closed
// handles give nullptr, which callers turn into VI_ERROR_INV_OBJECT.
Session* find(void* h) {
    for (auto& s : g_sessions)
        if (s.get() == h) return s.get();
    return nullptr;
}

// Stores `v` in native byte order at byte `at`. The caller must make sure at + sizeof(T) fits in
// `m`.
template <typename T>
void put(std::vector<uint8_t>& m, size_t at, T v) {
    std::memcpy(m.data() + at, &v, sizeof v);
}

// [offset, offset + width * (increment ? count : 1)) inside the space.
int32_t checkMove(const Space& s, uint64_t offset, uint32_t width, uint16_t increment, uint64_t count) {
    // Width 3 yields INV_SIZE; width 4 at offset 6 yields NSUP_ALIGN_OFFSET.
    if (s.type == 0) return VI_ERROR_INV_SPACE;
    if (width != 1 && width != 2 && width != 4 && width != 8) return VI_ERROR_INV_SIZE;
    if (offset % width != 0) return VI_ERROR_NSUP_ALIGN_OFFSET;
    // Example: width 4, count 3 with increment covers 12 bytes. Without increment every element
    // hits the same offset, so only 4 bytes are needed.
    const uint64_t range = increment != 0 ? count * width : width;
    // The overflow test comes before `range` is ever used, so a wrapped product from the line
    // above is never acted on.
    if (increment != 0 && count > UINT64_MAX / width) return VI_ERROR_INV_LENGTH;
    // Rejecting offset >= size first keeps the subtraction on the next line from wrapping.
    // Example: a 256-byte space, offset 8, range 12 passes because 12 <= 248.
    if (offset >= s.mem.size()) return VI_ERROR_INV_OFFSET;
    if (range > s.mem.size() - offset) return VI_ERROR_INV_LENGTH;
    return VI_SUCCESS;
}

int32_t transfer(void* handle, PpiSpace space, uint64_t offset, uint32_t width, uint16_t increment, void* buffer,
                 uint64_t count, bool write) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    if (buffer == nullptr) return VI_ERROR_USER_BUF;
    if (count == 0) return VI_ERROR_INV_LENGTH;
    // Spaces 0-5 are BARs and 6 is configuration space, which has a nonzero type from
    // PxiDoubleAddDevice and so can be read and written here.
    if (space > 6) return VI_ERROR_INV_SPACE;
    std::lock_guard<std::mutex> g(g_lock);
    Session* s = find(handle);
    if (s == nullptr) return VI_ERROR_INV_OBJECT;
    Space& sp = g_devices[s->device].spaces[space];
    const int32_t st = checkMove(sp, offset, width, increment, count);
    if (st != VI_SUCCESS) return st;
    auto* user = static_cast<uint8_t*>(buffer);
    if (increment != 0) {
        if (write) std::memcpy(sp.mem.data() + offset, user, count * width);
        else std::memcpy(user, sp.mem.data() + offset, count * width);
    } else {
        // Non-incrementing move: a read copies the same location into every element, and a write
        // leaves the last element in place.
        for (uint64_t i = 0; i < count; ++i) {
            if (write) std::memcpy(sp.mem.data() + offset, user + i * width, width);
            else std::memcpy(user + i * width, sp.mem.data() + offset, width);
        }
    }
    return VI_SUCCESS;
}

// Finds the block that holds all of [bus, bus + length) by a linear scan. The comparisons subtract
// instead of adding so nothing can overflow. A zero length still needs `bus` inside a block, and
// the address just past a block's end fails.
std::vector<uint8_t>* blockAt(uint64_t bus, uint64_t length, uint64_t* at) {
    for (auto& [base, mem] : g_blocks) {
        if (bus >= base && bus - base < mem.size() && length <= mem.size() - (bus - base)) {
            *at = bus - base;
            return &mem;
        }
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- control

extern "C" {

// Devices, blocks, growth and fake count are cleared here. Open sessions, g_initCount and the init
// and finalize tallies are kept, so a reset does not undo the plug-in's initialised state.
__attribute__((visibility("default"))) void PxiDoubleReset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_devices.clear();
    g_blocks.clear();
    g_nextBus = 0x10000000;
    g_growth = 0;
    g_fakeCount = kNoFake;
    const int32_t init = g_counts.initCalls, fin = g_counts.finalizeCalls;
    g_counts = {};
    g_counts.initCalls = init;
    g_counts.finalizeCalls = fin;
}

__attribute__((visibility("default"))) int PxiDoubleAddDevice(uint16_t bus, uint16_t device, uint16_t function,
                                                              uint16_t registered, int pcie, int loopingCaps) {
    std::lock_guard<std::mutex> g(g_lock);
    // The device is built fully before push_back, so a new device is never visible half-filled.
    Device d{bus, device, function, registered, {}};
    Space& cfg = d.spaces[kPpiConfigSpace];
    cfg.type = VI_PXI_ADDR_CFG;
    cfg.mem.assign(pcie != 0 ? 4096 : 256, 0);
    // Configuration header: the vendor field at 0 and the model field at 2, which is 0x7000 plus
    // the new index (the third device gets 0x7002). PpiGetDeviceAttribute reads both back.
    put<uint16_t>(cfg.mem, 0, 0x1093);
    put<uint16_t>(cfg.mem, 2, static_cast<uint16_t>(0x7000 + g_devices.size()));
    // Capability chain: the pointer at 0x34 leads to 0x40, whose next pointer at 0x41 leads to
    // 0x50. The next pointer at 0x51 is 0 to end the list, or 0x40 to form the cycle 0x40 -> 0x50
    // -> 0x40.
    cfg.mem[0x34] = 0x40;
    cfg.mem[0x40] = 0x01;  // power management
    cfg.mem[0x41] = 0x50;
    // Capability ID at 0x50 is 0x10 for a PCI Express device and 0x05 otherwise.
    cfg.mem[0x50] = pcie != 0 ? 0x10 : 0x05;
    cfg.mem[0x51] = loopingCaps != 0 ? 0x40 : 0x00;
    if (pcie != 0) {
        put<uint32_t>(cfg.mem, 0x50 + 0x0C, 8u << 4);            // link capabilities: x8
        put<uint16_t>(cfg.mem, 0x50 + 0x12, uint16_t{4u << 4});  // link status: x4
    }
    g_devices.push_back(std::move(d));
    return static_cast<int>(g_devices.size() - 1);
}

__attribute__((visibility("default"))) void PxiDoubleSetBar(int index, int bar, int16_t type, uint64_t base,
                                                           uint64_t size) {
    std::lock_guard<std::mutex> g(g_lock);
    // at() rejects a bad device index. The BAR's bytes are reallocated and zeroed, so pointers
    // taken earlier from PxiDoubleMemory or PpiMapMemory may no longer point into it.
    Space& s = g_devices.at(index).spaces[bar];
    s.type = type;
    s.base = base;
    s.mem.assign(size, 0);
}

__attribute__((visibility("default"))) uint8_t* PxiDoubleMemory(int index, int bar) {
    std::lock_guard<std::mutex> g(g_lock);
    // The pointer bypasses the lock. Writes through it change what transfers, mappings and
    // attribute queries see, for example the vendor field in bar 6.
    return g_devices.at(index).spaces[bar].mem.data();
}

__attribute__((visibility("default"))) void PxiDoubleInject(int index, int16_t sequence, uint32_t data) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (auto& s : g_sessions)
            if (s->device == index && s->enabled) s->queue.emplace_back(sequence, data);
    }
    // Notifies after the lock is released, so woken waiters can take it at once.
    g_cv.notify_all();
}

__attribute__((visibility("default"))) void PxiDoubleGetCounts(PxiDoubleCounts* counts) {
    std::lock_guard<std::mutex> g(g_lock);
    *counts = g_counts;
    // Open sessions and MEMACC blocks are counted live here instead of being stored in g_counts.
    counts->openSessions = static_cast<int32_t>(g_sessions.size());
    counts->memaccBlocks = static_cast<int32_t>(g_blocks.size());
}

__attribute__((visibility("default"))) void PxiDoubleSetGrowth(int32_t extra) {
    std::lock_guard<std::mutex> g(g_lock);
    g_growth = extra;
}

__attribute__((visibility("default"))) void PxiDoubleSetFakeCount(int32_t count) {
    std::lock_guard<std::mutex> g(g_lock);
    g_fakeCount = count;
}

}  // extern "C"

// ---------------------------------------------------------------- Ppi exports

PPI_EXPORT int32_t PpiInitializePlugin() {
    std::lock_guard<std::mutex> g(g_lock);
    ++g_counts.initCalls;
    ++g_initCount;
    return VI_SUCCESS;
}

PPI_EXPORT int32_t PpiFinalizePlugin() {
    std::lock_guard<std::mutex> g(g_lock);
    ++g_counts.finalizeCalls;
    // A finalize without a matching initialize still counts in finalizeCalls but fails. Sessions
    // are dropped only when the last nested initialize is finalized.
    if (g_initCount == 0) return VI_ERROR_INV_SETUP;
    if (--g_initCount == 0) g_sessions.clear();
    return VI_SUCCESS;
}

PPI_EXPORT int32_t PpiGetDeviceIDs(uint16_t allDevices, int32_t capacity, uint64_t* ids, uint16_t* flags,
                                   int32_t* count) {
    // The id and flag buffers are needed only when capacity is positive, and flags only when all
    // devices are requested.
    if (count == nullptr || (capacity > 0 && ids == nullptr) || (capacity > 0 && allDevices != 0 && flags == nullptr))
        return VI_ERROR_USER_BUF;
    std::lock_guard<std::mutex> g(g_lock);
    ++g_counts.getIdsCalls;
    // The fake count is returned with success and no ids are written.
    if (g_fakeCount != kNoFake) {
        *count = g_fakeCount;
        return VI_SUCCESS;
    }
    std::vector<const Device*> listed;
    for (const Device& d : g_devices)
        if (allDevices != 0 || d.registered != 0) listed.push_back(&d);
    const int32_t n = static_cast<int32_t>(listed.size());
    *count = g_growth != 0 ? std::max(n, capacity) + g_growth : n;
    // With growth 0 the count equals n, so passing this check means the loop below writes at most
    // `capacity` entries.
    if (*count > capacity) return VI_ERROR_INV_LENGTH;
    for (int32_t i = 0; i < n; ++i) {
        ids[i] = PpiDeviceId(0, listed[i]->bus, listed[i]->device, listed[i]->function);
        if (flags != nullptr) flags[i] = listed[i]->registered;
    }
    return VI_SUCCESS;
}

PPI_EXPORT int32_t PpiOpen(int32_t segment, uint32_t bus, uint32_t device, uint32_t function, void** handle) {
    if (handle == nullptr) return VI_ERROR_USER_BUF;
    *handle = nullptr;
    // The handle is cleared first, so every failure leaves it null. Only segment 0 and in-range
    // bus, device and function are accepted.
    if (segment != 0 || bus > 255 || device > 31 || function > 7) return VI_ERROR_INV_PARAMETER;
    std::lock_guard<std::mutex> g(g_lock);
    // Opening needs at least one initialize that has not been finalized.
    if (g_initCount == 0) return VI_ERROR_INV_SETUP;
    for (size_t i = 0; i < g_devices.size(); ++i) {
        const Device& d = g_devices[i];
        if (d.bus == bus && d.device == device && d.function == function) {
            // The first matching device wins. Every open makes a new session, so one device can
            // have several, and each gets its own interrupt queue.
            g_sessions.push_back(std::make_unique<Session>(Session{static_cast<int>(i)}));
            *handle = g_sessions.back().get();
            return VI_SUCCESS;
        }
    }
    return VI_ERROR_RSRC_NFOUND;
}

// Declared ahead because PpiClose calls it before its definition.
PPI_EXPORT int32_t PpiDisableAndAbortWaitInterrupt(void* handle);

PPI_EXPORT int32_t PpiClose(void* handle) {
    if (handle == nullptr) return VI_WARN_NULL_OBJECT;
    // Called before g_lock is taken, since this call locks it and waits for the session's waiters;
    // std::mutex is not recursive. Its result is ignored, so closing a session without interrupts
    // enabled still goes on.
    PpiDisableAndAbortWaitInterrupt(handle);
    std::lock_guard<std::mutex> g(g_lock);
    const auto it = std::find_if(g_sessions.begin(), g_sessions.end(), [&](auto& s) { return s.get() == handle; });
    if (it == g_sessions.end()) return VI_ERROR_INV_OBJECT;
    g_sessions.erase(it);
    return VI_SUCCESS;
}

PPI_EXPORT int32_t PpiGetSpaceInfo(void* handle, PpiSpace space, int16_t* type, uint64_t* base, uint64_t* size) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    if (space > 5) return VI_ERROR_INV_SPACE;
    if (type == nullptr || base == nullptr || size == nullptr) return VI_ERROR_USER_BUF;
    std::lock_guard<std::mutex> g(g_lock);
    Session* s = find(handle);
    if (s == nullptr) return VI_ERROR_INV_OBJECT;
    // Only BARs are reported here; space 6 was refused above.
    const Space& sp = g_devices[s->device].spaces[space];
    *type = sp.type;
    *base = sp.base;
    *size = sp.mem.size();
    return VI_SUCCESS;
}

PPI_EXPORT int32_t PpiGetDeviceAttribute(void* handle, uint32_t attribute, void* value) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    if (value == nullptr) return VI_ERROR_USER_BUF;
    std::lock_guard<std::mutex> g(g_lock);
    Session* s = find(handle);
    if (s == nullptr) return VI_ERROR_INV_OBJECT;
    const std::vector<uint8_t>& cfg = g_devices[s->device].spaces[kPpiConfigSpace].mem;
    uint16_t v = 0;
    switch (attribute) {
        case VI_ATTR_DMA_ALLOW_EN:
        case kAttrPxiAllowWriteCombine:
        case kAttrPxiEmergencyDisarmEn: break;
        case VI_ATTR_MANF_ID: std::memcpy(&v, cfg.data(), 2); break;
        case VI_ATTR_MODEL_CODE: std::memcpy(&v, cfg.data() + 2, 2); break;
        // Copies 13 bytes (12 characters and the terminator), so the caller's buffer must hold at
        // least that many.
        case VI_ATTR_MANF_NAME: std::strcpy(static_cast<char*>(value), "Double Maker"); return VI_SUCCESS;
        case VI_ATTR_MODEL_NAME: return VI_ERROR_NSUP_ATTR;  // a model the plug-in cannot name
        default: return VI_ERROR_NSUP_ATTR;
    }
    // The three allow and disarm attributes fall through with v still 0. All numeric attributes
    // write exactly 2 bytes.
    std::memcpy(value, &v, sizeof v);
    return VI_SUCCESS;
}

PPI_EXPORT int32_t QvVisaSetDeviceAttribute(void* handle, uint32_t, uint64_t) {
    // Every attribute is refused as read-only.
    return handle == nullptr ? VI_ERROR_INV_PARAMETER : VI_ERROR_ATTR_READONLY;
}

PPI_EXPORT int32_t PpiMapMemory(void* handle, PpiSpace space, uint64_t offset, uint64_t size, void** address) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    if (address == nullptr) return VI_ERROR_USER_BUF;
    *address = nullptr;
    if (space > 5) return VI_ERROR_INV_SPACE;
    if (size == 0) return VI_ERROR_INV_PARAMETER;
    std::lock_guard<std::mutex> g(g_lock);
    Session* s = find(handle);
    if (s == nullptr) return VI_ERROR_INV_OBJECT;
    Space& sp = g_devices[s->device].spaces[space];
    // Only memory-type BARs can be mapped. The address points straight into the BAR's bytes, so
    // writes through it are seen by block transfers and PxiDoubleMemory.
    if (sp.type != VI_PXI_ADDR_MEM) return VI_ERROR_INV_SPACE;
    if (offset >= sp.mem.size()) return VI_ERROR_INV_OFFSET;
    if (size > sp.mem.size() - offset) return VI_ERROR_INV_LENGTH;
    // One window per session; a second map fails until PpiUnmapMemory is called with the exact
    // same pointer.
    if (s->mapped != nullptr) return VI_ERROR_WINDOW_MAPPED;
    s->mapped = sp.mem.data() + offset;
    *address = s->mapped;
    return VI_SUCCESS;
}

PPI_EXPORT int32_t PpiUnmapMemory(void* handle, void* address) {
    if (handle == nullptr || address == nullptr) return VI_ERROR_INV_PARAMETER;
    std::lock_guard<std::mutex> g(g_lock);
    Session* s = find(handle);
    if (s == nullptr) return VI_ERROR_INV_OBJECT;
    if (s->mapped == nullptr) return VI_ERROR_WINDOW_NMAPPED;
    if (s->mapped != address) return VI_ERROR_INV_PARAMETER;
    s->mapped = nullptr;
    return VI_SUCCESS;
}

PPI_EXPORT int32_t PpiBlockRead(void* handle, int32_t, PpiSpace space, uint64_t offset, uint32_t width,
                                uint16_t increment, void* buffer, uint64_t count, uint32_t) {
    return transfer(handle, space, offset, width, increment, buffer, count, false);
}

PPI_EXPORT int32_t PpiBlockWrite(void* handle, int32_t, PpiSpace space, uint64_t offset, uint32_t width,
                                 uint16_t increment, void* buffer, uint64_t count, uint32_t) {
    return transfer(handle, space, offset, width, increment, buffer, count, true);
}

PPI_EXPORT int32_t PpiEnableInterrupts(void* handle, uint16_t queueLength) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    std::lock_guard<std::mutex> g(g_lock);
    Session* s = find(handle);
    if (s == nullptr) return VI_ERROR_INV_OBJECT;
    // Every call is counted, repeats included. queueLength is only recorded, and the deque grows
    // without that limit.
    ++g_counts.enableCalls;
    g_counts.lastQueueLength = queueLength;
    // A repeat enable keeps the queue. The first enable clears the abort flag and any stale
    // notices.
    if (s->enabled) return VI_SUCCESS_EVENT_EN;
    s->enabled = true;
    s->aborted = false;
    s->queue.clear();
    return VI_SUCCESS;
}

PPI_EXPORT int32_t PpiWaitInterrupt(void* handle, uint32_t timeoutMs, int16_t* sequence, uint32_t* data) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    if (sequence == nullptr || data == nullptr) return VI_ERROR_USER_BUF;
    std::unique_lock<std::mutex> g(g_lock);
    Session* s = find(handle);
    if (s == nullptr) return VI_ERROR_INV_OBJECT;
    if (!s->enabled) return VI_ERROR_INV_SETUP;
    // Counted so PpiDisableAndAbortWaitInterrupt can wait until every waiter has left before it
    // clears the queue.
    ++s->waiters;
    const auto ready = [&] { return !s->queue.empty() || s->aborted; };
    bool got;
    // 0xFFFFFFFF waits with no limit. A timeout of 0 tests the condition once and returns
    // immediately.
    if (timeoutMs == 0xFFFFFFFFu) {
        g_cv.wait(g, ready);
        got = true;
    } else {
        got = g_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), ready);
    }
    --s->waiters;
    // Wakes a disable that is blocked until waiters reaches 0.
    g_cv.notify_all();
    // An abort is checked before the timeout, so it wins even when notices are queued.
    if (s->aborted) return VI_ERROR_ABORT;
    if (!got) return VI_ERROR_TMO;
    *sequence = s->queue.front().first;
    *data = s->queue.front().second;
    s->queue.pop_front();
    return VI_SUCCESS;
}

PPI_EXPORT int32_t PpiDisableAndAbortWaitInterrupt(void* handle) {
    if (handle == nullptr) return VI_ERROR_INV_PARAMETER;
    std::unique_lock<std::mutex> g(g_lock);
    Session* s = find(handle);
    if (s == nullptr) return VI_ERROR_INV_OBJECT;
    if (!s->enabled) return VI_ERROR_INV_SETUP;
    // `aborted` stays set until the next enable; later waits fail with INV_SETUP anyway because
    // `enabled` is false.
    s->enabled = false;
    s->aborted = true;
    g_cv.notify_all();
    // Releases the lock while waiting for all waiters to leave, so they can run and see the abort
    // before the queue is cleared.
    g_cv.wait(g, [&] { return s->waiters == 0; });
    s->queue.clear();
    return VI_SUCCESS;
}

// ---------------------------------------------------------------- MEMACC

PPI_EXPORT int32_t QvVisaMemaccGetPreallocSetting(uint16_t* setting) {
    if (setting != nullptr) *setting = 0;
    return VI_SUCCESS;
}

PPI_EXPORT int32_t QvVisaMemaccMemAlloc(uint64_t size, uint32_t, uint32_t, uint64_t* busAddress) {
    std::lock_guard<std::mutex> g(g_lock);
    // Sizes from 1 byte to 1 GiB are accepted; the two unnamed arguments are ignored.
    if (size == 0 || size > (uint64_t{1} << 30)) return VI_ERROR_ALLOC;
    const uint64_t bus = g_nextBus;
    // The next base moves on by the size rounded up to 64 KiB. Example: 100 bytes advances
    // 0x10000, and 0x10001 advances 0x20000. Blocks start at 0x10000000.
    g_nextBus += (size + 0xFFFF) & ~uint64_t{0xFFFF};
    g_blocks[bus].assign(size, 0);
    if (busAddress != nullptr) *busAddress = bus;
    return VI_SUCCESS;
}

PPI_EXPORT int32_t QvVisaMemaccMemFree(uint64_t busAddress) {
    std::lock_guard<std::mutex> g(g_lock);
    // Only a block's exact base address frees it; an address inside a block fails.
    return g_blocks.erase(busAddress) != 0 ? VI_SUCCESS : VI_ERROR_INV_OFFSET;
}

PPI_EXPORT int32_t QvVisaMemaccReadData(uint64_t busAddress, uint64_t length, void* buffer) {
    std::lock_guard<std::mutex> g(g_lock);
    uint64_t at = 0;
    // The whole range must lie in one block. A zero length still needs an address inside a block,
    // but copies nothing.
    std::vector<uint8_t>* b = blockAt(busAddress, length, &at);
    if (b == nullptr) return VI_ERROR_INV_OFFSET;
    if (length != 0) std::memcpy(buffer, b->data() + at, length);
    return VI_SUCCESS;
}

PPI_EXPORT int32_t QvVisaMemaccWriteData(uint64_t busAddress, uint64_t length, const void* buffer) {
    std::lock_guard<std::mutex> g(g_lock);
    uint64_t at = 0;
    std::vector<uint8_t>* b = blockAt(busAddress, length, &at);
    if (b == nullptr) return VI_ERROR_INV_OFFSET;
    if (length != 0) std::memcpy(b->data() + at, buffer, length);
    return VI_SUCCESS;
}

PPI_EXPORT int32_t QvVisaMemaccMapAddress(uint64_t busAddress, uint64_t size, void** userAddress) {
    std::lock_guard<std::mutex> g(g_lock);
    uint64_t at = 0;
    std::vector<uint8_t>* b = blockAt(busAddress, size, &at);
    if (b == nullptr || userAddress == nullptr) return VI_ERROR_INV_OFFSET;
    *userAddress = b->data() + at;
    return VI_SUCCESS;
}

PPI_EXPORT int32_t QvVisaMemaccUnmapAddress(void* userAddress) {
    // Nothing is released here; only a null address is rejected.
    return userAddress != nullptr ? VI_SUCCESS : VI_ERROR_INV_PARAMETER;
}
