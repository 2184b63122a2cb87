// TCP socket wrapper; see qv/shared/net/socket.h.
#include "qv/shared/net/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

namespace qv::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The one place where Asio's error codes become errno values.
int errnoFrom(const error_code& ec) {
  if (ec == asio::error::operation_aborted) return ECANCELED;
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return ec.value();
  if (ec == asio::error::host_not_found_try_again) return EAGAIN;
  if (ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_addrinfo_category())
    return EHOSTUNREACH;  // the name did not resolve
  if (ec == asio::error::eof) return ECONNRESET;
  return EIO;
}

int fail(const error_code& ec) {
  errno = errnoFrom(ec);
  return -1;
}

using Clock = std::chrono::steady_clock;

// A wait limit for the per-call operations; the deadline is fixed on the
// monotonic clock only once an operation would block, so the common case
// (data or buffer room already there) never reads the clock.
class Deadline {
 public:
  explicit Deadline(unsigned timeoutMs) : timeoutMs_(timeoutMs) {}

  // The poll() timeout for the time left: -1 without limit, 0 when the time
  // is up. Rounded up so that a wait never ends before the deadline.
  int pollMs() {
    if (timeoutMs_ == kNoTimeout) return -1;
    if (timeoutMs_ == 0) return 0;
    const auto now = Clock::now();
    if (!started_) {
      end_ = now + std::chrono::milliseconds(timeoutMs_);
      started_ = true;
    }
    if (now >= end_) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - now).count();
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }

 private:
  unsigned timeoutMs_;
  bool started_ = false;
  Clock::time_point end_;
};

enum class Wait { ready, timedOut, failed };

// Waits until fd shows any of `events` (or an error or hang-up, which the
// next call reports) or the deadline passes. Signals do not cut it short.
Wait waitFor(int fd, short events, Deadline& deadline) {
  for (;;) {
    const int ms = deadline.pollMs();
    pollfd pfd{fd, events, 0};
    const int rc = ::poll(&pfd, 1, ms);
    if (rc > 0) {
      if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return Wait::failed;
      }
      return Wait::ready;
    }
    if (rc == 0) {
      // A wait longer than poll() takes ends early: wait on for the rest.
      if (ms == 0 || deadline.pollMs() == 0) return Wait::timedOut;
      continue;
    }
    if (errno != EINTR) return Wait::failed;
  }
}

// Runs io until every outstanding handler of the current operation has run.
// Cancelled handlers still complete (with operation_aborted), so the count
// always reaches 0.
void runUntil(asio::io_context& io, const int& outstanding) {
  while (outstanding > 0) {
    if (io.run_one() == 0) {
      if (io.stopped()) io.restart();
      else break;  // no work left: nothing more can complete
    }
  }
}

// Nothing may throw out of the wrapper: memory exhaustion and Asio's own
// failures (a service that cannot start its resolver thread) become errno.
template <class F, class R>
R guarded(F&& body, R failure) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (const boost::system::system_error& e) {
    errno = errnoFrom(e.code());
  } catch (...) {
    errno = EIO;
  }
  return failure;
}

}  // namespace

// ---------------------------------------------------------------- endpoint

std::string SocketEndpoint::localHostName() {
  char name[1024];
  if (::gethostname(name, sizeof name) != 0) return std::string();
  name[sizeof name - 1] = '\0';
  return std::string(name);
}

std::uint32_t SocketEndpoint::getIpv4Address() const {
  const auto addr = ep_.address();
  if (addr.is_v4()) return addr.to_v4().to_uint();
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint();
  return 0;
}

std::string SocketEndpoint::getAddress() const {
  error_code ec;
  std::string text = ep_.address().to_string(ec);
  if (ec) {
    fail(ec);
    return std::string();
  }
  return text;
}

// ------------------------------------------------------------------ client

ClientSocket::ClientSocket() = default;

ClientSocket::~ClientSocket() {
  shutdown();
  close();
}

namespace {

// A connected descriptor goes back to blocking mode: the per-call operations
// pass MSG_DONTWAIT where they must not block.
void useBlockingMode(int fd) { (void)::fcntl(fd, F_SETFL, 0); }

// One non-blocking connect to `ep`, waited for until the deadline: the
// connected descriptor, or -1 with errno (ECANCELED when the time ran out).
int connectNumeric(const tcp::endpoint& ep, Deadline& deadline) {
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int err = 0;
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    err = errno;
    while (err == EINPROGRESS || err == EINTR) {
      const Wait w = waitFor(fd, POLLOUT, deadline);
      if (w == Wait::timedOut) {
        err = ECANCELED;
        break;
      }
      if (w == Wait::failed) {
        err = errno;
        break;
      }
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  useBlockingMode(fd);
  return fd;
}

// Resolves `host` and connects to every address at once; the first to
// succeed wins. The descriptor, or -1 with errno.
int connectByName(const std::string& host, unsigned short port, unsigned timeoutMs) {
  asio::io_context io;
  asio::steady_timer timer(io);
  // Handlers may still run after a step gave up, so all their state lives in
  // one block that they share.
  struct State {
    int outstanding = 0;
    int connectsLeft = 0;
    bool timedOut = false;
    error_code resolveError;
    std::vector<std::shared_ptr<tcp::socket>> pending;
    std::shared_ptr<tcp::socket> winner;
    std::unique_ptr<tcp::resolver> resolver;
  };
  auto st = std::make_shared<State>();
  st->resolver = std::make_unique<tcp::resolver>(io);
  tcp::resolver& resolver = *st->resolver;
  const bool timed = timeoutMs != kNoTimeout;

  if (timed) {
    ++st->outstanding;
    timer.expires_after(std::chrono::milliseconds(timeoutMs));
    timer.async_wait([st](const error_code& ec) {
      --st->outstanding;
      if (ec == asio::error::operation_aborted || st->winner) return;
      st->timedOut = true;
      st->resolver->cancel();
      error_code ignored;
      for (auto& s : st->pending) s->close(ignored);
    });
  }

  auto startConnects = [&io, &timer, st](const tcp::resolver::results_type& results) {
    for (const auto& entry : results) {
      auto s = std::make_shared<tcp::socket>(io);
      st->pending.push_back(s);
      ++st->outstanding;
      ++st->connectsLeft;
      s->async_connect(entry.endpoint(), [&timer, st, s](const error_code& ec) {
        --st->outstanding;
        --st->connectsLeft;
        error_code ignored;
        if (ec || st->winner || st->timedOut) {
          s->close(ignored);
          // Every address refused: no reason to wait for the deadline.
          if (st->connectsLeft == 0) timer.cancel();
          return;
        }
        st->winner = s;
        // The first connection wins: drop the others and the deadline.
        for (auto& other : st->pending)
          if (other != s) other->close(ignored);
        timer.cancel();
      });
    }
  };

  const std::string service = std::to_string(port);
  const auto flags = tcp::resolver::address_configured;
  if (!timed) {
    error_code ec;
    auto results = resolver.resolve(host, service, flags, ec);
    if (ec) return fail(ec);
    startConnects(results);
  } else {
    ++st->outstanding;
    resolver.async_resolve(host, service, flags,
                           [st, startConnects, &timer](const error_code& ec, tcp::resolver::results_type results) {
                             --st->outstanding;
                             if (st->timedOut) return;
                             if (ec) {
                               st->resolveError = ec;
                               timer.cancel();
                               return;
                             }
                             startConnects(results);
                             if (st->pending.empty()) timer.cancel();
                           });
  }
  runUntil(io, st->outstanding);
  timer.cancel();

  if (st->winner && st->winner->is_open()) {
    error_code ec;
    const int fd = st->winner->release(ec);
    if (ec) return fail(ec);
    useBlockingMode(fd);
    return fd;
  }
  if (st->timedOut) errno = ECANCELED;
  else if (st->resolveError) errno = errnoFrom(st->resolveError);
  else errno = ECONNREFUSED;
  return -1;
}

}  // namespace

int ClientSocket::connect(const std::string& host, unsigned short port, unsigned timeoutMs) {
  return guarded([&]() -> int {
    close();
    kernelTimeoutMs_ = kNoTimeout;
    error_code notNumeric;
    const asio::ip::address numeric = asio::ip::make_address(host, notNumeric);
    int fd;
    if (!notNumeric) {
      // A numeric address needs no lookup: one connect, no I/O service.
      Deadline deadline(timeoutMs);
      fd = connectNumeric(tcp::endpoint(numeric, port), deadline);
      // As with names: a connection that was not made is refused.
      if (fd < 0 && errno != ECANCELED && errno != ENOMEM) errno = ECONNREFUSED;
    } else {
      fd = connectByName(host, port, timeoutMs);
    }
    if (fd < 0) return -1;
    fd_ = fd;
    return 0;
  }, -1);
}

// Send and receive are plain system calls on the descriptor. A timed send
// first tries without blocking and waits with poll() for the time left only
// when it would block, so a call that can go ahead at once costs one system
// call and arms no timer.
long ClientSocket::send(const tGatheredSendData* data, std::size_t count, int flags) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (!data) count = 0;
  if (count > kMaxGatheredElements) count = kMaxGatheredElements;
  iovec iov[kMaxGatheredElements];
  bool any = false;
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(data[i].data);
    iov[i].iov_len = data[i].length;
    any = any || data[i].length != 0;
  }
  // Nothing to send on a stream is done at once, whatever the connection.
  if (!any) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;

  const int fd = fd_;
  const int savedErrno = errno;
  flags |= MSG_NOSIGNAL;
  if (sendTimeout_ != kNoTimeout) flags |= MSG_DONTWAIT;
  Deadline deadline(sendTimeout_);
  // A stream send may move only part of what it was offered (a full send
  // buffer, a signal): the rest goes out as the peer takes it, until all is
  // sent or the deadline passes.
  long total = 0;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, flags);
    if (n > 0) {
      total += static_cast<long>(n);
      std::size_t left = static_cast<std::size_t>(n);
      while (msg.msg_iovlen > 0 && left >= msg.msg_iov->iov_len) {
        left -= msg.msg_iov->iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
      if (msg.msg_iovlen == 0) {
        errno = savedErrno;
        return total;
      }
      msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + left;
      msg.msg_iov->iov_len -= left;
      continue;
    }
    if (n == 0) return total;  // nothing but empty elements was left
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    switch (waitFor(fd, POLLOUT, deadline)) {
      case Wait::ready:
        continue;
      case Wait::timedOut:
        errno = ECANCELED;
        return total;
      case Wait::failed:
        return -1;
    }
  }
}

namespace {
// A receive that moved bytes (their count) or met the end of the stream
// (-1) ends the call, with the caller's errno as it was.
bool callEnds(ssize_t n, int savedErrno, long& result) {
  if (n < 0) return false;
  errno = savedErrno;
  result = n > 0 ? static_cast<long>(n) : -1;
  return true;
}
}  // namespace

long ClientSocket::receive(void* buffer, std::size_t size, int flags) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // A zero-length request reads nothing; only a closed peer ends the stream.
  if (size == 0) return 0;
  // A deadline and the end of the stream leave the caller's errno as it was.
  const int savedErrno = errno;
  const int fd = fd_;
  if (receiveTimeout_ != 0 && !(flags & MSG_DONTWAIT)) {
    // One blocking call: the kernel's receive timer bounds a timed wait, so
    // a receive that has to wait costs no poll. A call without a limit
    // ignores the timer a timed call left (it only receives again).
    if (receiveTimeout_ != kNoTimeout && kernelTimeoutMs_ != receiveTimeout_) {
      timeval tv{static_cast<time_t>(receiveTimeout_ / 1000),
                 static_cast<suseconds_t>(receiveTimeout_ % 1000) * 1000};
      kernelTimeoutMs_ = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? receiveTimeout_ : kNoTimeout;
    }
    if (receiveTimeout_ == kNoTimeout || kernelTimeoutMs_ == receiveTimeout_) {
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, flags);
        long result;
        if (callEnds(n, savedErrno, result)) return result;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (receiveTimeout_ == kNoTimeout && kernelTimeoutMs_ != kNoTimeout) continue;  // a timed call's timer ran out
          if (receiveTimeout_ == kNoTimeout) break;  // the descriptor does not block: wait below
          errno = savedErrno;
          return 0;
        }
        if (errno != EINTR) return -1;
        // Interrupted: the waits below go on for the time set.
        break;
      }
    }
  }
  if (receiveTimeout_ != kNoTimeout) flags |= MSG_DONTWAIT;
  Deadline deadline(receiveTimeout_);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, flags);
    long result;
    if (callEnds(n, savedErrno, result)) return result;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    switch (waitFor(fd, POLLIN, deadline)) {
      case Wait::ready:
        continue;
      case Wait::timedOut:
        errno = savedErrno;
        return 0;
      case Wait::failed:
        return -1;
    }
  }
}

void ClientSocket::shutdown() {
  if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

int ClientSocket::close() {
  if (fd_ < 0) return 0;
  const int fd = fd_;
  fd_ = -1;
  kernelTimeoutMs_ = kNoTimeout;
  // The descriptor is gone whatever close() answers; EINTR is no failure.
  if (::close(fd) != 0 && errno != EINTR) return -1;
  return 0;
}

bool ClientSocket::isReadReady(unsigned timeoutMs) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  Deadline deadline(timeoutMs);
  switch (waitFor(fd_, POLLIN, deadline)) {
    case Wait::ready:
      return true;
    case Wait::timedOut:
      errno = ECANCELED;
      return false;
    case Wait::failed:
      break;
  }
  return false;
}

namespace {
void setIntOpt(int fd, int level, int name, int value) {
  if (fd >= 0) (void)::setsockopt(fd, level, name, &value, sizeof value);
}
bool getBoolOpt(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  return fd >= 0 && ::getsockopt(fd, level, name, &value, &len) == 0 && value != 0;
}

// The address getsockname or getpeername gives for fd.
template <class Query>
SocketEndpoint endpointOf(int fd, Query query) {
  if (fd < 0) {
    errno = EBADF;
    return SocketEndpoint();
  }
  tcp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (query(fd, ep.data(), &len) != 0) return SocketEndpoint();
  if (ep.data()->sa_family != AF_INET && ep.data()->sa_family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return SocketEndpoint();
  }
  ep.resize(len);
  return SocketEndpoint(ep);
}
}  // namespace

void ClientSocket::setKeepAlive(bool on) { setIntOpt(fd_, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }
bool ClientSocket::getKeepAlive() { return getBoolOpt(fd_, SOL_SOCKET, SO_KEEPALIVE); }
void ClientSocket::setTcpNoDelay(bool on) { setIntOpt(fd_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
bool ClientSocket::getTcpNoDelay() { return getBoolOpt(fd_, IPPROTO_TCP, TCP_NODELAY); }
void ClientSocket::sendBufferSize(int bytes) { setIntOpt(fd_, SOL_SOCKET, SO_SNDBUF, bytes); }
void ClientSocket::receiveBufferSize(int bytes) { setIntOpt(fd_, SOL_SOCKET, SO_RCVBUF, bytes); }

SocketEndpoint ClientSocket::getLocalEndpoint() { return endpointOf(fd_, ::getsockname); }
SocketEndpoint ClientSocket::getRemoteEndpoint() { return endpointOf(fd_, ::getpeername); }

// ------------------------------------------------------------------ server

ServerSocket::ServerSocket() : acceptor_(io_), timer_(io_) {}

ServerSocket::~ServerSocket() {
  close();
  io_.stop();
}

int ServerSocket::bindAny() {
  error_code ec;
  if (acceptor_.is_open()) acceptor_.close(ec);
  acceptor_.open(tcp::v6(), ec);
  if (ec) return fail(ec);
  acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(tcp::endpoint(tcp::v6(), 0), ec);
  if (ec) {
    const int err = errnoFrom(ec);
    error_code ignored;
    acceptor_.close(ignored);
    errno = err;
    return -1;
  }
  return 0;
}

int ServerSocket::listen(int backlog) {
  error_code ec;
  acceptor_.listen(backlog, ec);
  return ec ? fail(ec) : 0;
}

std::shared_ptr<ClientSocket> ServerSocket::accept(unsigned timeoutMs) {
  return guarded([&]() -> std::shared_ptr<ClientSocket> {
    if (!acceptor_.is_open()) {
      errno = EBADF;
      return nullptr;
    }
    auto client = std::make_shared<ClientSocket>();
    tcp::socket peer(io_);
    error_code ec;
    if (timeoutMs == kNoTimeout) {
      acceptor_.accept(peer, ec);
    } else {
      io_.restart();
      int outstanding = 2;
      timer_.expires_after(std::chrono::milliseconds(timeoutMs));
      timer_.async_wait([&](const error_code& e) {
        --outstanding;
        error_code ignored;
        if (e != asio::error::operation_aborted) acceptor_.cancel(ignored);
      });
      acceptor_.async_accept(peer, [&](const error_code& e) {
        --outstanding;
        ec = e;
        timer_.cancel();
      });
      runUntil(io_, outstanding);
    }
    if (ec) {
      fail(ec);
      return nullptr;
    }
    // The connection leaves the I/O service: the client is a plain descriptor.
    const int fd = peer.release(ec);
    if (ec) {
      fail(ec);
      return nullptr;
    }
    useBlockingMode(fd);
    client->fd_ = fd;
    return client;
  }, std::shared_ptr<ClientSocket>());
}

int ServerSocket::close() {
  if (!acceptor_.is_open()) return 0;
  error_code ec;
  acceptor_.close(ec);
  return ec ? fail(ec) : 0;
}

int ServerSocket::boundPort() {
  error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (ec) return fail(ec);
  return ep.port();
}

}  // namespace qv::net
