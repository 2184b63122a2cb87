/*
 * Exercises IPAddress through gtest tables: parsing text and printing it in canonical form,
 * rejecting malformed text through both the throwing and the non-throwing setters, scope ids given
 * by interface name or number, the classification predicates, conversion between families,
 * sockaddr round trips, construction from raw bytes, ordering, and a length-prefixed binary record
 * format. Each table case runs on a fresh object. The text helper turns toString output into
 * std::wstring so gtest can compare it with literals. The last test feeds pseudo-random strings to
 * the parser and checks that any accepted text survives a print-and-reparse round trip.
 */
#include "qv/foundation/osdep/IPAddress.h"

#include "qv/foundation/AutoBuffer.h"
#include "qv/foundation/Exception.h"
#include "qv/foundation/String.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

using namespace qv::dsc;
using namespace qv::dsc::osdep;

// Copies the WideString from toString into std::wstring so EXPECT_EQ can compare it with wide
// literals and show both sides on failure. The default flags of 0 print an interface scope by
// name, as ScopeByInterfaceName shows.
std::wstring text(const IPAddress& a, unsigned flags = 0)
{
    return std::wstring(a.toString(flags).c_str());
}

TEST(IPAddress, ParsesAndPrints)
{
    // family is compared as a raw integer: 0 for the empty text, 1 for dotted IPv4 and 2 for the
    // IPv6 forms. out is the expected canonical text.
    struct Case {
        const char* in;
        int family;
        const wchar_t* out;
    };
    const Case cases[] = {
        {"", 0, L""},
        {"1.2.3.4", 1, L"1.2.3.4"},
        {"1..2.3.4.", 1, L"1.2.3.4"},
        {"255.255.255.255", 1, L"255.255.255.255"},
        {"::", 2, L"::"},
        {"::1", 2, L"::1"},
        {"1::", 2, L"1::"},
        {"1:2:3:4:5:6:7:8", 2, L"1:2:3:4:5:6:7:8"},
        {"2001:DB8:0:0:1:0:0:1", 2, L"2001:db8::1:0:0:1"},
        {"1:0:2:0:3:0:4:0", 2, L"1:0:2:0:3:0:4:0"},
        {"0:0:1:0:0:0:2:0", 2, L"0:0:1::2:0"},
        {"fe80::1:0:0", 2, L"fe80::1:0:0"},
        {"::ffff:10.1.2.3", 2, L"::ffff:a01:203"},
        {"1:2:3:4:5:6:1.2.3.4", 2, L"1:2:3:4:5:6:102:304"},
        {"fe80::1%7", 2, L"fe80::1%7"},
    };
    for (const Case& c : cases) {
        IPAddress a;
        // setNoThrow reports success as a bool, and every text in this table, the empty one
        // included, must succeed.
        EXPECT_TRUE(a.setNoThrow(c.in)) << c.in;
        EXPECT_EQ(a.family(), c.family) << c.in;
        EXPECT_EQ(text(a), c.out) << c.in;
    }
}

TEST(IPAddress, RejectsMalformedText)
{
    // Each text must fail: too few or too many groups, two '::', a '%' with no scope or naming no
    // interface, over-long or non-hex groups, and IPv4 parts that are out of range, missing,
    // extra, signed or hex. Also refused are a port suffix, a host name, mixed forms with a bad
    // dotted tail, and leading whitespace.
    const char* bad[] = {
        "1:2", "1::2::3", "1:2:3:4:5:6:7:8:9", ":1:2:3:4:5:6:7", "fe80::1%", "fe80::1%nosuchif0",
        "12345::", "g::1", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.-4", "+1.2.3.4", "1.2.3.0x4",
        "::0x1", "1.2.3.4:80", "localhost", "1.2.3.4.5:1:2", "1.2.3.4:5.6.7.8:1:2:3:4:5",
        "::1.2.3.4.5", " 1.2.3.4",
    };
    for (const char* t : bad) {
        // Starting from a valid address shows that a failed parse clears the object to FamilyNone
        // instead of keeping the old value.
        IPAddress a("9.9.9.9");
        EXPECT_FALSE(a.setNoThrow(t)) << t;
        EXPECT_EQ(a.family(), IPAddress::FamilyNone) << t;
        // The throwing setter and the constructor turn the same failure into
        // exception::InvalidArgument.
        EXPECT_THROW(a.set(t), exception::InvalidArgument) << t;
        EXPECT_THROW(IPAddress{t}, exception::InvalidArgument) << t;
    }
}

TEST(IPAddress, ScopeByInterfaceName)
{
    // if_nametoindex returns 0 when the interface does not exist, so the test stops here on a host
    // without an interface named lo.
    unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    IPAddress a("fe80::1%lo");
    EXPECT_EQ(a.scopeId(), lo);
    EXPECT_EQ(text(a), L"fe80::1%lo");
    // ToStringNumericScope prints the interface index instead of its name, for example 'fe80::1%1'
    // when lo has index 1.
    EXPECT_EQ(text(a, IPAddress::ToStringNumericScope), L"fe80::1%" + std::to_wstring(lo));
    // An index without an interface prints as a number; the scope does not
    // take part in comparisons.
    IPAddress b("fe80::1%4000");
    EXPECT_EQ(text(b), L"fe80::1%4000");
    EXPECT_EQ(IPAddress::compare(a, b), 0);
    // The WideString overload of setNoThrow resolves an interface name the same way the narrow one
    // does.
    EXPECT_TRUE(a.setNoThrow(WideString(L"fe80::2%lo")));
    EXPECT_EQ(a.scopeId(), lo);
}

TEST(IPAddress, Classifies)
{
    struct Case {
        const char* in;
        bool any, loopback, broadcast, linkLocal, multicast, mapped;
    };
    const Case cases[] = {
        {"0.0.0.0", 1, 0, 0, 0, 0, 0},
        {"::", 1, 0, 0, 0, 0, 0},
        {"127.0.0.5", 0, 1, 0, 0, 0, 0},
        {"::1", 0, 1, 0, 0, 0, 0},
        {"255.255.255.255", 0, 0, 1, 0, 0, 0},
        {"ff02::1", 0, 0, 1, 0, 1, 0},
        {"169.254.3.4", 0, 0, 0, 1, 0, 0},
        {"169.255.3.4", 0, 0, 0, 0, 0, 0},
        {"fe80::1", 0, 0, 0, 1, 0, 0},
        {"febf::1", 0, 0, 0, 1, 0, 0},
        {"fec0::1", 0, 0, 0, 0, 0, 0},
        {"224.0.0.1", 0, 0, 0, 0, 1, 0},
        {"239.255.255.255", 0, 0, 0, 0, 1, 0},
        {"240.0.0.1", 0, 0, 0, 0, 0, 0},
        {"ff05::2", 0, 0, 0, 0, 1, 0},
        {"::ffff:1.2.3.4", 0, 0, 0, 0, 0, 1},
        {"", 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The constructor parses the same way set does. Every input here parses, and the empty one
        // gives FamilyNone.
        IPAddress a(c.in);
        EXPECT_EQ(a.isAny(), c.any) << c.in;
        EXPECT_EQ(a.isLoopback(), c.loopback) << c.in;
        EXPECT_EQ(a.isBroadcast(), c.broadcast) << c.in;
        EXPECT_EQ(a.isLinkLocal(), c.linkLocal) << c.in;
        EXPECT_EQ(a.isMulticast(), c.multicast) << c.in;
        EXPECT_EQ(a.isIPv4MappedIPv6(), c.mapped) << c.in;
    }
    // The named constants print as the matching classified addresses, which confirms that ff02::1
    // is the IPv6 broadcast value.
    EXPECT_EQ(text(IPAddress::IPAddressBroadcastV6()), L"ff02::1");
    EXPECT_EQ(text(IPAddress::IPAddressLoopbackV4()), L"127.0.0.1");
    EXPECT_EQ(text(IPAddress::IPAddressAnyV6()), L"::");
}

TEST(IPAddress, ConvertsBetweenFamilies)
{
    // toV4 is what convertToIPv4IfPossible must return. v4 and v6 are the texts after converting
    // separate copies each way.
    struct Case {
        const char* in;
        bool toV4;
        const wchar_t* v4;
        const wchar_t* v6;
    };
    const Case cases[] = {
        {"::", true, L"0.0.0.0", L"::"},
        {"::1", true, L"127.0.0.1", L"::1"},
        {"ff02::1", true, L"255.255.255.255", L"ff02::1"},
        {"::ffff:10.1.2.3", true, L"10.1.2.3", L"::ffff:a01:203"},
        {"2001:db8::1", false, L"2001:db8::1", L"2001:db8::1"},
        {"127.9.9.9", true, L"127.9.9.9", L"::1"},
        {"10.1.2.3", true, L"10.1.2.3", L"::ffff:a01:203"},
    };
    for (const Case& c : cases) {
        IPAddress a(c.in);
        EXPECT_EQ(a.convertToIPv4IfPossible(), c.toV4) << c.in;
        EXPECT_EQ(text(a), c.v4) << c.in;
        IPAddress b(c.in);
        EXPECT_TRUE(b.convertToIPv6IfPossible()) << c.in;
        EXPECT_EQ(text(b), c.v6) << c.in;
    }
    // A scoped ::1 still converts to IPv4, and the result has scope id 0. An empty address
    // converts in neither direction.
    IPAddress scoped("::1%9");
    EXPECT_TRUE(scoped.convertToIPv4IfPossible());
    EXPECT_EQ(scoped.scopeId(), 0u);
    IPAddress empty;
    EXPECT_FALSE(empty.convertToIPv4IfPossible());
    EXPECT_FALSE(empty.convertToIPv6IfPossible());
}

TEST(IPAddress, SocketAddresses)
{
    sockaddr_storage ss;
    IPAddress v6("fe80::5%3");
    // getSockAddr fills the family, the scope id and a zero port, and returns the bytes it used.
    // sockaddr_storage has room for either family.
    ASSERT_EQ(v6.getSockAddr(reinterpret_cast<sockaddr&>(ss), sizeof ss), sizeof(sockaddr_in6));
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(in6->sin6_scope_id, 3u);
    EXPECT_EQ(in6->sin6_port, 0);
    IPAddress back;
    // set reads the family field to choose the layout and takes the length the caller passes.
    back.set(reinterpret_cast<sockaddr&>(ss), sizeof(sockaddr_in6));
    EXPECT_EQ(back, v6);
    EXPECT_EQ(back.scopeId(), 3u);
    // Both directions refuse a length of 27, which is below sizeof(sockaddr_in6).
    EXPECT_THROW(v6.getSockAddr(reinterpret_cast<sockaddr&>(ss), 27), exception::InvalidArgument);
    EXPECT_THROW(back.set(reinterpret_cast<sockaddr&>(ss), 27), exception::InvalidArgument);

    IPAddress v4("192.0.2.7");
    // A sockaddr_in needs 16 bytes: exactly 16 succeeds here, and 15 throws below.
    ASSERT_EQ(v4.getSockAddr(reinterpret_cast<sockaddr&>(ss), 16), 16u);
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(in->sin_addr.s_addr, inet_addr("192.0.2.7"));
    // getIPv4AddressNBO gives the address in network byte order, matching inet_addr. For an IPv6
    // address it throws InvalidOperation.
    EXPECT_EQ(v4.getIPv4AddressNBO(), inet_addr("192.0.2.7"));
    EXPECT_THROW(v4.getSockAddr(reinterpret_cast<sockaddr&>(ss), 15), exception::InvalidArgument);
    EXPECT_THROW(v6.getIPv4AddressNBO(), exception::InvalidOperation);

    // Filling the buffer with 0xAB shows what an empty address writes. It zeroes all 20 bytes the
    // caller allowed (index 19 is 0, index 20 keeps 0xAB) and sets AF_UNSPEC, yet it reports 16.
    std::memset(&ss, 0xAB, sizeof ss);
    EXPECT_EQ(IPAddress().getSockAddr(reinterpret_cast<sockaddr&>(ss), 20), 16u);
    EXPECT_EQ(reinterpret_cast<sockaddr&>(ss).sa_family, AF_UNSPEC);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&ss)[19], 0);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&ss)[20], 0xAB);

    // AF_UNIX is refused, while AF_UNSPEC clears the address to FamilyNone.
    sockaddr unix{};
    unix.sa_family = AF_UNIX;
    EXPECT_THROW(back.set(unix, sizeof unix), exception::InvalidArgument);
    unix.sa_family = AF_UNSPEC;
    back.set(unix, sizeof unix);
    EXPECT_EQ(back.family(), IPAddress::FamilyNone);
}

TEST(IPAddress, SetFromBytes)
{
    const unsigned char four[4] = {10, 0, 0, 1};
    IPAddress a;
    // The byte count must match the family exactly. So 3 bytes for IPv4, 4 bytes for IPv6, and the
    // unknown family 3 all throw.
    a.set(BufferWrapper(four, four + 4), IPAddress::FamilyIPv4);
    EXPECT_EQ(text(a), L"10.0.0.1");
    EXPECT_THROW(a.set(BufferWrapper(four, four + 3), IPAddress::FamilyIPv4), exception::InvalidArgument);
    EXPECT_THROW(a.set(BufferWrapper(four, four + 4), IPAddress::FamilyIPv6), exception::InvalidArgument);
    EXPECT_THROW(a.set(BufferWrapper(four, four + 4), 3), exception::InvalidArgument);
}

TEST(IPAddress, ComparesByFamilyThenBytes)
{
    EXPECT_LT(IPAddress::compare(IPAddress(), IPAddress("0.0.0.0")), 0);
    EXPECT_LT(IPAddress::compare(IPAddress("255.0.0.0"), IPAddress("::")), 0);
    EXPECT_LT(IPAddress::compare(IPAddress("1.2.3.4"), IPAddress("1.2.3.5")), 0);
    EXPECT_GT(IPAddress::compare(IPAddress("::2"), IPAddress("::1")), 0);
    EXPECT_EQ(IPAddress::compare(IPAddress("fe80::1%1"), IPAddress("fe80::1%2")), 0);
}

// Sizes the vector with serializationSize and checks that serialize moved the cursor by exactly
// that many bytes.
std::vector<unsigned char> serialized(const IPAddress& a)
{
    std::vector<unsigned char> out(a.serializationSize());
    unsigned char* cursor = out.data();
    a.serialize(cursor, out.data() + out.size());
    EXPECT_EQ(cursor, out.data() + out.size());
    return out;
}

TEST(IPAddress, SerializedRecords)
{
    // A record starts with its total length in byte 0: 4 when empty, 8 for IPv4, 24 for IPv6. Byte
    // 3 holds the family (0, 1 or 2) and the address bytes follow. For IPv6 the scope id comes
    // after the 16 address bytes, at index 20.
    EXPECT_EQ(serialized(IPAddress()), (std::vector<unsigned char>{4, 0, 0, 0}));
    EXPECT_EQ(serialized(IPAddress("1.2.3.4")), (std::vector<unsigned char>{8, 0, 0, 1, 1, 2, 3, 4}));
    std::vector<unsigned char> v6 = serialized(IPAddress("ff02::1%5"));
    ASSERT_EQ(v6.size(), 24u);
    EXPECT_EQ(v6[0], 24);
    EXPECT_EQ(v6[3], 2);
    EXPECT_EQ(v6[4], 0xff);
    EXPECT_EQ(v6[19], 1);
    EXPECT_EQ(v6[20], 5);

    // A stray byte follows each record. This checks that deserialize consumes exactly its own
    // length and leaves the cursor on the next record.
    for (const char* t : {"", "1.2.3.4", "ff02::1%5"}) {
        IPAddress in(t);
        std::vector<unsigned char> rec = serialized(in);
        rec.push_back(0xEE); // a following record's first byte
        const unsigned char* cursor = rec.data();
        // The target starts out non-empty, so an empty record has to actively clear it.
        IPAddress out("9.9.9.9");
        out.deserialize(cursor, rec.data() + rec.size());
        EXPECT_EQ(out, in) << t;
        EXPECT_EQ(out.scopeId(), in.scopeId()) << t;
        EXPECT_EQ(cursor, rec.data() + rec.size() - 1) << t;
    }

    // Too little room: nothing written.
    std::vector<unsigned char> room(7, 0x55);
    unsigned char* cursor = room.data();
    // Seven bytes is one short of the 8-byte IPv4 record, so serialize must throw before it writes
    // anything or moves the cursor.
    EXPECT_THROW(IPAddress("1.2.3.4").serialize(cursor, room.data() + room.size()), exception::BufferOverflow);
    EXPECT_EQ(cursor, room.data());
    EXPECT_EQ(room, std::vector<unsigned char>(7, 0x55));
}

TEST(IPAddress, ForgedRecordsAreRefused)
{
    // Each record has a bad length, a bad family, or a length that does not fit the family: empty
    // input, a cut-off header, a 24-byte record that claims IPv4, and an oversized length. Each
    // must throw DeserializationError without moving the cursor or changing the target.
    const std::vector<std::vector<unsigned char>> bad = {
        {},
        {8, 0},
        {8, 0, 0, 1, 1, 2, 3},             // shorter than its length
        {4, 0, 0, 2},                      // IPv6 family with an empty record's length
        {8, 0, 0, 2, 1, 2, 3, 4},          // IPv6 family with an IPv4 record's length
        {24, 0, 0, 1, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {4, 0, 0, 7},                      // no such family
        {0xFF, 0xFF, 0, 1, 1, 2, 3, 4},
    };
    for (const auto& rec : bad) {
        const unsigned char* cursor = rec.data();
        IPAddress a("9.9.9.9");
        EXPECT_THROW(a.deserialize(cursor, rec.data() + rec.size()), exception::DeserializationError);
        EXPECT_EQ(cursor, rec.data());
        EXPECT_EQ(text(a), L"9.9.9.9");
    }
}

TEST(IPAddress, RandomTextNeverBreaksTheParser)
{
    // Fuzz-style: texts built from the characters the grammar cares about.
    // Whatever parses must print to a text that parses to the same address.
    const char alphabet[] = ":.%0123456789abcdefABCDEFxlo ";
    // A fixed seed and a linear congruential step make every run draw the same 20000 texts, so any
    // failure can be reproduced. next returns 15 bits.
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    int parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string t;
        // Lengths run from 0 to 47. Using sizeof alphabet - 1 keeps the terminating NUL out of the
        // draw.
        for (unsigned len = next() % 48; len > 0; --len)
            t += alphabet[next() % (sizeof alphabet - 1)];
        IPAddress a;
        if (!a.setNoThrow(t.c_str()))
            continue;
        ++parsed;
        IPAddress again;
        // The numeric-scope form is reparsed. Equality ignores scope, so scopeId is compared as
        // well to make the round trip keep the scope too.
        ASSERT_TRUE(again.setNoThrow(a.toString(IPAddress::ToStringNumericScope))) << t;
        EXPECT_EQ(again, a) << t;
        EXPECT_EQ(again.scopeId(), a.scopeId()) << t;
    }
    // At least one text must parse, or the round-trip checks above would never run.
    EXPECT_GT(parsed, 0);
}

} // namespace
