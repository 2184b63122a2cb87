/*
 * Checks a 1/1 timebase that refuses null, and a counter that is not behind an earlier
 * CLOCK_MONOTONIC reading and does not go back. It also checks that sysctlbyname answers
 * hw.memsize only and refuses a buffer that is too small.
 */
#include "qv/platform/machtime/qvmach_time.h"

#include <gtest/gtest.h>
#include <time.h>

TEST(MachTime, CounterIsMonotonicNanoseconds) {
  mach_timebase_info_data_t tb{};
  ASSERT_EQ(0, mach_timebase_info(&tb));
  EXPECT_EQ(1u, tb.numer);
  EXPECT_EQ(1u, tb.denom);
  EXPECT_NE(0, mach_timebase_info(nullptr));
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t before = uint64_t(ts.tv_sec) * 1000000000u + ts.tv_nsec;
  uint64_t a = mach_absolute_time(), b = mach_absolute_time();
  EXPECT_GE(a, before);
  EXPECT_GE(b, a);
}

TEST(MachTime, MemsizeOnly) {
  uint64_t mem = 0;
  size_t len = sizeof mem;
  ASSERT_EQ(0, sysctlbyname("hw.memsize", &mem, &len, nullptr, 0));
  EXPECT_GT(mem, 1u << 20);
  EXPECT_EQ(-1, sysctlbyname("hw.ncpu", &mem, &len, nullptr, 0));
  // Four bytes is short of the 8-byte value, so the call fails.
  len = 4;
  EXPECT_EQ(-1, sysctlbyname("hw.memsize", &mem, &len, nullptr, 0));
}
