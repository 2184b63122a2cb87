// Merging one bag into another (expert slots, service lists, values by type
// under an overwrite mode) and removing experts' slots from a bag.
#include <algorithm>
#include <new>
#include <vector>

#include "qv/foundation/osdep/StringCompare.h"
#include "qv/syscfg/Collection.h"
#include "qv/syscfg/ComObject.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/UriManager.h"

using qv::dsc::osdep::CriticalSectionLock;

namespace {

// Tag under which a merge records a conflict: its unsigned value is set to the tag whose source
// and target values differed.
constexpr unsigned kConflictTag = 0x100d000;
// Count and first entry of the service list that mergeServices unites; entry i lives at
// kMergeServiceEntry0 + i.
constexpr unsigned kMergeServiceCount = 0x1039000;
constexpr unsigned kMergeServiceEntry0 = 0x103a000;
// Base tags of one expert slot; slot i's values live at base + i, as transferDriverProperties and
// RemoveExperts compute them.
constexpr unsigned kSlotTags[] = {ztSysAttrTag_DriverExpertName0, ztSysAttrTag_DriverItemName0,
                                  ztSysAttrTag_DriverUserAlias0,  ztSysAttrTag_DriverGuid0,
                                  ztSysAttrTag_DriverWeight0,     ztSysAttrTag_ExpertInterfaceVersion,
                                  ztSysAttrTag_DriverFlag0};

// Turns a failed HRESULT into a thrown HRESULT, ending the whole merge step it is called from.
void mergeCheck(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

template <class I>
I* query(IUnknown* o, const IID& iid) {
  void* p = nullptr;
  // Null comes back both for a null object and for one lacking the interface; a non-null result
  // holds a reference the caller must release.
  if (!o || FAILED(o->QueryInterface(iid, &p))) return nullptr;
  return static_cast<I*>(p);
}

bool isUnknown(const wchar_t* s) { return s && qv::dsc::osdep::StringCaseCompare(s, L"Unknown") == 0; }
// Null, empty and "Unknown" in any case all count as no value when merging strings.
bool emptyString(const wchar_t* s) { return !s || !*s || isUnknown(s); }

bool sameTime(const ztSysAttrTimestamp& a, const ztSysAttrTimestamp& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}
bool zeroTime(const ztSysAttrTimestampUTC& t) {
  return !t.fractionLow && !t.fractionHigh && !t.secondsLow && !t.secondsHigh;
}
bool sameTime(const ztSysAttrTimestampUTC& a, const ztSysAttrTimestampUTC& b) {
  return a.fractionLow == b.fractionLow && a.fractionHigh == b.fractionHigh &&
         a.secondsLow == b.secondsLow && a.secondsHigh == b.secondsHigh;
}

// The common rule for values with an empty form: fill gaps, record and
// (mode 1) resolve conflicts.
template <class T, class Get, class Set, class IsEmpty, class Same>
void mergeValue(IztSysPropertyBag* source, IztSysPropertyBag* target, unsigned tag, ztSysMergeOverwriteMode mode,
                Get get, Set set, IsEmpty isEmpty, Same same) {
  T s{};
  // A missing source value throws, so callers pass only tags the source holds.
  mergeCheck(get(source, tag, &s));
  T t{};
  // Mode 0 always writes the source value; other modes write it only when the target has no value
  // or an empty one. Example with integers, where -1 is empty: target -1, source 5 gives 5 in
  // every mode.
  if (mode == 0 || FAILED(get(target, tag, &t)) || isEmpty(t)) {
    mergeCheck(set(target, tag, s));
    return;
  }
  // Equal values or an empty source leave the target alone with no conflict; otherwise the tag is
  // recorded under kConflictTag, and only mode 1 lets the source win. Example: target 3, source 5,
  // mode 2 keeps 3 and records the tag.
  if (same(s, t) || isEmpty(s)) return;
  mergeCheck(target->SetUnsignedIntegerProperty(kConflictTag, tag));
  if (mode == 1) mergeCheck(set(target, tag, s));
}

template <class T>
void mergeSimple(IztSysPropertyBag* source, IztSysPropertyBag* target, unsigned tag, ztSysMergeOverwriteMode mode,
                 HRESULT (IztSysPropertyBag::*get)(unsigned, T*), HRESULT (IztSysPropertyBag::*set)(unsigned, T),
                 bool hasEmpty, T empty) {
  // With hasEmpty false, as for doubles, no value counts as empty, so any differing target value
  // is a conflict.
  mergeValue<T>(
      source, target, tag, mode, [get](IztSysPropertyBag* b, unsigned g, T* v) { return (b->*get)(g, v); },
      [set](IztSysPropertyBag* b, unsigned g, const T& v) { return (b->*set)(g, v); },
      [hasEmpty, empty](const T& v) { return hasEmpty && v == empty; },
      [](const T& a, const T& b) { return a == b; });
}

void mergeTimestamp(IztSysPropertyBag* source, IztSysPropertyBag* target, unsigned tag,
                    ztSysMergeOverwriteMode mode) {
  IztSysPropertyBag2* s2 = query<IztSysPropertyBag2>(source, IID_IztSysPropertyBag2);
  IztSysPropertyBag2* t2 = query<IztSysPropertyBag2>(target, IID_IztSysPropertyBag2);
  struct Rel {
    IztSysPropertyBag2* p;
    ~Rel() { QvSafeRelease(p); }
  } r1{s2}, r2{t2};
  // Without the UTC interface on the target, both sides are compared as local timestamps, where a
  // year before 1904 counts as empty.
  if (!t2) {
    if (s2) return;  // only the source knows UTC: not merged
    mergeValue<ztSysAttrTimestamp>(
        source, target, tag, mode,
        [](IztSysPropertyBag* b, unsigned g, ztSysAttrTimestamp* v) { return b->GetTimestampProperty(g, v); },
        [](IztSysPropertyBag* b, unsigned g, const ztSysAttrTimestamp& v) { return b->_SetTimestampProperty(g, &v); },
        [](const ztSysAttrTimestamp& v) { return v.year < 1904; },
        [](const ztSysAttrTimestamp& a, const ztSysAttrTimestamp& b) { return sameTime(a, b); });
    return;
  }
  // With a UTC-capable target, values are compared in UTC; a source lacking UTC has its local
  // value converted by TimestampFromLocal, and a UTC value with all four parts zero counts as
  // empty.
  mergeValue<ztSysAttrTimestampUTC>(
      source, target, tag, mode,
      [source, target, s2, t2](IztSysPropertyBag* b, unsigned g, ztSysAttrTimestampUTC* v) -> HRESULT {
        // The getter tells the bags apart by pointer: target reads go through t2, source reads
        // through s2 or the local conversion.
        if (b == target) return t2->GetTimestampPropertyUTC(g, v);
        if (s2) return s2->GetTimestampPropertyUTC(g, v);
        ztSysAttrTimestamp l;
        HRESULT hr = source->GetTimestampProperty(g, &l);
        if (FAILED(hr)) return hr;
        *v = TimestampFromLocal(l.year, l.month, l.day, l.hour, l.minute, l.second);
        return S_OK;
      },
      [t2](IztSysPropertyBag*, unsigned g, const ztSysAttrTimestampUTC& v) { return t2->SetTimestampPropertyUTC(g, &v); },
      [](const ztSysAttrTimestampUTC& v) { return zeroTime(v); },
      [](const ztSysAttrTimestampUTC& a, const ztSysAttrTimestampUTC& b) { return sameTime(a, b); });
}

using Handled = std::vector<unsigned>;
bool contains(const Handled& h, unsigned tag) { return std::find(h.begin(), h.end(), tag) != h.end(); }

// Copies one value of any type from one bag to another.
HRESULT copyValue(IztSysPropertyBag* src, unsigned from, IztSysPropertyBag* dst, unsigned to, bool& present) {
  // Absent values, unreadable types and unhandled types return S_OK with present false; only the
  // write's result is passed back.
  present = false;
  ztSysAttributeType type;
  if (FAILED(src->GetPropertyType(from, &type))) return S_OK;
  HRESULT hr;
  switch (type) {
    case ztSysAttrType_Boolean:
    case ztSysAttrType_Integer: {
      int v;
      // Boolean and integer share one path by picking the member-function pair from the type.
      auto get = type == ztSysAttrType_Boolean ? &IztSysPropertyBag::GetBooleanProperty
                                               : &IztSysPropertyBag::GetIntegerProperty;
      auto set = type == ztSysAttrType_Boolean ? &IztSysPropertyBag::SetBooleanProperty
                                               : &IztSysPropertyBag::SetIntegerProperty;
      if (FAILED((src->*get)(from, &v))) return S_OK;
      present = true;
      return (dst->*set)(to, v);
    }
    case ztSysAttrType_UnsignedInteger: {
      unsigned v;
      if (FAILED(src->GetUnsignedIntegerProperty(from, &v))) return S_OK;
      present = true;
      return dst->SetUnsignedIntegerProperty(to, v);
    }
    case ztSysAttrType_Guid: {
      GUID v;
      if (FAILED(src->GetGuidProperty(from, &v))) return S_OK;
      present = true;
      return dst->SetGuidProperty(to, v);
    }
    case ztSysAttrType_String: {
      CqvBStr v;
      if (FAILED(hr = src->GetStringProperty(from, &v))) return S_OK;
      present = true;
      return dst->SetStringProperty(to, v);
    }
    default:
      return S_OK;  // slot tags hold none of the other types
  }
}

void transferDriverProperties(IztSysPropertyBag* source, IztSysPropertyBag* target, unsigned from, unsigned to,
                              Handled& handled) {
  // Example: from 2 to 0 copies DriverExpertName0 + 2 to DriverExpertName0 + 0, and likewise for
  // each base tag.
  for (unsigned base : kSlotTags) {
    bool present;
    HRESULT hr = copyValue(source, base + from, target, base + to, present);
    // The source tag is recorded before the write result is checked, so it is already in handled
    // if mergeCheck throws.
    if (present) handled.push_back(base + from);
    mergeCheck(hr);
  }
}

CqvBStr expertName(IztSysPropertyBag* bag, unsigned i) {
  CqvBStr s;
  // Throws when slot i has no expert name.
  mergeCheck(bag->GetStringProperty(ztSysAttrTag_DriverExpertName0 + i, &s));
  return s;
}

void rebuildUri(IztSysPropertyBag* bag, const CqvBStr& uri) {
  Lumwick::CqvSystemUrl url;
  mergeCheck(CztUriManager::ParseTarget(uri.ToDSCString(), url));
  mergeCheck(CztUriManager::CreateItemURI(url, bag));
}

void uniteSlots(IztSysPropertyBag* source, IztSysPropertyBag* target, Handled& handled) {
  int nS = 0, nT = 0;
  if (FAILED(source->GetIntegerProperty(ztSysAttrTag_NumberOfDrivers, &nS))) nS = 0;
  // A missing or negative target count starts from zero; a negative source count matches nothing.
  if (FAILED(target->GetIntegerProperty(ztSysAttrTag_NumberOfDrivers, &nT)) || nT < 0) nT = 0;
  const int targetSlots = nT;
  std::vector<CqvBStr> names;
  names.reserve(targetSlots);
  // Names come only from the slots the target had before the merge, so source slots appended below
  // are never matched against each other.
  for (int k = 0; k < targetSlots; ++k) names.push_back(expertName(target, k));
  for (int j = 0; j < nS; ++j) {
    CqvBStr name = expertName(source, j);
    int slot = -1;
    // Example: target [A, B], source [B, C]: B lands in slot 1, C is appended as slot 2, and the
    // count becomes 3.
    for (int k = 0; k < targetSlots && slot < 0; ++k)
      if (names[k] == name) slot = k;
    if (slot < 0) slot = nT++;
    transferDriverProperties(source, target, j, slot, handled);
  }
  mergeCheck(target->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, nT));
  // Count and item URI are marked handled so mergeTags does not merge them again by mode.
  handled.push_back(ztSysAttrTag_NumberOfDrivers);
  CqvBStr uri;
  mergeCheck(target->GetStringProperty(ztSysAttrTag_ItemURI, &uri));
  handled.push_back(ztSysAttrTag_ItemURI);
  Lumwick::CqvSystemUrl url;
  mergeCheck(CztUriManager::ParseTarget(uri.ToDSCString(), url));
  // The URI is always read and parsed, and a failure there throws, but it is rebuilt only when
  // either bag had slots.
  if (nT + nS > 0) mergeCheck(CztUriManager::CreateItemURI(url, target));
}

void mergeServices(IztSysPropertyBag* source, IztSysPropertyBag* target, unsigned tagCount, const unsigned* tags,
                   Handled& handled) {
  // With a tag filter, services are united only when the filter names the count tag or entry 0.
  if (tags) {
    bool listed = false;
    for (unsigned i = 0; i < tagCount && !listed; ++i)
      listed = tags[i] == kMergeServiceCount || tags[i] == kMergeServiceEntry0;
    if (!listed) return;
  }
  int nS = 0;
  // A source without a service count, or with zero, leaves the target's list as it is.
  if (FAILED(source->GetIntegerProperty(kMergeServiceCount, &nS)) || nS == 0) return;
  std::vector<unsigned> values;
  auto collect = [&values](IztSysPropertyBag* bag, int n) {
    for (int i = 0; i < n; ++i) {
      unsigned v;
      mergeCheck(bag->GetUnsignedIntegerProperty(kMergeServiceEntry0 + i, &v));
      // Duplicates are dropped across both bags; the union is sorted and written from entry 0 up.
      // Example: source {5, 2}, target {2, 9} gives entries 2, 5, 9 and count 3.
      if (std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
    }
  };
  collect(source, nS);
  int nT = 0;
  if (SUCCEEDED(target->GetIntegerProperty(kMergeServiceCount, &nT))) collect(target, nT);
  std::sort(values.begin(), values.end());
  for (unsigned i = 0; i < values.size(); ++i) {
    mergeCheck(target->SetUnsignedIntegerProperty(kMergeServiceEntry0 + i, values[i]));
    handled.push_back(kMergeServiceEntry0 + i);
  }
  mergeCheck(target->SetIntegerProperty(kMergeServiceCount, static_cast<int>(values.size())));
  handled.push_back(kMergeServiceCount);
}

void mergeTags(IztSysPropertyBag* source, IztSysPropertyBag* target, ztSysMergeOverwriteMode mode,
               unsigned tagCount, const unsigned* tags, Handled& handled) {
  IztSysEnumPropertyTag* e = nullptr;
  mergeCheck(source->EnumProperties(&e));
  // A successful call that returns no enumerator ends the step with nothing merged.
  if (!e) return;
  struct Rel {
    IztSysEnumPropertyTag* p;
    ~Rel() { p->Release(); }
  } rel{e};
  std::vector<unsigned> all;
  all.reserve(64);
  unsigned t;
  while (e->Next(1, &t, nullptr) == S_OK) all.push_back(t);
  for (unsigned tag : all) {
    // Tags already taken by the slot and service steps are skipped, so they are not merged again
    // by mode.
    if (contains(handled, tag)) continue;
    // A zero tagCount merges every tag; otherwise a tag passes when listed itself or, for an
    // indexed tag, when its tag with the kIndexMask bits cleared is listed.
    if (tagCount) {
      const unsigned* end = tags + tagCount;
      bool listed = std::find(tags, end, tag) != end ||
                    ((tag & kIndexMask) && std::find(tags, end, tag & ~kIndexMask) != end);
      if (!listed) continue;
    }
    // Recorded before merging so clearMarks covers it even if MergeSingleTag throws.
    handled.push_back(tag);
    PropertyBagCollection::MergeSingleTag(source, target, tag, mode);
  }
}

// Clears the marks of the given tags on a bag that only has the
// clear-everything call: clear all, then write the others back unchanged.
void clearSpecificChangedTags(IztSysPropertyBag2* bag, const Handled& handled) {
  IztSysEnumPropertyTag* e = nullptr;
  std::vector<unsigned> changed;
  if (SUCCEEDED(bag->EnumChangedTags(&e)) && e) {
    unsigned t;
    while (e->Next(1, &t, nullptr) == S_OK) changed.push_back(t);
    e->Release();
  }
  bag->ClearChangedTags();
  for (unsigned tag : changed) {
    if (contains(handled, tag)) continue;
    ztSysAttributeType type;
    if (FAILED(bag->GetPropertyType(tag, &type))) return;
    if (type == ztSysAttrType_Timestamp) {
      ztSysAttrTimestampUTC v;
      if (FAILED(bag->GetTimestampPropertyUTC(tag, &v)) || FAILED(bag->SetTimestampPropertyUTC(tag, &v))) return;
      continue;
    }
    if (type == ztSysAttrType_Double) {
      double v;
      if (FAILED(bag->GetDoubleProperty(tag, &v)) || FAILED(bag->SetDoubleProperty(tag, v))) return;
      continue;
    }
    bool present;
    if (type < 1 || type > 7 || FAILED(copyValue(bag, tag, bag, tag, present)) || !present) return;
  }
}

void clearMarks(IztSysPropertyBag* target, const Handled& handled, bool clearAll) {
  // clearAll clears every mark through the Bag2 interface; a bag without it keeps its marks.
  if (clearAll) {
    if (auto* b2 = query<IztSysPropertyBag2>(target, IID_IztSysPropertyBag2)) {
      b2->ClearChangedTags();
      b2->Release();
    }
    return;
  }
  // Otherwise only the handled tags are cleared, one by one where Bag4 exists, else by the Bag2
  // rewrite; a bag with neither keeps all its marks.
  if (auto* b4 = query<IztSysPropertyBag4>(target, IID_IztSysPropertyBag4)) {
    for (unsigned tag : handled) b4->ClearChangedTag(tag, nullptr);
    b4->Release();
  } else if (auto* b2 = query<IztSysPropertyBag2>(target, IID_IztSysPropertyBag2)) {
    clearSpecificChangedTags(b2, handled);
    b2->Release();
  }
}

}  // namespace

void PropertyBagCollection::MergeSingleTag(IztSysPropertyBag* source, IztSysPropertyBag* target, unsigned tag,
                                           ztSysMergeOverwriteMode mode) {
  ztSysAttributeType type;
  // The source's type picks the accessor pair; an unreadable type throws.
  mergeCheck(source->GetPropertyType(tag, &type));
  switch (type) {
    case ztSysAttrType_Boolean:
      // Empty values are false for booleans, -1 for integers and 0 for unsigned; doubles have
      // none.
      return mergeSimple<int>(source, target, tag, mode, &IztSysPropertyBag::GetBooleanProperty,
                              &IztSysPropertyBag::SetBooleanProperty, true, 0);
    case ztSysAttrType_Integer:
      return mergeSimple<int>(source, target, tag, mode, &IztSysPropertyBag::GetIntegerProperty,
                              &IztSysPropertyBag::SetIntegerProperty, true, -1);
    case ztSysAttrType_UnsignedInteger:
      return mergeSimple<unsigned>(source, target, tag, mode, &IztSysPropertyBag::GetUnsignedIntegerProperty,
                                   &IztSysPropertyBag::SetUnsignedIntegerProperty, true, 0u);
    case ztSysAttrType_Double:
      return mergeSimple<double>(source, target, tag, mode, &IztSysPropertyBag::GetDoubleProperty,
                                 &IztSysPropertyBag::SetDoubleProperty, false, 0.0);
    case ztSysAttrType_Guid:
      return mergeValue<GUID>(
          source, target, tag, mode, [](IztSysPropertyBag* b, unsigned g, GUID* v) { return b->GetGuidProperty(g, v); },
          [](IztSysPropertyBag* b, unsigned g, const GUID& v) { return b->SetGuidProperty(g, v); },
          [](const GUID& v) { return IsEqualGUID(v, GUID{}); },
          [](const GUID& a, const GUID& b) { return IsEqualGUID(a, b); });
    case ztSysAttrType_String: {
      CqvBStr s;
      mergeCheck(source->GetStringProperty(tag, &s));
      CqvBStr t;
      // Strings follow the mergeValue rule, but emptiness includes "Unknown" and comparison
      // ignores case, so "abc" against "ABC" is no conflict.
      if (mode == 0 || FAILED(target->GetStringProperty(tag, &t)) || emptyString(t)) {
        mergeCheck(target->SetStringProperty(tag, s));
        return;
      }
      if (!s || !*s || isUnknown(s) || qv::dsc::osdep::StringCaseCompare(s, t) == 0) return;
      mergeCheck(target->SetUnsignedIntegerProperty(kConflictTag, tag));
      if (mode == 1) mergeCheck(target->SetStringProperty(tag, s));
      return;
    }
    case ztSysAttrType_Timestamp:
      return mergeTimestamp(source, target, tag, mode);
  }
  // Any other type throws E_FAIL.
  throw E_FAIL;
}

HRESULT PropertyBagCollection::MergeBags(IztSysPropertyBag* source, IztSysPropertyBag* target,
                                         ztSysMergeOverwriteMode mode, unsigned tagCount, const unsigned* tags,
                                         bool skipExpertSlots, bool clearAllChangeMarks) {
  if (!source || !target) return E_POINTER;
  // The batch lock object lives until return, covering both the merge and the clearing of marks.
  CztDynamicPropertyBagBatchLock batch(target);
  Handled handled;
  const HRESULT result = QvCatchAll([&]() -> HRESULT {
    handled.reserve(64);  // the tags of a typical merge, without regrowing
    // Order matters: the slot and service steps fill handled first so mergeTags skips their tags.
    // Services are united only for modes other than 0; in mode 0 their tags fall through to
    // mergeTags and are overwritten like other values.
    if (!skipExpertSlots) uniteSlots(source, target, handled);
    if (mode != 0) mergeServices(source, target, tagCount, tags, handled);
    mergeTags(source, target, mode, tagCount, tags, handled);
    return S_OK;
  });
  // Marks are cleared even after a failed merge, for the tags handled before it stopped; any
  // exception here is swallowed so the merge result is returned as is.
  try {
    clearMarks(target, handled, clearAllChangeMarks);
  } catch (...) {
  }
  return result;
}

int PropertyBagCollection::CalculateOverwriteMode(IztSysPropertyBag* a, IztSysPropertyBag* b) {
  int wa, wb;
  // With both weights present, bag a gets mode 1 (its values win conflicts) when its weight is at
  // least b's, else mode 2. Example: 5 against 3 gives 1, 3 against 5 gives 2.
  if (SUCCEEDED(a->GetIntegerProperty(ztSysAttrTag_DriverWeight0, &wa)) &&
      SUCCEEDED(b->GetIntegerProperty(ztSysAttrTag_DriverWeight0, &wb)))
    return wa >= wb ? 1 : 2;
  CqvBStr na, nb;
  // Otherwise equal slot-0 expert names give mode 1; anything else, including a missing name,
  // gives 2.
  if (SUCCEEDED(a->GetStringProperty(ztSysAttrTag_DriverExpertName0, &na)) &&
      SUCCEEDED(b->GetStringProperty(ztSysAttrTag_DriverExpertName0, &nb)) && na == nb)
    return 1;
  return 2;
}

HRESULT PropertyBagCollection::MergePropertyBags(IztSysPropertyBag* source, IztSysPropertyBag* target,
                                                 int overwrite) {
  // A nonzero overwrite means mode 0; otherwise mode 3, resolved from weights and names. The
  // target must belong to this collection.
  return MergePropertyBagsWithMode(source, target, overwrite ? 0 : 3, 1);
}

HRESULT PropertyBagCollection::MergePropertyBagsWithMode(IztSysPropertyBag* source, IztSysPropertyBag* target,
                                                         ztSysMergeOverwriteMode mode, int targetMustBeMember) {
  IztSysPropertyBag4* t4 = query<IztSysPropertyBag4>(target, IID_IztSysPropertyBag4);
  struct Rel {
    IztSysPropertyBag4* p;
    ~Rel() { QvSafeRelease(p); }
  } rel{t4};
  // A target without Bag4 is refused with E_POINTER; t4 is the pointer merged into.
  if (!source || !t4) return E_POINTER;
  // The unsigned cast makes negative modes fail the same check.
  if (static_cast<unsigned>(mode) > 3) return ZT_E_BAD_MODE;
  CriticalSectionLock hold(lock_);
  if (targetMustBeMember && !IsMember(target)) return ZT_E_NOT_FOUND;
  if (mode == 3) mode = CalculateOverwriteMode(source, t4);
  // Merges every tag including expert slots and clears all change marks; ContentChanged runs even
  // when the merge failed.
  HRESULT hr = MergeBags(source, t4, mode, 0, nullptr, false, true);
  ContentChanged(target);
  return hr;
}

HRESULT PropertyBagCollection::RemoveExpertsFromPropertyBag(IztSysPropertyBag* bag, unsigned count,
                                                            const wchar_t* const* names, int* wholeItem) {
  if (!bag || !names || !wholeItem) return E_POINTER;
  // Zero names gives E_FAIL before the lock is taken.
  if (count == 0) return E_FAIL;
  CriticalSectionLock hold(lock_);
  if (!IsMember(bag)) return ZT_E_NOT_FOUND;
  HRESULT hr = RemoveExperts(bag, count, names);
  ContentChanged(bag);
  *wholeItem = hr == S_FALSE ? 1 : 0;
  return hr;
}

HRESULT PropertyBagCollection::RemoveExperts(IztSysPropertyBag* bag, unsigned count, const wchar_t* const* names) {
  CztDynamicPropertyBagBatchLock batch(bag);
  return QvCatchAll([&]() -> HRESULT {
    int n = 0;
    mergeCheck(bag->GetIntegerProperty(ztSysAttrTag_NumberOfDrivers, &n));
    // Every name is checked before anything changes, so one unknown name leaves the bag untouched.
    for (unsigned r = 0; r < count; ++r) {
      if (n <= 0) return ZT_E_EXPERT_NOT_FOUND;
      const CqvBStr wanted(names[r], false);
      bool found = false;
      for (int j = 0; j < n && !found; ++j) found = expertName(bag, j) == wanted;
      if (!found) return ZT_E_EXPERT_NOT_FOUND;
    }
    // Removing as many names as there are slots returns S_FALSE without changing the bag.
    if (count == static_cast<unsigned>(n)) return S_FALSE;
    CqvBStr uri;
    // The URI is read before compaction and used to rebuild it afterwards.
    mergeCheck(bag->GetStringProperty(ztSysAttrTag_ItemURI, &uri));
    int kept = 0;
    Handled unused;
    // Kept slots shift down. Example: slots [A, B, C], remove B: A stays at 0, C moves from 2 to
    // 1, and kept ends at 2.
    for (int j = 0; j < n; ++j) {
      CqvBStr name = expertName(bag, j);
      bool drop = false;
      for (unsigned r = 0; r < count && !drop; ++r)
        drop = qv::dsc::osdep::StringCaseCompare(name, names[r]) == 0;
      if (drop) continue;
      if (kept < j) transferDriverProperties(bag, bag, j, kept, unused);
      ++kept;
    }
    mergeCheck(bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, kept));
    // Slots from kept up to the old count are deleted; deleting the first five base tags must
    // succeed, while the last two are deleted ignoring failure.
    for (int x = kept; x < n; ++x) {
      for (unsigned k = 0; k < 5; ++k) mergeCheck(bag->DeleteProperty(kSlotTags[k] + x));
      bag->DeleteProperty(kSlotTags[5] + x);
      bag->DeleteProperty(kSlotTags[6] + x);
    }
    rebuildUri(bag, uri);
    return S_OK;
  });
}
