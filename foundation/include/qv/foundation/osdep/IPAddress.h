// An IPv4 or IPv6 address (or none) with its IPv6 scope: text forms,
// classification, socket addresses and a serialized record.
#pragma once

#include "qv/foundation/Basics.h"
#include "qv/foundation/StringFwd.h"

#include <sys/socket.h>

namespace qv::dsc {
class BufferWrapper;
} // namespace qv::dsc

namespace qv::dsc::osdep {

class IPAddress {
public:
    enum Family : std::uint8_t { FamilyNone = 0, FamilyIPv4 = 1, FamilyIPv6 = 2 };
    enum ToStringFormatFlags : unsigned { ToStringDefault = 0, ToStringNumericScope = 1 };

    IPAddress() = default;
    // Parses; InvalidArgument when the text is no address.
    IPAddress(const char* text);

    static IPAddress IPAddressAnyV4();
    static IPAddress IPAddressAnyV6();
    static IPAddress IPAddressLoopbackV4();
    static IPAddress IPAddressLoopbackV6();
    static IPAddress IPAddressBroadcastV4();
    static IPAddress IPAddressBroadcastV6();
    static unsigned AddressLengthForFamily(std::uint8_t family);

    // 4 bytes for FamilyIPv4, 16 for FamilyIPv6; else InvalidArgument.
    void set(const BufferWrapper& bytes, std::uint8_t family);
    // AF_UNSPEC, AF_INET (length >= 16) or AF_INET6 (length >= 28).
    void set(const sockaddr& address, socklen_t length);
    void set(const char* text);
    void set(const NarrowString& text);
    // False (and family none) for text that is no address; never throws.
    bool setNoThrow(const char* text);
    bool setNoThrow(const NarrowString& text);
    bool setNoThrow(const WideString& text);
    void clear();

    // IPv6 zero runs shortened, scope as "%name" (or "%number" with
    // ToStringNumericScope or no interface name), all lower case.
    WideString toString(unsigned flags = ToStringDefault) const;
    // Fills a sockaddr_in (16) or sockaddr_in6 (28) and returns its length.
    socklen_t getSockAddr(sockaddr& out, socklen_t length) const;
    // InvalidOperation for non-IPv4 addresses.
    std::uint32_t getIPv4AddressNBO() const;

    bool isAny() const;
    bool isLoopback() const;
    bool isBroadcast() const;
    bool isLinkLocal() const;
    bool isMulticast() const;
    bool isIPv4MappedIPv6() const;
    bool convertToIPv4IfPossible();
    bool convertToIPv6IfPossible();

    // Family first (none < IPv4 < IPv6), then the bytes; the scope is ignored.
    static int compare(const IPAddress& a, const IPAddress& b);
    bool operator==(const IPAddress& o) const { return compare(*this, o) == 0; }
    bool operator!=(const IPAddress& o) const { return compare(*this, o) != 0; }
    bool operator<(const IPAddress& o) const { return compare(*this, o) < 0; }

    // Record: length (2 bytes), 0, family, address bytes, IPv6 scope (4);
    // host byte order. 4, 8 or 24 bytes.
    std::uint32_t serializationSize() const;
    // BufferOverflow when the room is short; nothing written then.
    void serialize(unsigned char*& cursor, const unsigned char* end) const;
    // DeserializationError for short or inconsistent records; the cursor
    // moves past exactly one record.
    void deserialize(const unsigned char*& cursor, const unsigned char* end);

    std::uint8_t family() const { return family_; }
    std::uint32_t scopeId() const { return scope_; }
    void setScopeId(std::uint32_t scope) { scope_ = family_ == FamilyIPv6 ? scope : 0; }
    const std::uint8_t* bytes() const { return address_; }

private:
    std::uint8_t address_[16] = {};
    std::uint32_t scope_ = 0;
    std::uint8_t family_ = FamilyNone;
};

} // namespace qv::dsc::osdep
