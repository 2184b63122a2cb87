// Contract of gate interface 6: the device tree and its devices.
//
// Items: a device as its u32 handle (0xFFFFFFFF for none), then the key and
// the value where the method has them, then the status array; a
// tDevObserverSpecification as u32 type, u32 count 1 and the record; a string object as
// its u32 length (with the NUL) and a block. Methods marked "grows" answer
// with the length they need, and the proxy sends again with that much room.
#pragma once

#include <stdint.h>

#include "qv/pal/gate/palGateInterfaces.h"

namespace palgate::device {

enum tMethod : uint32_t {
  kNewKernelDeviceObject = 0,  // nothing -> u32 handle
  kRemoveDeviceObject = 1,
  kSetDeviceNowAdding = 2,
  kDeleteKernelDeviceObject = 3,  // u32 handle -> u32 handle, u32 result
  kFindDeviceObjects = 4,         // grows: a u32 vector of handles
  kInsertDeviceObject = 5,
  kNotifyTreeOfObserversCompletion = 6,
  kAddObserverToKernel = 7,
  kAddObserversToKernel = 8,
  kSpecificationExistsInKernel = 9,
  kRemoveObserverFromKernel = 10,
  kRemoveObserversFromKernel = 11,
  kTreeToString = 12,  // grows
  kBuildFromDeviceDescriptor = 13,
  kGetDeviceDescriptor = 14,
  kGetWithoutLock = 15,
  kGet32Bit = 16,
  kGetAddress = 17,  // grows
  kGetEnumerated = 18,
  kGetSignal = 19,         // grows
  kGetString = 20,         // grows
  kDeviceToString = 21,    // grows
  kKeyToString32Bit = 22,  // grows, as 23-27
  kKeyToStringString = 23,
  kKeyToStringEnumerated = 24,
  kKeyToStringAddress = 25,
  kKeyToStringSignal = 26,
  kKeyToStringVectorChar = 27,
  kGetVectorChar = 28,  // grows
  kGetUserData = 29,    // grows
  kSet32Bit = 30,
  kSet64Bit = 31,
  kSetAddress = 32,
  kSetEnumerated = 33,
  kSetSignal = 34,
  kSetString = 35,
  kSetVectorChar = 36,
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
