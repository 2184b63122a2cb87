/*
 * Tests for Guid text, serialization and generation, and for AbsTime, a fixed-point time made of a
 * signed integer word of seconds and a 64-bit binary fraction. The Guid tests pin the text format
 * and the stored byte order, and compare fresh values against libuuid's parser. The time tests go
 * from fixed-point arithmetic through the wall clock to broken-down tm values and formatted text.
 * On this scale, 1970-01-01 00:00:00 UTC is 2082844800. TimeTest forces the UTC zone before each
 * test so calendar values do not depend on the host, and any test that switches zones switches
 * back.
 */
#include "qv/foundation/Guid.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <uuid/uuid.h>

#include "qv/foundation/AbsTime.h"
#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/Time.h"

using namespace qv::dsc;
using namespace qv::dsc::osdep;
using namespace qv::dsc::exception;

namespace {

WideString text(const Guid& g)
{
    WideString s;
    g.toString(s);
    return s;
}

TEST(Guid, NullValueParseAndFormat)
{
    // A default Guid is the null value, a fixed constant that is not all zeros. The all-zero Guid
    // parses but is not null.
    const Guid null;
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(text(null).exactCompare(L"{5DCB1616-8ADE-4496-8D70-895D84034A17}"), 0);
    // Parsing ignores hex case, while toString writes upper case.
    EXPECT_EQ(Guid(WideString(L"{5dcb1616-8ade-4496-8d70-895d84034a17}")), null);
    const Guid zero(WideString(L"{00000000-0000-0000-0000-000000000000}"));
    EXPECT_FALSE(zero.isNull());
    EXPECT_NE(zero, null);

    // Each case breaks one rule: a length of 37 or 39 characters, a wrong delimiter, a misplaced
    // dash, or a non-hex digit.
    const wchar_t* bad[] = {
        L"{5DCB1616-8ADE-4496-8D70-895D84034A1}",   // 37
        L"{5DCB1616-8ADE-4496-8D70-895D84034A17}}", // 39
        L"5DCB1616-8ADE-4496-8D70-895D84034A17}x",  // no opening brace
        L"{5DCB1616-8ADE-4496-8D70-895D84034A17)",
        L"{5DCB1616-8ADE44496-8D70-895D84034A17}",  // '-' missing
        L"{5DCB1616-8ADE-4496-8D7-0895D84034A17}",  // '-' misplaced
        L"{5DCB1616-8ADE-4496-8D70-895D84034G17}",
    };
    for (const wchar_t* b : bad) {
        Guid g(zero);
        // A failed parse must leave g equal to its old value.
        EXPECT_THROW(g.fromString(WideString(b)), BadGuidString) << NarrowString(b).c_str();
        EXPECT_EQ(g, zero);
    }
}

TEST(Guid, SerializedLayoutAndOrdering)
{
    const Guid g(WideString(L"{01020304-0506-0708-090A-0B0C0D0E0F10}"));
    unsigned char out[16];
    unsigned char* w = out;
    EXPECT_THROW(g.serialize(w, out + 15), BufferOverflow);
    g.serialize(w, out + 16);
    // Data1, Data2 and Data3 are written little-endian (01020304 becomes 4 3 2 1), while the last
    // eight bytes keep their text order.
    const unsigned char expect[16] = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(std::memcmp(out, expect, 16), 0);
    Guid back;
    const unsigned char* r = out;
    EXPECT_THROW(back.deserialize(r, out + 15), DeserializationError);
    back.deserialize(r, out + 16);
    EXPECT_EQ(back, g);
    EXPECT_EQ(r, out + 16);

    // Ordering is not numeric on Data1: 0x100 sorts before 0x1, which matches a byte-wise
    // comparison of the little-endian layout.
    EXPECT_LT(Guid(WideString(L"{00000100-0000-0000-0000-000000000000}")),
              Guid(WideString(L"{00000001-0000-0000-0000-000000000000}")));
    Guid a, b = g;
    a.swap(b);
    EXPECT_EQ(a, g);
    EXPECT_TRUE(b.isNull());
}

TEST(Guid, FreshGuidsFollowRfc4122ByteOrder)
{
    std::set<std::wstring> seen;
    for (int i = 0; i < 64; ++i) {
        const Guid g = Guid::make();
        const WideString t = text(g);
        // Every one of the 64 generated values must be distinct.
        EXPECT_TRUE(seen.insert(t.c_str()).second);
        // The text form is the canonical UUID text: libuuid parses it back
        // to the same bytes, and the version nibble sits in the third group.
        const NarrowString n(t.substr(1, 36));
        uuid_t u;
        ASSERT_EQ(uuid_parse(n.c_str(), u), 0);
        // libuuid's byte 0 is the most significant byte of Data1, so the text is the big-endian
        // canonical form.
        EXPECT_EQ(u[0], static_cast<unsigned char>(g.Data1 >> 24));
        EXPECT_EQ(u[6] >> 4, 4); // random UUID
        // The version nibble is 4 in both views: libuuid's byte 6 and the top of Data3.
        EXPECT_EQ(g.Data3 >> 12, 4);
        EXPECT_EQ(std::memcmp(u + 8, g.Data4, 8), 0);
    }
}

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override { useZone("UTC0"); }
    static void useZone(const char* tz)
    {
        setenv("TZ", tz, 1);
        // tzset makes the C library reread TZ; setenv alone is not enough.
        tzset();
    }
};

TEST_F(TimeTest, FixedPointConversions)
{
    // The two arguments are added: 1.25 + 2.5 = 3.75, giving integer word 3 and fraction 0.75,
    // which is 3 << 62 of 2^64.
    const AbsTime t(1.25, 2.5);
    EXPECT_EQ(t.integerWord(), 3);
    EXPECT_EQ(t.fractionWord(), 3ull << 62);
    const AbsTime neg(-1.25, 0);
    // -1.25 is stored as the floor -2 plus a positive fraction 0.75, while getSecondsImpl gives
    // -1.
    EXPECT_EQ(neg.integerWord(), -2); // floor
    EXPECT_EQ(neg.fractionWord(), 3ull << 62);
    EXPECT_EQ(neg.getSecondsImpl(), -1);
    EXPECT_EQ(static_cast<long double>(neg.value()), -1.25L);
    // Out-of-range doubles saturate to max and min. 2^-70 is below the fraction's 2^-64 resolution
    // and becomes zero.
    EXPECT_EQ(AbsTime(1e300, 0), AbsTime::max);
    EXPECT_EQ(AbsTime(-__builtin_inf(), 0), AbsTime::min);
    EXPECT_EQ(AbsTime(0x1p-70, 0), AbsTime());

    const AbsTime almost = AbsTime::FromParts(41, ~0ull);
    EXPECT_EQ(almost.getSecondsImpl(), 41);
    // The value is 41 + (1 - 2^-64): getSecondsImpl keeps 41, getSeconds gives 42, and getFraction
    // reports 0.
    EXPECT_EQ(almost.getSeconds(), 42);
    EXPECT_EQ(almost.getFraction(), 0.0);
    EXPECT_EQ(AbsTime(7.75, 0).getFraction(), 0.75);

    using F = AbsTime::Fixed;
    F rem;
    // The Fixed constructor takes (fraction, integer): 7 / 2 = 3 + 2^63 / 2^64, with zero
    // remainder.
    const F q = F::DivideInternal(F::fromInteger(7), F::fromInteger(2), &rem);
    EXPECT_EQ(q, F(1ull << 63, 3));
    EXPECT_EQ(rem, F());
    EXPECT_EQ(F::DivideInternal(F::fromInteger(-7), F::fromInteger(2), nullptr), -F(1ull << 63, 3));
    EXPECT_EQ(F(1ull << 63, 3) * F::fromInteger(2), F::fromInteger(7));
    // A positive count shifts right: 1 >> 1 = 0.5. With true, sign bits fill in, so -1 shifted by
    // 200 is all ones, that is -2^-64. A negative count shifts left.
    EXPECT_EQ(F::fromInteger(1).RightShift(1, false), F(1ull << 63, 0));
    EXPECT_EQ(F::fromInteger(-1).RightShift(200, true), F(~0ull, ~0ull));
    EXPECT_EQ(F::fromInteger(1).RightShift(-1, false), F::fromInteger(2));

    // Bounds are closed: ranges that touch at 20 intersect, and a range equal to the outer one
    // counts as a subrange.
    EXPECT_TRUE(AbsTime::doRangesIntersect(AbsTime(10, 0), AbsTime(20, 0), AbsTime(20, 0), AbsTime(30, 0)));
    EXPECT_FALSE(AbsTime::doRangesIntersect(AbsTime(10, 0), AbsTime(19, 0), AbsTime(20, 0), AbsTime(30, 0)));
    EXPECT_TRUE(AbsTime::isSubRange(AbsTime(10, 0), AbsTime(20, 0), AbsTime(10, 0), AbsTime(20, 0)));
    EXPECT_FALSE(AbsTime::isSubRange(AbsTime(9, 0), AbsTime(20, 0), AbsTime(10, 0), AbsTime(20, 0)));
}

TEST_F(TimeTest, ClockReadsTheWallClock)
{
    timeval before, after;
    gettimeofday(&before, nullptr);
    const AbsTime now = CurrentSystemTime();
    gettimeofday(&after, nullptr);
    // integerWord is Unix seconds plus UnixEpochOffset, bracketed by the two gettimeofday
    // readings.
    EXPECT_GE(now.integerWord(), before.tv_sec + AbsTime::UnixEpochOffset);
    EXPECT_LE(now.integerWord(), after.tv_sec + AbsTime::UnixEpochOffset);
    EXPECT_LE(GetCurrentAbsTime().integerWord() - now.integerWord(), 1);
    // Microseconds divide exactly where they can: 0.25 s is 2^62.
    using F = AbsTime::Fixed;
    // 1250000 / 1000000 = 1 + 2^62 / 2^64 exactly.
    EXPECT_EQ(F::DivideInternal(F::fromInteger(1250000), F::fromInteger(1000000), nullptr), F(1ull << 62, 1));
}

TEST_F(TimeTest, BrokenDownTimeBothWays)
{
    std::tm epoch{};
    epoch.tm_year = 70;
    epoch.tm_mday = 1;
    // Midnight 1970-01-01 is refused as OutOfRange. One second later converts to 2082844801.
    EXPECT_THROW(LocalDateTimeToAbsTime(epoch), OutOfRange);
    epoch.tm_sec = 1;
    const std::tm keep = epoch;
    EXPECT_EQ(LocalDateTimeToAbsTime(epoch).integerWord(), 2082844801);
    // The caller's tm is not modified by the conversion.
    EXPECT_EQ(std::memcmp(&keep, &epoch, sizeof keep), 0);

    useZone("CET-1");
    // In CET-1, 00:00:01 local time is 23:00:01 of the previous day in UTC and is refused. At
    // 02:00:01 local time the result is one hour past the UTC case.
    EXPECT_THROW(LocalDateTimeToAbsTime(epoch), OutOfRange); // 1969 in UTC
    epoch.tm_hour = 2;
    EXPECT_EQ(LocalDateTimeToAbsTime(epoch).integerWord(), 2082844801 + 3600);
    std::tm local = AbsTimeToLocalDateTime(AbsTime::FromParts(2082844800, 0), false);
    EXPECT_EQ(local.tm_hour, 1);
    std::tm utc = AbsTimeToUTCDateTime(AbsTime::FromParts(2082844800, 0), false);
    EXPECT_EQ(utc.tm_hour, 0);
    // The UTC conversion leaves tm_isdst at -1.
    EXPECT_EQ(utc.tm_isdst, -1);
    useZone("UTC0");

    // Rounding: ties go to the even second.
    const std::uint64_t half = 1ull << 63;
    // Second 10 plus a half rounds to 10 and 11 plus a half rounds to 12. Anything above the half
    // rounds up, and with rounding off the fraction is dropped.
    EXPECT_EQ(AbsTimeToUTCDateTime(AbsTime::FromParts(2082844810, half), true).tm_sec, 10);
    EXPECT_EQ(AbsTimeToUTCDateTime(AbsTime::FromParts(2082844811, half), true).tm_sec, 12);
    EXPECT_EQ(AbsTimeToUTCDateTime(AbsTime::FromParts(2082844811, half + 1), true).tm_sec, 12);
    EXPECT_EQ(AbsTimeToUTCDateTime(AbsTime::FromParts(2082844811, half + 1), false).tm_sec, 11);
    EXPECT_EQ(AbsTimeToLocalDateTime(AbsTime::FromParts(2082844811, half), true).tm_sec, 12);
    // max has no representation as a tm.
    EXPECT_THROW(AbsTimeToUTCDateTime(AbsTime::max, false), OutOfRange);
}

TEST_F(TimeTest, TimeTextWithFractions)
{
    // 1970-01-02 01:01:01 plus 0.9996 seconds.
    const AbsTime t = AbsTime::FromParts(2082844800 + 86400 + 3661, 0) + AbsTime(0.9996, 0);
    struct Row {
        unsigned digits;
        DecimalSeparatorType sep;
        const wchar_t* time;
        bool timeFirst;
        const wchar_t* suffix;
        const wchar_t* expect;
    } rows[] = {
        {3, DecimalSeparatorPoint, L"%H%M%S", false, nullptr, L"19700102 010102.000"},
        {4, DecimalSeparatorComma, L"%H:%M:%S", false, nullptr, L"19700102 01:01:01,9996"},
        {0, DecimalSeparatorPoint, L"%H:%M:%S", false, nullptr, L"19700102 01:01:02"},
        {2, DecimalSeparatorPoint, L"%H:%M:%#S", true, L"UTC", L"01:01:02.00 UTC 19700102"},
        {2, DecimalSeparatorPoint, L"", false, L"UTC", L"19700102"},
    };
    for (const auto& r : rows) {
        const WideString s = AbsTimeToString(t, L"%Y%m%d", r.time, r.digits, TimeStringLocal, r.timeFirst, r.suffix, r.sep);
        EXPECT_EQ(s.exactCompare(r.expect), 0) << NarrowString(s).c_str();
    }
    // Null date and time formats produce an empty string.
    EXPECT_TRUE(AbsTimeToString(AbsTime::min, nullptr, nullptr, 3, TimeStringUTC, false, nullptr, DecimalSeparatorPoint)
                    .empty());
    // Seven fraction digits are rejected with InvalidArgument.
    EXPECT_THROW(AbsTimeToString(AbsTime::min, L"", L"", 7, TimeStringUTC, false, nullptr, DecimalSeparatorPoint),
                 InvalidArgument);
    // System formats: %x and %X in the environment's locale.
    EXPECT_EQ(GetSystemDateFormat().exactCompare(L"%x"), 0);
    EXPECT_EQ(GetSystemTimeFormat().exactCompare(L"%X"), 0);
    const WideString sys = AbsTimeToString(t, nullptr, nullptr, 0, TimeStringUTC, false, nullptr, DecimalSeparatorLocale);
    // Under the test's locale, %x and %X give mm/dd/yy and HH:MM:SS.
    EXPECT_EQ(sys.exactCompare(L"01/02/70 01:01:02"), 0) << NarrowString(sys).c_str();
}

} // namespace
