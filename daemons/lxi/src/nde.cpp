// Browse and resolve over the DNS-SD client interface.
#include <qv/daemons/lxi/nde.h>

#include <arpa/inet.h>
#include <dns_sd.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "qv/foundation/osdep/Thread.h"
#include "qv/shared/proc/Event.h"

namespace nde {

namespace {

using Clock = std::chrono::steady_clock;

std::string withoutTrailingDot(const char *s) {
  std::string r = s ? s : "";
  if (!r.empty() && r.back() == '.') r.pop_back();
  return r;
}

int icmp(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()); }

// Waits until one of fds (or the wake-up descriptor, when >= 0) is
// readable; ready (when given) receives the readable ones of fds.
// 1 readable, 2 woken, 0 time-out, -1 with errno.
int waitAny(const std::vector<int> &fds, int wake, long long microseconds, std::vector<int> *ready) {
  fd_set set;
  FD_ZERO(&set);
  int top = wake;
  for (int fd : fds) {
    if (fd < 0 || fd >= FD_SETSIZE) continue;
    FD_SET(fd, &set);
    top = std::max(top, fd);
  }
  if (wake >= 0) FD_SET(wake, &set);
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(microseconds / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
  int n = select(top + 1, &set, nullptr, nullptr, &tv);
  if (n <= 0) return n;
  if (wake >= 0 && FD_ISSET(wake, &set)) return 2;
  if (ready) {
    ready->clear();
    for (int fd : fds)
      if (fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &set)) ready->push_back(fd);
  }
  return 1;
}

int waitReadable(int fd, int wake, long long microseconds) { return waitAny({fd}, wake, microseconds, nullptr); }

long long microsecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 0 ? left : 0;
}

// Ends a DNS-SD operation when the scope is left, also by an exception (an
// allocation that failed while the operation ran).
struct OperationEnd {
  DNSServiceRef &op;
  ~OperationEnd() {
    if (op) DNSServiceRefDeallocate(op);
    op = nullptr;
  }
};

}  // namespace

bool operator<(const mDNSServiceInstance &a, const mDNSServiceInstance &b) {
  if (int c = icmp(a.name, b.name)) return c < 0;
  if (int c = icmp(a.type, b.type)) return c < 0;
  if (int c = icmp(a.domain, b.domain)) return c < 0;
  if (a.interfaceIndex != b.interfaceIndex) return a.interfaceIndex < b.interfaceIndex;
  return a.tag < b.tag;
}

bool operator==(const mDNSServiceInstance &a, const mDNSServiceInstance &b) { return !(a < b) && !(b < a); }

// ------------------------------------------------------------------ browse

struct ndeBrowseWorkingStorage {
  int operationType = kOpAdded;
  std::mutex lock;
  bool moreComing = false;
  bool changed = true;  // the set changed since the data thread last took it
  InstanceSet *instances = nullptr;
  bool ownsSet = false;
};

// A data thread of the engine: hands results to the caller's callback on a
// thread of its own. setDoneEvent sets its data event, waitOnDoneEvent waits
// for it.
class ndeDataThread : public qv::dsc::osdep::Thread {
 public:
  virtual void setDoneEvent() = 0;
  virtual void waitOnDoneEvent() = 0;
};

// Delivers snapshots of the instance set to the caller's callback. Its data,
// exit and finished signals are the process's own, not machine-wide named
// events that any local user could open, set or hold.
class ndeBrowseDataThread : public ndeDataThread {
 public:
  ndeBrowseDataThread(ndeBrowseWorkingStorage &storage, BrowseCallback callback, void *context)
      : storage_(storage), callback_(callback), context_(context) {
    start("Browse-data");
  }
  ~ndeBrowseDataThread() override {
    setExitEvent();
    cleanup();
  }
  ndeBrowseDataThread(const ndeBrowseDataThread &) = delete;
  ndeBrowseDataThread &operator=(const ndeBrowseDataThread &) = delete;

  void setDoneEvent() override { signal(data_); }
  void waitOnDoneEvent() override {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return data_; });
    data_ = false;
  }
  // Whether a snapshot is due: the set changed and no more replies are
  // announced. The Avahi library also wakes the socket for its own traffic,
  // which must not repeat snapshots.
  bool snapshotDue() {
    std::lock_guard<std::mutex> s(storage_.lock);
    return storage_.changed && !storage_.moreComing;
  }
  void setExitEvent() { signal(exit_); }
  void waitFinished() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return finished_; });
  }

 private:
  void signal(bool &flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    flag = true;
    cond_.notify_all();
  }
  int proc() override {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cond_.wait(lock, [this] { return data_ || exit_; });
      // Data and exit together end without a last callback.
      if (exit_) break;
      data_ = false;
      if (!callback_) continue;
      lock.unlock();
      try {
        InstanceSet copy;
        int op;
        {
          std::lock_guard<std::mutex> s(storage_.lock);
          copy = *storage_.instances;
          op = storage_.operationType;
          storage_.changed = false;
        }
        callback_(copy, context_, op);
      } catch (...) {
        // No memory for the copy, or the callback failed: the next snapshot comes.
      }
      lock.lock();
    }
    finished_ = true;
    cond_.notify_all();
    return 0;
  }

  ndeBrowseWorkingStorage &storage_;
  BrowseCallback callback_;
  void *context_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool data_ = false, exit_ = false, finished_ = false;
};

namespace {

void DNSSD_API nde_browse_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                DNSServiceErrorType error, const char *name, const char *type, const char *domain,
                                void *context) {
  if (error != kDNSServiceErr_NoError || !name) return;
  auto *storage = static_cast<ndeBrowseWorkingStorage *>(context);
  const std::string dom = withoutTrailingDot(domain);
  try {
    std::lock_guard<std::mutex> lock(storage->lock);
    auto &set = *storage->instances;
    // Same name, domain and interface; the type is not compared here.
    auto found = std::find_if(set.begin(), set.end(), [&](const mDNSServiceInstance &i) {
      return icmp(i.name, name) == 0 && icmp(i.domain, dom) == 0 && i.interfaceIndex == interfaceIndex;
    });
    if ((flags & kDNSServiceFlagsAdd) && found == set.end()) {
      set.insert(mDNSServiceInstance{name, withoutTrailingDot(type), dom, interfaceIndex, -1});
      storage->operationType = kOpAdded;
      storage->changed = true;
    } else if (!(flags & kDNSServiceFlagsAdd) && found != set.end()) {
      set.erase(found);
      storage->operationType = kOpRemoved;
      storage->changed = true;
    }
    storage->moreComing = (flags & kDNSServiceFlagsMoreComing) != 0;
  } catch (...) {
    // No memory for the instance: this reply is lost, the browse goes on.
  }
}

}  // namespace

WakePipe::WakePipe() {
  if (pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0) fd[0] = fd[1] = -1;
}

WakePipe::~WakePipe() {
  if (fd[0] >= 0) close(fd[0]);
  if (fd[1] >= 0) close(fd[1]);
}

void WakePipe::wake() {
  char b = 1;
  if (fd[1] >= 0) (void)!write(fd[1], &b, 1);
}

ndeBrowseEventHandler::ndeBrowseEventHandler() = default;
ndeBrowseEventHandler::~ndeBrowseEventHandler() = default;

void ndeBrowseEventHandler::Init(void *operation) {
  std::lock_guard<std::mutex> lock(lock_);
  operation_ = operation;
  socket_ = DNSServiceRefSockFD(static_cast<DNSServiceRef>(operation));
}

void ndeBrowseEventHandler::ClearSocket() {
  std::lock_guard<std::mutex> lock(lock_);
  socket_ = -1;
}

void ndeBrowseEventHandler::exit() {
  finished_ = true;
  std::lock_guard<std::mutex> lock(lock_);
  exitRequested_ = true;
  wake_.wake();
}

bool ndeBrowseEventHandler::exitRequestedNow() {
  std::lock_guard<std::mutex> lock(lock_);
  return exitRequested_;
}

int ndeBrowseEventHandler::wait(long long microseconds) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (exitRequested_) return 2;
    fd = socket_;
  }
  if (fd < 0) return 2;
  int r = waitReadable(fd, wake_.fd[0], microseconds);
  return r != 2 && exitRequestedNow() ? 2 : r;
}

void ndeBrowseEventHandler::handleEvents(ndeBrowseDataThread &data, int seconds) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  auto op = static_cast<DNSServiceRef>(operation_);
  while (!finished_ && Clock::now() < deadline) {
    int r = wait(microsecondsUntil(deadline));
    if (r == 2) {
      finished_ = true;
    } else if (r == 1) {
      if (DNSServiceProcessResult(op) != kDNSServiceErr_NoError) finished_ = true;
      if (data.snapshotDue() && !exitRequestedNow()) data.setDoneEvent();
    } else if (r == 0 || errno != EINTR) {
      finished_ = true;
      if (!exitRequestedNow()) data.setDoneEvent();
    }
  }
  data.setExitEvent();
}

namespace {

int nde_BrowseService(const char *type, const char *domain, ndeBrowseDataThread &data,
                      ndeBrowseWorkingStorage &storage, std::shared_ptr<ndeBrowseEventHandler> *handlerOut,
                      int seconds, qv::dsc::osdep::Event *started) {
  DNSServiceRef op = nullptr;
  DNSServiceErrorType e = DNSServiceBrowse(&op, 0, 0, type, domain, nde_browse_reply, &storage);
  if (e != kDNSServiceErr_NoError) return e;
  OperationEnd end{op};
  std::shared_ptr<ndeBrowseEventHandler> handler(new (std::nothrow) ndeBrowseEventHandler);
  if (!handler || !handler->valid()) return kDnssdNoMemory;
  handler->Init(op);
  if (handlerOut) *handlerOut = handler;
  if (started) started->set();
  handler->handleEvents(data, seconds);
  handler->ClearSocket();
  return 0;
}

int browseInto(const char *type, const char *domain, ndeBrowseWorkingStorage &storage, BrowseCallback callback,
               void *context, int seconds, std::shared_ptr<ndeBrowseEventHandler> *handler,
               qv::dsc::osdep::Event *started) {
  int result;
  {
    ndeBrowseDataThread data(storage, callback, context);
    result = nde_BrowseService(type, domain, data, storage, handler, seconds, started);
    if (result != 0) data.setExitEvent();  // the event loop never ran
    data.waitFinished();
  }
  return ConvertNativeError(result);
}

}  // namespace

int nde_browse(const char *type, const char *domain, BrowseCallback callback, void *context, int seconds,
               std::shared_ptr<ndeBrowseEventHandler> *handler, qv::dsc::osdep::Event *started) {
  if (!callback) return kBadParam;
  try {
    InstanceSet instances;
    ndeBrowseWorkingStorage storage;
    storage.instances = &instances;
    storage.ownsSet = true;
    return browseInto(type, domain, storage, callback, context, seconds, handler, started);
  } catch (const std::bad_alloc &) {
    return kNoMemory;
  } catch (...) {
    return kGeneric;
  }
}

int nde_browse(const char *type, const char *domain, InstanceSet &instances, int seconds) {
  try {
    ndeBrowseWorkingStorage storage;
    storage.instances = &instances;
    return browseInto(type, domain, storage, nullptr, nullptr, seconds, nullptr, nullptr);
  } catch (const std::bad_alloc &) {
    return kNoMemory;
  } catch (...) {
    return kGeneric;
  }
}

// ----------------------------------------------------------------- resolve

namespace {

struct ndeResolveWorkingStorage {
  int operationType = kOpAdded;
  mDNSServiceInstance instance;
  ResolveMap *result = nullptr;
  int32_t error = 0;
  int32_t seconds = 0;
  bool replied = false;
};

struct Query {
  DNSServiceRef operation = nullptr;
  bool replied = false;
  int answers = 0;
  unsigned char address[4] = {0, 0, 0, 0};
  bool moreComing = false;
  int32_t error = 0;
};

void DNSSD_API nde_query_reply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                               const char *, uint16_t rrtype, uint16_t, uint16_t rdlen, const void *rdata, uint32_t,
                               void *context) {
  auto *q = static_cast<Query *>(context);
  q->replied = true;
  q->moreComing = (flags & kDNSServiceFlagsMoreComing) != 0;
  if (error != kDNSServiceErr_NoError) {
    q->error = error;
    return;
  }
  // An A record is four bytes; anything else is no answer.
  if (rrtype != kDNSServiceType_A || rdlen != 4 || !rdata) {
    q->error = kDnssdUnknown;
    return;
  }
  q->error = 0;
  memcpy(q->address, rdata, 4);
  ++q->answers;
}

// Processes results of op until one has reached our callback (replied
// turns true); the DNS-SD error, or the time-out when none arrives by the
// deadline. The Avahi library wakes the socket for its own traffic too, so a
// readable socket alone is no reply. A readable wake descriptor (when >= 0)
// ends the wait with kDnssdUnknown.
int32_t processUntilReply(DNSServiceRef op, const bool &replied, Clock::time_point deadline, int wake = -1) {
  const int fd = DNSServiceRefSockFD(op);
  if (fd < 0) return kDnssdUnknown;
  for (;;) {
    int r = waitReadable(fd, wake, microsecondsUntil(deadline));
    if (r == 2) return kDnssdUnknown;
    if (r == 1) {
      int32_t e = DNSServiceProcessResult(op);
      if (e != kDNSServiceErr_NoError || replied) return e;
    } else if (r == 0) {
      return kDnssdTimeout;
    } else if (errno != EINTR) {
      return kDnssdUnknown;
    }
  }
}

// wake (when >= 0) ends the query early, as a failure.
int32_t QueryRecord(Query &q, uint32_t interfaceIndex, const char *host, std::vector<std::string> &addresses,
                    std::chrono::milliseconds wait, int wake = -1) {
  q.error = 0;
  q.moreComing = false;
  DNSServiceErrorType e = DNSServiceQueryRecord(&q.operation, 0, interfaceIndex, host, kDNSServiceType_A,
                                                kDNSServiceClass_IN, nde_query_reply, &q);
  if (e != kDNSServiceErr_NoError) return e;
  OperationEnd end{q.operation};
  const Clock::time_point deadline = Clock::now() + wait;
  int32_t result = 0;
  do {
    const int before = q.answers;
    q.replied = false;
    result = processUntilReply(q.operation, q.replied, deadline, wake);
    if (result == 0 && q.error) result = q.error;
    if (result != 0) break;
    if (q.answers > before) {
      char text[16];
      snprintf(text, sizeof text, "%d.%d.%d.%d", q.address[0], q.address[1], q.address[2], q.address[3]);
      addresses.push_back(text);
    }
  } while (q.moreComing);
  return result == kDnssdNoSuchRecord ? 0 : result;
}

bool wantsAddressQueries(const mDNSServiceInstance &instance, const ResolveMap &txt) {
  if (strcasecmp(instance.type.c_str(), "_syscfgcore._tcp") != 0) return true;
  auto it = txt.find("version");
  if (it == txt.end()) return true;
  // "major.minor"; a missing or non-numeric part counts as 0.
  unsigned major = 0, minor = 0;
  std::string v(it->second.begin(), it->second.end());
  sscanf(v.c_str(), "%u.%u", &major, &minor);
  return static_cast<uint32_t>(major * 65536u + minor) >= 5u * 65536u + 1u;
}

std::wstring wide(const std::string &s) { return std::wstring(s.begin(), s.end()); }

void DNSSD_API nde_resolve_reply(DNSServiceRef, DNSServiceFlags, uint32_t interfaceIndex, DNSServiceErrorType error,
                                 const char *, const char *hostTarget, uint16_t portNetworkOrder, uint16_t txtLength,
                                 const unsigned char *txt, void *context) {
  auto *s = static_cast<ndeResolveWorkingStorage *>(context);
  s->replied = true;
  if (error != kDNSServiceErr_NoError) {
    s->error = error;
    return;
  }
  try {
    ResolveMap &map = *s->result;
    if (txtLength > 1) ndeInternalParseTXTRecord(txtLength, txt, map);
    const int querySeconds = std::clamp(s->seconds, 1, 15);
    const char *host = hostTarget ? hostTarget : "";
    std::vector<std::string> all, own;
    const bool queries = wantsAddressQueries(s->instance, map);
    if (queries) {
      for (int round = 0; round < 2; ++round) {
        all.clear();
        own.clear();
        Query q;
        int32_t e = QueryRecord(q, 0, host, all, std::chrono::seconds(querySeconds));
        if (e == 0) e = QueryRecord(q, interfaceIndex, host, own, std::chrono::seconds(querySeconds));
        if (e != 0) {
          s->error = e;
          return;
        }
        // A first answer of 127.0.0.1 is asked once more.
        if (round == 0 && !(all.size() && all[0] == "127.0.0.1")) break;
      }
      if (all.empty()) all.push_back("127.0.0.1");
    }
    auto req = map.find("ReqHostname");
    if (req != map.end()) {
      map["Hostname"] = std::wstring(req->second);
    } else {
      char name[kHostNameBuffer];
      ndeInternalParseHostname(host, name);
      map["Hostname"] = wide(name);
    }
    if (!all.empty()) {
      map["IPAddr"] = wide(all[0]);
      for (size_t i = 1; i < all.size(); ++i) map["IPAddr" + std::to_string(i)] = wide(all[i]);
    }
    map["LocHostname"] = wide(host);
    map["QVPort"] = std::to_wstring(ntohs(portNetworkOrder));
    if (!own.empty()) map["ConnectionIP"] = wide(own[0]);
    std::string shortName;
    if (s_NetworkAdapters.GetShortName(interfaceIndex, shortName) != 0)
      shortName = NetworkAdapters::CreateShortName(kAdapterWired, interfaceIndex);
    map["NetworkAdapter"] = wide(shortName);
  } catch (const std::bad_alloc &) {
    s->error = kDnssdNoMemory;
  } catch (...) {
    s->error = kDnssdUnknown;
  }
}

// Hands one resolve's result to the caller's callback on a thread of its
// own: the thread waits for its data event, calls the callback (when it still
// has one) with the instance, the map and the context, and sets its finished
// event. The events are the process's own, not machine-wide named ones:
// nothing outside the process signals them, and a name any local user could
// open would let that user wake or block the daemon's threads.
class ndeResolveDataThread : public ndeDataThread {
 public:
  ndeResolveDataThread(ndeResolveWorkingStorage &storage, ResolveCallback callback, void *context)
      : storage_(storage), callback_(callback), context_(context) {
    start("Resolve-data");
  }
  ~ndeResolveDataThread() override {
    // A thread never told to deliver ends without a call.
    callback_ = nullptr;
    dataEvent_.set();
    cleanup();
  }
  ndeResolveDataThread(const ndeResolveDataThread &) = delete;
  ndeResolveDataThread &operator=(const ndeResolveDataThread &) = delete;

  // Before setDoneEvent only: the thread then ends without a call.
  void clearCallback() { callback_ = nullptr; }
  void setDoneEvent() override { dataEvent_.set(); }
  void waitOnDoneEvent() override { dataEvent_.wait(); }
  void waitOnFinishedEvent() { finishedEvent_.wait(); }

 private:
  int proc() override {
    waitOnDoneEvent();
    try {
      if (ResolveCallback callback = callback_) callback(storage_.instance, *storage_.result, context_);
    } catch (...) {
      // The caller's callback failed; the resolve is still finished.
    }
    finishedEvent_.set();
    return 0;
  }

  ndeResolveWorkingStorage &storage_;
  std::atomic<ResolveCallback> callback_;
  void *context_;
  qv::dsc::osdep::Event dataEvent_{false, false};     // automatic reset
  qv::dsc::osdep::Event finishedEvent_{true, false};  // manual reset
};

// Resolves the instance of storage; with a data thread, a resolve that ended
// without error sets its data event (the callback sees the map).
int32_t nde_ResolveService(ndeResolveWorkingStorage &storage, ndeResolveDataThread *data, int seconds) {
  s_NetworkAdapters.InitializeIfNeeded(false);
  DNSServiceRef op = nullptr;
  const auto &i = storage.instance;
  DNSServiceErrorType e = DNSServiceResolve(&op, 0, i.interfaceIndex, i.name.c_str(), i.type.c_str(),
                                            i.domain.c_str(), nde_resolve_reply, &storage);
  if (e != kDNSServiceErr_NoError) return e;
  int32_t result;
  {
    OperationEnd end{op};
    result = processUntilReply(op, storage.replied, Clock::now() + std::chrono::seconds(seconds));
    if (result == 0) result = storage.error;
  }
  if (data && result == 0) data->setDoneEvent();
  return result;
}

// The scan's results: one entry per resolved instance, written under one
// process-wide lock by the scan's data threads.
struct ScanContext {
  std::map<mDNSServiceInstance, ResolveMap> *results;
};
std::mutex s_scanResultsLock;

void internalResolveCallbackForNdeScan(const mDNSServiceInstance &instance, const ResolveMap &map, void *context) {
  auto *scan = static_cast<ScanContext *>(context);
  std::lock_guard<std::mutex> lock(s_scanResultsLock);
  (*scan->results)[instance] = map;
}

}  // namespace

int nde_resolve(const mDNSServiceInstance &instance, ResolveMap &result, int seconds) {
  if (seconds <= 0) return kBadParam;
  try {
    ndeResolveWorkingStorage storage;
    storage.instance = instance;
    storage.result = &result;
    storage.seconds = seconds;
    return ConvertNativeError(nde_ResolveService(storage, nullptr, seconds));
  } catch (const std::bad_alloc &) {
    return kNoMemory;
  } catch (...) {
    return kGeneric;
  }
}

int nde_resolve(const mDNSServiceInstance &instance, ResolveCallback callback, void *context, int seconds) {
  if (!callback || seconds <= 0) return kBadParam;
  try {
    ResolveMap map;
    ndeResolveWorkingStorage storage;
    storage.instance = instance;
    storage.result = &map;
    storage.seconds = seconds;
    ndeResolveDataThread data(storage, callback, context);
    const int32_t r = nde_ResolveService(storage, &data, seconds);
    if (r != 0) {
      data.clearCallback();
      data.setDoneEvent();
    }
    data.waitOnFinishedEvent();
    return ConvertNativeError(r);
  } catch (const std::bad_alloc &) {
    return kNoMemory;
  } catch (...) {
    return kGeneric;
  }
}

int nde_scan(const char *type, const char *domain, ResolveCallback callback, void *context, int seconds) {
  if (!callback || seconds <= 0) return kBadParam;
  try {
    InstanceSet instances;
    int r = nde_browse(type, domain, instances, seconds);
    if (r != kOk) return r;
    for (const auto &i : instances) {
      r = nde_resolve(i, callback, context, seconds);
      if (r != kOk && r != kTimeout) return r;
    }
    return kOk;
  } catch (const std::bad_alloc &) {
    return kNoMemory;
  } catch (...) {
    return kGeneric;
  }
}

int nde_scan(const char *type, const char *domain, std::map<mDNSServiceInstance, ResolveMap> &results, int seconds) {
  if (seconds <= 0) return kBadParam;
  try {
    InstanceSet found;
    int r = nde_browse(type, domain, found, seconds);
    if (r != kOk) return r;
    ScanContext scan{&results};
    int32_t error = 0;  // the first failure other than a time-out
    // One resolve after another, each with a storage owning its map and a
    // data thread that copies the map into the results.
    for (const auto &instance : found) {
      ResolveMap map;
      ndeResolveWorkingStorage storage;
      storage.instance = instance;
      storage.result = &map;
      storage.seconds = seconds;
      ndeResolveDataThread data(storage, internalResolveCallbackForNdeScan, &scan);
      const int32_t e = nde_ResolveService(storage, &data, seconds);
      if (e == 0) data.waitOnFinishedEvent();
      if (e == 0 || e == kDnssdTimeout) continue;
      error = e;
      break;
    }
    return ConvertNativeError(error);
  } catch (const std::bad_alloc &) {
    return kNoMemory;
  } catch (...) {
    return kGeneric;
  }
}

// ------------------------------------------------------ pump-style browser

struct ndeBrowserStorage {
  std::string type, domain;
  BrowserCallback callback = nullptr;
  void *context = nullptr;
  std::vector<std::string> names;
  DNSServiceRef operation = nullptr;
  ndeBrowseEventHandler events;  // the socket wait, and stop from any thread

  // Names of one batch of replies go to the callback together.
  static void DNSSD_API rawCallback(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                                    const char *name, const char *, const char *, void *context) {
    if (error != kDNSServiceErr_NoError || !name) return;
    auto *self = static_cast<ndeBrowserStorage *>(context);
    try {
      self->names.push_back(name);
      if (flags & kDNSServiceFlagsMoreComing) return;
      if (self->callback) self->callback(self->names, self->context);
    } catch (...) {
      // No memory for the name: this batch is lost, the browse goes on.
    }
    self->names.clear();
  }
};

namespace {

// Waits and processes until the deadline, an error or a stop. wait gives
// the readable socket(s) as waitAny does; process handles them and returns
// a DNS-SD error.
template <typename Wait, typename Process>
int pumpUntil(Clock::time_point deadline, Wait wait, Process process) {
  for (;;) {
    int r = wait(microsecondsUntil(deadline));
    if (r == 1) {
      int32_t e = process();
      if (e != kDNSServiceErr_NoError) return ConvertNativeError(e);
    } else if (r != -1 || errno != EINTR) {
      return kOk;  // time-out, stop or a failed select
    }
  }
}

Clock::time_point deadlineIn(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

}  // namespace

int nde_build_browser(const char *type, const char *domain, BrowserCallback callback, void *context,
                      ndeBrowserStorage **storage) {
  if (!storage || !type) return kBadParam;
  *storage = nullptr;
  try {
    auto s = std::make_unique<ndeBrowserStorage>();
    if (!s->events.valid()) return kNoMemory;
    s->type = type;
    s->domain = domain ? domain : "";
    s->callback = callback;
    s->context = context;
    *storage = s.release();
    ndeBrowserStorage &b = **storage;
    DNSServiceErrorType e =
        DNSServiceBrowse(&b.operation, 0, 0, b.type.c_str(), domain ? b.domain.c_str() : nullptr,
                         ndeBrowserStorage::rawCallback, &b);
    if (e != kDNSServiceErr_NoError) {
      b.operation = nullptr;
      return ConvertNativeError(e);
    }
    b.events.Init(b.operation);
    return kOk;
  } catch (const std::bad_alloc &) {
    return kNoMemory;
  } catch (...) {
    return kGeneric;
  }
}

int nde_pump_browser(ndeBrowserStorage *s, int seconds) {
  if (!s || seconds < 0) return kBadParam;
  return pumpUntil(
      deadlineIn(seconds), [s](long long us) { return s->events.wait(us); },
      [s] { return DNSServiceProcessResult(s->operation); });
}

int nde_stop_browser(ndeBrowserStorage *s) {
  if (!s) return kBadParam;
  // The connection is released by nde_destroy_browser only, so a pump on
  // another thread never processes a released operation.
  s->events.exit();
  return kOk;
}

int nde_destroy_browser(ndeBrowserStorage *s) {
  if (!s) return kBadParam;
  if (s->operation) DNSServiceRefDeallocate(s->operation);
  delete s;
  return kOk;
}

// ----------------------------------------------------- pump-style resolver

struct ndeSingleItemResolver {
  std::string hostTarget;
  std::vector<unsigned char> txt;
  uint16_t port = 0;
  std::string name;
  ndeResolverStorage *storage = nullptr;
  bool done = false;
  DNSServiceRef operation = nullptr;

  static void DNSSD_API rawResolveCallback(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                                           const char *, const char *hostTarget, uint16_t portNetworkOrder,
                                           uint16_t txtLength, const unsigned char *txt, void *context);
};

struct ndeResolverStorage {
  std::string type, domain;
  ResolverCallback callback = nullptr;
  void *context = nullptr;
  ResolveMap map;
  std::vector<std::unique_ptr<ndeSingleItemResolver>> resolvers;
  WakePipe stopWake;
  std::atomic<bool> stopped{false};
  Clock::time_point deadline;  // of the running pump
  // The thread inside the callback (none: default id), under callLock; a
  // stop waits on callDone until the callback has returned.
  std::mutex callLock;
  std::condition_variable callDone;
  std::thread::id caller;

  void notify(ndeSingleItemResolver &r, const std::string &address) {
    ndeInternalParseTXTRecord(static_cast<uint16_t>(r.txt.size()), r.txt.data(), map);
    char host[kHostNameBuffer];
    ndeInternalParseHostname(r.hostTarget.c_str(), host);
    map["Hostname"] = wide(host);
    map["IPAddr"] = wide(address);
    map["QVPort"] = std::to_wstring(r.port);
    if (!callback) return;
    {
      std::lock_guard<std::mutex> lock(callLock);
      if (stopped) return;  // no callback once a stop has begun
      caller = std::this_thread::get_id();
    }
    struct Returned {
      ndeResolverStorage &s;
      ~Returned() {
        std::lock_guard<std::mutex> lock(s.callLock);
        s.caller = std::thread::id();
        s.callDone.notify_all();
      }
    } returned{*this};
    callback(map, r.name.c_str(), context);
  }
};

void DNSSD_API ndeSingleItemResolver::rawResolveCallback(DNSServiceRef, DNSServiceFlags, uint32_t,
                                                         DNSServiceErrorType error, const char *,
                                                         const char *hostTarget, uint16_t portNetworkOrder,
                                                         uint16_t txtLength, const unsigned char *txt,
                                                         void *context) {
  auto *self = static_cast<ndeSingleItemResolver *>(context);
  if (error != kDNSServiceErr_NoError || self->done || self->storage->stopped) return;
  try {
    self->hostTarget = hostTarget ? hostTarget : "";
    self->port = ntohs(portNetworkOrder);
    self->txt.assign(txt, txt + (txt ? txtLength : 0));
    // The address query gets the rest of the pump's time (at least 10 ms), not
    // just 10 ms: a dropped query would leave the name pending for good. A
    // stop ends it at once.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(self->storage->deadline - Clock::now());
    Query q;
    std::vector<std::string> addresses;
    if (QueryRecord(q, 0, self->hostTarget.c_str(), addresses, std::max(left, std::chrono::milliseconds(10)),
                    self->storage->stopWake.fd[0]) != 0 ||
        addresses.empty())
      return;  // no address in time, or stopped: stays pending
    self->storage->notify(*self, addresses[0]);
    self->done = true;
  } catch (...) {
    // Stays pending.
  }
}

int nde_build_resolver(const std::vector<std::string> &names, const char *type, const char *domain,
                       ResolverCallback callback, void *context, ndeResolverStorage **storage) {
  if (!storage || !type) return kBadParam;
  *storage = nullptr;
  try {
    auto s = std::make_unique<ndeResolverStorage>();
    if (!s->stopWake.valid()) return kNoMemory;
    s->type = type;
    s->domain = domain ? domain : "";
    s->callback = callback;
    s->context = context;
    *storage = s.release();
    ndeResolverStorage &rs = **storage;
    for (const auto &name : names) {
      // Listed before its resolve starts, so nde_destroy_resolver releases
      // the operation whatever fails later.
      rs.resolvers.push_back(std::make_unique<ndeSingleItemResolver>());
      ndeSingleItemResolver &r = *rs.resolvers.back();
      r.name = name;
      r.storage = &rs;
      DNSServiceErrorType e = DNSServiceResolve(&r.operation, 0, 0, name.c_str(), rs.type.c_str(), rs.domain.c_str(),
                                                ndeSingleItemResolver::rawResolveCallback, &r);
      if (e != kDNSServiceErr_NoError) {
        r.operation = nullptr;
        return ConvertNativeError(e);
      }
    }
    return kOk;
  } catch (const std::bad_alloc &) {
    return kNoMemory;
  } catch (...) {
    return kGeneric;
  }
}

int nde_pump_resolver(ndeResolverStorage *s, int seconds) {
  if (!s || seconds < 0) return kBadParam;
  try {
    s->deadline = deadlineIn(seconds);
    std::vector<int> ready;
    auto wait = [s, &ready](long long us) {
      if (s->stopped) return 2;
      std::vector<int> fds;
      for (auto &r : s->resolvers)
        if (!r->done && r->operation) fds.push_back(DNSServiceRefSockFD(r->operation));
      if (fds.empty()) return 2;  // nothing pending
      return waitAny(fds, s->stopWake.fd[0], us, &ready);
    };
    auto process = [s, &ready]() -> int32_t {
      for (auto &r : s->resolvers) {
        if (r->done || !r->operation ||
            std::find(ready.begin(), ready.end(), DNSServiceRefSockFD(r->operation)) == ready.end())
          continue;
        int32_t e = DNSServiceProcessResult(r->operation);
        if (r->done) {
          // Released here, never from within its own callback.
          DNSServiceRefDeallocate(r->operation);
          r->operation = nullptr;
        }
        if (e != kDNSServiceErr_NoError) return e;
      }
      return kDNSServiceErr_NoError;
    };
    return pumpUntil(s->deadline, wait, process);
  } catch (const std::bad_alloc &) {
    return kNoMemory;
  } catch (...) {
    return kGeneric;
  }
}

int nde_stop_resolver(ndeResolverStorage *s) {
  if (!s) return kBadParam;
  // Marks everything done; the connections are released by
  // nde_destroy_resolver, so a pump on another thread stays safe. The wake
  // also ends a pump inside an address query.
  std::unique_lock<std::mutex> lock(s->callLock);
  s->stopped = true;
  s->stopWake.wake();
  // A callback running on another thread is waited for, so none runs once
  // the stop has returned; from within the callback the stop returns at once.
  const std::thread::id self = std::this_thread::get_id();
  s->callDone.wait(lock, [s, self] { return s->caller == std::thread::id() || s->caller == self; });
  return kOk;
}

int nde_destroy_resolver(ndeResolverStorage *s) {
  if (!s) return kBadParam;
  for (auto &r : s->resolvers)
    if (r->operation) DNSServiceRefDeallocate(r->operation);
  delete s;
  return kOk;
}

}  // namespace nde
