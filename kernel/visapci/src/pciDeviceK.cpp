// The PCI device manager and its device instances: finding and opening
// functions in the device tree, one shared instance per open function, its
// windows, user mappings and accessors, the removal watch and the clean-up
// after a process.
#include "pciDeviceK.h"

#include <qv/platform/kernel/kpi/IOPCIDevice.h>
#include <string.h>

#include "qv/pal/palMemRef.h"
#include "qv/pal/palObserver.h"
#include "qv/pal/palThread.h"

// The locks every instance and handler share; the manager's constructor fills them, and its
// destructor deletes them and resets the set to empty.
tPciSharedLocks gPciLocks;

// Allocates page-locked memory. Because the function is noexcept, a null result makes the
// new-expression yield null without running the constructor. A failure sets *status to
// kPalErrMemoryFull only when it holds no error yet, so the first error a caller met is kept; the
// allocator's own status is dropped.
void* tPciKernelObject::operator new(size_t size, int32_t* status) noexcept {
    int32_t local = 0;
    void* block = _memNewUsingCRT(size, kPimmPageLocked, &local);
    if (!block && status && *status >= 0) *status = kPalErrMemoryFull;
    return block;
}
void tPciKernelObject::operator delete(void* block) noexcept {
    if (block) _memDelete(block);
}
// The form matching the placement new above, which the language calls when a constructor started
// by that new throws.
void tPciKernelObject::operator delete(void* block, int32_t*) noexcept {
    if (block) _memDelete(block);
}

namespace {

// Four-character codes compared with the tree's bus-type, bus-variant and class attributes.
constexpr uint32_t kCodePci = palFourCC(" pci"), kCodePure = palFourCC("pure"), kCodeUser = palFourCC("user");

// Each part is cut to 8 bits before it is placed, so bus 3, device 2, function 1 gives 3 + 512 +
// 65536 = 66051. The result never carries kPciLocationUserClass, so it is also the device handle
// form.
uint32_t locationOf(uint32_t bus, uint32_t device, uint32_t function) {
    return (bus & 0xFF) + (device & 0xFF) * 256 + (function & 0xFF) * 65536;
}

// A pattern device of the tree for PCI functions; null when none is made.
iDevice* pciPattern(iDeviceTree* tree, int32_t* st) {
    // The pattern belongs to the caller, who deletes it through the tree. Failures of the two sets
    // land in *st for the caller to check; a missing object returns null and leaves *st untouched.
    iDevice* pattern = tree->newDeviceObject();
    if (!pattern) return nullptr;
    pattern->set(kDevEnumAttrBusType, kCodePci, st);
    pattern->set(kDevEnumAttrBusVariant, kCodePure, st);
    return pattern;
}

uint16_t swap16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }

template <class T>
T swapIf(T v, uint32_t swap) {
    // A zero swap or a one-byte type returns the value as it is; otherwise the bytes are reversed,
    // so a uint16_t 0x1234 becomes 0x3412.
    if (!swap || sizeof(T) == 1) return v;
    if constexpr (sizeof(T) == 2) return T(swap16(uint16_t(v)));
    if constexpr (sizeof(T) == 4) return T(swap32(uint32_t(v)));
    if constexpr (sizeof(T) == 8) return T(swap64(uint64_t(v)));
    return v;
}

// One unit through the bus on an address space.
template <class T>
T busRead(iBus* bus, uint32_t space, uint64_t offset) {
    // The offset goes to the bus as unsigned long; any size other than 1, 2 or 4 is read as 64
    // bits.
    unsigned long at = offset;
    if constexpr (sizeof(T) == 1) return bus->read8(space, at, kBusModeReadWrite);
    if constexpr (sizeof(T) == 2) return bus->read16(space, at, kBusModeReadWrite);
    if constexpr (sizeof(T) == 4) return bus->read32(space, at, kBusModeReadWrite);
    return bus->read64(space, at, kBusModeReadWrite);
}
template <class T>
void busWrite(iBus* bus, uint32_t space, uint64_t offset, T value) {
    unsigned long at = offset;
    if constexpr (sizeof(T) == 1) bus->write8(space, at, uint32_t(value), kBusModeWrite);
    if constexpr (sizeof(T) == 2) bus->write16(space, at, uint32_t(value), kBusModeWrite);
    if constexpr (sizeof(T) == 4) bus->write32(space, at, uint32_t(value), kBusModeWrite);
    if constexpr (sizeof(T) == 8) bus->write64(space, at, (unsigned long)value, kBusModeWrite);
}

}  // namespace

// ------------------------------------------------------------------ locks

tPciFastLock::tPciFastLock(int32_t* status) {
    // The semaphore starts at 0 with a maximum of 1 and serves only as the waiting path of enter
    // and leave, which count holders in counter_.
    iSync::tParam p;
    p.species = iSync::kSpeciesSemaphore;
    p.capabilities = 0;
    p.initialValue = 0;
    p.maximumCount = 1;
    int32_t st = 0;
    semaphore_ = syncOpen(p, &st);
    // A null semaphore with no error reported still counts as a failure, so a lock is never handed
    // out without one.
    if (!semaphore_ && st >= 0) st = kPalErrMemoryFull;
    if (st < 0 && status && *status >= 0) *status = st;
}

tPciFastLock::~tPciFastLock() {
    int32_t st = 0;
    if (semaphore_) syncClose(semaphore_, &st);
}

void tPciFastLock::enter() {
    // The count before the increment tells whether anyone is inside: from 0 the caller enters at
    // once, otherwise it waits on the semaphore. Example: A enters (0 to 1), B enters (1 to 2) and
    // waits, A leaves (2 to 1, not 1, so it releases), B runs; B leaves (1 to 0) and releases
    // nothing.
    if (uint32_t(counter_++) != 0) {
        int32_t st = 0;
        semaphore_->acquire(iSync::kTimeoutInfinite, &st);
    }
}

void tPciFastLock::leave() {
    // A previous count of 1 means no one is waiting; any larger count hands the lock to one waiter
    // through the semaphore.
    if (uint32_t(counter_--) != 1) {
        int32_t st = 0;
        semaphore_->release(&st);
    }
}

// The statuses of the ISR lock's acquire and release are dropped, and the wait has no time limit.
void pciLockIsr(iSync* lock) {
    int32_t st = 0;
    lock->acquire(iSync::kTimeoutInfinite, &st);
}
void pciUnlockIsr(iSync* lock) {
    int32_t st = 0;
    lock->release(&st);
}

namespace {

// Holds a fast lock for the scope of one block and leaves it on every path out.
struct tFastHeld {
    explicit tFastHeld(tPciFastLock* l) : lock(l) { lock->enter(); }
    ~tFastHeld() { lock->leave(); }
    tPciFastLock* lock;
};

tPciFastLock* newFastLock(int32_t* status) {
    int32_t st = 0;
    // The allocation's failure and the constructor's failure both land in st; a lock whose
    // semaphore could not be opened is deleted instead of returned.
    auto* lock = new (&st) tPciFastLock(&st);
    if (lock && st < 0) {
        delete lock;
        lock = nullptr;
    }
    // Reports the first error, or kPalErrMemoryFull when only the allocation failed, and writes
    // only into a status that holds no error yet.
    if (!lock && status && *status >= 0) *status = st < 0 ? st : kPalErrMemoryFull;
    return lock;
}

iSync* newIsrLock(uint32_t capabilities, int32_t* status) {
    iSync::tParam p;
    p.species = iSync::kSpeciesIsrLock;
    p.capabilities = capabilities;
    int32_t st = 0;
    iSync* lock = syncOpen(p, &st);
    if (!lock && status && *status >= 0) *status = st < 0 ? st : kPalErrMemoryFull;
    return lock;
}

}  // namespace

// ---------------------------------------------------------- address spaces

int32_t tPciAddressSpaces::probe(iDevice* device) {
    int32_t st = 0;
    // The I/O address list is read before info is cleared, so a failure here leaves the earlier
    // record as it was.
    tSSVector<tDevAddress> io = device->get(kDevAddressAttrIO, &st);
    if (st < 0) return st;
    memset(&info, 0, sizeof info);
    info.kind[0] = kPciKindConfig;
    int32_t ws = 0;
    uint32_t width = device->get(kDevEnumAttrLinkWidth, &ws);
    // Configuration space is 4096 bytes when the link width reads cleanly and is set, and 256
    // bytes otherwise.
    info.size[0] = (ws == 0 && width != kDevNotSet) ? 4096 : 256;
    for (uint32_t i = 1; i < kPciWindowCount; ++i) {
        st = 0;
        // Window i of the record is bus window i + 1, because the bus's window 1 is configuration
        // space. A window the bus does not report stays zero in the record.
        uint64_t base = bus->get(kBusU64AttrWindowPhysical, kBusWindowAbsolute, i + 1, &st);
        if (st == kPalErrNotFound) continue;  // not reported: absent
        if (st < 0) return st;
        uint64_t size = bus->get(kBusU64AttrWindowLength, kBusWindowAbsolute, i + 1, &st);
        if (st < 0) return st;
        if (size == 0) continue;
        info.base[i] = base;
        info.size[i] = size;
        info.kind[i] = kPciKindMemory;
        // A window counts as memory unless an entry of the I/O list starts at its base.
        for (uint32_t e = 0; e < io.size(); ++e)
            if (io[e].offset == base) info.kind[i] = kPciKindIO;
    }
    return 0;
}

int32_t tPciAddressSpaces::open(iBus* b, iDevice* device) {
    bus = b;
    int32_t st = probe(device);
    if (st < 0) return st;
    // Configuration space always gets a bus address space, on bus window 1.
    spaceIds[0] = bus->createAddressSpace(kBusWindowAbsolute, 1u, 0u, &st);
    if (st < 0) return st;
    for (uint32_t i = 1; i < kPciWindowCount; ++i) {
        if (info.kind[i] == kPciKindMemory) {
            int32_t rs = 0;
            // A memory window is first reserved whole, from offset 0 for its full size, which
            // gives a kernel address that later accesses use directly. Only when that fails does
            // the window fall back to a bus address space, as an I/O window does.
            unsigned long* r = bus->reserveWindowResources(kBusWindowAbsolute, i + 1, 0, info.size[i], &rs);
            if (r && rs >= 0) {
                reservations[i] = r;
                kernelAddresses[i] = *r;
                continue;
            }
            // A reservation that comes back together with an error is given back before the
            // fallback.
            if (r) bus->relinquishWindowResources(r, &rs);
        } else if (info.kind[i] != kPciKindIO) {
            // Absent windows get neither a reservation nor an address space.
            continue;
        }
        spaceIds[i] = bus->createAddressSpace(kBusWindowAbsolute, i + 1, 0u, &st);
        if (st < 0) return st;
    }
    int32_t bs = 0;
    uint32_t order = device->get(kDevEnumAttrByteOrder, &bs);
    // An unreadable byte order is taken as no swap.
    byteSwap = (bs >= 0 && order == kDevByteOrderSwapped) ? 1 : 0;
    return 0;
}

void tPciAddressSpaces::close() {
    // There is nothing to undo when open never stored a bus. Both loops zero what they free, so a
    // second call does no more.
    if (!bus) return;
    for (uint32_t i = 1; i < kPciWindowCount; ++i) {
        int32_t st = 0;
        if (reservations[i]) bus->relinquishWindowResources(reservations[i], &st);
        reservations[i] = nullptr;
        kernelAddresses[i] = 0;
    }
    // This loop starts at 0, so it destroys the configuration space as well; a zero id means no
    // space was made.
    for (uint32_t i = 0; i < kPciWindowCount; ++i) {
        unsigned int id = spaceIds[i];
        if (id) bus->destroyAddressSpace(id);
        spaceIds[i] = 0;
    }
}

// --------------------------------------------------------------- instances

int32_t tPciDeviceInstance::getManufacturerName(char* field) { return getName(kDevStringAttrManufacturerName, field); }
int32_t tPciDeviceInstance::getModelName(char* field) { return getName(kDevStringAttrProductName, field); }

int32_t tPciDeviceInstance::getName(tDevAttributeString key, char* field) {
    tSSBasicString<char> text;
    int32_t st = 0;
    device->getString(key, text, &st);
    if (st < 0) return st;
    if (text.allocationFailed()) return kPalErrMemoryFull;
    const char* s = text.c_str();
    if (strcmp(s, "????") == 0) s = "Unknown";
    size_t n = strlen(s);
    // At most 255 characters plus the NUL are written, so field must hold 256 bytes, the size of
    // tPciNameReply.text.
    if (n > 255) n = 255;
    memcpy(field, s, n);
    field[n] = 0;
    return 0;
}

int32_t tPciDeviceInstance::mapWindow(uint64_t process, uint64_t cookie, uint32_t window, uint64_t offset,
                                      uint64_t length, uint32_t* byteSwap, uint64_t* userAddress) {
    int32_t st = 0;
    // The record is allocated before any check, so listing the mapping needs no allocation once
    // the reservation exists.
    auto* record = new (&st) tPciUserMapping;
    if (!record) return st;
    if (!userAddress)
        st = kPalErrNullOrUnregistered;
    else if (!spaces.usable(window))
        st = kPalErrObjectNotFound;
    else if (length == 0 || offset + length - 1 < offset)
        st = kPalErrLengthOutside;
    else if (offset >= spaces.info.size[window])
        st = kPalErrOffsetOutside;
    else if (offset + length - 1 >= spaces.info.size[window])
        st = kPalErrLengthOutside;
    unsigned long* r = nullptr;
    // The reservation is made for the calling process on bus window window + 1, the same numbering
    // the probe uses.
    if (st >= 0)
        r = bus->reserveWindowResources(tBusWindowType(kBusWindowForProcess | kBusWindowAbsolute), window + 1, offset,
                                        length, &st);
    if (st < 0 || !r) {
        if (r) {
            int32_t s = 0;
            bus->relinquishWindowResources(r, &s);
        }
        if (userAddress) *userAddress = 0;
        delete record;
        // A reservation call that reports no error yet returns nothing is answered with
        // kPalErrMappingBroken. *userAddress is zeroed on every failure.
        return st < 0 ? st : kPalErrMappingBroken;
    }
    record->cookie = cookie;
    record->process = process;
    record->bus = bus;
    record->reservation = r;
    record->address = *r;
    record->owner = this;
    {
        tFastHeld held(gPciLocks.mapping);
        // New mappings go at the head of the instance's list, under the mapping lock that
        // cleanupProcess also takes.
        record->next = mappings;
        mappings = record;
    }
    *userAddress = record->address;
    if (byteSwap) *byteSwap = spaces.byteSwap;
    return 0;
}

int32_t tPciDeviceInstance::unmapWindow(uint64_t process, uint64_t cookie) {
    tPciUserMapping* record = nullptr;
    {
        tFastHeld held(gPciLocks.mapping);
        // Only the first record with the same process and cookie is removed. With duplicate
        // cookies that is the one mapped last, because mappings are added at the head.
        for (tPciUserMapping** link = &mappings; *link; link = &(*link)->next) {
            if ((*link)->process == process && (*link)->cookie == cookie) {
                record = *link;
                *link = record->next;
                break;
            }
        }
    }
    if (!record) return kPalErrTokenUnknown;
    int32_t st = 0;
    // The reservation is given back outside the mapping lock. A record with no bus or no address
    // is still freed and answers kPalErrMappingBroken.
    if (!record->bus || !record->address)
        st = kPalErrMappingBroken;
    else
        record->bus->relinquishWindowResources(record->reservation, &st);
    delete record;
    return st < 0 ? st : 0;
}

int32_t tPciDeviceInstance::access(uint32_t direction, uint32_t increment, uint32_t window, uint64_t offset,
                                   uint32_t width, uint64_t count, uint32_t unused, void* buffer) {
    int32_t st = checkAccess(increment, window, offset, width, count);
    if (st < 0) return st;
    // The table is indexed by log2 of the width, which checkAccess has already limited to 1, 2, 4
    // or 8. The unused argument is passed through, and every accessor ignores it.
    typedef int32_t (tPciDeviceInstance::*tAccessor)(uint32_t, uint32_t, uint32_t, uint64_t, uint64_t, uint32_t, void*);
    static const tAccessor kAccessors[4] = {&tPciDeviceInstance::pciKernAccessU8, &tPciDeviceInstance::pciKernAccessU16,
                                            &tPciDeviceInstance::pciKernAccessU32,
                                            &tPciDeviceInstance::pciKernAccessU64};
    uint32_t which = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
    return (this->*kAccessors[which])(direction, increment, window, offset, count, unused, buffer);
}

int32_t tPciDeviceInstance::checkAccess(uint32_t increment, uint32_t window, uint64_t offset, uint32_t width,
                                        uint64_t count) const {
    if (!spaces.usable(window)) return kPalErrObjectNotFound;
    // width - 1 > 7 rejects a width of 0, which wraps, and anything above 8; the power-of-two test
    // rejects 3, 5, 6 and 7.
    if (width - 1 > 7 || (width & (width - 1))) return kPalErrValueRange;
    if (offset % width) return kPalErrMisaligned;
    uint64_t span = width;
    // With increment 0 every unit hits the same register, so only one unit of the window is
    // checked, whatever count is.
    if (increment) {
        if (count > UINT64_MAX / width) return kPalErrLengthOutside;
        // Example: width 4, count 3 and offset 8 span 12 bytes and end at 19, which a 16-byte
        // window rejects with kPalErrLengthOutside. A count of 0 with increment gives a span of 0
        // and is always rejected as kPalErrLengthOutside, either by the wrap test or by the end
        // test.
        span = width * count;
    }
    uint64_t last = offset + span - 1;
    if (last < offset) return kPalErrLengthOutside;
    if (offset >= spaces.info.size[window]) return kPalErrOffsetOutside;
    if (last >= spaces.info.size[window]) return kPalErrLengthOutside;
    return 0;
}

int32_t tPciDeviceInstance::moveWithCaller(uint32_t direction, uint32_t window, uint64_t offset, uint64_t bytes,
                                           uint64_t user) {
    const uint64_t kernel = spaces.kernelAddresses[window];
    // The direct copy needs a window reserved in the kernel and no byte swap; otherwise
    // kMoveFallBack tells the caller to move the data another way. offset and bytes are used
    // exactly as given.
    if (!kernel || spaces.byteSwap) return kMoveFallBack;
    // A non-zero direction copies from the device into the caller's buffer.
    const int moved = IOPCIDevice::mmioCopyUser(kernel + offset, user, bytes, direction != 0);
    if (moved == IOPCIDevice::kMmioCopied) return 0;
    if (moved == IOPCIDevice::kMmioNotPlain) return kMoveFallBack;
    // A fault on the caller's buffer answers kPalErrNotLocked; any other result is
    // kPalErrOffsetOutside.
    return moved == IOPCIDevice::kMmioFault ? int32_t(kPalErrNotLocked) : int32_t(kPalErrOffsetOutside);
}

namespace {

template <class T>
int32_t moveUnits(tPciAddressSpaces& spaces, iBus* bus, uint32_t direction, uint32_t increment, uint32_t window,
                  uint64_t offset, uint64_t count, void* buffer) {
    // The buffer is read and written through memcpy, so it needs no alignment for T.
    auto* b = static_cast<uint8_t*>(buffer);
    uint64_t kernel = spaces.kernelAddresses[window];
    uint32_t space = spaces.spaceIds[window];
    // A block of mapped device memory moves in one call; a FIFO register
    // (increment 0) stays one access at a time.
    if (kernel && increment && count > 1)
        return IOPCIDevice::mmioMove(kernel + offset, sizeof(T), count, buffer, direction != 0, spaces.byteSwap != 0)
                   ? 0
                   : kPalErrOffsetOutside;
    // This loop handles single units, FIFO registers and windows with no kernel address. It stops
    // at the first unit that fails, and the units before it stay moved.
    for (uint64_t i = 0; i < count; ++i, b += sizeof(T)) {
        // With increment, unit i = 2 of a 2-byte access at offset 0x10 goes to 0x14; without it
        // every unit uses offset itself.
        uint64_t at = offset + (increment ? i * sizeof(T) : 0);
        T v;
        if (kernel) {
            uint64_t raw = 0;
            if (direction) {
                if (!IOPCIDevice::mmioLoad(kernel + at, sizeof(T), &raw)) return kPalErrOffsetOutside;
                // Values read from a window reserved in the kernel are swapped when the function's
                // byte order calls for it; values written are swapped before the store.
                v = swapIf(T(raw), spaces.byteSwap);
                memcpy(b, &v, sizeof(T));
            } else {
                memcpy(&v, b, sizeof(T));
                if (!IOPCIDevice::mmioStore(kernel + at, sizeof(T), uint64_t(swapIf(v, spaces.byteSwap))))
                    return kPalErrOffsetOutside;
            }
            continue;
        }
        // The bus path does no swapping here. getAndClearStatus follows each access, and a
        // negative status from it ends the move.
        if (direction) {
            v = busRead<T>(bus, space, at);
            int32_t st = bus->getAndClearStatus(space);
            if (st < 0) return st;
            memcpy(b, &v, sizeof(T));
        } else {
            memcpy(&v, b, sizeof(T));
            busWrite<T>(bus, space, at, v);
            int32_t st = bus->getAndClearStatus(space);
            if (st < 0) return st;
        }
    }
    return 0;
}

}  // namespace

// Each accessor fixes the unit size for moveUnits and ignores its sixth argument.
int32_t tPciDeviceInstance::pciKernAccessU8(uint32_t direction, uint32_t increment, uint32_t window, uint64_t offset,
                                            uint64_t count, uint32_t, void* buffer) {
    return moveUnits<uint8_t>(spaces, bus, direction, increment, window, offset, count, buffer);
}
int32_t tPciDeviceInstance::pciKernAccessU16(uint32_t direction, uint32_t increment, uint32_t window, uint64_t offset,
                                             uint64_t count, uint32_t, void* buffer) {
    return moveUnits<uint16_t>(spaces, bus, direction, increment, window, offset, count, buffer);
}
int32_t tPciDeviceInstance::pciKernAccessU32(uint32_t direction, uint32_t increment, uint32_t window, uint64_t offset,
                                             uint64_t count, uint32_t, void* buffer) {
    return moveUnits<uint32_t>(spaces, bus, direction, increment, window, offset, count, buffer);
}
int32_t tPciDeviceInstance::pciKernAccessU64(uint32_t direction, uint32_t increment, uint32_t window, uint64_t offset,
                                             uint64_t count, uint32_t, void* buffer) {
    return moveUnits<uint64_t>(spaces, bus, direction, increment, window, offset, count, buffer);
}

// ------------------------------------------------------------ removal watch

// The tree calls its kernel observers of removals through this interface.
class tPciRemovalObserver : public nQVPAL170::nDeviceEvents::iObserverDeviceRemoved, public tPciKernelObject {
public:
    // The manager is not owned by the observer and must outlive it; the manager's destructor
    // releases the watch first.
    explicit tPciRemovalObserver(tPciDeviceManager* manager) : manager_(manager) {}
    void notify(iDevice* device, int32_t* status) override;

private:
    tPciDeviceManager* manager_;
};

// Holds the removal watch's pattern, tree, observer and registration so that they can be torn down
// together.
class tPciDeviceTreeObserver : public tPciKernelObject {
public:
    iDevice* pattern = nullptr;
    iDeviceTree* tree = nullptr;
    tPciRemovalObserver* observer = nullptr;
    tDevObserverSpecification* registration = nullptr;

    void release() {
        // The registration is taken out of the tree before the observer it names is deleted.
        if (registration) {
            int32_t st = 0;
            tSSVector<tDevObserverSpecification*> registrations;
            if (registrations.append(registration)) tree->removeObservers(registrations, &st);
            _memDelete(registration);
        }
        delete observer;
        if (pattern) tree->deleteDeviceObject(pattern);
        // The pointers are cleared, so a second release does nothing.
        registration = nullptr;
        observer = nullptr;
        pattern = nullptr;
    }
};

// The tree calls it with its own lock held, which searches under the open
// lock take too: the notice does not take the open lock (an open racing
// with the removal checks the device again once its instance is listed).
void tPciRemovalObserver::notify(iDevice* device, int32_t*) {
    if (!device) return;
    int32_t st = 0;
    // st is checked once, after all three reads. The location code built here matches the handle
    // form, so the notice finds the instance that openDevice listed.
    uint32_t bus = device->get(kDevU32AttrBusNumber, &st);
    uint32_t socket = device->get(kDevU32AttrSocket, &st);
    uint32_t function = device->get(kDevU32AttrFunction, &st);
    // The 1 asks removeDevice to run the device's disarm programs.
    if (st >= 0) manager_->removeDevice(locationOf(bus, socket, function), 1);
}

// ------------------------------------------------------------------ manager

tPciDeviceManager::tPciDeviceManager(int32_t* status) {
    // The locks are made one at a time, each only while no error has occurred. On a failure the
    // manager is left partly built, and the destructor frees whatever exists.
    int32_t st = 0;
    openLock_ = newFastLock(&st);
    if (st >= 0) listLock_ = newFastLock(&st);
    if (st >= 0) gPciLocks.mapping = newFastLock(&st);
    // The interrupt lock has no capabilities; the notifier lock disables interrupts while it is
    // held.
    if (st >= 0) gPciLocks.interrupt = newIsrLock(0, &st);
    if (st >= 0) gPciLocks.notifier = newIsrLock(iSync::kCapIsrDisablesInterrupts, &st);
    if (st >= 0) gPciLocks.emergency = newFastLock(&st);
    if (st >= 0) gPciLocks.interruptCommand = newFastLock(&st);
    if (st >= 0) gPciLocks.shares = newFastLock(&st);
    if (st < 0) {
        if (status && *status >= 0) *status = st;
        return;
    }
    // The removal watch; without it the manager works on.
    iDeviceTree* tree = iDeviceTree_getDeviceTree();
    if (!tree) return;
    int32_t ws = 0;
    auto* watch = new (&ws) tPciDeviceTreeObserver;
    if (!watch) return;
    watch->tree = tree;
    // This pattern matches on bus type alone, so removals of every PCI function reach the watch.
    watch->pattern = tree->newDeviceObject();
    if (watch->pattern) watch->pattern->set(kDevEnumAttrBusType, kCodePci, &ws);
    // The observer is made only when the pattern was set without error.
    if (watch->pattern && ws >= 0) watch->observer = new (&ws) tPciRemovalObserver(this);
    if (watch->observer) {
        watch->registration = static_cast<tDevObserverSpecification*>(
            _memNewUsingCRT(sizeof(tDevObserverSpecification), kPimmPageLocked, &ws));
    }
    tSSVector<tDevObserverSpecification*> registrations;
    if (watch->registration) {
        // The registration is cleared before its fields are set, and it names the observer through
        // the observer's removal interface.
        memset(watch->registration, 0, sizeof *watch->registration);
        watch->registration->type = 1;
        watch->registration->fromKernel = 1;
        watch->registration->pattern = watch->pattern->getMasterObject();
        watch->registration->observer = static_cast<nQVPAL170::nDeviceEvents::iObserverDeviceRemoved*>(watch->observer);
        if (!registrations.append(watch->registration)) ws = kPalErrMemoryFull;
        if (ws >= 0) tree->addObservers(registrations, &ws);
    }
    // On any failure the registration is freed and nulled here first, so release neither takes it
    // out of the tree nor frees it a second time.
    if (!watch->registration || ws < 0) {
        if (watch->registration) {
            _memDelete(watch->registration);
            watch->registration = nullptr;
        }
        watch->release();
        delete watch;
        return;
    }
    observer_ = watch;
}

tPciDeviceManager::~tPciDeviceManager() {
    // The watch goes first, so no removal notice reaches the manager while its instances and locks
    // are being torn down.
    if (observer_) {
        observer_->release();
        delete observer_;
        observer_ = nullptr;
    }
    // Instances are unlinked one at a time and destroyed through destroyInstance, which still uses
    // the shared locks, so the locks are freed only afterwards.
    while (instances_) {
        tPciDeviceInstance* instance = instances_;
        instances_ = instance->next;
        destroyInstance(instance);
    }
    delete gPciLocks.shares;
    delete gPciLocks.interruptCommand;
    delete gPciLocks.emergency;
    int32_t st = 0;
    if (gPciLocks.notifier) syncClose(gPciLocks.notifier, &st);
    if (gPciLocks.interrupt) syncClose(gPciLocks.interrupt, &st);
    delete gPciLocks.mapping;
    // The set is reset so that no freed lock pointer stays in the shared record.
    gPciLocks = tPciSharedLocks{};
    delete listLock_;
    delete openLock_;
}

int32_t tPciDeviceManager::findResources(uint32_t maximum, uint32_t userClassOnly, tPciFindResourceData* head) {
    auto* reply = reinterpret_cast<uint8_t*>(head);
    iDeviceTree* tree = iDeviceTree_getDeviceTree();
    if (!tree) return kPalErrNoDevice;
    int32_t st = 0;
    iDevice* pattern = pciPattern(tree, &st);
    if (!pattern) return kPalErrNoDevice;
    // For a user-class search the class becomes part of the pattern; the status of all the sets is
    // checked once, before the search.
    if (userClassOnly) pattern->set(kDevEnumAttrClass, kCodeUser, &st);
    if (st < 0) {
        tree->deleteDeviceObject(pattern);
        return st;
    }
    // The open lock covers the search and the attribute reads of both passes.
    openLock_->enter();
    tSSVector<iDevice*> found = tree->findDeviceObjects(iDeviceTree::kSubtree, pattern, nullptr, &st);
    tree->deleteDeviceObject(pattern);
    // Codes are gathered while the tree's devices are known to be there.
    uint32_t count = 0;
    // Pass 0 only counts and writes count; pass 1 writes the codes. The reply needs room for the
    // head plus maximum u32 codes after it.
    for (uint32_t pass = 0; pass < 2; ++pass) {
        uint32_t written = 0;
        for (uint32_t i = 0; i < found.size(); ++i) {
            iDevice* d = found[i];
            int32_t s = 0;
            uint32_t cls = d->get(kDevEnumAttrClass, &s);
            if (!userClassOnly) {
                int32_t bs = 0;
                // A full search skips functions with no class and those whose bridge type is the
                // PCI code.
                if (cls == kDevNotSet || d->get(kDevEnumAttrBridgeType, &bs) == kCodePci) continue;
            }
            if (pass == 0) {
                ++count;
                continue;
            }
            int32_t ls = 0;
            uint32_t code = locationOf(d->get(kDevU32AttrBusNumber, &ls), d->get(kDevU32AttrSocket, &ls),
                                       d->get(kDevU32AttrFunction, &ls));
            // The user-class bit is set on every code of a user-class search, and otherwise on
            // functions whose class is user.
            if (userClassOnly || cls == kCodeUser) code |= kPciLocationUserClass;
            memcpy(reply + sizeof(tPciFindResourceData) + 4 * written++, &code, 4);
        }
        if (pass == 0) {
            memcpy(reply + offsetof(tPciFindResourceData, count), &count, 4);
            // count - 1 >= maximum stops before any code is written when count is 0, which wraps,
            // or when count exceeds maximum. With maximum 4, a count of 5 gives 4 >= 4, so only
            // the count 5 goes out; a count of 4 gives 3 >= 4, which is false, and four codes
            // follow.
            if (count - 1 >= maximum) break;
        }
    }
    openLock_->leave();
    // A search error is returned after the reply has been written.
    return st < 0 ? st : 0;
}

int32_t tPciDeviceManager::findDeviceNode(uint16_t bus, uint16_t device, uint16_t function, iDevice** node,
                                          uint32_t* multiFunction) {
    *node = nullptr;
    iDeviceTree* tree = iDeviceTree_getDeviceTree();
    if (!tree) return kPalErrNoDevice;
    int32_t st = 0;
    iDevice* pattern = pciPattern(tree, &st);
    if (!pattern) return kPalErrNoDevice;
    pattern->set(kDevU32AttrBusNumber, uint32_t(bus), &st);
    pattern->set(kDevU32AttrSocket, uint32_t(device), &st);
    // A non-zero function is matched exactly and marks the device as multi-function. Function 0 is
    // left out of the pattern, so every function of the device is found.
    if (function) {
        pattern->set(kDevU32AttrFunction, uint32_t(function), &st);
        *multiFunction = 1;
    }
    if (st < 0) {
        tree->deleteDeviceObject(pattern);
        return st;
    }
    tSSVector<iDevice*> found = tree->findDeviceObjects(iDeviceTree::kSubtree, pattern, nullptr, &st);
    tree->deleteDeviceObject(pattern);
    if (st < 0) return st;
    if (found.size() == 0) return kPalErrRemoved;
    iDevice* chosen = nullptr;
    if (function) {
        chosen = found[0];
    } else {
        *multiFunction = found.size() > 1 ? 1 : 0;
        for (uint32_t i = 0; i < found.size() && !chosen; ++i) {
            int32_t s = 0;
            if (found[i]->get(kDevU32AttrFunction, &s) == 0 && s >= 0) chosen = found[i];
        }
    }
    if (!chosen) return kPalErrRemoved;
    int32_t cs = 0;
    // A node with no class counts as removed, just as no node at all does.
    if (chosen->get(kDevEnumAttrClass, &cs) == kDevNotSet) return kPalErrRemoved;
    *node = chosen;
    return 0;
}

// Identification of a new instance; a failure is the open's.
int32_t tPciDeviceInstance::identify() {
    iDevice* d = device;
    int32_t st = 0;
    // The vendor and device ids end identification at the first read that fails.
    info.vendorId = uint16_t(d->get(kDevU32AttrActualVendor, &st));
    if (st < 0) return st;
    info.deviceId = uint16_t(d->get(kDevU32AttrProduct, &st));
    if (st < 0) return st;
    info.subsystemVendorId = uint16_t(d->get(kDevU32AttrSubsystemVendor, &st));
    info.subsystemId = uint16_t(d->get(kDevU32AttrSubsystemProduct, &st));
    // The two subsystem reads are checked once, after both have run.
    if (st < 0) return st;
    int32_t cs = 0;
    uint32_t cls = d->get(kDevEnumAttrClass, &cs);
    if (cs < 0) {
        // An unreadable class: the rest stays zero and the widths read as
        // not readable.
        info.userClass = 0;
        info.currentLinkWidth = info.maximumLinkWidth = 0xFFFE;
        return 0;
    }
    info.userClass = cls == kCodeUser ? 1 : 0;
    int32_t ws = 0;
    uint32_t width = d->get(kDevEnumAttrLinkWidth, &ws);
    // Any non-zero status for the link width, warnings included, reports both widths as 0xFFFE; an
    // unset width reports 0xFFFF.
    if (ws != 0) {
        info.currentLinkWidth = info.maximumLinkWidth = 0xFFFE;
    } else if (width == kDevNotSet) {
        info.currentLinkWidth = info.maximumLinkWidth = 0xFFFF;
    } else {
        info.currentLinkWidth = uint16_t(width);
        int32_t ms = 0;
        uint32_t maxWidth = d->get(kDevEnumAttrMaxLinkWidth, &ms);
        if (ms < 0) {
            info.maximumLinkWidth = 0xFFFE;
            // An unreadable maximum width fails the open, unlike the other width cases.
            return ms;
        }
        info.maximumLinkWidth = uint16_t(maxWidth);
    }
    return 0;
}

// Called with listLock_ held. There is at most one instance per location, because openDevice
// checks the list again before it lists a new one.
tPciDeviceInstance* tPciDeviceManager::findLocked(uint32_t location) {
    for (tPciDeviceInstance* i = instances_; i; i = i->next)
        if (i->location == location) return i;
    return nullptr;
}

void tPciDeviceManager::unlinkLocked(tPciDeviceInstance* instance) {
    // An instance that is not in the list is left as it is.
    for (tPciDeviceInstance** link = &instances_; *link; link = &(*link)->next) {
        if (*link == instance) {
            *link = instance->next;
            instance->next = nullptr;
            return;
        }
    }
}

int32_t tPciDeviceManager::openDevice(uint16_t bus, uint16_t device, uint16_t function, uint64_t process,
                                      uint32_t* handle, tPciDeviceInfo* info, tPciDeviceAddrSpacesInfo* spaces) {
    *handle = 0xFFFFFFFF;
    int32_t st = 0;
    // The opener record is allocated before any lock is taken. It is either linked into an
    // instance or deleted when the open ends.
    auto* opener = new (&st) tPciOpener;
    if (!opener) return st;
    opener->process = process;
    opener->next = nullptr;
    opener->opens = 1;
    uint32_t location = locationOf(bus, device, function);
    // The records are copied while the list lock is held and written out
    // only once the open stands.
    tPciDeviceInfo joinedInfo;
    tPciDeviceAddrSpacesInfo joinedSpaces;
    // When the process already holds the device, only its opens count rises and the new record
    // stays unused. Otherwise the record is linked and opener is nulled, so the delete in succeed
    // does nothing.
    auto join = [&](tPciDeviceInstance* instance) {
        tPciOpener* mine = instance->openers;
        while (mine && mine->process != process) mine = mine->next;
        if (mine) {
            ++mine->opens;
        } else {
            opener->next = instance->openers;
            instance->openers = opener;
            opener = nullptr;
        }
        joinedInfo = instance->info;
        joinedSpaces = instance->spaces.info;
    };
    auto succeed = [&] {
        delete opener;  // the process's record counted this open
        *info = joinedInfo;
        *spaces = joinedSpaces;
        *handle = location;
        return 0;
    };
    listLock_->enter();
    // Fast path: a listed instance is joined under the list lock alone.
    if (tPciDeviceInstance* existing = findLocked(location)) {
        join(existing);
        listLock_->leave();
        return succeed();
    }
    listLock_->leave();

    // The open lock serializes the making of instances with findResources. The list lock is not
    // held meanwhile, so another open may list the same location.
    openLock_->enter();
    iDevice* node = nullptr;
    uint32_t multiFunction = 0;
    st = findDeviceNode(bus, device, function, &node, &multiFunction);
    tPciDeviceInstance* instance = nullptr;
    if (st >= 0) instance = new (&st) tPciDeviceInstance;
    if (instance) {
        instance->spaces.busy = 1;  // the list's hold, dropped by destroyInstance
        instance->spaces.owner = instance;
        instance->location = location;
        instance->device = node;
        // The bus object is created from the node before the spaces, which reserve through it.
        instance->bus = node->newBusObject(&st);
        if (st >= 0 && !instance->bus) st = kPalErrMemoryFull;
        if (st >= 0) st = instance->spaces.open(instance->bus, node);
        instance->info.multiFunction = multiFunction;
        if (st >= 0) st = instance->identify();
        // A partly built instance is torn down through destroyInstance, which drops the list's
        // hold so that finishInstance frees whatever was made.
        if (st < 0) {
            destroyInstance(instance);
            instance = nullptr;
        }
    }
    if (instance) {
        listLock_->enter();
        // Another open listed this location while the new instance was being made, so that
        // instance is joined and the new one is destroyed.
        if (tPciDeviceInstance* existing = findLocked(location)) {
            join(existing);
            listLock_->leave();
            destroyInstance(instance);
        } else {
            join(instance);
            instance->next = instances_;
            instances_ = instance;
            listLock_->leave();
            // A removal reported while the instance was being made found
            // nothing to remove: the device must still be in the tree now.
            iDevice* again = nullptr;
            uint32_t unused = 0;
            // The device must still be found and must be the same node. Otherwise the instance is
            // removed without running disarm programs, kPalErrRemoved is returned, and the opener
            // record goes away with the instance.
            if (findDeviceNode(bus, device, function, &again, &unused) == kPalErrRemoved || again != node) {
                removeDevice(location, 0);
                openLock_->leave();
                return kPalErrRemoved;
            }
        }
        openLock_->leave();
        return succeed();
    }
    openLock_->leave();
    // opener is still the caller's here only when it was never joined.
    delete opener;
    return st;
}

int32_t tPciDeviceManager::closeDevice(uint32_t handle, uint64_t process) {
    tPciOpener* opener = nullptr;
    tPciDeviceInstance* unlinked = nullptr;
    listLock_->enter();
    tPciDeviceInstance* instance = findLocked(handle);
    bool held = false;
    if (instance) {
        for (tPciOpener** link = &instance->openers; *link; link = &(*link)->next) {
            if ((*link)->process == process) {
                held = true;
                // Only the record of a process whose opens reach 0 is unlinked, so a process that
                // opened twice needs two closes.
                if (--(*link)->opens == 0) {
                    opener = *link;
                    *link = opener->next;
                }
                break;
            }
        }
        // The instance is unlinked only when the last process's record was taken out; it is
        // destroyed after the list lock is left.
        if (opener && !instance->openers) {
            unlinkLocked(instance);
            unlinked = instance;
        }
    }
    listLock_->leave();
    // An unknown handle and a device the process does not hold both answer kPalErrTokenUnknown.
    if (!held) return kPalErrTokenUnknown;
    delete opener;
    if (unlinked) destroyInstance(unlinked);
    return 0;
}

void tPciDeviceManager::removeDevice(uint32_t location, uint32_t runDisarm) {
    listLock_->enter();
    tPciDeviceInstance* instance = findLocked(location);
    if (instance) {
        unlinkLocked(instance);
        // The extra hold keeps the instance alive through the disarm run below, after the list's
        // hold is gone.
        if (runDisarm) ++instance->spaces.busy;
    }
    listLock_->leave();
    if (!instance) return;
    if (runDisarm) {
        // Taken off the instance first: a command 27 still running on it
        // finds no program to delete under the run.
        gPciLocks.emergency->enter();
        tPciEmergencyHandler* programs = instance->emergency;
        instance->emergency = nullptr;
        gPciLocks.emergency->leave();
        tPciEmergencyHandler::runAll(programs);
        tPciEmergencyHandler::destroyList(programs);
        // Drops the hold taken above; destroyInstance then drops the list's hold.
        release(instance);
    }
    destroyInstance(instance);
}

tPciDeviceInstance* tPciDeviceManager::lookup(uint32_t handle, uint64_t process) {
    listLock_->enter();
    tPciDeviceInstance* instance = findLocked(handle);
    // Only a process that holds the device open reaches it: a handle is a
    // location code any process can name, so another's is as unknown.
    const tPciOpener* opener = instance ? instance->openers : nullptr;
    while (opener && opener->process != process) opener = opener->next;
    if (!opener) instance = nullptr;
    // The returned instance carries one more hold, and the caller must pair it with release.
    if (instance) ++instance->spaces.busy;
    listLock_->leave();
    return instance;
}

namespace {

// What remains of an instance once nothing uses it.
void finishInstance(tPciDeviceInstance* instance) {
    // Any mappings left over are given back to the bus here.
    while (tPciUserMapping* m = instance->mappings) {
        instance->mappings = m->next;
        int32_t st = 0;
        if (m->bus && m->reservation) m->bus->relinquishWindowResources(m->reservation, &st);
        delete m;
    }
    while (tPciOpener* o = instance->openers) {
        instance->openers = o->next;
        delete o;
    }
    // A handler installed by a command that was still running.
    if (instance->interruptHandler) tPciIntrHandler::destroy(instance->interruptHandler);
    instance->interruptHandler = nullptr;
    // The spaces are closed before the bus object is deleted, because closing relinquishes through
    // that bus.
    instance->spaces.close();
    if (instance->bus) {
        int32_t st = 0;
        instance->device->deleteBusObject(instance->bus, &st);
    }
    tPciEmergencyHandler::destroyList(instance->emergency);
    instance->emergency = nullptr;
    delete instance;
}

}  // namespace

void tPciDeviceManager::release(tPciDeviceInstance* instance) {
    // The last hold of an instance already let go destroys it.
    if (uint32_t(instance->spaces.busy--) == 1) finishInstance(instance);
}

void tPciDeviceManager::destroyInstance(tPciDeviceInstance* instance) {
    // Marks the instance as closing before its handler is taken off.
    instance->spaces.closing = 1;
    // The interrupt line goes first: no resolution starts or runs after it,
    // so only commands can hold the instance from here on.
    gPciLocks.interruptCommand->enter();
    // The handler is detached while both the command lock and the ISR lock are held, and it is
    // destroyed after both are left.
    pciLockIsr(gPciLocks.interrupt);
    tPciIntrHandler* handler = instance->interruptHandler;
    instance->interruptHandler = nullptr;
    pciUnlockIsr(gPciLocks.interrupt);
    gPciLocks.interruptCommand->leave();
    if (handler) tPciIntrHandler::destroy(handler);
    // Drops the list's hold; the instance is freed now or when the last command releases it.
    release(instance);
}

void tPciDeviceManager::cleanupProcess(uint64_t process) {
    tPciUserMapping* mappings = nullptr;
    tPciOpener* openers = nullptr;
    tPciEmergencyOwner* owners = nullptr;
    tPciEmergencyHandler* programs = nullptr;
    tPciIntrNotifier* notifiers = nullptr;
    tPciIntrHandler* handlers = nullptr;
    tPciDeviceInstance* aside = nullptr;
    listLock_->enter();
    // Everything the process owns is detached under the list lock and handled after the lock is
    // left, so no handler, program or bus call runs while the list lock is held.
    for (tPciDeviceInstance** link = &instances_; *link;) {
        tPciDeviceInstance* instance = *link;
        // Every mapping, program and handler taken out holds its instance
        // until it is gone: another process may close the instance meanwhile.
        {
            tFastHeld held(gPciLocks.mapping);
            for (tPciUserMapping** m = &instance->mappings; *m;) {
                tPciUserMapping* r = *m;
                if (r->process != process) {
                    m = &r->next;
                    continue;
                }
                *m = r->next;
                r->next = mappings;
                mappings = r;
                ++instance->spaces.busy;
            }
        }
        for (tPciOpener** o = &instance->openers; *o;) {
            tPciOpener* r = *o;
            if (r->process != process) {
                o = &r->next;
                continue;
            }
            *o = r->next;
            r->next = openers;
            openers = r;
        }
        tPciEmergencyHandler* programsBefore = programs;
        tPciEmergencyHandler::cleanupProcess(instance->emergency, process, owners, programs);
        // The programs taken out are prepended, so the walk from the head to the old head counts
        // exactly the new ones and takes one hold for each; the handlers below are counted the
        // same way.
        for (tPciEmergencyHandler* p = programs; p != programsBefore; p = p->next) ++instance->spaces.busy;
        tPciIntrHandler* handlersBefore = handlers;
        gPciLocks.interruptCommand->enter();
        tPciIntrHandler::cleanupProcess(instance->interruptHandler, process, notifiers, handlers);
        gPciLocks.interruptCommand->leave();
        for (tPciIntrHandler* h = handlers; h != handlersBefore; h = h->next) ++instance->spaces.busy;
        // An instance left with no openers is unlinked and set aside with an extra hold, and the
        // list's hold stays with it.
        if (!instance->openers) {
            *link = instance->next;
            ++instance->spaces.busy;
            instance->next = aside;
            aside = instance;
        } else {
            link = &instance->next;
        }
    }
    listLock_->leave();

    while (tPciIntrHandler* h = handlers) {
        handlers = h->next;
        // The owner is read before destroy frees the handler.
        tPciDeviceInstance* owner = h->spaces->owner;
        tPciIntrHandler::destroy(h);
        release(owner);
    }
    tPciIntrNotifier::destroyList(notifiers);
    // Disarm programs run after the interrupt handlers are gone and before the mappings are given
    // back.
    tPciEmergencyHandler::runAll(programs);
    // Drops only the extra holds. The list's hold remains, so no set-aside instance is freed while
    // this walk reads its next.
    for (tPciDeviceInstance* i = aside; i; i = i->next) release(i);
    while (tPciEmergencyHandler* p = programs) {
        programs = p->next;
        p->next = nullptr;
        tPciDeviceInstance* owner = p->spaces->owner;
        tPciEmergencyHandler::destroyList(p);
        release(owner);
    }
    while (tPciUserMapping* m = mappings) {
        mappings = m->next;
        int32_t st = 0;
        if (m->bus && m->reservation) m->bus->relinquishWindowResources(m->reservation, &st);
        tPciDeviceInstance* owner = m->owner;
        delete m;
        release(owner);
    }
    while (tPciOpener* o = openers) {
        openers = o->next;
        delete o;
    }
    // The owner records are freed only after every program has been destroyed.
    tPciEmergencyHandler::freeOwners(owners);
    while (tPciDeviceInstance* i = aside) {
        aside = i->next;
        // destroyInstance drops the list's hold; the instance is freed once no hold is left.
        destroyInstance(i);
    }
}

// Passes the instance's own handler slot, bus and spaces to the handler class. cleanupProcess
// later reaches the instance from a handler through spaces->owner.
int32_t pciIntrInstall(tPciDeviceInstance* instance, uint64_t pid, uint32_t uid, uint64_t cookie, uint32_t pairCount,
                       const tMsgQBoundaryHandle& queue, uint16_t* existed) {
    return tPciIntrHandler::install(instance->interruptHandler, instance->bus, &instance->spaces, pid, uid, cookie,
                                    pairCount, queue, existed);
}
int32_t pciIntrAddSequences(tPciDeviceInstance* instance, const char* isThisMine, const char* howToSquelch,
                            uint32_t pairIndex) {
    return tPciIntrHandler::addSequences(instance->interruptHandler, &instance->spaces, isThisMine, howToSquelch,
                                         pairIndex);
}
int32_t pciIntrRemove(tPciDeviceInstance* instance, uint64_t pid, uint64_t cookie) {
    return tPciIntrHandler::remove(instance->interruptHandler, pid, cookie);
}
// The programs are kept in the instance's own list, which removeDevice runs and finishInstance
// frees.
int32_t pciEmergencyInstall(tPciDeviceInstance* instance, uint64_t pid, const char* text) {
    return tPciEmergencyHandler::install(instance->emergency, &instance->spaces, pid, text);
}
int32_t pciEmergencyRemove(tPciDeviceInstance* instance, uint64_t pid) {
    return tPciEmergencyHandler::remove(instance->emergency, pid);
}
