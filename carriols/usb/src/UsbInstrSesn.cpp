// USB INSTR session: USBTMC/USB488 through the connection's engine.
#include "UsbSesn.h"

namespace usblink {
namespace {

// Timeout given to the indicator pulse and the REN request made at open, used instead of the
// session's own m_timeout.
constexpr ViUInt32 kOpenRequestTmo = 5000;

// ------------------------------------------------------------------ INSTR

class CUsbInstrSesn : public CUsbCommonSesn {
public:
    // Filled by RegisterClass and passed to connect in open, so registration must run before any
    // INSTR session is opened.
    static visaVtbl* sm_vtbl;
    explicit CUsbInstrSesn(ViSession vi) : CUsbCommonSesn(vi, true) {}

    // The rows name CCarriolSesn's entry points, 15 in all. They are static, so the table they
    // form stays valid after this call whatever RegisterTable keeps of it.
    static ViStatus RegisterClass() {
        using S = qv::carriol::CCarriolSesn;
        static const qv::carriol::tOperRow rows[] = {
            QV_CARRIOL_OPER(S, Close),        QV_CARRIOL_OPER(S, GetAttribute),  QV_CARRIOL_OPER(S, SetAttribute),
            QV_CARRIOL_OPER(S, Terminate),    QV_CARRIOL_OPER(S, EnableEvent),   QV_CARRIOL_OPER(S, DisableEvent),
            QV_CARRIOL_OPER(S, DiscardEvents), QV_CARRIOL_OPER(S, Write),        QV_CARRIOL_OPER(S, Read),
            QV_CARRIOL_OPER(S, AssertTrigger), QV_CARRIOL_OPER(S, ReadSTB),      QV_CARRIOL_OPER(S, Clear),
            QV_CARRIOL_OPER(S, GpibControlREN), QV_CARRIOL_OPER(S, UsbControlOut), QV_CARRIOL_OPER(S, UsbControlIn),
        };
        return qv::carriol::RegisterTable("Usb C++ UsbInstrSesn Vector Table", rows, std::size(rows), &sm_vtbl);
    }

    // The engine is touched only after connect succeeds. The results of the pulse and the REN
    // request are not checked, so open succeeds whenever connect does. REN is asserted only when
    // interfaceProtocol() is 1, the same test viEnableEvent uses for service requests.
    ViStatus open(const tParseArgs& key, tSessionInfo& info) {
        const ViStatus st = connect(key, info, sm_vtbl);
        if (st < VI_SUCCESS) return st;
        CUsbTmcProtocol* e = m_conn->tmc();
        e->IndicatorPulse(kOpenRequestTmo);
        if (e->interfaceProtocol() == 1) e->RenControl(true, kOpenRequestTmo);
        return VI_SUCCESS;
    }

    // *written is zeroed first so every early return reports 0. A null buffer is accepted when
    // count is 0, giving a zero-length write.
    ViStatus viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 written) override {
        if (written) *written = 0;
        if (buf == nullptr && count != 0) return VI_ERROR_USER_BUF;
        ViUInt32 sent = 0;
        const ViStatus st = m_conn->WithDevice(
            [&] { return m_conn->tmc()->Write(buf, count, &sent, m_sendEnd, vendor(), m_timeout); });
        // The count is copied out whatever the status, so a timed-out or failed write still
        // reports how many bytes went out.
        if (written) *written = sent;
        return st;
    }

    // Mirrors viWrite. The session's termination-character settings and vendor() framing go to the
    // engine, and `got` is reported even when the read fails.
    ViStatus viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 read) override {
        if (read) *read = 0;
        if (buf == nullptr && count != 0) return VI_ERROR_USER_BUF;
        ViUInt32 got = 0;
        const ViStatus st = m_conn->WithDevice(
            [&] { return m_conn->tmc()->Read(buf, count, &got, m_termCharEn, m_termChar, vendor(), m_timeout); });
        if (read) *read = got;
        return st;
    }

    // A failed read leaves 0.
    ViStatus viReadSTB(ViPUInt16 status) override {
        // A null pointer is refused before *status is written.
        if (status == nullptr) return VI_ERROR_USER_BUF;
        *status = 0;
        ViUInt8 stb = 0;
        // A poller is obtained only when the global switch is on, the session has an interrupt-IN
        // pipe and no poller yet. If that fails, the read is abandoned and *status stays 0.
        if (s_pollInterruptOnReadSTB && m_intrInPipe >= 0 && !m_intr) {
            // The poller catches the status byte the device sends on Interrupt-IN.
            qv::carriol::tCarriolSemLock sem;
            const ViStatus ist = obtainIntr(true);
            if (ist < VI_SUCCESS) return ist;
        }
        // Held here: a handler the read raises may close this session, which
        // frees it and would free the connection under the read.
        const std::shared_ptr<CUsbConnection> conn = m_conn;
        // Copied before the call, so the lambda reads no member of a session that a handler may
        // have freed.
        const ViUInt32 tmo = m_timeout;
        const ViStatus st = conn->WithDevice([&] { return conn->tmc()->ReadStatusByte(&stb, tmo); });
        if (st >= VI_SUCCESS) *status = stb;
        return st;
    }

    ViStatus viAssertTrigger(ViUInt16 protocol) override {
        // Only the default protocol is accepted, and the engine's acceptsTrigger() is checked
        // before the device is used.
        if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
        if (!m_conn->tmc()->acceptsTrigger()) return VI_ERROR_INV_SETUP;
        return m_conn->WithDevice([&] { return m_conn->tmc()->Trigger(m_timeout); });
    }

    // Service requests come from a USB488 interface's Interrupt-IN pipe;
    // interrupt events need that pipe too. Refused while the device is away.
    ViStatus viEnableEvent(ViEventType type, ViUInt16, ViEventFilter) override {
        return m_conn->WithDevice([&]() -> ViStatus {
            qv::carriol::tCarriolSemLock sem;
            // Service requests are refused unless interfaceProtocol() is 1. Any type other than
            // these two succeeds below without touching the poller.
            if (type == VI_EVENT_SERVICE_REQ && m_conn->tmc()->interfaceProtocol() != 1) return VI_ERROR_INV_EVENT;
            bool* enabled = type == VI_EVENT_SERVICE_REQ ? &m_srqEnabled
                            : type == VI_EVENT_USB_INTR  ? &m_usbIntrEnabled
                                                         : nullptr;
            if (enabled == nullptr) return VI_SUCCESS;
            if (m_intrInPipe < 0) return VI_ERROR_INV_SETUP;
            // The poller is obtained even when this type is already enabled, so a repeated enable
            // still needs obtainIntr to succeed.
            ViStatus st = obtainIntr(false);
            if (st < VI_SUCCESS) return st;
            // One enable per session and type, however many mechanisms it adds.
            if (*enabled) return VI_SUCCESS;
            st = m_intr->EnableEvent(type);
            // The flag is set only on success, so a failed enable can be retried.
            if (st >= VI_SUCCESS) *enabled = true;
            return st;
        });
    }

    // Runs outside WithDevice, so it works while the device is away. An unknown type succeeds, and
    // a missing poller gives VI_ERROR_SYSTEM_ERROR.
    ViStatus viDisableEvent(ViEventType type, ViUInt16) override {
        bool* enabled = type == VI_EVENT_SERVICE_REQ ? &m_srqEnabled
                        : type == VI_EVENT_USB_INTR  ? &m_usbIntrEnabled
                                                     : nullptr;
        if (enabled == nullptr) return VI_SUCCESS;
        if (m_intr == nullptr) return VI_ERROR_SYSTEM_ERROR;
        if (!*enabled) return VI_SUCCESS;
        *enabled = false;
        // The flag is cleared before the poller call, so it stays cleared even if DisableEvent
        // fails.
        return m_intr->DisableEvent(type);
    }

    // The device's clear: a service request already received stays pending.
    ViStatus viClear() override {
        return m_conn->WithDevice([&] { return m_conn->tmc()->Clear(m_timeout); });
    }

    ViStatus viTerminate(ViUInt16, ViJobId) override {
        // The engine's result is dropped; this always returns VI_SUCCESS.
        m_conn->tmc()->Terminate(m_timeout);
        return VI_SUCCESS;
    }

    // The library drops its own queued events; the engine's SRQ queue goes here.
    ViStatus viDiscardEvents(ViEventType type, ViUInt16) override {
        // Every other type reports VI_SUCCESS_QUEUE_EMPTY without any engine call.
        return type == VI_EVENT_SERVICE_REQ ? m_conn->tmc()->ClearSRQQueue() : VI_SUCCESS_QUEUE_EMPTY;
    }

    ViStatus viGpibControlREN(ViUInt16 mode) override {
        CUsbTmcProtocol* e = m_conn->tmc();
        return m_conn->WithDevice([&]() -> ViStatus {
            switch (mode) {
                case VI_GPIB_REN_DEASSERT: return e->RenControl(false, m_timeout);
                case VI_GPIB_REN_ASSERT: return e->RenControl(true, m_timeout);
                // Go-to-local is sent first, and REN is released only if it succeeds.
                case VI_GPIB_REN_DEASSERT_GTL: {
                    const ViStatus st = e->GoToLocal(m_timeout);
                    return st < VI_SUCCESS ? st : e->RenControl(false, m_timeout);
                }
                // Handled exactly like VI_GPIB_REN_ASSERT.
                case VI_GPIB_REN_ASSERT_ADDRESS: return e->RenControl(true, m_timeout);
                case VI_GPIB_REN_ASSERT_LLO:
                // Both lockout modes assert REN first and send local lockout only if that
                // succeeds.
                case VI_GPIB_REN_ASSERT_ADDRESS_LLO: {
                    const ViStatus st = e->RenControl(true, m_timeout);
                    return st < VI_SUCCESS ? st : e->LocalLockout(m_timeout);
                }
                case VI_GPIB_REN_ADDRESS_GTL: return e->GoToLocal(m_timeout);
                default: return VI_ERROR_INV_MODE;
            }
        });
    }

protected:
    ViStatus classAttribute(ViAttr attr, void* value) override {
        switch (attr) {
            case VI_ATTR_IO_PROT: put<ViUInt16>(value, m_ioProt); return VI_SUCCESS;
            // Read from the engine on each query, not stored in the session.
            case VI_ATTR_4882_COMPLIANT: put<ViBoolean>(value, m_conn->tmc()->is4882()); return VI_SUCCESS;
            default: return VI_ERROR_NSUP_ATTR;
        }
    }
    ViStatus setClassAttribute(ViAttr attr, ViAttrState value) override {
        switch (attr) {
            case VI_ATTR_IO_PROT:
                // Only normal and vendor-specific USBTMC framing are accepted. Any other value
                // leaves m_ioProt unchanged.
                if (value != VI_PROT_NORMAL && value != VI_PROT_USBTMC_VENDOR) return VI_ERROR_NSUP_ATTR_STATE;
                m_ioProt = static_cast<ViUInt16>(value);
                return VI_SUCCESS;
            // Only 0 is accepted, and nothing is stored.
            case VI_ATTR_SUPPRESS_END_EN: return value == 0 ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
            // The session has it, read-only: a write is refused as such, not as an unknown attribute.
            case VI_ATTR_4882_COMPLIANT: return VI_ERROR_ATTR_READONLY;
            default: return VI_ERROR_NSUP_ATTR;
        }
    }
    ViStatus control(ViUInt8 type, ViUInt8 request, ViUInt16 value, ViUInt16 index, ViUInt16 length, ViPBuf buf,
                     ViUInt32* done) override {
        // Control transfers go through the engine's locked request, using the session timeout.
        return m_conn->tmc()->LockedControlRequest(type, request, value, index, length, buf, done, m_timeout);
    }

private:
    // Chooses vendor-specific framing for viRead and viWrite.
    bool vendor() const { return m_ioProt == VI_PROT_USBTMC_VENDOR; }
    // Only this session's own enables are withdrawn, so other sessions' counts on the shared
    // poller stay as they are.
    void disableIntrEvents() override {
        if (m_srqEnabled) viDisableEvent(VI_EVENT_SERVICE_REQ, VI_ALL_MECH);
        if (m_usbIntrEnabled) viDisableEvent(VI_EVENT_USB_INTR, VI_ALL_MECH);
    }

    ViUInt16 m_ioProt = VI_PROT_NORMAL;
    bool m_srqEnabled = false, m_usbIntrEnabled = false;  // this session's enables on the poller
};
visaVtbl* CUsbInstrSesn::sm_vtbl = nullptr;

}  // namespace

ViStatus RegisterInstrSesn() { return CUsbInstrSesn::RegisterClass(); }

// The lambda holds args by reference and passes them to open together with the session info that
// OpenSession supplies.
ViStatus OpenInstrSesn(ViSession vi, const tParseArgs& args) {
    return CCarriolResourceSesn::OpenSession(std::make_unique<CUsbInstrSesn>(vi),
                                             [&](CUsbInstrSesn& s, tSessionInfo& i) { return s.open(args, i); });
}

}  // namespace usblink
