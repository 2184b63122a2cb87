/*
 * Parses PXI resource strings into a tPxiParseResult and turns results back into names. A cursor
 * over the text first reads the PXI or PCI prefix, an optional board number and "::". Suffixes
 * then select MEMACC or BACKPLANE; anything else is treated as INSTR, where the dash-dot, legacy
 * and chassis/slot forms are tried in turn on copies of the cursor and result, and the slot-path
 * form comes last. Each form that parses is range-checked by isValid. The toString functions write
 * class names and resource names into 256-byte buffers, and any buffer may be null.
 */
#include "PxiParser.h"

#include <visa.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace qvvisa::services {
namespace {

// The scan below may reach one past this limit, so a longer path is seen and refused rather than
// cut short.
constexpr size_t kMaxSlotPath = 239;

// This cursor reads text that need not end in a terminator: p is the next character and left is
// how many remain.
struct tFastStringParser {
    const char* p;
    size_t left;

    bool atEnd() const { return left == 0; }
    // Keyword, case aside.
    bool keyword(const char* word) {
        // The word must be given in upper case, since only the input is upper-cased, and the
        // cursor moves only on a full match.
        const size_t n = std::strlen(word);
        if (left < n) return false;
        for (size_t i = 0; i < n; ++i)
            if (std::toupper(static_cast<unsigned char>(p[i])) != word[i]) return false;
        p += n;
        left -= n;
        return true;
    }
    bool isDigit() const { return left > 0 && *p >= '0' && *p <= '9'; }
    // One or more digits; saturates instead of wrapping so that an absurd
    // number never passes a limit check.
    bool number(ViUInt32& out) {
        if (!isDigit()) return false;
        uint64_t v = 0;
        while (isDigit()) {
            // Example: "4294967296" saturates to 4294967295, which the 65535 checks in the callers
            // then refuse.
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
            ++p;
            --left;
        }
        out = static_cast<ViUInt32>(v);
        return true;
    }
};

// Checks the tail of what remains without moving the cursor, so the caller can trim the suffix
// afterward by reducing left.
bool endsWith(const tFastStringParser& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (s.left < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(s.p[s.left - n + i])) != suffix[i]) return false;
    return true;
}

ViStatus isValid(const tPxiParseResult& r) {
    // Only board 0 is accepted.
    if (r.board != 0) return VI_ERROR_INTF_NUM_NCONFIG;
    if (r.bus > 255 || r.device > 31 || r.function > 7) return VI_ERROR_INV_RSRC_NAME;
    const bool chassisForm = r.rsrcClass == kInstrChassisSlot || r.rsrcClass == kInstrChassisSlotIndex;
    if ((chassisForm || r.rsrcClass == kBackplane) && r.chassis < 1) return VI_ERROR_INV_RSRC_NAME;
    // Both chassis forms need a chassis of at least 1 and a slot from 1 to 18; the backplane form
    // needs only the chassis.
    if (chassisForm && (r.slot < 1 || r.slot > 18)) return VI_ERROR_INV_RSRC_NAME;
    return VI_SUCCESS;
}

ViStatus parseInterface(tFastStringParser& s, tPxiParseResult& r) {
    // "PCI" is accepted exactly like "PXI" and also gives VI_INTF_PXI.
    if (s.left < 3 || !(s.keyword("PXI") || s.keyword("PCI"))) return VI_ERROR_INV_RSRC_NAME;
    ViUInt32 board = 0;
    // The board is optional: "PXI::" leaves it at 0.
    if (s.number(board)) {
        // A board number beyond 16 bits names no board (and must not be
        // read as board 0).
        if (board > 65535) return VI_ERROR_INV_RSRC_NAME;
        r.board = static_cast<ViUInt16>(board);
    }
    if (!s.keyword("::")) return VI_ERROR_INV_RSRC_NAME;
    r.intfType = VI_INTF_PXI;
    return VI_SUCCESS;
}

// Example: "2-15.1" gives bus 2, device 15 and function 1; without ".1" the function is 0, and the
// form must use up the whole remaining text.
ViStatus tryDashDot(tFastStringParser& s, tPxiParseResult& r) {
    ViUInt32 bus = 0, dev = 0, fn = 0;
    if (!s.number(bus) || bus > 65535 || !s.keyword("-") || !s.number(dev) || dev > 65535)
        return VI_ERROR_INV_RSRC_NAME;
    if (!s.atEnd() && (!s.keyword(".") || !s.number(fn) || fn > 65535 || !s.atEnd())) return VI_ERROR_INV_RSRC_NAME;
    r.rsrcClass = kInstrDashDot;
    r.bus = static_cast<ViUInt16>(bus);
    r.device = static_cast<ViUInt16>(dev);
    r.function = static_cast<ViUInt16>(fn);
    return isValid(r);
}

// Example: in "PXI3::15::2" the board number 3 becomes the bus, device is 15, function is 2, and
// board is reset to 0 before isValid runs.
ViStatus tryLegacy(tFastStringParser& s, tPxiParseResult& r) {
    ViUInt32 dev = 0, fn = 0;
    if (!s.number(dev) || dev > 65535) return VI_ERROR_INV_RSRC_NAME;
    if (!s.atEnd() && (!s.keyword("::") || !s.number(fn) || fn > 65535 || !s.atEnd())) return VI_ERROR_INV_RSRC_NAME;
    r.rsrcClass = kInstrLegacy;
    r.bus = r.board;
    r.board = 0;
    r.device = static_cast<ViUInt16>(dev);
    r.function = static_cast<ViUInt16>(fn);
    return isValid(r);
}

// An optional '-' comes before a magnitude below 32768, so the result lies between -32767 and
// 32767.
bool signedField(tFastStringParser& s, ViInt16& out) {
    const bool neg = s.keyword("-");
    ViUInt32 v = 0;
    if (!s.number(v) || v >= 32768) return false;
    out = static_cast<ViInt16>(neg ? -static_cast<ViInt32>(v) : static_cast<ViInt32>(v));
    return true;
}

// Example: "CHASSIS1::SLOT5" may be followed by one "::FUNC2" or "::INDEX3"; INDEX changes the
// class to kInstrChassisSlotIndex.
ViStatus tryChassisSlot(tFastStringParser& s, tPxiParseResult& r) {
    if (!s.keyword("CHASSIS") || !signedField(s, r.chassis) || !s.keyword("::") || !s.keyword("SLOT") ||
        !signedField(s, r.slot))
        return VI_ERROR_INV_RSRC_NAME;
    r.rsrcClass = kInstrChassisSlot;
    if (!s.atEnd()) {
        ViUInt32 v = 0;
        if (!s.keyword("::")) return VI_ERROR_INV_RSRC_NAME;
        if (s.keyword("FUNC")) {
            if (!s.number(v) || v > 65535) return VI_ERROR_INV_RSRC_NAME;
            r.function = static_cast<ViUInt16>(v);
        } else if (s.keyword("INDEX")) {
            if (!s.number(v) || v > 65535) return VI_ERROR_INV_RSRC_NAME;
            r.index = static_cast<ViUInt16>(v);
            r.rsrcClass = kInstrChassisSlotIndex;
        } else {
            return VI_ERROR_INV_RSRC_NAME;
        }
        if (!s.atEnd()) return VI_ERROR_INV_RSRC_NAME;
    }
    return isValid(r);
}

ViStatus trySlotPath(tFastStringParser& s, tPxiParseResult& r) {
    // Text with no comma is never a slot path.
    if (std::memchr(s.p, ',', s.left) == nullptr) return VI_ERROR_INV_RSRC_NAME;
    size_t n = 0;
    while (n < s.left && n <= kMaxSlotPath && (std::isdigit(static_cast<unsigned char>(s.p[n])) || s.p[n] == '.' ||
                                              s.p[n] == ','))
        ++n;
    // The whole remainder must consist of digits, dots and commas, with at most kMaxSlotPath
    // characters.
    if (n == 0 || n > kMaxSlotPath || n != s.left) return VI_ERROR_INV_RSRC_NAME;
    r.slotPath.assign(s.p, n);
    s.p += n;
    s.left = 0;
    r.rsrcClass = kInstrSlotPath;
    return isValid(r);
}

ViStatus parseInstr(tFastStringParser& s, tPxiParseResult& r) {
    using Try = ViStatus (*)(tFastStringParser&, tPxiParseResult&);
    // Each form works on copies, so a failed try leaves s and r as they were. A form that parses
    // but fails isValid also counts as a failure: for "PXI1::2-3" the dash-dot try returns
    // VI_ERROR_INTF_NUM_NCONFIG, every other try fails too, and the caller gets
    // VI_ERROR_INV_RSRC_NAME.
    for (Try form : {static_cast<Try>(&tryDashDot), static_cast<Try>(&tryLegacy), static_cast<Try>(&tryChassisSlot)}) {
        tFastStringParser c = s;
        tPxiParseResult rc = r;
        if (form(c, rc) == VI_SUCCESS) {
            s = c;
            r = rc;
            return VI_SUCCESS;
        }
    }
    // The slot-path form runs on the originals, and its status is returned as it is.
    return trySlotPath(s, r);
}

void put(char* buf, const char* fmt, auto... args) {
    // At most 256 bytes are written, terminator included; a null buffer lets a caller ask for only
    // the class or only the name.
    if (buf != nullptr) std::snprintf(buf, 256, fmt, args...);
}

}  // namespace

ViStatus tPxiParser::tryParse(const char* text, size_t length, tPxiParseResult& r) {
    r = tPxiParseResult{};
    if (text == nullptr) return VI_ERROR_INV_RSRC_NAME;
    // strnlen keeps the scan within length even when the text has no terminator.
    tFastStringParser s{text, strnlen(text, length)};
    ViStatus st = parseInterface(s, r);
    if (st != VI_SUCCESS) return st;
    if (s.left > 5 && endsWith(s, "MEMACC")) {
        // Nothing may come between "::" and MEMACC, so "PXI0::MEMACC" passes and "PXI0::X::MEMACC"
        // is refused.
        if (s.left != 6) return VI_ERROR_INV_RSRC_NAME;
        r.rsrcClass = kMemacc;
        return isValid(r);
    }
    if (s.left > 10 && endsWith(s, "::BACKPLANE")) {
        // Example: after "PXI0::" the text "2::BACKPLANE" leaves 12 characters; dropping 11 leaves
        // "2", which becomes the chassis.
        s.left -= 11;
        r.rsrcClass = kBackplane;
        if (!signedField(s, r.chassis) || !s.atEnd()) return VI_ERROR_INV_RSRC_NAME;
        return isValid(r);
    }
    // The "::INSTR" suffix is optional, and it is stripped only when at least one character comes
    // before it.
    if (s.left > 6 && endsWith(s, "::INSTR")) s.left -= 7;
    return parseInstr(s, r);
}

ViStatus tPxiParser::tryParse(const std::string& text, tPxiParseResult& result) {
    return tryParse(text.c_str(), text.size(), result);
}

void tPxiParser::toStringInstrLegacy(ViUInt16 bus, ViUInt16 device, ViUInt16 function, bool force, char* cls,
                                     char* name) {
    toStringInstrClassName(cls);
    // Example: bus 3, device 15 and function 0 give "PXI3::15::INSTR"; force writes the function
    // even when it is 0.
    if (function == 0 && !force) put(name, "PXI%hu::%hu::INSTR", bus, device);
    else put(name, "PXI%hu::%hu::%hu::INSTR", bus, device, function);
}

void tPxiParser::toStringInstrDashDot(ViUInt16 board, ViUInt16 bus, ViUInt16 device, ViUInt16 function, bool force,
                                      char* cls, char* name) {
    toStringInstrClassName(cls);
    // Example: board 0, bus 2 and device 15 give "PXI0::2-15::INSTR", or "PXI0::2-15.1::INSTR"
    // with function 1.
    if (function == 0 && !force) put(name, "PXI%hu::%hu-%hu::INSTR", board, bus, device);
    else put(name, "PXI%hu::%hu-%hu.%hu::INSTR", board, bus, device, function);
}

void tPxiParser::toStringInstrSlotPath(ViUInt16 board, const char* slotPath, char* cls, char* name) {
    toStringInstrClassName(cls);
    // A null slot path gives an empty path between the two separators.
    put(name, "PXI%hu::%s::INSTR", board, slotPath != nullptr ? slotPath : "");
}

void tPxiParser::toStringMemacc(ViUInt16 board, char* cls, char* name) {
    toStringMemaccClassName(cls);
    put(name, "PXI%hu::MEMACC", board);
}

void tPxiParser::toStringBackplane(ViUInt16 board, ViInt16 chassis, char* cls, char* name) {
    toStringBackplaneClassName(cls);
    // The chassis is written signed, as signedField reads it.
    put(name, "PXI%hu::%hd::BACKPLANE", board, chassis);
}

void tPxiParser::toStringInstrClassName(char* cls) { put(cls, "%s", "INSTR"); }
void tPxiParser::toStringMemaccClassName(char* cls) { put(cls, "%s", "MEMACC"); }
void tPxiParser::toStringBackplaneClassName(char* cls) { put(cls, "%s", "BACKPLANE"); }

}  // namespace qvvisa::services
