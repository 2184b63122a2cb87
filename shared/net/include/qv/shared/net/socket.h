// Blocking TCP sockets with per-operation timeouts.
//
// A client socket is a plain descriptor: send, receive and the readiness wait
// are system calls that wait on the monotonic clock only when they would
// block; a timed receive waits under the kernel's receive timer. A numeric
// address is connected with one non-blocking connect; only a host name starts
// Boost.Asio (its resolver, then connects to every address at once) on the
// calling thread. A server socket owns an Asio I/O service for its timed
// accept. Nothing runs in the background between calls. One object is used by
// one thread at a time, except that shutdown() may come from another thread
// to end a blocked call. Nothing throws: failures give -1, false or null with
// the system error number in errno. A deadline that cuts an operation short
// shows as ECANCELED. Timeouts are milliseconds; kNoTimeout waits without
// limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qv::net {

constexpr unsigned kNoTimeout = 0xFFFFFFFFu;

// At most this many elements of a gathered send go out in one call.
constexpr std::size_t kMaxGatheredElements = 64;

struct tGatheredSendData {
  std::size_t length;
  const void* data;
};

class EndpointInterface {
 public:
  virtual std::uint32_t getIpv4Address() const = 0;
  virtual std::string getAddress() const = 0;
  virtual ~EndpointInterface() = default;
};

class SocketEndpoint : public EndpointInterface {
 public:
  SocketEndpoint() = default;  // 0.0.0.0, port 0
  explicit SocketEndpoint(const boost::asio::ip::tcp::endpoint& ep) : ep_(ep) {}

  // The local host name; empty on failure (errno kept).
  static std::string localHostName();

  // Host byte order; an IPv6 endpoint gives its address only when it is
  // IPv4-mapped (::ffff:a.b.c.d), else 0.
  std::uint32_t getIpv4Address() const override;
  // Dotted IPv4 or standard IPv6 text; empty with errno on failure.
  std::string getAddress() const override;
  ~SocketEndpoint() override = default;

  const boost::asio::ip::tcp::endpoint& endpoint() const { return ep_; }

 private:
  boost::asio::ip::tcp::endpoint ep_{boost::asio::ip::tcp::v4(), 0};
};

class ClientSocketInterface {
 public:
  virtual ~ClientSocketInterface() = default;
  virtual int connect(const std::string& host, unsigned short port, unsigned timeoutMs) = 0;
  virtual long send(const tGatheredSendData* data, std::size_t count, int flags) = 0;
  virtual long receive(void* buffer, std::size_t size, int flags) = 0;
  virtual void shutdown() = 0;
  virtual int close() = 0;
  virtual bool isReadReady(unsigned timeoutMs) = 0;
  virtual void receiveTimeout(unsigned ms) = 0;
  virtual void sendTimeout(unsigned ms) = 0;
  virtual void setKeepAlive(bool on) = 0;
  virtual bool getKeepAlive() = 0;
  virtual void setTcpNoDelay(bool on) = 0;
  virtual bool getTcpNoDelay() = 0;
  virtual void sendBufferSize(int bytes) = 0;
  virtual void receiveBufferSize(int bytes) = 0;
  virtual SocketEndpoint getLocalEndpoint() = 0;
  virtual SocketEndpoint getRemoteEndpoint() = 0;
};

class ClientSocket : public ClientSocketInterface {
 public:
  ClientSocket();
  ~ClientSocket() override;
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // Resolves host (name or address text) and connects to every resolved
  // address at once; the first to succeed wins. The timeout bounds resolving
  // and connecting together. 0, or -1 with errno: ECANCELED when the time ran
  // out, ECONNREFUSED when no address accepted, the resolver's error when the
  // name does not resolve.
  int connect(const std::string& host, unsigned short port, unsigned timeoutMs) override;
  // Sends up to kMaxGatheredElements elements whole: every byte offered, or
  // on the send timeout the bytes sent so far with errno ECANCELED; -1 with
  // errno on errors. Never raises SIGPIPE.
  long send(const tGatheredSendData* data, std::size_t count, int flags) override;
  // One receive: bytes received; 0 when the receive timeout passed (errno not
  // set); -1 with errno untouched when the peer closed; -1 with errno on errors.
  long receive(void* buffer, std::size_t size, int flags) override;
  void shutdown() override;
  int close() override;
  // True when data or the end of the stream can be read within the timeout;
  // false with errno (ECANCELED on timeout). 0 asks without waiting.
  bool isReadReady(unsigned timeoutMs) override;
  void receiveTimeout(unsigned ms) override { receiveTimeout_ = ms; }
  void sendTimeout(unsigned ms) override { sendTimeout_ = ms; }
  void setKeepAlive(bool on) override;
  bool getKeepAlive() override;
  void setTcpNoDelay(bool on) override;
  bool getTcpNoDelay() override;
  void sendBufferSize(int bytes) override;
  void receiveBufferSize(int bytes) override;
  // On failure errno is set and 0.0.0.0 port 0 returned; closed gives EBADF.
  SocketEndpoint getLocalEndpoint() override;
  SocketEndpoint getRemoteEndpoint() override;

 private:
  friend class ServerSocket;

  int fd_ = -1;
  unsigned receiveTimeout_ = kNoTimeout;
  unsigned sendTimeout_ = kNoTimeout;
  // The receive timer (SO_RCVTIMEO) the kernel holds for the descriptor, set
  // again only when a timed receive asks for another limit; kNoTimeout: none.
  unsigned kernelTimeoutMs_ = kNoTimeout;
};

class ServerSocketInterface {
 public:
  virtual ~ServerSocketInterface() = default;
  virtual int bindAny() = 0;
  virtual int listen(int backlog) = 0;
  virtual std::shared_ptr<ClientSocket> accept(unsigned timeoutMs) = 0;
  virtual int close() = 0;
  virtual int boundPort() = 0;
};

class ServerSocket : public ServerSocketInterface {
 public:
  ServerSocket();
  ~ServerSocket() override;
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Dual-stack: IPv6 with IPv4-mapped clients, address reuse, [::] port 0.
  int bindAny() override;
  int listen(int backlog) override;
  // The accepted connection; null with errno on error or timeout (ECANCELED).
  std::shared_ptr<ClientSocket> accept(unsigned timeoutMs) override;
  int close() override;
  int boundPort() override;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer timer_;
};

}  // namespace qv::net
