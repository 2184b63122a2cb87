/*
 * Keeps the state for each remote target: a small pool of HTTP or RPC connections, one connection
 * kept for notifications, the resolved base URL and an optional authenticator with its cookie and
 * payload key. RemoteManager holds every target in one process-wide map keyed by URL, protocol and
 * port. A framework's first lookup creates a target, and the target is destroyed when its last
 * framework is removed. A call runs Init (pick and lock a connection, then set its timeout and
 * options), then the exchange, then the guard's Release, which unlocks the connection and reports
 * OperationComplete. Abort marks a framework's operations and shuts down the sockets of those
 * running, so their blocked transfers fail; curl and RPC errors are mapped to HRESULTs.
 */
#include "RemoteManager.h"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qv/foundation/osdep/Time.h"
#include "qv/syscfg/auth/QVAuthenticator.h"
#include "qv/syscfg/core/Provider.h"
#include "qv/syscfg/locator/ServiceLocator.h"
#include "qv/syscfg/rpc/SyscfgRpc.h"
#include "qv/platform/qvrpc/rpc.h"

using qv::dsc::AbsTime;
using qv::dsc::NarrowString;
using qv::dsc::WideString;
using qv::dsc::osdep::CriticalSection;
using qv::dsc::osdep::CriticalSectionLock;
using qv::dsc::osdep::ThreadID;
using Lumwick::CqvSystemUrl;

namespace {

// Timeout for notification connections and for calls made without a framework; also the
// payload-key timeout when no framework is given.
constexpr unsigned kNotificationTimeoutMs = 32000;
// Limit for each of the two shutdown calls in ClearQVAuthHandle.
constexpr long kLogoutTimeoutMs = 3000;

std::string narrow(const WideString& w) {
  NarrowString n(w);
  return std::string(n.c_str(), n.length());
}

// Appends to the connection's response buffer, kept NUL-terminated; grows
// geometrically (exact growth is quadratic on large bodies). 0 ends the
// transfer: no memory, or the body is larger than any result document.
size_t WriteMemoryCallback(char* data, size_t size, size_t count, void* p) {
  // Example, starting empty: 100 bytes need 101, so capacity becomes max(101, min(0, limit)) =
  // 101. The next 100 bytes need 201, which max(201, min(202, limit)) makes 202. Growth stops at
  // kMaxResponse + 1, the room for the largest body plus its NUL.
  auto& c = *static_cast<CRemotingInfo::Connection*>(p);
  const size_t n = size * count;
  // Written as a subtraction so a huge n cannot wrap the sum; length stays at or below
  // kMaxResponse because of this check.
  if (n > CRemotingInfo::kMaxResponse - c.length) return 0;
  const size_t need = c.length + n + 1;
  if (need > c.capacity) {
    size_t cap = std::max<size_t>(need, std::min<size_t>(c.capacity * 2, CRemotingInfo::kMaxResponse + 1));
    char* grown = static_cast<char*>(std::realloc(c.response, cap));
    if (!grown) return 0;
    c.response = grown;
    c.capacity = cap;
  }
  std::memcpy(c.response + c.length, data, n);
  c.length += n;
  c.response[c.length] = '\0';
  return n;
}

curl_socket_t SocketOpenCallback(void* p, curlsocktype, curl_sockaddr* address) {
  auto& c = *static_cast<CRemotingInfo::Connection*>(p);
  std::lock_guard<std::mutex> hold(c.socketLock);
  // SOCK_CLOEXEC keeps the descriptor out of child processes. The socket is recorded under
  // socketLock so Abort can shut it down; only the latest socket is remembered.
  curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s != CURL_SOCKET_BAD) c.socket = s;
  return s;
}

// curl closes every socket it opened here; forgetting it under the same lock
// keeps an abort from shutting down a descriptor number reused elsewhere.
int SocketCloseCallback(void* p, curl_socket_t s) {
  auto& c = *static_cast<CRemotingInfo::Connection*>(p);
  std::lock_guard<std::mutex> hold(c.socketLock);
  if (c.socket == s) c.socket = -1;
  return ::close(s);
}

// Builds the connection's header list once and reuses it on later exchanges; the destructor frees
// it. A failed append throws E_OUTOFMEMORY.
curl_slist* headerList(curl_slist*& list, const char* line) {
  if (!list) list = curl_slist_append(nullptr, line);
  if (!list) throw E_OUTOFMEMORY;
  return list;
}

// Any other login code is treated as a curl result.
HRESULT mapLoginCode(int rc) {
  if (rc == qv::auth::kAuthBadHeader) return ZT_E_LOGIN_REFUSED;
  return RemoteManager::ConvertCURLCodeException(rc);
}

}  // namespace

// ------------------------------------------------------------ connections

CRemotingInfo::Connection::~Connection() {
  // Frees the RPC binding, the curl handle, the response buffer and both cached header lists.
  if (rpcBinding) RpcBindingFree(&rpcBinding);
  CleanupCurlHandleSocket();
  std::free(response);
  if (formHeaders) curl_slist_free_all(formHeaders);
  if (multipartHeaders) curl_slist_free_all(multipartHeaders);
}

void CRemotingInfo::Connection::CleanupCurlHandleSocket() {
  if (curl) curl_easy_cleanup(curl);
  curl = nullptr;
  // curl_easy_cleanup closes the handle's sockets through SocketCloseCallback. The reset under
  // socketLock then leaves no stale descriptor for Abort.
  std::lock_guard<std::mutex> hold(socketLock);
  socket = -1;
}

CRemotingInfo::ConnectionGuard& CRemotingInfo::ConnectionGuard::operator=(ConnectionGuard&& o) noexcept {
  // Releases the connection this guard still holds before taking over. Clearing o.c_ leaves
  // exactly one guard to release the moved connection.
  if (this != &o) {
    Release();
    target_ = o.target_;
    c_ = o.c_;
    aborted_ = o.aborted_;
    o.c_ = nullptr;
  }
  return *this;
}

void CRemotingInfo::ConnectionGuard::Release() {
  if (!c_) return;
  Connection* c = c_;
  // c_ is cleared first, so a second Release does nothing. The connection lock is dropped before
  // OperationComplete takes lock_, keeping Init's rule of never waiting on a connection while
  // holding lock_.
  c_ = nullptr;
  c->lock.Unlock();
  target_->OperationComplete(*c, aborted_);
}

// ------------------------------------------------------------ target state

CRemotingInfo::CRemotingInfo(const CqvSystemUrl& url) : restartTime_(AbsTime::min), url_(url) {}

// Logs out before the pool's connections, and with them their curl handles and bindings, are
// freed.
CRemotingInfo::~CRemotingInfo() {
  ClearQVAuthHandle();
  pool_.clear();
}

AbsTime CRemotingInfo::RestartTime() {
  CriticalSectionLock hold(lock_);
  return restartTime_;
}

int CRemotingInfo::ResolvedScheme() {
  CriticalSectionLock hold(lock_);
  return resolvedScheme_;
}

void CRemotingInfo::Credentials(WideString& user, WideString& password) {
  CriticalSectionLock hold(lock_);
  user = user_;
  password = password_;
}

// Called with lock_ held. Notifications use their own connection. Other calls take an idle pooled
// connection, add a new one up to 4 for HTTP or 2 for RPC, or else share the least used. Example:
// four HTTP connections used 1, 3, 2 and 1 times give the first, since only a strictly smaller
// count replaces it. The operation record ties connection and thread together for Abort and
// OperationComplete.
CRemotingInfo::Connection& CRemotingInfo::InitConnection(const RemoteSettings* framework, unsigned flags) {
  Connection* c = nullptr;
  if (flags & kNotification) {
    c = &notification_;
  } else {
    const size_t limit = (flags & kHttp) ? 4 : 2;
    for (auto& p : pool_)
      if (p->useCount == 0) {
        c = p.get();
        break;
      }
    if (!c && pool_.size() < limit) {
      pool_.push_back(std::make_unique<Connection>());
      c = pool_.back().get();
    }
    if (!c) {
      c = pool_.front().get();
      for (auto& p : pool_)
        if (p->useCount < c->useCount) c = p.get();
    }
  }
  operations_.push_back(Operation{framework, c, ThreadID::getCallingID(), false});
  ++c->useCount;
  ++operationCount_;
  return *c;
}

CRemotingInfo::ConnectionGuard CRemotingInfo::Init(const RemoteSettings* framework, unsigned flags, bool* aborted) {
  // A notification call, or a call without a framework, waits up to 32000 ms; other calls use the
  // framework's RemoteTimeout.
  const unsigned timeout =
      ((flags & kNotification) || !framework) ? kNotificationTimeoutMs : framework->RemoteTimeout();
  // The scheme decides the certificate checks, so it is known before the
  // first exchange.
  if (flags & kHttp) InitializeUrlIfNeeded();
  Connection* c;
  {
    CriticalSectionLock hold(lock_);
    c = &InitConnection(framework, flags);
  }
  // Blocks outside lock_ until the connection is free, since a shared connection may be in another
  // thread's exchange.
  c->lock.Lock();
  // From here the guard holds the locked connection; its Release unlocks it and ends the operation
  // record.
  ConnectionGuard guard(this, c, aborted);
  {
    CriticalSectionLock hold(lock_);
    const ThreadID self = ThreadID::getCallingID();
    for (auto& op : operations_)
      if (op.connection == c && op.thread == self) {
        // An Abort that arrived while this call waited for the connection fails the call here,
        // before any exchange starts.
        if (op.aborted) throw ZT_E_CALL_ABORTED;
        break;
      }
    // holder and held name the thread running the exchange, so Abort shuts down only that
    // operation's socket and never another framework's.
    c->holder = self;
    c->held = true;
  }
  c->timeoutMs = timeout;
  if (flags & kHttp) {
    SetHttpOptions(*c, flags);
  } else {
    // The RPC binding is made on first use and kept with the connection until its destructor runs.
    if (!c->rpcBinding) c->rpcBinding = RemoteManager::CreateNewRpcBinding(url_);
    RpcMgmtSetComTimeout(c->rpcBinding, timeout);
  }
  return guard;
}

void CRemotingInfo::SetHttpOptions(Connection& c, unsigned flags) {
  // Resetting a reused handle drops every option, so the callbacks and their data must be set
  // again.
  if (c.curl) ResetCURLHandle(c);
  else InitCURLHandle(c);
  curl_slist* headers = (flags & kMultipart)
                            ? headerList(c.multipartHeaders, "Content-Type: multipart/form-data")
                            : headerList(c.formHeaders, "Content-type: application/x-www-form-urlencoded");
  curl_easy_setopt(c.curl, CURLOPT_HTTPHEADER, headers);
  c.length = 0;
  if (c.response) c.response[0] = '\0';
  curl_easy_setopt(c.curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.timeoutMs));
  // The transfer fails when it moves less than 1 byte per second for the whole timeout, rounded up
  // to seconds: 32000 ms gives 32 s and 1500 ms gives 2 s.
  curl_easy_setopt(c.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  const unsigned long long secs = (static_cast<unsigned long long>(c.timeoutMs) + 999) / 1000;
  curl_easy_setopt(c.curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(secs > 0xFFFFFFFFull ? 4294967 : secs));
  // https targets: the peer's certificate and host name are checked against
  // the system trust store (not switched off: an unchecked peer would receive
  // the logins and changes); a failed check fails the exchange.
  curl_easy_setopt(c.curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The cookie is read under lock_, since Login and ClearQVAuthHandle replace the authenticator.
  CriticalSectionLock hold(lock_);
  if (auth_) auth_->attachAuthCookie(c.curl);
}

CURL* CRemotingInfo::InitCURLHandle(Connection& c) {
  c.curl = curl_easy_init();
  if (!c.curl) throw E_FAIL;
  SetCURLHandleBasicOptions(c.curl, c);
  return c.curl;
}

void CRemotingInfo::SetCURLHandleBasicOptions(CURL* h, Connection& c) {
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteMemoryCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &SocketOpenCallback);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &c);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &SocketCloseCallback);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &c);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
}

void CRemotingInfo::ResetCURLHandle(Connection& c) {
  curl_easy_reset(c.curl);
  SetCURLHandleBasicOptions(c.curl, c);
}

// Undoes InitConnection for the calling thread. It drops the use count, clears held if this thread
// held the connection, and removes only the first matching record, reporting its aborted flag
// through the optional pointer.
void CRemotingInfo::OperationComplete(Connection& c, bool* aborted) {
  CriticalSectionLock hold(lock_);
  --c.useCount;
  const ThreadID self = ThreadID::getCallingID();
  if (c.held && c.holder == self) c.held = false;
  for (auto it = operations_.begin(); it != operations_.end(); ++it)
    if (it->thread == self && it->connection == &c) {
      if (aborted) *aborted = it->aborted;
      operations_.erase(it);
      --operationCount_;
      break;
    }
}

std::string CRemotingInfo::InitializeUrlIfNeeded() {
  CriticalSectionLock hold(lock_);
  // Resolved once; RestartComplete clears baseUrl_ to force a new lookup.
  if (baseUrl_.empty()) {
    unsigned port = url_.GetPort();
    // Schemes as numbers: 3 for https, 2 for http, 0 for any other protocol.
    int scheme = url_.GetProtocolType() == CqvSystemUrl::kProtocolHttps  ? 3
                 : url_.GetProtocolType() == CqvSystemUrl::kProtocolHttp ? 2
                                                                          : 0;
    // When the URL has no port, the service locator is asked for the web server's port and scheme.
    // If it gives none, 443 is used for https and 80 otherwise. Example: an http URL without a
    // port, whose host reports https on 8443, gets scheme 3 and port 8443.
    if (port == 0) {
      bool found = false;
      std::uint16_t p = 0;
      char schemeText[16] = {};
      const std::string host = narrow(url_.StripSystemPrefix(false));
      const int request = scheme == 3 ? 2 : scheme == 2 ? 3 : 1;
      if (qv::sloc::GetSystemWebServerPortAndScheme(host.c_str(), request, &p, schemeText) == qv::sloc::kWebServerOk &&
          p) {
        found = true;
        port = p;
        scheme = std::strcmp(schemeText, "https") == 0 ? 3 : 2;
      }
      if (!found) port = scheme == 3 ? 443 : 80;
    }
    // A URL of any other protocol falls back to http.
    resolvedScheme_ = scheme ? scheme : 2;
    baseUrl_ = narrow(url_.GetNormalized(
        resolvedScheme_ == 3 ? CqvSystemUrl::kProtocolHttps : CqvSystemUrl::kProtocolHttp,
        static_cast<std::uint16_t>(port)));
  }
  return baseUrl_;
}

// Only idle pooled connections are dropped; busy ones stay for the calls using them.
void CRemotingInfo::RestartComplete() {
  CriticalSectionLock hold(lock_);
  pool_.erase(std::remove_if(pool_.begin(), pool_.end(), [](const auto& c) { return c->useCount == 0; }),
              pool_.end());
  restartTime_ = qv::dsc::osdep::CurrentSystemTime();
  baseUrl_.clear();
}

HRESULT CRemotingInfo::Abort(const RemoteSettings* framework) {
  CriticalSectionLock hold(lock_);
  bool marked = false;
  for (auto& op : operations_) {
    if (op.framework != framework) continue;
    // RPC calls cannot be aborted: a single RPC operation of this framework makes the whole call
    // return E_NOTIMPL, even if other operations were already marked.
    if (op.connection->rpcBinding) return E_NOTIMPL;
    std::lock_guard<std::mutex> s(op.connection->socketLock);
    // Only operations whose connection has an open socket are marked; a marked operation still
    // waiting for its connection fails later in Init.
    if (op.connection->socket >= 0) op.aborted = marked = true;
  }
  // The blocked transfer fails once its socket is shut down; curl then closes
  // it (through SocketCloseCallback) and never reuses a failed connection.
  // Operations still waiting for their connection fail when they get it; the
  // exchange running on it may be another framework's and is left alone.
  bool closed = false;
  for (auto& op : operations_) {
    if (!op.aborted || !op.connection->held || op.connection->holder != op.thread) continue;
    std::lock_guard<std::mutex> s(op.connection->socketLock);
    if (op.connection->socket < 0) continue;
    ::shutdown(op.connection->socket, SHUT_RDWR);
    // Forgetting the socket here keeps a second Abort from shutting it down again.
    op.connection->socket = -1;
    closed = true;
  }
  // S_FALSE means no operation of this framework had an open socket.
  return closed || marked ? S_OK : S_FALSE;
}

std::unique_ptr<qv::auth::QVAuthenticator> CRemotingInfo::NewAuthenticator() {
  return std::make_unique<qv::auth::QVAuthenticator>(InitializeUrlIfNeeded().c_str());
}

HRESULT CRemotingInfo::Login(const WideString& user, const WideString& password, Connection& c) {
  bool drop = false;
  {
    CriticalSectionLock hold(lock_);
    if (auth_) {
      // The same credentials on a live authenticator return at once without any exchange.
      // Different credentials clear the stored pair, and the old authenticator is logged out
      // outside lock_.
      if (user == user_ && password == password_) return S_OK;
      user_ = WideString();
      password_ = WideString();
      drop = true;
    }
  }
  if (drop) ClearQVAuthHandle();
  const std::string u = narrow(user), p = narrow(password);
  if (u.empty()) return ZT_E_LOGIN_REFUSED;
  // NewAuthenticator resolves the base URL under lock_ itself, so it runs before lock_ is taken
  // here; the login waits up to the connection's timeout.
  auto client = NewAuthenticator();
  const int rc = client->login(u.c_str(), p.c_str(), static_cast<long>(c.timeoutMs));
  if (rc != 0) return mapLoginCode(rc);
  CriticalSectionLock hold(lock_);
  user_ = user;
  password_ = password;
  auth_ = std::move(client);
  // Idle handles get the new cookie now; busy ones pick it up in SetHttpOptions.
  AttachCookieToPool();
  return S_OK;
}

void CRemotingInfo::AttachCookieToPool() {
  if (!auth_) return;
  // Only idle handles: a handle in another thread's transfer must not be
  // touched from here; it takes the cookie when its next exchange is set up.
  for (const std::unique_ptr<Connection>& c : pool_)
    if (c->curl && c->useCount == 0) auth_->attachAuthCookie(c->curl);
}

bool CRemotingInfo::IsLoggedIn() {
  CriticalSectionLock hold(lock_);
  // True only with an authenticator whose user name is set.
  return auth_ && auth_->userName();
}

void CRemotingInfo::ClearQVAuthHandle() {
  std::unique_ptr<qv::auth::QVAuthenticator> client;
  {
    CriticalSectionLock hold(lock_);
    // The authenticator is moved out under lock_ and logged out without it, so other threads are
    // not held up for the up to 3000 ms each of the two calls may take.
    client = std::move(auth_);
  }
  if (!client) return;
  client->logout(kLogoutTimeoutMs);
  client->closeEncryptKey(kLogoutTimeoutMs);
}

HRESULT CRemotingInfo::EncryptWithQVAuthIfNeeded(const RemoteSettings* framework, std::string& text, bool encrypt) {
  if (!encrypt) return S_FALSE;
  const std::string base = InitializeUrlIfNeeded();
  CriticalSectionLock hold(lock_);
  // https targets send the text unchanged and report S_FALSE.
  if (resolvedScheme_ == 3) return S_FALSE;
  if (!auth_) auth_ = std::make_unique<qv::auth::QVAuthenticator>(base.c_str());
  if (!auth_->encryptKey()) {
    // If opening the key also brought the first cookie, idle pooled handles receive it now.
    const bool hadCookie = auth_->authCookie() != nullptr;
    const long timeout = framework ? static_cast<long>(framework->RemoteTimeout()) : kNotificationTimeoutMs;
    if (auth_->openEncryptKey(timeout) != 0 || !auth_->encryptKey()) return ZT_E_NO_PAYLOAD_KEY;
    if (!hadCookie) AttachCookieToPool();
  }
  std::string body;
  if (qv::auth::QVAuthenticator::encryptedBody(auth_->encryptKey(), text, body) != 0) return ZT_E_NO_PAYLOAD_KEY;
  text.swap(body);
  return S_OK;
}

// ------------------------------------------------------------ the manager

namespace {
// One state per host, scheme and port: two web servers of one host are two
// targets, each with its own base URL.
struct TargetLess {
  // Targets equal under the URL's own ordering are told apart by protocol, then by port.
  bool operator()(const CqvSystemUrl& a, const CqvSystemUrl& b) const {
    if (a < b) return true;
    if (b < a) return false;
    if (a.GetProtocolType() != b.GetProtocolType()) return a.GetProtocolType() < b.GetProtocolType();
    return a.GetPort() < b.GetPort();
  }
};
}  // namespace

struct RemoteManager::State {
  CriticalSection lock;
  qv::dsc::osdep::AtomicInt frameworkCount{0};
  // 0 means not tried yet, 1 failed, 2 succeeded; global cleanup runs only after a success.
  // serviceLocatorInitState follows the same scheme.
  int curlInitState = 0;
  int serviceLocatorInitState = 0;
  std::map<CqvSystemUrl, std::unique_ptr<CRemotingInfo>, TargetLess> targets;
};

// Made on first use and never destroyed: framework objects may outlive
// static destruction.
RemoteManager::State& RemoteManager::state() {
  static State* s = new State;
  return *s;
}

void RemoteManager::AddFramework() { state().frameworkCount.increment(); }

int RemoteManager::FrameworkCount() { return state().frameworkCount.getCount(); }

void RemoteManager::RemoveFramework(const RemoteSettings* framework) {
  State& s = state();
  CriticalSectionLock hold(s.lock);
  for (auto it = s.targets.begin(); it != s.targets.end();) {
    it->second->users_.erase(framework);
    // A target stays while any framework still uses it.
    if (it->second->users_.empty()) it = s.targets.erase(it);
    else ++it;
  }
  // Removing the last framework undoes the global initializations that succeeded and resets both
  // states, so the next first lookup tries them again.
  if (s.frameworkCount.decrement() == 0) {
    if (s.curlInitState == 2) curl_global_cleanup();
    s.curlInitState = 0;
    if (s.serviceLocatorInitState == 2) qv::sloc::ServiceLocatorUtilUninit();
    s.serviceLocatorInitState = 0;
  }
}

CRemotingInfo& RemoteManager::GetRemotingInfo(const CqvSystemUrl& url, const RemoteSettings* framework) {
  State& s = state();
  CriticalSectionLock hold(s.lock);
  auto it = s.targets.find(url);
  if (it != s.targets.end()) {
    // A lookup without a framework only finds an existing target; creating a target needs a
    // framework, and E_FAIL is thrown otherwise.
    if (framework) it->second->users_.insert(framework);
    return *it->second;
  }
  if (!framework) throw E_FAIL;
  // Each global initialization is tried at most once until the last framework is removed.
  if (s.curlInitState == 0) s.curlInitState = curl_global_init(2) == CURLE_OK ? 2 : 1;
  if (s.serviceLocatorInitState == 0) s.serviceLocatorInitState = qv::sloc::ServiceLocatorUtilInit() ? 2 : 1;
  auto info = std::make_unique<CRemotingInfo>(url);
  info->users_.insert(framework);
  CRemotingInfo& r = *info;
  s.targets.emplace(url, std::move(info));
  return r;
}

bool RemoteManager::IsCurlInitialized() {
  State& s = state();
  CriticalSectionLock hold(s.lock);
  return s.curlInitState == 2;
}

HRESULT RemoteManager::AbortRemoteCalls(const RemoteSettings* framework) {
  State& s = state();
  CriticalSectionLock hold(s.lock);
  HRESULT result = S_FALSE;
  // The result is the last answer other than S_FALSE in map order: targets answering S_FALSE, S_OK
  // and E_NOTIMPL give E_NOTIMPL.
  for (auto& [url, info] : s.targets) {
    HRESULT hr = info->Abort(framework);
    if (hr != S_FALSE) result = hr;
  }
  return result;
}

HRESULT RemoteManager::AbortRemoteCalls(const RemoteSettings* framework, const CqvSystemUrl& url) {
  State& s = state();
  CriticalSectionLock hold(s.lock);
  auto it = s.targets.find(url);
  return it == s.targets.end() ? S_FALSE : it->second->Abort(framework);
}

void* RemoteManager::CreateNewRpcBinding(const CqvSystemUrl& url) {
  // The string binding carries the server interface's UUID, ncacn_ip_tcp and the host without its
  // system prefix, with no endpoint. Each RPC string is freed once the next step has used it.
  const RPC_UUID& id = syscfgcore_rpcsvr_v1_0_c_ifspec->InterfaceId.SyntaxGUID;
  RPC_CSTR uuid = nullptr;
  if (UuidToString(&id, &uuid) != RPC_S_OK || !uuid) throw E_OUTOFMEMORY;
  std::string host = narrow(url.StripSystemPrefix(false));
  RPC_CSTR binding = nullptr;
  RPC_STATUS st = RpcStringBindingCompose(uuid, (RPC_CSTR) "ncacn_ip_tcp", (RPC_CSTR)host.c_str(), nullptr,
                                          nullptr, &binding);
  RpcStringFree(&uuid);
  if (st != RPC_S_OK) throw E_FAIL;
  RPC_BINDING_HANDLE h = nullptr;
  st = RpcBindingFromStringBinding(binding, &h);
  RpcStringFree(&binding);
  if (st != RPC_S_OK) throw E_FAIL;
  return h;
}

HRESULT RemoteManager::ConvertCURLCodeException(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    // A peer whose certificate or host name fails the checks is not the
    // target: unreachable, never a transport to fall back from.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ZT_E_UNREACHABLE;
    case CURLE_OUT_OF_MEMORY: return E_OUTOFMEMORY;
    case CURLE_OPERATION_TIMEDOUT: return ZT_E_TIMED_OUT;
    case CURLE_GOT_NOTHING: return ZT_E_NO_ANSWER;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return ZT_E_CONNECTION_BROKEN;
    case CURLE_LOGIN_DENIED: return ZT_E_LOGIN_REFUSED;
    default: return E_FAIL;
  }
}

HRESULT RemoteManager::ConvertRpcException(unsigned long status, const AbsTime& start, const RemoteSettings* framework) {
  switch (status) {
    case 14: return E_OUTOFMEMORY;
    case 1722: return ZT_E_UNREACHABLE;
    // The result is ZT_E_TIMED_OUT only when the framework's RemoteTimeout has passed since start.
    // With 5000 ms and a call started at t, a failure at t + 6 s times out, while one at t + 2 s
    // gives E_FAIL. Without a framework the result is always E_FAIL.
    case 1726:
      if (framework) {
        const AbsTime limit = start + AbsTime(framework->RemoteTimeout() / 1000.0, 0.0);
        if (!(qv::dsc::osdep::CurrentSystemTime() < limit)) return ZT_E_TIMED_OUT;
      }
      return E_FAIL;
    case 1759: return ZT_E_NO_ANSWER;
    case 1766: return E_UNEXPECTED;
    default: return E_FAIL;
  }
}
