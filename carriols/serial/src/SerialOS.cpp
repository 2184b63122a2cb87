/*
 * Drives one operating-system serial device on behalf of a port resource. OpenCom checks the line
 * settings and records them in the resource, opens a descriptor, and programs it through termios.
 * Each line setter stores its field and then reprograms the whole termios state from the resource.
 * Writes and reads wait with select() for a number of milliseconds, and CIoTimer measures that
 * time. Input arrives carrying the terminal's error marks, so Read first gathers raw bytes and
 * then decodes them in place with tMarkDecoder. Read also latches any line error in the resource
 * until GetComStat or DiscardInQueue clears it; modem lines, break and transmit suspension go
 * through ioctl and tcflow, and their last set state is kept in the resource.
 */
#include "SerialOS.h"

#include "SerialGlobalOS.h"
#include "SerialGlobals.h"
#include "SerialIni.h"
#include "SerialInstrRsrc.h"

#include <qv/platform/serial/SerialPorts.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

namespace nSerialLink {

namespace {

// select() on one descriptor; timeout in ms, VI_TMO_INFINITE for no limit.
int selectOne(int fd, bool forWrite, ViUInt32 ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // Splits the milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs. A
    // timeout of 0 makes select poll and return at once.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    // Only one set is passed, chosen by forWrite, and a null timeval waits without limit. The
    // result is 1 when ready, 0 on timeout, and negative with errno set on failure, EINTR
    // included.
    return ::select(fd + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr,
                    ms == VI_TMO_INFINITE ? nullptr : &tv);
}

// Errors meaning the device is gone or unusable (bad descriptor, no such device, I/O error) report
// the resource as not found, and any other errno is a system error. This must run straight after
// the failing call, before errno changes.
ViStatus termiosError() {
    return errno == EBADF || errno == ENXIO || errno == EIO ? VI_ERROR_RSRC_NFOUND : VI_ERROR_SYSTEM_ERROR;
}

}  // namespace

ViUInt32 CIoTimer::remaining() const {
    if (m_timeout == VI_TMO_INFINITE) return VI_TMO_INFINITE;
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_start).count();
    // Time left in microseconds, rounded up to whole milliseconds. For example, 100 ms with 99.5
    // ms elapsed leaves 500 µs and reports 1 ms rather than 0. Once the elapsed time reaches the
    // timeout, the result stays at 0.
    const long long left = static_cast<long long>(m_timeout) * 1000 - us;
    return left <= 0 ? 0 : static_cast<ViUInt32>((left + 999) / 1000);
}

unsigned tMarkDecoder::feed(ViUInt8 b, ViUInt8* out, unsigned room) {
    // State 0 is plain data, 1 follows an FF, 2 follows a DD under special encoding, and 3 follows
    // FF 00. In state 3 the next byte tells whether an errored byte or a break arrived.
    switch (state) {
        case 0:
            if (b == 0xFF) {
                state = 1;
                return 0;
            }
            if (b == 0xDD && specialEncoding) {
                state = 2;
                return 0;
            }
            // VI_ATTR_ASRL_DISCARD_NULL is honoured (a setting the read ignored
            // would succeed without effect); a break's or an errored byte's NUL stays.
            if (b == 0x00 && discardNulls) return 0;
            out[0] = b;
            return 1;
        case 1:
            state = 0;
            if (b == 0x00) {
                state = 3;
                return 0;
            }
            // FF followed by anything other than 00 or FF breaks the marking rules. The byte is
            // still passed through, but the read fails with a system error.
            if (b != 0xFF) status = VI_ERROR_SYSTEM_ERROR;
            out[0] = b;
            return 1;
        case 2:
            state = 0;
            if (b == 0x00) {
                // DD 00 stands for a real FF.
                out[0] = 0xFF;
                return 1;
            }
            // As with FF, a DD followed by anything but 00 or DD passes the byte through and fails
            // the read.
            if (b != 0xDD) status = VI_ERROR_SYSTEM_ERROR;
            out[0] = b;
            return 1;
        default:
            state = 0;
            if (b != 0x00) {
                // FF 00 X: the errored byte is kept as received when the ini override asks for it,
                // and is otherwise replaced by the replacement character. The error is reported as
                // parity when parity is on, and as framing otherwise.
                out[0] = keepErroredByte ? b : replacement;
                status = parityOn ? VI_ERROR_ASRL_PARITY : VI_ERROR_ASRL_FRAMING;
                return 1;
            }
            // A break: two NUL bytes stand for it where there is room.
            status = VI_ERROR_IO;
            out[0] = 0;
            // With only one byte of room left, the break shows as a single NUL. The two-NUL form
            // still never passes the three input bytes that carried it.
            if (room < 2) return 1;
            out[1] = 0;
            return 2;
    }
}

// The resource's settings fields get defaults at once, before any port is opened.
CSerialOS::CSerialOS(CSerialInstrRsrc& rsrc) : m_rsrc(rsrc) { InitComConfig(); }

CSerialOS::~CSerialOS() {
    if (m_fd >= 0) CloseCom();
}

// Defaults restored before every open: 9600 baud, no parity, 8 data bits and one stop bit, with
// stop bits stored in tenths (10 or 20). Flow control is off, XON/XOFF use DC1/DC3, and both
// queues are 640 bytes.
void CSerialOS::InitComConfig() {
    CSerialInstrRsrc& r = m_rsrc;
    r.portOpen = 0;
    r.intfDescription[0] = '\0';
    r.latchedError = 0;
    r.baudRate = 9600;
    r.parity = 0;
    r.dataBits = 8;
    r.stopBits = 10;
    r.flowControl = 0;
    r.xonChar = 0x11;
    r.xoffChar = 0x13;
    r.replaceChar = 0;
    // 0xFFFF stays until ComSetEscape drives RTS or DTR, which records 0 or 1.
    r.rtsLevel = r.dtrLevel = 0xFFFF;
    r.breakState = 0;
    r.discardNulls = 0;
    r.allowTransmit = 1;
    r.inQueueSize = r.outQueueSize = 640;
    r.drainAfterWrite = 1;
    r.readAbort = r.writeAbort = 0;
    r.readBusy = r.writeBusy = 0;
}

ViStatus CSerialOS::CheckOpenedPort() const {
    // A port counts as open only when its board is in 1..kMaxBoard and the open flag is set.
    // Anything else reports resource not found.
    return m_rsrc.boardNumber >= 1 && m_rsrc.boardNumber <= kMaxBoard && m_rsrc.portOpen ? VI_SUCCESS
                                                                                          : VI_ERROR_RSRC_NFOUND;
}

// Normalises a queue size: 0 means the 640-byte default, sizes under 32 become 32, and odd sizes
// round up to even. So 33 gives 34, and 100 stays 100.
static ViUInt32 coerceQueueSize(ViUInt32 size) {
    if (size == 0) return 640;
    if (size < 32) return 32;
    return size + (size & 1);
}

// The global OS object checks the size before it is coerced. The coerced value is written back
// through the reference, so the caller sees what was stored.
ViStatus CSerialOS::UpdateInQueueSize(ViUInt32& size) {
    const ViStatus st = g.os->CheckInQueueSize(size);
    if (st < VI_SUCCESS) return st;
    size = coerceQueueSize(size);
    m_rsrc.inQueueSize = size;
    return VI_SUCCESS;
}

ViStatus CSerialOS::UpdateOutQueueSize(ViUInt32& size) {
    const ViStatus st = g.os->CheckOutQueueSize(size);
    if (st < VI_SUCCESS) return st;
    size = coerceQueueSize(size);
    m_rsrc.outQueueSize = size;
    return VI_SUCCESS;
}

ViStatus CSerialOS::CheckParmAndUpdateComConfig(ViUInt16 board, const char* systemName, char* nameBuffer,
                                                ViUInt32 baud, ViUInt16 parity, ViUInt16 dataBits, ViUInt16 stopBits,
                                                ViUInt32* inSize, ViUInt32* outSize) {
    ViStatus st;
    // The name and both queue sizes are checked before CheckAndStoreLine, which stores the line
    // settings only after its own checks pass. A rejection at any step therefore leaves the stored
    // settings unchanged.
    if ((st = g.os->CheckPortName(board, systemName, nameBuffer)) < VI_SUCCESS) return st;
    if ((st = g.os->CheckInQueueSize(*inSize)) < VI_SUCCESS) return st;
    if ((st = g.os->CheckOutQueueSize(*outSize)) < VI_SUCCESS) return st;
    if ((st = CheckAndStoreLine(baud, parity, dataBits, stopBits)) < VI_SUCCESS) return st;
    // These sizes passed the checks above, so their statuses are not consulted. This step only
    // coerces and records them.
    UpdateInQueueSize(*inSize);
    UpdateOutQueueSize(*outSize);
    return VI_SUCCESS;
}

ViStatus CSerialOS::OpenCom(ViUInt16 board, const char* systemName, ViUInt32 baud, ViUInt16 parity,
                            ViUInt16 dataBits, ViUInt16 stopBits, ViUInt16 flow, ViUInt32 inQueue, ViUInt32 outQueue) {
    // A second open on an open resource is refused without touching the running port.
    if (m_rsrc.portOpen) return VI_ERROR_RSRC_BUSY;
    // Defaults come back first so nothing from an earlier open survives. The board is recorded
    // before the checks, which read it.
    InitComConfig();
    m_rsrc.boardNumber = board;
    char name[256];
    ViStatus st = CheckParmAndUpdateComConfig(board, systemName, name, baud, parity, dataBits, stopBits, &inQueue,
                                              &outQueue);
    if (st < VI_SUCCESS) return st;
    // On failure the descriptor is forced back to -1, so neither CloseCom nor the destructor acts
    // on it.
    if ((st = g.os->OpenComNoConfig(board, name, &m_fd)) < VI_SUCCESS) {
        m_fd = -1;
        return st;
    }
    // The open flag is set before the settings are applied. That way a failed apply lets CloseCom
    // flush and release the descriptor.
    m_rsrc.portOpen = 1;
    m_rsrc.flowControl = flow;
    if ((st = ApplySettingsToPort()) < VI_SUCCESS) {
        CloseCom();
        return st;
    }
    if (GetComStat() < VI_SUCCESS) DiscardInQueue();
    // A driver that escapes FF itself gets its pending input discarded, so decoding in that mode
    // starts on a clean stream. The base class reports no such driver.
    m_specialEncoding = IsQVSpecialEncodingSupported(name);
    if (m_specialEncoding) DiscardInQueue();
    return VI_SUCCESS;
}

ViStatus CSerialOS::CloseCom() {
    ViStatus st = VI_SUCCESS;
    // Acts when either the flag or a descriptor is present, and reports any flush or close failure
    // as a closing failure. The port is marked closed and the descriptor dropped in every case.
    if (m_rsrc.portOpen || m_fd >= 0) {
        if (tcflush(m_fd, TCOFLUSH) != 0 || tcflush(m_fd, TCIFLUSH) != 0) st = VI_ERROR_CLOSING_FAILED;
        if (g.os->CloseComNoConfig(m_fd) < VI_SUCCESS) st = VI_ERROR_CLOSING_FAILED;
    }
    m_fd = -1;
    m_rsrc.portOpen = 0;
    return st;
}

ViStatus CSerialOS::ApplySettingsToPort() {
    const CSerialInstrRsrc& r = m_rsrc;
    termios t{};
    // Built from zero rather than read back, so canonical mode, echo, output processing and
    // signals are off. VMIN and VTIME are 0, which lets read return at once with whatever is
    // queued. PARMRK with INPCK, with IGNPAR and ISTRIP left clear, makes the terminal mark
    // errored bytes and double real FF bytes for tMarkDecoder.
    t.c_iflag = PARMRK | INPCK;
    // XON/XOFF works both ways: IXON pauses output on the peer's XOFF, and IXOFF sends XOFF when
    // input fills.
    if (r.flowControl & VI_ASRL_FLOW_XON_XOFF) t.c_iflag |= IXON | IXOFF;
    t.c_oflag = 0;
    // CLOCAL ignores the carrier line, and CREAD enables the receiver.
    t.c_cflag = CLOCAL | CREAD;
    // Linux has one hardware handshake, RTS/CTS; DTR/DSR has no termios form
    // (writes still wait for DSR, see Write).
    if (r.flowControl & VI_ASRL_FLOW_RTS_CTS) t.c_cflag |= CRTSCTS;
    // Tenths convention: 20 is two stop bits and 10 is one. Any other value, 15 for instance, is
    // refused before the port is touched.
    switch (r.stopBits) {
        case 20: t.c_cflag |= CSTOPB; break;
        case 10: break;
        default: return VI_ERROR_SYSTEM_ERROR;
    }
    // Parity 1 is odd and 2 is even; any other value is refused.
    switch (r.parity) {
        case 2: t.c_cflag |= PARENB; break;
        case 1: t.c_cflag |= PARENB | PARODD; break;
        case 0: break;
        default: return VI_ERROR_SYSTEM_ERROR;
    }
    switch (r.dataBits) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        case 8: t.c_cflag |= CS8; break;
        default: return VI_ERROR_SYSTEM_ERROR;
    }
    t.c_lflag = PENDIN;
    t.c_cc[VSTART] = r.xonChar;
    t.c_cc[VSTOP] = r.xoffChar;
    // A placeholder 9600 baud is set here. SetBaudRate then applies the real rate on the same
    // structure, either from the table or by value.
    cfsetospeed(&t, B9600);
    cfsetispeed(&t, B9600);
    if (tcsetattr(m_fd, TCSANOW, &t) != 0) return termiosError();
    return SetBaudRate(&t, r.baudRate);
}

// Maps a rate to its termios constant. A rate outside the table, such as 250000, yields B0, which
// SetBaudRate takes to mean the rate is set by value.
static speed_t standardSpeed(ViUInt32 baud) {
    static const struct { ViUInt32 baud; speed_t code; } table[] = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300}, {600, B600},
        {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200},
        {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
    for (const auto& e : table)
        if (e.baud == baud) return e.code;
    return B0;
}

ViStatus CSerialOS::SetBaudRate(termios* t, ViUInt32 baud) {
    const speed_t code = standardSpeed(baud);
    if (code != B0) {
        cfsetospeed(t, code);
        cfsetispeed(t, code);
        // tcsetattr succeeds if any part of the change was made, so the speed is read back. A
        // driver that kept another speed yields VI_ERROR_INV_SETUP.
        if (tcsetattr(m_fd, TCSANOW, t) != 0) return termiosError();
        termios back{};
        if (tcgetattr(m_fd, &back) != 0) return VI_ERROR_SYSTEM_ERROR;
        return cfgetospeed(&back) == cfgetospeed(t) ? VI_SUCCESS : VI_ERROR_INV_SETUP;
    }
    // Any other rate by value, where the driver takes it.
    return qv::serial::SetLineSpeed(m_fd, baud) == 0 ? VI_SUCCESS : VI_ERROR_SYSTEM_ERROR;
}

// All four values are checked before any is stored, so a rejected setting leaves the previous line
// settings intact.
ViStatus CSerialOS::CheckAndStoreLine(ViUInt32 baud, ViUInt16 parity, ViUInt16 dataBits, ViUInt16 stopBits) {
    ViStatus st;
    if ((st = g.os->CheckBaudRate(baud)) < VI_SUCCESS) return st;
    if ((st = g.os->CheckParity(parity)) < VI_SUCCESS) return st;
    if ((st = g.os->CheckDataBits(dataBits)) < VI_SUCCESS) return st;
    if ((st = g.os->CheckStopBits(stopBits)) < VI_SUCCESS) return st;
    m_rsrc.parity = parity;
    m_rsrc.baudRate = baud;
    m_rsrc.dataBits = static_cast<ViUInt8>(dataBits);
    m_rsrc.stopBits = static_cast<ViUInt8>(stopBits);
    return VI_SUCCESS;
}

ViStatus CSerialOS::SetComConfig(ViUInt32 baud, ViUInt16 parity, ViUInt16 dataBits, ViUInt16 stopBits) {
    const ViStatus st = CheckAndStoreLine(baud, parity, dataBits, stopBits);
    // Applying reprograms the whole terminal state from the resource, not just the line fields.
    return st < VI_SUCCESS ? st : ApplySettingsToPort();
}

ViStatus CSerialOS::SetFlowControl(ViUInt16 flow) {
    m_rsrc.flowControl = flow;
    return ApplySettingsToPort();
}

ViStatus CSerialOS::SetControlChars(ViUInt8 replacement, ViUInt8 xon, ViUInt8 xoff) {
    // The replacement character is used only by Read's decoder. XON and XOFF become the terminal's
    // start and stop characters on the reapply.
    m_rsrc.replaceChar = replacement;
    m_rsrc.xonChar = xon;
    m_rsrc.xoffChar = xoff;
    return ApplySettingsToPort();
}

ViStatus CSerialOS::SetDiscardNulls(ViUInt16 on) {
    // Stored as 0 or 1 for Read's decoder, which then drops plain NUL bytes.
    m_rsrc.discardNulls = on ? 1 : 0;
    return ApplySettingsToPort();
}

ViStatus CSerialOS::Write(const ViUInt8* bytes, ViUInt32 length, ViUInt32* written, ViUInt32 timeout) {
    *written = 0;
    // One wait for writability bounded by timeout; with 0 it only polls. A timeout or an
    // interrupted wait returns success with nothing written, and the caller retries within its own
    // time.
    const int r = selectOne(m_fd, true, timeout);
    if (r < 0) return errno == EINTR ? VI_SUCCESS : VI_ERROR_IO;
    if (r == 0) return VI_SUCCESS;
    ViUInt32 line = 0;
    // With hardware handshaking the CTS line must be high, and for DTR/DSR the DSR line, which
    // termios cannot enforce. If the line is low or unreadable, nothing is sent and success is
    // returned with a zero count.
    if ((m_rsrc.flowControl & VI_ASRL_FLOW_RTS_CTS) && (ComGetEscape(kGetCts, &line) < VI_SUCCESS || !line))
        return VI_SUCCESS;
    if ((m_rsrc.flowControl & VI_ASRL_FLOW_DTR_DSR) && (ComGetEscape(kGetDsr, &line) < VI_SUCCESS || !line))
        return VI_SUCCESS;
    // Sends at most 4096 bytes per call. A short write is reported through written, and the caller
    // sends the rest.
    const ssize_t n = ::write(m_fd, bytes, std::min<ViUInt32>(length, 4096));
    // A signal is no failure of the port: nothing written, the caller goes on within its time.
    if (n < 0 && errno == EINTR) return VI_SUCCESS;
    // A zero-byte write or any other failure counts as an I/O error.
    if (n <= 0) return VI_ERROR_IO;
    *written = static_cast<ViUInt32>(n);
    return VI_SUCCESS;
}

ViStatus CSerialOS::WriteAsync(const ViUInt8* bytes, ViUInt32 length, ViUInt32* written) {
    // Runs a polling write at once and keeps its count for WaitOnAsyncWrite.
    const ViStatus st = Write(bytes, length, written, 0);
    m_rsrc.lastAsyncWriteCount = *written;
    return st;
}

ViStatus CSerialOS::WaitOnAsyncWrite(ViUInt32* written, ViUInt32 timeout) {
    *written = 0;
    // Waits until the descriptor accepts more output. WriteAsync has already handed the bytes
    // over, so the count reported is the one it saved.
    const int r = selectOne(m_fd, true, timeout);
    if (r == 0) return VI_ERROR_TMO;
    if (r < 0) return VI_ERROR_SYSTEM_ERROR;
    *written = m_rsrc.lastAsyncWriteCount;
    return VI_SUCCESS;
}

ViStatus CSerialOS::WaitForData(ViUInt32 timeout) {
    // Each retry after a signal waits only for what is left of the original timeout, so
    // interruptions do not lengthen it.
    const CIoTimer timer(timeout);
    for (;;) {
        const int r = selectOne(m_fd, false, timer.remaining());
        if (r == 0) return VI_ERROR_TMO;
        if (r > 0) return VI_SUCCESS;
        if (errno != EINTR) return VI_ERROR_SYSTEM_ERROR;
    }
}

ViStatus CSerialOS::Read(ViUInt8* buffer, ViUInt32 length, ViUInt32* got, ViUInt32 timeout,
                         ViUInt16 dataKnownAvailable) {
    *got = 0;
    // A zero-length read returns at once without touching the device or the latched error.
    if (length == 0) return VI_SUCCESS;
    const CIoTimer timer(timeout);
    auto remaining = [&] { return timer.remaining(); };
    ViStatus status = VI_SUCCESS;
    ViUInt32 n = 0;
    while (n < length) {
        // With dataKnownAvailable the caller has seen queued input, so nothing waits and gathering
        // stops at the first empty read. Otherwise each pass waits up to the time left, and a
        // timeout ends gathering with VI_ERROR_TMO as the status.
        if (!dataKnownAvailable) {
            const ViStatus w = WaitForData(remaining());
            if (w != VI_SUCCESS) {
                status = w;
                break;
            }
        }
        const ssize_t r = ::read(m_fd, buffer + n, length - n);
        if (r > 0) {
            n += static_cast<ViUInt32>(r);
            continue;
        }
        // EAGAIN and EINTR are not failures; the loop waits again while time is left.
        if (r < 0 && errno != EAGAIN && errno != EINTR) {
            status = VI_ERROR_SYSTEM_ERROR;
            break;
        }
        if (dataKnownAvailable || remaining() == 0) break;
    }

    // Decodes in place: a raw byte never yields more output than the input it consumed. So writing
    // at buffer + out never overwrites bytes not yet fed.
    tMarkDecoder dec;
    dec.specialEncoding = m_specialEncoding != 0;
    // An ini override keeps errored bytes as received instead of substituting the replacement
    // character.
    dec.keepErroredByte = CSerialIni::GetErrorReplacementOverride() != 0;
    dec.replacement = m_rsrc.replaceChar;
    dec.parityOn = m_rsrc.parity != 0;
    dec.discardNulls = m_rsrc.discardNulls != 0;
    ViUInt32 out = 0;
    for (ViUInt32 i = 0; i < n; ++i) out += dec.feed(buffer[i], buffer + out, length - out);
    // The raw bytes ended inside a mark: its rest follows at once.
    const CIoTimer tail(999);
    // If the gathered bytes stop inside a mark, the rest is read one byte at a time for up to 999
    // ms, polling every 10 ms. For example, length 4 holding A B FF 00 leaves state 3, and a
    // following 00 decodes as a break that fills the last two bytes with NULs. A mark never
    // completed fails the read with VI_ERROR_IO.
    while (dec.state != 0) {
        ViUInt8 b;
        const ssize_t r = ::read(m_fd, &b, 1);
        if (r == 1) {
            out += dec.feed(b, buffer + out, length - out);
            continue;
        }
        if (tail.expired()) {
            dec.status = VI_ERROR_IO;
            break;
        }
        selectOne(m_fd, false, 10);
    }
    *got = out;
    // A decoding error takes precedence over the gathering status.
    if (dec.status < VI_SUCCESS) status = dec.status;
    // Timeouts are not latched; any other error is kept in the resource for GetComStat.
    if (status < VI_SUCCESS && status != VI_ERROR_TMO) m_rsrc.latchedError = status;
    return status;
}

// Returns the latched error and clears it in one atomic step, so each error reaches only one
// caller.
ViStatus CSerialOS::GetComStat() { return m_rsrc.latchedError.exchange(VI_SUCCESS); }

ViStatus CSerialOS::DiscardInQueue() {
    if (tcflush(m_fd, TCIFLUSH) != 0) return VI_ERROR_SYSTEM_ERROR;
    // Errors latched for the discarded input are cleared along with it.
    m_rsrc.latchedError = VI_SUCCESS;
    return VI_SUCCESS;
}

ViStatus CSerialOS::DiscardOutQueue() { return tcflush(m_fd, TCOFLUSH) != 0 ? VI_ERROR_SYSTEM_ERROR : VI_SUCCESS; }

ViStatus CSerialOS::DrainOutQueue() {
    tcdrain(m_fd);
    return VI_SUCCESS;
}

ViStatus CSerialOS::ComSetEscape(eComEscape escape) {
    // Reads the modem lines, changes the one bit and writes them back, so the other lines keep
    // their state. The recorded level changes only after both calls succeed.
    auto modemBit = [&](int bit, bool on, ViUInt16& level) -> ViStatus {
        int bits = 0;
        if (ioctl(m_fd, TIOCMGET, &bits) != 0) return VI_ERROR_SYSTEM_ERROR;
        bits = on ? bits | bit : bits & ~bit;
        if (ioctl(m_fd, TIOCMSET, &bits) != 0) return VI_ERROR_SYSTEM_ERROR;
        level = on ? 1 : 0;
        return VI_SUCCESS;
    };
    switch (escape) {
        case kSetRts: return modemBit(TIOCM_RTS, true, m_rsrc.rtsLevel);
        case kClrRts: return modemBit(TIOCM_RTS, false, m_rsrc.rtsLevel);
        case kSetDtr: return modemBit(TIOCM_DTR, true, m_rsrc.dtrLevel);
        case kClrDtr: return modemBit(TIOCM_DTR, false, m_rsrc.dtrLevel);
        case kSetBreak:
        case kClrBreak:
            // Break and transmit state are not read back from the port; the last value set is
            // recorded for ComGetEscape.
            if (ioctl(m_fd, escape == kSetBreak ? TIOCSBRK : TIOCCBRK) != 0) return VI_ERROR_SYSTEM_ERROR;
            m_rsrc.breakState = escape == kSetBreak ? 1 : 0;
            return VI_SUCCESS;
        case kAllowTransmit:
        case kSuspendTransmit:
            if (tcflow(m_fd, escape == kAllowTransmit ? TCOON : TCOOFF) != 0) return VI_ERROR_SYSTEM_ERROR;
            m_rsrc.allowTransmit = escape == kAllowTransmit ? 1 : 0;
            return VI_SUCCESS;
        default:
            return VI_ERROR_INV_PARAMETER;
    }
}

ViStatus CSerialOS::ComGetEscape(eComEscape escape, ViUInt32* value) {
    // Indexed by escape - kGetRts: kGetRts reads RTS, kGetCts CTS, kGetDtr DTR, kGetDsr DSR,
    // kGetRi the ring line and kGetDcd carrier detect. Each value is reported as 0 or 1.
    static const int bits[] = {TIOCM_RTS, TIOCM_CTS, TIOCM_DTR, TIOCM_DSR, TIOCM_RNG, TIOCM_CAR};
    if (escape >= kGetRts && escape <= kGetDcd) {
        int lines = 0;
        if (ioctl(m_fd, TIOCMGET, &lines) != 0) return VI_ERROR_SYSTEM_ERROR;
        *value = (lines & bits[escape - kGetRts]) != 0;
        return VI_SUCCESS;
    }
    if (escape == kGetBreakState) {
        *value = m_rsrc.breakState;
        return VI_SUCCESS;
    }
    if (escape == kGetAllowTransmit) {
        *value = m_rsrc.allowTransmit;
        return VI_SUCCESS;
    }
    return VI_ERROR_INV_PARAMETER;
}

ViStatus CSerialOS::GetInQueueSize(ViUInt32* count) {
    int n = 0;
    // Gives the bytes queued by the driver. A failed query or a negative count reports 0 with
    // success.
    if (ioctl(m_fd, FIONREAD, &n) != 0 || n < 0) n = 0;
    *count = static_cast<ViUInt32>(n);
    return VI_SUCCESS;
}

ViStatus CSerialOS::GetOutQueueSize(ViUInt32* count) {
    *count = 0;
    return VI_SUCCESS;
}

ViStatus CSerialOS::SetQueueSize(ViUInt32 input, ViUInt32 output) {
    if (CheckOpenedPort() < VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
    // VI_TMO_INFINITE means that queue's size is left unchanged. Both sizes are checked before
    // either is stored.
    if ((input != VI_TMO_INFINITE && g.os->CheckInQueueSize(input) < VI_SUCCESS) ||
        (output != VI_TMO_INFINITE && g.os->CheckOutQueueSize(output) < VI_SUCCESS))
        return VI_ERROR_INV_PARAMETER;
    // Only a non-zero size asks for a real buffer. In that case the sizes are recorded in the
    // resource and the call answers VI_WARN_NSUP_BUF. For example, input 0 with output
    // VI_TMO_INFINITE resets the input size to 640 and returns VI_SUCCESS.
    const bool sized = (input != 0 && input != VI_TMO_INFINITE) || (output != 0 && output != VI_TMO_INFINITE);
    if (input != VI_TMO_INFINITE) UpdateInQueueSize(input);
    if (output != VI_TMO_INFINITE) UpdateOutQueueSize(output);
    return sized ? VI_WARN_NSUP_BUF : VI_SUCCESS;
}

ViUInt16 CSerialOS::GetPortDesc(char* buffer, ViUInt32 size) {
    const ViUInt16 board = m_rsrc.boardNumber;
    // Boards above kMaxBoard get no description. Otherwise the configured name of an enabled board
    // comes first, then the system name, then a generic label with the board number.
    if (board > kMaxBoard) return 0;
    if (g.portTable && g.portTable[board].state == kStateEnabled &&
        CSerialIni::GetConfigPortName(board, buffer, size) >= VI_SUCCESS)
        return 1;
    char name[256];
    if (g.os->GetSystemNameByIntfNum(board, name) >= VI_SUCCESS)
        std::snprintf(buffer, size, "%s", name);
    else
        std::snprintf(buffer, size, "Interface #%hd", static_cast<short>(board));
    return 1;
}

ViStatus CSerialOS::SendBreak(ViInt16 ms) {
    ComSetEscape(kSetBreak);
    // The result of setting the break is not checked, and a length that is not positive sleeps 0
    // ms. Clearing is always attempted, and its status is returned.
    visaSleep(ms > 0 ? static_cast<ViUInt32>(ms) : 0);
    return ComSetEscape(kClrBreak);
}

}  // namespace nSerialLink
