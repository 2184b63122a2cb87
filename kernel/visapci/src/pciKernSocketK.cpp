// The command socket: decodes each command's request record, locks the
// caller's buffers the command names, calls its handler and writes the
// handler's status into the reply.
//
// Records are checked against the sizes the caller gave: a request or reply
// shorter than its command's record answers kPalErrValueRange in the reply's
// status (or at socket level when the reply cannot even hold that status),
// and no write goes past the reply. Counts and lengths are checked before
// anything is allocated or copied for them; the buffers of commands 54 and
// 55 are copied a piece at a time once their ranges stand.
#include <string.h>

#include "pciDeviceK.h"
#include "pciKernK.h"
#include "pciMemaccK.h"
#include "qv/pal/palThread.h"
#include "qv/platform/kernel/kpi/copyio.h"
#include "qv/platform/kernel/kpi/kpi.h"

namespace {

struct tPciKernCommandLayout {
    uint32_t command;
    uint32_t requestSize;
    uint32_t replySize;  // the record; also the reply length stored
    uint32_t statusOffset;
};

constexpr tPciKernCommandLayout kPciKernCommands[] = {
    {kPciCmdInstrFindResources, sizeof(tPciFindResourcesRequest), sizeof(tPciFindResourceData), 0},
    {kPciCmdInstrOpenDevice, sizeof(tPciOpenDeviceRequest), sizeof(tPciOpenDeviceReply), 0},
    {kPciCmdInstrCloseDevice, sizeof(tPciHandleRequest), 4, 0},
    {kPciCmdInstrGetManfName, sizeof(tPciHandleRequest), sizeof(tPciNameReply), 256},
    {kPciCmdInstrGetModelName, sizeof(tPciHandleRequest), sizeof(tPciNameReply), 256},
    {kPciCmdAddSequencesToInterruptHandler, sizeof(tPciAddSequencesRequest), 4, 0},
    {kPciCmdInstallEmergencyHandler, sizeof(tPciInstallEmergencyRequest), 4, 0},
    {kPciCmdRemoveEmergencyHandler, sizeof(tPciHandleRequest), 4, 0},
    {kPciCmdMemaccMemFree, sizeof(tPciMemaccFreeRequest), 4, 0},
    {kPciCmdMemaccMapAddress, sizeof(tPciMemaccMapRequest), sizeof(tPciAddressReply), 8},
    {kPciCmdMemaccUnmapAddress, sizeof(tPciMemaccUnmapRequest), 4, 0},
    {kPciCmdMemaccGetPreallocSetting, 0, sizeof(tPciPreallocReply), 4},
    {kPciCmdMemaccMemAlloc, sizeof(tPciMemaccAllocRequest), sizeof(tPciAddressReply), 8},
    {kPciCmdInstallInterruptHandler, sizeof(tPciInstallInterruptRequest), sizeof(tPciInstallInterruptReply), 0},
    {kPciCmdRemoveInterruptHandler, sizeof(tPciCookieRequest), 4, 0},
    {kPciCmdInstrMapAddress, sizeof(tPciInstrMapRequest), sizeof(tPciInstrMapReply), 8},
    {kPciCmdInstrUnmapAddress, sizeof(tPciCookieRequest), 4, 0},
    {kPciCmdInstrMoveData, sizeof(tPciInstrMoveRequest), 4, 0},
    {kPciCmdMemaccMoveData, sizeof(tPciMemaccMoveRequest), 4, 0},
    {kPciCmdInstrRead, sizeof(tPciInstrReadRequest), sizeof(tPciDataReply), 8},
    {kPciCmdInstrWrite, sizeof(tPciInstrWriteRequest), 4, 0},
    {kPciCmdMemaccRead, sizeof(tPciMemaccReadRequest), sizeof(tPciDataReply), 8},
    {kPciCmdMemaccWrite, sizeof(tPciMemaccWriteRequest), 4, 0},
};

const tPciKernCommandLayout* pciKernLayoutOf(uint32_t command) {
    for (const tPciKernCommandLayout& l : kPciKernCommands)
        if (l.command == command) return &l;
    return nullptr;
}

template <class T>
T pciKernDecode(const void* request) {
    T r;
    memcpy(&r, request, sizeof r);
    return r;
}

// A caller's buffer locked for one command; unlocked when it goes.
class tPciKernBufferLock {
public:
    tPciKernBufferLock() = default;
    tPciKernBufferLock(const tPciKernBufferLock&) = delete;
    tPciKernBufferLock& operator=(const tPciKernBufferLock&) = delete;
    ~tPciKernBufferLock() {
        if (locked_) pciKernUnlockUserBuffer(block_);
    }
    int32_t lock(uint64_t address, uint32_t size) {
        int32_t st = pciKernLockUserBuffer(block_, address, size, &kernel_);
        locked_ = st >= 0;
        return st;
    }
    void* kernel() const { return kernel_; }

private:
    tMemBlockReferenceBase block_;
    void* kernel_ = nullptr;
    bool locked_ = false;
};

// A register program is one value of a device's INF description, whose
// lines are under 1 KiB: a longer text is refused before any of it is
// copied.
constexpr uint32_t kPciKernMaxText = 4095;

// A caller's buffer is copied through a kernel buffer of one piece, so that
// the host never holds more of it at once than one piece (per call in
// flight: a user's lanes into the host are capped, and so is their sum).
constexpr uint32_t kPciKernPiece = 1u << 20;

// f(kernel address, offset, length) for each piece of bytes at address (a
// piece is a multiple of every unit width), copied in from the caller before
// f when toCaller is false, out to it after f when true: one copy across the
// processes, no page locked. Stops at the first failure; an unreadable
// piece reaches no device.
template <class F>
int32_t pciKernInPieces(uint64_t address, uint32_t bytes, bool toCaller, F f) {
    const uint32_t size = bytes < kPciKernPiece ? bytes : kPciKernPiece;
    void* bounce = IOMalloc(size);
    if (!bounce) return kPalErrMemoryFull;
    int32_t st = 0;
    for (uint32_t done = 0; done < bytes && st >= 0;) {
        const uint32_t n = bytes - done < size ? bytes - done : size;
        if (!toCaller && copyin(address + done, bounce, n) != 0) {
            st = kPalErrNotLocked;
            break;
        }
        st = f(bounce, done, n);
        if (st >= 0 && toCaller && copyout(bounce, address + done, n) != 0) st = kPalErrNotLocked;
        done += n;
    }
    IOFree(bounce, size);
    return st;
}

// A text of length bytes and its NUL, locked: 0 or the status.
int32_t pciKernLockText(tPciKernBufferLock& lock, uint64_t address, uint32_t length, const char** text) {
    if (length > kPciKernMaxText) return kPalErrValueRange;
    int32_t st = lock.lock(address, length + 1);
    if (st < 0) return st;
    const char* t = static_cast<const char*>(lock.kernel());
    if (t[length] != '\0') return kPalErrValueRange;
    *text = t;
    return 0;
}

// Runs one known command: the reply is built in out (which starts as the
// caller's reply) and its status returned; *length is the reply length.
int32_t pciKernRun(uint32_t command, const void* request, uint8_t* out, uint32_t replySize, uint32_t* length,
                   uint32_t uid) {
    const uint64_t pid = tProcessUtility::getCurrentProcessId();
    tPciDeviceManager* devices = pciKernDeviceManager();
    tPciMemaccManager* memacc = pciKernMemaccManager();
    if (!devices || !memacc) return kPalErrNullOrUnregistered;
    switch (command) {
        case kPciCmdInstrFindResources: {
            auto r = pciKernDecode<tPciFindResourcesRequest>(request);
            // Room for every code the maximum allows, or no search.
            if (sizeof(tPciFindResourceData) + uint64_t(r.maximum) * 4 > replySize) return kPalErrValueRange;
            *length = replySize;
            return devices->findResources(r.maximum, r.userClassOnly, reinterpret_cast<tPciFindResourceData*>(out));
        }
        case kPciCmdInstrOpenDevice: {
            auto r = pciKernDecode<tPciOpenDeviceRequest>(request);
            auto* reply = reinterpret_cast<tPciOpenDeviceReply*>(out);
            uint32_t handle = 0xFFFFFFFFu;
            int32_t st = devices->openDevice(r.bus, r.device, r.function, pid, &handle, &reply->info, &reply->spaces);
            reply->handle = handle;
            return st;
        }
        case kPciCmdInstrCloseDevice:
            return devices->closeDevice(pciKernDecode<tPciHandleRequest>(request).handle, pid);
        case kPciCmdInstrGetManfName:
        case kPciCmdInstrGetModelName: {
            tPciInstanceHold instance(*devices, pciKernDecode<tPciHandleRequest>(request).handle, pid);
            if (!instance) return kPalErrNotFound;
            char* text = reinterpret_cast<tPciNameReply*>(out)->text;
            return command == kPciCmdInstrGetManfName ? instance->getManufacturerName(text)
                                                      : instance->getModelName(text);
        }
        case kPciCmdAddSequencesToInterruptHandler: {
            auto r = pciKernDecode<tPciAddSequencesRequest>(request);
            tPciKernBufferLock mine, squelch;
            const char *isThisMine = nullptr, *howToSquelch = nullptr;
            int32_t st = pciKernLockText(mine, r.isThisMine, r.isThisMineLength, &isThisMine);
            if (st >= 0) st = pciKernLockText(squelch, r.howToSquelch, r.howToSquelchLength, &howToSquelch);
            if (st < 0) return st;
            tPciInstanceHold instance(*devices, r.handle, pid);
            if (!instance) return kPalErrNotFound;
            return pciIntrAddSequences(instance.get(), isThisMine, howToSquelch, r.pairIndex);
        }
        case kPciCmdInstallEmergencyHandler: {
            auto r = pciKernDecode<tPciInstallEmergencyRequest>(request);
            tPciKernBufferLock lock;
            const char* text = nullptr;
            int32_t st = pciKernLockText(lock, r.text, r.length, &text);
            if (st < 0) return st;
            tPciInstanceHold instance(*devices, r.handle, pid);
            if (!instance) return kPalErrNotFound;
            return pciEmergencyInstall(instance.get(), pid, text);
        }
        case kPciCmdRemoveEmergencyHandler: {
            tPciInstanceHold instance(*devices, pciKernDecode<tPciHandleRequest>(request).handle, pid);
            if (!instance) return kPalErrNotFound;
            return pciEmergencyRemove(instance.get(), pid);
        }
        case kPciCmdInstallInterruptHandler: {
            auto r = pciKernDecode<tPciInstallInterruptRequest>(request);
            tPciInstanceHold instance(*devices, r.handle, pid);
            if (!instance) return kPalErrNotFound;
            uint16_t existed = 0;
            int32_t st = pciIntrInstall(instance.get(), pid, uid, r.cookie, r.pairCount, r.queue, &existed);
            reinterpret_cast<tPciInstallInterruptReply*>(out)->existed = existed;
            return st;
        }
        case kPciCmdRemoveInterruptHandler:
        case kPciCmdInstrUnmapAddress: {
            auto r = pciKernDecode<tPciCookieRequest>(request);
            tPciInstanceHold instance(*devices, r.handle, pid);
            if (!instance) return kPalErrNotFound;
            return command == kPciCmdRemoveInterruptHandler ? pciIntrRemove(instance.get(), pid, r.cookie)
                                                            : instance->unmapWindow(pid, r.cookie);
        }
        case kPciCmdInstrMapAddress: {
            auto r = pciKernDecode<tPciInstrMapRequest>(request);
            auto* reply = reinterpret_cast<tPciInstrMapReply*>(out);
            tPciInstanceHold instance(*devices, r.handle, pid);
            if (!instance) return kPalErrNotFound;
            uint64_t address = 0;
            uint32_t swap = 0;
            int32_t st = instance->mapWindow(pid, r.cookie, r.space, r.offset, r.length, &swap, &address);
            reply->address = address;
            reply->byteSwap = swap;
            return st;
        }
        case kPciCmdInstrMoveData: {
            auto r = pciKernDecode<tPciInstrMoveRequest>(request);
            // The buffer holds width x count bytes: refused beyond 32 bits.
            if (r.count > 0xFFFFFFFFu || uint64_t(r.width) * r.count > 0xFFFFFFFFu) return kPalErrValueRange;
            const uint32_t bytes = uint32_t(uint64_t(r.width) * r.count);
            // The device and the range are checked before any of the buffer
            // is copied, and the buffer is then moved a piece at a time.
            tPciInstanceHold instance(*devices, r.handle, pid);
            if (!instance) return kPalErrNotFound;
            int32_t st = instance->checkAccess(r.increment, r.space, r.offset, r.width, r.count);
            if (st < 0) return st;
            if (!bytes)
                return instance->access(r.direction, r.increment, r.space, r.offset, r.width, r.count, r.unused,
                                        nullptr);
            // A block of plain device memory: one copy, nothing held.
            if (r.increment) {
                st = instance->moveWithCaller(r.direction, r.space, r.offset, bytes, r.buffer);
                if (st != tPciDeviceInstance::kMoveFallBack) return st;
            }
            // Pieces, not one page lock of the whole buffer first: the host never holds more of a caller's memory
            // than a piece, so a read into a buffer the caller cannot write reads the device before it fails.
            return pciKernInPieces(
                r.buffer, bytes, r.direction != kPciMoveFromBuffer, [&](void* kernel, uint32_t done, uint32_t n) {
                    return instance->access(r.direction, r.increment, r.space, r.offset + (r.increment ? done : 0),
                                            r.width, n / r.width, r.unused, kernel);
                });
        }
        case kPciCmdInstrRead:
        case kPciCmdInstrWrite: {
            auto r = pciKernDecode<tPciInstrReadRequest>(request);
            if (r.count > 8 || uint64_t(r.width) * r.count > 8) return kPalErrValueRange;
            tPciInstanceHold instance(*devices, r.handle, pid);
            if (!instance) return kPalErrNotFound;
            if (command == kPciCmdInstrRead)
                return instance->access(kPciMoveToBuffer, r.increment, r.space, r.offset, r.width, r.count, r.unused,
                                        reinterpret_cast<tPciDataReply*>(out)->data);
            uint8_t data[8];
            memcpy(data, static_cast<const uint8_t*>(request) + offsetof(tPciInstrWriteRequest, data), 8);
            return instance->access(kPciMoveFromBuffer, r.increment, r.space, r.offset, r.width, r.count, r.unused,
                                    data);
        }
        case kPciCmdMemaccMemFree:
            return memacc->free(pciKernDecode<tPciMemaccFreeRequest>(request).physical);
        case kPciCmdMemaccMapAddress: {
            auto r = pciKernDecode<tPciMemaccMapRequest>(request);
            uint64_t address = 0;
            int32_t st = memacc->map(r.physical, r.length, uid, &address);
            reinterpret_cast<tPciAddressReply*>(out)->address = address;
            return st;
        }
        case kPciCmdMemaccUnmapAddress:
            return memacc->unmap(pciKernDecode<tPciMemaccUnmapRequest>(request).address);
        case kPciCmdMemaccGetPreallocSetting: {
            uint16_t setting = 0;
            int32_t st = memacc->preallocSetting(&setting);
            reinterpret_cast<tPciPreallocReply*>(out)->setting = setting;
            return st;
        }
        case kPciCmdMemaccMemAlloc: {
            auto r = pciKernDecode<tPciMemaccAllocRequest>(request);
            uint64_t physical = 0;
            int32_t st = memacc->allocate(r.size, r.kind, r.usePreallocatedHeap, uid, &physical);
            reinterpret_cast<tPciAddressReply*>(out)->address = physical;
            return st;
        }
        case kPciCmdMemaccMoveData: {
            auto r = pciKernDecode<tPciMemaccMoveRequest>(request);
            if (r.length > 0xFFFFFFFFu) return kPalErrValueRange;
            // The whole range is checked before any of the buffer is copied,
            // and the buffer is then moved a piece at a time.
            int32_t st = memacc->checkRange(r.physical, r.length, uid);
            if (st < 0) return st;
            if (!r.length) return memacc->move(r.physical, r.direction, 0, nullptr, uid);
            // One critical section under the MEMACC mutex per piece, not per move: the mutex is never held while
            // the caller's memory is copied, so one user's long move does not hold up every process's MEMACC.
            return pciKernInPieces(r.buffer, uint32_t(r.length), r.direction == kPciMoveToBuffer,
                                   [&](void* kernel, uint32_t done, uint32_t n) {
                                       return memacc->move(r.physical + done, r.direction, n, kernel, uid);
                                   });
        }
        case kPciCmdMemaccRead: {
            auto r = pciKernDecode<tPciMemaccReadRequest>(request);
            if (r.length > 8) return kPalErrValueRange;
            return memacc->read(r.physical, r.length, reinterpret_cast<tPciDataReply*>(out)->data, uid);
        }
        case kPciCmdMemaccWrite: {
            auto r = pciKernDecode<tPciMemaccWriteRequest>(request);
            if (r.length > 8) return kPalErrValueRange;
            return memacc->write(r.physical, r.length, r.data, uid);
        }
        default:
            return kPalErrOutOfRange;
    }
}

}  // namespace

void tPciKernSocket::operator()(void* request, uint32_t requestSize, void* reply, uint32_t replySize,
                                uint32_t* replyLength, uint32_t command, uint32_t unused, int32_t* status) {
    control(request, requestSize, reply, replySize, replyLength, command, unused, status);
}

void tPciKernSocket::control(void* request, uint32_t requestSize, void* reply, uint32_t replySize,
                             uint32_t* replyLength, uint32_t command, uint32_t, int32_t* status) {
    if (status && *status < 0) return;
    const tPciKernCommandLayout* layout = pciKernLayoutOf(command);
    if (!layout) {
        if (status) *status = kPalErrOutOfRange;
        return;
    }
    // A reply that cannot hold the status: nothing can be answered in it.
    if (!reply || replySize < layout->statusOffset + 4) {
        if (status) *status = kPalErrValueRange;
        return;
    }
    auto* out = static_cast<uint8_t*>(reply);
    uint32_t length = layout->replySize;
    int32_t result;
    if ((layout->requestSize && (!request || requestSize < layout->requestSize)) || replySize < layout->replySize) {
        result = kPalErrValueRange;
        length = layout->statusOffset + 4;
    } else {
        result = pciKernRun(command, request, out, replySize, &length, uid);
    }
    memcpy(out + layout->statusOffset, &result, 4);
    if (replyLength) *replyLength = length < replySize ? length : replySize;
    if (status) *status = 0;
}
