// Common base of the TCP/IP sessions: host, peer address, port, termination
// character, timeout, buffer sizes, and the attributes every TCP/IP session
// answers alike. The VISA handle, the open sequence, the in-progress counts
// and abort flags come from the framework's session base.
#pragma once

#include "TcpipSocketWrapper.h"
#include "TcpipParser.h"

#include <qv/carriols/framework/CarriolTable.h>
#include <qv/carriols/framework/ResourceSesn.h>

#include <atomic>
#include <span>
#include <string>

namespace qvvisa::tcpip {

class CBaseTcpipResourceSesn : public qv::carriol::CCarriolResourceSesn {
public:
    explicit CBaseTcpipResourceSesn(ViSession vi);
    ~CBaseTcpipResourceSesn() override = default;

    // Base attributes; VI_ERROR_NSUP_ATTR for the others.
    ViStatus viGetAttribute(ViAttr attr, void* value) override;
    // The attribute names of attrRows().
    ViStatus viAttrMatchCallback(const char* name, ViUInt16* found, ViUInt16* type, ViAttr* id, void* user) override;
    // SEND_END_EN and TERMCHAR; the read-only attributes every TCP/IP session
    // has; VI_ERROR_NSUP_ATTR for the others.
    ViStatus viSetAttribute(ViAttr attr, ViAttrState value) override;
    // Releases the session under the carriol semaphore (closeLocked), then
    // deletes it (finishClose).
    ViStatus viClose() override;
    // The connect step of the open (the resource manager holds the carriol
    // semaphore): connects and fills `info`; the framework binds the session
    // afterwards (CCarriolResourceSesn::OpenSession).
    virtual ViStatus viOpen(const services::tTcpipParseResult& rsrc, ViAccessMode mode, ViUInt32 openTimeout,
                            qv::carriol::tSessionInfo& info) = 0;

    // Host aliases: a link-local host (".local") whose canonical resource
    // string is configured with an IpAddress<i> connects to that address.
    static bool UseAlternateAddress(const services::tTcpipParseResult& rsrc, char* address, size_t size);
    static bool CheckIfLocalHostname(std::string_view host);
    static bool FindAddressInIni(const services::tTcpipParseResult& rsrc, char* address, size_t size);

    // Internal network timeout (ms) read by every open.
    static std::atomic<ViUInt32> sm_nInternalEnetTmo;

    // The operations of an INSTR session, VXI-11 or HiSLIP alike.
    static std::span<const qv::carriol::tOperRow> InstrOperRows();

    using tAttrRow = qv::carriol::tAttrRow;

protected:
    // The attribute names this session class adds to find expressions.
    virtual std::span<const tAttrRow> attrRows() const = 0;
    // VI_ATTR_RSRC_CLASS, VI_ATTR_RSRC_NAME and VI_ATTR_TCPIP_DEVICE_NAME of
    // an INSTR session (VXI-11, HiSLIP); false for any other attribute.
    bool instrNameAttribute(ViAttr attr, void* value) const;
    // What the session holds, released with the carriol semaphore held; the
    // record is unbound at its end.
    virtual ViStatus closeLocked() = 0;
    // Sets VI_ATTR_TCPIP_NODELAY or VI_ATTR_TCPIP_KEEPALIVE on the connection
    // and records what the socket then reports (noDelay, keepAlive);
    // VI_ERROR_NSUP_ATTR_STATE when the socket kept its old setting.
    static ViStatus setSocketOption(const SocketPtr& sock, ViAttr attr, ViAttrState value, ViUInt16& noDelay,
                                    ViUInt16& keepAlive);
    // Copies VI_ATTR_RSRC_NAME: "TCPIP<n>::<host>::<resource>::<rsrcClass>".
    void copyRsrcName(void* dest, const std::string& resource, const char* rsrcClass) const;

    std::string m_hostName;     // normalized host as opened
    std::string m_peerAddress;  // the connected peer's address text
    std::string m_deviceName;   // INSTR sessions: the device name opened
    ViUInt16 m_port = 0;
    ViUInt16 m_sendEnd = 1;
    ViUInt16 m_termCharEn = 0;
    ViUInt8 m_termChar = 0x0A;
    ViUInt32 m_timeout = 2000;
    ViUInt32 m_sendBufSize = 0x8000;
    ViUInt32 m_recvBufSize = 0x8000;
    ViUInt16 m_noDelay = 1;
    ViUInt16 m_keepAlive = 0;
};

}  // namespace qvvisa::tcpip
