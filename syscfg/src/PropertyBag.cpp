/*
 * Keeps a bag of typed properties, each under a numeric tag, with a per-value changed flag, and
 * offers it through the property-bag interfaces. Values sit in one vector sorted by tag, so
 * lowerBound and find locate a tag by binary search and every insert keeps the order. Every public
 * operation takes the bag's critical section through Hold. The batch-lock calls can keep that
 * section across several calls, so the section must be re-entrant for the holding thread. Setters
 * mark the value they touch; Clone drops every mark; CopyFrom copies the source's marks only when
 * the whole copy succeeds.
 */
#include "qv/syscfg/PropertyBag.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <cwchar>
#include <new>

#include "qv/foundation/Exception.h"
#include "qv/foundation/Guid.h"
#include "qv/foundation/String.h"
#include "qv/foundation/osdep/Time.h"

namespace {

// Every interface operation holds the bag lock from start to end.
class Hold {
 public:
  explicit Hold(Lumwick::CqvCS& cs) : cs_(cs) { cs_.Lock(); }
  ~Hold() { cs_.Unlock(); }

 private:
  Lumwick::CqvCS& cs_;
};

}  // namespace

// Returns S_FALSE and leaves *out untouched when there are no tags; otherwise the tags go, in
// ascending order, into a heap vector handed to QvCreateOwningEnum.
HRESULT CreateTagEnumerator(const std::set<unsigned>& tags, IztSysEnumPropertyTag** out) {
  if (tags.empty()) return S_FALSE;
  std::vector<unsigned>* copy;
  try {
    copy = new std::vector<unsigned>(tags.begin(), tags.end());
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return QvCreateOwningEnum<CztSysEnumPropertyTagsSTL>(copy, out);
}

// Splits both 64-bit parts into 32-bit halves, in the order fractionLow, fractionHigh, secondsLow,
// secondsHigh; for example seconds 0x100000002 gives secondsLow 2 and secondsHigh 1.
ztSysAttrTimestampUTC TimestampFromParts(std::int64_t seconds, std::uint64_t fraction) {
  const auto s = static_cast<std::uint64_t>(seconds);
  return {static_cast<std::uint32_t>(fraction), static_cast<std::uint32_t>(fraction >> 32),
          static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(s >> 32)};
}

std::int64_t TimestampSeconds(const ztSysAttrTimestampUTC& t) {
  // Going through uint64 lets negative seconds survive: -1 is stored as two 0xFFFFFFFF halves and
  // rebuilds to -1.
  return static_cast<std::int64_t>((std::uint64_t(t.secondsHigh) << 32) | t.secondsLow);
}

std::uint64_t TimestampFraction(const ztSysAttrTimestampUTC& t) {
  return (std::uint64_t(t.fractionHigh) << 32) | t.fractionLow;
}

ztSysAttrTimestampUTC TimestampFromLocal(int year, int month, int day, int hour, int minute,
                                         int second) {
  // Years before 1904, and any time the conversion rejects, give the all-zero timestamp, which
  // GetTimestampProperty reads back as "no time".
  if (year < 1904) return {};
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets the conversion decide whether daylight saving applies to this local time.
  tm.tm_isdst = -1;
  try {
    qv::dsc::AbsTime t = qv::dsc::osdep::LocalDateTimeToAbsTime(tm);
    // The minimum AbsTime is taken as a failed conversion, not as a real time.
    if (t == qv::dsc::AbsTime::min) return {};
    return TimestampFromParts(t.integerWord(), t.fractionWord());
  } catch (const qv::dsc::exception::Exception&) {
    return {};
  }
}

// Copies the GUID field by field into the foundation Guid type so that its toString can produce
// the text.
qv::dsc::WideString GuidToText(const GUID& g) {
  qv::dsc::Guid d;
  d.Data1 = g.Data1;
  d.Data2 = g.Data2;
  d.Data3 = g.Data3;
  std::memcpy(d.Data4, g.Data4, 8);
  qv::dsc::WideString s;
  d.toString(s);
  return s;
}

CztDynamicPropertyBag::~CztDynamicPropertyBag() { DeleteAllProperties(); }

// On success the caller owns the one reference taken by AddRef; on failure *out stays null and the
// creation HRESULT is returned.
HRESULT CztDynamicPropertyBag::Create(IztSysPropertyBag4** out) {
  *out = nullptr;
  CQVComObject<CztDynamicPropertyBag>* b;
  HRESULT hr = CQVComObject<CztDynamicPropertyBag>::CreateInstance(&b);
  if (FAILED(hr)) return hr;
  b->AddRef();
  *out = b;
  return S_OK;
}

// Requires values_ to stay sorted by tag; returns the first value whose tag is not below the tag
// asked for, or end().
std::vector<CztPropertyValue>::iterator CztDynamicPropertyBag::lowerBound(unsigned tag) {
  return std::lower_bound(values_.begin(), values_.end(), tag,
                          [](const CztPropertyValue& v, unsigned t) { return v.tag < t; });
}

CztPropertyValue* CztDynamicPropertyBag::find(unsigned tag) {
  auto it = lowerBound(tag);
  // lowerBound may stop at a larger tag, so find also checks that the tag matches before returning
  // a pointer.
  return it != values_.end() && it->tag == tag ? &*it : nullptr;
}

template <class Put>
HRESULT CztDynamicPropertyBag::setValue(unsigned tag, ztSysAttributeType type, Put put) {
  Hold h(lock_);
  auto it = lowerBound(tag);
  // A new tag is inserted at its lower bound, so order holds: with tags {3,7}, setting 5 finds 7
  // and emplaces before it, giving {3,5,7}.
  if (it == values_.end() || it->tag != tag) {
    try {
      if (values_.capacity() == 0) {
        values_.reserve(16);  // what an item's bag holds after validation
        // reserve invalidates the iterator from lowerBound; end() is a correct place to insert
        // only because the vector is still empty here.
        it = values_.end();
      }
      it = values_.emplace(it);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    it->tag = tag;
    it->type = type;
  } else if (it->type != type) {
    return ZT_E_WRONG_TYPE;
  }
  // Assigning the same value again still marks the tag as changed.
  put(*it);
  mark(*it);
  return S_OK;
}

// Takes no lock; every caller holds Hold. hr is S_OK only when the tag exists with the asked type,
// and then a pointer is returned.
const CztPropertyValue* CztDynamicPropertyBag::getValue(unsigned tag, ztSysAttributeType type, HRESULT& hr) {
  const CztPropertyValue* v = find(tag);
  hr = !v ? ZT_E_NO_TAG : v->type != type ? ZT_E_WRONG_TYPE : S_OK;
  return hr == S_OK ? v : nullptr;
}

HRESULT CztDynamicPropertyBag::EnumProperties(IztSysEnumPropertyTag** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Hold h(lock_);
  // An empty bag returns S_FALSE with *out null, and no enumerator is made.
  if (values_.empty()) return S_FALSE;
  std::unique_ptr<std::vector<unsigned>> tags;
  try {
    tags = std::make_unique<std::vector<unsigned>>();
    tags->reserve(values_.size());
    for (const CztPropertyValue& v : values_) tags->push_back(v.tag);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return QvCreateOwningEnum<CztSysEnumPropertyTagsSTL>(tags.release(), out);
}

HRESULT CztDynamicPropertyBag::HasProperty(unsigned tag) {
  Hold h(lock_);
  return find(tag) ? S_OK : S_FALSE;
}

HRESULT CztDynamicPropertyBag::GetPropertyType(unsigned tag, ztSysAttributeType* out) {
  Hold h(lock_);
  const CztPropertyValue* v = find(tag);
  if (!v) return ZT_E_NO_TAG;
  *out = v->type;
  return S_OK;
}

HRESULT CztDynamicPropertyBag::DeleteProperty(unsigned tag) {
  Hold h(lock_);
  auto it = lowerBound(tag);
  if (it == values_.end() || it->tag != tag) return ZT_E_NO_TAG;
  // The value is unmarked before erase so the changed count no longer includes it.
  unmark(*it);
  values_.erase(it);
  return S_OK;
}

HRESULT CztDynamicPropertyBag::DeleteAllProperties() {
  Hold h(lock_);
  // clear drops the values without unmarking each one, so the count is reset by hand to stay at
  // zero with the flags.
  values_.clear();
  changedCount_ = 0;
  return S_OK;
}

HRESULT CztDynamicPropertyBag::SetBooleanProperty(unsigned tag, int value) {
  // Any non-zero input is stored as 1.
  return setValue(tag, ztSysAttrType_Boolean, [value](CztPropertyValue& v) { v.v.i = value != 0; });
}
HRESULT CztDynamicPropertyBag::SetIntegerProperty(unsigned tag, int value) {
  return setValue(tag, ztSysAttrType_Integer, [value](CztPropertyValue& v) { v.v.i = value; });
}
HRESULT CztDynamicPropertyBag::SetUnsignedIntegerProperty(unsigned tag, unsigned value) {
  return setValue(tag, ztSysAttrType_UnsignedInteger, [value](CztPropertyValue& v) { v.v.u = value; });
}
HRESULT CztDynamicPropertyBag::SetDoubleProperty(unsigned tag, double value) {
  return setValue(tag, ztSysAttrType_Double, [value](CztPropertyValue& v) { v.v.d = value; });
}
HRESULT CztDynamicPropertyBag::SetGuidProperty(unsigned tag, GUID value) {
  return setValue(tag, ztSysAttrType_Guid, [&value](CztPropertyValue& v) { v.v.g = value; });
}
HRESULT CztDynamicPropertyBag::SetStringProperty(unsigned tag, const wchar_t* value) {
  CqvBStr copy;
  try {
    copy = CqvBStr(value, false);  // may fail before anything changes
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // The copy made before the lock is moved into the value, so no allocation happens while the lock
  // is held.
  return setValue(tag, ztSysAttrType_String, [&copy](CztPropertyValue& v) { v.s = std::move(copy); });
}
HRESULT CztDynamicPropertyBag::_SetTimestampProperty(unsigned, const ztSysAttrTimestamp*) {
  // Local-time timestamps cannot be set on this bag; only the UTC setter stores timestamps.
  return E_NOTIMPL;
}
HRESULT CztDynamicPropertyBag::SetTimestampPropertyUTC(unsigned tag, const ztSysAttrTimestampUTC* value) {
  if (!value) return E_POINTER;
  return setValue(tag, ztSysAttrType_Timestamp, [value](CztPropertyValue& v) { v.v.t = *value; });
}

HRESULT CztDynamicPropertyBag::GetBooleanProperty(unsigned tag, int* out) {
  Hold h(lock_);
  HRESULT hr;
  const CztPropertyValue* v = getValue(tag, ztSysAttrType_Boolean, hr);
  *out = v && v->v.i ? 1 : 0;
  return hr;
}
HRESULT CztDynamicPropertyBag::GetIntegerProperty(unsigned tag, int* out) {
  Hold h(lock_);
  HRESULT hr;
  if (const CztPropertyValue* v = getValue(tag, ztSysAttrType_Integer, hr)) *out = v->v.i;
  return hr;
}
HRESULT CztDynamicPropertyBag::GetUnsignedIntegerProperty(unsigned tag, unsigned* out) {
  Hold h(lock_);
  HRESULT hr;
  if (const CztPropertyValue* v = getValue(tag, ztSysAttrType_UnsignedInteger, hr)) *out = v->v.u;
  return hr;
}
HRESULT CztDynamicPropertyBag::GetDoubleProperty(unsigned tag, double* out) {
  Hold h(lock_);
  HRESULT hr;
  if (const CztPropertyValue* v = getValue(tag, ztSysAttrType_Double, hr)) *out = v->v.d;
  return hr;
}
HRESULT CztDynamicPropertyBag::GetGuidProperty(unsigned tag, GUID* out) {
  Hold h(lock_);
  HRESULT hr;
  if (const CztPropertyValue* v = getValue(tag, ztSysAttrType_Guid, hr)) *out = v->v.g;
  return hr;
}
HRESULT CztDynamicPropertyBag::GetTimestampPropertyUTC(unsigned tag, ztSysAttrTimestampUTC* out) {
  Hold h(lock_);
  HRESULT hr;
  if (const CztPropertyValue* v = getValue(tag, ztSysAttrType_Timestamp, hr)) *out = v->v.t;
  return hr;
}

HRESULT CztDynamicPropertyBag::GetStringProperty(unsigned tag, wchar_t** out) {
  *out = nullptr;
  Hold h(lock_);
  HRESULT hr;
  const CztPropertyValue* v = getValue(tag, ztSysAttrType_String, hr);
  if (!v) return hr;
  const CqvBStr& s = v->s;
  // A stored null string succeeds with *out left null.
  if (!s) return S_OK;
  *out = QvSysAllocStringLen(s, s.length());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CztDynamicPropertyBag::GetTimestampProperty(unsigned tag, ztSysAttrTimestamp* out) {
  *out = {-1, -1, -1, -1, -1, -1};
  ztSysAttrTimestampUTC t{};
  HRESULT hr = GetTimestampPropertyUTC(tag, &t);
  if (FAILED(hr)) return hr;
  if (!t.fractionLow && !t.fractionHigh && !t.secondsLow && !t.secondsHigh) return S_OK;
  try {
    std::tm tm = qv::dsc::osdep::AbsTimeToLocalDateTime(
        qv::dsc::AbsTime::FromParts(TimestampSeconds(t), TimestampFraction(t)), true);
    *out = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  } catch (...) {
    // Outside what the system converts: no time.
  }
  return S_OK;
}

HRESULT CztDynamicPropertyBag::Clone(IztSysPropertyBag** out) {
  *out = nullptr;
  CQVComObject<CztDynamicPropertyBag>* b;
  // The clone gets its own reference for the caller. Only the source is locked while copying,
  // since no one else can reach the new bag yet.
  HRESULT hr = CQVComObject<CztDynamicPropertyBag>::CreateInstance(&b);
  if (FAILED(hr)) return hr;
  b->AddRef();
  try {
    // Value by value, unmarked; a failure leaves the values copied so far.
    Hold h(lock_);
    b->values_.reserve(values_.size());
    for (const CztPropertyValue& v : values_) {
      b->values_.push_back(v);
      b->values_.back().changed = false;
    }
  } catch (...) {
  }
  *out = b;
  return S_OK;
}

HRESULT CztDynamicPropertyBag::ClearChangedTags() {
  Hold h(lock_);
  // S_FALSE means no value was marked, so nothing was cleared.
  if (!changedCount_) return S_FALSE;
  for (CztPropertyValue& v : values_) v.changed = false;
  changedCount_ = 0;
  return S_OK;
}

HRESULT CztDynamicPropertyBag::EnumChangedTags(IztSysEnumPropertyTag** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Hold h(lock_);
  if (!changedCount_) return S_FALSE;
  std::unique_ptr<std::vector<unsigned>> tags;
  try {
    tags = std::make_unique<std::vector<unsigned>>();
    // changedCount_ is taken as the number of marked values, so the vector holds every changed tag
    // without growing.
    tags->reserve(changedCount_);
    for (const CztPropertyValue& v : values_)
      if (v.changed) tags->push_back(v.tag);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return QvCreateOwningEnum<CztSysEnumPropertyTagsSTL>(tags.release(), out);
}

HRESULT CztDynamicPropertyBag::AcquireBatchLock() {
  // Leaves the section locked after returning, so calls from the same thread go through and other
  // threads wait until ReleaseBatchLock.
  lock_.Lock();
  ++batchCount_;
  return S_OK;
}

HRESULT CztDynamicPropertyBag::ReleaseBatchLock() {
  Hold h(lock_);
  // Only the holding thread may release: another thread waits in Hold above
  // until the holder is done, and then finds the count at 0.
  if (batchCount_ == 0) return E_FAIL;
  // Each Acquire needs one Release; this Unlock undoes the Lock from AcquireBatchLock, and Hold's
  // own lock is released on return.
  --batchCount_;
  lock_.Unlock();
  return S_OK;
}

HRESULT CztDynamicPropertyBag::ClearChangedTag(unsigned tag, int* remaining) {
  Hold h(lock_);
  HRESULT hr;
  CztPropertyValue* v = find(tag);
  if (!v) {
    hr = ZT_E_NO_TAG;
  } else {
    hr = v->changed ? S_OK : S_FALSE;
    unmark(*v);
  }
  // remaining is a flag, 1 if any tag is still marked, not a count.
  if (remaining) *remaining = changedCount_ ? 1 : 0;
  return hr;
}

HRESULT CztDynamicPropertyBag::SetChangedTag(unsigned tag) {
  Hold h(lock_);
  CztPropertyValue* v = find(tag);
  if (!v) return ZT_E_NO_TAG;
  // Marks the tag again even if its value did not change.
  mark(*v);
  return S_OK;
}

namespace {

// Reads the next tag of an enumerator one at a time; false at the end.
bool nextTag(IztSysEnumPropertyTag* e, unsigned& tag) {
  // A null enumerator counts as an empty one, which covers sources that answer S_FALSE and hand
  // back no enumerator.
  return e && e->Next(1, &tag, nullptr) == S_OK;
}

// Reads the tag's type from the source and copies the value through the matching typed getter and
// setter, so the destination value gets the same type. Each setter marks the value.
HRESULT copyOne(IztSysPropertyBag* src, IztSysPropertyBag2* src2, CztDynamicPropertyBag& dst,
                unsigned tag) {
  ztSysAttributeType type;
  HRESULT hr = src->GetPropertyType(tag, &type);
  if (FAILED(hr)) return hr;
  switch (type) {
    case ztSysAttrType_Boolean: {
      int v;
      if (FAILED(hr = src->GetBooleanProperty(tag, &v))) return hr;
      return dst.SetBooleanProperty(tag, v);
    }
    case ztSysAttrType_Integer: {
      int v;
      if (FAILED(hr = src->GetIntegerProperty(tag, &v))) return hr;
      return dst.SetIntegerProperty(tag, v);
    }
    case ztSysAttrType_UnsignedInteger: {
      unsigned v;
      if (FAILED(hr = src->GetUnsignedIntegerProperty(tag, &v))) return hr;
      return dst.SetUnsignedIntegerProperty(tag, v);
    }
    case ztSysAttrType_Double: {
      double v;
      if (FAILED(hr = src->GetDoubleProperty(tag, &v))) return hr;
      return dst.SetDoubleProperty(tag, v);
    }
    case ztSysAttrType_Guid: {
      GUID v;
      if (FAILED(hr = src->GetGuidProperty(tag, &v))) return hr;
      return dst.SetGuidProperty(tag, v);
    }
    case ztSysAttrType_String: {
      CqvBStr v;
      if (FAILED(hr = src->GetStringProperty(tag, &v))) return hr;
      return dst.SetStringProperty(tag, v);
    }
    case ztSysAttrType_Timestamp: {
      ztSysAttrTimestampUTC v{};
      if (src2) {
        if (FAILED(hr = src2->GetTimestampPropertyUTC(tag, &v))) return hr;
      } else {
        ztSysAttrTimestamp l;
        if (FAILED(hr = src->GetTimestampProperty(tag, &l))) return hr;
        v = TimestampFromLocal(l.year, l.month, l.day, l.hour, l.minute, l.second);
      }
      return dst.SetTimestampPropertyUTC(tag, &v);
    }
  }
  // A type not handled above stops the copy with E_FAIL.
  return E_FAIL;
}

}  // namespace

HRESULT CztDynamicPropertyBag::CopyFrom(IztSysPropertyBag* source) {
  if (!source) return E_POINTER;
  // The bag is emptied first, so a failure part way leaves only the tags copied before it.
  DeleteAllProperties();
  IztSysPropertyBag2* src2 = nullptr;
  IztSysEnumPropertyTag* e = nullptr;
  HRESULT hr = S_OK;
  try {
    std::set<unsigned> changed;
    // The source's changed tags are gathered before copying, because copying marks every value;
    // after the copy they decide which marks to keep.
    if (SUCCEEDED(source->QueryInterface(IID_IztSysPropertyBag2, reinterpret_cast<void**>(&src2)))) {
      IztSysEnumPropertyTag* ce = nullptr;
      if (src2->EnumChangedTags(&ce) == S_OK) {
        unsigned tag;
        while (nextTag(ce, tag)) changed.insert(tag);
      }
      QvSafeRelease(ce);
    }
    hr = source->EnumProperties(&e);
    if (SUCCEEDED(hr)) {
      // S_FALSE from an empty source becomes S_OK, so an empty copy succeeds.
      hr = S_OK;
      unsigned tag;
      while (nextTag(e, tag)) {
        hr = copyOne(source, src2, *this, tag);
        if (FAILED(hr)) break;
      }
    }
    // Marks are made to match the source only when every value was copied; after a failure they
    // stay as the setters left them.
    if (SUCCEEDED(hr)) {
      Hold h(lock_);
      for (CztPropertyValue& v : values_) {
        if (changed.count(v.tag))
          mark(v);
        else
          unmark(v);
      }
    }
  } catch (...) {
    hr = E_OUTOFMEMORY;
  }
  QvSafeRelease(e);
  QvSafeRelease(src2);
  return hr;
}

// Locks only bags that expose IztSysPropertyBag3; the reference QueryInterface adds is kept in
// bag_. Any other bag gets no lock and bag_ stays null.
CztDynamicPropertyBagBatchLock::CztDynamicPropertyBagBatchLock(IztSysPropertyBag* bag) {
  if (bag && SUCCEEDED(bag->QueryInterface(IID_IztSysPropertyBag3, reinterpret_cast<void**>(&bag_))))
    bag_->AcquireBatchLock();
  else
    bag_ = nullptr;
}

CztDynamicPropertyBagBatchLock::~CztDynamicPropertyBagBatchLock() {
  // Unlocks before releasing the reference, so the bag is still alive when ReleaseBatchLock runs.
  if (bag_) {
    bag_->ReleaseBatchLock();
    bag_->Release();
  }
}
