// Remote targets: one CRemotingInfo per remote system for the whole process,
// shared by every framework object that talks to it (pooled connections, the
// notification connection, transport, login client, base URL, restart time,
// running calls).
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qv/foundation/AbsTime.h"
#include "qv/foundation/String.h"
#include "qv/foundation/osdep/AtomicInt.h"
#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/foundation/osdep/Thread.h"
#include "qv/syscfg/ComTypes.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SystemUrl.h"

class RemoteSettings;
namespace qv::auth {
class QVAuthenticator;
}
typedef void CURL;
struct curl_slist;

#define ZT_E_UNREACHABLE ((HRESULT)0x80040373u)       // target unreachable
#define ZT_E_NO_ANSWER ((HRESULT)0x80040378u)         // no answer, or object not found
#define ZT_E_ACCESS_DENIED ((HRESULT)0x8004037Du)     // access denied
#define ZT_E_CALL_ABORTED ((HRESULT)0x80040381u)      // remote call aborted
#define ZT_E_LOGIN_REFUSED ((HRESULT)0x8004038Au)     // login refused
#define ZT_E_NO_PAYLOAD_KEY ((HRESULT)0x8004038Cu)    // payload key unavailable
#define ZT_E_CONNECTION_BROKEN ((HRESULT)0x80040390u) // connection broken during a transfer
#define ZT_E_RELOGIN ((HRESULT)0x80040391u)           // the server requires a new login
#define ZT_E_TIMED_OUT ((HRESULT)0x80040420u)         // remote call timed out

class CRemotingInfo {
 public:
  // Connection flags of Init.
  enum : unsigned { kNotification = 1, kHttp = 2, kMultipart = 4 };
  // Largest response body kept; a longer one ends the transfer.
  static constexpr std::size_t kMaxResponse = 64u << 20;

  class Connection {
   public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    void CleanupCurlHandleSocket();
    // Response body received so far (NUL-terminated, never null).
    const char* Response() const { return response ? response : ""; }
    std::size_t ResponseLength() const { return length; }

    Lumwick::CqvCS lock;           // held for one exchange
    void* rpcBinding = nullptr;    // RPC_BINDING_HANDLE
    CURL* curl = nullptr;
    std::mutex socketLock;         // guards socket against the abort's shutdown
    int socket = -1;               // of the handle's current connection
    char* response = nullptr;
    std::size_t capacity = 0;
    std::size_t length = 0;
    curl_slist* formHeaders = nullptr;
    curl_slist* multipartHeaders = nullptr;
    int useCount = 0;              // operations using or waiting for it
    unsigned timeoutMs = 0;
    // The thread holding the lock for an exchange (guarded by the target's
    // lock): an abort shuts down only that thread's socket.
    qv::dsc::osdep::ThreadID holder;
    bool held = false;
  };

  // One exchange's connection, locked; unlocks it and completes the
  // operation when released or destroyed.
  class ConnectionGuard {
   public:
    ConnectionGuard() = default;
    ConnectionGuard(CRemotingInfo* target, Connection* c, bool* aborted) : target_(target), c_(c), aborted_(aborted) {}
    ConnectionGuard(ConnectionGuard&& o) noexcept : target_(o.target_), c_(o.c_), aborted_(o.aborted_) { o.c_ = nullptr; }
    ConnectionGuard& operator=(ConnectionGuard&& o) noexcept;
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
    ~ConnectionGuard() { Release(); }

    Connection& connection() const { return *c_; }
    Connection* operator->() const { return c_; }
    explicit operator bool() const { return c_ != nullptr; }
    // Unlocks, completes the operation and reports its aborted flag.
    void Release();

   private:
    CRemotingInfo* target_ = nullptr;
    Connection* c_ = nullptr;
    bool* aborted_ = nullptr;
  };

  explicit CRemotingInfo(const Lumwick::CqvSystemUrl& url);
  CRemotingInfo(const CRemotingInfo&) = delete;
  CRemotingInfo& operator=(const CRemotingInfo&) = delete;
  virtual ~CRemotingInfo();

  // A locked connection for one exchange (flags above); raises an HRESULT
  // (0x80040381 when the operation was aborted while it waited).
  ConnectionGuard Init(const RemoteSettings* framework, unsigned flags, bool* aborted);
  void OperationComplete(Connection& c, bool* aborted);
  // "scheme://host:port", resolved once (service locator for port 0).
  std::string InitializeUrlIfNeeded();
  void RestartComplete();
  // S_OK when a call of the framework was aborted, S_FALSE when none,
  // E_NOTIMPL when one runs over RPC.
  HRESULT Abort(const RemoteSettings* framework);
  HRESULT Login(const qv::dsc::WideString& user, const qv::dsc::WideString& password, Connection& c);
  bool IsLoggedIn();
  void ClearQVAuthHandle();
  // Replaces text by "encrypted_data=<key-encrypted base64>&" unless the
  // flag is off or the target is reached over https (S_FALSE then).
  HRESULT EncryptWithQVAuthIfNeeded(const RemoteSettings* framework, std::string& text, bool encrypt);
  CURL* InitCURLHandle(Connection& c);
  void SetCURLHandleBasicOptions(CURL* h, Connection& c);
  void ResetCURLHandle(Connection& c);

  const Lumwick::CqvSystemUrl& TargetUrl() const { return url_; }
  qv::dsc::AbsTime RestartTime();
  // 2 http, 3 https; 0 until the base URL is resolved.
  int ResolvedScheme();
  // Credentials of the last successful login.
  void Credentials(qv::dsc::WideString& user, qv::dsc::WideString& password);

  // Transport in use: true web service, false RPC. Not guarded.
  std::atomic<bool> webService{true};

 private:
  friend class RemoteManager;
  struct Operation {
    const RemoteSettings* framework;
    Connection* connection;
    qv::dsc::osdep::ThreadID thread;
    bool aborted;
  };
  Connection& InitConnection(const RemoteSettings* framework, unsigned flags);
  void SetHttpOptions(Connection& c, unsigned flags);
  // Under lock_: the login client's session cookie into the pooled handles.
  void AttachCookieToPool();
  std::unique_ptr<qv::auth::QVAuthenticator> NewAuthenticator();

  std::unique_ptr<qv::auth::QVAuthenticator> auth_;
  qv::dsc::WideString user_, password_;
  std::set<const RemoteSettings*> users_;
  qv::dsc::AbsTime restartTime_;
  qv::dsc::osdep::CriticalSection lock_;
  Lumwick::CqvSystemUrl url_;
  std::vector<std::unique_ptr<Connection>> pool_;
  Connection notification_;
  std::string baseUrl_;
  std::vector<Operation> operations_;
  int operationCount_ = 0;
  int resolvedScheme_ = 0;
};

class RemoteManager {
 public:
  static void AddFramework();
  static void RemoveFramework(const RemoteSettings* framework);
  // Raises E_FAIL for an unknown target without a framework.
  static CRemotingInfo& GetRemotingInfo(const Lumwick::CqvSystemUrl& url, const RemoteSettings* framework);
  static bool IsCurlInitialized();
  static HRESULT AbortRemoteCalls(const RemoteSettings* framework);
  static HRESULT AbortRemoteCalls(const RemoteSettings* framework, const Lumwick::CqvSystemUrl& url);
  // Raises E_OUTOFMEMORY or E_FAIL.
  static void* CreateNewRpcBinding(const Lumwick::CqvSystemUrl& url);
  static HRESULT ConvertCURLCodeException(int code);
  static HRESULT ConvertRpcException(unsigned long status, const qv::dsc::AbsTime& start, const RemoteSettings* framework);

  // Number of framework objects alive.
  static int FrameworkCount();

 private:
  struct State;
  static State& state();
};
