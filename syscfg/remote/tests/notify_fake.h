// The fake remote system as a child process of a test (inside the sandbox,
// so a fixed loopback port serves): started, killed by its pid, restarted on
// the same port, and driven through its control interface.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace notifytest {

class FakeRemote {
 public:
  ~FakeRemote() { kill(); }

  bool start() {
    kill();
    pid_ = fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(kPort);
      execl("/usr/bin/python3", "python3", QV_FAKE_REMOTE, "--port", port.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_ > 0 && waitFor([&] { return get("/_control/notify/state", nullptr); });
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return kPort; }

  bool control(const std::string& path) {
    std::string body;
    return get("/_control/" + path, &body);
  }
  // Waits until the control path's JSON reply holds "key": value.
  bool waitForCount(const std::string& path, const std::string& key, int value) {
    const std::string want = "\"" + key + "\": " + std::to_string(value);
    return waitFor([&] {
      std::string body;
      return get("/_control/" + path, &body) && body.find(want) != std::string::npos;
    });
  }

 private:
  static constexpr int kPort = 18080;

  template <class F>
  static bool waitFor(F ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // One HTTP/1.0 GET; true on status 200.
  static bool get(const std::string& path, std::string* body) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      if (send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
      }
    }
    close(s);
    if (reply.compare(0, 12, "HTTP/1.0 200") != 0 && reply.compare(0, 12, "HTTP/1.1 200") != 0) return false;
    const std::size_t split = reply.find("\r\n\r\n");
    if (body) *body = split == std::string::npos ? std::string() : reply.substr(split + 4);
    return true;
  }

  pid_t pid_ = -1;
};

}  // namespace notifytest
