// DNS-SD discovery engine: browse and resolve through the DNS-SD client
// interface, waiting with select on each operation's socket (no run loop).
// Results are the engine's small negative codes (ConvertNativeError).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qv::dsc::osdep {
class Event;
}

namespace nde {

// Engine result codes.
enum : int32_t {
  kOk = 0,
  kGeneric = -3,
  kNoMemory = -5,
  kBadParam = -6,
  kTimeout = -7,
  kNotRunning = -8,
  kKeyError = -9,
  kNameConflict = -11,
  kBadFlags = -12,
  kNoAuth = -13,
  kUnsupported = -14,
  kNoRouter = -15,
};

// DNS-SD error codes by their published values (the Avahi compatibility
// header lacks the newer ones).
enum : int32_t {
  kDnssdUnknown = -65537,
  kDnssdNoMemory = -65539,
  kDnssdNoSuchRecord = -65554,
  kDnssdNoSuchKey = -65556,
  kDnssdBadKey = -65561,
  kDnssdServiceNotRunning = -65563,
  kDnssdNoRouter = -65566,
  kDnssdTimeout = -65568,
};

// Case-insensitive ordering of narrow keys.
struct CaseLess {
  bool operator()(const std::string &a, const std::string &b) const;
};

struct mDNSServiceInstance {
  std::string name;
  std::string type;    // "_lxi._tcp", no trailing "."
  std::string domain;  // "local", no trailing "."
  uint32_t interfaceIndex = 0;
  int32_t tag = -1;
};
// Name, type, domain (case ignored), interface index, tag.
bool operator<(const mDNSServiceInstance &a, const mDNSServiceInstance &b);
bool operator==(const mDNSServiceInstance &a, const mDNSServiceInstance &b);

using InstanceSet = std::set<mDNSServiceInstance>;
using ResolveMap = std::map<std::string, std::wstring, CaseLess>;

// Operation type handed to browse callbacks: 2 added (and initially), 0 removed.
enum : int { kOpRemoved = 0, kOpAdded = 2 };

using BrowseCallback = void (*)(const InstanceSet &instances, void *context, int operationType);
using ResolveCallback = void (*)(const mDNSServiceInstance &instance, const ResolveMap &result, void *context);

class ndeBrowseDataThread;

// A pipe that wakes a select from another thread (shutting the library's
// socket instead would break its deallocation).
struct WakePipe {
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe &) = delete;
  WakePipe &operator=(const WakePipe &) = delete;
  bool valid() const { return fd[0] >= 0; }
  void wake();
  int fd[2] = {-1, -1};
};

// The event loop of one browse; exit() ends it from any thread.
class ndeBrowseEventHandler {
 public:
  ndeBrowseEventHandler();
  ~ndeBrowseEventHandler();
  ndeBrowseEventHandler(const ndeBrowseEventHandler &) = delete;
  ndeBrowseEventHandler &operator=(const ndeBrowseEventHandler &) = delete;
  // False when the wake-up pipe could not be made.
  bool valid() const { return wake_.valid(); }
  void Init(void *operation);
  void ClearSocket();
  // Processes results until the deadline, an error or exit(), waking the
  // data thread after each complete batch.
  void handleEvents(ndeBrowseDataThread &data, int seconds);
  void exit();
  // Waits for a result on the operation's socket: 1 readable, 2 exit
  // requested, 0 time-out, -1 select error (errno).
  int wait(long long microseconds);

 private:
  bool exitRequestedNow();
  std::mutex lock_;
  void *operation_ = nullptr;
  int socket_ = -1;
  WakePipe wake_;
  std::atomic<bool> finished_{false};
  bool exitRequested_ = false;
};

// Browse, callback form: snapshots of the instance set go to the callback on
// a data thread of the engine. handler (may be null) receives the browse's
// event handler, started (may be null) is set once the browse runs. 0 when
// the browse could start, however it ended.
int nde_browse(const char *type, const char *domain, BrowseCallback callback, void *context, int seconds,
               std::shared_ptr<ndeBrowseEventHandler> *handler, qv::dsc::osdep::Event *started);
// Browse, blocking form: the instances seen during the time.
int nde_browse(const char *type, const char *domain, InstanceSet &instances, int seconds);
// Resolve, blocking form: TXT record, host name, addresses, port, adapter.
int nde_resolve(const mDNSServiceInstance &instance, ResolveMap &result, int seconds);
// Resolve, callback form.
int nde_resolve(const mDNSServiceInstance &instance, ResolveCallback callback, void *context, int seconds);
// Scan: browse for the time, then resolve every instance found (time-outs
// are passed over).
int nde_scan(const char *type, const char *domain, ResolveCallback callback, void *context, int seconds);
int nde_scan(const char *type, const char *domain, std::map<mDNSServiceInstance, ResolveMap> &results, int seconds);

// Pump-style browser: the caller drives the browse with nde_pump_browser.
// The callback receives the names of each batch of replies (added and
// removed alike).
struct ndeBrowserStorage;
using BrowserCallback = void (*)(const std::vector<std::string> &names, void *context);
// Starts the browse; *storage is set whenever it could be made (destroy it
// even when the start failed).
int nde_build_browser(const char *type, const char *domain, BrowserCallback callback, void *context,
                      ndeBrowserStorage **storage);
// Processes replies for up to the seconds; 0 when the time ran out (or the
// browser was stopped), else the error of processing.
int nde_pump_browser(ndeBrowserStorage *storage, int seconds);
// Ends pumping, also a pump running on another thread.
int nde_stop_browser(ndeBrowserStorage *storage);
int nde_destroy_browser(ndeBrowserStorage *storage);

// Pump-style resolver: one resolve per name; the callback receives the TXT
// keys with "Hostname", "IPAddr" and "QVPort" once per resolved name.
struct ndeResolverStorage;
using ResolverCallback = void (*)(const ResolveMap &result, const char *name, void *context);
int nde_build_resolver(const std::vector<std::string> &names, const char *type, const char *domain,
                       ResolverCallback callback, void *context, ndeResolverStorage **storage);
// Processes answers while any arrive within the seconds.
int nde_pump_resolver(ndeResolverStorage *storage, int seconds);
// Ends pumping, also a pump running on another thread. Waits for a callback
// running on another thread, so none runs once it has returned; from the
// resolver's own callback it returns at once. Two callbacks that stop each
// other's resolvers would therefore wait on each other.
int nde_stop_resolver(ndeResolverStorage *storage);
int nde_destroy_resolver(ndeResolverStorage *storage);

// Network adapters, TXT records and error translation.
class NetworkAdapters {
 public:
  bool InitializeIfNeeded(bool);
  int32_t GetShortName(uint32_t index, std::string &out);
  int32_t GetDescription(uint32_t index, std::wstring &out);
  int32_t FindAdapter(uint32_t index);
  static std::string CreateShortName(int kind, uint32_t index);

 private:
  struct NetworkAdapter {
    std::string name, shortName;
    std::wstring description;
  };
  bool initialised_ = false;
  std::map<uint32_t, NetworkAdapter> adapters_;
  std::recursive_mutex lock_;
};
extern NetworkAdapters s_NetworkAdapters;
enum { kAdapterWired = 1, kAdapterWireless = 2 };

// First label of a host target into a 64-byte buffer: one DNS label of at
// most 63 characters; longer labels are cut.
constexpr size_t kHostNameBuffer = 64;
void ndeInternalParseHostname(const char *hostTarget, char out[kHostNameBuffer]);
void ndeInternalParseTXTRecord(uint16_t length, const unsigned char *record, ResolveMap &result);
int32_t ConvertNativeError(int32_t dnssdError);

}  // namespace nde
