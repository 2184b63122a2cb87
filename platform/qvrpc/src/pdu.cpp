/*
 * Builds and parses connection-oriented RPC packets: the 16-byte common header, bind and bind-ack
 * bodies, and endpoint-map towers, plus UUID text conversion. Reader walks a fixed byte range with
 * a sticky failure flag, so a run of reads can be checked once at the end instead of after each
 * field. Writer appends to a caller's vector in either byte order and aligns relative to an origin
 * it is given. Callers encode the header first and the body after it in the same vector, because
 * body writers align as if counted from the header's start.
 */
#include "qv/platform/qvrpc/pdu.h"

#include <cstdio>

namespace qvrpc {

// Transfer syntax written as the second floor of every tower that buildTower makes.
const RPC_SYNTAX_IDENTIFIER kNdrSyntax = {
    {0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, 2, 0};
const RPC_SYNTAX_IDENTIFIER kEpmSyntax = {
    {0xe1af8308, 0x5d1f, 0x11c9, {0x91, 0xa4, 0x08, 0x00, 0x2b, 0x14, 0xa0, 0xfa}}, 3, 0};

static int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts only the 36-character 8-4-4-4-12 form, hex digits in either case; the first three groups
// are read as big-endian numbers and the last eight bytes in order.
bool parseUuid(std::string_view t, RPC_UUID& out) {
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
    uint8_t b[16];
    size_t k = 0;
    for (size_t i = 0; i < 36;) {
        if (t[i] == '-') {
            ++i;
            continue;
        }
        // i + 1 stays in range: every group has even length and the dashes sit at fixed positions,
        // so a hex pair never straddles a dash.
        int hi = hexVal(t[i]), lo = hexVal(t[i + 1]);
        if (hi < 0 || lo < 0) return false;
        b[k++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    out.Data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    out.Data2 = uint16_t(b[4] << 8 | b[5]);
    out.Data3 = uint16_t(b[6] << 8 | b[7]);
    std::memcpy(out.Data4, b + 8, 8);
    return true;
}

// Lowercase inverse of parseUuid; 36 characters and the terminator fit the 40-byte buffer.
std::string uuidText(const RPC_UUID& u) {
    char s[40];
    std::snprintf(s, sizeof s, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.Data1, u.Data2,
                  u.Data3, u.Data4[0], u.Data4[1], u.Data4[2], u.Data4[3], u.Data4[4], u.Data4[5],
                  u.Data4[6], u.Data4[7]);
    return s;
}

bool operator==(const RPC_SYNTAX_IDENTIFIER& a, const RPC_SYNTAX_IDENTIFIER& b) {
    // Equal only when the GUID bytes and both version numbers match.
    return std::memcmp(&a.SyntaxGUID, &b.SyntaxGUID, sizeof(RPC_UUID)) == 0 &&
           a.MajorVersion == b.MajorVersion && a.MinorVersion == b.MinorVersion;
}

// ---------------------------------------------------------------- Reader
const uint8_t* Reader::bytes(size_t n) {
    // Once failed, every later read returns null; the test n > m_size - m_pos cannot overflow
    // while m_pos stays at most m_size.
    if (m_fail || n > m_size - m_pos) {
        m_fail = true;
        return nullptr;
    }
    const uint8_t* p = m_data + m_pos;
    m_pos += n;
    return p;
}

void Reader::align(size_t a) {
    // Padding counts from the reader's own start: m_pos 6 with a of 4 gives 2.
    size_t pad = (a - m_pos % a) % a;
    if (pad) skip(pad);
}

uint8_t Reader::u8() {
    const uint8_t* p = bytes(1);
    // A failed read yields 0, so callers must check fail() rather than the value.
    return p ? p[0] : 0;
}

uint16_t Reader::u16() {
    const uint8_t* p = bytes(2);
    if (!p) return 0;
    return m_big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

uint32_t Reader::u32() {
    const uint8_t* p = bytes(4);
    if (!p) return 0;
    uint32_t v = 0;
    // m_big picks which end holds the most significant byte: big-endian bytes 12 34 56 78 give
    // 0x12345678.
    for (int i = 0; i < 4; ++i) v |= uint32_t(p[m_big ? 3 - i : i]) << (8 * i);
    return v;
}

uint64_t Reader::u64() {
    const uint8_t* p = bytes(8);
    if (!p) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(p[m_big ? 7 - i : i]) << (8 * i);
    return v;
}

RPC_UUID Reader::uuid() {
    RPC_UUID u{};
    u.Data1 = u32();
    u.Data2 = u16();
    u.Data3 = u16();
    // If the eight bytes cannot be read, Data4 stays zero and the failure flag is set.
    if (const uint8_t* p = bytes(8)) std::memcpy(u.Data4, p, 8);
    return u;
}

// ---------------------------------------------------------------- Writer
void Writer::u16(uint16_t v) {
    if (m_big) {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    } else {
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
}

void Writer::u32(uint32_t v) {
    // Most significant byte first when m_big, least significant first otherwise.
    for (int i = 0; i < 4; ++i) u8(uint8_t(v >> (8 * (m_big ? 3 - i : i))));
}

void Writer::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(uint8_t(v >> (8 * (m_big ? 7 - i : i))));
}

void Writer::uuid(const RPC_UUID& u) {
    u32(u.Data1);
    u16(u.Data2);
    u16(u.Data3);
    bytes(u.Data4, 8);
}

void Writer::bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    m_out.insert(m_out.end(), b, b + n);
}

void Writer::align(size_t a) {
    while ((m_out.size() - m_origin) % a) m_out.push_back(0);
}

// ---------------------------------------------------------------- header
bool decodeHeader(const uint8_t* p, Header& h) {
    // Needs 16 readable bytes at p and accepts only version 5.0; drep is copied before the lengths
    // so bigEndian() can pick the order of the rest.
    if (p[0] != 5 || p[1] != 0) return false;
    h.ptype = p[2];
    h.flags = p[3];
    std::memcpy(h.drep, p + 4, 4);
    Reader r(p + 8, 8, h.bigEndian());
    h.fragLength = r.u16();
    h.authLength = r.u16();
    h.callId = r.u32();
    return true;
}

void encodeHeader(std::vector<uint8_t>& out, const Header& h) {
    Writer w(out, h.bigEndian());
    w.u8(5);
    w.u8(0);
    w.u8(h.ptype);
    w.u8(h.flags);
    w.bytes(h.drep, 4);
    w.u16(h.fragLength);
    w.u16(h.authLength);
    w.u32(h.callId);
}

void patchFragLength(std::vector<uint8_t>& pdu, size_t start, bool big) {
    // Writes the packet's length into header bytes 8 and 9 in the packet's byte order; lengths
    // above 65535 wrap.
    uint16_t n = uint16_t(pdu.size() - start);
    pdu[start + 8] = uint8_t(big ? n >> 8 : n);
    pdu[start + 9] = uint8_t(big ? n : n >> 8);
}

void buildPdu(std::vector<uint8_t>& out, uint8_t ptype, uint8_t flags, uint32_t callId,
              const std::vector<uint8_t>& body, bool big) {
    // out is cleared, so it ends up holding exactly one packet whose fragLength counts both header
    // and body.
    out.clear();
    Header h;
    h.ptype = ptype;
    h.flags = flags;
    h.drep[0] = big ? kDrepBig : kDrepLittle;
    h.callId = callId;
    h.fragLength = uint16_t(kHeaderSize + body.size());
    encodeHeader(out, h);
    out.insert(out.end(), body.begin(), body.end());
}

// ---------------------------------------------------------------- bind
static void writeSyntax(Writer& w, const RPC_SYNTAX_IDENTIFIER& s) {
    w.uuid(s.SyntaxGUID);
    w.u16(s.MajorVersion);
    w.u16(s.MinorVersion);
}

static RPC_SYNTAX_IDENTIFIER readSyntax(Reader& r) {
    RPC_SYNTAX_IDENTIFIER s{};
    s.SyntaxGUID = r.uuid();
    s.MajorVersion = r.u16();
    s.MinorVersion = r.u16();
    return s;
}

// Bodies are aligned as if they followed the 16-byte header (origin -16).
void encodeBind(std::vector<uint8_t>& out, const BindBody& b, bool big) {
    Writer w(out, big, out.size() - kHeaderSize);
    w.u16(b.maxXmit);
    w.u16(b.maxRecv);
    w.u32(b.assocGroup);
    // The context count takes one byte plus three reserved zeros; each context then has its id,
    // its transfer count, a reserved byte, the abstract syntax and each transfer syntax.
    w.u8(uint8_t(b.contexts.size()));
    w.u8(0);
    w.u16(0);
    for (const PresContext& c : b.contexts) {
        w.u16(c.id);
        w.u8(uint8_t(c.transfer.size()));
        w.u8(0);
        writeSyntax(w, c.abstract);
        for (const auto& t : c.transfer) writeSyntax(w, t);
    }
}

bool decodeBind(Reader& r, BindBody& b) {
    b.maxXmit = r.u16();
    b.maxRecv = r.u16();
    b.assocGroup = r.u32();
    uint8_t n = r.u8();
    r.skip(3);
    b.contexts.clear();
    // The loop stops once the reader fails, and the return value reports that failure.
    for (unsigned i = 0; i < n && !r.fail(); ++i) {
        PresContext c;
        c.id = r.u16();
        uint8_t nt = r.u8();
        r.skip(1);
        c.abstract = readSyntax(r);
        for (unsigned k = 0; k < nt && !r.fail(); ++k) c.transfer.push_back(readSyntax(r));
        b.contexts.push_back(std::move(c));
    }
    return !r.fail();
}

void encodeBindAck(std::vector<uint8_t>& out, const BindAckBody& b, bool big) {
    Writer w(out, big, out.size() - kHeaderSize);
    w.u16(b.maxXmit);
    w.u16(b.maxRecv);
    w.u32(b.assocGroup);
    // An empty secondary address is written as a zero length with no bytes; otherwise the length
    // includes the terminating NUL.
    if (b.secondaryAddr.empty()) {
        w.u16(0);
    } else {
        w.u16(uint16_t(b.secondaryAddr.size() + 1));
        w.bytes(b.secondaryAddr.c_str(), b.secondaryAddr.size() + 1);
    }
    w.align(4);
    w.u8(uint8_t(b.results.size()));
    w.u8(0);
    w.u16(0);
    for (const BindResult& res : b.results) {
        w.u16(res.result);
        w.u16(res.reason);
        writeSyntax(w, res.transfer);
    }
}

bool decodeBindAck(Reader& r, BindAckBody& b) {
    b.maxXmit = r.u16();
    b.maxRecv = r.u16();
    b.assocGroup = r.u32();
    uint16_t n = r.u16();
    // All n bytes are kept, so the string holds whatever terminator the peer sent.
    if (const uint8_t* p = r.bytes(n)) b.secondaryAddr.assign(reinterpret_cast<const char*>(p), n);
    r.align(4);
    uint8_t nr = r.u8();
    r.skip(3);
    b.results.clear();
    for (unsigned i = 0; i < nr && !r.fail(); ++i) {
        BindResult res;
        res.result = r.u16();
        res.reason = r.u16();
        res.transfer = readSyntax(r);
        b.results.push_back(res);
    }
    return !r.fail();
}

// ---------------------------------------------------------------- towers
// Floors are always little-endian; the port and address travel in network
// order, as the protocol identifiers 0x07 (TCP) and 0x09 (IP) define.
static void floorUuid(Writer& w, const RPC_SYNTAX_IDENTIFIER& s) {
    // A UUID floor: a 19-byte left side of identifier, 16 UUID bytes and major version, then a
    // 2-byte right side holding the minor version.
    w.u16(19);
    w.u8(0x0d);
    w.uuid(s.SyntaxGUID);
    w.u16(s.MajorVersion);
    w.u16(2);
    w.u16(s.MinorVersion);
}

std::vector<uint8_t> buildTower(const RPC_SYNTAX_IDENTIFIER& iface, uint16_t port, uint32_t ipv4) {
    std::vector<uint8_t> t;
    Writer w(t);
    // Five floors: interface, transfer syntax, protocol 0x0b, TCP port and IP address.
    w.u16(5);
    floorUuid(w, iface);
    floorUuid(w, kNdrSyntax);
    w.u16(1), w.u8(0x0b), w.u16(2), w.u16(0);
    w.u16(1), w.u8(0x07), w.u16(2), w.u8(uint8_t(port >> 8)), w.u8(uint8_t(port));
    w.u16(1), w.u8(0x09), w.u16(4);
    // Address bytes go most significant first, so 0x7F000001 is written as 7F 00 00 01.
    for (int i = 3; i >= 0; --i) w.u8(uint8_t(ipv4 >> (8 * i)));
    return t;
}

// Succeeds only when the first floor is a UUID floor and some floor carries a TCP port; the minor
// version is read little-endian from the right side.
bool parseTower(const uint8_t* p, size_t n, RPC_SYNTAX_IDENTIFIER& iface, uint16_t& port) {
    Reader r(p, n);
    uint16_t floors = r.u16();
    bool haveIface = false, havePort = false;
    for (unsigned i = 0; i < floors && !r.fail(); ++i) {
        uint16_t ll = r.u16();
        const uint8_t* lhs = r.bytes(ll);
        uint16_t rl = r.u16();
        const uint8_t* rhs = r.bytes(rl);
        // An empty left side is refused before lhs[0] is read.
        if (r.fail() || ll == 0) return false;
        if (i == 0 && lhs[0] == 0x0d && ll == 19 && rl == 2) {
            Reader l(lhs + 1, 18);
            iface.SyntaxGUID = l.uuid();
            iface.MajorVersion = l.u16();
            iface.MinorVersion = uint16_t(rhs[0] | rhs[1] << 8);
            haveIface = true;
        } else if (lhs[0] == 0x07 && rl == 2) {
            // A later TCP floor overrides the port taken from an earlier one.
            port = uint16_t(rhs[0] << 8 | rhs[1]);
            havePort = true;
        }
    }
    return !r.fail() && haveIface && havePort;
}

}  // namespace qvrpc
