/*
 * Implements PropertyBagCollection's list side: creating and cloning collections, adding and
 * removing bags, filtering them into new collections, and finding a bag by its item URI. The
 * collection holds one reference to each bag in its list and releases them all on destruction.
 * Each add or remove also updates the identity index, and a failed index update only drops the
 * index, so the next search rebuilds it. Filtering compares each of a filter bag's tags against a
 * member, and an unindexed base tag also matches any contiguous indexed copy in the member.
 */
#include "qv/syscfg/Collection.h"

#include <cmath>
#include <cwchar>
#include <new>

#include "qv/foundation/osdep/StringCompare.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/UriManager.h"

using qv::dsc::osdep::CriticalSectionLock;

PropertyBagCollection::~PropertyBagCollection() {
  for (IztSysPropertyBag*& b : static_cast<BagList&>(*this)) QvSafeRelease(b);
}

// Copy step for enumerated items: each copied pointer gains its own reference, and a null entry is
// copied as null.
HRESULT PropertyBagCollection::copy(IztSysPropertyBag** dst, IztSysPropertyBag* const* src) {
  *dst = *src;
  if (*dst) (*dst)->AddRef();
  return S_OK;
}

// The AddRef gives the caller one reference to the new object.
HRESULT PropertyBagCollection::Create(IUnknown* owner, CQVComObject<PropertyBagCollection>** out) {
  HRESULT hr = CQVComObject<PropertyBagCollection>::CreateInstance(out);
  if (FAILED(hr)) return hr;
  (*out)->AddRef();
  (*out)->Init(owner, **out);
  return S_OK;
}

// Copies under the lock. Each bag is pushed before its AddRef, so a throwing push never leaves a
// reference that the clone's list does not hold. The clone's enumeration starts at its first bag.
HRESULT PropertyBagCollection::Clone(IztSysEnumPropertyBag** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CriticalSectionLock hold(lock_);
  CQVComObject<PropertyBagCollection>* c;
  HRESULT hr = Create(nullptr, &c);
  if (FAILED(hr)) return hr;
  try {
    for (IztSysPropertyBag* b : static_cast<BagList&>(*this)) {
      c->push_back(b);
      if (b) b->AddRef();
    }
  } catch (...) {
    c->Release();
    return E_OUTOFMEMORY;
  }
  c->m_iter = c->begin();
  *out = c;
  return S_OK;
}

// A failed push leaves the collection unchanged, and a failed index append only drops the index.
// The reference is taken only after both, and the enumeration restarts from the first bag.
HRESULT PropertyBagCollection::AddPropertyBagInternal(IztSysPropertyBag* bag) {
  try {
    push_back(bag);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  try {
    IndexAppend(bag);
  } catch (...) {
    index_.reset();  // rebuilt at the next search
  }
  if (bag) bag->AddRef();
  m_iter = begin();
  return S_OK;
}

// Only the first occurrence of bag is removed and the collection's reference on it released; the
// index drops the matching member, the lowest sequence number for that pointer.
HRESULT PropertyBagCollection::RemovePropertyBag(IztSysPropertyBag* bag) {
  if (!bag) return E_POINTER;
  CriticalSectionLock hold(lock_);
  for (auto it = BagList::begin(); it != BagList::end(); ++it) {
    if (*it == bag) {
      erase(it);
      try {
        IndexRemove(bag);
      } catch (...) {
        index_.reset();
      }
      bag->Release();
      m_iter = BagList::begin();
      return S_OK;
    }
  }
  return ZT_E_NOT_FOUND;
}

HRESULT PropertyBagCollection::SetExpertMatchingPolicy(ztSysExpertMatchingPolicy policy) {
  // The unsigned cast makes negative values fail too, so only 0, 1 and 2 are kept.
  if (static_cast<unsigned>(policy) > 2) return ZT_E_BAD_MODE;
  policy_ = policy;
  return S_OK;
}

// Builds a child collection owned through this one and adds each matching bag through
// AddPropertyBag. A bag the child already identifies as the same item therefore fails the whole
// call with E_FAIL. No match gives S_FALSE with *out null.
HRESULT PropertyBagCollection::FilterItemsAndProperties(ztSysFilterMode mode, IztSysPropertyBag* filter,
                                                        IztSysEnumPropertyBag** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (mode < 1 || mode > 4) return ZT_E_BAD_MODE;
  CQVComObject<PropertyBagCollection>* c;
  HRESULT hr = Create(static_cast<IztSysPropertyBagCollection4*>(this), &c);
  if (FAILED(hr)) return hr;
  for (IztSysPropertyBag* b : static_cast<BagList&>(*this)) {
    if (DoesPropertyBagMatchFilter(b, mode, filter) != S_OK) continue;
    hr = c->AddPropertyBag(b);
    if (FAILED(hr)) {
      c->Release();
      return hr;
    }
  }
  if (c->empty()) {
    c->Release();
    return S_FALSE;
  }
  *out = c;
  return S_OK;
}

namespace {

template <class T, class Get>
bool readBoth(IztSysPropertyBag* bag, IztSysPropertyBag* filter, unsigned bagTag, unsigned tag, Get get,
              T& a, T& b) {
  // The filter is read only after the bag's read succeeded; either failure counts as unequal.
  return SUCCEEDED((bag->*get)(bagTag, &a)) && SUCCEEDED((filter->*get)(tag, &b));
}

// One comparison of the bag's value at bagTag with the filter's at tag.
// -1: a value type outside 1..7.
int valuesEqual(IztSysPropertyBag* bag, IztSysPropertyBag* filter, unsigned bagTag, unsigned tag,
                ztSysAttributeType type) {
  // Returns 1 for equal and 0 for unequal or unreadable; strings compare case-blind, and
  // timestamps from year through second only.
  switch (type) {
    case ztSysAttrType_Boolean: {
      int a, b;
      return readBoth(bag, filter, bagTag, tag, &IztSysPropertyBag::GetBooleanProperty, a, b) && a == b;
    }
    case ztSysAttrType_Integer: {
      int a, b;
      return readBoth(bag, filter, bagTag, tag, &IztSysPropertyBag::GetIntegerProperty, a, b) && a == b;
    }
    case ztSysAttrType_UnsignedInteger: {
      unsigned a, b;
      return readBoth(bag, filter, bagTag, tag, &IztSysPropertyBag::GetUnsignedIntegerProperty, a, b) &&
             a == b;
    }
    case ztSysAttrType_Double: {
      double a, b;
      return readBoth(bag, filter, bagTag, tag, &IztSysPropertyBag::GetDoubleProperty, a, b) && a == b;
    }
    case ztSysAttrType_Guid: {
      GUID a, b;
      return readBoth(bag, filter, bagTag, tag, &IztSysPropertyBag::GetGuidProperty, a, b) && IsEqualGUID(a, b);
    }
    case ztSysAttrType_String: {
      CqvBStr a, b;
      if (FAILED(bag->GetStringProperty(bagTag, &a)) || FAILED(filter->GetStringProperty(tag, &b))) return 0;
      return qv::dsc::osdep::StringCaseCompare(a, b) == 0;
    }
    case ztSysAttrType_Timestamp: {
      ztSysAttrTimestamp a, b;
      return readBoth(bag, filter, bagTag, tag, &IztSysPropertyBag::GetTimestampProperty, a, b) &&
             a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
             a.minute == b.minute && a.second == b.second;
    }
  }
  return -1;
}

// Equal at the tag, or for an indexed base at any contiguous index from 0.
int tagEqual(IztSysPropertyBag* bag, IztSysPropertyBag* filter, unsigned tag, ztSysAttributeType type) {
  // A -1 returns at once; a tag with index bits set is compared only as itself.
  int eq = valuesEqual(bag, filter, tag, tag, type);
  if (eq != 0 || (tag & kIndexMask) != 0) return eq;
  ztSysAttributeType present;
  if (FAILED(bag->GetPropertyType(tag, &present))) return 0;  // no index 0: no family to search
  // Example: for filter tag T with T, T+1 and T+2 present in the bag, the filter's T is compared
  // against each, and the walk stops at the first absent index, T+3.
  for (unsigned i = 1; i <= kIndexMask; ++i) {
    ztSysAttributeType t;
    if (FAILED(bag->GetPropertyType(tag + i, &t))) return 0;
    if (valuesEqual(bag, filter, tag + i, tag, type) == 1) return 1;
  }
  return 0;
}

}  // namespace

// Walks the filter's tags; no filter or no enumerator counts as a match. AllPresent needs each tag
// present in the bag, MatchAll each tag equal, MatchNone no tag equal and MatchAny at least one,
// so a MatchAny that reaches the end of the tags gives ZT_E_WRONG_TYPE. An error reading the
// filter, or an uncomparable type, ends the walk with that error.
HRESULT PropertyBagCollection::DoesPropertyBagMatchFilter(IztSysPropertyBag* bag, ztSysFilterMode mode,
                                                          IztSysPropertyBag* filter) {
  if (!filter) return S_OK;
  IztSysEnumPropertyTag* e = nullptr;
  HRESULT hr = filter->EnumProperties(&e);
  if (FAILED(hr)) return hr;
  if (!e) return S_OK;
  HRESULT result = S_OK;
  unsigned tag;
  for (;;) {
    if (e->Next(1, &tag, nullptr) != S_OK) {
      result = mode == ztSysFilterMode_MatchAny ? ZT_E_WRONG_TYPE : S_OK;
      break;
    }
    ztSysAttributeType type;
    if (FAILED(result = filter->GetPropertyType(tag, &type))) break;
    if (mode == ztSysFilterMode_AllPresent) {
      ztSysAttributeType t;
      if (FAILED(result = bag->GetPropertyType(tag, &t))) break;
      continue;
    }
    const int eq = tagEqual(bag, filter, tag, type);
    if (eq < 0) {
      result = E_FAIL;
      break;
    }
    if (mode == ztSysFilterMode_MatchAll) {
      if (!eq) { result = ZT_E_WRONG_TYPE; break; }
    } else if (mode == ztSysFilterMode_MatchAny) {
      if (eq) { result = S_OK; break; }
    } else if (mode == ztSysFilterMode_MatchNone) {
      if (eq) { result = ZT_E_WRONG_TYPE; break; }
    } else {
      result = ZT_E_BAD_MODE;
      break;
    }
  }
  e->Release();
  return result;
}

// *found is cleared before the pointer checks, so it never keeps a stale bag. Each member's
// ItemURI is parsed like the query. Where the system URL is the same, count is how many of the
// query's (expert, item) pairs the member also holds. The first member with any shared pair wins,
// and partial is 1 when some query pairs were missing. A member whose URI cannot be read or parsed
// ends the search with that error.
HRESULT PropertyBagCollection::FindPropertyBagForURI(const wchar_t* itemURI, int* partial,
                                                     IztSysPropertyBag** found) {
  if (found) *found = nullptr;
  if (!itemURI || !partial || !found) return E_POINTER;
  try {
    CriticalSectionLock hold(lock_);
    Lumwick::CqvSystemUrl url;
    CztUriManager::Names experts, items;
    HRESULT hr = CztUriManager::ParseURI(qv::dsc::WideString(itemURI), url, experts, &items, false);
    if (FAILED(hr)) return hr;
    for (IztSysPropertyBag* b : static_cast<BagList&>(*this)) {
      if (!b) continue;
      CqvBStr uri;
      if (FAILED(hr = b->GetStringProperty(ztSysAttrTag_ItemURI, &uri))) return hr;
      Lumwick::CqvSystemUrl url2;
      CztUriManager::Names experts2, items2;
      if (FAILED(hr = CztUriManager::ParseURI(uri.ToDSCString(), url2, experts2, &items2, false))) return hr;
      if (url2 != url) continue;
      std::uint32_t count = 0;
      for (std::uint32_t k = 0; k < experts.size(); ++k)
        for (std::uint32_t m = 0; m < experts2.size(); ++m)
          if (experts[k] == experts2[m] && items[k] == items2[m]) {
            ++count;
            break;
          }
      if (count) {
        b->AddRef();
        *found = b;
        *partial = count < experts.size() ? 1 : 0;
        return S_OK;
      }
    }
    return ZT_E_NOT_FOUND;
  } catch (...) {
    // Any exception, from parsing or from string copies, becomes E_OUTOFMEMORY.
    return E_OUTOFMEMORY;
  }
}
