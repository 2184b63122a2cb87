// Contract of gate interface 4: the memory manager (pimm). A heap
// descriptor travels as its carried fields and its name; the reply of each
// method is {head, i32 result, out-parameters}.
#pragma once

#include <stdint.h>

#include "qv/pal/gate/palGateInterfaces.h"

namespace palgate::mem {

enum tMethod : uint32_t {
  kQuerySharedHeap = 0,
  kRegisterSharedHeap = 1,
  kUnregisterSharedHeap = 2,
  kAttachToSharedHeap = 3,
  kPageLockPointer = 4,
  kPageUnlockPointer = 5,
  kGetPhysicalAddress = 6,
  kRegisterSharedObject = 7,
  kUnregisterSharedObject = 8,
  kInitializeStackList = 9,
  kRemoveStackList = 10,
  kLockStack = 11,
  kUnlockStack = 12,
  kMethodCount = 13,
};

constexpr uint32_t kReplyDescriptor = 316;  // 0, 1, 3: result and a heap descriptor
constexpr uint32_t kReplyResult = 16;       // the result alone
constexpr uint32_t kReplyU32 = 24;          // 7, 9: result and a u32
constexpr uint32_t kReplyU64 = 28;          // 5: result and a u64
constexpr uint32_t kReplyU64Array = 32;     // 4, 6: result and an array of one u64

}  // namespace palgate::mem
