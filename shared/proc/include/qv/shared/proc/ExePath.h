// The running program's location and a monotonic high-resolution counter.
#pragma once

#include <cstdint>

#include "qv/foundation/StringFwd.h"

namespace qv::dsc::osdep {

// The running program's file (/proc/self/exe); CarbonError (-1) when it
// cannot be found.
WideString GetExePath();
// The last component of GetExePath().
WideString GetExeBaseName();

class CallQPC {
 public:
  CallQPC();
  // The monotonic counter in units of `unit` nanoseconds, truncated: 100,
  // 1000, 1000000 and 1000000000 give 100-ns steps, microseconds,
  // milliseconds and seconds. A unit of 0 gives 0.
  std::uint64_t hires(std::uint64_t unit) const;
  std::uint64_t ticksPerSecond() const { return ticksPerSecond_; }

 private:
  std::uint64_t ticksPerSecond_;
};

}  // namespace qv::dsc::osdep
