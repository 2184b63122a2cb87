// The USB resource manager: finds the USB devices, parses USB resource
// strings and opens INSTR and RAW sessions.
#include "UsbRsrcMgr.h"

#include "UsbSesn.h"

#include <strings.h>

namespace usblink {
namespace {

// --------------------------------------------------------- resource manager

class CUsbRsrcMgr : public qv::carriol::CCarriolRsrcMgr {
public:
    static visaVtbl* sm_vtbl;
    static ViStatus RegisterClass();

    // Finds USB resources that match expr. Remote expressions are turned away at once, and so are
    // expressions that plainly name another interface. The device names are then gathered under
    // the carriol semaphore. Each name that passes both the name match and any attribute match is
    // added to findList.
    ViStatus viFindRsrc(ViSession rm, ViConstString expr, ViPFindList findList, ViPUInt32, ViChar*) override {
        if (expr == nullptr || findList == nullptr) return VI_ERROR_USER_BUF;
        char host[256] = {};
        const char* rest = nullptr;
        if (visaIsRsrcExprRemote(expr, host, &rest)) return VI_ERROR_RSRC_NFOUND;
        const char* p = expr;
        if (*p == '/') ++p;
        if (*p == '(') ++p;
        const char* bar = std::strchr(p, '|');
        const char* brace = std::strchr(p, '{');
        const bool letter = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z');
        // A leading letter other than U rejects the expression unless a '|' comes before any '{',
        // since an alternation may still reach USB: "ASRL?*" is refused here, while
        // "(ASRL?*|USB?*)" goes on to the full match.
        if (letter && *p != 'U' && *p != 'u' && (bar == nullptr || (brace != nullptr && bar >= brace)))
            return VI_ERROR_RSRC_NFOUND;
        std::vector<std::string> names;
        ViStatus st;
        {
            qv::carriol::tCarriolSemLock sem;
            st = DevFindRsrc(names);
        }
        if (st < VI_SUCCESS) return st;
        // Ends as the last visaRsrcFound status, so a warning from it reaches the caller; it stays
        // VI_SUCCESS when no name matched.
        ViStatus result = VI_SUCCESS;
        for (const std::string& name : names) {
            ViUInt16 hasAttr = 0;
            st = visaMatchRsrcExpr(rm, expr, name.c_str(), &hasAttr);
            if (st >= VI_SUCCESS && hasAttr)
                st = visaMatchAttrExpr(rm, expr, name.c_str(), &qv::carriol::CCarriolSesn::_viAttrMatchCallback, nullptr);
            // A name that fails either match is skipped; any other failure ends the whole find.
            if (st == VI_ERROR_RSRC_NFOUND) continue;
            if (st < VI_SUCCESS) return st;
            st = visaRsrcFound(*findList, name.c_str(), nullptr);
            // A name another carriol (or a twin device) already gave: skip it.
            if (st == VI_ERROR_INV_SETUP) continue;
            if (st < VI_SUCCESS) return st;
            result = st;
        }
        return result;
    }

    // The board number the parser yields becomes the interface number; the interface type is
    // always USB.
    ViStatus viParseRsrc(ViSession, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum) override {
        ViUInt16 board = 0;
        const ViStatus st = ParseUsbRsrc(name, &board, nullptr);
        if (st < VI_SUCCESS) return st;
        if (intfType) *intfType = VI_INTF_USB;
        if (intfNum) *intfNum = board;
        return VI_SUCCESS;
    }

    ViStatus viParseRsrcEx(ViSession, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum, ViChar* rsrcClass,
                           ViChar* expandedName, ViChar* alias) override {
        ViUInt16 board = 0;
        tParseArgs args;
        const ViStatus st = ParseUsbRsrc(name, &board, &args);
        if (st < VI_SUCCESS) return st;
        if (intfType) *intfType = VI_INTF_USB;
        if (intfNum) *intfNum = board;
        if (rsrcClass) CCarriolResourceSesn::copyText(rsrcClass, args.cls == kClassInstr ? "INSTR" : "RAW");
        if (expandedName) CCarriolResourceSesn::copyText(expandedName, ExpandedName(board, args));
        // No alias is given for a USB resource: the caller gets an empty string.
        if (alias) alias[0] = '\0';
        return VI_SUCCESS;
    }

    ViStatus viOpen(ViSession, ViConstRsrc name, ViAccessMode, ViUInt32, ViPSession vi) override {
        if (vi == nullptr) return VI_ERROR_USER_BUF;
        tParseArgs args;
        // Any parse failure is reported as a bad resource name, whatever status the parser gave.
        if (ParseUsbRsrc(name, nullptr, &args) < VI_SUCCESS) return VI_ERROR_INV_RSRC_NAME;
        // The semaphore is held for the whole open of the session, INSTR or RAW by the parsed
        // class.
        qv::carriol::tCarriolSemLock sem;
        if (args.cls == kClassInstr) return OpenInstrSesn(*vi, args);
        return OpenRawSesn(*vi, args);
    }
};
visaVtbl* CUsbRsrcMgr::sm_vtbl = nullptr;
constinit CUsbRsrcMgr s_rsrcMgr;

ViStatus CUsbRsrcMgr::RegisterClass() {
    using R = CUsbRsrcMgr;
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_OPER(R, FindRsrc),
        QV_CARRIOL_OPER(R, ParseRsrcEx),
        QV_CARRIOL_OPER(R, Open),
    };
    // Register builds the table from these rows, binds it to the single s_rsrcMgr instance and
    // stores it in sm_vtbl.
    return Register(&s_rsrcMgr, "QvViUsb C++ Vector Table for RsrcMgr", rows, std::size(rows), &sm_vtbl);
}

}  // namespace

ViStatus RegisterRsrcMgr() { return CUsbRsrcMgr::RegisterClass(); }

}  // namespace usblink
