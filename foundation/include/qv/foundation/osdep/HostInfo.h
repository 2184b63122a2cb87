// Process-wide cache of this machine's names, adapter addresses and their
// hardware (MAC) addresses. Adapters are rescanned when the list is older
// than the timeout in "kelmo.ini" ([Shared] LocalAdapterCacheTimeoutSeconds,
// default 10 s), measured on the monotonic clock. One recursive lock guards
// everything.
#pragma once

#include "qv/foundation/Basics.h"
#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"
#include "qv/foundation/osdep/IPAddress.h"

#include <chrono>
#include <deque>
#include <memory>
#include <netdb.h>
#include <optional>
#include <vector>

namespace qv::dsc::osdep {

class HostLookup;
class SocketInit;

class HostInfo {
public:
    // MAC text of entries without a known adapter.
    static constexpr const wchar_t* kNoMac = L"00:00:00:00:00:00";
    static constexpr std::size_t kMaxNonLocalNames = 50;

    // Creates the instance on the first call (later calls ignore the flag).
    static HostInfo* instance(bool active);

    // Inactive instances look nothing up and scan nothing.
    explicit HostInfo(bool active);
    ~HostInfo();
    HostInfo(const HostInfo&) = delete;
    HostInfo& operator=(const HostInfo&) = delete;

    void initialize();
    void cleanup();
    // Re-runs the construction-time work; forces no adapter scan.
    void refresh();

    bool isLocalIP(const IPAddress& address);
    bool isLocalIP(std::uint32_t ipv4NBO);
    // One of the machine's names, or resolves to one of its addresses;
    // answers are remembered (up to 50 foreign names).
    bool isLocalAlias(const WideString& name);
    const hostent* getHostEntry();

    // Family 0 any, 1 IPv4, 2 IPv6; the loopback address when there is none.
    IPAddress getLocalIPEx(std::uint8_t family);
    std::uint32_t getLocalIP();
    Vector<std::uint32_t> getLocalIPs();
    Vector<IPAddress> getLocalIPsEx();
    Vector<WideString> getLocalAliases();
    Vector<WideString> getLocalMACs();
    unsigned getIPCountForMac(const WideString& mac);
    // 0xFFFFFFFF when there is no such address.
    std::uint32_t getIPForMac(const WideString& mac, unsigned n);
    IPAddress getFirstIPForMac(const WideString& mac, std::uint8_t family);
    Vector<IPAddress> getAllIPsForMac(const WideString& mac);

    // Called with the lock held.
    void scanLocalAdaptersIfNecessary();

    std::chrono::seconds scanTimeout() const { return timeout_; }

private:
    void addHostEntryInfo(const WideString& name, std::uint32_t fallbackNBO);
    void populateNames();
    bool hasLocalName(const WideString& name) const;
    // Index of the first entry with that MAC text, or npos.
    std::size_t firstEntryForMac(const WideString& mac) const;

    std::vector<IPAddress> addresses_;
    std::vector<WideString> macs_;
    std::vector<WideString> names_;
    std::deque<WideString> nonLocalNames_;
    std::unique_ptr<HostLookup> lookup_;
    hostent* fallbackEntry_ = nullptr;
    bool active_;
    std::unique_ptr<SocketInit> socketInit_;
    std::optional<std::chrono::steady_clock::time_point> lastScan_;
    std::chrono::seconds timeout_{10};
};

} // namespace qv::dsc::osdep
