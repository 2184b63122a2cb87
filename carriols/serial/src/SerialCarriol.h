// The serial carriol's frame: process start-up and tear-down, the resource
// manager (find, parse, open, close of find lists) and the list of port
// resources shared by the sessions of this process.
#pragma once

#include "SerialInstrRsrc.h"

#include <qv/carriols/framework/RsrcMgr.h>

#include <memory>
#include <string>
#include <vector>

namespace nSerialLink {

class CCarriol {
public:
    static ViStatus InitializeProcess(visaLibHandle bundle);
    static void DestroyProcess();
};

// Port resources of this process, one per board, each with the handles of
// the sessions that use it.
class CConnectionList {
public:
    // The board's resource with `vi` added; a new one is constructed (isNew
    // 1) when the board has none. Null when construction failed.
    CSerialInstrRsrc* AddSession(ViUInt16 key, ViSession vi, ViUInt16* isNew);
    // Removes `vi`; the last session's leaving cleans the resource up and
    // deletes it. 1 when the session was found.
    ViUInt16 RemoveSession(CSerialInstrRsrc* rsrc, ViSession vi, ViStatus* status, ViUInt16* wasLast);
    // Forgets every resource without closing it (process tear-down).
    void Abandon();

private:
    std::vector<CSerialInstrRsrc*> m_rsrcs;
};

CConnectionList& Connections();

class CResourceManager : public qv::carriol::CCarriolRsrcMgr {
public:
    static ViStatus RegisterClass();

    ViStatus viFindRsrc(ViSession rm, ViConstString expr, ViPFindList findList, ViPUInt32 retCnt,
                        ViChar* desc) override;
    ViStatus viParseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum,
                           ViChar* rsrcClass, ViChar* expandedName, ViChar* alias) override;
    ViStatus viOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi) override;
    static ViStatus _viCloseFindList(ViObject findList);

    // Candidate names for an expression; VI_ERROR_RSRC_NFOUND for none.
    static ViStatus _getSerialPortsWithMatchedName(const char* expr, std::vector<std::string>& names);
};

}  // namespace nSerialLink
