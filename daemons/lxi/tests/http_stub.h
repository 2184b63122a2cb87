// A loopback HTTP server for identification documents: one thread, one
// request per connection, replies by path. A path may answer with another
// status, close without answering, or keep the client waiting.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace lxitest {

// Serves on one loopback address from a single thread; tests configure replies with set() before
// or during use and read counts with requests(), both of which take mutex_.
class HttpStub {
 public:
  // How one path is answered; the defaults give a 200 reply with an empty body, immediately.
  struct Reply {
    int status = 200;
    std::string body;
    bool silent = false;  // accept, read the request, never answer
    int delayMs = 0;      // wait this long before answering
  };

  // Listens on address:port (port 80 inside the sandbox).
  explicit HttpStub(const char *address, unsigned short port = 80) {
    // SOCK_CLOEXEC keeps the listening socket out of processes that the tests spawn.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets a new stub bind the same address and port right after an earlier stub
    // closed its socket.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    // When bind or listen fails, no thread starts and ok() stays false, so tests check ok() before
    // relying on the stub.
    ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  // The serving thread sees stop_ within one 100 ms poll. It can still be busy for up to 2 s
  // reading a request, or sleeping for a delay. fd_ is closed only after the join, so the thread
  // never polls a closed descriptor.
  ~HttpStub() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  void set(const std::string &path, Reply r) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path] = std::move(r);
  }
  // An unseen path reads as zero. Unknown and silent paths are counted too.
  int requests(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[path];
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[2048];
      // Reads until the blank line that ends the headers. It gives up after 2 s without data or
      // when the peer closes. Any request body is ignored.
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // The path is the second space-separated token: "GET /lxi/identification HTTP/1.1" gives
      // "/lxi/identification".
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      Reply r;
      bool known;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request is counted before the lookup, so requests for unknown paths are counted as
        // well.
        ++counts_[path];
        known = replies_.count(path);
        if (known) r = replies_[path];
      }
      if (!known) r = Reply{404, "", false};
      if (r.silent) {
        // Hold the connection until the client gives up or the stub stops.
        pollfd q{c, POLLIN, 0};
        // Returns once the client sends more data or closes, or once the stub is stopping.
        while (!stop_ && poll(&q, 1, 100) == 0) {
        }
        close(c);
        continue;
      }
      // The delay blocks the only thread, so every other connection waits too.
      if (r.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
      std::string head = "HTTP/1.0 " + std::to_string(r.status) + " X\r\nContent-Type: text/xml\r\nContent-Length: " +
                         std::to_string(r.body.size()) + "\r\n\r\n";
      std::string all = head + r.body;
      // Loops over partial sends. MSG_NOSIGNAL turns a vanished client into a send error rather
      // than a SIGPIPE.
      for (size_t at = 0; at < all.size();) {
        ssize_t n = send(c, all.data() + at, all.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

// An identification document.
inline std::string identification(const std::string &inner, const std::string &prefix = "") {
  // The prefix goes on both tags of the root element: with "lxi:" it reads <lxi:LXIDevice
  // ...>...</lxi:LXIDevice>.
  return "<?xml version=\"1.0\"?>\n<" + prefix + "LXIDevice xmlns:lxi=\"http://www.lxistandard.org/\">" + inner +
         "</" + prefix + "LXIDevice>";
}

}  // namespace lxitest
