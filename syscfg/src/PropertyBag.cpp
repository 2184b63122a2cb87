#include "qv/syscfg/PropertyBag.h"

#include <cstring>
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

// A stored string: CqvBStr, null allowed.
using StringValue = CztTemplatePropertyValue<CqvBStr>;

}  // namespace

HRESULT CreateTagEnumerator(const std::set<unsigned>& tags, IztSysEnumPropertyTag** out) {
  if (tags.empty()) return S_FALSE;
  std::set<unsigned>* copy;
  try {
    copy = new std::set<unsigned>(tags);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return QvCreateOwningEnum<CztSysEnumPropertyTagsSTL>(copy, out);
}

ztSysAttrTimestampUTC TimestampFromParts(std::int64_t seconds, std::uint64_t fraction) {
  const auto s = static_cast<std::uint64_t>(seconds);
  return {static_cast<std::uint32_t>(fraction), static_cast<std::uint32_t>(fraction >> 32),
          static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(s >> 32)};
}

std::int64_t TimestampSeconds(const ztSysAttrTimestampUTC& t) {
  return static_cast<std::int64_t>((std::uint64_t(t.secondsHigh) << 32) | t.secondsLow);
}

std::uint64_t TimestampFraction(const ztSysAttrTimestampUTC& t) {
  return (std::uint64_t(t.fractionHigh) << 32) | t.fractionLow;
}

ztSysAttrTimestampUTC TimestampFromLocal(int year, int month, int day, int hour, int minute,
                                         int second) {
  if (year < 1904) return {};
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  try {
    qv::dsc::AbsTime t = qv::dsc::osdep::LocalDateTimeToAbsTime(tm);
    if (t == qv::dsc::AbsTime::min) return {};
    return TimestampFromParts(t.integerWord(), t.fractionWord());
  } catch (const qv::dsc::exception::Exception&) {
    return {};
  }
}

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

HRESULT CztDynamicPropertyBag::Create(IztSysPropertyBag4** out) {
  *out = nullptr;
  CQVComObject<CztDynamicPropertyBag>* b;
  HRESULT hr = CQVComObject<CztDynamicPropertyBag>::CreateInstance(&b);
  if (FAILED(hr)) return hr;
  b->AddRef();
  *out = b;
  return S_OK;
}

template <class T>
HRESULT CztDynamicPropertyBag::setValue(unsigned tag, ztSysAttributeType type, const T& v) {
  Hold h(lock_);
  try {
    auto it = values_.find(tag);
    if (it != values_.end()) {
      if (it->second->GetPropType() != type) return ZT_E_WRONG_TYPE;
      T copy(v);  // a string copy may fail before anything changes
      std::swap(static_cast<CztTemplatePropertyValue<T>&>(*it->second).value, copy);
      mark(*it->second);
      return S_OK;
    }
    auto value = std::make_unique<CztTemplatePropertyValue<T>>(type, v);
    CztPropertyValue& stored = *value;
    values_.emplace_hint(it, tag, std::move(value));
    mark(stored);
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

template <class T>
HRESULT CztDynamicPropertyBag::getValue(unsigned tag, ztSysAttributeType type, T& v) {
  Hold h(lock_);
  auto it = values_.find(tag);
  if (it == values_.end()) return ZT_E_NO_TAG;
  if (it->second->GetPropType() != type) return ZT_E_WRONG_TYPE;
  v = static_cast<CztTemplatePropertyValue<T>&>(*it->second).value;
  return S_OK;
}

HRESULT CztDynamicPropertyBag::EnumProperties(IztSysEnumPropertyTag** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Hold h(lock_);
  if (values_.empty()) return S_FALSE;
  std::unique_ptr<std::set<unsigned>> tags;
  try {
    tags = std::make_unique<std::set<unsigned>>();
    for (auto& [tag, v] : values_) tags->insert(tags->end(), tag);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return QvCreateOwningEnum<CztSysEnumPropertyTagsSTL>(tags.release(), out);
}

HRESULT CztDynamicPropertyBag::HasProperty(unsigned tag) {
  Hold h(lock_);
  return values_.count(tag) ? S_OK : S_FALSE;
}

HRESULT CztDynamicPropertyBag::GetPropertyType(unsigned tag, ztSysAttributeType* out) {
  Hold h(lock_);
  auto it = values_.find(tag);
  if (it == values_.end()) return ZT_E_NO_TAG;
  *out = it->second->GetPropType();
  return S_OK;
}

HRESULT CztDynamicPropertyBag::DeleteProperty(unsigned tag) {
  Hold h(lock_);
  auto it = values_.find(tag);
  if (it == values_.end()) return ZT_E_NO_TAG;
  unmark(*it->second);
  values_.erase(it);
  return S_OK;
}

HRESULT CztDynamicPropertyBag::DeleteAllProperties() {
  Hold h(lock_);
  values_.clear();
  changedCount_ = 0;
  return S_OK;
}

HRESULT CztDynamicPropertyBag::SetBooleanProperty(unsigned tag, int value) {
  return setValue<bool>(tag, ztSysAttrType_Boolean, value != 0);
}
HRESULT CztDynamicPropertyBag::SetIntegerProperty(unsigned tag, int value) {
  return setValue<int>(tag, ztSysAttrType_Integer, value);
}
HRESULT CztDynamicPropertyBag::SetUnsignedIntegerProperty(unsigned tag, unsigned value) {
  return setValue<unsigned>(tag, ztSysAttrType_UnsignedInteger, value);
}
HRESULT CztDynamicPropertyBag::SetDoubleProperty(unsigned tag, double value) {
  return setValue<double>(tag, ztSysAttrType_Double, value);
}
HRESULT CztDynamicPropertyBag::SetGuidProperty(unsigned tag, GUID value) {
  return setValue<GUID>(tag, ztSysAttrType_Guid, value);
}
HRESULT CztDynamicPropertyBag::SetStringProperty(unsigned tag, const wchar_t* value) {
  try {
    return setValue<CqvBStr>(tag, ztSysAttrType_String, CqvBStr(value, false));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
HRESULT CztDynamicPropertyBag::_SetTimestampProperty(unsigned, const ztSysAttrTimestamp*) {
  return E_NOTIMPL;
}
HRESULT CztDynamicPropertyBag::SetTimestampPropertyUTC(unsigned tag, const ztSysAttrTimestampUTC* value) {
  if (!value) return E_POINTER;
  return setValue<ztSysAttrTimestampUTC>(tag, ztSysAttrType_Timestamp, *value);
}

HRESULT CztDynamicPropertyBag::GetBooleanProperty(unsigned tag, int* out) {
  bool v = false;
  HRESULT hr = getValue<bool>(tag, ztSysAttrType_Boolean, v);
  *out = SUCCEEDED(hr) && v ? 1 : 0;
  return hr;
}
HRESULT CztDynamicPropertyBag::GetIntegerProperty(unsigned tag, int* out) {
  return getValue<int>(tag, ztSysAttrType_Integer, *out);
}
HRESULT CztDynamicPropertyBag::GetUnsignedIntegerProperty(unsigned tag, unsigned* out) {
  return getValue<unsigned>(tag, ztSysAttrType_UnsignedInteger, *out);
}
HRESULT CztDynamicPropertyBag::GetDoubleProperty(unsigned tag, double* out) {
  return getValue<double>(tag, ztSysAttrType_Double, *out);
}
HRESULT CztDynamicPropertyBag::GetGuidProperty(unsigned tag, GUID* out) {
  return getValue<GUID>(tag, ztSysAttrType_Guid, *out);
}
HRESULT CztDynamicPropertyBag::GetTimestampPropertyUTC(unsigned tag, ztSysAttrTimestampUTC* out) {
  return getValue<ztSysAttrTimestampUTC>(tag, ztSysAttrType_Timestamp, *out);
}

HRESULT CztDynamicPropertyBag::GetStringProperty(unsigned tag, wchar_t** out) {
  *out = nullptr;
  Hold h(lock_);
  auto it = values_.find(tag);
  if (it == values_.end()) return ZT_E_NO_TAG;
  if (it->second->GetPropType() != ztSysAttrType_String) return ZT_E_WRONG_TYPE;
  const CqvBStr& s = static_cast<StringValue&>(*it->second).value;
  if (!s) return S_OK;
  *out = QvSysAllocStringLen(s, s.length());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CztDynamicPropertyBag::GetTimestampProperty(unsigned tag, ztSysAttrTimestamp* out) {
  *out = {-1, -1, -1, -1, -1, -1};
  ztSysAttrTimestampUTC t{};
  HRESULT hr = getValue<ztSysAttrTimestampUTC>(tag, ztSysAttrType_Timestamp, t);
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
  HRESULT hr = CQVComObject<CztDynamicPropertyBag>::CreateInstance(&b);
  if (FAILED(hr)) return hr;
  b->AddRef();
  try {
    // Value by value, unmarked; a failure leaves the values copied so far.
    Hold h(lock_);
    for (const auto& [tag, v] : values_) b->values_.emplace_hint(b->values_.end(), tag, v->Copy());
  } catch (...) {
  }
  *out = b;
  return S_OK;
}

HRESULT CztDynamicPropertyBag::ClearChangedTags() {
  Hold h(lock_);
  if (!changedCount_) return S_FALSE;
  for (auto& [tag, v] : values_) v->changed = false;
  changedCount_ = 0;
  return S_OK;
}

HRESULT CztDynamicPropertyBag::EnumChangedTags(IztSysEnumPropertyTag** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Hold h(lock_);
  if (!changedCount_) return S_FALSE;
  std::unique_ptr<std::set<unsigned>> tags;
  try {
    tags = std::make_unique<std::set<unsigned>>();
    for (auto& [tag, v] : values_)
      if (v->changed) tags->insert(tags->end(), tag);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return QvCreateOwningEnum<CztSysEnumPropertyTagsSTL>(tags.release(), out);
}

HRESULT CztDynamicPropertyBag::AcquireBatchLock() {
  lock_.Lock();
  ++batchCount_;
  return S_OK;
}

HRESULT CztDynamicPropertyBag::ReleaseBatchLock() {
  Hold h(lock_);
  // Only the holding thread may release: another thread waits in Hold above
  // until the holder is done, and then finds the count at 0.
  if (batchCount_ == 0) return E_FAIL;
  --batchCount_;
  lock_.Unlock();
  return S_OK;
}

HRESULT CztDynamicPropertyBag::ClearChangedTag(unsigned tag, int* remaining) {
  Hold h(lock_);
  HRESULT hr;
  auto it = values_.find(tag);
  if (it == values_.end()) {
    hr = ZT_E_NO_TAG;
  } else {
    hr = it->second->changed ? S_OK : S_FALSE;
    unmark(*it->second);
  }
  if (remaining) *remaining = changedCount_ ? 1 : 0;
  return hr;
}

HRESULT CztDynamicPropertyBag::SetChangedTag(unsigned tag) {
  Hold h(lock_);
  auto it = values_.find(tag);
  if (it == values_.end()) return ZT_E_NO_TAG;
  mark(*it->second);
  return S_OK;
}

namespace {

// Reads the next tag of an enumerator one at a time; false at the end.
bool nextTag(IztSysEnumPropertyTag* e, unsigned& tag) {
  return e && e->Next(1, &tag, nullptr) == S_OK;
}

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
  return E_FAIL;
}

}  // namespace

HRESULT CztDynamicPropertyBag::CopyFrom(IztSysPropertyBag* source) {
  if (!source) return E_POINTER;
  DeleteAllProperties();
  IztSysPropertyBag2* src2 = nullptr;
  IztSysEnumPropertyTag* e = nullptr;
  HRESULT hr = S_OK;
  try {
    std::set<unsigned> changed;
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
      hr = S_OK;
      unsigned tag;
      while (nextTag(e, tag)) {
        hr = copyOne(source, src2, *this, tag);
        if (FAILED(hr)) break;
      }
    }
    if (SUCCEEDED(hr)) {
      Hold h(lock_);
      for (auto& [tag, v] : values_) {
        if (changed.count(tag))
          mark(*v);
        else
          unmark(*v);
      }
    }
  } catch (...) {
    hr = E_OUTOFMEMORY;
  }
  QvSafeRelease(e);
  QvSafeRelease(src2);
  return hr;
}

CztDynamicPropertyBagBatchLock::CztDynamicPropertyBagBatchLock(IztSysPropertyBag* bag) {
  if (bag && SUCCEEDED(bag->QueryInterface(IID_IztSysPropertyBag3, reinterpret_cast<void**>(&bag_))))
    bag_->AcquireBatchLock();
  else
    bag_ = nullptr;
}

CztDynamicPropertyBagBatchLock::~CztDynamicPropertyBagBatchLock() {
  if (bag_) {
    bag_->ReleaseBatchLock();
    bag_->Release();
  }
}
