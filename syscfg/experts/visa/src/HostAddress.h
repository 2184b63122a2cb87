// The local host's address and a named host's address, IPv4-first; every
// failure is a NotResolvedException.
#pragma once

#include <qv/foundation/String.h>
#include <qv/foundation/osdep/IPAddress.h>

#include <cstdint>

namespace qv::dsc::osdep {

IPAddress GetHostAddressEx();
// Network byte order.
std::uint32_t GetHostAddress();
// The name's address: a literal as it stands, this computer as loopback (or
// its own address), else the resolver's first IPv4 (preferIPv4) or first
// address of any family.
IPAddress GetRemoteHostAddressEx(const WideString& name, bool loopbackForLocal, bool preferIPv4);
std::uint32_t GetRemoteHostAddress(const WideString& name);
std::uint32_t GetRemoteHostAddress(const WideString& name, bool loopbackForLocal);

}  // namespace qv::dsc::osdep
