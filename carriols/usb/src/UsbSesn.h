// What every USB session shares: the common session base (connection, common
// attributes, the reconnection rule around device operations), the settings
// read from USB-CONFIG, and the entry points of the session classes
// (UsbInstrSesn.cpp, UsbRawSesn.cpp) and of the interrupt-event table
// (UsbSesn.cpp) that the resource manager and the image use.
#pragma once

#include "UsbConnection.h"
#include "UsbDev.h"
#include "UsbParser.h"
#include "UsbTmc.h"

#include <qv/carriols/framework/CBuffer.h>
#include <qv/carriols/framework/CarriolImage.h>
#include <qv/carriols/framework/ResourceSesn.h>
#include <qv/carriols/framework/RsrcMgr.h>

#include <qv/visa/visacarriol.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

namespace usblink {

using qv::carriol::CCarriolResourceSesn;
using qv::carriol::tSessionInfo;

constexpr ViUInt32 kPipeStatusTmo = 2000;
constexpr ViAttr kAttrUsbLocationId = 0x3FFF01B1;
// This carriol's implementation version (the other common rows are the framework's).
constexpr ViVersion kUsbImplVersion = 0x1300500;

// Names an attribute expression of a find may use beyond the library's own.
using qv::carriol::tAttrRow;
constexpr tAttrRow kInstrAttrs[] = {
    {"VI_ATTR_RSRC_CLASS", VI_ATTR_RSRC_CLASS, qv::carriol::kAttrTypeString},
    {"VI_ATTR_USB_CLASS", VI_ATTR_USB_CLASS, qv::carriol::kAttrTypeInt16},
    {"VI_ATTR_USB_SUBCLASS", VI_ATTR_USB_SUBCLASS, qv::carriol::kAttrTypeInt16},
    {"VI_ATTR_USB_PROTOCOL", VI_ATTR_USB_PROTOCOL, qv::carriol::kAttrTypeInt16},
    {"VI_ATTR_MANF_ID", VI_ATTR_MANF_ID, qv::carriol::kAttrTypeUInt16},
    {"VI_ATTR_MODEL_CODE", VI_ATTR_MODEL_CODE, qv::carriol::kAttrTypeUInt16},
    {"VI_ATTR_MANF_NAME", VI_ATTR_MANF_NAME, qv::carriol::kAttrTypeString},
    {"VI_ATTR_MODEL_NAME", VI_ATTR_MODEL_NAME, qv::carriol::kAttrTypeString},
    {"VI_ATTR_USB_SERIAL_NUM", VI_ATTR_USB_SERIAL_NUM, qv::carriol::kAttrTypeString},
    {"VI_ATTR_USB_INTFC_NUM", VI_ATTR_USB_INTFC_NUM, qv::carriol::kAttrTypeInt16},
    {"VI_ATTR_4882_COMPLIANT", VI_ATTR_4882_COMPLIANT, qv::carriol::kAttrTypeUInt16},
    {"VI_ATTR_USB_LOCATION_ID", kAttrUsbLocationId, qv::carriol::kAttrTypeUInt32},
};
// RAW: the same without VI_ATTR_4882_COMPLIANT.
constexpr tAttrRow kRawAttrs[] = {
    kInstrAttrs[0], kInstrAttrs[1], kInstrAttrs[2], kInstrAttrs[3], kInstrAttrs[4],  kInstrAttrs[5],
    kInstrAttrs[6], kInstrAttrs[7], kInstrAttrs[8], kInstrAttrs[9], kInstrAttrs[11],
};

// USB-CONFIG settings (UsbCarriol.cpp) and the interrupt-event table (UsbSesn.cpp).
extern ViUInt16 s_defaultEndInMode;
extern ViUInt16 s_pollInterruptOnReadSTB;
extern visaVtbl* s_intrEventVtbl;

const ViEventType kEvents[] = {VI_EVENT_IO_COMPLETION, VI_EVENT_USB_INTR, VI_EVENT_SERVICE_REQ};

template <class T>
void put(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// What every USB session has: the connection, the common attributes and
// the reconnection rule around device operations.
class CUsbCommonSesn : public CCarriolResourceSesn {
public:
    CUsbCommonSesn(ViSession vi, bool instr) : CCarriolResourceSesn(vi), m_instr(instr) {}
    ~CUsbCommonSesn() override {
        if (m_closed == 0) {
            m_destroying = 1;
            viClose();
        }
    }

    ViUInt16 maxIntrSize() const { return m_maxIntrSize; }

    // Joins or creates the connection and fills the open's session info.
    ViStatus connect(const tParseArgs& key, tSessionInfo& info, visaVtbl* table) {
        bool created = false;
        m_conn = CUsbConnection::AddSession(key, m_vi, &created);
        if (!m_conn) return VI_ERROR_ALLOC;
        if (created) {
            const ViStatus st = m_conn->FirstConnect();
            if (st < VI_SUCCESS) return st;
        }
        // The interrupt events carry data that the event table answers.
        ViStatus st = visaSupportEvents(m_vi, static_cast<ViUInt16>(std::size(kEvents)) - (m_instr ? 0 : 1),
                                        kEvents, s_intrEventVtbl);
        if (st < VI_SUCCESS) return st;
        SetDefaultBulkPipes(!m_instr);
        SetDefaultIntrInPipe();
        const tDeviceInfo& d = m_conn->info();
        info = {table, {}, (static_cast<ViUInt32>(d.product) << 16) | d.vendor,
                (static_cast<ViUInt32>(key.interfaceNum) << 16) | d.location};
        return VI_SUCCESS;
    }

    // The session's share of its interrupt object and its connection go;
    // the last user of either stops it.
    ViStatus viClose() override {
        stopAsync();
        ViStatus result = VI_SUCCESS;
        if (m_conn) {
            qv::carriol::tCarriolSemLock sem;
            ViStatus rst = VI_SUCCESS;
            if (m_intr) {
                disableIntrEvents();
                rst = m_conn->ReleaseUsbIntr(m_intr);
                m_intr = nullptr;
            }
            result = CUsbConnection::RemoveSession(m_conn, m_vi);
            if (result >= VI_SUCCESS) result = rst < VI_SUCCESS ? rst : VI_SUCCESS;
            m_conn.reset();
        }
        unbind();
        return finishClose(result);
    }

    ViStatus viAttrMatchCallback(const char* name, ViUInt16* found, ViUInt16* type, ViAttr* id, void*) override {
        if (m_instr) return matchAttrRow(kInstrAttrs, name, found, type, id);
        return matchAttrRow(kRawAttrs, name, found, type, id);
    }

    // Attributes answer from the cache while the device is away; one that
    // needs the device (and the alternate setting always) goes through the
    // reconnection rule.
    ViStatus viGetAttribute(ViAttr attr, void* value) override {
        if (value == nullptr) return VI_ERROR_USER_BUF;
        return withAttrRule(attr, [&] { return getAttribute(attr, value); });
    }
    ViStatus viSetAttribute(ViAttr attr, ViAttrState value) override {
        return withAttrRule(attr, [&] { return setAttribute(attr, value); });
    }

protected:
    template <class Op>
    ViStatus withAttrRule(ViAttr attr, Op&& op) {
        if (attr != VI_ATTR_USB_ALT_SETTING) {
            const ViStatus st = op();
            if (st != VI_ERROR_CONN_LOST) return st;
            m_conn->ReportConnectionLost();
        }
        return m_conn->WithDevice(op);
    }

    ViStatus getAttribute(ViAttr attr, void* value) {
        const ViStatus st = classAttribute(attr, value);
        if (st != VI_ERROR_NSUP_ATTR) return st;
        const tDeviceInfo& d = m_conn->info();
        tInterfaceDesc& desc = m_conn->desc();
        switch (attr) {
            case VI_ATTR_RSRC_NAME:
                copyText(value, FoundName(d.vendor, d.product, d.serial, m_conn->key().interfaceNum, desc.numInterfaces,
                                          m_instr));
                return VI_SUCCESS;
            case VI_ATTR_RSRC_CLASS: copyText(value, m_instr ? "INSTR" : "RAW"); return VI_SUCCESS;
            case VI_ATTR_SEND_END_EN: put<ViBoolean>(value, m_sendEnd); return VI_SUCCESS;
            case VI_ATTR_TERMCHAR: put<ViUInt8>(value, m_termChar); return VI_SUCCESS;
            case VI_ATTR_TMO_VALUE: put<ViUInt32>(value, m_timeout); return VI_SUCCESS;
            case VI_ATTR_SUPPRESS_END_EN: put<ViBoolean>(value, m_suppressEnd); return VI_SUCCESS;
            case VI_ATTR_TERMCHAR_EN: put<ViBoolean>(value, m_termCharEn); return VI_SUCCESS;
            case VI_ATTR_MANF_ID: put<ViUInt16>(value, d.vendor); return VI_SUCCESS;
            case VI_ATTR_MODEL_CODE: put<ViUInt16>(value, d.product); return VI_SUCCESS;
            case VI_ATTR_RSRC_IMPL_VERSION:
                put<ViVersion>(value, kUsbImplVersion);
                return VI_SUCCESS;
            case VI_ATTR_INTF_INST_NAME:
                copyText(value, "USB0");
                return VI_SUCCESS;
            case VI_ATTR_USB_SERIAL_NUM: {
                // The device's own string, ':' included; the fallback only without one.
                std::string text;
                if (DevGetString(m_conn->handle(), tDeviceString::kSerial, d.langId, text) < VI_SUCCESS)
                    text = "QV-VISA-" + std::to_string(d.location);
                copyText(value, text);
                return VI_SUCCESS;
            }
            case VI_ATTR_MANF_NAME:
            case VI_ATTR_MODEL_NAME: {
                std::string text;
                const auto which = attr == VI_ATTR_MANF_NAME ? tDeviceString::kManufacturer : tDeviceString::kProduct;
                if (DevGetString(m_conn->handle(), which, d.langId, text) < VI_SUCCESS) text = "Unknown";
                copyText(value, text);
                return VI_SUCCESS;
            }
            case VI_ATTR_USB_BULK_OUT_STATUS:
            case VI_ATTR_USB_BULK_IN_STATUS:
            case VI_ATTR_USB_INTR_IN_STATUS: {
                put<ViInt16>(value, VI_USB_PIPE_STATE_UNKNOWN);
                const ViInt16 ep = statusPipe(attr);
                if (ep < 0) return VI_WARN_NULL_OBJECT;
                ViUInt16 word = 0;
                const ViStatus pst = DevGetPipeStatus(m_conn->handle(), static_cast<ViUInt8>(ep), &word, kPipeStatusTmo);
                if (pst < VI_SUCCESS) return pst;
                put<ViInt16>(value, (word & 1) ? VI_USB_PIPE_STALLED : VI_USB_PIPE_READY);
                return VI_SUCCESS;
            }
            case VI_ATTR_USB_INTFC_NUM: put<ViInt16>(value, m_conn->key().interfaceNum); return VI_SUCCESS;
            case VI_ATTR_USB_BULK_OUT_PIPE: put<ViInt16>(value, m_bulkOutPipe); return VI_SUCCESS;
            case VI_ATTR_USB_BULK_IN_PIPE: put<ViInt16>(value, m_bulkInPipe); return VI_SUCCESS;
            case VI_ATTR_USB_INTR_IN_PIPE: put<ViInt16>(value, m_intrInPipe); return VI_SUCCESS;
            case VI_ATTR_USB_CLASS: put<ViInt16>(value, desc.cls); return VI_SUCCESS;
            case VI_ATTR_USB_SUBCLASS: put<ViInt16>(value, desc.subclass); return VI_SUCCESS;
            case VI_ATTR_USB_PROTOCOL: put<ViInt16>(value, desc.protocol); return VI_SUCCESS;
            case VI_ATTR_USB_ALT_SETTING: put<ViInt16>(value, desc.alternate); return VI_SUCCESS;
            case VI_ATTR_USB_NUM_INTFCS: put<ViInt16>(value, desc.numInterfaces); return VI_SUCCESS;
            case VI_ATTR_USB_NUM_PIPES: put<ViInt16>(value, static_cast<ViInt16>(desc.endpoints.size())); return VI_SUCCESS;
            case VI_ATTR_USB_MAX_INTR_SIZE: put<ViUInt16>(value, m_maxIntrSize); return VI_SUCCESS;
            case VI_ATTR_USB_CTRL_PIPE: put<ViInt16>(value, m_ctrlPipe); return VI_SUCCESS;
            case kAttrUsbLocationId:
                put<ViUInt32>(value, d.location);
                return VI_SUCCESS;
            default: return commonAttribute(attr, value);
        }
    }

    ViStatus setAttribute(ViAttr attr, ViAttrState value) {
        const ViStatus st = setClassAttribute(attr, value);
        if (st != VI_ERROR_NSUP_ATTR) return st;
        switch (attr) {
            case VI_ATTR_SEND_END_EN: m_sendEnd = value != 0; return VI_SUCCESS;
            case VI_ATTR_SUPPRESS_END_EN: m_suppressEnd = value != 0; return VI_SUCCESS;
            case VI_ATTR_TERMCHAR_EN: m_termCharEn = value != 0; return VI_SUCCESS;
            case VI_ATTR_TERMCHAR: m_termChar = static_cast<ViUInt8>(value & 0xFF); return VI_SUCCESS;
            case VI_ATTR_TMO_VALUE:
                if (value != VI_TMO_INFINITE && (value & 0x80000000u)) return VI_ERROR_NSUP_ATTR_STATE;
                if (value > 0xFFFFFFFFull) return VI_ERROR_NSUP_ATTR_STATE;
                m_timeout = value == VI_TMO_INFINITE ? VI_TMO_INFINITE : std::max<ViUInt32>(50, static_cast<ViUInt32>(value));
                return VI_SUCCESS;
            case VI_ATTR_USB_MAX_INTR_SIZE: {
                ViUInt16 entered = 0;
                ViStatus st = visaEnterLockOper(m_vi, &entered);
                if (st < VI_SUCCESS) return st;
                {
                    qv::carriol::tCarriolSemLock sem;
                    // The poller's buffer cannot grow under enabled events.
                    if (m_intr) st = m_intr->SetMaxIntrUserSize(static_cast<ViUInt32>(value & 0xFFFF));
                    if (st >= VI_SUCCESS) m_maxIntrSize = static_cast<ViUInt16>(value & 0xFFFF);
                }
                visaExitLockOper(m_vi, entered);
                return st < VI_SUCCESS ? st : VI_SUCCESS;
            }
            case VI_ATTR_USB_BULK_OUT_STATUS:
            case VI_ATTR_USB_BULK_IN_STATUS:
            case VI_ATTR_USB_INTR_IN_STATUS: {
                // Only READY can be asked for: it clears the endpoint's halt.
                const ViInt16 ep = statusPipe(attr);
                if (ep < 0) return VI_ERROR_INV_SETUP;
                if (value != VI_USB_PIPE_READY) return VI_ERROR_NSUP_ATTR_STATE;
                ViUInt16 entered = 0;
                ViStatus lst = visaEnterLockOper(m_vi, &entered);
                if (lst < VI_SUCCESS) return lst;
                lst = DevResetPipe(m_conn->handle(), static_cast<ViUInt8>(ep));
                visaExitLockOper(m_vi, entered);
                return lst;
            }
            default:
                if (isCommonAttribute(attr)) return VI_ERROR_ATTR_READONLY;
                switch (attr) {
                    case VI_ATTR_RSRC_NAME: case VI_ATTR_RSRC_CLASS: case VI_ATTR_MANF_ID: case VI_ATTR_MODEL_CODE:
                    case VI_ATTR_MANF_NAME:
                    case VI_ATTR_MODEL_NAME:
                    case VI_ATTR_INTF_INST_NAME:
                    case VI_ATTR_USB_SERIAL_NUM: case VI_ATTR_USB_INTFC_NUM: case VI_ATTR_USB_CLASS:
                    case VI_ATTR_USB_SUBCLASS: case VI_ATTR_USB_PROTOCOL: case VI_ATTR_USB_NUM_INTFCS:
                    case VI_ATTR_USB_NUM_PIPES:
                        return VI_ERROR_ATTR_READONLY;
                    default: return VI_ERROR_NSUP_ATTR;
                }
        }
    }

public:
    ViStatus viUsbControlOut(ViInt16 type, ViInt16 request, ViUInt16 value, ViUInt16 index, ViUInt16 length,
                             ViConstBuf buf) override {
        if (const ViStatus st = checkControlArgs(type, request, false); st < VI_SUCCESS) return st;
        if (length != 0 && buf == nullptr) return VI_ERROR_USER_BUF;
        return m_conn->WithDevice([&] {
            return control(static_cast<ViUInt8>(type), static_cast<ViUInt8>(request), value, index, length,
                           const_cast<ViPBuf>(buf), nullptr);
        });
    }

    ViStatus viUsbControlIn(ViInt16 type, ViInt16 request, ViUInt16 value, ViUInt16 index, ViUInt16 length,
                            ViPBuf buf, ViPUInt16 got) override {
        if (got) *got = 0;
        if (const ViStatus st = checkControlArgs(type, request, true); st < VI_SUCCESS) return st;
        if (length != 0 && buf == nullptr) return VI_ERROR_USER_BUF;
        ViUInt32 n = 0;
        const ViStatus st = m_conn->WithDevice([&] {
            return control(static_cast<ViUInt8>(type), static_cast<ViUInt8>(request), value, index, length, buf, &n);
        });
        if (got) *got = static_cast<ViUInt16>(n);
        return st;
    }

protected:
    // The setup packet carries bmRequestType and bRequest as bytes: a value
    // that does not fit is refused, not cut; bit 7 of bmRequestType must name
    // the transfer's direction.
    static ViStatus checkControlArgs(ViInt16 type, ViInt16 request, bool in) {
        if (type < 0 || type > 0xFF || request < 0 || request > 0xFF) return VI_ERROR_INV_PARAMETER;
        if (((type & 0x80) != 0) != in) return VI_ERROR_INV_MASK;
        return VI_SUCCESS;
    }

    virtual ViStatus classAttribute(ViAttr, void*) { return VI_ERROR_NSUP_ATTR; }
    virtual ViStatus setClassAttribute(ViAttr, ViAttrState) { return VI_ERROR_NSUP_ATTR; }
    virtual ViStatus control(ViUInt8 type, ViUInt8 request, ViUInt16 value, ViUInt16 index, ViUInt16 length,
                             ViPBuf buf, ViUInt32* done) {
        return DevControl(m_conn->handle(), static_cast<ViUInt8>(m_ctrlPipe), type, request, value, index, length, buf, done, m_timeout);
    }
    virtual void stopAsync() {}

    ViInt16 pipeAttr(bool in, ViUInt8 type) const {
        for (const tEndpoint& e : m_conn->desc().endpoints)
            if (e.type == type && ((e.address & 0x80) != 0) == in) return e.address;
        return -1;
    }

    // The pipe a status attribute is about; -1 when the session has none.
    ViInt16 statusPipe(ViAttr attr) const {
        switch (attr) {
            case VI_ATTR_USB_BULK_OUT_STATUS: return m_bulkOutPipe;
            case VI_ATTR_USB_BULK_IN_STATUS: return m_bulkInPipe;
            default: return m_intrInPipe;
        }
    }

    // The endpoint `ep` of the current setting when it has the type (and,
    // unless `anyDirection`, the direction); else null.
    const tEndpoint* endpointOf(ViInt16 ep, ViUInt8 type, bool in, bool anyDirection = false) const {
        for (const tEndpoint& e : m_conn->desc().endpoints)
            if (e.address == ep && e.type == type && (anyDirection || ((e.address & 0x80) != 0) == in)) return &e;
        return nullptr;
    }

    // The control and bulk pipes of the current setting: a choice the
    // setting still has stays, else the first endpoint of the kind; with
    // `allowIntrOut` an interrupt OUT endpoint serves when there is no
    // Bulk-OUT one.
    void SetDefaultBulkPipes(bool allowIntrOut) {
        if (m_ctrlPipe != 0 && !endpointOf(m_ctrlPipe, kUSBControl, false, true)) m_ctrlPipe = 0;
        if (!endpointOf(m_bulkOutPipe, kUSBBulk, false)) m_bulkOutPipe = -1;
        if (!endpointOf(m_bulkInPipe, kUSBBulk, true)) m_bulkInPipe = -1;
        if (m_bulkOutPipe < 0) m_bulkOutPipe = pipeAttr(false, kUSBBulk);
        if (m_bulkInPipe < 0) m_bulkInPipe = pipeAttr(true, kUSBBulk);
        if (m_bulkOutPipe < 0 && allowIntrOut) m_bulkOutPipe = pipeAttr(false, kUSBInterrupt);
    }

    // The Interrupt-IN pipe of the current setting (the choice kept while
    // the setting has it) and the poller that already serves it, if any.
    // One byte of interrupt data without the pipe, else a whole packet of
    // it: a kept pipe too, as one byte would cut every event short.
    void SetDefaultIntrInPipe() {
        m_maxIntrSize = 1;
        if (!endpointOf(m_intrInPipe, kUSBInterrupt, true)) m_intrInPipe = pipeAttr(true, kUSBInterrupt);
        if (const tEndpoint* e = endpointOf(m_intrInPipe, kUSBInterrupt, true)) m_maxIntrSize = e->maxPacket;
        attachIntr();
    }

    ViUInt8 intrEp() const { return static_cast<ViUInt8>(std::max<ViInt16>(m_intrInPipe, 0)); }

    ViUInt16 intrPacketSize() const {
        for (const tEndpoint& e : m_conn->desc().endpoints)
            if (e.address == m_intrInPipe) return e.maxPacket;
        return 0;
    }

    // Joins a poller that already serves the selected Interrupt-IN pipe
    // (none is created here). Under the carriol semaphore.
    void attachIntr() {
        if (m_intr || m_intrInPipe < 0) return;
        m_conn->GetUsbIntr(intrEp(), intrPacketSize(), m_maxIntrSize, &m_intr, false, false);
    }

    // The interrupt object of the selected pipe, created when missing.
    // Under the carriol semaphore.
    ViStatus obtainIntr(bool startNow) {
        if (m_intr) return VI_SUCCESS;
        return m_conn->GetUsbIntr(intrEp(), intrPacketSize(), m_maxIntrSize, &m_intr, true, startNow);
    }

    // Takes back the enables this session still has on its interrupt object.
    virtual void disableIntrEvents() {}

    const bool m_instr;
    std::shared_ptr<CUsbConnection> m_conn;
    ViUInt32 m_timeout = 2000;
    ViBoolean m_termCharEn = VI_FALSE;
    ViUInt8 m_termChar = '\n';
    ViBoolean m_sendEnd = VI_TRUE;
    ViBoolean m_suppressEnd = VI_FALSE;
    ViUInt16 m_maxIntrSize = 64;
    CUsbIntr* m_intr = nullptr;  // the poller this session uses (the connection owns it)
    // Selected endpoint addresses; -1 for none (control: 0, the default pipe).
    ViInt16 m_bulkOutPipe = -1;
    ViInt16 m_bulkInPipe = -1;
    ViInt16 m_intrInPipe = -1;
    ViInt16 m_ctrlPipe = 0;
};

// The session classes: their tables and the open step of each.
ViStatus RegisterInstrSesn();
ViStatus OpenInstrSesn(ViSession vi, const tParseArgs& args);
ViStatus RegisterRawSesn();
ViStatus OpenRawSesn(ViSession vi, const tParseArgs& args);
// The table of USB interrupt events (VI_EVENT_USB_INTR's data).
ViStatus registerIntrEventTable();

}  // namespace usblink
