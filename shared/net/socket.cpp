// TCP socket wrapper over Boost.Asio; see qv/net/socket.h.
#include "qv/net/socket.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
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
  // A cancelled operation becomes ECANCELED. Codes in the system or generic category already hold
  // an errno value and pass through unchanged.
  if (ec == asio::error::operation_aborted) return ECANCELED;
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return ec.value();
  // A temporary lookup failure becomes EAGAIN, which keeps it apart from a name that does not
  // resolve: every other netdb or addrinfo code becomes EHOSTUNREACH.
  if (ec == asio::error::host_not_found_try_again) return EAGAIN;
  if (ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_addrinfo_category())
    return EHOSTUNREACH;  // the name did not resolve
  // The end of the stream maps to ECONNRESET; any other code falls back to EIO.
  if (ec == asio::error::eof) return ECONNRESET;
  return EIO;
}

// Sets errno and returns -1, so failure paths read "return fail(ec);". Bool-returning callers use
// the comma form "fail(ec), false".
int fail(const error_code& ec) {
  errno = errnoFrom(ec);
  return -1;
}

// Builds the Asio buffer list for a gathered send. A null array gives an empty list, and a larger
// count is cut: with 100 elements only the first 64 go out.
std::vector<asio::const_buffer> gather(const tGatheredSendData* data, std::size_t count) {
  std::vector<asio::const_buffer> bufs;
  if (!data) return bufs;
  if (count > kMaxGatheredElements) count = kMaxGatheredElements;
  bufs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) bufs.emplace_back(data[i].data, data[i].length);
  return bufs;
}

// Runs io until every outstanding handler of the current operation has run.
// Cancelled handlers still complete (with operation_aborted), so the count
// always reaches 0.
void runUntil(asio::io_context& io, const int& outstanding) {
  // Handlers decrement the counter seen through this reference. When run_one returns 0, a stopped
  // context is restarted and the loop goes on; a context with no work left ends the loop, so a
  // handler that was never queued cannot hang the call.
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
  // The failure value is what the caller sees when anything throws, for example -1 for connect or
  // null for accept, with errno set from the caught exception.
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
  // gethostname need not terminate a truncated name, so the last byte is forced to NUL; a longer
  // name comes back cut to 1023 characters.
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

ClientSocket::ClientSocket() : timer_(io_) {}

// Both calls return at once when no socket is held, so destroying an object that never connected
// does nothing.
ClientSocket::~ClientSocket() {
  shutdown();
  close();
}

int ClientSocket::connect(const std::string& host, unsigned short port, unsigned timeoutMs) {
  return guarded([&]() -> int {
    // Any earlier connection is closed first, so a failed connect leaves the object closed. The
    // context is restarted in case an earlier run left it stopped.
    close();
    io_.restart();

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
    // outstanding counts the handlers still to run and drives runUntil. connectsLeft counts the
    // attempts not yet finished. pending holds every attempt's socket so the deadline or the
    // winner can close it.
    auto st = std::make_shared<State>();
    st->resolver = std::make_unique<tcp::resolver>(io_);
    tcp::resolver& resolver = *st->resolver;
    // Without a timeout no timer is armed and the name is resolved synchronously; the connects
    // still run on io_.
    const bool timed = timeoutMs != kNoTimeout;

    if (timed) {
      ++st->outstanding;
      timer_.expires_after(std::chrono::milliseconds(timeoutMs));
      // When the timer expires with no winner, this marks the timeout, cancels any pending resolve
      // and closes every attempt, whose handlers then finish with errors. A cancelled timer or an
      // existing winner leaves everything as it is.
      timer_.async_wait([st](const error_code& ec) {
        --st->outstanding;
        if (ec == asio::error::operation_aborted || st->winner) return;
        st->timedOut = true;
        st->resolver->cancel();
        error_code ignored;
        for (auto& s : st->pending) s->close(ignored);
      });
    }

    // Starts one async connect per resolved address, counted in both outstanding and connectsLeft.
    // A name that gives an IPv4 and an IPv6 address starts two racing sockets.
    auto startConnects = [this, st](const tcp::resolver::results_type& results) {
      for (const auto& entry : results) {
        auto s = std::make_shared<tcp::socket>(io_);
        st->pending.push_back(s);
        ++st->outstanding;
        ++st->connectsLeft;
        s->async_connect(entry.endpoint(), [this, st, s](const error_code& ec) {
          --st->outstanding;
          --st->connectsLeft;
          error_code ignored;
          // A failed attempt, or one that finishes after a winner or after the deadline, is closed
          // and dropped.
          if (ec || st->winner || st->timedOut) {
            s->close(ignored);
            // Every address refused: no reason to wait for the deadline.
            if (st->connectsLeft == 0) timer_.cancel();
            return;
          }
          // Only the first successful handler reaches this line, because every later one sees
          // winner already set.
          st->winner = s;
          // The first connection wins: drop the others and the deadline.
          for (auto& other : st->pending)
            if (other != s) other->close(ignored);
          timer_.cancel();
        });
      }
    };

    // The port goes to the resolver as a service string. address_configured limits the results to
    // the address families configured on this host.
    const std::string service = std::to_string(port);
    const auto flags = tcp::resolver::address_configured;
    if (!timed) {
      error_code ec;
      auto results = resolver.resolve(host, service, flags, ec);
      // An untimed lookup failure returns before any connect starts.
      if (ec) return fail(ec);
      startConnects(results);
    } else {
      ++st->outstanding;
      resolver.async_resolve(host, service, flags,
                             [st, startConnects, this](const error_code& ec,
                                                       tcp::resolver::results_type results) {
                               --st->outstanding;
                               // A resolve that completes after the deadline is ignored. A failure
                               // is kept for errno and cancels the timer, so runUntil does not
                               // wait out the timeout.
                               if (st->timedOut) return;
                               if (ec) {
                                 st->resolveError = ec;
                                 timer_.cancel();
                                 return;
                               }
                               startConnects(results);
                               // An empty result list starts no attempt, so the deadline is
                               // dropped and the call ends as ECONNREFUSED.
                               if (st->pending.empty()) timer_.cancel();
                             });
    }
    // Blocks the calling thread until every counted handler has run. Cancelling and restarting
    // afterwards leave the timer idle and io_ ready for the next operation.
    runUntil(io_, st->outstanding);
    timer_.cancel();
    io_.restart();

    if (st->winner && st->winner->is_open()) {
      socket_ = st->winner;
      return 0;
    }
    // The order of checks is the deadline first, then the resolver's error, then refusal; refusal
    // also covers an empty result list.
    if (st->timedOut) errno = ECANCELED;
    else if (st->resolveError) errno = errnoFrom(st->resolveError);
    else errno = ECONNREFUSED;
    close();
    return -1;
  }, -1);
}

// An untimed send is one blocking Asio send and returns the count that send reports. A timed send
// races an async send against the timer on io_.
long ClientSocket::send(const tGatheredSendData* data, std::size_t count, int flags) {
  return guarded([&]() -> long {
    if (!socket_ || !socket_->is_open()) {
      errno = EBADF;
      return -1;
    }
    const auto bufs = gather(data, count);
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    flags |= MSG_NOSIGNAL;
    error_code ec;
    if (sendTimeout_ == kNoTimeout) {
      const std::size_t n = socket_->send(bufs, flags, ec);
      if (ec) return fail(ec);
      return static_cast<long>(n);
    }

    io_.restart();
    // Two handlers are counted, the timer and the send, and each runs once, whether it completes
    // or is cancelled.
    int outstanding = 2;
    std::size_t sent = 0;
    auto sock = socket_;
    timer_.expires_after(std::chrono::milliseconds(sendTimeout_));
    timer_.async_wait([&outstanding, sock](const error_code& e) {
      --outstanding;
      error_code ignored;
      // Only a real expiry cancels the socket; a timer cancelled by the send's completion leaves
      // it alone.
      if (e != asio::error::operation_aborted) sock->cancel(ignored);
    });
    socket_->async_send(bufs, flags, [&](const error_code& e, std::size_t n) {
      --outstanding;
      ec = e;
      sent = n;
      timer_.cancel();
    });
    runUntil(io_, outstanding);
    if (ec) {
      errno = errnoFrom(ec);
      // A send cut short by the timer returns the count its handler reported, possibly 0, with
      // errno ECANCELED. Any other error gives -1.
      return ec == asio::error::operation_aborted ? static_cast<long>(sent) : -1;
    }
    return static_cast<long>(sent);
  }, -1L);
}

long ClientSocket::receive(void* buffer, std::size_t size, int flags) {
  return guarded([&]() -> long {
    if (!socket_ || !socket_->is_open()) {
      errno = EBADF;
      return -1;
    }
    // Asio's internal non-blocking calls may leave EAGAIN behind; a deadline and
    // the end of the stream must leave the caller's errno as it was.
    const int savedErrno = errno;
    error_code ec;
    std::size_t got = 0;
    // An untimed receive blocks in one Asio call. A timed receive races an async receive against
    // the timer, as send does.
    if (receiveTimeout_ == kNoTimeout) {
      got = socket_->receive(asio::buffer(buffer, size), flags, ec);
    } else {
      io_.restart();
      int outstanding = 2;
      auto sock = socket_;
      timer_.expires_after(std::chrono::milliseconds(receiveTimeout_));
      timer_.async_wait([&outstanding, sock](const error_code& e) {
        --outstanding;
        error_code ignored;
        if (e != asio::error::operation_aborted) sock->cancel(ignored);
      });
      socket_->async_receive(asio::buffer(buffer, size), flags,
                             [&](const error_code& e, std::size_t n) {
                               --outstanding;
                               ec = e;
                               got = n;
                               timer_.cancel();
                             });
      runUntil(io_, outstanding);
      // A deadline gives 0 with the caller's errno restored.
      if (ec == asio::error::operation_aborted) {
        errno = savedErrno;
        return 0;
      }
    }
    // A closed peer gives -1 with errno unchanged, which keeps it apart from errors, which set
    // errno.
    if (ec == asio::error::eof) {
      errno = savedErrno;
      return -1;
    }
    if (ec) return fail(ec);
    // A zero-length request reads nothing; only a closed peer ends the stream.
    return static_cast<long>(got);
  }, -1L);
}

// Shuts down both directions without closing the descriptor. Errors are ignored.
void ClientSocket::shutdown() {
  if (!socket_) return;
  error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_both, ignored);
}

int ClientSocket::close() {
  if (!socket_) return 0;
  // socket_ is emptied before closing, so the object counts as closed even when close reports an
  // error.
  auto sock = std::move(socket_);
  socket_.reset();
  if (!sock->is_open()) return 0;
  error_code ec;
  // Asio deregisters the descriptor and retries in blocking mode on
  // EWOULDBLOCK.
  sock->close(ec);
  return ec ? fail(ec) : 0;
}

bool ClientSocket::isReadReady(unsigned timeoutMs) {
  return guarded([&]() -> bool {
    if (!socket_ || !socket_->is_open()) {
      errno = EBADF;
      return false;
    }
    error_code ec;
    if (timeoutMs == kNoTimeout) {
      // Without a limit this waits for readability in one blocking call. The data is not consumed.
      socket_->wait(tcp::socket::wait_read, ec);
      if (ec) return fail(ec), false;
      return true;
    }
    if (timeoutMs == 0) {
      pollfd pfd{socket_->native_handle(), POLLIN, 0};
      int rc;
      // A zero timeout polls once and repeats only on EINTR. Nothing readable gives false with
      // ECANCELED; a poll error leaves poll's errno.
      do rc = ::poll(&pfd, 1, 0);
      while (rc < 0 && errno == EINTR);
      if (rc > 0) return true;
      if (rc == 0) errno = ECANCELED;
      return false;
    }
    io_.restart();
    int outstanding = 2;
    auto sock = socket_;
    timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    timer_.async_wait([&outstanding, sock](const error_code& e) {
      --outstanding;
      error_code ignored;
      if (e != asio::error::operation_aborted) sock->cancel(ignored);
    });
    // The timer cancels this wait when it expires, which fail turns into ECANCELED.
    socket_->async_wait(tcp::socket::wait_read, [&](const error_code& e) {
      --outstanding;
      ec = e;
      timer_.cancel();
    });
    runUntil(io_, outstanding);
    if (ec) return fail(ec), false;
    return true;
  }, false);
}

namespace {
template <class Option>
void setOpt(const std::shared_ptr<tcp::socket>& s, const Option& opt) {
  // The setters are silent: with no socket, or when set_option fails, nothing happens and nothing
  // is reported.
  if (!s) return;
  error_code ignored;
  s->set_option(opt, ignored);
}
template <class Option>
bool getBoolOpt(const std::shared_ptr<tcp::socket>& s) {
  if (!s) return false;
  Option opt;
  error_code ec;
  s->get_option(opt, ec);
  // A failed query reads as false, the same as an option that is off.
  return !ec && opt.value();
}
}  // namespace

void ClientSocket::setKeepAlive(bool on) { setOpt(socket_, asio::socket_base::keep_alive(on)); }
bool ClientSocket::getKeepAlive() { return getBoolOpt<asio::socket_base::keep_alive>(socket_); }
void ClientSocket::setTcpNoDelay(bool on) { setOpt(socket_, tcp::no_delay(on)); }
bool ClientSocket::getTcpNoDelay() { return getBoolOpt<tcp::no_delay>(socket_); }
void ClientSocket::sendBufferSize(int bytes) {
  setOpt(socket_, asio::socket_base::send_buffer_size(bytes));
}
void ClientSocket::receiveBufferSize(int bytes) {
  setOpt(socket_, asio::socket_base::receive_buffer_size(bytes));
}

SocketEndpoint ClientSocket::getLocalEndpoint() {
  if (!socket_) {
    errno = EBADF;
    return SocketEndpoint();
  }
  error_code ec;
  auto ep = socket_->local_endpoint(ec);
  if (ec) return fail(ec), SocketEndpoint();
  return SocketEndpoint(ep);
}

SocketEndpoint ClientSocket::getRemoteEndpoint() {
  if (!socket_) {
    errno = EBADF;
    return SocketEndpoint();
  }
  error_code ec;
  auto ep = socket_->remote_endpoint(ec);
  if (ec) return fail(ec), SocketEndpoint();
  return SocketEndpoint(ep);
}

// ------------------------------------------------------------------ server

ServerSocket::ServerSocket() : acceptor_(io_), timer_(io_) {}

ServerSocket::~ServerSocket() {
  close();
  io_.stop();
}

// Rebinding closes a previous acceptor first. If any step after open fails, the acceptor is closed
// again.
int ServerSocket::bindAny() {
  error_code ec;
  if (acceptor_.is_open()) acceptor_.close(ec);
  acceptor_.open(tcp::v6(), ec);
  if (ec) return fail(ec);
  // v6_only(false) lets IPv4 clients arrive as ::ffff:-mapped addresses. Port 0 asks the kernel
  // for a free port, which boundPort reads back.
  acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(tcp::endpoint(tcp::v6(), 0), ec);
  if (ec) {
    // errno is taken before the cleanup close can overwrite it.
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
    // The peer socket is created on the new client's io_, so the accepted connection belongs to
    // the client's context and not the server's.
    auto peer = std::make_shared<tcp::socket>(client->io_);
    error_code ec;
    if (timeoutMs == kNoTimeout) {
      acceptor_.accept(*peer, ec);
    } else {
      io_.restart();
      int outstanding = 2;
      timer_.expires_after(std::chrono::milliseconds(timeoutMs));
      timer_.async_wait([&](const error_code& e) {
        --outstanding;
        error_code ignored;
        // Only a real expiry cancels the pending accept; completion cancels the timer instead.
        if (e != asio::error::operation_aborted) acceptor_.cancel(ignored);
      });
      acceptor_.async_accept(*peer, [&](const error_code& e) {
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
    // The client gets the connection only on success. On failure both the client and the peer are
    // released.
    client->socket_ = std::move(peer);
    return client;
  }, std::shared_ptr<ClientSocket>());
}

int ServerSocket::close() {
  if (!acceptor_.is_open()) return 0;
  error_code ec;
  acceptor_.close(ec);
  return ec ? fail(ec) : 0;
}

// Returns -1 with errno when the acceptor is not bound; otherwise the port, such as the one the
// kernel chose after bindAny.
int ServerSocket::boundPort() {
  error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (ec) return fail(ec);
  return ep.port();
}

}  // namespace qv::net
