// The kernel memory package: the manager's default heaps and lists, the
// heap factory and block references other kernel code allocates through,
// the allocation entry points, shared heaps and shared objects, and the
// user-mode header-stack lists through which the kernel reads user block
// handles.
#pragma once

#include "qv/pal/kernel/pimmK.h"
#include "qv/pal/palMemBlockRef.h"
#include "qv/pal/palMemRef.h"  // the heap types, the allocation flags

// The kernel's heap factory (the user build's tMemHeapFactory takes another
// request record).
struct tMemHeapParametersKernel {
  uint32_t type;
  uint32_t flags;
  union {
    struct {
      uint64_t size;
      uint32_t growable;
    } local;
    struct {
      uint64_t blockSize;
      uint64_t heapSize;
      uint32_t growable;
    } fixed;
    const uint64_t *devices;
  };
};

class QV_EXPORT tMemHeapFactoryKernel {
 public:
  static iMemHeap *create(tMemHeapParametersKernel parameters, int32_t *status);
  static void destroy(iMemHeap *heap, int32_t *status);
  // The kernel has no shared-memory heaps: null, the status left alone.
  static iMemHeap *createSharedMemoryHeap(tPIMMsharedHeapDescriptor &descriptor, uint32_t create, uint32_t attachOnly,
                                          int32_t *status);
  static iMemHeap *createSharedMemoryHeap(uint64_t id, int32_t *status);
};

// Allocation entry points; sizes above 32 bits give null (-50175).
QV_EXPORT void *_memNew(uint64_t size, uint32_t flags);
QV_EXPORT void *_memNewUsingKernel(uint64_t size, uint32_t flags, int32_t *status);
QV_EXPORT void *_memNewUsingCRT(uint64_t size, uint32_t flags, int32_t *status);
QV_EXPORT void _memDelete(void *pointer);
extern "C" QV_EXPORT void *memNew(uint64_t size, uint32_t flags);
extern "C" QV_EXPORT void memDelete(void *pointer);

// Operator new and delete of kernel code: page-locked memory by default;
// the flag and heap forms below and the older forms of palMemRef.h. (The
// replacing global forms are the module's own.)
void *operator new(size_t size, tPIMMallocationFlags flags) noexcept;
void operator delete(void *p, tPIMMallocationFlags) noexcept;
void *operator new(size_t size, tMemAllocationFlags flags) noexcept;
void *operator new(size_t size, tMemAllocationFlags flags, int32_t *status) noexcept;
void *operator new(size_t size, iMemHeap *heap, tMemAllocationFlags flags) noexcept;
void *operator new(size_t size, iMemHeap *heap, int32_t *status, tMemAllocationFlags flags) noexcept;
void *operator new(size_t size, uint32_t count, tMemAllocationFlags flags, const uint64_t *devices) noexcept;
void *operator new(size_t size, uint32_t count, tMemAllocationFlags flags, const uint64_t *devices,
                   int32_t *status) noexcept;
void *operator new[](size_t size, tMemAllocationFlags flags) noexcept;
void *operator new[](size_t size, tMemAllocationFlags flags, int32_t *status) noexcept;
void *operator new[](size_t size, iMemHeap *heap, tMemAllocationFlags flags) noexcept;
void *operator new[](size_t size, iMemHeap *heap, int32_t *status, tMemAllocationFlags flags) noexcept;
void operator delete(void *p, tMemAllocationFlags) noexcept;
void operator delete(void *p, tMemAllocationFlags, int32_t *) noexcept;
void operator delete(void *p, iMemHeap *, tMemAllocationFlags) noexcept;
void operator delete(void *p, iMemHeap *, int32_t *, tMemAllocationFlags) noexcept;
void operator delete[](void *p, tMemAllocationFlags) noexcept;
void operator delete[](void *p, tMemAllocationFlags, int32_t *) noexcept;
void operator delete[](void *p, iMemHeap *, tMemAllocationFlags) noexcept;
void operator delete[](void *p, iMemHeap *, int32_t *, tMemAllocationFlags) noexcept;

// The package's mutex in its own wired block: a user/kernel mutex named
// "pimmSharedMemoryManagerMutex" that pimmLoad makes the manager's mutex;
// null (logged) when it cannot be made.
iSync *allocateMemoryManagerAndMutexes(int32_t *status);
void freeMemoryManagerAndMutexes(iSync *mutex);

// Package rows.
int32_t pimmLoad();
int32_t pimmLoadAnotherProcess();
int32_t pimmUnload();
int32_t pimmUnloadAnotherProcess();

// ------------------------------------------------------ shared heaps

namespace pimmk {
// The package is up (its heaps serve allocations).
bool packageLoaded();
// Manager records from the internal heap.
void *internalAlloc(size_t size);
void internalFree(void *record);

int32_t querySharedHeapWithKernel(tPIMMsharedHeapDescriptor &d);
int32_t registerSharedHeapWithKernel(uint32_t exclusive, tPIMMsharedHeapDescriptor &d);
int32_t unregisterSharedHeapWithKernel(tPIMMsharedHeapDescriptor &d);
int32_t attachToSharedHeap(const tPIMMsharedHeapDescriptor &d, uint32_t direction, tPIMMsharedHeapDescriptor &out);
// Removes the process from the shared-heap users; true when none is left.
bool releaseSharedHeapUser(task_t process);

// Name hash of the shared-object table.
uint32_t sharedObjectHash(const char *name);
int32_t registerSharedObject(const char *name, uint32_t size, uint32_t flags, uint32_t pimmOrigin, uint32_t &handle);
// fromUser: only the caller's own registrations, never kernel objects.
int32_t unregisterSharedObject(uint32_t handle, bool fromUser = false);
int32_t releaseSharedObjects(uint32_t pimmOrigin, task_t process);
unsigned sharedObjectCount();

// User-mode header stacks (gate methods 9-12) and their clean-up.
int32_t initializeUserModeBlockHeaderStackList(uint64_t listAddress, uint32_t pimmOrigin, uint32_t &mapped);
int32_t removeUserModeBlockHeaderStackList(uint32_t pimmOrigin);
int32_t lockUserModeBlockHeaderStack(uint64_t stackAddress, uint32_t index, uint32_t size, uint32_t pimmOrigin,
                                     uint32_t ownership);
int32_t unlockUserModeBlockHeaderStack(uint32_t index, uint32_t size, uint32_t pimmOrigin);
// Clean-up of a leaving process's stacks: those it owns; with lastShared
// every shared stack, every stack without an owner and the shared list;
// with noneLeft the process-local list and the stacks without an owner.
int32_t releaseUserStacksOf(task_t process, bool lastShared, bool noneLeft);
// Stacks and lists mapped into the kernel (checks).
unsigned mappedUserStackCount();
// The process-id vector of stack-list users (under the process mutex).
bool registerStackListProcess(task_t process, uint32_t *count);
uint32_t stackListProcessCount();
void lockProcessMutex();
void unlockProcessMutex();
// The shared-heap mutex (package start); emptying every registry (end).
int32_t startSharedRegistries();
void endSharedRegistries();
}  // namespace pimmk
