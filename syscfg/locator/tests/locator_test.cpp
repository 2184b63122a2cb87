// The locator client against the fake locator (testing/fakes/remote-system/locator.py)
// on 127.0.0.1:3580 of the sandbox.
#include "qv/syscfg/locator/ServiceLocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The process environment, handed to posix_spawn so the fake locator inherits the test's
// environment.
extern char** environ;

namespace {

using namespace qv::sloc;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the wall clock cannot skew the timing checks.
long msSince(Clock::time_point t) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Reads the file's whole contents as bytes. A file that cannot be opened yields an empty string,
// so requestCount reads 0 before the fake has logged anything.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// locator.py in a child process, listening once the constructor returns.
class Locator {
public:
    // Makes a private temporary folder and spawns python3 with the script named by QV_LOCATOR_PY,
    // a pidfile and a request log in that folder, plus the caller's arguments. It then polls every
    // 10 ms until the pidfile exists. If the spawn fails or the child exits first, pid_ becomes
    // -1, so running() is false and the loop cannot spin forever.
    explicit Locator(std::vector<std::string> args) {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/qvslocXXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const std::string pidfile = dir_ + "/pid";
        std::vector<std::string> all = {"/usr/bin/python3", QV_LOCATOR_PY, "--pidfile", pidfile, "--log", log()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The non-const data() gives the writable char* that posix_spawn takes. The strings in all
        // must outlive the spawn call.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        while (pid_ > 0 && ::access(pidfile.c_str(), F_OK) != 0) {
            int st = 0;
            // WNOHANG reaps a child that has already died without blocking the poll.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Sends SIGTERM and then waits, so no zombie remains before the next Locator starts. The
    // folder is removed even when the spawn failed.
    ~Locator() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::system(("rm -rf " + dir_).c_str());
    }
    bool running() const { return pid_ > 0; }
    std::string log() const { return dir_ + "/requests"; }
    // Requests logged so far, one per line.
    size_t requestCount() const {
        const std::string s = readFile(log());
        return size_t(std::count(s.begin(), s.end(), '\n'));
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

// Every test runs with the library started once.
class LocatorClient : public ::testing::Test {
protected:
    // Every fixture test needs a successful start. TearDown balances it with exactly one stop.
    void SetUp() override { ASSERT_TRUE(ServiceLocatorUtilInit()); }
    void TearDown() override { ServiceLocatorUtilUninit(); }
};

// Starts and stops are counted. A stop with no start returns false. Two starts need two stops, and
// each of those returns true. A third stop fails.
TEST(ServiceLocatorLifecycle, CountsStartsAndStops) {
    EXPECT_FALSE(ServiceLocatorUtilUninit());
    ASSERT_TRUE(ServiceLocatorUtilInit());
    ASSERT_TRUE(ServiceLocatorUtilInit());
    EXPECT_TRUE(ServiceLocatorUtilUninit());  // still running
    EXPECT_TRUE(ServiceLocatorUtilUninit());  // stopped
    EXPECT_FALSE(ServiceLocatorUtilUninit());
    // Stopped: a wait fails at once instead of waiting out its time-out.
    SLPlatSocket s;
    const auto t = Clock::now();
    // A 60 s wait must return within 30 s, which shows that a stopped library fails the wait at
    // once.
    EXPECT_FALSE(s._WaitForReadable(60000));
    EXPECT_LT(msSince(t), 30000);
    // And it starts again.
    ASSERT_TRUE(ServiceLocatorUtilInit());
    EXPECT_TRUE(ServiceLocatorUtilUninit());
}

// Separators, spaces and bytes such as 0xFF become %XX in uppercase hexadecimal. For "//a", the
// first slash is dropped and the second becomes %2F. The result is freed with std::free through
// the unique_ptr's deleter.
TEST(ServiceLocatorNames, MangleAndSplit) {
    struct {
        const char* in;
        const char* out;
    } mangle[] = {
        {"/Corvane/Web Servers/QV System Web Server/http", "Corvane%2FWeb%20Servers%2FQV%20System%20Web%20Server%2Fhttp"},
        {"//a", "%2Fa"},  // only one leading slash goes
        {"a=b&c?\xff", "a%3Db%26c%3F%FF"},
        {"", ""},
    };
    for (const auto& c : mangle) {
        std::unique_ptr<char, decltype(&std::free)> m(AllocMangleName(c.in), &std::free);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m.get(), c.out) << c.in;
    }
    EXPECT_EQ(AllocMangleName(nullptr), nullptr);

    // The rows fix how an address splits. "a::b::c" splits at the first separator. "a::b" leaves
    // the first part empty and keeps everything in the second. A missing separator gives found
    // false and the whole text as the first part. A buffer of size 5 is too small and returns
    // false.
    struct {
        const char* in;
        size_t size;
        bool ok, found;
        const char *first, *second;
    } split[] = {
        {"a::b::c", 16, true, true, "a", "b::c"},
        {"a::b", 16, true, true, "", "a::b"},
        {"host", 16, true, false, "host", ""},
        {nullptr, 16, true, false, "", ""},
        {"longhostname", 5, false, false, "", ""},
        {"abcdef::b::c", 5, false, true, "", "b::c"},
    };
    for (const auto& c : split) {
        // The buffers start as "x", and found starts opposite to the expected value. Each row
        // therefore proves that all three outputs are written, failing rows included.
        char a[16] = "x", b[16] = "x";
        bool found = !c.found;
        EXPECT_EQ(AddressStringSeparateParts(c.in, a, c.size, b, c.size, &found), c.ok) << (c.in ? c.in : "null");
        EXPECT_EQ(found, c.found);
        EXPECT_STREQ(a, c.first);
        EXPECT_STREQ(b, c.second);
    }
}

TEST(ServiceLocatorNames, ResolveHostname) {
    struct {
        const char* name;
        uint32_t addr;
    } rows[] = {
        {nullptr, 0x7F000001}, {"", 0x7F000001},        {"10.1.2.3", 0x0A010203},
        {"localhost", 0x7F000001}, {"256.1.1.1", 0xFFFFFFFF}, {"name.invalid", 0xFFFFFFFF},
    };
    for (const auto& r : rows) EXPECT_EQ(SLPlatSocket::ResolveHostname(r.name), r.addr) << (r.name ? r.name : "null");
}

// Both ends of a connection through the socket's own listener.
TEST_F(LocatorClient, SocketServesBothEnds) {
    SLPlatSocket listener;
    // Port 0 lets the system pick a free port, which LocalPort then reports.
    ASSERT_TRUE(listener.Bind(0));
    ASSERT_NE(listener.LocalPort(), 0);
    ASSERT_TRUE(listener.Listen(4));
    // With a zero time-out, Accept returns null at once when no connection is pending.
    EXPECT_EQ(listener.Accept(0), nullptr);  // nobody yet

    SLPlatSocket client;
    ASSERT_TRUE(client.Connect(SLPlatSocket::GetLocalhostAddress(), listener.LocalPort(), 5000));
    std::unique_ptr<SLPlatSocket> server(listener.Accept(5000));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->LocalPort(), listener.LocalPort());
    EXPECT_EQ(server->PeerAddress(), 0x7F000001u);
    EXPECT_TRUE(server->IsLocalConnection());
    EXPECT_TRUE(server->IsWriteSideOpen() && server->IsReadSideOpen());
    EXPECT_FALSE(client.IsWriteSideOpen());  // only accepted sockets track their sides

    // The sent text is "one\r\n", then "longer line\n", then an unended "x". An 8-byte buffer
    // holds 7 characters plus the terminator. The first read gives "one" with the line end
    // dropped. The next read fills to "longer " and returns false. The read after that continues
    // with "line". The size-1 call consumes nothing, because the read that follows still gets
    // "one".
    ASSERT_TRUE(client.SendString("one\r\nlonger line\nx", 5000));
    char line[8];
    EXPECT_FALSE(server->ReadLine(line, 1, 5000));  // too small to hold anything
    ASSERT_TRUE(server->ReadLine(line, sizeof line, 5000));
    EXPECT_STREQ(line, "one");
    EXPECT_FALSE(server->ReadLine(line, sizeof line, 5000));  // full at 7 characters
    EXPECT_STREQ(line, "longer ");
    ASSERT_TRUE(server->ReadLine(line, sizeof line, 5000));
    EXPECT_STREQ(line, "line");

    // The peer's shut write side ends a receive early with what came.
    server->ShutdownWriteSide();
    EXPECT_FALSE(server->IsWriteSideOpen());
    char buf[16];
    EXPECT_EQ(client.Recv(buf, sizeof buf, 5000), 0);
    EXPECT_EQ(server->Recv(buf, sizeof buf, 0), 1);  // the "x" still waiting
    client.Close(true);
    EXPECT_FALSE(client._IsSocketValid());

    SLPlatSocket nowhere;
    // Address 0 fails. Port 1 on localhost has no listener, so the connection is refused within
    // its 1 s time-out.
    EXPECT_FALSE(nowhere.Connect(0, 1, 100));
    EXPECT_FALSE(nowhere.Connect(SLPlatSocket::GetLocalhostAddress(), 1, 1000));  // refused
}

// The fake logs each request with CR and LF written as backslash escapes and a real newline after
// each entry. The log therefore shows the exact request bytes: the mangled name, HTTP/1.0 and a
// blank line.
TEST_F(LocatorClient, LookupSendsTheExactRequest) {
    Locator loc({"--publish", "/Corvane/Web Servers/QV System Web Server/http=8081"});
    ASSERT_TRUE(loc.running());
    uint16_t port = 0;
    // Six bytes hold "https" and its terminator.
    char scheme[6] = {};
    EXPECT_EQ(GetSystemWebServerPortAndScheme("127.0.0.1", 3, &port, scheme), kWebServerOk);
    EXPECT_EQ(port, 8081);
    EXPECT_STREQ(scheme, "http");
    EXPECT_EQ(readFile(loc.log()),
              "GET Corvane%2FWeb%20Servers%2FQV%20System%20Web%20Server%2Fhttp HTTP/1.0\\r\\n\\r\\n\n");
}

// Published reply texts and the port a lookup reads from them.
TEST_F(LocatorClient, LookupReadsTheMappingLine) {
    const std::string longLine(1100, 'x');
    struct {
        const char* name;
        std::string text;
        uint16_t port;
    } rows[] = {
        {"port", "HTTP/1.0 200 OK\\r\\n\\r\\nPort=8080\\r\\n", 8080},
        {"mapping", "HTTP/1.0 200 OK\\r\\nA: b\\r\\n\\r\\nMapping=5025\\r\\n", 5025},
        {"lf-only", "HTTP/1.0 200 OK\\n\\nMapping=111\\n", 111},
        {"trailing-text", "Mapping=80abc\\r\\n", 80},
        {"first-wins", "Port=1\\r\\nMapping=2\\r\\n", 1},
        {"none", "HTTP/1.0 200 OK\\r\\n\\r\\nmapping=5\\r\\n Port=6\\r\\n", 0},
        {"unended", "HTTP/1.0 200 OK\\r\\n\\r\\nMapping=8080", 0},
        {"not-a-port", "Port=99999\\r\\n", 0},
        {"negative", "Mapping=-5\\r\\n", 0},
        {"empty-number", "Mapping=\\r\\n", 0},
        {"overlong-line", "X: " + longLine + "\\r\\nMapping=7\\r\\n", 0},
        {"nul-byte", "Map\\x00ping=7\\r\\nPort=9\\r\\n", 9},
        {"empty", "", 0},
    };
    std::vector<std::string> args;
    for (const auto& r : rows) {
        args.push_back("--publish-raw");
        args.push_back(std::string(r.name) + "=" + r.text);
    }
    Locator loc(args);
    ASSERT_TRUE(loc.running());
    for (const auto& r : rows) {
        bool answered = false;
        // Every row counts as answered, even those that give 0, because the locator did reply. An
        // unknown name is answered too.
        EXPECT_EQ(GetRawServicePortNumberEx("127.0.0.1", r.name, &answered), r.port) << r.name;
        EXPECT_TRUE(answered) << r.name;
    }
    bool answered = false;
    EXPECT_EQ(GetRawServicePortNumberEx("127.0.0.1", "unknown", &answered), 0);
    EXPECT_TRUE(answered);
}

// No fake is running, so nothing listens. Every lookup returns 0 with answered false, and every
// publish or remove fails.
TEST_F(LocatorClient, NoListenerIsNotAnswered) {
    bool answered = true;
    EXPECT_EQ(GetRawServicePortNumberEx("127.0.0.1", "any", &answered), 0);
    EXPECT_FALSE(answered);
    EXPECT_EQ(GetRTBoardServicePortNumberEx(nullptr, "rt", 1, &answered), 0);
    EXPECT_FALSE(answered);
    uint16_t port = 0;
    char scheme[6];
    EXPECT_EQ(GetSystemWebServerPortAndScheme("127.0.0.1", 0, &port, scheme), kWebServerNotAnswered);
    EXPECT_EQ(GetRawServicePortNumberEx("127.0.0.1", nullptr, &answered), 0);
    EXPECT_FALSE(PublishRawServicePortNumber("127.0.0.1", "a", 1));
    EXPECT_FALSE(RemoveRawServiceTree("127.0.0.1", "a"));
    // A 300 ms start that gets no reply fails but keeps its start counted. This stop drops the
    // count from 2 to 1, and TearDown ends the last.
    EXPECT_FALSE(ServiceLocatorUtilInitBlock("127.0.0.1", 0, 300));
    EXPECT_TRUE(ServiceLocatorUtilUninit());  // the block's start stays counted
}

// With http published as port 0, modes 0 and 1 fall through to https on 443. Mode 2 gives 443 even
// without a scheme buffer. Mode 3 gives NoPort. Modes 0 and 1 require the scheme buffer, and 4 and
// -1 are rejected.
TEST_F(LocatorClient, WebServerModes) {
    // http published without a port, https with 443.
    Locator loc({"--publish", "/Corvane/Web Servers/QV System Web Server/http=0", "--publish",
                 "/Corvane/Web Servers/QV System Web Server/https=443", "--publish",
                 "/Corvane/Web Servers/QV Application Web Server/http=8000"});
    ASSERT_TRUE(loc.running());
    struct {
        int mode;
        bool withScheme;
        int result;
        uint16_t port;
        const char* scheme;
    } rows[] = {
        {0, true, kWebServerOk, 443, "https"}, {1, true, kWebServerOk, 443, "https"},
        {2, false, kWebServerOk, 443, ""},     {3, true, kWebServerNoPort, 0, ""},
        {0, false, kWebServerBadArgs, 0, ""},  {1, false, kWebServerBadArgs, 0, ""},
        {4, true, kWebServerBadArgs, 0, ""},   {-1, true, kWebServerBadArgs, 0, ""},
    };
    for (const auto& r : rows) {
        uint16_t port = 0;
        char scheme[6] = {};
        EXPECT_EQ(GetSystemWebServerPortAndScheme("127.0.0.1", r.mode, &port, r.withScheme ? scheme : nullptr),
                  r.result)
            << r.mode;
        EXPECT_EQ(port, r.port) << r.mode;
        EXPECT_STREQ(scheme, r.scheme) << r.mode;
    }
    uint16_t port = 0;
    char scheme[6] = {};
    EXPECT_EQ(GetSystemWebServerPortAndScheme(nullptr, 0, &port, scheme), kWebServerBadArgs);
    EXPECT_EQ(GetSystemWebServerPortAndScheme("127.0.0.1", 0, nullptr, scheme), kWebServerBadArgs);
    EXPECT_EQ(GetApplicationWebServerPortAndScheme("127.0.0.1", 0, &port, scheme), kWebServerOk);
    EXPECT_EQ(port, 8000);
    EXPECT_STREQ(scheme, "http");
    // The second name only after a portless first one; nothing for bad arguments.
    EXPECT_EQ(loc.requestCount(), 1u + 2u + 1u + 1u + 2u);
}

// The name published with a leading slash is found without it, since mangling drops one leading
// slash.
TEST_F(LocatorClient, PublishLookupAndDelete) {
    Locator loc({});
    ASSERT_TRUE(loc.running());
    const char* host = "127.0.0.1";
    EXPECT_TRUE(PublishRawServicePortNumber(host, "/svc/one two", 6001));
    EXPECT_EQ(GetRawServicePortNumber(host, "svc/one two"), 6001);
    EXPECT_TRUE(RemoveRawService(host, "svc/one two"));
    EXPECT_EQ(GetRawServicePortNumber(host, "svc/one two"), 0);
    EXPECT_FALSE(RemoveRawService(host, "svc/one two"));  // the locator answers 404

    // Board name and number form the path shown in the raw lookup below. Removing rt1's tree
    // clears all its numbers and leaves rt2's entry.
    EXPECT_TRUE(PublishRTBoardServicePortNumber(host, "rt1", 3, 7003));
    EXPECT_TRUE(PublishRTBoardServicePortNumber(host, "rt1", 65535, 7004));
    EXPECT_TRUE(PublishRTBoardServicePortNumber(host, "rt2", 3, 7005));
    EXPECT_EQ(GetRTBoardServicePortNumber(host, "rt1", 3), 7003);
    EXPECT_EQ(GetRawServicePortNumber(host, "Corvane/Questra Real-Time/Targets/rt1/Services/65535"), 7004);
    EXPECT_TRUE(RemoveRTBoardServicePortNumber(host, "rt1", 3));
    EXPECT_EQ(GetRTBoardServicePortNumber(host, "rt1", 3), 0);
    EXPECT_TRUE(RemoveRTBoardServiceTree(host, "rt1"));
    EXPECT_EQ(GetRTBoardServicePortNumber(host, "rt1", 65535), 0);
    EXPECT_EQ(GetRTBoardServicePortNumber(host, "rt2", 3), 7005);

    // A redirect entry gets a reply but has no port, so the lookup gives 0 with answered true.
    EXPECT_TRUE(PublishRawServiceRedirect(host, "web", "http://127.0.0.1:81/"));
    bool answered = false;
    EXPECT_EQ(GetRawServicePortNumberEx(host, "web", &answered), 0);
    EXPECT_TRUE(answered);

    // Null names fail, and so does an unresolvable host.
    EXPECT_FALSE(PublishRTBoardServicePortNumber(host, nullptr, 1, 1));
    EXPECT_FALSE(RemoveRTBoardServiceTree(host, nullptr));
    EXPECT_FALSE(PublishRawServiceRedirect(host, nullptr, "x"));
    EXPECT_FALSE(RemoveRawService("name.invalid", "x"));
}

TEST_F(LocatorClient, InitBlockWaitsForTheLiveness) {
    Locator loc({});
    ASSERT_TRUE(loc.running());
    // A null host reaches the local locator. The start waits up to 10 s for the reply to the
    // logged /dumpinfo request.
    EXPECT_TRUE(ServiceLocatorUtilInitBlock(nullptr, 0, 10000));
    EXPECT_TRUE(ServiceLocatorUtilUninit());
    EXPECT_NE(readFile(loc.log()).find("GET /dumpinfo HTTP/1.1\\r\\n\\r\\n"), std::string::npos);
    // Time already spent.
    EXPECT_FALSE(ServiceLocatorUtilInitBlock(nullptr, 0, 0));
    EXPECT_TRUE(ServiceLocatorUtilUninit());
}

// Hostile locators: each ends with the lookup's result inside the step
// time-outs, never the minute a close may drain for.
TEST_F(LocatorClient, HostileLocators) {
    // Content-Length 14 is the body's size: "Mapping=4321" has 12 bytes, and CR LF adds 2.
    const std::string body = "Mapping=4321\r\n";
    const std::string reply = "HTTP/1.0 200 OK\r\nServer: Service Locator\r\nPragma: no-cache\r\nConnection: Close\r\n"
                              "Content-Length: 14\r\nContent-Type: text/html\r\n\r\n" + body;
    struct {
        const char* what;
        std::vector<std::string> args;
        uint16_t port;
    } rows[] = {
        {"slow trickle", {"--trickle-ms", "5"}, 4321},
        {"trickle past the reply time-out", {"--trickle-ms", "2", "--huge", "12000"}, 0},
        {"huge reply", {"--huge", "1000000"}, 0},
        {"cut before the mapping", {"--truncate", "30"}, 0},
        {"cut inside the mapping line", {"--truncate", std::to_string(reply.size() - 3)}, 0},
        {"never answers", {"--silent"}, 0},
    };
    for (auto& r : rows) {
        // Every row publishes svc=4321, so only the hostile behaviour decides the result. Each row
        // counts as answered because the connection succeeds.
        r.args.insert(r.args.end(), {"--publish", "svc=4321"});
        Locator loc(r.args);
        ASSERT_TRUE(loc.running()) << r.what;
        bool answered = false;
        const auto t = Clock::now();
        EXPECT_EQ(GetRawServicePortNumberEx("127.0.0.1", "svc", &answered), r.port) << r.what;
        EXPECT_TRUE(answered) << r.what;
        EXPECT_LT(msSince(t), 20000) << r.what;
    }
}

// The final stop ends every request blocked on a silent locator.
TEST(ServiceLocatorStop, WakesEveryBlockedRequest) {
    // Four threads block on a silent locator. The final stop must wake them all with answered
    // true, well before their reply time-out.
    Locator silent({"--silent"});
    ASSERT_TRUE(silent.running());
    ASSERT_TRUE(ServiceLocatorUtilInit());
    constexpr int kWaiters = 4;
    std::atomic<int> done{0}, answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&] {
            bool a = false;
            EXPECT_EQ(GetRawServicePortNumberEx("127.0.0.1", "svc", &a), 0);
            answered += a;
            ++done;
        });
    while (silent.requestCount() < size_t(kWaiters)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto stop = Clock::now();
    ASSERT_TRUE(ServiceLocatorUtilUninit());
    for (auto& t : threads) t.join();
    EXPECT_EQ(done, kWaiters);
    EXPECT_EQ(answered, kWaiters);
    // Well inside the 5 s reply time-out the waiters would otherwise use up.
    EXPECT_LT(msSince(stop), 4000);

    // Stopped: a request fails at once rather than waiting for the reply.
    const auto late = Clock::now();
    // After the final stop, a new request fails quickly instead of waiting for a reply.
    EXPECT_EQ(GetRawServicePortNumber("127.0.0.1", "svc"), 0);
    EXPECT_LT(msSince(late), 4000);
}

}  // namespace
