/*
 * Tests for the byte buffer types (the owning, copy-on-write AutoBuffer and the non-owning
 * BufferWrapper view), and for their byte-level helpers. They check growth and exact sizing,
 * sharing between copies until a write, and flat and ring serialization with a length prefix. They
 * also check byte comparison, Base64 output, big-endian copies, where thrown errors are recorded
 * and the length-prefixed system string allocator. Each TEST builds its own buffers, so no state
 * passes between tests. The Base64 round trip writes files under /tmp and runs an external base64
 * decoder through popen.
 */
#include "qv/foundation/AutoBuffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/SystemString.h"

using namespace qv::dsc;
using namespace qv::dsc::exception;

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the visible bytes, from Data() for Len() bytes, so vectors can be compared whatever the
// spare capacity is.
Bytes bytesOf(const AutoBuffer& b)
{
    return Bytes(b.Data(), b.Data() + b.Len());
}

// Builds a buffer from the string's bytes without the terminator, so make("abc") has Len() 3.
AutoBuffer make(const std::string& s)
{
    return AutoBuffer(s.data(), static_cast<std::uint32_t>(s.size()));
}

// An empty or null construction holds no storage. The expected capacities of 129 for one appended
// byte and 2200 for 2000 bytes show that Append reserves room beyond the length. A size
// constructor and Skip size the buffer exactly.
TEST(AutoBuffer, GrowthSlackAndExactSizes)
{
    AutoBuffer none;
    EXPECT_EQ(none.Data(), nullptr);
    EXPECT_EQ(none.Len(), 0u);
    AutoBuffer zero(nullptr, 0);
    EXPECT_EQ(zero.Data(), nullptr);

    AutoBuffer one;
    one.Append("x", 1);
    EXPECT_EQ(one.MemUsage(), 129u);
    AutoBuffer big;
    const std::vector<char> k(2000, 'k');
    big.Append(k.data(), 2000);
    EXPECT_EQ(big.MemUsage(), 2200u);

    AutoBuffer sized(10);
    EXPECT_EQ(sized.MemUsage(), 10u);
    EXPECT_EQ(sized.Len(), 0u);
    // Skipping past the capacity grows the buffer to exactly 14 bytes and counts them as length,
    // though nothing was written.
    sized.Skip(14);
    EXPECT_EQ(sized.MemUsage(), 14u);
    EXPECT_EQ(sized.Len(), 14u);
    sized.UnAppend(4);
    EXPECT_EQ(sized.Len(), 10u);
    // Removing more than the length throws OutOfRange and leaves the length at 10.
    EXPECT_THROW(sized.UnAppend(11), OutOfRange);
    EXPECT_EQ(sized.Len(), 10u);
    // Reserve never shrinks: asking for 5 keeps the 14 bytes already held.
    sized.Reserve(5);
    EXPECT_EQ(sized.MemUsage(), 14u);

    AutoBuffer m;
    // Modify writes past the length, which stays 0, yet the bytes at offset 10 can be read back,
    // so it grows capacity only.
    m.Modify(10, "ab", 2);
    EXPECT_EQ(m.Len(), 0u);
    EXPECT_EQ(std::memcmp(m.Data() + 10, "ab", 2), 0);
    // An offset whose end cannot fit in 32 bits is refused rather than wrapped.
    EXPECT_THROW(m.Modify(0xFFFFFFFFu, "ab", 2), OutOfRange);

    AutoBuffer r;
    // Stores the three bytes last to first.
    r.appendReverseByteOrder("\x01\x02\x03", 3);
    EXPECT_EQ(bytesOf(r), (Bytes{3, 2, 1}));
    // The source points into the buffer being grown, so Append must read it before or while it
    // reallocates without losing it.
    r.Append(r.Data(), r.Len()); // from its own body
    EXPECT_EQ(bytesOf(r), (Bytes{3, 2, 1, 3, 2, 1}));
}

// A copy points at the same storage until one side writes; the writer then gets its own bytes and
// the other keeps the old ones.
TEST(AutoBuffer, CopiesShareUntilTheFirstWrite)
{
    AutoBuffer a = make("abc");
    AutoBuffer b = a;
    EXPECT_EQ(a.Data(), b.Data());
    b.Append("d", 1);
    EXPECT_NE(a.Data(), b.Data());
    EXPECT_EQ(bytesOf(a), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(bytesOf(b), (Bytes{'a', 'b', 'c', 'd'}));

    AutoBuffer c = a;
    c.Erase(); // shared: c lets go, a keeps its bytes
    EXPECT_EQ(c.Data(), nullptr);
    EXPECT_EQ(c.Len(), 0u);
    EXPECT_EQ(bytesOf(a), (Bytes{'a', 'b', 'c'}));
    a.Erase(); // private: keeps its capacity
    EXPECT_EQ(a.Len(), 0u);
    EXPECT_NE(a.MemUsage(), 0u);

    AutoBuffer d = b;
    d = BufferWrapper(d); // assigning a view of its own bytes
    EXPECT_EQ(bytesOf(d), bytesOf(b));
}

// Eight threads each copy one shared body 2000 times and write to a second copy, checking that
// sharing counts and private copies hold under concurrency.
TEST(AutoBuffer, SharedBodiesAcrossThreadsStayIsolated)
{
    const AutoBuffer source = make("shared-body");
    std::vector<std::thread> threads;
    std::vector<Bytes> results(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                AutoBuffer mine = source; // count up on a shared body
                AutoBuffer again = mine;
                const unsigned char tag = static_cast<unsigned char>('0' + t);
                again.Append(&tag, 1); // private copy
                // Only the last pass of each thread is kept, giving the source's 11 bytes plus
                // that thread's digit.
                if (i == 1999)
                    results[t] = bytesOf(again);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // No thread's write reached the shared body.
    EXPECT_EQ(bytesOf(source), (Bytes{'s', 'h', 'a', 'r', 'e', 'd', '-', 'b', 'o', 'd', 'y'}));
    for (int t = 0; t < 8; ++t) {
        ASSERT_EQ(results[t].size(), 12u);
        EXPECT_EQ(results[t].back(), '0' + t);
    }
}

// The flat form is a four-byte little-endian length followed by the bytes, so "xyz" takes 4 + 3 =
// 7 bytes.
TEST(AutoBuffer, FlatSerializationCursors)
{
    const AutoBuffer b = make("xyz");
    unsigned char out[16] = {};
    unsigned char* w = out;
    // With one byte short, serialize throws BufferOverflow and leaves the cursor where it was.
    EXPECT_THROW(b.serialize(w, out + 6), BufferOverflow);
    EXPECT_EQ(w, out);
    b.serialize(w, out + 7);
    EXPECT_EQ(w, out + 7);
    EXPECT_EQ(Bytes(out, out + 7), (Bytes{3, 0, 0, 0, 'x', 'y', 'z'}));

    AutoBuffer back = make("old");
    const unsigned char* r = out;
    // A truncated input throws DeserializationError, and neither the cursor nor the buffer's old
    // contents change.
    EXPECT_THROW(back.deserialize(r, out + 6), DeserializationError);
    EXPECT_EQ(r, out);
    EXPECT_EQ(bytesOf(back), (Bytes{'o', 'l', 'd'}));
    back.deserialize(r, out + 7);
    EXPECT_EQ(r, out + 7);
    EXPECT_EQ(bytesOf(back), (Bytes{'x', 'y', 'z'}));

    // A BufferWrapper deserializes by pointing into the input, so its Data is the byte after the
    // prefix.
    BufferWrapper view;
    r = out;
    view.deserialize(r, out + 7);
    EXPECT_EQ(view.Data(), out + 4); // no copy
    EXPECT_EQ(view.Len(), 3u);
    EXPECT_EQ(view.serializationSize(), 7u);
}

// In a 10-byte ring, a write starting at offset 8 puts the length in bytes 8, 9, 0 and 1, the data
// in 2 to 4, and leaves the cursor at 5.
TEST(AutoBuffer, RingSerializationWraps)
{
    unsigned char ring[10];
    std::memset(ring, 0xEE, sizeof ring);
    unsigned char* w = ring + 8;
    make("abc").circularSerialize(ring, ring + 10, w);
    EXPECT_EQ(w, ring + 5);
    EXPECT_EQ(Bytes(ring, ring + 10), (Bytes{0, 0, 'a', 'b', 'c', 0xEE, 0xEE, 0xEE, 3, 0}));

    const unsigned char* r = ring + 8;
    const unsigned char* peek = r;
    // The size is read through its own cursor, which moves past the prefix to offset 2 while r
    // stays put.
    EXPECT_EQ(AutoBuffer::GetCircularDeserializationSize(ring, ring + 10, peek), 3u);
    EXPECT_EQ(peek, ring + 2);
    AutoBuffer back;
    back.circularDeserialize(ring, ring + 10, r);
    EXPECT_EQ(r, ring + 5);
    EXPECT_EQ(bytesOf(back), (Bytes{'a', 'b', 'c'}));

    // Data split by the end of the ring; a cursor ending at the end wraps.
    w = ring + 5;
    // Starting at 5, the length fills 5 to 8 and the data runs 9, 0, 1, 2, 3, so the cursor stops
    // at 4.
    make("12345").circularSerialize(ring, ring + 10, w);
    EXPECT_EQ(w, ring + 4);
    r = ring + 5;
    back.circularDeserialize(ring, ring + 10, r);
    EXPECT_EQ(bytesOf(back), (Bytes{'1', '2', '3', '4', '5'}));
    w = ring + 1;
    // Starting at 1, the length fills 1 to 4 and the data 5 to 9; a cursor that reaches the end is
    // set back to the start.
    make("12345").circularSerialize(ring, ring + 10, w);
    EXPECT_EQ(w, ring);

    w = ring;
    // Four prefix bytes plus seven data bytes make 11, one more than the ring holds.
    EXPECT_THROW(make("1234567").circularSerialize(ring, ring + 10, w), BufferOverflow);
    // A recorded length larger than the ring.
    const unsigned char huge[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
    r = huge;
    EXPECT_THROW(back.circularDeserialize(huge, huge + 6, r), DeserializationError);
    EXPECT_EQ(r, huge);
    r = huge;
    // A ring of three bytes cannot hold the four-byte length prefix.
    EXPECT_THROW(AutoBuffer::GetCircularDeserializationSize(huge, huge + 3, r), DeserializationError);
}

// Rows give the expected CompareBuffers result for byte pairs, and operators < and == must agree
// with it.
TEST(Buffers, CompareAndBase64)
{
    // Rows show that a shorter prefix sorts first, that the first differing byte decides before
    // length does ({2} beats {1, 0xFF}) and that bytes compare unsigned (0x80 beats 0x7F).
    struct Row {
        Bytes a, b;
        int expect;
    } rows[] = {{{1, 2}, {1, 2, 3}, -1}, {{2}, {1, 0xFF}, 1}, {{}, {}, 0}, {{0x80}, {0x7F}, 1}, {{5, 5}, {5, 5}, 0}};
    for (const auto& r : rows) {
        const BufferWrapper a(r.a.data(), r.a.data() + r.a.size()), b(r.b.data(), r.b.data() + r.b.size());
        EXPECT_EQ(CompareBuffers(a, b), r.expect);
        EXPECT_EQ(a < b, r.expect == -1);
        EXPECT_EQ(a == b, r.expect == 0);
    }
    // A view whose end lies before its start is refused.
    EXPECT_THROW(BufferWrapper(rows[0].a.data() + 1, rows[0].a.data()), OutOfRange);

    // Cases cover no padding, one and two '=' pad characters, empty input and bytes with the high
    // bit set or zero.
    struct B64 {
        std::string in;
        const char* out;
    } b64[] = {{"abc", "YWJj"},
               {"Ma", "TWE="},
               {"\xff", "/w=="},
               {"", ""},
               {"foobar", "Zm9vYmFy"},
               {std::string("\0\xfb\xff", 3), "APv/"}};
    for (const auto& c : b64)
        EXPECT_STREQ(Base64Encode(BufferWrapper(NarrowString(c.in.data(), static_cast<std::uint32_t>(c.in.size()))))
                         .c_str(),
                     c.out)
            << c.in;

    // CopyToBigEndian writes the most significant byte first whatever the host order, and
    // CopyFromBigEndian reverses it.
    unsigned char be[4];
    const std::uint32_t v = 0x01020304;
    big_endian::CopyToBigEndian(4, be, &v);
    EXPECT_EQ(Bytes(be, be + 4), (Bytes{1, 2, 3, 4}));
    std::uint32_t back = 0;
    big_endian::CopyFromBigEndian(4, &back, be);
    EXPECT_EQ(back, v);
}

// Our encoding decoded by an independent decoder (coreutils' base64 in a
// second process) gives back the original bytes.
TEST(Buffers, Base64RoundTripsThroughAnotherDecoder)
{
    // A fixed seed makes the random data the same on every run.
    std::srand(7);
    // Sizes cover each remainder modulo 3 and lengths near 57 bytes, where line-wrapping encoders
    // would break a line.
    for (int size : {0, 1, 2, 3, 4, 5, 57, 58, 59, 200}) {
        Bytes data(static_cast<size_t>(size));
        for (auto& b : data)
            b = static_cast<unsigned char>(std::rand());
        const NarrowString text = Base64Encode(BufferWrapper(data.data(), data.data() + data.size()));
        // Output is padded to whole four-character groups and has no line breaks.
        EXPECT_EQ(text.length() % 4, 0u);
        EXPECT_EQ(text.find('\n'), NarrowString::npos);
        const std::string path = "/tmp/b64-" + std::to_string(size);
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.c_str(), 1, text.length(), f);
        std::fclose(f);
        // The external decoder reads the file; a zero exit status means it took the text as valid.
        FILE* p = popen(("base64 -d " + path).c_str(), "r");
        ASSERT_NE(p, nullptr);
        Bytes decoded;
        int c;
        while ((c = std::fgetc(p)) != EOF)
            decoded.push_back(static_cast<unsigned char>(c));
        EXPECT_EQ(pclose(p), 0);
        EXPECT_EQ(decoded, data) << size;
    }
}

// The flat serialize and deserialize errors carry no file or line, while the ring form's overflow
// does.
TEST(Buffers, FlatRangeErrorsCarryNoThrowSite)
{
    const AutoBuffer b = make("xyz");
    unsigned char out[8];
    unsigned char* w = out;
    try {
        b.serialize(w, out + 3);
        FAIL();
    } catch (const BufferOverflow& e) {
        EXPECT_EQ(e.getFile(), nullptr);
        EXPECT_EQ(e.getLine(), 0);
    }
    const unsigned char* r = out;
    try {
        AutoBuffer().deserialize(r, out + 2);
        FAIL();
    } catch (const DeserializationError& e) {
        EXPECT_EQ(e.getFile(), nullptr);
    }
    w = out;
    try {
        b.circularSerialize(out, out + 5, w);
        FAIL();
    } catch (const BufferOverflow& e) {
        EXPECT_NE(e.getFile(), nullptr); // the ring forms record theirs
        EXPECT_GT(e.getLine(), 0);
    }
}

// Strings are blocks with a stored length, so the length needs no scan and a null pointer reads as
// length 0.
TEST(SystemStrings, LengthPrefixedBlocks)
{
    using namespace qv::dsc::osdep;
    // An empty source still allocates a block holding just the terminator.
    wchar_t* e = SystemAllocString(L"");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(SystemStringLength(e), 0u);
    EXPECT_EQ(e[0], 0);
    SystemFreeString(e);
    SystemFreeString(nullptr);
    // Freeing null does nothing, and allocating from null returns null.
    EXPECT_EQ(SystemAllocString(nullptr), nullptr);
    EXPECT_EQ(SystemStringLength(nullptr), 0u);

    // Copies only the first five characters and terminates after them.
    wchar_t* s = SystemAllocStringLen(L"hello world", 5);
    EXPECT_EQ(SystemStringLength(s), 5u);
    EXPECT_STREQ(s, L"hello");
    SystemFreeString(s);
    EXPECT_EQ(SystemAllocStringLen(nullptr, 0x40000000u), nullptr); // block beyond 32 bits
    // With no source the characters are left unset; the test fills the first one and the
    // terminator slot at index 3, and the length still reads 3 from the block.
    wchar_t* blank = SystemAllocStringLen(nullptr, 3);
    blank[0] = L'a';
    blank[3] = 0;
    EXPECT_EQ(SystemStringLength(blank), 3u);
    SystemFreeString(blank);
}

} // namespace
