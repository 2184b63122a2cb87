/*
 * Serves the TCP/IP carriol's resource-manager calls. viFindRsrc collects the enabled Name<i>
 * entries of the config ini's section and hands them to ReportMatches. viParseRsrcEx runs
 * tTcpipParser, reports interface type and number, and writes the class and canonical name. viOpen
 * parses the name and may pick a protocol for a bare INSTR from RsrcProtocolSetting. It then takes
 * the carriol semaphore and calls openLocked, which refreshes the shared InternalEnetTmo and
 * builds and connects the matching session. RegisterClass binds FindRsrc, ParseRsrcEx and Open of
 * the one static manager to sm_vtbl.
 */
#include "TcpipRsrcMgr.h"

#include "TcpipSesn.h"
#include "TcpipHislipSesn.h"
#include "TcpipSocketSesn.h"
#include "TcpipSocketWrapper.h"
#include "TcpipCarriol.h"
#include "TcpipVxi11Sesn.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace qvvisa::tcpip {

using services::tTcpipParser;
using services::tTcpipParseResult;

// Filled by Register in RegisterClass.
visaVtbl* CResourceManager::sm_vtbl = nullptr;

namespace {

// The session class of a protocol; null for protocols whose session is not
// part of this carriol build.
std::unique_ptr<CBaseTcpipResourceSesn> makeSession(ViUInt32 protocol, ViSession vi) {
    if (protocol == services::kProtocolSocket) return std::make_unique<CTcpipSocketSesn>(vi);
    if (protocol == services::kProtocolHislip) return std::make_unique<CTcpipHislipSesn>(vi);
    if (protocol == services::kProtocolVxi11) return std::make_unique<CTcpipInstrSesn>(vi);
    // kProtocolUnspecified and any unknown value get null, which openSession turns into
    // VI_ERROR_RSRC_NFOUND.
    return nullptr;
}

// Creates the session and lets it connect; a failed open leaves no object.
ViStatus openSession(ViUInt32 protocol, const tTcpipParseResult& rsrc, ViAccessMode mode, ViUInt32 timeout,
                     ViSession vi) {
    std::unique_ptr<CBaseTcpipResourceSesn> sesn = makeSession(protocol, vi);
    if (!sesn) return VI_ERROR_RSRC_NFOUND;
    // OpenSession takes ownership of the session; the lambda forwards the parse result, access
    // mode and timeout to the protocol's own viOpen.
    return CBaseTcpipResourceSesn::OpenSession(std::move(sesn),
                                               [&](CBaseTcpipResourceSesn& s, qv::carriol::tSessionInfo& info) {
                                                   return s.viOpen(rsrc, mode, timeout, info);
                                               });
}

// constinit makes the single manager instance statically initialized, so it exists before any
// dynamic initialization could register it.
constinit CResourceManager s_rsrcMgr;

}  // namespace

ViStatus CResourceManager::RegisterClass() {
    using R = CResourceManager;
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_OPER(R, FindRsrc),
        QV_CARRIOL_OPER(R, ParseRsrcEx),
        QV_CARRIOL_OPER(R, Open),
    };
    // The rows are bound to s_rsrcMgr and the resulting table is stored in sm_vtbl.
    return Register(&s_rsrcMgr, "QvViEnet C++ Vector Table for RsrcMgr", rows, std::size(rows), &sm_vtbl);
}

ViStatus RegisterInstrTables() {
    const ViStatus st = CTcpipInstrSesn::RegisterClass();
    // The HiSLIP table is registered only after the VXI-11 table succeeded; the first failure is
    // returned.
    return st < VI_SUCCESS ? st : CTcpipHislipSesn::RegisterClass();
}

ViUInt32 CResourceManager::_getDefaultProtocolForInstr() {
    char path[1024];
    // Without a config path the protocol stays unspecified, so openLocked tries both protocols.
    if (!ConfigIniPath(path)) return services::kProtocolUnspecified;
    ViInt32 setting = 0;
    visaGetIniLong(path, kIniSection, "RsrcProtocolSetting", 0, &setting);
    // Default 0 when the key is missing: 1 selects HiSLIP, 2 selects VXI-11, any other value
    // leaves the choice open.
    if (setting == 2) return services::kProtocolVxi11;
    if (setting == 1) return services::kProtocolHislip;
    return services::kProtocolUnspecified;
}

ViStatus CResourceManager::viFindRsrc(ViSession rm, ViConstString expr, ViPFindList findList, ViPUInt32, ViChar*) {
    // The carriol semaphore is held for the whole ini scan.
    tCarriolSemLock sem;
    char path[1024];
    if (!ConfigIniPath(path)) return VI_ERROR_SYSTEM_ERROR;

    std::vector<std::string> candidates;
    ViInt32 count = 0;
    visaGetIniLong(path, kIniSection, "NumOfResources", 0, &count);
    // A negative count lists nothing.
    for (ViInt32 i = 0; i < count; ++i) {
        char name[256] = {};
        visaGetIniIndexStringIntoBuffer(path, kIniSection, "Name", i, "", name, sizeof name);
        // Entries with an empty name are skipped, and Enabled defaults to 0, so an entry without
        // Enabled=nonzero is not listed.
        if (name[0] == '\0') continue;
        ViInt16 enabled = 0;
        visaGetIniIndexShort(path, kIniSection, "Enabled", i, 0, &enabled);
        if (enabled != 0) candidates.emplace_back(name);
    }

    return ReportMatches(rm, expr, *findList, candidates, VI_ERROR_RSRC_NFOUND);
}

ViStatus CResourceManager::_viParseRsrcHelper(ViConstRsrc name, tTcpipParseResult& result, ViPUInt16 intfType,
                                              ViPUInt16 intfNum) {
    const ViStatus st = tTcpipParser::tryParse(name, result);
    // tryParse keeps partial results, so the interface type and number are reported once the TCPIP
    // prefix was accepted, even when the rest of the name then fails.
    if (result.interfaceType == VI_INTF_TCPIP) {
        if (intfType) *intfType = VI_INTF_TCPIP;
        if (intfNum) *intfNum = result.boardNumber;
    }
    return st;
}

ViStatus CResourceManager::viParseRsrcEx(ViSession, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum,
                                         ViChar* rsrcClass, ViChar* expandedName, ViChar* alias) {
    tTcpipParseResult result;
    const ViStatus st = _viParseRsrcHelper(name, result, intfType, intfNum);
    if (st < VI_SUCCESS) return st;
    // A canonical name must fit the library's 256-byte resource strings.
    if (tTcpipParser::canonicalName(result).size() >= 256) return VI_ERROR_INV_RSRC_NAME;
    tTcpipParser::toString(result, rsrcClass, expandedName);
    // Aliases are not supported: the alias buffer is emptied when given.
    if (alias) alias[0] = '\0';
    return VI_SUCCESS;
}

ViStatus CResourceManager::openLocked(tTcpipParseResult& rsrc, ViAccessMode mode, ViUInt32 timeout, ViSession vi) {
    char path[1024];
    if (!ConfigIniPath(path)) return VI_ERROR_SYSTEM_ERROR;
    ViInt32 enetTmo = 500;
    visaGetIniLong(path, kIniSection, "InternalEnetTmo", 500, &enetTmo);
    // Each open refreshes the value shared by all sessions; 500 ms is used when the key is
    // missing.
    CBaseTcpipResourceSesn::sm_nInternalEnetTmo = static_cast<ViUInt32>(enetTmo);

    switch (rsrc.protocol) {
        case services::kProtocolVxi11:
        case services::kProtocolHislip:
        case services::kProtocolSocket:
            return openSession(rsrc.protocol, rsrc, mode, timeout, vi);
        case services::kProtocolUnspecified: {
            // A device name given in the resource string is kept for both tries; only a missing
            // one is filled per protocol.
            const bool noDevice = rsrc.deviceName.empty();
            if (noDevice) rsrc.deviceName = "inst0";
            // rsrc is changed in place, which is why openLocked takes a non-const result.
            if (openSession(services::kProtocolVxi11, rsrc, mode, timeout, vi) >= VI_SUCCESS) return VI_SUCCESS;
            if (noDevice) rsrc.deviceName = "hislip0";
            // The VXI-11 failure is not reported when HiSLIP is tried.
            return openSession(services::kProtocolHislip, rsrc, mode, timeout, vi);
        }
        default:
            return VI_ERROR_SYSTEM_ERROR;
    }
}

ViStatus CResourceManager::viOpen(ViSession, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi) {
    if (vi == nullptr) return VI_ERROR_USER_BUF;
    tTcpipParseResult rsrc;
    // The library opens only names this carriol's parse accepted.
    if (tTcpipParser::tryParse(name, rsrc) < VI_SUCCESS) return VI_ERROR_INV_RSRC_NAME;
    // The ini default is applied before the lock is taken; if it is still unspecified, openLocked
    // tries VXI-11 and then HiSLIP.
    if (rsrc.protocol == services::kProtocolUnspecified) rsrc.protocol = _getDefaultProtocolForInstr();
    tCarriolSemLock sem;
    return openLocked(rsrc, mode, timeout, *vi);
}

}  // namespace qvvisa::tcpip
