// Resource-name classification and parsers. Every scan is bounded by the
// 256-byte buffers it fills; names over 255 characters are refused first,
// since network names can run to about 520 characters.
#include "qv/syscfg/experts/iniconf/iniconf.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kMaxName = 255;

// Null counts as too long, so every public parser refuses it first; strnlen reads at most 256
// bytes.
bool tooLong(const char* name) { return name == nullptr || strnlen(name, kMaxName + 1) > kMaxName; }

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Digits %hu consumed for a value, by its size (the forms allow no leading zeros).
std::size_t digitsOf(unsigned v) { return v < 10 ? 1 : v < 100 ? 2 : 3; }

// "nothing or ::INSTR" after a logical address.
bool laTailOk(const char* rest, unsigned la) {
    // For "12::INSTR" with la 12 the tail is "::INSTR" and passes, while "012" also gives la 12
    // but leaves the tail "2::INSTR", which fails.
    const char* tail = rest + digitsOf(la);
    return std::strlen(rest) >= digitsOf(la) && (*tail == 0 || std::strcmp(tail, "::INSTR") == 0);
}

// Takes the text after "VXI": the board is omitted or is the single digit 0, followed by "MEMACC"
// or by an address below 512, as in "0::12::INSTR".
int classifyVxi(const char* s) {
    const char* rest;
    if (startsWith(s, "::")) {
        rest = s + 2;
    } else {
        unsigned short board = 1;
        if (std::sscanf(s, "%hu", &board) != 1 || board != 0 || !startsWith(s + 1, "::")) return 0;
        rest = s + 3;
    }
    if (std::strcmp(rest, "MEMACC") == 0) return kCfgRsrcVxiMemacc;
    unsigned short la = 0;
    if (std::sscanf(rest, "%hu", &la) != 1 || la >= 512) return 0;
    return laTailOk(rest, la) ? kCfgRsrcVxi : 0;
}

// Takes the text after "GPIB-VXI": the board is 0 to 30 in n digits, so "12::3::INSTR" gives n 2
// and rest "3::INSTR"; addresses stop at 255.
int classifyGpibVxi(const char* s) {
    const char* rest;
    if (startsWith(s, "::")) {
        rest = s + 2;
    } else {
        unsigned short board = 0;
        if (std::sscanf(s, "%hu", &board) != 1 || board > 30) return 0;
        std::size_t n = board < 10 ? 1 : 2;
        if (std::strlen(s) < n || !startsWith(s + n, "::")) return 0;
        rest = s + n + 2;
    }
    if (std::strcmp(rest, "MEMACC") == 0) return kCfgRsrcGpibVxiMemacc;
    unsigned short la = 0;
    if (std::sscanf(rest, "%hu", &la) != 1 || la >= 256) return 0;
    return laTailOk(rest, la) ? kCfgRsrcGpibVxi : 0;
}

// The network serial shape is tried first. Only board 0, port 1 to 8 and class INSTR pass it, and
// a name of that shape that fails is not retried as a local port, which may be 1 to 256.
int classifyAsrl(const char* s) {
    unsigned short board = 0, port = 0;
    char host[256] = {}, cls[8] = {};
    // Resetting board makes the board-less shape always check as board 0.
    if (std::sscanf(s, "%hu::%255[^:]::%hu::%7[A-Za-z]", &board, host, &port, cls) == 4 ||
        (board = 0, std::sscanf(s, "::%255[^:]::%hu::%7[A-Za-z]", host, &port, cls) == 3)) {
        return std::strcmp(cls, "INSTR") == 0 && board == 0 && port >= 1 && port <= 8 ? kCfgRsrcAsrlEnet : 0;
    }
    // Only what the next scan stores may reach the INSTR test.
    cls[0] = 0;
    if ((std::sscanf(s, "%hu::%7[A-Za-z]", &port, cls) == 2 && std::strcmp(cls, "INSTR") == 0) ||
        std::sscanf(s, "%hu", &port) == 1) {
        return port >= 1 && port <= 256 ? kCfgRsrcAsrl : 0;
    }
    return 0;
}

// Tries four shapes, longest first, and takes the first full match: "0::H::INSTR" fills only three
// fields of the first scan and matches the second. Only the class, INSTR or SOCKET, is checked.
int classifyTcpip(const char* s) {
    unsigned short board = 0;
    char host[256], second[256], cls[8] = {};
    bool found = std::sscanf(s, "%hu::%255[^:]::%255[^:]::%7[A-Za-z]", &board, host, second, cls) == 4 ||
                 std::sscanf(s, "%hu::%255[^:]::%7[A-Za-z]", &board, host, cls) == 3 ||
                 std::sscanf(s, "::%255[^:]::%255[^:]::%7[A-Za-z]", host, second, cls) == 3 ||
                 std::sscanf(s, "::%255[^:]::%7[A-Za-z]", host, cls) == 2;
    return found && (std::strcmp(cls, "INSTR") == 0 || std::strcmp(cls, "SOCKET") == 0) ? kCfgRsrcTcpip : 0;
}

}  // namespace

int cfgIsValidRsrcName(const char* name) {
    if (tooLong(name)) return 0;
    char up[kMaxName + 1];
    std::size_t n = std::strlen(name);
    // Copies the terminator too; n is at most 255 here, and upper-casing makes every prefix and
    // class test below ignore letter case.
    for (std::size_t i = 0; i <= n; ++i) up[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));

    if (startsWith(up, "VXI")) return classifyVxi(up + 3);
    // Must come before the "GPIB" test, which also matches "GPIB-VXI" names.
    if (startsWith(up, "GPIB-VXI")) return classifyGpibVxi(up + 8);
    if (startsWith(up, "GPIB")) {
        std::uint16_t board = 0, primary = 0, secondary = 0xFFFF;
        // secondary stays 0xFFFF when the name has none, and the range check accepts that value.
        if (!GetGpibInfoFromRsrcString(up, &board, &primary, &secondary, nullptr)) return 0;
        return board < 100 && primary <= 30 && (secondary <= 30 || secondary == 0xFFFF) ? kCfgRsrcGpib : 0;
    }
    if (startsWith(up, "ASRL")) return classifyAsrl(up + 4);
    if (startsWith(up, "TCPIP")) return classifyTcpip(up + 5);
    if (startsWith(up, "USB"))
        return GetUsbInfoFromRsrcString(up, nullptr, nullptr, nullptr, nullptr, nullptr) ? kCfgRsrcUsb : 0;
    if (startsWith(up, "VISA://")) return kCfgRsrcRemote;
    // Handles other interfaces: the first colon must start "::" with two or more characters after
    // it, so "PXI0::AB" passes but "PXI0::A" and "A:B::CD" do not.
    const char* colon = std::strchr(up, ':');
    if (colon && colon[1] == ':' && std::strlen(colon + 2) >= 2) return kCfgRsrcOther;
    return 0;
}

// Fills only the outputs that are non-null. The comma resets make each shorter shape start from
// board 0 and no secondary; "GPIB0::5::INSTR" gets 2 from the first scan and is taken by the
// second.
int GetGpibInfoFromRsrcString(const char* name, std::uint16_t* board, std::uint16_t* primary,
                              std::uint16_t* secondary, std::uint32_t* combined) {
    if (tooLong(name)) return 0;
    unsigned short b = 0, p = 0, s = 0xFFFF;
    bool ok = std::sscanf(name, "GPIB%hu::%hu::%hu::INSTR", &b, &p, &s) == 3 ||
              (s = 0xFFFF, std::sscanf(name, "GPIB%hu::%hu::INSTR", &b, &p) == 2) ||
              (b = 0, std::sscanf(name, "GPIB::%hu::%hu::INSTR", &p, &s) == 2) ||
              (s = 0xFFFF, std::sscanf(name, "GPIB::%hu::INSTR", &p) == 1);
    if (!ok) return 0;
    if (board) *board = b;
    if (primary) *primary = p;
    if (secondary) *secondary = s;
    // Primary 5 with secondary 2 gives 5 | (0x62 << 8) = 0x6205; without a secondary the result is
    // the primary alone.
    if (combined) *combined = s == 0xFFFF ? p : (p | (static_cast<std::uint32_t>(s + 0x60) << 8));
    return 1;
}

// %li reads a 0x prefix as hex and a leading 0 as octal; "USB0::0x1::0x2::S::INSTR" stops the
// first scan at 4 and matches the second with interface 0.
int GetUsbInfoFromRsrcString(const char* name, std::uint16_t* board, std::uint16_t* vendor,
                             std::uint16_t* product, std::uint8_t* intfNum, char* serial) {
    if (tooLong(name)) return 0;
    unsigned short b = 0, intf = 0;
    long v = 0, p = 0;
    char sn[134] = {}, cls[7] = {};
    bool ok = std::sscanf(name, "USB%hu::%li::%li::%133[^:]::%hu::%6[A-Za-z]", &b, &v, &p, sn, &intf, cls) == 6 ||
              (intf = 0, std::sscanf(name, "USB%hu::%li::%li::%133[^:]::%6[A-Za-z]", &b, &v, &p, sn, cls) == 5) ||
              (b = 0, std::sscanf(name, "USB::%li::%li::%133[^:]::%hu::%6[A-Za-z]", &v, &p, sn, &intf, cls) == 5) ||
              (intf = 0, std::sscanf(name, "USB::%li::%li::%133[^:]::%6[A-Za-z]", &v, &p, sn, cls) == 4);
    if (!ok) return 0;
    // The unsigned cast turns a negative vendor into a huge value, so one test refuses both
    // negatives and values above 0xFFFF.
    if (static_cast<unsigned long>(v) > 0xFFFF || p < 0 || p > 0xFFFF || intf > 255) return 0;
    if (std::strcmp(cls, "INSTR") != 0 && std::strcmp(cls, "RAW") != 0) return 0;
    if (board) *board = b;
    if (vendor) *vendor = static_cast<std::uint16_t>(v);
    if (product) *product = static_cast<std::uint16_t>(p);
    if (intfNum) *intfNum = static_cast<std::uint8_t>(intf);
    // All 134 bytes are copied, so serial needs that much room.
    if (serial) std::memcpy(serial, sn, sizeof sn);
    return 1;
}

// Matching here is case-sensitive, and only the "TCPIP" or "TCPIP0" prefix is accepted. cls and
// host each take up to 255 characters plus the terminator; device, when given, receives 256 bytes.
int GetTcpipInfoFromRsrcString(const char* name, char* cls, char* host, char* device, std::uint16_t* port) {
    if (tooLong(name) || !cls || !host) return 0;
    const char* rest;
    if (startsWith(name, "TCPIP::"))
        rest = name + 7;
    else if (startsWith(name, "TCPIP0::"))
        rest = name + 8;
    else
        return 0;
    unsigned short p = 0;
    char dev[256] = {};
    // "h::5000::SOCKET" gives port 5000; for "h::inst0::INSTR" the %hu fails on "inst0", and the
    // INSTR shape below takes the name.
    if (std::sscanf(rest, "%255[^:]::%hu::%255s", host, &p, cls) == 3 && std::strcmp(cls, "SOCKET") == 0) {
        if (port) *port = p;
        return 1;
    }
    if (std::sscanf(rest, "%255[^:]::%255[^:]::%255s", host, dev, cls) == 3 && std::strcmp(cls, "INSTR") == 0) {
        if (device) std::memcpy(device, dev, sizeof dev);
        return 1;
    }
    if (std::sscanf(rest, "%255[^:]::%255s", host, cls) == 2 && std::strcmp(cls, "INSTR") == 0) {
        if (device) device[0] = 0;
        return 1;
    }
    return 0;
}

// alias is emptied first, so every refusal leaves it empty. A numeric IPv4 host gets no alias;
// host "scope.lab" gives "scope".
int cfgGetTcpipPreferredAlias(const char* name, char* alias) {
    alias[0] = 0;
    char cls[256] = {}, host[256] = {};
    if (!GetTcpipInfoFromRsrcString(name, cls, host, nullptr, nullptr)) return 0;
    if (inet_addr(host) != INADDR_NONE) return 0;
    std::size_t n = std::strcspn(host, ".");
    std::memcpy(alias, host, n);
    alias[n] = 0;
    return 1;
}

// Empty text passes; null text, or text with any space, colon or quote, fails.
int cfgIsValidTcpipResourcePart(const char* text) {
    return text && std::strpbrk(text, " :'\"") == nullptr ? 1 : 0;
}

int GetSerialInfoFromRsrcString(const char* name, std::uint16_t* port) {
    if (tooLong(name)) return 0;
    unsigned short p = 0;
    char c;
    // For "ASRL3::INSTR" the trailing %c meets the end, so the count stays 1 and port is 3;
    // "ASRL3::INSTRX" makes both scans return 2 and is refused.
    int ok = std::sscanf(name, "ASRL%hu::INSTR%c", &p, &c) == 1 || std::sscanf(name, "ASRL%hu%c", &p, &c) == 1;
    if (ok && port) *port = p;
    return ok ? 1 : 0;
}
