// The TCP/IP carriol's resource-manager operations: find the resources that
// section TCPIP-RSRCS of visaconf.ini lists, claim and parse TCPIP resource
// strings, and open a session of the protocol the string names.
#pragma once

#include "TcpipParser.h"

#include <qv/carriols/framework/RsrcMgr.h>

#include <qv/visa/visacarriol.h>

namespace qvvisa::tcpip {

class CResourceManager : public qv::carriol::CCarriolRsrcMgr {
public:
    ViStatus viFindRsrc(ViSession rm, ViConstString expr, ViPFindList findList, ViPUInt32 retCnt,
                        ViChar* desc) override;
    ViStatus viParseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum,
                           ViChar* rsrcClass, ViChar* expandedName, ViChar* alias) override;
    ViStatus viOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi) override;

    static ViStatus RegisterClass();

    // Protocol for an INSTR without device name, from RsrcProtocolSetting.
    static ViUInt32 _getDefaultProtocolForInstr();

    static visaVtbl* sm_vtbl;

private:
    static ViStatus _viParseRsrcHelper(ViConstRsrc name, services::tTcpipParseResult& result, ViPUInt16 intfType,
                                       ViPUInt16 intfNum);
    static ViStatus openLocked(services::tTcpipParseResult& rsrc, ViAccessMode mode, ViUInt32 timeout,
                               ViSession vi);
};

// The session tables shared by the INSTR protocols (VXI-11 and HiSLIP).
ViStatus RegisterInstrTables();

}  // namespace qvvisa::tcpip
