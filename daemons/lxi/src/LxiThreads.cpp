// Control socket, browse and resolve threads.
#include <qv/daemons/lxi/LxiThreads.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <qv/daemons/lxi/LxiTargetMap.h>
#include "qv/shared/net/socket.h"

namespace lxi {

namespace {
constexpr int32_t kThreadsSystemError = static_cast<int32_t>(0xBFFF0000);
constexpr int kBrowseSeconds = 100000000;  // a browse runs until told to stop
constexpr unsigned kStopConnectMs = 5000;

void closeFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

// ---------------------------------------------------------- control socket

LxiDiscoverySocketThread::LxiDiscoverySocketThread(std::shared_ptr<LxiTargetMap> map) : map_(std::move(map)) {}

LxiDiscoverySocketThread::~LxiDiscoverySocketThread() { closeFd(listener_); }

// Loopback only: the daemon's own stop command and local tools are the only
// clients, and nothing on the network may trigger rewrites.
int32_t LxiDiscoverySocketThread::initializeSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kThreadsSystemError;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    ::close(fd);
    return kThreadsSystemError;
  }
  listener_ = fd;
  port_ = ntohs(addr.sin_port);
  return 0;
}

void LxiDiscoverySocketThread::socketLoop() {
  using Clock = std::chrono::steady_clock;
  struct Client {
    int fd;
    Clock::time_point deadline;
  };
  // Clients are served side by side, each with a deadline: one that connects
  // and stays silent cannot hold off the daemon's own stop command.
  std::deque<Client> clients;  // oldest first
  std::vector<pollfd> fds;
  map_->pushToINI();
  bool stop = listener_ < 0;
  while (!stop) {
    const auto now = Clock::now();
    // Silent clients are dropped when their time is up.
    for (auto c = clients.begin(); c != clients.end();) {
      if (c->deadline <= now) {
        ::close(c->fd);
        c = clients.erase(c);
      } else {
        ++c;
      }
    }
    int wait = -1;
    if (!clients.empty()) {
      auto first = clients.front().deadline;
      for (const auto &c : clients) first = std::min(first, c.deadline);
      wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(first - now).count()) + 1;
    }
    fds.assign(1, pollfd{listener_, POLLIN, 0});
    for (const auto &c : clients) fds.push_back(pollfd{c.fd, POLLIN, 0});
    const int ready = poll(fds.data(), fds.size(), wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Commands of the clients polled; closed ones are marked -1.
    for (size_t i = 1; i < fds.size() && !stop; ++i) {
      if (!fds[i].revents) continue;
      Client &c = clients[i - 1];
      unsigned char buf[3];
      ssize_t n;
      do {
        n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // A client that closes, fails or sends anything but a command is let go.
      if (n > 0 && buf[0] == kStop && stopping_) {
        stop = true;
      } else if (n > 0 && buf[0] == kRefresh) {
        map_->pushToINI();
        (void)!send(c.fd, &kRefresh, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ::close(c.fd);
      c.fd = -1;
    }
    clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client &c) { return c.fd < 0; }),
                  clients.end());
    if (fds[0].revents & (POLLERR | POLLNVAL)) break;  // the listener itself failed
    if (stop || !(fds[0].revents & POLLIN)) continue;
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the oldest waiting client makes room.
        if ((errno == EMFILE || errno == ENFILE) && !clients.empty()) {
          ::close(clients.front().fd);
          clients.pop_front();
          continue;
        }
        break;  // EAGAIN: all taken
      }
      if (clients.size() >= kMaxClients) {
        ::close(clients.front().fd);
        clients.pop_front();
      }
      clients.push_back({fd, Clock::now() + std::chrono::milliseconds(kReceiveTimeoutMs)});
    }
  }
  for (const auto &c : clients) ::close(c.fd);
  map_->pushToINI();
}

void LxiDiscoverySocketThread::signalExit() {
  stopping_ = true;
  qv::net::ClientSocket s;
  if (s.connect("127.0.0.1", static_cast<unsigned short>(port_), kStopConnectMs) != 0) return;
  const qv::net::tGatheredSendData d{1, &kStop};
  s.send(&d, 1, 0);
  s.close();
}

// ------------------------------------------------------------------ resolve

// Every snapshot hands over all instances that have no target yet, so one
// still queued, being resolved or waiting for its fetch comes again: it is
// queued once.
void LxiServiceResolver::addInstanceToResolve(const nde::mDNSServiceInstance &instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (resolving_ && *resolving_ == instance) return;
  for (const auto &q : queue_)
    if (q == instance) return;
  for (const auto &f : fetches_)
    if (f.instance == instance) return;
  queue_.push_back(instance);
  cond_.notify_all();
}

bool LxiServiceResolver::isResolveQueueEmpty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.empty();
}

void LxiServiceResolver::signalExit() {
  std::lock_guard<std::mutex> lock(mutex_);
  exiting_ = true;
  cond_.notify_all();
}

void LxiServiceResolver::changed() {
  if (!changed_) changedSince_ = std::chrono::steady_clock::now();
  changed_ = true;
  cond_.notify_all();
}

bool LxiServiceResolver::idle() const { return queue_.empty() && !resolving_ && fetches_.empty() && fetching_ == 0; }

void LxiServiceResolver::resolveInstancesLoop() {
  std::vector<std::thread> workers;
  try {
    for (int i = 0; i < kFetchThreads; ++i) workers.emplace_back([this] { fetchLoop(); });
    workers.emplace_back([this] { rewriteLoop(); });
  } catch (...) {
    // Fewer threads than wished (none at worst: then nothing is fetched).
  }
  while (!exiting_) {
    nde::mDNSServiceInstance instance;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [this] { return exiting_ || !queue_.empty(); });
      if (exiting_) break;
      instance = queue_.front();
      queue_.pop_front();
      resolving_ = instance;
    }
    nde::ResolveMap result;
    const bool resolved = nde::nde_resolve(instance, result, kResolveSeconds) == nde::kOk;
    // Keep the low 8 bits of each character.
    auto narrow = [&](const char *key) {
      std::string out;
      auto it = result.find(key);
      if (it != result.end())
        for (wchar_t c : it->second) out.push_back(static_cast<char>(c & 0xFF));
      return out;
    };
    std::lock_guard<std::mutex> lock(mutex_);
    resolving_.reset();
    if (resolved)
      fetches_.push_back({instance, narrow("Hostname"), narrow("IPAddr")});
    else
      changed();  // a failed resolve still has the configuration rewritten
    cond_.notify_all();
  }
  for (auto &w : workers) w.join();
}

void LxiServiceResolver::fetchLoop() {
  for (;;) {
    Fetch f;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [this] { return exiting_ || !fetches_.empty(); });
      if (exiting_) return;
      f = std::move(fetches_.front());
      fetches_.pop_front();
      ++fetching_;
    }
    map_->addLxiTarget(f.instance, f.hostName, f.address);
    std::lock_guard<std::mutex> lock(mutex_);
    --fetching_;
    changed();
  }
}

void LxiServiceResolver::rewriteLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cond_.wait(lock, [this] { return exiting_ || changed_; });
    if (exiting_) return;
    cond_.wait_until(lock, changedSince_ + std::chrono::milliseconds(kSettleMs), [this] { return exiting_ || idle(); });
    if (exiting_) return;
    changed_ = false;
    lock.unlock();
    map_->pushToINI();
    lock.lock();
  }
}

// ------------------------------------------------------------------- browse

LxiServiceBrowseThread::LxiServiceBrowseThread(std::shared_ptr<LxiTargetMap> map)
    : resolver_(map), map_(std::move(map)) {}

LxiServiceBrowseThread::~LxiServiceBrowseThread() {
  resolver_.signalExit();
  if (resolverThread_.joinable()) resolverThread_.join();
}

int LxiServiceBrowseThread::browseLoop() {
  resolverThread_ = std::thread([this] { resolver_.resolveInstancesLoop(); });
  int result = 0;
  for (;;) {
    // Only the browse about to start may leave the event set, so a stop
    // never consumes the signal of a browse that already ended.
    browseStarted_.reset();
    if (exiting_) break;
    result = nde::nde_browse("_lxi._tcp", "local", browse_reply, this, kBrowseSeconds, &handler_, &browseStarted_);
    if (exiting_ || (result != nde::kOk && result != nde::kTimeout)) break;
  }
  // A stop waits for this event: it must not wait for a browse that never
  // started or has ended for good.
  browseStarted_.set();
  return result;
}

void LxiServiceBrowseThread::browse_reply(const nde::InstanceSet &instances, void *context, int) {
  auto *self = static_cast<LxiServiceBrowseThread *>(context);
  if (self->map_->updateLxiTargetMap(instances, self, resolveLxiTarget) && self->resolver_.isResolveQueueEmpty())
    self->map_->pushToINI();
}

void LxiServiceBrowseThread::resolveLxiTarget(const nde::mDNSServiceInstance &instance, void *context) {
  static_cast<LxiServiceBrowseThread *>(context)->resolver_.addInstanceToResolve(instance);
}

void LxiServiceBrowseThread::signalExit() {
  if (exiting_.exchange(true)) return;
  browseStarted_.wait();
  if (handler_) handler_->exit();
  resolver_.signalExit();
  if (resolverThread_.joinable()) resolverThread_.join();
}

}  // namespace lxi
