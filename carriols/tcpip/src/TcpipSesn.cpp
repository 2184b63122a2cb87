/*
 * Base behaviour shared by the TCP/IP sessions. viGetAttribute and viSetAttribute answer the
 * attributes common to all TCP/IP classes and hand the rest to the framework's common attribute
 * handling. instrNameAttribute and copyRsrcName build the names an INSTR or SOCKET session
 * reports. viClose runs the derived closeLocked under the carriol semaphore, then finishClose.
 * setSocketOption keeps the recorded NODELAY and KEEPALIVE flags in step with what the socket
 * reports. The ".local" alias lookup matches the canonical resource string against the ini's
 * Name<i> entries and returns that entry's IpAddress<i>.
 */
#include "TcpipSesn.h"

#include "TcpipCarriol.h"

#include <qv/shared/net/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace qvvisa::tcpip {

// Starts at 500 ms until CResourceManager::openLocked overwrites it from InternalEnetTmo.
std::atomic<ViUInt32> CBaseTcpipResourceSesn::sm_nInternalEnetTmo{500};


CBaseTcpipResourceSesn::CBaseTcpipResourceSesn(ViSession vi) : CCarriolResourceSesn(vi) {}

std::span<const qv::carriol::tOperRow> CBaseTcpipResourceSesn::InstrOperRows() {
    using S = qv::carriol::CCarriolSesn;
    // A function-local static array, so the returned span stays valid for the life of the program.
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_OPER(S, Close),       QV_CARRIOL_OPER(S, GetAttribute), QV_CARRIOL_OPER(S, SetAttribute),
        QV_CARRIOL_OPER(S, EnableEvent), QV_CARRIOL_OPER(S, DisableEvent), QV_CARRIOL_OPER(S, Terminate),
        QV_CARRIOL_OPER(S, Lock),        QV_CARRIOL_OPER(S, Unlock),       QV_CARRIOL_OPER(S, Write),
        QV_CARRIOL_OPER(S, Read),        QV_CARRIOL_OPER(S, AssertTrigger), QV_CARRIOL_OPER(S, ReadSTB),
        QV_CARRIOL_OPER(S, Clear),       QV_CARRIOL_OPER(S, SetBuf),       QV_CARRIOL_OPER(S, Flush),
        QV_CARRIOL_OPER(S, GpibControlREN),
    };
    return rows;
}

void CBaseTcpipResourceSesn::copyRsrcName(void* dest, const std::string& resource, const char* rsrcClass) const {
    // When no session record is found, the board number is written as 0.
    const visaSessionPublic* rec = visaGetSesnImpl(m_vi);
    // An IPv6 host is bracketed again, so the name parses back.
    const std::string host = m_hostName.find(':') != std::string::npos ? "[" + m_hostName + "]" : m_hostName;
    char name[256];
    std::snprintf(name, sizeof name, "TCPIP%hu::%s::%s::%s", rec ? rec->intfNum : ViUInt16{0}, host.c_str(),
                  resource.c_str(), rsrcClass);
    copyText(dest, name);
}

ViStatus CBaseTcpipResourceSesn::viGetAttribute(ViAttr attr, void* value) {
    switch (attr) {
        case VI_ATTR_SEND_END_EN:
            *static_cast<ViBoolean*>(value) = m_sendEnd;
            return VI_SUCCESS;
        case VI_ATTR_TCPIP_NODELAY:
            *static_cast<ViBoolean*>(value) = m_noDelay;
            return VI_SUCCESS;
        case VI_ATTR_TCPIP_KEEPALIVE:
            *static_cast<ViBoolean*>(value) = m_keepAlive;
            return VI_SUCCESS;
        case VI_ATTR_INTF_INST_NAME:
            // Always "TCPIP0", two spaces and the local host name in parentheses, whatever the
            // session's board number.
            copyText(value, "TCPIP0  (" + qv::net::SocketEndpoint::localHostName() + ")");
            return VI_SUCCESS;
        case VI_ATTR_TERMCHAR:
            *static_cast<ViUInt8*>(value) = m_termChar;
            return VI_SUCCESS;
        case VI_ATTR_TERMCHAR_EN:
            *static_cast<ViBoolean*>(value) = m_termCharEn;
            return VI_SUCCESS;
        case VI_ATTR_TMO_VALUE:
            *static_cast<ViUInt32*>(value) = m_timeout;
            return VI_SUCCESS;
        case VI_ATTR_TCPIP_ADDR:
            copyText(value, m_peerAddress);
            return VI_SUCCESS;
        case VI_ATTR_TCPIP_HOSTNAME:
            copyText(value, m_hostName);
            return VI_SUCCESS;
        case VI_ATTR_TCPIP_PORT:
            *static_cast<ViUInt16*>(value) = m_port;
            return VI_SUCCESS;
        case VI_ATTR_DMA_ALLOW_EN:
        // The base class answers VI_FALSE for both attributes.
        case VI_ATTR_TCPIP_IS_HISLIP:
            *static_cast<ViBoolean*>(value) = VI_FALSE;
            return VI_SUCCESS;
        default:
            // Any attribute not listed goes to the framework's commonAttribute.
            return commonAttribute(attr, value);
    }
}

ViStatus CBaseTcpipResourceSesn::viAttrMatchCallback(const char* name, ViUInt16* found, ViUInt16* type, ViAttr* id,
                                                     void*) {
    return matchAttrRow(attrRows(), name, found, type, id);
}

// Returns false when it did not handle attr, so the caller can fall through to another handler.
bool CBaseTcpipResourceSesn::instrNameAttribute(ViAttr attr, void* value) const {
    switch (attr) {
        case VI_ATTR_RSRC_CLASS:
            copyText(value, "INSTR");
            return true;
        case VI_ATTR_RSRC_NAME:
            copyRsrcName(value, m_deviceName, "INSTR");
            return true;
        case VI_ATTR_TCPIP_DEVICE_NAME:
            copyText(value, m_deviceName);
            return true;
        default:
            return false;
    }
}

ViStatus CBaseTcpipResourceSesn::viSetAttribute(ViAttr attr, ViAttrState value) {
    switch (attr) {
        case VI_ATTR_RSRC_CLASS:
        case VI_ATTR_RSRC_NAME:
        case VI_ATTR_INTF_INST_NAME:
        case VI_ATTR_TCPIP_ADDR:
        case VI_ATTR_TCPIP_HOSTNAME:
            return VI_ERROR_ATTR_READONLY;
        case VI_ATTR_SEND_END_EN:
            m_sendEnd = value != 0;
            return VI_SUCCESS;
        case VI_ATTR_TERMCHAR:
            // Only the low byte is kept: 0x10A is stored as 0x0A.
            m_termChar = static_cast<ViUInt8>(value & 0xFF);
            return VI_SUCCESS;
        default:
            // Attributes the framework knows are read-only here; any unknown one is unsupported.
            return isCommonAttribute(attr) ? VI_ERROR_ATTR_READONLY : VI_ERROR_NSUP_ATTR;
    }
}

ViStatus CBaseTcpipResourceSesn::viClose() {
    ViStatus st;
    {
        // The semaphore is released at the end of this block, before finishClose deletes the
        // session.
        tCarriolSemLock sem;
        st = closeLocked();
    }
    return finishClose(st);
}

ViStatus CBaseTcpipResourceSesn::setSocketOption(const SocketPtr& sock, ViAttr attr, ViAttrState value,
                                                 ViUInt16& noDelay, ViUInt16& keepAlive) {
    const bool isNoDelay = attr == VI_ATTR_TCPIP_NODELAY;
    // recorded refers to whichever caller field matches the attribute, so the update lands
    // directly in that member.
    ViUInt16& recorded = isNoDelay ? noDelay : keepAlive;
    const ViUInt16 wanted = value != 0;
    // Asking for the state already recorded succeeds without touching the socket, even when there
    // is no socket.
    if (wanted == recorded) return VI_SUCCESS;
    if (!sock) return VI_ERROR_NSUP_ATTR_STATE;
    // The comma operator sets the option first and then reads the socket's actual setting back.
    const ViUInt16 readBack = isNoDelay ? (sock->setTcpNoDelay(wanted), sock->getTcpNoDelay())
                                        : (sock->setKeepAlive(wanted), sock->getKeepAlive());
    // Example: recorded 0, wanted 1, socket still reports 0 gives VI_ERROR_NSUP_ATTR_STATE and
    // leaves the field at 0.
    if (readBack == recorded) return VI_ERROR_NSUP_ATTR_STATE;
    recorded = readBack;
    return VI_SUCCESS;
}

bool CBaseTcpipResourceSesn::CheckIfLocalHostname(std::string_view host) {
    // A host of five characters or fewer is rejected outright.
    if (host.size() <= 5) return false;
    auto endsWith = [&](std::string_view suffix) {
        if (host.size() < suffix.size()) return false;
        const std::string_view tail = host.substr(host.size() - suffix.size());
        for (size_t i = 0; i < suffix.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
        return true;
    };
    return endsWith(".LOCAL") || endsWith(".LOCAL.");
}

bool CBaseTcpipResourceSesn::FindAddressInIni(const services::tTcpipParseResult& rsrc, char* address, size_t size) {
    char path[1024];
    if (!ConfigIniPath(path)) return false;
    // The ini Name must equal the canonical string exactly, case included.
    const std::string canonical = services::tTcpipParser::canonicalName(rsrc);
    ViInt32 count = 0;
    visaGetIniLong(path, kIniSection, "NumOfResources", 0, &count);
    for (ViInt32 i = 0; i < count; ++i) {
        char name[256] = {};
        visaGetIniIndexStringIntoBuffer(path, kIniSection, "Name", i, "", name, sizeof name);
        // The first matching entry decides; if its IpAddress is empty the result is false, and
        // later entries are not checked.
        if (canonical != name) continue;
        visaGetIniIndexStringIntoBuffer(path, kIniSection, "IpAddress", i, "", address,
                                        static_cast<ViUInt32>(size));
        return address[0] != '\0';
    }
    return false;
}

bool CBaseTcpipResourceSesn::UseAlternateAddress(const services::tTcpipParseResult& rsrc, char* address,
                                                 size_t size) {
    // A zero-size buffer cannot even hold the terminator.
    if (size == 0) return false;
    // Emptied first, so the buffer holds an empty string on every false return from the .local
    // check.
    address[0] = '\0';
    // Only hosts ending in ".local" or ".local." look in the ini.
    if (!CheckIfLocalHostname(rsrc.normalizedAddress)) return false;
    return FindAddressInIni(rsrc, address, size);
}

}  // namespace qvvisa::tcpip
