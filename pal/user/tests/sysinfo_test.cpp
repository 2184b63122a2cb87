/*
 * Tests system queries and the 128-bit fixed-point type tPALTime. The two constructor arguments
 * are the fraction word and the integer word, so tPALTime(1, 0) is the smallest positive value
 * 2^-64. Release strings parse to major and minor, and a missing part is 0.
 */
#include "qv/pal/palSysInfo.h"

#include <gtest/gtest.h>
#include <time.h>

using U128 = nQVSS100::tFixedPoint128<64, false>;

TEST(SysInfo, ReleaseTextAndSystem) {
  struct Case {
    const char *release;
    uint32_t major, minor;
  } cases[] = {{"13.4.0", 13, 4}, {"20.1", 20, 1}, {"6.1.0-18-amd64", 6, 1}, {"x", 0, 0}, {"7", 7, 0}};
  for (const Case &c : cases) {
    uint32_t major = 99, minor = 99;
    // Both outputs start at 99, so the "x" case shows that both are written as 0 when no digits
    // parse.
    sysInfoParseRelease(c.release, &major, &minor);
    EXPECT_EQ(c.major, major) << c.release;
    EXPECT_EQ(c.minor, minor) << c.release;
  }
  EXPECT_EQ(7u, sysInfoGetOS());
  EXPECT_GT(sysInfoGetOSMajor(), 0u);
  int32_t st = 0;
  EXPECT_GT(tPALSysInfo::getPhysicalMemorySize(&st), 1u << 20);
  EXPECT_GT(tPALSysInfo::getActiveProcessors(&st), 0u);
  EXPECT_EQ(8u, tPALSysInfo::getPlatformPointerSizeInBytes(&st));
  EXPECT_EQ(0, st);
}

TEST(SysInfo, TimeSince1904AndResolution) {
  int32_t st = 0;
  tPALTime t = tPALSysInfo::getTime(&st);
  uint64_t unixNow = uint64_t(time(nullptr));
  // Unsigned arithmetic accepts only a difference of -1, 0 or +1 seconds from Unix time; a smaller
  // result wraps to a huge value and fails.
  EXPECT_LE(t.integerWord() - 2082844800ull - unixNow + 1, 2u);
  tPALTime r = tPALSysInfo::getTimeResolution(&st);
  EXPECT_EQ(0u, r.integerWord());
  // 2^64 / 10^9 ≈ 18446744073.7, truncated: one nanosecond as a 64-bit fraction.
  EXPECT_EQ(18446744073ull, r.fractionWord());  // 1 ns
}

TEST(FixedPoint, MultiplyDivideShiftTable) {
  // 1.5 × -2 = -3; 2^-64 × 0.5 rounds up to 2^-64; 3 × 2^-64 × 2 = 6 × 2^-64.
  const tPALTime oneHalf(0x8000000000000000ull, 1), minusTwo = tPALTime::fromInteger(-2);
  tPALTime p = oneHalf;
  p *= minusTwo;
  EXPECT_EQ(tPALTime::fromInteger(-3), p);
  tPALTime tiny(1, 0);
  tiny *= tPALTime(0x8000000000000000ull, 0);  // half of the smallest value rounds up
  EXPECT_EQ(tPALTime(1, 0), tiny);
  U128 u(3, 0);
  u *= U128(0, 2);
  EXPECT_EQ(U128(6, 0), u);

  tPALTime rem;
  tPALTime q = tPALTime::DivideInternal(tPALTime::fromInteger(1), tPALTime::fromInteger(3), &rem);
  // 1/3 gives 0x5555…5 × 2^-64, and the remainder is 1 - 3 × that = 2^-64.
  EXPECT_EQ(tPALTime(0x5555555555555555ull, 0), q);
  EXPECT_EQ(tPALTime(1, 0), rem);
  q = tPALTime::DivideInternal(tPALTime::fromInteger(-1), tPALTime::fromInteger(3), &rem);
  EXPECT_EQ(-tPALTime(0x5555555555555555ull, 0), q);
  EXPECT_EQ(-tPALTime(1, 0), rem);  // the dividend's sign
  EXPECT_EQ(tPALTime(), tPALTime::DivideInternal(tPALTime(), tPALTime::fromInteger(7), &rem));
  EXPECT_EQ(tPALTime(), rem);

  const tPALTime one = tPALTime::fromInteger(1);
  // A negative count shifts left. Arithmetic shifts keep -1 at -1 even for counts of 128 or more,
  // while logical shifts clear the top bit and reach zero at 128.
  EXPECT_EQ(tPALTime(1, 0), one.RightShift(64, false));
  EXPECT_EQ(one, tPALTime(1, 0).RightShift(-64, false));
  const tPALTime minusOne(~0ull, ~0ull);
  EXPECT_EQ(minusOne, minusOne.RightShift(1, true));
  EXPECT_EQ(tPALTime(~0ull, 0x7FFFFFFFFFFFFFFFull), minusOne.RightShift(1, false));
  EXPECT_EQ(minusOne, minusOne.RightShift(200, true));
  EXPECT_EQ(tPALTime(), minusOne.RightShift(128, false));
  EXPECT_EQ(tPALTime(), one.RightShift(-128, false));
  EXPECT_EQ(one, one.RightShift(0, true));
}
