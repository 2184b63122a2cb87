// Contract of the small gate interfaces: 0 (kernel-to-user channel), 1
// (package) and 2 (system information). Items are u32 and u64 at 4-byte
// alignment; a status parameter travels as an array of 0 or 1 i32.
#pragma once

#include <stdint.h>

#include "qv/pal/gate/palGateInterfaces.h"

namespace palgate {

namespace k2u {
enum tMethod : uint32_t {
  kInit = 0,     // items: the channel's boundary handle (10 u32); result: i32
  kCleanup = 1,  // items: an empty block; result: i32
  kMethodCount = 2,
};
constexpr uint32_t kReply = 16;  // head, i32 result
}  // namespace k2u

namespace package {
enum tMethod : uint32_t {
  kCheckVersion = 0,  // items: u32 version; result: i32
  kMethodCount = 1,
};
constexpr uint32_t kReplyCheckVersion = 16;
}  // namespace package

namespace sysinfo {
enum tMethod : uint32_t {
  kGetTime = 0,                // items: u64 seconds, u64 fraction, status; results: the same
  kGetActiveProcessors = 1,    // items: status; results: u32, status
  kGetPointerSizeInBytes = 2,  // items: status; results: u32, status
  kMethodCount = 3,
};
constexpr uint32_t kReplyGetTime = 44;
constexpr uint32_t kReplyU32 = 28;
}  // namespace sysinfo

}  // namespace palgate
