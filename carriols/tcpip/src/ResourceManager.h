// The TCP/IP carriol's resource-manager operations: find the resources that
// section TCPIP-RSRCS of visaconf.ini lists, claim and parse TCPIP resource
// strings, and open a session of the protocol the string names.
#pragma once

#include "TcpipParser.h"

#include <visacarriol.h>

namespace qvvisa::tcpip {

class CResourceManager {
public:
    static ViStatus _viFindRsrc(ViSession rm, ViConstString expr, ViPFindList findList, ViPUInt32 retCnt,
                                ViChar* desc);
    static ViStatus _viParseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum,
                                   ViChar* rsrcClass, ViChar* expandedName, ViChar* alias);
    static ViStatus _viOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi);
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

// Session tables of the INSTR protocols; their session classes join later,
// until then an open on them finds no resource.
ViStatus RegisterInstrTables();

}  // namespace qvvisa::tcpip
