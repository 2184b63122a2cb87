/*
 * Keeps one process-wide notification manager that registers itself with each expert offering
 * IztSysExpertPlugPlay and passes the item names experts report on to clients as item URIs.
 * Manager creates or reuses the singleton, and InitializeIfNeeded adds one entry per newly seen
 * expert, rescanning only when the expert manager's initialization stamp changes. Installing a
 * client adds it under lock_ and then registers with each entry not yet installed under the static
 * s_lock. Removing the last client unregisters from the experts that accepted.
 */
#include "NotifyManagerLocal.h"

#include <new>

#include "qv/foundation/osdep/StringCompare.h"
#include "qv/syscfg/ImportResult.h"
#include "qv/syscfg/UriManager.h"

using qv::dsc::osdep::CriticalSectionLock;

// Holds no reference of its own. Manager gives its one reference to the first caller, and the
// destructor clears the pointer under s_lock so that the next Manager call builds a new object.
NotifyManagerLocal* NotifyManagerLocal::s_singleton = nullptr;

namespace {

// Holds a Lumwick::CqvCS for a scope.
struct CsHold {
  Lumwick::CqvCS& cs;
  explicit CsHold(Lumwick::CqvCS& c) : cs(c) { cs.Lock(); }
  ~CsHold() { cs.Unlock(); }
};

}  // namespace

NotifyManagerLocal::~NotifyManagerLocal() {
  {
    CriticalSectionLock hold(s_lock);
    for (ExpertNotifyEntry& e : entries_) QvSafeRelease(e.plugPlay);
    if (s_singleton == this) s_singleton = nullptr;
  }
  if (experts_) experts_->Release();
}

HRESULT NotifyManagerLocal::Manager(ExpertManager* experts, NotifyManagerBase** out) {
  CriticalSectionLock hold(s_lock);
  if (s_singleton) {
    // Passing another expert manager swaps it and may rescan. The caller then gets a new reference
    // to the shared object.
    s_singleton->InitializeIfNeeded(experts);
    s_singleton->AddRef();
    *out = s_singleton;
    return S_OK;
  }
  CQVComObject<NotifyManagerLocal>* m = nullptr;
  HRESULT hr = CQVComObject<NotifyManagerLocal>::CreateInstance(&m);
  if (FAILED(hr)) return hr;
  m->AddRef();
  // On failure the only reference is released and s_singleton stays null, so a later call tries
  // again.
  if (FAILED(hr = m->InitializeIfNeeded(experts))) {
    m->Release();
    return hr;
  }
  s_singleton = m;
  *out = m;
  return S_OK;
}

HRESULT NotifyManagerLocal::InitializeIfNeeded(ExpertManager* experts) {
  CriticalSectionLock hold(s_lock);
  if (experts != experts_) {
    if (experts) experts->AddRef();
    if (experts_) experts_->Release();
    experts_ = experts;
  }
  if (!experts_) return S_OK;
  const AbsTime stamp = experts_->InitializationStamp();
  if (stampValid_ && stamp == stamp_) return S_OK;
  try {
    for (PluginData* p : ExpertManager::GetAllExperts()) {
      if (!p->expert) continue;
      bool known = false;
      // An entry counts as known when its name matches without regard to case and its status is
      // not ZT_E_EXPERT_NOT_FOUND. Such a stale entry is kept and a second entry is appended.
      for (const ExpertNotifyEntry& e : entries_)
        known = known || (e.status != ZT_E_EXPERT_NOT_FOUND &&
                          qv::dsc::osdep::StringCaseCompare(e.name.c_str(), p->cache.name.c_str()) == 0);
      if (known) continue;
      void* pnp = nullptr;
      // An expert without the interface still gets an entry, with a null plugPlay and E_NOTIMPL.
      // Uninstall skips that status as a failure, and CheckNotificationStatusForURI reports it.
      if (FAILED(p->expert->QueryInterface(IID_IztSysExpertPlugPlay, &pnp))) pnp = nullptr;
      entries_.push_back({p->cache.name, static_cast<IztSysExpertPlugPlay*>(pnp), E_NOTIMPL, false});
    }
  } catch (...) {
    // The stamp is not stored, so the next call rescans. Entries already appended stay.
    return E_OUTOFMEMORY;
  }
  stamp_ = stamp;
  stampValid_ = true;
  return S_OK;
}

HRESULT NotifyManagerLocal::InstallNotificationCallback(const RemoteSettings* framework, const wchar_t* uri,
                                                        IztSysNotificationHandler* handler, void* context) {
  if (!handler) return E_POINTER;
  try {
    CsHold hold(lock_);
    AddClient(framework, handler, context, uri);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  CriticalSectionLock hold(s_lock);
  for (ExpertNotifyEntry& e : entries_) {
    // installed is set before the call, so an entry whose registration threw or was refused is not
    // tried again by later installs.
    if (!e.plugPlay || e.installed) continue;
    e.installed = true;
    try {
      e.status = e.plugPlay->RegisterNotificationCallback(this);
    } catch (...) {
      e.status = E_UNEXPECTED;
    }
  }
  // S_FALSE is a success, so a partly served URI keeps the client. Only a failure removes the
  // client again, while s_lock is still held.
  HRESULT hr = CheckNotificationStatusForURI(uri);
  if (FAILED(hr)) UninstallNotificationCallbackImpl(framework);
  return hr;
}

HRESULT NotifyManagerLocal::CheckNotificationStatusForURI(const wchar_t* uri) {
  Lumwick::CqvSystemUrl url;
  CztUriManager::Names names;
  HRESULT hr = CztUriManager::ParseURI(WideString(uri ? uri : L""), url, names, nullptr, false);
  if (FAILED(hr)) return hr;
  HRESULT result = E_NOTIMPL;
  // Without expert names the result is S_OK if any entry registered, else the first status other
  // than E_NOTIMPL, else E_NOTIMPL (also when there are no entries).
  if (names.empty()) {
    for (const ExpertNotifyEntry& e : entries_) {
      if (e.status == S_OK) result = S_OK;
      else if (result == E_NOTIMPL) result = e.status;
    }
    return result;
  }
  unsigned successes = 0;
  for (const WideString& n : names) {
    const ExpertNotifyEntry* entry = nullptr;
    for (const ExpertNotifyEntry& e : entries_)
      if (!entry && qv::dsc::osdep::StringCaseCompare(e.name.c_str(), n.c_str()) == 0) entry = &e;
    if (!entry) {
      if (result == E_NOTIMPL) result = ZT_E_EXPERT_NOT_FOUND;
    } else if (entry->status != S_OK) {
      if (result == E_NOTIMPL) result = entry->status;
    } else {
      ++successes;
    }
  }
  // Example: names a and b, with a registered and b unknown, give one success of two, so S_FALSE.
  // With no success, the first failure found is kept.
  if (successes) result = successes == names.size() ? S_OK : S_FALSE;
  return result;
}

HRESULT NotifyManagerLocal::UninstallNotificationCallback(const RemoteSettings* framework) {
  CriticalSectionLock hold(s_lock);
  return UninstallNotificationCallbackImpl(framework);
}

HRESULT NotifyManagerLocal::UninstallNotificationCallbackImpl(const RemoteSettings* framework) {
  std::vector<IztSysExpertPlugPlay*> drop;
  {
    CsHold hold(lock_);
    if (!RemoveClient(framework)) return E_FAIL;
    // Other clients remain, so the experts keep this callback.
    if (!clients_.empty()) return S_OK;
    for (ExpertNotifyEntry& e : entries_) {
      // E_NOTIMPL is a failure too, so entries that never registered are skipped along with
      // refused ones.
      if (FAILED(e.status)) continue;  // refused: not tried again
      if (e.plugPlay && e.installed) {
        e.plugPlay->AddRef();
        drop.push_back(e.plugPlay);
      }
      e.status = E_NOTIMPL;
      e.installed = false;
    }
  }
  for (IztSysExpertPlugPlay* p : drop) {
    try {
      p->RegisterNotificationCallback(nullptr);
    } catch (...) {
    }
    p->Release();
  }
  return S_OK;
}

HRESULT NotifyManagerLocal::NotifyEvent(IztSysExpert* sender, ztSysNotifyEventType kind,
                                        IztSysEnumStringList* items) {
  if (!sender || !items) return E_POINTER;
  try {
    CqvBStr name;
    HRESULT hr = sender->GetProgrammaticName(&name);
    if (FAILED(hr)) return hr;
    const WideString expert = name.ToDSCString();
    auto* uris = new WideStringList;
    wchar_t* item = nullptr;
    while (items->Next(1, &item, nullptr) == S_OK) {
      CqvBStr owned(item, true);
      WideString uri;
      // Each name becomes an item URI under the sender's programmatic name with a default system
      // URL. One failure abandons the whole event.
      hr = CztUriManager::CreateItemURI(Lumwick::CqvSystemUrl(), expert, owned.ToDSCString(), uri);
      if (FAILED(hr)) {
        delete uris;
        return hr;
      }
      uris->push_back(uri);
    }
    if (uris->empty()) {
      delete uris;
      return ZT_E_BAD_URI;
    }
    IztSysEnumStringList* e = nullptr;
    if (FAILED(hr = CreateStringListEnumerator(uris, &e))) return hr;
    hr = NotifyInterestedClients(kind, e, expert);
    e->Release();
    return hr;
  } catch (HRESULT hr) {
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
