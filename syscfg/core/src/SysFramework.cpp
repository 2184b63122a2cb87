/*
 * Presents the framework's public calls and routes each one to the provider for the system that a
 * URI names. A call parses its target or item URI into a SysUrl, expert names and item names. It
 * then maps the url through the process-wide alias table, picks the provider that Initialize
 * created for that system type, and forwards the call. Failures inside arrive as thrown HRESULTs,
 * which QvCatchAll turns back into return values. Initialize must run first; until then every
 * routed call fails with E_NOTIMPL. The state kept per framework is the provider array, the
 * default experts, the settings handed to providers, one notification registration and a cache of
 * parsed URIs keyed by property bag.
 */
#include "qv/syscfg/core/SysFramework.h"

#include <new>

#include "qv/foundation/osdep/StringCompare.h"
#include "qv/syscfg/ExpertInfo.h"
#include "qv/syscfg/Serialize.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/UriManager.h"
#include "qv/syscfg/XmlResponse.h"
#include "qv/syscfg/core/ExpertManager.h"

using ProviderCalls::Check;
using ProviderCalls::Ref;
using qv::dsc::osdep::CriticalSection;
using qv::dsc::osdep::CriticalSectionLock;

namespace {

// Null becomes an empty string, so a caller's null pointer is never read.
WideString text(const wchar_t* t) { return WideString(t ? t : L""); }

void parseTarget(const wchar_t* t, SysUrl& url, Names& experts) {
  // Parses the target form, which asks for no item names. Check turns a failed parse into a thrown
  // HRESULT, and the QvCatchAll around every caller catches it.
  Check(CztUriManager::ParseURI(text(t), url, experts, nullptr, false));
}
// Parses the item form: the same parse, which also fills the item names.
void parseItem(const wchar_t* t, SysUrl& url, Names& experts, Names& items) {
  Check(CztUriManager::ParseURI(text(t), url, experts, &items, false));
}

// A new system string, or E_OUTOFMEMORY.
HRESULT copyOut(const WideString& s, wchar_t** out) {
  *out = QvSysAllocString(s.c_str());
  // On failure *out is null, so the caller has nothing to free.
  return *out ? S_OK : E_OUTOFMEMORY;
}

// A bag without an item URI fails with the bag's own HRESULT and leaves uri unchanged.
HRESULT readItemURI(IztSysPropertyBag* bag, WideString& uri) {
  CqvBStr s;
  HRESULT hr = bag->GetStringProperty(ztSysAttrTag_ItemURI, &s);
  if (FAILED(hr)) return hr;
  uri = s.ToDSCString();
  return S_OK;
}

void clearChanged(IztSysPropertyBag* bag) {
  void* b2 = nullptr;
  // Only bags that also answer IID_IztSysPropertyBag2 can drop their changed tags, and other bags
  // are left as they are. The reference QueryInterface added is released straight after.
  if (SUCCEEDED(bag->QueryInterface(IID_IztSysPropertyBag2, &b2)) && b2) {
    static_cast<IztSysPropertyBag2*>(b2)->ClearChangedTags();
    static_cast<IztSysPropertyBag2*>(b2)->Release();
  }
}

}  // namespace

// ------------------------------------------------------------ target aliases

namespace {

// Maps alias text to a remote target. There is one table for the whole process, not one per
// framework, so a mapping cached through one framework object applies to all of them.
struct AliasTable {
  CriticalSection lock;
  std::map<WideString, SysUrl> aliases;
};

// Made on first use and never destroyed: framework objects may outlive
// static destruction.
AliasTable& aliasTable() {
  static AliasTable* t = new AliasTable;
  return *t;
}

bool badAlias(const WideString& a) {
  // An alias is refused when it is empty or holds '/' or ','. For example, "lab1" passes, while
  // "lab/1" and "a,b" give E_INVALIDARG.
  return a.empty() || a.find(L'/', 0) != WideString::npos || a.find(L',', 0) != WideString::npos;
}

}  // namespace

HRESULT TargetAliases::Add(const WideString& alias, const SysUrl& target) {
  if (badAlias(alias)) return E_INVALIDARG;
  // Only remote targets whose host part is a valid hostname or IP address can be aliased; a target
  // of any other system type gives ZT_E_BAD_URI.
  if (target.GetSystemType() != Lumwick::kSystemRemote ||
      !SysUrl::IsValidHostnameOrIP(target.StripSystemPrefix(false)))
    return ZT_E_BAD_URI;
  AliasTable& t = aliasTable();
  CriticalSectionLock hold(t.lock);
  // Adding an alias that already exists replaces its target.
  t.aliases[alias] = target;
  return S_OK;
}

HRESULT TargetAliases::Remove(const WideString& alias) {
  if (badAlias(alias)) return E_INVALIDARG;
  AliasTable& t = aliasTable();
  CriticalSectionLock hold(t.lock);
  // S_FALSE tells the caller the alias was not there.
  return t.aliases.erase(alias) ? S_OK : S_FALSE;
}

SysUrl TargetAliases::Map(const SysUrl& url) {
  AliasTable& t = aliasTable();
  CriticalSectionLock hold(t.lock);
  WideString host = url.StripSystemPrefix(false);
  // A leading "//" is dropped before lookup, so a url whose host part reads "//lab1" is looked up
  // as "lab1".
  if (host.length() >= 2 && host[0] == L'/' && host[1] == L'/') host = host.substr(2);
  auto it = t.aliases.find(host);
  // Unknown hosts pass through unchanged. A found target is returned without being mapped again,
  // so aliases never chain.
  return it == t.aliases.end() ? url : it->second;
}

// ------------------------------------------------------------ the framework

SysFramework::~SysFramework() {
  if (notify_) {
    // The callback is uninstalled while settings_ still exists, and only then is the
    // registration's reference dropped.
    notify_->UninstallNotificationCallback(&settings_);
    QvSafeRelease(notify_);
  }
  // Each cached entry holds the one reference that BeginCachingPropertyBagUriData gave the cache.
  for (auto& [bag, data] : cache_) data->Release();
  cache_.clear();
  // Saved files, then remote systems, then the local computer.
  for (auto p = providers_.rbegin(); p != providers_.rend(); ++p) p->reset();
}

void SysFramework::Initialize(int local, int remote, ztSysFilterMode mode, const wchar_t* experts) {
  // Filter modes 1 to 3 are accepted. Anything else is thrown rather than returned, so the caller
  // must catch ZT_E_BAD_MODE.
  if (mode < 1 || mode > 3) throw ZT_E_BAD_MODE;
  // The experts text splits on commas; for example, "a,b" gives the two names "a" and "b".
  Names tokens = qv::dsc::Tokenizer<WideString>(text(experts), WideString(L","), false).getAllTokens();
  const ProviderContext context{static_cast<IztSysFramework9*>(this), mode, tokens, settings_};
  for (int t = Lumwick::kSystemLocal; t < Lumwick::kSystemInvalid; ++t) {
    const auto type = static_cast<Lumwick::SystemType>(t);
    // The local and remote flags only switch off their own types; every other type in range is
    // always offered to the registry.
    if ((type == Lumwick::kSystemLocal && !local) || (type == Lumwick::kSystemRemote && !remote)) continue;
    auto p = ProviderRegistry::Create(type, context);
    // A type without a registered factory leaves its slot empty, and calls routed to it later fail
    // with E_NOTIMPL.
    if (p) providers_[t] = std::move(p);
  }
  // With mode 3 and named experts, the defaults become the name of each loaded expert that did not
  // fail and that IsExpertOfInterest accepts for those tokens. In every other case the tokens
  // themselves are the defaults.
  if (mode == 3 && !tokens.empty()) {
    Names all;
    for (PluginData* p : ExpertManager::GetAllExperts())
      if (!p->failed && ExpertManager::IsExpertOfInterest(mode, tokens, p->cache.name)) all.push_back(p->cache.name);
    defaultExperts_ = all;
  } else {
    defaultExperts_ = tokens;
  }
}

IztSysFrameworkImplBase& SysFramework::GetFrameworkImpl(SysUrl& url) {
  // The mapped url is written back through the reference, so the provider sees the alias target
  // rather than the alias.
  url = TargetAliases::Map(url);
  const Lumwick::SystemType type = url.GetSystemType();
  // An out-of-range type throws ZT_E_BAD_URI, and a type with no provider throws E_NOTIMPL; both
  // reach the caller through QvCatchAll.
  if (type < Lumwick::kSystemLocal || type >= Lumwick::kSystemInvalid) throw ZT_E_BAD_URI;
  IztSysFrameworkImplBase* p = Provider(type);
  if (!p) throw E_NOTIMPL;
  return *p;
}

IztSysFrameworkImplBase* SysFramework::Provider(Lumwick::SystemType type) const {
  // Returns null for a type out of range or one that Initialize created no provider for. Unlike
  // GetFrameworkImpl, it neither maps aliases nor throws.
  return type >= Lumwick::kSystemLocal && type < Lumwick::kSystemInvalid ? providers_[type].get() : nullptr;
}

CQVComObject<PropertyBagCollection>* SysFramework::NewCollection() {
  CQVComObject<PropertyBagCollection>* c = nullptr;
  // The new collection is tied to this framework, and Check throws if creation fails.
  Check(PropertyBagCollection::Create(static_cast<IztSysFramework9*>(this), &c));
  return c;
}

HRESULT SysFramework::SearchForItemsAndProperties(const wchar_t* target, IztSysEnumPropertyBag** results) {
  // The unfiltered search is the filtered one with MatchAll and no filter bag.
  return SearchForItemsAndPropertiesFiltered(target, ztSysFilterMode_MatchAll, nullptr, results);
}

template <class F>
HRESULT SysFramework::RouteTarget(const wchar_t* target, bool defaulted, F f) {
  return QvCatchAll([&] {
    SysUrl url;
    Names experts;
    parseTarget(target, url, experts);
    // When defaulted is set, the experts from Initialize are used only if the URI named none;
    // experts named in the URI always win.
    if (defaulted && experts.empty()) experts = defaultExperts_;
    return f(GetFrameworkImpl(url), url, experts);
  });
}

// Item calls never fill in default experts.
template <class F>
HRESULT SysFramework::RouteItem(const wchar_t* itemURI, F f) {
  return QvCatchAll([&] {
    SysUrl url;
    Names experts, items;
    parseItem(itemURI, url, experts, items);
    return f(GetFrameworkImpl(url), url, experts, items);
  });
}

// The search-like operations: a collection owned by this framework, filled
// by the provider; handed out only for a result of 0.
template <class F>
HRESULT SysFramework::FillCollection(const wchar_t* target, IztSysEnumPropertyBag** out, bool clearChanges, F fill) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return QvCatchAll([&] {
    SysUrl url;
    Names experts;
    parseTarget(target, url, experts);
    // Here the experts always default when the URI named none.
    if (experts.empty()) experts = defaultExperts_;
    // The Ref owns the collection's reference until it is handed out, so a result other than S_OK,
    // or a thrown error, releases it.
    Ref<IztSysPropertyBagCollection4> c(NewCollection());
    auto* coll = static_cast<CQVComObject<PropertyBagCollection>*>(c.get());
    const HRESULT hr = fill(GetFrameworkImpl(url), url, experts, coll);
    // S_FALSE and any other success code besides S_OK also return here, with *out left null.
    if (hr != S_OK) return hr;
    // Search results start with no changed tags, so a later PersistPropertyChanges sees only the
    // caller's edits. Exported bags keep their changed tags.
    if (clearChanges)
      for (IztSysPropertyBag* b : static_cast<BagList&>(*coll)) clearChanged(b);
    // Rewinds the enumerator so the caller's enumeration starts at the first bag.
    coll->Reset();
    *out = coll;
    // release hands the reference to *out instead of dropping it.
    c.release();
    return S_OK;
  });
}

HRESULT SysFramework::SearchForItemsAndPropertiesFiltered(const wchar_t* target, ztSysFilterMode mode,
                                                          IztSysPropertyBag* filter, IztSysEnumPropertyBag** results) {
  return FillCollection(target, results, true,
                        [&](IztSysFrameworkImplBase& p, SysUrl& url, const Names& experts, PropertyBagCollection* c) {
                          return p.SearchForItemsAndProperties(url, experts, mode, filter, c);
                        });
}

HRESULT SysFramework::ExportConfiguration(const wchar_t* target, IztSysEnumPropertyBag** bags) {
  return FillCollection(target, bags, false,
                        [&](IztSysFrameworkImplBase& p, SysUrl& url, const Names& experts, PropertyBagCollection* c) {
                          return p.ExportConfiguration(url, experts, c);
                        });
}

HRESULT SysFramework::EnumSystemExperts(const wchar_t* target, IztSysEnumExpertInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The list is on the heap because on success it goes to the enumerator's Create and is not
  // deleted here.
  auto* list = new (std::nothrow) std::list<IztSysExpertInfo*>;
  if (!list) return E_OUTOFMEMORY;
  const HRESULT hr = RouteTarget(target, true, [&](IztSysFrameworkImplBase& p, SysUrl& url, Names& experts) {
    return p.EnumSystemExperts(url, experts, *list);
  });
  if (FAILED(hr)) {
    // What a failing provider left in the list is released, not leaked.
    for (IztSysExpertInfo*& e : *list) QvSafeRelease(e);
    delete list;
    return hr;
  }
  return CztSysEnumExpertInfoSTL::Create(list, out);
}

HRESULT SysFramework::SearchForItemNames(const wchar_t* target, IztSysEnumStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Ownership works as in EnumSystemExperts. The entries are strings, so only the list itself is
  // deleted on failure.
  auto* list = new (std::nothrow) WideStringList;
  if (!list) return E_OUTOFMEMORY;
  const HRESULT hr = RouteTarget(target, true, [&](IztSysFrameworkImplBase& p, SysUrl& url, Names& experts) {
    return p.SearchForItemNames(url, experts, *list);
  });
  if (FAILED(hr)) {
    delete list;
    return hr;
  }
  return CreateStringListEnumerator(list, out);
}

HRESULT SysFramework::GetPropertiesOfItem(const wchar_t* itemURI, IztSysPropertyBag** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return QvCatchAll([&] {
    SysUrl url;
    Names experts, items;
    parseItem(itemURI, url, experts, items);
    HRESULT hr = GetFrameworkImpl(url).GetPropertiesOfItem(url, experts, items, out);
    if (FAILED(hr)) return hr;
    // A provider that succeeds without returning a bag gives ZT_E_NOT_FOUND.
    if (!*out) return ZT_E_NOT_FOUND;
    // The bag goes through CreateItemURI with the routed url before its changed tags are cleared,
    // so the caller starts with a bag that reports no edits.
    if (FAILED(hr = CztUriManager::CreateItemURI(url, *out))) return hr;
    clearChanged(*out);
    return S_OK;
  });
}

HRESULT SysFramework::RegisterNotificationCallback(const wchar_t* target, IztSysNotificationHandler* handler,
                                                   void* context) {
  return QvCatchAll([&] {
    // The lock serialises registration and removal, and one framework holds at most one
    // registration in notify_.
    CriticalSectionLock hold(registrationLock_);
    // A new handler is refused with this code while another one is installed.
    if (notify_ && handler) return (HRESULT)0x80040379u;
    // Removing when nothing is registered succeeds without parsing the target.
    if (!handler && !notify_) return S_OK;
    SysUrl url;
    Names experts;
    parseTarget(target, url, experts);
    // A null handler removes the registration. The target has already been parsed by this point,
    // so a malformed target makes removal fail too.
    if (!handler) {
      const HRESULT hr = notify_->UninstallNotificationCallback(&settings_);
      QvSafeRelease(notify_);
      return hr;
    }
    HRESULT hr;
    // If the provider or the install throws, notify_ is released before the error is rethrown to
    // QvCatchAll, so no half-made registration is left.
    try {
      hr = GetFrameworkImpl(url).RegisterNotificationCallback(url, &notify_);
      if (SUCCEEDED(hr)) hr = notify_->InstallNotificationCallback(&settings_, text(target).c_str(), handler, context);
    } catch (...) {
      QvSafeRelease(notify_);
      throw;
    }
    // A failed install also drops the registration the provider made.
    if (FAILED(hr)) QvSafeRelease(notify_);
    return hr;
  });
}

HRESULT SysFramework::PopulateOrRefreshProperties(IztSysPropertyBag* bag, unsigned count, const unsigned* tags,
                                                  int allowAsync) {
  if (!bag || !tags) return E_POINTER;
  if (!count) return E_FAIL;
  for (unsigned k = 0; k < count; ++k) {
    // The index bits are masked off, so every indexed form of these tags is refused, such as
    // DriverExpertName0 plus any index.
    const unsigned base = tags[k] & ~kIndexMask;
    if (base == ztSysAttrTag_ItemURI || base == ztSysAttrTag_NumberOfDrivers ||
        base == ztSysAttrTag_DriverExpertName0)
      return E_FAIL;
  }
  // Asynchronous refresh is allowed only while a notification registration exists; otherwise the
  // flag is forced to 0.
  const int flag = notify_ ? allowAsync : 0;
  return QvCatchAll([&] {
    CachedItemUriData* data = nullptr;
    {
      CriticalSectionLock hold(cacheLock_);
      auto it = cache_.find(bag);
      // Taking the AddRef under the lock keeps the entry alive even if
      // EndCachingPropertyBagUriData removes it while the provider runs. Drop releases it on every
      // exit.
      if (it != cache_.end()) (data = it->second)->AddRef();
    }
    if (data) {
      struct Drop {
        CachedItemUriData* d;
        ~Drop() { d->Release(); }
      } drop{data};
      // The url is copied because GetFrameworkImpl rewrites its argument, and the cached url must
      // stay as parsed.
      SysUrl url = data->url;
      return GetFrameworkImpl(url).PopulateOrRefreshProperties(data, bag, count, tags, flag);
    }
    // Without a cache entry, the bag's item URI is read and parsed on every call.
    WideString uri;
    HRESULT hr = readItemURI(bag, uri);
    if (FAILED(hr)) return hr;
    SysUrl url;
    Names experts, items;
    parseItem(uri.c_str(), url, experts, items);
    return GetFrameworkImpl(url).PopulateOrRefreshProperties(url, experts, items, bag, count, tags, flag);
  });
}

// Caches the parsed item URI of a bag, so PopulateOrRefreshProperties can skip reading and parsing
// it each time.
HRESULT SysFramework::BeginCachingPropertyBagUriData(IztSysPropertyBag* bag) {
  if (!bag) return E_POINTER;
  return QvCatchAll([&] {
    WideString uri;
    HRESULT hr = readItemURI(bag, uri);
    if (FAILED(hr)) return hr;
    auto* data = new CachedItemUriData;
    struct Drop {
      CachedItemUriData* d;
      ~Drop() {
        if (d) d->Release();
      }
    } drop{data};
    if (FAILED(hr = CztUriManager::ParseURI(uri, data->url, data->experts, &data->items, false))) return hr;
    // Only local item URIs are cached; any other system gives E_INVALIDARG.
    if (data->url.GetSystemType() != Lumwick::kSystemLocal) return E_INVALIDARG;
    CriticalSectionLock hold(cacheLock_);
    // A bag that is already cached keeps its first entry. Drop releases the new one, and the call
    // returns S_FALSE.
    if (cache_.count(bag)) return S_FALSE;
    cache_[bag] = data;
    // Clearing Drop leaves the reference owned by the cache.
    drop.d = nullptr;
    return S_OK;
  });
}

HRESULT SysFramework::EndCachingPropertyBagUriData(IztSysPropertyBag* bag) {
  if (!bag) return E_POINTER;
  CachedItemUriData* data = nullptr;
  {
    CriticalSectionLock hold(cacheLock_);
    auto it = cache_.find(bag);
    if (it == cache_.end()) return S_FALSE;
    data = it->second;
    cache_.erase(it);
  }
  // The entry is released after the lock is let go. A PopulateOrRefreshProperties call that holds
  // its own AddRef keeps the data alive until it finishes.
  data->Release();
  return S_OK;
}

HRESULT SysFramework::CreateFilterBag(IztSysPropertyBag** bag) {
  if (!bag) return E_POINTER;
  *bag = nullptr;
  return QvCatchAll([&] {
    CQVComObject<CztDynamicPropertyBag>* b = nullptr;
    Check(CQVComObject<CztDynamicPropertyBag>::CreateInstance(&b));
    // This extra reference is the one handed to the caller.
    b->AddRef();
    *bag = b;
    return S_OK;
  });
}

HRESULT SysFramework::SetRemoteTimeout(const wchar_t* target, unsigned ms) {
  // The timeout is clamped before the target is checked; for example, 5 becomes 11.
  if (ms <= 11) ms = 11;
  if (ms > 4294966296u) ms = 4294966296u;
  return QvCatchAll([&] {
    SysUrl url;
    Names experts;
    parseTarget(target, url, experts);
    // The target only decides whether the call is valid: it must be a remote URI without experts.
    // The timeout is stored in settings_, not per host.
    if (!experts.empty() || url.GetSystemType() != Lumwick::kSystemRemote) return ZT_E_BAD_URI;
    settings_.SetRemoteTimeout(ms);
    return S_OK;
  });
}

HRESULT SysFramework::SetPreferredLocale(ztSysLocale locale) {
  return QvCatchAll([&] {
    SysUrl url;
    // No URI is given, so a default-constructed url is routed, and it goes through the alias table
    // like any other.
    return GetFrameworkImpl(url).SetPreferredLocale(locale);
  });
}

HRESULT SysFramework::RenameAlias(const wchar_t* itemURI, const wchar_t* newName, ztSysRenameValidationMode mode,
                                  int* conflictExisted, wchar_t** conflictItemURI, wchar_t** newItemURI) {
  if (!newName || !newItemURI) return E_POINTER;
  *newItemURI = nullptr;
  return QvCatchAll([&] {
    SysUrl url;
    Names experts, items;
    parseItem(itemURI, url, experts, items);
    WideString a, b;
    int f = 0;
    // The provider fills a with the new item URI, f with the conflict flag and b with the
    // conflicting item URI.
    HRESULT hr = GetFrameworkImpl(url).RenameAlias(url, experts, items, newName, mode, a, &f, b);
    if (FAILED(hr)) return hr;
    // A failed copy turns the result into E_OUTOFMEMORY, but the remaining outputs are still
    // written.
    if (FAILED(copyOut(a, newItemURI))) hr = E_OUTOFMEMORY;
    if (conflictExisted) *conflictExisted = f;
    if (conflictItemURI && FAILED(copyOut(b, conflictItemURI))) hr = E_OUTOFMEMORY;
    return hr;
  });
}

HRESULT SysFramework::PersistPropertyChanges(IztSysPropertyBag* bag, int validateOnly, int* requiresRestart,
                                             wchar_t** detail) {
  // The first form is the second one with secondFlag set to 0.
  return PersistPropertyChanges2(bag, validateOnly, 0, requiresRestart, detail);
}

HRESULT SysFramework::PersistPropertyChanges2(IztSysPropertyBag* bag, int validateOnly, int secondFlag,
                                              int* requiresRestart, wchar_t** detail) {
  if (!bag || !requiresRestart) return E_POINTER;
  *requiresRestart = 0;
  return QvCatchAll([&] {
    WideString uri;
    HRESULT hr = readItemURI(bag, uri);
    if (FAILED(hr)) return hr;
    void* p = nullptr;
    if (FAILED(bag->QueryInterface(IID_IztSysPropertyBag2, &p)) || !p) return E_FAIL;
    Ref<IztSysPropertyBag2> bag2(static_cast<IztSysPropertyBag2*>(p));
    IztSysEnumPropertyTag* changed = nullptr;
    hr = bag2->EnumChangedTags(&changed);
    QvSafeRelease(changed);
    if (FAILED(hr)) return hr;
    // S_FALSE from EnumChangedTags means there are no changed tags, so nothing is sent to the
    // provider. Only the HRESULT is used, and the enumerator is released at once.
    if (hr == S_FALSE) return S_FALSE;
    SysUrl url;
    Names experts, items;
    parseItem(uri.c_str(), url, experts, items);
    hr = GetFrameworkImpl(url).PersistPropertyChanges(url, experts, items, bag2.get(), validateOnly, secondFlag,
                                                      requiresRestart, detail);
    if (FAILED(hr)) return hr;
    // After a real write the changed tags are cleared. Validation keeps them, so the same bag can
    // still be persisted afterwards.
    if (!validateOnly && bag2->ClearChangedTags() != S_OK) return E_FAIL;
    return hr;
  });
}

HRESULT SysFramework::Login(const wchar_t* target, const wchar_t* user, const wchar_t* password) {
  return QvCatchAll([&] {
    SysUrl url;
    Names experts;
    parseTarget(target, url, experts);
    // A login target names a system only, with no experts.
    if (!experts.empty()) return ZT_E_BAD_URI;
    return GetFrameworkImpl(url).Login(url, user, password);
  });
}

HRESULT SysFramework::SerializePropertyBag(IztSysPropertyBag* bag, ztSysBagSerializationType type, wchar_t** out) {
  if (!bag || !out) return E_POINTER;
  *out = nullptr;
  return QvCatchAll([&] {
    WideString s;
    CztSerializeHelper h(s);
    // Type 0 writes form content, type 1 writes XML, and any other type gives ZT_E_BAD_MODE.
    if (type == 0) h.AddPropertyBagFormContent(bag, 0, 0, false, false);
    else if (type == 1) h.AddPropertyBagXML(bag, 0, nullptr, false);
    else return ZT_E_BAD_MODE;
    return copyOut(s, out);
  });
}

HRESULT SysFramework::AbortRemoteCalls(const wchar_t* target, int allTargets) {
  return QvCatchAll([&] {
    SysUrl url;
    Names experts;
    parseTarget(target, url, experts);
    // The target is checked but not alias-mapped. A local target is allowed only together with
    // allTargets.
    if (!experts.empty() || (url.GetSystemType() == Lumwick::kSystemLocal && !allTargets)) return ZT_E_BAD_URI;
    if (!allTargets) {
      IztSysFrameworkImplBase* p = Provider(url.GetSystemType());
      return p ? p->AbortCalls(&url) : S_FALSE;
    }
    // Every created provider is asked with a null url. The result stays S_FALSE unless a provider
    // answers otherwise, and the last such answer wins; for example, S_OK then S_FALSE gives S_OK.
    HRESULT result = S_FALSE;
    for (auto& p : providers_)
      if (p) {
        const HRESULT hr = p->AbortCalls(nullptr);
        if (hr != S_FALSE) result = hr;
      }
    return result;
  });
}

HRESULT SysFramework::RestartComplete(const wchar_t* target) {
  return QvCatchAll([&] {
    SysUrl url;
    Names experts;
    parseTarget(target, url, experts);
    // A local target or one that names experts is refused, and a type with no provider reports
    // S_OK.
    if (!experts.empty() || url.GetSystemType() == Lumwick::kSystemLocal) return ZT_E_BAD_URI;
    IztSysFrameworkImplBase* p = Provider(url.GetSystemType());
    return p ? p->RestartComplete(url) : S_OK;
  });
}

HRESULT SysFramework::SerializeExpertInfoXml(IztSysExpertInfo* info, wchar_t** xml) {
  if (!info || !xml) return E_POINTER;
  *xml = nullptr;
  return QvCatchAll([&] {
    WideString s;
    {
      // The writer's scope closes before s is copied, so the copy happens only after the writer is
      // finished with it.
      CztXmlElementWriter w(&s, nullptr);
      CztSerializeHelper::AddExpertInfoXML(w, info);
    }
    return copyOut(s, xml);
  });
}

namespace {

// Only a whole, well-formed document gives an object: a cut or broken one
// (invalid UTF-8 among them) would give whatever was read before the fault.
template <class F>
HRESULT parseResult(const wchar_t* xml, const wchar_t* version, F take) {
  XmlResponseParser parser{WideString(version)};
  // The wide text is converted to UTF-8 before the byte parser sees it.
  const qv::dsc::Utf8String utf8(WideString(xml).c_str());
  parser.ParseXmlResponse(reinterpret_cast<const char*>(utf8.c_str()), utf8.length());
  if (!parser.Complete()) return E_FAIL;
  // When take returns false, for example for a document without the expected object, the result is
  // also E_FAIL.
  return take(parser.Data()) ? S_OK : E_FAIL;
}

// Where the document describes experts, every expert the bag names is one
// of them.
bool namesDescribedExperts(IztSysPropertyBag* bag, const std::list<IztSysExpertInfo*>& experts) {
  if (experts.empty()) return true;
  int n = 0;
  // A bag without a driver count counts as naming no experts, so it passes.
  if (FAILED(bag->GetIntegerProperty(ztSysAttrTag_NumberOfDrivers, &n))) n = 0;
  for (int i = 0; i < n; ++i) {
    CqvBStr name;
    // Driver names sit at consecutive tags starting at DriverExpertName0, so driver i is read at
    // that tag plus i. A missing name fails the check.
    if (FAILED(bag->GetStringProperty(ztSysAttrTag_DriverExpertName0 + static_cast<unsigned>(i), &name))) return false;
    bool described = false;
    for (IztSysExpertInfo* e : experts) {
      CqvBStr other;
      // A name matches only when exactCompare finds it equal to an expert's programmatic name.
      if (e && SUCCEEDED(e->GetProgrammaticName(&other)) && name.ToDSCString().exactCompare(other.ToDSCString()) == 0)
        described = true;
    }
    if (!described) return false;
  }
  return true;
}

}  // namespace

HRESULT SysFramework::DeserializeExpertInfoFromXml(const wchar_t* xml, IztSysExpertInfo** info) {
  if (!info || !xml) return E_POINTER;
  *info = nullptr;
  return QvCatchAll([&] {
    return parseResult(xml, L"00010000", [&](XmlResponseParser::ParsedData& d) {
      // A current expert is preferred. Otherwise the list must hold exactly one expert; zero or
      // several give E_FAIL.
      if (d.currentExpert) {
        *info = d.currentExpert;
        // Nulling the parser's pointer, or clearing its list, stops the parsed data from still
        // holding the object that is handed out.
        d.currentExpert = nullptr;
      } else if (d.experts.size() == 1) {
        *info = d.experts.front();
        d.experts.clear();
      }
      return *info != nullptr;
    });
  });
}

HRESULT SysFramework::DeserializePropertyBagFromXml(const wchar_t* xml, IztSysPropertyBag** bag) {
  if (!bag || !xml) return E_POINTER;
  *bag = nullptr;
  return QvCatchAll([&] {
    return parseResult(xml, L"00010001", [&](XmlResponseParser::ParsedData& d) {
      // The bag is handed out only when namesDescribedExperts accepts it against the experts that
      // the same document described.
      if (!d.currentBag || !namesDescribedExperts(d.currentBag, d.experts)) return false;
      *bag = d.currentBag;
      d.currentBag = nullptr;
      return true;
    });
  });
}

HRESULT SysFramework::BeginFirmwareChange(const wchar_t* itemURI, int stopTasks, unsigned imageLength,
                                          wchar_t** requestToken) {
  // The short form begins operation 0 with no extension, header or accepting item URI.
  return BeginFirmwareChange2(itemURI, stopTasks, 0, nullptr, imageLength, nullptr, nullptr, requestToken);
}

HRESULT SysFramework::BeginFirmwareChange2(const wchar_t* itemURI, int stopTasks, ztSysFirmwareOperation operation,
                                           const wchar_t* extension, unsigned totalLength, IztSysBinaryImage* header,
                                           wchar_t** acceptingItemURI, wchar_t** requestToken) {
  // Operation 1 needs a header image, and this is checked before the URI is parsed.
  if (operation == 1 && !header) return E_INVALIDARG;
  return RouteItem(itemURI, [&](IztSysFrameworkImplBase& p, SysUrl& url, Names& experts, Names& items) {
    return p.BeginFirmwareChange(url, experts, items, stopTasks, operation, extension,
                                                     totalLength, header, acceptingItemURI, requestToken);
  });
}

HRESULT SysFramework::UpdateFirmwareImageAsync(const wchar_t* itemURI, const wchar_t* token, int alwaysOverwrite,
                                               const wchar_t* imageName, IztSysBinaryImage* image) {
  return RouteItem(itemURI, [&](IztSysFrameworkImplBase& p, SysUrl& url, Names& experts, Names& items) {
    return p.UpdateFirmwareImageAsync(url, experts, items, token, alwaysOverwrite, imageName,
                                                          image);
  });
}

HRESULT SysFramework::UpdateFirmwareVersionAsync(const wchar_t* itemURI, const wchar_t* token, int alwaysOverwrite,
                                                 const wchar_t* version) {
  return RouteItem(itemURI, [&](IztSysFrameworkImplBase& p, SysUrl& url, Names& experts, Names& items) {
    return p.UpdateFirmwareVersionAsync(url, experts, items, token, alwaysOverwrite, version);
  });
}

HRESULT SysFramework::EraseFirmwareAsync(const wchar_t* itemURI, const wchar_t* token) {
  return RouteItem(itemURI, [&](IztSysFrameworkImplBase& p, SysUrl& url, Names& experts, Names& items) {
    return p.EraseFirmwareAsync(url, experts, items, token);
  });
}

HRESULT SysFramework::CheckFirmwareStatus(const wchar_t* itemURI, ztSysFirmwareUpdateStatus* state, int* percent,
                                          wchar_t** detail) {
  // state must be given, while percent and detail go to the provider as passed.
  if (!state) return E_POINTER;
  return RouteItem(itemURI, [&](IztSysFrameworkImplBase& p, SysUrl& url, Names& experts, Names& items) {
    return p.CheckFirmwareStatus(url, experts, items, state, percent, detail);
  });
}

HRESULT SysFramework::AllowRemoteRpcCalls(int allow) {
  // The setting is stored in settings_ only, and no provider is called.
  settings_.AllowRemoteRpcCalls(allow);
  return S_OK;
}

HRESULT SysFramework::CacheTargetURIMapping(const wchar_t* alias, const wchar_t* target) {
  // A null alias becomes empty and is therefore refused with E_INVALIDARG.
  return QvCatchAll([&] { return TargetAliases::Add(text(alias), SysUrl(text(target))); });
}

HRESULT SysFramework::RemoveTargetURIMapping(const wchar_t* alias) {
  return QvCatchAll([&] { return TargetAliases::Remove(text(alias)); });
}

namespace {

bool hasTag(IztSysEnumPropertyTag* e, unsigned a, unsigned b) {
  // The enumerator is reset first, since an earlier scan leaves it at its end. A match stops the
  // scan early.
  e->Reset();
  unsigned t;
  while (e->Next(1, &t, nullptr) == S_OK)
    if (t == a || t == b) return true;
  return false;
}

void refuse(wchar_t** detail, const wchar_t* message, HRESULT hr) {
  // detail is optional, and the throw carries hr to the caller's QvCatchAll.
  if (detail) *detail = QvSysAllocString(message);
  throw hr;
}

// The changed-tag enumerator of a bag fit for creating an item.
IztSysEnumPropertyTag* validateMinimumCreateNewProperties(IztSysPropertyBag* bag, wchar_t** detail) {
  void* p = nullptr;
  if (FAILED(bag->QueryInterface(IID_IztSysPropertyBag2, &p)) || !p) throw E_INVALIDARG;
  Ref<IztSysPropertyBag2> bag2(static_cast<IztSysPropertyBag2*>(p));
  IztSysEnumPropertyTag* all = nullptr;
  Check(bag2->EnumProperties(&all));
  Ref<IztSysEnumPropertyTag> holdAll(all);
  IztSysEnumPropertyTag* changed = nullptr;
  const HRESULT hr = bag2->EnumChangedTags(&changed);
  Ref<IztSysEnumPropertyTag> holdChanged(changed);
  Check(hr);
  // At least one changed tag is required, so S_FALSE or a missing enumerator is refused.
  if (hr == S_FALSE || !changed)
    refuse(detail, L"CreateNewItem requires at least one 'changed' property to be set.", (HRESULT)0x8004037Cu);
  auto has = [&](unsigned a, unsigned b) { return all && hasTag(all, a, b); };
  // For each tag pair checked, if the bag holds either tag, one of the pair must also be among the
  // changed tags.
  if (has(0x1004000, 0x1003000) && !hasTag(changed, 0x1004000, 0x1003000))
    refuse(detail, L"When calling CreateNewItem with a bag that includes a vendor, it must be marked as a 'changed' tag.",
           (HRESULT)0x8004038Du);
  if (has(0x1006000, 0x1005000) && !hasTag(changed, 0x1006000, 0x1005000))
    refuse(detail, L"When calling CreateNewItem with a bag that includes a model, it must be marked as a 'changed' tag.",
           (HRESULT)0x8004038Du);
  // The enumerator is rewound because hasTag may have left it part-way. release then hands its
  // reference to the caller, while holdAll drops the full list.
  changed->Reset();
  return holdChanged.release();
}

}  // namespace

HRESULT SysFramework::CreateNewItem(const wchar_t* target, IztSysPropertyBag* input, int validateOnly,
                                    wchar_t** detail, IztSysPropertyBag** result) {
  // result may be null only when validating.
  if (!input || (!validateOnly && !result)) return E_POINTER;
  return QvCatchAll([&] {
    SysUrl url;
    Names experts;
    parseTarget(target, url, experts);
    if (experts.empty()) experts = defaultExperts_;
    // Validation runs before routing, so an unfit bag is refused even for a target with no
    // provider.
    Ref<IztSysEnumPropertyTag> changed(validateMinimumCreateNewProperties(input, detail));
    return GetFrameworkImpl(url).CreateNewItem(url, experts, input, changed.get(), validateOnly, detail, result);
  });
}

HRESULT SysFramework::DeleteItem(const wchar_t* itemURI, ztSysDeleteValidationMode mode, int* dependents,
                                 wchar_t** detail) {
  return RouteItem(itemURI, [&](IztSysFrameworkImplBase& p, SysUrl& url, Names& experts, Names& items) {
    return p.DeleteItem(url, experts, items, mode, dependents, detail);
  });
}

HRESULT SysFramework::ImportConfiguration(const wchar_t* target, IztSysEnumPropertyBag* importBags,
                                          IztSysEnumPropertyBag* systemBags, ztSysImportSystemMode mode,
                                          unsigned optionCount, const ztSysItemImportOption* options,
                                          int validateOnly, int* requiresRestart, IztSysEnumImportResult** results) {
  if (!importBags || !requiresRestart) return E_POINTER;
  *requiresRestart = 0;
  if (optionCount && !options) return E_INVALIDARG;
  if (results) *results = nullptr;
  // The list is made even when no results enumerator is wanted, because the provider always fills
  // one.
  auto* list = new (std::nothrow) std::list<IztSysImportResult*>;
  if (!list) return E_OUTOFMEMORY;
  const HRESULT hr = QvCatchAll([&] {
    SysUrl url;
    Names experts;
    parseTarget(target, url, experts);
    return GetFrameworkImpl(url).ImportConfiguration(url, experts, importBags, systemBags, mode, optionCount, options,
                                                     validateOnly, requiresRestart, *list);
  });
  if (results) {
    // The enumerator is built even when the import failed, so partial results still reach the
    // caller. A failed Create takes precedence over the import's own result.
    const HRESULT made = CztSysEnumImportResultsSTL::Create(list, results);
    return FAILED(made) ? made : hr;
  }
  // Without a results enumerator, the entries the provider added are released here.
  for (IztSysImportResult*& r : *list) QvSafeRelease(r);
  delete list;
  return hr;
}

HRESULT SysFramework::InitializeUserOptions(const wchar_t* userTarget, int propertyRefresh) {
  return QvCatchAll([&] {
    // The values are only stored; nothing is checked or routed.
    userTarget_ = text(userTarget);
    userPropertyRefresh_ = propertyRefresh;
    return S_OK;
  });
}

HRESULT SysFramework::GetUserTarget(wchar_t** target) {
  if (!target) return E_POINTER;
  return QvCatchAll([&] { return copyOut(userTarget_, target); });
}

HRESULT SysFramework::GetUserPropertyRefresh(int* refresh) {
  if (!refresh) return E_POINTER;
  *refresh = userPropertyRefresh_;
  return S_OK;
}

HRESULT SysFramework::PerformDeviceReset(const wchar_t* itemURI, unsigned mode) {
  // The unsigned mode is cast straight to ztSysItemResetMode, and dependents and detail are not
  // requested.
  return PerformDeviceReset2(itemURI, static_cast<ztSysItemResetMode>(mode), nullptr, nullptr);
}

HRESULT SysFramework::PerformDeviceReset2(const wchar_t* itemURI, ztSysItemResetMode mode, int* dependents,
                                          wchar_t** detail) {
  return RouteItem(itemURI, [&](IztSysFrameworkImplBase& p, SysUrl& url, Names& experts, Names& items) {
    return p.PerformDeviceReset(url, experts, items, mode, dependents, detail);
  });
}

HRESULT SysFramework::DiagnosticSelfTest(const wchar_t* itemURI, ztSysSelfTestMode mode, wchar_t** detail) {
  return RouteItem(itemURI, [&](IztSysFrameworkImplBase& p, SysUrl& url, Names& experts, Names& items) {
    return p.DiagnosticSelfTest(url, experts, items, mode, detail);
  });
}

HRESULT SysFramework::DiagnosticSelfCalibrate(const wchar_t* itemURI, wchar_t** detail) {
  return RouteItem(itemURI, [&](IztSysFrameworkImplBase& p, SysUrl& url, Names& experts, Names& items) {
    return p.DiagnosticSelfCalibrate(url, experts, items, detail);
  });
}
