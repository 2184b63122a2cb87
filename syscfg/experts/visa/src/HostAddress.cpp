/*
 * Resolves the local host's address and a named host's address. The Ex functions return an
 * IPAddress, and the plain ones pass that result through toIPv4 to get a network-byte-order IPv4
 * value. A name that cannot be resolved, has no IPv4 form, or resolves to the all-ones broadcast
 * value raises NotResolvedException, tagged with a site string and a number.
 */
#include "HostAddress.h"

#include <qv/foundation/osdep/HostLookup.h>
#include <qv/foundation/osdep/OSException.h>

namespace qv::dsc::osdep {

namespace {

[[noreturn]] void notResolved(const char* site, int line) { exception::ThrowAt(NotResolvedException(), site, line); }

// IPv4 form in network byte order; the broadcast value is no host.
std::uint32_t toIPv4(IPAddress a, const char* site, int line) {
    // An IPv6 result with no IPv4 form throws here rather than returning a truncated value.
    if (!a.convertToIPv4IfPossible()) notResolved(site, line);
    std::uint32_t v = a.getIPv4AddressNBO();
    if (v == 0xFFFFFFFFu) notResolved(site, line);
    return v;
}

}  // namespace

IPAddress GetHostAddressEx() {
    WideString name = GetHostName(false);
    IPAddress a;
    // A host name that is itself a literal address is used without a lookup.
    if (a.setNoThrow(name) && a.family() != IPAddress::FamilyNone) return a;
    HostLookup lookup(name);
    a = lookup.getFirstIPAddressPreferIPv4();
    if (a.family() == IPAddress::FamilyNone) notResolved("dsc/osdep/GetHostAddress", 73);
    return a;
}

std::uint32_t GetHostAddress() { return toIPv4(GetHostAddressEx(), "dsc/osdep/GetHostAddress", 51); }

IPAddress GetRemoteHostAddressEx(const WideString& name, bool loopbackForLocal, bool preferIPv4) {
    IPAddress a;
    bool literal = a.setNoThrow(name);
    if (!literal) {
        // This is checked only for a non-literal name; a local name gives IPv4 loopback, or with
        // loopbackForLocal false the host's own address, and GetHostAddressEx can throw on its
        // own.
        if (IsComputerLocal(name)) {
            a = loopbackForLocal ? IPAddress::IPAddressLoopbackV4() : GetHostAddressEx();
        } else {
            HostLookup lookup(name);
            a = preferIPv4 ? lookup.getFirstIPAddressPreferIPv4() : lookup.getFirstIPAddress();
        }
    }
    // This catches a failed lookup as well as an unrecognised result from the local branch.
    if (a.family() == IPAddress::FamilyNone) notResolved("dsc/osdep/GetRemoteHostAddress", 89);
    return a;
}

std::uint32_t GetRemoteHostAddress(const WideString& name) { return GetRemoteHostAddress(name, true); }

std::uint32_t GetRemoteHostAddress(const WideString& name, bool loopbackForLocal) {
    return toIPv4(GetRemoteHostAddressEx(name, loopbackForLocal, true), "dsc/osdep/GetRemoteHostAddress", 58);
}

}  // namespace qv::dsc::osdep
