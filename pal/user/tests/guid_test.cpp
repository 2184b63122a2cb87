/*
 * Checks the time-based GUID generator, its text form and parsing, its ordering functions, and a
 * seeded subtractive random generator. The helpers pull the 60-bit timestamp and the 14-bit clock
 * sequence back out of a GUID's fields. This lets the tests check that stamps rise while the
 * sequence holds, and that the sequence goes up by one once the remembered stamp lies ahead of the
 * clock. The clock-back test changes generator state shared by every later call, so the order of
 * its calls matters.
 */
#include "qv/pal/palGuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "palInternal.h"

namespace {

// data1 gives the low 32 bits, data2 the next 16 and the low 12 bits of data3 the top 12; the top
// nibble of data3 holds the version and is masked off.
uint64_t timestampOf(const tSSGUID &g) {
  return uint64_t(g.data1) | (uint64_t(g.data2) << 32) | (uint64_t(g.data3 & 0x0FFF) << 48);
}
// The low 6 bits of data4[0] sit above data4[1], giving 14 bits, which is why the clock-back test
// masks with 0x3FFF.
uint16_t clockSequenceOf(const tSSGUID &g) { return uint16_t(((g.data4[0] & 0x3F) << 8) | g.data4[1]); }

// 36 characters plus the terminator; a wrong length is flagged, but the text is still returned.
std::string text(const tSSGUID &g) {
  char buf[37];
  int32_t st = 0;
  EXPECT_EQ(36, tSSGUID_toString(&g, buf, &st));
  return buf;
}

}  // namespace

TEST(Guid, VersionBitsAndStrictlyRisingTimestamps) {
  int32_t st = 0;
  tSSGUID prev = tSSGUID::generateGUID(&st);
  std::set<std::string> seen{text(prev)};
  for (int i = 0; i < 2000; ++i) {
    tSSGUID g = tSSGUID_generateGUID(&st);
    ASSERT_EQ(0, st);
    EXPECT_EQ(0x1000, g.data3 & 0xF000);
    EXPECT_EQ(0x80, g.data4[0] & 0xC0);  // bit 7 set, bit 6 and 5... of the variant: 10xxxxxx
    EXPECT_EQ(0x80, g.data4[2] & 0x80);
    // The stamp must be strictly greater even for calls made in quick succession, while the clock
    // sequence stays the same.
    EXPECT_GT(timestampOf(g), timestampOf(prev));
    EXPECT_EQ(clockSequenceOf(prev), clockSequenceOf(g));
    EXPECT_TRUE(seen.insert(text(g)).second);
    prev = g;
  }
  // Timestamps count 100-ns steps from 1582-10-15.
  uint64_t unix100ns = (timestampOf(prev) - 0x01B21DD213814000ull);
  EXPECT_NEAR(double(unix100ns) / 1e7, double(time(nullptr)), 5.0);
}

TEST(Guid, ClockGoingBackRaisesTheClockSequence) {
  int32_t st = 0;
  tSSGUID a = tSSGUID::generateGUID(&st);
  // With the remembered stamp far above any real clock reading, the next call finds the clock
  // behind it.
  palGuidSetPreviousTimestamp(0xFFFFFFFFFFFF0000ull);  // the clock now lies behind the last stamp
  tSSGUID b = tSSGUID::generateGUID(&st);
  EXPECT_EQ((clockSequenceOf(a) + 1) & 0x3FFF, clockSequenceOf(b));
  EXPECT_GE(timestampOf(b), timestampOf(a));  // the count restarts at 0: b's stamp is the clock's
  tSSGUID c = tSSGUID::generateGUID(&st);
  EXPECT_EQ(clockSequenceOf(b), clockSequenceOf(c));
  EXPECT_EQ(0, st);
  // A nonzero status on entry makes the call give a default GUID and leave the status as it was.
  st = -9;
  tSSGUID z = tSSGUID::generateGUID(&st);
  EXPECT_EQ(tSSGUID().data1, z.data1);
  EXPECT_EQ(-9, st);
}

TEST(Guid, TextFormAndParsing) {
  tSSGUID g;
  unsigned char *bytes = reinterpret_cast<unsigned char *>(&g);
  for (int i = 0; i < 16; ++i) bytes[i] = uint8_t(i);
  // The first three fields print as numbers read from memory, so on a little-endian host bytes 0
  // to 3 show reversed as 03020100, while data4 prints in memory order.
  EXPECT_EQ("03020100-0504-0706-0809-0a0b0c0d0e0f", text(g));
  int32_t st = 0;
  tSSGUID p;
  // Upper-case hex is accepted; printing gives lower case.
  tSSGUID_fromString("03020100-0504-0706-0809-0A0B0C0D0E0F", &p, &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ("03020100-0504-0706-0809-0a0b0c0d0e0f", text(p));
  EXPECT_EQ(1u, tSSGUID_equals(&g, &p));

  const char *bad[] = {
      "{03020100-0504-0706-0809-0a0b0c0d0e0f}", "03020100-0504-0706-0809-0a0b0c0d0e0",
      "03020100-0504-0706-0809-0a0b0c0d0e0f0",  "030201000-504-0706-0809-0a0b0c0d0e0f",
      "03020100-0504-0706-0809-0a0b0c0d0e0g",   "03020100x0504-0706-0809-0a0b0c0d0e0f",
      "",                                       nullptr,
  };
  for (const char *b : bad) {
    st = 0;
    tSSGUID out = g;
    tSSGUID_fromString(b, &out, &st);
    EXPECT_EQ(-50000, st) << (b ? b : "(null)");
    // A failed parse zeroes the output even though it started as a copy of g.
    EXPECT_EQ("00000000-0000-0000-0000-000000000000", text(out));
  }
  st = 0;
  EXPECT_EQ(0, tSSGUID_toString(&g, nullptr, &st));
  EXPECT_EQ(-50004, st);
}

TEST(Guid, Order) {
  tSSGUID a, b;
  a.data1 = 1;
  b.data1 = 2;
  a.data2 = 0xFFFF;
  a.data4[7] = 0xFF;
  // data1 is compared first, so a is less despite its larger data2 and data4[7].
  EXPECT_EQ(1u, tSSGUID_lessThan(&a, &b));
  EXPECT_EQ(1u, tSSGUID_greaterThan(&b, &a));
  EXPECT_EQ(1u, tSSGUID_notEquals(&a, &b));
  tSSGUID c = a, d = a;
  c.data4[7] = 0x01;  // equal in the first 15 bytes: byte 15 decides
  EXPECT_EQ(1u, tSSGUID_lessThan(&c, &d));
  EXPECT_EQ(1u, tSSGUID_lessThanEquals(&c, &d));
  EXPECT_EQ(1u, tSSGUID_greaterThanEquals(&d, &d));
  EXPECT_EQ(0u, tSSGUID_greaterThan(&d, &d));
  d.data3 = 1;  // time high weighs before the bytes
  EXPECT_EQ(1u, tSSGUID_lessThan(&a, &d));
}

TEST(Random, SubtractiveGenerator) {
  // The result lies in the range 0 to n-1, so a bound of 1 leaves only 0.
  EXPECT_EQ(0u, ssRandom(1));
  ___stlRandomNumberGenerator a{}, b{};
  a.seed(12345);
  b.seed(12345);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.next(1000), b.next(1000));
  // Word 34 keeps what it held: the same seed over different earlier state
  // gives a different sequence.
  ___stlRandomNumberGenerator c{};
  c.table[34] = 99;
  c.seed(12345);
  a.seed(12345);
  bool differs = false;
  for (int i = 0; i < 100; ++i) differs |= a.next(0xFFFFFFFF) != c.next(0xFFFFFFFF);
  EXPECT_TRUE(differs);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(ssRandom(7), 7u);
  // Reseeds the shared generator that ssRandom drew from above.
  ssSeedRandom(1);
}
