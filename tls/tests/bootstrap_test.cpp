// The TLS initialiser and the default certificate, each case in processes of
// its own (tls_probe), with the trace engine double recording the lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kHost[] = "qv-tls-host";
const std::string kStore = "/Library/Preferences/Corvane/certstore";
const std::string kCerts = kStore + "/server_certs";
const std::string kCert = kCerts + "/server_0.cer";
const std::string kKey = kCerts + "/server_0.key";
const std::string kTraceLog = "/tmp/trace.log";
const std::string kEngine = "/Library/Frameworks/libqv_traceengine.so";

struct Spawned {
    pid_t pid = -1;
    int out = -1;
};

Spawned spawnProbe(const std::vector<std::string>& steps, const std::vector<std::string>& env = {})
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        for (const std::string& e : env)
            putenv(strdup(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(QV_TLS_PROBE)};
        for (const std::string& s : steps)
            argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        execv(QV_TLS_PROBE, argv.data());
        _exit(127);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

std::string finish(const Spawned& s, int* status = nullptr)
{
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(s.out, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(s.out);
    int st = 0;
    waitpid(s.pid, &st, 0);
    if (status != nullptr)
        *status = st;
    return out;
}

std::string probe(const std::vector<std::string>& steps, const std::vector<std::string>& env = {})
{
    int status = 0;
    std::string out = finish(spawnProbe(steps, env), &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
}

std::string shell(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::vector<std::string> traceLines()
{
    std::vector<std::string> lines;
    std::ifstream in(kTraceLog);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

int countLines(const std::string& text)
{
    const auto lines = traceLines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

int firstLine(const std::string& text)
{
    const auto lines = traceLines();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

bool pairMatches()
{
    const std::string c = shell("openssl x509 -noout -modulus -in " + kCert);
    const std::string k = shell("openssl rsa -noout -modulus -in " + kKey);
    return c.rfind("Modulus=", 0) == 0 && c == k;
}

unsigned modeOf(const std::string& p)
{
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

class Bootstrap : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(sethostname(kHost, sizeof kHost - 1), 0);
        fs::remove_all("/Library/Preferences/Corvane");
        fs::create_directories("/Library/Frameworks");
        fs::copy_file(QV_TRACEENGINE_DOUBLE, kEngine, fs::copy_options::overwrite_existing);
        fs::create_directories("/Library/Preferences/Corvane/trace");
        std::ofstream("/Library/Preferences/Corvane/trace/sslbootstrap.cfg")
            << "Exports : 1 : yes\nInitialiser : 4 : yes\nCertResults : 5 : yes\n"
               "CertSteps : 6 : yes\nFiles : 10 : yes\n";
        fs::remove(kTraceLog);
        setenv("QV_TRACEENGINE_LOG", kTraceLog.c_str(), 1);
    }

    // A folder put first on the loader path, holding a copy of a stub set
    // and optionally a libssl.so.3 that is no library at all.
    std::string loaderFolder(const char* stubs, bool brokenSsl)
    {
        const std::string dir = std::string("/tmp/loader-") + (stubs ? stubs : "none");
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (stubs != nullptr)
            for (const char* lib : {"libcrypto.so.3", "libssl.so.3"})
                fs::copy_file(std::string(QV_TLS_STUBS) + "/" + stubs + "/" + lib, dir + "/" + lib);
        if (brokenSsl) {
            fs::remove(dir + "/libssl.so.3");
            std::ofstream(dir + "/libssl.so.3") << "not a library\n";
        }
        return dir;
    }
};

TEST_F(Bootstrap, HandlesCountAndUnloadOnce)
{
    const std::vector<std::string> steps = {"init",        "init",     "state",   "uninit-null", "release:7",
                                            "state",       "uninit:1", "uninit:2", "state",      "release:2",
                                            "init",        "state"};
    const std::string out = probe(steps);
    EXPECT_EQ(out, "init ok\ninit ok\n"
                   "state initialized=1 refCount=2 seedRounds=1\n"
                   "uninit\nrelease error\n"
                   "state initialized=1 refCount=2 seedRounds=1\n"
                   "uninit\nuninit\n"
                   "state initialized=0 refCount=0 seedRounds=1\n"
                   "release error\n"
                   "init ok\n"
                   "state initialized=1 refCount=1 seedRounds=1\n");
    const std::string load = "SslInitializerImplementation::LoadLibrary | returning status=ok, ";
    const std::string release = "SslInitializerImplementation::ReleaseLibrary | returning status=ok, ";
    EXPECT_EQ(countLines(load + "handle=1, refCount_=1"), 1);
    EXPECT_EQ(countLines(load + "handle=2, refCount_=2"), 1);
    EXPECT_EQ(countLines(load + "handle=3, refCount_=1"), 1);
    EXPECT_EQ(countLines("Release called with invalid handle '7'"), 1);
    EXPECT_EQ(countLines("SSL not initialized"), 1);
    // Unloaded once, by the second release only.
    EXPECT_EQ(countLines("refCount_ became zero, so unloading SSL libraries"), 1);
    const int zero = firstLine("refCount_ became zero");
    EXPECT_GT(zero, firstLine(release + "handle=1, refCount_=1"));
    EXPECT_LT(zero, firstLine(release + "handle=2, refCount_=0"));
    // The default certificate was attempted once, at the first start.
    EXPECT_EQ(countLines("Default Certificate does not exist"), 1);
    EXPECT_EQ(countLines("Default Certificate exists"), 0);
    EXPECT_TRUE(fs::exists(kCert));
    // The first entry line comes before the logger exists.
    EXPECT_EQ(countLines("SSLBOOTSTRAP_Init | In"), 2);
    EXPECT_EQ(countLines("SSLBOOTSTRAP_Init | Out"), 3);

    // Without the engine nothing changes but the lines.
    fs::remove(kEngine);
    fs::remove(kTraceLog);
    fs::remove_all("/Library/Preferences/Corvane/certstore");
    EXPECT_EQ(probe(steps), out);
    EXPECT_FALSE(fs::exists(kTraceLog));
    EXPECT_TRUE(pairMatches());
}

TEST_F(Bootstrap, TlsLibraryMissing)
{
    const std::string dir = loaderFolder("complete", true);
    const std::string out =
        probe({"init", "mapped:" + dir + "/libcrypto", "init", "state"}, {"LD_LIBRARY_PATH=" + dir});
    // Both tries fail; the crypto library that did load is unloaded again.
    EXPECT_EQ(out, "init null\nmapped no\ninit null\nstate initialized=0 refCount=0 seedRounds=0\n");
    // Each failed load is an error that names the library, in the loader's words.
    EXPECT_EQ(countLines("| ERROR |"), 2);
    EXPECT_EQ(countLines("Could not load '"), 2);
    EXPECT_EQ(countLines("SslInitializerImplementation::loadSharedLibrary | In"), 4);
    EXPECT_FALSE(fs::exists(kStore));
}

TEST_F(Bootstrap, FunctionMissing)
{
    const std::string dir = loaderFolder("missing-name", false);
    const std::string out = probe({"init", "mapped:" + dir, "state"}, {"LD_LIBRARY_PATH=" + dir});
    EXPECT_EQ(out, "init null\nmapped no\nstate initialized=0 refCount=0 seedRounds=0\n");
    EXPECT_EQ(countLines("| ERROR |"), 1);
    EXPECT_EQ(countLines("| ERROR | sslbootstrap | SslInitializerImplementation::loadFunctionPointers | "
                         "Failed to load a function pointer.  One of the DLLs may be missing."),
              1);
}

TEST_F(Bootstrap, GeneratorNeverSeeded)
{
    const std::string dir = loaderFolder("unseeded", false);
    const std::string out = probe({"init", "state"}, {"LD_LIBRARY_PATH=" + dir});
    EXPECT_EQ(out, "init null\nstate initialized=0 refCount=0 seedRounds=1024\n");
    EXPECT_EQ(countLines("| ERROR |"), 1);
    EXPECT_EQ(countLines("Seeding loop failed"), 1);
}

TEST_F(Bootstrap, FirstStartFailsSoNoCertificate)
{
    const std::string dir = loaderFolder(nullptr, true);
    const std::string out = probe({"init", "remove:" + dir + "/libssl.so.3", "init", "state"},
                                  {"LD_LIBRARY_PATH=" + dir});
    EXPECT_EQ(out, "init null\nremove 0\ninit ok\nstate initialized=1 refCount=1 seedRounds=1\n");
    EXPECT_FALSE(fs::exists(kStore));
    EXPECT_EQ(countLines("Default Certificate"), 0);
}

// The default certificate, read back with the openssl tool.
TEST_F(Bootstrap, DefaultCertificate)
{
    const time_t before = time(nullptr);
    EXPECT_EQ(probe({"init"}), "init ok\n");
    const time_t after = time(nullptr);
    ASSERT_TRUE(fs::exists(kCert));
    ASSERT_TRUE(fs::exists(kKey));
    EXPECT_EQ(modeOf(kKey), 0600u);
    EXPECT_EQ(modeOf(kCert), 0644u);
    for (const char* d : {"", "/server_certs", "/open_csrs", "/temp"})
        EXPECT_EQ(modeOf(kStore + d), 0755u) << d;
    EXPECT_EQ(countLines("Creation succeeded for default certificate"), 1);

    const std::string text = shell("openssl x509 -noout -text -in " + kCert);
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 0 (0x0)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
    const std::string name =
        std::string("C = US, ST = QD, L = Harrowgate, O = Corvane, OU = Questra Web Server, CN = ") + kHost;
    EXPECT_NE(text.find("Issuer: " + name + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: " + name + "\n"), std::string::npos) << text;
    // keyUsage is the only extension.
    EXPECT_NE(text.find("X509v3 Key Usage: \n                Digital Signature, Key Encipherment"), std::string::npos)
        << text;
    std::size_t extensions = 0;
    for (std::size_t p = 0; (p = text.find("X509v3 ", p)) != std::string::npos; ++p)
        ++extensions;
    EXPECT_EQ(extensions, 2u); // the "X509v3 extensions:" heading and keyUsage

    // 3650 days from the moment of creation.
    auto stamp = [](const std::string& dates, const char* field) {
        const auto at = dates.find(field);
        struct tm tm {};
        strptime(dates.c_str() + at + std::strlen(field), "%b %d %H:%M:%S %Y GMT", &tm);
        return timegm(&tm);
    };
    const std::string dates = shell("openssl x509 -noout -startdate -enddate -in " + kCert);
    const time_t start = stamp(dates, "notBefore="), end = stamp(dates, "notAfter=");
    EXPECT_GE(start, before - 1);
    EXPECT_LE(start, after + 1);
    EXPECT_EQ(end - start, 3650L * 86400);

    EXPECT_NE(shell("openssl rsa -check -noout -in " + kKey).find("RSA key ok"), std::string::npos);
    EXPECT_EQ(shell("openssl verify -CAfile " + kCert + " " + kCert), kCert + ": OK\n");
    EXPECT_TRUE(pairMatches());
    EXPECT_EQ(shell("head -1 " + kKey), "-----BEGIN RSA PRIVATE KEY-----\n");
}

TEST_F(Bootstrap, PresentCertificateIsKept)
{
    fs::create_directories(kCerts);
    std::ofstream(kCert).close(); // present, even empty
    EXPECT_EQ(probe({"init"}), "init ok\n");
    EXPECT_EQ(fs::file_size(kCert), 0u);
    EXPECT_FALSE(fs::exists(kKey));
    EXPECT_TRUE(fs::is_directory(kStore + "/open_csrs"));
    EXPECT_TRUE(fs::is_directory(kStore + "/temp"));
    EXPECT_EQ(countLines("Default certificate already existed"), 1);
}

TEST_F(Bootstrap, LoneKeyIsReplaced)
{
    fs::create_directories(kCerts);
    std::ofstream(kKey) << "old key\n";
    EXPECT_EQ(probe({"init"}), "init ok\n");
    EXPECT_TRUE(pairMatches());
    EXPECT_EQ(modeOf(kKey), 0600u);
}

TEST_F(Bootstrap, UnwritableStore)
{
    fs::create_directories(kStore);
    std::ofstream(kCerts) << "a file where the folder belongs\n";
    EXPECT_EQ(probe({"init"}), "init ok\n"); // the caller is never told
    EXPECT_EQ(countLines("| ERROR | sslbootstrap | DefaultCertCreator::createDirIfDoesNotExist | Could not create dir at"),
              1);
    EXPECT_EQ(countLines("Could not open '" + kKey + "'."), 1);
    EXPECT_EQ(countLines("certificate creation detailedErrorInfo is 'Failed to save key to disk'"), 1);
    EXPECT_FALSE(fs::is_directory(kCerts));
}

TEST_F(Bootstrap, TwoFirstStartsEndWithOnePair)
{
    const std::string go = "/tmp/go";
    Spawned a = spawnProbe({"wait:" + go, "init"});
    Spawned b = spawnProbe({"wait:" + go, "init"});
    std::ofstream(go).close();
    EXPECT_EQ(finish(a), "init ok\n");
    EXPECT_EQ(finish(b), "init ok\n");
    EXPECT_TRUE(pairMatches());
    // One created the pair under the lock, the other found it.
    EXPECT_EQ(countLines("Creation succeeded for default certificate"), 1);
    EXPECT_EQ(countLines("Default certificate already existed"), 1);
}

TEST_F(Bootstrap, KilledWhileCreatingLeavesNoHalfPair)
{
    fs::create_directories(kCerts);
    Spawned s = spawnProbe({"init"});
    // Kill it as soon as its key is on disk under the temporary name.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : fs::directory_iterator(kCerts))
            seen = seen || e.path().filename().string().rfind("server_0.key.", 0) == 0;
        if (!seen)
            std::this_thread::yield();
    }
    kill(s.pid, SIGKILL);
    finish(s);
    ASSERT_TRUE(seen);
    // Either nothing carries the final names yet, or a whole pair does.
    if (fs::exists(kCert)) {
        EXPECT_TRUE(pairMatches());
    }
    // The next process is not blocked by the dead holder's lock and makes a
    // pair.
    EXPECT_EQ(probe({"init"}), "init ok\n");
    EXPECT_TRUE(pairMatches());
}

} // namespace
