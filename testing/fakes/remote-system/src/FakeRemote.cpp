/*
 * Starts python fixture scripts as child processes and talks to them over loopback HTTP.
 * ScriptServer's constructor forks and execs the interpreter on a script under QV_REMOTESYS_DIR,
 * then polls the port until it accepts a connection, the child exits, or kStartMs passes; Stop and
 * the destructor kill and reap the child. FakeRemote turns its options into command-line flags and
 * sends every control request through HttpGet to its control port. That port is the serving port
 * for plain HTTP and the next port up when a certificate is given. Locator only puts its port flag
 * in front of the caller's arguments.
 */
#include <qv/testing/fakes/remote-system/FakeRemote.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qv::remotesys {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kStartMs = 20000;

// Returns a connected socket or -1; the address must be a dotted IPv4 literal, so "localhost"
// fails inet_pton.
int connectTo(const std::string& address, std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    ::close(s);
    return -1;
  }
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// True only while the child still runs, when waitpid reports 0; once the child has exited this
// call reaps it and returns its pid, and it returns false from then on.
bool childAlive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

ScriptServer::ScriptServer(const std::string& script, std::vector<std::string> args, std::uint16_t port,
                           const std::string& address)
    : port_(port), address_(address) {
  std::vector<std::string> argv{kPython, std::string(QV_REMOTESYS_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  // If execv fails the child exits with 127, and the parent's next childAlive check reports the
  // exit instead of waiting out the timeout.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    ::execv(kPython, v.data());
    ::_exit(127);
  }
  // Polls every 20 ms for up to kStartMs; each successful probe connection is closed at once, so
  // the server sees one empty connection at start-up.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  for (;;) {
    int s = connectTo(address_, port_);
    if (s >= 0) {
      ::close(s);
      return;
    }
    if (!childAlive(pid_)) {
      // childAlive has already reaped the child, so pid_ is cleared and neither Stop nor the
      // destructor can signal a reused pid.
      pid_ = -1;
      throw std::runtime_error(script + " exited before its port answered");
    }
    if (std::chrono::steady_clock::now() > end) {
      // A constructor that throws runs no destructor, so the child is killed and reaped here.
      Stop();
      throw std::runtime_error(script + ": port " + std::to_string(port) + " never answered");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ScriptServer::~ScriptServer() { Stop(); }

void ScriptServer::Stop() {
  // Stop is idempotent: after a stop or a failed start pid_ is -1 and nothing happens.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string HttpGet(const std::string& address, std::uint16_t port, const std::string& path) {
  int s = connectTo(address, port);
  if (s < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
  // Without this timeout, a server that keeps the connection open would block the read loop; after
  // 30 s recv fails and the reply read so far is checked.
  timeval tv{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // HTTP/1.0 makes the server close the connection after its reply, which ends the loop below at
  // EOF.
  const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(s);
    throw std::runtime_error("send failed");
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  const auto at = reply.find("\r\n\r\n");
  if (reply.compare(0, 5, "HTTP/") != 0 || at == std::string::npos) throw std::runtime_error("bad reply to " + path);
  // The first " 200 " must come before the first CRLF: for "HTTP/1.0 200 OK\r\n" that is 8 < 15; a
  // non-200 status line puts " 200 " later, or at npos, which is larger.
  if (reply.find(" 200 ") > reply.find("\r\n")) throw std::runtime_error("status not 200 for " + path);
  return reply.substr(at + 4);
}

FakeRemote::FakeRemote(const FakeRemoteOptions& o)
    : ScriptServer("fake_remote.py",
                   [&] {
                     std::vector<std::string> a{"--port", std::to_string(o.port)};
                     if (!o.certificate.empty()) a.insert(a.end(), {"--https", o.certificate, o.key});
                     if (!o.fixtures.empty()) a.insert(a.end(), {"--fixtures", o.fixtures});
                     a.insert(a.end(), {"--bind", o.address});
                     for (const auto& [user, password] : o.users)
                       a.insert(a.end(), {"--user", user, "--password", password});
                     // With https the control interface moves to port + 1, matching controlPort_
                     // below; the start-up wait checks only o.port.
                     if (!o.certificate.empty()) a.insert(a.end(), {"--control-port", std::to_string(o.port + 1)});
                     return a;
                   }(),
                   o.port, o.address),
      controlPort_(o.certificate.empty() ? o.port : static_cast<std::uint16_t>(o.port + 1)) {}

std::string FakeRemote::Control(const std::string& what) const {
  return HttpGet(address(), controlPort_, "/_control/" + what);
}

// std::stol throws when the body is not a number.
long FakeRemote::Count(const std::string& key) const { return std::stol(Control("count?key=" + key)); }

bool FakeRemote::WaitCount(const std::string& key, long n, int timeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The count is checked before the deadline, so a count reached right at the deadline still
  // returns true; each poll is one HTTP request, 10 ms apart.
  while (Count(key) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void FakeRemote::MakeCertificate(const std::string& dir, const std::string& subjectAltName) {
  // Runs openssl from PATH through the shell; the key is written unencrypted (-nodes), and the
  // certificate is valid for two days.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=fake-remote"
                          " -addext 'subjectAltName=" + subjectAltName + "' -keyout '" +
                          dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
}

void FakeRemote::TrustCertificate(const std::string& certificate) {
  std::ifstream in(certificate);
  std::stringstream pem;
  pem << in.rdbuf();
  // The certificate is appended to the bundle after a newline, so its PEM block starts on its own
  // line; the states of both streams are checked only after the write.
  std::ofstream out("/etc/ssl/certs/ca-certificates.crt", std::ios::app);
  out << "\n" << pem.str();
  if (!in || !out) throw std::runtime_error("cannot trust " + certificate);
}

std::vector<std::string> Locator::withPort(std::vector<std::string> args, std::uint16_t port) {
  // The port flag goes in front of the caller's arguments.
  args.insert(args.begin(), {"--port", std::to_string(port)});
  return args;
}

}  // namespace qv::remotesys
