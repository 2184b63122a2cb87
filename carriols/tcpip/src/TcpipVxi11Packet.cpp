/*
 * Builds and parses ONC RPC messages in one fixed wire buffer. The constructor writes the call
 * header with a fresh transaction id, the << operators append big-endian XDR words, strings and
 * padded opaque bytes behind it, and PrepareWrite stamps the record mark. For input, SetReceived
 * fixes the readable end, ResetRead places the cursor and checks a reply header, and the >>
 * operators extract. Every out-of-bounds insert or extract sets m_failed, which stays set until
 * ResetWrite or ResetRead.
 */
#include "TcpipVxi11Packet.h"

#include <atomic>
#include <cstring>
#include <random>

namespace qvvisa::tcpip {
namespace {

constexpr ViUInt32 kMsgCall = 0;
constexpr ViUInt32 kRpcVersion = 2;
constexpr ViUInt32 kMsgAccepted = 0;
constexpr ViUInt32 kAuthError = 1;  // reject status of a denied reply

// Rounds up to the XDR 4-byte unit: padded(5) = 8, padded(8) = 8, padded(0) = 0.
constexpr ViUInt32 padded(ViUInt32 n) { return (n + 3u) & ~3u; }

// Accept status of an accepted reply to a VISA status.
ViStatus acceptStatus(ViUInt32 stat) {
    switch (stat) {
        case 0: return VI_SUCCESS;
        case 3: return VI_ERROR_NSUP_OPER;      // PROC_UNAVAIL
        case 4: return VI_ERROR_INV_PARAMETER;  // GARBAGE_ARGS
        case 5: return VI_ERROR_SYSTEM_ERROR;   // SYSTEM_ERR
        default: return VI_ERROR_INV_PROT;      // PROG_UNAVAIL, PROG_MISMATCH, unknown
    }
}

// Transaction ids: one sequence per process from a random start, so the ids
// of calls in flight never repeat and differ between processes.
ViUInt32 nextXid() {
    // Seeded once on first use; the atomic increment gives concurrent callers distinct ids,
    // wrapping at 2^32.
    static std::atomic<ViUInt32> next{std::random_device{}()};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

CVxi11Packet::CVxi11Packet(eProcedureNumber proc, eProgramNumber prog, ViUInt32 version)
    : m_xid(nextXid()), m_cursor(kCallParams) {
    // Zeroes the record mark and the 40-byte call header, the AUTH_NONE fields included.
    std::memset(m_wire, 0, kCallParams);
    // Offset 4 is the first fragment byte: xid, message type, RPC version, program, version and
    // procedure follow as 4-byte words.
    putWord(4, m_xid);
    putWord(8, kMsgCall);
    putWord(12, kRpcVersion);
    putWord(16, prog);
    putWord(20, version);
    putWord(24, proc);
    // 28..43: AUTH_NONE credential and verifier, both empty (already zero).
}

ViUInt32 CVxi11Packet::word(ViUInt32 offset) const {
    return (ViUInt32{m_wire[offset]} << 24) | (ViUInt32{m_wire[offset + 1]} << 16) |
           (ViUInt32{m_wire[offset + 2]} << 8) | ViUInt32{m_wire[offset + 3]};
}

void CVxi11Packet::putWord(ViUInt32 offset, ViUInt32 value) {
    m_wire[offset] = static_cast<ViUInt8>(value >> 24);
    m_wire[offset + 1] = static_cast<ViUInt8>(value >> 16);
    m_wire[offset + 2] = static_cast<ViUInt8>(value >> 8);
    m_wire[offset + 3] = static_cast<ViUInt8>(value);
}

CVxi11Packet& CVxi11Packet::operator<<(ViUInt32 value) {
    // A failed insert leaves the cursor where it was.
    if (m_cursor + 4 > kWireSize) {
        m_failed = true;
        return *this;
    }
    putWord(m_cursor, value);
    m_cursor += 4;
    return *this;
}

CVxi11Packet& CVxi11Packet::operator<<(const char* text) {
    const size_t len = text ? std::strlen(text) : 0;
    // Checking len against kWireSize first keeps the 32-bit cast and padded from wrapping.
    // Example: "abc" at cursor 44 takes a count word and 4 padded bytes, ending at 52.
    if (len > kWireSize || m_cursor + 4 + padded(static_cast<ViUInt32>(len)) > kWireSize) {
        m_failed = true;
        return *this;
    }
    *this << static_cast<ViUInt32>(len);
    // The text is only copied from, never written.
    return *this << CCountedBuf{const_cast<char*>(text), static_cast<ViUInt32>(len)};
}

CVxi11Packet& CVxi11Packet::operator<<(const CCountedBuf& bytes) {
    // The count is checked against kWireSize first, so padded(count) cannot wrap near 2^32.
    if (bytes.count > kWireSize || m_cursor + padded(bytes.count) > kWireSize) {
        m_failed = true;
        return *this;
    }
    if (bytes.count != 0) std::memcpy(m_wire + m_cursor, bytes.data, bytes.count);
    // Padding bytes are zeroed: 5 data bytes get 3 zeros.
    std::memset(m_wire + m_cursor + bytes.count, 0, padded(bytes.count) - bytes.count);
    m_cursor += padded(bytes.count);
    return *this;
}

ViUInt32 CVxi11Packet::Remaining() const { return m_cursor < readEnd() ? readEnd() - m_cursor : 0; }

// Clamped so the cursor never passes the received bytes.
void CVxi11Packet::Skip(ViUInt32 n) { m_cursor += n < Remaining() ? n : Remaining(); }

CVxi11Packet& CVxi11Packet::operator>>(ViUInt32& value) {
    if (Remaining() < 4) {
        m_failed = true;
        value = 0;
        return *this;
    }
    value = word(m_cursor);
    m_cursor += 4;
    return *this;
}

CVxi11Packet& CVxi11Packet::operator>>(ViInt32& value) {
    ViUInt32 v = 0;
    *this >> v;
    value = static_cast<ViInt32>(v);
    return *this;
}

CVxi11Packet& CVxi11Packet::operator>>(ViUInt8& value) {
    ViUInt32 v = 0;
    *this >> v;
    value = static_cast<ViUInt8>(v & 0xFF);
    return *this;
}

CVxi11Packet& CVxi11Packet::operator>>(const CCountedBuf& bytes) {
    // The data must have been received, while the padding may be cut short by up to 3 bytes: count
    // 5 with 6 bytes remaining passes, and Skip stops at the end.
    if (bytes.count > Remaining() || padded(bytes.count) > Remaining() + 3) {
        m_failed = true;
        return *this;
    }
    if (bytes.count != 0) std::memcpy(bytes.data, m_wire + m_cursor, bytes.count);
    Skip(padded(bytes.count));
    return *this;
}

ViUInt32 CVxi11Packet::PrepareWrite(bool lastFragment) {
    // The record mark counts fragment bytes only: cursor 52 gives length 48 and returns 52 bytes
    // to send.
    const ViUInt32 length = m_cursor - 4;
    putWord(0, length | (lastFragment ? kLastFragment : 0));
    return length + 4;
}

void CVxi11Packet::ResetWrite() {
    m_cursor = kCallParams;
    m_failed = false;
}

// Clamping keeps readEnd within the wire buffer.
void CVxi11Packet::SetReceived(ViUInt32 bytes) { m_received = bytes < kMaxFragment ? bytes : kMaxFragment; }

ViStatus CVxi11Packet::ResetRead(bool isReply, bool checkHeader, bool* lastFragment, ViUInt32* fragmentLength) {
    m_failed = false;
    if (lastFragment) *lastFragment = IsLastFragment();
    if (fragmentLength) *fragmentLength = FragmentLength();

    // An incoming call is checked only for its announced length; the cursor moves past the call
    // header without reading it.
    if (!isReply) {
        m_cursor = kCallParams;
        const ViUInt32 len = FragmentLength();
        if (len < 1 || len > kWireSize) return VI_ERROR_INV_PROT;
        return VI_SUCCESS;
    }
    m_cursor = 4;
    if (!checkHeader) return VI_SUCCESS;

    ViUInt32 xid = 0, type = 0, replyStat = 0;
    *this >> xid >> type >> replyStat;
    // The reply must carry this packet's xid and must not itself be a call.
    if (!ok() || xid != m_xid || type == kMsgCall) return VI_ERROR_INV_PROT;
    if (replyStat != kMsgAccepted) {
        ViUInt32 rejectStat = 0;
        *this >> rejectStat;
        // A denied reply with AUTH_ERROR maps to VI_ERROR_NPERMISSION, any other reject status to
        // VI_ERROR_INV_PROT.
        return ok() && rejectStat == kAuthError ? VI_ERROR_NPERMISSION : VI_ERROR_INV_PROT;
    }
    ViUInt32 verfFlavor = 0, verfLength = 0, accept = 0;
    *this >> verfFlavor >> verfLength;
    if (!ok() || verfLength > 400) return VI_ERROR_INV_PROT;  // RFC 5531 bounds the verifier body
    // Skips the verifier body and its padding; with an empty verifier the accept status is read at
    // offset 24, leaving the cursor at 28, where the results start.
    Skip(padded(verfLength));
    *this >> accept;
    if (!ok()) return VI_ERROR_INV_PROT;
    return acceptStatus(accept);
}

}  // namespace qvvisa::tcpip
