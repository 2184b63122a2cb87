// Contract of gate interface 8: the DMA channels a process reserved, named
// by their tokens. Items: u32 token, u32 key, the value for a set, then the
// status array; replies: the value for a get, then the status array.
#pragma once

#include <stdint.h>

#include "qv/pal/gate/palGateInterfaces.h"

namespace palgate::dma {

enum tMethod : uint32_t {
  kControl = 0,
  kGetAttr = 1,
  kGetU32 = 2,
  kGetU64 = 3,
  kGetBlockRef = 4,
  kSetAttr = 5,
  kSetU32 = 6,
  kSetU64 = 7,
  kSetBlockRef = 8,
  kMethodCount = 9,
};

// Reply capacities: 8, then per result 3 bytes of slack and its size (the
// status slot 3 + 4 + 4), rounded up to a multiple of 4.
constexpr uint32_t kReplyStatus = 20;
constexpr uint32_t kReplyU32 = 28;
constexpr uint32_t kReplyU64 = 32;

}  // namespace palgate::dma
