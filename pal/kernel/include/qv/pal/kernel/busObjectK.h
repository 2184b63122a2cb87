// Kernel bus objects: the working bus object tBus with its address spaces,
// attributes, memory operations and resource reservations, its variant for
// devices reached only through plain device accessors, the forwarding handle
// that stands in front of the bus objects of removable devices, the factory
// and the entries of demotion and of user processes.
#pragma once

#include <stdint.h>

#include <atomic>
#include <shared_mutex>

#include "qv/pal/palBus.h"
#include "qv/pal/palBusManager.h"

class tBusFlavor;
class iBusAccessor;
class tBusInterruptLine;
class tDMAChannelShell;

// Who holds a DMA request line or a controller channel: the bus object it
// names, none while free. A shared controller channel's marker is filed as
// ('dmac', channel number), so every bus object of the controller finds it.
class tBusDMARequestOwner : public tBusRegisteredBaseClass {
 public:
  iBus *owner = nullptr;
};
class tBusDMAChannelOwner : public tBusRegisteredBaseClass {
 public:
  iBus *owner = nullptr;
};

// A DMA request line of the device: the channel made for it (kept after
// relinquishing and reused with the same controller channel) and, while two
// channels are combined, the combined channel in both members' records.
struct tBusDMARequestLine {
  uint32_t number;
  uint32_t channelIndex;  // the channel record the line was last paired with
  tBusDMARequestOwner *owner;
  iDMAChannel *cached;
  iDMAChannel *combined;
};

// A controller channel the device may use.
struct tBusDMAChannelRecord {
  uint32_t number;
  tBusDMAChannelOwner *owner;
};

// An address space of a bus object: the accessor it goes through (not
// owned), its bounds [base, end) and the sticky status of its accesses.
struct tBusAddressSpace {
  uint32_t token;
  iBusAccessor *accessor;
  uint64_t base;
  uint64_t end;
  int32_t status;
};

// A window handed out by a bus object; holders see the mapped address in the
// first word. Genuine while self points at the record.
struct tBusWindowReservation {
  uint64_t address;
  tBusWindowReservation *self;
  unsigned long *mapping;
  // The bus's list of the reservations it handed out.
  tBusWindowReservation *next;
};

// The working bus object of one device.
class tBus : public tBusShell {
 public:
  // Builds the bus for a device handle (0: no device); a failure leaves its
  // status in *status and a partly built object the caller destroys.
  tBus(uint32_t deviceHandle, int32_t *status);
  ~tBus() override;

  // From the bus heap.
  static void *operator new(size_t size) noexcept;
  static void operator delete(void *p) noexcept;

  void destroyAddressSpace(unsigned int &token) override;
  void flush(int32_t *status) override;
  void get(unsigned int key, unsigned char *data, unsigned int &size, int32_t *status) override;
  void readAndWrite(tBusSequence *sequence, int32_t *status) override;
  void relinquishDMAResources(iDMAChannel *&channel, int32_t *status) override;
  void relinquishInterruptResources(void *&handle, int32_t *status) override;
  void relinquishWindowResources(unsigned long *&window, int32_t *status) override;
  void runAtomicOperation(iBusAtomicOperation &operation, int32_t *status) override;
  void write(unsigned int word1, unsigned int word2, unsigned int word3, unsigned int word4, unsigned int word5,
             unsigned int word6, void *data) override;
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
  uint32_t get(tBusAttribute32Bit key, int32_t *status) override;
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
  uint32_t getMasterObject() override;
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
  _tDemotionData _prepareForDemotion() override;
  unsigned long *_reserveWindowResources(unsigned int toProcess, unsigned int kernelOnly, tBusWindowType type,
                                         unsigned int window, unsigned long offset, unsigned long length,
                                         int32_t *status) override;

  // Gate entries of user processes: resources under per-process tokens.
  uint32_t reserveDMAResourcesFromUser(int32_t *status);
  uint32_t reserveDMAResourcesFromUser(unsigned int requestLine, unsigned int channel, int32_t *status);
  uint32_t reserveDMAResourcesFromUser(unsigned int requestLine1, unsigned int channel1, unsigned int requestLine2,
                                       unsigned int channel2, unsigned int mode, int32_t *status);
  void relinquishDMAResourcesFromUser(unsigned int token, int32_t *status);
  void reserveWindowResourcesFromUser(unsigned int toProcess, unsigned int kernelOnly, tBusWindowType type,
                                      unsigned int window, unsigned long offset, unsigned long length,
                                      unsigned long &address, unsigned int &token, int32_t *status);
  void relinquishWindowResourcesFromUser(unsigned int token, int32_t *status);

  tBusFlavor *_getBusFlavor() { return flavor_; }
  // The accessor of a space type (2 configuration, 3 memory, 4 I/O), or null.
  iBusAccessor *_getAccessor(tBusWindowType type);
  uint32_t _getInterruptLineCount() const { return interruptLineCount_; }
  void _setHolder(tBusShell *holder) { holder_ = holder; }

 protected:
  // The space of a token (0: the default space); null when unknown.
  tBusAddressSpace *space(unsigned int token);
  // The space of an access of width bytes at offset, or null when the token
  // is unknown or the access does not lie wholly inside the space (the
  // space then holds -50007). address receives the access's address.
  tBusAddressSpace *reach(unsigned int token, uint64_t offset, unsigned width, uint64_t &address);
  // Gives back the windows still handed out (their holders keep pointers
  // that a shell only clears).
  void releaseReservations();
  // The common interrupt reservation (line is 1-based).
  void *reserveInterrupt(unsigned int line, unsigned int priority, iBusInterruptResolver *primary,
                         iBusInterruptResolver *secondary, unsigned int owned, int32_t *status);

  // The object registered for the device (this bus or its forwarder): the
  // per-process records of user resources are kept under it.
  tBusShell *holder_ = this;
  uint32_t masterHandle_ = 0;
  tBusManager *busManager_ = nullptr;
  std::atomic<uint32_t> tearingDown_{0};
  tLock *lock_ = nullptr;
  tBusFlavor *flavor_ = nullptr;
  iBusAccessor *configAccessor_ = nullptr;
  iBusAccessor *ioAccessor_ = nullptr;
  iBusAccessor *memoryAccessor_ = nullptr;
  tBusAddressSpace defaultSpace_ = {};
  tSSTokenManager<tBusAddressSpace *> *spaces_ = nullptr;
  // Accesses share the table; creating and destroying spaces take it alone.
  std::shared_mutex spacesGuard_;
  uint32_t interruptLineCount_ = 0;
  tBusInterruptLine **interruptLines_ = nullptr;
  // Windows handed out and not given back (under the bus-manager lock).
  tBusWindowReservation *reservations_ = nullptr;
  // The device's DMA request lines and controller channels (both under the
  // bus-manager lock and the bus lock).
  uint32_t dmaRequestLineCount_ = 0;
  tBusDMARequestLine *dmaRequestLines_ = nullptr;
  uint32_t dmaChannelCount_ = 0;
  tBusDMAChannelRecord *dmaChannels_ = nullptr;
  // Room for the shells of the channels handed out, made with the request
  // lines (a channel handed out holds at least one line), so that a
  // demotion never lacks it.
  tDMAChannelShell **dmaShellRoom_ = nullptr;

 private:
  // Builds the request-line and channel records; false with -50352.
  bool makeDMARecords(int32_t *status);
  // Relinquishes every channel, destroys the cached ones and gives the
  // markers back (destruction).
  void releaseDMARecords();
  // Whether the device is still in the device tree.
  bool devicePresent();
  // The single reservation of (line, channel): null when it cannot be had.
  iDMAChannel *reserveSingle(unsigned int requestLine, unsigned int channel);
  // A definite channel, or with kBusDMAAnyChannel the first free one.
  iDMAChannel *reserveOnLine(unsigned int requestLine, unsigned int channel);
  // Resets a single channel, calls its _release hook and frees its line
  // and channel (the channel stays cached in the record).
  void relinquishSingle(tBusDMARequestLine &line);
};

// A bus object of a device reached only through the plain device accessors
// (serial, VXI, 'tavo' and pure USB devices): 8-32-bit accesses, 64-bit ones
// as one 32-bit access, no memory mapping.
class tBusDeviceAccess : public tBus {
 public:
  tBusDeviceAccess(uint32_t deviceHandle, int32_t *status) : tBus(deviceHandle, status) {}
  ~tBusDeviceAccess() override;

  // The 32-bit offset forms are tBus's, which reach the 64-bit ones below.
  using tBus::read16;
  using tBus::read32;
  using tBus::read8;
  using tBus::write16;
  using tBus::write32;
  using tBus::write8;
  void write8(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) override;
  void write16(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) override;
  void write32(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) override;
  void write64(unsigned int space, unsigned long offset, unsigned long value, tBusTransferMode mode) override;
  uint8_t read8(unsigned int space, unsigned long offset, tBusTransferMode mode) override;
  uint16_t read16(unsigned int space, unsigned long offset, tBusTransferMode mode) override;
  uint32_t read32(unsigned int space, unsigned long offset, tBusTransferMode mode) override;
  uint64_t read64(unsigned int space, unsigned long offset, tBusTransferMode mode) override;
  void copyMemory(const tBusMemoryReference *source, unsigned long sourceOffset, const tBusMemoryReference *destination,
                  unsigned long destinationOffset, const unsigned int *sizes, unsigned int count,
                  int32_t *status) override;
  void translateAddress(const tBusMemoryReference *reference, unsigned long offset, unsigned long length,
                        unsigned int &count, tBusMemoryTranslation *translation, int32_t *status) override;
  void unmapMemory(tBusMemoryReference *&reference, int32_t *status) override;
  tBusMemoryReference *mapMemory(unsigned int toProcess, unsigned int kernelOnly,
                                 const tSSVector<tDevAddress> &addresses, int32_t *status) override;

 private:
  void finish(tBusAddressSpace *space);
};

// The handle in front of a removable device's bus object: forwards every
// call to it while the device is present, counting the calls in flight, and
// becomes its embedded shell when the device goes.
class tBusForwarder : public tBusShell {
 public:
  // Takes over the bus's only reference.
  explicit tBusForwarder(tBus *bus);
  ~tBusForwarder() override;

  static void *operator new(size_t size) noexcept;
  static void operator delete(void *p) noexcept;

  void destroyAddressSpace(unsigned int &token) override;
  void flush(int32_t *status) override;
  void get(unsigned int key, unsigned char *data, unsigned int &size, int32_t *status) override;
  void readAndWrite(tBusSequence *sequence, int32_t *status) override;
  void relinquishDMAResources(iDMAChannel *&channel, int32_t *status) override;
  void relinquishInterruptResources(void *&handle, int32_t *status) override;
  void relinquishWindowResources(unsigned long *&window, int32_t *status) override;
  void runAtomicOperation(iBusAtomicOperation &operation, int32_t *status) override;
  void write(unsigned int word1, unsigned int word2, unsigned int word3, unsigned int word4, unsigned int word5,
             unsigned int word6, void *data) override;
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
  uint32_t get(tBusAttribute32Bit key, int32_t *status) override;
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
  uint32_t getMasterObject() override;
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
  _tDemotionData _prepareForDemotion() override;
  unsigned long *_reserveWindowResources(unsigned int toProcess, unsigned int kernelOnly, tBusWindowType type,
                                         unsigned int window, unsigned long offset, unsigned long length,
                                         int32_t *status) override;

  // The user entries of tBus, forwarded like the operations (a demoted
  // forwarder answers -50300 and no token).
  uint32_t reserveDMAResourcesFromUser(int32_t *status);
  uint32_t reserveDMAResourcesFromUser(unsigned int requestLine, unsigned int channel, int32_t *status);
  uint32_t reserveDMAResourcesFromUser(unsigned int requestLine1, unsigned int channel1, unsigned int requestLine2,
                                       unsigned int channel2, unsigned int mode, int32_t *status);
  void relinquishDMAResourcesFromUser(unsigned int token, int32_t *status);
  void reserveWindowResourcesFromUser(unsigned int toProcess, unsigned int kernelOnly, tBusWindowType type,
                                      unsigned int window, unsigned long offset, unsigned long length,
                                      unsigned long &address, unsigned int &token, int32_t *status);
  void relinquishWindowResourcesFromUser(unsigned int token, int32_t *status);

  // The bus it forwards to while the device is present (null afterwards);
  // the gate's user entries reach the tBus through it.
  tBus *_getRealBus() const { return real_.load(); }
  // Whether it forwards no longer.
  bool _isDemoted() const { return target_.load() != real_.load() || !real_.load(); }

 private:
  template <class F>
  auto forward(F f);
  // Drops the real bus once no call runs on it any more.
  void completeDemotion();

  std::atomic<tBus *> real_;
  std::atomic<tBusShell *> target_;
  tBusShell shell_;
  std::atomic<uint32_t> inFlight_{0};
  // Set when demotion gave up waiting: the last call out completes it.
  std::atomic<uint32_t> completionOwed_{0};
};

// The bus object of a device handle, made on first demand and shared by
// reference count; the caller owns one reference (busDeleteBusObject).
QV_EXPORT iBus *busNewBusObject(uint32_t deviceHandle);
QV_EXPORT iBus *busNewBusObject(uint32_t deviceHandle, int32_t *status);
// The factory; flags are accepted and not used.
QV_EXPORT iBus *_busNewBusObject(uint32_t deviceHandle, int32_t *status, uint32_t flags);
// Turns the bus object of a removed device into a shell in place. While
// gate calls run on it, later calls meet a removed shell, the device is
// held for the calls, and the last call out completes the demotion
// (busCompleteOwedDemotion, under the bus-manager lock). That answers the
// device held, which the caller lets go after the lock (busLetGoOfDevice):
// a device is destroyed only after the last call that reached it has left.
QV_EXPORT void busDemoteBusObject(uint32_t deviceHandle);
iDevice *busCompleteOwedDemotion(tBusShell *bus);
void busLetGoOfDevice(iDevice *device);
// Gate bus methods 0 and 1: a user process's reference and user count.
// Returns the bus handle (0 on failure).
uint32_t busNewBusObjectFromUser(uint32_t deviceHandle, int32_t *status, uint32_t &userFlags);
void busDeleteKernelBusObjectFromUser(uint32_t deviceHandle);

// Gate bus methods 29-34 on the object registered under a bus handle,
// whichever it is: a tBus, a tBusForwarder (the call counts as in flight) or
// a shell (-50300, outputs 0).
uint32_t busReserveDMAResourcesFromUser(tBusShell *bus, int32_t *status);
uint32_t busReserveDMAResourcesFromUser(tBusShell *bus, unsigned int requestLine, unsigned int channel,
                                        int32_t *status);
uint32_t busReserveDMAResourcesFromUser(tBusShell *bus, unsigned int requestLine1, unsigned int channel1,
                                        unsigned int requestLine2, unsigned int channel2, unsigned int mode,
                                        int32_t *status);
void busRelinquishDMAResourcesFromUser(tBusShell *bus, unsigned int token, int32_t *status);
void busReserveWindowResourcesFromUser(tBusShell *bus, unsigned int toProcess, unsigned int kernelOnly,
                                       tBusWindowType type, unsigned int window, unsigned long offset,
                                       unsigned long length, unsigned long &address, unsigned int &token,
                                       int32_t *status);
void busRelinquishWindowResourcesFromUser(tBusShell *bus, unsigned int token, int32_t *status);
