// The port object: the carriol's one contact with an operating-system serial
// device, a non-blocking descriptor driven through termios. It keeps the
// settings fields of the port resource that owns it.
#pragma once

#include <qv/visa/visacarriol.h>

#include <chrono>
#include <termios.h>

namespace nSerialLink {

class CSerialInstrRsrc;

// What is left of an I/O timeout in milliseconds (VI_TMO_INFINITE: no
// limit), on the monotonic clock and rounded up, so a wait never ends early.
class CIoTimer {
public:
    explicit CIoTimer(ViUInt32 timeout) : m_timeout(timeout), m_start(std::chrono::steady_clock::now()) {}
    ViUInt32 remaining() const;
    bool expired() const { return m_timeout != VI_TMO_INFINITE && remaining() == 0; }

private:
    ViUInt32 m_timeout;
    std::chrono::steady_clock::time_point m_start;
};

enum eComEscape : ViUInt32 {
    kSetRts = 0, kClrRts = 1, kSetDtr = 2, kClrDtr = 3, kSetBreak = 4, kClrBreak = 5,
    kAllowTransmit = 10, kSuspendTransmit = 11,
    kGetRts = 12, kGetCts = 13, kGetDtr = 14, kGetDsr = 15, kGetRi = 16, kGetDcd = 17,
    kGetBreakState = 18, kGetAllowTransmit = 19,
};

// Decodes the marks the terminal puts into the input stream (PARMRK): a byte
// received with a parity or framing error X arrives as FF 00 X, a break as
// FF 00 00, a real FF as FF FF; a driver with special encoding also sends a
// real FF as DD 00 and a real DD as DD DD. Fed one raw byte at a time; the
// output never runs ahead of the input, so decoding works in place.
struct tMarkDecoder {
    bool specialEncoding = false;
    bool keepErroredByte = false;  // DisableErrorReplacement
    ViUInt8 replacement = 0;
    bool parityOn = false;
    bool discardNulls = false;
    int state = 0;
    ViStatus status = VI_SUCCESS;

    // Writes 0-2 bytes at `out` (at most `room`); returns how many.
    unsigned feed(ViUInt8 b, ViUInt8* out, unsigned room);
};

class CSerialOS {
public:
    explicit CSerialOS(CSerialInstrRsrc& rsrc);
    virtual ~CSerialOS();

    ViStatus SetComConfig(ViUInt32 baud, ViUInt16 parity, ViUInt16 dataBits, ViUInt16 stopBits);
    ViStatus SetControlChars(ViUInt8 replacement, ViUInt8 xon, ViUInt8 xoff);
    ViStatus SetDiscardNulls(ViUInt16 on);
    ViStatus SetFlowControl(ViUInt16 flow);
    ViStatus OpenCom(ViUInt16 board, const char* systemName, ViUInt32 baud, ViUInt16 parity, ViUInt16 dataBits,
                     ViUInt16 stopBits, ViUInt16 flow, ViUInt32 inQueue, ViUInt32 outQueue);
    ViStatus CloseCom();
    ViStatus Write(const ViUInt8* bytes, ViUInt32 length, ViUInt32* written, ViUInt32 timeout);
    ViStatus Read(ViUInt8* buffer, ViUInt32 length, ViUInt32* got, ViUInt32 timeout, ViUInt16 dataKnownAvailable);
    ViStatus GetComStat();
    ViStatus DiscardInQueue();
    ViStatus DiscardOutQueue();
    ViStatus DrainOutQueue();
    ViStatus ComGetEscape(eComEscape escape, ViUInt32* value);
    ViStatus ComSetEscape(eComEscape escape);
    ViStatus GetInQueueSize(ViUInt32* count);
    ViStatus GetOutQueueSize(ViUInt32* count);
    ViStatus SetQueueSize(ViUInt32 input, ViUInt32 output);
    ViUInt16 GetPortDesc(char* buffer, ViUInt32 size);
    ViStatus WriteAsync(const ViUInt8* bytes, ViUInt32 length, ViUInt32* written);
    ViStatus WaitOnAsyncWrite(ViUInt32* written, ViUInt32 timeout);
    ViStatus SendBreak(ViInt16 ms);
    ViStatus WaitForData(ViUInt32 timeout);

    ViStatus InitStatus() const { return m_initStatus; }
    int fd() const { return m_fd; }

protected:
    void InitComConfig();
    ViStatus CheckParmAndUpdateComConfig(ViUInt16 board, const char* systemName, char* nameBuffer, ViUInt32 baud,
                                         ViUInt16 parity, ViUInt16 dataBits, ViUInt16 stopBits, ViUInt32* inSize,
                                         ViUInt32* outSize);
    // Checks the line settings with the global object and records them.
    ViStatus CheckAndStoreLine(ViUInt32 baud, ViUInt16 parity, ViUInt16 dataBits, ViUInt16 stopBits);
    ViStatus UpdateInQueueSize(ViUInt32& size);
    ViStatus UpdateOutQueueSize(ViUInt32& size);
    ViStatus ApplySettingsToPort();
    ViStatus CheckOpenedPort() const;
    // Standard rates through the termios table, others by value (termios2).
    virtual ViStatus SetBaudRate(termios* t, ViUInt32 baud);
    // Whether the driver escapes FF itself: none does on Linux.
    virtual ViUInt16 IsQVSpecialEncodingSupported(const char*) { return 0; }

    int m_fd = -1;  // -1 until opened
    ViStatus m_initStatus = VI_SUCCESS;
    CSerialInstrRsrc& m_rsrc;
    ViUInt16 m_specialEncoding = 0;
};

}  // namespace nSerialLink
