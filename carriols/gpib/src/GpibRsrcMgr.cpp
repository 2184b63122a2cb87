// The GPIB resource manager: claims GPIB names, searches the enabled boards
// for listeners (recording them in the resource-ID store) and opens sessions.
#include "GpibDriver.h"
#include "GpibSesn.h"
#include <qv/carriols/gpib/rsrcstore/RsrcIdMgr.h>

#include <qv/carriols/framework/RsrcMgr.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>

namespace gpib {

using namespace gpibdrv;
using qvvisa::services::tGpibParser;
using qvvisa::services::tGpibParseResult;
using qvvisa::services::tNameSet;
using qvvisa::services::tRsrcIdMgr;

namespace {

// Entry of the table that findCallback searches: the attribute name as written in an expression,
// its ID, and a type code that is handed back unchanged.
struct tAttrName {
    const char* name;
    ViAttr id;
    ViUInt16 type;
};
const tAttrName viioGlobalAttrs_488[] = {
    {"VI_ATTR_RSRC_CLASS", VI_ATTR_RSRC_CLASS, 11},
    {"VI_ATTR_GPIB_PRIMARY_ADDR", VI_ATTR_GPIB_PRIMARY_ADDR, 4},
    {"VI_ATTR_GPIB_SECONDARY_ADDR", VI_ATTR_GPIB_SECONDARY_ADDR, 4},
    {"VI_ATTR_GPIB_REN_STATE", VI_ATTR_GPIB_REN_STATE, 3},
    {"VI_ATTR_GPIB_HS488_CBL_LEN", VI_ATTR_GPIB_HS488_CBL_LEN, 4},
};

// Callback for visaMatchAttrExpr. It looks the attribute name up in viioGlobalAttrs_488 and fills
// the type, the ID and the found flag from the first entry that visaStricmp reports as a hit. A
// name not in the table returns VI_ERROR_NSUP_ATTR and leaves the outputs untouched.
ViStatus findCallback(ViSession, const char* name, ViUInt16* found, ViUInt16* type, ViAttr* id, void*) {
    for (const auto& a : viioGlobalAttrs_488) {
        if (visaStricmp(name, a.name)) {
            *type = a.type;
            *id = a.id;
            *found = 1;
            return VI_SUCCESS;
        }
    }
    return VI_ERROR_NSUP_ATTR;
}

std::string storePath() {
    char path[1024] = {};
    visaResourceIdPath(path);
    return path;
}

// Builds the interface name for a board. The same string is used to match the board and as the
// store key under which its instruments are recorded.
std::string intfcName(ViUInt16 board) {
    char name[256];
    tGpibParser::toStringIntfc(board, name);
    return name;
}

// Replaces everything stored under the board's interface name with names, then writes the store
// out at once. Passing an empty set therefore erases the board's recorded instruments.
void updateInterfaceResourceList(ViUInt16 board, const tNameSet& names) {
    tRsrcIdMgr store(storePath(), true);
    store.updateResources(intfcName(board), names);
    store.writeAndFlush();
}

// Rewrites only boards that already have an interface entry in the store, so a board that was
// never recorded causes no store write.
void clearInterfaceResourceList(ViUInt16 board, const std::set<ViUInt16>& inStore) {
    if (inStore.count(board)) updateInterfaceResourceList(board, {});
}

// Matches `name` against the expression and reports it; VI_ERROR_RSRC_NFOUND
// when it does not match.
ViStatus matchRsrc(ViSession rm, const char* expr, const char* name, ViFindList* findList) {
    ViUInt16 hasAttr = 0;
    // The attribute clause is evaluated only when the name matched and the expression carries one.
    // A full match is appended to the caller's find list.
    ViStatus st = visaMatchRsrcExpr(rm, expr, name, &hasAttr);
    if (st == VI_SUCCESS && hasAttr) st = visaMatchAttrExpr(rm, expr, name, &findCallback, nullptr);
    if (st != VI_SUCCESS) return st;
    return visaRsrcFound(*findList, name, nullptr);
}

// Static devices of a board: taken primary addresses and the listed ones.
void getStaticDevices(ViUInt16 board, bool (&taken)[31], std::vector<ViUInt16>& list) {
    // The table ends at the first entry whose board is 0xFF, and state-2 entries are ignored.
    // Every other entry for this board reserves its primary address so that FindLstn skips it.
    // State-1 entries are also listed, packed as sadField over primary: sadField 0x62 with primary
    // 5 gives 0x6205. At most kStaticDevices entries are listed.
    for (const tStaticDevice& d : pSharedData->statics) {
        if (d.board == 0xFF) break;
        if (d.board != board || d.state == 2) continue;
        if (d.primary <= 30) taken[d.primary] = true;
        if (d.state == 1 && list.size() < kStaticDevices) list.push_back(static_cast<ViUInt16>(d.sadField << 8 | d.primary));
    }
}

// Returns true when any board has an entry before the 0xFF terminator that is not in state 2.
// findRsrcsOnBoard uses this to append statics even after FindLstn failed.
bool anyStaticDevices() {
    for (const tStaticDevice& d : pSharedData->statics) {
        if (d.board == 0xFF) return false;
        if (d.state != 2) return true;
    }
    return false;
}

// Reports the interface if it matches. Unless intfcOnly is set, it then searches for listeners,
// reports each matching instrument and rewrites the board's store list. count grows once per
// match. The result is VI_SUCCESS after any match, VI_ERROR_RSRC_NFOUND after none, or the first
// other matching error.
ViStatus findRsrcsOnBoard(ViSession rm, const char* expr, ViUInt16 board, ViFindList* findList, ViUInt32* count,
                          const std::set<ViUInt16>& inStore, bool intfcOnly) {
    bool taken[31] = {};
    std::vector<ViUInt16> statics;
    getStaticDevices(board, taken, statics);
    int own = 0;
    // The value in own is later left out of the candidate addresses. A failed query gets one retry
    // through ToggleOnlineIfNeeded; if that also fails, the board is treated as gone and its
    // stored list is cleared.
    int sta = ibask(board, 1, &own);
    if (sta & ERR) {
        if (ToggleOnlineIfNeeded(board, ThreadIberr()) < VI_SUCCESS) {
            clearInterfaceResourceList(board, inStore);
            return VI_ERROR_RSRC_NFOUND;
        }
    }
    // The used flag is later read by handleFailedInitialization to choose between VI_ERROR_ALLOC
    // and VI_ERROR_RSRC_NFOUND.
    g_processBoards[board].used = 1;
    ViStatus result = matchRsrc(rm, expr, intfcName(board).c_str(), findList);
    if (result == VI_SUCCESS)
        ++*count;
    else if (result != VI_ERROR_RSRC_NFOUND)
        return result;
    if (intfcOnly) return result;
    // FindLstn runs only while the board is controller-in-charge, so ibsic is tried first. If that
    // fails, the interface result stands, and the stored list is cleared only for driver error 5.
    if (!(sta & CIC)) {
        const int s = ibsic(board);
        if ((s & ERR) || !(s & CIC)) {
            if (ThreadIberr() == 5) clearInterfaceResourceList(board, inStore);
            return result;
        }
    }
    // Setting 3 defaults to 12 if it cannot be read. It is capped at 12 for the FindLstn call and
    // restored right after.
    int code = 12;
    if (ibask(board, 3, &code) & ERR) code = 12;
    if (code > 12) ibconfig(board, 3, 12);
    short candidates[32];
    int n = 0;
    // The candidates are addresses 0 to 30, minus the static and own addresses. That is at most 31
    // entries plus the 0xFFFF terminator, which fits in 32.
    for (int a = 0; a <= 30; ++a)
        if (!taken[a] && a != own) candidates[n++] = static_cast<short>(a);
    candidates[n] = static_cast<short>(0xFFFF);
    // The listeners the driver reports plus every static entry behind them.
    short found[kFindResults + kStaticDevices];
    FindLstn(board, candidates, found, kFindResults);
    const int findSta = ThreadIbsta();
    const int findErr = ThreadIberr();
    // A failed search lists nothing. Clamping the count to kFindResults keeps the appended statics
    // inside found.
    int listed = (findSta & ERR) ? 0 : std::clamp(ThreadIbcnt(), 0, kFindResults);
    if (code > 12) ibconfig(board, 3, code);
    // When any static entries exist, this board's listed statics are added even after a failed
    // search. Without them, a failed search ends here, and the stored list is cleared only for
    // error 14.
    if (anyStaticDevices()) {
        for (ViUInt16 s : statics) found[listed++] = static_cast<short>(s);
    } else if (findSta & ERR) {
        if (findErr == 14) clearInterfaceResourceList(board, inStore);
        return result;
    }
    // Uses the same setting that controlREN uses to assert REN. It is applied when the board has
    // instrument sessions open or alwaysAssertRen is set.
    if (pSharedData->boards[board].instrCount != 0 || pSharedData->alwaysAssertRen) ibconfig(board, 0x0B, 1);
    tNameSet names;
    for (int i = 0; i < listed; ++i) {
        // The high byte holds the secondary field and the low byte the primary address. A field of
        // 0 means no secondary; otherwise the secondary is field minus 0x60, so 0x6205 gives
        // primary 5, secondary 2.
        const auto a = static_cast<ViUInt16>(found[i]);
        const ViUInt16 primary = a & 0xFF;
        const ViUInt16 field = a >> 8;
        if (primary > 30 || (field != 0 && (field < 0x60 || field > 0x60 + 30))) continue;  // nonsense from the driver
        char name[256];
        tGpibParser::toStringInstr(board, primary, field ? static_cast<ViUInt16>(field - 0x60) : 0xFFFF, name);
        // Every valid name is stored whether or not it matches the expression, so the store lists
        // the whole bus.
        names.insert(name);
        const ViStatus st = matchRsrc(rm, expr, name, findList);
        if (st == VI_SUCCESS) {
            ++*count;
            result = VI_SUCCESS;
        } else if (st != VI_ERROR_RSRC_NFOUND) {
            return st;
        }
    }
    updateInterfaceResourceList(board, names);
    return result;
}

// Out-of-range boards are not found and disabled boards are not configured. A board with open
// sessions passes without asking the driver. Otherwise the driver must be present, and its
// presence table decides; a table that cannot be read counts as present.
ViStatus visaCheckBoardEnabled(ViUInt16 board) {
    visaLoadGpibConfigInfo();
    if (board >= kBoards) return VI_ERROR_RSRC_NFOUND;
    const tSharedBoard& b = pSharedData->boards[board];
    if (b.enabled == 0) return VI_ERROR_INTF_NUM_NCONFIG;
    if (b.instrCount != 0 || b.intfcCount != 0) return VI_SUCCESS;
    if (!qv4882_IsDriverPresent()) return VI_ERROR_LIBRARY_NFOUND;
    int present[kBoards] = {};
    if (ibexpert(0, 10, nullptr, present) & ERR) return VI_SUCCESS;
    return present[board] ? VI_SUCCESS : VI_ERROR_INTF_NUM_NCONFIG;
}

// Skips remote expressions and those whose first letter, after an optional '/' and '(', is not G,
// unless a '|' comes before any '{'. For example, "ASRL?*INSTR" is skipped, while "ASRL?* |
// GPIB?*" and "?*INSTR" are searched. Every expression is skipped when the driver is absent.
bool shouldSkipSearch(const char* expr) {
    char host[256];
    const char* rest = nullptr;
    if (visaIsRsrcExprRemote(expr, host, &rest)) return true;
    const char* p = expr;
    if (*p == '/') ++p;
    if (*p == '(') ++p;
    if (std::isalpha(static_cast<unsigned char>(*p)) && *p != 'G' && *p != 'g') {
        const char* bar = std::strchr(expr, '|');
        const char* brace = std::strchr(expr, '{');
        if (bar == nullptr || (brace != nullptr && bar > brace)) return true;
    }
    return !qv4882_IsDriverPresent();
}

// Probes one address with ibln once the board is controller-in-charge. A missing secondary
// (0xFFFF) is passed as 0; otherwise the secondary is passed plus 0x60, so 2 becomes 0x62.
ViStatus findSpecificInstr(const tGpibParseResult& r) {
    int own = 0;
    const int sta = ibask(r.board, 1, &own);
    if (sta & ERR) return convertGpibErrorToVisaError(sta, ThreadIberr());
    if (!(sta & CIC)) {
        const int s = ibsic(r.board);
        if ((s & ERR) || !(s & CIC)) return VI_ERROR_RSRC_NFOUND;
    }
    short listen = 0;
    const int field = r.secondary == 0xFFFF ? 0 : r.secondary + 0x60;
    return (!(ibln(r.board, r.primary, field, &listen) & ERR) && listen > 0) ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND;
}

class CResourceManager : public qv::carriol::CCarriolRsrcMgr {
public:
    // intfType and intfNum are written even when parsing fails. The final result comes from
    // visaCheckBoardEnabled, so a well-formed name on a disabled board still fails.
    ViStatus viParseRsrcEx(ViSession, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum, ViChar* rsrcClass,
                           ViChar* expandedName, ViChar* alias) override {
        tGpibParseResult r;
        const ViStatus st = tGpibParser::tryParse(name, &r);
        if (intfType) *intfType = r.intfType;
        if (intfNum) *intfNum = r.board;
        if (st != VI_SUCCESS) return st;
        if (r.intfc) {
            tGpibParser::toStringIntfc(r.board, expandedName);
            tGpibParser::getClassNameIntfc(rsrcClass);
        } else {
            tGpibParser::toStringInstr(r.board, r.primary, r.secondary, expandedName);
            tGpibParser::getClassNameInstr(rsrcClass);
        }
        if (alias) alias[0] = '\0';
        return visaCheckBoardEnabled(r.board);
    }

    ViStatus viOpen(ViSession, ViConstRsrc name, ViAccessMode mode, ViUInt32, ViPSession vi) override {
        if (vi == nullptr) return VI_ERROR_USER_BUF;
        tGpibParseResult r;
        // A name the parser refused leaves the fields half filled (e.g. primary 31): never open on those.
        if (tGpibParser::tryParse(name, &r) == VI_ERROR_INV_RSRC_NAME) return VI_ERROR_INV_RSRC_NAME;
        const ViStatus st = r.intfc ? CIntfcSession::sviOpen(r, vi) : CInstrSession::sviOpen(r, vi);
        // VI_LOAD_CONFIG only turns a successful open into VI_WARN_CONFIG_NLOADED.
        return (mode & VI_LOAD_CONFIG) && st == VI_SUCCESS ? VI_WARN_CONFIG_NLOADED : st;
    }

    ViStatus viFindRsrc(ViSession rm, ViConstString expr, ViPFindList findList, ViPUInt32, ViChar*) override {
        if (expr == nullptr || findList == nullptr) return VI_ERROR_USER_BUF;
        if (shouldSkipSearch(expr)) return VI_ERROR_RSRC_NFOUND;
        ViUInt32 mode = 0;
        if (viGetAttribute(rm, 0x3FFF0190, &mode) >= VI_SUCCESS && (mode & 0x10)) return VI_ERROR_RSRC_NFOUND;
        tSemLock lock(systemMutex);
        int present[kBoards] = {};
        // The presence table is read before the board loop. If it cannot be read, every enabled
        // board is searched.
        const bool tableFailed = (ibexpert(0, 10, nullptr, present) & ERR) != 0;
        visaLoadGpibConfigInfo();
        tGpibParseResult r;
        const ViStatus parsed = tGpibParser::tryParse(expr, &r);
        // A fully parsed instrument name is probed directly, and the result adds it to or removes
        // it from the store.
        if (parsed == VI_SUCCESS && !r.intfc) {
            const ViStatus found = findSpecificInstr(r);
            char name[256];
            tGpibParser::toStringInstr(r.board, r.primary, r.secondary, name);
            {
                tRsrcIdMgr store(storePath(), true);
                if (found == VI_SUCCESS)
                    store.addResource(intfcName(r.board), name);
                else
                    store.removeResource(intfcName(r.board), name);
                store.writeAndFlush();
            }
            return found == VI_SUCCESS ? visaRsrcFound(*findList, name, nullptr) : found;
        }
        std::set<ViUInt16> inStore;
        {
            tRsrcIdMgr store(storePath(), false);
            for (const auto& intf : store.getAllInterfaces()) {
                tGpibParseResult ir;
                if (tGpibParser::tryParse(intf.c_str(), &ir) == VI_SUCCESS) inStore.insert(ir.board);
            }
        }
        if (parsed == VI_SUCCESS && r.intfc) {
            const ViStatus st = visaCheckBoardEnabled(r.board);
            if (st < VI_SUCCESS) {
                clearInterfaceResourceList(r.board, inStore);
                return st;
            }
            return visaRsrcFound(*findList, intfcName(r.board).c_str(), nullptr);
        }
        ViUInt16 first = 0, last = kBoards - 1;
        // The search covers one board when the parse left a GPIB interface type, and all kBoards
        // otherwise.
        if (r.intfType == VI_INTF_GPIB) {
            if (r.board >= kBoards) return VI_ERROR_RSRC_NFOUND;
            first = last = r.board;
        }
        ViUInt32 count = 0;
        // Disabled and absent boards have their stored lists cleared. A board returning not-found
        // does not stop the loop, but any other error ends the search.
        for (ViUInt16 b = first; b <= last; ++b) {
            if (pSharedData->boards[b].enabled == 0) {
                clearInterfaceResourceList(b, inStore);
            } else if (tableFailed || present[b]) {
                const ViStatus st = findRsrcsOnBoard(rm, expr, b, findList, &count, inStore, false);
                if (st < VI_SUCCESS && st != VI_ERROR_RSRC_NFOUND) return st;
            } else {
                clearInterfaceResourceList(b, inStore);
            }
        }
        return count ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND;
    }
};

constinit CResourceManager s_rsrcMgr;
visaVtbl* s_rmTable = nullptr;

}  // namespace

// Registers the three resource-manager operations with the framework, which fills s_rmTable.
ViStatus RegisterResourceManager() {
    using R = CResourceManager;
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_OPER(R, ParseRsrcEx),
        QV_CARRIOL_OPER(R, FindRsrc),
        QV_CARRIOL_OPER(R, Open),
    };
    return qv::carriol::CCarriolRsrcMgr::Register(&s_rsrcMgr, "QV-VISA Carriol for GPIB Resource Manager", rows,
                                                  std::size(rows), &s_rmTable);
}

}  // namespace gpib
