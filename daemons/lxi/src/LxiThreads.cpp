// Control socket, browse and resolve threads.
#include <qv/daemons/lxi/LxiThreads.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <qv/daemons/lxi/LxiTargetMap.h>
#include "qv/shared/net/socket.h"

namespace lxi {

namespace {
constexpr int32_t kViErrorSystemError = static_cast<int32_t>(0xBFFF0000);
constexpr int kBrowseSeconds = 100000000;  // a browse runs until told to stop
constexpr unsigned kStopConnectMs = 5000;

void closeFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

// ---------------------------------------------------------- control socket

LxiDiscoverySocketThread::LxiDiscoverySocketThread(std::shared_ptr<LxiTargetMap> map) : map_(std::move(map)) {}

LxiDiscoverySocketThread::~LxiDiscoverySocketThread() {
  closeFd(client_);
  closeFd(listener_);
}

// Loopback only: the daemon's own stop command and local tools are the only
// clients, and nothing on the network may trigger rewrites.
int32_t LxiDiscoverySocketThread::initializeSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kViErrorSystemError;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    ::close(fd);
    return kViErrorSystemError;
  }
  listener_ = fd;
  port_ = ntohs(addr.sin_port);
  return 0;
}

void LxiDiscoverySocketThread::socketLoop() {
  map_->pushToINI();
  for (;;) {
    int fd;
    do {
      fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    closeFd(client_);  // the previous connection goes now
    if (fd < 0) break;
    client_ = fd;
    unsigned char buf[3];
    ssize_t n = 0;
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, static_cast<int>(kReceiveTimeoutMs));
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) {
      do {
        n = recv(fd, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
    } else if (ready == 0) {
      // A silent client is dropped; it does not end the thread.
      continue;
    }
    if (n <= 0 || buf[0] == kStop) {
      closeFd(client_);
      break;
    }
    if (buf[0] == kRefresh) {
      map_->pushToINI();
      (void)!send(fd, &kRefresh, 1, MSG_NOSIGNAL);
      closeFd(client_);
    }
  }
  map_->pushToINI();
}

void LxiDiscoverySocketThread::signalExit() {
  qv::net::ClientSocket s;
  if (s.connect("127.0.0.1", static_cast<unsigned short>(port_), kStopConnectMs) != 0) return;
  const qv::net::tGatheredSendData d{1, &kStop};
  s.send(&d, 1, 0);
  s.close();
}

// ------------------------------------------------------------------ resolve

// Every snapshot hands over all instances that have no target yet, so one
// still queued or being resolved comes again: it is queued once.
void LxiServiceResolver::addInstanceToResolve(const nde::mDNSServiceInstance &instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (resolving_ && *resolving_ == instance) return;
  for (const auto &q : queue_)
    if (q == instance) return;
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

void LxiServiceResolver::resolveInstancesLoop() {
  while (!exiting_) {
    nde::mDNSServiceInstance instance;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [this] { return exiting_ || !queue_.empty(); });
      if (exiting_) return;
      instance = queue_.front();
      queue_.pop_front();
      resolving_ = instance;
    }
    nde::ResolveMap result;
    if (nde::nde_resolve(instance, result, kResolveSeconds) == nde::kOk) {
      // Keep the low 8 bits of each character.
      auto narrow = [&](const char *key) {
        std::string out;
        auto it = result.find(key);
        if (it != result.end())
          for (wchar_t c : it->second) out.push_back(static_cast<char>(c & 0xFF));
        return out;
      };
      map_->addLxiTarget(instance, narrow("Hostname"), narrow("IPAddr"));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      resolving_.reset();
    }
    if (isResolveQueueEmpty()) map_->pushToINI();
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
