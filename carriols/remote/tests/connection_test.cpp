// The connection manager's pieces that need no server: how servers are told
// apart, and the service locator's name encoding; and the socket classes
// over loopback.
#include "RemoteCarriol.h"
#include "RemoteSockStream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using remotelink::CQvServiceLocator;
using remotelink::tServerKey;

TEST(ServerKey, HostsThatDoNotResolveAreKeptApartByTheirText) {
    // Both fail to resolve: with the address alone they would share a key,
    // and a request to one could reuse the other's connection.
    const tServerKey a = tServerKey::of("remote-a.invalid", 3537);
    const tServerKey b = tServerKey::of("remote-b.invalid", 3537);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, tServerKey::of("remote-a.invalid", 3537));
    EXPECT_NE(a, tServerKey::of("remote-a.invalid", 3538));
    // Resolved hosts are one server whatever their text.
    EXPECT_EQ(tServerKey::of("127.0.0.1", 3537), tServerKey::of("localhost", 3537));
}

TEST(ServiceLocator, ServiceNamesArePercentEncoded) {
    EXPECT_EQ(CQvServiceLocator::MangleName("a b/C::0-9"), "a%20b%2FC%3A%3A0%2D9");
    EXPECT_EQ(CQvServiceLocator::MangleName("\xff"), "%FF");
}

using remotelink::sockbuf;
using remotelink::sockinetaddr;
using remotelink::sockinetbuf;
using remotelink::tGatheredSendData;

constexpr unsigned long kLoopback = 0x7F000001;

// A listening socket on loopback and a client connected to it, accepted.
struct Pair {
    Pair() {
        EXPECT_EQ(listener.bind(kLoopback, 0), 0);
        EXPECT_EQ(listener.listen(4), 0);
        port = listener.localport();
        EXPECT_EQ(client.connect("127.0.0.1", port, 2000), 0);
        sockinetaddr peer;
        server = listener.accept(peer);
        peerPort = peer.getport();
    }
    sockinetbuf listener{sockbuf::sock_stream, 0};
    sockinetbuf client{sockbuf::sock_stream, 0};
    sockbuf server{-1};
    int port = 0, peerPort = 0;
};

TEST(SockStream, AcceptedConnectionKnowsBothEnds) {
    Pair p;
    ASSERT_GE(p.server.descriptor(), 0);
    EXPECT_GT(p.port, 0);
    EXPECT_EQ(p.client.peerport(), p.port);
    EXPECT_EQ(p.peerPort, p.client.localport());
    EXPECT_EQ(ntohl(p.client.peeraddr().sin_addr.s_addr), kLoopback);
    EXPECT_EQ(ntohl(p.client.localaddr().sin_addr.s_addr), kLoopback);
    EXPECT_EQ(p.client.peerhost(), "localhost");
    // A socket that neither listens nor is connected.
    sockinetbuf idle(sockbuf::sock_stream, 0);
    EXPECT_EQ(idle.accept().descriptor(), -1);
    EXPECT_EQ(idle.peerport(), -1);
    EXPECT_EQ(idle.peerhost(), "");
    EXPECT_EQ(idle.peeraddr().sin_addr.s_addr, 0u);
    // The other connect forms, to a port nobody listens on after the pair's.
    sockinetbuf late(sockbuf::sock_stream, 0);
    p.listener.close();
    EXPECT_NE(late.connect(kLoopback, p.port, 2000), 0);
}

TEST(SockStream, SendAndReceiveFamily) {
    Pair p;
    sockinetbuf& c = p.client;
    sockbuf& s = p.server;
    EXPECT_EQ(s.is_readready(0, 0), 0);
    EXPECT_EQ(c.is_writeready(0, 0), 1);
    EXPECT_EQ(c.is_exceptionpending(0, 0), 0);

    static const char head[] = "ab", tail[] = "cde";
    tGatheredSendData parts[] = {{2, head}, {3, tail}};
    EXPECT_EQ(c.send(parts, 2), 5);
    EXPECT_EQ(c.write("f", 1), 1);
    EXPECT_EQ(c.sys_write("g", 1), 1);
    char one[] = "h", two[] = "ij";
    iovec iov[] = {{one, 1}, {two, 2}};
    msghdr out{};
    out.msg_iov = iov;
    out.msg_iovlen = 2;
    EXPECT_EQ(c.sendmsg(&out), 3);
    EXPECT_EQ(c.flush_output(), 0);
    EXPECT_EQ(c.sync(), 0);

    ASSERT_EQ(s.is_readready(5, 0), 1);
    std::string got;
    char buf[16];
    s.recvtimeout(5);
    while (got.size() < 10) {
        const int n = got.size() < 4 ? s.sys_read(buf, 4) : s.read(buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "abcdefghij");

    // A message record in, urgent data flagged.
    EXPECT_EQ(c.send("xyz", 3, 0), 3);
    char in[8] = {};
    iovec iin{in, sizeof in};
    msghdr rec{};
    rec.msg_iov = &iin;
    rec.msg_iovlen = 1;
    EXPECT_EQ(s.recvmsg(&rec), 3);
    EXPECT_STREQ(in, "xyz");
    EXPECT_EQ(c.send("!", 1, MSG_OOB), 1);
    EXPECT_EQ(s.is_exceptionpending(5, 0), 1);

    // Nothing waiting: the time-out answers 0; at end of stream -1.
    s.recvtimeout(0, 0);
    char oob;
    ::recv(s.descriptor(), &oob, 1, MSG_OOB);
    EXPECT_EQ(s.recv(buf, sizeof buf), 0);
    c.shutdown(sockbuf::shut_write);
    EXPECT_EQ(s.is_readready(5, 0), 1);
    EXPECT_EQ(s.recv(buf, sizeof buf), -1);
}

TEST(SockStream, DatagramsCarryTheSendersAddress) {
    sockinetbuf a(sockbuf::sock_dgram, 0), b(sockbuf::sock_dgram, 0);
    ASSERT_EQ(a.bind("127.0.0.1", 0), 0);
    ASSERT_EQ(b.bind(kLoopback, 0), 0);
    EXPECT_EQ(a.gettype(), SOCK_DGRAM);
    sockinetaddr to(kLoopback, a.localport());
    EXPECT_EQ(b.sendto(to, "ping", 4), 4);
    sockinetaddr from;
    char buf[8] = {};
    a.recvtimeout(5);
    EXPECT_EQ(a.recvfrom(from, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(from.getport(), b.localport());
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), kLoopback);
}

TEST(SockStream, OptionsReadBackAndReturnTheOldValue) {
    sockinetbuf s(sockbuf::sock_stream, 0);
    EXPECT_EQ(s.gettype(), SOCK_STREAM);
    EXPECT_EQ(s.clearerror(), 0);
    // Boolean options: the old value, then the new one.
    using Flag = int (sockbuf::*)(int) const;
    for (Flag f :
         {&sockbuf::reuseaddr, &sockbuf::keepalive, &sockbuf::dontroute, &sockbuf::broadcast, &sockbuf::oobinline}) {
        EXPECT_EQ((s.*f)(1), 0);
        EXPECT_EQ((s.*f)(-1), 1);
        EXPECT_EQ((s.*f)(0), 1);
        EXPECT_EQ((s.*f)(-1), 0);
    }
    EXPECT_EQ(s.debug(-1), 0);  // setting it needs privileges; reading does not
    const int sndbuf = s.sendbufsz(-1);
    EXPECT_GT(sndbuf, 0);
    EXPECT_EQ(s.sendbufsz(8192), sndbuf);
    EXPECT_GE(s.sendbufsz(-1), 8192);
    EXPECT_GT(s.recvbufsz(-1), 0);
    // Linger: off (-1), on for 5 s, off again keeping the time.
    EXPECT_EQ(s.linger(5), -1);
    EXPECT_EQ(s.linger(-1), 5);
    EXPECT_EQ(s.linger(0), 5);
    EXPECT_EQ(s.linger(-1), -1);
    int v = 1;
    EXPECT_TRUE(s.setopt(sockbuf::so_keepalive, &v, sizeof v));
    v = 0;
    EXPECT_EQ(s.getopt(sockbuf::so_keepalive, &v, sizeof v), static_cast<int>(sizeof v));
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(s.setopt(static_cast<sockbuf::option>(-5), &v, sizeof v));
    EXPECT_EQ(s.getopt(static_cast<sockbuf::option>(-5), &v, sizeof v), -1);
    // A closed socket answers the failure values.
    s.close();
    EXPECT_EQ(s.reuseaddr(-1), 0);
    EXPECT_EQ(s.clearerror(), 0);
    EXPECT_EQ(s.gettype(), -1);
    // open gives the object a new socket.
    EXPECT_EQ(s.open(sockbuf::sock_dgram, 0), &s);
    EXPECT_EQ(s.gettype(), SOCK_DGRAM);
    sockbuf plain(-1);
    EXPECT_EQ(plain.open(sockbuf::sock_stream, 0), nullptr);
}

TEST(SockStream, CopiesShareOneDescriptor) {
    sockinetbuf a(sockbuf::sock_stream, 0);
    const int fd = a.descriptor();
    ASSERT_GE(fd, 0);
    {
        sockbuf b(a);
        sockinetbuf c(sockbuf::sock_dgram, 0);
        c = b;
        EXPECT_EQ(c.descriptor(), fd);
    }
    // The copies are gone; the descriptor is still open for the first holder.
    EXPECT_EQ(a.gettype(), SOCK_STREAM);
    sockbuf d(a);
    EXPECT_EQ(d.close(), nullptr);
    EXPECT_EQ(a.descriptor(), -1);  // closed for every holder
    EXPECT_EQ(a.close(), nullptr);
}

TEST(SockStream, BindUntilSuccessSkipsPortsInUse) {
    sockinetbuf taken(sockbuf::sock_stream, 0);
    ASSERT_EQ(taken.bind(0UL, 0), 0);
    const int port = taken.localport();
    ASSERT_EQ(taken.listen(1), 0);
    sockinetbuf next(sockbuf::sock_stream, 0);
    EXPECT_EQ(next.bind_until_success(port), 0);
    EXPECT_GT(next.localport(), port);
    // Any error other than "in use" ends the search at once.
    EXPECT_EQ(next.bind_until_success(port), EINVAL);
}

TEST(SockStream, AddressesByServiceNameAndHostName) {
    sockinetaddr web("127.0.0.1", "http", "tcp");
    EXPECT_TRUE(web.valid);
    EXPECT_EQ(web.getport(), 80);
    EXPECT_EQ(ntohl(web.sin_addr.s_addr), kLoopback);
    sockinetaddr numbered(kLoopback, "no-such-service", "tcp");
    EXPECT_FALSE(numbered.valid);
    EXPECT_EQ(numbered.getport(), 0);
    // A failed lookup leaves the other part as it was.
    EXPECT_FALSE(web.setport("no-such-service", "tcp"));
    EXPECT_EQ(web.getport(), 80);
    EXPECT_TRUE(web.setport("https", nullptr));
    EXPECT_EQ(web.getport(), 443);
    EXPECT_FALSE(web.setaddr("no-such-host.invalid"));
    EXPECT_EQ(ntohl(web.sin_addr.s_addr), kLoopback);
    sockinetaddr bad("no-such-host.invalid", 25);
    EXPECT_FALSE(bad.valid);
    EXPECT_EQ(bad.getport(), 25);
    sockinetaddr copy(web);
    EXPECT_EQ(copy.family(), AF_INET);
    EXPECT_EQ(copy.getport(), 443);
    EXPECT_TRUE(copy.valid);
    EXPECT_EQ(sockinetaddr(kLoopback, 1).gethostname(), "localhost");
    char own[64] = {};
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    EXPECT_EQ(sockinetaddr().gethostname(), own);
    // Binding by service name on loopback (whether or not the lookup worked).
    sockinetbuf s(sockbuf::sock_stream, 0);
    EXPECT_EQ(s.bind("127.0.0.1", "no-such-service", "tcp"), 0);
    EXPECT_EQ(ntohl(s.localaddr().sin_addr.s_addr), kLoopback);
}

}  // namespace
