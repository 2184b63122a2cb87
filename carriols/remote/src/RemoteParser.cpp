// Remote resource strings: "visa://host[::target][:port]/resource" taken
// apart, with the configured port of a host that names none, and put
// together again.
#include "RemoteCarriol.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace remotelink {
namespace {

// True only for a non-empty run of ASCII digits. parseU16 relies on this because strtoul would
// also accept signs and spaces, and would read an empty field as zero.
bool allDigits(const char* p, size_t n) {
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

// Decimal of at most 65535.
bool parseU16(const char* p, size_t n, ViUInt16* out) {
    // Five digits at most keeps strtoul's result small. "65535" passes, "65536" fails the range
    // check that follows, and "000080" fails here on length.
    if (!allDigits(p, n) || n > 5) return false;
    unsigned long v = std::strtoul(std::string(p, n).c_str(), nullptr, 10);
    if (v > 65535) return false;
    *out = static_cast<ViUInt16>(v);
    return true;
}

// Returns the "Port" entry of the first NumServers-counted "Server" entry whose name equals host
// exactly (case-sensitive). If that entry has no port or no server matches, the result is
// kDefaultPort. The INI file is read on every call.
ViUInt16 configuredPort(const std::string& host) {
    ViInt16 servers = 0;
    visaGetIniShort(g_iniPath, kConfigSection, "NumServers", 0, &servers);
    char name[kNameSize];
    for (ViInt16 i = 0; i < servers; ++i) {
        visaGetIniIndexStringIntoBuffer(g_iniPath, kConfigSection, "Server", i, "", name, sizeof name);
        if (host != name) continue;
        ViInt16 port = static_cast<ViInt16>(kDefaultPort);
        visaGetIniIndexShort(g_iniPath, kConfigSection, "Port", i, static_cast<ViInt16>(kDefaultPort), &port);
        return static_cast<ViUInt16>(port);
    }
    return kDefaultPort;
}

}  // namespace

// Splits the text between "//" and the resource slash. Trace "lab1::inst0::5:1234": host "lab1",
// target "INST0::5", port 1234. "lab1::inst0" gives target "INST0::0" and the configured port.
// "lab1:" and "::x" fail with VI_ERROR_RSRC_NFOUND.
ViStatus ParseMachineInfo(const char* machine, size_t length, tRemoteName* out) {
    const std::string m(machine, length);
    size_t colon = m.find(':');
    out->host = m.substr(0, colon);
    out->target.clear();
    if (out->host.empty()) return VI_ERROR_RSRC_NFOUND;
    size_t at = colon;
    if (at != std::string::npos && m.compare(at, 2, "::") == 0) {
        const size_t start = at + 2;
        size_t end = m.find(':', start);
        if (end == std::string::npos) end = m.size();
        std::string target = m.substr(start, end - start);
        // The target must be 1 to 248 characters; only ASCII a-z are upper-cased.
        if (target.empty() || target.size() > 248) return VI_ERROR_RSRC_NFOUND;
        for (char& c : target)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        ViUInt16 number = 0;
        at = end;
        // Without a "::n" part the number stays 0, so a stored target always ends in "::n".
        if (at < m.size() && m.compare(at, 2, "::") == 0) {
            size_t digits = at + 2;
            size_t e = digits;
            while (e < m.size() && std::isdigit(static_cast<unsigned char>(m[e]))) ++e;
            if (!parseU16(m.data() + digits, e - digits, &number)) return VI_ERROR_RSRC_NFOUND;
            at = e;
        }
        out->target = target + "::" + std::to_string(number);
    }
    // Anything left must be ':' followed by only port digits, so "lab1::inst0::" or stray text
    // fails. With no colon at all, or nothing left, the host's configured port applies.
    if (at != std::string::npos && at < m.size()) {
        if (m[at] != ':' || !parseU16(m.data() + at + 1, m.size() - at - 1, &out->port)) return VI_ERROR_RSRC_NFOUND;
    } else {
        out->port = configuredPort(out->host);
    }
    return VI_SUCCESS;
}

ViStatus SplitFullRsrcString(const char* name, tRemoteName* out) {
    if (name == nullptr) return VI_ERROR_INV_RSRC_NAME;
    const char* p;
    if (strncasecmp(name, "visa://", 7) == 0) p = name + 7;
    else if (std::strncmp(name, "//", 2) == 0) p = name + 2;
    else return VI_ERROR_INV_RSRC_NAME;
    const char* slash = std::strchr(p, '/');
    if (slash == nullptr || slash - p > 255 || slash[1] == '\0' || std::strlen(slash + 1) >= kNameSize)
        return VI_ERROR_INV_RSRC_NAME;
    out->resource = slash + 1;
    return ParseMachineInfo(p, static_cast<size_t>(slash - p), out);
}

// The port is left out only when both it and the host's configured port are kDefaultPort. A string
// without a port is reparsed with the configured port, so formatting and parsing stay in
// agreement.
bool PortShown(const std::string& host, ViUInt16 port) {
    return port != kDefaultPort || configuredPort(host) != kDefaultPort;
}

std::string FormatRsrcString(const std::string& host, const std::string& target, ViUInt16 port,
                             const char* resource) {
    return FormatRsrcString(host, target, port, resource, PortShown(host, port));
}

std::string FormatRsrcString(const std::string& host, const std::string& target, ViUInt16 port, const char* resource,
                             bool portShown) {
    char buf[1024];
    if (target.empty() && !portShown)
        std::snprintf(buf, sizeof buf, "visa://%s/%s", host.c_str(), resource);
    else if (target.empty()) std::snprintf(buf, sizeof buf, "visa://%s:%hu/%s", host.c_str(), port, resource);
    else if (!portShown)
        std::snprintf(buf, sizeof buf, "visa://%s::%s/%s", host.c_str(), target.c_str(), resource);
    else std::snprintf(buf, sizeof buf, "visa://%s::%s:%hu/%s", host.c_str(), target.c_str(), port, resource);
    return std::strlen(buf) < kNameSize ? std::string(buf) : std::string();
}

}  // namespace remotelink
