// One ONC RPC message (RPC version 2 over TCP, XDR words, record marking) as
// the VXI-11 INSTR session sends and receives it: calls to the portmapper and
// to the instrument's core and abort channels, their replies, and the
// interrupt-channel calls the instrument sends back.
//
// The packet is one 8192-byte wire buffer: a 4-byte record mark and at most
// 8188 bytes of fragment. It lives on the caller's stack for one exchange.
// Every insertion and extraction is bounds-checked: writing past the buffer
// or reading past the bytes received sets a failure flag (see ok()) instead
// of touching memory outside it; extraction then yields zeros.
#pragma once

#include <visa.h>

#include <cstddef>
#include <cstdint>

namespace qvvisa::tcpip {

enum eProgramNumber : ViUInt32 {
    kProgPortmapper = 100000,
    kProgDeviceCore = 0x0607AF,
    kProgDeviceAsync = 0x0607B0,
    kProgDeviceIntr = 0x0607B1,
};

enum eProcedureNumber : ViUInt32 {
    kProcDeviceAbort = 1,  // DEVICE_ASYNC
    kProcPmapGetPort = 3,  // portmapper
    kProcCreateLink = 10,
    kProcDeviceWrite = 11,
    kProcDeviceRead = 12,
    kProcDeviceReadStb = 13,
    kProcDeviceTrigger = 14,
    kProcDeviceClear = 15,
    kProcDeviceRemote = 16,
    kProcDeviceLocal = 17,
    kProcDeviceLock = 18,
    kProcDeviceUnlock = 19,
    kProcDeviceEnableSrq = 20,
    kProcDestroyLink = 23,
    kProcCreateIntrChan = 25,
    kProcDestroyIntrChan = 26,
    kProcDeviceIntrSrq = 30,  // DEVICE_INTR
};

// Opaque bytes moved into or out of a packet; the XDR count word travels
// separately.
struct CCountedBuf {
    void* data;
    ViUInt32 count;
};

class CVxi11Packet {
public:
    static constexpr ViUInt32 kWireSize = 8192;
    static constexpr ViUInt32 kMaxFragment = kWireSize - 4;
    static constexpr ViUInt32 kCallParams = 44;  // record mark + 40 bytes of call header
    // Bytes of a reply fragment in front of device_read's data: the RPC reply
    // header (24) and error, reason and data length (12).
    static constexpr ViUInt32 kReadReplyHeader = 36;
    static constexpr ViUInt32 kLastFragment = 0x80000000u;

    CVxi11Packet(eProcedureNumber proc, eProgramNumber prog, ViUInt32 version);
    virtual ~CVxi11Packet() = default;
    CVxi11Packet(const CVxi11Packet&) = delete;
    CVxi11Packet& operator=(const CVxi11Packet&) = delete;

    ViUInt32 GetRpcNum() const { return word(24); }
    ViUInt32 GetChannelNum() const { return word(16); }
    ViUInt32 GetXid() const { return m_xid; }

    CVxi11Packet& operator<<(ViUInt32 value);
    CVxi11Packet& operator<<(const char* text);  // XDR string
    CVxi11Packet& operator<<(const CCountedBuf& bytes);  // bytes and padding

    CVxi11Packet& operator>>(ViUInt8& value);  // low byte of the next word
    CVxi11Packet& operator>>(ViUInt32& value);
    CVxi11Packet& operator>>(ViInt32& value);
    CVxi11Packet& operator>>(const CCountedBuf& bytes);

    // Writes the record mark over everything inserted so far; the byte count
    // to send from wire(), record mark included.
    ViUInt32 PrepareWrite(bool lastFragment);
    // Cursor back to the call parameters; header and xid stay.
    void ResetWrite();
    // Positions the cursor for reading what SetReceived announced:
    //  - reply with header check: xid, message type, reply and accept status
    //    checked, cursor at the procedure's results;
    //  - reply without check (a continuation fragment): cursor at offset 4;
    //  - call (an incoming interrupt-channel call): fragment length 1..8192,
    //    cursor at the call parameters.
    ViStatus ResetRead(bool isReply, bool checkHeader, bool* lastFragment, ViUInt32* fragmentLength);

    // The wire buffer: the record mark at 0, the fragment from 4.
    ViUInt8* wire() { return m_wire; }
    // Records how many fragment bytes were received into the buffer after
    // the record mark (at most kMaxFragment).
    void SetReceived(ViUInt32 bytes);
    ViUInt32 Received() const { return m_received; }
    // Fragment bytes announced by the record mark.
    ViUInt32 FragmentLength() const { return word(0) & ~kLastFragment; }
    bool IsLastFragment() const { return (word(0) & kLastFragment) != 0; }
    // Bytes left to extract from what was received.
    ViUInt32 Remaining() const;
    ViUInt32 Cursor() const { return m_cursor; }
    const ViUInt8* CursorPtr() const { return m_wire + m_cursor; }
    // Skips n extracted bytes (clamped to what was received).
    void Skip(ViUInt32 n);
    bool ok() const { return !m_failed; }
    // Bytes of the current fragment still on the wire (a fragment longer
    // than the packet is read in pieces, so nothing of it is lost).
    ViUInt32 Unread() const { return m_unread; }
    void SetUnread(ViUInt32 bytes) { m_unread = bytes; }
    // Whether the reply was read whole and nothing past its end was taken
    // with it: the stream is in step with the calls.
    bool ReplyDone() const { return m_unread == 0 && IsLastFragment() && !m_overrun; }
    void SetOverrun(bool overrun) { m_overrun = overrun; }

private:
    ViUInt32 word(ViUInt32 offset) const;
    void putWord(ViUInt32 offset, ViUInt32 value);
    // End of the readable bytes: record mark plus what was received.
    ViUInt32 readEnd() const { return 4 + m_received; }

    ViUInt8 m_wire[kWireSize];
    ViUInt32 m_xid;
    ViUInt32 m_cursor;
    ViUInt32 m_received = 0;
    ViUInt32 m_unread = 0;
    bool m_failed = false;
    bool m_overrun = false;
};

}  // namespace qvvisa::tcpip
