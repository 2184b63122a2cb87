/*
 * Tests the serial front end of the instrument simulator, which serves a pseudo-terminal behind a
 * symlink. The test opens that link as a client would, in raw mode, and exchanges lines with it.
 * It also checks raw byte capture while answers are switched off, unprompted writes through
 * sendRaw, and removal of the link on stop. A last test checks the siminstr program serving a link
 * named on its command line.
 */
#include <qv/testing/sim/instrument/SerialServer.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using qv::siminstr::InstrumentModel;
using qv::siminstr::Reply;
using qv::siminstr::SerialServer;

namespace {

int openRaw(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return fd;
    termios t{};
    tcgetattr(fd, &t);
    // cfmakeraw turns off echo, line editing and CR/NL translation, so bytes arrive exactly as
    // written.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Reads until `n` bytes came or nothing more arrives within 2 s.
std::string readBytes(int fd, size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        // Reads no more than is still wanted, so bytes beyond n stay in the terminal for the next
        // call.
        const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

void writeText(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }

}  // namespace

TEST(SerialServer, AnswersOnThePseudoTerminalAndRecordsRawBytes) {
    InstrumentModel model;
    model.script("BULK?", Reply::text(std::string(100000, 'x') + "\n"));
    SerialServer server(model);
    const std::string link = "/tmp/siminstr.tty";
    const std::string dev = server.start(link);
    ASSERT_FALSE(dev.empty());
    char target[256] = {};
    // start returns the device path, and the link must point at that same device.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(dev, target);

    const int fd = openRaw(link);
    ASSERT_GE(fd, 0);
    writeText(fd, "*IDN?\r\n");
    EXPECT_EQ(readBytes(fd, 28), "Corvane,SIM-1000,SN0001,1.0\n");
    // A reply larger than the terminal's buffers arrives whole.
    writeText(fd, "BULK?\n");
    // 100000 filler bytes plus the newline; the reply must arrive whole even though it exceeds the
    // terminal's buffers.
    EXPECT_EQ(readBytes(fd, 100001).size(), 100001u);

    server.clearRawReceived();
    // Silent mode keeps the model from answering, so rawReceived holds only the bytes written,
    // including one above 0x7F kept as is.
    server.setSilent(true);
    writeText(fd, std::string("A\xC2", 2));
    // Waits up to 200 times 5 ms for the server to have read both bytes.
    for (int i = 0; i < 200 && server.rawReceived().size() < 2; ++i) usleep(5000);
    EXPECT_EQ(server.rawReceived(), std::string("A\xC2", 2));
    EXPECT_TRUE(server.sendRaw("ab\ncd"));
    EXPECT_EQ(readBytes(fd, 5), "ab\ncd");
    ::close(fd);
    server.stop();
    struct stat st {};
    // stop removes the symlink, so lstat on it must fail.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST(SerialServer, ProgramServesTheLinkUntilStopped) {
    const std::string link = "/tmp/siminstr-prog.tty";
    pid_t pid = 0;
    // Port 0 for the TCP and HiSLIP listeners keeps this run from colliding with fixed ports in
    // use.
    const char* argv[] = {SIMINSTR_PATH, "--port", "0", "--hislip-port", "0", "--serial", link.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, SIMINSTR_PATH, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int fd = -1;
    // Up to 400 tries 5 ms apart while the child creates the link.
    for (int i = 0; i < 400 && fd < 0; ++i) {
        fd = openRaw(link);
        if (fd < 0) usleep(5000);
    }
    ASSERT_GE(fd, 0);
    writeText(fd, "*IDN?\n");
    EXPECT_EQ(readBytes(fd, 28), "Corvane,SIM-1000,SN0001,1.0\n");
    ::close(fd);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
