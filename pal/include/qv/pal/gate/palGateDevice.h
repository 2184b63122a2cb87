// Contract of gate interface 6: the device tree and its devices.
//
// Items: a device as its u32 handle (0xFFFFFFFF for none where a method
// takes "or none"), then the key and the value where the method has them,
// then the status array; an observer record (tDevObserverSpecification) as
// u32 type, u32 count 1 and the record; a string object as its u32 length
// (with the NUL) and a block; a block as its u32 byte count and the bytes;
// a vector or record array as its u32 element count and the elements.
// Methods marked "grows" answer with the length they need, and the proxy
// sends again with that much room.
#pragma once

#include <stdint.h>

#include "qv/pal/gate/palGateInterfaces.h"

namespace palgate::device {

enum tMethod : uint32_t {
  kNewKernelDeviceObject = 0,  // nothing -> u32 handle
  kRemoveDeviceObject = 1,     // device or none, status -> status
  kSetDeviceNowAdding = 2,     // u32 value, status -> status
  // u32 handle, u32 count -> u32 handle (0xFFFFFFFF: released or unknown,
  // else as sent), u32 count (the observer notifications still pending, or
  // as sent)
  kDeleteKernelDeviceObject = 3,
  // grows: u32 find mode, pattern device or none, start device or none,
  // status -> a u32 vector of handles, status
  kFindDeviceObjects = 4,
  kInsertDeviceObject = 5,  // device or none, parent device or none, status -> status
  // u32 device handle (0xFFFFFFFF: every device), u32 count, status -> status
  kNotifyTreeOfObserversCompletion = 6,
  kAddObserverToKernel = 7,          // observer record, status -> status
  kAddObserversToKernel = 8,         // u32 count, that many observer records, status -> status
  kSpecificationExistsInKernel = 9,  // observer record, status -> u32 1 when filed (else 0), status
  kRemoveObserverFromKernel = 10,    // as kAddObserverToKernel
  kRemoveObserversFromKernel = 11,   // as kAddObserversToKernel
  kTreeToString = 12,                // grows: string, status -> the string with the dump appended, status
  // device, u32 OS handle, tSSDeviceDescriptor array, status -> status
  kBuildFromDeviceDescriptor = 13,
  kGetDeviceDescriptor = 14,  // device, status -> tSSDeviceDescriptor array of one, status
  kGetWithoutLock = 15,       // device, u32 key, status -> u32 value, status
  kGet32Bit = 16,             // as kGetWithoutLock
  kGetAddress = 17,           // grows: device, u32 key, status -> tDevAddress vector, status
  kGetEnumerated = 18,        // as kGetWithoutLock
  kGetSignal = 19,            // grows: device, u32 key, status -> tDevSignal vector, status
  kGetString = 20,            // grows: device, u32 key, string, status -> string, status
  kDeviceToString = 21,       // grows: device, string, status -> the string with the dump appended, status
  kKeyToString32Bit = 22,     // grows, as 23-27: as kGetString
  kKeyToStringString = 23,
  kKeyToStringEnumerated = 24,
  kKeyToStringAddress = 25,
  kKeyToStringSignal = 26,
  kKeyToStringVectorChar = 27,
  kGetVectorChar = 28,  // grows: device, u32 key, status -> byte vector, status
  // grows: device, u32 key, status -> u32 record size (0: none), then when
  // not 0 the tDevUserData record in a block, status
  kGetUserData = 29,
  kSet32Bit = 30,       // device, u32 key, u32 value, status -> status
  kSet64Bit = 31,       // device, u32 key, u64 value, status -> status
  kSetAddress = 32,     // device, u32 key, tDevAddress vector, status -> status
  kSetEnumerated = 33,  // as kSet32Bit
  kSetSignal = 34,      // device, u32 key, tDevSignal vector, status -> status
  kSetString = 35,      // device, u32 key, string, status -> status
  kSetVectorChar = 36,  // device, u32 key, byte vector, status -> status
  // device, u32 key, the tDevUserData record in a block (count 0: remove
  // the key's record), status -> status
  kSetUserData = 37,
  kMethodCount = 38,
};

// Reply capacities the proxies offer first.
constexpr uint32_t kReplyNewDevice = 16;
constexpr uint32_t kReplyDelete = 24;
constexpr uint32_t kReplyStatus = 20;
constexpr uint32_t kReplyU32 = 28;
constexpr uint32_t kReplyText = 2596;
constexpr uint32_t kReplyDescriptor = 740;
constexpr uint32_t kReplyUserData = 172;
constexpr uint32_t kReplyHandles = 84;  // kFindDeviceObjects
constexpr uint32_t kReplyAddresses = 164;
constexpr uint32_t kReplySignals = 84;
constexpr uint32_t kReplyVectorChar = 284;

}  // namespace palgate::device
