// VisaPciKern's devices: the PCI device manager that finds and opens PCI and
// PXI functions in the device tree and keeps one shared instance per open
// function; the instances' windows (configuration space and BAR0-BAR5),
// their user mappings and accessors; the interrupt register programs, the
// resolver and the per-process notifiers; and the emergency disarm programs.
//
// Lock order: open lock, instance-list lock, then one of the user-mapping
// lock, the emergency lock or the interrupt-command lock (then the
// interrupt-handler lock, then the notifier lock).
#pragma once

#include <stdint.h>

#include "qv/pal/palBus.h"
#include "qv/pal/palDevice.h"
#include "qv/pal/palMsgQWire.h"
#include "qv/pal/palSync.h"
#include "qv/kernel/visapci/pciKernCommands.h"

class iMsgQWrite;

// Records of the extension come from the layer's kernel allocator (flags 4);
// `new (&status) T` gives null and kPalErrMemoryFull when it is short.
struct tPciKernelObject {
    static void* operator new(size_t size, int32_t* status) noexcept;
    static void operator delete(void* block) noexcept;
    static void operator delete(void* block, int32_t*) noexcept;
    // In place, in storage of the caller's.
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
};

enum : int32_t {
    kPciErrNotMatched = kPalErrTransferTimeout,  // this driver's own meaning: a sequence's compare was not met
};

// A sleeping lock: a counter and a binary semaphore taken only under
// contention.
class tPciFastLock : public tPciKernelObject {
public:
    explicit tPciFastLock(int32_t* status);
    ~tPciFastLock();
    tPciFastLock(const tPciFastLock&) = delete;
    tPciFastLock& operator=(const tPciFastLock&) = delete;
    void enter();
    void leave();

private:
    iSync* semaphore_ = nullptr;
    volatile tSyncAtomicU32 counter_{0};
};

// The extension-wide locks the device manager creates: user mappings,
// interrupt handlers (an ISR lock), notifiers (an ISR lock taken at
// interrupt time) and emergency programs; the interrupt-command lock keeps
// one command 24, 50 or 51 or one process clean-up at a time on a handler
// (taken before the interrupt-handler lock; commands 24 reserve the line
// under it); the shares lock guards the notifier shares (taken last).
struct tPciSharedLocks {
    tPciFastLock* mapping = nullptr;
    iSync* interrupt = nullptr;
    iSync* notifier = nullptr;
    tPciFastLock* emergency = nullptr;
    tPciFastLock* interruptCommand = nullptr;
    tPciFastLock* shares = nullptr;
};
extern tPciSharedLocks gPciLocks;
void pciLockIsr(iSync* lock);
void pciUnlockIsr(iSync* lock);

// Window kinds; a window index is 0 for configuration space, 1-6 for
// BAR0-BAR5 (kPciWindowCount).
enum : uint16_t { kPciKindAbsent = 0, kPciKindMemory = 1, kPciKindIO = 2, kPciKindConfig = 3 };

class tPciDeviceInstance;

// A device's windows. The busy count holds the instance: the instance list
// holds one, and each command and interrupt resolution using it one more;
// the last release of an instance that was let go destroys it. Closing is
// set once it is let go, so that resolutions decline.
struct tPciAddressSpaces {
    uint32_t byteSwap = 0;
    uint32_t spaceIds[kPciWindowCount] = {};
    unsigned long* reservations[kPciWindowCount] = {};
    uint64_t kernelAddresses[kPciWindowCount] = {};
    tPciDeviceAddrSpacesInfo info{};
    iBus* bus = nullptr;
    volatile tSyncAtomicU32 busy{0};
    volatile tSyncAtomicU32 closing{0};
    tPciDeviceInstance* owner = nullptr;

    int32_t probe(iDevice* device);
    int32_t open(iBus* bus, iDevice* device);
    void close();
    // Whether a window can be used: index below 7 and present.
    bool usable(uint32_t window) const { return window < kPciWindowCount && info.kind[window] != kPciKindAbsent; }
};

// ------------------------------------------------------------ interrupt programs

// A parsed register program: ';'-separated steps "<op><width> <space>
// <offset> [<mask>] [<value>]".
struct tPciIntrStep {
    uint32_t space;
    uint64_t offset;
    uint8_t* kernelAddress;
    uint32_t operation;  // bits 0-3 width, bits 8-15 the operation
    uint64_t data;
    uint64_t mask;
    uint64_t lastValue;
};

enum : uint32_t {
    kPciOpWrite = 0x10,
    kPciOpRead = 0x80,
    kPciOpCompareEqual = 0x81,
    kPciOpCompareNotEqual = 0x82,
    kPciOpModify = 0x94,
};

struct tPciIntrSequence : tPciKernelObject {
    uint8_t captured = 0;
    uint64_t capturedValue = 0;
    tPciIntrStep* steps = nullptr;
    uint32_t stepCount = 0;

    ~tPciIntrSequence();
    // kPalErrTokenUnknown for a text that breaks the grammar or names a
    // window the device lacks; kPalErrMemoryFull out of memory.
    static int32_t parse(const tPciAddressSpaces& spaces, const char* text, tPciIntrSequence** program);
    // 0 when every step passed; kPalErrLengthOutside for no steps,
    // kPciErrNotMatched a compare not met, kPalErrWrongState an unknown
    // operation, or the bus's status.
    static int32_t execute(tPciIntrSequence* program, const tPciAddressSpaces& spaces);
};

// The 16-byte notice written into a notifier's queue when a pair matches.
struct tPciIntrNotice {
    uint64_t value;
    uint64_t index;
};
static_assert(sizeof(tPciIntrNotice) == 16, "wire form");

// The interrupt notifiers each process, and each user's processes together,
// may hold (root is not bounded): a notifier costs the host a writer on its
// process's queue, and every interrupt of its device one write under the
// notifier lock. Charged when a notifier is made, given back when it is
// destroyed (by a removal, its process's end or its device's).
struct tPciNotifierShares {
    static constexpr uint32_t kPerProcess = 1024;
    static constexpr uint32_t kPerUser = 4096;
    // One more for the process and its user: false past either share, or
    // when the count cannot be kept.
    static bool charge(uint64_t process, uint32_t uid);
    static void uncharge(uint64_t process, uint32_t uid);
};

struct tPciIntrNotifier : tPciKernelObject {
    iMsgQWrite* writer = nullptr;
    uint64_t process = 0;
    uint64_t cookie = 0;
    tPciIntrNotifier* next = nullptr;
    uint32_t uid = 0;  // its process's user, charged with it

    // kPalErrMemoryFull past the process's or the user's share.
    static int32_t create(uint64_t process, uint32_t uid, uint64_t cookie, const tMsgQBoundaryHandle& queue,
                          tPciIntrNotifier** notifier);
    // Ends the queue (its reader wakes), then frees the writer and the record.
    static void destroy(tPciIntrNotifier* notifier);
    static void destroyList(tPciIntrNotifier* list);
    // Writes the notice to every notifier of the list whose head is at head
    // (read under the notifier lock); a full or ended queue loses it.
    static void notifyAll(tPciIntrNotifier* const* head, uint64_t value, uint64_t index);
};

class tPciIntrResolver : public iBusInterruptResolver, public tPciKernelObject {
public:
    tPciIntrResolver(tPciAddressSpaces* spaces, tPciIntrNotifier* const* notifiers, uint32_t count);
    ~tPciIntrResolver() override;
    tBusInterruptStatusCode resolve() override;

    tPciAddressSpaces* spaces_;
    tPciIntrNotifier* const* notifiers_;
    tPciIntrSequence** isThisMine_ = nullptr;
    tPciIntrSequence** howToSquelch_ = nullptr;
    uint32_t count_;
};

// The most IsThisMine/HowToSquelch pairs a handler has.
enum : uint32_t { kPciIntrMaxPairs = 0xFFFF };

struct tPciIntrHandler : tPciKernelObject {
    tPciIntrResolver* resolver = nullptr;
    iBus* bus = nullptr;
    void* reservation = nullptr;
    uint32_t count = 0;
    tPciAddressSpaces* spaces = nullptr;
    tPciIntrNotifier* notifiers = nullptr;
    tPciIntrHandler* next = nullptr;

    // Command 50: a notifier for the process and cookie joins the device's
    // handler, made on the first install (existed: 1 when it was there).
    static int32_t install(tPciIntrHandler*& slot, iBus* bus, tPciAddressSpaces* spaces, uint64_t process, uint32_t uid,
                           uint64_t cookie, uint32_t count, const tMsgQBoundaryHandle& queue, uint16_t* existed);
    // Command 24: one IsThisMine/HowToSquelch pair; the line is reserved once
    // every pair is present.
    static int32_t addSequences(tPciIntrHandler*& slot, tPciAddressSpaces* spaces, const char* isThisMine,
                                const char* howToSquelch, uint32_t index);
    // Command 51: the process's notifier for the cookie leaves; the last one
    // takes the handler down.
    static int32_t remove(tPciIntrHandler*& slot, uint64_t process, uint64_t cookie);
    // The end of a process: its notifiers move to notifiers, a handler left
    // without any to handlers (both destroyed by the caller after its locks).
    static void cleanupProcess(tPciIntrHandler*& slot, uint64_t process, tPciIntrNotifier*& notifiers,
                               tPciIntrHandler*& handlers);
    // Releases the line, then deletes the resolver, programs and notifiers.
    static void destroy(tPciIntrHandler* handler);
    static void destroyList(tPciIntrHandler* list);
};

// ------------------------------------------------------------ emergency disarm

struct tPciEmergencyOwner : tPciKernelObject {
    uint64_t process;
    tPciEmergencyOwner* next;
};

struct tPciEmergencyHandler : tPciKernelObject {
    tPciAddressSpaces* spaces = nullptr;
    tPciIntrSequence* program = nullptr;
    tPciEmergencyOwner* owners = nullptr;
    tPciEmergencyHandler* next = nullptr;

    // Command 26: install the program or join its owners.
    static int32_t install(tPciEmergencyHandler*& list, tPciAddressSpaces* spaces, uint64_t process, const char* text);
    // Command 27: one ownership of the process goes; a program left without
    // owner is deleted without running. Always 0.
    static int32_t remove(tPciEmergencyHandler*& list, uint64_t process);
    // Runs each program once, in list order; takes no lock.
    static void runAll(tPciEmergencyHandler* list);
    static void cleanupProcess(tPciEmergencyHandler*& list, uint64_t process, tPciEmergencyOwner*& owners,
                               tPciEmergencyHandler*& programs);
    static void destroyList(tPciEmergencyHandler* list);
    static void freeOwners(tPciEmergencyOwner* owners);
};

// ------------------------------------------------------------ devices

// A process's opens of one device: one record with a count, not one each,
// so that the opener check of every command walks one record per process
// however often a process opens.
struct tPciOpener : tPciKernelObject {
    uint64_t process;
    tPciOpener* next;
    uint64_t opens;
};

struct tPciUserMapping : tPciKernelObject {
    uint64_t cookie;
    uint64_t process;
    iBus* bus;
    unsigned long* reservation;
    uint64_t address;
    tPciUserMapping* next;
    tPciDeviceInstance* owner;
};

class tPciDeviceInstance : public tPciKernelObject {
public:
    // Commands 21 and 22: the text into a 256-byte field ("????" reads
    // "Unknown", longer texts are cut to 255 characters).
    int32_t getManufacturerName(char* field);
    int32_t getModelName(char* field);
    // Command 52: maps a window range into the calling process.
    int32_t mapWindow(uint64_t process, uint64_t cookie, uint32_t window, uint64_t offset, uint64_t length,
                      uint32_t* byteSwap, uint64_t* userAddress);
    // Command 53.
    int32_t unmapWindow(uint64_t process, uint64_t cookie);
    // Commands 54, 56, 57: count units of width bytes between the window and
    // buffer (direction non-zero, as kPciMoveToBuffer: window to buffer).
    int32_t access(uint32_t direction, uint32_t increment, uint32_t window, uint64_t offset, uint32_t width,
                   uint64_t count, uint32_t unused, void* buffer);
    // The checks of access alone: 0 when the units lie in the window.
    int32_t checkAccess(uint32_t increment, uint32_t window, uint64_t offset, uint32_t width, uint64_t count) const;
    // bytes of plain mapped device memory without swapping, from offset on
    // (checked already), copied straight to or from the caller's buffer:
    // 0, a status, or kMoveFallBack when the window is not such memory.
    int32_t moveWithCaller(uint32_t direction, uint32_t window, uint64_t offset, uint64_t bytes, uint64_t user);
    // moveWithCaller's answer for a window that is not plain mapped memory:
    // the caller moves the bytes through the accessors instead.
    static constexpr int32_t kMoveFallBack = 1;

    int32_t pciKernAccessU8(uint32_t direction, uint32_t increment, uint32_t window, uint64_t offset, uint64_t count,
                            uint32_t unused, void* buffer);
    int32_t pciKernAccessU16(uint32_t direction, uint32_t increment, uint32_t window, uint64_t offset, uint64_t count,
                             uint32_t unused, void* buffer);
    int32_t pciKernAccessU32(uint32_t direction, uint32_t increment, uint32_t window, uint64_t offset, uint64_t count,
                             uint32_t unused, void* buffer);
    int32_t pciKernAccessU64(uint32_t direction, uint32_t increment, uint32_t window, uint64_t offset, uint64_t count,
                             uint32_t unused, void* buffer);

    uint32_t location = 0;
    iDevice* device = nullptr;
    iBus* bus = nullptr;
    tPciAddressSpaces spaces;
    tPciEmergencyHandler* emergency = nullptr;
    tPciIntrHandler* interruptHandler = nullptr;
    tPciOpener* openers = nullptr;
    tPciUserMapping* mappings = nullptr;
    tPciDeviceInfo info{};
    tPciDeviceInstance* next = nullptr;

    // Reads the identification of device into info: 0, or the failing
    // read's status.
    int32_t identify();

private:
    int32_t getName(tDevAttributeString key, char* field);
};

class tPciDeviceTreeObserver;
class tPciRemovalObserver;

class tPciDeviceManager : public tPciKernelObject {
public:
    explicit tPciDeviceManager(int32_t* status);
    ~tPciDeviceManager();
    tPciDeviceManager(const tPciDeviceManager&) = delete;
    tPciDeviceManager& operator=(const tPciDeviceManager&) = delete;

    // Command 0: the count and, when 1 <= count <= maximum, the location
    // codes after the head (the caller makes room for maximum codes).
    int32_t findResources(uint32_t maximum, uint32_t userClassOnly, tPciFindResourceData* reply);
    // Command 1: handle 0xFFFFFFFF on failure; the records are written only on
    // success.
    int32_t openDevice(uint16_t bus, uint16_t device, uint16_t function, uint64_t process, uint32_t* handle,
                       tPciDeviceInfo* info, tPciDeviceAddrSpacesInfo* spaces);
    int32_t findDeviceNode(uint16_t bus, uint16_t device, uint16_t function, iDevice** node, uint32_t* multiFunction);
    // Command 2: kPalErrTokenUnknown for a handle the process does not hold
    // open.
    int32_t closeDevice(uint32_t handle, uint64_t process);
    void removeDevice(uint32_t location, uint32_t runDisarm);
    // Lifecycle event 3.
    void cleanupProcess(uint64_t process);

    // The handle lookup of every device command: the open instance with its
    // busy count raised, when process holds an open of it (null:
    // kPalErrNotFound);
    // release drops the count.
    tPciDeviceInstance* lookup(uint32_t handle, uint64_t process);
    static void release(tPciDeviceInstance* instance);

private:
    friend class tPciRemovalObserver;
    tPciDeviceInstance* findLocked(uint32_t location);
    void unlinkLocked(tPciDeviceInstance* instance);
    static void destroyInstance(tPciDeviceInstance* instance);

    tPciFastLock* openLock_ = nullptr;
    tPciDeviceInstance* instances_ = nullptr;
    tPciFastLock* listLock_ = nullptr;
    tPciDeviceTreeObserver* observer_ = nullptr;
};

// A command's hold on an open instance.
class tPciInstanceHold {
public:
    tPciInstanceHold(tPciDeviceManager& manager, uint32_t handle, uint64_t process)
        : instance_(manager.lookup(handle, process)) {}
    ~tPciInstanceHold() {
        if (instance_) tPciDeviceManager::release(instance_);
    }
    tPciInstanceHold(const tPciInstanceHold&) = delete;
    tPciInstanceHold& operator=(const tPciInstanceHold&) = delete;
    tPciDeviceInstance* get() const { return instance_; }
    tPciDeviceInstance* operator->() const { return instance_; }
    explicit operator bool() const { return instance_ != nullptr; }

private:
    tPciDeviceInstance* instance_;
};

// The command switch's entry points: the handlers above on an instance
// found by its handle.
int32_t pciIntrInstall(tPciDeviceInstance* instance, uint64_t pid, uint32_t uid, uint64_t cookie, uint32_t pairCount,
                       const tMsgQBoundaryHandle& queue, uint16_t* existed);
int32_t pciIntrAddSequences(tPciDeviceInstance* instance, const char* isThisMine, const char* howToSquelch,
                            uint32_t pairIndex);
int32_t pciIntrRemove(tPciDeviceInstance* instance, uint64_t pid, uint64_t cookie);
int32_t pciEmergencyInstall(tPciDeviceInstance* instance, uint64_t pid, const char* text);
int32_t pciEmergencyRemove(tPciDeviceInstance* instance, uint64_t pid);
