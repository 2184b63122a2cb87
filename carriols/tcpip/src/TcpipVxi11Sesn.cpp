/*
 * Runs a VXI-11 instrument session over TCP. It finds the core port through the portmapper when
 * none is given, creates a link, and sends reads, writes, status reads, triggers, clears, locks
 * and service-request enabling as RPC calls in CVxi11Packet buffers. Most core-channel calls go
 * through Exchange, which writes the call and reads the reply across record-mark fragments with
 * fillPacket. Exchange records in a shared tCoreState whether the reply was read to its end, so
 * the next call flushes stale input only when needed. Core traffic runs under m_ioLock, while
 * viTerminate sends aborts on a separate channel guarded by m_abortLock.
 * CTcpipInstrInterruptChannel runs a thread that accepts the instrument's interrupt connection on
 * one process-wide listener and raises VI_EVENT_SERVICE_REQ for each matching service-request
 * call.
 */
#include "TcpipVxi11Sesn.h"

#include "TcpipCarriol.h"

#include <qv/shared/net/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

namespace qvvisa::tcpip {

using qv::dsc::osdep::CriticalSectionLock;

// Filled by RegisterClass; viOpen registers the class only while this is still null.
visaVtbl* CTcpipInstrSesn::sm_vtbl = nullptr;
// Zero means the limit has not been loaded yet: the first viOpen reads it from the ini file, and
// IntrThreadLoop falls back to 500 while it is zero.
std::atomic<ViUInt32> CTcpipInstrInterruptChannel::sm_nMaxReadFailuresOnSRQ{0};

namespace {

// Program version sent with every core, async and interrupt call built here.
constexpr ViUInt32 kVersion1 = 1;
constexpr ViUInt16 kPortmapperPort = 111;
// Protocol number the portmapper query asks a port for (TCP).
constexpr ViUInt32 kIpProtoTcp = 6;
// Set on the last device_write chunk only, and only when m_sendEnd is on.
constexpr ViUInt32 kFlagEnd = 0x08;
// Set on every device_read while VI_ATTR_TERMCHAR_EN is on, so the instrument stops at m_termChar.
constexpr ViUInt32 kFlagTermChrSet = 0x80;
// Asks the instrument to wait up to the lock timeout for a busy lock instead of failing at once.
constexpr ViUInt32 kFlagWaitLock = 0x01;
// Reason bits of a device_read reply; readLocked tests END first, then the term char, then the
// count.
constexpr ViUInt32 kReasonReqCnt = 1;
constexpr ViUInt32 kReasonChr = 2;
constexpr ViUInt32 kReasonEnd = 4;
// Room a device_write chunk leaves for RPC and call headers.
constexpr ViUInt32 kWriteOverhead = 64;
// Largest data chunk one packet carries.
constexpr ViUInt32 kMaxChunk = CVxi11Packet::kWireSize - kWriteOverhead;
// Caps the receive size the instrument announces in create_link; the default serves when the
// announced size is too small for a chunk.
constexpr ViUInt32 kMaxRecvSize = 8192;
constexpr ViUInt32 kDefaultRecvSize = 1024;
// A reply longer than this is not drained but refused: the connection is out
// of step with the calls.
constexpr ViUInt64 kMaxDrain = 16u << 20;
// Send and receive buffer size set on the core socket at connect.
constexpr ViUInt32 kSocketBufSize = 0x8000;
// The interrupt thread gives up when the instrument has not connected within this many
// milliseconds.
constexpr ViUInt32 kAcceptLimitMs = 4000;
// The interrupt thread waits in slices this long, so a stop request is seen
// soon; an idle slice is no read failure.
constexpr ViUInt32 kIntrPollMs = 100;
// A termination sends its abort again this often while the transfer runs on.
constexpr ViUInt32 kAbortRepeatMs = 100;

// Returned by attrRows for the base class's attribute handling.
constexpr CBaseTcpipResourceSesn::tAttrRow sm_vxi11Attrs[] = {
    {"VI_ATTR_TCPIP_ADDR", VI_ATTR_TCPIP_ADDR, qv::carriol::kAttrTypeString},
    {"VI_ATTR_TCPIP_DEVICE_NAME", VI_ATTR_TCPIP_DEVICE_NAME, qv::carriol::kAttrTypeString},
    {"VI_ATTR_TCPIP_HOSTNAME", VI_ATTR_TCPIP_HOSTNAME, qv::carriol::kAttrTypeString},
    {"VI_ATTR_TCPIP_PORT", VI_ATTR_TCPIP_PORT, qv::carriol::kAttrTypeUInt16},
};

// Index: the VXI-11 error word.
constexpr ViStatus kErrorTable[31] = {
    VI_SUCCESS,             VI_ERROR_INV_EXPR,      VI_ERROR_RSRC_NFOUND,  VI_ERROR_INV_RSRC_NAME,
    VI_ERROR_INV_OBJECT,    VI_ERROR_INV_PARAMETER, VI_ERROR_NLISTENERS,   VI_ERROR_INV_ACC_MODE,
    VI_ERROR_NSUP_OPER,     VI_ERROR_ALLOC,         VI_ERROR_NCIC,         VI_ERROR_RSRC_LOCKED,
    VI_ERROR_SESN_NLOCKED,  VI_ERROR_INV_FMT,       VI_ERROR_SYSTEM_ERROR, VI_ERROR_TMO,
    VI_ERROR_SYSTEM_ERROR,  VI_ERROR_IO,            VI_ERROR_SYSTEM_ERROR, VI_ERROR_INV_SIZE,
    VI_ERROR_RSRC_NFOUND,   VI_ERROR_INV_RSRC_NAME, VI_ERROR_NIMPL_OPER,   VI_ERROR_ABORT,
    VI_ERROR_INV_SETUP,     VI_ERROR_SYSTEM_ERROR,  VI_ERROR_SYSTEM_ERROR, VI_ERROR_QUEUE_ERROR,
    VI_ERROR_RSRC_BUSY,     VI_ERROR_RSRC_BUSY,     VI_ERROR_BERR,
};

// One viRead or viWrite: under the I/O lock, counted as in progress and with
// its abort flag cleared for viTerminate; `moved` gets what `transfer` moved.
template <class Buf, class Transfer>
ViStatus countedTransfer(qv::dsc::osdep::CriticalSection& ioLock, std::atomic<ViUInt32>& inProgress,
                         std::atomic<ViUInt16>& abortFlag, Buf buf, ViUInt32 count, ViPUInt32 moved,
                         Transfer transfer) {
    // Starts at zero so a transfer refused for its buffer still reports zero moved.
    ViUInt32 total = 0;
    // The lock is held for the whole transfer, so viTerminate's final lock wait returns only after
    // the transfer has ended.
    CriticalSectionLock lock(ioLock);
    qv::carriol::tInProgress busy(inProgress, abortFlag);
    // A null buffer is refused only when bytes are asked for; with count 0 the transfer still
    // runs, so a zero-byte write still sends its final chunk.
    const ViStatus st = (buf == nullptr && count != 0) ? VI_ERROR_USER_BUF : transfer(&total);
    // Written even on failure, so the caller sees the bytes moved before the error.
    if (moved != nullptr) *moved = total;
    return st;
}

// Milliseconds since `since`, truncated to 32 bits, for comparison against timeouts.
ViUInt32 elapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<ViUInt32>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Returns 0 when there is no socket; ConnectCoreChannel treats 0 as a failure.
ViUInt32 localIpv4(const SocketPtr& sock) { return sock ? sock->getLocalEndpoint().getIpv4Address() : 0; }

// The process's one listening socket for interrupt channels, and the lock
// that keeps two channel threads from using it at once.
std::mutex s_listenMutex;
// Made on first use by CreateThreadIfNeeded and shared by every session's interrupt channel;
// CloseListener drops it.
std::unique_ptr<qv::net::ServerSocket> s_listener;

}  // namespace

// ------------------------------------------------------------ wire helpers

ViStatus CTcpipInstrSesn::ConvertStatus(ViUInt32 error) {
    // Error words outside the table become a system error. For example, 15 maps to VI_ERROR_TMO,
    // 17 to VI_ERROR_IO, and 40 to VI_ERROR_SYSTEM_ERROR.
    return error < std::size(kErrorTable) ? kErrorTable[error] : VI_ERROR_SYSTEM_ERROR;
}

ViUInt32 CTcpipInstrSesn::ComputeLockValueFromName(const std::string& name) {
    // Sums the name's bytes into four lanes by position modulo 4 with 8-bit wrap, then packs the
    // lanes big-endian; an empty name gives 0.
    ViUInt8 lanes[4] = {};
    // Example: "abcde" gives lane0 = 0x61 + 0x65 = 0xC6, lanes 1 to 3 = 0x62, 0x63, 0x64, so the
    // value is 0xC6626364.
    for (size_t i = 0; i < name.size(); ++i) lanes[i % 4] = static_cast<ViUInt8>(lanes[i % 4] + name[i]);
    return (ViUInt32{lanes[0]} << 24) | (ViUInt32{lanes[1]} << 16) | (ViUInt32{lanes[2]} << 8) | lanes[3];
}

namespace {

// Reads at least `least` and at most `most` bytes, each receive taking what
// is there; a read that times out is tried again while less than retryForMs
// passed since `start`.
ViStatus readSome(const SocketPtr& sock, ViUInt8* dest, ViUInt32 least, ViUInt32 most, ViUInt32* got,
                  ViUInt32 retryForMs, std::chrono::steady_clock::time_point start) {
    *got = 0;
    // Each receive asks for up to `most - *got` bytes, so one call may return more than `least`.
    while (*got < least) {
        ViUInt32 n = 0;
        const ViStatus st = SocketWrapper::TcpipRead(sock, dest + *got, most - *got, &n, false);
        *got += n;
        // Only a timeout that leaves the read short is retried, and only inside the window. With
        // retryForMs 0 the window is already closed, so the timeout is returned.
        if (st == VI_ERROR_TMO && *got < least && (retryForMs == VI_TMO_INFINITE || elapsedMs(start) < retryForMs))
            continue;
        // Any other failure ends the read, with *got holding what did arrive.
        if (st < VI_SUCCESS) return st;
    }
    return VI_SUCCESS;
}

ViStatus readExact(const SocketPtr& sock, ViUInt8* dest, ViUInt32 len, ViUInt32* got, ViUInt32 retryForMs,
                   std::chrono::steady_clock::time_point start) {
    return readSome(sock, dest, len, len, got, retryForMs, start);
}

// Fills the packet with the next bytes of a reply, across record-mark
// fragments, until the packet is full or the reply ends. `fresh`: a new
// reply begins (its first record mark is read); else the reply the packet
// holds goes on. Afterwards the packet's record mark describes what is left:
// the bytes of the current fragment still unread, and whether it is the last.
//
// A new reply is taken with one receive of as much as the packet holds:
// record mark and body arrive together. Bytes it took past the current
// fragment are used before the socket is read again (the next record mark
// and what follows it); bytes past the reply's end are dropped, and the
// packet tells that the stream is out of step.
ViStatus fillPacket(const SocketPtr& sock, CVxi11Packet& packet, bool fresh, ViUInt32 retryForMs) {
    // One start time bounds every retried read of this fill, not each read separately.
    const auto start = std::chrono::steady_clock::now();
    // When continuing, the state comes from the mark that the previous fill wrote back into the
    // packet.
    bool last = fresh ? false : packet.IsLastFragment();
    ViUInt32 unread = fresh ? 0 : packet.Unread();
    if (!fresh && unread == 0 && last) return VI_ERROR_INV_PROT;  // nothing follows the last fragment
    // Reply bytes follow the 4-byte record mark at the start of the wire buffer.
    ViUInt8* body = packet.wire() + 4;
    ViUInt32 have = 0;
    // Bytes taken ahead: body[ahead, ahead + aheadLen).
    ViUInt32 ahead = 0, aheadLen = 0;
    bool first = fresh;
    // Counts zero-length fragments that are not the last; more than 1024 of them is treated as a
    // protocol error.
    int emptyFragments = 0;
    ViStatus st = VI_SUCCESS;
    if (fresh) {
        ViUInt32 got = 0;
        // One receive of up to a whole packet; bytes beyond the first fragment are kept as
        // taken-ahead bytes.
        st = readSome(sock, packet.wire(), 1, CVxi11Packet::kMaxFragment + 4, &got, retryForMs, start);
        // Fewer than 4 bytes cannot hold the record mark, so the rest of the mark is read exactly.
        if (st >= VI_SUCCESS && got < 4) {
            ViUInt32 more = 0;
            st = readExact(sock, packet.wire() + got, 4 - got, &more, retryForMs, start);
            got += more;
        }
        // When nothing arrived, the socket's own status stays; the zeroed mark then reads as an
        // empty fragment that is not the last.
        if (st < VI_SUCCESS) {
            if (got != 0) st = VI_ERROR_INV_PROT;  // a record mark cut short
            got = 4;
            std::memset(packet.wire(), 0, 4);  // no fragment: nothing received, not the last
        }
        const ViUInt8* mark = packet.wire();
        // Big-endian record mark: the top bit marks the last fragment and the other 31 bits give
        // its length.
        const ViUInt32 word = (ViUInt32{mark[0]} << 24) | (ViUInt32{mark[1]} << 16) | (ViUInt32{mark[2]} << 8) |
                              mark[3];
        first = false;
        last = (word & CVxi11Packet::kLastFragment) != 0;
        unread = word & ~CVxi11Packet::kLastFragment;
        if (unread == 0 && !last) ++emptyFragments;
        // The fragment's bytes received with the mark are in place already.
        have = std::min(unread, got - 4);
        unread -= have;
        ahead = have;
        aheadLen = got - 4 - have;
    }
    // Runs until the packet body is full, the reply ends, or a read fails.
    while (st >= VI_SUCCESS && have < CVxi11Packet::kMaxFragment) {
        if (unread == 0) {
            if (last && !first) break;
            ViUInt8 mark[4];
            ViUInt32 got = 0;
            // The next record mark is taken from bytes already received when they hold a whole
            // mark.
            if (aheadLen >= 4) {
                std::memcpy(mark, body + ahead, 4);
                ahead += 4;
                aheadLen -= 4;
            } else {
                // A mark split across receives: its first bytes come from the taken-ahead bytes
                // and the rest comes from the socket.
                std::memcpy(mark, body + ahead, aheadLen);
                got = aheadLen;
                aheadLen = 0;
                ViUInt32 more = 0;
                st = readExact(sock, mark + got, 4 - got, &more, retryForMs, start);
                got += more;
                if (st < VI_SUCCESS) {
                    if (got != 0) st = VI_ERROR_INV_PROT;  // a record mark cut short
                    break;
                }
            }
            const ViUInt32 word = (ViUInt32{mark[0]} << 24) | (ViUInt32{mark[1]} << 16) |
                                  (ViUInt32{mark[2]} << 8) | mark[3];
            first = false;
            last = (word & CVxi11Packet::kLastFragment) != 0;
            unread = word & ~CVxi11Packet::kLastFragment;
            // Empty fragments carry nothing; endless ones must not keep us here.
            if (unread == 0 && !last && ++emptyFragments > 1024) {
                st = VI_ERROR_INV_PROT;
                break;
            }
            continue;
        }
        // Bounded both by what is left of the fragment and by the room left in the packet.
        const ViUInt32 take = std::min(unread, CVxi11Packet::kMaxFragment - have);
        ViUInt32 got = 0;
        if (aheadLen != 0) {
            got = std::min(take, aheadLen);
            // memmove, because the taken-ahead bytes sit later in the same body and the regions
            // can overlap; this packs fragment data together, with the marks between them dropped.
            std::memmove(body + have, body + ahead, got);
            ahead += got;
            aheadLen -= got;
        } else {
            st = readExact(sock, body + have, take, &got, retryForMs, start);
        }
        have += got;
        unread -= got;
        if (st < VI_SUCCESS) break;
    }
    // Records whether taken-ahead bytes were left unused when the fill stopped.
    packet.SetOverrun(aheadLen != 0);
    packet.SetReceived(have);
    packet.SetUnread(unread);
    // The rewritten mark gives what remains of the current fragment, counting from this packet's
    // data, capped to 31 bits. Example: have 100, unread 20, last set gives 0x80000078.
    const ViUInt32 left = std::min<ViUInt32>(have + unread, ~CVxi11Packet::kLastFragment);
    const ViUInt32 word = left | (last ? CVxi11Packet::kLastFragment : 0);
    ViUInt8* m = packet.wire();
    m[0] = static_cast<ViUInt8>(word >> 24);
    m[1] = static_cast<ViUInt8>(word >> 16);
    m[2] = static_cast<ViUInt8>(word >> 8);
    m[3] = static_cast<ViUInt8>(word);
    return st;
}

}  // namespace

// Starts a new reply; timeouts are retried for retryForMs.
ViStatus CTcpipInstrSesn::ReadFirstFragment(const SocketPtr& sock, CVxi11Packet& packet, ViUInt32 retryForMs) {
    return fillPacket(sock, packet, true, retryForMs);
}

// Continues the reply the packet holds, with no timeout retry.
ViStatus CTcpipInstrSesn::ReadNextPiece(const SocketPtr& sock, CVxi11Packet& packet) {
    return fillPacket(sock, packet, false, 0);
}

// Reads the reply away until its last fragment is used up, counting each piece plus 4 bytes for
// its mark; more than kMaxDrain ends with a protocol error.
ViStatus CTcpipInstrSesn::DrainReply(const SocketPtr& sock, CVxi11Packet& packet) {
    ViUInt64 drained = 0;
    while (packet.Unread() != 0 || !packet.IsLastFragment()) {
        const ViStatus st = ReadNextPiece(sock, packet);
        if (st < VI_SUCCESS) return st;
        drained += packet.Received() + 4;
        if (drained > kMaxDrain) return VI_ERROR_INV_PROT;
    }
    return VI_SUCCESS;
}

void tCoreState::noteReply(const CVxi11Packet& packet, ViStatus st) {
    // `lost` is sticky: once set, Exchange refuses the core socket for good.
    if (st == VI_ERROR_CONN_LOST) lost = true;
    // In step only when the call succeeded and its reply was read to the end.
    inStep = st >= VI_SUCCESS && packet.ReplyDone();
}

ViStatus CTcpipInstrSesn::Exchange(const SocketPtr& sock, CVxi11Packet& packet, bool flush, bool keepRest,
                                   tCoreState* core) {
    if (!sock || (core && core->lost)) return VI_ERROR_CONN_LOST;
    // Input waits only after a reply that was not read whole (a timeout,
    // an error, bytes past a reply): otherwise there is nothing to flush.
    if (core && core->inStep.exchange(false)) flush = false;
    const ViStatus st = exchangeOnce(sock, packet, flush, keepRest);
    if (core) core->noteReply(packet, st);
    return st;
}

ViStatus CTcpipInstrSesn::exchangeOnce(const SocketPtr& sock, CVxi11Packet& packet, bool flush, bool keepRest) {
    if (!packet.ok()) return VI_ERROR_INV_PARAMETER;  // the call did not fit the packet
    // Builds the wire form of the call, with its record mark, and returns its length.
    const ViUInt32 len = packet.PrepareWrite(true);
    ViUInt32 sent = 0;
    ViStatus st = SocketWrapper::TcpipWrite(sock, packet.wire(), len, &sent, flush);
    if (st < VI_SUCCESS) return st;
    // No timeout retry here: the socket's own timeout bounds the wait for the reply.
    st = ReadFirstFragment(sock, packet, 0);
    if (st < VI_SUCCESS) return st;
    // The status of parsing the reply header is kept, and the drain below does not replace it.
    st = packet.ResetRead(true, true, nullptr, nullptr);
    if (!keepRest) {
        // The results are all in the first piece; keep the stream in step.
        const ViUInt32 cursor = packet.Cursor();
        if (packet.Unread() != 0 || !packet.IsLastFragment()) {
            // Save the results before the buffer is reused.
            ViUInt8 results[64] = {};
            const ViUInt32 n = std::min<ViUInt32>(packet.Remaining(), sizeof results);
            std::memcpy(results, packet.CursorPtr(), n);
            // The drain reuses the packet's buffer, so afterwards the saved results are copied
            // back to the same offset and the packet is reset to read them again from the cursor.
            const ViStatus drained = DrainReply(sock, packet);
            std::memcpy(packet.wire() + cursor, results, n);
            packet.SetReceived(cursor - 4 + n);
            packet.ResetRead(true, false, nullptr, nullptr);
            packet.Skip(cursor - 4);
            // A drain failure is reported only when the reply itself parsed.
            if (st >= VI_SUCCESS && drained < VI_SUCCESS) st = drained;
        }
    }
    return st;
}

ViStatus CTcpipInstrSesn::QueryDevice(const SocketPtr& sock, CVxi11Packet& packet, bool flush) {
    // The core state is touched only when the socket is this session's core channel.
    return Exchange(sock, packet, flush, false, sock == m_core ? m_coreState.get() : nullptr);
}

ViStatus CTcpipInstrSesn::coreExchange(CVxi11Packet& packet, bool flush, bool keepRest) {
    return Exchange(m_core, packet, flush, keepRest, m_coreState.get());
}

ViStatus CTcpipInstrSesn::TcpipReadPacket(CVxi11Packet& packet, bool* lastFragment, ViUInt32* fragmentLength) {
    // Reads the next piece of the current core reply and records in the core state whether the
    // stream is still in step.
    const ViStatus st = ReadNextPiece(m_core, packet);
    m_coreState->noteReply(packet, st);
    if (st < VI_SUCCESS) return st;
    // Reports through the out-parameters whether this is the last fragment and how long it is.
    return packet.ResetRead(true, false, lastFragment, fragmentLength);
}

ViStatus CTcpipInstrSesn::GetCorePortVxi11(const std::string& host, ViUInt32 timeout, ViUInt16* port) {
    SocketPtr pm;
    // Connects to the portmapper on the instrument's host with the open timeout.
    ViStatus st = SocketWrapper::ConnectSocket(host, kPortmapperPort, timeout, pm, nullptr);
    if (st < VI_SUCCESS) {
        SocketWrapper::CleanupSocket(pm);
        return st;
    }
    SocketWrapper::SetSocketTimeouts(pm, timeout, sm_nInternalEnetTmo);
    // Portmapper GETPORT call, portmapper version 2.
    CVxi11Packet p(kProcPmapGetPort, kProgPortmapper, 2);
    // Asks for the device-core program, version 1, over TCP; the port word is sent as 0.
    p << ViUInt32{kProgDeviceCore} << kVersion1 << kIpProtoTcp << ViUInt32{0};
    st = Exchange(pm, p, true);
    ViUInt32 found = 0;
    if (st >= VI_SUCCESS) {
        p >> found;
        // A port of 0 or one above 65535 is not a usable answer.
        if (!p.ok() || found == 0 || found > 0xFFFF) st = VI_ERROR_INV_PROT;
    }
    // The portmapper socket is closed whether or not the query succeeded.
    SocketWrapper::CloseSocket(pm);
    SocketWrapper::CleanupSocket(pm);
    if (st < VI_SUCCESS) return st;
    *port = static_cast<ViUInt16>(found);
    return VI_SUCCESS;
}

// ------------------------------------------------------------ session

CTcpipInstrSesn::CTcpipInstrSesn(ViSession vi) : CBaseTcpipResourceSesn(vi) {}

CTcpipInstrSesn::~CTcpipInstrSesn() {
    // Closes through viClose only when the session is not already closed; m_destroying is set
    // first.
    if (m_closed == 0) {
        m_destroying = 1;
        viClose();
    }
}

ViStatus CTcpipInstrSesn::RegisterClass() {
    // Registered when the image loads; an open registers again only when
    // that failed.
    const std::span<const qv::carriol::tOperRow> rows = InstrOperRows();
    // Registers the INSTR operation table and stores the resulting vtable in sm_vtbl.
    return qv::carriol::RegisterTable("QvViEnet C++ Vector Table for INSTR", rows.data(), rows.size(), &sm_vtbl);
}

void CTcpipInstrSesn::setCoreTimeouts(ViUInt32 t) {
    if (m_core) SocketWrapper::SetSocketTimeouts(m_core, t, sm_nInternalEnetTmo);
}

ViStatus CTcpipInstrSesn::viOpen(const services::tTcpipParseResult& rsrc, ViAccessMode, ViUInt32 openTimeout,
                                 qv::carriol::tSessionInfo& info) {
    // The carriol semaphore is held for the whole open, so the one-time ini read and the class
    // registration cannot run twice at once.
    tCarriolSemLock sem;
    if (CTcpipInstrInterruptChannel::sm_nMaxReadFailuresOnSRQ == 0) {
        char path[1024];
        if (!ConfigIniPath(path)) return VI_ERROR_SYSTEM_ERROR;
        // Defaults to 500; a zero or negative ini value also gives 500.
        ViInt32 n = 500;
        visaGetIniLong(path, kIniSection, "MaxReadFailuresOnSRQ", 500, &n);
        CTcpipInstrInterruptChannel::sm_nMaxReadFailuresOnSRQ = n > 0 ? static_cast<ViUInt32>(n) : 500;
    }
    if (sm_vtbl == nullptr) {
        const ViStatus st = RegisterClass();
        if (st < VI_SUCCESS) return st;
    }
    m_deviceName = rsrc.deviceName;
    m_hostName = rsrc.normalizedAddress;
    char alternate[256];
    // The alternate address is used only to connect; m_hostName keeps the normalized address.
    const std::string target = UseAlternateAddress(rsrc, alternate, sizeof alternate) ? alternate : m_hostName;

    // Holds the I/O lock from connect through link creation, so no other operation uses the core
    // socket in between.
    CriticalSectionLock lock(m_ioLock);
    // An open timeout of 0 means 2000 ms.
    const ViUInt32 timeout = openTimeout == 0 ? 2000 : openTimeout;
    ViStatus st = ConnectCoreChannel(target, rsrc.port, timeout);
    if (st < VI_SUCCESS) return st;
    st = CreateLink();
    if (st < VI_SUCCESS) return st;
    // The interrupt channel shares the core socket and its core state; its thread starts only when
    // viEnableEvent asks for service requests.
    m_intr = std::make_shared<CTcpipInstrInterruptChannel>(m_core, m_coreState, m_vi, m_linkId);

    // After the open, the core socket's timeouts switch from the open timeout to the session's I/O
    // timeout.
    setCoreTimeouts(m_timeout);
    static constexpr ViEventType kEvents[] = {VI_EVENT_IO_COMPLETION, VI_EVENT_SERVICE_REQ};
    // Hands the framework the vtable, the supported events and two lock values, one from the
    // socket and one from the device name.
    info = {sm_vtbl, kEvents, SocketWrapper::ComputeLockValueFromSocket(m_core),
            ComputeLockValueFromName(m_deviceName)};
    return VI_SUCCESS;
}

ViStatus CTcpipInstrSesn::ConnectCoreChannel(const std::string& host, ViUInt16 port, ViUInt32 timeout) {
    // Port 0 means the port is asked of the portmapper.
    if (port == 0) {
        const ViStatus st = GetCorePortVxi11(host, timeout, &port);
        if (st < VI_SUCCESS) return st;
    }
    m_port = port;
    // Any connect failure is reported as resource not found.
    if (SocketWrapper::ConnectSocket(host, port, timeout, m_core, &m_peerAddress) < VI_SUCCESS) {
        SocketWrapper::CleanupSocket(m_core);
        return VI_ERROR_RSRC_NFOUND;
    }
    // The link's client id and the interrupt channel's host are IPv4.
    if (localIpv4(m_core) == 0) return VI_ERROR_SYSTEM_ERROR;
    // Buffers are set to 32 KiB, Nagle is switched off and keep-alive is switched off; the fields
    // read back what the socket actually took.
    setCoreTimeouts(timeout);
    m_core->receiveBufferSize(static_cast<int>(kSocketBufSize));
    m_core->sendBufferSize(static_cast<int>(kSocketBufSize));
    m_recvBufSize = m_sendBufSize = kSocketBufSize;
    m_core->setTcpNoDelay(true);
    m_noDelay = m_core->getTcpNoDelay() ? 1 : 0;
    m_core->setKeepAlive(false);
    m_keepAlive = m_core->getKeepAlive() ? 1 : 0;
    return VI_SUCCESS;
}

ViStatus CTcpipInstrSesn::CreateLink() {
    CVxi11Packet p(kProcCreateLink, kProgDeviceCore, kVersion1);
    // Arguments: the client id (the local IPv4 address), two zero words and the device name.
    p << localIpv4(m_core) << ViUInt32{0} << ViUInt32{0} << m_deviceName.c_str();
    ViStatus st = coreExchange(p, true);
    if (st < VI_SUCCESS) return st;
    ViUInt32 error = 0, abortPort = 0, recvSize = 0;
    ViInt32 lid = 0;
    // The reply holds the error word, link id, abort port and the instrument's largest receive
    // size.
    p >> error >> lid >> abortPort >> recvSize;
    if (!p.ok()) return VI_ERROR_INV_PROT;
    if (error != 0) return ConvertStatus(error);
    m_linkId = lid;
    m_linked = 1;
    m_abortPort = static_cast<ViUInt16>(abortPort);
    // Below 65 a chunk would have no room for data: the protocol's least
    // receive size serves instead.
    m_recvSize = recvSize < kWriteOverhead + 1 ? kDefaultRecvSize : std::min(recvSize, kMaxRecvSize);
    return VI_SUCCESS;
}

ViStatus CTcpipInstrSesn::DestroyLink() {
    // No link, nothing to destroy.
    if (m_linked == 0) return VI_SUCCESS;
    CriticalSectionLock lock(m_ioLock);
    CVxi11Packet p(kProcDestroyLink, kProgDeviceCore, kVersion1);
    p << static_cast<ViUInt32>(m_linkId);
    // Cleared before the call, so a second DestroyLink is a no-op even when this one fails.
    m_linked = 0;
    ViStatus st = coreExchange(p, true);
    ViUInt32 error = 0;
    if (st >= VI_SUCCESS) {
        p >> error;
        st = p.ok() ? ConvertStatus(error) : VI_ERROR_INV_PROT;
    }
    return st;
}

ViStatus CTcpipInstrSesn::ConnectAbortChannelIfNeeded(ViUInt16 abortPort, ViUInt32 timeout) {
    // The abort channel is opened on first need and then kept; callers hold m_abortLock.
    if (m_abort) return VI_SUCCESS;
    if (abortPort == 0) return VI_ERROR_NSUP_OPER;  // the instrument offers no abort channel
    // Connects to the address the core channel reached, so aborts go to the same instrument.
    const ViStatus st = SocketWrapper::ConnectSocket(m_peerAddress, abortPort, timeout, m_abort, nullptr);
    if (st < VI_SUCCESS) {
        SocketWrapper::CleanupSocket(m_abort);
        return st;
    }
    SocketWrapper::SetSocketTimeouts(m_abort, timeout, sm_nInternalEnetTmo);
    return VI_SUCCESS;
}

ViStatus CTcpipInstrSesn::closeLocked() {
    // Every step runs even when an earlier one failed; any failure makes the result
    // VI_ERROR_CLOSING_FAILED.
    ViStatus result = VI_SUCCESS;
    // Stopped before the I/O lock is taken: a service-request handler
    // running on the channel thread may itself be waiting for that lock
    // (viReadSTB in the handler).
    if (m_intr && m_intr->StopThread() < VI_SUCCESS) result = VI_ERROR_CLOSING_FAILED;
    // DestroyLink takes the I/O lock itself.
    if (DestroyLink() < VI_SUCCESS) result = VI_ERROR_CLOSING_FAILED;
    {
        CriticalSectionLock lock(m_ioLock);
        // The interrupt channel is torn down before the core socket closes, because it tells the
        // instrument over that socket.
        if (m_intr && m_intr->CleanupContents() < VI_SUCCESS) result = VI_ERROR_CLOSING_FAILED;
        m_intr.reset();
        if (SocketWrapper::CloseSocket(m_core) < VI_SUCCESS) result = VI_ERROR_CLOSING_FAILED;
        SocketWrapper::CleanupSocket(m_core);
    }
    {
        std::lock_guard<std::mutex> g(m_abortLock);
        // The abort socket is closed under its own lock, so a concurrent sendAbort cannot use it
        // while it closes.
        if (SocketWrapper::CloseSocket(m_abort) < VI_SUCCESS) result = VI_ERROR_CLOSING_FAILED;
        SocketWrapper::CleanupSocket(m_abort);
    }
    unbind();
    return result;
}

std::span<const qv::carriol::tAttrRow> CTcpipInstrSesn::attrRows() const { return sm_vxi11Attrs; }

// ------------------------------------------------------------ attributes

ViStatus CTcpipInstrSesn::viGetAttribute(ViAttr attr, void* value) {
    // A null result pointer is refused before any lock is taken.
    if (value == nullptr) return VI_ERROR_USER_BUF;
    CriticalSectionLock lock(m_ioLock);
    switch (attr) {
        case VI_ATTR_IO_PROT:
            *static_cast<ViUInt16*>(value) = VI_PROT_NORMAL;
            return VI_SUCCESS;
        case VI_ATTR_SUPPRESS_END_EN:
            *static_cast<ViBoolean*>(value) = VI_FALSE;
            return VI_SUCCESS;
        default:
            // Device-name attributes are answered here first; anything else goes to the base
            // session.
            return instrNameAttribute(attr, value) ? VI_SUCCESS : CBaseTcpipResourceSesn::viGetAttribute(attr, value);
    }
}

ViStatus CTcpipInstrSesn::viSetAttribute(ViAttr attr, ViAttrState value) {
    CriticalSectionLock lock(m_ioLock);
    switch (attr) {
        case VI_ATTR_TCPIP_DEVICE_NAME:
            // The device name is fixed at open time by the link.
            return VI_ERROR_ATTR_READONLY;
        case VI_ATTR_TERMCHAR_EN:
            m_termCharEn = value != 0;
            return VI_SUCCESS;
        case VI_ATTR_TMO_VALUE: {
            if (!validTimeout(value)) return VI_ERROR_NSUP_ATTR_STATE;
            // At least 10 ms: a VXI-11 call carries the timeout to the
            // instrument, and a shorter one gives the instrument no time to
            // answer even a ready reply.
            m_timeout = std::max<ViUInt32>(static_cast<ViUInt32>(value), 10);
            setCoreTimeouts(m_timeout);
            // Lock order here is the I/O lock, then the abort lock.
            std::lock_guard<std::mutex> g(m_abortLock);
            if (m_abort) SocketWrapper::SetSocketTimeouts(m_abort, m_timeout, sm_nInternalEnetTmo);
            return VI_SUCCESS;
        }
        case VI_ATTR_IO_PROT:
            // Only normal protocol, DMA off and END suppression off are accepted.
            return value == VI_PROT_NORMAL ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
        case VI_ATTR_DMA_ALLOW_EN:
            return value == 0 ? VI_SUCCESS : VI_WARN_NSUP_ATTR_STATE;
        case VI_ATTR_SUPPRESS_END_EN:
            return value == 0 ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
        case VI_ATTR_TCPIP_NODELAY:
        case VI_ATTR_TCPIP_KEEPALIVE:
            // Applies the option to the core socket and records the result in the matching field.
            return setSocketOption(m_core, attr, value, m_noDelay, m_keepAlive);
        default:
            return CBaseTcpipResourceSesn::viSetAttribute(attr, value);
    }
}

// ------------------------------------------------------------ I/O

ViStatus CTcpipInstrSesn::viWrite(CVxi11Packet& p, const ViUInt8* data, ViUInt32 length, ViUInt32* written) {
    *written = 0;
    // Sends the prepared device_write without a flush; writeLocked has already flushed input if
    // the stream was out of step.
    ViStatus st = coreExchange(p, false);
    if (st < VI_SUCCESS) return st;
    ViUInt32 error = 0, size = 0;
    p >> error >> size;
    if (!p.ok()) return VI_ERROR_INV_PROT;
    (void)data;
    // An instrument cannot take more than it was sent.
    if (size > length) return VI_ERROR_INV_PROT;
    *written = size;
    return ConvertStatus(error);
}

void CTcpipInstrSesn::flushIfOutOfStep() {
    // Stale input is discarded only after a reply that was not read to its end.
    if (!m_coreState->inStep) SocketWrapper::FlushInputQueue(m_core, 0);
}

ViStatus CTcpipInstrSesn::writeLocked(ViConstBuf buf, ViUInt32 count, ViUInt32* written) {
    const ViUInt32 flags = m_sendEnd ? kFlagEnd : 0;
    // Example: a receive size of 1024 gives chunks of 960; 8192 gives min(8128, kMaxChunk).
    const ViUInt32 chunk = std::min(m_recvSize - kWriteOverhead, kMaxChunk);
    flushIfOutOfStep();
    auto sendChunk = [&](const ViUInt8* data, ViUInt32 len, ViUInt32 chunkFlags, ViUInt32* done) {
        CVxi11Packet p(kProcDeviceWrite, kProgDeviceCore, kVersion1);
        p << static_cast<ViUInt32>(m_linkId) << m_timeout << ViUInt32{0} << chunkFlags << len
          << CCountedBuf{const_cast<ViUInt8*>(data), len};
        return viWrite(p, data, len, done);
    };
    ViUInt32 remaining = count;
    auto lastProgress = std::chrono::steady_clock::now();
    // Full chunks go out while more than one chunk is left; the tail always goes out after the
    // loop, carrying the END flag. Example: 2000 bytes with 960-byte chunks are sent as 960, 960,
    // and then 80 with END.
    while (remaining > chunk) {
        // viTerminate's request is seen between chunks.
        if (m_writeAbort != 0) return VI_ERROR_ABORT;
        ViUInt32 done = 0;
        const ViStatus st = sendChunk(buf + (count - remaining), chunk, 0, &done);
        *written += done;
        if (st < VI_SUCCESS) return st;
        if (done == 0) {
            // An instrument that takes nothing would keep the loop going forever.
            if (m_timeout != VI_TMO_INFINITE && elapsedMs(lastProgress) >= m_timeout) return VI_ERROR_TMO;
            continue;
        }
        lastProgress = std::chrono::steady_clock::now();
        // An instrument that takes part of a chunk moves the offset only by what it took.
        remaining -= done;
    }
    ViUInt32 done = 0;
    // Sent even when nothing remains, so a zero-byte write still sends an empty chunk with END.
    const ViStatus st = sendChunk(buf + (count - remaining), remaining, flags, &done);
    *written += done;
    return st;
}

ViStatus CTcpipInstrSesn::viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 written) {
    return countedTransfer(m_ioLock, m_writesInProgress, m_writeAbort, buf, count, written,
                           [&](ViUInt32* total) { return writeLocked(buf, count, total); });
}

// Repeats device_read until a reason ends the read, an error or overflow occurs, or empty replies
// outlast the timeout.
ViStatus CTcpipInstrSesn::readLocked(ViPBuf buf, ViUInt32 count, ViUInt32* total) {
    flushIfOutOfStep();
    const ViUInt32 flags = m_termCharEn ? kFlagTermChrSet : 0;
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
        if (m_readAbort != 0) return VI_ERROR_ABORT;
        // Asks only for the room left in the caller's buffer.
        const ViUInt32 wanted = count - *total;
        CVxi11Packet p(kProcDeviceRead, kProgDeviceCore, kVersion1);
        p << static_cast<ViUInt32>(m_linkId) << wanted << m_timeout << ViUInt32{0} << flags
          << ViUInt32{m_termChar};
        // Keeps the rest of the reply, because the data can span many fragments and is copied
        // piece by piece below.
        ViStatus st = coreExchange(p, false, true);
        if (st < VI_SUCCESS) return st;
        ViUInt32 error = 0, reason = 0, dataLen = 0;
        p >> error >> reason >> dataLen;
        if (!p.ok()) return VI_ERROR_INV_PROT;

        bool more = false;
        // Error first, then END, then the term char, then the count. No reason with short data
        // means ask again; no reason with full data is a protocol error. Example: wanted 100,
        // dataLen 40, reason 0 sets `more`, and the next call asks for 60.
        if (error != 0) st = ConvertStatus(error);
        else if (reason & kReasonEnd) st = VI_SUCCESS;
        else if (reason & kReasonChr) st = VI_SUCCESS_TERM_CHAR;
        else if (reason & kReasonReqCnt) st = VI_SUCCESS_MAX_CNT;
        else if (dataLen < wanted) more = true;
        else st = VI_ERROR_INV_PROT;

        // More data than asked for is read away and refused; the caller's buffer is not touched.
        if (dataLen > wanted) {
            m_coreState->noteReply(p, DrainReply(m_core, p));
            return st < VI_SUCCESS ? st : VI_ERROR_INV_PROT;
        }
        // Copy what arrives of the announced data, piece by piece; never
        // more than was received into the packet.
        ViUInt32 copied = 0;
        ViStatus pieceSt = VI_SUCCESS;
        ViUInt64 pieceBytes = 0;  // bounds a reply of endless empty fragments
        for (;;) {
            // Copies only what the packet actually received, never past the announced length.
            const ViUInt32 n = std::min(dataLen - copied, p.Remaining());
            std::memcpy(buf + *total + copied, p.CursorPtr(), n);
            p.Skip(n);
            copied += n;
            if (copied == dataLen) break;
            if (p.Unread() == 0 && p.IsLastFragment()) break;  // the reply ended short
            bool last = false;
            pieceSt = TcpipReadPacket(p, &last, nullptr);
            if (pieceSt < VI_SUCCESS) break;
            // Each piece's bytes plus its 4-byte mark count toward a bound of dataLen plus
            // kMaxDrain.
            pieceBytes += p.Received() + 4;
            if (pieceBytes > ViUInt64{dataLen} + kMaxDrain) {
                pieceSt = VI_ERROR_INV_PROT;
                break;
            }
        }
        *total += copied;
        // The instrument's own error takes precedence over the piece failure.
        if (pieceSt < VI_SUCCESS) return st < VI_SUCCESS ? st : pieceSt;
        // Padding and anything else behind the data.
        const ViStatus drained = DrainReply(m_core, p);
        m_coreState->noteReply(p, drained);
        // Data that ended short of its announced length is a protocol error unless the call
        // already failed.
        if (copied < dataLen) return st < VI_SUCCESS ? st : VI_ERROR_INV_PROT;
        if (drained < VI_SUCCESS && st >= VI_SUCCESS) return drained;
        if (!more) return st;
        // Only a reply that brought data resets the timeout clock.
        if (copied != 0) {
            lastProgress = std::chrono::steady_clock::now();
        } else if (m_timeout != VI_TMO_INFINITE && elapsedMs(lastProgress) >= m_timeout) {
            // Empty replies without a reason would repeat forever.
            return VI_ERROR_TMO;
        }
    }
}

ViStatus CTcpipInstrSesn::viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 read) {
    return countedTransfer(m_ioLock, m_readsInProgress, m_readAbort, buf, count, read,
                           [&](ViUInt32* total) { return readLocked(buf, count, total); });
}

// Sends the link id, and with flags also two zero words and the I/O timeout; the reply is just an
// error word.
ViStatus CTcpipInstrSesn::simpleCall(eProcedureNumber proc, bool withFlags) {
    CVxi11Packet p(proc, kProgDeviceCore, kVersion1);
    p << static_cast<ViUInt32>(m_linkId);
    if (withFlags) p << ViUInt32{0} << ViUInt32{0} << m_timeout;
    ViStatus st = coreExchange(p, true);
    if (st < VI_SUCCESS) return st;
    ViUInt32 error = 0;
    p >> error;
    return p.ok() ? ConvertStatus(error) : VI_ERROR_INV_PROT;
}

ViStatus CTcpipInstrSesn::viReadSTB(ViPUInt16 stb) {
    CriticalSectionLock lock(m_ioLock);
    CVxi11Packet p(kProcDeviceReadStb, kProgDeviceCore, kVersion1);
    p << static_cast<ViUInt32>(m_linkId) << ViUInt32{0} << ViUInt32{0} << m_timeout;
    ViStatus st = coreExchange(p, true);
    if (st < VI_SUCCESS) return st;
    ViUInt32 error = 0;
    ViUInt8 value = 0;
    p >> error >> value;
    if (!p.ok()) return VI_ERROR_INV_PROT;
    st = ConvertStatus(error);
    // The status byte is stored only on success, and a null stb is allowed.
    if (st >= VI_SUCCESS && stb != nullptr) *stb = value;
    return st;
}

ViStatus CTcpipInstrSesn::viAssertTrigger(ViUInt16 protocol) {
    // Only the default trigger protocol is offered.
    if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
    CriticalSectionLock lock(m_ioLock);
    return simpleCall(kProcDeviceTrigger, true);
}

ViStatus CTcpipInstrSesn::viClear() {
    CriticalSectionLock lock(m_ioLock);
    return simpleCall(kProcDeviceClear, true);
}

ViStatus CTcpipInstrSesn::viGpibControlREN(ViUInt16 mode) {
    eProcedureNumber proc;
    // GTL modes map to device_local, and the assert-address modes, with or without LLO, map to
    // device_remote; any other mode is refused.
    switch (mode) {
        case VI_GPIB_REN_DEASSERT_GTL:
        case VI_GPIB_REN_ADDRESS_GTL:
            proc = kProcDeviceLocal;
            break;
        case VI_GPIB_REN_ASSERT_ADDRESS:
        case VI_GPIB_REN_ASSERT_ADDRESS_LLO:
            proc = kProcDeviceRemote;
            break;
        default:
            return VI_ERROR_INV_MODE;
    }
    CriticalSectionLock lock(m_ioLock);
    return simpleCall(proc, true);
}

// ------------------------------------------------------------ locks

ViStatus CTcpipInstrSesn::viLock(ViAccessMode type, ViUInt32 timeout, ViConstKeyId, ViChar*) {
    if (type != VI_EXCLUSIVE_LOCK) return VI_SUCCESS;  // the library keeps shared locks itself
    CriticalSectionLock lock(m_ioLock);
    // Refuses a lost connection the way Exchange would, because this call bypasses Exchange.
    if (!m_core || m_coreState->lost) return VI_ERROR_CONN_LOST;
    // Cleared before writing, so a reply not read whole leaves the stream flagged for flushing.
    m_coreState->inStep = false;
    CVxi11Packet p(kProcDeviceLock, kProgDeviceCore, kVersion1);
    // Sends the wait flag and the caller's lock timeout.
    p << static_cast<ViUInt32>(m_linkId) << kFlagWaitLock << timeout;
    const ViUInt32 len = p.PrepareWrite(true);
    ViUInt32 sent = 0;
    ViStatus st = SocketWrapper::TcpipWrite(m_core, p.wire(), len, &sent, true);
    if (st < VI_SUCCESS) return st;
    // The instrument may hold the reply for the whole lock timeout, longer
    // than the socket's own limit.
    st = ReadFirstFragment(m_core, p, timeout);
    // Marks the connection lost for good, as noteReply would.
    if (st == VI_ERROR_CONN_LOST) m_coreState->lost = true;
    if (st < VI_SUCCESS) return st;
    st = p.ResetRead(true, true, nullptr, nullptr);
    ViUInt32 error = 0;
    p >> error;
    const bool parsed = p.ok();
    // Reads the rest of the reply away so the next call finds the stream in step.
    if (p.Unread() != 0 || !p.IsLastFragment()) DrainReply(m_core, p);
    if (st < VI_SUCCESS) return st;
    if (!parsed) return VI_ERROR_INV_PROT;
    st = ConvertStatus(error);
    // Only a granted lock is recorded; viUnlock sends device_unlock only while this is set.
    if (error == 0) m_deviceLocked = 1;
    return st;
}

ViStatus CTcpipInstrSesn::viUnlock() {
    CriticalSectionLock lock(m_ioLock);
    if (m_deviceLocked == 0) return VI_SUCCESS;
    CVxi11Packet p(kProcDeviceUnlock, kProgDeviceCore, kVersion1);
    p << static_cast<ViUInt32>(m_linkId);
    ViStatus st = coreExchange(p, true);
    if (st < VI_SUCCESS) return st;
    // Cleared once the exchange succeeds, even when the instrument reports an error.
    m_deviceLocked = 0;
    ViUInt32 error = 0;
    p >> error;
    return p.ok() ? ConvertStatus(error) : VI_ERROR_INV_PROT;
}

// ------------------------------------------------------------ events

void CTcpipInstrSesn::buildSrqHandle(ViUInt8 (&handle)[40]) const {
    // The handle is five big-endian words: process id, session, event type, link id and local
    // IPv4, with the rest zero. IntrThreadLoop checks the first four of them.
    std::memset(handle, 0, sizeof handle);
    const ViUInt32 words[] = {static_cast<ViUInt32>(visaProcGetID()), static_cast<ViUInt32>(m_vi),
                              VI_EVENT_SERVICE_REQ, static_cast<ViUInt32>(m_linkId), localIpv4(m_core)};
    for (size_t i = 0; i < std::size(words); ++i) {
        handle[i * 4] = static_cast<ViUInt8>(words[i] >> 24);
        handle[i * 4 + 1] = static_cast<ViUInt8>(words[i] >> 16);
        handle[i * 4 + 2] = static_cast<ViUInt8>(words[i] >> 8);
        handle[i * 4 + 3] = static_cast<ViUInt8>(words[i]);
    }
}

ViStatus CTcpipInstrSesn::enableSrq(bool enable) {
    ViUInt8 handle[40];
    buildSrqHandle(handle);
    CVxi11Packet p(kProcDeviceEnableSrq, kProgDeviceCore, kVersion1);
    // Sends the enable flag, the handle length and the handle bytes.
    p << static_cast<ViUInt32>(m_linkId) << ViUInt32{enable ? 1u : 0u} << ViUInt32{sizeof handle}
      << CCountedBuf{handle, sizeof handle};
    ViStatus st = coreExchange(p, true);
    if (st < VI_SUCCESS) return st;
    ViUInt32 error = 0;
    p >> error;
    return p.ok() ? ConvertStatus(error) : VI_ERROR_INV_PROT;
}

ViStatus CTcpipInstrSesn::viEnableEvent(ViEventType type, ViUInt16, ViEventFilter) {
    // Lock order: carriol semaphore, then I/O lock, then abort lock.
    tCarriolSemLock sem;
    CriticalSectionLock lock(m_ioLock);
    // I/O completion needs only the abort channel, so that viTerminate can reach the instrument.
    if (type == VI_EVENT_IO_COMPLETION) {
        std::lock_guard<std::mutex> g(m_abortLock);
        return ConnectAbortChannelIfNeeded(m_abortPort, m_timeout);
    }
    if (type == VI_EVENT_SERVICE_REQ) {
        if (!m_intr) return VI_ERROR_INV_SETUP;
        // The listener and thread are made before SRQ is enabled, so the instrument has somewhere
        // to send a request.
        const ViStatus st = m_intr->CreateThreadIfNeeded();
        if (st < VI_SUCCESS) return st;
        return enableSrq(true);
    }
    return VI_SUCCESS;
}

ViStatus CTcpipInstrSesn::viDisableEvent(ViEventType type, ViUInt16) {
    // Only SRQ has instrument state to undo; the interrupt thread keeps running.
    if (type != VI_EVENT_SERVICE_REQ) return VI_SUCCESS;
    CriticalSectionLock lock(m_ioLock);
    return enableSrq(false);
}

ViStatus CTcpipInstrSesn::viTerminate(ViUInt16, ViJobId) {
    bool connected;
    {
        std::lock_guard<std::mutex> g(m_abortLock);
        // Checked under the abort lock alone; the semaphore is taken only when a connection must
        // be made.
        connected = m_abort != nullptr;
    }
    if (!connected) {
        // Lock order: the carriol semaphore before the abort channel's lock.
        tCarriolSemLock sem;
        std::lock_guard<std::mutex> g(m_abortLock);
        const ViStatus st = ConnectAbortChannelIfNeeded(m_abortPort, m_timeout);
        if (st < VI_SUCCESS) return st;
    }
    // The first abort's status is the one returned.
    const ViStatus st = sendAbort();
    requestAbort();
    // An abort that reaches the instrument before the call it is meant for
    // is dropped there, and that call would run its whole timeout: while the
    // transfer asked to end still runs, the abort is sent again.
    auto lastAbort = std::chrono::steady_clock::now();
    // Waits while a counted read or write still has its abort flag set, resending the abort every
    // kAbortRepeatMs and polling every millisecond.
    while ((m_readsInProgress != 0 && m_readAbort != 0) || (m_writesInProgress != 0 && m_writeAbort != 0)) {
        if (elapsedMs(lastAbort) >= kAbortRepeatMs) {
            (void)sendAbort();
            lastAbort = std::chrono::steady_clock::now();
        }
        visaSleep(1);
    }
    // Returns once the operation in progress has ended.
    { CriticalSectionLock lock(m_ioLock); }
    return st;
}

ViStatus CTcpipInstrSesn::sendAbort() {
    // Runs on the abort channel through Exchange without core state, so the core stream's step
    // tracking is untouched; a missing abort socket gives VI_ERROR_CONN_LOST.
    std::lock_guard<std::mutex> g(m_abortLock);
    CVxi11Packet p(kProcDeviceAbort, kProgDeviceAsync, kVersion1);
    p << static_cast<ViUInt32>(m_linkId);
    ViStatus st = Exchange(m_abort, p, true);
    if (st >= VI_SUCCESS) {
        ViUInt32 error = 0;
        p >> error;
        st = p.ok() ? ConvertStatus(error) : VI_ERROR_INV_PROT;
    }
    return st;
}

// ------------------------------------------------------------ buffers

ViStatus CTcpipInstrSesn::viSetBuf(ViUInt16 mask, ViUInt32 size) {
    // The socket calls take an int, so sizes above its maximum are refused.
    if (size > 0x7FFFFFFF) return VI_ERROR_INV_PARAMETER;
    CriticalSectionLock lock(m_ioLock);
    if (mask & VI_IO_IN_BUF) {
        if (m_core) m_core->receiveBufferSize(static_cast<int>(size));
        // The size is recorded even without a socket.
        m_recvBufSize = size;
    }
    if (mask & VI_IO_OUT_BUF) {
        if (m_core) m_core->sendBufferSize(static_cast<int>(size));
        m_sendBufSize = size;
    }
    return VI_SUCCESS;
}

ViStatus CTcpipInstrSesn::viFlush(ViUInt16) {
    // The core socket is used by one thread at a time: the flush waits for
    // an operation in progress.
    CriticalSectionLock lock(m_ioLock);
    return SocketWrapper::FlushInputQueue(m_core, 0);
}

// ------------------------------------------------------------ interrupt channel

CTcpipInstrInterruptChannel::CTcpipInstrInterruptChannel(SocketPtr core, std::shared_ptr<tCoreState> coreState,
                                                         ViSession vi, ViInt32 linkId)
    : m_core(std::move(core)), m_coreState(std::move(coreState)), m_vi(vi), m_linkId(linkId) {}

CTcpipInstrInterruptChannel::~CTcpipInstrInterruptChannel() {
    // Stops the thread and tears the channel down; the stop flag and wait that follow cover a
    // thread that did not end within CleanupContents.
    CleanupContents();
    m_stopRequest = 1;
    if (m_thread.m_hasThread) m_thread.WaitForThread(2000, true);
    m_connection.reset();
}

void CTcpipInstrInterruptChannel::CloseListener() {
    // Closes the process-wide listener; the next CreateThreadIfNeeded makes a new one.
    std::lock_guard<std::mutex> g(s_listenMutex);
    if (s_listener) s_listener->close();
    s_listener.reset();
}

ViStatus CTcpipInstrInterruptChannel::CreateThreadIfNeeded() {
    // The channel needs the core socket both for its calls and for the peer's address.
    if (!m_core) return VI_ERROR_INV_SETUP;
    if (m_thread.m_hasThread && m_hasConnection) {
        // A running thread with a connection needs nothing more.
        if (!m_thread.m_finished) return VI_SUCCESS;
        // The thread ended on a lost connection: no request would arrive any
        // more, so the old channel is torn down (the instrument is told, if it
        // still listens) and a new one made.
        (void)CleanupContents();
    }
    // A thread that ended without a connection (accept timed out) is joined
    // before a new one starts.
    if (m_thread.m_hasThread) {
        m_stopRequest = 1;
        m_thread.WaitForThread(2000, true);
    }
    // The listener binds any address and port with a backlog of 1; its port is told to the
    // instrument.
    int port = 0;
    {
        std::lock_guard<std::mutex> g(s_listenMutex);
        if (!s_listener) {
            auto listener = std::make_unique<qv::net::ServerSocket>();
            if (listener->bindAny() != 0) return VI_ERROR_SYSTEM_ERROR;
            if (listener->listen(1) != 0) return VI_ERROR_SYSTEM_ERROR;
            s_listener = std::move(listener);
        }
        port = s_listener->boundPort();
    }
    if (port <= 0) return VI_ERROR_SYSTEM_ERROR;

    // Taken here: the core socket is not the thread's to use.
    m_peerIpv4 = m_core->getRemoteEndpoint().getIpv4Address();
    // Cleared here and set by the thread once it runs, so the wait below sees this thread's start.
    m_started = 0;
    if (m_thread.Start(&IntrThreadFunc, this, qv::carriol::CCarriolImage::bundle()) < VI_SUCCESS) return VI_ERROR_ALLOC;
    auto running = [&] { return m_started != 0 || m_thread.m_finished; };
    // Waits up to 9 × 100 ms for the thread to report that it started or that it already finished.
    for (int i = 0; i < 9 && !running(); ++i) visaSleep(100);
    if (!running()) {
        m_stopRequest = 1;
        m_thread.WaitForThread(0, true);
        return VI_ERROR_ALLOC;
    }

    CVxi11Packet p(kProcCreateIntrChan, kProgDeviceCore, kVersion1);
    // Sends the local IPv4 address, the listener port, the interrupt program and its version, and
    // a zero word.
    p << localIpv4(m_core) << static_cast<ViUInt32>(port) << ViUInt32{kProgDeviceIntr} << kVersion1
      << ViUInt32{0};
    ViStatus st = CTcpipInstrSesn::Exchange(m_core, p, true, false, m_coreState.get());
    if (st >= VI_SUCCESS) {
        ViUInt32 error = 0;
        p >> error;
        st = p.ok() ? CTcpipInstrSesn::ConvertStatus(error) : VI_ERROR_INV_PROT;
    }
    if (st >= VI_SUCCESS) return VI_SUCCESS;

    // On failure the thread is stopped; its accept loop sees the request within one 100 ms slice,
    // and the wait here gives it up to 900 ms before joining.
    m_stopRequest = 1;
    for (int i = 0; i < 9 && m_accepting != 0; ++i) visaSleep(100);
    m_thread.WaitForThread(2000, true);
    if (m_connection) SocketWrapper::CloseSocket(m_connection);
    m_connection.reset();
    m_hasConnection = false;
    return st;
}

void CTcpipInstrInterruptChannel::IntrThreadFunc(CTcpipInstrInterruptChannel* self) {
    (void)self->IntrThreadFuncActual();
}

ViStatus CTcpipInstrInterruptChannel::IntrThreadFuncActual() {
    // The thread clears the stop flag itself before it reports that it started.
    m_stopRequest = 0;
    m_accepting = 1;
    m_started = 1;
    const ViUInt32 peer = m_peerIpv4;
    const auto start = std::chrono::steady_clock::now();
    SocketPtr conn;
    // Accepts until a connection from the peer arrives, a stop is requested, or 4000 ms pass.
    while (!conn && m_stopRequest == 0 && elapsedMs(start) < kAcceptLimitMs) {
        std::shared_ptr<qv::net::ClientSocket> c;
        {
            std::lock_guard<std::mutex> g(s_listenMutex);
            // A closed listener ends the accept loop.
            if (!s_listener) break;
            // Each accept waits at most one poll slice while holding the listen lock, so other
            // sessions' threads take turns on the shared listener.
            c = s_listener->accept(kIntrPollMs);
        }
        if (!c) continue;
        // Only the instrument this session is linked to may open its
        // interrupt channel.
        if (c->getRemoteEndpoint().getIpv4Address() != peer) {
            c->close();
            continue;
        }
        conn = std::move(c);
    }
    if (conn) {
        // Published before m_accepting is cleared, so CreateThreadIfNeeded's failure path finds
        // and closes it.
        m_connection = conn;
        m_hasConnection = true;
    }
    m_accepting = 0;
    // No connection means timeout or stop; a later CreateThreadIfNeeded joins this thread and
    // starts another.
    if (!conn) {
        m_started = 0;
        return VI_ERROR_TMO;
    }
    const ViStatus st = IntrThreadLoop();
    m_started = 0;
    return st;
}

ViStatus CTcpipInstrInterruptChannel::IntrThreadLoop() {
    const SocketPtr conn = m_connection;
    // A receive timeout of one poll slice lets the stop flag be checked every 100 ms.
    conn->receiveTimeout(kIntrPollMs);
    const ViUInt32 maxFailures = sm_nMaxReadFailuresOnSRQ != 0 ? sm_nMaxReadFailuresOnSRQ.load() : 500;
    const ViInt32 pid = visaProcGetID();
    ViUInt32 failures = 0;

    // Reads exactly len bytes; idle slices only check for a stop request.
    // VI_SUCCESS, VI_SUCCESS_TERM_CHAR when stopped, or the failure.
    auto readExact = [&](ViUInt8* dest, ViUInt32 len, ViUInt32* got) -> ViStatus {
        *got = 0;
        while (*got < len) {
            if (m_stopRequest != 0) return VI_SUCCESS_TERM_CHAR;
            ViUInt32 n = 0;
            const ViStatus st = SocketWrapper::TcpipRead(conn, dest + *got, len - *got, &n, false);
            *got += n;
            // A timeout with no bytes is an idle slice; a timeout after part of a read is returned
            // as a failure.
            if (st == VI_ERROR_TMO && n == 0) continue;
            if (st < VI_SUCCESS) return st;
        }
        return VI_SUCCESS;
    };

    for (;;) {
        if (m_stopRequest != 0) return VI_SUCCESS;
        CVxi11Packet p(kProcDeviceIntrSrq, kProgDeviceIntr, kVersion1);
        ViUInt32 got = 0;
        ViStatus st = readExact(p.wire(), 4, &got);
        if (st == VI_SUCCESS) {
            // The body length comes from the record mark just read, capped to one packet.
            const ViUInt32 len = p.FragmentLength();
            const ViUInt32 take = std::min(len, CVxi11Packet::kMaxFragment);
            st = readExact(p.wire() + 4, take, &got);
            p.SetReceived(got);
            // Anything beyond one packet is read and dropped to stay in step.
            ViUInt8 scratch[512];
            for (ViUInt32 left = len - take; st == VI_SUCCESS && left != 0;) {
                const ViUInt32 n = std::min<ViUInt32>(left, sizeof scratch);
                st = readExact(scratch, n, &got);
                left -= n;
            }
        }
        if (st == VI_SUCCESS_TERM_CHAR) return VI_SUCCESS;  // stop request
        if (st < VI_SUCCESS) {
            if (m_stopRequest != 0) return VI_SUCCESS;
            // A second failure in a row while the socket reports readable is taken as a lost
            // connection.
            if (failures != 0 && conn->isReadReady(0)) return VI_ERROR_CONN_LOST;
            // Example: with the default 500, the 501st failure in a row ends the thread.
            if (++failures > maxFailures) return VI_ERROR_CONN_LOST;
            visaSleep(1);
            continue;
        }
        failures = 0;
        // Packets that do not parse, or are not device_intr_srq calls on the interrupt program,
        // are skipped.
        if (p.ResetRead(false, false, nullptr, nullptr) < VI_SUCCESS) continue;
        if (p.GetRpcNum() != kProcDeviceIntrSrq || p.GetChannelNum() != kProgDeviceIntr) continue;
        ViUInt32 handleLen = 0, hPid = 0, hVi = 0, hEvent = 0, hLid = 0;
        // Reads the handle length, then the first four handle words that buildSrqHandle wrote.
        p >> handleLen >> hPid >> hVi >> hEvent >> hLid;
        // A handle from another process, or for another event, is ignored.
        if (!p.ok() || handleLen != 40 || static_cast<ViInt32>(hPid) != pid || hEvent != VI_EVENT_SERVICE_REQ)
            continue;
        // The handle must name this channel's session and link: a request
        // never reaches another session.
        if (hVi != static_cast<ViUInt32>(m_vi) || static_cast<ViInt32>(hLid) != m_linkId) continue;
        implViEventPublic* queueRecord = nullptr;
        implViEventPublic* handlerRecord = nullptr;
        // Either record may come back null, so both are checked before being typed.
        if (visaCreateEvent(m_vi, VI_EVENT_SERVICE_REQ, &queueRecord, &handlerRecord) < VI_SUCCESS) continue;
        for (implViEventPublic* rec : {queueRecord, handlerRecord})
            if (rec != nullptr) rec->eventType = VI_EVENT_SERVICE_REQ;
        visaRaiseEvent(m_vi, queueRecord, handlerRecord);
    }
}

ViStatus CTcpipInstrInterruptChannel::StopThread() {
    // Returns at once when no thread was started; otherwise it waits up to 2000 ms and returns the
    // wait's status.
    if (!m_thread.m_hasThread) return VI_SUCCESS;
    m_stopRequest = 1;
    return m_thread.WaitForThread(2000, true);
}

ViStatus CTcpipInstrInterruptChannel::CleanupContents() {
    // The socket is the thread's until it ended: stop it first (it sees the
    // request within one poll slice), then tell the instrument and close.
    ViStatus result = StopThread() < VI_SUCCESS ? VI_ERROR_CLOSING_FAILED : VI_SUCCESS;
    // Without a connection there is no interrupt channel to tell the instrument about.
    if (!m_hasConnection) return result;
    if (m_core) {
        CVxi11Packet p(kProcDestroyIntrChan, kProgDeviceCore, kVersion1);
        // destroy_intr_chan takes no arguments.
        ViStatus st = CTcpipInstrSesn::Exchange(m_core, p, true, false, m_coreState.get());
        if (st >= VI_SUCCESS) {
            ViUInt32 error = 0;
            p >> error;
            st = p.ok() ? CTcpipInstrSesn::ConvertStatus(error) : VI_ERROR_INV_PROT;
        }
        if (st < VI_SUCCESS) result = VI_ERROR_CLOSING_FAILED;
    } else {
        // Without a core socket the instrument cannot be told, so the close counts as failed.
        result = VI_ERROR_CLOSING_FAILED;
    }
    // The connection is closed only after the thread has stopped, because until then it belongs to
    // the thread.
    if (m_connection && SocketWrapper::CloseSocket(m_connection) < VI_SUCCESS) result = VI_ERROR_CLOSING_FAILED;
    m_connection.reset();
    m_hasConnection = false;
    return result;
}

}  // namespace qvvisa::tcpip
