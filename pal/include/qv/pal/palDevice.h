// The device model's interfaces as both builds share them: attribute kinds
// and keys, the value types of attributes, observer specifications, the
// device interface iDevice (29 slots) and the device-tree interface
// iDeviceTree. The kernel's tDevice and tDeviceTree implement them; the
// user library's objects are proxies of those.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"
#include "qv/pal/palContainers.h"

// Four-character code: the first character in the most significant byte.
constexpr uint32_t palFourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}
// Attribute keys, one type per kind (so that get and set overload by kind).
// "Stored" keys have no fixed meaning in this layer: it only keeps them.
enum tDevAttribute32Bit : uint32_t {
  kDevU32AttrHandle = 0,
  kDevU32AttrVendor = 1,
  kDevU32AttrProduct = 2,
  kDevU32AttrSerialLow = 3,  // serial number, bits 32-1
  kDevU32AttrBusNumber = 4,
  kDevU32AttrBridgeNumber = 5,
  kDevU32AttrSocket = 6,
  kDevU32AttrFunction = 7,
  kDevU32AttrRevision = 8,  // the PCI revision ID
  kDevU32AttrChassis = 9,
  kDevU32AttrSlot = 10,
  kDevU32AttrVornRetry = 11,   // no record: configuration setting 3
  kDevU32AttrSerialHigh = 12,  // serial number, bits 64-33
  kDevU32Attr1394Generation = 13,
  kDevU32Attr1394SpecNumber = 14,
  kDevU32Attr1394SpecVersion = 15,
  kDevU32Attr1394SpecSubversion = 16,
  kDevU32Attr1394BaseAddress = 17,
  kDevU32AttrHostBridgeNumber = 18,
  kDevU32AttrSubsystemProduct = 19,
  kDevU32AttrSubsystemVendor = 20,
  kDevU32AttrStored21 = 21,                // USB: the interface number (0xFFFFFFFF: the device itself)
  kDevU32AttrUnsupported = 22,             // reading it always fails
  kDevU32AttrActualVendor = 23,            // the PCI vendor id
  kDevU32AttrActualProduct = 24,           // the PCI device id
  kDevU32AttrConfigurationWord = 0x10000,  // of the bus-interface chip: kDevConfig* bits
};
// Bits of kDevU32AttrConfigurationWord.
constexpr uint32_t kDevConfigVornChip = 1u << 31;     // the board has a VORN chip (its configuration was read)
constexpr uint32_t kDevConfigELC = 1u << 30;          // channels use the request line's ELC data and interrupts
constexpr uint32_t kDevConfigDAR = 1u << 29;          // the flavor reads the DAR records, channels take DAR interrupts
constexpr uint32_t kDevConfigELCCaching = 1u << 28;   // self-configuration macros on by default
constexpr uint32_t kDevConfigPCCardFlag2 = 1u << 27;  // PC Card: bit 2 of the descriptor's first interrupt flag
constexpr uint32_t kDevConfigPCCardFlag1 = 1u << 26;  // PC Card: bit 1 of the descriptor's first interrupt flag
constexpr uint32_t kDevConfigWideInterrupt = 1u << 25;  // the descriptor gave one 32-bit interrupt number
// The bits the configuration reader rewrites; it keeps the others.
constexpr uint32_t kDevConfigReaderBits = kDevConfigVornChip | kDevConfigELC | kDevConfigDAR | kDevConfigELCCaching;

enum tDevAttribute64Bit : uint32_t {
  kDevU64AttrSignature = 0,  // the identity's identifier
  kDevU64AttrPowerState = 1,
  kDevU64AttrStopState = 2,
};
// Values are four-character codes (tDevEnumeratedAttributes).
enum tDevAttributeEnumerated : uint32_t {
  kDevEnumAttrClass = 0,
  kDevEnumAttrBusType = 1,
  kDevEnumAttrBusVariant = 2,
  kDevEnumAttrBridgeType = 3,
  kDevEnumAttrHostVariant = 4,
  kDevEnumAttrInterruptDMAMode = 5,  // no record: a rule of its own
  kDevEnumAttrEnumerator = 6,
  kDevEnumAttrChildEnumerator = 7,  // the enumerator its children carry: the tree matches parents on it
  kDevEnumAttrMaxTransferSpeed = 8,
  kDevEnumAttrTransferSpeed = 9,
  kDevEnumAttrByteOrder = 10,     // kDevByteOrderNative or kDevByteOrderSwapped
  kDevEnumAttrMaxLinkWidth = 11,  // PCI Express
  kDevEnumAttrLinkWidth = 12,
};
enum tDevAttributeSignal : uint32_t {
  kDevSignalAttrInterrupts = 0,
  kDevSignalAttrDMAChannels = 1,
  kDevSignalAttrDMARequests = 2,
};
enum tDevAttributeAddress : uint32_t {
  kDevAddressAttrIO = 0,
  kDevAddressAttrMemory = 1,
  kDevAddressAttrVXI = 2,
};
enum tDevAttributeString : uint32_t {
  kDevStringAttrStored1 = 1,
  kDevStringAttrHostName = 3,
  kDevStringAttrSignature = 4,
  kDevStringAttrSerialIdentifier = 5,
  kDevStringAttrProductName = 6,
  kDevStringAttrManufacturerName = 7,
};
enum tDevAttributeVectorChar : uint32_t {
  kDevVectorAttrSlotPath = 0,
  kDevVectorAttrSlotPathUniquifier = 1,
};
// OS attributes are stored under four-character codes.
enum tDevAttributeOS : uint32_t {
  kDevOSAttrHandle = palFourCC("osao"),      // the platform's handle, 4 bytes
  kDevOSAttrDriver = palFourCC("osdo"),      // the driver object's address
  kDevOSAttrPCCardOSDI = palFourCC("osdi"),  // PC Card: 8 bytes of the descriptor's location
  kDevOSAttrPCCardOSMI = palFourCC("osmi"),  // PC Card: 8 bytes of the descriptor's location
  kDevOSAttrBridge = palFourCC("ossl"),      // one of the OS objects a real bridge carries
};
typedef uint32_t tDevEnumeratedAttributes;

constexpr uint32_t kDevNotSet = 0x3F3F3F3F;  // '????'
// Byte order values: registers as the host reads them, or byte-swapped.
constexpr uint32_t kDevByteOrderNative = 0xB500000D, kDevByteOrderSwapped = 0xB500000E;
constexpr uint32_t kDevNoHandle = 0xFFFFFFFF;

// One interrupt or DMA line: type 1 = the number was specified.
struct tDevSignal {
  uint32_t type = 1;
  uint32_t number = 0;
};

// A device in the flat form of the older bus-type numbering: 712 bytes,
// little-endian, crossing the call gate as they stand.
struct tSSDeviceDescriptor {
  uint8_t bytes[712];
};
static_assert(sizeof(tSSDeviceDescriptor) == 712, "wire form");

// Bus and bridge types in the descriptor's older numbering.
enum tDevOldBusType : uint32_t {
  kDevOldBusNotSet = 1,  // '????'
  kDevOldBusPCI = 2,     // ' pci'
  kDevOldBusIISA = 3,    // 'iisa'
  kDevOldBusISA = 4,     // ' isa'
  kDevOldBusPCCard = 7,  // 'pccd'
  kDevOldBus1284 = 9,    // '1284'
  kDevOldBus232 = 10,    // ' 232'
  kDevOldBusVXI = 11,    // ' vxi'
  kDevOldBusNEC = 12,    // ' nec'
  kDevOldBusUSB = 13,    // ' usb'
  kDevOldBus1394 = 14,   // '1394'
  kDevOldBusHost = 15,   // 'host'
  kDevOldBusTavo = 16,   // 'tavo'
  kDevOldBusCard = 17,   // 'card'
  kDevOldBusTray = 20,   // 'tray'
};

// Byte offsets of the descriptor's fields, each with its type (u8, u16, u32
// or u64, little-endian and unaligned).
enum tDevDescriptorOffset : uint32_t {
  kDevDescCarried = 0,             // u32, copied but never interpreted; bytes 4-7 are not carried
  kDevDescBusType = 8,             // u32, tDevOldBusType
  kDevDescBridgeType = 12,         // u32, tDevOldBusType
  kDevDescProduct = 16,            // u32 written; read back as the two u16 below
  kDevDescActualProduct = 16,      // u16
  kDevDescActualVendor = 18,       // u16
  kDevDescInterruptCount = 20,     // u8
  kDevDescInterruptNumbers = 21,   // u8 x kDevDescMaxInterrupts (or one u32: kDevDescFlagWideNumber)
  kDevDescVornRetry = 28,          // u32
  kDevDescInterruptFlags = 32,     // u16 x kDevDescMaxInterrupts
  kDevDescDMACount = 52,           // u8
  kDevDescDMANumbers = 53,         // u8 x kDevDescMaxDMA
  kDevDescDMAFlags = 64,           // u16 x kDevDescMaxDMA
  kDevDescUninterpretedCode = 80,  // u32 four-character code
  kDevDescIOCount = 84,            // u8
  kDevDescIOOffsets = 88,          // u64 x kDevDescMaxRanges
  kDevDescIOLengths = 168,         // u64 x kDevDescMaxRanges
  kDevDescClass = 264,             // u32 device class code
  kDevDescMemoryCount = 268,       // u8
  kDevDescMemoryOffsets = 272,     // u64 x kDevDescMaxRanges
  kDevDescMemoryLengths = 352,     // u64 x kDevDescMaxRanges
  kDevDescSerialLow = 448,         // u32, serial number bits 32-1
  kDevDescLocation = 456,          // 256 bytes by bus type (below)
  kDevDescSubsystemVendor = 462,   // u16, every bus type
  kDevDescSubsystemProduct = 464,  // u16, every bus type
  // The location of a ' pci' device.
  kDevDescPCIBus = 456,       // u8
  kDevDescPCISocket = 457,    // u8
  kDevDescPCIFunction = 458,  // u8
  kDevDescPCIRevision = 459,  // u8
  kDevDescPCIOptions = 460,   // u8: kDevDescPCIOptionELC, kDevDescPCIOptionELCCaching
  kDevDescPCIDAR = 461,       // u8, non-zero: DAR on
  // Of an 'iisa' device.
  kDevDescIISASerial = 456,    // u32
  kDevDescIISAFunction = 464,  // u32
  // Of a 'pccd' device.
  kDevDescPCCardSocket = 456,  // u16 (u32 written)
  kDevDescPCCardBus = 458,     // u16, top bit not part of the number
  kDevDescPCCardOSDI = 460,    // 8 bytes, OS attribute 'osdi'
  kDevDescPCCardOSMI = 468,    // 8 bytes, OS attribute 'osmi'
  // Of a port (' 232', ' 422', ' 423', ' 485', '1284').
  kDevDescPortBus = 456,  // u32
  // Of a ' vxi' device.
  kDevDescVXIOffset = 456,     // u32, low half of the first VXI range's offset
  kDevDescVXILength = 460,     // u32, low half of its byte count
  kDevDescVXISpace = 464,      // u8: 1 A16, 2 A24, 3 A32
  kDevDescVXIInterrupt = 465,  // u8, signed
  kDevDescVXISocket = 468,     // u16, the logical address
  // Of a ' usb' device.
  kDevDescUSBSerial = 464,  // u32
  // Of a '1394' device.
  kDevDesc1394OSObject = 456,          // 8 bytes, OS attribute 'osdo'
  kDevDesc1394SerialLow = 464,         // u32
  kDevDesc1394SerialHigh = 468,        // u32
  kDevDesc1394SpecNumber = 472,        // u32
  kDevDesc1394SpecVersion = 476,       // u32
  kDevDesc1394SpecSubversion = 480,    // u32
  kDevDesc1394BaseAddress = 484,       // u32
  kDevDesc1394Speed = 488,             // u32, maximum and current transfer speed
  kDevDesc1394Variant = 492,           // u32: kDevDesc1394VariantKeld or other
  kDevDesc1394ProductName = 496,       // u64 address of kernel text
  kDevDesc1394ManufacturerName = 504,  // u64 address of kernel text
  // Of a 'tavo' device.
  kDevDescTavoBus = 456,       // u32
  kDevDescTavoSocket = 460,    // u32
  kDevDescTavoRevision = 464,  // u32
};
// Entries the lists have room for.
constexpr uint32_t kDevDescMaxInterrupts = 7, kDevDescMaxDMA = 8, kDevDescMaxRanges = 10;
// A signal flag: the entry's number was specified.
constexpr uint16_t kDevDescFlagSpecified = 1;
// Bits of the low byte of the first interrupt flag.
constexpr uint8_t kDevDescFlagPCCard1 = 0x02;     // PC Card: kDevConfigPCCardFlag1
constexpr uint8_t kDevDescFlagPCCard2 = 0x04;     // PC Card: kDevConfigPCCardFlag2
constexpr uint8_t kDevDescFlagWideNumber = 0x08;  // one u32 at kDevDescInterruptNumbers serves every entry
// Bits of kDevDescPCIOptions.
constexpr uint8_t kDevDescPCIOptionELC = 0x01, kDevDescPCIOptionELCCaching = 0x02;
// The kDevDesc1394Variant that marks a 'keld' bus variant.
constexpr uint32_t kDevDesc1394VariantKeld = 19;

// One address range: space 0 RAM, 1 VXI A16, 2 VXI A24, 3 VXI A32.
struct tDevAddress {
  uint32_t space = 0;
  uint32_t occurrence = 0;
  uint64_t offset = 0;
  uint64_t count = 0;
};

// A user-data record: kind (1 persistent), length, then length bytes.
struct tDevUserData {
  uint32_t kind;
  uint32_t length;
  uint8_t *bytes() { return reinterpret_cast<uint8_t *>(this + 1); }
  const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(this + 1); }
};
static_assert(sizeof(tDevUserData) == 8, "record header is 8 bytes");

// Observer specification: the 32-byte form serves event kinds 1, 2 and
// 32-39; kinds 40-44 use all 48 bytes.
struct tDevObserverSpecification {
  uint32_t type;
  uint32_t fromKernel;
  void *process;
  uint32_t pattern;  // device handle; 0 and 0xFFFFFFFF: every device
  void *observer;
  uint32_t attributeKey;
  uint32_t subSelector;  // the event kind to match
  uint64_t context;
};
static_assert(sizeof(tDevObserverSpecification) == 48, "wire form");

class iBus;
class iDevice;
namespace nQVKELD100 {
class tStreamParameter;
class iAsynchronousStream;
class iIsochronousStream;
class iDescriptor;
class iStreamFactory;
}  // namespace nQVKELD100

// Contract of iDevice and iDeviceTree:
//  - The kernel build's device tree holds the devices; the user build's
//    devices and tree are proxies (one device object per kernel handle),
//    each slot one gate call on the device interface that waits for
//    palkernd's reply. The locks below are the kernel's; a user proxy holds
//    only its own store lock around its handle table.
//  - Locks, always in this order: the tree lock (the tree's own re-entrant
//    mutex), the handle lock (the bus manager's re-entrant internal lock,
//    which bus code takes as the bus-manager lock), then a device's
//    attribute lock (re-entrant) or its observer lock.
//  - Status rule as for iBus. Records answered (vectors, strings, user data,
//    OS bytes) belong to the caller.
//  - Busy counts keep a device alive while the tree lock is given up (an
//    insertion handing the device to the bus manager, an observer catch-up,
//    an event delivery); removal, release and power or stop transitions
//    wait for them to drop, giving up the tree lock while they sleep.
//  - Kernel observers are called with the tree lock held: they may call the
//    tree again, but must not wait for another thread that needs the lock.
//    User observers get a message on their process's kernel-to-user queue
//    and report completion later; delivery never waits on a user process.
//
// iDevice, per slot:
//  get / set (every     the attribute lock only. set of a 32-bit key on a
//  kind), getString /   device in the tree then, without the attribute
//  setString, set-      lock: re-parents a port device (' 232', ' 422',
//  VectorChar,          ' 423', ' 485', '1284'), which takes the tree lock
//  toString             and waits as removeDeviceObject does; and for keys
//                       9 and 10 sends attribute-changed under the tree
//                       lock.
//  getVectorChar        the handle lock, then the attribute lock.
//  newBusObject         the handle lock, then the bus-manager lock (the same
//                       lock, taken twice); makes or shares the device's
//                       bus object.
//  deleteBusObject      the bus-manager lock; drops one reference of a bus
//                       object of this device (another device's: an error).
//  addObserver /        the device's observer lock (bus-reset observers).
//  removeObserver
//  create- / destroy-   the device's stream factory (USB devices); no tree
//  ...Stream            lock.
//  getMasterObject      the device handle; no lock.
//
// iDeviceTree, per slot (T: takes the tree lock; H: the handle lock only):
//  newDeviceObject      H. A device outside the tree, with a new handle.
//  retrieveDevice-      H. A device in the tree by handle.
//  Object
//  findDeviceObjects    H. Never waits for a tree operation: it may run while
//                       one gives up the tree lock, and sees the nodes as
//                       they are linked then.
//  toString             H, held for the whole walk.
//  insertDevice-        T. Starts the device and sends its started event
//  Object               with the lock held, then gives the lock up while the
//                       bus manager enumerates the new bus. Without a parent
//                       the tree finds the one bus the device's attributes
//                       name (-50107 when several fit).
//  removeDevice-        T. Waits until the busy counts of the device and its
//  Object               subtree drop, unlinks it (its children stay with it)
//                       and sends removed and stopped.
//  deleteDevice-        T. Releases the caller's device: a device still in
//  Object               the tree is untouched and the pointer kept; one that
//                       was inserted first waits for its busy counts and has
//                       its bus object demoted; one with user completions
//                       pending is destroyed by the last of them. The
//                       pointer is cleared when the release took effect.
//  addObserver /        T. removeObserver waits until the observer is no
//  removeObserver /     longer being called (giving up the tree lock while
//  removeObservers      it waits).
//  addObservers         T. Inserted and started observers are caught up on
//                       the devices already in the tree with the lock given
//                       up; on any failure none of the list stays.
//
class QV_EXPORT iDevice {
 public:
  virtual void set(tDevAttribute32Bit key, const uint32_t &value, int32_t *status) = 0;
  virtual void set(tDevAttributeEnumerated key, const tDevEnumeratedAttributes &value, int32_t *status) = 0;
  virtual void set(tDevAttributeSignal key, const tSSVector<tDevSignal> &value, int32_t *status) = 0;
  virtual void set(tDevAttributeAddress key, const tSSVector<tDevAddress> &value, int32_t *status) = 0;
  virtual void set(tDevAttributeOS key, uint32_t length, void *data, int32_t *status) = 0;
  virtual void set(uint32_t key, const tDevUserData *record, int32_t *status) = 0;
  virtual void *get(tDevAttributeOS key, int32_t *status) = 0;
  virtual uint32_t get(tDevAttribute32Bit key, int32_t *status) = 0;
  virtual tDevEnumeratedAttributes get(tDevAttributeEnumerated key, int32_t *status) = 0;
  virtual tSSVector<tDevSignal> get(tDevAttributeSignal key, int32_t *status) = 0;
  virtual tSSVector<tDevAddress> get(tDevAttributeAddress key, int32_t *status) = 0;
  virtual tDevUserData *get(uint32_t key, int32_t *status) = 0;
  virtual uint32_t getMasterObject() = 0;
  virtual ~iDevice();
  virtual iBus *newBusObject(int32_t *status) = 0;
  virtual void deleteBusObject(iBus *&bus, int32_t *status) = 0;
  virtual void setString(tDevAttributeString key, const tSSBasicString<char> &value, int32_t *status) = 0;
  virtual void getString(tDevAttributeString key, tSSBasicString<char> &value, int32_t *status) = 0;
  virtual void setVectorChar(tDevAttributeVectorChar key, const tSSVector<char> &value, int32_t *status) = 0;
  virtual tSSVector<char> getVectorChar(tDevAttributeVectorChar key, int32_t *status) = 0;
  virtual nQVKELD100::iAsynchronousStream *createAsynchronousStream(const nQVKELD100::tStreamParameter &parameter,
                                                                    int32_t *status) = 0;
  virtual nQVKELD100::iIsochronousStream *createIsochronousStream(const nQVKELD100::tStreamParameter &parameter,
                                                                  int32_t *status) = 0;
  virtual void destroyAsynchronousStream(nQVKELD100::iAsynchronousStream *stream, int32_t *status) = 0;
  virtual void destroyIsochronousStream(nQVKELD100::iIsochronousStream *stream, int32_t *status) = 0;
  virtual void addObserver(uint32_t kind, void *observer, int32_t *status) = 0;
  virtual void removeObserver(uint32_t kind, void *observer, int32_t *status) = 0;
  virtual void getKELDDeviceDescriptor(nQVKELD100::iDescriptor *descriptor, int32_t *status) = 0;
  virtual void toString(tSSBasicString<char> &text, int32_t *status) = 0;
};

class QV_EXPORT iDeviceTree {
 public:
  // Find modes: 0 ancestors, 1 parent, 2 siblings, 3 children, 4 subtree.
  enum tFindMode : uint32_t { kAncestors = 0, kParent = 1, kSiblings = 2, kChildren = 3, kSubtree = 4 };

  virtual void addObserver(const tDevObserverSpecification &spec, int32_t *status) = 0;
  virtual void deleteDeviceObject(iDevice *&device) = 0;
  virtual void insertDeviceObject(iDevice *device, const iDevice *parent, int32_t *status) = 0;
  virtual void removeDeviceObject(iDevice *device, int32_t *status) = 0;
  virtual void removeObserver(const tDevObserverSpecification &spec, int32_t *status) = 0;
  virtual iDevice *newDeviceObject() = 0;
  virtual tSSVector<iDevice *> findDeviceObjects(tFindMode mode, const iDevice *pattern, const iDevice *start,
                                                 int32_t *status) = 0;
  virtual ~iDeviceTree();
  virtual void addObservers(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) = 0;
  virtual void removeObservers(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) = 0;
  virtual iDevice *retrieveDeviceObject(uint32_t handle, int32_t *status) = 0;
  virtual void toString(tSSBasicString<char> &text, int32_t *status) = 0;

  // The one device tree (the bus manager's), or null.
  static iDeviceTree *getDeviceTree();
};

// The device model's plain functions for C callers, one source in both
// builds: each forwards to one operation of iDevice or iDeviceTree. Lists and
// strings they answer are single blocks from the layer's array allocator (the
// kernel's page-locked); the user build's caller frees them with delete[],
// a kernel caller with _memDelete. A failed allocation gives -50352 and null;
// a null device or tree gives -50004.
struct tDevSignalList {  // 4 + 8 x count bytes
  uint32_t count;
  tDevSignal entries[1];
};
struct tDevAddressList {  // 8 + 24 x count bytes
  uint32_t count;
  tDevAddress entries[1];
};
struct tDevDeviceList {  // 8 + 8 x count bytes
  uint32_t count;
  iDevice *entries[1];
};

extern "C" {
QV_EXPORT uint32_t iDevice_getU32(iDevice *device, tDevAttribute32Bit key, int32_t *status);
QV_EXPORT tDevEnumeratedAttributes iDevice_getEnumerated(iDevice *device, tDevAttributeEnumerated key, int32_t *status);
QV_EXPORT void *iDevice_getOS(iDevice *device, tDevAttributeOS key, int32_t *status);
QV_EXPORT tDevUserData *iDevice_getUserData(iDevice *device, uint32_t key, int32_t *status);
QV_EXPORT uint32_t iDevice_getMasterObject(iDevice *device);
QV_EXPORT void iDevice_setU32(iDevice *device, tDevAttribute32Bit key, uint32_t value, int32_t *status);
QV_EXPORT void iDevice_setEnumerated(iDevice *device, tDevAttributeEnumerated key, tDevEnumeratedAttributes value,
                                     int32_t *status);
QV_EXPORT void iDevice_setOS(iDevice *device, tDevAttributeOS key, uint32_t length, void *data, int32_t *status);
QV_EXPORT void iDevice_setUserData(iDevice *device, uint32_t key, const tDevUserData *data, int32_t *status);
QV_EXPORT tDevSignalList *iDevice_getSignal(iDevice *device, tDevAttributeSignal key, int32_t *status);
QV_EXPORT tDevAddressList *iDevice_getAddress(iDevice *device, tDevAttributeAddress key, int32_t *status);
QV_EXPORT void iDevice_setSignal(iDevice *device, tDevAttributeSignal key, const tDevSignalList *list, int32_t *status);
QV_EXPORT void iDevice_setAddress(iDevice *device, tDevAttributeAddress key, const tDevAddressList *list,
                                  int32_t *status);
// The device's dump into buffer: *length is its size on entry and the
// length the whole text needs (terminator included) on return.
QV_EXPORT void iDevice_toString(iDevice *device, char *buffer, uint32_t *length, int32_t *status);

QV_EXPORT iDeviceTree *iDeviceTree_getDeviceTree(void);
// Deletes the device object and clears the caller's pointer (a null
// pointer does nothing); the user build takes its address, the kernel build
// a reference to it.
#if defined(QV_PAL_KERNEL_BUILD)
QV_EXPORT void iDeviceTree_deleteDeviceObject(iDeviceTree *tree, iDevice *&device);
#else
QV_EXPORT void iDeviceTree_deleteDeviceObject(iDeviceTree *tree, iDevice **device);
#endif
QV_EXPORT void iDeviceTree_insertDeviceObject(iDeviceTree *tree, iDevice *device, const iDevice *parent,
                                              int32_t *status);
QV_EXPORT iDevice *iDeviceTree_newDeviceObject(iDeviceTree *tree);
QV_EXPORT void iDeviceTree_removeDeviceObject(iDeviceTree *tree, iDevice *device, int32_t *status);
QV_EXPORT tDevDeviceList *iDeviceTree_findDeviceObjects(iDeviceTree *tree, iDeviceTree::tFindMode mode,
                                                        const iDevice *pattern, const iDevice *start, int32_t *status);
QV_EXPORT void iDeviceTree_toString(iDeviceTree *tree, char *buffer, uint32_t *length, int32_t *status);
}
// A NUL-terminated copy of a string attribute, or null (C++ linkage: the
// exported name carries the parameter types).
QV_EXPORT char *iDevice_getString(iDevice *device, tDevAttributeString key, int32_t *status);
