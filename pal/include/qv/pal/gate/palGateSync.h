// Contract of gate interface 5: kernel synchronisation objects a process
// shares with the kernel. Every method ends its items with the status array.
#pragma once

#include <stdint.h>

#include "qv/pal/gate/palGateInterfaces.h"

namespace palgate::sync {

enum tMethod : uint32_t {
  kCreateMutex = 0,      // u32 mask, text name, status -> u64 handle, status
  kCreateSemaphore = 1,  // u32 mask, text name, u32 initial, u32 maximum, status -> u64 handle, status
  kCreateEventAuto = 2,  // u32 mask, text name, u32 state, status -> u64 handle, status
  kCreateEventGate = 3,  // as kCreateEventAuto
  kAcquire = 4,          // u64 handle, u32 species, u32 timeout, status -> u32 result, status
  kSet = 5,              // u64 handle, u32 species, u32 attribute, u32 value, status -> status
  kRelease = 6,          // u64 handle, u32 species, status -> status
  kDestroy = 7,          // as kRelease
  kMethodCount = 8,
};

constexpr uint32_t kReplyHandle = 32;
constexpr uint32_t kReplyU32 = 28;
constexpr uint32_t kReplyStatus = 20;

}  // namespace palgate::sync
