// TCPIP resource-string grammar: TCPIP[board]::host[::device[port]][::INSTR]
// and TCPIP[board]::host::port::SOCKET, parsed into a result and formatted
// back into the canonical resource string.
#pragma once

#include <visatype.h>

#include <string>
#include <string_view>

namespace qvvisa::services {

enum : ViUInt32 {
    kProtocolVxi11 = 0,
    kProtocolHislip = 1,
    kProtocolUnspecified = 2,  // INSTR without device name: the open decides
    kProtocolSocket = 3,
};

struct tTcpipParseResult {
    ViUInt16 interfaceType = 0;  // 6 once the "TCPIPn::" prefix was accepted
    ViUInt16 boardNumber = 0;
    ViUInt32 protocol = kProtocolUnspecified;
    std::string hostAddress;        // as written, IPv6 brackets included
    std::string normalizedAddress;  // brackets and an IPv4-mapped prefix removed
    std::string deviceName;         // case kept; empty when not given
    ViUInt16 port = 0;
};

class tTcpipParser {
public:
    // VI_SUCCESS, VI_ERROR_INV_RSRC_NAME or VI_ERROR_INTF_NUM_NCONFIG; the
    // result holds what was parsed so far also on failure.
    static ViStatus tryParse(const char* rsrc, tTcpipParseResult& result);

    // Writes the class ("INSTR"/"SOCKET") and the canonical name into
    // 256-byte buffers (either may be null). The name is cut to fit.
    static void toString(const tTcpipParseResult& result, char* rsrcClass, char* name);
    // The canonical name, uncut.
    static std::string canonicalName(const tTcpipParseResult& result);

    static std::string normalizeHostAddress(std::string_view host);

    // Longest host or device text a resource string may carry.
    static constexpr size_t kMaxPart = 255;
};

}  // namespace qvvisa::services
