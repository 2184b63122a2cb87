/*
 * Lets tests drive a fake. Inside a process, ControlServer answers each newline-ended command on a
 * loopback socket with Fake::command; from outside, control() sends one command per connection.
 * FakeProcess starts the fake program with its stdout on a pipe, reads the "port N control M" line
 * it prints, and later signals and reaps it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <qv/testing/fakes/syscfg-rpc/SyscfgRpcFake.h>

extern char** environ;

namespace qv::syscfgrpcfake {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads up to the next newline (dropped); false at the end of the stream.
bool readLine(int fd, std::string& line) {
    line.clear();
    char c;
    for (;;) {
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream or a failed recv: a last line sent without a newline is still handed over
        // once, and the next call returns false.
        if (n <= 0) return !line.empty();
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
}

bool sendLine(int fd, std::string line) {
    line += '\n';
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE; a short send also
    // counts as failure and ends the client's loop in run().
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
}

}  // namespace

ControlServer::ControlServer(Fake& fake, uint16_t port) : m_fake(fake) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 8) != 0) {
        ::close(m_listen);
        throw std::runtime_error("syscfgrpcfake: cannot listen on control port " + std::to_string(port));
    }
    // With port 0 the kernel picks the port; it is read back before the thread starts, so port()
    // is right at once.
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
}

ControlServer::~ControlServer() {
    ::shutdown(m_listen, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listen);
}

// One client at a time: commands are short and tests send them in turn.
void ControlServer::run() {
    for (;;) {
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::string line;
        // Lines from one client are answered in turn until it closes; other clients wait in the
        // backlog meanwhile.
        while (readLine(fd, line) && sendLine(fd, m_fake.command(line))) {
        }
        ::close(fd);
    }
}

std::string control(uint16_t port, const std::string& line) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    std::string answer;
    // On a failed connect or send the answer stays "", which callers take as an unreachable fake.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && sendLine(fd, line)) readLine(fd, answer);
    ::close(fd);
    return answer;
}

FakeProcess::FakeProcess(const std::string& program, const std::vector<std::string>& args) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    if (posix_spawn(&m_pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    // The fake prints "port N control M" once both listen.
    FILE* out = ::fdopen(p[0], "r");
    // The parent's write end is closed, so a child that dies without printing gives end of file
    // here instead of a hang, and both ports stay 0.
    unsigned port = 0, ctl = 0;
    if (m_pid > 0 && out && std::fscanf(out, "port %u control %u", &port, &ctl) == 2) {
        m_port = uint16_t(port);
        m_control = uint16_t(ctl);
    }
    if (out) std::fclose(out);
    else ::close(p[0]);
}

FakeProcess::~FakeProcess() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
}

void FakeProcess::kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    // Keeps the destructor from signalling a pid that was already reaped.
    m_pid = -1;
}

}  // namespace qv::syscfgrpcfake
