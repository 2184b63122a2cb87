// Fixtures for tests across processes with the kernel host.
#include "kernelhost/HostProcess.h"

#include <qviokit/kernwire.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

// posix_spawn passes this to each spawned host and client, so both inherit this process's
// environment.
extern char **environ;

namespace kernelhost {

namespace {
constexpr const char *kRun = "/var/run/palkern";

// Callers take a negative descriptor to mean that nothing accepted the connection at that path.
int connectTo(const char *path) { return qv::kernwire::connectSocket(path); }
}  // namespace

// Rewrites the whole file on each call; mkdir's result is ignored, so an existing run directory is
// simply reused.
void SimMachine::write() const {
  mkdir(kRun, 0755);
  std::ofstream f(std::string(kRun) + "/machine.json");
  f << "{\"kernel\": {\"version_major\": " << versionMajor << ", \"cpu_count\": " << cpuCount
    << ", \"memory_size\": " << memorySize << ", \"clock_offset\": " << clockOffset << "}}\n";
}

// Any old link of that name is removed first so that symlink does not fail on an existing entry; a
// failure is only reported through perror. A relative modulePath would resolve against
// /Library/Extensions.
void installBundle(const std::string &name, const std::string &modulePath) {
  mkdir("/Library", 0755);
  mkdir("/Library/Extensions", 0755);
  std::string link = "/Library/Extensions/" + name + ".kext";
  unlink(link.c_str());
  if (symlink(modulePath.c_str(), link.c_str()) != 0) perror("installBundle");
}

// Probes by connecting and closing at once, so a host that has not yet begun listening counts as
// not running.
bool HostProcess::running() {
  int fd = connectTo("/var/run/palkern/kernel.sock");
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool HostProcess::start(const std::string &dir) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  std::string program = dir + "/palkernd", ready = "--ready-fd=" + std::to_string(p[1]);
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  // dup2 of a descriptor onto itself keeps that number open across exec in the child despite
  // O_CLOEXEC; it is the number named in --ready-fd.
  posix_spawn_file_actions_adddup2(&a, p[1], p[1]);
  char *argv[] = {program.data(), ready.data(), nullptr};
  int rc = posix_spawn(&pid_, program.c_str(), &a, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&a);
  // The parent's write end must go before the read, or a host that exits without writing would
  // leave read waiting instead of seeing end of file.
  close(p[1]);
  char byte = 0;
  // Ready means one byte arrived; if the host exits first the read returns 0 and start fails, but
  // pid_ stays set, so stop or the destructor still reaps it.
  bool ok = rc == 0 && read(p[0], &byte, 1) == 1;
  close(p[0]);
  if (rc != 0) pid_ = -1;
  return ok;
}

// Blocks until the host has exited; death by a signal also gives -1, as does a second call, since
// pid_ is reset.
int HostProcess::stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  int ws = 0;
  waitpid(pid_, &ws, 0);
  pid_ = -1;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

HostProcess::~HostProcess() { stop(); }

// One connection per command: the answer is whatever a single recv returns, at most 4096 bytes.
// MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE.
std::string control(const std::string &command) {
  int fd = connectTo("/var/run/palkern/control.sock");
  if (fd < 0) return "";
  std::string answer;
  if (send(fd, command.data(), command.size(), MSG_NOSIGNAL) == ssize_t(command.size())) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, size_t(n));
  }
  close(fd);
  return answer;
}

// A missing log reads as an empty string.
std::string kernelLog() {
  std::ifstream f(std::string(kRun) + "/kernel.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Matches do not overlap: each search resumes after the previous hit, so "aa" in "aaaa" counts 2.
int countIn(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// cond is tried before the deadline, so one that already holds returns true at once; otherwise it
// is polled every 2 ms.
bool waitFor(const std::function<bool()> &cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(2000);
  }
  return true;
}

// The child's stdin and stdout are dup2 copies, which lose O_CLOEXEC, while all four pipe ends
// stay close-on-exec. If a pipe cannot be made, the object has no process and no descriptors.
ClientProcess::ClientProcess(const std::string &program, const std::vector<std::string> &args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  posix_spawn_file_actions_adddup2(&a, in[0], 0);
  posix_spawn_file_actions_adddup2(&a, out[1], 1);
  std::vector<char *> argv{const_cast<char *>(program.c_str())};
  for (auto &s : args) argv.push_back(const_cast<char *>(s.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &a, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&a);
  // With the child's ends closed here, reading out_ sees end of file once the child exits.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

ClientProcess::~ClientProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

// buffer_ keeps bytes read past the last newline for later calls. The ten seconds cover the whole
// call, each poll waiting only for the time left, and a final fragment without a newline is never
// returned.
std::string ClientProcess::line() {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string l = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) return "";
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return "";
    buffer_.append(buf, size_t(n));
  }
}

// A failed or short write is not reported.
void ClientProcess::send(const std::string &l) {
  std::string s = l + "\n";
  if (write(in_, s.data(), s.size()) < 0) {
  }
}

// Does not reap the child; wait() or the destructor does.
void ClientProcess::kill9() {
  if (pid_ > 0) kill(pid_, SIGKILL);
}

int ClientProcess::wait() {
  if (pid_ <= 0) return -1;
  int ws = 0;
  waitpid(pid_, &ws, 0);
  pid_ = -1;
  // Example: a child killed by SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

}  // namespace kernelhost
