// palkextload / palkextunload -q /Library/Extensions/<name>.kext
//
// What the system's kernel-extension loader and unloader do, for the kernel
// host: load starts palkernd when its socket is silent (under a lock, so two
// loaders start one host) and asks it to load modules other than palkern;
// unload asks the host to unload.  Exit 0 when done, 1 otherwise.  Names are
// [A-Za-z0-9._-]+ and are refused, never cut.
#include <qv/platform/kernel/client/kernwire.h>

#include <fcntl.h>
#include <libgen.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char **environ;

namespace wire = qv::kernwire;

namespace {

int connectHost() { return wire::connectSocket(wire::kSocketPath); }

// The extension name of "/Library/Extensions/<name>.kext", or "".
std::string nameOf(const char *path) {
  static const char kPrefix[] = "/Library/Extensions/";
  static const char kSuffix[] = ".kext";
  size_t len = strlen(path), pre = sizeof kPrefix - 1, suf = sizeof kSuffix - 1;
  if (len <= pre + suf || strncmp(path, kPrefix, pre) != 0 || strcmp(path + len - suf, kSuffix) != 0) return {};
  std::string name(path + pre, len - pre - suf);
  return wire::validKextName(name) ? name : std::string();
}

// Starts palkernd (beside this program) and waits for its ready byte.
bool startHost() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = 0;
  std::string host = std::string(dirname(self)) + "/palkernd";
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  std::string ready = "--ready-fd=" + std::to_string(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end must survive exec: dup2 onto itself clears FD_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], pipeFds[1]);
  char *argv[] = {const_cast<char *>(host.c_str()), const_cast<char *>("--daemon"), ready.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  char byte = 0;
  ssize_t got = rc == 0 ? read(pipeFds[0], &byte, 1) : -1;
  close(pipeFds[0]);
  if (got != 1) {
    fprintf(stderr, "palkextload: %s did not start\n", host.c_str());
    return false;
  }
  return true;
}

int kextRequest(uint32_t op, const std::string &name) {
  int fd = connectHost();
  if (fd < 0) return 1;
  wire::Writer w(wire::Type::Kext, 0);
  w.u32(op).text(name.c_str());
  std::vector<uint8_t> answer;
  int32_t result = 1;
  if (wire::sendFrame(fd, w.finish()) && wire::recvFrame(fd, answer) > 0) {
    wire::Reader r(answer.data(), answer.size());
    if (!(r.ok() && r.type() == wire::Type::KextDone && r.i32(result))) result = 1;
  }
  close(fd);
  return result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const char *base = strrchr(argv[0], '/');
  bool unload = strstr(base ? base + 1 : argv[0], "unload") != nullptr;
  const char *path = nullptr;
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "-q") != 0) path = argv[i];
  std::string name = path ? nameOf(path) : std::string();
  if (name.empty()) {
    fprintf(stderr, "palkext%s: refused: %s\n", unload ? "unload" : "load", path ? path : "(none)");
    return 1;
  }
  if (unload) return kextRequest(wire::kKextUnload, name);
  mkdir(wire::kRunDir, 0755);
  int lock = open("/var/run/palkern/kextload.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) return 1;
  int fd = connectHost();
  if (fd >= 0) close(fd);
  else if (!startHost()) return 1;
  return name == "palkern" ? 0 : kextRequest(wire::kKextLoad, name);
}
