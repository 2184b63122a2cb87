/*
 * Tests for name lookup, hostent building, local-address checks and the HostInfo adapter cache,
 * run in the sandbox's network namespace. The suite creates a veth pair qv0/qv1 once and gives qv0
 * a fixed MAC. Each test adds documentation-range addresses to qv0 with the ip command and removes
 * them at the end, so the next test starts from the same adapters. Fixture tests run in a fresh
 * temporary directory, where cacheTimeout writes the kelmo.ini that sets HostInfo's rescan
 * interval. The hostent helpers are checked against hand-built addrinfo chains.
 */
#include "qv/foundation/osdep/HostInfo.h"

#include "qv/foundation/String.h"
#include "qv/foundation/osdep/HostLookup.h"
#include "qv/foundation/osdep/OSException.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netdb.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace qv::dsc;
using namespace qv::dsc::osdep;
using namespace std::chrono_literals;

// The sandbox's own network namespace: a veth pair gives adapters with known
// MAC addresses; the addresses come from the documentation ranges and no
// traffic is ever sent (the links stay down).
const char* kMac = "02:00:00:aa:bb:cc";

// Output is discarded and a nonzero exit fails the test. ASSERT_EQ only returns from this helper,
// not from the caller.
void ip(const std::string& args)
{
    std::string cmd = "ip " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::uint32_t nbo(const char* text)
{
    // inet_addr returns network byte order, and 0xFFFFFFFF for bad input, which is also the value
    // the code under test uses for no address.
    return inet_addr(text);
}

WideString W(const char* s)
{
    return WideString(NarrowString(s));
}

std::wstring Std(const WideString& s)
{
    // Builds with the explicit length so the comparison covers the whole string.
    return std::wstring(s.c_str(), s.length());
}

class HostInfoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ip("link add qv0 type veth peer name qv1");
        ip(std::string("link set qv0 address ") + kMac);
    }
    void SetUp() override
    {
        char tmpl[] = "/tmp/hostinfoXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // Working in a new directory means no kelmo.ini is present unless cacheTimeout writes one
        // there.
        ASSERT_EQ(::chdir(tmpl), 0);
    }
    void TearDown() override { ::chdir("/"); }
    static void cacheTimeout(unsigned seconds)
    {
        std::ofstream("kelmo.ini") << "[Shared]\nLocalAdapterCacheTimeoutSeconds=" << seconds << "\n";
    }
};

TEST_F(HostInfoTest, LookupOfNamesAndAddresses)
{
    // FlagIPv4Only limits the results to IPv4.
    HostLookup local("localhost", HostLookup::FlagIPv4Only);
    Vector<IPAddress> all;
    local.getAllIPAddresses(all);
    ASSERT_GT(all.size(), 0u);
    for (const IPAddress& a : all)
        EXPECT_EQ(a.family(), IPAddress::FamilyIPv4);
    EXPECT_EQ(local.getFirstIPv4AddressNBO(), nbo("127.0.0.1"));
    EXPECT_EQ(local.getFirstIPAddressPreferIPv4().family(), IPAddress::FamilyIPv4);
    const hostent* e = local.getHostEntry();
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->h_addr_list[0], nullptr);
    EXPECT_EQ(std::memcmp(e->h_addr_list[0], "\x7f\x00\x00\x01", 4), 0);
    // getHostEntry caches its result, so repeated calls return the same pointer.
    EXPECT_EQ(local.getHostEntry(), e);

    std::size_t n = 0;
    // The address iterators yield exactly the same addresses as getAllIPAddresses.
    for (auto it = local.addressesBegin(); it != local.addressesEnd(); ++it, ++n)
        EXPECT_TRUE(it->isLoopback());
    EXPECT_EQ(n, all.size());

    // Only IPv6 results: no IPv4 value, an empty host entry.
    HostLookup six(WideString(L"::1"), HostLookup::FlagCanonicalName);
    // With only IPv6 results there is no IPv4 value, so 0xFFFFFFFF is returned. PreferIPv4 falls
    // back to the IPv6 address.
    EXPECT_EQ(six.getFirstIPv4AddressNBO(), 0xFFFFFFFFu);
    EXPECT_EQ(six.getFirstIPAddressPreferIPv4(), IPAddress("::1"));
    EXPECT_EQ(six.getFirstIPAddress(), IPAddress("::1"));
    // The entry is still non-null, with an empty name and empty alias and address lists.
    const hostent* e6 = six.getHostEntry();
    EXPECT_STREQ(e6->h_name, "");
    EXPECT_EQ(e6->h_addr_list[0], nullptr);
    EXPECT_EQ(e6->h_aliases[0], nullptr);
    EXPECT_EQ(Std(*six.hostnamesEnd()), L"");

    EXPECT_THROW(HostLookup("no-such-host.invalid"), NotResolvedException);
    // An IPv6 literal with FlagIPv4Only resolves to nothing and throws.
    EXPECT_THROW(HostLookup("::1", HostLookup::FlagIPv4Only), NotResolvedException);
}

TEST(Hostent, MakeCopyAndFree)
{
    sockaddr_in v4a{}, v4b{};
    sockaddr_in6 v6{};
    v4a.sin_family = v4b.sin_family = AF_INET;
    v4a.sin_addr.s_addr = nbo("192.0.2.1");
    v4b.sin_addr.s_addr = nbo("192.0.2.2");
    v6.sin6_family = AF_INET6;
    char six[] = "six", four[] = "four";
    // The chain is a -> b -> c. The first canonical name becomes h_name and later ones become
    // aliases. Only IPv4 entries whose ai_addrlen covers a sockaddr_in give addresses, so v6 and c
    // add none.
    addrinfo c{}, b{}, a{};
    a.ai_addr = reinterpret_cast<sockaddr*>(&v6);
    a.ai_addrlen = sizeof v6;
    a.ai_canonname = six;
    a.ai_next = &b;
    b.ai_addr = reinterpret_cast<sockaddr*>(&v4a);
    b.ai_addrlen = sizeof v4a;
    b.ai_canonname = four;
    b.ai_next = &c;
    c.ai_addr = reinterpret_cast<sockaddr*>(&v4b);
    c.ai_addrlen = 8; // too short for an address: skipped

    hostent* e = MakeHostent(&a);
    EXPECT_STREQ(e->h_name, "six");
    ASSERT_NE(e->h_aliases[0], nullptr);
    EXPECT_STREQ(e->h_aliases[0], "four");
    EXPECT_EQ(e->h_aliases[1], nullptr);
    ASSERT_NE(e->h_addr_list[0], nullptr);
    EXPECT_EQ(std::memcmp(e->h_addr_list[0], &v4a.sin_addr, 4), 0);
    EXPECT_EQ(e->h_addr_list[1], nullptr);
    EXPECT_EQ(e->h_addrtype, AF_INET);
    EXPECT_EQ(e->h_length, 4);

    // The copy is deep and survives freeing the original.
    hostent* copy = CopyHostent(e);
    FreeHostent(e);
    EXPECT_STREQ(copy->h_name, "six");
    EXPECT_STREQ(copy->h_aliases[0], "four");
    EXPECT_EQ(std::memcmp(copy->h_addr_list[0], &v4a.sin_addr, 4), 0);
    FreeHostent(copy);

    hostent* single = MakeHostent("box", nbo("198.51.100.7"));
    EXPECT_STREQ(single->h_name, "box");
    // The single-address form stores the four network-order bytes as given.
    EXPECT_EQ(std::memcmp(single->h_addr_list[0], "\xc6\x33\x64\x07", 4), 0);
    FreeHostent(single);
    FreeHostent(nullptr);
}

TEST_F(HostInfoTest, IsComputerLocal)
{
    ip("addr add 192.0.2.10/24 dev qv0");
    // Local means any casing of localhost, any 127.x address, ::1, or an address assigned to an
    // adapter.
    for (const char* yes : {"localhost", "LOCALHOST", "LocalHost", "127.0.0.5", "::1", "192.0.2.10"})
        EXPECT_TRUE(IsComputerLocal(W(yes))) << yes;
    EXPECT_TRUE(IsComputerLocal(GetHostName()));
    for (const char* no : {"", "192.0.2.99", "0.0.0.0", "no-such-host.invalid"})
        EXPECT_FALSE(IsComputerLocal(W(no))) << no;
    // A 513-character name is refused.
    EXPECT_FALSE(IsComputerLocal(WideString(513u, L'a')));
    EXPECT_TRUE(IsComputerLocal(nbo("127.0.0.5")));
    EXPECT_TRUE(IsComputerLocal(nbo("192.0.2.10")));
    EXPECT_FALSE(IsComputerLocal(IPAddress()));
    EXPECT_GT(GetHostName().length(), 0u);
    WideString untouched(L"keep");
    // On failure the argument keeps its old value.
    EXPECT_FALSE(GetConfiguredHostName(untouched));
    EXPECT_EQ(Std(untouched), L"keep");
    ip("addr del 192.0.2.10/24 dev qv0");
}

TEST_F(HostInfoTest, ScansAtMostOncePerTimeout)
{
    HostInfo cached(true);
    // With no kelmo.ini the timeout defaults to 10 seconds.
    EXPECT_EQ(cached.scanTimeout(), 10s);
    EXPECT_FALSE(cached.isLocalIP(nbo("192.0.2.20"))); // the first query scans
    ip("addr add 192.0.2.20/24 dev qv0");
    // The address added after the first scan stays unseen until the timeout passes, and refresh
    // does not rescan either.
    EXPECT_FALSE(cached.isLocalIP(nbo("192.0.2.20")));
    cached.refresh(); // forces no scan
    EXPECT_FALSE(cached.isLocalIP(nbo("192.0.2.20")));

    cacheTimeout(0);
    HostInfo eager(true);
    EXPECT_EQ(eager.scanTimeout(), 0s);
    // A zero timeout rescans on each query.
    EXPECT_TRUE(eager.isLocalIP(nbo("192.0.2.20")));
    EXPECT_FALSE(eager.isLocalIP(nbo("192.0.2.21")));
    ip("addr add 192.0.2.21/24 dev qv0");
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(eager.isLocalIP(nbo("192.0.2.21")));
    ip("addr del 192.0.2.21/24 dev qv0");
    ip("addr del 192.0.2.20/24 dev qv0");
}

TEST_F(HostInfoTest, AdaptersAndTheirMacs)
{
    cacheTimeout(0);
    ip("addr add 192.0.2.40/24 dev qv0");
    ip("addr add 192.0.2.41/24 dev qv0");
    HostInfo info(true);
    WideString mac = W(kMac);

    Vector<WideString> macs = info.getLocalMACs();
    bool found = false;
    for (const WideString& m : macs) {
        EXPECT_NE(Std(m), L"00:00:00:00:00:00");
        found = found || m == mac;
    }
    EXPECT_TRUE(found);
    // qv1 has no address but still appears, and no listed MAC is all zeros.
    EXPECT_TRUE(info.getLocalMACs().size() >= 2u); // qv1 too, without addresses

    EXPECT_EQ(info.getIPCountForMac(mac), 2u);
    // MAC comparison ignores case.
    EXPECT_EQ(info.getIPCountForMac(W("02:00:00:AA:BB:CC")), 2u);
    std::vector<std::uint32_t> mine = {info.getIPForMac(mac, 0), info.getIPForMac(mac, 1)};
    // The order of one adapter's addresses is not fixed.
    EXPECT_TRUE((mine == std::vector<std::uint32_t>{nbo("192.0.2.40"), nbo("192.0.2.41")})
                || (mine == std::vector<std::uint32_t>{nbo("192.0.2.41"), nbo("192.0.2.40")}));
    // An index past the count or an unknown MAC gives 0xFFFFFFFF. getFirstIPForMac signals the
    // same case with FamilyNone.
    EXPECT_EQ(info.getIPForMac(mac, 2), 0xFFFFFFFFu);
    EXPECT_EQ(info.getIPForMac(W("02:00:00:00:00:99"), 0), 0xFFFFFFFFu);
    EXPECT_EQ(info.getFirstIPForMac(mac, 1).family(), IPAddress::FamilyIPv4);
    EXPECT_EQ(info.getFirstIPForMac(mac, 2).family(), IPAddress::FamilyNone);
    EXPECT_EQ(info.getAllIPsForMac(mac).size(), 2u);

    // No IPv6 adapter: the IPv6 loopback stands in; IPv4 comes from qv0.
    EXPECT_EQ(info.getLocalIPEx(2), IPAddress("::1"));
    std::uint32_t first = info.getLocalIP();
    EXPECT_TRUE(first == nbo("192.0.2.40") || first == nbo("192.0.2.41"));
    Vector<std::uint32_t> v4 = info.getLocalIPs();
    // The IPv4 list counts loopback as well as qv0's two addresses, and nothing from qv1.
    EXPECT_EQ(v4.size(), 3u); // two on qv0 and 127.0.0.1

    Vector<IPAddress> all = info.getLocalIPsEx();
    int empties = 0;
    for (const IPAddress& a : all)
        empties += a.family() == IPAddress::FamilyNone;
    // getLocalIPsEx lists an adapter without an address as one FamilyNone entry.
    EXPECT_EQ(empties, 1); // qv1 has no address
    ip("addr flush dev qv0");
}

TEST_F(HostInfoTest, RemembersForeignNamesUpToFifty)
{
    cacheTimeout(0);
    HostInfo info(true);
    Vector<WideString> aliases = info.getLocalAliases();
    bool hasLocalhost = false;
    for (const WideString& a : aliases)
        hasLocalhost = hasLocalhost || Std(a) == L"localhost";
    EXPECT_TRUE(hasLocalhost);
    // Aliases match regardless of case.
    EXPECT_TRUE(info.isLocalAlias(W("LOCALHOST")));

    // A numeric name not yet local is remembered as foreign ...
    EXPECT_FALSE(info.isLocalAlias(W("192.0.2.30")));
    ip("addr add 192.0.2.30/24 dev qv0");
    EXPECT_FALSE(info.isLocalAlias(W("192.0.2.30")));
    // ... until fifty other names have pushed it out.
    for (int i = 1; i <= 50; ++i)
        EXPECT_FALSE(info.isLocalAlias(W(("198.51.100." + std::to_string(i)).c_str())));
    // Fifty newer foreign names evict the oldest, so the next query looks the name up again and
    // finds it local.
    EXPECT_TRUE(info.isLocalAlias(W("192.0.2.30")));
    // Now it is one of the machine's names, answered without a lookup.
    ip("addr del 192.0.2.30/24 dev qv0");
    // The name stays in the alias list even after its address is removed.
    EXPECT_TRUE(info.isLocalAlias(W("192.0.2.30")));
}

TEST_F(HostInfoTest, InactiveInstanceLooksNothingUp)
{
    ip("addr add 192.0.2.50/24 dev qv0");
    HostInfo idle(false);
    // An inactive instance answers loopback but does not see qv0's address, has no aliases and has
    // no host entry.
    EXPECT_TRUE(idle.isLocalIP(nbo("127.0.0.1")));
    EXPECT_FALSE(idle.isLocalIP(nbo("192.0.2.50")));
    EXPECT_FALSE(idle.isLocalAlias(W("localhost")));
    EXPECT_EQ(idle.getHostEntry(), nullptr);
    EXPECT_EQ(idle.getLocalIPEx(0), IPAddress("127.0.0.1"));

    HostInfo busy(true);
    const hostent* e = busy.getHostEntry();
    ASSERT_NE(e, nullptr);
    ip("addr del 192.0.2.50/24 dev qv0");
}

TEST(InterfaceNames, TranslateBothWays)
{
    // Seeded with 99 so the check shows the value was overwritten.
    unsigned index = 99;
    EXPECT_TRUE(NetworkInterfaceNameToIndex("lo", index));
    EXPECT_GT(index, 0u);
    WideString name(L"junk");
    EXPECT_TRUE(NetworkInterfaceIndexToName(index, name));
    EXPECT_EQ(Std(name), L"lo");
    EXPECT_FALSE(NetworkInterfaceNameToIndex(W("nosuchif0"), index));
    // A failed lookup sets the index to 0 and clears the name.
    EXPECT_EQ(index, 0u);
    NarrowString n("junk");
    EXPECT_FALSE(NetworkInterfaceIndexToName(4000000u, n));
    EXPECT_EQ(n.length(), 0u);
    SocketInit init;
}

} // namespace
