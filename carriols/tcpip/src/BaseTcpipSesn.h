// Common base of the TCP/IP sessions: the VISA handle, host, peer address,
// port, termination character, timeout, buffer sizes, the counters of
// operations in progress and the abort flags, and the attributes every TCP/IP
// session answers alike.
#pragma once

#include "TcpipParser.h"

#include <qv/carriol/CarriolSesn.h>
#include <qv/carriol/CarriolTable.h>

#include <atomic>
#include <span>
#include <string>

namespace qvvisa::tcpip {

class CBaseTcpipResourceSesn : public qv::carriol::CCarriolSesn {
public:
    explicit CBaseTcpipResourceSesn(ViSession vi);
    ~CBaseTcpipResourceSesn() override = default;

    // Base attributes; VI_ERROR_NSUP_ATTR for the others.
    ViStatus viGetAttribute(ViAttr attr, void* value) override;
    // Connects and binds the session (the resource manager holds the carriol
    // semaphore). On failure nothing stays bound and the caller deletes it.
    virtual ViStatus viOpen(const services::tTcpipParseResult& rsrc, ViAccessMode mode, ViUInt32 openTimeout) = 0;

    // Host aliases: a link-local host (".local") whose canonical resource
    // string is configured with an IpAddress<i> connects to that address.
    static bool UseAlternateAddress(const services::tTcpipParseResult& rsrc, char* address, size_t size);
    static bool CheckIfLocalHostname(std::string_view host);
    static bool FindAddressInIni(const services::tTcpipParseResult& rsrc, char* address, size_t size);

    // Internal network timeout (ms) read by every open.
    static std::atomic<ViUInt32> sm_nInternalEnetTmo;
    static constexpr const char* sm_iniHeader = "TCPIP-RSRCS";

    ViSession session() const { return m_vi; }

    // The operations of an INSTR session, VXI-11 or HiSLIP alike.
    static std::span<const qv::carriol::tOperRow> InstrOperRows();

    // One attribute a session class adds to the library's name table.
    struct tAttrRow {
        const char* name;
        ViAttr id;
        ViUInt16 type;  // the library's type codes: 4 ViUInt16, 6 ViUInt32, 11 string
    };

protected:
    // viAttrMatchCallback over a class's rows: the row whose name matches,
    // case aside; VI_ERROR_NSUP_ATTR when none does.
    static ViStatus matchAttrRow(std::span<const tAttrRow> rows, const char* name, ViUInt16* found,
                                 ViUInt16* type, ViAttr* id);
    // The end of viClose: the session deletes itself unless its destructor
    // is the caller. Returns `status`.
    ViStatus finishClose(ViStatus status);
    // Copies a string attribute into the caller's 256-byte buffer.
    static void copyText(void* dest, const std::string& text);
    // Copies VI_ATTR_RSRC_NAME: "TCPIP<n>::<host>::<resource>::<rsrcClass>".
    void copyRsrcName(void* dest, const std::string& resource, const char* rsrcClass) const;

    ViUInt16 m_closed = 0;
    ViUInt16 m_destroying = 0;
    ViSession m_vi;
    std::string m_hostName;     // normalized host as opened
    std::string m_peerAddress;  // the connected peer's address text
    ViUInt16 m_port = 0;
    ViUInt16 m_sendEnd = 1;
    ViUInt16 m_termCharEn = 0;
    ViUInt8 m_termChar = 0x0A;
    ViUInt32 m_timeout = 2000;
    ViUInt32 m_sendBufSize = 0x8000;
    ViUInt32 m_recvBufSize = 0x8000;
    // Written by viTerminate on another thread while I/O runs.
    std::atomic<ViUInt16> m_readAbort{0};
    std::atomic<ViUInt16> m_writeAbort{0};
    std::atomic<ViUInt32> m_readsInProgress{0};
    std::atomic<ViUInt32> m_writesInProgress{0};
};

}  // namespace qvvisa::tcpip
