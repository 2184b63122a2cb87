/*
 * Tests for the group and password-file layers: the built-in group table, primality, reading and
 * writing group configuration, safe-prime search, password-file reading and rewriting, and the
 * system lookups. Most tests write fixed text under /tmp with writeFile and compare it through
 * readFile. groupConf and group0 supply a configured group with index 1, built from built-in group
 * 0, which the password tests use to make verifiers.
 */
#include "qv/syscfg/srp/t_pwd.h"

#include "qv/syscfg/srp/srp.h"

#include <gtest/gtest.h>

#include "test_hex.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using ::hex;

// Expected hex of built-in group 4's modulus, compared digit for digit.
const char kRfc5054N1024[] =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0E0D5D8E2"
    "50B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726CC0"
    "2FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3";

// Hex of a t_num, using its length as the byte count.
std::string hex(const t_num& n) { return hex(n.data, static_cast<std::size_t>(n.len)); }

// A missing file yields empty text, so tests can compare contents directly.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    // Creates or truncates the file; write errors are not checked.
    std::ofstream(path) << text;
}

// N and q = (N - 1) / 2 prime, g^q = N - 1.
bool isSafePrimeGroup(const t_num& mod, const t_num& gen)
{
    BigInteger n = BigIntegerFromBytes(mod.data, mod.len);
    BigInteger g = BigIntegerFromBytes(gen.data, gen.len);
    BigInteger q = BigIntegerFromInt(0), t = BigIntegerFromInt(0);
    // q = (N - 1) / 2 and t = g^q mod N + 1, then t must equal N, meaning g^q is N - 1. For
    // example, N = 23, q = 11 and g = 5 give 5^11 mod 23 = 22, so t = 23 = N.
    BigIntegerSubInt(q, n, 1);
    BigIntegerDivInt(q, q, 2);
    BigIntegerModExp(t, g, q, n);
    BigIntegerAddInt(t, t, 1);
    const bool ok = BigIntegerCheckPrime(n) == 1 && BigIntegerCheckPrime(q) == 1 && BigIntegerCmp(t, n) == 0;
    for (BigInteger b : {n, g, q, t})
        BigIntegerFree(b);
    return ok;
}

TEST(SrpGroups, BuiltInTable)
{
    // Thirteen groups sit at indices 0 to 12, so 13 and -1 fall outside and give null.
    EXPECT_EQ(t_getprecount(), 13);
    EXPECT_EQ(t_getpreparam(13), nullptr);
    EXPECT_EQ(t_getpreparam(-1), nullptr);
    const t_preconf* p = t_getpreparam(4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hex(p->modulus), kRfc5054N1024);
    EXPECT_EQ(hex(p->generator), "02");

    // For each index, the modulus bit length and the one-byte generator it must have.
    const struct {
        int bits;
        int generator;
    } sizes[] = {{512, 2},  {640, 2},  {768, 2},  {768, 7},  {1024, 2}, {1024, 5}, {1280, 2},
                 {1536, 2}, {2048, 2}, {3072, 5}, {4096, 5}, {6144, 5}, {8192, 19}};
    for (int i = 0; i < 13; ++i) {
        const t_preconf* g = t_getpreparam(i);
        ASSERT_NE(g, nullptr) << i;
        BigInteger n = BigIntegerFromBytes(g->modulus.data, g->modulus.len);
        EXPECT_EQ(BigIntegerBitLen(n), sizes[i].bits) << i;
        BigIntegerFree(n);
        ASSERT_EQ(g->generator.len, 1) << i;
        EXPECT_EQ(g->generator.data[0], sizes[i].generator) << i;
        // The larger groups are the published ones; checking their primality
        // here would cost seconds.
        if (sizes[i].bits <= 1536) {
            EXPECT_TRUE(isSafePrimeGroup(g->modulus, g->generator)) << i;
        }
    }
    // Decoded once, then kept.
    EXPECT_EQ(t_getpreparam(4)->modulus.data, p->modulus.data);
}

TEST(SrpGroups, Primality)
{
    // Packs v into four big-endian bytes for t_isprime.
    auto prime = [](unsigned v) {
        unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        t_num n{4, b};
        return t_isprime(&n);
    };
    EXPECT_EQ(prime(3), 0);   // divides itself in the trial division
    // 251 and 257 are both prime, but only 257 is expected to give 1.
    EXPECT_EQ(prime(251), 0);
    EXPECT_EQ(prime(257), 1);
    EXPECT_EQ(prime(341), 0); // 11 * 31
    EXPECT_EQ(prime(104729), 1);
    EXPECT_EQ(t_isprime(&t_getpreparam(4)->modulus), 1);
}

TEST(SrpGroups, ConfigurationFile)
{
    const t_preconf* g = t_getpreparam(0);
    cstr* m = cstr_new();
    t_tob64cstr(m, g->modulus.data, static_cast<unsigned>(g->modulus.len));
    const std::string mod = m->data;
    cstr_free(m);
    // Two lines are valid, index 5 and index 9; every other line is dropped for the reasons noted
    // beside it.
    const std::string path = "/tmp/tpasswd.conf";
    writeFile(path, "0:" + mod + ":2\n"                        // index 0: skipped
                    "-3:" + mod + ":2\n"                       // negative: skipped
                    "4:=:2\n"                                  // modulus decodes to nothing
                    "5:" + mod + ":2:trailing text\n"          // extra fields ignored
                    "garbage without colons\n"
                    "1234567890123456789:" + mod + ":2\n"      // index too long to be sane
                    "7:" + mod + "\n"                          // no generator
                    "9:" + mod + ":5");                        // last line without LF
    t_conf* conf = t_openconfbyname(path.c_str());
    ASSERT_NE(conf, nullptr);
    t_confent* e = t_getconfent(conf);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, 5);
    EXPECT_EQ(hex(e->modulus), hex(g->modulus));
    EXPECT_EQ(hex(e->generator), "02");
    int count = 1;
    int lastIndex = 5;
    while ((e = t_getconfent(conf)) != nullptr) {
        ++count;
        lastIndex = e->index;
    }
    // The 19-digit index is read as its first 15 digits, beyond any index.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(lastIndex, 9);
    // The last entry read is expected to be index 9 with generator 5, and index 7, whose line was
    // rejected, cannot be found.
    e = t_getconflast(conf);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, 9);
    EXPECT_EQ(hex(e->generator), "05");
    EXPECT_EQ(t_getconfbyindex(conf, 7), nullptr);
    e = t_getconfbyindex(conf, 5);
    ASSERT_NE(e, nullptr);

    // Written back and read again.
    FILE* out = fopen("/tmp/round.conf", "w");
    ASSERT_EQ(t_putconfent(e, out), 0);
    fclose(out);
    EXPECT_EQ(readFile("/tmp/round.conf"), "5:" + mod + ":2\n");
    t_conf* again = t_openconfbyname("/tmp/round.conf");
    t_confent* r = t_getconfent(again);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(t_cmpconfent(r, e), 0);
    t_confent* other = t_getconfbyindex(conf, 9);
    EXPECT_LT(t_cmpconfent(r, other), 0); // same modulus, generator 2 < 5
    t_closeconf(again);
    t_closeconf(conf);
    // A missing file gives null rather than an empty handle.
    EXPECT_EQ(t_openconfbyname("/tmp/missing.conf"), nullptr);
}

TEST(SrpGroups, SafePrimeSearch)
{
    t_conf* conf = t_openconf(stdin);
    ASSERT_NE(conf, nullptr);
    // No safe prime lies in range: the caller is told, the process goes on.
    EXPECT_EQ(t_makeconfent(conf, 8), nullptr);
    EXPECT_EQ(t_makeconfent(conf, 2), nullptr);

    // 128 bits is 16 bytes of modulus, and the first entry generated on this handle gets index 1.
    t_confent* e = t_makeconfent(conf, 128);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, 1);
    EXPECT_EQ(e->modulus.len, 16);
    EXPECT_TRUE(isSafePrimeGroup(e->modulus, e->generator));

    // t_makeconfent_c builds a composite modulus, so BigIntegerCheckPrime gives 0 and only a lower
    // bound on the bit length is checked.
    e = t_makeconfent_c(conf, 64);
    ASSERT_NE(e, nullptr);
    BigInteger n = BigIntegerFromBytes(e->modulus.data, e->modulus.len);
    EXPECT_GE(BigIntegerBitLen(n), 60);
    EXPECT_EQ(BigIntegerCheckPrime(n), 0); // a product of two safe primes
    BigIntegerFree(n);
    t_closeconf(conf);
}

const char kGroupLine[] = "1:"; // completed with group 0 in tests

// Builds "1:" plus group 0's modulus in radix-64 plus ":2", one configuration line with index 1
// and generator 2.
std::string groupConf()
{
    const t_preconf* g = t_getpreparam(0);
    cstr* m = cstr_new();
    t_tob64cstr(m, g->modulus.data, static_cast<unsigned>(g->modulus.len));
    std::string s = std::string(kGroupLine) + m->data + ":2\n";
    cstr_free(m);
    return s;
}

// The returned entry belongs to *holder, which the caller keeps open while using it and closes
// afterwards.
t_confent* group0(t_conf** holder)
{
    writeFile("/tmp/g.conf", groupConf());
    *holder = t_openconfbyname("/tmp/g.conf");
    return t_getconfent(*holder);
}

TEST(SrpPasswords, ReadCutsLongFieldsAndSkipsBadLines)
{
    // The 40-character name comes back cut to 31, and bob's 50 salt digits are cut before
    // decoding.
    const std::string longName(40, 'n');
    const std::string longSalt(50, 'S');
    writeFile("/tmp/pw", longName + ":AB:12:1\n"
                         "bob:AB:" + longSalt + ":2\n"
                         "carol::12:1\n"        // empty verifier
                         "dave:AB:12:0\n"       // index 0
                         "erin:AB:12\n"         // no index
                         "frank:AB:12:3\n");
    t_pw* pw = t_openpwbyname("/tmp/pw");
    ASSERT_NE(pw, nullptr);
    t_pwent* e = t_getpwent(pw);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->name), longName.substr(0, 31));
    e = t_getpwent(pw);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "bob");
    EXPECT_EQ(e->index, 2);
    EXPECT_EQ(e->salt.len, 33); // 43 digits
    e = t_getpwent(pw);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "frank");
    // After the last line t_getpwent gives null, but t_getpwbyname rewinds and still finds bob.
    EXPECT_EQ(t_getpwent(pw), nullptr);
    EXPECT_NE(t_getpwbyname(pw, "bob"), nullptr);
    EXPECT_EQ(t_getpwbyname(pw, "BOB"), nullptr); // names compare exactly
    t_closepw(pw);
}

TEST(SrpPasswords, MakeChangeAndDelete)
{
    t_conf* conf;
    t_confent* grp = group0(&conf);
    ASSERT_NE(grp, nullptr);
    // maker only builds entries, and made lives in its buffers, so a later t_makepwent on maker
    // overwrites made.
    t_pw* maker = t_newpw();
    t_pwent* made = t_makepwent(maker, "alice", "secret", nullptr, grp);
    ASSERT_NE(made, nullptr);
    // Ten random salt bytes with a nonzero first byte; the index comes from the group, here 1.
    EXPECT_EQ(made->salt.len, 10);
    EXPECT_NE(made->salt.data[0], 0);
    EXPECT_EQ(made->index, 1);

    const std::string path = "/tmp/tpw";
    // Two "alice" lines and mode 0640 check that only the first line is replaced and that the mode
    // survives the rewrite.
    writeFile(path, "bob:AB:12:1\nalice:CD:12:1\nalice:EF:12:1\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // A link planted at the temporary name is replaced, never written through.
    ASSERT_EQ(symlink("/tmp/victim", (path + ".sav").c_str()), 0);
    ASSERT_EQ(t_changepw(path.c_str(), made), 0);
    struct stat st;
    // Nothing may appear at the link's target, and ".bak" must hold the old text byte for byte.
    EXPECT_NE(stat("/tmp/victim", &st), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(readFile(path + ".bak"), "bob:AB:12:1\nalice:CD:12:1\nalice:EF:12:1\n");

    t_pw* pw = t_openpwbyname(path.c_str());
    t_pwent* e = t_getpwent(pw);
    EXPECT_STREQ(e->name, "bob");
    e = t_getpwent(pw);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "alice"); // the first alice, replaced
    EXPECT_EQ(e->password.len, made->password.len);
    EXPECT_EQ(std::memcmp(e->password.data, made->password.data, static_cast<std::size_t>(e->password.len)), 0);
    e = t_getpwent(pw);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->password.len, 2); // the second alice stays as it was
    t_closepw(pw);

    // A user not in the file is appended.
    t_pwent* zed = t_makepwent(maker, "zed", "pw", nullptr, grp);
    ASSERT_EQ(t_changepw(path.c_str(), zed), 0);
    std::string text = readFile(path);
    // zed must not start the file but must follow a newline, which means it was appended.
    EXPECT_EQ(text.rfind("zed:", 0) == std::string::npos && text.find("\nzed:") != std::string::npos, true);
    // Both remaining "alice" lines, the replaced one and the untouched one, are removed.
    ASSERT_EQ(t_deletepw(path.c_str(), "alice"), 0);
    text = readFile(path);
    EXPECT_EQ(text.find("alice"), std::string::npos);
    EXPECT_NE(text.find("bob:"), std::string::npos);
    // A missing file fails with -1 before anything is created.
    EXPECT_EQ(t_deletepw("/tmp/no-such-file", "x"), -1);
    t_closepw(maker);
    t_closeconf(conf);
}

// The system files live in /etc: a child process lays them out in a mount
// namespace of its own and reports through its exit status.
TEST(SrpPasswords, SystemLookup)
{
    t_conf* conf;
    t_confent* grp = group0(&conf);
    ASSERT_NE(grp, nullptr);
    t_pw* maker = t_newpw();
    t_pwent* alice = t_makepwent(maker, "alice", "secret", nullptr, grp);
    ASSERT_NE(alice, nullptr);
    FILE* f = fopen("/tmp/sys.pw", "w");
    ASSERT_EQ(t_putpwent(alice, f), 0);
    fputs("orphan:AB:12:7\n", f); // group 7 is not configured
    fclose(f);
    t_closepw(maker);
    t_closeconf(conf);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 10;
        // Creating a mount namespace needs the privilege to do so; any setup failure exits with
        // 10. Marking / as private and recursive keeps the tmpfs over /etc from appearing outside
        // the child.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("etc", "/etc", "tmpfs", 0, nullptr) != 0)
            _exit(code);
        // /etc now holds only these two files: the group line with index 1, and the alice and
        // orphan lines.
        writeFile("/etc/tpasswd.conf", groupConf());
        writeFile("/etc/tpasswd", readFile("/tmp/sys.pw"));
        code = 20;
        // Correct password gives 1 and wrong password 0. An unknown user gives -1, and so does
        // orphan, because group 7 is not configured.
        if (t_verifypw("alice", "secret") != 1 || t_verifypw("alice", "wrong") != 0 ||
            t_verifypw("nobody", "x") != -1 || t_verifypw("orphan", "x") != -1)
            _exit(code);
        code = 30;
        // settpent rewinds after gettpnam, so gettpent yields alice and then null, since orphan's
        // missing group makes combine return null.
        t_passwd* p = gettpnam("alice");
        settpent();
        if (p == nullptr || p->tc.index != 1 || gettpent() == nullptr || gettpent() != nullptr)
            _exit(code);
        // The server-side lookup fills a session from the files.
        SRP* srp = SRP_new(SRP6a_client_method());
        code = 40;
        // SRP_server_init_user fills modulus and verifier from these files; an unknown user must
        // give -1 (exit code 41).
        if (SRP_server_init_user(srp, "alice") != 0 || srp->modulus == nullptr || srp->verifier == nullptr)
            _exit(code);
        SRP_free(srp);
        srp = SRP_new(SRP6a_client_method());
        if (SRP_server_init_user(srp, "nobody") != -1)
            _exit(code + 1);
        SRP_free(srp);
        // Shared handles are closed before the child exits.
        endtpent();
        endtcent();
        _exit(0);
    }
    int status = 0;
    // Status 0 means every stage in the child passed; 10 to 41 name the stage that failed.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
