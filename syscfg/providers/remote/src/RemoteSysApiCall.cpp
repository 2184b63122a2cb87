/*
 * Builds a request as a form of named inputs in form_ and sends it to one remote target, either as
 * an HTTP POST through curl or as an RPC call, then reads the XML answer into parser_. Each public
 * operation appends its "Function" input and arguments, calls CallSysAPIServer, and copies its
 * outputs out of parser_.Data(). CallSysAPIServer picks the transport from the CRemotingInfo
 * shared by every call to the same target, switches it when the target seems gone, and waits out
 * the window after a restart. CallWebService adds encryption, multipart attachments and one retry
 * after a relogin. Time and sleeping go through a swappable Clock.
 */
#include "RemoteSysApiCall.h"

#define CURL_DISABLE_TYPECHECK
// The multipart form is the shim's curl_formadd interface.
#define CURL_DISABLE_DEPRECATION
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "RemoteManager.h"
#include "qv/foundation/AutoBuffer.h"
#include "qv/foundation/osdep/Time.h"
#include "qv/syscfg/Collection.h"
#include "qv/syscfg/ComObject.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/Tracer.h"
#include "qv/syscfg/UriManager.h"
#include "qv/syscfg/core/Provider.h"
#include "qv/syscfg/rpc/SyscfgRpc.h"

using qv::dsc::NarrowString;
using qv::dsc::Utf8String;
using qv::dsc::WideString;

namespace {

// A target that restarted gets this long to come back before a call gives
// up on it, retried at this interval.
constexpr int kRestartWindowSeconds = 60;
// A pass is repeated every 3 s until the target's restart time is more than 60 s in the past.
constexpr unsigned kRestartRetryMs = 3000;

// The default Clock: real system time and a real thread sleep.
qv::dsc::AbsTime realNow() { return qv::dsc::osdep::CurrentSystemTime(); }
void realSleep(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
// s_clock is atomic so SetClock can swap it while calls run; each CallSysAPIServer call loads it
// once.
const RemoteSysApiCall::Clock kRealClock{&realNow, &realSleep};
std::atomic<const RemoteSysApiCall::Clock*> s_clock{&kRealClock};

// Turns a failed HRESULT into a thrown one, which the QvCatchAll around each operation turns back
// into a return value.
void check(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

// Releases the held interface when the scope ends, on every return and on every throw.
template <class I>
struct Ref {
  I* p = nullptr;
  ~Ref() { QvSafeRelease(p); }
};

// The form-field name "Tag_<i>".
std::string tagName(unsigned i) {
  // "Tag_" plus a 32-bit unsigned number fits easily; snprintf truncates rather than overruns.
  char buf[4096];
  std::snprintf(buf, sizeof buf, "Tag_%u", i);
  return buf;
}

}  // namespace

// Passing null puts back the real clock.
void RemoteSysApiCall::SetClock(const Clock* clock) { s_clock.store(clock ? clock : &kRealClock); }

HRESULT RemoteSysApiCall::ValidateRemoteURI(const WideString& host) {
  if (!Lumwick::CqvSystemUrl::IsValidHostnameOrIP(host)) return ZT_E_BAD_URI;
  const NarrowString narrow(host);
  if (inet_addr(narrow.c_str()) == 0) return ZT_E_UNREACHABLE;
  return S_OK;
}

// Runs in the member initializer list, so an invalid host throws before the call object exists and
// no CRemotingInfo is created for it.
CRemotingInfo& RemoteSysApiCall::lookUp(const Lumwick::CqvSystemUrl& target, const RemoteSettings* framework) {
  check(ValidateRemoteURI(target.StripSystemPrefix(false)));
  return RemoteManager::GetRemotingInfo(target, framework);
}

// The form always starts with Version, optional Plugins and Items segments, and response_encoding;
// each operation then appends its own inputs.
RemoteSysApiCall::RemoteSysApiCall(const Lumwick::CqvSystemUrl& target, const RemoteSettings* framework, bool pooled,
                                   SysApiClientContextInfo* context, const Names* experts, const Names* items)
    : CztSerializeHelper(form_), target_(lookUp(target, framework)), pooled_(pooled), context_(context),
      framework_(framework), url_(target) {
  AddFormInput("Version", L"00010001");
  if (experts && !experts->empty()) {
    WideString segment;
    check(CztUriManager::CreateItemURISegment(*experts, segment, false));
    AddFormInput("Plugins", segment.c_str());
  }
  if (items && !items->empty()) {
    WideString segment;
    check(CztUriManager::CreateItemURISegment(*items, segment, true));
    AddFormInput("Items", segment.c_str());
  }
  AddFormInput("response_encoding", L"UTF-8");
  // The parser gets the normalized text of the target URL, while url_ keeps the URL exactly as
  // given.
  targetUrl_ = target.GetNormalized();
  parser_.SetTargetUrlText(targetUrl_);
}

RemoteSysApiCall::~RemoteSysApiCall() = default;

// With no out pointer the call result passes through unchanged. If the text cannot be allocated, a
// failed result is kept and a success becomes E_OUTOFMEMORY.
HRESULT RemoteSysApiCall::GetDetailedResult(HRESULT callResult, wchar_t** out) {
  if (!out) return callResult;
  *out = QvSysAllocString(parser_.Data().detailedResult.c_str());
  if (*out) return callResult;
  return FAILED(callResult) ? callResult : E_OUTOFMEMORY;
}

// For count 3 the form gets Tag_0, Tag_1 and Tag_2, then NbrTags=3; tags must hold count entries.
void RemoteSysApiCall::AddTagsFormContent(unsigned count, const unsigned* tags) {
  for (unsigned i = 0; i < count; ++i) AddFormInput(tagName(i).c_str(), static_cast<int>(tags[i]));
  AddFormInput("NbrTags", static_cast<int>(count));
}

// Reads one tag at a time until Next returns anything but S_OK; a null enumerator sends NbrTags=0.
void RemoteSysApiCall::AddTagsFormContent(IztSysEnumPropertyTag* tags) {
  unsigned n = 0, tag;
  while (tags && tags->Next(1, &tag, nullptr) == S_OK) AddFormInput(tagName(n++).c_str(), static_cast<int>(tag));
  AddFormInput("NbrTags", static_cast<int>(n));
}

// ---- transport ----------------------------------------------------------

HRESULT RemoteSysApiCall::CallSysAPIServer(FunctionID id, const char* path, bool* usedWeb, bool forceWeb) {
  // An URL that names http or https explicitly, a framework that forbids RPC, or forceWeb each
  // rule out RPC.
  const auto protocol = url_.GetProtocolType();
  const bool explicitScheme =
      protocol == Lumwick::CqvSystemUrl::kProtocolHttp || protocol == Lumwick::CqvSystemUrl::kProtocolHttps;
  const bool rpcAllowed = (!framework_ || framework_->RemoteRpcAllowed()) && !explicitScheme && !forceWeb;
  // Starts on the transport the target last worked with; when RPC is ruled out it is web
  // regardless of that flag.
  bool web = target_.webService || !rpcAllowed;

  // Without curl only RPC can run, and the target is marked as RPC whatever that call returns.
  if (!RemoteManager::IsCurlInitialized()) {
    if (!rpcAllowed) {
      if (usedWeb) *usedWeb = web;
      return E_UNEXPECTED;
    }
    const HRESULT hr = CallRpcServer(id);
    target_.webService = false;
    if (usedWeb) *usedWeb = false;
    return hr;
  }

  const Clock* clock = s_clock.load();
  bool notFound = false;
  HRESULT hr = E_UNEXPECTED;
  // The outer loop repeats whole passes only while a restarted target is inside its window.
  for (;;) {
    // One pass: the transport in use, then (when the target seems gone and
    // RPC may be used) the other one. Two switches put the target back on
    // the transport it started with.
    for (int attempt = 0; attempt <= 1;) {
      // A connection that cannot be set up is this attempt's result.
      hr = web ? QvCatchAll([&] { return CallWebService(path, forceWeb); }) : CallRpcServer(id);
      // Unreachable and not-found switch the transport whenever RPC is allowed; a broken
      // connection or a timeout switches only away from the web service, so on RPC it ends the
      // pass.
      bool flip;
      if (hr == ZT_E_UNREACHABLE || hr == ZT_E_NO_ANSWER)
        flip = rpcAllowed;
      else if (hr == ZT_E_CONNECTION_BROKEN || hr == ZT_E_TIMED_OUT)
        flip = rpcAllowed && web;
      else
        break;
      if (!flip) break;
      // The shared flag changes too, so later calls to this target start on the new transport.
      web = !web;
      target_.webService = web;
      // Remembers a not-found anywhere in the pass so it can outrank a later unreachable.
      if (hr == ZT_E_NO_ANSWER) notFound = true;
      ++attempt;
    }
    // A target that was told to restart may be down for a while.
    if ((hr == ZT_E_UNREACHABLE || hr == ZT_E_NO_ANSWER) &&
        clock->now() < target_.RestartTime() + qv::dsc::AbsTime(kRestartWindowSeconds, 0)) {
      clock->sleepMs(kRestartRetryMs);
      continue;
    }
    break;
  }
  // A web attempt refused by the host (not-found) followed by an unreachable RPC attempt is
  // reported as not-found.
  if (hr == ZT_E_UNREACHABLE && notFound) hr = ZT_E_NO_ANSWER;
  if (usedWeb) *usedWeb = web;
  return hr;
}

// The text is rebuilt and encrypted again on the second pass, after ClearQVAuthHandle has dropped
// the login state that encryption uses.
HRESULT RemoteSysApiCall::CallWebService(const char* path, bool forceWeb) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Utf8String bytes = FormBytes(form_);
    std::string text(reinterpret_cast<const char*>(bytes.c_str()), bytes.length());
    // forceWeb doubles as the encryption flag, so a secure change is encrypted unless the target
    // is reached over https.
    HRESULT hr = target_.EncryptWithQVAuthIfNeeded(framework_, text, forceWeb);
    if (FAILED(hr)) return hr;
    curl_httppost* form = nullptr;
    // With an attachment the request is multipart: the form text in one part, the image bytes in
    // "attached_contents", taken from the image's buffer without copying.
    if (attachment_) {
      unsigned length = 0;
      void* data = nullptr;
      check(attachment_->GetImageLength(&length));
      check(attachment_->GetImageData(&data));
      // curl_formadd returns nonzero on failure; the partly built form is freed before returning.
      curl_httppost* last = nullptr;
      // The part's content type is sent as this whole text: what servers
      // of this protocol have always received.
      if (curl_formadd(&form, &last, CURLFORM_COPYNAME, "form_data", CURLFORM_COPYCONTENTS, text.c_str(),
                       CURLFORM_CONTENTTYPE, "Content-type: application/x-www-form-urlencoded", CURLFORM_END) ||
          curl_formadd(&form, &last, CURLFORM_COPYNAME, "attached_contents", CURLFORM_BUFFER,
                       attachmentName_.c_str(), CURLFORM_BUFFERPTR, data, CURLFORM_BUFFERLENGTH,
                       static_cast<long>(length), CURLFORM_END)) {
        curl_formfree(form);
        return E_OUTOFMEMORY;
      }
    }
    // Init and the helper can throw an HRESULT; the form is freed on that path too, then the error
    // goes on up.
    try {
      hr = CallWebServiceHelper(path, true, text, form);
    } catch (...) {
      curl_formfree(form);
      throw;
    }
    curl_formfree(form);
    // Only a relogin demand gets a second pass; a second relogin demand in a row is returned as
    // is.
    if (hr != ZT_E_RELOGIN) return hr;
    // The server dropped our session: log out and send again.
    target_.ClearQVAuthHandle();
  }
  return ZT_E_RELOGIN;
}

// The text is passed by reference because curl reads it during curl_easy_perform, so it must
// outlive that call.
HRESULT RemoteSysApiCall::CallWebServiceHelper(const char* path, bool reloginAllowed, const std::string& text,
                                               void* formPtr) {
  auto* form = static_cast<curl_httppost*>(formPtr);
  // Pooled calls ask for kHttp (2), the others kNotification|kHttp (3); a multipart form adds
  // kMultipart (4), so an unpooled upload asks for 7.
  const unsigned flags = (pooled_ ? 2u : 3u) | (form ? 4u : 0u);
  bool aborted = false;
  HRESULT hr;
  {
    // The guard's scope ends before the relogin below, which needs to take a connection of its
    // own.
    CRemotingInfo::ConnectionGuard guard = target_.Init(framework_, flags, &aborted);
    CRemotingInfo::Connection& c = guard.connection();
    CURL* curl = c.curl;
    std::string url = target_.InitializeUrlIfNeeded();
    url += "/syscfgcore/";
    url += path ? path : "server";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (form)
      curl_easy_setopt(curl, CURLOPT_HTTPPOST, form);
    else
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      long osErrno = 0;
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
      // A refused TCP connect means the host is up but nothing listens, reported as not-found so
      // CallSysAPIServer may try RPC.
      if (rc == CURLE_COULDNT_CONNECT && osErrno == ECONNREFUSED) {
        hr = ZT_E_NO_ANSWER;
      } else {
        hr = RemoteManager::ConvertCURLCodeException(rc);
        // Only codes the converter could not map to a specific error are traced, and only when bit
        // 2 of the trace mask is set.
        if (hr == E_FAIL && (ztTracer::GetTraceMask() & 2)) {
          char line[64];
          std::snprintf(line, sizeof line, "%d", static_cast<int>(rc));
          ztTracer::TraceOutput(static_cast<char>(0x20),
                                ("ConvertCURLCodeException returned E_SYSAPI_FAIL for code " + std::string(line) + " for URL " + url)
                                    .c_str(),
                                false);
        }
      }
    } else {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      // 401 and 403 become access denied, 404 not-found, any other 4xx or 5xx E_FAIL; every other
      // status, 2xx or 3xx, has its body parsed.
      if (status == 401 || status == 403)
        hr = ZT_E_ACCESS_DENIED;
      else if (status == 404)
        hr = ZT_E_NO_ANSWER;
      else if (status >= 400 && status <= 599)
        hr = E_FAIL;
      else
        hr = parser_.ParseXmlResponse(c.Response(), c.ResponseLength());
    }
    // Releasing here sets aborted, which the next check reads.
    guard.Release();
  }
  // An abort during the exchange turns any failure into call-aborted; a success is kept.
  if (aborted && FAILED(hr)) return ZT_E_CALL_ABORTED;

  // Relogs in only when a login had succeeded before, using those stored credentials, and only
  // once per call.
  if (hr == ZT_E_ACCESS_DENIED && reloginAllowed && target_.IsLoggedIn()) {
    // The session ran out on the server: log in again once and resend.
    target_.ClearQVAuthHandle();
    HRESULT login;
    {
      CRemotingInfo::ConnectionGuard guard = target_.Init(framework_, 2, nullptr);
      WideString user, password;
      target_.Credentials(user, password);
      login = target_.Login(user, password, guard.connection());
      guard.Release();
    }
    if (FAILED(login)) return login;
    // The resend passes reloginAllowed false, so a second access-denied is returned rather than
    // looping.
    return CallWebServiceHelper(path, false, text, form);
  }
  return hr;
}

HRESULT RemoteSysApiCall::CallRpcServer(FunctionID id) {
  return QvCatchAll([&]() -> HRESULT {
    // Without a registered RPC context there is nothing to wait on (not-found) and nothing to undo
    // (S_FALSE).
    if (id == kWaitForNotification && (!context_ || !context_->rpcContext)) return ZT_E_NO_ANSWER;
    if (id == kUnregisterNotifications && (!context_ || !context_->rpcContext)) return S_FALSE;
    bool aborted = false;
    // FreeText frees the server's text on every exit from this lambda, including throws.
    __MIDL_syscfgcore_rpcsvr_0002 result{0, nullptr};
    struct FreeText {
      __MIDL_syscfgcore_rpcsvr_0002& t;
      ~FreeText() { MIDL_user_free(t.text); }
    } freeText{result};
    HRESULT hr = S_OK;
    // The start time lets ConvertRpcException judge the failure against how long the call ran.
    const qv::dsc::AbsTime start = qv::dsc::osdep::CurrentSystemTime();
    // Only RPC exceptions are mapped here; anything else propagates to the QvCatchAll around it.
    auto invoke = [&](handle_t binding) {
      try {
        switch (id) {
          case kGeneral: {
            // The request needs a non-const pointer, so it gets a copy of form_, with a count that
            // includes the terminating null.
            WideString text = form_;
            __MIDL_syscfgcore_rpcsvr_0002 request{text.length() + 1, const_cast<wchar_t*>(text.c_str())};
            SysapiGeneral(binding, request, &result);
            break;
          }
          case kRegisterNotifications:
            // On success the server's context handle is stored in the caller's context for later
            // waits and unregistering.
            SysapiRegisterNotifications(binding, &result, &context_->rpcContext);
            break;
          case kWaitForNotification:
            SysapiWaitForNotification(context_->rpcContext, &result);
            break;
          case kUnregisterNotifications:
            SysapiUnregisterNotifications(binding, &context_->rpcContext, &result);
            break;
        }
      } catch (const qvrpc::RpcException& e) {
        hr = RemoteManager::ConvertRpcException(e.status, start, framework_);
      }
    };
    // Waiting runs on the context handle alone; every other call takes a connection, with
    // kNotification (1) only for registering.
    if (id == kWaitForNotification) {
      invoke(nullptr);
    } else {
      CRemotingInfo::ConnectionGuard guard = target_.Init(framework_, id == kRegisterNotifications ? 1 : 0, &aborted);
      invoke(guard.connection().rpcBinding);
      guard.Release();
    }
    if (FAILED(hr)) return hr;
    // The count includes the terminating null; a server that sent none
    // loses nothing.
    std::uint32_t n = result.text ? result.count : 0;
    while (n && result.text[n - 1] == L'\0') --n;
    const WideString text(result.text ? result.text : L"", n);
    // The answer is converted to UTF-8 so one XML parser serves both transports.
    const Utf8String utf8(nullptr, text);
    return parser_.ParseXmlResponse(reinterpret_cast<const char*>(utf8.c_str()), utf8.length());
  });
}

// ---- operations -----------------------------------------------------------

void RemoteSysApiCall::collectInto(PropertyBagCollection* results) {
  if (!results) throw static_cast<HRESULT>(E_POINTER);
  parser_.SetTargetCollection(results);
  parser_.SetCollectionElementName("PropertyBags");
}

HRESULT RemoteSysApiCall::SearchForItemsAndPropertiesFiltered(ztSysFilterMode mode, IztSysPropertyBag* filter,
                                                              PropertyBagCollection* results) {
  return QvCatchAll([&] {
    collectInto(results);
    AddFormInput("Function", L"SearchForItemsAndPropertiesFiltered");
    AddFormInput("FilterMode", static_cast<int>(mode));
    // The filter goes as bag index 0, and NbrBags tells the server whether it is there.
    AddFormInput("NbrBags", filter ? 1 : 0);
    if (filter) AddPropertyBagFormContent(filter, 0, 0, false, false);
    const HRESULT hr = CallSysAPIServer(kGeneral, nullptr, nullptr, false);
    if (FAILED(hr)) return hr;
    // Each returned bag gets an item URI built from the URL this call was made with, only after a
    // successful call.
    for (IztSysPropertyBag* bag : static_cast<BagList&>(*results)) check(CztUriManager::CreateItemURI(url_, bag));
    return hr;
  });
}

HRESULT RemoteSysApiCall::ExportConfiguration(PropertyBagCollection* results) {
  return QvCatchAll([&] {
    collectInto(results);
    AddFormInput("Function", L"ExportConfiguration");
    const HRESULT hr = CallSysAPIServer(kGeneral, nullptr, nullptr, false);
    if (FAILED(hr)) return hr;
    // The URI tag set here is then unmarked as changed, so exported bags show no changes of their
    // own.
    for (IztSysPropertyBag* bag : static_cast<BagList&>(*results)) {
      Ref<IztSysPropertyBag4> bag4;
      check(bag->QueryInterface(IID_IztSysPropertyBag4, reinterpret_cast<void**>(&bag4.p)));
      check(CztUriManager::CreateItemURI(url_, bag));
      bag4.p->ClearChangedTag(ztSysAttrTag_ItemURI, nullptr);
    }
    return hr;
  });
}

HRESULT RemoteSysApiCall::EnumSystemExperts(std::list<IztSysExpertInfo*>& experts) {
  return QvCatchAll([&] {
    AddFormInput("Function", L"EnumSystemExperts");
    const HRESULT hr = CallSysAPIServer(kGeneral, nullptr, nullptr, false);
    if (FAILED(hr)) return hr;
    auto& parsed = parser_.Data().experts;
    // An empty answer is E_FAIL and leaves the caller's list as it was; otherwise the old entries
    // are released and the parsed ones moved in.
    if (parsed.empty()) return E_FAIL;
    for (IztSysExpertInfo*& e : experts) QvSafeRelease(e);
    experts.clear();
    experts.splice(experts.end(), parsed);
    return hr;
  });
}

HRESULT RemoteSysApiCall::GetPropertiesOfItem(IztSysPropertyBag** bag) {
  return QvCatchAll([&] {
    if (!bag) return E_POINTER;
    *bag = nullptr;
    AddFormInput("Function", L"GetPropertiesOfItem");
    const HRESULT hr = CallSysAPIServer(kGeneral, nullptr, nullptr, false);
    if (FAILED(hr)) return hr;
    // The bag is handed over and the parser keeps no pointer to it.
    if (!parser_.Data().currentBag) return E_FAIL;
    *bag = parser_.Data().currentBag;
    parser_.Data().currentBag = nullptr;
    return hr;
  });
}

HRESULT RemoteSysApiCall::SearchForItemNames(WideStringList& names) {
  return QvCatchAll([&] {
    AddFormInput("Function", L"SearchForItemNames");
    const HRESULT hr = CallSysAPIServer(kGeneral, nullptr, nullptr, false);
    // S_FALSE returns before the empty check, so an answer with no names is not an error.
    if (FAILED(hr) || hr == S_FALSE) return hr;
    auto& uris = parser_.Data().uris;
    if (uris.empty()) return E_FAIL;
    names.splice(names.end(), uris);
    return hr;
  });
}

// The dependents count is written even when the call failed.
HRESULT RemoteSysApiCall::callCountingDependents(const wchar_t* function, const char* modeField, int mode,
                                                 int* dependentsDeleted, wchar_t** detail) {
  return QvCatchAll([&] {
    AddFormInput("Function", function);
    AddFormInput(modeField, mode);
    const HRESULT hr = CallSysAPIServer(kGeneral, "server_authenticated", nullptr, false);
    if (dependentsDeleted) *dependentsDeleted = static_cast<int>(parser_.Data().otherItemsDeleted);
    return GetDetailedResult(hr, detail);
  });
}

HRESULT RemoteSysApiCall::PerformDeviceReset(ztSysItemResetMode mode, int* dependentsDeleted, wchar_t** detail) {
  return callCountingDependents(L"PerformDeviceReset", "DiagnosticMode", static_cast<int>(mode), dependentsDeleted,
                                detail);
}

HRESULT RemoteSysApiCall::DiagnosticSelfTest(ztSysSelfTestMode mode, wchar_t** detail) {
  return QvCatchAll([&] {
    AddFormInput("Function", L"DiagnosticSelfTest");
    AddFormInput("DiagnosticMode", static_cast<int>(mode));
    return GetDetailedResult(CallSysAPIServer(kGeneral, "server_authenticated", nullptr, false), detail);
  });
}

HRESULT RemoteSysApiCall::DiagnosticSelfCalibrate(wchar_t** detail) {
  return QvCatchAll([&] {
    AddFormInput("Function", L"DiagnosticSelfCalibrate");
    return GetDetailedResult(CallSysAPIServer(kGeneral, "server_authenticated", nullptr, false), detail);
  });
}

HRESULT RemoteSysApiCall::PopulateOrRefreshProperties(unsigned count, const unsigned* tags, int allowAsync,
                                                      IztSysPropertyBag** bag) {
  return QvCatchAll([&] {
    // Tags may be null only when count is 0.
    if (!bag || (count && !tags)) return E_POINTER;
    *bag = nullptr;
    AddFormInput("Function", L"PopulateOrRefreshProperties");
    AddTagsFormContent(count, tags);
    AddFormInput("AllowAsyncNotification", allowAsync);
    const HRESULT hr = CallSysAPIServer(kGeneral, nullptr, nullptr, false);
    *bag = parser_.Data().currentBag;
    parser_.Data().currentBag = nullptr;
    return hr;
  });
}

HRESULT RemoteSysApiCall::RenameAlias(const wchar_t* newName, ztSysRenameValidationMode mode, int* conflictExisted,
                                      WideString& a, WideString& b) {
  return QvCatchAll([&] {
    AddFormInput("Function", L"RenameAlias");
    AddFormInput("ItemName", newName);
    AddFormInput("RenameValidationMode", static_cast<int>(mode));
    const HRESULT hr = CallSysAPIServer(kGeneral, "server_authenticated", nullptr, false);
    if (FAILED(hr)) return hr;
    if (conflictExisted) *conflictExisted = static_cast<int>(parser_.Data().conflictExisted);
    const auto& uris = parser_.Data().uris;
    // The answer must hold exactly two URIs: the first goes to a, the last to b.
    if (uris.size() != 2) return E_FAIL;
    a = uris.front();
    b = uris.back();
    return hr;
  });
}

HRESULT RemoteSysApiCall::PersistPropertyChanges(IztSysPropertyBag2* bag, int validateOnly, int secureChange,
                                                 int* requiresRestart, wchar_t** detail) {
  return QvCatchAll([&] {
    if (!bag) return E_POINTER;
    AddFormInput("Function", L"PersistPropertyChanges");
    AddPropertyBagFormContent(bag, 0, 0, false, false);
    Ref<IztSysEnumPropertyTag> changed;
    const HRESULT enumerated = bag->EnumChangedTags(&changed.p);
    if (FAILED(enumerated)) return enumerated;
    AddTagsFormContent(changed.p);
    AddFormInput("ValidateOnly", validateOnly);
    // A secure change (1) forces the web service, which rules out RPC and asks for encryption.
    const HRESULT hr = CallSysAPIServer(kGeneral, "server_authenticated", nullptr, secureChange == 1);
    if (requiresRestart) *requiresRestart = static_cast<int>(parser_.Data().requiresRestart);
    return GetDetailedResult(hr, detail);
  });
}

HRESULT RemoteSysApiCall::BeginFirmwareChange(int stopTasks, ztSysFirmwareOperation operation,
                                              const wchar_t* extension, unsigned imageLength,
                                              IztSysBinaryImage* image, WideString& token, wchar_t** detail) {
  return QvCatchAll([&] {
    AddFormInput("Function", L"BeginFirmwareChange");
    AddFormInput("StopTasks", stopTasks);
    AddFormInput("FirmwareOperation", static_cast<int>(operation));
    AddFormInput("ImageLength", static_cast<int>(imageLength));
    if (extension) AddFormInput("FileExtension", extension);
    // A 1000-byte image sends its first 128 bytes, 172 base64 characters; a null buffer sends an
    // empty header.
    if (image) {
      // The server sniffs the image's kind from its first bytes.
      unsigned length = 0;
      void* data = nullptr;
      check(image->GetImageLength(&length));
      check(image->GetImageData(&data));
      if (!data) length = 0;
      const auto* p = static_cast<const unsigned char*>(data);
      const NarrowString header = qv::dsc::Base64Encode(qv::dsc::BufferWrapper(p, p + std::min(length, 128u)));
      AddFormInput("ImageHeader", WideString(header).c_str());
    }
    const HRESULT hr = GetDetailedResult(CallSysAPIServer(kGeneral, "server_firmware", nullptr, false), detail);
    if (FAILED(hr)) return hr;
    const auto& uris = parser_.Data().uris;
    // Zero or one URI is accepted; none gives an empty token.
    if (uris.size() > 1) return E_FAIL;
    token = uris.empty() ? WideString() : uris.front();
    return hr;
  });
}

HRESULT RemoteSysApiCall::UpdateFirmwareVersion(const wchar_t* token, int overwrite, const wchar_t* version) {
  return QvCatchAll([&] {
    AddFormInput("Function", L"UpdateFirmwareVersion");
    AddFormInput("RequestToken", token);
    AddFormInput("Overwrite", overwrite);
    AddFormInput("FirmwareVersion", version);
    return CallSysAPIServer(kGeneral, "server_firmware", nullptr, false);
  });
}

HRESULT RemoteSysApiCall::UpdateFirmwareImage(const wchar_t* token, int overwrite, const wchar_t* fileName,
                                              IztSysBinaryImage* image) {
  return QvCatchAll([&] {
    if (!image) return E_POINTER;
    AddFormInput("Function", L"UpdateFirmwareImage");
    AddFormInput("RequestToken", token);
    AddFormInput("Overwrite", overwrite);
    // The file name and image are read by CallWebService, which sends them as a multipart
    // attachment.
    attachmentName_ = NarrowString(WideString(fileName ? fileName : L""));
    attachment_ = image;
    return CallSysAPIServer(kGeneral, "server_firmware", nullptr, false);
  });
}

HRESULT RemoteSysApiCall::EraseFirmware(const wchar_t* token) {
  return QvCatchAll([&] {
    AddFormInput("Function", L"EraseFirmware");
    AddFormInput("RequestToken", token);
    return CallSysAPIServer(kGeneral, "server_firmware", nullptr, false);
  });
}

HRESULT RemoteSysApiCall::CheckFirmwareStatus(ztSysFirmwareUpdateStatus* state, int* percent, wchar_t** detail) {
  return QvCatchAll([&] {
    AddFormInput("Function", L"CheckFirmwareStatus");
    const HRESULT hr = CallSysAPIServer(kGeneral, nullptr, nullptr, false);
    if (FAILED(hr)) return hr;
    // Status and percentage are written only after a successful call.
    if (state) *state = parser_.Data().firmwareState;
    if (percent) *percent = parser_.Data().percentComplete;
    return GetDetailedResult(hr, detail);
  });
}

HRESULT RemoteSysApiCall::CreateNewItem(IztSysPropertyBag* bag, int validateOnly, wchar_t** detail,
                                        IztSysPropertyBag** result) {
  return QvCatchAll([&] {
    if (!bag) return E_POINTER;
    if (result) *result = nullptr;
    AddFormInput("Function", L"CreateNewItem");
    AddPropertyBagFormContent(bag, 0, 0, false, false);
    Ref<IztSysPropertyBag2> bag2;
    check(bag->QueryInterface(IID_IztSysPropertyBag2, reinterpret_cast<void**>(&bag2.p)));
    Ref<IztSysEnumPropertyTag> changed;
    const HRESULT enumerated = bag2.p->EnumChangedTags(&changed.p);
    if (FAILED(enumerated)) return enumerated;
    AddTagsFormContent(changed.p);
    AddFormInput("ValidateOnly", validateOnly);
    const HRESULT hr = GetDetailedResult(CallSysAPIServer(kGeneral, "server_authenticated", nullptr, false), detail);
    // The resulting bag is handed over whatever the call returned.
    if (result) {
      *result = parser_.Data().currentBag;
      parser_.Data().currentBag = nullptr;
    }
    return hr;
  });
}

HRESULT RemoteSysApiCall::DeleteItem(ztSysDeleteValidationMode mode, int* dependentsDeleted, wchar_t** detail) {
  return callCountingDependents(L"DeleteItem", "DeleteMode", static_cast<int>(mode), dependentsDeleted, detail);
}

HRESULT RemoteSysApiCall::ImportConfiguration(IztSysEnumPropertyBag* importBags, IztSysEnumPropertyBag* systemBags,
                                              ztSysImportSystemMode mode, unsigned optionCount,
                                              const ztSysItemImportOption* options, int validateOnly,
                                              int* requiresRestart, std::list<IztSysImportResult*>& results) {
  return QvCatchAll([&] {
    AddFormInput("Function", L"ImportConfiguration");
    AddPropertyBagCollectionFormContent(importBags, 0, true);
    AddPropertyBagCollectionFormContent(systemBags, 1, false);
    AddFormInput("SystemImportMode", static_cast<int>(mode));
    AddImportOptionsFormContent(optionCount, options);
    AddFormInput("ValidateOnly", validateOnly);
    const HRESULT hr = CallSysAPIServer(kGeneral, nullptr, nullptr, false);
    // The restart flag and the results list are replaced even on failure, the old results released
    // first.
    if (requiresRestart) *requiresRestart = static_cast<int>(parser_.Data().requiresRestart);
    for (IztSysImportResult*& r : results) QvSafeRelease(r);
    results.clear();
    results.splice(results.end(), parser_.Data().importResults);
    return hr;
  });
}

HRESULT RemoteSysApiCall::Login(const wchar_t* user, const wchar_t* password) {
  return QvCatchAll([&] {
    // Without curl there is no web login, so the login is treated as done.
    if (!RemoteManager::IsCurlInitialized()) return S_OK;
    HRESULT hr;
    {
      CRemotingInfo::ConnectionGuard guard = target_.Init(framework_, 2, nullptr);
      hr = target_.Login(WideString(user ? user : L""), WideString(password ? password : L""), guard.connection());
      guard.Release();
    }
    if (SUCCEEDED(hr) || hr == ZT_E_LOGIN_REFUSED || hr == E_OUTOFMEMORY) return hr;
    // A target that answers only RPC has no login to refuse: a probe that
    // gets through on RPC accepts it.
    AddFormInput("Function", L"EnumSystemExperts");
    bool usedWeb = false;
    const HRESULT probe = CallSysAPIServer(kGeneral, nullptr, &usedWeb, false);
    // If the probe succeeds over the web service, the login error stands; if it succeeds only over
    // RPC, it succeeds; if the probe fails, its error is returned.
    return SUCCEEDED(probe) && usedWeb ? hr : probe;
  });
}

HRESULT RemoteSysApiCall::RegisterNotifications() {
  return QvCatchAll([&] {
    if (!context_) return E_POINTER;
    AddFormInput("Function", L"RegisterNotifications");
    bool usedWeb = false;
    const HRESULT hr = CallSysAPIServer(kRegisterNotifications, nullptr, &usedWeb, false);
    // The web service's answer carries the context text, whatever its result.
    if (usedWeb) context_->context = parser_.Data().notificationContext;
    return hr;
  });
}

HRESULT RemoteSysApiCall::WaitForNotification(WideStringList& uris, ztSysNotifyEventType* kind) {
  return QvCatchAll([&] {
    if (!context_ || !kind) return E_POINTER;
    *kind = 0;
    AddFormInput("Function", L"WaitForNotification");
    AddFormInput("Context", context_->context.c_str());
    const HRESULT hr = CallSysAPIServer(kWaitForNotification, nullptr, nullptr, false);
    // S_FALSE returns as is, before an empty list would count as an error.
    if (FAILED(hr) || hr == S_FALSE) return hr;
    auto& parsed = parser_.Data().uris;
    if (parsed.empty()) return E_FAIL;
    uris.splice(uris.end(), parsed);
    *kind = static_cast<ztSysNotifyEventType>(parser_.Data().notifyReason);
    return hr;
  });
}

HRESULT RemoteSysApiCall::UnregisterNotifications() {
  // Checked outside QvCatchAll because context_ is cleared after the call.
  if (!context_) return E_POINTER;
  const HRESULT hr = QvCatchAll([&] {
    AddFormInput("Function", L"UnregisterNotifications");
    AddFormInput("Context", context_->context.c_str());
    return CallSysAPIServer(kUnregisterNotifications, nullptr, nullptr, false);
  });
  // The context is cleared whatever the server answered.
  context_->rpcContext = nullptr;
  context_->context = WideString();
  return hr;
}
