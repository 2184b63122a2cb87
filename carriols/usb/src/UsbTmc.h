// The USBTMC/USB488 engine of one USBTMC interface, shared by the INSTR
// sessions on it: message framing on Bulk-OUT/Bulk-IN with the bTag rules,
// the class control requests, aborts, clear, status byte (by control reply
// or Interrupt-IN notification), trigger and termination-character
// emulation through a read-ahead buffer.
#pragma once

#include "UsbDev.h"

#include <qv/carriols/framework/CBuffer.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace usblink {

class CUsbTmcProtocol {
public:
    // Called with every Interrupt-IN packet that is not a status-byte
    // answer: SRQ (true, stb) or a vendor notification (false, bytes).
    using NotifyFn = std::function<void(bool srq, const ViUInt8* data, ViUInt32 size)>;

    // `handle` is the connection's (it changes on reconnect; the engine
    // always uses the current one).
    CUsbTmcProtocol(const tUsbHandle& handle, const tInterfaceDesc& desc, NotifyFn notify);
    ~CUsbTmcProtocol();
    CUsbTmcProtocol(const CUsbTmcProtocol&) = delete;
    CUsbTmcProtocol& operator=(const CUsbTmcProtocol&) = delete;

    // Endpoints and capabilities; VI_ERROR_INV_SETUP without both bulk pipes.
    ViStatus Initialize();

    ViStatus Write(const ViUInt8* buf, ViUInt32 count, ViUInt32* sent, bool sendEnd, bool vendor, ViUInt32 tmo);
    ViStatus Read(ViUInt8* buf, ViUInt32 count, ViUInt32* got, bool termEn, ViUInt8 termChar, bool vendor,
                  ViUInt32 tmo);
    ViStatus ReadStatusByte(ViUInt8* stb, ViUInt32 tmo);
    ViStatus Trigger(ViUInt32 tmo);
    ViStatus Clear(ViUInt32 tmo);
    ViStatus Terminate(ViUInt32 tmo);
    ViStatus RenControl(bool assert, ViUInt32 tmo);
    ViStatus GoToLocal(ViUInt32 tmo);
    ViStatus LocalLockout(ViUInt32 tmo);
    ViStatus IndicatorPulse(ViUInt32 tmo);
    ViStatus LockedControlRequest(ViUInt8 type, ViUInt8 request, ViUInt16 value, ViUInt16 index, ViUInt16 length,
                                  void* data, ViUInt32* done, ViUInt32 tmo);
    // One Interrupt-IN read for the poller; VI_ERROR_ABORT once stopping.
    ViStatus PollOnInterrupt(ViUInt32 tmo);
    void AbortInterruptPolling();
    void ResumeInterruptPolling() { m_abortIntrPolling = false; }
    // Ends an Interrupt-IN read left pending (by a status-byte read) while
    // the device is still open: its completion must not outlive the record.
    void CollectInterruptIn();
    ViStatus ClearSRQQueue();
    // Sizes the Interrupt-IN buffer to `size` rounded up to whole packets;
    // it grows only when nobody reads the endpoint and not `readOnly`
    // (VI_ERROR_ATTR_READONLY), and shrinks only when `force`.
    ViStatus SetMaxIntrUserSize(ViUInt32 size, bool readOnly, bool force);

    bool hasIntrIn() const { return m_intrInEP != 0; }
    bool is4882() const { return m_interfaceProtocol == 1 && (m_caps[14] & 4) != 0; }
    // USB488 with the TRIGGER message.
    bool acceptsTrigger() const { return m_interfaceProtocol == 1 && (m_caps[14] & 1) != 0; }
    ViUInt8 interfaceProtocol() const { return m_interfaceProtocol; }
    ViUInt8 bulkOutEP() const { return m_bulkOutEP; }
    ViUInt8 bulkInEP() const { return m_bulkInEP; }
    ViUInt8 intrInEP() const { return m_intrInEP; }

private:
    class tEngineLock;
    ViUInt8 nextTag();
    ViStatus classRequest(ViUInt8 type, ViUInt8 request, ViUInt16 value, ViUInt16 index, ViUInt8* resp,
                          ViUInt16 len, ViUInt32* got = nullptr);
    ViStatus transfer(bool in, ViUInt8 ep, void* buf, ViUInt32 len, ViUInt32* done, tAsyncInfo& info,
                      ViUInt32 tmo);
    ViStatus actualRead(ViUInt8* buf, ViUInt32 count, ViUInt32* got, bool termEn, ViUInt8 termChar, bool vendor,
                        ViUInt32 tmo);
    ViStatus readFromBuffer(ViUInt8* buf, ViUInt32 count, ViUInt32* n, bool termEn, ViUInt8 termChar);
    ViStatus abortBulkOut(ViUInt32* nbytes, bool* completed, ViUInt32 tmo);
    // What a read leaves to its abort: the reply so far, the caller's
    // buffer and the transfers still in flight.
    struct tReadCtx {
        bool vendor = false;
        ViUInt8 header[12] = {};
        bool headerKnown = false;
        ViUInt32 asked = 0;     // TransferSize asked for in this transfer
        ViUInt32 received = 0;  // message bytes of this transfer received
        ViUInt32 offset = 0;    // bytes already in the caller's buffer
        ViUInt8* buf = nullptr;
        ViUInt32 count = 0;
        int outState = 0, inState = 0;             // 0 idle, 1 into the engine's area, 2 into the caller's buffer
        ViUInt32 pendingSize = 0;                  // size of the pending Bulk-IN read
        ViStatus salvage = VI_ERROR_SYSTEM_ERROR;  // the read's result when the reply completed meanwhile
    };
    ViStatus abortBulkIn(tReadCtx* c, ViUInt32* salvaged, ViUInt32 tmo, tReadCtx* plain = nullptr);
    ViStatus readUntilShortPacket(tReadCtx& c, ViUInt32* stored, ViUInt32 tmo);
    ViStatus repeatable(bool in, ViUInt8 ep, void* buf, ViUInt32 len, ViUInt32* done, tAsyncInfo& info, ViUInt32 tmo,
                        int* state, int pendingState);
    ViStatus drainUntilShort(ViUInt32 tmo);
    // What an Interrupt-IN packet raises once m_interrupt is left: a service
    // request, or a vendor notification (its bytes).
    struct tIntrNote {
        bool srq = false;
        std::vector<ViUInt8> vendor;
    };
    // One Interrupt-IN packet, by the holder of m_interrupt.
    ViStatus readInterrupt(ViUInt32 tmo, tIntrNote* note);
    // ReadStatusByte under the engine lock; what it reads off Interrupt-IN
    // besides the status byte goes to `notes`, raised by the caller.
    ViStatus readStatusByte(ViUInt8* stb, ViUInt32 tmo, std::vector<tIntrNote>* notes);
    void raise(const tIntrNote& note);
    void raiseSrq();
    // A class request answered by a status byte alone.
    ViStatus simpleRequest(ViUInt8 request, ViUInt16 value, ViUInt32 tmo);
    // USB488 with REN_CONTROL, GO_TO_LOCAL and LOCAL_LOCKOUT.
    bool remoteLocal() const;
    bool takeStb(ViUInt8 tag, ViUInt8* stb);

    const tUsbHandle& m_h;
    NotifyFn m_notify;
    ViUInt8 m_interfaceNum;
    ViUInt8 m_interfaceProtocol;
    std::vector<tEndpoint> m_endpoints;
    ViUInt8 m_bulkOutEP = 0, m_bulkInEP = 0, m_intrInEP = 0;
    ViUInt16 m_bulkOutMaxPacket = 0, m_bulkInMaxPacket = 0, m_intrInMaxPacket = 0;

    std::recursive_timed_mutex m_controlAndBulk;  // every transfer and control request
    std::timed_mutex m_interrupt;                 // whoever reads Interrupt-IN
    std::mutex m_queue;                           // the three fields below
    ViUInt8 m_stbNotify1 = 0, m_stbValue = 0;
    bool m_srqPending = false;

    // The read-ahead buffer is served without the engine lock, so a Clear
    // or a second reader may meet a read using it: it has its own lock.
    std::mutex m_readBufLock;
    qv::carriol::CBuffer m_readBuf;
    bool m_readBufEnded = false;

    ViUInt8 m_lastTag = 0, m_bulkOutTag = 0, m_bulkInTag = 0;
    std::atomic<bool> m_abortBulkOut{false}, m_abortBulkIn{false}, m_abortIntrPolling{false};
    std::array<ViUInt8, 8192> m_bulkInData{};
    std::array<ViUInt8, 8192> m_bulkOutData{};
    std::vector<ViUInt8> m_intrBuf;
    tAsyncInfo m_bulkInInfo, m_bulkOutInfo, m_intrInInfo;
    std::array<ViUInt8, 24> m_caps{};
};

}  // namespace usblink
