/*
 * Parses and formats GPIB resource strings. tryParse walks the name left to right: "GPIB",
 * optional board digits, then either the end (an interface), "::INTFC", or a primary address with
 * an optional secondary and an optional "::INSTR" suffix. Every exit goes through done, so out
 * receives whatever fields were filled so far, even on failure.
 */
#include <qv/carriols/gpib/rsrcstore/GpibParser.h>

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace qvvisa::services {
namespace {

// Decimal digits at *p, at most 65535; false when there are none or more.
bool digits(const char*& p, const char* end, ViUInt32* value) {
    // On failure p may already have moved and value stays unwritten; for example "70000" fails on
    // its fifth digit.
    if (p == end || !std::isdigit(static_cast<unsigned char>(*p))) return false;
    ViUInt32 v = 0;
    for (; p != end && std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + static_cast<ViUInt32>(*p - '0');
        if (v > 65535) return false;
    }
    *value = v;
    return true;
}

bool endsWith(const char* s, size_t len, const char* suffix) {
    const size_t n = std::strlen(suffix);
    // The suffix comparison ignores case, so "::instr" matches "::INSTR".
    return len >= n && strncasecmp(s + len - n, suffix, n) == 0;
}

}  // namespace

ViStatus tGpibParser::tryParse(const char* name, tGpibParseResult* out) {
    tGpibParseResult r;
    const auto done = [&](ViStatus st) {
        if (out) *out = r;
        return st;
    };
    if (name == nullptr) return done(VI_ERROR_INV_RSRC_NAME);
    const size_t len = std::strlen(name);
    // Requires at least one character after "GPIB", so a bare "GPIB" is rejected.
    if (len < 5 || strncasecmp(name, "GPIB", 4) != 0) return done(VI_ERROR_INV_RSRC_NAME);
    const char* p = name + 4;
    const char* end = name + len;
    ViUInt32 v = 0;
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        if (!digits(p, end, &v)) return done(VI_ERROR_INV_RSRC_NAME);
        r.board = static_cast<ViUInt16>(v);
    }
    // A board of 100 or more still parses fully but reports VI_ERROR_RSRC_NFOUND.
    const auto boardCheck = [&] { return done(r.board >= 100 ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS); };
    if (p == end) {
        r.intfType = VI_INTF_GPIB;
        // A name that is only "GPIB" plus a board, such as "GPIB0", counts as an interface.
        r.intfc = 1;
        return boardCheck();
    }
    if (end - p < 3 || p[0] != ':' || p[1] != ':') return done(VI_ERROR_INV_RSRC_NAME);
    p += 2;
    r.intfType = VI_INTF_GPIB;
    const size_t rest = static_cast<size_t>(end - p);
    // An "INTFC" ending counts only when it is the whole remainder. "GPIB0::1::INTFC" falls
    // through with intfc reset, and fails when "INTFC" is read as a secondary address.
    if (endsWith(p, rest, "INTFC")) {
        r.intfc = 1;
        if (rest == 5) return boardCheck();
    }
    r.intfc = 0;
    size_t n = rest;
    // "::INSTR" is stripped only when the remainder is at least that long. A remainder of exactly
    // "::INSTR" leaves nothing, and the primary parse then fails.
    if (n > 6 && endsWith(p, n, "::INSTR")) n -= 7;
    const char* e = p + n;
    // Primary and secondary addresses must both be 0 to 30; "GPIB0::5::96::INSTR" is rejected.
    if (!digits(p, e, &v) || v > 30) return done(VI_ERROR_INV_RSRC_NAME);
    r.primary = static_cast<ViUInt16>(v);
    if (p != e) {
        if (e - p < 3 || p[0] != ':' || p[1] != ':') return done(VI_ERROR_INV_RSRC_NAME);
        p += 2;
        if (!digits(p, e, &v) || p != e || v > 30) return done(VI_ERROR_INV_RSRC_NAME);
        r.secondary = static_cast<ViUInt16>(v);
    }
    return boardCheck();
}

void tGpibParser::toStringInstr(ViUInt16 board, ViUInt16 primary, ViUInt16 secondary, char* out) {
    if (out == nullptr) return;
    // 0xFFFF is the "no secondary" value that tGpibParseResult defaults to.
    if (secondary == 0xFFFF)
        std::snprintf(out, 256, "GPIB%hu::%hu::INSTR", board, primary);
    else
        std::snprintf(out, 256, "GPIB%hu::%hu::%hu::INSTR", board, primary, secondary);
}

void tGpibParser::toStringIntfc(ViUInt16 board, char* out) {
    if (out) std::snprintf(out, 256, "GPIB%hu::INTFC", board);
}

void tGpibParser::getClassNameInstr(char* out) {
    if (out) std::strcpy(out, "INSTR");
}

void tGpibParser::getClassNameIntfc(char* out) {
    if (out) std::strcpy(out, "INTFC");
}

}  // namespace qvvisa::services
