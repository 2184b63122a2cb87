/*
 * Serves one serial INSTR session over a CSerialOS port object. OpenPort decides the line settings
 * from the configuration and the shared port table, opens the device, raises RTS and DTR, and
 * Cleanup reverses those steps and gives up ownership in the table. Reads and writes each pass
 * through a busy flag, taken under g.ioSem by AcquireIOPermission and released by CIOPermission,
 * so one read and one write can run at the same time while two of a kind cannot. The VISA
 * operations (status byte, clear, flush, buffer sizes) and the attribute get and set paths all act
 * on the port object, and attribute values are first validated through g.os.
 */
#include "SerialInstrRsrc.h"

#include "SerialGlobalOS.h"
#include "SerialGlobals.h"
#include "SerialIni.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nSerialLink {

namespace {

// Value reported for VI_ATTR_RSRC_IMPL_VERSION.
constexpr ViUInt32 kImplVersion = 0x01300500;

// Writes at most 256 bytes, terminator included, so longer text is truncated.
void copyText(void* dest, const char* text) { std::snprintf(static_cast<char*>(dest), 256, "%s", text); }

}  // namespace

// Holds the flag only when AcquireIOPermission returned exactly VI_SUCCESS; the destructor
// releases only in that case, so a timed-out attempt never clears a flag another transfer owns.
CIOPermission::CIOPermission(CSerialInstrRsrc& rsrc, std::atomic<ViUInt16>& busy, std::atomic<ViUInt16>& abort,
                             ViUInt32 timeout)
    : m_rsrc(rsrc), m_busy(busy), m_acquired(rsrc.AcquireIOPermission(busy, abort, timeout) == VI_SUCCESS) {}

CIOPermission::~CIOPermission() {
    if (m_acquired) m_rsrc.ReleaseIOPermission(m_busy);
}

// A constructor cannot return a status, so the port object's start-up status is passed back
// through status and the caller must check it before using the resource.
CSerialInstrRsrc::CSerialInstrRsrc(ViUInt16 k, ViStatus& status) : key(k), m_port(std::make_unique<CSerialOS>(*this)) {
    status = m_port->InitStatus();
}

CSerialInstrRsrc::~CSerialInstrRsrc() { Cleanup(); }

// Requires board in 1..kMaxBoard and a mapped g.portTable, since the record is read without a
// check. Settings start at 9600 baud, 8 data bits, stop bits 10, parity 0 and no flow control, and
// VI_LOAD_CONFIG replaces them only when the board has a canonical configuration entry.
ViStatus CSerialInstrRsrc::OpenPort(ViUInt16 board, ViAccessMode mode) {
    ViUInt32 baud = 9600;
    ViUInt16 data = 8, stop = 10, par = 0, flow = 0;
    if (mode & VI_LOAD_CONFIG) CSerialIni::GetConfigPortSettings(board, &baud, &data, &stop, &par, &flow);
    const ViUInt16 state = g.portTable[board].state;
    if (state == kStateDisabled) return VI_ERROR_RSRC_NFOUND;
    char sys[256] = "";
    // Only an enabled board takes its system name from the configuration; a not-listed board opens
    // with an empty name.
    if (state == kStateEnabled && CSerialIni::GetConfigPortName(board, sys, sizeof sys) < VI_SUCCESS) sys[0] = '\0';
    const ViStatus st = m_port->OpenCom(board, sys, baud, par, data, stop, flow, 0, 0);
    if (st < VI_SUCCESS) return st;
    // RTS and DTR are raised after every successful open; Cleanup lowers them again before
    // closing.
    m_port->ComSetEscape(kSetRts);
    m_port->ComSetEscape(kSetDtr);
    // portOpen and boardNumber are set only after a successful open, so a failed open leaves
    // Cleanup with nothing to close.
    portOpen = 1;
    boardNumber = board;
    return VI_SUCCESS;
}

// Resetting m_port makes a second call a no-op, which lets the destructor call this after an
// explicit cleanup. The status returned is CloseCom's.
ViStatus CSerialInstrRsrc::Cleanup() {
    ViStatus st = VI_SUCCESS;
    if (m_port) {
        if (portOpen) {
            m_port->ComSetEscape(kClrRts);
            m_port->ComSetEscape(kClrDtr);
            // A break left on by VI_ATTR_ASRL_BREAK_STATE is lifted before closing.
            if (breakState == 1) m_port->ComSetEscape(kClrBreak);
            st = m_port->CloseCom();
            // Only the owner gives the port up: a resource whose open found
            // the port busy must not free another process's port.
            if (g.portTable && key >= 1 && key <= kMaxBoard &&
                g.portTable[key].ownerPid == static_cast<ViUInt32>(visaProcGetID()))
                g.portTable[key].ownerPid = 0;
        }
        m_port.reset();
    }
    return st;
}

// The unlocked test lets a waiter poll without taking g.ioSem, and the test under the semaphore
// decides the race. Expiry is checked only after a failed attempt, so a timeout of 0 still makes
// exactly one attempt, as GetInQueueSize relies on.
ViStatus CSerialInstrRsrc::AcquireIOPermission(std::atomic<ViUInt16>& busy, std::atomic<ViUInt16>& abort,
                                               ViUInt32 timeout) {
    const CIoTimer timer(timeout);
    for (;;) {
        if (busy == 0) {
            tSemLock lock(g.ioSem);
            if (busy == 0) {
                busy = 1;
                // The abort flag is cleared here, at the start of a transfer, which is why flags
                // set by Terminate persist until then.
                abort = 0;
                return VI_SUCCESS;
            }
        }
        if (timer.expired()) return VI_ERROR_TMO;
        visaSleep(1);
    }
}

// A write already in progress makes this wait up to s.timeout and then return VI_ERROR_TMO; reads
// use separate flags and are not blocked.
ViStatus CSerialInstrRsrc::Write(const tSessionAttributeSettings& s, const ViUInt8* buf, ViUInt32 count,
                                 ViUInt32* retCount, ViUInt16 noEnd) {
    CIOPermission perm(*this, writeBusy, writeAbort, s.timeout);
    if (!perm.acquired()) return VI_ERROR_TMO;
    return UnlockedWrite(s, buf, count, retCount, noEnd);
}

ViStatus CSerialInstrRsrc::Read(const tSessionAttributeSettings& s, ViUInt8* buf, ViUInt32 count,
                                ViUInt32* retCount) {
    CIOPermission perm(*this, readBusy, readAbort, s.timeout);
    if (!perm.acquired()) return VI_ERROR_TMO;
    return UnlockedRead(s, s.timeout, buf, count, retCount);
}

// Only sessions using the 488.2 strings protocol take this path. The query is written, then the
// output queue is drained so it has left the port before the reply is read.
ViStatus CSerialInstrRsrc::ReadStatusByte(const tSessionAttributeSettings& s, ViUInt16* stb) {
    if (s.ioProtocol != VI_PROT_4882_STRS) return VI_ERROR_INV_SETUP;
    ViUInt32 n = 0;
    ViStatus st;
    {
        CIOPermission perm(*this, writeBusy, writeAbort, s.timeout);
        if (!perm.acquired()) return VI_ERROR_TMO;
        st = UnlockedWrite(s, reinterpret_cast<const ViUInt8*>("*STB?\n"), 6, &n, 1);
    }
    if (st < VI_SUCCESS) return st;
    if ((st = m_port->DrainOutQueue()) < VI_SUCCESS) return st;
    // Six zeroed bytes with at most five read keep the reply terminated for sscanf.
    char reply[6] = {};
    {
        CIOPermission perm(*this, readBusy, readAbort, s.timeout);
        if (!perm.acquired()) return VI_ERROR_TMO;
        // The reply is read up to a line feed whatever the session's own termination settings are.
        tSessionAttributeSettings lineEnd = s;
        lineEnd.termCharEnable = 1;
        lineEnd.termChar = 0x0A;
        st = UnlockedRead(lineEnd, s.timeout, reinterpret_cast<ViUInt8*>(reply), 5, &n);
    }
    if (st < VI_SUCCESS) return st;
    unsigned short value = 0;
    // Only the low byte is kept: "255" gives 255 and "300" gives 44; a reply with no leading
    // digits gives VI_ERROR_INV_PROT.
    if (std::sscanf(reply, "%hu", &value) != 1) return VI_ERROR_INV_PROT;
    *stb = value & 0xFF;
    return VI_SUCCESS;
}

// Pending output is discarded and a break of s.breakLength sent first; a failure of either ends
// the clear before the input side is touched.
ViStatus CSerialInstrRsrc::Clear(const tSessionAttributeSettings& s) {
    ViStatus st = m_port->DiscardOutQueue();
    if (st >= VI_SUCCESS) st = SendBreak(static_cast<ViInt16>(s.breakLength));
    if (st < VI_SUCCESS) return st;
    ViInt16 sendsCls = 0;
    // ClearSendsCLS is a key of the section itself, not of an entry, and defaults to 0.
    CSerialIni::GetIniShort("ClearSendsCLS", 0, &sendsCls);
    if (s.ioProtocol == VI_PROT_4882_STRS && sendsCls != 0) {
        // The short pauses before "*CLS" and before discarding input give the device time after
        // the break and the command.
        visaSleep(5);
        {
            CIOPermission perm(*this, writeBusy, writeAbort, s.timeout);
            if (!perm.acquired()) return VI_ERROR_TMO;
            ViUInt32 n = 0;
            st = UnlockedWrite(s, reinterpret_cast<const ViUInt8*>("*CLS\n"), 5, &n, 1);
        }
        if (st >= VI_SUCCESS) st = m_port->DrainOutQueue();
        if (st < VI_SUCCESS) return st;
    }
    visaSleep(5);
    m_readAhead.Clear();
    st = m_port->DiscardInQueue();
    // Any non-error status from discarding input is reported as plain VI_SUCCESS.
    return st < VI_SUCCESS ? st : VI_SUCCESS;
}

// Every action named in mask runs even after an earlier one fails, and the first error is
// returned. Input is discarded before output is drained, and a mask asking both to drain and to
// discard output drains first.
ViStatus CSerialInstrRsrc::Flush(ViUInt16 mask) {
    ViStatus first = VI_SUCCESS;
    auto note = [&](ViStatus st) {
        if (st < VI_SUCCESS && first >= VI_SUCCESS) first = st;
    };
    if (mask & (VI_READ_BUF_DISCARD | VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD)) {
        m_readAhead.Clear();
        note(m_port->DiscardInQueue());
    }
    if (mask & (VI_WRITE_BUF | VI_IO_OUT_BUF)) note(m_port->DrainOutQueue());
    if (mask & (VI_WRITE_BUF_DISCARD | VI_IO_OUT_BUF_DISCARD)) note(m_port->DiscardOutQueue());
    return first;
}

// A mask naming neither I/O buffer succeeds with nothing done, and a size with the top bit set is
// refused. The side not named in mask is passed as VI_TMO_INFINITE to SetQueueSize.
ViStatus CSerialInstrRsrc::SetBuf(ViUInt16 mask, ViUInt32 size) {
    if (!(mask & (VI_IO_IN_BUF | VI_IO_OUT_BUF))) return VI_SUCCESS;
    if (static_cast<ViInt32>(size) < 0) return VI_ERROR_INV_SIZE;
    bool inFailed = false;
    if (mask & VI_IO_IN_BUF) {
        m_readAhead.Clear();
        inFailed = m_port->DiscardInQueue() < VI_SUCCESS;
    }
    // Output is drained only when discarding input did not fail.
    if ((mask & VI_IO_OUT_BUF) && !inFailed) m_port->DrainOutQueue();
    const ViStatus st = m_port->SetQueueSize(mask & VI_IO_IN_BUF ? size : VI_TMO_INFINITE,
                                             mask & VI_IO_OUT_BUF ? size : VI_TMO_INFINITE);
    // A new output size of 0 sets drainAfterWrite; any other size clears it.
    if (mask & VI_IO_OUT_BUF) drainAfterWrite = size == 0 ? 1 : 0;
    return st;
}

// A single permission attempt with timeout 0: while a read holds the flag, only the system's count
// is reported, together with VI_ERROR_RSRC_LOCKED. Otherwise waiting bytes are moved into the
// read-ahead, up to its free room, and its whole count is reported; with 10 bytes buffered and 20
// waiting, 30 is reported.
ViStatus CSerialInstrRsrc::GetInQueueSize(ViUInt32* count) {
    *count = 0;
    ViUInt32 os = 0;
    ViStatus st = m_port->GetInQueueSize(&os);
    if (st < VI_SUCCESS) return st;
    CIOPermission perm(*this, readBusy, readAbort, 0);
    if (!perm.acquired()) {
        *count = os;
        return VI_ERROR_RSRC_LOCKED;
    }
    // The 4096-byte read-ahead is set up only when it is empty.
    if (m_readAhead.empty()) st = m_readAhead.AllocIfNeeded(4096);
    if (st >= VI_SUCCESS) {
        ViUInt32 got = 0;
        st = m_port->Read(m_readAhead.writePtr(), std::min(os, m_readAhead.room()), &got, 0, 1);
        m_readAhead.IncSize(got);
        *count = m_readAhead.count();
    }
    return st;
}

// A job id selects the one flag of that job's kind; without one, both are set, since either kind
// may be blocked.
void CSerialInstrRsrc::Terminate(const tAsyncInfo& job) {
    if (job.jobId != 0) {
        (job.isRead ? readAbort : writeAbort) = 1;
        return;
    }
    // No job: the transfer to end is a blocked synchronous one, of either
    // kind (the flags are cleared when the next transfer starts).
    readAbort = 1;
    writeAbort = 1;
}

// A failed line query is reported as VI_STATE_UNKNOWN with VI_SUCCESS, never as an error; any
// nonzero line value becomes 1.
ViStatus CSerialInstrRsrc::LineState(eComEscape query, ViInt16* value) {
    ViUInt32 v = 0;
    *value = m_port->ComGetEscape(query, &v) < VI_SUCCESS ? VI_STATE_UNKNOWN : (v ? 1 : 0);
    return VI_SUCCESS;
}

// value must point to storage of the attribute's own type; each lambda writes that type and
// returns VI_SUCCESS.
ViStatus CSerialInstrRsrc::GetAttribute(ViAttr attr, void* value) {
    auto u16 = [&](ViUInt16 v) {
        *static_cast<ViUInt16*>(value) = v;
        return VI_SUCCESS;
    };
    auto u8 = [&](ViUInt8 v) {
        *static_cast<ViUInt8*>(value) = v;
        return VI_SUCCESS;
    };
    auto i16 = static_cast<ViInt16*>(value);
    switch (attr) {
        case VI_ATTR_RSRC_CLASS: copyText(value, "INSTR"); return VI_SUCCESS;
        case VI_ATTR_RSRC_NAME: {
            char name[32];
            // Built from boardNumber, so board 5 reads back as "ASRL5::INSTR".
            std::snprintf(name, sizeof name, "ASRL%hd::INSTR", static_cast<short>(boardNumber));
            copyText(value, name);
            return VI_SUCCESS;
        }
        case VI_ATTR_INTF_INST_NAME: copyText(value, intfDescription); return VI_SUCCESS;
        case VI_ATTR_RSRC_IMPL_VERSION: *static_cast<ViVersion*>(value) = kImplVersion; return VI_SUCCESS;
        case VI_ATTR_ASRL_BAUD: *static_cast<ViUInt32*>(value) = baudRate; return VI_SUCCESS;
        case VI_ATTR_ASRL_DATA_BITS: return u16(dataBits);
        case VI_ATTR_ASRL_PARITY: return u16(parity);
        case VI_ATTR_ASRL_STOP_BITS: return u16(stopBits);
        case VI_ATTR_ASRL_FLOW_CNTRL: return u16(flowControl);
        case VI_ATTR_ASRL_AVAIL_NUM: return GetInQueueSize(static_cast<ViUInt32*>(value));
        case VI_ATTR_ASRL_CTS_STATE: return LineState(kGetCts, i16);
        case VI_ATTR_ASRL_DCD_STATE: return LineState(kGetDcd, i16);
        case VI_ATTR_ASRL_DISCARD_NULL: return u16(discardNulls);
        case VI_ATTR_ASRL_DSR_STATE: return LineState(kGetDsr, i16);
        case VI_ATTR_ASRL_DTR_STATE:
            // While DTR is used for flow control the line is not reported, and its state reads as
            // unknown; RTS below follows the same rule.
            if (flowControl & VI_ASRL_FLOW_DTR_DSR) return *i16 = VI_STATE_UNKNOWN, VI_SUCCESS;
            return LineState(kGetDtr, i16);
        case VI_ATTR_ASRL_REPLACE_CHAR: return u8(replaceChar);
        case VI_ATTR_ASRL_RI_STATE: return LineState(kGetRi, i16);
        case VI_ATTR_ASRL_RTS_STATE:
            if (flowControl & VI_ASRL_FLOW_RTS_CTS) return *i16 = VI_STATE_UNKNOWN, VI_SUCCESS;
            return LineState(kGetRts, i16);
        case VI_ATTR_ASRL_XON_CHAR: return u8(xonChar);
        case VI_ATTR_ASRL_XOFF_CHAR: return u8(xoffChar);
        // The output is set to 0, yet the attribute is reported as unsupported.
        case VI_ATTR_ASRL_CONNECTED: u16(0); return VI_ERROR_NSUP_ATTR;
        case VI_ATTR_ASRL_BREAK_STATE: return LineState(kGetBreakState, i16);
        case VI_ATTR_ASRL_ALLOW_TRANSMIT: return u16(allowTransmit);
        case VI_ATTR_ASRL_WIRE_MODE: return u16(VI_ASRL_WIRE_232_DTE);
        default: return VI_ERROR_NSUP_ATTR;
    }
}

// Works in three phases: attributes that are read-only or fixed, validation of the value without
// any lock, then the change under the session's lock-operation guard. The range checks before each
// narrowing cast keep a large value from wrapping into an accepted one, and g.os must already be
// set.
ViStatus CSerialInstrRsrc::SetAttribute(ViSession vi, ViAttr attr, ViAttrState value) {
    switch (attr) {
        case VI_ATTR_RSRC_CLASS: case VI_ATTR_RSRC_NAME: case VI_ATTR_INTF_INST_NAME: case VI_ATTR_RSRC_MANF_NAME:
        case VI_ATTR_RSRC_MANF_ID: case VI_ATTR_RSRC_IMPL_VERSION: case VI_ATTR_RSRC_SPEC_VERSION:
        case VI_ATTR_ASRL_AVAIL_NUM: case VI_ATTR_ASRL_CTS_STATE: case VI_ATTR_ASRL_DCD_STATE:
        case VI_ATTR_ASRL_DSR_STATE: case VI_ATTR_ASRL_RI_STATE:
            return VI_ERROR_ATTR_READONLY;
        case VI_ATTR_ASRL_WIRE_MODE:
            return value == VI_ASRL_WIRE_232_DTE ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
        default:
            break;
    }
    const bool bit = value == 0 || value == 1;
    ViStatus check = VI_SUCCESS;
    switch (attr) {
        case VI_ATTR_ASRL_BAUD: check = value > 0xFFFFFFFFu ? VI_ERROR_NSUP_ATTR_STATE : g.os->CheckBaudRate(ViUInt32(value)); break;
        case VI_ATTR_ASRL_DATA_BITS: check = value > 0xFFFF ? VI_ERROR_NSUP_ATTR_STATE : g.os->CheckDataBits(ViUInt16(value)); break;
        case VI_ATTR_ASRL_PARITY: check = value > 0xFFFF ? VI_ERROR_NSUP_ATTR_STATE : g.os->CheckParity(ViUInt16(value)); break;
        case VI_ATTR_ASRL_STOP_BITS: check = value > 0xFFFF ? VI_ERROR_NSUP_ATTR_STATE : g.os->CheckStopBits(ViUInt16(value)); break;
        // Flow control is a bit mask; values 0 to 7 pass.
        case VI_ATTR_ASRL_FLOW_CNTRL: check = value < 8 ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE; break;
        case VI_ATTR_ASRL_DISCARD_NULL: case VI_ATTR_ASRL_REPLACE_CHAR: case VI_ATTR_ASRL_XON_CHAR:
        case VI_ATTR_ASRL_XOFF_CHAR: break;
        case VI_ATTR_ASRL_DTR_STATE:
            // Driving DTR or RTS by hand is refused while that line is used for flow control.
            check = !bit ? VI_ERROR_NSUP_ATTR_STATE : (flowControl & VI_ASRL_FLOW_DTR_DSR) ? VI_ERROR_INV_SETUP : VI_SUCCESS;
            break;
        case VI_ATTR_ASRL_RTS_STATE:
            check = !bit ? VI_ERROR_NSUP_ATTR_STATE : (flowControl & VI_ASRL_FLOW_RTS_CTS) ? VI_ERROR_INV_SETUP : VI_SUCCESS;
            break;
        case VI_ATTR_ASRL_BREAK_STATE: check = bit ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE; break;
        case VI_ATTR_ASRL_ALLOW_TRANSMIT:
            // Transmission can be suspended (0) only under XON/XOFF flow control; allowing it is
            // always accepted.
            check = !bit ? VI_ERROR_NSUP_ATTR_STATE
                    : (value == 0 && !(flowControl & VI_ASRL_FLOW_XON_XOFF)) ? VI_ERROR_INV_SETUP : VI_SUCCESS;
            break;
        default:
            return VI_ERROR_NSUP_ATTR;
    }
    if (check < VI_SUCCESS) return check;

    ViUInt16 entered = 0;
    ViStatus st = visaEnterLockOper(vi, &entered);
    if (st < VI_SUCCESS) return st;
    // Changes the line settings; a refused change puts the old ones back.
    auto reconfigure = [&](ViUInt32 b, ViUInt16 p, ViUInt16 d, ViUInt16 s, ViStatus onFailure) {
        const ViUInt32 ob = baudRate;
        const ViUInt16 op = parity, od = dataBits, os = stopBits;
        if (m_port->SetComConfig(b, p, d, s) >= VI_SUCCESS) return VI_SUCCESS;
        m_port->SetComConfig(ob, op, od, os);
        return onFailure;
    };
    const ViUInt16 v16 = static_cast<ViUInt16>(value);
    switch (attr) {
        case VI_ATTR_ASRL_BAUD:
            // An unchanged value makes no call to the port and succeeds.
            if (value != baudRate) st = reconfigure(ViUInt32(value), parity, dataBits, stopBits, VI_ERROR_NSUP_ATTR_STATE);
            break;
        case VI_ATTR_ASRL_DATA_BITS:
            if (v16 == dataBits) break;
            // 5 data bits cannot be combined with stop bits 20, and stop bits 15 only with 5 data
            // bits; with stop bits 15 set, changing to 8 data bits gives VI_ERROR_INV_SETUP.
            if ((v16 == 5 && stopBits == 20) || (v16 != 5 && stopBits == 15)) st = VI_ERROR_INV_SETUP;
            else st = reconfigure(baudRate, parity, v16, stopBits, VI_ERROR_SYSTEM_ERROR);
            break;
        case VI_ATTR_ASRL_PARITY:
            if (v16 != parity) st = reconfigure(baudRate, v16, dataBits, stopBits, VI_ERROR_NSUP_ATTR_STATE);
            break;
        case VI_ATTR_ASRL_STOP_BITS:
            if (v16 == stopBits) break;
            if ((v16 == 15 && dataBits != 5) || (v16 == 20 && dataBits == 5)) st = VI_ERROR_INV_SETUP;
            else st = reconfigure(baudRate, parity, dataBits, v16, VI_ERROR_SYSTEM_ERROR);
            break;
        case VI_ATTR_ASRL_FLOW_CNTRL: st = m_port->SetFlowControl(v16); break;
        case VI_ATTR_ASRL_DISCARD_NULL: st = m_port->SetDiscardNulls(value != 0); break;
        case VI_ATTR_ASRL_DTR_STATE: st = m_port->ComSetEscape(value ? kSetDtr : kClrDtr); break;
        case VI_ATTR_ASRL_RTS_STATE: st = m_port->ComSetEscape(value ? kSetRts : kClrRts); break;
        case VI_ATTR_ASRL_REPLACE_CHAR:
            // Each control-character change passes the other two current characters unchanged, and
            // is skipped when the value is already set.
            if (ViUInt8(value) != replaceChar) st = m_port->SetControlChars(ViUInt8(value), xonChar, xoffChar);
            break;
        case VI_ATTR_ASRL_XON_CHAR:
            if (ViUInt8(value) != xonChar) st = m_port->SetControlChars(replaceChar, ViUInt8(value), xoffChar);
            break;
        case VI_ATTR_ASRL_XOFF_CHAR:
            if (ViUInt8(value) != xoffChar) st = m_port->SetControlChars(replaceChar, xonChar, ViUInt8(value));
            break;
        case VI_ATTR_ASRL_BREAK_STATE: st = m_port->ComSetEscape(value ? kSetBreak : kClrBreak); break;
        case VI_ATTR_ASRL_ALLOW_TRANSMIT: st = m_port->ComSetEscape(value ? kAllowTransmit : kSuspendTransmit); break;
        default: break;
    }
    // The guard is left on every path that entered it, whatever the change returned; the earlier
    // returns all happen before it is entered.
    visaExitLockOper(vi, entered);
    return st;
}

}  // namespace nSerialLink
