/*
 * Parses TCPIP resource strings into a tTcpipParseResult and builds the canonical name back from
 * one. tryParse goes left to right: the "TCPIP[n]::" interface, then the host (bracketed IPv6 or
 * text up to the first colon), then either "::port::SOCKET" or an INSTR tail whose device-name
 * prefix selects VXI-11 or HiSLIP. Keywords match ASCII letters in any case. Every failure is
 * VI_ERROR_INV_RSRC_NAME except a nonzero board.
 */
#include "TcpipParser.h"

#include <visa.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace qvvisa::services {
namespace {

// Device-name prefixes that select VXI-11; any other device name is HiSLIP.
constexpr std::array<std::string_view, 4> scDeviceTypesVXI11 = {"VXI", "GPIB", "HPIB", "INST"};
// The suffixes are stored in upper case because the helpers fold only the string being examined.
constexpr std::string_view kClassSuffixInstr = "::INSTR";
constexpr std::string_view kClassSuffixSocket = "::SOCKET";
constexpr std::string_view kIPv4MappedIPv6HeaderUpperCase = "::FFFF:";

// ASCII only, independent of locale.
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// upperPrefix must already be upper case; only s is folded.
bool startsWithNoCase(std::string_view s, std::string_view upperPrefix) {
    if (s.size() < upperPrefix.size()) return false;
    for (size_t i = 0; i < upperPrefix.size(); ++i)
        if (upper(s[i]) != upperPrefix[i]) return false;
    return true;
}
bool endsWithNoCase(std::string_view s, std::string_view upperSuffix) {
    return s.size() >= upperSuffix.size() &&
           startsWithNoCase(s.substr(s.size() - upperSuffix.size()), upperSuffix);
}

// Reads a run of decimal digits; saturates so that no run overflows.
// Returns false when no digit is there.
bool readNumber(std::string_view& v, uint32_t& value) {
    if (v.empty() || !isDigit(v.front())) return false;
    uint64_t n = 0;
    while (!v.empty() && isDigit(v.front())) {
        // Accumulation stops once n exceeds 2^32-1, but the remaining digits are still consumed.
        // For example, "99999999999" yields 0xFFFFFFFF.
        if (n <= 0xFFFFFFFFu) n = n * 10 + static_cast<uint64_t>(v.front() - '0');
        v.remove_prefix(1);
    }
    value = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
    return true;
}

// "::" + digits + nothing, the value fitting 16 bits.
bool parsePortTail(std::string_view v, std::string_view sep, ViUInt16& port) {
    // For example, "::4880" gives 4880, while "::70000" (too large) and "::12x" (text left over)
    // both fail.
    if (v.substr(0, sep.size()) != sep) return false;
    v.remove_prefix(sep.size());
    uint32_t n = 0;
    if (!readNumber(v, n) || !v.empty() || n > 0xFFFF) return false;
    port = static_cast<ViUInt16>(n);
    return true;
}

bool parseInterface(std::string_view& v, tTcpipParseResult& r) {
    if (!startsWithNoCase(v, "TCPIP")) return false;
    v.remove_prefix(5);
    // The board number is optional; without one the reset default of tryParse stays.
    if (!v.empty() && isDigit(v.front())) {
        uint32_t board = 0;
        readNumber(v, board);
        // An interface number that does not fit 16 bits names no interface;
        // it must not fall back to interface 0.
        if (board > 0xFFFF) return false;
        r.boardNumber = static_cast<ViUInt16>(board);
    }
    if (v.substr(0, 2) != "::") return false;
    v.remove_prefix(2);
    r.interfaceType = VI_INTF_TCPIP;
    return true;
}

bool parseHostAddress(std::string_view& v, tTcpipParseResult& r) {
    std::string host;
    // For example, "[fe80::1]" keeps its brackets in hostAddress, and normalizeHostAddress drops
    // them. An unclosed or empty bracket fails.
    if (!v.empty() && v.front() == '[') {
        v.remove_prefix(1);
        const size_t close = v.find(']');
        const size_t len = close == std::string_view::npos ? v.size() : close;
        if (len == 0 || len > tTcpipParser::kMaxPart || close == std::string_view::npos) return false;
        host.reserve(len + 2);
        host.push_back('[');
        host.append(v.data(), len);
        host.push_back(']');
        v.remove_prefix(len + 1);
        if (host.find(':') == std::string::npos) return false;  // a bracketed IPv4 address
    } else {
        // An unbracketed host ends at the first colon.
        const size_t colon = v.find(':');
        const size_t len = colon == std::string_view::npos ? v.size() : colon;
        if (len == 0 || len > tTcpipParser::kMaxPart) return false;
        host = std::string(v.substr(0, len));
        v.remove_prefix(len);
    }
    r.hostAddress = host;
    r.normalizedAddress = tTcpipParser::normalizeHostAddress(host);
    return true;
}

bool parseSocket(std::string_view v, tTcpipParseResult& r) {
    r.protocol = kProtocolSocket;
    // The caller has checked the suffix; the rest must be exactly "::port", so a SOCKET resource
    // without a port fails.
    v.remove_suffix(kClassSuffixSocket.size());
    return parsePortTail(v, "::", r.port);
}

bool parseInstr(std::string_view v, tTcpipParseResult& r) {
    r.protocol = kProtocolUnspecified;
    // Nothing left after the host (as in "TCPIP::h::INSTR" or "TCPIP::h") leaves the protocol
    // unspecified.
    if (v.empty()) return true;
    if (v.substr(0, 2) != "::") return false;
    v.remove_prefix(2);
    const std::string_view copy = v.substr(0, v.find('\0'));
    // The tail must be 1 to kMaxPart characters, with no NUL byte inside.
    if (copy.empty() || copy.size() > tTcpipParser::kMaxPart || copy.size() != v.size()) return false;

    // HiSLIP separates the port with a comma ("hislip0,4880"); the VXI-11 prefixes use "::".
    std::string_view sep = ",";
    r.protocol = kProtocolHislip;
    for (std::string_view prefix : scDeviceTypesVXI11) {
        if (startsWithNoCase(copy, prefix)) {
            sep = "::";
            r.protocol = kProtocolVxi11;
            break;
        }
    }
    // Only the separator's first character is searched for; parsePortTail then requires the whole
    // separator.
    const size_t end = copy.find(sep.front());
    const std::string_view device = copy.substr(0, end);
    // For example, "hislip0:4880" fails here because the device contains a colon.
    if (device.empty() || device.find(':') != std::string_view::npos) return false;
    r.deviceName = std::string(device);
    if (end == std::string_view::npos) {
        r.port = 0;
        return true;
    }
    return parsePortTail(copy.substr(end), sep, r.port);
}

}  // namespace

std::string tTcpipParser::normalizeHostAddress(std::string_view host) {
    std::string s(host);
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    if (startsWithNoCase(s, kIPv4MappedIPv6HeaderUpperCase)) s.erase(0, kIPv4MappedIPv6HeaderUpperCase.size());
    return s;
}

ViStatus tTcpipParser::tryParse(const char* rsrc, tTcpipParseResult& r) {
    // Cleared first, so fields from an earlier parse never survive; a failed parse can leave
    // fields partly filled.
    r = tTcpipParseResult{};
    if (rsrc == nullptr) return VI_ERROR_INV_RSRC_NAME;
    std::string_view v(rsrc);

    if (!parseInterface(v, r)) return VI_ERROR_INV_RSRC_NAME;
    // A nonzero board is valid syntax, but only board 0 is served.
    if (r.boardNumber != 0) return VI_ERROR_INTF_NUM_NCONFIG;
    if (!parseHostAddress(v, r)) return VI_ERROR_INV_RSRC_NAME;

    // SOCKET is checked first; the "::INSTR" suffix is optional.
    if (endsWithNoCase(v, kClassSuffixSocket))
        return parseSocket(v, r) ? VI_SUCCESS : VI_ERROR_INV_RSRC_NAME;
    if (endsWithNoCase(v, kClassSuffixInstr)) v.remove_suffix(kClassSuffixInstr.size());
    return parseInstr(v, r) ? VI_SUCCESS : VI_ERROR_INV_RSRC_NAME;
}

// Uses hostAddress as given, brackets included. For example, HiSLIP on port 4880 gives
// "TCPIP0::h::hislip0,4880::INSTR", and port 0 leaves the port out.
std::string tTcpipParser::canonicalName(const tTcpipParseResult& r) {
    const std::string board = "TCPIP" + std::to_string(r.boardNumber) + "::" + r.hostAddress;
    const std::string port = std::to_string(r.port);
    if (r.protocol == kProtocolSocket) return board + "::" + port + "::SOCKET";
    if (r.protocol == kProtocolVxi11 && r.port != 0) return board + "::" + r.deviceName + "::" + port + "::INSTR";
    if (r.protocol == kProtocolHislip && r.port != 0) return board + "::" + r.deviceName + "," + port + "::INSTR";
    if (r.protocol == kProtocolUnspecified) return board + "::INSTR";
    return board + "::" + r.deviceName + "::INSTR";
}

void tTcpipParser::toString(const tTcpipParseResult& r, char* rsrcClass, char* name) {
    // Both output buffers are taken to hold 256 bytes; snprintf truncates longer names.
    constexpr size_t kBuf = 256;
    if (rsrcClass != nullptr)
        std::snprintf(rsrcClass, kBuf, "%s", r.protocol == kProtocolSocket ? "SOCKET" : "INSTR");
    if (name != nullptr) std::snprintf(name, kBuf, "%s", canonicalName(r).c_str());
}

}  // namespace qvvisa::services
