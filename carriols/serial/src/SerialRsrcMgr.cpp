/*
 * Serves the serial carriol's resource-manager operations: find, parse and open, plus closing find
 * lists. A find builds ASRL names from the boards the OS reports and the enabled statically
 * configured boards, then matches each name against the expression and its attributes.
 * g.openFindLists counts find lists still open. While any is open, parse skips reloading the
 * serial configuration, so names from a find keep parsing against the same port table. The shared
 * globals are touched only under the carriol lock.
 */
#include "SerialRsrcMgr.h"

#include "SerialCarriol.h"
#include "SerialGlobalOS.h"
#include "SerialGlobals.h"
#include "SerialIni.h"
#include "SerialInstrSesn.h"
#include "SerialParser.h"

#include <qv/carriols/framework/CarriolImage.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace nSerialLink {

namespace {

// Tables filled by RegisterClass. The find-list table is passed with every reported name, so
// closing a find list reaches _viCloseFindList.
visaVtbl* s_rsrcMgrTable = nullptr;
visaVtbl* s_findListTable = nullptr;
CResourceManager s_rsrcMgr;

}  // namespace

ViStatus CResourceManager::RegisterClass() {
    using R = CResourceManager;
    static const qv::carriol::tOperRow rmRows[] = {
        QV_CARRIOL_OPER(qv::carriol::CCarriolRsrcMgr, FindRsrc),
        QV_CARRIOL_OPER(qv::carriol::CCarriolRsrcMgr, ParseRsrcEx),
        QV_CARRIOL_OPER(qv::carriol::CCarriolRsrcMgr, Open),
    };
    // The find-list table is registered only after the resource-manager table succeeds.
    ViStatus st = Register(&s_rsrcMgr, "Serial C++ SerialRsrcMgr Vector Table", rmRows, std::size(rmRows),
                           &s_rsrcMgrTable);
    if (st < VI_SUCCESS) return st;
    static const qv::carriol::tOperRow findRows[] = {
        QV_CARRIOL_SLOT(Close, &R::_viCloseFindList),
    };
    return qv::carriol::RegisterTable("Serial C++ ViFindList Vector Table", findRows, std::size(findRows),
                                      &s_findListTable);
}

ViStatus CResourceManager::_getSerialPortsWithMatchedName(const char* expr, std::vector<std::string>& names) {
    if (expr == nullptr || visaIsRsrcExprRemote(expr, nullptr, nullptr)) return VI_ERROR_RSRC_NFOUND;
    const char* p = expr;
    if (*p == '/') ++p;
    if (*p == '(') ++p;
    // A quick reject: after an optional '/' and '(', an expression starting with a letter other
    // than A can only match serial names through an alternation. Such an expression therefore
    // needs a '|' before any '{'. GPIB?*INSTR is refused here, while GPIB?*|ASRL?* goes on.
    if (std::isalpha(static_cast<unsigned char>(*p)) && *p != 'A' && *p != 'a') {
        const char* bar = std::strchr(expr, '|');
        const char* brace = std::strchr(expr, '{');
        if (bar == nullptr || (brace != nullptr && brace < bar)) return VI_ERROR_RSRC_NFOUND;
    }
    std::vector<ViUInt16> boards;
    {
        qv::carriol::tCarriolSemLock lock;
        // Reloads the configuration, then adds enabled static boards the OS did not report.
        // Sorting gives the names in board order.
        CSerialIni::LoadSerialConfigInfo(1);
        g.os->SerialQueryAvailable(boards);
        for (ViUInt16 b = 1; b <= kMaxBoard; ++b) {
            if (g.portTable[b].isStatic && g.portTable[b].state == kStateEnabled &&
                std::find(boards.begin(), boards.end(), b) == boards.end())
                boards.push_back(b);
        }
        std::sort(boards.begin(), boards.end());
        // A non-empty result opens a find list. viFindRsrc undoes this count when no name gets
        // reported.
        if (!boards.empty()) ++g.openFindLists;
    }
    for (ViUInt16 b : boards) {
        char name[32];
        std::snprintf(name, sizeof name, "ASRL%hd::INSTR", static_cast<short>(b));
        names.emplace_back(name);
    }
    return names.empty() ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS;
}

ViStatus CResourceManager::viFindRsrc(ViSession rm, ViConstString expr, ViPFindList findList, ViPUInt32,
                                      ViChar*) {
    std::vector<std::string> names;
    ViStatus st = _getSerialPortsWithMatchedName(expr, names);
    if (st < VI_SUCCESS) return st;
    bool reported = false;
    st = VI_ERROR_RSRC_NFOUND;
    for (const std::string& name : names) {
        ViUInt16 hasAttr = 0;
        ViStatus m = visaMatchRsrcExpr(rm, expr, name.c_str(), &hasAttr);
        // Attribute clauses are matched only when the expression has them. A non-match skips the
        // name, and any other error ends the search with that error.
        if (m >= VI_SUCCESS && hasAttr)
            m = visaMatchAttrExpr(rm, expr, name.c_str(), &qv::carriol::CCarriolSesn::_viAttrMatchCallback, nullptr);
        if (m == VI_ERROR_RSRC_NFOUND) continue;
        if (m < VI_SUCCESS) {
            st = m;
            break;
        }
        st = visaRsrcFound(*findList, name.c_str(), s_findListTable);
        if (st < VI_SUCCESS) break;
        reported = true;
    }
    if (!reported) {
        // No close will come for this find list.
        qv::carriol::tCarriolSemLock lock;
        --g.openFindLists;
    }
    return st;
}

ViStatus CResourceManager::viParseRsrcEx(ViSession, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum,
                                         ViChar* rsrcClass, ViChar* expandedName, ViChar* alias) {
    if (name == nullptr || (name[0] != 'A' && name[0] != 'a')) return VI_ERROR_RSRC_NFOUND;
    if (alias) alias[0] = '\0';
    qv::carriol::tCarriolSemLock lock;
    // Reloading is skipped while a find list is open, so a found name keeps parsing against the
    // table the find used.
    if (g.openFindLists == 0) CSerialIni::LoadSerialConfigInfo(1);
    return ParseSerialRsrc(name, intfType, intfNum, rsrcClass, expandedName);
}

ViStatus CResourceManager::viOpen(ViSession, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi) {
    if (vi == nullptr) return VI_ERROR_USER_BUF;
    qv::carriol::tCarriolSemLock lock;
    return CSerialInstrSesn::Open(*vi, name, mode, timeout);
}

ViStatus CResourceManager::_viCloseFindList(ViObject) {
    qv::carriol::tCarriolSemLock lock;
    // The count never drops below zero, even for a close with no matching find.
    if (g.openFindLists > 0) --g.openFindLists;
    return VI_SUCCESS;
}

}  // namespace nSerialLink
