/*
 * Checks WideString, NarrowString, Utf8String and AsciiString: first through typed tests shared by
 * all four, then through byte-exact serialized records and conversions between them. The typed
 * tests pin down the capacity rules, self-aliasing appends and assigns, search and substring edge
 * cases, which errors offsets raise, and case-insensitive comparison. Each serialized record is a
 * four-byte little-endian count followed by the units, and malformed input must leave both the
 * string and the read pointer untouched. Narrow conversions follow the C locale, so tests switch
 * between "C" and "C.UTF-8" and set "C" again afterwards.
 */
#include "qv/foundation/String.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <vector>

#include "qv/foundation/Exception.h"

using namespace qv::dsc;
using namespace qv::dsc::exception;

namespace {

// Casts each char to the unit type, so a single ASCII literal serves every instantiation.
template <class S>
S make(const char* ascii)
{
    S s;
    for (const char* p = ascii; *p; ++p)
        s += static_cast<typename S::value_type>(*p);
    return s;
}

// Narrows each unit back to a char, so the results of every instantiation compare against one
// std::string.
template <class S>
std::string ascii(const S& s)
{
    std::string r;
    for (auto c : s)
        r += static_cast<char>(c);
    return r;
}

template <class S>
class AllStrings : public ::testing::Test {};
using Instantiations = ::testing::Types<WideString, NarrowString, Utf8String, AsciiString>;
TYPED_TEST_SUITE(AllStrings, Instantiations);

TYPED_TEST(AllStrings, EmptyStringOwnsATerminator)
{
    TypeParam s;
    EXPECT_EQ(s.length(), 0u);
    // An empty string allocates nothing, yet c_str still points at a zero unit.
    EXPECT_EQ(s.capacity(), 0u);
    ASSERT_NE(s.c_str(), nullptr);
    EXPECT_EQ(s.c_str()[0], 0);
    // npos is the largest 32-bit unsigned value, so offsets and counts are 32-bit in every
    // instantiation.
    EXPECT_EQ(TypeParam::npos, 0xFFFFFFFFu);
    const typename TypeParam::value_type* null = nullptr;
    // Constructing from a null pointer gives an empty string.
    EXPECT_TRUE(TypeParam(null).empty());
}

TYPED_TEST(AllStrings, AppendsGrowToTwiceTheNeededLength)
{
    TypeParam s;
    std::vector<std::uint32_t> caps;
    for (int i = 0; i < 16; ++i) {
        const auto before = s.capacity();
        s += static_cast<typename TypeParam::value_type>('a' + i % 26);
        if (s.capacity() != before)
            caps.push_back(s.capacity());
    }
    // Each growth allocates twice the length needed. The first append needs 1 unit and gets 2; the
    // third needs 3 and gets 6; the seventh needs 7 and gets 14; the fifteenth needs 15 and gets
    // 30.
    EXPECT_EQ(caps, (std::vector<std::uint32_t>{2, 6, 14, 30}));
    EXPECT_EQ(s.c_str()[16], 0);

    // The resize rule: keep the buffer between N and 2N units.
    TypeParam ten = make<TypeParam>("0123456789");
    TypeParam big = s; // capacity 16 (exact copy)
    s = ten;
    EXPECT_EQ(s.capacity(), 10u); // 30 > 20: reallocated
    big.reserve(15);
    // 16 lies between 15 and 30, so reserve keeps the buffer.
    EXPECT_EQ(big.capacity(), 16u);
    const TypeParam grown = make<TypeParam>("abcdefghijklmno");
    TypeParam fifteen(grown); // an exact copy: capacity 15
    fifteen.assign(ten.c_str(), 10);
    // 15 is no more than twice 10, so assign reuses the buffer.
    EXPECT_EQ(fifteen.capacity(), 15u);
    EXPECT_EQ(ascii(fifteen), "0123456789");

    TypeParam c = make<TypeParam>("x");
    for (int i = 0; i < 20; ++i)
        c += 'y';
    const auto cap = c.capacity();
    // KeepBuffer empties the text but keeps the allocation; the plain clear below frees it and
    // brings capacity back to zero.
    c.clear(TypeParam::KeepBuffer);
    EXPECT_EQ(c.capacity(), cap);
    EXPECT_EQ(c.length(), 0u);
    c.append(3, 'z');
    c.clear();
    EXPECT_EQ(c.capacity(), 0u);
}

TYPED_TEST(AllStrings, SelfAppendDoublesAndSelfAssignKeeps)
{
    TypeParam s = make<TypeParam>("abc");
    // Each source here aliases the buffer being written, which a reallocation could free, and the
    // test expects the full doubled text anyway.
    s.append(s);
    EXPECT_EQ(ascii(s), "abcabc");
    s.append(s.c_str());
    EXPECT_EQ(ascii(s), "abcabcabcabc");
    const TypeParam& same = s;
    s = same;
    EXPECT_EQ(ascii(s), "abcabcabcabc");
    s.assign(s.c_str() + 3, 3); // a range inside the buffer
    EXPECT_EQ(ascii(s), "abc");
    // Replacing the unit at 1 in abc with abc itself gives a, then abc, then c.
    s.replace(1, 1, s);
    EXPECT_EQ(ascii(s), "aabcc");
}

TYPED_TEST(AllStrings, SearchingAndSubstrings)
{
    const TypeParam five = make<TypeParam>("abcde");
    const TypeParam empty;
    // An empty needle is found at an offset inside the string, but not at the offset equal to the
    // length, 5.
    EXPECT_EQ(five.find(empty, 5), TypeParam::npos);
    EXPECT_EQ(five.find(make<TypeParam>("e"), 5), TypeParam::npos);
    EXPECT_EQ(five.find(empty, 2), 2u);
    EXPECT_EQ(five.find(make<TypeParam>("cd")), 2u);
    EXPECT_EQ(five.find(make<TypeParam>("cdf")), TypeParam::npos);

    const TypeParam banana = make<TypeParam>("banana");
    EXPECT_EQ(banana.rfind('a', TypeParam::npos), 5u);
    EXPECT_EQ(banana.rfind('b', 0), 0u);
    EXPECT_EQ(banana.rfind(make<TypeParam>("ana")), 3u);
    // ana starts at 1 and at 3 in banana, and with position 2 only matches starting at or before 2
    // count, so the result is 1.
    EXPECT_EQ(banana.rfind(make<TypeParam>("ana"), 2), 1u);
    EXPECT_EQ(banana.find_last_of(make<TypeParam>("an"), 3), 3u);
    EXPECT_EQ(banana.find_first_of(make<TypeParam>("n")), 2u);
    EXPECT_EQ(banana.find_first_not_of(make<TypeParam>("ba")), 2u);
    // An empty set excludes nothing, so the unit at the starting offset, 4, qualifies.
    EXPECT_EQ(banana.find_first_not_of(empty, 4), 4u);
    EXPECT_EQ(banana.find_last_not_of('a'), 4u);
    EXPECT_EQ(empty.rfind('a'), TypeParam::npos);

    const TypeParam abcdef = make<TypeParam>("abcdef");
    EXPECT_EQ(ascii(abcdef.substr(2, TypeParam::npos)), "cdef");
    const TypeParam sub = abcdef.substr(1, 2);
    // A substring gets a buffer of exactly its size.
    EXPECT_EQ(sub.capacity(), 2u);
    // An offset equal to the length is allowed and yields empty; one past it throws OutOfRange.
    EXPECT_TRUE(abcdef.substr(6, 1).empty());
    EXPECT_THROW(abcdef.substr(7, 1), OutOfRange);
    // Only npos means the rest of the string: this count just below npos, with offset 2, is
    // expected to throw.
    EXPECT_THROW(abcdef.substr(2, 0xFFFFFFFEu), OutOfRange);
    typename TypeParam::value_type out[8] = {};
    // copy clamps the count to what remains after offset 4, so only e and f are written and 2 is
    // returned. An offset past the end throws OutOfRange2, not the OutOfRange of substr.
    EXPECT_EQ(abcdef.copy(out, 10, 4), 2u);
    EXPECT_EQ(out[0], 'e');
    EXPECT_THROW(abcdef.copy(out, 1, 7), OutOfRange2);
}

TYPED_TEST(AllStrings, ModifyingAndOffsetErrors)
{
    TypeParam s = make<TypeParam>("abcdef");
    TypeParam t = s;
    t.append(s, 2, TypeParam::npos);
    EXPECT_EQ(ascii(t), "abcdefcdef");
    EXPECT_THROW(t.append(s, 7, 1), OutOfRange2);
    // The failed append leaves the text unchanged.
    EXPECT_EQ(ascii(t), "abcdefcdef");

    t = s;
    // A count past the end is clamped, so everything from 3 onward is erased.
    t.erase(3, 100);
    EXPECT_EQ(ascii(t), "abc");
    try {
        t.erase(7, 1);
        FAIL();
    } catch (const OutOfRange2& e) {
        // The exact message text is checked, so rewording it breaks this test.
        EXPECT_STREQ(e.what(), "Out of range: String offset out of range");
    }
    EXPECT_THROW(TypeParam(s, 7, 1), OutOfRange2);

    t = s;
    t.replace(1, 2, make<TypeParam>("XYZW"));
    EXPECT_EQ(ascii(t), "aXYZWdef");
    t = s;
    t.replace(1, 4, make<TypeParam>("X"));
    EXPECT_EQ(ascii(t), "aXf");
    // t is now aXf, three units long, so offset 4 is out of range. The next call fails on the
    // source offset instead, and neither call changes t.
    EXPECT_THROW(t.replace(4, 1, s), OutOfRange2);
    EXPECT_THROW(t.replace(0, 1, s, 7, 1), OutOfRange2);
    EXPECT_EQ(ascii(t), "aXf");

    t.replace(2, 0, make<TypeParam>("YZ")); // an insert
    EXPECT_EQ(ascii(t), "aXYZf");
    t.replace(1, 3, make<TypeParam>(""));
    EXPECT_EQ(ascii(t), "af");
    t = make<TypeParam>("aXf");
    t.resize(5, 'q');
    EXPECT_EQ(ascii(t), "aXfqq");
    t.resize(2);
    EXPECT_EQ(ascii(t), "aX");
    // The iterator form of erase returns the new end.
    auto* p = t.erase(t.begin() + 1, t.end());
    EXPECT_EQ(p, t.end());
    EXPECT_EQ(ascii(t + make<TypeParam>("yz")), "ayz");
    // t is a at this point, so the sum is ayz, built in a buffer of exactly 3.
    EXPECT_EQ((t + make<TypeParam>("yz")).capacity(), 3u);
}

TYPED_TEST(AllStrings, EmbeddedZerosCountButPointerFormsStop)
{
    const typename TypeParam::value_type units[] = {'a', 'b', 0, 'c'};
    // The count form keeps the embedded zero, giving length 4.
    const TypeParam s(units, 4u);
    EXPECT_EQ(s.length(), 4u);
    EXPECT_TRUE(s.hasEmbeddedNull());
    // The pointer form reads units only up to the first zero and is expected to match, while the
    // two-unit string object is not.
    EXPECT_EQ(s.compare(units), 0);
    EXPECT_NE(s.compare(make<TypeParam>("ab")), 0);
    EXPECT_FALSE(make<TypeParam>("ab").hasEmbeddedNull());
}

TYPED_TEST(AllStrings, ComparisonIgnoresCaseUnlessExact)
{
    const TypeParam a = make<TypeParam>("Alpha"), b = make<TypeParam>("ALPHA");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    // exactCompare is case-sensitive: at index 1, lowercase l sorts above uppercase L, so the
    // result is positive.
    EXPECT_GT(a.exactCompare(b), 0);
    EXPECT_EQ(a.exactCompare(a.c_str()), 0);
    // Ordering ignores case too: ab is a prefix of ABC, and alq sorts after ALPHA because q
    // follows p.
    EXPECT_TRUE(make<TypeParam>("ab") < make<TypeParam>("ABC"));
    EXPECT_TRUE(make<TypeParam>("alq") > b.c_str());
    // Units 1 to 3 of Alpha, lph, equal the first three of LPHxyz once case is ignored.
    EXPECT_EQ(a.compare(1, 3, make<TypeParam>("LPHxyz").c_str(), 3), 0);
    EXPECT_THROW(a.compare(6, 1, b.c_str(), 1), OutOfRange2);
}

// ---- serialized form, byte for byte ----

std::vector<unsigned char> bytes(std::initializer_list<int> l)
{
    return std::vector<unsigned char>(l.begin(), l.end());
}

template <class S>
std::vector<unsigned char> serialized(const S& s)
{
    // serialize must write exactly serializationSize bytes and move the write pointer to the end.
    std::vector<unsigned char> out(s.serializationSize());
    unsigned char* w = out.data();
    s.serialize(w, out.data() + out.size());
    EXPECT_EQ(w, out.data() + out.size());
    return out;
}

TEST(StringSerialization, WideWritesUtf8AndReadsBackAsUtf8String)
{
    const WideString hello(L"h\u00e9llo");
    const auto rec = serialized(hello);
    // A wide string writes UTF-8, so the accented e takes two bytes and the count is 6.
    EXPECT_EQ(rec, bytes({6, 0, 0, 0, 'h', 0xC3, 0xA9, 'l', 'l', 'o'}));

    Utf8String u;
    const unsigned char* r = rec.data();
    u.deserialize(r, rec.data() + rec.size());
    EXPECT_EQ(r, rec.data() + rec.size());
    EXPECT_EQ(std::vector<unsigned char>(u.begin(), u.end()), bytes({'h', 0xC3, 0xA9, 'l', 'l', 'o'}));
    // A Utf8String writes the identical record, so wide and UTF-8 records are interchangeable.
    EXPECT_EQ(serialized(u), rec);

    WideString back(L"previous");
    r = rec.data();
    // Deserializing replaces the previous content completely.
    back.deserialize(r, rec.data() + rec.size());
    EXPECT_EQ(back.exactCompare(hello), 0);
}

TEST(StringSerialization, NarrowCountsItsTerminator)
{
    // Narrow and ASCII records count the terminating zero: abc gives 4, and an empty string gives
    // 1 plus a zero byte. An empty wide string writes only a zero count.
    EXPECT_EQ(serialized(NarrowString("abc")), bytes({4, 0, 0, 0, 'a', 'b', 'c', 0}));
    EXPECT_EQ(serialized(AsciiString("")), bytes({1, 0, 0, 0, 0}));
    EXPECT_EQ(serialized(WideString()), bytes({0, 0, 0, 0}));
}

TEST(StringSerialization, MalformedRecordsChangeNothing)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> rec;
    } cases[] = {
        {"last byte not zero", bytes({3, 0, 0, 0, 'a', 'b', 'c'})},
        {"count zero", bytes({0, 0, 0, 0})},
        {"count beyond data", bytes({9, 0, 0, 0, 'a', 0})},
        {"short header", bytes({1, 0})},
    };
    // Each case must throw DeserializationError without moving the read pointer or touching the
    // string. A narrow record needs a full four-byte header, a nonzero count, enough data behind
    // it and a zero as its last byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NarrowString s("keep");
        const unsigned char* r = c.rec.data();
        EXPECT_THROW(s.deserialize(r, c.rec.data() + c.rec.size()), DeserializationError);
        EXPECT_EQ(r, c.rec.data());
        EXPECT_STREQ(s.c_str(), "keep");
    }
    // Invalid UTF-8 in a wide record: the string keeps its text.
    const auto bad = bytes({2, 0, 0, 0, 0xC3, 0x28});
    WideString w(L"keep");
    const unsigned char* r = bad.data();
    // The UTF-8 error is found before anything is assigned, so the wide string keeps its text and
    // the read pointer stays put.
    EXPECT_THROW(w.deserialize(r, bad.data() + bad.size()), InvalidSequence);
    EXPECT_EQ(r, bad.data());
    EXPECT_EQ(w.exactCompare(L"keep"), 0);
    // Too little room: nothing written.
    unsigned char buf[16] = {};
    unsigned char* wp = buf;
    // abc needs 8 bytes (4 for the count, 3 for the text, 1 for the zero) but only 7 are free, so
    // nothing is written and the pointer stays.
    EXPECT_THROW(NarrowString("abc").serialize(wp, buf + 7), BufferOverflow);
    EXPECT_EQ(wp, buf);
    wp = buf + 8;
    // A write pointer already past the end throws, even for an empty string.
    EXPECT_THROW(NarrowString("").serialize(wp, buf + 7), BufferOverflow);
}

// ---- conversions between the instantiations ----

TEST(StringConversion, ToAsciiAndNarrowReplaceWhatTheCodeSetLacks)
{
    const WideString euro(L"a\u20acb");
    // A character the target cannot hold becomes '?': here the euro sign, both in ASCII and in
    // narrow text under the C locale.
    EXPECT_STREQ(AsciiString(nullptr, euro).c_str(), "a?b");
    std::setlocale(LC_ALL, "C");
    EXPECT_STREQ(NarrowString(euro).c_str(), "a?b");
    // The buffer is sized at four bytes per source character, 3 × 4 = 12, and is not trimmed to
    // the result.
    EXPECT_EQ(NarrowString(euro).capacity(), 12u); // four bytes per source character

    // Under a UTF-8 locale, narrow conversion uses UTF-8 in both directions; the test requires
    // that locale to exist.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    EXPECT_EQ(NarrowString(euro).exactCompare("a\xe2\x82\x82" "b") != 0, true);
    EXPECT_STREQ(NarrowString(euro).c_str(), "a\xe2\x82\xac" "b");
    EXPECT_EQ(WideString("a\xe2\x82\xac" "b").exactCompare(euro), 0);
    // An undecodable byte becomes '?' and the rest survives.
    EXPECT_EQ(WideString("x\xffy").exactCompare(L"x?y"), 0);
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(WideString("x\xe9y").exactCompare(L"x?y"), 0);
}

TEST(StringConversion, ExplicitForms)
{
    const AsciiString a("caf\xe9");
    // ASCII to wide replaces the byte above 0x7F with '?', while ASCII to UTF-8 copies it
    // unchanged.
    EXPECT_EQ(WideString(nullptr, a).exactCompare(L"caf?"), 0);
    const Utf8String u(nullptr, a);
    EXPECT_EQ(u.length(), 4u);
    EXPECT_EQ(u[3], 0xE9); // copied unchanged

    const Utf8String fromWide(nullptr, WideString(L"\u00e9\x7fffffff"));
    // The accented e takes 2 bytes and code point 0x7FFFFFFF takes 6, giving 8; converting back
    // restores both.
    EXPECT_EQ(fromWide.length(), 8u);
    WideString neg;
    neg += static_cast<wchar_t>(-5);
    // A negative wide unit cannot be encoded, so it becomes '?'.
    EXPECT_EQ(Utf8String(nullptr, neg)[0], '?');
    EXPECT_EQ(WideString(nullptr, fromWide).exactCompare(WideString(L"\u00e9\x7fffffff")), 0);
    // A lone 0x80, carried unchanged into UTF-8, is not a valid sequence, so converting it to wide
    // throws.
    EXPECT_THROW(WideString(nullptr, Utf8String(nullptr, AsciiString("\x80"))), InvalidSequence);
}

TEST(StringConversion, ConvertingAssignAndAppend)
{
    std::setlocale(LC_ALL, "C.UTF-8");
    WideString w(L"ab");
    w.append("c\xc3\xa9");
    EXPECT_EQ(w.exactCompare(L"abc\u00e9"), 0);
    w += NarrowString("!");
    // The count 5 is clamped to the two units after offset 1, so yz is appended; offset 4 lies
    // past xyz and throws.
    w.append(NarrowString("xyz"), 1, 5);
    EXPECT_EQ(w.exactCompare(L"abc\u00e9!yz"), 0);
    EXPECT_THROW(w.append(NarrowString("xyz"), 4, 1), OutOfRange2);
    w = "new";
    EXPECT_EQ(w.exactCompare(L"new"), 0);
    const char* null = nullptr;
    // Appending a null pointer changes nothing.
    w.append(null);
    EXPECT_EQ(w.length(), 3u);

    NarrowString n("x");
    // Under the UTF-8 locale, wide text appended or assigned to a narrow string is encoded as
    // UTF-8.
    n += L"\u00e9";
    EXPECT_STREQ(n.c_str(), "x\xc3\xa9");
    n = L"\u20ac";
    EXPECT_STREQ((n + L"1").c_str(), "\xe2\x82\xac" "1");
    // Sets the locale back to C for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

} // namespace
