/*
 * Drives an SRP-6a client session through the library's public calls against the RFC 5054 Appendix
 * B values, with the random source replaced so the client's secret exponent and public value A are
 * fixed. The fixture initialises the library, picks a built-in group and installs the fixed source
 * before each test. start() then sets username, parameters and password in that order before
 * generating A. Results are checked against the published constants and against a python3 script
 * run through popen, whose name=value lines become a map. Other tests cover out-of-range server
 * values, proof length, random-source failure, parameter-check callbacks, extra proof data and
 * library-wide settings.
 */
#include "qv/syscfg/srp/srp.h"

#include "qv/syscfg/srp/t_pwd.h"

#include <gtest/gtest.h>

#include "test_hex.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using ::hex;

using Bytes = std::vector<unsigned char>;

// RFC 5054 Appendix B.
const char kI[] = "alice";
// Username, password and salt also go on the python3 command line in reference(), so both
// computations hash the same inputs.
const char kP[] = "password123";
const char kSalt[] = "BEB25379D1A8581EB5A727673A2441EE";
// The client's private exponent in hex; secretFor turns it into the bytes fixedSource hands out.
const char kA[] = "60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393";
// The server's public value B, fed to SRP_compute_key by the tests.
const char kB[] =
    "BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652236F99D9B681CBF8"
    "7837EC996C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A00030B331EB7684"
    "0910440B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58";
const char kRfcX[] = "94B7555AABE9127CC58CCF4993DB6CF84D16C124";
const char kRfcK[] = "7556AA045AEF2CDD07ABAF0F665C3E818913186F";
// Expected contents of srp->verifier after the password is set.
const char kRfcV[] =
    "7E273DE8696FFC4F4E337D05B4B375BEB0DDE1569E8FA00A9886D8129BADA1F1822223CA1A605B530E379BA4729FDC59F105B478"
    "7E5186F5C671085A1447B52A48CF1970B4FB6F8400BBF4CEBFBB168152E08AB5EA53D15C1AFF87B2B9DA6E04E058AD51CC72BFC9"
    "033B564E26480D78E955A5E29E7AB245DB2BE315E2099AFB";
// Expected public value A written by SRP_gen_pub.
const char kRfcPubA[] =
    "61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E8903211C04692272D8B2D1A5358A2CF1B6E0BFCF99F"
    "921530EC8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF06530E69F66615261EEF54073CA11CF5"
    "858F0EDFDFE15EFEAB349EF5D76988A3672FAC47B0769447B";
const char kRfcU[] = "CE38B9593487DA98554ED47D70A7AE5F462EF019";
// Expected premaster secret, compared with srp->premaster after computeKey.
const char kRfcS[] =
    "B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E359B48220F7C4693C9AE12B0A6F67809F0876E2D0"
    "13800D6C41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200210DCC1F10EB33943CD67FC88A2F39A4"
    "BE5BEC4EC0A3212DC346D7E474B29EDE8A469FFECA686E5A";

// Sizes the buffer at half the digit count plus one, then trims it to the byte count t_fromhex
// returns; 32 digits give a 17-byte buffer cut to 16.
Bytes fromHex(const std::string& h)
{
    Bytes b(h.size() / 2 + 1);
    b.resize(static_cast<std::size_t>(t_fromhex(b.data(), h.c_str())));
    return b;
}

// Goes through a temporary cstr, freed before returning, so big integers compare as upper-case hex
// strings against the constants.
std::string hex(BigInteger n)
{
    cstr* s = cstr_new();
    BigIntegerToCstr(n, s);
    std::string r = hex(reinterpret_cast<unsigned char*>(s->data), static_cast<std::size_t>(s->length));
    cstr_free(s);
    return r;
}

// Overload for the key and proof strings the library writes into cstr outputs.
std::string hex(const cstr* s) { return hex(reinterpret_cast<unsigned char*>(s->data), s->length); }

// The test seam: genpub reads its secret from t_random and adds the bit
// length of N, so the source hands out a - 1024 to reach RFC 5054's a.
Bytes g_secret;
// Answers only a request of exactly g_secret's size; any other length returns -1, so a change in
// how many bytes genpub asks for fails the test instead of quietly producing a different exponent.
int fixedSource(unsigned char* buf, unsigned int n)
{
    if (n != g_secret.size())
        return -1;
    std::memcpy(buf, g_secret.data(), n);
    return 0;
}
// Always fails, so the test can check that SRP_gen_pub passes a random-source failure back as -1.
int failingRandomSource(unsigned char*, unsigned int)
{
    return -1;
}

// Returns aHex minus bits, serialised at 32 bytes (the length of kA); genpub adds the modulus bit
// length back, so with the 1024-bit group the result lands exactly on the RFC exponent.
Bytes secretFor(const char* aHex, unsigned bits)
{
    BigInteger a = BigIntegerFromBytes(fromHex(aHex).data(), static_cast<int>(fromHex(aHex).size()));
    BigIntegerSubInt(a, a, bits);
    cstr* s = cstr_new();
    BigIntegerToCstrEx(a, s, 32);
    Bytes b(s->data, s->data + s->length);
    cstr_free(s);
    BigIntegerFree(a);
    return b;
}

// Independent computation of the same exchange by python3 (hashlib, pow).
std::map<std::string, std::string> reference(const t_preconf* g, const std::string& bHex)
{
    // Arguments in order: group modulus and generator as hex, then username, password, salt, a and
    // B, so the script computes the same exchange independently.
    std::string cmd = std::string("python3 ") + QV_SRP_REFERENCE + " " + hex(g->modulus.data, g->modulus.len) +
                      " " + hex(g->generator.data, g->generator.len) + " " + kI + " " + kP + " " + kSalt + " " +
                      kA + " " + bHex;
    std::map<std::string, std::string> out;
    // An empty map signals that the script could not start; callers assert on that before calling
    // at().
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    // A line longer than the buffer arrives in pieces, and only a piece containing '=' is kept.
    char line[8192];
    // Strips trailing newline and carriage-return characters, then splits at the first '='; lines
    // without '=' are skipped, and a repeated name keeps its last value.
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        const auto eq = l.find('=');
        if (eq != std::string::npos)
            out[l.substr(0, eq)] = l.substr(eq + 1);
    }
    pclose(p);
    return out;
}

class SrpSession : public ::testing::Test {
protected:
    // Group 4 must be the 1024-bit group: secretFor's offset of 1024 only reaches the RFC exponent
    // when genpub adds that bit length.
    void SetUp() override
    {
        ASSERT_EQ(SRP_initialize_library_sync(), 0);
        group = t_getpreparam(4);
        ASSERT_NE(group, nullptr);
        g_secret = secretFor(kA, 1024);
        // Installed last so g_secret is already filled when a test's first gen_pub draws from it.
        t_set_random_source(fixedSource);
    }
    void TearDown() override
    {
        // Clears the fixed source so a later test does not inherit it.
        t_set_random_source(nullptr);
        SRP_free(srp);
        // Frees only the output strings a test actually received; ones still null are skipped.
        for (cstr* s : {a, key, proof})
            if (s != nullptr)
                cstr_free(s);
    }

    // New session through the public value A.
    void start(SRP_METHOD* method = SRP6a_client_method())
    {
        // A fatal assertion in this helper returns only from start(), and the test body then
        // carries on with whatever was set up.
        srp = SRP_new(method);
        ASSERT_NE(srp, nullptr);
        const Bytes salt = fromHex(kSalt);
        ASSERT_EQ(SRP_set_username(srp, kI), 0);
        ASSERT_EQ(SRP_set_params(srp, group->modulus.data, group->modulus.len, group->generator.data,
                                 group->generator.len, salt.data(), static_cast<int>(salt.size())),
                  0);
        ASSERT_EQ(SRP_set_auth_password(srp, kP), 0);
        // Consumes the fixed secret from fixedSource and writes A into the fixture's string.
        ASSERT_EQ(SRP_gen_pub(srp, &a), 0);
    }

    int computeKey(Bytes b) { return SRP_compute_key(srp, &key, b.data(), static_cast<int>(b.size())); }

    // Comes from the library's table and is not freed in TearDown.
    const t_preconf* group = nullptr;
    SRP* srp = nullptr;
    // Output strings owned by the fixture and freed in TearDown.
    cstr* a = nullptr;
    cstr* key = nullptr;
    cstr* proof = nullptr;
};

TEST_F(SrpSession, Rfc5054AppendixB)
{
    start();
    EXPECT_EQ(srp->role, SRP_ROLE_CLIENT);
    // The SRP-6a method must report 3, against 1 for the SRP-6 method in ParameterChecks.
    EXPECT_EQ(srp->flags, 3);
    EXPECT_EQ(hex(srp->x), kRfcX);
    EXPECT_EQ(hex(srp->verifier), kRfcV);
    EXPECT_EQ(hex(a), kRfcPubA);
    ASSERT_EQ(computeKey(fromHex(kB)), 0);
    EXPECT_EQ(hex(srp->scrambler), kRfcU);
    // S depends on k: (B - k v)^(a + u x).
    EXPECT_EQ(hex(srp->premaster), kRfcS);
    // The client proof M1 must be exactly 20 bytes.
    ASSERT_EQ(SRP_respond(srp, &proof), 0);
    ASSERT_EQ(proof->length, 20);

    // Each reference value is checked twice, once against the RFC and once against the library, so
    // a mismatch shows which side moved.
    const auto ref = reference(group, kB);
    ASSERT_FALSE(ref.empty()) << "python3 reference did not run";
    // The reference itself reproduces the RFC's numbers...
    EXPECT_EQ(ref.at("x"), kRfcX);
    EXPECT_EQ(ref.at("k"), kRfcK);
    EXPECT_EQ(ref.at("u"), kRfcU);
    EXPECT_EQ(ref.at("S"), kRfcS);
    // ...and agrees on the key and both proofs.
    EXPECT_EQ(hex(key), ref.at("K"));
    EXPECT_EQ(hex(proof), ref.at("M1"));
    const Bytes m2 = fromHex(ref.at("M2"));
    // The script's server proof M2 must pass the session's own check.
    EXPECT_EQ(SRP_verify(srp, m2.data(), static_cast<int>(m2.size())), 0);
}

TEST_F(SrpSession, ShortBIsPaddedInsideUButNotInTheProof)
{
    start();
    // One byte shorter than N.
    const std::string shortB = std::string(kB).substr(2);
    ASSERT_EQ(computeKey(fromHex(shortB)), 0);
    ASSERT_EQ(SRP_respond(srp, &proof), 0);
    const auto ref = reference(group, shortB);
    ASSERT_FALSE(ref.empty());
    // u, K and M1 must all match the script, which handles the short B the same way.
    EXPECT_EQ(hex(srp->scrambler), ref.at("u"));
    EXPECT_EQ(hex(key), ref.at("K"));
    EXPECT_EQ(hex(proof), ref.at("M1"));
}

TEST_F(SrpSession, ServerValueOutOfRange)
{
    // The rejected values are N itself, 128 zero bytes, a single zero byte, an empty buffer, N
    // with a leading zero byte (129 bytes, same value), and 129 bytes of 0x01 (larger than N).
    const Bytes n(group->modulus.data, group->modulus.data + group->modulus.len);
    Bytes longer(n);
    longer.insert(longer.begin(), 0);
    const Bytes cases[] = {n, Bytes(128, 0), Bytes{0}, Bytes{}, longer, Bytes(129, 1)};
    for (const Bytes& b : cases) {
        // Each case gets a fresh session, and srp is nulled first so a failing start() cannot
        // leave TearDown a freed pointer.
        SRP_free(srp);
        srp = nullptr;
        start();
        EXPECT_EQ(computeKey(b), -1) << hex(b.data(), b.size());
    }
}

TEST_F(SrpSession, ServerProofMustBeTwentyBytes)
{
    start();
    ASSERT_EQ(computeKey(fromHex(kB)), 0);
    ASSERT_EQ(SRP_respond(srp, &proof), 0);
    const Bytes m2 = fromHex(reference(group, kB).at("M2"));
    // The correct M2 cut to 19 bytes must be refused; only its length differs.
    EXPECT_EQ(SRP_verify(srp, m2.data(), 19), -1);
}

TEST_F(SrpSession, GeneratorFailureFailsThePublicValue)
{
    // The failing source is installed before the session exists, so gen_pub's first draw fails.
    t_set_random_source(failingRandomSource);
    srp = SRP_new(SRP6a_client_method());
    const Bytes salt = fromHex(kSalt);
    ASSERT_EQ(SRP_set_username(srp, kI), 0);
    ASSERT_EQ(SRP_set_params(srp, group->modulus.data, group->modulus.len, group->generator.data, 1, salt.data(),
                             static_cast<int>(salt.size())),
              0);
    ASSERT_EQ(SRP_set_auth_password(srp, kP), 0);
    // After the failure no secret is stored, and computing a key without one must also fail.
    EXPECT_EQ(SRP_gen_pub(srp, &a), -1);
    EXPECT_EQ(srp->secret_a, nullptr);
    EXPECT_EQ(computeKey(fromHex(kB)), -1);
}

int g_checks;
// Counts calls and returns 7, so the test can see SRP_set_params hand the callback's result
// straight back.
int countingCheck(SRP*, const unsigned char*, int, const unsigned char*, int)
{
    ++g_checks;
    return 7;
}

TEST_F(SrpSession, ParameterChecks)
{
    srp = SRP_new(SRP6a_client_method());
    SRP_set_client_param_verify_cb(srp, countingCheck);
    const unsigned char salt[] = {1};
    const unsigned char gen[] = {2};
    Bytes mod511(64, 0xFF), mod512(64, 0xFF);
    // A 0x7F top byte makes a 511-bit modulus, one bit under the 512-bit minimum.
    mod511[0] = 0x7F;
    g_checks = 0;
    // Rejected before the callback runs, as the zero count shows.
    EXPECT_EQ(SRP_set_params(srp, mod511.data(), 64, gen, 1, salt, 1), -1);
    EXPECT_EQ(g_checks, 0);
    // The 512-bit modulus reaches the callback, whose 7 comes back unchanged.
    EXPECT_EQ(SRP_set_params(srp, mod512.data(), 64, gen, 1, salt, 1), 7);
    EXPECT_EQ(g_checks, 1);
    // A null modulus and a negative salt length are both refused with -1.
    EXPECT_EQ(SRP_set_params(srp, nullptr, 64, gen, 1, salt, 1), -1);
    EXPECT_EQ(SRP_set_params(srp, mod512.data(), 64, gen, 1, salt, -1), -1);

    // Built-in check: only the table's groups; compat: those and any
    // safe-prime group.
    const t_preconf* g0 = t_getpreparam(0);
    // The built-in check accepts table group 0 but refuses the arbitrary 512-bit value.
    SRP_set_client_param_verify_cb(srp, SRP_CLIENT_builtin_param_verify_cb);
    EXPECT_EQ(SRP_set_params(srp, g0->modulus.data, g0->modulus.len, gen, 1, salt, 1), 0);
    EXPECT_EQ(SRP_set_params(srp, mod512.data(), 64, gen, 1, salt, 1), -1);

    t_conf* conf = t_openconf(stdin);
    // Cleared because fixedSource answers only 32-byte requests, which group generation does not
    // make.
    t_set_random_source(nullptr);
    // Lowered so a 256-bit generated group passes the size check and only the verify callbacks
    // decide.
    ASSERT_EQ(SRP_set_modulus_min_bits(256), 0);
    t_confent* made = t_makeconfent(conf, 256);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(SRP_set_params(srp, made->modulus.data, made->modulus.len, made->generator.data,
                             made->generator.len, salt, 1),
              -1);
    SRP_set_client_param_verify_cb(srp, SRP_CLIENT_compat_param_verify_cb);
    // The compat check accepts the freshly generated group the built-in check refused.
    EXPECT_EQ(SRP_set_params(srp, made->modulus.data, made->modulus.len, made->generator.data,
                             made->generator.len, salt, 1),
              0);
    // g + 1 = N and g above N are refused.
    Bytes nm1(made->modulus.data, made->modulus.data + made->modulus.len);
    // N is odd, so its last byte is at least 1 and subtracting 1 never borrows; this makes g = N -
    // 1 exactly.
    nm1.back() -= 1;
    EXPECT_EQ(SRP_set_params(srp, made->modulus.data, made->modulus.len, nm1.data(),
                             static_cast<int>(nm1.size()), salt, 1),
              -1);
    // Restores the 512-bit minimum that the Settings test reads back.
    SRP_set_modulus_min_bits(512);
    t_closeconf(conf);

    // SRP-6 checks against the built-in groups by itself and uses k = 3.
    SRP* six = SRP_new(SRP6_client_method());
    // The SRP-6 method starts with flags 1 and the default callback already installed.
    EXPECT_EQ(six->flags, 1);
    EXPECT_EQ(six->group_check, SRP_CLIENT_default_param_verify_cb);
    // Without any callback set, SRP-6 still refuses a modulus outside the built-in groups.
    EXPECT_EQ(SRP_set_params(six, mod512.data(), 64, gen, 1, salt, 1), -1);
    SRP_free(six);
}

TEST_F(SrpSession, ExtraDataEntersTheProof)
{
    start();
    ASSERT_EQ(computeKey(fromHex(kB)), 0);
    ASSERT_EQ(SRP_respond(srp, &proof), 0);
    // Captured before the first session is freed, for comparison with the second run.
    const std::string plain = hex(proof);
    SRP_free(srp);
    srp = nullptr;
    // Freed and nulled so the second start() writes a new A and TearDown frees only that one.
    cstr_free(a);
    a = nullptr;
    start();
    const unsigned char extra[] = {'x'};
    // The extra data is added before the key and proof are computed, so it can enter M1.
    EXPECT_EQ(SRP_add_ex_data(srp, extra, 1), 0);
    ASSERT_EQ(computeKey(fromHex(kB)), 0);
    ASSERT_EQ(SRP_respond(srp, &proof), 0);
    // Identical inputs plus one extra byte must give a different M1.
    EXPECT_NE(hex(proof), plain);
}

TEST(SrpLibrary, Settings)
{
    // 512 is the library default, also restored at the end of ParameterChecks.
    EXPECT_EQ(SRP_get_modulus_min_bits(), 512);
    EXPECT_EQ(SRP_get_secret_bits(2048), 256);
    SRP_set_secret_bits_cb([](int bits) { return bits / 8; });
    // With the callback bits / 8, 2048 gives 256 and 1024 gives 128, showing the callback now
    // decides.
    EXPECT_EQ(SRP_get_secret_bits(2048), 256);
    EXPECT_EQ(SRP_get_secret_bits(1024), 128);
    // Clearing the callback brings back the library's own rule.
    SRP_set_secret_bits_cb(nullptr);
    EXPECT_EQ(SRP_use_engine("accel"), -1);
    // A null method yields no session.
    EXPECT_EQ(SRP_new(nullptr), nullptr);
    EXPECT_EQ(SRP_initialize_library_sync(), 0);
    // Repeated initialisation keeps returning 0.
    EXPECT_EQ(SRP_initialize_library_sync(), 0);
}

} // namespace
