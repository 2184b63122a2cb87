/*
 * Exercises the raw-socket instrument simulator from the outside: the message model on its own,
 * then a RawSocketServer on an ephemeral loopback port reached with plain BSD sockets, then the
 * built siminstr program on its fixed port. Helpers connect, send whole strings and read within a
 * 2 s budget. They record the last recv result so tests can tell an orderly close (0) from a reset
 * (-ECONNRESET). Scripted Reply kinds (text, delayed, chunked, dropped) are checked from the
 * client's side of the socket.
 */
#include <qv/testing/sim/instrument/RawSocketServer.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace qv::siminstr;
using namespace std::chrono_literals;

namespace {

// Returns -1 rather than a descriptor that never connected, so callers can retry while nothing
// listens yet, as the program test does.
int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until `want` bytes arrived, the peer closed or 2 s passed.
std::string readSome(int fd, size_t want, int* lastResult = nullptr) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A 50 ms poll lets the loop recheck the deadline; timeouts and poll errors simply go
        // round again.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Errors are stored negated, so one int carries either a byte count or an errno value.
        if (lastResult) *lastResult = n < 0 ? -errno : static_cast<int>(n);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that would
// kill the test process.
void sendText(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

}  // namespace

TEST(InstrumentModel, AnswersBuiltInsAndScripts) {
    InstrumentModel m("ACME,X,1,2");
    // The status byte comes back verbatim from *STB? until *CLS resets it, so the sixth case
    // expects 0.
    m.setStatusByte(72);
    struct Case {
        const char* message;
        const char* reply;
    } cases[] = {
        {"*IDN?", "ACME,X,1,2\n"}, {"*idn?", "ACME,X,1,2\n"}, {"*STB?", "72\n"},
        {"*TRG", ""},              {"*CLS", ""},              {"*STB?", "0\n"},
        {"NOSUCH?", ""},
    };
    // Lowercase commands match the built-ins, commands that answer nothing yield empty data, and
    // unknown queries get no reply.
    for (const Case& c : cases) EXPECT_EQ(m.handle(c.message).data, c.reply) << c.message;
    EXPECT_EQ(m.triggerCount(), 1u);
    EXPECT_EQ(m.clearCount(), 1u);

    m.script("*stb?", Reply::text("300\n"));
    EXPECT_EQ(m.handle("*STB?").data, "300\n");
    // Every handled message is recorded, whether built-in, unknown or scripted: seven cases plus
    // the scripted query give eight.
    EXPECT_EQ(m.received().size(), std::size(cases) + 1);
}

TEST(RawSocketServer, ServesLinesOverLoopbackAndKeepsCrLfApart) {
    InstrumentModel m;
    RawSocketServer s(m);
    // Port 0 lets the system choose; start returns the bound port, and 0 means it failed.
    const uint16_t port = s.start(0);
    ASSERT_NE(port, 0);
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // Two messages in one segment, one split over two, one with CR LF.
    sendText(fd, "*TRG\n*ID");
    // The pause makes it likely that the two halves of *IDN? arrive in separate reads, so the
    // server must buffer a partial line.
    std::this_thread::sleep_for(20ms);
    sendText(fd, "N?\r\n");
    // The default identity line is 28 bytes with its newline; the CR is stripped before the model
    // sees the message, as received() shows.
    EXPECT_EQ(readSome(fd, 28), "Corvane,SIM-1000,SN0001,1.0\n");
    EXPECT_EQ(m.triggerCount(), 1u);
    EXPECT_EQ(m.received(), (std::vector<std::string>{"*TRG", "*IDN?"}));
    ::close(fd);
}

TEST(RawSocketServer, DropsAndResetsOnRequest) {
    InstrumentModel m;
    m.script("BYE", Reply::dropped());
    m.script("RST", Reply::dropped(true));
    RawSocketServer s(m);
    const uint16_t port = s.start(0);
    ASSERT_NE(port, 0);

    int fd = connectTo(port);
    sendText(fd, "BYE\n");
    int last = 1;
    // last starts at 1 so that a recv which never ran cannot pass as a clean end of stream.
    EXPECT_EQ(readSome(fd, 1, &last), "");
    EXPECT_EQ(last, 0) << "orderly end of stream";
    ::close(fd);

    fd = connectTo(port);
    sendText(fd, "RST\n");
    EXPECT_EQ(readSome(fd, 1, &last), "");
    // dropped(true) aborts the connection, so recv reports a reset instead of end of stream.
    EXPECT_EQ(last, -ECONNRESET);
    ::close(fd);
}

TEST(RawSocketServer, DelaysAndSendsChunksApart) {
    InstrumentModel m;
    m.script("SLOW?", Reply::text("late\n", 150ms));
    m.script("PARTS?", Reply::inChunks({"AB", "CD\n"}, 100ms));
    RawSocketServer s(m);
    const int fd = connectTo(s.start(0));
    ASSERT_GE(fd, 0);

    auto t0 = std::chrono::steady_clock::now();
    sendText(fd, "SLOW?\n");
    EXPECT_EQ(readSome(fd, 5), "late\n");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);

    sendText(fd, "PARTS?\n");
    // The 100 ms gap between chunks lets the first read return just the first chunk.
    EXPECT_EQ(readSome(fd, 2), "AB");
    EXPECT_EQ(readSome(fd, 3), "CD\n");
    ::close(fd);
}

// Connections are served by threads kept for the next connection once theirs
// ends: one after another, several at once, and again after a restart.
TEST(RawSocketServer, ServesConnectionsInTurnAtOnceAndAfterARestart) {
    InstrumentModel m;
    RawSocketServer s(m);
    uint16_t port = s.start(0);
    ASSERT_NE(port, 0);
    auto query = [&](int fd) {
        sendText(fd, "*IDN?\n");
        return readSome(fd, 28);
    };
    const std::string idn = "Corvane,SIM-1000,SN0001,1.0\n";
    for (int i = 0; i < 3; ++i) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(query(fd), idn) << i;
        ::close(fd);
    }
    int fds[3];
    for (int& fd : fds) ASSERT_GE(fd = connectTo(port), 0);
    for (int fd : fds) EXPECT_EQ(query(fd), idn);
    ::close(fds[0]);
    // Idle threads and open connections alike end with the stop.
    s.stop();
    int last = 1;
    // stop closes open connections in order, so the client reads end of stream.
    EXPECT_EQ(readSome(fds[1], 1, &last), "");
    EXPECT_EQ(last, 0);
    for (int fd : {fds[1], fds[2]}) ::close(fd);

    port = s.start(0);
    ASSERT_NE(port, 0);
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(query(fd), idn);
    ::close(fd);
    // Three connections in turn, three at once and one after the restart: the count carries over
    // stop and start.
    EXPECT_EQ(s.connectionCount(), 7u);
}

// The program on the instrument's own port, as the demo runs it.
TEST(Siminstr, ServesPort5025UntilTerminated) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(SIMINSTR_PATH, "siminstr", "--idn", "Test,Prog,7,1", "--reply", "MEAS?=+1.5E+0", nullptr);
        // Reached only when exec fails; _exit leaves without running the test framework's state
        // inherited by the child.
        _exit(127);
    }
    int fd = -1;
    // Up to 200 tries 10 ms apart, about 2 s, while the child starts listening.
    for (int i = 0; i < 200 && fd < 0; ++i) {
        fd = connectTo(5025);
        if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(fd, 0);
    sendText(fd, "*IDN?\nMEAS?\n");
    EXPECT_EQ(readSome(fd, 21), "Test,Prog,7,1\n+1.5E+0\n");
    ::close(fd);

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // SIGTERM must lead to a normal exit with status 0, not to death by the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
