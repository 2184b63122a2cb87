// What the bus-object sources share: the bus-manager lock holder, and the
// few places where they meet the accessors, flavors and interrupt lines.
#pragma once

#include <stdint.h>

#include "qv/pal/kernel/busAccessorK.h"
#include "qv/pal/kernel/busFlavorK.h"
#include "qv/pal/kernel/busInterruptK.h"
#include "qv/pal/kernel/busObjectK.h"

#include "busCommonPrivK.h"

namespace kbus {

// An accessor's own status word.
inline int32_t &accessorStatus(iBusAccessor *accessor) { return accessor->accessorStatus; }
// The plain pointer-addressed face of an accessor.
inline iDeviceAccessor *device(iBusAccessor *accessor) { return accessor; }
template <class T>
inline const T *pointer(uint64_t address) {
  return reinterpret_cast<const T *>(static_cast<uintptr_t>(address));
}

// The memory-space accessor of the bus object a reference names (none for a
// reference of no bus object).
inline iBusAccessor *memoryAccessorOf(const tBusMemoryReference *reference) {
  if (!reference || !reference->bus) return nullptr;
  tBusShell *bus = reference->bus;
  if (auto *forwarder = dynamic_cast<tBusForwarder *>(bus)) bus = forwarder->_getRealBus();
  auto *real = dynamic_cast<tBus *>(bus);
  return real ? real->_getAccessor(kBusWindowMemory) : nullptr;
}

inline void releaseGroup(tInterruptGroup *group) { tBusRegisteredBaseClass::destroy(group); }
inline uint32_t lineIndex(const tInterruptGroup::tISRData *entry) { return entry->lineIndex; }

// Window mappings of the flavor, handed around as opaque words.
inline unsigned long *mapWindow(tBusFlavor *flavor, unsigned int toProcess, unsigned int kernelOnly,
                                tBusWindowType type, unsigned int number, uint64_t offset, uint64_t length,
                                int32_t *status) {
  return reinterpret_cast<unsigned long *>(
      flavor->mapWindow(1, toProcess, kernelOnly, type, number, offset, length, status));
}
inline void unmapWindow(tBusFlavor *flavor, unsigned long *&mapping, int32_t *status) {
  flavor->unmapWindow(mapping, status);
}
inline uint64_t mappedAddress(const unsigned long *mapping) {
  return reinterpret_cast<const tBusWindowMapping *>(mapping)->address;
}

// Makes sure the calling process counts as a user of the registered bus
// object before it keeps resources of it under tokens: its record then holds
// a reference, so the record never outlives the object. False on failure.
bool holdForProcess(tBusManager *m, tBusShell *holder, int32_t *status);
// Registers a reserved channel for the calling process; relinquishes it and
// answers 0 on failure.
uint32_t registerChannel(tBusManager *m, tBus *bus, tBusShell *holder, iDMAChannel *channel, int32_t *status);
// Destroys the DMA-channel shells a demotion left in a shell and frees
// their array.
void destroyChannelShells(tBusShell *bus);

}  // namespace kbus
