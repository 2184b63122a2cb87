// Contract of gate interface 3: kernel libraries, their sockets and kernel
// extensions. Texts travel as a block with their NUL, blocks as a u32 count
// and the bytes; "status" is the status array (count 0 or 1 and the i32).
#pragma once

#include <stdint.h>

#include "qv/pal/gate/palGateInterfaces.h"

namespace palgate::lib {

enum tMethod : uint32_t {
  kGetDispatcher = 0,      // text name, status -> u64 dispatcher, status
  kCreateSocket = 1,       // text name, u32 token, block, u32 length, status -> u32 socket, status
  kDestroySocket = 2,      // u32 token, status -> status
  kCallSocket = 3,         // u32 token, block in, u32 length, block out, u32 length, u32 array used,
                           // u32 command, u32 flags, status -> block out, u32 array used, status
  kDestroyPerProcess = 4,  // nothing -> i32 result
  kOpenExtension = 5,      // text name, u32 mode, status -> u32 token, status
  kCloseExtension = 6,     // u32 token, status -> u32 last, status
  kMethodCount = 7,
};

constexpr uint32_t kReplyOneResult = 32;  // one result of 32 or 64 bits and the status
constexpr uint32_t kReplyStatus = 16;     // the status alone, or one i32 result
// kCallSocket: the output block, the used word and the status around it.
constexpr uint32_t replyCallSocket(uint32_t outputLength) { return (outputLength + 51) & ~3u; }

}  // namespace palgate::lib
