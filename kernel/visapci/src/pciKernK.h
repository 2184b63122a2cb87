// VisaPciKern's module state, its socket listener and command socket, and
// the helpers that lock a caller's buffer for one command.
#pragma once

#include <stdint.h>

#include <new>

#include "qv/kernel/visapci/pciKernCommands.h"
#include "qv/pal/kernel/libK.h"
#include "qv/pal/user/palMemRef.h"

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

class tPciKernSocketListener : public iLibSocketListener {
public:
    explicit tPciKernSocketListener(int32_t* status);
    iLibSocket* createSocket(void* data, uint32_t size, int32_t* status) override;
    void destroySocket(iLibSocket*& socket, int32_t* status) override;
    ~tPciKernSocketListener() override;

private:
    uint32_t token_ = 0;
};

class tPciKernSocket : public iLibSocket {
public:
    void operator()(void* request, uint32_t requestSize, void* reply, uint32_t replySize, uint32_t* replyLength,
                    uint32_t command, uint32_t unused, int32_t* status) override;
    // The same, by its own name.
    void control(void* request, uint32_t requestSize, void* reply, uint32_t replySize, uint32_t* replyLength,
                 uint32_t command, uint32_t unused, int32_t* status);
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
