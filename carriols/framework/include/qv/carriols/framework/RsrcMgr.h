// Resource-manager side of a carriol: one object per image whose virtuals the
// resource-manager table's trampolines call, behind the same exception
// barrier as the session trampolines.
//
// Contract, per slot (called by the VISA library's entry of the same name):
//  - viFindRsrc: adds each configured resource matching `expr` with
//    visaRsrcFound; VI_ERROR_RSRC_NFOUND when none matched. Runs under the
//    library's resource-manager semaphore; may block briefly (files only).
//  - viParseRsrc / viParseRsrcEx: claim a name (VI_SUCCESS) or decline it
//    (VI_ERROR_RSRC_NFOUND, VI_ERROR_INV_RSRC_NAME ...); output buffers are
//    256 characters and may be null. Must not touch the wire.
//  - viOpen: called with *vi holding the new session's handle; binds a
//    session object (CCarriolResourceSesn::OpenSession) or fails leaving
//    nothing bound. May block up to the open timeout.
// Defaults answer VI_ERROR_NSUP_OPER. No object registered: the trampolines
// answer VI_ERROR_INV_OBJECT.
#pragma once

#include <qv/carriols/framework/CarriolTable.h>

#include <qv/visa/visacarriol.h>

#include <cstddef>
#include <span>
#include <string>

namespace qv::carriol {

class CCarriolRsrcMgr {
public:
    constexpr CCarriolRsrcMgr() = default;
    virtual ~CCarriolRsrcMgr();
    CCarriolRsrcMgr(const CCarriolRsrcMgr&) = delete;
    CCarriolRsrcMgr& operator=(const CCarriolRsrcMgr&) = delete;

    virtual ViStatus viFindRsrc(ViSession rm, ViConstString expr, ViPFindList findList, ViPUInt32 retCnt, ViChar* desc);
    virtual ViStatus viParseRsrc(ViSession rm, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum);
    virtual ViStatus viParseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum,
                                   ViChar* rsrcClass, ViChar* expandedName, ViChar* alias);
    virtual ViStatus viOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi);

    // Trampolines, typed exactly like the VISA API entries.
    static ViStatus _viFindRsrc(ViSession rm, ViConstString expr, ViPFindList findList, ViPUInt32 retCnt, ViChar* desc);
    static ViStatus _viParseRsrc(ViSession rm, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum);
    static ViStatus _viParseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum,
                                   ViChar* rsrcClass, ViChar* expandedName, ViChar* alias);
    static ViStatus _viOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi);

    // Makes `object` the image's resource manager (it must outlive every
    // call; a static object does) and registers `rows` (trampolines of this
    // class) under `tableName`.
    static ViStatus Register(CCarriolRsrcMgr* object, const char* tableName, const tOperRow* rows, std::size_t count,
                             visaVtbl** table);
    static CCarriolRsrcMgr* instance();

    // Reports each candidate name that matches `expr` (resource part, then
    // the attribute part through the session attribute-name callback) with
    // visaRsrcFound. Returns the last report's status, `none` when nothing
    // matched, or the first failure.
    static ViStatus ReportMatches(ViSession rm, ViConstString expr, ViFindList findList,
                                  std::span<const std::string> candidates, ViStatus none);
};

}  // namespace qv::carriol
