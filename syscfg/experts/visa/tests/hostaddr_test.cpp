/*
 * Checks name-to-IPv4 resolution: literals and localhost, rejected addresses with the throw site
 * recorded in the exception, and names the resolver returns only as IPv6 or as IPv4-mapped IPv6.
 */
#include "HostAddress.h"

#include <qv/foundation/osdep/OSException.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>

namespace {

using namespace qv::dsc::osdep;
using qv::dsc::WideString;

// inet_addr yields network byte order, the order these functions return.
std::uint32_t nbo(const char* text) { return inet_addr(text); }

TEST(HostAddress, LiteralsLocalAndEmpty) {
    EXPECT_EQ(GetRemoteHostAddress(WideString(L"LocalHost")), nbo("127.0.0.1"));
    // With false, localhost resolves to this host's own address instead of loopback.
    EXPECT_EQ(GetRemoteHostAddress(WideString(L"localhost"), false), GetHostAddress());
    EXPECT_EQ(GetRemoteHostAddress(WideString(L"10.1.2.3")), nbo("10.1.2.3"));
    EXPECT_THROW(GetRemoteHostAddress(WideString(L"255.255.255.255")), NotResolvedException);
    try {
        GetRemoteHostAddress(WideString(L""));
        FAIL();
    } catch (const NotResolvedException& e) {
        EXPECT_STREQ(e.getFile(), "dsc/osdep/GetRemoteHostAddress");
        EXPECT_EQ(e.getLine(), 89);
    }
}

TEST(HostAddress, FamiliesFromTheResolver) {
    // The sandbox's /etc is writable and private.
    std::ofstream("/etc/hosts", std::ios::app) << "2001:db8::5 v6only.example\n::ffff:10.9.8.7 mapped.example\n";
    IPAddress v6 = GetRemoteHostAddressEx(WideString(L"v6only.example"), true, false);
    EXPECT_EQ(v6.family(), IPAddress::FamilyIPv6);
    try {
        GetRemoteHostAddress(WideString(L"v6only.example"));
        FAIL();
    } catch (const NotResolvedException& e) {
        // An IPv6-only name resolves through the Ex form but fails the IPv4 lookup at a different
        // throw site than the empty name.
        EXPECT_EQ(e.getLine(), 58);
    }
    EXPECT_EQ(GetRemoteHostAddress(WideString(L"mapped.example")), nbo("10.9.8.7"));
    EXPECT_THROW(GetRemoteHostAddress(WideString(L"no-such-host.invalid")), NotResolvedException);
}

}  // namespace
