// VisaPciKern's life: load and unload, the kmod start and stop routines,
// the registration with palkern and the lifecycle callback, the socket
// listener with its record of the processes that hold opens or sockets,
// and the buffer locks of single commands.
#include <qv/platform/kernel/kpi/kpi.h>

#include "pciDeviceK.h"
#include "pciKernK.h"
#include "pciMemaccK.h"
#include "qv/pal/palInitCln.h"
#include "qv/pal/palThread.h"

namespace {

// Module-wide state: the record handed to libRegisterKernelExtension, the flag that pciKernStart
// and pciKernModuleTerm read, and the three objects that exist from lifecycle event 0 until event
// 1.
struct tPciKernModule {
    tLibKernelExtensionInfo info{PCI_KERN_NAME, pciKernLifecycle, 0};
    uint32_t registered = 0;
    tPciKernSocketListener* listener = nullptr;
    tPciDeviceManager* devices = nullptr;
    tPciMemaccManager* memacc = nullptr;
};

tPciKernModule gModule;

constexpr uint32_t kPciKernAllocFlags = 4;
constexpr int32_t kPciKernRefused = 5;  // KERN_FAILURE

// The listener goes first. Its destructor unregisters it, and the sockets destroyed then can still
// run pciKernCleanupProcess against managers that still exist. pciKernDelete skips a null slot, so
// this also undoes a partial creation.
void pciKernDestroyManagers() {
    pciKernDelete(gModule.listener);
    gModule.listener = nullptr;
    pciKernDelete(gModule.devices);
    gModule.devices = nullptr;
    pciKernDelete(gModule.memacc);
    gModule.memacc = nullptr;
}

// Makes one object with a fresh status; a failed construction deletes it.
template <class T>
int32_t pciKernCreate(T*& slot) {
    // The status starts at 0 because a constructor such as the listener's does nothing when handed
    // a negative status.
    int32_t st = 0;
    slot = pciKernNew<T>(kPciKernAllocFlags, &st);
    if (!slot) return kPalErrMemoryFull;
    // A negative status leaves a constructed object. Deleting it runs its destructor, which undoes
    // only what the constructor achieved; the listener's, for example, checks token_ and mutex_.
    if (st < 0) {
        pciKernDelete(slot);
        slot = nullptr;
    }
    return st;
}

// The listener is made first, then devices, then memacc. A failure after the listener deletes all
// three, so pciKernRun's null checks refuse every command.
int32_t pciKernCreateManagers() {
    int32_t st = pciKernCreate(gModule.listener);
    if (st < 0) return st;
    st = pciKernCreate(gModule.devices);
    if (st >= 0) st = pciKernCreate(gModule.memacc);
    if (st < 0) pciKernDestroyManagers();
    return st;
}

}  // namespace

tPciDeviceManager* pciKernDeviceManager() { return gModule.devices; }
tPciMemaccManager* pciKernMemaccManager() { return gModule.memacc; }

int32_t pciKernLifecycle(int32_t event) {
    // Read on every event, although only events 2 and 3 use it.
    uint64_t pid = tProcessUtility::getCurrentProcessId();
    switch (event) {
        case 0:
            return pciKernCreateManagers();
        case 1:
            pciKernDestroyManagers();
            return 0;
        case 2:
            // Recorded, so that its last socket knows an open still stands.
            return gModule.listener ? gModule.listener->opened(pid) : 0;
        case 3:
            // The open is dropped before the clean-up, so a socket destroyed later finds no open
            // and lets its record go.
            if (gModule.listener) gModule.listener->closed(pid);
            pciKernCleanupProcess(pid);
            return 0;
        default:
            return 0;
    }
}

// Each manager is checked, so a clean-up that arrives before event 0 or after event 1 does
// nothing.
void pciKernCleanupProcess(uint64_t pid) {
    if (gModule.devices) gModule.devices->cleanupProcess(pid);
    if (gModule.memacc) {
        gModule.memacc->cleanupProcessMappings(pid);
        gModule.memacc->cleanupProcessBlocks(pid);
    }
}

// The module event log of load (0) and unload (1).
static void pciKernEventLog(uintptr_t event) {
    pkgModulePackageEventLog(reinterpret_cast<void*>(event), "", "", "ssMain",
                             reinterpret_cast<void*>(&pciKernLifecycle));
}

// Logs the load, creates the objects, then registers. A failed registration destroys the objects
// and logs the unload, and registered stays 0, so pciKernStart returns 5.
extern "C" void pciKernModuleInit(void) {
    pciKernEventLog(0);
    int32_t st = pciKernLifecycle(0);
    if (st < 0) return;  // stays unregistered: the start refuses
    // Rebuilt before each registration, so a reload after pciKernModuleTerm registers the same
    // initial record.
    gModule.info = tLibKernelExtensionInfo{PCI_KERN_NAME, pciKernLifecycle, 0};
    libRegisterKernelExtension(&gModule.info, &st);
    if (st >= 0) {
        gModule.registered = 1;
    } else {
        pciKernLifecycle(1);
        pciKernEventLog(1);
    }
}

extern "C" void pciKernModuleTerm(void) {
    // Nothing is torn down while unregistered or while any process has the extension open.
    if (!gModule.registered || gModule.info.openCount != 0) return;
    int32_t st = 0;
    libUnregisterKernelExtension(&gModule.info, &st);
    pciKernLifecycle(1);
    pciKernEventLog(1);
    gModule.registered = 0;  // a later load starts afresh
}

int32_t pciKernStart() { return gModule.registered ? 0 : kPciKernRefused; }
int32_t pciKernStop() { return gModule.info.openCount != 0 ? kPciKernRefused : 0; }

// ----------------------------------------------------------------- listener

tPciKernSocketListener::tPciKernSocketListener(int32_t* status) {
    // With a negative incoming status, mutex_ stays null and token_ stays 0, and the destructor
    // tests both.
    if (*status < 0) return;
    iSync::tParam p;
    p.species = iSync::kSpeciesMutex;
    p.capabilities = 0;
    mutex_ = syncOpen(p, status);
    if (!mutex_ && *status >= 0) *status = kPalErrMemoryFull;
    // Registered only once the mutex exists, because createSocket and destroySocket use it.
    if (*status >= 0) token_ = registerSocketListener(this, PCI_KERN_NAME, status);
}

tPciKernSocketListener::~tPciKernSocketListener() {
    if (token_) {
        int32_t st = 0;
        // Unregistering comes before the records and the mutex go, since the sockets it destroys
        // still count down under mutex_.
        unregisterSocketListener(token_, &st);  // destroys the sockets left
        token_ = 0;
    }
    while (Process* p = processes_) {
        processes_ = p->next;
        pciKernDelete(p);
    }
    if (mutex_) syncClose(mutex_, nullptr);
}

// Held under the mutex.
tPciKernSocketListener::Process* tPciKernSocketListener::find(uint64_t pid, bool make) {
    for (Process* p = processes_; p; p = p->next)
        if (p->pid == pid) return p;
    if (!make) return nullptr;
    auto* p = pciKernNew<Process>(0, Process{pid, 0, 0, processes_});
    if (p) processes_ = p;
    return p;
}

// After true, p is freed and must not be used.
bool tPciKernSocketListener::settle(Process* p) {
    if (p->opens || p->sockets) return false;
    for (Process** link = &processes_; *link; link = &(*link)->next) {
        if (*link == p) {
            *link = p->next;
            break;
        }
    }
    pciKernDelete(p);
    return true;
}

int32_t tPciKernSocketListener::opened(uint64_t pid) {
    int32_t st = 0;
    mutex_->acquire(iSync::kTimeoutInfinite, &st);
    Process* p = find(pid, true);
    if (p) ++p->opens;
    // Reset so that the release reports on its own rather than inheriting the acquire's status.
    st = 0;
    mutex_->release(&st);
    // Refused rather than forgotten: a process whose open is not recorded
    // would lose its objects with its first socket.
    return p ? 0 : kPalErrMemoryFull;
}

void tPciKernSocketListener::closed(uint64_t pid) {
    int32_t st = 0;
    mutex_->acquire(iSync::kTimeoutInfinite, &st);
    if (Process* p = find(pid, false)) {
        // Never goes below zero. A pid with no record, such as one whose open could not be
        // recorded, is ignored.
        if (p->opens) --p->opens;
        settle(p);
    }
    st = 0;
    mutex_->release(&st);
}

iLibSocket* tPciKernSocketListener::createSocket(void*, uint32_t, int32_t* status) {
    // A negative incoming status creates nothing; memory-full is set only over a status that was
    // not yet negative.
    if (status && *status < 0) return nullptr;
    auto* socket = pciKernNew<tPciKernSocket>(0);
    const uint64_t pid = tProcessUtility::getCurrentProcessId();
    int32_t st = 0;
    Process* p = nullptr;
    if (socket) {
        mutex_->acquire(iSync::kTimeoutInfinite, &st);
        p = find(pid, true);
        if (p) ++p->sockets;
        st = 0;
        mutex_->release(&st);
    }
    if (!p) {
        pciKernDelete(socket);
        if (status && *status >= 0) *status = kPalErrMemoryFull;
        return nullptr;
    }
    // Set only after the record was counted, because destroySocket counts down against this pid.
    socket->process = pid;
    socket->uid = kauth_getuid();
    return socket;
}

void tPciKernSocketListener::destroySocket(iLibSocket*& socket, int32_t*) {
    if (!socket) return;
    auto* s = static_cast<tPciKernSocket*>(socket);
    // Read before the socket is deleted.
    const uint64_t pid = s->process;
    pciKernDelete(s);
    socket = nullptr;
    int32_t st = 0;
    mutex_->acquire(iSync::kTimeoutInfinite, &st);
    bool gone = false;
    if (Process* p = find(pid, false)) {
        if (p->sockets) --p->sockets;
        gone = settle(p);
    }
    st = 0;
    mutex_->release(&st);
    // The last socket of a process without an open: its clean-up, in its own
    // context (a socket destroyed at unload leaves that to the managers' end).
    if (gone && pid == tProcessUtility::getCurrentProcessId()) pciKernCleanupProcess(pid);
}

// ------------------------------------------------------------- buffer locks

int32_t pciKernLockUserBuffer(tMemBlockReferenceBase& block, uint64_t address, uint32_t size, void** kernel) {
    int32_t st = 0;
    block.assignExternalPointerNonShared(size, reinterpret_cast<void*>(address), 0u, &st, 0u, nullptr);
    if (st < 0) return st;
    block.lockBlock(&st);
    if (st < 0) {
        int32_t ignored = 0;
        block.unassignExternalPointer(&ignored);
        return st;
    }
    void* p = block.getPageLockedPointer(&st);
    if (st >= 0 && !p) st = kPalErrNullOrUnregistered;
    if (st < 0) {
        pciKernUnlockUserBuffer(block);
        return st;
    }
    *kernel = p;
    return 0;
}

void pciKernUnlockUserBuffer(tMemBlockReferenceBase& block) {
    int32_t st = 0;
    block.unlockBlock(&st);
    // Reset so the unassignment runs and reports regardless of how the unlock went; both statuses
    // are discarded.
    st = 0;
    block.unassignExternalPointer(&st);
}
