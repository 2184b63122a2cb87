// The local provider's read operations: which experts are asked, the
// guarded and traced call of one expert, search, expert enumeration, item
// names, the properties of one item, refresh, locale and notifications.
#include "SysFrameworkLocal.h"

#include <new>

#include "LocalCalls.h"
#include "NotifyManagerLocal.h"
#include "qv/foundation/osdep/StringCompare.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/UriManager.h"

namespace {

// Each signature text names one traced expert call and is given to both TracedCall and TraceExit,
// so the entry and exit records of a call carry the same name.
const char kSearchSig[] = "HRESULT SysFrameworkLocal::SearchForItemsAndProperties(PluginData *, IztSysPropertyBagCollection *)";
const char kNamesSig[] = "HRESULT SysFrameworkLocal::SearchForItemNames(PluginData *, IztSysEnumStringList **)";
const char kPropsSig[] =
    "HRESULT SysFrameworkLocal::GetPropertiesOfItem(PluginData *, LPCWSTR, IztSysPropertyBag **, BSTR *, BSTR *)";
const char kRefreshSig[] =
    "HRESULT SysFrameworkLocal::PopulateOrRefreshProperties(PluginData *, ztSysConstStr, ULONG, const "
    "ztSysAttributeTagID *, BOOL, IztSysPropertyBag **)";
const char kLocaleSig[] = "HRESULT SysFrameworkLocal::SetPreferredLocale(PluginData *, IztSysExpert2 *, ztSysLocale)";

// The trace arguments point at locals such as plugin and r, which live until TracedCall returns.
// The second lambda logs the result on exit.
HRESULT callSearch(PluginData* p, IztSysPropertyBagCollection* results) {
  ExpertName plugin{p};
  void* r = results;
  const ztTracerArg in[] = {ztTraceArg("plugin", &plugin), ztTraceArg("results", &r)};
  return TracedCall(kSearchSig, in, 2, [&] { return p->expert->SearchForItemsAndProperties(results); },
                    [&](HRESULT& hr) {
                      const ztTracerArg out[] = {ztTraceArg("hr", &hr)};
                      TraceExit(kSearchSig, out, 1);
                    });
}

HRESULT callNames(PluginData* p, IztSysEnumStringList** names) {
  ExpertName plugin{p};
  const ztTracerArg in[] = {ztTraceArg("plugin", &plugin)};
  return TracedCall(kNamesSig, in, 1, [&] { return p->expert->SearchForItemNames(names); }, [&](HRESULT& hr) {
    // *names is read after the expert has written it, so the exit record shows the returned
    // enumerator.
    void* n = *names;
    const ztTracerArg out[] = {ztTraceArg("hr", &hr), ztTraceArg("*results", &n)};
    TraceExit(kNamesSig, out, 2);
  });
}

}  // namespace

// The item-properties call; with name outputs it also reads the item name
// (its result becomes the call's) and the alias (may be missing).
HRESULT LocalCalls::GetPropertiesOfItem(PluginData* p, const wchar_t* item, IztSysPropertyBag** bag,
                                        wchar_t** itemName, wchar_t** alias) {
  ExpertName plugin{p};
  const ztTracerArg in[] = {ztTraceArg("plugin", &plugin), ztTraceArg("itemName", &item)};
  return TracedCall(
      kPropsSig, in, 2,
      [&] {
        HRESULT hr = p->expert->GetPropertiesOfItem(item, bag);
        if (SUCCEEDED(hr) && itemName) {
          // A success without a bag cannot yield a name, so it is turned into E_POINTER.
          if (!*bag) return E_POINTER;
          hr = (*bag)->GetStringProperty(ztSysAttrTag_DriverItemName0, itemName);
          if (alias && FAILED((*bag)->GetStringProperty(ztSysAttrTag_DriverUserAlias0, alias))) *alias = nullptr;
        }
        return hr;
      },
      [&](HRESULT& hr) {
        // *bag is read for the exit record whatever the result, so callers pass it set to null, as
        // both callers here do.
        void* b = *bag;
        const ztTracerArg out[] = {ztTraceArg("hr", &hr), ztTraceArg("*bag", &b),
                                   ztTraceArg("*expertItemName", const_cast<const wchar_t**>(itemName)),
                                   ztTraceArg("*expertUserAlias", const_cast<const wchar_t**>(alias))};
        TraceExit(kPropsSig, out, 4);
      });
}

namespace {

HRESULT callRefresh(PluginData* p, const wchar_t* item, unsigned count, const unsigned* tags, int allowAsync,
                    IztSysPropertyBag** bag) {
  ExpertName plugin{p};
  // The first tag is copied and traced only when count is nonzero. With no tags, a null argument
  // is traced and tags is never read.
  const unsigned first = count ? tags[0] : 0;
  const ztTracerArg in[] = {ztTraceArg("plugin", &plugin), ztTraceArg("itemName", &item),
                            ztTraceArg("numTags", &count), ztTraceArg("tags[0]", count ? &first : nullptr),
                            ztTraceArg("allowAsyncNotification", &allowAsync)};
  return TracedCall(
      kRefreshSig, in, 5,
      [&] { return p->expert->PopulateOrRefreshProperties(item, count, tags, allowAsync, bag); },
      [&](HRESULT& hr) {
        void* b = *bag;
        const ztTracerArg out[] = {ztTraceArg("hr", &hr), ztTraceArg("*bag", &b)};
        TraceExit(kRefreshSig, out, 2);
      });
}

HRESULT callLocale(PluginData* p, IztSysExpert2* e2, ztSysLocale locale) {
  ExpertName plugin{p};
  const ztTracerArg in[] = {ztTraceArg("plugin", &plugin), ztTraceArg("locale", &locale)};
  // Calls through the IztSysExpert2 interface the caller obtained, not through p->expert.
  return TracedCall(kLocaleSig, in, 2, [&] { return e2->SetPreferredLocale(locale); }, [&](HRESULT& hr) {
    const ztTracerArg out[] = {ztTraceArg("hr", &hr)};
    TraceExit(kLocaleSig, out, 1);
  });
}

}  // namespace

bool NameLess::operator()(const WideString& a, const WideString& b) const {
  // Compares without regard to case, so ConflictMap keys that differ only in case are one entry.
  return qv::dsc::osdep::StringCaseCompare(a.c_str(), b.c_str()) < 0;
}

SysFrameworkLocal::SysFrameworkLocal(IUnknown* framework, ztSysFilterMode mode, const Names& experts)
    : LocalImportAdapterHolder(*this), ImportExport(*importAdapter), framework_(framework) {
  // experts_ receives the expert manager's reference for this filter. A failure is thrown as the
  // HRESULT, so no object is built.
  const HRESULT hr = ExpertManager::SingletonManager(&experts_, mode, experts);
  if (FAILED(hr)) throw hr;
}

SysFrameworkLocal::~SysFrameworkLocal() {
  if (experts_) experts_->Release();
}

IztSysPropertyBag4* SysFrameworkLocal::GetLatestBag(IztSysPropertyBag* bag) {
  void* p = nullptr;
  // Either branch returns one reference the caller owns: the one from QueryInterface, or the fresh
  // copy's. A copy that fails to fill is released before its error is thrown.
  if (SUCCEEDED(bag->QueryInterface(IID_IztSysPropertyBag4, &p)) && p) return static_cast<IztSysPropertyBag4*>(p);
  CQVComObject<CztDynamicPropertyBag>* copy = nullptr;
  LocalCalls::Check(CQVComObject<CztDynamicPropertyBag>::CreateInstance(&copy));
  copy->AddRef();
  const HRESULT hr = copy->CopyFrom(bag);
  if (FAILED(hr)) {
    copy->Release();
    throw hr;
  }
  return copy;
}

HRESULT SysFrameworkLocal::SearchHelper(PluginData* plugin, PropertyBagCollection* target) {
  // The expert is held for the whole search and released at the end.
  plugin->expert->AddRef();
  CQVComObject<PropertyBagCollection>* priv = nullptr;
  HRESULT result = S_FALSE;
  try {
    // The expert answers into a private collection first, so its bags can be validated before any
    // of them reaches target.
    LocalCalls::Check(PropertyBagCollection::Create(framework_, &priv));
    priv->SetExpertMatchingPolicy(0);
    HRESULT hr = callSearch(plugin, priv);
    if (FAILED(hr)) throw hr;
    priv->Reset();
    bool added = false;
    IztSysPropertyBag* bag = nullptr;
    while (priv->Next(1, &bag, nullptr) == S_OK) {
      LocalCalls::Ref hold(bag);
      // Held across the checks, the merge and the copy: each of the bag's
      // many calls then re-enters a lock this thread owns.
      CztDynamicPropertyBagBatchLock batch(bag);
      // Null bags and bags that fail validation are dropped. Every other bag is merged into an
      // equivalent target bag, or added as a latest copy with an item URI.
      if (!bag || FAILED(ValidatePropertyTypes(plugin, bag))) continue;
      IztSysPropertyBag* found = nullptr;
      const HRESULT lookup = target->FindPropertyBag(bag, nullptr, &found);
      if (lookup == S_OK) {
        LocalCalls::Ref f(found);
        // A failed merge leaves added unchanged, and the bag is not added either.
        if (SUCCEEDED(target->MergePropertyBags(bag, found, 0))) added = true;
        continue;
      }
      LocalCalls::Ref latest(GetLatestBag(bag));
      if (lookup == ZT_E_NOT_FOUND) {
        // The search just found no equivalent bag; repeating it would not.
        qv::dsc::osdep::CriticalSectionLock hold(target->Lock());
        LocalCalls::Check(target->AddPropertyBagInternal(latest.get()));
      } else {
        // Any other lookup result, failures included, falls back to the plain add.
        LocalCalls::Check(target->AddPropertyBag(latest.get()));
      }
      LocalCalls::Check(CztUriManager::CreateItemURI(SysUrl(), latest.get()));
      added = true;
    }
    // S_OK when at least one bag was merged or added, S_FALSE when the expert returned nothing
    // usable. Thrown failures replace both.
    result = added ? S_OK : S_FALSE;
  } catch (HRESULT hr) {
    result = hr;
  } catch (const std::bad_alloc&) {
    result = E_OUTOFMEMORY;
  }
  if (priv) static_cast<IztSysPropertyBagCollection4*>(priv)->Release();
  plugin->expert->Release();
  return result;
}

HRESULT SysFrameworkLocal::SearchForItemsAndProperties(SysUrl&, const Names& experts, ztSysFilterMode mode,
                                                       IztSysPropertyBag* filter, PropertyBagCollection* results) {
  // Only modes 1 to 4 are accepted. Others throw ZT_E_BAD_MODE before any expert is asked.
  if (mode < 1 || mode > 4) throw ZT_E_BAD_MODE;
  bool answered = false;
  for (PluginData* p : ExpertManager::GetAnyExpertPlugins(experts))
    answered = SUCCEEDED(SearchHelper(p, results)) || answered;
  HRESULT result = answered ? S_FALSE : E_FAIL;
  if (filter) {
    // Failing bags are collected first and removed afterwards, so results is not changed while it
    // is being walked.
    std::vector<IztSysPropertyBag*> drop;
    for (IztSysPropertyBag* b : static_cast<BagList&>(*results))
      if (PropertyBagCollection::DoesPropertyBagMatchFilter(b, mode, filter) != S_OK) drop.push_back(b);
    for (IztSysPropertyBag* b : drop) results->RemovePropertyBag(b);
  }
  // Example: one expert answered but the filter left results empty, giving S_FALSE. No answer and
  // an empty list gives E_FAIL. Any bag left in results, including ones there before the call,
  // gives S_OK.
  if (!static_cast<BagList&>(*results).empty()) result = S_OK;
  return result;
}

HRESULT SysFrameworkLocal::EnumSystemExperts(SysUrl&, const Names& experts, std::list<IztSysExpertInfo*>& out) {
  for (PluginData* p : ExpertManager::GetAnyExpertPlugins(experts)) {
    // Each expert pushed gets its own reference, which the caller must release.
    out.push_back(p->expert);
    p->expert->AddRef();
  }
  if (out.empty()) throw ZT_E_EXPERT_NOT_FOUND;
  return S_OK;
}

HRESULT SysFrameworkLocal::GetPropertiesOfItem(SysUrl& url, const Names& experts, const Names& items,
                                               IztSysPropertyBag** out) {
  // experts and items run in parallel: items[i] is the name the plugin at index i knows the item
  // by. items therefore needs at least as many entries as plugins.
  const std::vector<PluginData*> plugins = ExpertManager::GetAllExpertPlugins(experts);
  LocalCalls::Ref<IztSysPropertyBag4> result;
  // Walked from last to first. The last plugin's bag becomes the base copy with the item URI, and
  // earlier bags are merged into it.
  for (std::size_t i = plugins.size(); i-- > 0;) {
    IztSysPropertyBag* bag = nullptr;
    CqvBStr name, alias;
    HRESULT hr = LocalCalls::GetPropertiesOfItem(plugins[i], items[i].c_str(), &bag, &name, &alias);
    // The bag is held before the checks, so it is released even when one of them throws.
    LocalCalls::Ref hold(bag);
    if (FAILED(hr)) throw hr;
    const auto same = [&](const CqvBStr& s) {
      return s && qv::dsc::osdep::StringCaseCompare(items[i].c_str(), s) == 0;
    };
    // The expert must return the requested item under its name or its alias, compared without
    // case; otherwise the whole call fails.
    if (!same(name) && !same(alias)) throw E_FAIL;
    LocalCalls::Check(ValidatePropertyTypes(plugins[i], bag));
    if (!result.get()) {
      result.reset(GetLatestBag(bag));
      LocalCalls::Check(CztUriManager::CreateItemURI(url, result.get()));
    } else {
      LocalCalls::Check(PropertyBagCollection::MergeBags(bag, result.get(), 1, 0, nullptr, false, true));
    }
  }
  *out = result.release();
  return S_OK;
}

HRESULT SysFrameworkLocal::SearchForItemNames(SysUrl& url, const Names& experts, WideStringList& out) {
  bool answered = false;
  for (PluginData* p : ExpertManager::GetAnyExpertPlugins(experts)) {
    IztSysEnumStringList* names = nullptr;
    const HRESULT hr = callNames(p, &names);
    // An expert whose call fails is skipped and does not count as answering.
    if (FAILED(hr)) continue;
    answered = true;
    LocalCalls::Ref hold(names);
    wchar_t* name = nullptr;
    while (names && names->Next(1, &name, nullptr) == S_OK) {
      CqvBStr owned(name, true);
      WideString uri;
      LocalCalls::Check(CztUriManager::CreateItemURI(url, p->cache.name, owned.ToDSCString(), uri));
      out.push_back(uri);
    }
  }
  // Throws S_FALSE when some expert answered without names and E_FAIL when none answered. If out
  // already held entries on entry, nothing is thrown.
  if (out.empty()) throw answered ? S_FALSE : E_FAIL;
  return S_OK;
}

HRESULT SysFrameworkLocal::Refresh(const std::vector<PluginData*>& plugins, const Names& items, IztSysPropertyBag* bag,
                                   unsigned count, const unsigned* tags, int allowAsync) {
  bool framework = false, aliasOrFlag = false;
  // Example: tag 0x1037000 has top byte 0x01, so framework becomes true. aliasOrFlag is set by any
  // tag whose base, with the kIndexMask bits cleared, is the first alias tag or the first flag
  // tag.
  for (unsigned k = 0; k < count; ++k) {
    framework = framework || (tags[k] & 0xFF000000u) == 0x01000000u;
    const unsigned base = tags[k] & ~kIndexMask;
    aliasOrFlag = aliasOrFlag || base == ztSysAttrTag_DriverUserAlias0 || base == ztSysAttrTag_DriverFlag0;
  }
  // ZT_E_NOT_FOUND means no expert has answered yet. It is also the result for an empty plugin
  // list.
  HRESULT result = ZT_E_NOT_FOUND;
  if (plugins.empty()) return result;
  LocalCalls::Ref<IztSysPropertyBag4> acc;
  for (std::size_t i = plugins.size(); i-- > 0;) {
    IztSysPropertyBag* got = nullptr;
    const HRESULT rc = callRefresh(plugins[i], items[i].c_str(), count, tags, allowAsync, &got);
    LocalCalls::Ref mine(got);
    // A success or that one failure code counts as an answer. The first answer replaces a failing
    // result, and a later S_FALSE turns S_OK into S_FALSE. Example: the last plugin returns S_OK
    // and the first returns S_FALSE, giving S_FALSE.
    if (SUCCEEDED(rc) || rc == (HRESULT)0x80040377u) {
      if (FAILED(result)) result = rc;
      else if (result == S_OK && rc == S_FALSE) result = S_FALSE;
    } else if (result == ZT_E_NOT_FOUND) {
      result = rc;
      mine.reset(nullptr);
    } else if (framework && acc.get() && (rc == E_NOTIMPL || rc == ZT_E_NO_TAG)) {
      IztSysPropertyBag* full = nullptr;
      LocalCalls::GetPropertiesOfItem(plugins[i], items[i].c_str(), &full, nullptr, nullptr);
      mine.reset(full);
    }
    if (!mine.get()) continue;
    // For alias or flag requests, a bag without driver entries is given this expert's name, the
    // item name and a driver count of 1.
    if (aliasOrFlag && !ValidateDriverPropertyTypes(plugins[i], mine.get())) {
      LocalCalls::Check(mine->SetStringProperty(ztSysAttrTag_DriverExpertName0, plugins[i]->cache.name.c_str()));
      LocalCalls::Check(mine->SetStringProperty(ztSysAttrTag_DriverItemName0, items[i].c_str()));
      LocalCalls::Check(mine->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1));
    }
    // The first bag kept becomes the accumulator copy, with an item URI only for alias or flag
    // requests. Later bags merge into it, limited to the requested tags.
    if (!acc.get()) {
      acc.reset(GetLatestBag(mine.get()));
      if (aliasOrFlag) LocalCalls::Check(CztUriManager::CreateItemURI(SysUrl(), acc.get()));
    } else {
      LocalCalls::Check(PropertyBagCollection::MergeBags(mine.get(), acc.get(), 1, count, tags, !aliasOrFlag, true));
    }
  }
  // The gathered properties reach the caller's bag only at the end, in one merge.
  if (acc.get())
    LocalCalls::Check(PropertyBagCollection::MergeBags(acc.get(), bag, 0, count, tags, !aliasOrFlag, false));
  return result;
}

HRESULT SysFrameworkLocal::PopulateOrRefreshProperties(SysUrl&, const Names& experts, const Names& items,
                                                       IztSysPropertyBag* bag, unsigned count, const unsigned* tags,
                                                       int allowAsync) {
  return Refresh(ExpertManager::GetAllExpertPlugins(experts), items, bag, count, tags, allowAsync);
}

HRESULT SysFrameworkLocal::PopulateOrRefreshProperties(CachedItemUriData* data, IztSysPropertyBag* bag,
                                                       unsigned count, const unsigned* tags, int allowAsync) {
  {
    qv::dsc::osdep::CriticalSectionLock hold(ExpertManager::Lock());
    // The plugin list is looked up once under the expert manager's lock and cached in data.
    // Refresh then runs on it without that lock.
    if (data->plugins.empty()) data->plugins = ExpertManager::GetAllExpertPlugins(data->experts);
  }
  return Refresh(data->plugins, data->items, bag, count, tags, allowAsync);
}

HRESULT SysFrameworkLocal::SetPreferredLocale(ztSysLocale locale) {
  // Locale 0 means the expert manager's default locale.
  if (locale == 0) locale = ExpertManager::GetDefaultLocale();
  HRESULT result = E_NOTIMPL;
  for (PluginData* p : ExpertManager::GetAllExperts()) {
    if (!p->expert) continue;
    void* e2 = nullptr;
    // Experts without IztSysExpert2 are skipped and do not affect the result.
    if (FAILED(p->expert->QueryInterface(IID_IztSysExpert2, &e2)) || !e2) continue;
    LocalCalls::Ref hold(static_cast<IztSysExpert2*>(e2));
    const HRESULT rc = callLocale(p, static_cast<IztSysExpert2*>(e2), locale);
    // Any S_OK wins and then stays; before that, the first result other than E_NOTIMPL is kept.
    // Example: results E_FAIL, S_OK, E_FAIL give E_FAIL, then S_OK, then S_OK. With no capable
    // expert the result stays E_NOTIMPL.
    if (rc == S_OK || result == E_NOTIMPL) result = rc;
  }
  return result;
}

HRESULT SysFrameworkLocal::RegisterNotificationCallback(SysUrl&, NotifyManagerBase** out) {
  // Hands back the shared manager with a reference for the caller, bound to this provider's expert
  // manager.
  return NotifyManagerLocal::Manager(experts_, out);
}
