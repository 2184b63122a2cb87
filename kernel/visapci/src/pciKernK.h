// VisaPciKern's module state, its socket listener and command socket, and
// the helpers that lock a caller's buffer for one command.
#pragma once

#include <stdint.h>

#include <new>

#include "qv/kernel/visapci/pciKernCommands.h"
#include "qv/pal/kernel/libK.h"
#include "qv/pal/palMemRef.h"
#include "qv/pal/palSync.h"

class tPciDeviceManager;
class tPciMemaccManager;

extern "C" void pciKernModuleInit(void);
extern "C" void pciKernModuleTerm(void);
int32_t pciKernStart();  // 0, or 5 when the module is not registered
int32_t pciKernStop();   // 5 while a process has the extension open
// Events: 0 create, 1 destroy, 2 a process opened, 3 a process closed.
int32_t pciKernLifecycle(int32_t event);

// The managers between lifecycle events 0 and 1 (null otherwise).
tPciDeviceManager* pciKernDeviceManager();
tPciMemaccManager* pciKernMemaccManager();

// What a process held of the extension goes when its last open is closed
// (lifecycle event 3) and again when its last socket goes while it holds no
// open, so that a process that reached the socket without an open (or kept
// using it after its close) leaves nothing behind either.
void pciKernCleanupProcess(uint64_t pid);

class tPciKernSocketListener : public iLibSocketListener {
public:
    explicit tPciKernSocketListener(int32_t* status);
    iLibSocket* createSocket(void* data, uint32_t size, int32_t* status) override;
    void destroySocket(iLibSocket*& socket, int32_t* status) override;
    ~tPciKernSocketListener() override;

    // Lifecycle events 2 and 3 of a process: 0, or kPalErrMemoryFull when
    // the open cannot be recorded.
    int32_t opened(uint64_t pid);
    void closed(uint64_t pid);

private:
    // A process with opens or live sockets.
    struct Process {
        uint64_t pid;
        uint32_t opens;
        uint32_t sockets;
        Process* next;
    };
    Process* find(uint64_t pid, bool make);
    // Drops the record once nothing is left: true when it went.
    bool settle(Process* p);

    uint32_t token_ = 0;
    iSync* mutex_ = nullptr;
    Process* processes_ = nullptr;
};

class tPciKernSocket : public iLibSocket {
public:
    void operator()(void* request, uint32_t requestSize, void* reply, uint32_t replySize, uint32_t* replyLength,
                    uint32_t command, uint32_t unused, int32_t* status) override;
    // The same, by its own name.
    void control(void* request, uint32_t requestSize, void* reply, uint32_t replySize, uint32_t* replyLength,
                 uint32_t command, uint32_t unused, int32_t* status);

    // Unlike the bare socket of the platform, it keeps its creator and that
    // process's uid: the clean-up after a process without an open and the
    // owner rule of MEMACC memory need them (0 and root when made directly).
    uint64_t process = 0;
    uint32_t uid = 0;
};

// Wraps size bytes at a caller's address, page-locks them and gives their
// kernel address; 0, or the failing step's status with the earlier undone.
int32_t pciKernLockUserBuffer(tMemBlockReferenceBase& block, uint64_t address, uint32_t size, void** kernel);
void pciKernUnlockUserBuffer(tMemBlockReferenceBase& block);

// Objects of the layer's allocator (flags as the layer's), constructed in
// place; null when the memory is not there.
template <class T, class... A>
T* pciKernNew(uint32_t flags, A&&... args) {
    void* p = memNew(sizeof(T), flags);
    return p ? new (p) T(static_cast<A&&>(args)...) : nullptr;
}
template <class T>
void pciKernDelete(T* object) {
    if (!object) return;
    object->~T();
    memDelete(object);
}
