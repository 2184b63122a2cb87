/*
 * Keeps the list of clients registered for system events, each holding a framework key, a handler
 * with its own reference, a context and a URI naming the experts of interest.
 * NotifyInterestedClients snapshots the interested clients under lock_, taking an extra reference
 * on each handler. It then calls each handler outside the lock through NotifySysapiEvent, which
 * traces the call and turns an escaping exception into E_UNEXPECTED.
 */
#include "qv/syscfg/core/NotifyManager.h"

#include "qv/syscfg/core/TracedCall.h"

#include <new>

#include "qv/foundation/osdep/StringCompare.h"
#include "qv/syscfg/ImportResult.h"
#include "qv/syscfg/UriManager.h"

using qv::dsc::osdep::CriticalSectionLock;

qv::dsc::osdep::CriticalSection NotifyManagerBase::s_lock;

namespace {

const char kNotifySignature[] =
    "HRESULT NotifyManagerBase::NotifySysapiEvent(IztSysNotificationHandler *, void *, ztSysNotifyEventType, "
    "LPCWSTR, IztSysEnumStringList *)";

// Holds a Lumwick::CqvCS for a scope.
struct CsHold {
  Lumwick::CqvCS& cs;
  // Locks on construction and unlocks on destruction, so an exception thrown while the lock is
  // held still unlocks it.
  explicit CsHold(Lumwick::CqvCS& c) : cs(c) { cs.Lock(); }
  ~CsHold() { cs.Unlock(); }
};

}  // namespace

NotifyManagerBase::~NotifyManagerBase() {
  for (ClientNotifyRequest& c : clients_) QvSafeRelease(c.handler);
}

bool NotifyManagerBase::AddClient(const RemoteSettings* framework, IztSysNotificationHandler* handler, void* context,
                                  const wchar_t* uri) {
  // Returns true only when this is the first client in the list.
  const bool first = clients_.empty();
  clients_.push_back({framework, handler, context, WideString(uri ? uri : L"")});
  // The list holds its own reference, released by RemoveClient or the destructor.
  handler->AddRef();
  return first;
}

bool NotifyManagerBase::RemoveClient(const RemoteSettings* framework) {
  // Only the first entry for this framework is removed.
  for (auto it = clients_.begin(); it != clients_.end(); ++it)
    if (it->framework == framework) {
      QvSafeRelease(it->handler);
      clients_.erase(it);
      return true;
    }
  return false;
}

HRESULT NotifyManagerBase::IsClientInterestedInExpert(const WideString& expert, const ClientNotifyRequest& client) {
  Lumwick::CqvSystemUrl url;
  CztUriManager::Names experts;
  // A URI that fails to parse returns its error, and NotifyInterestedClients then skips that
  // client.
  HRESULT hr = CztUriManager::ParseURI(client.uri, url, experts, nullptr, false);
  if (FAILED(hr)) return hr;
  // A URI that names no experts takes events from every expert.
  if (experts.empty()) return S_OK;
  for (const WideString& e : experts)
    if (qv::dsc::osdep::StringCaseCompare(e.c_str(), expert.c_str()) == 0) return S_OK;
  return S_FALSE;
}

HRESULT NotifyManagerBase::NotifySysapiEvent(IztSysNotificationHandler* handler, void* context,
                                             ztSysNotifyEventType kind, const wchar_t* expert,
                                             IztSysEnumStringList* uris) {
  // The handler and the URI list are traced as addresses.
  void* h = handler;
  void* u = uris;
  const ztTracerArg in[] = {ztTraceArg("handler", &h), ztTraceArg("userContext", &context),
                            ztTraceArg("reason", &kind), ztTraceArg("expertProgName", &expert),
                            ztTraceArg("itemURIs", &u)};
  return TracedCall(
      kNotifySignature, in, 5, [&] { return handler->NotifySystemEvent(context, kind, uris); },
      [&](HRESULT& hr) {
        const ztTracerArg out[] = {ztTraceArg("hr", &hr)};
        TraceExit(kNotifySignature, out, 1);
      });
}

HRESULT NotifyManagerBase::NotifyInterestedClients(ztSysNotifyEventType kind, IztSysEnumStringList* uris,
                                                   const WideString& expert) {
  // The copies carry extra handler references, so handlers stay valid while they are called
  // outside lock_, even if a client is removed meanwhile.
  std::vector<ClientNotifyRequest> copies;
  try {
    CsHold hold(lock_);
    for (const ClientNotifyRequest& c : clients_) {
      if (!expert.empty() && IsClientInterestedInExpert(expert, c) != S_OK) continue;
      copies.push_back(c);
      c.handler->AddRef();
    }
  } catch (...) {
    // If the copy fails partway, the references taken so far are given back.
    for (ClientNotifyRequest& c : copies) c.handler->Release();
    return E_OUTOFMEMORY;
  }
  HRESULT result = S_FALSE;
  bool called = false;
  for (ClientNotifyRequest& c : copies) {
    // Rewinds the shared URI list so each handler enumerates it from the start.
    if (uris) uris->Reset();
    const HRESULT hr = NotifySysapiEvent(c.handler, c.context, kind, expert.c_str(), uris);
    // Result rule: the first call's result is kept, replaced while it is still S_FALSE, and
    // replaced by any failure. For example, S_OK, E_FAIL, S_OK gives E_FAIL, and S_FALSE, S_OK
    // gives S_OK. With no clients the result stays S_FALSE.
    if (!called || result == S_FALSE || FAILED(hr)) result = hr;
    called = true;
    c.handler->Release();
  }
  return result;
}
