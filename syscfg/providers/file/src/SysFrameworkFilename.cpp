/*
 * Serves a saved result document as a read-only system target. The first operation on a target
 * reads the whole file and parses it with the XML response parser. It builds a map from expert
 * name to that expert's info and item bags, caches it by stripped path, and keeps it until the
 * provider is destroyed. Every public operation starts with ParseFileIfNeeded, so a file that
 * cannot be read, has an unknown version or holds nothing surfaces as kUnreachable (or
 * E_OUTOFMEMORY) before any argument is looked at. Searches and item lookups hand out clones whose
 * item URI is rebuilt by retarget, leaving cached bags as parsed.
 */
#include "qv/syscfg/providers/file/SysFrameworkFilename.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "qv/foundation/AutoBuffer.h"
#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/BinaryFile.h"
#include "qv/syscfg/Collection.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/UriManager.h"
#include "qv/syscfg/XmlResponse.h"

using qv::dsc::WideString;
using Lumwick::CqvSystemUrl;

namespace {

constexpr HRESULT kUnreachable = static_cast<HRESULT>(0x80040373u);
// The reader keeps a document in memory whole; expat takes an int length.
constexpr std::int64_t kMaxDocumentBytes = 0x7FFFFFFF;

// Turns a failed HRESULT into a thrown integer code, which ParseFileIfNeeded maps to its own
// codes; success codes such as S_FALSE pass through untouched.
void check(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

// Holds the lock for one scope, entering on construction and leaving on destruction, so a throw
// out of a parse still releases it.
struct CriticalSectionHold {
  explicit CriticalSectionHold(qv::dsc::osdep::CriticalSection& cs) : cs_(cs) { cs_.enter(); }
  ~CriticalSectionHold() { cs_.leave(); }
  qv::dsc::osdep::CriticalSection& cs_;
};

// Opened without blocking and refused unless a regular file: a FIFO, a
// device or a directory would block the reader or never end.
std::string readWholeFile(const WideString& path) {
  const qv::dsc::NarrowString name(path);
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // Any open failure, a missing file included, reads as an unreachable target.
  if (fd < 0) throw kUnreachable;
  // Closes the descriptor on every exit from this function, the throws below included.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st;
  // A negative size or one above kMaxDocumentBytes is refused before the buffer is sized, so the
  // size fits both size_t and the int32 compared below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size > kMaxDocumentBytes)
    throw kUnreachable;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  // An empty file skips the read and returns an empty string; a short read of a non-empty file is
  // refused.
  if (!bytes.empty() && qv::dsc::osdep::BinaryFile::ReadExactSize(fd, bytes.data(), bytes.size()) !=
                            static_cast<std::int32_t>(bytes.size()))
    throw kUnreachable;
  return bytes;
}

// A property that is missing or fails to read gives an empty string, so a bag without an expert or
// item name is filed under the empty name rather than refused.
CqvBStr readString(IztSysPropertyBag* bag, unsigned tag) {
  CqvBStr s;
  if (FAILED(bag->GetStringProperty(tag, &s))) return CqvBStr();
  return s;
}

// True only when the bag has the fourth interface and its changed-tag enumeration returns S_OK and
// includes the item URI tag; tags are read one at a time and the loop stops at the first hit.
bool uriMarkedChanged(IztSysPropertyBag* bag) {
  IztSysPropertyBag4* b4 = nullptr;
  if (FAILED(bag->QueryInterface(IID_IztSysPropertyBag4, reinterpret_cast<void**>(&b4)))) return false;
  IztSysEnumPropertyTag* changed = nullptr;
  bool marked = false;
  if (b4->EnumChangedTags(&changed) == S_OK) {
    unsigned t;
    while (!marked && changed->Next(1, &t, nullptr) == S_OK) marked = t == ztSysAttrTag_ItemURI;
    changed->Release();
  }
  b4->Release();
  return marked;
}

// Rebuilds a clone's item URI for this target. Re-targeting is not a change
// of the item: the URI keeps the mark it had in the file, so an import of
// the file's bags never writes a file URI over a destination's.
HRESULT retarget(const CqvSystemUrl& target, IztSysPropertyBag* original, IztSysPropertyBag* clone) {
  // The clone's URI is rebuilt even when the original's mark is kept; a failure returns before any
  // mark is touched.
  const HRESULT hr = CztUriManager::CreateItemURI(target, clone);
  if (FAILED(hr) || uriMarkedChanged(original)) return hr;
  IztSysPropertyBag4* c4 = nullptr;
  if (SUCCEEDED(clone->QueryInterface(IID_IztSysPropertyBag4, reinterpret_cast<void**>(&c4)))) {
    // Only the clone's mark is cleared, so the cached original stays as parsed.
    c4->ClearChangedTag(ztSysAttrTag_ItemURI, nullptr);
    c4->Release();
  }
  return hr;
}

// A clone of bag with its item URI rebuilt for this target.
IztSysPropertyBag* cloneForTarget(const CqvSystemUrl& target, IztSysPropertyBag* bag) {
  IztSysPropertyBag* clone = nullptr;
  check(bag->Clone(&clone));
  const HRESULT hr = retarget(target, bag, clone);
  // Releases the clone before throwing so a failed re-targeting leaks nothing; on success the
  // caller owns the one reference.
  if (FAILED(hr)) {
    clone->Release();
    throw hr;
  }
  return clone;
}

}  // namespace

// The outer object is not kept; the provider starts with an empty cache.
SysFrameworkFilename::SysFrameworkFilename(IUnknown*) {}

SysFrameworkFilename::~SysFrameworkFilename() {
  // Nothing here removes cache entries, so each parsed map lives until this point.
  for (auto& entry : cache_) freeMap(entry.second);
}

void SysFrameworkFilename::freeMap(ExpertMap* map) {
  if (!map) return;
  // Releases the info and every bag reference the map holds, then deletes the map itself.
  for (auto& [name, data] : *map) {
    QvSafeRelease(data.info);
    for (auto& [item, bag] : data.items) QvSafeRelease(bag);
  }
  delete map;
}

bool SysFrameworkFilename::IsKnownVersion(const WideString& version) {
  // At most eight hex digits, so the value fits 32 bits without overflow.
  if (version.empty() || version.length() > 8) return false;
  std::uint32_t v = 0;
  for (std::uint32_t i = 0; i < version.length(); ++i) {
    const wchar_t c = version[i];
    const int d = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10
                : c >= L'A' && c <= L'F'   ? c - L'A' + 10
                                           : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  // Accepts exactly 0x10000 and 0x10001, with hex digits in either case. For example, "00010001"
  // gives 0x10001 and passes. "00020000" gives 0x20000 and is refused. "zz" fails at its first
  // digit.
  return v == 0x10000 || v == 0x10001;
}

const SysFrameworkFilename::ExpertMap& SysFrameworkFilename::ParseFileIfNeeded(const CqvSystemUrl& target) {
  // The lock covers the lookup and the whole parse, so two threads asking for one new target parse
  // it once.
  CriticalSectionHold hold(lock_);
  const WideString key = target.StripSystemPrefix(false);
  auto cached = cache_.find(key);
  // A cached map is returned without reading the file again, so changes made to the file after the
  // first read are not seen by this provider.
  if (cached != cache_.end()) return *cached->second;

  // Until the map reaches the cache, freeMap owns it and releases every reference on any throw.
  std::unique_ptr<ExpertMap, void (*)(ExpertMap*)> map(nullptr, &freeMap);
  try {
    const std::string bytes = readWholeFile(key);
    CQVComObject<PropertyBagCollection>* bags = nullptr;
    check(PropertyBagCollection::Create(nullptr, &bags));
    struct Rel {
      CQVComObject<PropertyBagCollection>* c;
      ~Rel() { c->Release(); }
    } rel{bags};
    XmlResponseParser parser{WideString(L"00010001")};
    parser.SetTargetUrlText(target.GetNormalized(target.GetProtocolType(), target.GetPort()));
    parser.SetTargetCollection(bags);
    // The parser fills bags only from this element, so bags elsewhere in the document are not
    // loaded.
    parser.SetCollectionElementName("ItemsByExpert");
    // A document this reader does not know could mean anything: refused.
    if (FAILED(parser.ParseXmlResponse(bytes.data(), bytes.size())) || !IsKnownVersion(parser.Version()))
      throw kUnreachable;

    map.reset(new ExpertMap);
    for (IztSysExpertInfo*& info : parser.Data().experts) {
      CqvBStr name;
      check(info->GetProgrammaticName(&name));
      // A second info with the same programmatic name releases the first; the later one is kept.
      ExpertData& d = (*map)[name.ToDSCString()];
      QvSafeRelease(d.info);
      d.info = info;  // the list's reference moves into the map
      info = nullptr;
    }
    for (IztSysPropertyBag* bag : static_cast<BagList&>(*bags)) {
      const WideString expert = readString(bag, ztSysAttrTag_DriverExpertName0).ToDSCString();
      const WideString item = readString(bag, ztSysAttrTag_DriverItemName0).ToDSCString();
      // Bags are grouped by the expert and item names they carry, creating the expert's entry when
      // no ExpertInfo named it; such an entry keeps a null info.
      IztSysPropertyBag*& slot = (*map)[expert].items[item];
      // The new reference is taken before the old slot is released, so the same bag seen twice is
      // never freed in between.
      bag->AddRef();
      QvSafeRelease(slot);  // a later bag of the same item wins
      slot = bag;
    }
    // A document with neither experts nor bags is refused, like one that did not parse.
    if (map->empty()) throw kUnreachable;
    // The cache takes the map here; release below ends the unique_ptr's ownership only after this
    // insert has succeeded, so a throw while inserting still frees the map.
    cache_[key] = map.get();
  } catch (const std::bad_alloc&) {
    throw static_cast<HRESULT>(E_OUTOFMEMORY);
  } catch (HRESULT hr) {
    // Every failure other than running out of memory becomes kUnreachable, and nothing is cached,
    // so a later call reads the file again.
    throw hr == E_OUTOFMEMORY ? hr : kUnreachable;
  } catch (...) {
    throw kUnreachable;  // foundation exceptions among them
  }
  return *map.release();
}

bool SysFrameworkFilename::selected(const Names& experts, const WideString& name) {
  // An empty list selects every expert; otherwise a name must match exactly, case included.
  if (experts.empty()) return true;
  for (const WideString& e : experts)
    if (e.exactCompare(name) == 0) return true;
  return false;
}

// For each item of one expert, merges into a bag results already holds that FindPropertyBag
// reports, or else adds a clone re-targeted to target. Returns S_FALSE for an expert with no items
// and stops at the first failure, keeping bags already added.
HRESULT SysFrameworkFilename::SearchHelper(const CqvSystemUrl& target, const ExpertData& expert,
                                           PropertyBagCollection* results) {
  bool any = false;
  for (const auto& [item, bag] : expert.items) {
    IztSysPropertyBag* found = nullptr;
    if (SUCCEEDED(results->FindPropertyBag(bag, nullptr, &found)) && found) {
      const HRESULT hr = results->MergePropertyBags(bag, found, 0);
      found->Release();
      if (FAILED(hr)) return hr;
      any = true;
      continue;
    }
    IztSysPropertyBag* clone = nullptr;
    HRESULT hr = bag->Clone(&clone);
    if (FAILED(hr)) return hr;
    hr = results->AddPropertyBag(clone);
    // The clone is re-targeted after it joins results; the local reference is dropped either way.
    if (SUCCEEDED(hr)) hr = retarget(target, bag, clone);
    clone->Release();
    if (FAILED(hr)) return hr;
    any = true;
  }
  return any ? S_OK : S_FALSE;
}

HRESULT SysFrameworkFilename::SearchForItemsAndProperties(SysUrl& target, const Names& experts,
                                                          ztSysFilterMode filterMode, IztSysPropertyBag* filter,
                                                          PropertyBagCollection* results) {
  const ExpertMap& map = ParseFileIfNeeded(target);
  bool searched = false;
  for (const auto& [name, data] : map)
    if (selected(experts, name) && SUCCEEDED(SearchHelper(target, data, results))) searched = true;
  if (filter) {
    // Bags are collected first and removed afterwards, so the collection is not changed while it
    // is iterated; bags already in results before the call are filtered too.
    std::vector<IztSysPropertyBag*> drop;
    for (IztSysPropertyBag* b : static_cast<BagList&>(*results))
      if (PropertyBagCollection::DoesPropertyBagMatchFilter(b, filterMode, filter) != S_OK)
        drop.push_back(b);
    for (IztSysPropertyBag* b : drop) results->RemovePropertyBag(b);
  }
  // The outcome reads the whole collection: any bag gives S_OK; none gives S_FALSE if some expert
  // was searched, and E_FAIL when no name selected an expert.
  if (!results->empty()) return S_OK;
  return searched ? S_FALSE : E_FAIL;
}

HRESULT SysFrameworkFilename::EnumSystemExperts(SysUrl& target, const Names& experts,
                                                std::list<IztSysExpertInfo*>& list) {
  const ExpertMap& map = ParseFileIfNeeded(target);
  for (const auto& [name, data] : map) {
    // Experts that only appear in bags have no info and are skipped.
    if (!selected(experts, name) || !data.info) continue;
    list.push_back(data.info);
    // Each listed info carries a reference the caller releases.
    data.info->AddRef();
  }
  // The check is on the whole list, so entries the caller passed in already count.
  if (list.empty()) throw static_cast<HRESULT>(0x80040374u);
  return S_OK;
}

HRESULT SysFrameworkFilename::GetPropertiesOfItem(SysUrl& target, const Names& experts,
                                                  const Names& items, IztSysPropertyBag** bag) {
  const ExpertMap& map = ParseFileIfNeeded(target);
  // The file is parsed before the pointer is checked, so a bad file reports kUnreachable even with
  // a null bag.
  if (!bag) throw static_cast<HRESULT>(E_POINTER);
  const std::size_t n = experts.size() < items.size() ? experts.size() : items.size();
  // Pairs are walked from last to first, up to the shorter list. With pairs (A,x) and (B,y), the
  // bag of B/y is cloned into *bag first and A/x is merged over it.
  for (std::size_t k = n; k-- > 0;) {
    auto e = map.find(experts[k]);
    if (e == map.end()) throw static_cast<HRESULT>(0x80040374u);
    auto it = e->second.items.find(items[k]);
    if (it == e->second.items.end()) throw static_cast<HRESULT>(ZT_E_NOT_FOUND);
    // An empty *bag takes a re-targeted clone; a bag the caller passed in is merged into instead.
    if (!*bag) {
      *bag = cloneForTarget(target, it->second);
      continue;
    }
    IztSysPropertyBag4* target4 = nullptr;
    check((*bag)->QueryInterface(IID_IztSysPropertyBag4, reinterpret_cast<void**>(&target4)));
    struct Rel {
      IztSysPropertyBag4* p;
      ~Rel() { p->Release(); }
    } rel{target4};
    check(PropertyBagCollection::MergeBags(it->second, target4, 1, 0, nullptr, false, true));
  }
  return S_OK;
}

HRESULT SysFrameworkFilename::SearchForItemNames(SysUrl& target, const Names& experts,
                                                 WideStringList& list) {
  const ExpertMap& map = ParseFileIfNeeded(target);
  for (const auto& [name, data] : map) {
    if (!selected(experts, name)) continue;
    for (const auto& [item, bag] : data.items) {
      WideString uri;
      // Each URI is built from the target and the two names, not read from the bag.
      check(CztUriManager::CreateItemURI(target, name, item, uri));
      list.push_back(uri);
    }
  }
  // With nothing listed, S_FALSE is thrown rather than returned.
  if (list.empty()) throw static_cast<HRESULT>(S_FALSE);
  return S_OK;
}
