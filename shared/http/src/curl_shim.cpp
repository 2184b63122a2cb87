// HTTP client shim: libcurl's exports forwarded to the curl library loaded at
// run time; see qv/shared/http/qvcurl.h.
#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION
// curl_multi_socket is exported as a function, not libcurl's macro.
#define CURL_ALLOW_OLD_MULTI_SOCKET
// libcurl's functions are this library's exports.
#pragma GCC visibility push(default)
#include <curl/curl.h>
#pragma GCC visibility pop

#include "qv/shared/http/qvcurl.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <new>

#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/foundation/osdep/SharedLibrary.h"

namespace qvcurl {

// Index i names the symbol loaded into slot i, so the entries must stay in the order of the Slot
// enum; the qvcurl_ entries are the va_list forms that the variadic exports call.
const char* const kSlotSymbols[kSlotCount] = {
    "curl_easy_pause", "curl_easy_strerror", "curl_easy_escape", "curl_easy_unescape",
    "qvcurl_formadd", "curl_formfree", "curl_free", "curl_getdate",
    "curl_global_init_mem", "curl_slist_append", "curl_slist_free_all", "curl_version",
    "curl_version_info", "curl_easy_init", "qvcurl_easy_setopt", "curl_easy_perform",
    "curl_easy_cleanup", "qvcurl_easy_getinfo", "curl_easy_duphandle", "curl_easy_reset",
    "curl_easy_recv", "curl_easy_send", "curl_global_init", "curl_global_cleanup",
    "curl_multi_init", "curl_multi_add_handle", "curl_multi_remove_handle", "curl_multi_fdset",
    "curl_multi_wait", "curl_multi_perform", "curl_multi_cleanup", "curl_multi_info_read",
    "curl_multi_strerror", "curl_multi_socket", "curl_multi_socket_action",
    "curl_multi_socket_all", "curl_multi_timeout", "qvcurl_multi_setopt", "curl_multi_assign",
    "curl_share_init", "qvcurl_share_setopt", "curl_share_cleanup", "curl_share_strerror",
};

namespace {

using qv::dsc::osdep::CriticalSection;
using qv::dsc::osdep::CriticalSectionLock;
using qv::dsc::osdep::SharedLibrary;

using TlsInit = void* (*)();
using TlsUninit = void (*)(void*);

// All loader state, guarded by lock while loading or releasing. Each pointer stays null until its
// step in loadAll succeeds, and releaseAll returns every field to null so that a later attempt
// starts from nothing.
struct LoaderState {
  CriticalSection lock;
  // Owned; keeps the TLS bootstrap open while its Init and Uninit pointers are in use.
  SharedLibrary* tlsLibrary = nullptr;
  TlsInit tlsInit = nullptr;
  TlsUninit tlsUninit = nullptr;
  // Handle returned by the bootstrap's Init; null means Init was not reached or failed, and in
  // that case Uninit is not called.
  void* tlsHandle = nullptr;
  // Owned; every slot of the table points into this library.
  SharedLibrary* curlLibrary = nullptr;
  // Written once, before it is published; forwarders read it without a lock.
  std::atomic<const QVCURLFuncTable*> table{nullptr};
};

// Made on first use and never destroyed: forwarders may run from other
// libraries' exit-time code, and the libraries stay loaded until the end.
LoaderState& state() {
  // The pointer is initialised once even when first callers race, and the object is never deleted.
  static LoaderState* s = new LoaderState;
  return *s;
}

// Loads a library by name; null when it is not found. The shim reports to
// no caller of its own, so a failure goes to the system log with the
// dynamic loader's message.
SharedLibrary* loadLibrary(const char* name) {
  // The unique_ptr deletes the object on the failure path; on success, release hands ownership to
  // the caller.
  auto lib = std::make_unique<SharedLibrary>(name, true, false);
  if (!lib->isLoaded()) {
    syslog(LOG_ERR, "HTTP client: cannot load %s: %s", name, lib->loadError().c_str());
    return nullptr;
  }
  return lib.release();
}

// Loads in dependency order: the TLS bootstrap library, its Init and Uninit, a TLS handle from
// Init, then the curl library and every slot. A false return leaves whatever was acquired so far
// in s for releaseAll to undo, and only a complete table is ever stored.
bool loadAll(LoaderState& s) {
  s.tlsLibrary = loadLibrary("sslbootstrap");
  if (!s.tlsLibrary) return false;
  s.tlsInit = reinterpret_cast<TlsInit>(s.tlsLibrary->getFunctionPointer("SSLBOOTSTRAP_Init", true));
  s.tlsUninit =
      reinterpret_cast<TlsUninit>(s.tlsLibrary->getFunctionPointer("SSLBOOTSTRAP_Uninit", true));
  // Both entry points must exist before Init runs, so no handle is taken that could not be given
  // back.
  if (!s.tlsInit || !s.tlsUninit) return false;
  s.tlsHandle = s.tlsInit();
  if (!s.tlsHandle) return false;

  s.curlLibrary = loadLibrary("qvcurl");
  if (!s.curlLibrary) return false;
  // Built privately and freed by the unique_ptr if a slot is null or a lookup throws, so readers
  // never see a half-filled table.
  auto table = std::make_unique<QVCURLFuncTable>();
  for (int i = 0; i < kSlotCount; ++i) {
    // Throws on a missing symbol: one missing function fails the whole load.
    table->slot[i] = s.curlLibrary->getFunctionPointer(kSlotSymbols[i], false);
    if (!table->slot[i]) return false;
  }
  // Release store after every slot is filled: a forwarder whose acquire load sees the pointer also
  // sees all of the slots.
  s.table.store(table.release(), std::memory_order_release);
  return true;
}

// Undoes loadAll in reverse order and accepts any partial state. Uninit runs before the bootstrap
// library object is deleted, because tlsUninit points into that library.
void releaseAll(LoaderState& s) {
  delete s.table.exchange(nullptr, std::memory_order_acq_rel);
  delete s.curlLibrary;
  s.curlLibrary = nullptr;
  // Skipped when Init returned null; the tests check for this as an Init log entry with no
  // matching Uninit.
  if (s.tlsHandle && s.tlsUninit) s.tlsUninit(s.tlsHandle);
  s.tlsHandle = nullptr;
  delete s.tlsLibrary;
  s.tlsLibrary = nullptr;
  s.tlsInit = nullptr;
  s.tlsUninit = nullptr;
}

// Lock-free read for the forwarders: null until a load has published the table, otherwise slot S
// cast to the caller's function-pointer type F.
template <Slot S, class F>
F fn() {
  const QVCURLFuncTable* t = state().table.load(std::memory_order_acquire);
  return t ? reinterpret_cast<F>(t->slot[S]) : nullptr;
}

bool loaded() { return state().table.load(std::memory_order_acquire) != nullptr; }

}  // namespace

// Double-checked load: the unlocked check answers every call after a success, and the second check
// under the lock stops racing first callers from loading twice.
int initQVCURL() {
  LoaderState& s = state();
  if (loaded()) return 0;
  try {
    CriticalSectionLock guard(s.lock);
    if (loaded()) return 0;
    bool ok = false;
    try {
      ok = loadAll(s);
    } catch (...) {
      ok = false;  // a missing symbol, or memory exhaustion
    }
    if (ok) return 0;
    // Drops what the failed attempt acquired, so nothing stays mapped and the next caller retries
    // from scratch.
    releaseAll(s);
    return 1;
  } catch (...) {
    return 1;
  }
}

const QVCURLFuncTable* getQVCURLFuncTable() {
  return state().table.load(std::memory_order_acquire);
}

// Releases under the same lock that loading takes, and swallows any exception because it has no
// result to report.
void uninitQVCURL() {
  LoaderState& s = state();
  try {
    CriticalSectionLock guard(s.lock);
    releaseAll(s);
  } catch (...) {
  }
}

}  // namespace qvcurl

// ------------------------------------------------------------ the exports

using namespace qvcurl;

namespace {
using FormaddV = CURLFORMcode (*)(curl_httppost**, curl_httppost**, va_list);
using EasySetoptV = CURLcode (*)(CURL*, CURLoption, va_list);
using EasyGetinfoV = CURLcode (*)(CURL*, CURLINFO, va_list);
using MultiSetoptV = CURLMcode (*)(CURLM*, CURLMoption, va_list);
using ShareSetoptV = CURLSHcode (*)(CURLSH*, CURLSHoption, va_list);
}  // namespace

// Forwards to slot S when the library is loaded, else returns the fallback.
#define QV_FORWARD(S, F, fallback, ...)                            \
  do {                                                             \
    if (auto qv_fn_ = fn<S, decltype(&F)>()) return qv_fn_(__VA_ARGS__); \
    return fallback;                                               \
  } while (0)
// Like QV_FORWARD, but for functions returning void: when the library is not loaded, the call does
// nothing.
#define QV_FORWARD_VOID(S, F, ...)                                 \
  do {                                                             \
    if (auto qv_fn_ = fn<S, decltype(&F)>()) qv_fn_(__VA_ARGS__);  \
  } while (0)

extern "C" {

// Load on first use.

CURL* curl_easy_init(void) {
  // A failed load returns null here; after a successful load the table is published, so the
  // forwarder below calls through.
  if (initQVCURL() != 0) return nullptr;
  QV_FORWARD(kEasyInit, curl_easy_init, nullptr);
}

char* curl_easy_escape(CURL* handle, const char* string, int length) {
  if (initQVCURL() != 0) return nullptr;
  QV_FORWARD(kEasyEscape, curl_easy_escape, nullptr, handle, string, length);
}

CURLM* curl_multi_init(void) {
  if (initQVCURL() != 0) return nullptr;
  QV_FORWARD(kMultiInit, curl_multi_init, nullptr);
}

CURLSH* curl_share_init(void) {
  if (initQVCURL() != 0) return nullptr;
  QV_FORWARD(kShareInit, curl_share_init, nullptr);
}

CURLcode curl_global_init(long flags) {
  if (initQVCURL() != 0) return CURLE_FAILED_INIT;
  // The TLS bootstrap has initialised the TLS library already.
  QV_FORWARD(kGlobalInit, curl_global_init, CURLE_FAILED_INIT, flags & ~CURL_GLOBAL_SSL);
}

// Forward when loaded; never load.

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  // A variadic export cannot pass its arguments on directly, so it hands a va_list to the
  // library's qvcurl_ form. It does not load, so before a load it returns CURLE_FAILED_INIT, which
  // the probe prints as 2.
  auto f = fn<kEasySetopt, EasySetoptV>();
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  // The result is held in rc so that va_end runs before the function returns.
  CURLcode rc = f(handle, option, args);
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  auto f = fn<kEasyGetinfo, EasyGetinfoV>();
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode rc = f(handle, info, args);
  va_end(args);
  return rc;
}

CURLFORMcode curl_formadd(curl_httppost** first, curl_httppost** last, ...) {
  auto f = fn<kFormadd, FormaddV>();
  // Before a load this returns CURL_FORMADD_NULL, which the probe prints as 3.
  if (!f) return CURL_FORMADD_NULL;
  va_list args;
  va_start(args, last);
  CURLFORMcode rc = f(first, last, args);
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
  // Returns CURLE_FAILED_INIT when nothing is loaded, without attempting a load.
  QV_FORWARD(kEasyPerform, curl_easy_perform, CURLE_FAILED_INIT, handle);
}
CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  QV_FORWARD(kEasyPause, curl_easy_pause, CURLE_FAILED_INIT, handle, bitmask);
}
CURLcode curl_easy_recv(CURL* handle, void* buffer, size_t length, size_t* n) {
  QV_FORWARD(kEasyRecv, curl_easy_recv, CURLE_FAILED_INIT, handle, buffer, length, n);
}
CURLcode curl_easy_send(CURL* handle, const void* buffer, size_t length, size_t* n) {
  QV_FORWARD(kEasySend, curl_easy_send, CURLE_FAILED_INIT, handle, buffer, length, n);
}
CURLcode curl_global_init_mem(long flags, curl_malloc_callback m, curl_free_callback f,
                              curl_realloc_callback r, curl_strdup_callback s,
                              curl_calloc_callback c) {
  // Unlike curl_global_init, this passes the flags unchanged and does not load the library.
  QV_FORWARD(kGlobalInitMem, curl_global_init_mem, CURLE_FAILED_INIT, flags, m, f, r, s, c);
}
CURL* curl_easy_duphandle(CURL* handle) {
  QV_FORWARD(kEasyDuphandle, curl_easy_duphandle, nullptr, handle);
}
const char* curl_easy_strerror(CURLcode code) {
  // When nothing is loaded, the message lookups return null rather than text, so callers that
  // print the result must allow for that.
  QV_FORWARD(kEasyStrerror, curl_easy_strerror, nullptr, code);
}
char* curl_easy_unescape(CURL* handle, const char* string, int length, int* outlength) {
  QV_FORWARD(kEasyUnescape, curl_easy_unescape, nullptr, handle, string, length, outlength);
}
curl_slist* curl_slist_append(curl_slist* list, const char* string) {
  QV_FORWARD(kSlistAppend, curl_slist_append, nullptr, list, string);
}
char* curl_version(void) { QV_FORWARD(kVersion, curl_version, nullptr); }
curl_version_info_data* curl_version_info(CURLversion age) {
  QV_FORWARD(kVersionInfo, curl_version_info, nullptr, age);
}
time_t curl_getdate(const char* p, const time_t* unused) {
  // Returns 0 when nothing is loaded.
  QV_FORWARD(kGetdate, curl_getdate, 0, p, unused);
}
// The cleanup and free exports do nothing before a load.
void curl_easy_cleanup(CURL* handle) { QV_FORWARD_VOID(kEasyCleanup, curl_easy_cleanup, handle); }
void curl_easy_reset(CURL* handle) { QV_FORWARD_VOID(kEasyReset, curl_easy_reset, handle); }
void curl_formfree(curl_httppost* form) { QV_FORWARD_VOID(kFormfree, curl_formfree, form); }
void curl_free(void* p) { QV_FORWARD_VOID(kFree, curl_free, p); }
void curl_slist_free_all(curl_slist* list) {
  QV_FORWARD_VOID(kSlistFreeAll, curl_slist_free_all, list);
}
// Forwards only; it never releases the loader, so the libraries stay mapped afterwards.
void curl_global_cleanup(void) { QV_FORWARD_VOID(kGlobalCleanup, curl_global_cleanup); }

// Forward only: reached with handles the loaded library made. Before a load
// there is no such handle, so they answer with libcurl's bad-handle codes
// instead of calling through an empty table.

CURLMcode curl_multi_add_handle(CURLM* m, CURL* e) {
  QV_FORWARD(kMultiAddHandle, curl_multi_add_handle, CURLM_BAD_HANDLE, m, e);
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* e) {
  QV_FORWARD(kMultiRemoveHandle, curl_multi_remove_handle, CURLM_BAD_HANDLE, m, e);
}
CURLMcode curl_multi_fdset(CURLM* m, fd_set* r, fd_set* w, fd_set* x, int* max) {
  QV_FORWARD(kMultiFdset, curl_multi_fdset, CURLM_BAD_HANDLE, m, r, w, x, max);
}
CURLMcode curl_multi_wait(CURLM* m, curl_waitfd extra[], unsigned int n, int ms, int* ret) {
  QV_FORWARD(kMultiWait, curl_multi_wait, CURLM_BAD_HANDLE, m, extra, n, ms, ret);
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  QV_FORWARD(kMultiPerform, curl_multi_perform, CURLM_BAD_HANDLE, m, running);
}
CURLMcode curl_multi_cleanup(CURLM* m) {
  QV_FORWARD(kMultiCleanup, curl_multi_cleanup, CURLM_BAD_HANDLE, m);
}
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  // Null when nothing is loaded, the same value libcurl gives when no message is queued.
  QV_FORWARD(kMultiInfoRead, curl_multi_info_read, nullptr, m, left);
}
const char* curl_multi_strerror(CURLMcode code) {
  QV_FORWARD(kMultiStrerror, curl_multi_strerror, nullptr, code);
}
CURLMcode curl_multi_socket(CURLM* m, curl_socket_t s, int* running) {
  QV_FORWARD(kMultiSocket, curl_multi_socket, CURLM_BAD_HANDLE, m, s, running);
}
CURLMcode curl_multi_socket_action(CURLM* m, curl_socket_t s, int mask, int* running) {
  QV_FORWARD(kMultiSocketAction, curl_multi_socket_action, CURLM_BAD_HANDLE, m, s, mask, running);
}
CURLMcode curl_multi_socket_all(CURLM* m, int* running) {
  QV_FORWARD(kMultiSocketAll, curl_multi_socket_all, CURLM_BAD_HANDLE, m, running);
}
CURLMcode curl_multi_timeout(CURLM* m, long* ms) {
  QV_FORWARD(kMultiTimeout, curl_multi_timeout, CURLM_BAD_HANDLE, m, ms);
}
CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  auto f = fn<kMultiSetopt, MultiSetoptV>();
  // CURLM_BAD_HANDLE before a load, matching the non-variadic multi exports.
  if (!f) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  CURLMcode rc = f(m, option, args);
  va_end(args);
  return rc;
}
CURLMcode curl_multi_assign(CURLM* m, curl_socket_t s, void* p) {
  QV_FORWARD(kMultiAssign, curl_multi_assign, CURLM_BAD_HANDLE, m, s, p);
}
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  auto f = fn<kShareSetopt, ShareSetoptV>();
  // CURLSHE_INVALID before a load, as curl_share_cleanup returns.
  if (!f) return CURLSHE_INVALID;
  va_list args;
  va_start(args, option);
  CURLSHcode rc = f(share, option, args);
  va_end(args);
  return rc;
}
CURLSHcode curl_share_cleanup(CURLSH* share) {
  QV_FORWARD(kShareCleanup, curl_share_cleanup, CURLSHE_INVALID, share);
}
const char* curl_share_strerror(CURLSHcode code) {
  QV_FORWARD(kShareStrerror, curl_share_strerror, nullptr, code);
}

}  // extern "C"
