/*
 * Parses USB resource names of the form USB[board]::vendor::product::serial[::interface]::INSTR or
 * ::RAW into a tParseArgs, compares parsed names, and formats names back into text. ParseUsbRsrc
 * strips the "USB" prefix and board digits, then chooses the class from the name's suffix. It then
 * walks the middle part with readId and sep, which both advance a shared cursor. ExpandedName
 * always writes the interface number; FoundName leaves it out for a single-interface device on
 * interface 0 and always writes board 0.
 */
#include "UsbParser.h"

#include <visa.h>

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace usblink {

// The board is not compared, and the serial is compared ignoring case.
bool tParseArgs::operator==(const tParseArgs& o) const {
    return cls == o.cls && vendor == o.vendor && product == o.product && interfaceNum == o.interfaceNum &&
           strcasecmp(serial, o.serial) == 0;
}

namespace {

// Returns false when the tail is longer than the text, so it never reads before s.
bool endsWithNoCase(const char* s, size_t len, const char* tail) {
    const size_t n = std::strlen(tail);
    return len >= n && strncasecmp(s + len - n, tail, n) == 0;
}

// A vendor or product id at p (hex after 0x, else decimal) up to `end`;
// advances p. False when no digit or the value passes 0xFFFF.
bool readId(const char*& p, const char* end, ViUInt16* out) {
    unsigned long v = 0;
    int base = 10;
    // "0x" needs one more character before hex is tried. A bare "0x" falls into the decimal
    // branch: it reads 0, stops at 'x', and the caller's sep then fails.
    if (end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        base = 16;
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    } else if (p >= end || !std::isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    for (; p < end; ++p) {
        const int c = static_cast<unsigned char>(*p);
        int d;
        // Reading stops silently at the first non-digit, so it is the following sep that rejects
        // leftovers such as "12g".
        if (std::isdigit(c)) d = c - '0';
        else if (base == 16 && std::isxdigit(c)) d = std::tolower(c) - 'a' + 10;
        else break;
        v = v * base + d;
        // Checked after every digit. For "0x10000", v reaches 65536 at the fifth digit and the
        // function fails.
        if (v > 0xFFFF) return false;
    }
    *out = static_cast<ViUInt16>(v);
    return true;
}

bool sep(const char*& p, const char* end) {
    if (end - p < 2 || p[0] != ':' || p[1] != ':') return false;
    p += 2;
    return true;
}

}  // namespace

ViStatus ParseUsbRsrc(const char* name, ViUInt16* boardOut, tParseArgs* args) {
    if (name == nullptr) return VI_ERROR_RSRC_NFOUND;
    const size_t len = std::strlen(name);
    if (len < 3 || strncasecmp(name, "USB", 3) != 0) return VI_ERROR_RSRC_NFOUND;
    const char* p = name + 3;
    const char* const end = name + len;
    unsigned long board = 0;
    // Digits are no longer added once board passes 0xFFFF, so it cannot overflow. "USB70000" stops
    // at 70000, gets clamped to 0xFFFF in *boardOut, and is rejected later. An empty board reads
    // as 0.
    while (p < end && std::isdigit(static_cast<unsigned char>(*p))) {
        if (board <= 0xFFFF) board = board * 10 + (*p - '0');
        ++p;
    }
    if (boardOut) *boardOut = static_cast<ViUInt16>(board > 0xFFFF ? 0xFFFF : board);
    // Without "::" after the board the name counts as not a USB resource (RSRC_NFOUND), not as a
    // malformed one.
    if (!sep(p, end)) return VI_ERROR_RSRC_NFOUND;
    const size_t rest = static_cast<size_t>(end - p);
    tParseArgs a;
    size_t clsLen;
    // The class is matched only as a case-insensitive suffix, and INSTR is tried before RAW.
    if (rest >= 5 && endsWithNoCase(p, rest, "INSTR")) {
        a.cls = kClassInstr;
        clsLen = 5;
    } else if (rest >= 3 && endsWithNoCase(p, rest, "RAW")) {
        a.cls = kClassRaw;
        clsLen = 3;
    } else {
        return VI_ERROR_RSRC_NFOUND;
    }
    // The middle part lies between the first "::" and the "::" before the class.
    const char* midEnd = end - clsLen;
    // At least three characters must come before the class and end in "::". These two colons are
    // then cut off, leaving the vendor-to-serial part.
    if (midEnd - p < 3 || midEnd[-1] != ':' || midEnd[-2] != ':') return VI_ERROR_INV_RSRC_NAME;
    midEnd -= 2;
    if (!readId(p, midEnd, &a.vendor) || !sep(p, midEnd)) return VI_ERROR_INV_RSRC_NAME;
    if (!readId(p, midEnd, &a.product) || !sep(p, midEnd)) return VI_ERROR_INV_RSRC_NAME;
    size_t n = 0;
    while (p < midEnd && *p != ':' && n < sizeof(a.serial) - 1) a.serial[n++] = *p++;
    if (n == 0 || (p < midEnd && *p != ':')) return VI_ERROR_INV_RSRC_NAME;  // empty or over 127
    if (p < midEnd) {
        // A "::" after the serial must be followed by at least one digit, all of them decimal.
        if (!sep(p, midEnd) || p == midEnd) return VI_ERROR_INV_RSRC_NAME;
        unsigned long intf = 0;
        for (; p < midEnd; ++p) {
            if (!std::isdigit(static_cast<unsigned char>(*p))) return VI_ERROR_INV_RSRC_NAME;
            intf = intf * 10 + (*p - '0');
            if (intf > 255) return VI_ERROR_INV_RSRC_NAME;
        }
        a.interfaceNum = static_cast<ViUInt8>(intf);
    }
    // Checked only after the rest has parsed, so a malformed middle part is reported before an
    // out-of-range board.
    if (board > 255) return VI_ERROR_INV_RSRC_NAME;
    if (args) *args = a;
    return VI_SUCCESS;
}

std::string ExpandedName(ViUInt16 board, const tParseArgs& a) {
    char buf[256];
    // The interface number is always written, and the ids are padded to four hex digits, so
    // "USB::1::2::S::INSTR" expands to USB0::0x0001::0x0002::S::0::INSTR. snprintf cuts the result
    // at 255 characters.
    std::snprintf(buf, sizeof buf, "USB%hu::0x%04X::0x%04X::%s::%hu::%s", board, a.vendor, a.product, a.serial,
                  static_cast<ViUInt16>(a.interfaceNum), a.cls == kClassInstr ? "INSTR" : "RAW");
    return buf;
}

std::string FoundName(ViUInt16 vendor, ViUInt16 product, const std::string& serial, ViUInt8 interfaceNum,
                      ViUInt8 numInterfaces, bool instr) {
    char buf[256];
    const char* cls = instr ? "INSTR" : "RAW";
    // For a single-interface device on interface 0 the "::0" part is left out, e.g.
    // USB0::0x0001::0x0002::S::INSTR.
    if (numInterfaces > 1 || interfaceNum != 0)
        std::snprintf(buf, sizeof buf, "USB0::0x%04hX::0x%04hX::%s::%hu::%s", vendor, product, serial.c_str(),
                      static_cast<ViUInt16>(interfaceNum), cls);
    else
        std::snprintf(buf, sizeof buf, "USB0::0x%04hX::0x%04hX::%s::%s", vendor, product, serial.c_str(), cls);
    return buf;
}

}  // namespace usblink
