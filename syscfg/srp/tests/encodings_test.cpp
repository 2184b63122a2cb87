/*
 * Unit tests for the helpers beneath the SRP code: growable cstr strings, the BigInteger wrapper,
 * SHA-1 with MGF1 and the interleaved session-key hash, hex and radix-64 codecs, the colon-field
 * reader and the random source. Expected values are either worked by hand from small numbers or
 * recomputed directly with SHA-1 inside the test. The seeding test is placed first on purpose.
 */
#include "qv/syscfg/srp/srp_aux.h"

#include <gtest/gtest.h>

#include "test_hex.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Returns the digest as uppercase hex, the form the expected strings below use.
std::string sha1Hex(const std::string& text)
{
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    // Fed in uneven pieces so block boundaries fall inside updates.
    for (std::size_t i = 0; i < text.size(); i += 7)
        SHA1Update(&ctx, reinterpret_cast<const unsigned char*>(text.data() + i),
                   static_cast<unsigned>(std::min<std::size_t>(7, text.size() - i)));
    unsigned char d[20];
    SHA1Final(d, &ctx);
    return hex(d, 20);
}

// First in the program: the seeding runs once per process, at the first
// random request.
TEST(SrpRandom, SeedingLeavesTmpAlone)
{
    // A link planted where the seeding once made its predictable file.
    const std::string planted = "/tmp/rnd." + std::to_string(getpid());
    const std::string target = "/tmp/seed-target";
    ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    t_initrand();
    unsigned char b[8];
    ASSERT_EQ(t_random(b, sizeof b), 0);
    struct stat st;
    EXPECT_NE(stat(target.c_str(), &st), 0) << "the seeding wrote through the planted link";
    EXPECT_EQ(lstat(planted.c_str(), &st), 0);
    unlink(planted.c_str());
    DIR* d = opendir("/tmp");
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
        EXPECT_NE(std::strncmp(e->d_name, "rnd.", 4), 0) << e->d_name;
    closedir(d);
}

TEST(SrpCstr, LengthAndGrowth)
{
    cstr* s = cstr_new();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cstr_set_length(s, 0), 0);
    EXPECT_EQ(cstr_set_length(s, 1), 1);
    // One byte of length already gives a capacity of 4, and asking for 5 bytes raises it to 8.
    // cstr_alloc returns 1 only when it had to grow.
    EXPECT_EQ(s->cap, 4);
    EXPECT_EQ(s->data[0], 0);
    EXPECT_EQ(cstr_alloc(s, 4), 0);
    EXPECT_EQ(cstr_alloc(s, 5), 1);
    EXPECT_EQ(s->cap, 8);
    ASSERT_EQ(cstr_set(s, "abcdef"), 1);
    // Appending a piece of itself survives the buffer moving.
    ASSERT_EQ(cstr_appendn(s, s->data + 2, 4), 1);
    EXPECT_STREQ(s->data, "abcdefcdef");
    EXPECT_EQ(cstr_set_length(s, 3), 1);
    EXPECT_STREQ(s->data, "abc");
    // cstr_use adds a holder, so the first cstr_free only drops that hold and d's text is still
    // expected to read "abc"; cstr_clear_free then releases it.
    cstr* d = cstr_dup(s);
    cstr_use(d);
    cstr_free(d);
    EXPECT_STREQ(d->data, "abc");
    cstr_clear_free(d);
    // Emptying releases the buffer (capacity 0), yet data still reads as an empty string.
    // cstr_setn refuses a negative length with -1.
    cstr_empty(s);
    EXPECT_EQ(s->cap, 0);
    EXPECT_STREQ(s->data, "");
    EXPECT_EQ(cstr_setn(s, "x", -1), -1);
    cstr_free(s);
}

TEST(SrpBigInteger, BytesStringsAndArithmetic)
{
    BigInteger one = BigIntegerFromInt(1);
    BigInteger zero = BigIntegerFromInt(0);
    cstr* s = cstr_new();
    // BigIntegerToCstrEx pads to the requested width, giving four bytes for 1, while zero converts
    // to no bytes at all.
    ASSERT_EQ(BigIntegerToCstrEx(one, s, 4), 0);
    EXPECT_EQ(hex(reinterpret_cast<unsigned char*>(s->data), s->length), "00000001");
    ASSERT_EQ(BigIntegerToCstr(zero, s), 0);
    EXPECT_EQ(s->length, 0);

    const unsigned char raw[] = {0x00, 0x01, 0x02, 0xFF};
    // Big-endian, and the leading zero adds nothing: 0x0102FF = 66303, which needs 17 bits because
    // 2^16 = 65536. BigIntegerToBytes returns the 3 significant bytes, or 2 when the buffer holds
    // only 2.
    BigInteger n = BigIntegerFromBytes(raw, 4); // 66303
    unsigned char out[8] = {};
    EXPECT_EQ(BigIntegerToBytes(n, out, 8), 3);
    EXPECT_EQ(hex(out, 3), "0102FF");
    EXPECT_EQ(BigIntegerToBytes(n, out, 2), 2);
    EXPECT_EQ(BigIntegerBitLen(n), 17);

    char text[32];
    ASSERT_EQ(BigIntegerToHex(n, text, sizeof text), 0);
    EXPECT_STREQ(text, "66303.");

    // The buffer size is honoured: digits that do not fit are refused.
    struct Case {
        unsigned radix;
        int size;
        int rc;
        const char* text;
    } cases[] = {
        {10, 6, 0, "66303"}, {10, 5, -1, ""},      {16, 16, 0, "102FF"},
        {36, 16, 0, "1F5R"}, {2, 16, -1, ""},      {2, 18, 0, "10000001011111111"},
        {1, 16, -1, ""},     {37, 16, -1, ""},
    };
    // The 'x' fill exposes any write past the given size.
    for (const Case& c : cases) {
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(BigIntegerToString(n, text, c.size, c.radix), c.rc) << c.radix << "/" << c.size;
        EXPECT_STREQ(text, c.text) << c.radix << "/" << c.size;
        // Nothing beyond the given size is touched.
        EXPECT_EQ(text[c.size], 'x');
    }
    ASSERT_EQ(BigIntegerToString(zero, text, 2, 10), 0);
    EXPECT_STREQ(text, "0");

    // Results may alias inputs.
    BigInteger r = BigIntegerFromInt(7);
    BigInteger m = BigIntegerFromInt(1000);
    EXPECT_EQ(BigIntegerModExp(r, r, r, m), 0); // 7^7 mod 1000 = 543
    EXPECT_EQ(BigIntegerCmpInt(r, 543), 0);
    EXPECT_EQ(BigIntegerModMul(r, r, r, m), 0); // 543^2 mod 1000 = 849
    EXPECT_EQ(BigIntegerCmpInt(r, 849), 0);
    EXPECT_EQ(BigIntegerModInt(n, 1000), 303u);
    // 66303 / 1000 = 66; shifting left by 4 then gives 66 * 16 = 1056.
    EXPECT_EQ(BigIntegerDivInt(r, n, 1000), 0);
    EXPECT_EQ(BigIntegerCmpInt(r, 66), 0);
    EXPECT_EQ(BigIntegerLShift(r, r, 4), 0);
    EXPECT_EQ(BigIntegerCmpInt(r, 1056), 0);
    // Modulo zero throws inside the integer library: a failure, not a crash.
    EXPECT_EQ(BigIntegerMod(r, n, zero), -1);
    // 1000 is composite and 1000 - 9 = 991 is prime. BigIntegerUseEngine and BigIntegerCtxNew
    // report no support with -1 and null.
    EXPECT_EQ(BigIntegerCheckPrime(m), 0);
    BigIntegerSubInt(m, m, 9);
    EXPECT_EQ(BigIntegerCheckPrime(m), 1); // 991
    EXPECT_EQ(BigIntegerUseEngine("any"), -1);
    EXPECT_EQ(BigIntegerCtxNew(), nullptr);
    for (BigInteger b : {one, zero, n, r})
        BigIntegerFree(b);
    BigIntegerClearFree(m);
    cstr_free(s);
}

TEST(SrpSha1, KnownDigestsAndMgf1)
{
    // Known digests, including a 1000-byte input that spans many 64-byte blocks.
    EXPECT_EQ(sha1Hex(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_EQ(sha1Hex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
    EXPECT_EQ(sha1Hex(std::string(1000, 'a')), "291E9A6C66994949B57BA5E650361E98FC36B1BA");

    // Each 20-byte MGF1 block c is SHA-1 of the seed followed by c as a 4-byte big-endian counter,
    // so 40 bytes use counters 0 and 1.
    const unsigned char seed[] = {1, 2, 3};
    unsigned char out[40];
    t_mgf1(out, sizeof out, seed, sizeof seed);
    for (unsigned char c = 0; c < 2; ++c) {
        const unsigned char block[] = {1, 2, 3, 0, 0, 0, c};
        SHA1_CTX ctx;
        SHA1Init(&ctx);
        SHA1Update(&ctx, block, sizeof block);
        unsigned char d[20];
        SHA1Final(d, &ctx);
        EXPECT_EQ(hex(out + 20 * c, 20), hex(d, 20));
    }

    // Interleaved hash of 00 01 02 03 04 05: the leading zero is skipped, so
    // E = 05 03 and F = 04 02.
    const unsigned char in[] = {0, 1, 2, 3, 4, 5};
    unsigned char key[40];
    // key is 40 bytes: even positions come from digest E and odd positions from digest F, byte by
    // byte.
    ASSERT_NE(t_sessionkey(key, in, sizeof in), nullptr);
    auto digest = [](std::initializer_list<unsigned char> b) {
        std::vector<unsigned char> v(b);
        SHA1_CTX ctx;
        SHA1Init(&ctx);
        SHA1Update(&ctx, v.data(), static_cast<unsigned>(v.size()));
        std::vector<unsigned char> d(20);
        SHA1Final(d.data(), &ctx);
        return d;
    };
    auto e = digest({5, 3}), f = digest({4, 2});
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(key[2 * i], e[i]);
        EXPECT_EQ(key[2 * i + 1], f[i]);
    }
}

TEST(SrpText, HexAndRadix64)
{
    char text[64];
    const unsigned char a[] = {0x00, 0x0A, 0xFF};
    // Leading zero bytes and a leading zero nibble are dropped, so 00 0A FF prints as "AFF" and
    // all-zero input as empty text. t_fromhex pads an odd digit count on the left, reading "AFF"
    // back as 0A FF.
    EXPECT_STREQ(t_tohex(text, a, 3), "AFF");
    const unsigned char zeros[] = {0, 0};
    EXPECT_STREQ(t_tohex(text, zeros, 2), "");
    unsigned char b[16];
    ASSERT_EQ(t_fromhex(b, "AFF"), 2);
    EXPECT_EQ(hex(b, 2), "0AFF");
    ASSERT_EQ(t_fromhex(b, "zz1f"), 2); // other characters count as 0
    EXPECT_EQ(hex(b, 2), "001F");

    const unsigned char x40[] = {0x40};
    // 0x40 is 64, which takes two radix-64 digits; all-zero input again gives empty text.
    EXPECT_STREQ(t_tob64(text, x40, 1), "10");
    EXPECT_STREQ(t_tob64(text, zeros, 2), "");
    struct Case {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"10", "40"}, {"1=", "01"}, {" \t\n10", "40"}, {"./", "0FBF"}, {"", ""}, {"=", ""}, {"0001", "01"},
    };
    // Leading whitespace is skipped and leading zero digits add nothing, so " \t\n10" decodes like
    // "10", and "0001" decodes to the single byte 01.
    for (const Case& c : cases) {
        const int n = t_fromb64(b, c.text);
        ASSERT_GE(n, 0) << c.text;
        EXPECT_EQ(hex(b, static_cast<std::size_t>(n)), c.bytes) << c.text;
    }
    // Round trip of arbitrary bytes through the cstr forms.
    Bytes raw;
    // 199 bytes of i * 37 mod 256. The first byte is 37, so no leading zero is lost and the hex
    // form must be exactly 398 characters.
    for (int i = 1; i < 200; ++i)
        raw.push_back(static_cast<unsigned char>(i * 37));
    cstr* t = cstr_new();
    cstr* back = cstr_new();
    ASSERT_NE(t_tob64cstr(t, raw.data(), static_cast<unsigned>(raw.size())), nullptr);
    ASSERT_EQ(t_cstrfromb64(back, t->data), static_cast<int>(raw.size()));
    EXPECT_EQ(Bytes(back->data, back->data + back->length), raw);
    ASSERT_NE(t_tohexcstr(t, raw.data(), static_cast<unsigned>(raw.size())), nullptr);
    EXPECT_EQ(t->length, static_cast<int>(2 * raw.size()));
    cstr_free(t);
    cstr_free(back);
}

TEST(SrpText, FieldReader)
{
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("abcdef:gh\r\nlast", f);
    rewind(f);
    char buf[4];
    // buf holds 3 characters plus the terminator, so "abc" is kept and "def" is skipped through
    // the colon; the next read starts at "gh".
    EXPECT_EQ(t_nextfield(f, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    cstr* s = cstr_new();
    EXPECT_EQ(t_nextcstrfield(f, s), 2); // stops at CR, which stays
    EXPECT_STREQ(s->data, "gh");
    EXPECT_EQ(fgetc(f), '\r');
    // t_nextline returns 0 after consuming a line end and -1 when the last line ends without one.
    EXPECT_EQ(t_nextline(f), 0);
    EXPECT_EQ(t_nextfield(f, buf, sizeof buf), 3);
    EXPECT_EQ(t_nextline(f), -1);
    cstr_free(s);
    fclose(f);
}

// Random source that always fails, used to drive t_random's error path.
int failingSource(unsigned char*, unsigned int) { return -1; }

TEST(SrpRandom, GeneratorFailureIsReportedAndNeverLeaksTheBuffer)
{
    unsigned char buf[32];
    std::memset(buf, 0xA5, sizeof buf);
    ASSERT_EQ(t_random(buf, sizeof buf), 0);
    t_set_random_source(failingSource);
    std::memset(buf, 0xA5, sizeof buf);
    // After the failed draw every byte must be 0 rather than the 0xA5 fill; passing null
    // afterwards restores the default source.
    EXPECT_EQ(t_random(buf, sizeof buf), -1);
    for (unsigned char c : buf)
        EXPECT_EQ(c, 0);
    t_set_random_source(nullptr);
    EXPECT_EQ(t_random(buf, sizeof buf), 0);
}

TEST(SrpRandom, TimerEntropy)
{
    // raw_n_truerand(n) must stay below n, and 0 yields 0.
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(raw_n_truerand(10), 10u);
    EXPECT_EQ(raw_n_truerand(0), 0u);
}

} // namespace
