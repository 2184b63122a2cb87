// Lays out an installation inside the test sandbox and drives peer processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace visatest {

namespace fs = std::filesystem;

inline const fs::path kPrefs = "/Library/Preferences/QVvisa";
inline const fs::path kCarriolDir = "/Library/Preferences/QVvisa/Carriol";
inline const fs::path kBundles = "/Library/Frameworks/VISA.framework/Frameworks";

inline void writeFile(const fs::path &p, const std::string &text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
}

inline std::string readFile(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The library's key file, the configuration file and, when asked, the test
// carriol installed as a bare bundle name under the library's bundle folder.
inline void layoutInstallation(bool withCarriol, const std::string &visaconf = "") {
  writeFile("/Library/Frameworks/VISA.framework/Versions/Current/VISA", "libVISA key file\n");
  writeFile(kPrefs / "visaconf.ini", visaconf);
  fs::create_directories(kCarriolDir);
  if (withCarriol) {
    fs::create_directories(kBundles);
    // Replaced by a rename, never rewritten in place: a process that has
    // the carriol loaded keeps its mapped file intact.
    fs::copy_file(TEST_CARRIOL_SO, kBundles / "TestLink.so.new", fs::copy_options::overwrite_existing);
    fs::rename(kBundles / "TestLink.so.new", kBundles / "TestLink.so");
    writeFile(kCarriolDir / "test.ini", "[CARRIOLS]\nNumberOfCarriols=1\nLibName0=TestLink.bundle\n");
  }
}

inline std::vector<std::string> carriolLog() {
  std::vector<std::string> lines;
  std::ifstream in("/tmp/testcarriol.log");
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

inline int countLines(const std::vector<std::string> &lines, const std::string &prefix) {
  int n = 0;
  for (const auto &l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// A second process running visa_peer: one command per line, one answer line each.
class Peer {
 public:
  Peer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char *argv[] = {const_cast<char *>(VISA_PEER), nullptr};
    posix_spawn(&pid_, VISA_PEER, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Peer() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends a command and returns the answer line ("" when the peer is gone).
  std::string cmd(const std::string &line) {
    if (!to_ || !from_) return "";
    send(line);
    return answer();
  }
  // Reads the next answer line ("" when the peer is gone).
  std::string answer() {
    if (!from_) return "";
    char buf[512];
    if (!fgets(buf, sizeof buf, from_)) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Sends a command without waiting for its answer (one that blocks).
  void send(const std::string &line) {
    if (!to_) return;
    fprintf(to_, "%s\n", line.c_str());
    fflush(to_);
  }
  // Kills the peer and reaps it, as a crash would end it.
  void kill9() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  int wait() {
    int status = 0;
    if (to_) fclose(to_);
    to_ = nullptr;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
};

}  // namespace visatest
