#include "qv/shared/net/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qv::net::ClientSocket;
using qv::net::kNoTimeout;
using qv::net::ServerSocket;
using qv::net::SocketEndpoint;
using qv::net::tGatheredSendData;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A plain listening socket on one address family only, to build peers the
// wrapper itself cannot (single-stack, tiny backlog).
struct RawListener {
  int fd = -1;
  unsigned short port = 0;
  RawListener(int family, const char* addr, int backlog) {
    fd = ::socket(family, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      ::inet_pton(AF_INET, addr, &sin->sin_addr);
      len = sizeof *sin;
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, addr, &sin6->sin6_addr);
      len = sizeof *sin6;
    }
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len)) << std::strerror(errno);
    EXPECT_EQ(0, ::listen(fd, backlog));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~RawListener() { ::close(fd); }
};

// A port nothing listens on: bound, then closed.
unsigned short closedPort() {
  RawListener l(AF_INET, "127.0.0.1", 1);
  return l.port;
}

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, server.bindAny());
    ASSERT_EQ(0, server.listen(8));
    port = static_cast<unsigned short>(server.boundPort());
    ASSERT_GT(port, 0);
  }
  // Connects a client to the server from the given address and accepts it.
  void connectPair(const char* host = "127.0.0.1") {
    client = std::make_shared<ClientSocket>();
    ASSERT_EQ(0, client->connect(host, port, 2000)) << std::strerror(errno);
    peer = server.accept(2000);
    ASSERT_TRUE(peer) << std::strerror(errno);
  }
  ServerSocket server;
  unsigned short port = 0;
  std::shared_ptr<ClientSocket> client;
  std::shared_ptr<ClientSocket> peer;
};

TEST_F(SocketPair, DualStackAcceptReportsClientAddress) {
  struct Case {
    const char* host;
    std::uint32_t ipv4;
    const char* text;
  };
  for (const Case& c : {Case{"127.0.0.1", 0x7F000001u, "::ffff:127.0.0.1"},
                        Case{"::1", 0u, "::1"}}) {
    SCOPED_TRACE(c.host);
    connectPair(c.host);
    SocketEndpoint remote = peer->getRemoteEndpoint();
    EXPECT_EQ(c.ipv4, remote.getIpv4Address());
    EXPECT_EQ(c.text, remote.getAddress());
    EXPECT_EQ(c.ipv4, client->getLocalEndpoint().getIpv4Address());
  }
}

TEST(SocketEndpointTest, Ipv4OfMappedAndPlainAddresses) {
  namespace ip = boost::asio::ip;
  struct Case {
    const char* addr;
    std::uint32_t ipv4;
  };
  for (const Case& c : {Case{"::1", 0}, Case{"::ffff:10.0.0.1", 0x0A000001u},
                        Case{"192.168.1.2", 0xC0A80102u}, Case{"fe80::1", 0}}) {
    SocketEndpoint ep(ip::tcp::endpoint(ip::make_address(c.addr), 80));
    EXPECT_EQ(c.ipv4, ep.getIpv4Address()) << c.addr;
    EXPECT_EQ(c.addr, ep.getAddress());
  }
  EXPECT_FALSE(SocketEndpoint::localHostName().empty());
}

TEST_F(SocketPair, AcceptTimesOutWithEcanceled) {
  const auto t0 = Clock::now();
  errno = 0;
  EXPECT_EQ(nullptr, server.accept(50));
  EXPECT_EQ(ECANCELED, errno);
  EXPECT_GE(msSince(t0), 45);
}

TEST_F(SocketPair, GatheredSendArrivesInOrderAndStopsAt64Elements) {
  connectPair();
  std::string expected;
  std::vector<std::string> parts;
  for (int i = 0; i < 65; ++i) parts.push_back(std::string(1, static_cast<char>('A' + i % 26)) + "-");
  std::vector<tGatheredSendData> elems;
  for (const auto& p : parts) elems.push_back({p.size(), p.data()});
  for (int i = 0; i < 64; ++i) expected += parts[i];

  for (unsigned timeout : {kNoTimeout, 1000u}) {
    SCOPED_TRACE(timeout);
    client->sendTimeout(timeout);
    EXPECT_EQ(static_cast<long>(expected.size()), client->send(elems.data(), elems.size(), 0));
    std::string got;
    peer->receiveTimeout(1000);
    char buf[512];
    while (got.size() < expected.size()) {
      long n = peer->receive(buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(expected, got);
    EXPECT_FALSE(peer->isReadReady(0));  // the 65th element never went out
  }
  // Nothing to send or receive is done at once, whatever the timeouts.
  const tGatheredSendData empty[2] = {{0, nullptr}, {0, nullptr}};
  EXPECT_EQ(0, client->send(empty, 2, 0));
  EXPECT_EQ(0, client->send(nullptr, 3, 0));
  EXPECT_EQ(0, client->send(elems.data(), 0, 0));
  peer->receiveTimeout(kNoTimeout);
  char none[1];
  EXPECT_EQ(0, peer->receive(none, 0, 0));
}

// Without a limit a send is one blocking call: a buffer many times the socket
// buffers goes out whole, also on a socket that connect made.
// A send larger than the send buffer moves every byte to a peer that keeps
// reading, with or without a time limit (a timed send waits for room).
TEST_F(SocketPair, SendMovesEverythingToAReadingPeer) {
  for (const unsigned timeout : {kNoTimeout, 5000u}) {
    SCOPED_TRACE(timeout);
    connectPair();
    client->sendBufferSize(4096);
    client->sendTimeout(timeout);
    std::vector<char> big(4 << 20, 'b');
    std::size_t got = 0;
    std::thread reader([&] {
      char buf[65536];
      peer->receiveTimeout(5000);
      for (long n; got < big.size() && (n = peer->receive(buf, sizeof buf, 0)) > 0;)
        got += static_cast<std::size_t>(n);
    });
    tGatheredSendData d[2] = {{big.size() / 3, big.data()},
                              {big.size() - big.size() / 3, big.data() + big.size() / 3}};
    EXPECT_EQ(static_cast<long>(big.size()), client->send(d, 2, 0));
    reader.join();
    EXPECT_EQ(big.size(), got);
  }
}

// A timed send whose peer stops reading part way reports what went out.
TEST_F(SocketPair, TimedSendReportsThePartSentBeforeTheDeadline) {
  connectPair();
  client->sendBufferSize(4096);
  peer->receiveBufferSize(4096);
  client->sendTimeout(200);
  std::vector<char> big(8 << 20, 'p');
  tGatheredSendData d{big.size(), big.data()};
  errno = 0;
  const long n = client->send(&d, 1, 0);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<long>(big.size()));
  EXPECT_EQ(ECANCELED, errno);
}

// Signals that interrupt a wait neither end it early nor stretch it: the call
// waits on for the time left and completes when its peer acts.
TEST_F(SocketPair, WaitsRideOutSignals) {
  connectPair();
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: every blocked call sees EINTR
  // Left installed: a signal still on its way must not end the process.
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &sa, nullptr));
  const pthread_t self = ::pthread_self();
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    while (!stop) {
      ::pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  char buf[16];
  const char msg[] = "late";
  const tGatheredSendData d{4, msg};
  auto sendLater = [&] {
    return std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      client->send(&d, 1, 0);
    });
  };

  for (unsigned timeout : {2000u, kNoTimeout}) {
    SCOPED_TRACE(timeout);
    peer->receiveTimeout(timeout);
    std::thread t = sendLater();
    errno = 4242;
    EXPECT_EQ(4, peer->receive(buf, sizeof buf, 0));
    EXPECT_EQ(4242, errno);
    t.join();
    t = sendLater();
    EXPECT_TRUE(peer->isReadReady(timeout));
    EXPECT_EQ(4, peer->receive(buf, sizeof buf, 0));
    t.join();
  }

  peer->receiveTimeout(150);
  errno = 4242;
  auto t0 = Clock::now();
  EXPECT_EQ(0, peer->receive(buf, sizeof buf, 0));
  EXPECT_EQ(4242, errno);
  long ms = msSince(t0);
  EXPECT_GE(ms, 145);
  EXPECT_LT(ms, 1500);
  t0 = Clock::now();
  EXPECT_FALSE(peer->isReadReady(150));
  EXPECT_EQ(ECANCELED, errno);
  ms = msSince(t0);
  EXPECT_GE(ms, 145);
  EXPECT_LT(ms, 1500);

  stop = true;
  storm.join();
}

TEST_F(SocketPair, ReceiveTimeoutGivesZeroAndEndOfStreamMinusOneWithErrnoUntouched) {
  connectPair();
  char buf[16];
  peer->receiveTimeout(100);
  errno = 4242;
  const auto t0 = Clock::now();
  EXPECT_EQ(0, peer->receive(buf, sizeof buf, 0));
  EXPECT_GE(msSince(t0), 95);
  EXPECT_EQ(4242, errno);

  EXPECT_FALSE(peer->isReadReady(50));
  EXPECT_EQ(ECANCELED, errno);
  EXPECT_FALSE(peer->isReadReady(0));
  EXPECT_EQ(ECANCELED, errno);

  const char msg[] = "hi";
  tGatheredSendData d{2, msg};
  ASSERT_EQ(2, client->send(&d, 1, 0));
  EXPECT_TRUE(peer->isReadReady(1000));
  EXPECT_EQ(2, peer->receive(buf, sizeof buf, 0));

  client->shutdown();
  client->close();
  EXPECT_TRUE(peer->isReadReady(kNoTimeout));
  EXPECT_TRUE(peer->isReadReady(0));
  for (unsigned timeout : {100u, kNoTimeout}) {
    peer->receiveTimeout(timeout);
    errno = 4242;
    EXPECT_EQ(-1, peer->receive(buf, sizeof buf, 0)) << timeout;
    EXPECT_EQ(4242, errno);
  }
}

TEST_F(SocketPair, SendTimeoutOnStalledPeerAndNoSigpipeOnClosedPeer) {
  connectPair();
  client->sendBufferSize(4096);
  peer->receiveBufferSize(4096);
  client->sendTimeout(100);
  std::vector<char> chunk(65536, 'x');
  tGatheredSendData d{chunk.size(), chunk.data()};
  long n = 0;
  int rounds = 0;
  errno = 0;
  // The peer never reads: the buffers fill and a send runs into its deadline.
  while ((n = client->send(&d, 1, 0)) > 0 && rounds < 1000) ++rounds;
  EXPECT_EQ(0, n);
  EXPECT_EQ(ECANCELED, errno);

  peer->close();
  client->sendTimeout(kNoTimeout);
  // Sending into a closed connection fails with an error, never SIGPIPE.
  long r = 0;
  for (int i = 0; i < 50 && r >= 0; ++i) r = client->send(&d, 1, 0);
  EXPECT_EQ(-1, r);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
}

TEST_F(SocketPair, OptionsAndClosedSocket) {
  connectPair();
  client->setTcpNoDelay(true);
  EXPECT_TRUE(client->getTcpNoDelay());
  client->setTcpNoDelay(false);
  EXPECT_FALSE(client->getTcpNoDelay());
  client->setKeepAlive(true);
  EXPECT_TRUE(client->getKeepAlive());
  EXPECT_EQ(port, client->getRemoteEndpoint().endpoint().port());

  EXPECT_EQ(0, client->close());
  EXPECT_EQ(0, client->close());
  EXPECT_FALSE(client->getKeepAlive());
  errno = 0;
  SocketEndpoint ep = client->getLocalEndpoint();
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ("0.0.0.0", ep.getAddress());
  char buf[4];
  EXPECT_EQ(-1, client->receive(buf, sizeof buf, 0));
  EXPECT_EQ(EBADF, errno);
}

TEST(ClientSocketConnect, RefusedAndUnresolvable) {
  const unsigned short port = closedPort();
  for (unsigned timeout : {kNoTimeout, 1000u}) {
    ClientSocket c;
    errno = 0;
    EXPECT_EQ(-1, c.connect("127.0.0.1", port, timeout));
    EXPECT_EQ(ECONNREFUSED, errno) << timeout;
    errno = 0;
    EXPECT_EQ(-1, c.connect("no-such-host.invalid", port, timeout));
    EXPECT_NE(0, errno);
    c.getRemoteEndpoint();  // a failed connect leaves the object closed
    EXPECT_EQ(EBADF, errno);
  }
}

TEST(ClientSocketConnect, DeadlineWhileSynsAreDroppedGivesEcanceled) {
  // With its accept queue full, a listener drops further SYNs: connects to
  // it hang until their deadline.
  RawListener l(AF_INET, "127.0.0.1", 0);
  std::vector<std::unique_ptr<ClientSocket>> fillers;
  int ret = 0;
  long elapsed = 0;
  for (int i = 0; i < 8 && ret == 0; ++i) {
    auto c = std::make_unique<ClientSocket>();
    const auto t0 = Clock::now();
    ret = c->connect("127.0.0.1", l.port, 200);
    elapsed = msSince(t0);
    fillers.push_back(std::move(c));
  }
  ASSERT_EQ(-1, ret);
  EXPECT_EQ(ECANCELED, errno);
  EXPECT_GE(elapsed, 190);
  EXPECT_LT(elapsed, 1500);
  // The object is closed and reusable after the failure.
  ServerSocket s;
  ASSERT_EQ(0, s.bindAny());
  ASSERT_EQ(0, s.listen(1));
  EXPECT_EQ(0, fillers.back()->connect("127.0.0.1", static_cast<unsigned short>(s.boundPort()), 1000));
}

// A name with an IPv6 and an IPv4 address, and a listener on only one of
// them: the connect must reach it whichever address the resolver lists first.
// The name is laid into /etc/hosts of a private mount namespace in a child.
TEST(ClientSocketConnect, NameWithTwoAddressesReachesTheOneThatAccepts) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int rc = 10;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(77);
    char path[] = "/tmp/hostsXXXXXX";
    int fd = ::mkstemp(path);
    const char hosts[] = "::1 dualhost\n127.0.0.1 dualhost\n";
    if (fd < 0 || ::write(fd, hosts, sizeof hosts - 1) < 0 ||
        ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    struct Case {
      int family;
      const char* addr;
    };
    rc = 0;
    for (const Case& c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1"}}) {
      RawListener l(c.family, c.addr, 4);
      for (unsigned timeout : {kNoTimeout, 2000u}) {
        ClientSocket client;
        if (client.connect("dualhost", l.port, timeout) != 0) rc |= 1;
        else if (client.getRemoteEndpoint().getAddress() != c.addr) rc |= 2;
      }
    }
    ClientSocket refused;
    if (refused.connect("dualhost", closedPort(), 2000) != -1 || errno != ECONNREFUSED) rc |= 4;
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: not connected, 2: wrong peer, 4: not refused";
}

}  // namespace
