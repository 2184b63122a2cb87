// Name resolution through the system resolver, classic host entries, the
// machine's name, whether a name or address designates this machine, and the
// interface name/index translation of IPv6 scopes.
#pragma once

#include "qv/foundation/Basics.h"
#include "qv/foundation/StringFwd.h"
#include "qv/foundation/Vector.h"
#include "qv/foundation/osdep/IPAddress.h"

#include <netdb.h>

namespace qv::dsc::osdep {

class HostLookup {
public:
    enum Flags : unsigned {
        FlagIPv4Only = 2,
        FlagCanonicalName = 4,
    };

    // Resolves at once; NotResolvedException when the resolver fails.
    HostLookup(const char* name, unsigned flags = 0);
    HostLookup(const NarrowString& name, unsigned flags = 0);
    HostLookup(const WideString& name, unsigned flags = 0);
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    void init(const char* name);

    // Results whose socket address cannot be an IPAddress are skipped.
    IPAddress getFirstIPAddress() const;
    IPAddress getFirstIPAddressPreferIPv4() const;
    // 0xFFFFFFFF when there is no IPv4 result.
    std::uint32_t getFirstIPv4AddressNBO() const;
    void getAllIPAddresses(Vector<IPAddress>& out) const;
    void getAllIPv4AddressesNBO(Vector<std::uint32_t>& out) const;
    // Made once from the results and owned by this object.
    const hostent* getHostEntry();

    class address_iterator {
    public:
        address_iterator() = default;
        explicit address_iterator(const addrinfo* pos);
        const IPAddress& operator*() const { return current_; }
        const IPAddress* operator->() const { return &current_; }
        address_iterator& operator++();
        bool operator==(const address_iterator& o) const { return pos_ == o.pos_; }
        bool operator!=(const address_iterator& o) const { return pos_ != o.pos_; }

    private:
        void settle();
        IPAddress current_;
        const addrinfo* pos_ = nullptr;
    };

    class hostname_iterator {
    public:
        hostname_iterator() = default;
        explicit hostname_iterator(const addrinfo* pos);
        // The canonical name; empty at the end.
        WideString operator*() const;
        hostname_iterator& operator++();
        bool operator==(const hostname_iterator& o) const { return pos_ == o.pos_; }
        bool operator!=(const hostname_iterator& o) const { return pos_ != o.pos_; }

    private:
        const addrinfo* pos_ = nullptr;
    };

    address_iterator addressesBegin() const { return address_iterator(results_); }
    address_iterator addressesEnd() const { return address_iterator(); }
    hostname_iterator hostnamesBegin() const { return hostname_iterator(results_); }
    hostname_iterator hostnamesEnd() const { return hostname_iterator(); }

private:
    unsigned flags_;
    hostent* entry_ = nullptr;
    addrinfo* results_ = nullptr;
};

// Classic host entries (AF_INET, 4-byte addresses in network order); every
// string and address is an allocation of its own, freed by FreeHostent.
hostent* MakeHostent(const char* name, std::uint32_t ipv4NBO);
hostent* MakeHostent(const addrinfo* results);
hostent* CopyHostent(const hostent* entry);
void FreeHostent(hostent* entry);

// No configured name exists here: false, the argument untouched.
bool GetConfiguredHostName(WideString& name);
WideString ForceFQDN(const WideString& name);
// gethostname; "localhost" when it fails.
WideString GetHostName(bool forceFQDN = false);

bool IsComputerLocal(const WideString& nameOrAddress);
bool IsComputerLocal(const IPAddress& address);
bool IsComputerLocal(std::uint32_t ipv4NBO);

bool NetworkInterfaceIndexToName(unsigned index, NarrowString& name);
bool NetworkInterfaceIndexToName(unsigned index, WideString& name);
bool NetworkInterfaceNameToIndex(const char* name, unsigned& index);
bool NetworkInterfaceNameToIndex(const NarrowString& name, unsigned& index);
bool NetworkInterfaceNameToIndex(const WideString& name, unsigned& index);

// The socket library needs no initialisation here; code that must initialise
// it before use creates one.
class SocketInit {
public:
    SocketInit() {}
    virtual ~SocketInit() {}
};

} // namespace qv::dsc::osdep
