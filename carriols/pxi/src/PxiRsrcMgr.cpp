// The PXI carriol: process set-up (semaphore, tables, plug-ins), the
// resource manager (find, parse, open) and what both session kinds share.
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

namespace nQVAPAL000 {
extern const char kComponentName[] = "QvViPxi";
}

namespace qvvisa::pxi {
namespace {

using qv::carriol::tCarriolSemLock;
using qvvisa::services::tPxiParser;

constexpr const char* kSemaphoreName = "PXIinstr C++ Carriol Semaphore";

}  // namespace

// ---------------------------------------------------------------- common base

void CPciCommonSesn::FormatRsrcString(char* name, char* rsrcClass, ViUInt16 multiFunction, ViUInt16 intf,
                                      ViUInt16 bus, ViUInt16 device, ViUInt16 function) {
    static std::once_flag once;
    static ViInt16 format = 1;
    std::call_once(once, [] {
        char ini[1024] = {};
        if (visaConfigIniPath(ini) >= VI_SUCCESS)
            visaGetIniShort(ini, "PXI-CONFIG", "ResourceStringFormat", 1, &format);
    });
    const bool force = multiFunction == 1;
    if (format == 2) tPxiParser::toStringInstrDashDot(intf, bus, device, function, force, rsrcClass, name);
    else tPxiParser::toStringInstrLegacy(bus, device, function, force, rsrcClass, name);
}

ViUInt16 CPciCommonSesn::recordIntfNum() const {
    const visaSessionPublic* rec = visaGetSesnImpl(session());
    return rec != nullptr ? rec->intfNum : 0;
}

ViStatus CPciCommonSesn::viMoveEx(ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace,
                                ViBusAddress64 destOffset, ViUInt16 destWidth, ViBusSize count) {
    const auto validWidth = [](ViUInt16 w) { return w == 1 || w == 2 || w == 4 || w == 8; };
    if (!validWidth(srcWidth) || !validWidth(destWidth)) return VI_ERROR_INV_WIDTH;
    if (srcWidth != destWidth) return VI_ERROR_NSUP_VAR_WIDTH;
    if ((srcSpace == VI_LOCAL_SPACE) == (destSpace == VI_LOCAL_SPACE)) return VI_ERROR_INV_PARAMETER;
    if (destSpace == VI_LOCAL_SPACE)
        return moveIn(srcSpace, srcOffset, count, reinterpret_cast<void*>(static_cast<uintptr_t>(destOffset)), srcWidth);
    return moveOut(destSpace, destOffset, count, reinterpret_cast<const void*>(static_cast<uintptr_t>(srcOffset)),
                   srcWidth);
}

void DerefPeek(ViAddr address, void* value, unsigned width) {
    switch (width) {
        case 1: { const uint8_t v = *static_cast<volatile uint8_t*>(address); std::memcpy(value, &v, 1); break; }
        case 2: { const uint16_t v = *static_cast<volatile uint16_t*>(address); std::memcpy(value, &v, 2); break; }
        case 4: { const uint32_t v = *static_cast<volatile uint32_t*>(address); std::memcpy(value, &v, 4); break; }
        default: { const uint64_t v = *static_cast<volatile uint64_t*>(address); std::memcpy(value, &v, 8); break; }
    }
}

void DerefPoke(ViAddr address, const void* value, unsigned width) {
    switch (width) {
        case 1: *static_cast<volatile uint8_t*>(address) = *static_cast<const uint8_t*>(value); break;
        case 2: *static_cast<volatile uint16_t*>(address) = *static_cast<const uint16_t*>(value); break;
        case 4: *static_cast<volatile uint32_t*>(address) = *static_cast<const uint32_t*>(value); break;
        default: *static_cast<volatile uint64_t*>(address) = *static_cast<const uint64_t*>(value); break;
    }
}

ViStatus CPciCommonSesn::windowAttribute(ViAttr attr, void* value) const {
    switch (attr) {
        case VI_ATTR_WIN_BASE_ADDR_32:
        case VI_ATTR_WIN_SIZE_32: {
            const uint64_t v = attr == VI_ATTR_WIN_BASE_ADDR_32 ? m_winBase : m_winSize;
            *static_cast<ViUInt32*>(value) = static_cast<ViUInt32>(v);
            return v > 0xFFFFFFFFu ? VI_ERROR_NSUP_ATTR_STATE : VI_SUCCESS;
        }
        case VI_ATTR_WIN_BASE_ADDR_64: *static_cast<ViUInt64*>(value) = m_winBase; return VI_SUCCESS;
        case VI_ATTR_WIN_SIZE_64: *static_cast<ViUInt64*>(value) = m_winSize; return VI_SUCCESS;
        case VI_ATTR_WIN_ACCESS: *static_cast<ViUInt16*>(value) = m_winAccess; return VI_SUCCESS;
        default: return VI_ERROR_NSUP_ATTR;
    }
}

// ---------------------------------------------------------------- resource manager

class CResourceManager : public qv::carriol::CCarriolRsrcMgr {
public:
    static visaVtbl* sm_vtbl;
    static ViStatus RegisterClass();

    ViStatus viFindRsrc(ViSession rm, ViConstString expr, ViPFindList findList, ViPUInt32, ViChar*) override {
        if (findList == nullptr || expr == nullptr) return VI_ERROR_USER_BUF;
        std::vector<std::string> names;
        const ViStatus built = candidates(rm, expr, names);
        if (built < VI_SUCCESS) return built;
        return ReportMatches(rm, expr, *findList, names, built);
    }

    ViStatus viParseRsrcEx(ViSession, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum, ViChar* rsrcClass,
                           ViChar* expandedName, ViChar* alias) override {
        tPxiParseResult r;
        const ViStatus st = parse(name, intfType, intfNum, r, rsrcClass, expandedName);
        if (st >= VI_SUCCESS && alias != nullptr) alias[0] = '\0';
        return st;
    }

    ViStatus viOpen(ViSession, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi) override {
        if (vi == nullptr) return VI_ERROR_USER_BUF;
        tPxiParseResult r;
        parse(name, nullptr, nullptr, r, nullptr, nullptr);
        tCarriolSemLock sem;
        ViStatus st;
        if (r.isInstr()) st = open(std::make_unique<CPciInstrSesn>(*vi), r, mode, timeout);
        else if (r.rsrcClass == qvvisa::services::kMemacc) st = open(std::make_unique<CPciMemaccSesn>(*vi), r, mode, timeout);
        else return VI_ERROR_SYSTEM_ERROR;
        if (st == VI_SUCCESS && (mode & VI_LOAD_CONFIG) != 0) return VI_WARN_CONFIG_NLOADED;
        return st;
    }

private:
    template <class Sesn>
    static ViStatus open(std::unique_ptr<Sesn> sesn, const tPxiParseResult& r, ViAccessMode mode, ViUInt32 timeout) {
        return qv::carriol::Barrier([&]() -> ViStatus {
            const ViStatus st = sesn->viOpen(r, mode, timeout);
            if (st >= VI_SUCCESS) sesn.release();  // bound to its record now
            return st;
        });
    }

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
        if (!r.isInstr()) return VI_ERROR_RSRC_NFOUND;
        if (cls != nullptr || expanded != nullptr)
            CPciCommonSesn::FormatRsrcString(expanded, cls, 1, r.board, r.bus, r.device, r.function);
        if (intfNum) *intfNum = r.bus;
        return VI_SUCCESS;
    }

    // Quick refusal of expressions that cannot name a PXI resource.
    static bool cannotBePxi(const char* expr) {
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
        if (visaIsRsrcExprRemote(expr, nullptr, nullptr) != 0) return VI_ERROR_RSRC_NFOUND;
        if (cannotBePxi(expr)) return VI_ERROR_RSRC_NFOUND;
        tCarriolSemLock sem;
        ViUInt16 mode = 0;
        const bool all = viGetAttribute(rm, kAttrFindRsrcMode, &mode) < VI_SUCCESS || (mode & kFindAllDevices) != 0;
        if (all) names.emplace_back("PXI0::MEMACC");
        std::vector<tDeviceInformation> devices;
        const ViStatus st = CPluginManager::GetInstance().GetDeviceIDs(devices, all ? 1 : 0);
        if (st < VI_SUCCESS) return st;
        for (const tDeviceInformation& d : devices) {
            char name[256];
            CPciCommonSesn::FormatRsrcString(name, nullptr, d.multiFunction, d.id.intf, d.id.bus, d.id.device,
                                             d.id.function);
            names.emplace_back(name);
        }
        return names.empty() ? VI_ERROR_RSRC_NFOUND : st;
    }
};

visaVtbl* CResourceManager::sm_vtbl = nullptr;
namespace {
constinit CResourceManager s_rsrcMgr;
}

ViStatus CResourceManager::RegisterClass() {
    using R = CResourceManager;
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_OPER(R, FindRsrc),
        QV_CARRIOL_OPER(R, ParseRsrcEx),
        QV_CARRIOL_OPER(R, Open),
    };
    return Register(&s_rsrcMgr, "PXI Carriol C++ CResourceManager Vector Table", rows, std::size(rows), &sm_vtbl);
}

// ---------------------------------------------------------------- process

namespace {

ViStatus InitializeProcess(visaLibHandle) {
    ViStatus st = qv::carriol::AllocCarriolSemaphore(kSemaphoreName);
    if (st >= VI_SUCCESS) st = CPciInstrSesn::RegisterEventClass();
    if (st >= VI_SUCCESS) st = CPciInstrSesn::RegisterClass();
    if (st >= VI_SUCCESS) st = CPciMemaccSesn::RegisterClass();
    if (st >= VI_SUCCESS) st = CResourceManager::RegisterClass();
    if (st < VI_SUCCESS) return st;
    CPluginManager::GetInstance();
    return VI_SUCCESS;
}

void FinalizeProcess() { CPluginManager::GetManager().CleanupPlugins(); }

}  // namespace
}  // namespace qvvisa::pxi

QV_CARRIOL_IMAGE(&qvvisa::pxi::InitializeProcess, &qvvisa::pxi::FinalizeProcess)
