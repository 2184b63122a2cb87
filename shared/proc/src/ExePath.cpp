// The running program's location and the high-resolution counter; see
// qv/shared/proc/ExePath.h.
#include "qv/shared/proc/ExePath.h"

#include <time.h>
#include <unistd.h>

#include <vector>

#include "qv/foundation/Exception.h"
#include "qv/foundation/String.h"
#include "qv/foundation/osdep/OSException.h"
#include "qv/foundation/osdep/Path.h"

namespace qv::dsc::osdep {

WideString GetExePath() {
  // Linux has no main bundle: the program is the executable file itself.
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) QV_DSC_THROW(CarbonError(-1));
    if (static_cast<std::size_t>(n) < buf.size())
      return WideString(NarrowString(buf.data(), static_cast<NarrowString::size_type>(n)));
    if (buf.size() >= (1u << 20)) QV_DSC_THROW(CarbonError(-1));
    buf.resize(buf.size() * 2);
  }
}

WideString GetExeBaseName() { return path::BaseName(GetExePath()); }

CallQPC::CallQPC() : ticksPerSecond_(1000000000ull) {}  // CLOCK_MONOTONIC counts nanoseconds

std::uint64_t CallQPC::hires(std::uint64_t unit) const {
  if (unit == 0) return 0;
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const unsigned __int128 ticks =
      static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u + static_cast<unsigned>(ts.tv_nsec);
  const std::uint64_t factor = 1000000000ull / unit;
  // ticks * factor needs up to 96 bits.
  return static_cast<std::uint64_t>(ticks * factor / ticksPerSecond_);
}

}  // namespace qv::dsc::osdep
