// Processes, announcements and waits for the discovery tests (inside the
// sandbox with its avahi service).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lxitest {

inline const char *const kConf = "/Library/Preferences/QVvisa/visaconf.ini";
inline const char *const kPidFile = "/var/run/velcor/lxiscoutd.pid";

inline std::string slurp(const std::string &path) {
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  return ss.str();
}

inline void writeText(const std::string &path, const std::string &text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// Starts argv[0] with the arguments; its output goes to outPath (both
// streams) when given, else to /dev/null.
inline pid_t spawn(const std::vector<std::string> &args, const std::string &outPath = "") {
  std::vector<char *> argv;
  std::vector<std::string> copy = args;
  for (auto &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = outPath.empty() ? "/dev/null" : outPath;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for the condition, polling; false when the time ran out.
inline bool waitFor(const std::function<bool()> &cond, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Exit status of the child (-1 when it did not end within the time).
inline int waitExit(pid_t pid, int ms = 20000) {
  int status = 0;
  bool done = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
  if (!done) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (waitExit(pid, 5000) < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Running (a zombie waiting for the sandbox's init counts as ended).
inline bool alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Ended within the time.
inline bool ends(pid_t pid, int ms = 20000) {
  return waitFor([&] { return !alive(pid); }, ms);
}

// An instrument announced with avahi-publish: a host record on a loopback
// address and the _lxi._tcp service on it. Killing the processes withdraws it.
struct Announcement {
  Announcement(const std::string &instance, const std::string &host, const std::string &address,
               const std::vector<std::string> &txt = {}, const std::string &type = "_lxi._tcp") {
    hostPid = spawn({"avahi-publish", "-a", "-R", host + ".local", address});
    std::vector<std::string> args{"avahi-publish", "-s", "-H", host + ".local", instance, type, "80"};
    args.insert(args.end(), txt.begin(), txt.end());
    servicePid = spawn(args);
  }
  ~Announcement() {
    withdraw();
    stopProcess(hostPid);
  }
  void withdraw() {
    stopProcess(servicePid);
    servicePid = -1;
  }
  pid_t hostPid = -1, servicePid = -1;
};

}  // namespace lxitest
