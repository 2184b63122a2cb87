/*
 * Keeps a single process-wide record of the local machine's names, IP addresses and MAC addresses,
 * guarded by one global recursive lock. initialize reads a cache timeout from an INI file. On an
 * active instance it also resolves the host name into the address list and fills the name list.
 * addresses_ and macs_ are parallel vectors, so entry i's MAC is macs_[i]. An adapter scan through
 * getifaddrs replaces both vectors together, at most once per timeout. isLocalAlias remembers
 * names that proved non-local in a bounded queue, so repeated queries skip the lookup.
 */
#include "qv/foundation/osdep/HostInfo.h"

#include "qv/foundation/AutoBuffer.h"
#include "qv/foundation/osdep/OSException.h"

#include "OsdepText.h"
#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/foundation/osdep/HostLookup.h"
#include "qv/foundation/osdep/INIFileManager.h"
#include "qv/foundation/osdep/StringCompare.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <map>
#include <netinet/in.h>
#include <unistd.h>

namespace qv::dsc::osdep {

namespace {

// A function-local static, built on first use. Because the lock is recursive, methods that call
// each other while holding it (refresh calling cleanup, isLocalAlias calling isLocalIP) can take
// it again on the same thread.
CriticalSection& globalLock()
{
    static CriticalSection lock;
    return lock;
}

// Deletes the singleton during static destruction.
struct InstanceHolder {
    HostInfo* instance = nullptr;
    ~InstanceHolder() { delete instance; }
};

InstanceHolder& holder()
{
    static InstanceHolder h;
    return h;
}

// Orders adapter names without regard to case, so names that differ only in case share one map
// entry.
struct NarrowCaseLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return StringCaseCompare(a.data(), a.data() + a.size(), b.data(), b.data() + b.size()) < 0;
    }
};

// A MAC stays kNoMac when the scan sees no link-level entry for that interface.
struct Adapter {
    std::vector<IPAddress> addresses;
    std::wstring mac = HostInfo::kNoMac;
};

std::wstring macText(const sockaddr_ll* ll)
{
    // Always six bytes; shorter link-level addresses are padded with zeros.
    unsigned char b[6] = {};
    // Copies at most six bytes, taking fewer if sll_halen is shorter.
    std::memcpy(b, ll->sll_addr, ll->sll_halen < 6 ? ll->sll_halen : 6);
    char text[18];
    // Six two-digit pairs and five colons make 17 characters, and the 18th byte holds the
    // terminator.
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return std::wstring(text, text + 17);
}

} // namespace

// Only the first call's active argument counts; later calls return the existing instance
// unchanged.
HostInfo* HostInfo::instance(bool active)
{
    CriticalSectionLock guard(globalLock());
    InstanceHolder& h = holder();
    if (h.instance == nullptr)
        h.instance = new HostInfo(active);
    return h.instance;
}

HostInfo::HostInfo(bool active) : active_(active)
{
    initialize();
}

HostInfo::~HostInfo()
{
    CriticalSectionLock guard(globalLock());
    cleanup();
}

void HostInfo::initialize()
{
    CriticalSectionLock guard(globalLock());
    {
        INIFileManager settings(NarrowString("kelmo.ini"), NarrowString("Shared"));
        unsigned seconds = 0;
        // If the setting is missing, timeout_ keeps its current value, including across refresh.
        if (settings.read(NarrowString("Shared"), NarrowString("LocalAdapterCacheTimeoutSeconds"), seconds))
            timeout_ = std::chrono::seconds(seconds);
    }
    // A passive instance only loads the timeout. Adapter scans also return early for it, so its
    // lists stay empty.
    if (!active_)
        return;
    socketInit_ = std::make_unique<SocketInit>();
    addHostEntryInfo(GetHostName(false), htonl(0x7F000001u));
    populateNames();
    names_.reserve(5);
    addresses_.reserve(5);
    macs_.reserve(5);
}

// Leaves timeout_ and lastScan_ alone, so a refresh does not force an adapter rescan before the
// timeout runs out.
void HostInfo::cleanup()
{
    CriticalSectionLock guard(globalLock());
    addresses_.clear();
    macs_.clear();
    names_.clear();
    nonLocalNames_.clear();
    lookup_.reset();
    FreeHostent(fallbackEntry_);
    // Nulling the pointer keeps a later cleanup from freeing it twice.
    fallbackEntry_ = nullptr;
}

void HostInfo::refresh()
{
    CriticalSectionLock guard(globalLock());
    cleanup();
    initialize();
}

bool HostInfo::hasLocalName(const WideString& name) const
{
    for (const WideString& n : names_)
        if (n == name)
            return true;
    return false;
}

void HostInfo::addHostEntryInfo(const WideString& name, std::uint32_t fallbackNBO)
{
    // Resetting first means a failed lookup leaves lookup_ empty, so getHostEntry falls back to
    // fallbackEntry_.
    lookup_.reset();
    try {
        lookup_ = std::make_unique<HostLookup>(name, HostLookup::FlagCanonicalName);
        for (auto it = lookup_->addressesBegin(); it != lookup_->addressesEnd(); ++it) {
            const IPAddress& a = *it;
            // Wildcard and loopback addresses are not recorded here.
            if (a.isAny() || a.isLoopback())
                continue;
            bool known = false;
            for (const IPAddress& b : addresses_)
                known = known || IPAddress::compare(a, b) == 0;
            if (!known) {
                addresses_.push_back(a);
                // Keeps macs_ the same length as addresses_. Name resolution gives no MAC, so
                // kNoMac stands in.
                macs_.push_back(WideString(kNoMac));
            }
        }
        for (auto it = lookup_->hostnamesBegin(); it != lookup_->hostnamesEnd(); ++it) {
            WideString n = *it;
            if (!hasLocalName(n))
                names_.push_back(n);
        }
    } catch (const NotResolvedException&) {
        // Replaces any earlier fallback with one built from the name and fallbackNBO.
        FreeHostent(fallbackEntry_);
        fallbackEntry_ = MakeHostent(ToOs(name).c_str(), fallbackNBO);
    }
}

// Adds localhost, then a configured name, then the system host name, skipping any already known.
void HostInfo::populateNames()
{
    WideString localhost(L"localhost");
    if (!hasLocalName(localhost))
        names_.push_back(localhost);
    WideString configured;
    if (GetConfiguredHostName(configured) && !hasLocalName(configured))
        names_.push_back(configured);
    char buf[256];
    if (::gethostname(buf, sizeof buf) == 0) {
        // gethostname need not terminate a name that fills the buffer.
        buf[sizeof buf - 1] = '\0';
        WideString host = FromOs(buf);
        if (!hasLocalName(host))
            names_.push_back(host);
    }
}

void HostInfo::scanLocalAdaptersIfNecessary()
{
    if (!active_)
        return;
    auto now = std::chrono::steady_clock::now();
    // Skips the scan while the previous one is within timeout_. Before the first scan, lastScan_
    // is empty, so a scan always runs.
    if (lastScan_ && now - *lastScan_ <= timeout_)
        return;
    ifaddrs* list = nullptr;
    int rc;
    do {
        rc = ::getifaddrs(&list);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return; // the old lists stay; the next query tries again

    std::map<std::string, Adapter, NarrowCaseLess> adapters;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // Entries without a name or an address carry nothing to record.
        if (i->ifa_name == nullptr || i->ifa_addr == nullptr)
            continue;
        int family = i->ifa_addr->sa_family;
        if (family == AF_INET || family == AF_INET6) {
            IPAddress a;
            // The sockaddr length passed depends on the family.
            a.set(*i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            adapters[i->ifa_name].addresses.push_back(a);
        } else if (family == AF_PACKET) {
            // Link-level entries carry the interface's hardware address.
            adapters[i->ifa_name].mac = macText(reinterpret_cast<const sockaddr_ll*>(i->ifa_addr));
        }
    }
    ::freeifaddrs(list);

    std::vector<IPAddress> addresses;
    std::vector<WideString> macs;
    // The map is walked in case-insensitive name order, so each adapter's entries sit next to each
    // other. The per-MAC lookups below rely on this run.
    for (const auto& [name, adapter] : adapters) {
        // Adapters with no MAC are dropped together with their addresses.
        if (adapter.mac == kNoMac)
            continue;
        // An adapter with a MAC but no IP gets one empty IPAddress, so its MAC still appears.
        // Queries filter out FamilyNone entries.
        if (adapter.addresses.empty()) {
            addresses.push_back(IPAddress());
            macs.push_back(Wide(adapter.mac));
        }
        for (const IPAddress& a : adapter.addresses) {
            addresses.push_back(a);
            macs.push_back(Wide(adapter.mac));
        }
    }
    // Both loopback addresses always end the list, with kNoMac.
    addresses.push_back(IPAddress::IPAddressLoopbackV4());
    macs.push_back(WideString(kNoMac));
    addresses.push_back(IPAddress::IPAddressLoopbackV6());
    macs.push_back(WideString(kNoMac));
    // The swap replaces the old lists only after a scan has finished.
    addresses_.swap(addresses);
    macs_.swap(macs);
    lastScan_ = now;
}

// Loopback is answered before taking the lock or scanning.
bool HostInfo::isLocalIP(const IPAddress& address)
{
    if (address.isLoopback())
        return true;
    CriticalSectionLock guard(globalLock());
    scanLocalAdaptersIfNecessary();
    for (const IPAddress& a : addresses_)
        if (a.family() != IPAddress::FamilyNone && IPAddress::compare(a, address) == 0)
            return true;
    return false;
}

bool HostInfo::isLocalIP(std::uint32_t ipv4NBO)
{
    IPAddress a;
    // The four bytes are taken in memory order, so the value must already be in network byte
    // order.
    a.set(BufferWrapper(reinterpret_cast<const unsigned char*>(&ipv4NBO),
                        reinterpret_cast<const unsigned char*>(&ipv4NBO) + 4),
          IPAddress::FamilyIPv4);
    return isLocalIP(a);
}

// Checks known names, then remembered non-local names, then resolves the name and tests each
// address. A passive instance never resolves, so any unknown name is remembered as non-local.
bool HostInfo::isLocalAlias(const WideString& name)
{
    CriticalSectionLock guard(globalLock());
    if (hasLocalName(name))
        return true;
    for (const WideString& n : nonLocalNames_)
        if (n == name)
            return false;
    if (active_) {
        try {
            HostLookup lookup(name, 0);
            for (auto it = lookup.addressesBegin(); it != lookup.addressesEnd(); ++it) {
                if (isLocalIP(*it)) {
                    // A name found to resolve locally is added to names_, so later calls answer it
                    // at once.
                    names_.push_back(name);
                    return true;
                }
            }
        } catch (const NotResolvedException&) {
            // remembered as not local below
        }
    }
    // Evicts the oldest name once kMaxNonLocalNames are held.
    if (nonLocalNames_.size() >= kMaxNonLocalNames)
        nonLocalNames_.pop_front();
    nonLocalNames_.push_back(name);
    return false;
}

// The returned entry is owned by lookup_ or fallbackEntry_. cleanup and refresh free it.
const hostent* HostInfo::getHostEntry()
{
    CriticalSectionLock guard(globalLock());
    if (lookup_)
        return lookup_->getHostEntry();
    return fallbackEntry_;
}

// A family of 0 matches any family, and the first match in list order wins. With no match, this
// returns the loopback address of the requested family, or IPv4 loopback for 0.
IPAddress HostInfo::getLocalIPEx(std::uint8_t family)
{
    CriticalSectionLock guard(globalLock());
    scanLocalAdaptersIfNecessary();
    for (const IPAddress& a : addresses_)
        if (a.family() != IPAddress::FamilyNone && (family == 0 || a.family() == family))
            return a;
    return family == IPAddress::FamilyIPv6 ? IPAddress::IPAddressLoopbackV6() : IPAddress::IPAddressLoopbackV4();
}

std::uint32_t HostInfo::getLocalIP()
{
    IPAddress a = getLocalIPEx(IPAddress::FamilyIPv4);
    // The address is returned in network byte order.
    return a.family() == IPAddress::FamilyIPv4 ? a.getIPv4AddressNBO() : 0xFFFFFFFFu;
}

// Drops duplicates and keeps first-seen order.
Vector<std::uint32_t> HostInfo::getLocalIPs()
{
    CriticalSectionLock guard(globalLock());
    scanLocalAdaptersIfNecessary();
    std::vector<std::uint32_t> seen;
    Vector<std::uint32_t> out;
    for (const IPAddress& a : addresses_) {
        if (a.family() != IPAddress::FamilyIPv4)
            continue;
        std::uint32_t v = a.getIPv4AddressNBO();
        if (std::find(seen.begin(), seen.end(), v) == seen.end()) {
            seen.push_back(v);
            out.push_back(v);
        }
    }
    return out;
}

Vector<IPAddress> HostInfo::getLocalIPsEx()
{
    CriticalSectionLock guard(globalLock());
    scanLocalAdaptersIfNecessary();
    std::vector<IPAddress> seen;
    Vector<IPAddress> out;
    for (const IPAddress& a : addresses_) {
        if (std::find(seen.begin(), seen.end(), a) == seen.end()) {
            seen.push_back(a);
            out.push_back(a);
        }
    }
    return out;
}

Vector<WideString> HostInfo::getLocalAliases()
{
    CriticalSectionLock guard(globalLock());
    Vector<WideString> out;
    for (const WideString& n : names_)
        out.push_back(n);
    return out;
}

Vector<WideString> HostInfo::getLocalMACs()
{
    CriticalSectionLock guard(globalLock());
    scanLocalAdaptersIfNecessary();
    std::vector<WideString> seen;
    Vector<WideString> out;
    for (const WideString& m : macs_) {
        // Skips entries without a MAC and MACs already returned.
        if (m == kNoMac || std::find(seen.begin(), seen.end(), m) != seen.end())
            continue;
        seen.push_back(m);
        out.push_back(m);
    }
    return out;
}

// Returns the first index holding mac, or SIZE_MAX as a not-found marker.
std::size_t HostInfo::firstEntryForMac(const WideString& mac) const
{
    for (std::size_t i = 0; i < macs_.size(); ++i)
        if (macs_[i] == mac)
            return i;
    return static_cast<std::size_t>(-1);
}

// Counts IPv4 entries for mac across the whole list.
unsigned HostInfo::getIPCountForMac(const WideString& mac)
{
    CriticalSectionLock guard(globalLock());
    scanLocalAdaptersIfNecessary();
    unsigned count = 0;
    for (std::size_t i = 0; i < macs_.size(); ++i)
        if (macs_[i] == mac && addresses_[i].family() == IPAddress::FamilyIPv4)
            ++count;
    return count;
}

// n is a zero-based index among IPv4 entries in the run that starts at the first match. For
// example, in a run [IPv6, A, B], n = 1 gives B. A missing MAC or an n that is too large returns
// 0xFFFFFFFF.
std::uint32_t HostInfo::getIPForMac(const WideString& mac, unsigned n)
{
    CriticalSectionLock guard(globalLock());
    scanLocalAdaptersIfNecessary();
    std::size_t i = firstEntryForMac(mac);
    if (i == static_cast<std::size_t>(-1))
        return 0xFFFFFFFFu;
    for (; i < macs_.size() && macs_[i] == mac; ++i) {
        if (addresses_[i].family() != IPAddress::FamilyIPv4)
            continue;
        if (n-- == 0)
            return addresses_[i].getIPv4AddressNBO();
    }
    return 0xFFFFFFFFu;
}

// A family of 0 matches any family. Empty placeholder entries are skipped.
IPAddress HostInfo::getFirstIPForMac(const WideString& mac, std::uint8_t family)
{
    CriticalSectionLock guard(globalLock());
    scanLocalAdaptersIfNecessary();
    std::size_t i = firstEntryForMac(mac);
    if (i == static_cast<std::size_t>(-1))
        return IPAddress();
    for (; i < macs_.size() && macs_[i] == mac; ++i) {
        const IPAddress& a = addresses_[i];
        if (a.family() != IPAddress::FamilyNone && (family == 0 || a.family() == family))
            return a;
    }
    return IPAddress();
}

// Walks the whole list rather than only the first run.
Vector<IPAddress> HostInfo::getAllIPsForMac(const WideString& mac)
{
    CriticalSectionLock guard(globalLock());
    scanLocalAdaptersIfNecessary();
    Vector<IPAddress> out;
    for (std::size_t i = 0; i < macs_.size(); ++i)
        if (macs_[i] == mac && addresses_[i].family() != IPAddress::FamilyNone)
            out.push_back(addresses_[i]);
    return out;
}

} // namespace qv::dsc::osdep
