/*
 * Checks GetExePath and GetExeBaseName against the kernel's /proc/self/exe link, and checks that
 * CallQPC ticks in nanoseconds and that hires(d) gives that clock in units of d nanoseconds, with
 * units that agree, readings that never go backwards and a real 200 ms sleep showing up.
 */
#include "qv/shared/proc/ExePath.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qv/foundation/String.h"

namespace {

using namespace qv::dsc;
using namespace qv::dsc::osdep;

std::string narrow(const NarrowString& s) { return std::string(s.c_str(), s.length()); }

TEST(ExePathTest, NamesThisProgram) {
  char buf[4096];
  // readlink writes no terminator, so the string is built from the returned count n.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  const std::string exe(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(exe, narrow(NarrowString(GetExePath())));
  EXPECT_EQ(exe.substr(exe.rfind('/') + 1), narrow(NarrowString(GetExeBaseName())));
}

TEST(CallQPCTest, UnitsAndMonotony) {
  CallQPC qpc;
  EXPECT_EQ(1000000000u, qpc.ticksPerSecond());
  // A zero divisor is expected to give 0 rather than a fault.
  EXPECT_EQ(0u, qpc.hires(0));
  const std::uint64_t ms0 = qpc.hires(1000000), s0 = qpc.hires(1000000000);
  const std::uint64_t us0 = qpc.hires(1000), hns0 = qpc.hires(100);
  // The units agree with each other.
  EXPECT_NEAR(static_cast<double>(us0 / 1000), static_cast<double>(ms0), 50);
  // The 50 ms tolerance covers time that passes between the four separate reads.
  EXPECT_NEAR(static_cast<double>(hns0 / 10000), static_cast<double>(ms0), 50);
  EXPECT_NEAR(static_cast<double>(ms0 / 1000), static_cast<double>(s0), 1);
  std::uint64_t last = ms0;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t now = qpc.hires(1000000);
    ASSERT_GE(now, last);
    last = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t elapsed = qpc.hires(1000000) - ms0;
  EXPECT_GE(elapsed, 200u);
  // The 2 s upper bound only catches a wrong unit, not a slow scheduler.
  EXPECT_LT(elapsed, 2000u);
}

}  // namespace
