// Process-wide pieces of the TCP/IP carriol: its configuration section, and
// the framework's carriol semaphore and configuration path under the names
// the sessions use.
#pragma once

#include <qv/carriols/framework/CarriolImage.h>

namespace qvvisa::tcpip {

using qv::carriol::ConfigIniPath;
using qv::carriol::tCarriolSemLock;

// Section of visaconf.ini that configures the carriol.
inline constexpr const char* kIniSection = "TCPIP-RSRCS";

}  // namespace qvvisa::tcpip
