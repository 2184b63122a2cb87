// The common USB session's part outside its class: the interrupt events'
// table, and the connection's question about the session's interrupt size.
#include "UsbSesn.h"

namespace usblink {

visaVtbl* s_intrEventVtbl = nullptr;

namespace {

// ----------------------------------------------------------- interrupt events

ViStatus intrEventGetAttribute(ViEvent event, ViAttr attr, void* value) {
    // Attributes that every event has are answered first for any event type; the interrupt data
    // and its size are answered only for VI_EVENT_USB_INTR.
    implViEventPublic* e = visaGetEventImpl(event);
    if (e == nullptr || value == nullptr) return VI_ERROR_INV_OBJECT;
    switch (attr) {
        case VI_ATTR_RSRC_IMPL_VERSION:
            put<ViVersion>(value, kUsbImplVersion);
            return VI_SUCCESS;
        case VI_ATTR_RSRC_SPEC_VERSION:
        case VI_ATTR_RSRC_MANF_ID:
        case VI_ATTR_RSRC_MANF_NAME:
            return CCarriolResourceSesn::commonAttribute(attr, value);
        case VI_ATTR_EVENT_TYPE:
            put<ViEventType>(value, e->eventType);
            return VI_SUCCESS;
        case VI_ATTR_STATUS:
            put<ViStatus>(value, e->status);
            return VI_SUCCESS;
        default:
            break;
    }
    if (e->eventType != VI_EVENT_USB_INTR) return VI_ERROR_NSUP_ATTR;
    switch (attr) {
        // The received byte count, cut to 16 bits.
        case VI_ATTR_USB_RECV_INTR_SIZE: put<ViUInt16>(value, static_cast<ViUInt16>(e->count.retCount)); return VI_SUCCESS;
        case VI_ATTR_USB_RECV_INTR_DATA:
            if (e->buffer == nullptr) return VI_ERROR_ALLOC;
            // All retCount bytes are copied, so the caller's buffer must hold the received size;
            // an event that received nothing copies nothing.
            if (e->count.retCount) std::memcpy(value, e->buffer, e->count.retCount);
            return VI_SUCCESS;
        default: return VI_ERROR_NSUP_ATTR;
    }
}

ViStatus intrEventClose(ViEvent event) {
    implViEventPublic* e = visaGetEventImpl(event);
    // The buffer is freed once and then nulled, so a second close frees nothing; close always
    // reports success.
    if (e && e->eventType == VI_EVENT_USB_INTR && e->buffer) {
        visaFree(e->buffer);
        e->buffer = nullptr;
    }
    return VI_SUCCESS;
}

}  // namespace

ViStatus registerIntrEventTable() {
    // connect passes s_intrEventVtbl to visaSupportEvents, so this table is needed before a
    // session opens.
    ViStatus st = visaRegisterTable("Usb C++ UsbIntrEvent Vector Table", 0x500800, 0, &s_intrEventVtbl);
    if (st < VI_SUCCESS) return st;
    // Only viGetAttribute and viClose are registered for these events.
    visaRegisterOper(s_intrEventVtbl, "viGetAttribute", reinterpret_cast<visaProc>(&intrEventGetAttribute));
    visaRegisterOper(s_intrEventVtbl, "viClose", reinterpret_cast<visaProc>(&intrEventClose));
    return VI_SUCCESS;
}

ViUInt16 CUsbConnection::MaxIntrSize(ViSession vi) {
    auto* s = dynamic_cast<CUsbCommonSesn*>(qv::carriol::CCarriolSesn::fromSession(vi));
    // Returns 64, the session's own starting value, when the handle is not a USB session.
    return s ? s->maxIntrSize() : 64;
}

}  // namespace usblink
