// The login client's parts that need no server: payload encryption, the
// auth-parameters header, header-line capture, the permissions reader and
// the group table.
#include "qv/syscfg/auth/QVAuthenticator.h"

#include "AuthText.h"
#include "Permissions.h"

#include <cryptopp/integer.h>
#include <cryptopp/nbtheory.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qv::auth::QVAuthenticator;

// Base64 of 40 bytes, as an open payload key is held.
const char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJw==";

// Owns one encrypt or decrypt result; the destructor passes p to freeEncrypted whether or not a
// result was made, so each buffer is handed back even when an ASSERT leaves the test early.
struct Buffer {
    unsigned char* p = nullptr;
    unsigned long n = 0;
    ~Buffer() { QVAuthenticator::freeEncrypted(p); }
};

TEST(Payload, EncryptPadsAndRoundTrips)
{
    // Sixteen bytes fill exactly one block, so the padding has to add a whole extra block rather
    // than a partial one.
    const std::string plain(16, 'x');
    Buffer enc;
    ASSERT_EQ(QVAuthenticator::encrypt(kKey, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                       enc.p, enc.n), 0);
    EXPECT_EQ(enc.n, 48u);  // IV, the block, a block of padding
    Buffer dec;
    // Decrypting the unchanged output with the same key must give back the original sixteen bytes,
    // length included.
    ASSERT_EQ(QVAuthenticator::decrypt(kKey, enc.p, enc.n, dec.p, dec.n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dec.p), dec.n), plain);

    // Nothing to encrypt: success, nothing made.
    Buffer none;
    EXPECT_EQ(QVAuthenticator::encrypt(kKey, enc.p, 0, none.p, none.n), 0);
    EXPECT_EQ(none.p, nullptr);
    // The output pointer must be null on entry.
    EXPECT_EQ(QVAuthenticator::encrypt(kKey, enc.p, 1, enc.p, enc.n), -1);
}

TEST(Payload, DecryptRefusesBadInputAndBadPadding)
{
    const std::string plain(16, 'y');
    Buffer enc;
    ASSERT_EQ(QVAuthenticator::encrypt(kKey, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                       enc.p, enc.n), 0);
    // Lengths 0, 16 (the IV alone, no ciphertext block) and 40 (not a whole number of blocks) are
    // each refused, and the output pointer stays null; the valid length here is 48.
    for (unsigned long len : {0ul, 16ul, 40ul}) {
        Buffer out;
        EXPECT_EQ(QVAuthenticator::decrypt(kKey, enc.p, len, out.p, out.n), -1) << len;
        EXPECT_EQ(out.p, nullptr);
    }
    // Null, empty, too short and malformed base64 keys (a misplaced "=" or a character outside the
    // alphabet) must fail in both directions; the encrypt call gets a null output pointer, so its
    // failure comes from the key alone.
    for (const char* key : {static_cast<const char*>(nullptr), "", "abc", "A===", "AA=A", "AAA*"}) {
        Buffer out;
        EXPECT_EQ(QVAuthenticator::decrypt(key, enc.p, enc.n, out.p, out.n), -1) << (key ? key : "null");
        Buffer out2;
        EXPECT_EQ(QVAuthenticator::encrypt(key, enc.p, enc.n, out2.p, out2.n), -1) << (key ? key : "null");
    }
    // Flipping a bit of the previous ciphertext block flips that bit of the
    // padding block: every broken padding is refused, never trusted as a length.
    struct Flip {
        // Offset within the final plaintext block whose value is forced.
        int at;  // offset in the padding block
        // The value that padding byte takes after the flip.
        unsigned char to;
    } flips[] = {{15, 0x00}, {15, 0x11}, {15, 0xFF}, {14, 0x0F}, {0, 0x00}};
    for (const Flip& f : flips) {
        std::vector<unsigned char> bad(enc.p, enc.p + enc.n);
        // A full padding block holds 0x10 in every byte, and XORing byte 16+at of the block before
        // it by 0x10^to turns that padding byte into to. So {15,0x00} claims length 0, {15,0x11}
        // claims 17 (more than a block), {15,0xFF} claims far too much, {14,0x0F} keeps the last
        // byte 0x10 but breaks one before it, and {0,0x00} breaks the first padding byte.
        bad[16 + f.at] ^= static_cast<unsigned char>(0x10 ^ f.to);
        Buffer out;
        EXPECT_EQ(QVAuthenticator::decrypt(kKey, bad.data(), bad.size(), out.p, out.n), -1) << f.at;
        EXPECT_EQ(out.p, nullptr);
    }
}

// encryptedBody must give "encrypted_data=" (15 characters), then the value, then a trailing "&".
// So substr(15, size-16) is the value alone, and it must contain no "+", "/" or "=" for any of the
// tried lengths.
TEST(Payload, EncryptedBodyIsFormSafe)
{
    // Long enough that base64 of random bytes holds "+", "/" and padding.
    for (std::size_t n : {1u, 17u, 100u, 1000u}) {
        std::string body;
        ASSERT_EQ(QVAuthenticator::encryptedBody(kKey, std::string(n, 'z'), body), 0);
        ASSERT_EQ(body.rfind("encrypted_data=", 0), 0u);
        ASSERT_EQ(body.back(), '&');
        const std::string value = body.substr(15, body.size() - 16);
        EXPECT_EQ(value.find_first_of("+/="), std::string::npos) << value;
    }
}

// The rows show that parseSRPHeader takes items in any order and ignores unknown items. It allows
// leading spaces only before the first item, requires ss, and reads only strict standard base64
// for s and B.
TEST(AuthHeader, Items)
{
    const std::string sB = ",s=AAEC,B=AQID";
    struct Row {
        std::string value;
        bool ok;
        // Expected p.index after the call, checked on failure as well. ~0ul is what rows with no
        // readable N leave, and rows that fail later still show N already stored.
        unsigned long index;
    } rows[] = {
        {"N=3" + sB + ",ss=opaque text", true, 3},
        {"  ss=x,B=AQID,s=AAEC,N=0", true, 0},
        {"N=2" + sB + ",ss=x,extra=1,more=", true, 2},
        {"N=9" + sB + ",ss=x", true, 9},  // the range is the caller's test
        {"N=1" + sB, false, 1},            // no ss
        {"N=abc" + sB + ",ss=x", false, ~0ul},
        {"N=" + sB + ",ss=x", false, ~0ul},
        {"s=AAEC,B=AQID,ss=x", false, ~0ul},
        {"N=1,s=AAE,B=AQID,ss=x", false, 1},   // length not a multiple of four
        {"N=1,s=AAEC,B=A=ID,ss=x", false, 1},  // "=" before the end
        {"N=1,s=AA=C,B=AQID,ss=x", false, 1},  // third "=" without a fourth
        {"N=1,s=AA-_,B=AQID,ss=x", false, 1},  // URL-safe alphabet is not read
        {"N=1,s=AAEC,B=AQ\xC3\xA9,ss=x", false, 1},
        {"N=1, s=AAEC,B=AQID,ss=x", false, 1},  // " s" is another name
        {"", false, ~0ul},
    };
    for (const Row& r : rows) {
        qv::auth::text::SrpParams p;
        EXPECT_EQ(qv::auth::text::parseSRPHeader(r.value, p), r.ok) << r.value;
        EXPECT_EQ(p.index, r.index) << r.value;
        if (r.ok) {
            // Salt and B are compared only when parsing succeeded; after a failure their contents
            // are not part of the contract.
            EXPECT_EQ(p.salt, (std::vector<unsigned char>{0, 1, 2})) << r.value;
            EXPECT_EQ(p.b, (std::vector<unsigned char>{1, 2, 3})) << r.value;
        }
    }
    qv::auth::text::SrpParams p;
    // The ss value is everything after its first "=", so a later "=" stays in the text.
    ASSERT_TRUE(qv::auth::text::parseSRPHeader("N=1,s=AAEC,B=AQID,ss=a=b", p));
    EXPECT_EQ(p.ss, "a=b");
}

// captureHeaderLine returns whether the transfer goes on. It overwrites captured only for the
// exact, case-sensitive name with a non-blank value, dropping whitespace after the colon but
// keeping trailing spaces. Any line not ending in CRLF, or holding a bare CR or a NUL, stops the
// transfer, whatever its name.
TEST(AuthHeader, LineCapture)
{
    struct Row {
        std::string line;
        bool goOn;
        std::string captured;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\n", true, "old"},
        {"\r\n", true, "old"},
        {"X-QV-AUTH-PARAMS: N=1,s=x\r\n", true, "N=1,s=x"},
        {"X-QV-AUTH-PARAMS:\tv w \r\n", true, "v w "},
        {"x-qv-auth-params: N=1\r\n", true, "old"},  // names are exact
        {"X-QV-AUTH-PARAMS:   \r\n", true, "old"},
        {"X-QV-AUTH-PARAMS: N=1\n", false, "old"},
        {"X-QV-AUTH-PARAMS: N=1\r", false, "old"},
        {"X-QV-AUTH-PARAMS: N=1\rx\n", false, "old"},
        {std::string("X-QV-AUTH-PARAMS: \0x\r\n", 23), false, "old"},
        {"Server: fake\n", false, "old"},  // any malformed line fails the transfer
    };
    for (const Row& r : rows) {
        // Seeded with "old" so that rows which must not capture show nothing was written.
        std::string captured = "old";
        // The length is passed explicitly so the row with an embedded NUL is seen whole, all 23
        // bytes.
        EXPECT_EQ(qv::auth::text::captureHeaderLine(r.line.data(), r.line.size(), "X-QV-AUTH-PARAMS", captured),
                  r.goOn)
            << r.line;
        EXPECT_EQ(captured, r.captured) << r.line;
    }
}

TEST(AuthText, EscapesAndCase)
{
    // Letters, digits and "~._-" pass through; space, "&", "=", "/" and each byte of a multibyte
    // UTF-8 character become %XX escapes.
    EXPECT_EQ(qv::auth::text::percentEncode("a b&c=d/\xC3\xA9~._-"), "a%20b%26c%3Dd%2F%C3%A9~._-");
    // Only ASCII letters change case; the bytes of the non-ASCII character are left as they are.
    EXPECT_EQ(qv::auth::text::lowerPosix("MiXeD\xC3\x89Z"), "mixed\xC3\x89z");
    const unsigned char bytes[] = {0xFB, 0xFF, 0xBF};
    // The third argument picks the alphabet: false gives "+" and "/", true gives "-" and "_". One
    // input byte still gets two "=" padding characters.
    EXPECT_EQ(qv::auth::text::base64Encode(bytes, 3, false), "+/+/");
    EXPECT_EQ(qv::auth::text::base64Encode(bytes, 3, true), "-_-_");
    EXPECT_EQ(qv::auth::text::base64Encode(bytes, 1, false), "+w==");
}

// From the rows, parsePermissions accepts an XML declaration and whitespace between elements. It
// needs a non-self-closing root named exactly Permissions, and each Permission must hold exactly
// one Name, BuiltIn and ID, in any order, with no other children and no attributes. Name text
// keeps its spaces and has the standard entities decoded, while unknown "&name;" forms stay
// literal. A "&" with no ";", or a name that is too long, is refused. An empty Permission after a
// record adds nothing, but one before any record fails.
TEST(Permissions, Documents)
{
    const std::string rec = "<Permission><Name>Read</Name><BuiltIn>true</BuiltIn><ID>1</ID></Permission>";
    struct Row {
        std::string doc;
        bool ok;
        std::vector<std::string> names;
    } rows[] = {
        {"<Permissions></Permissions>", true, {}},
        {"<Permissions/>", false, {}},
        {"<?xml version=\"1.0\"?>\n<Permissions>" + rec + "</Permissions>", true, {"Read"}},
        {"<?xml version=\"1.0\"", false, {}},
        {" \n<Permissions>\n " + rec + "\n" + rec + " </Permissions>", true, {"Read", "Read"}},
        {"<Permissions><Permission><ID>2</ID><Name> A &amp; B </Name><BuiltIn/></Permission></Permissions>",
         true, {" A & B "}},
        {"<Permissions><Permission><Name>&lt;&gt;&quot;&apos;&x;&nbsp;</Name><BuiltIn/><ID/></Permission>"
         "</Permissions>", true, {"<>\"'&x;&nbsp;"}},
        {"<Permissions><Permission><Name>a &amp b</Name><BuiltIn/><ID/></Permission></Permissions>", false, {}},
        {"<Permissions><Permission><Name>a&toolong;</Name><BuiltIn/><ID/></Permission></Permissions>", false, {}},
        {"<Permissions><Permission><Name/><BuiltIn/></Permission></Permissions>", false, {}},
        {"<Permissions><Permission><Name/><BuiltIn/><ID/><ID/></Permission></Permissions>", false, {}},
        {"<Permissions><Permission><Name/><Name/><ID/></Permission></Permissions>", false, {}},
        {"<Permissions><Permission><Name/><BuiltIn/><Other/></Permission></Permissions>", false, {}},
        {"<Permissions><Permission><Name a=\"1\"/><BuiltIn/><ID/></Permission></Permissions>", false, {}},
        {"<Permissions><Permission><Name>x</Nam><BuiltIn/><ID/></Permission></Permissions>", false, {}},
        {"<Permissions >" + rec + "</Permissions>", false, {}},
        {"<Permissions>" + rec + "<Permission/></Permissions>", true, {"Read"}},
        {"<Permissions><Permission/>" + rec + "</Permissions>", false, {}},
        {"<Permissions>" + rec, false, {}},
        {"<Permissions><Permission><Name>x", false, {}},
        {"<Other></Other>", false, {}},
        {"<1Permissions></1Permissions>", false, {}},
        {"", false, {}},
    };
    for (const Row& r : rows) {
        std::vector<std::string> names;
        EXPECT_EQ(qv::auth::perms::parsePermissions(r.doc, names), r.ok) << r.doc;
        // Names are compared only on success; what a failed parse leaves in the vector is not
        // checked.
        if (r.ok) {
            EXPECT_EQ(names, r.names) << r.doc;
        }
    }
}

// Each group-table entry must hold a 128-byte modulus with a one-byte generator. The modulus must
// use all 1024 bits and be a safe prime, meaning that both n and (n-1)/2 are prime.
TEST(Groups, SafePrimesOf1024Bits)
{
    // Expected generators, listed in table order.
    const unsigned generators[] = {11, 17, 5, 5, 5};
    for (int i = 0; i < qv::auth::kPrimeCount; ++i) {
        const qv::auth::PrimeEntry& e = qv::auth::kPrimes[i];
        ASSERT_EQ(e.modulusLen, 128u) << i;
        ASSERT_EQ(e.generatorLen, 1u) << i;
        EXPECT_EQ(e.generator[0], generators[i]) << i;
        // Crypto++ reads the bytes as an unsigned big-endian number.
        const CryptoPP::Integer n(e.modulus, e.modulusLen);
        EXPECT_EQ(n.BitCount(), 1024u) << i;
        // (n-1)>>1 is (n-1)/2.
        EXPECT_TRUE(CryptoPP::IsPrime(n) && CryptoPP::IsPrime((n - 1) >> 1)) << i;
    }
}

}  // namespace
