// VisaPciKern's life: load and unload, the kmod start and stop routines,
// the registration with palkern and the lifecycle callback, the socket
// listener, and the buffer locks of single commands.
#include "pciDeviceK.h"
#include "pciKernK.h"
#include "pciMemaccK.h"
#include "qv/pal/user/palThread.h"

namespace {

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
    int32_t st = 0;
    slot = pciKernNew<T>(kPciKernAllocFlags, &st);
    if (!slot) return kPciKernErrMemoryFull;
    if (st < 0) {
        pciKernDelete(slot);
        slot = nullptr;
    }
    return st;
}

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
    uint64_t pid = tProcessUtility::getCurrentProcessId();
    switch (event) {
        case 0:
            return pciKernCreateManagers();
        case 1:
            pciKernDestroyManagers();
            return 0;
        case 3:
            if (gModule.devices) gModule.devices->cleanupProcess(pid);
            if (gModule.memacc) {
                gModule.memacc->cleanupProcessMappings(pid);
                gModule.memacc->cleanupProcessBlocks(pid);
            }
            return 0;
        default:
            return 0;
    }
}

extern "C" void pciKernModuleInit(void) {
    int32_t st = pciKernLifecycle(0);
    if (st < 0) return;  // stays unregistered: the start refuses
    gModule.info = tLibKernelExtensionInfo{PCI_KERN_NAME, pciKernLifecycle, 0};
    libRegisterKernelExtension(&gModule.info, &st);
    if (st >= 0)
        gModule.registered = 1;
    else
        pciKernLifecycle(1);
}

extern "C" void pciKernModuleTerm(void) {
    if (!gModule.registered || gModule.info.openCount != 0) return;
    int32_t st = 0;
    libUnregisterKernelExtension(&gModule.info, &st);
    pciKernLifecycle(1);
    gModule.registered = 0;  // a later load starts afresh
}

int32_t pciKernStart() { return gModule.registered ? 0 : kPciKernRefused; }
int32_t pciKernStop() { return gModule.info.openCount != 0 ? kPciKernRefused : 0; }

// ----------------------------------------------------------------- listener

tPciKernSocketListener::tPciKernSocketListener(int32_t* status) {
    if (*status >= 0) token_ = registerSocketListener(this, PCI_KERN_NAME, status);
}

tPciKernSocketListener::~tPciKernSocketListener() {
    if (token_) {
        int32_t st = 0;
        unregisterSocketListener(token_, &st);
        token_ = 0;
    }
}

iLibSocket* tPciKernSocketListener::createSocket(void*, uint32_t, int32_t* status) {
    if (status && *status < 0) return nullptr;
    auto* socket = pciKernNew<tPciKernSocket>(0);
    if (!socket) {
        if (status && *status >= 0) *status = kPciKernErrMemoryFull;
        return nullptr;
    }
    return socket;
}

void tPciKernSocketListener::destroySocket(iLibSocket*& socket, int32_t*) {
    if (socket) pciKernDelete(static_cast<tPciKernSocket*>(socket));
    socket = nullptr;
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
    if (st >= 0 && !p) st = kPciKernErrNotFound;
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
    st = 0;
    block.unassignExternalPointer(&st);
}
