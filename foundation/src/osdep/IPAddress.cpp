/*
 * Holds an IPv4 or IPv6 address as raw bytes in network order, together with a family tag and an
 * IPv6 scope id. It converts the address to and from text, socket addresses and a small binary
 * record. Text parsing goes through setNoThrow, which tries the IPv6 parser when the text has a
 * colon and the dotted-quad parser when it has a dot; the throwing set overloads wrap it. The
 * predicates and conversion helpers compare the address against the byte constants at file scope,
 * and compare orders addresses by family, then by address bytes.
 */
#include "qv/foundation/osdep/IPAddress.h"

#include "OsdepText.h"
#include "OsdepThrow.h"
#include "qv/foundation/AutoBuffer.h"
#include "qv/foundation/osdep/HostLookup.h"
#include "qv/foundation/osdep/StringCompare.h"

#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace qv::dsc::osdep {

namespace {

constexpr const char* kIPAddressFile = "qv/dsc/osdep/IPAddress";

// Digits only: signs, blanks and radix prefixes are no part of an address.
bool strictUnsigned(const std::string& s, unsigned radix, std::uint64_t max, std::uint64_t& out)
{
    // Empty text is rejected rather than read as 0. The bound is checked after each digit, so the
    // running value never overflows 64 bits. For radix 10 and max 0xFF, "256" goes 2, 25, 256 and
    // fails at the last digit.
    if (s.empty())
        return false;
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (radix == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (radix == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        v = v * radix + d;
        if (v > max)
            return false;
    }
    out = v;
    return true;
}

// Dotted quad; empty parts are dropped, so 1..2.3.4. reads as 1.2.3.4.
bool parseV4(const std::string& text, std::uint8_t* out)
{
    // i runs one past the end so that the last part is flushed. Leading zeros are read as decimal,
    // so "010" is 10.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (i > start)
                parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() != 4)
        return false;
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        std::uint64_t v;
        if (!strictUnsigned(parts[static_cast<std::size_t>(i)], 10, 0xFF, v))
            return false;
        bytes[i] = static_cast<std::uint8_t>(v);
    }
    // out is written only on full success, so a failed parse leaves it unchanged.
    std::memcpy(out, bytes, 4);
    return true;
}

bool parseV6(std::string text, std::uint8_t* out, std::uint32_t& scope)
{
    scope = 0;
    // The zone after the last percent sign is tried first as an interface name, then as a decimal
    // index of up to 32 bits. text is a copy, so erasing the zone does not touch the caller's
    // string.
    std::size_t pct = text.rfind('%');
    if (pct != std::string::npos) {
        if (pct + 1 == text.size())
            return false;
        std::string zone = text.substr(pct + 1);
        unsigned index = 0;
        if (NetworkInterfaceNameToIndex(zone.c_str(), index)) {
            scope = index;
        } else {
            std::uint64_t v;
            if (!strictUnsigned(zone, 10, 0xFFFFFFFFu, v))
                return false;
            scope = static_cast<std::uint32_t>(v);
        }
        text.erase(pct);
    }
    // Unlike parseV4, empty parts are kept here because they mark the double colon: "::1" splits
    // into "", "" and "1".
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ':') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // Three parts is the fewest a double colon produces, and eight is the most a full address has.
    if (parts.size() < 3 || parts.size() > 8)
        return false;
    // inner counts empty parts away from both ends, so more than one means two double colons, as
    // in 1::2::3. filled sums the bytes the written parts take: 4 for a part of five or more
    // characters (an embedded dotted quad) and 2 for a hex group.
    int inner = 0;
    int filled = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::size_t len = parts[k].size();
        if (len == 0 && k != 0 && k + 1 != parts.size())
            ++inner;
        filled += len >= 5 ? 4 : len > 0 ? 2 : 0;
    }
    if (inner > 1)
        return false;
    int gap = 16 - filled;
    std::uint8_t bytes[16] = {};
    int pos = 16;
    // Parts are placed right to left, moving pos down from 16. For ::1, the group 1 fills bytes 14
    // and 15, the inner empty part moves pos by 14 to 0, and the leading empty part is skipped.
    for (std::size_t k = parts.size(); k-- > 0;) {
        const std::string& part = parts[k];
        if (part.empty()) {
            if (k == 0 || k + 1 == parts.size())
                continue;
            if (gap < 0)
                return false;
            pos -= gap; // zeros already there
        } else if (part.size() >= 5) {
            pos -= 4;
            if (pos < 0 || !parseV4(part, bytes + pos))
                return false;
        } else {
            pos -= 2;
            std::uint64_t v;
            if (pos < 0 || !strictUnsigned(part, 16, 0xFFFF, v))
                return false;
            bytes[pos] = static_cast<std::uint8_t>(v >> 8);
            bytes[pos + 1] = static_cast<std::uint8_t>(v);
        }
    }
    // pos must land exactly on 0. Fewer than eight groups with no double colon leave it above 0,
    // and this check rejects them.
    if (pos != 0)
        return false;
    std::memcpy(out, bytes, 16);
    return true;
}

// Any n other than 4 is taken as IPv6; the callers pass only 4 or 16.
IPAddress fromBytes(const std::uint8_t* b, unsigned n)
{
    IPAddress a;
    a.set(BufferWrapper(b, b + n), n == 4 ? IPAddress::FamilyIPv4 : IPAddress::FamilyIPv6);
    return a;
}

const std::uint8_t kAllOnes4[4] = {255, 255, 255, 255};
const std::uint8_t kLoop4[4] = {127, 0, 0, 1};
const std::uint8_t kZero[16] = {};
const std::uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The all-nodes multicast group ff02::1 is what this class treats as the IPv6 broadcast address.
const std::uint8_t kAllNodes6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

} // namespace

IPAddress::IPAddress(const char* text)
{
    set(text);
}

IPAddress IPAddress::IPAddressAnyV4() { return fromBytes(kZero, 4); }
IPAddress IPAddress::IPAddressAnyV6() { return fromBytes(kZero, 16); }
IPAddress IPAddress::IPAddressLoopbackV4() { return fromBytes(kLoop4, 4); }
IPAddress IPAddress::IPAddressLoopbackV6() { return fromBytes(kLoop6, 16); }
IPAddress IPAddress::IPAddressBroadcastV4() { return fromBytes(kAllOnes4, 4); }
IPAddress IPAddress::IPAddressBroadcastV6() { return fromBytes(kAllNodes6, 16); }

unsigned IPAddress::AddressLengthForFamily(std::uint8_t family)
{
    // Families other than IPv4 and IPv6 get length 0. set rejects that length, and compare then
    // compares no bytes, so two empty addresses are equal.
    return family == FamilyIPv4 ? 4 : family == FamilyIPv6 ? 16 : 0;
}

void IPAddress::set(const BufferWrapper& bytes, std::uint8_t family)
{
    unsigned n = AddressLengthForFamily(family);
    // Validation comes before clear, so a rejected call leaves the previous address intact.
    if (n == 0 || bytes.Len() != n)
        Raise(kIPAddressFile, __LINE__, exception::InvalidArgument());
    clear();
    family_ = family;
    std::memcpy(address_, bytes.Data(), n);
}

void IPAddress::set(const sockaddr& address, socklen_t length)
{
    // The address is cleared first, so a throw below leaves an empty address, and an AF_UNSPEC
    // sockaddr yields a valid empty one.
    clear();
    if (length < static_cast<socklen_t>(sizeof(sa_family_t)))
        Raise(kIPAddressFile, __LINE__, exception::InvalidArgument());
    if (address.sa_family == AF_UNSPEC)
        return;
    if (address.sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in;
        // The sockaddr is copied into a local of its family's type before any field is read, and a
        // length shorter than that type raises.
        std::memcpy(&in, &address, sizeof in);
        std::memcpy(address_, &in.sin_addr, 4);
        family_ = FamilyIPv4;
        return;
    }
    if (address.sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, &address, sizeof in6);
        std::memcpy(address_, &in6.sin6_addr, 16);
        scope_ = in6.sin6_scope_id;
        family_ = FamilyIPv6;
        return;
    }
    Raise(kIPAddressFile, __LINE__, exception::InvalidArgument());
}

void IPAddress::set(const char* text)
{
    if (!setNoThrow(text))
        Raise(kIPAddressFile, __LINE__, exception::InvalidArgument());
}

void IPAddress::set(const NarrowString& text)
{
    set(text.c_str());
}

bool IPAddress::setNoThrow(const char* text)
{
    clear();
    // Null or empty text is accepted and leaves the address empty.
    if (text == nullptr || *text == '\0')
        return true;
    std::string t(text);
    try {
        // A colon selects IPv6. If that parse fails, text that also has a dot still goes to the
        // IPv4 parser, which rejects the colon.
        if (t.find(':') != std::string::npos) {
            std::uint32_t scope = 0;
            if (parseV6(t, address_, scope)) {
                scope_ = scope;
                family_ = FamilyIPv6;
                return true;
            }
        }
        if (t.find('.') != std::string::npos && parseV4(t, address_)) {
            std::memset(address_ + 4, 0, 12);
            family_ = FamilyIPv4;
            return true;
        }
    } catch (...) {
        // Interface-name lookups may throw; an unparsable text is no error.
    }
    clear();
    return false;
}

bool IPAddress::setNoThrow(const NarrowString& text)
{
    return setNoThrow(text.c_str());
}

bool IPAddress::setNoThrow(const WideString& text)
{
    try {
        // Text that cannot be converted to the narrow encoding counts as a parse failure, not an
        // error.
        return setNoThrow(ToOs(text).c_str());
    } catch (...) {
        clear();
        return false;
    }
}

void IPAddress::clear()
{
    std::memset(address_, 0, sizeof address_);
    scope_ = 0;
    family_ = FamilyNone;
}

WideString IPAddress::toString(unsigned flags) const
{
    std::wstring out;
    // An empty address yields an empty string.
    if (family_ == FamilyIPv4) {
        for (int i = 0; i < 4; ++i) {
            if (i > 0)
                out += L'.';
            out += std::to_wstring(address_[i]);
        }
    } else if (family_ == FamilyIPv6) {
        unsigned groups[8];
        for (int i = 0; i < 8; ++i)
            groups[i] = (static_cast<unsigned>(address_[2 * i]) << 8) | address_[2 * i + 1];
        // The longest run of two or more zero groups; the first of equal runs.
        int bestStart = -1, bestLen = 0;
        // Only runs of two or more zero groups qualify, and a later run must be strictly longer to
        // win. For 1:0:0:2:0:0:0:3, the run in groups 4 to 6 wins and the text is 1:0:0:2::3.
        for (int i = 0; i < 8;) {
            if (groups[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && groups[j] == 0)
                ++j;
            if (j - i >= 2 && j - i > bestLen) {
                bestStart = i;
                bestLen = j - i;
            }
            i = j;
        }
        wchar_t hex[8];
        for (int i = 0; i < 8; ++i) {
            if (i == bestStart) {
                out += L"::";
                i += bestLen - 1;
                continue;
            }
            // No colon goes before the first group or the group just after the run, because the
            // double colon already supplies it; ::1 gives "::" then "1".
            if (i > 0 && i != bestStart + bestLen)
                out += L':';
            // A group needs at most four hex digits, which fits the eight-character buffer with
            // its terminator.
            swprintf(hex, 8, L"%x", groups[i]);
            out += hex;
        }
        if (scope_ != 0) {
            out += L'%';
            NarrowString name;
            // The scope is written as the interface name unless the numeric flag is set or the
            // index has no name.
            if (!(flags & ToStringNumericScope) && NetworkInterfaceIndexToName(scope_, name))
                out += Std(WideString(name));
            else
                out += std::to_wstring(scope_);
        }
    }
    WideString result = Wide(out);
    // The lowering also applies to the interface name.
    StringToLower(result);
    return result;
}

socklen_t IPAddress::getSockAddr(sockaddr& out, socklen_t length) const
{
    auto* raw = reinterpret_cast<unsigned char*>(&out);
    // IPv6 needs room for a full sockaddr_in6; every other family, including an empty address,
    // needs room for a sockaddr_in.
    if (family_ == FamilyIPv6) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in6)))
            Raise(kIPAddressFile, __LINE__, exception::InvalidArgument());
        sockaddr_in6 in6;
        // Zeroing first leaves the port and the other fields at 0.
        std::memset(&in6, 0, sizeof in6);
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, address_, 16);
        in6.sin6_scope_id = scope_;
        std::memcpy(raw, &in6, sizeof in6);
        return sizeof in6;
    }
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in)))
        Raise(kIPAddressFile, __LINE__, exception::InvalidArgument());
    if (family_ == FamilyIPv4) {
        sockaddr_in in;
        std::memset(&in, 0, sizeof in);
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, address_, 4);
        std::memcpy(raw, &in, sizeof in);
        return sizeof in;
    }
    // An empty address zeroes the caller's whole buffer, tags it AF_UNSPEC and still reports the
    // size of a sockaddr_in.
    std::memset(raw, 0, static_cast<std::size_t>(length));
    out.sa_family = AF_UNSPEC;
    return sizeof(sockaddr_in);
}

std::uint32_t IPAddress::getIPv4AddressNBO() const
{
    if (family_ != FamilyIPv4)
        Raise(kIPAddressFile, __LINE__, exception::InvalidOperation());
    std::uint32_t v;
    std::memcpy(&v, address_, 4);
    return v;
}

bool IPAddress::isAny() const
{
    return family_ != FamilyNone && std::memcmp(address_, kZero, AddressLengthForFamily(family_)) == 0;
}

bool IPAddress::isLoopback() const
{
    // Every 127.x.x.x address counts for IPv4, but only ::1 counts for IPv6.
    return (family_ == FamilyIPv4 && address_[0] == 127)
           || (family_ == FamilyIPv6 && std::memcmp(address_, kLoop6, 16) == 0);
}

bool IPAddress::isBroadcast() const
{
    return (family_ == FamilyIPv4 && std::memcmp(address_, kAllOnes4, 4) == 0)
           || (family_ == FamilyIPv6 && std::memcmp(address_, kAllNodes6, 16) == 0);
}

bool IPAddress::isLinkLocal() const
{
    return (family_ == FamilyIPv4 && address_[0] == 169 && address_[1] == 254)
           || (family_ == FamilyIPv6 && address_[0] == 0xFE && (address_[1] & 0xC0) == 0x80);
}

bool IPAddress::isMulticast() const
{
    return (family_ == FamilyIPv4 && (address_[0] & 0xF0) == 0xE0)
           || (family_ == FamilyIPv6 && address_[0] == 0xFF);
}

bool IPAddress::isIPv4MappedIPv6() const
{
    // This is ::ffff:0:0/96: ten zero bytes followed by two 0xFF bytes.
    return family_ == FamilyIPv6 && std::memcmp(address_, kZero, 10) == 0 && address_[10] == 0xFF
           && address_[11] == 0xFF;
}

bool IPAddress::convertToIPv4IfPossible()
{
    if (family_ == FamilyIPv4)
        return true;
    if (family_ != FamilyIPv6)
        return false;
    std::uint8_t v4[4];
    // Only ::, ::1, ff02::1 and IPv4-mapped addresses have an IPv4 form. Any other IPv6 address
    // returns false and stays unchanged, and a conversion drops the scope.
    if (std::memcmp(address_, kZero, 16) == 0)
        std::memset(v4, 0, 4);
    else if (std::memcmp(address_, kLoop6, 16) == 0)
        std::memcpy(v4, kLoop4, 4);
    else if (std::memcmp(address_, kAllNodes6, 16) == 0)
        std::memcpy(v4, kAllOnes4, 4);
    else if (isIPv4MappedIPv6())
        std::memcpy(v4, address_ + 12, 4);
    else
        return false;
    clear();
    std::memcpy(address_, v4, 4);
    family_ = FamilyIPv4;
    return true;
}

bool IPAddress::convertToIPv6IfPossible()
{
    if (family_ == FamilyIPv6)
        return true;
    if (family_ != FamilyIPv4)
        return false;
    std::uint8_t v6[16] = {};
    if (std::memcmp(address_, kZero, 4) == 0) {
        // "::"
    } else if (address_[0] == 127) {
        std::memcpy(v6, kLoop6, 16);
    } else if (std::memcmp(address_, kAllOnes4, 4) == 0) {
        std::memcpy(v6, kAllNodes6, 16);
    } else {
        v6[10] = v6[11] = 0xFF;
        std::memcpy(v6 + 12, address_, 4);
    }
    clear();
    std::memcpy(address_, v6, 16);
    family_ = FamilyIPv6;
    return true;
}

int IPAddress::compare(const IPAddress& a, const IPAddress& b)
{
    // The scope never takes part, so fe80::1%1 and fe80::1%2 compare equal.
    if (a.family_ != b.family_)
        return a.family_ < b.family_ ? -1 : 1;
    return std::memcmp(a.address_, b.address_, AddressLengthForFamily(a.family_));
}

std::uint32_t IPAddress::serializationSize() const
{
    // The record is a 4-byte header plus the address, plus 4 scope bytes for IPv6: 8 bytes for
    // IPv4, 24 for IPv6 and 4 for an empty address.
    return 4 + AddressLengthForFamily(family_) + (family_ == FamilyIPv6 ? 4 : 0);
}

void IPAddress::serialize(unsigned char*& cursor, const unsigned char* end) const
{
    std::uint32_t n = serializationSize();
    // The space check comes before any write, so on overflow neither the buffer nor cursor
    // changes.
    if (cursor > end || static_cast<std::size_t>(end - cursor) < n)
        throw exception::BufferOverflow();
    std::uint16_t len = static_cast<std::uint16_t>(n);
    // The header holds the record length in host byte order in bytes 0 and 1, then a zero byte,
    // then the family. The scope follows the 16 address bytes at offset 20.
    std::memcpy(cursor, &len, 2);
    cursor[2] = 0;
    cursor[3] = family_;
    unsigned k = AddressLengthForFamily(family_);
    std::memcpy(cursor + 4, address_, k);
    if (family_ == FamilyIPv6)
        std::memcpy(cursor + 20, &scope_, 4);
    cursor += n;
}

void IPAddress::deserialize(const unsigned char*& cursor, const unsigned char* end)
{
    if (cursor > end || end - cursor < 4)
        throw exception::DeserializationError();
    std::uint16_t n;
    std::memcpy(&n, cursor, 2);
    std::uint8_t family = cursor[3];
    // Family values above IPv6 are rejected before any length is derived from them.
    if (family > FamilyIPv6)
        throw exception::DeserializationError();
    // The record's length must be the one its family has, so a forged
    // length can never make us read past it.
    std::uint32_t expected = 4 + AddressLengthForFamily(family) + (family == FamilyIPv6 ? 4 : 0);
    if (n != expected || static_cast<std::size_t>(end - cursor) < n)
        throw exception::DeserializationError();
    // The record is built in a temporary and assigned only at the end, so a throw leaves *this and
    // cursor unchanged. Byte 2 of the header is not checked.
    IPAddress a;
    a.family_ = family;
    std::memcpy(a.address_, cursor + 4, AddressLengthForFamily(family));
    if (family == FamilyIPv6)
        std::memcpy(&a.scope_, cursor + 20, 4);
    *this = a;
    cursor += n;
}

} // namespace qv::dsc::osdep
