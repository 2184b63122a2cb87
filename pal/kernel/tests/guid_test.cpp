/*
 * Checks the kernel GUID generator against a fixed calendar and a state set through
 * palGuidKSetState. It verifies the 60-bit timestamp, the version and variant bits, the clock
 * sequence in data4[0..1], and the node bytes drawn from the random state. It also checks distinct
 * stamps within one tick, the zero GUID for times past 64 bits, and that an earlier error is left
 * in place.
 */
#include "qv/pal/palGuid.h"
#include "palGuidK.h"
#include "palkern_fixture.h"

namespace {

using KernelGuid = PalKernel;

// 1700000000 s after 1970 in 100-ns units since 1582-10-15.
constexpr uint64_t kT = 139192928000000000ull;

// Rebuilds the timestamp. data1 gives bits 0-31, data2 bits 32-47, and the low 12 bits of data3
// bits 48-59; the top four bits of data3 hold the version.
uint64_t stamp(const tSSGUID &g) {
  return uint64_t(g.data1) | uint64_t(g.data2) << 32 | uint64_t(g.data3 & 0x0FFF) << 48;
}

// last, counter and clockSequence seed the generator. d4_0 and d4_1 are the expected
// clock-sequence bytes, and the variant bits 100 take the top three bits of d4_0.
struct GuidCase {
  const char *name;
  uint32_t nanos;
  uint64_t last;
  uint32_t counter;
  uint16_t clockSequence;
  uint64_t expectStamp;
  uint8_t d4_0, d4_1;
};

TEST_F(KernelGuid, TimestampClockSequenceAndNodeBits) {
  // Worked examples. 0x2ABC becomes 0x2ABD; its high byte 0x2A keeps only its low five bits, 0x0A,
  // and the variant makes it 0x8A. 0x1234 becomes 0x1235, giving 0x92 and 0x35. 0x3FFF wraps to 0,
  // giving 0x80 and 0x00.
  const GuidCase cases[] = {
      {"clock moved on", 0, kT - 10, 0, 0x1FFF, kT, 0x9F, 0xFF},
      {"same tick counts one more", 0, kT, 4, 0x0100, kT + 5, 0x81, 0x00},
      {"clock set back raises the sequence", 0, kT + 1000, 7, 0x1234, kT, 0x92, 0x35},
      {"sequence wraps at 2^14", 0, kT + 1000, 0, 0x3FFF, kT, 0x80, 0x00},
      {"bit 13 of the sequence is not carried", 0, kT + 1000, 0, 0x2ABC, kT, 0x8A, 0xBD},
      {"60 ns round to one count", 60, 0, 0, 0x0001, kT + 1, 0x80, 0x01},
  };
  // Node bytes from random state 0x12345678: its low byte with the top bit
  // set, then the low bytes of five 31-step draws.
  const uint8_t node[6] = {0xF8, 0x6C, 0xAF, 0x07, 0xAA, 0xD4};
  for (const GuidCase &c : cases) {
    SCOPED_TRACE(c.name);
    kpi::hostSetCalendar(1700000000, c.nanos, true);
    palGuidKSetState(c.last, c.counter, c.clockSequence, 0x12345678);
    int32_t st = 0;
    tSSGUID g = tSSGUID_generateGUID(&st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(stamp(g), c.expectStamp);
    EXPECT_EQ(g.data3 >> 12, 1);
    EXPECT_EQ(g.data4[0] >> 5, 4);  // 100
    EXPECT_EQ(g.data4[0], c.d4_0);
    EXPECT_EQ(g.data4[1], c.d4_1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(g.data4[2 + i], node[i]) << i;
  }
}

TEST_F(KernelGuid, FreshGeneratorGivesDistinctStampsInOneTick) {
  kpi::hostSetCalendar(1700000000, 0, true);
  palGuidKSetState(0, 0, 0, 0);
  int32_t st = 0;
  tSSGUID a = tSSGUID::generateGUID(&st), b = tSSGUID::generateGUID(&st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(stamp(a), kT);
  EXPECT_EQ(stamp(b), kT + 1);
  EXPECT_EQ(a.data4[0], b.data4[0]);
  EXPECT_EQ(a.data4[1], b.data4[1]);
  EXPECT_TRUE(a.data4[2] & 0x80);
  EXPECT_FALSE(tSSGUID_equals(&a, &b));
  char text[37];
  EXPECT_EQ(tSSGUID_toString(&b, text, &st), 36);
  tSSGUID back;
  tSSGUID_fromString(text, &back, &st);
  EXPECT_TRUE(tSSGUID_equals(&back, &b));
}

TEST_F(KernelGuid, OverflowAndEarlierFailuresGiveTheZeroGuid) {
  const tSSGUID zero;
  kpi::hostSetCalendar(2000000000000ull, 0, true);  // seconds times 10^7 exceed 64 bits
  int32_t st = 0;
  tSSGUID g = tSSGUID::generateGUID(&st);
  EXPECT_EQ(st, kPalErrTooLarge);
  EXPECT_TRUE(tSSGUID_equals(&g, &zero));
  kpi::hostSetCalendar(1700000000, 0, true);
  // With a negative status on entry, generation returns the zero GUID and the status stays as it
  // was.
  st = -1;
  g = tSSGUID::generateGUID(&st);
  EXPECT_EQ(st, -1);
  EXPECT_TRUE(tSSGUID_equals(&g, &zero));
  g = tSSGUID::generateGUID(nullptr);
  EXPECT_EQ(g.data3 >> 12, 1);
}

}  // namespace
