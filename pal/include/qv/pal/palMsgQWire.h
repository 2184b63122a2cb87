// What both ends of a kernel-to-user message queue agree on: its statuses
// and the 40-byte description of the queue the reader hands to the kernel's
// writer.
#pragma once

#include <stdint.h>

#include "qv/pal/palStatus.h"

struct tMsgQBoundaryHandle {
  uint32_t boundary;
  uint32_t addressHigh;
  uint32_t addressLow;
  uint32_t size;
  uint32_t zero0;
  uint32_t dataToken[2];  // kernel tokens, high half first, as the events report them
  uint32_t spaceToken[2];
  uint32_t zero1;
};
static_assert(sizeof(tMsgQBoundaryHandle) == 40, "the boundary handle is a fixed 40-byte format");

enum tMsgQStatusSetting : uint32_t {};
