// The serial carriol's resource manager: find, parse, open, and the close of
// its find lists.
#pragma once

#include <qv/carriols/framework/RsrcMgr.h>

#include <string>
#include <vector>

namespace nSerialLink {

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
