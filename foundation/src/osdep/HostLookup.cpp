/*
 * Resolves one host name with getaddrinfo and exposes the results as IPAddress values, through
 * accessors and iterators that skip entries that cannot be converted. A HostLookup owns its
 * addrinfo list and a hostent it builds on first request; a resolution failure raises
 * NotResolvedException. Every hostent is assembled from malloc and calloc pieces with
 * null-terminated arrays, which is the layout FreeHostent walks and releases. The file also holds
 * host name, locality and interface index helpers; locality checks defer to the HostInfo
 * singleton.
 */
#include "qv/foundation/osdep/HostLookup.h"

#include "OsdepText.h"
#include "qv/foundation/AutoBuffer.h"
#include "OsdepThrow.h"
#include "qv/foundation/osdep/HostInfo.h"

#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qv::dsc::osdep {

namespace {

// File tag passed to Raise together with the line number.
constexpr const char* kHostLookupFile = "qv/dsc/osdep/HostLookup";

// Returns false for a missing address, an address that IPAddress rejects, or an unrecognized
// family.
bool toAddress(const addrinfo* ai, IPAddress& out)
{
    if (ai->ai_addr == nullptr)
        return false;
    try {
        out.set(*ai->ai_addr, ai->ai_addrlen);
    } catch (const exception::Exception&) {
        return false;
    }
    return out.family() != IPAddress::FamilyNone;
}

char* dupString(const char* s)
{
    // A null input gives an empty string. An allocation failure throws, so buildHostent can free
    // what it has built so far.
    char* p = strdup(s != nullptr ? s : "");
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

// Builds an entry from owned pieces; on failure everything made so far goes.
hostent* buildHostent(const std::string& name, const std::vector<std::string>& aliases,
                      const std::vector<std::uint32_t>& addresses)
{
    // calloc zeroes the record, so FreeHostent can stop at null pointers in a half-built entry.
    auto* e = static_cast<hostent*>(std::calloc(1, sizeof(hostent)));
    if (e == nullptr)
        throw std::bad_alloc();
    try {
        e->h_addrtype = AF_INET;
        e->h_length = 4;
        e->h_name = dupString(name.c_str());
        // One extra slot, left zero by calloc, ends the array.
        e->h_aliases = static_cast<char**>(std::calloc(aliases.size() + 1, sizeof(char*)));
        if (e->h_aliases == nullptr)
            throw std::bad_alloc();
        for (std::size_t i = 0; i < aliases.size(); ++i)
            e->h_aliases[i] = dupString(aliases[i].c_str());
        e->h_addr_list = static_cast<char**>(std::calloc(addresses.size() + 1, sizeof(char*)));
        if (e->h_addr_list == nullptr)
            throw std::bad_alloc();
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            e->h_addr_list[i] = static_cast<char*>(std::malloc(4));
            if (e->h_addr_list[i] == nullptr)
                throw std::bad_alloc();
            // Copies the four bytes of a value already in network byte order.
            std::memcpy(e->h_addr_list[i], &addresses[i], 4);
        }
    } catch (...) {
        // FreeHostent stops at the first null slot, so it frees exactly the pieces filled before
        // the failure.
        FreeHostent(e);
        throw;
    }
    return e;
}

} // namespace

HostLookup::HostLookup(const char* name, unsigned flags) : flags_(flags)
{
    init(name);
}

HostLookup::HostLookup(const NarrowString& name, unsigned flags) : flags_(flags)
{
    init(name.c_str());
}

HostLookup::HostLookup(const WideString& name, unsigned flags) : flags_(flags)
{
    init(ToOs(name).c_str());
}

HostLookup::~HostLookup()
{
    if (results_ != nullptr)
        freeaddrinfo(results_);
    FreeHostent(entry_);
}

// SOCK_STREAM with TCP yields each address once rather than once per socket type. FlagIPv4Only
// limits results to AF_INET.
void HostLookup::init(const char* name)
{
    addrinfo hints{};
    if (flags_ & FlagCanonicalName)
        hints.ai_flags |= AI_CANONNAME;
    hints.ai_family = (flags_ & FlagIPv4Only) ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    // On failure this throws before touching any stored state.
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
        Raise(kHostLookupFile, __LINE__, NotResolvedException());
    // Replaces earlier results and drops the cached hostent built from them.
    if (results_ != nullptr)
        freeaddrinfo(results_);
    results_ = res;
    FreeHostent(entry_);
    entry_ = nullptr;
}

IPAddress HostLookup::getFirstIPAddress() const
{
    IPAddress a;
    // Looks only at the first result; it does not fall back to later ones.
    if (!toAddress(results_, a))
        a.clear();
    return a;
}

// An IPv4 address wins wherever it appears. Otherwise the first IPv6 address is returned, or an
// empty address if there is none.
IPAddress HostLookup::getFirstIPAddressPreferIPv4() const
{
    IPAddress firstV6;
    for (const addrinfo* ai = results_; ai != nullptr; ai = ai->ai_next) {
        IPAddress a;
        if (!toAddress(ai, a))
            continue;
        if (a.family() == IPAddress::FamilyIPv4)
            return a;
        if (firstV6.family() == IPAddress::FamilyNone)
            firstV6 = a;
    }
    return firstV6;
}

std::uint32_t HostLookup::getFirstIPv4AddressNBO() const
{
    for (const addrinfo* ai = results_; ai != nullptr; ai = ai->ai_next) {
        IPAddress a;
        if (toAddress(ai, a) && a.family() == IPAddress::FamilyIPv4)
            return a.getIPv4AddressNBO();
    }
    // 0xFFFFFFFF means no IPv4 result.
    return 0xFFFFFFFFu;
}

void HostLookup::getAllIPAddresses(Vector<IPAddress>& out) const
{
    // Appends to out without clearing it.
    for (const addrinfo* ai = results_; ai != nullptr; ai = ai->ai_next) {
        IPAddress a;
        if (toAddress(ai, a))
            out.push_back(a);
    }
}

void HostLookup::getAllIPv4AddressesNBO(Vector<std::uint32_t>& out) const
{
    for (const addrinfo* ai = results_; ai != nullptr; ai = ai->ai_next) {
        IPAddress a;
        if (toAddress(ai, a) && a.family() == IPAddress::FamilyIPv4)
            out.push_back(a.getIPv4AddressNBO());
    }
}

const hostent* HostLookup::getHostEntry()
{
    // Built on the first call and cached until init or the destructor frees it.
    if (entry_ == nullptr)
        entry_ = MakeHostent(results_);
    return entry_;
}

HostLookup::address_iterator::address_iterator(const addrinfo* pos) : pos_(pos)
{
    settle();
}

void HostLookup::address_iterator::settle()
{
    // Moves to the first convertible entry. At the end, current_ is cleared.
    while (pos_ != nullptr && !toAddress(pos_, current_))
        pos_ = pos_->ai_next;
    if (pos_ == nullptr)
        current_.clear();
}

HostLookup::address_iterator& HostLookup::address_iterator::operator++()
{
    if (pos_ != nullptr) {
        pos_ = pos_->ai_next;
        settle();
    }
    return *this;
}

HostLookup::hostname_iterator::hostname_iterator(const addrinfo* pos) : pos_(pos)
{
    // getaddrinfo leaves ai_canonname null unless AI_CANONNAME was requested, so without
    // FlagCanonicalName this iterator yields nothing.
    while (pos_ != nullptr && pos_->ai_canonname == nullptr)
        pos_ = pos_->ai_next;
}

WideString HostLookup::hostname_iterator::operator*() const
{
    if (pos_ == nullptr)
        return WideString();
    return FromOs(pos_->ai_canonname);
}

HostLookup::hostname_iterator& HostLookup::hostname_iterator::operator++()
{
    if (pos_ != nullptr) {
        pos_ = pos_->ai_next;
        while (pos_ != nullptr && pos_->ai_canonname == nullptr)
            pos_ = pos_->ai_next;
    }
    return *this;
}

hostent* MakeHostent(const char* name, std::uint32_t ipv4NBO)
{
    // One address and no aliases. A null name becomes an empty string.
    return buildHostent(name != nullptr ? name : "", {}, {ipv4NBO});
}

hostent* MakeHostent(const addrinfo* results)
{
    std::vector<std::string> names;
    std::vector<std::uint32_t> addresses;
    for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
        IPAddress a;
        if (toAddress(ai, a) && a.family() == IPAddress::FamilyIPv4)
            addresses.push_back(a.getIPv4AddressNBO());
    }
    // With no IPv4 result, the entry has an empty name and no addresses.
    if (addresses.empty())
        return buildHostent("", {}, {});
    for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next)
        if (ai->ai_canonname != nullptr)
            names.push_back(ai->ai_canonname);
    // The first canonical name becomes h_name and the rest become aliases.
    std::string name = names.empty() ? std::string() : names.front();
    if (!names.empty())
        names.erase(names.begin());
    return buildHostent(name, names, addresses);
}

// A null input returns null. Name, aliases, address type and length are copied, and a negative
// length is clamped to 0.
hostent* CopyHostent(const hostent* entry)
{
    if (entry == nullptr)
        return nullptr;
    std::vector<std::string> aliases;
    for (char** a = entry->h_aliases; a != nullptr && *a != nullptr; ++a)
        aliases.push_back(*a);
    auto* e = buildHostent(entry->h_name != nullptr ? entry->h_name : "", aliases, {});
    e->h_addrtype = entry->h_addrtype;
    std::size_t count = 0;
    for (char** a = entry->h_addr_list; a != nullptr && *a != nullptr; ++a)
        ++count;
    int len = entry->h_length > 0 ? entry->h_length : 0;
    // Drops the one-slot empty list made by buildHostent and replaces it with one sized for count
    // addresses.
    std::free(e->h_addr_list);
    e->h_addr_list = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
    e->h_length = len;
    if (e->h_addr_list == nullptr) {
        FreeHostent(e);
        throw std::bad_alloc();
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Each buffer gets len + 1 bytes, of which len are copied.
        e->h_addr_list[i] = static_cast<char*>(std::malloc(static_cast<std::size_t>(len) + 1));
        if (e->h_addr_list[i] == nullptr) {
            FreeHostent(e);
            throw std::bad_alloc();
        }
        std::memcpy(e->h_addr_list[i], entry->h_addr_list[i], static_cast<std::size_t>(len));
    }
    return e;
}

// Expects null-terminated arrays, as every builder here makes them.
void FreeHostent(hostent* entry)
{
    if (entry == nullptr)
        return;
    std::free(entry->h_name);
    for (char** a = entry->h_aliases; a != nullptr && *a != nullptr; ++a)
        std::free(*a);
    std::free(entry->h_aliases);
    for (char** a = entry->h_addr_list; a != nullptr && *a != nullptr; ++a)
        std::free(*a);
    std::free(entry->h_addr_list);
    std::free(entry);
}

bool GetConfiguredHostName(WideString&)
{
    return false;
}

WideString ForceFQDN(const WideString& name)
{
    return name;
}

WideString GetHostName(bool forceFQDN)
{
    WideString configured;
    if (GetConfiguredHostName(configured))
        return forceFQDN ? ForceFQDN(configured) : configured;
    char buf[256];
    // A failed gethostname gives "localhost".
    if (::gethostname(buf, sizeof buf) != 0)
        return WideString(L"localhost");
    // A name that fills the buffer need not be terminated.
    buf[sizeof buf - 1] = '\0';
    return FromOs(buf);
}

bool IsComputerLocal(const WideString& nameOrAddress)
{
    // Empty names and names over 512 characters count as not local, without any lookup.
    if (nameOrAddress.length() == 0 || nameOrAddress.length() > 512)
        return false;
    if (nameOrAddress == L"localhost")
        return true;
    IPAddress a;
    // Text that parses as an address is tested as an address; otherwise it is treated as a name.
    if (a.setNoThrow(nameOrAddress))
        return IsComputerLocal(a);
    // The singleton is created active only if this call is the one that creates it.
    return HostInfo::instance(true)->isLocalAlias(nameOrAddress);
}

bool IsComputerLocal(const IPAddress& address)
{
    if (address.family() == IPAddress::FamilyNone)
        return false;
    if (address.isLoopback())
        return true;
    return HostInfo::instance(true)->isLocalIP(address);
}

bool IsComputerLocal(std::uint32_t ipv4NBO)
{
    IPAddress a;
    a.set(BufferWrapper(reinterpret_cast<const unsigned char*>(&ipv4NBO),
                        reinterpret_cast<const unsigned char*>(&ipv4NBO) + 4),
          IPAddress::FamilyIPv4);
    return IsComputerLocal(a);
}

bool NetworkInterfaceIndexToName(unsigned index, NarrowString& name)
{
    // IF_NAMESIZE + 1 zeroed bytes leave room for the terminator.
    char buf[IF_NAMESIZE + 1] = {};
    if (if_indextoname(index, buf) == nullptr) {
        // Clears name on failure.
        name = NarrowString();
        return false;
    }
    name = NarrowString(buf);
    return true;
}

bool NetworkInterfaceIndexToName(unsigned index, WideString& name)
{
    NarrowString n;
    bool ok = NetworkInterfaceIndexToName(index, n);
    name = ok ? WideString(n) : WideString();
    return ok;
}

bool NetworkInterfaceNameToIndex(const char* name, unsigned& index)
{
    // A null name gives 0. if_nametoindex also returns 0 on failure, so 0 means failure.
    index = name != nullptr ? if_nametoindex(name) : 0;
    return index != 0;
}

bool NetworkInterfaceNameToIndex(const NarrowString& name, unsigned& index)
{
    return NetworkInterfaceNameToIndex(name.c_str(), index);
}

bool NetworkInterfaceNameToIndex(const WideString& name, unsigned& index)
{
    return NetworkInterfaceNameToIndex(ToOs(name).c_str(), index);
}

} // namespace qv::dsc::osdep
