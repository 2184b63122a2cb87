/*
 * Routes the static resource-manager entry points to one registered manager object. Register
 * stores the object, call forwards each entry point to a member function on it, and the destructor
 * clears the pointer. ReportMatches filters candidate resource strings against a search expression
 * and hands each match to the library's find list.
 */
#include <qv/carriols/framework/Barrier.h>
#include <qv/carriols/framework/CarriolSesn.h>
#include <qv/carriols/framework/RsrcMgr.h>

#include <atomic>

namespace qv::carriol {

namespace {

// The single manager that every entry point uses.
std::atomic<CCarriolRsrcMgr*> s_instance{nullptr};

template <typename... P, typename... A>
ViStatus call(ViStatus (CCarriolRsrcMgr::*op)(P...), A... args) noexcept {
    CCarriolRsrcMgr* rm = s_instance.load();
    // Before Register, or after the manager is destroyed, every entry point answers
    // VI_ERROR_INV_OBJECT.
    if (rm == nullptr) return VI_ERROR_INV_OBJECT;
    return Barrier([&] { return (rm->*op)(args...); });
}

}  // namespace

CCarriolRsrcMgr::~CCarriolRsrcMgr() {
    // Clears the pointer only if it still names this object, so a manager registered after it
    // stays in place.
    CCarriolRsrcMgr* self = this;
    s_instance.compare_exchange_strong(self, nullptr);
}

// These four are the members that the underscore entry points below reach through call.
ViStatus CCarriolRsrcMgr::viFindRsrc(ViSession, ViConstString, ViPFindList, ViPUInt32, ViChar*) {
    return VI_ERROR_NSUP_OPER;
}
ViStatus CCarriolRsrcMgr::viParseRsrc(ViSession, ViConstRsrc, ViPUInt16, ViPUInt16) {
    return VI_ERROR_NSUP_OPER;
}
ViStatus CCarriolRsrcMgr::viParseRsrcEx(ViSession, ViConstRsrc, ViPUInt16, ViPUInt16, ViChar*, ViChar*, ViChar*) {
    return VI_ERROR_NSUP_OPER;
}
ViStatus CCarriolRsrcMgr::viOpen(ViSession, ViConstRsrc, ViAccessMode, ViUInt32, ViPSession) {
    return VI_ERROR_NSUP_OPER;
}

ViStatus CCarriolRsrcMgr::_viFindRsrc(ViSession rm, ViConstString expr, ViPFindList findList, ViPUInt32 retCnt,
                                      ViChar* desc) {
    return call(&CCarriolRsrcMgr::viFindRsrc, rm, expr, findList, retCnt, desc);
}
ViStatus CCarriolRsrcMgr::_viParseRsrc(ViSession rm, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum) {
    return call(&CCarriolRsrcMgr::viParseRsrc, rm, name, intfType, intfNum);
}
ViStatus CCarriolRsrcMgr::_viParseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum,
                                         ViChar* rsrcClass, ViChar* expandedName, ViChar* alias) {
    return call(&CCarriolRsrcMgr::viParseRsrcEx, rm, name, intfType, intfNum, rsrcClass, expandedName, alias);
}
ViStatus CCarriolRsrcMgr::_viOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi) {
    return call(&CCarriolRsrcMgr::viOpen, rm, name, mode, timeout, vi);
}

ViStatus CCarriolRsrcMgr::Register(CCarriolRsrcMgr* object, const char* tableName, const tOperRow* rows,
                                   std::size_t count, visaVtbl** table) {
    // The instance is stored before the table is registered, and it stays set even when
    // registration fails.
    s_instance = object;
    return RegisterTable(tableName, rows, count, table);
}

CCarriolRsrcMgr* CCarriolRsrcMgr::instance() {
    return s_instance.load();
}

// result starts as none and is replaced by each visaRsrcFound status. Two candidates where the
// first is not found and the second matches therefore return the second's status. When nothing
// matches, none comes back.
ViStatus CCarriolRsrcMgr::ReportMatches(ViSession rm, ViConstString expr, ViFindList findList,
                                        std::span<const std::string> candidates, ViStatus none) {
    ViStatus result = none;
    for (const std::string& candidate : candidates) {
        ViUInt16 hasAttrPart = 0;
        ViStatus st = visaMatchRsrcExpr(rm, expr, candidate.c_str(), &hasAttrPart);
        // The attribute part is checked only for a candidate that already matched and whose
        // expression has such a part; otherwise the first status decides.
        if (st >= VI_SUCCESS && hasAttrPart != 0)
            st = visaMatchAttrExpr(rm, expr, candidate.c_str(), &CCarriolSesn::_viAttrMatchCallback, nullptr);
        // A candidate that does not match is skipped, but any other error ends the whole search.
        if (st == VI_ERROR_RSRC_NFOUND) continue;
        if (st < VI_SUCCESS) return st;
        result = visaRsrcFound(findList, candidate.c_str(), nullptr);
        if (result < VI_SUCCESS) return result;
    }
    return result;
}

}  // namespace qv::carriol
