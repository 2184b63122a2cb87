// The user library's bus objects: tBus keeps the kernel bus object's handle
// and turns each operation into one call of gate interface 7
// (palBusGate.cpp); interrupts, atomic operations and memory mapping are not
// for user processes and are answered here (palBusUser.cpp). DMA channels
// and mapped windows are handed out as small records the caller owns until
// it relinquishes them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qv/pal/palBus.h"
#include "qv/pal/palDMA.h"

// A reserved DMA channel of this process: only its token. Control and the
// typed attributes are calls of gate interface 8 (palDMAGate.cpp); the
// untyped attributes and observers are not offered to user processes
// (-50256).
class QV_EXPORT tDMAChannel : public iDMAChannel {
 public:
  tDMAChannel(unsigned int token, int32_t *status);
  ~tDMAChannel() override;
  uint32_t getMasterObject() override { return token_; }
  static void operator delete(void *p) noexcept;

  void control(tDMAControl code, int32_t *status) override;
  tDMAAttrVal get(tDMAAttr key, int32_t *status) override;
  uint32_t get(tDMAU32Attr key, int32_t *status) override;
  unsigned long get(tDMAU64Attr key, int32_t *status) override;
  tPIMMtemplateBlockReference<char> get(tDMABlockRefAttr key, int32_t *status) override;
  void *get(unsigned int key, int32_t *status) override;
  void set(tDMAAttr key, const tDMAAttrVal &value, int32_t *status) override;
  void set(tDMAU32Attr key, const unsigned int &value, int32_t *status) override;
  void set(tDMAU64Attr key, const unsigned long &value, int32_t *status) override;
  void set(tDMABlockRefAttr key, const tPIMMtemplateBlockReference<char> &value, int32_t *status) override;
  void set(unsigned int key, void *const &value, int32_t *status) override;
  void addObserver(const tDMAObserverSpecification &registration, int32_t *status) override;
  void removeObserver(const tDMAObserverSpecification &registration, int32_t *status) override;

 private:
  uint32_t token_;
};

// Intermediate buffers are not offered to user processes: -50256.
QV_EXPORT void setIntermediate(iDMAChannel *channel, unsigned int key, void *value, int32_t *status);

// A window mapped into this process: the caller holds a pointer to address;
// self marks a record this library made.
struct tBusWindowRecord {
  unsigned long address;
  tBusWindowRecord *self;
  uint32_t token;
};

class QV_EXPORT tBus : public tBusShell {
 public:
  tBus(unsigned int deviceHandle, unsigned int allocationFlags, uint32_t kernelHandle);
  ~tBus() override;
  static void operator delete(void *p) noexcept;

  void destroyAddressSpace(unsigned int &space) override;
  void flush(int32_t *status) override;
  void get(unsigned int key, unsigned char *data, unsigned int &size, int32_t *status) override;
  void readAndWrite(tBusSequence *sequence, int32_t *status) override;
  void relinquishDMAResources(iDMAChannel *&channel, int32_t *status) override;
  void relinquishInterruptResources(void *&handle, int32_t *status) override;
  void relinquishWindowResources(unsigned long *&window, int32_t *status) override;
  void runAtomicOperation(iBusAtomicOperation &operation, int32_t *status) override;
  void write8(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode mode) override;
  void write8(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) override;
  void write16(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode mode) override;
  void write16(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) override;
  void write32(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode mode) override;
  void write32(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) override;
  void write64(unsigned int space, unsigned long offset, unsigned long value, tBusTransferMode mode) override;
  uint8_t read8(unsigned int space, unsigned int offset, tBusTransferMode mode) override;
  uint8_t read8(unsigned int space, unsigned long offset, tBusTransferMode mode) override;
  uint16_t read16(unsigned int space, unsigned int offset, tBusTransferMode mode) override;
  uint16_t read16(unsigned int space, unsigned long offset, tBusTransferMode mode) override;
  using tBusShell::get;
  uint32_t get(tBusAttribute32Bit key, unsigned int index, int32_t *status) override;
  uint32_t read(unsigned int word1, unsigned int word2, unsigned int word3, unsigned int word4,
                unsigned int word5) override;
  uint32_t read32(unsigned int space, unsigned int offset, tBusTransferMode mode) override;
  uint32_t read32(unsigned int space, unsigned long offset, tBusTransferMode mode) override;
  uint64_t get(tBusAttribute64Bit key, tBusWindowType type, unsigned int index, int32_t *status) override;
  uint64_t read64(unsigned int space, unsigned long offset, tBusTransferMode mode) override;
  int32_t getAndClearStatus(unsigned int space) override;
  uint32_t get(tBusAttributeEnumerated key, unsigned int index, int32_t *status) override;
  unsigned int createAddressSpace(tBusWindowType type, unsigned int window, unsigned int offset,
                                  int32_t *status) override;
  unsigned int createAddressSpace(tBusWindowType type, unsigned int window, unsigned long offset,
                                  int32_t *status) override;
  unsigned long *reserveWindowResources(tBusWindowType type, unsigned int window, unsigned long offset,
                                        unsigned long length, int32_t *status) override;
  void *reserveInterruptResources(unsigned int priority, unsigned int line, iBusInterruptResolver &primary,
                                  int32_t *status) override;
  void *reserveInterruptResources(unsigned int priority, unsigned int line, iBusInterruptResolver &primary,
                                  iBusInterruptResolver &secondary, int32_t *status) override;
  iDMAChannel *reserveDMAResources(int32_t *status) override;
  iDMAChannel *reserveDMAResources(unsigned int requestLine, unsigned int channel, int32_t *status) override;
  iDMAChannel *reserveDMAResources(unsigned int requestLine1, unsigned int channel1, unsigned int requestLine2,
                                   unsigned int channel2, unsigned int mode, int32_t *status) override;
  uint32_t getMasterObject() override { return kernelHandle; }
  void _get(unsigned int key, unsigned int &size, void *data, int32_t *status) override;
  void _set(unsigned int key, unsigned int size, void *data, int32_t *status) override;

  void copyMemory(const tBusMemoryReference *source, unsigned long sourceOffset, const tBusMemoryReference *destination,
                  unsigned long destinationOffset, const unsigned int *sizes, unsigned int count,
                  int32_t *status) override;
  void translateAddress(const tBusMemoryReference *reference, unsigned long offset, unsigned long length,
                        unsigned int &count, tBusMemoryTranslation *translation, int32_t *status) override;
  void unmapMemory(tBusMemoryReference *&reference, int32_t *status) override;
  tBusMemoryReference *mapMemory(unsigned int toProcess, unsigned int kernelOnly,
                                 const tSSVector<tDevAddress> &addresses, int32_t *status) override;
  void *reserveInterruptResources(unsigned int priority, unsigned int line, tBusInterruptStatusCode (*primary)(void *),
                                  void *primaryContext, tBusInterruptStatusCode (*secondary)(void *),
                                  void *secondaryContext, int32_t *status) override;
  unsigned long *_reserveWindowResources(unsigned int toProcess, unsigned int kernelOnly, tBusWindowType type,
                                         unsigned int window, unsigned long offset, unsigned long length,
                                         int32_t *status) override;

  // Gate methods 7.29-7.34: the kernel's reservations for this process.
  uint32_t reserveDMAResourcesFromUser(int32_t *status);
  uint32_t reserveDMAResourcesFromUser(unsigned int requestLine, unsigned int channel, int32_t *status);
  uint32_t reserveDMAResourcesFromUser(unsigned int requestLine1, unsigned int channel1, unsigned int requestLine2,
                                       unsigned int channel2, unsigned int mode, int32_t *status);
  void reserveWindowResourcesFromUser(unsigned int toProcess, unsigned int kernelOnly, tBusWindowType type,
                                      unsigned int window, unsigned long offset, unsigned long length,
                                      unsigned long &address, unsigned int &token, int32_t *status);
  void relinquishDMAResourcesFromUser(unsigned int token, int32_t *status);
  void relinquishWindowResourcesFromUser(unsigned int token, int32_t *status);

  // The flags given to the factory (non-zero for objects made for C callers).
  uint32_t allocationFlags;
  // The kernel bus object's handle (gate method 7.0).
  uint32_t kernelHandle;

 private:
  iDMAChannel *channelFor(uint32_t token, int32_t *status);
};

// Gate methods 7.0 and 7.1: the kernel's bus object of a device for this
// process, and its release. userFlags travels to the kernel and keeps its
// value.
QV_EXPORT uint32_t busNewBusObjectFromUser(uint32_t deviceHandle, int32_t *status, uint32_t &userFlags);
QV_EXPORT void busDeleteKernelBusObjectFromUser(uint32_t kernelHandle);

// The factory: the device's bus object for this process, or null. flags
// non-zero marks an object made for C callers (allocated from the manager's
// own heaps).
QV_EXPORT tBus *_busNewBusObject(unsigned int deviceHandle, int32_t *status, unsigned int flags);
QV_EXPORT tBus *busNewBusObject(unsigned int deviceHandle);
QV_EXPORT tBus *busNewBusObject(unsigned int deviceHandle, int32_t *status);

// Test seam: where bus objects, DMA channels and window records take their
// memory (flags as the layer's operator new takes them); null restores the
// layer's operator new.
typedef void *(*tBusUserAllocator)(size_t size, uint32_t flags);
QV_EXPORT void busUserSetAllocator(tBusUserAllocator allocate);
