// The command records of the VisaPciKern socket: command numbers and the
// packed little-endian request and reply records the PXI plug-in sends and
// the extension answers. Every reply holds an i32 status, the command's own
// result; the socket-level status says only whether the command was known.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qv/pal/palMsgQWire.h"
#include "qv/pal/palStatus.h"

// Registration, listener and socket name, and the library URL clients open.
#define PCI_KERN_NAME "VisaPciKern"
#define PCI_KERN_URL "palktp://localhost/VisaPciKern"

enum tPciKernCommand : uint32_t {
    kPciCmdInstrFindResources = 0,
    kPciCmdInstrOpenDevice = 1,
    kPciCmdInstrCloseDevice = 2,
    kPciCmdInstrGetManfName = 21,
    kPciCmdInstrGetModelName = 22,
    kPciCmdAddSequencesToInterruptHandler = 24,
    kPciCmdInstallEmergencyHandler = 26,
    kPciCmdRemoveEmergencyHandler = 27,
    kPciCmdMemaccMemFree = 29,
    kPciCmdMemaccMapAddress = 46,
    kPciCmdMemaccUnmapAddress = 47,
    kPciCmdMemaccGetPreallocSetting = 48,
    kPciCmdMemaccMemAlloc = 49,
    kPciCmdInstallInterruptHandler = 50,
    kPciCmdRemoveInterruptHandler = 51,
    kPciCmdInstrMapAddress = 52,
    kPciCmdInstrUnmapAddress = 53,
    kPciCmdInstrMoveData = 54,
    kPciCmdMemaccMoveData = 55,
    kPciCmdInstrRead = 56,
    kPciCmdInstrWrite = 57,
    kPciCmdMemaccRead = 58,
    kPciCmdMemaccWrite = 59,
};

// Statuses are the layer's (qv/pal/palStatus.h). Those the extension answers
// itself (the handlers' others pass through):
//   kPalErrOutOfRange          socket level: the command number is not served
//   kPalErrNullOrUnregistered  no such block, mapping or pointer
//   kPalErrValueRange          a record cut short, a size or width out of range
//   kPalErrLengthOutside       a MEMACC block of size 0
//   kPalErrTokenUnknown        a close or unmap of what the process does not hold
//   kPalErrNotFound            a device handle the calling process does not hold open
//   kPalErrNotSupported        the preallocated MEMACC heap (commands 48 and 49)
//   kPalErrMemoryFull          memory, or the caller's share of it, exhausted
//   kPalErrNotLocked           a caller's buffer of commands 54 and 55 that cannot be read or written

// A location code: bus + device * 256 + function * 65536, plus this bit for
// a function of class 'user'. A device handle is the code without the bit.
enum : uint32_t { kPciLocationUserClass = 0x1000000 };
// Window ("space") numbers: 0 configuration space, 1-6 BAR0-BAR5.
enum : uint32_t { kPciWindowCount = 7 };
// Direction of commands 54 and 55: into the caller's buffer (command 54
// takes any non-zero value so, command 55 only 1) or out of it.
enum : uint32_t { kPciMoveFromBuffer = 0, kPciMoveToBuffer = 1 };

#pragma pack(push, 1)

// ---------------------------------------------------------------- devices

struct tPciFindResourcesRequest {  // command 0
    uint32_t unused;
    uint32_t maximum;
    uint32_t userClassOnly;
};
// Reply of command 0: the head; u32 location codes follow from offset 8.
struct tPciFindResourceData {
    int32_t status;
    uint32_t count;
};

struct tPciOpenDeviceRequest {  // command 1
    uint16_t bus;
    uint16_t device;
    uint16_t function;
};

struct tPciDeviceInfo {
    uint16_t vendorId;
    uint16_t deviceId;
    uint16_t subsystemVendorId;
    uint16_t subsystemId;
    uint32_t userClass;
    uint32_t multiFunction;
    uint16_t currentLinkWidth;  // 0xFFFF not present, 0xFFFE not readable
    uint16_t maximumLinkWidth;
    uint8_t reserved[4];
};

struct tPciDeviceAddrSpacesInfo {
    uint64_t base[kPciWindowCount];
    uint64_t size[kPciWindowCount];
    uint16_t kind[kPciWindowCount];  // 0 absent, 1 memory, 2 I/O, 3 configuration
    uint16_t zero;
};

struct tPciOpenDeviceReply {
    int32_t status;
    uint32_t handle;  // 0xFFFFFFFF on failure
    tPciDeviceInfo info;
    tPciDeviceAddrSpacesInfo spaces;
};

// Commands 2, 21, 22 and 27.
struct tPciHandleRequest {
    uint32_t handle;
};

// The reply of every command that answers only a status.
struct tPciStatusReply {
    int32_t status;
};

struct tPciNameReply {  // commands 21 and 22
    char text[256];
    int32_t status;
};

struct tPciInstrMapRequest {  // command 52
    uint32_t handle;
    uint32_t space;
    uint64_t offset;
    uint64_t length;
    uint64_t cookie;
};
struct tPciInstrMapReply {
    uint64_t address;
    int32_t status;
    uint32_t byteSwap;
};

// Commands 51 and 53.
struct tPciCookieRequest {
    uint32_t handle;
    uint64_t cookie;
};

struct tPciInstrMoveRequest {  // command 54
    uint32_t handle;
    uint32_t direction;  // non-zero (kPciMoveToBuffer): device to buffer
    uint32_t space;
    uint64_t offset;
    uint32_t width;
    uint64_t count;
    uint32_t increment;
    uint32_t unused;
    uint64_t buffer;
};

struct tPciInstrReadRequest {  // command 56; width x count at most 8
    uint32_t handle;
    uint32_t space;
    uint64_t offset;
    uint32_t width;
    uint64_t count;
    uint32_t increment;
    uint32_t unused;
};
struct tPciInstrWriteRequest {  // command 57
    tPciInstrReadRequest access;
    uint8_t data[8];
};
// Replies of commands 56 and 58.
struct tPciDataReply {
    uint8_t data[8];
    int32_t status;
};

// ------------------------------------------------- interrupts and disarm

struct tPciAddSequencesRequest {  // command 24; each text is followed by a NUL
    uint32_t handle;
    uint32_t isThisMineLength;
    uint64_t isThisMine;
    uint64_t howToSquelch;
    uint32_t howToSquelchLength;
    uint32_t pairIndex;
};

struct tPciInstallEmergencyRequest {  // command 26; the text is followed by a NUL
    uint32_t handle;
    uint32_t length;
    uint64_t text;
};

struct tPciInstallInterruptRequest {  // command 50
    uint32_t handle;
    uint64_t cookie;
    tMsgQBoundaryHandle queue;
    uint32_t pairCount;
};
struct tPciInstallInterruptReply {
    int32_t status;
    uint16_t existed;
    uint16_t unused;
};

// ------------------------------------------------------------------ MEMACC

struct tPciMemaccFreeRequest {  // command 29
    uint64_t physical;
};

struct tPciMemaccMapRequest {  // command 46
    uint64_t length;
    uint64_t physical;
};
// Replies of commands 46 and 49: an address, then the status.
struct tPciAddressReply {
    uint64_t address;
    int32_t status;
};

struct tPciMemaccUnmapRequest {  // command 47
    uint64_t address;
};

struct tPciPreallocReply {  // command 48 (no request)
    uint16_t setting;
    uint16_t unused;
    int32_t status;
};

struct tPciMemaccAllocRequest {  // command 49
    uint64_t size;
    uint32_t kind;  // non-zero: below 4 GiB
    uint32_t usePreallocatedHeap;
};

struct tPciMemaccMoveRequest {  // command 55
    uint64_t physical;
    uint64_t length;
    uint32_t direction;  // kPciMoveToBuffer: MEMACC to buffer
    uint64_t buffer;
};

struct tPciMemaccReadRequest {  // command 58
    uint64_t physical;
    uint64_t length;  // at most 8
};

struct tPciMemaccWriteRequest {  // command 59
    uint64_t physical;
    uint8_t data[8];
    uint64_t length;  // at most 8
};

#pragma pack(pop)

static_assert(sizeof(tPciFindResourcesRequest) == 12);
static_assert(sizeof(tPciFindResourceData) == 8);
static_assert(sizeof(tPciOpenDeviceRequest) == 6);
static_assert(sizeof(tPciDeviceInfo) == 24);
static_assert(sizeof(tPciDeviceAddrSpacesInfo) == 128);
static_assert(sizeof(tPciOpenDeviceReply) == 160);
static_assert(offsetof(tPciOpenDeviceReply, spaces) == 32);
static_assert(sizeof(tPciHandleRequest) == 4 && sizeof(tPciStatusReply) == 4);
static_assert(sizeof(tPciNameReply) == 260);
static_assert(sizeof(tPciInstrMapRequest) == 32 && sizeof(tPciInstrMapReply) == 16);
static_assert(sizeof(tPciCookieRequest) == 12);
static_assert(sizeof(tPciInstrMoveRequest) == 48);
static_assert(offsetof(tPciInstrMoveRequest, offset) == 12 && offsetof(tPciInstrMoveRequest, count) == 24);
static_assert(offsetof(tPciInstrMoveRequest, buffer) == 40);
static_assert(sizeof(tPciInstrReadRequest) == 36 && offsetof(tPciInstrReadRequest, count) == 20);
static_assert(sizeof(tPciInstrWriteRequest) == 44);
static_assert(sizeof(tPciDataReply) == 12);
static_assert(sizeof(tPciAddSequencesRequest) == 32 && offsetof(tPciAddSequencesRequest, pairIndex) == 28);
static_assert(sizeof(tPciInstallEmergencyRequest) == 16);
static_assert(sizeof(tPciInstallInterruptRequest) == 56 && offsetof(tPciInstallInterruptRequest, pairCount) == 52);
static_assert(sizeof(tPciInstallInterruptReply) == 8);
static_assert(sizeof(tPciMemaccFreeRequest) == 8 && sizeof(tPciMemaccMapRequest) == 16);
static_assert(sizeof(tPciAddressReply) == 12 && sizeof(tPciMemaccUnmapRequest) == 8);
static_assert(sizeof(tPciPreallocReply) == 8 && sizeof(tPciMemaccAllocRequest) == 16);
static_assert(sizeof(tPciMemaccMoveRequest) == 28 && offsetof(tPciMemaccMoveRequest, buffer) == 20);
static_assert(sizeof(tPciMemaccReadRequest) == 16 && sizeof(tPciMemaccWriteRequest) == 24);
