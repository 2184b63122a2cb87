// Contract of gate interface 7: the bus objects a process holds.
//
// Items: the bus handle first (from method 2 on), u32 and u64 at 4-byte
// alignment, the status array last where the call has a status; byte
// buffers as a u32 count and the bytes. Replies: the return value in its
// own width, then the out-parameters and the status array. "Wide" methods
// take a 64-bit offset.
#pragma once

#include <stdint.h>

#include "qv/pal/gate/palGateInterfaces.h"

namespace palgate::bus {

enum tMethod : uint32_t {
  kNewBusObjectFromUser = 0,
  kDeleteKernelBusObjectFromUser = 1,
  kRead = 2,
  kReadAndWrite = 3,
  kRead8 = 4,
  kRead16 = 5,
  kRead32 = 6,
  kRead8Wide = 7,
  kRead16Wide = 8,
  kRead32Wide = 9,
  kRead64 = 10,
  kCreateAddressSpaceWide = 11,
  kCreateAddressSpace = 12,
  kWrite8 = 13,
  kWrite16 = 14,
  kWrite32 = 15,
  kWrite8Wide = 16,
  kWrite16Wide = 17,
  kWrite32Wide = 18,
  kWrite64 = 19,
  kDestroyAddressSpace = 20,
  kFlush = 21,
  kGet32Bit = 22,
  kGet64Bit = 23,
  kGetAndClearStatus = 24,
  kGetEnumerated = 25,
  kGetFirmwareData = 26,
  kKeyedGet = 27,
  kKeyedSet = 28,
  kReserveDMAAny = 29,  // status -> u32 DMA-channel token, status
  kReserveDMAOne = 30,  // u32 request line, u32 channel, status -> as kReserveDMAAny
  // u32 request line, u32 channel, the same for the second pair, u32 mode,
  // status -> as kReserveDMAAny
  kReserveDMAPair = 31,
  // u32 toProcess, u32 kernelOnly, u32 window type, u32 window, u64 offset,
  // u64 length, status -> u64 mapped address, u32 window token, status
  kReserveWindow = 32,
  kRelinquishDMA = 33,     // u32 DMA-channel token, status -> status
  kRelinquishWindow = 34,  // u32 window token, status -> status
  // 35-39 take kernel addresses: refused through the gate (-50256).
  kKernelOnlyFirst = 35,
  kKernelOnlyLast = 39,
  kMethodCount = 40,
};

// Reply capacities of the fixed replies (3, 26 and 27 size theirs from
// their arguments).
constexpr uint32_t kReplyNewBusObject = 28;
constexpr uint32_t kReplyNothing = 8;
constexpr uint32_t kReplyRead = 16;  // as 20 and 24: one u32, no status
constexpr uint32_t kReplyRead8 = 12;
constexpr uint32_t kReplyRead16 = 16;
constexpr uint32_t kReplyRead32 = 16;
constexpr uint32_t kReplyRead64 = 20;
constexpr uint32_t kReplyStatus = 20;
constexpr uint32_t kReplyU32 = 28;
constexpr uint32_t kReplyGet64Bit = 32;
constexpr uint32_t kReplyReserveWindow = 40;
// The extra room 26 and 27 add to the caller's length.
constexpr uint32_t kFirmwareDataSlack = 53;
constexpr uint32_t kKeyedGetSlack = 46;

}  // namespace palgate::bus
