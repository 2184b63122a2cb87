// Memory and logging of the device model's shared sources; each build
// supplies these (pal/user/src/user/palBusPosix.cpp, pal/kernel/src/bus).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qv/pal/palMem.h"  // the kPimm allocation flags

class tPIMMheap;
class tBusManager;
class iDevice;
class iDeviceTree;
struct tDevObserverSpecification;
namespace nQVPAL170::nDeviceEvents {
class iDeviceObserverVisitor;
}

namespace paldev {

// Flags with which arrays, soups and their entries grow on the bus heap
// (0 in the user build, page-locked in the kernel).
extern const uint32_t kGrowFlags;
// Flags of the bus manager object itself (kPimmZeroFill in the user build;
// also kPimmPageLocked and kPimmManagerOwn in the kernel).
extern const uint32_t kManagerFlags;
// The kernel-only argument with which mapMemory asks a bus for a window
// (1 in the kernel, 0 in the user build).
extern const uint32_t kMapKernelOnly;
// Module name of the build's log lines ("paluser", "palkern").
extern const char *const kLogModule;

// The bus heap: a private local heap (user: 8192 bytes, flags 0; kernel:
// 0x8000 bytes, kPimmManagerOwn and kPimmPageLocked).
tPIMMheap *createBusHeap(int32_t *status);
int32_t destroyBusHeap(tPIMMheap *heap);

// Allocation from a heap (null heap: the general allocator), zeroed with
// kPimmZeroFill; null and the status -50352 when memory is short. Every block,
// from a heap or not, goes back through release.
void *allocate(tPIMMheap *heap, size_t size, uint32_t flags, int32_t *status);
void release(void *pointer);
// The low 32 bits of an address: the sub-key under which a soup keeps an
// object.
inline uint32_t low32(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// The global bus manager (busLoad and busUnload of the build set it).
extern tBusManager *gBusManager;
// Stops and deletes the global bus manager; -50101 when none runs.
int32_t unloadBusManager();
// Called when the device tree is asked for and no bus manager runs: the
// user library starts one then (so that only a process that uses the tree
// reaches the kernel host); the kernel's runs from its load and starts none.
void startOnFirstUse();
// The user library's process end: stops a bus manager started that way.
int32_t stopStartedOnFirstUse(void *);

// Device events: the device of a handle (mementos rebuilt from their
// serialised form), whether a specification's device pattern matches an
// event's device, and the delivery of one event to one observer.
iDevice *deviceOfHandle(uint32_t handle);
uint32_t matchesDevicePattern(const tDevObserverSpecification *spec, iDevice *device);
void deliver(nQVPAL170::nDeviceEvents::iDeviceObserverVisitor *visitor, const tDevObserverSpecification *spec,
             int32_t *status);
// Completes every observer notification the calling process still owes on
// the tree (the user build's tree owes none).
void completeObserverNotifications(iDeviceTree *tree);

}  // namespace paldev
