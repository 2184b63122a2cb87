// The PXI resource manager: find, parse, open.
#include "PxiRsrcMgr.h"

#include "PxiSesn.h"

#include <qv/carriols/framework/CarriolImage.h>
#include <qv/carriols/framework/RsrcMgr.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace qvvisa::pxi {
namespace {

using qv::carriol::tCarriolSemLock;
using qvvisa::services::tPxiParser;

}  // namespace

// Routes the FindRsrc, ParseRsrcEx and Open operations for PXI names to the parser, the plug-in
// manager and the two session kinds.
class CResourceManager : public qv::carriol::CCarriolRsrcMgr {
public:
    static visaVtbl* sm_vtbl;
    static ViStatus RegisterClass();

    ViStatus viFindRsrc(ViSession rm, ViConstString expr, ViPFindList findList, ViPUInt32, ViChar*) override {
        // Both pointers are dereferenced later, so a null one is refused before any work.
        if (findList == nullptr || expr == nullptr) return VI_ERROR_USER_BUF;
        std::vector<std::string> names;
        const ViStatus built = candidates(rm, expr, names);
        if (built < VI_SUCCESS) return built;
        // Receives the candidate names and the status candidates returned.
        return ReportMatches(rm, expr, *findList, names, built);
    }

    ViStatus viParseRsrcEx(ViSession, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum, ViChar* rsrcClass,
                           ViChar* expandedName, ViChar* alias) override {
        tPxiParseResult r;
        const ViStatus st = parse(name, intfType, intfNum, r, rsrcClass, expandedName);
        // Names handled here carry no alias, so a successful parse clears the alias.
        if (st >= VI_SUCCESS && alias != nullptr) alias[0] = '\0';
        return st;
    }

    ViStatus viOpen(ViSession, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi) override {
        if (vi == nullptr) return VI_ERROR_USER_BUF;
        tPxiParseResult r;
        parse(name, nullptr, nullptr, r, nullptr, nullptr);
        // Held for the whole open.
        tCarriolSemLock sem;
        ViStatus st;
        // The INSTR forms open CPciInstrSesn and MEMACC opens CPciMemaccSesn; any other parsed
        // class ends with VI_ERROR_SYSTEM_ERROR.
        if (r.isInstr()) st = open(std::make_unique<CPciInstrSesn>(*vi), r, mode, timeout);
        else if (r.rsrcClass == qvvisa::services::kMemacc) st = open(std::make_unique<CPciMemaccSesn>(*vi), r, mode, timeout);
        else return VI_ERROR_SYSTEM_ERROR;
        // Only an exact VI_SUCCESS turns into the warning; any other status is returned as it is.
        if (st == VI_SUCCESS && (mode & VI_LOAD_CONFIG) != 0) return VI_WARN_CONFIG_NLOADED;
        return st;
    }

private:
    template <class Sesn>
    static ViStatus open(std::unique_ptr<Sesn> sesn, const tPxiParseResult& r, ViAccessMode mode, ViUInt32 timeout) {
        return qv::carriol::Barrier([&]() -> ViStatus {
            const ViStatus st = sesn->viOpen(r, mode, timeout);
            // On failure the session stays owned by sesn and is destroyed when open returns.
            if (st >= VI_SUCCESS) sesn.release();  // bound to its record now
            return st;
        });
    }

    // intfType and intfNum are written as soon as the parser recognised a PXI interface, even if
    // the parse then failed. A successful INSTR parse overwrites intfNum with the bus, while
    // MEMACC leaves it as the board.
    static ViStatus parse(const char* name, ViPUInt16 intfType, ViPUInt16 intfNum, tPxiParseResult& r, char* cls,
                          char* expanded) {
        const ViStatus st = tPxiParser::tryParse(name, name != nullptr ? std::strlen(name) : 0, r);
        if (r.intfType == VI_INTF_PXI) {
            if (intfType) *intfType = VI_INTF_PXI;
            if (intfNum) *intfNum = r.board;
        }
        if (st < VI_SUCCESS) return st;
        if (r.rsrcClass == qvvisa::services::kMemacc) {
            tPxiParser::toStringMemacc(r.board, cls, expanded);
            return VI_SUCCESS;
        }
        // The chassis/slot, slot-path and backplane classes are not found here.
        if (!r.isInstr()) return VI_ERROR_RSRC_NFOUND;
        if (cls != nullptr || expanded != nullptr)
            CPciCommonSesn::FormatRsrcString(expanded, cls, 1, r.board, r.bus, r.device, r.function);
        if (intfNum) *intfNum = r.bus;
        return VI_SUCCESS;
    }

    // Quick refusal of expressions that cannot name a PXI resource.
    static bool cannotBePxi(const char* expr) {
        // After an optional '/' and '(', anything that is not a letter, or is P or p, may be PXI.
        // Otherwise the expression is refused unless a '|' comes before any '{'. For example,
        // "ASRL?*" is refused, "GPIB?*|PXI?*" is kept, and "USB{a|b}" is refused.
        const char* p = expr;
        if (*p == '/') ++p;
        if (*p == '(') ++p;
        if (!std::isalpha(static_cast<unsigned char>(*p)) || std::toupper(static_cast<unsigned char>(*p)) == 'P')
            return false;
        const char* bar = std::strchr(expr, '|');
        const char* brace = std::strchr(expr, '{');
        return bar == nullptr || (brace != nullptr && bar > brace);
    }

    static ViStatus candidates(ViSession rm, const char* expr, std::vector<std::string>& names) {
        // Remote expressions are never served by this carriol.
        if (visaIsRsrcExprRemote(expr, nullptr, nullptr) != 0) return VI_ERROR_RSRC_NFOUND;
        if (cannotBePxi(expr)) return VI_ERROR_RSRC_NFOUND;
        tCarriolSemLock sem;
        ViUInt16 mode = 0;
        // A failed attribute read counts as all-devices mode, which adds the MEMACC name and asks
        // for unregistered devices too.
        const bool all = viGetAttribute(rm, kAttrFindRsrcMode, &mode) < VI_SUCCESS || (mode & kFindAllDevices) != 0;
        if (all) names.emplace_back("PXI0::MEMACC");
        std::vector<tDeviceInformation> devices;
        const ViStatus st = CPluginManager::GetInstance().GetDeviceIDs(devices, all ? 1 : 0);
        if (st < VI_SUCCESS) return st;
        for (const tDeviceInformation& d : devices) {
            char name[256];
            // Each name uses the device's own multiFunction flag, so the function is forced only
            // on multi-function devices.
            CPciCommonSesn::FormatRsrcString(name, nullptr, d.multiFunction, d.id.intf, d.id.bus, d.id.device,
                                             d.id.function);
            names.emplace_back(name);
        }
        // Empty is only possible outside all-devices mode, since that mode always adds the MEMACC
        // name.
        return names.empty() ? VI_ERROR_RSRC_NFOUND : st;
    }
};

visaVtbl* CResourceManager::sm_vtbl = nullptr;
namespace {
// constinit makes this a constant initialisation, so the object exists before any dynamic static
// initialiser runs.
constinit CResourceManager s_rsrcMgr;
}

ViStatus CResourceManager::RegisterClass() {
    using R = CResourceManager;
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_OPER(R, FindRsrc),
        QV_CARRIOL_OPER(R, ParseRsrcEx),
        QV_CARRIOL_OPER(R, Open),
    };
    // The three rows are the only operations listed in the table; sm_vtbl is passed to Register to
    // receive the table.
    return Register(&s_rsrcMgr, "PXI Carriol C++ CResourceManager Vector Table", rows, std::size(rows), &sm_vtbl);
}

ViStatus RegisterRsrcMgr() { return CResourceManager::RegisterClass(); }

}  // namespace qvvisa::pxi
