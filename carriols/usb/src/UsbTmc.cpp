/*
 * Drives one USBTMC interface. Initialize records the first Bulk-OUT, Bulk-IN and Interrupt-IN
 * endpoints and the GET_CAPABILITIES reply in m_caps, and later calls test these capabilities
 * before writes, reads, triggers, remote/local requests and the indicator pulse. Write and Read
 * frame each message behind a 12-byte header whose tag comes from nextTag; when the device cannot
 * stop at the termination character, Read finds it itself through a read-ahead buffer. Bulk work
 * goes through repeatable and transfer, and a failed transfer runs the class abort sequence, in
 * which abortBulkIn salvages a reply that still arrives. m_controlAndBulk (through tEngineLock)
 * serialises control and bulk traffic, m_interrupt the Interrupt-IN reads, m_queue the status-byte
 * and SRQ queue and m_readBufLock the read-ahead buffer; notifications are raised after these
 * locks are left.
 */
#include "UsbTmc.h"

#include <visa.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace usblink {
namespace {

// USBTMC / USB488 message ids and class requests.
enum : ViUInt8 {
    kDevDepMsgOut = 1,
    kRequestDevDepMsgIn = 2,
    kVendorOut = 126,
    kRequestVendorIn = 127,
    kTrigger = 128,
};
enum : ViUInt8 {
    kInitiateAbortBulkOut = 1,
    kCheckAbortBulkOutStatus = 2,
    kInitiateAbortBulkIn = 3,
    kCheckAbortBulkInStatus = 4,
    kInitiateClear = 5,
    kCheckClearStatus = 6,
    kGetCapabilities = 7,
    kIndicatorPulse = 64,
    kReadStatusByte = 128,
    kRenControl = 160,
    kGoToLocal = 161,
    kLocalLockout = 162,
};
enum : ViUInt8 {
    kStatusSuccess = 1,
    kStatusPending = 2,
    kStatusFailed = 0x80,
    kStatusNotInProgress = 0x81,
    kStatusIntrBusy = 0x20,
};

// bmRequestType values for class requests whose data comes back to the host: 0xA2 is addressed to
// an endpoint, 0xA1 to the interface.
constexpr ViUInt8 kToEndpoint = 0xA2, kToInterface = 0xA1;
constexpr ViUInt32 kHeader = 12;
// Together with the 12-byte header, the first transfer carries at most 8192 bytes.
constexpr ViUInt32 kFirstPayload = 8180;
// The largest single bulk transfer, 512 KiB; longer messages go out or come in as several
// transfers.
constexpr ViUInt32 kMaxTransfer = 0x80000;
constexpr ViUInt32 kRequestTmo = 5000;
constexpr ViUInt32 kAbortReadTmo = 2000;
constexpr ViUInt32 kPipeResetTmo = 500;
constexpr ViUInt32 kChaseTmo = 199;  // re-sent INITIATE_ABORT_BULK_IN, 20 ms apart

// Maps a USBTMC status byte to a VISA status. An unlisted value with bit 7 set, such as 0x84, is a
// failure; any other unlisted value, such as 0x05, is only a warning.
ViStatus tmcToVisa(ViUInt8 status) {
    switch (status) {
        case 0x01: return VI_SUCCESS;
        case 0x02: return VI_ERROR_TMO;
        case 0x03: return VI_ERROR_NSUP_OPER;
        case 0x20: return VI_ERROR_RSRC_BUSY;
        case 0x80: return VI_ERROR_SYSTEM_ERROR;
        case 0x81:
        case 0x82: return VI_ERROR_INV_SETUP;
        case 0x83: return VI_ERROR_IN_PROGRESS;
        default: return (status & 0x80) ? VI_ERROR_SYSTEM_ERROR : VI_WARN_UNKNOWN_STATUS;
    }
}

// Bytes 0-2 carry the message id, the tag and the tag's bitwise inverse. Bytes 4-7 carry the
// transfer size little-endian, byte 8 the attributes and byte 9 the termination character; the
// rest stay zero. For example, tag 5 gives 0xFA in byte 2, and size 0x01020304 gives the bytes 04
// 03 02 01.
void putHeader(ViUInt8* h, ViUInt8 msgId, ViUInt8 tag, ViUInt32 size, ViUInt8 attrs, ViUInt8 termChar) {
    std::memset(h, 0, kHeader);
    h[0] = msgId;
    h[1] = tag;
    h[2] = static_cast<ViUInt8>(~tag);
    h[4] = size & 0xFF;
    h[5] = (size >> 8) & 0xFF;
    h[6] = (size >> 16) & 0xFF;
    h[7] = (size >> 24) & 0xFF;
    h[8] = attrs;
    h[9] = termChar;
}

// The tag issued before t (tags run 2..127).
ViUInt8 prevTag(ViUInt8 t) { return (t >= 3 && t <= 128) ? static_cast<ViUInt8>(t - 1) : 127; }

// The top byte is widened to unsigned first: shifted as an int, a byte of 0x80 or more would
// overflow into the sign bit.
ViUInt32 le32(const ViUInt8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<ViUInt32>(p[3]) << 24); }

using Clock = std::chrono::steady_clock;
bool elapsed(Clock::time_point start, ViUInt32 tmo) {
    return tmo != VI_TMO_INFINITE && Clock::now() - start >= std::chrono::milliseconds(tmo);
}
void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// The engine lock for a scope: VI_ERROR_RSRC_LOCKED when not had in time.
class CUsbTmcProtocol::tEngineLock {
public:
    // The mutex is recursive, so an engine method that holds the lock can call classRequest or
    // abortBulkOut, which take it again on the same thread. An infinite time-out waits without
    // bound.
    tEngineLock(std::recursive_timed_mutex& m, ViUInt32 tmo) : m_m(m) {
        if (tmo == VI_TMO_INFINITE) {
            m.lock();
            m_held = true;
        } else {
            m_held = m.try_lock_for(std::chrono::milliseconds(tmo));
        }
    }
    ~tEngineLock() {
        if (m_held) m_m.unlock();
    }
    bool held() const { return m_held; }

private:
    std::recursive_timed_mutex& m_m;
    bool m_held = false;
};

CUsbTmcProtocol::CUsbTmcProtocol(const tUsbHandle& handle, const tInterfaceDesc& desc, NotifyFn notify)
    : m_h(handle),
      m_notify(std::move(notify)),
      m_interfaceNum(handle.interfaceNum),
      m_interfaceProtocol(desc.intfProtocol),
      m_endpoints(desc.endpoints) {}

CUsbTmcProtocol::~CUsbTmcProtocol() { CollectInterruptIn(); }

void CUsbTmcProtocol::CollectInterruptIn() {
    if (DevIsPending(m_intrInInfo)) DevWaitOnIo(m_h, nullptr, false, m_intrInInfo, 0);
}

ViStatus CUsbTmcProtocol::Initialize() {
    // The first endpoint of each kind wins; later endpoints of the same type and direction are
    // ignored.
    for (const tEndpoint& ep : m_endpoints) {
        const bool in = (ep.address & 0x80) != 0;
        if (ep.type == kUSBBulk && !in && m_bulkOutEP == 0) {
            m_bulkOutEP = ep.address;
            m_bulkOutMaxPacket = ep.maxPacket;
        } else if (ep.type == kUSBBulk && in && m_bulkInEP == 0) {
            m_bulkInEP = ep.address;
            m_bulkInMaxPacket = ep.maxPacket;
        } else if (ep.type == kUSBInterrupt && in && m_intrInEP == 0) {
            m_intrInEP = ep.address;
            m_intrInMaxPacket = ep.maxPacket;
        }
    }
    // Both bulk directions are required; the Interrupt-IN endpoint is optional and starts with a
    // buffer of one packet.
    if (m_bulkOutEP == 0 || m_bulkInEP == 0) return VI_ERROR_INV_SETUP;
    if (m_intrInEP) m_intrBuf.assign(m_intrInMaxPacket, 0);
    tEngineLock lock(m_controlAndBulk, kRequestTmo);
    if (!lock.held()) return VI_ERROR_RSRC_LOCKED;
    ViUInt32 got = 0;
    // GET_CAPABILITIES on the default pipe returns 24 bytes: byte 0 is the status, and bytes 4, 5
    // and 14 hold the capability bits the other methods test.
    const ViStatus st = DevControl(m_h, 0, kToInterface, kGetCapabilities, 0, m_interfaceNum, 24, m_caps.data(),
                                   &got, kRequestTmo);
    if (st < VI_SUCCESS) return st;
    if (got < 24) return VI_ERROR_INP_PROT_VIOL;
    return tmcToVisa(m_caps[0]);
}

// Tags run from 2 to 127 and wrap back to 2: after 127 comes 2, and a starting value of 0 or 1
// also yields 2. Since 1 is never issued, an interrupt notification whose low bits are 1 cannot be
// taken for a status-byte answer.
ViUInt8 CUsbTmcProtocol::nextTag() {
    ViUInt8 t = static_cast<ViUInt8>(m_lastTag + 1);
    if (t < 2 || t > 127) t = 2;
    return m_lastTag = t;
}

// Sends a class request on the default pipe under the engine lock, with a fixed 5 s time-out. *got
// receives the byte count even on failure, and a reply of zero bytes counts as a protocol
// violation.
ViStatus CUsbTmcProtocol::classRequest(ViUInt8 type, ViUInt8 request, ViUInt16 value, ViUInt16 index,
                                       ViUInt8* resp, ViUInt16 len, ViUInt32* got) {
    tEngineLock lock(m_controlAndBulk, kRequestTmo);
    if (!lock.held()) return VI_ERROR_RSRC_LOCKED;
    ViUInt32 n = 0;
    const ViStatus st = DevControl(m_h, 0, type, request, value, index, len, resp, &n, kRequestTmo);
    if (got) *got = n;
    if (st < VI_SUCCESS) return st;
    return n == 0 ? VI_ERROR_INP_PROT_VIOL : VI_SUCCESS;
}

// One bulk transfer, waited for honouring the abort mark; a halted pipe
// that moved nothing is cleared and the transfer repeated. *state is the
// pipe's transfer state: a time-out or abort leaves the transfer pending
// (*state stays `pendingState`) for the caller to collect or salvage.
ViStatus CUsbTmcProtocol::repeatable(bool in, ViUInt8 ep, void* buf, ViUInt32 len, ViUInt32* done, tAsyncInfo& info,
                                     ViUInt32 tmo, int* state, int pendingState) {
    const auto start = Clock::now();
    for (;;) {
        ViStatus st = VI_SUCCESS;
        // State 0 means nothing is in flight, so a transfer is started here. A nonzero state
        // resumes waiting on a transfer the caller already started, as actualRead does with its
        // request.
        if (*state == 0) {
            *done = 0;
            st = in ? DevInAsync(m_h, ep, buf, len, info) : DevOutAsync(m_h, ep, buf, len, info);
            if (st == VI_ERROR_CONN_LOST) return st;
        }
        if (st >= VI_SUCCESS) {
            // The state is marked pending before the wait, so a return on time-out or abort leaves
            // *state nonzero for the caller.
            if (*state == 0) *state = pendingState;
            st = DevCheckOnIo(info, true, tmo);
            if (st == VI_ERROR_TMO || st == VI_ERROR_ABORT) return st;
            st = DevWaitOnIo(m_h, done, true, info, tmo);
            *state = 0;
            if (st >= VI_SUCCESS) return st;
        }
        // Only an I/O error that moved no bytes is repeated: a partial transfer cannot be sent or
        // read again without doubling data.
        if (st != VI_ERROR_IO || *done != 0) return st;
        // A halt is cleared (after GET_STATUS shows it) and the transfer repeated.
        tEPState halt = tEPState::kUnknown;
        ViStatus rst;
        // The reset is retried until it succeeds or the endpoint reports not halted, within tmo
        // counted from the first attempt; an infinite tmo sets no bound.
        for (;;) {
            rst = DevResetPipeIfStalled(m_h, ep, tmo, &halt);
            if (rst == VI_ERROR_CONN_LOST) return rst;
            if (rst >= VI_SUCCESS || halt == tEPState::kNotHalted) break;
            if (elapsed(start, tmo)) return VI_ERROR_TMO;
        }
        // If the pipe was not halted, the I/O error had another cause and is returned as
        // VI_ERROR_IO.
        if (rst < VI_SUCCESS || halt != tEPState::kHalted) return VI_ERROR_IO;
        if (elapsed(start, tmo)) return VI_ERROR_TMO;
    }
}

// A transfer that is over when this returns: one left pending by a time-out
// or abort is cancelled and its bytes counted.
ViStatus CUsbTmcProtocol::transfer(bool in, ViUInt8 ep, void* buf, ViUInt32 len, ViUInt32* done, tAsyncInfo& info,
                                   ViUInt32 tmo) {
    int state = 0;
    const ViStatus st = repeatable(in, ep, buf, len, done, info, tmo, &state, 1);
    // A transfer that completed after all, as the abort came, counts as done.
    if (state != 0 && DevWaitOnIo(m_h, done, false, info, 0) == VI_SUCCESS) return VI_SUCCESS;
    return st;
}

ViStatus CUsbTmcProtocol::Write(const ViUInt8* buf, ViUInt32 count, ViUInt32* sent, bool sendEnd, bool vendor,
                                ViUInt32 tmo) {
    *sent = 0;
    // Bit 1 of capability byte 4 marks a talk-only device, which accepts no messages.
    if (m_caps[4] & 2) return VI_ERROR_INV_SETUP;  // talk-only
    if (count == 0) return VI_SUCCESS;
    tEngineLock lock(m_controlAndBulk, tmo);
    if (!lock.held()) return VI_ERROR_RSRC_LOCKED;
    // Abort marks left by Terminate or by an earlier abort are cleared before the new message
    // starts.
    m_abortBulkOut = false;
    DevSetAbort(m_bulkOutInfo, 0);
    // The number of bytes that pad the transfer to a multiple of 4: a count of 10 needs 2, a count
    // of 8 needs none.
    const ViUInt32 align = (4 - count % 4) % 4;
    m_bulkOutTag = nextTag();
    // The EOM bit is set only on device-dependent messages.
    const ViUInt8 attrs = (sendEnd && !vendor) ? 1 : 0;
    putHeader(m_bulkOutData.data(), vendor ? kVendorOut : kDevDepMsgOut, m_bulkOutTag, count, attrs, 0);
    // With count 10, the header, 10 bytes and 2 pad bytes make one 24-byte transfer. With count
    // 10000, the first 8192-byte transfer carries 8180 bytes and the loop sends the other 1820.
    ViUInt32 first = std::min(count, kFirstPayload);
    std::memcpy(m_bulkOutData.data() + kHeader, buf, first);
    ViUInt32 len = kHeader + first;
    if (first == count) {
        std::memset(m_bulkOutData.data() + len, 0, align);
        len += align;
    }
    ViStatus st = VI_SUCCESS;
    bool firstXfer = true;
    ViUInt32 pos = 0;  // message bytes accepted
    while (pos < count) {
        ViUInt32 msgBytes;
        const void* src;
        if (firstXfer) {
            msgBytes = first;
            src = m_bulkOutData.data();
        } else {
            const ViUInt32 remaining = count - pos;
            if (m_abortBulkOut) {
                st = VI_ERROR_ABORT;
                break;
            }
            // Later pieces: more than 512 KiB goes straight from the caller's buffer in 512 KiB
            // steps, and with no padding needed the rest also goes straight. A tail that fits
            // m_bulkOutData with 4 bytes spare is copied there and padded. A larger unaligned tail
            // sends its whole packets now and leaves less than one packet for the next pass.
            if (remaining > kMaxTransfer) {
                msgBytes = len = kMaxTransfer;
                src = buf + pos;
            } else if (align == 0) {
                msgBytes = len = remaining;
                src = buf + pos;
            } else if (remaining <= m_bulkOutData.size() - 4) {
                msgBytes = remaining;
                std::memcpy(m_bulkOutData.data(), buf + pos, remaining);
                std::memset(m_bulkOutData.data() + remaining, 0, align);
                len = remaining + align;
                src = m_bulkOutData.data();
            } else {
                msgBytes = len = remaining - remaining % m_bulkOutMaxPacket;
                src = buf + pos;
            }
        }
        ViUInt32 moved = 0;
        st = transfer(false, m_bulkOutEP, const_cast<void*>(src), len, &moved, m_bulkOutInfo, tmo);
        // The first transfer's byte count includes the header, and no count may exceed the message
        // bytes sent, so padding never counts as accepted.
        ViUInt32 accepted = firstXfer ? (moved > kHeader ? moved - kHeader : 0) : moved;
        accepted = std::min(accepted, msgBytes);
        pos += accepted;
        *sent = pos;
        firstXfer = false;
        if (st < VI_SUCCESS) break;
        if (moved < len) {
            st = VI_ERROR_OUTP_PROT_VIOL;
            break;
        }
    }
    // After a failure the device is asked how many bytes it got, and that count replaces *sent. A
    // device that already had the whole message turns the failure into success.
    if (st < VI_SUCCESS && st != VI_ERROR_CONN_LOST) {
        ViUInt32 nbytes = 0;
        bool completed = false;
        const ViStatus ast = abortBulkOut(&nbytes, &completed, tmo);
        if (ast == VI_ERROR_CONN_LOST) return ast;
        if (ast >= VI_SUCCESS) {
            if (completed) {
                *sent = count;
                return VI_SUCCESS;
            }
            *sent = std::min(nbytes, count);
        }
    }
    return st;
}

// INITIATE_ABORT_BULK_OUT names the bulk-OUT tag in wValue and the endpoint in wIndex. On success,
// CHECK_ABORT_BULK_OUT_STATUS is polled every 10 ms until it stops reporting pending or tmo
// passes; its bytes 4-7 give the count the device received. The pipe is reset whatever the
// outcome.
ViStatus CUsbTmcProtocol::abortBulkOut(ViUInt32* nbytes, bool* completed, ViUInt32 tmo) {
    m_abortBulkOut = true;
    *nbytes = 0;
    *completed = false;
    ViUInt8 resp[8] = {};
    ViUInt32 got = 0;
    ViStatus st = classRequest(kToEndpoint, kInitiateAbortBulkOut, m_bulkOutTag, m_bulkOutEP, resp, 2, &got);
    if (st == VI_ERROR_CONN_LOST) return st;
    if (st >= VI_SUCCESS && got != 2) st = VI_ERROR_OUTP_PROT_VIOL;
    if (st >= VI_SUCCESS) {
        if (resp[0] == kStatusSuccess) {
            const auto start = Clock::now();
            for (;;) {
                st = classRequest(kToEndpoint, kCheckAbortBulkOutStatus, 0, m_bulkOutEP, resp, 8, &got);
                if (st == VI_ERROR_CONN_LOST) return st;
                if (st >= VI_SUCCESS && got != 8) st = VI_ERROR_OUTP_PROT_VIOL;
                if (st < VI_SUCCESS) break;
                if (resp[0] != kStatusPending) {
                    *nbytes = le32(resp + 4);
                    st = tmcToVisa(resp[0]);
                    break;
                }
                if (elapsed(start, tmo)) {
                    st = VI_ERROR_TMO;
                    break;
                }
                pause(10);
            }
        } else if (resp[0] == kStatusFailed && resp[1] == m_bulkOutTag) {
            *completed = true;  // the device had the whole message already
            st = VI_SUCCESS;
        } else {
            st = tmcToVisa(resp[0]);
        }
    }
    DevResetPipe(m_h, m_bulkOutEP);
    return st;
}

// Takes up to count bytes from the read-ahead buffer, cut after the first termination character
// when termEn is set. With a, b, newline, c, d buffered, count 10 and a newline terminator, 3
// bytes come back with VI_SUCCESS_TERM_CHAR and c, d stay. Emptying the buffer of a read that
// ended turns the status into VI_SUCCESS, once.
ViStatus CUsbTmcProtocol::readFromBuffer(ViUInt8* buf, ViUInt32 count, ViUInt32* n, bool termEn, ViUInt8 termChar) {
    std::lock_guard<std::mutex> g(m_readBufLock);
    ViUInt32 k = std::min(count, m_readBuf.count());
    ViStatus st = VI_SUCCESS_MAX_CNT;
    ViUInt32 pos = 0;
    if (termEn && m_readBuf.FindChar(termChar, &pos, k)) {
        k = pos + 1;
        st = VI_SUCCESS_TERM_CHAR;
    }
    *n = 0;
    if (k > 0 && m_readBuf.Read(buf, k) < VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
    *n = k;
    if (m_readBuf.empty()) {
        m_readBuf.Clear();
        if (m_readBufEnded) {
            m_readBufEnded = false;
            st = VI_SUCCESS;
        }
    }
    return st;
}

ViStatus CUsbTmcProtocol::Read(ViUInt8* buf, ViUInt32 count, ViUInt32* got, bool termEn, ViUInt8 termChar,
                               bool vendor, ViUInt32 tmo) {
    *got = 0;
    if (count == 0) return VI_SUCCESS_MAX_CNT;
    ViUInt32 n = 0;
    bool buffered;
    {
        std::lock_guard<std::mutex> g(m_readBufLock);
        buffered = !m_readBuf.empty();
    }
    if (buffered) {
        const ViStatus st = readFromBuffer(buf, count, &n, termEn, termChar);
        *got = n;
        // The buffered bytes end the read when they end on the termination character or on END, or
        // when they fill the count; otherwise the device read continues after them.
        if (st != VI_SUCCESS_MAX_CNT || n == count) return st;
        buf += n;
        count -= n;
    }
    // The device terminates the read itself when no termination is wanted, or when the read is
    // device-dependent and bit 0 of capability byte 5 says the device supports the termination
    // character. Vendor reads never use device termination.
    const bool deviceTerm = !termEn || (!vendor && (m_caps[5] & 1));
    ViUInt32 m = 0;
    if (deviceTerm) {
        const ViStatus st = actualRead(buf, count, &m, termEn, termChar, vendor, tmo);
        *got = n + m;
        return st;
    }
    // Emulated termination: read into the read-ahead buffer, hand over up to
    // the termination character, keep the rest for the next read.
    std::vector<ViUInt8> tmp(count);
    // The device is asked for no termination and may send past the character; the surplus stays
    // buffered for the next read.
    const ViStatus rst = actualRead(tmp.data(), count, &m, false, 0, vendor, tmo);
    ViUInt32 k = 0;
    ViStatus st;
    {
        std::lock_guard<std::mutex> g(m_readBufLock);
        if (m_readBuf.AllocIfNeeded(m_readBuf.count() + m) < VI_SUCCESS) return VI_ERROR_ALLOC;
        std::memcpy(m_readBuf.writePtr(), tmp.data(), m);
        m_readBuf.IncSize(m);
        // END is recorded only for a device read that ended with plain VI_SUCCESS; a filled count
        // is not END.
        m_readBufEnded = rst == VI_SUCCESS;
    }
    st = readFromBuffer(buf, count, &k, termEn, termChar);
    *got = n + k;
    // A device failure wins over the buffer's status, but the bytes already handed over are still
    // counted.
    return rst < VI_SUCCESS ? rst : st;
}

ViStatus CUsbTmcProtocol::actualRead(ViUInt8* buf, ViUInt32 count, ViUInt32* got, bool termEn, ViUInt8 termChar,
                                     bool vendor, ViUInt32 tmo) {
    *got = 0;
    // Bit 0 of capability byte 4 marks a listen-only device, which sends nothing.
    if (m_caps[4] & 1) return VI_ERROR_INV_SETUP;  // listen-only
    tEngineLock lock(m_controlAndBulk, tmo);
    if (!lock.held()) return VI_ERROR_RSRC_LOCKED;
    m_abortBulkIn = false;
    m_abortBulkOut = false;
    DevSetAbort(m_bulkInInfo, 0);
    DevSetAbort(m_bulkOutInfo, 0);
    const ViUInt8 msgId = vendor ? kRequestVendorIn : kRequestDevDepMsgIn;
    // Only device-dependent reads may ask the device to stop at the termination character.
    const bool askTerm = !vendor && termEn;
    ViUInt32 remaining = count, total = 0;
    ViStatus st = VI_SUCCESS;
    ViUInt8 request[kHeader];
    tReadCtx ctx;
    ctx.vendor = vendor;
    ctx.buf = buf;
    ctx.count = count;
    // Each pass sends one request for the bytes still wanted and reads its reply. A reply with
    // neither EOM nor a termination character that still leaves room leads to another pass.
    for (;;) {
        m_bulkInTag = nextTag();
        putHeader(request, msgId, m_bulkInTag, remaining, askTerm ? 2 : 0, askTerm ? termChar : 0);
        ctx.asked = remaining;
        ctx.received = 0;
        ctx.headerKnown = false;
        // The context records where the next bytes go, so abortBulkIn can salvage into the right
        // place.
        ctx.offset = total;
        ctx.outState = ctx.inState = 0;
        if (m_abortBulkIn) {
            st = VI_ERROR_ABORT;
            break;
        }
        // The reply read starts before the request has gone out.
        st = DevOutAsync(m_h, m_bulkOutEP, request, kHeader, m_bulkOutInfo);
        if (st < VI_SUCCESS) {
            if (st != VI_ERROR_CONN_LOST) DevResetPipeIfStalled(m_h, m_bulkOutEP, kPipeResetTmo);
            break;
        }
        ctx.outState = 1;
        st = DevInAsync(m_h, m_bulkInEP, m_bulkInData.data(), m_bulkInData.size(), m_bulkInInfo);
        if (st < VI_SUCCESS) {
            const ViStatus cst = DevWaitOnIo(m_h, nullptr, false, m_bulkOutInfo, 0);
            ctx.outState = 0;
            if (cst < VI_SUCCESS && cst != VI_ERROR_CONN_LOST) DevResetPipeIfStalled(m_h, m_bulkOutEP, kPipeResetTmo);
            break;
        }
        ctx.inState = 1;
        // pendingSize is the length the salvage and discard compare a returned count against, to
        // tell a full transfer from a short one.
        ctx.pendingSize = m_bulkInData.size();
        ViUInt32 sent = 0, rcvd = 0;
        st = repeatable(false, m_bulkOutEP, request, kHeader, &sent, m_bulkOutInfo, tmo, &ctx.outState, 1);
        if (st < VI_SUCCESS) {
            if (st != VI_ERROR_CONN_LOST) DevResetPipeIfStalled(m_h, m_bulkOutEP, kPipeResetTmo);
            // On time-out or abort the reply read stays pending for abortBulkIn to salvage; other
            // errors collect it here.
            if (st != VI_ERROR_TMO && st != VI_ERROR_ABORT) {
                DevWaitOnIo(m_h, nullptr, false, m_bulkInInfo, 0);
                ctx.inState = 0;
            }
            break;
        }
        st = repeatable(true, m_bulkInEP, m_bulkInData.data(), m_bulkInData.size(), &rcvd, m_bulkInInfo, tmo,
                        &ctx.inState, 1);
        if (st < VI_SUCCESS) break;
        if (rcvd == 0) {
            if (m_abortBulkIn) {
                st = VI_ERROR_ABORT;
                break;
            }
            ctx.pendingSize = m_bulkInData.size();
            st = repeatable(true, m_bulkInEP, m_bulkInData.data(), m_bulkInData.size(), &rcvd, m_bulkInInfo, tmo,
                            &ctx.inState, 1);
            if (st < VI_SUCCESS) break;
        }
        const ViUInt8* h = m_bulkInData.data();
        if (sent < kHeader) {
            st = VI_ERROR_OUTP_PROT_VIOL;
            break;
        }
        if (rcvd < kHeader || h[0] != msgId || h[1] != m_bulkInTag || h[2] != static_cast<ViUInt8>(~m_bulkInTag)) {
            st = VI_ERROR_INP_PROT_VIOL;
            break;
        }
        std::memcpy(ctx.header, h, kHeader);
        ctx.headerKnown = true;
        const ViUInt32 t = le32(h + 4);
        const ViUInt8 attrs = h[8];
        // A reply larger than asked is still copied up to the room left, and only then fails.
        const bool oversized = t > remaining;
        const ViUInt32 want = std::min(t, remaining);
        ViUInt32 piece = std::min(want, rcvd - kHeader);
        std::memcpy(buf + total, h + kHeader, piece);
        total += piece;
        remaining -= piece;
        ctx.received = piece;
        ctx.offset = total;
        // These record whether the last transfer came back full, which decides below whether a
        // short packet is still owed.
        ViUInt32 lastAsked = m_bulkInData.size(), lastGot = rcvd;
        // The reply ends with 0-3 alignment bytes after its last message byte.
        const ViUInt32 padding = want == t ? (4 - t % 4) % 4 : 0;
        while (st >= VI_SUCCESS && ctx.received < want) {
            if (m_abortBulkIn) {
                st = VI_ERROR_ABORT;
                break;
            }
            const ViUInt32 left = want - ctx.received;
            ViUInt32 n = 0;  // bytes the transfer moved, alignment included
            ViUInt32 take;   // message bytes among them
            // Whole packets, or more than m_bulkInData holds, are read straight into the caller's
            // buffer, at most 512 KiB at a time. With 512-byte packets, 1024 bytes left are read
            // directly in one go. 100000 left, when more than m_bulkInData holds, read 99840
            // directly and leave 160 for a later pass.
            const bool direct = left % m_bulkInMaxPacket == 0 || left > m_bulkInData.size();
            if (direct) {
                lastAsked = std::min(left - left % m_bulkInMaxPacket, kMaxTransfer);
                if (lastAsked == 0) lastAsked = left;
                ctx.pendingSize = lastAsked;
                // State 2 tells the salvage that this pending transfer writes into the caller's
                // buffer, not into m_bulkInData.
                st = repeatable(true, m_bulkInEP, buf + total, lastAsked, &n, m_bulkInInfo, tmo, &ctx.inState, 2);
            } else {
                lastAsked = m_bulkInData.size();
                ctx.pendingSize = lastAsked;
                st = repeatable(true, m_bulkInEP, m_bulkInData.data(), lastAsked, &n, m_bulkInInfo, tmo, &ctx.inState,
                                1);
            }
            if (ctx.inState != 0) break;  // still in flight: the abort salvages it
            take = std::min(n, left);
            if (!direct) {
                std::memcpy(buf + total, m_bulkInData.data(), take);
                // Only a read through m_bulkInData can return more than the message; anything
                // beyond the remaining bytes plus alignment is a violation.
                if (n > left + padding) st = st < VI_SUCCESS ? st : VI_ERROR_INP_PROT_VIOL;
            }
            total += take;
            ctx.received += take;
            remaining -= take;
            ctx.offset = total;
            lastGot = n;
            if (n == 0 && st >= VI_SUCCESS) st = VI_ERROR_INP_PROT_VIOL;  // short before the reply's size
        }
        if (st < VI_SUCCESS) break;
        if (oversized) {
            st = VI_ERROR_INP_PROT_VIOL;
            break;
        }
        // A transfer that came back full has no short packet yet: expect one.
        if (lastGot == lastAsked) {
            if (m_abortBulkIn) {
                st = VI_ERROR_ABORT;
                break;
            }
            ViUInt32 n = 0;
            ctx.pendingSize = m_bulkInMaxPacket;
            st = repeatable(true, m_bulkInEP, m_bulkInData.data(), m_bulkInMaxPacket, &n, m_bulkInInfo, tmo,
                            &ctx.inState, 1);
            if (st < VI_SUCCESS) break;
            // A second full packet after the message means more data than the header announced.
            if (n == m_bulkInMaxPacket) {
                st = VI_ERROR_INP_PROT_VIOL;
                break;
            }
        }
        // Bit 0 of the reply's attributes is EOM and bit 1 a final termination character; if
        // neither is set and the count is filled, the result is VI_SUCCESS_MAX_CNT.
        if (attrs & 1) { st = VI_SUCCESS; break; }
        if (attrs & 2) { st = VI_SUCCESS_TERM_CHAR; break; }
        if (remaining == 0) { st = VI_SUCCESS_MAX_CNT; break; }
    }
    *got = total;
    // Success and a lost device both skip the abort; a device that is gone cannot be asked
    // anything.
    if (st >= VI_SUCCESS || st == VI_ERROR_CONN_LOST) return st;
    ViUInt32 salvaged = 0;
    if (st == VI_ERROR_TMO || st == VI_ERROR_ABORT) {
        // The reply may still come: what arrives goes to the caller, and a
        // reply that completes makes the read a success.
        ctx.salvage = VI_ERROR_SYSTEM_ERROR;
        // ctx.salvage starts at VI_ERROR_SYSTEM_ERROR as a no-verdict mark. readUntilShortPacket
        // replaces it only when the salvaged reply completes, and abortBulkIn replaces it with a
        // protocol error.
        const ViStatus ast = abortBulkIn(&ctx, &salvaged, tmo);
        *got = total + salvaged;
        if (ctx.salvage != VI_ERROR_SYSTEM_ERROR) return ctx.salvage;
        return ast == VI_ERROR_CONN_LOST ? ast : st;
    }
    // Other failures abort without a salvage context, so whatever the device still sends is
    // discarded.
    const ViStatus ast = abortBulkIn(nullptr, &salvaged, tmo, &ctx);
    return ast == VI_ERROR_CONN_LOST ? ast : st;
}

ViStatus CUsbTmcProtocol::drainUntilShort(ViUInt32 tmo) {
    const ViStatus st = DevDrainPipeUntilShort(m_h, m_bulkInEP, m_bulkInInfo, m_bulkInData.data(), tmo);
    return st == VI_ERROR_TMO ? VI_SUCCESS : st;
}

// The salvage read of an aborted reply: the transfer still in flight and
// then 4096-byte reads until a short one, message bytes into the caller's
// buffer after what it holds.
ViStatus CUsbTmcProtocol::readUntilShortPacket(tReadCtx& c, ViUInt32* stored, ViUInt32 tmo) {
    *stored = 0;
    ViUInt32 room = c.count - c.offset;
    const ViUInt32 initialOffset = c.offset;
    bool accepting = true, violated = false;
    ViStatus st = VI_SUCCESS;
    // A transfer left in state 2 writes straight into the caller's buffer; a new salvage read
    // always goes to m_bulkInData.
    bool direct = c.inState == 2;
    ViUInt32 size = c.inState != 0 ? c.pendingSize : kDrainPiece;
    for (;;) {
        if (c.inState == 0) {
            direct = false;
            size = kDrainPiece;
            st = DevInAsync(m_h, m_bulkInEP, m_bulkInData.data(), size, m_bulkInInfo);
            if (st < VI_SUCCESS) break;
            c.inState = 1;
        }
        // A time-out leaves the transfer pending with inState 1 and is treated as success after
        // the loop.
        st = DevCheckOnIo(m_bulkInInfo, false, tmo);
        if (st == VI_ERROR_TMO) break;
        ViUInt32 n = 0;
        st = DevWaitOnIo(m_h, &n, false, m_bulkInInfo, tmo);
        c.inState = 0;
        if (st < VI_SUCCESS) break;
        const ViUInt8* data = direct ? c.buf + c.offset : m_bulkInData.data();
        if (accepting && n > 0 && room > 0) {
            ViUInt32 take;
            // Once the header is known, only the bytes its size still owes are taken: with size
            // 100, 60 received and 64 arriving, 40 are taken and the rest is alignment.
            if (c.headerKnown) {
                take = std::min(n, le32(c.header + 4) - std::min(le32(c.header + 4), c.received + *stored));
            } else if (n < kHeader) {
                accepting = false, violated = true;
                take = 0;
            } else {
                const ViUInt8 want = c.vendor ? kRequestVendorIn : kRequestDevDepMsgIn;
                if (data[0] != want || data[1] != m_bulkInTag || data[2] != static_cast<ViUInt8>(~m_bulkInTag)) {
                    accepting = false, violated = true;
                    take = 0;
                } else {
                    std::memcpy(c.header, data, kHeader);
                    c.headerKnown = true;
                    const ViUInt32 t = le32(data + 4);
                    // This is the first packet of the reply, so its header is checked and stored;
                    // a 64-byte packet of a 100-byte message yields 52 message bytes.
                    take = n < t + kHeader ? n - kHeader : t;
                    if (t > c.asked) {
                        accepting = false, violated = true;
                        take = std::min(take, c.asked);
                    }
                    data += kHeader;
                }
            }
            if (take > room) {
                accepting = false, violated = true;
                take = room;
            }
            if (take > 0 && data != c.buf + c.offset) std::memmove(c.buf + c.offset, data, take);
            c.offset += take;
            *stored += take;
            room -= take;
        }
        if (n < size) break;  // a short packet ended the transfer
    }
    if (violated) return VI_ERROR_INP_PROT_VIOL;
    if (st == VI_ERROR_TMO) st = VI_SUCCESS;
    // A verdict is set only when the salvage completed a non-empty message: EOM gives VI_SUCCESS,
    // a termination character VI_SUCCESS_TERM_CHAR, and a filled buffer VI_SUCCESS_MAX_CNT.
    if (st >= VI_SUCCESS && c.headerKnown && le32(c.header + 4) != 0 && c.received + *stored == le32(c.header + 4)) {
        const ViUInt8 attrs = c.header[8];
        if (attrs & 1)
            c.salvage = VI_SUCCESS;
        else if (attrs & 2)
            c.salvage = VI_SUCCESS_TERM_CHAR;
        else if (*stored + initialOffset == c.count)
            c.salvage = VI_SUCCESS_MAX_CNT;
    }
    return st;
}

// The USBTMC abort of the Bulk-IN transfer. With a read context (`c`,
// `buf` set) the rest of an aborted reply is salvaged into the caller's
// buffer (*salvaged bytes); without, what the device still sends is dropped.
ViStatus CUsbTmcProtocol::abortBulkIn(tReadCtx* c, ViUInt32* salvaged, ViUInt32 tmo, tReadCtx* plain) {
    m_abortBulkIn = true;
    *salvaged = 0;
    tReadCtx none;
    tReadCtx& x = c ? *c : plain ? *plain : none;
    tEngineLock lock(m_controlAndBulk, tmo);
    if (!lock.held()) return VI_ERROR_RSRC_LOCKED;
    if (x.outState != 0) {
        DevWaitOnIo(m_h, nullptr, false, m_bulkOutInfo, 0);
        x.outState = 0;
    }
    DevAbortPipeIfPending(m_h, m_bulkOutEP, m_bulkOutInfo);
    auto releaseIn = [&] {
        if (x.inState != 0) {
            DevWaitOnIo(m_h, nullptr, false, m_bulkInInfo, 0);
            x.inState = 0;
        }
        DevAbortPipeIfPending(m_h, m_bulkInEP, m_bulkInInfo);
    };
    // Drops what the device still sends of a reply that is not salvaged.
    auto discard = [&] {
        if (x.inState != 0) {
            ViUInt32 n = 0;
            DevWaitOnIo(m_h, &n, false, m_bulkInInfo, kAbortReadTmo);
            // A pending read that came back full may have more data behind it, so the pipe is then
            // drained until a short packet.
            const bool full = n == x.pendingSize;
            x.inState = 0;
            if (!full) return;
        }
        drainUntilShort(kAbortReadTmo);
    };
    ViUInt8 resp[8] = {};
    ViUInt32 got = 0;
    ViUInt8 sent = m_bulkInTag;
    auto initiate = [&] {
        ViStatus s = classRequest(kToEndpoint, kInitiateAbortBulkIn, sent, m_bulkInEP, resp, 2, &got);
        return s >= VI_SUCCESS && got != 2 ? VI_ERROR_INP_PROT_VIOL : s;
    };
    // The device may still be sending the reply to the request before ours
    // (ours has not reached it): abort that one, by the tag it names.
    auto behind = [&] {
        return (resp[0] == kStatusFailed && resp[1] == prevTag(sent)) ||
               (resp[0] == kStatusNotInProgress && resp[1] != 0);
    };
    ViStatus st = initiate();
    // The tag the device names is chased, re-sent 20 ms apart for up to 199 ms, until the reply
    // stops naming an earlier transfer.
    if (st >= VI_SUCCESS && behind()) {
        const auto start = Clock::now();
        for (;;) {
            sent = resp[1];
            st = initiate();
            if (st < VI_SUCCESS || !behind() || elapsed(start, kChaseTmo)) break;
            pause(20);
        }
    }
    if (st < VI_SUCCESS) {
        releaseIn();
        return st;
    }
    // Bytes are salvaged only into a caller's buffer, and only when the device's answer names this
    // read's tag.
    const bool ours = c != nullptr && c->buf != nullptr && resp[1] == m_bulkInTag;
    if (resp[0] != kStatusSuccess) {
        // No transfer in progress is reported as VI_ERROR_INV_SETUP after the IN side is released;
        // a salvage that empties the pending transfer makes a failed status a success.
        if (resp[0] == kStatusNotInProgress) {
            releaseIn();
            return VI_ERROR_INV_SETUP;
        }
        // STATUS_FAILED naming our transfer: it is over, its data on the way.
        if (resp[0] == kStatusFailed && ours && x.inState != 0) {
            const ViStatus rs = readUntilShortPacket(x, salvaged, kAbortReadTmo);
            if (rs >= VI_SUCCESS && x.inState == 0) return VI_SUCCESS;
        }
        releaseIn();
        return tmcToVisa(resp[0]);
    }
    ViUInt32 salvage = 0;
    ViStatus rs = VI_SUCCESS;
    // After STATUS_SUCCESS, the rest of the reply is salvaged or dropped before the status polling
    // starts.
    if (ours) {
        rs = readUntilShortPacket(x, &salvage, kAbortReadTmo);
    } else {
        discard();
    }
    const auto start = Clock::now();
    for (;;) {
        st = classRequest(kToEndpoint, kCheckAbortBulkInStatus, 0, m_bulkInEP, resp, 8, &got);
        if (st == VI_ERROR_CONN_LOST) {
            *salvaged = salvage;
            return st;
        }
        if (st >= VI_SUCCESS && got != 8) st = VI_ERROR_INP_PROT_VIOL;
        if (st < VI_SUCCESS) break;
        if (resp[0] != kStatusPending) {
            st = tmcToVisa(resp[0]);
            break;
        }
        // Bit 0 of the second status byte says the device still holds data to send; it is read off
        // on each round.
        if (resp[1] & 1) {
            if (ours && (rs >= VI_SUCCESS || rs == VI_ERROR_TMO)) {
                ViUInt32 more = 0;
                rs = readUntilShortPacket(x, &more, kAbortReadTmo);
                salvage += more;
            } else {
                discard();
            }
        }
        if (elapsed(start, tmo)) {
            st = VI_ERROR_TMO;
            break;
        }
        pause(10);
    }
    if (ours && got == 8) {
        // The device's count of what it sent decides how much of the
        // salvage is message data.
        const ViUInt32 txd = le32(resp + 4);
        const ViUInt32 have = x.received + salvage;
        const ViUInt32 excess = have >= txd ? have - txd : 0;
        // For example, 60 bytes received, 70 salvaged and a device count of 128 leave an excess of
        // 2, so 68 salvaged bytes are kept. A count above what arrived, or an excess of a full
        // packet or more, throws the salvage away.
        if (have < txd || excess >= m_bulkInMaxPacket || excess > salvage) {
            salvage = 0;
            // A real read failure from the salvage is passed on; otherwise the verdict is a
            // protocol violation.
            x.salvage = (rs < VI_SUCCESS && rs != VI_ERROR_SYSTEM_ERROR && rs != VI_ERROR_TMO && rs != VI_ERROR_ABORT)
                            ? rs
                            : VI_ERROR_INP_PROT_VIOL;
        } else {
            salvage -= excess;
        }
    }
    releaseIn();
    DevResetPipe(m_h, m_bulkInEP);
    *salvaged = salvage;
    return st;
}

ViStatus CUsbTmcProtocol::Terminate(ViUInt32 tmo) {
    // Both abort marks and both transfers' abort flags are set, and then taking the engine lock
    // shows whether the running operation has let go. There are two tries, each waiting up to tmo.
    // The marks stay set until the next operation clears its own.
    for (int attempt = 0; attempt < 2; ++attempt) {
        m_abortBulkOut = true;
        m_abortBulkIn = true;
        DevSetAbort(m_bulkOutInfo, 1);
        DevSetAbort(m_bulkInInfo, 1);
        tEngineLock lock(m_controlAndBulk, tmo);  // waits for the operation to notice
        if (lock.held()) return VI_SUCCESS;
    }
    return VI_ERROR_TMO;
}

ViStatus CUsbTmcProtocol::Clear(ViUInt32 tmo) {
    {
        std::lock_guard<std::mutex> g(m_readBufLock);
        // The read-ahead buffer and its END flag are dropped first, so no bytes from before the
        // clear are handed out.
        m_readBuf.Clear();
        m_readBufEnded = false;
    }
    // Its result is not used: the lock below decides whether the clear can go on.
    Terminate(tmo);
    tEngineLock lock(m_controlAndBulk, tmo);
    if (!lock.held()) return VI_ERROR_RSRC_LOCKED;
    ViUInt8 resp[2] = {};
    // INITIATE_CLEAR returns one status byte. CHECK_CLEAR_STATUS is then polled every 10 ms, and
    // Bulk-IN is drained whenever bit 0 of its second byte says data is waiting.
    ViStatus st = classRequest(kToInterface, kInitiateClear, 0, m_interfaceNum, resp, 1);
    if (st >= VI_SUCCESS && resp[0] != kStatusSuccess) st = tmcToVisa(resp[0]);
    if (st >= VI_SUCCESS) {
        const auto start = Clock::now();
        for (;;) {
            st = classRequest(kToInterface, kCheckClearStatus, 0, m_interfaceNum, resp, 2);
            if (st < VI_SUCCESS) break;
            if (resp[0] != kStatusPending) {
                st = tmcToVisa(resp[0]);
                break;
            }
            if (resp[1] & 1) drainUntilShort(kAbortReadTmo);
            if (elapsed(start, tmo)) {
                st = VI_ERROR_TMO;
                break;
            }
            pause(10);
        }
        // A successful clear resets only Bulk-OUT; a failed one resets both pipes unless the
        // device is gone.
        if (st == VI_SUCCESS) return DevResetPipe(m_h, m_bulkOutEP);
    }
    if (st == VI_ERROR_CONN_LOST) return st;
    DevResetPipe(m_h, m_bulkInEP);
    DevResetPipe(m_h, m_bulkOutEP);
    return st;
}

ViStatus CUsbTmcProtocol::Trigger(ViUInt32 tmo) {
    if (!acceptsTrigger()) return VI_ERROR_NSUP_OPER;
    tEngineLock lock(m_controlAndBulk, tmo);
    if (!lock.held()) return VI_ERROR_RSRC_LOCKED;
    m_abortBulkOut = false;
    DevSetAbort(m_bulkOutInfo, 0);
    m_bulkOutTag = nextTag();
    putHeader(m_bulkOutData.data(), kTrigger, m_bulkOutTag, 0, 0, 0);
    ViUInt32 moved = 0;
    ViStatus st = transfer(false, m_bulkOutEP, m_bulkOutData.data(), kHeader, &moved, m_bulkOutInfo, tmo);
    if (st >= VI_SUCCESS && moved < kHeader) st = VI_ERROR_OUTP_PROT_VIOL;
    if (st < VI_SUCCESS && st != VI_ERROR_CONN_LOST) {
        ViUInt32 nbytes = 0;
        bool completed = false;
        if (abortBulkOut(&nbytes, &completed, tmo) >= VI_SUCCESS && completed) return VI_SUCCESS;
    }
    return st;
}

bool CUsbTmcProtocol::takeStb(ViUInt8 tag, ViUInt8* stb) {
    std::lock_guard<std::mutex> g(m_queue);
    // A queued notification byte has bit 7 set and the tag in its low 7 bits, and only a matching
    // tag is taken. Tag 5 with a queued value of 0x10 and an SRQ pending gives 0x50, and the queue
    // and the SRQ mark are emptied.
    if (m_stbNotify1 == 0 || (m_stbNotify1 & 0x7F) != tag) return false;
    *stb = static_cast<ViUInt8>(m_stbValue | (m_srqPending ? 0x40 : 0));
    m_stbNotify1 = m_stbValue = 0;
    m_srqPending = false;
    return true;
}

// One Interrupt-IN packet, read by whoever holds m_interrupt.
ViStatus CUsbTmcProtocol::readInterrupt(ViUInt32 tmo, tIntrNote* note) {
    *note = {};
    // The read stays pending across waits, so a notification is never lost
    // to an abort between two of them.
    ViUInt32 n = 0;
    ViStatus st = VI_SUCCESS;
    if (!DevIsPending(m_intrInInfo))
        st = DevInAsync(m_h, m_intrInEP, m_intrBuf.data(), static_cast<ViUInt32>(m_intrBuf.size()), m_intrInInfo);
    if (st >= VI_SUCCESS) st = DevCheckOnIo(m_intrInInfo, true, tmo);
    if (st == VI_ERROR_TMO) return st;
    // An aborted read is still collected, with no wait, so bytes it already moved are not lost.
    if (st >= VI_SUCCESS || st == VI_ERROR_ABORT) {
        const ViStatus wst = DevWaitOnIo(m_h, &n, false, m_intrInInfo, 0);
        if (st >= VI_SUCCESS) st = wst;
    }
    if (st < VI_SUCCESS && n == 0) {
        // A stall is cleared only for real I/O failures, not for a time-out, an abort or a lost
        // device.
        if (st != VI_ERROR_TMO && st != VI_ERROR_ABORT && st != VI_ERROR_CONN_LOST)
            DevResetPipeIfStalled(m_h, m_intrInEP, kPipeResetTmo);
        return st;
    }
    if (n == 0) return VI_SUCCESS;
    const ViUInt8* p = m_intrBuf.data();
    // A 2-byte packet with bit 7 set is a USB488 notification. Low bits of 1 mean SRQ; any other
    // value is a status-byte answer tagged by those bits and queued for takeStb. Any other packet
    // goes to the handler as vendor data.
    if (n == 2 && (p[0] & 0x80)) {
        if ((p[0] & 0x7F) == 1) {
            std::lock_guard<std::mutex> g(m_queue);
            m_srqPending = true;
            note->srq = true;  // raised by the caller once it has left the interrupt lock
        } else {
            std::lock_guard<std::mutex> g(m_queue);
            m_stbNotify1 = p[0];
            m_stbValue = p[1];
        }
    } else {
        // Raised once the interrupt lock is left, not under it: a handler may
        // close its session, which stops the poller and takes this lock.
        note->vendor.assign(p, p + n);
    }
    return VI_SUCCESS;
}

ViStatus CUsbTmcProtocol::ReadStatusByte(ViUInt8* stb, ViUInt32 tmo) {
    std::vector<tIntrNote> notes;
    const ViStatus st = readStatusByte(stb, tmo, &notes);
    // Departs from raising under the engine lock, mid-read: a handler may close the session, and with it the engine.
    // Raised once the read is done with both (the caller holds the connection until this returns).
    for (const tIntrNote& note : notes) raise(note);
    return st;
}

ViStatus CUsbTmcProtocol::readStatusByte(ViUInt8* stb, ViUInt32 tmo, std::vector<tIntrNote>* notes) {
    tEngineLock lock(m_controlAndBulk, tmo);
    if (!lock.held()) return VI_ERROR_RSRC_LOCKED;
    const auto start = Clock::now();
    const ViUInt8 tag = nextTag();
    ViUInt8 resp[3] = {};
    ViUInt32 got = 0;
    ViStatus st;
    for (;;) {
        st = classRequest(kToInterface, kReadStatusByte, tag, m_interfaceNum, resp, 3, &got);
        if (st < VI_SUCCESS) return st;
        // On STATUS_INTERRUPT_IN_BUSY the request is retried until it gets through or tmo passes.
        if (resp[0] != kStatusIntrBusy) break;
        // The Interrupt-IN endpoint still holds an earlier answer: take it.
        if (m_intrInEP && m_interrupt.try_lock_for(std::chrono::milliseconds(50))) {
            tIntrNote note;
            st = readInterrupt(50, &note);
            m_interrupt.unlock();
            // Notifications read here are kept, and ReadStatusByte raises them after the engine
            // lock is left.
            if (note.srq || !note.vendor.empty()) notes->push_back(std::move(note));
            if (st < VI_SUCCESS && st != VI_ERROR_TMO) return st;
        }
        if (elapsed(start, tmo)) return VI_ERROR_TMO;
    }
    if (resp[0] != kStatusSuccess) return tmcToVisa(resp[0]);
    if (got < 2 || resp[1] != tag) return VI_ERROR_INV_PROT;
    if (!m_intrInEP) {
        if (got < 3) return VI_ERROR_INP_PROT_VIOL;
        *stb = resp[2];
        return VI_SUCCESS;
    }
    // Without an Interrupt-IN endpoint the status byte comes in the reply's third byte; with one,
    // the answer arrives as an interrupt notification and is awaited until tmo.
    for (;;) {
        if (takeStb(tag, stb)) return VI_SUCCESS;
        if (elapsed(start, tmo)) return VI_ERROR_TMO;
        // The poller may be reading: then the answer shows up in the queue.
        if (m_interrupt.try_lock_for(std::chrono::milliseconds(50))) {
            tIntrNote note;
            st = readInterrupt(50, &note);
            m_interrupt.unlock();
            if (note.srq || !note.vendor.empty()) notes->push_back(std::move(note));
            if (takeStb(tag, stb)) return VI_SUCCESS;
            if (st < VI_SUCCESS && st != VI_ERROR_TMO) return st;
        }
    }
}

ViStatus CUsbTmcProtocol::PollOnInterrupt(ViUInt32 tmo) {
    if (m_abortIntrPolling || !m_intrInEP) return VI_ERROR_ABORT;
    if (!m_interrupt.try_lock_for(std::chrono::milliseconds(tmo))) return VI_ERROR_TMO;
    tIntrNote note;
    const ViStatus st = m_abortIntrPolling ? VI_ERROR_ABORT : readInterrupt(tmo, &note);
    m_interrupt.unlock();
    raise(note);
    return st;
}

void CUsbTmcProtocol::AbortInterruptPolling() {
    // The mark keeps later PollOnInterrupt calls out, and the transfer abort flag ends a read that
    // is waiting.
    m_abortIntrPolling = true;
    DevSetAbort(m_intrInInfo, 1);
    // Leaves the mark once nobody reads any more.
    std::lock_guard<std::timed_mutex> g(m_interrupt);
    DevSetAbort(m_intrInInfo, 0);
}

ViStatus CUsbTmcProtocol::SetMaxIntrUserSize(ViUInt32 size, bool readOnly, bool force) {
    if (!m_intrInEP) return VI_SUCCESS;
    const ViUInt32 mps = m_intrInMaxPacket;
    // The size is rounded up to whole packets, with one packet for 0: with 8-byte packets, 20
    // becomes 24.
    const ViUInt32 n = size == 0 ? mps : (size + mps - 1) / mps * mps;
    std::unique_lock<std::timed_mutex> g(m_interrupt, std::try_to_lock);
    // While someone reads the endpoint its buffer cannot change.
    if (!g.owns_lock() || readOnly) return n > m_intrBuf.size() ? VI_ERROR_ATTR_READONLY : VI_SUCCESS;
    // The buffer only grows unless force is set, and a pending read is collected before the buffer
    // is replaced.
    if ((force || n > m_intrBuf.size()) && n != m_intrBuf.size()) {
        if (DevIsPending(m_intrInInfo)) DevWaitOnIo(m_h, nullptr, false, m_intrInInfo, 0);
        m_intrBuf.assign(n, 0);
    }
    return VI_SUCCESS;
}

void CUsbTmcProtocol::raise(const tIntrNote& note) {
    // An SRQ reaches the handler as one zero byte with the first argument true; vendor data
    // arrives with it false.
    if (note.srq) raiseSrq();
    if (!note.vendor.empty() && m_notify)
        m_notify(false, note.vendor.data(), static_cast<ViUInt32>(note.vendor.size()));
}

void CUsbTmcProtocol::raiseSrq() {
    const ViUInt8 none = 0;
    if (m_notify) m_notify(true, &none, 1);
}

ViStatus CUsbTmcProtocol::ClearSRQQueue() {
    std::lock_guard<std::mutex> g(m_queue);
    m_stbNotify1 = m_stbValue = 0;
    const bool pending = m_srqPending;
    m_srqPending = false;
    // The status-byte queue is always emptied; VI_SUCCESS_QUEUE_EMPTY tells the caller that no SRQ
    // was pending.
    return pending ? VI_SUCCESS : VI_SUCCESS_QUEUE_EMPTY;
}

// Under the engine lock, lock and request both with the caller's time-out.
ViStatus CUsbTmcProtocol::simpleRequest(ViUInt8 request, ViUInt16 value, ViUInt32 tmo) {
    tEngineLock lock(m_controlAndBulk, tmo);
    if (!lock.held()) return VI_ERROR_RSRC_LOCKED;
    ViUInt8 resp[1] = {};
    ViUInt32 n = 0;
    const ViStatus st = DevControl(m_h, 0, kToInterface, request, value, m_interfaceNum, 1, resp, &n, tmo);
    if (st < VI_SUCCESS) return st;
    return n == 0 ? VI_ERROR_INP_PROT_VIOL : tmcToVisa(resp[0]);
}

// Remote/local requests need interface protocol 1 (USB488) and bit 1 of capability byte 14.
bool CUsbTmcProtocol::remoteLocal() const { return m_interfaceProtocol == 1 && (m_caps[14] & 2); }

ViStatus CUsbTmcProtocol::RenControl(bool assert, ViUInt32 tmo) {
    return remoteLocal() ? simpleRequest(kRenControl, assert ? 1 : 0, tmo) : VI_ERROR_NSUP_OPER;
}

ViStatus CUsbTmcProtocol::GoToLocal(ViUInt32 tmo) {
    return remoteLocal() ? simpleRequest(kGoToLocal, 0, tmo) : VI_ERROR_NSUP_OPER;
}

ViStatus CUsbTmcProtocol::LocalLockout(ViUInt32 tmo) {
    return remoteLocal() ? simpleRequest(kLocalLockout, 0, tmo) : VI_ERROR_NSUP_OPER;
}

ViStatus CUsbTmcProtocol::IndicatorPulse(ViUInt32 tmo) {
    return (m_caps[4] & 4) ? simpleRequest(kIndicatorPulse, 0, tmo) : VI_ERROR_NSUP_OPER;
}

ViStatus CUsbTmcProtocol::LockedControlRequest(ViUInt8 type, ViUInt8 request, ViUInt16 value, ViUInt16 index,
                                               ViUInt16 length, void* data, ViUInt32* done, ViUInt32 tmo) {
    tEngineLock lock(m_controlAndBulk, tmo);
    if (!lock.held()) return VI_ERROR_RSRC_LOCKED;
    // Sends a caller's own control request on the default pipe, kept from interleaving with the
    // engine's control and bulk traffic.
    return DevControl(m_h, 0, type, request, value, index, length, data, done, tmo);
}

}  // namespace usblink
