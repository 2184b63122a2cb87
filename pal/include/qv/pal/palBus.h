// The bus-object interface both builds share: iBus with its operations in
// slot order, the inert base tBusShell that every bus object derives from
// (and that a kernel bus object of a removed device becomes), and the types
// its operations take. The user build's tBus turns the operations into gate
// calls; the kernel build's bus objects run them on the device.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"
#include "qv/pal/palDevice.h"

class iDMAChannel;
class tDMAChannelShell;
class tBusShell;
// Window types: 1 by absolute number, 2 configuration, 3 memory, 4 I/O.
enum tBusWindowType : uint32_t {
  kBusWindowAbsolute = 1,
  kBusWindowConfiguration = 2,
  kBusWindowMemory = 3,
  kBusWindowIO = 4,
};
// Bit 31 of a window type asks for a mapping into the process whatever the
// kernel-only selector says; bits 30 and 31 are flags, the rest the type.
constexpr uint32_t kBusWindowForProcess = 0x80000000u, kBusWindowTypeMask = 0x3FFFFFFFu;

// Attribute keys of the three kinds; distinct types so that the get
// overloads stay apart.
enum tBusAttribute32Bit : uint32_t {
  // Of the device, or with an index of its ancestor that many levels up.
  kBusU32AttrBusNumber = 0,
  kBusU32AttrSocket = 1,
  kBusU32AttrFunction = 2,
  kBusU32AttrRevision = 3,
  kBusU32AttrSerialLow = 4,
  // Per signal kind: the count, the 1-based position of the signal whose
  // number is the index, the number of the signal at position index.
  kBusU32AttrInterruptCount = 5,
  kBusU32AttrInterruptPosition = 6,
  kBusU32AttrInterruptNumber = 7,
  kBusU32AttrDMAChannelCount = 8,
  kBusU32AttrDMAChannelPosition = 9,
  kBusU32AttrDMAChannelNumber = 10,
  kBusU32AttrDMARequestCount = 11,
  kBusU32AttrDMARequestPosition = 12,
  kBusU32AttrDMARequestNumber = 13,
  kBusU32AttrDeviceHandle = 14,
  kBusU32AttrVXIOffset = 0x76000000,  // of the first VXI address range
  kBusU32AttrVXISpace = 0x76000001,
  kBusU32AttrFirmwareSize = 0x76000002,  // PCI boards only
};
// Of a window (type and number), or of an address space (by its token).
enum tBusAttribute64Bit : uint32_t {
  kBusU64AttrWindowPhysical = 0,
  kBusU64AttrWindowKernel = 1,
  kBusU64AttrWindowProcess = 2,  // maps the window into the caller
  kBusU64AttrWindowLength = 3,
  kBusU64AttrSpaceBase = 4,
  kBusU64AttrSpaceLength = 5,
};
enum tBusAttributeEnumerated : uint32_t {
  kBusEnumAttrBusType = 0,
};

// An access hint passed with every register access (0x80000000 reads,
// 0x40000000 or 0 writes, 0xC0000000 both); no accessor interprets it.
typedef uint32_t tBusTransferMode;
constexpr tBusTransferMode kBusModeRead = 0x80000000u, kBusModeWrite = 0x40000000u, kBusModeReadWrite = 0xC0000000u;

// What a resolver answers: 0 not this device's, 1 claimed (flush and post
// the secondary), anything else claimed and completely handled.
typedef uint32_t tBusInterruptStatusCode;

class QV_EXPORT iBusInterruptResolver {
 public:
  virtual ~iBusInterruptResolver();
  virtual tBusInterruptStatusCode resolve() = 0;
};

class QV_EXPORT iBusAtomicOperation {
 public:
  virtual ~iBusAtomicOperation();
  virtual int32_t operateAtomically() = 0;
};

// A bus transaction: 32 bytes, carried on the gate as it lies in memory.
// Bits 8-10 of flags are the kind (1, 2: block transfers whose data lie in
// the caller's buffer at data), bits 0-2 the element width (0 8-bit, 1
// 16-bit, 2 32-bit).
struct tBusTransaction {
  uint32_t flags;
  uint32_t transactionWord1;
  uint32_t transactionWord2;
  uint32_t transactionWord3;
  uint64_t data;
  uint64_t data2;
};
static_assert(sizeof(tBusTransaction) == 32, "tBusTransaction travels as 32 bytes");

// A sequence of transactions; blockLength is the element count of every
// block transaction's buffer.
struct tBusSequence {
  uint32_t blockLength;
  uint32_t sequenceWord1;
  uint32_t transactionCount;
  uint32_t sequenceWord3;
  tBusTransaction *transactions;
};

// A window of device memory a bus object has mapped: valid while self
// points at the record itself; bus names the bus object that made it.
struct tBusMemoryReference {
  void *reserved;
  tBusMemoryReference *self;
  tBusShell *bus;
  uint32_t mappable;
  uint64_t kernelAddress;
  void *kernelMapping;
  uint64_t processAddress;
  void *processMapping;
};
inline bool busReferenceValid(const tBusMemoryReference *r) { return r && r->self == r; }

// Where a mapped range lies: its start in the mapping's view and length,
// then as many physical segments as the caller made room for.
struct tBusMemoryTranslation {
  struct tSegment {
    uint64_t physical;
    uint32_t length;
  };
  uint64_t address;
  uint32_t length;
  tSegment segments[1];
};

// Contract common to every slot of iBus:
//  - The user build's bus object turns each slot into one gate call on the
//    bus interface and waits for palkernd's reply; it holds no lock of its
//    own. The kernel build's bus object (one per device handle, shared by
//    every holder and counted) runs the slot on the device through its
//    flavor.
//  - Any number of threads may call one bus object at once. Locks, always
//    in this order: the device tree's tree lock, the bus-manager lock (the
//    bus manager's re-entrant internal lock, which the tree also takes as
//    its handle lock), the object's bus lock, a device's attribute lock.
//    The bus-manager and bus locks are re-entrant for their holder.
//  - Status rule: a status already holding an error returns at once with
//    the neutral value (0, null); a new error replaces a status holding no
//    error; a warning is stored only into a status of 0. A null status means
//    a private one.
//  - A removed device's bus object is demoted in place to a tBusShell: every
//    later slot answers -50300 (register reads 0), relinquish slots clear
//    the caller's pointer. A gate call running on the object keeps it
//    whole; the demotion waits for the last one.
//  - The object is dropped only through busDeleteBusObject (or the device's
//    deleteBusObject), never deleted by a caller.
//
// Per slot (L: locks taken):
//  read8..read64 /      share the object's table of address spaces (a
//  write8..write64      reader lock that only creating or destroying a
//                       space excludes); no wait beyond the device access.
//                       space is a token of createAddressSpace; unsigned int
//                       and unsigned long offsets reach the same space. No
//                       status: an access error is kept per space.
//  getAndClearStatus    the space's kept access status, cleared (-50017 for
//                       an unknown space).
//  read / write /       raw forms, words no flavor gives a meaning: the
//  readAndWrite         kernel build answers 0 and does nothing;
//                       readAndWrite reports -50200.
//  createAddressSpace / L: the bus lock, and the space table alone. Tokens
//  destroyAddressSpace  are per bus object; destroy sets the caller's token
//                       to 0 in every case.
//  get (32-bit, 64-bit, answered by the flavor (window base, size and type
//  enumerated keys)     by window type and index); no lock of the object.
//  get (key, data,      firmware data. L: the bus lock.
//  size)
//  _get / _set          keyed data of the flavor; no lock of the object.
//  flush                the flavor's posted-write flush; no lock.
//  runAtomicOperation   runs the operation with the device's interrupts held
//                       off (through the first interrupt line), or under the
//                       bus lock on a bus without interrupt lines; the
//                       operation must neither block nor reserve. Merges its
//                       status.
//  reserve- /           L: the bus-manager lock, then the bus lock. The
//  relinquishInterrupt- primary resolver runs in interrupt context and must
//  Resources            not block; the secondary runs later in the driver's
//                       work loop. Relinquishing a null handle does nothing.
//  reserve- /           L: the bus-manager lock, then the bus lock (taken
//  relinquishDMA-       again inside); a reserved channel is reset as an
//  Resources            atomic operation, and the device must still be in
//                       the tree. Three forms: the first free channel on
//                       any request line; a request line and a channel
//                       (kBusDMAAnyChannel: the first free one on that
//                       line; kBusDMAAnyLine with kBusDMAAnyChannel: the
//                       first form); two such pairs combined into one
//                       channel, where mode kBusDMAPairAcceptOne settles
//                       for the one pair reserved (warning +50101) when
//                       both cannot be had. Lines and channels go by the
//                       device's numbers. Relinquish clears the caller's
//                       pointer; a channel this bus did not hand out is an
//                       error and the pointer is kept.
//  reserve- /           L: the bus-manager lock alone, let go while the
//  relinquishWindow-    process answers a mapping into or out of it, so
//  Resources            other callers run meanwhile; a caller that holds
//                       the lock already keeps it, and waits on the
//                       process with it.
//  getMasterObject      the device handle (the bus handle); no lock.
//
// The DMA reservation's wildcards and the pair form's mode that accepts one
// channel of the two.
constexpr uint32_t kBusDMAAnyLine = 0xFFFFFFFFu, kBusDMAAnyChannel = 0xFFFFFFFEu;
constexpr uint32_t kBusDMAPairAcceptOne = 1;

// The bus interface, in slot order (user and kernel classes keep it).
class QV_EXPORT iBus {
 public:
  iBus() = default;
  iBus(const iBus &) = delete;
  iBus &operator=(const iBus &) = delete;

  virtual void destroyAddressSpace(unsigned int &token) = 0;
  virtual void flush(int32_t *status) = 0;
  virtual void get(unsigned int key, unsigned char *data, unsigned int &size, int32_t *status) = 0;
  virtual void readAndWrite(tBusSequence *sequence, int32_t *status) = 0;
  virtual void relinquishDMAResources(iDMAChannel *&channel, int32_t *status) = 0;
  virtual void relinquishInterruptResources(void *&handle, int32_t *status) = 0;
  virtual void relinquishWindowResources(unsigned long *&window, int32_t *status) = 0;
  virtual void runAtomicOperation(iBusAtomicOperation &operation, int32_t *status) = 0;
  virtual void write(unsigned int word1, unsigned int word2, unsigned int word3, unsigned int word4, unsigned int word5,
                     unsigned int word6, void *data) = 0;
  virtual void write8(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode mode) = 0;
  virtual void write8(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) = 0;
  virtual void write16(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode mode) = 0;
  virtual void write16(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) = 0;
  virtual void write32(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode mode) = 0;
  virtual void write32(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) = 0;
  virtual void write64(unsigned int space, unsigned long offset, unsigned long value, tBusTransferMode mode) = 0;
  virtual uint8_t read8(unsigned int space, unsigned int offset, tBusTransferMode mode) = 0;
  virtual uint8_t read8(unsigned int space, unsigned long offset, tBusTransferMode mode) = 0;
  virtual uint16_t read16(unsigned int space, unsigned int offset, tBusTransferMode mode) = 0;
  virtual uint16_t read16(unsigned int space, unsigned long offset, tBusTransferMode mode) = 0;
  virtual uint32_t get(tBusAttribute32Bit key, int32_t *status) = 0;
  virtual uint32_t get(tBusAttribute32Bit key, unsigned int index, int32_t *status) = 0;
  virtual uint32_t read(unsigned int word1, unsigned int word2, unsigned int word3, unsigned int word4,
                        unsigned int word5) = 0;
  virtual uint32_t read32(unsigned int space, unsigned int offset, tBusTransferMode mode) = 0;
  virtual uint32_t read32(unsigned int space, unsigned long offset, tBusTransferMode mode) = 0;
  virtual uint64_t get(tBusAttribute64Bit key, tBusWindowType type, unsigned int index, int32_t *status) = 0;
  virtual uint64_t read64(unsigned int space, unsigned long offset, tBusTransferMode mode) = 0;
  virtual int32_t getAndClearStatus(unsigned int space) = 0;
  virtual uint32_t get(tBusAttributeEnumerated key, unsigned int index, int32_t *status) = 0;
  virtual unsigned int createAddressSpace(tBusWindowType type, unsigned int window, unsigned int offset,
                                          int32_t *status) = 0;
  virtual unsigned int createAddressSpace(tBusWindowType type, unsigned int window, unsigned long offset,
                                          int32_t *status) = 0;
  virtual unsigned long *reserveWindowResources(tBusWindowType type, unsigned int window, unsigned long offset,
                                                unsigned long length, int32_t *status) = 0;
  virtual void *reserveInterruptResources(unsigned int priority, unsigned int line, iBusInterruptResolver &primary,
                                          int32_t *status) = 0;
  virtual void *reserveInterruptResources(unsigned int priority, unsigned int line, iBusInterruptResolver &primary,
                                          iBusInterruptResolver &secondary, int32_t *status) = 0;
  virtual iDMAChannel *reserveDMAResources(int32_t *status) = 0;
  virtual iDMAChannel *reserveDMAResources(unsigned int requestLine, unsigned int channel, int32_t *status) = 0;
  virtual iDMAChannel *reserveDMAResources(unsigned int requestLine1, unsigned int channel1, unsigned int requestLine2,
                                           unsigned int channel2, unsigned int mode, int32_t *status) = 0;
  virtual uint32_t getMasterObject() = 0;
  virtual ~iBus();
  virtual void _get(unsigned int key, unsigned int &size, void *data, int32_t *status) = 0;
  virtual void _set(unsigned int key, unsigned int size, void *data, int32_t *status) = 0;
};

// The inert bus object: every operation answers -50300 (or nothing), the
// relinquish operations clear the caller's pointer. The fields both builds
// use come first; the kernel build's DMA-channel shells follow.
class QV_EXPORT tBusShell : public iBus {
 public:
  // What a bus object hands to the shell that replaces it in place.
  struct _tDemotionData {
    uint32_t valid;
    uint32_t deviceHandle;
    uint32_t referenceCount;
    uint32_t userFlags;
    uint32_t shellCount;
    tDMAChannelShell **shells;
  };

  explicit tBusShell(unsigned int deviceHandle = 0);
  explicit tBusShell(_tDemotionData &data);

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
  ~tBusShell() override;
  void _get(unsigned int key, unsigned int &size, void *data, int32_t *status) override;
  void _set(unsigned int key, unsigned int size, void *data, int32_t *status) override;

  virtual void copyMemory(const tBusMemoryReference *source, unsigned long sourceOffset,
                          const tBusMemoryReference *destination, unsigned long destinationOffset,
                          const unsigned int *sizes, unsigned int count, int32_t *status);
  virtual void translateAddress(const tBusMemoryReference *reference, unsigned long offset, unsigned long length,
                                unsigned int &count, tBusMemoryTranslation *translation, int32_t *status);
  virtual void unmapMemory(tBusMemoryReference *&reference, int32_t *status);
  virtual tBusMemoryReference *mapMemory(unsigned int toProcess, unsigned int kernelOnly,
                                         const tSSVector<tDevAddress> &addresses, int32_t *status);
  virtual void *reserveInterruptResources(unsigned int priority, unsigned int line,
                                          tBusInterruptStatusCode (*primary)(void *), void *primaryContext,
                                          tBusInterruptStatusCode (*secondary)(void *), void *secondaryContext,
                                          int32_t *status);
  virtual _tDemotionData _prepareForDemotion();
  // The two window selectors: a mapping into the calling process when
  // toProcess is not 0 and kernelOnly is 0 (or bit 31 of the type is set),
  // else into the kernel.
  virtual unsigned long *_reserveWindowResources(unsigned int toProcess, unsigned int kernelOnly, tBusWindowType type,
                                                 unsigned int window, unsigned long offset, unsigned long length,
                                                 int32_t *status);

  // 1 in a shell made by demotion (the kernel's registered-shell flag);
  // such a shell's records live in the shared process soup.
  uint32_t isDemoted() const { return demoted; }

  uint32_t deviceHandle;
  uint32_t referenceCount = 1;
  uint32_t userFlags = 0;
  uint32_t demoted = 0;
  uint32_t shellCount = 0;
  tDMAChannelShell **shells = nullptr;
  // Gate calls running on the object, a demotion waiting for the last of
  // them, and the device held for them meanwhile (all under the bus-manager
  // lock; kernel build only).
  uint32_t callsInFlight = 0;
  uint32_t demotionOwed = 0;
  iDevice *demotionDevice = nullptr;
};

// Drops the caller's bus object: the kernel build drops one reference
// under the bus-manager lock and destroys the object at 0, the user build
// destroys it. The pointer becomes null.
QV_EXPORT void busDeleteBusObject(iBus *&bus);

// Drops one reference of a bus object the bus manager keeps for a process
// (under the bus-manager lock; destroyed at 0).
QV_EXPORT void busReleaseBusReference(tBusShell *bus);
