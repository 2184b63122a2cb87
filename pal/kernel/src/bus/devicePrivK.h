// What the kernel device's sources share: the port bus types, the flat
// descriptor's fields and the status prologue.
#pragma once

#include <string.h>

#include "qv/pal/kernel/deviceK.h"

#include "busCommonPrivK.h"

// A call that does nothing once its status holds an error.
#define PRIVATE_STATUS(neutral)  \
  int32_t local_ = 0;            \
  if (!status) status = &local_; \
  if (palIsError(*status)) return neutral;

namespace {

inline bool isPort(uint32_t busType) {
  return busType == k(" 232") || busType == k(" 422") || busType == k(" 423") || busType == k(" 485") ||
         busType == k("1284");
}

// Fields of the flat device descriptor (little-endian, unaligned).
template <class T>
inline T readAt(const tSSDeviceDescriptor &d, uint32_t offset) {
  T v;
  memcpy(&v, d.bytes + offset, sizeof v);
  return v;
}
template <class T>
inline void writeAt(tSSDeviceDescriptor &d, uint32_t offset, T v) {
  memcpy(d.bytes + offset, &v, sizeof v);
}
inline void putU32(tSSDeviceDescriptor &d, uint32_t offset, uint32_t v) { writeAt(d, offset, v); }

}  // namespace
