// The property bag: typed values keyed by 32-bit tags, the set of tags
// changed since it was last cleared, and a batch lock that keeps the bag for
// one thread across several operations.
#pragma once

#include <mutex>
#include <set>
#include <vector>

#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/syscfg/ComObject.h"
#include "qv/syscfg/SysString.h"

namespace Lumwick {
// Recursive in-process lock; the time-out is ignored. Held in place: a bag
// takes it on every call, so it costs neither an allocation nor more than the
// mutex itself. Every Unlock is by the thread that locked.
class CqvCS {
 public:
  bool Lock(unsigned /*timeout*/ = 0xFFFFFFFFu) {
    mutex_.lock();
    return true;
  }
  void Unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};
}  // namespace Lumwick

// Enumerator over a snapshot of tags, ascending, that it owns (clones share
// it).
struct QvCopyTag {
  static HRESULT copy(unsigned* dst, const unsigned* src) {
    *dst = *src;
    return S_OK;
  }
  static void init(unsigned*) {}
  static void destroy(unsigned*) {}
  template <class C>
  static void releaseAll(C&) {}
};
using CztSysEnumPropertyTagsSTL =
    CQVComOwningEnum<IztSysEnumPropertyTag, &IID_IztSysEnumPropertyTag, unsigned, QvCopyTag, std::vector<unsigned>>;

// S_FALSE and null for an empty set, else a new enumerator over a copy.
HRESULT CreateTagEnumerator(const std::set<unsigned>& tags, IztSysEnumPropertyTag** out);

// One stored value: its tag, its type, its change mark (only a tag that has a
// value can be marked) and the value itself; a string lives in s, every other
// type in the union (a Boolean as 0 or 1 in i).
struct CztPropertyValue {
  unsigned tag = 0;
  ztSysAttributeType type = ztSysAttrType_Boolean;
  bool changed = false;
  union {
    int i;
    unsigned u;
    double d;
    GUID g;
    ztSysAttrTimestampUTC t;
  } v{};
  CqvBStr s;
};

class CztDynamicPropertyBag : public CQVComObjectRootEx<CQVComMultiThreadModelNoCS>,
                              public IztSysPropertyBag4 {
 public:
  CztDynamicPropertyBag() = default;
  virtual ~CztDynamicPropertyBag();

  QV_BEGIN_COM_MAP(CztDynamicPropertyBag)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysPropertyBag, IztSysPropertyBag)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysPropertyBag2, IztSysPropertyBag2)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysPropertyBag3, IztSysPropertyBag3)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysPropertyBag4, IztSysPropertyBag4)
  QV_END_COM_MAP()

  HRESULT EnumProperties(IztSysEnumPropertyTag** out) override;
  HRESULT HasProperty(unsigned tag) override;
  HRESULT GetPropertyType(unsigned tag, ztSysAttributeType* out) override;
  HRESULT DeleteProperty(unsigned tag) override;
  HRESULT DeleteAllProperties() override;
  HRESULT SetBooleanProperty(unsigned tag, int value) override;
  HRESULT SetIntegerProperty(unsigned tag, int value) override;
  HRESULT SetUnsignedIntegerProperty(unsigned tag, unsigned value) override;
  HRESULT SetDoubleProperty(unsigned tag, double value) override;
  HRESULT SetGuidProperty(unsigned tag, GUID value) override;
  HRESULT SetStringProperty(unsigned tag, const wchar_t* value) override;
  HRESULT _SetTimestampProperty(unsigned tag, const ztSysAttrTimestamp* value) override;
  HRESULT GetBooleanProperty(unsigned tag, int* out) override;
  HRESULT GetIntegerProperty(unsigned tag, int* out) override;
  HRESULT GetUnsignedIntegerProperty(unsigned tag, unsigned* out) override;
  HRESULT GetDoubleProperty(unsigned tag, double* out) override;
  HRESULT GetGuidProperty(unsigned tag, GUID* out) override;
  HRESULT GetStringProperty(unsigned tag, wchar_t** out) override;
  HRESULT GetTimestampProperty(unsigned tag, ztSysAttrTimestamp* out) override;
  HRESULT Clone(IztSysPropertyBag** out) override;
  HRESULT ClearChangedTags() override;
  HRESULT EnumChangedTags(IztSysEnumPropertyTag** out) override;
  HRESULT GetTimestampPropertyUTC(unsigned tag, ztSysAttrTimestampUTC* out) override;
  HRESULT SetTimestampPropertyUTC(unsigned tag, const ztSysAttrTimestampUTC* value) override;
  HRESULT AcquireBatchLock() override;
  HRESULT ReleaseBatchLock() override;
  HRESULT ClearChangedTag(unsigned tag, int* remaining) override;
  HRESULT SetChangedTag(unsigned tag) override;

  // Replaces this bag's content with the source's, changed set included.
  HRESULT CopyFrom(IztSysPropertyBag* source);

  // A new empty bag with one reference for the caller.
  static HRESULT Create(IztSysPropertyBag4** out);

 private:
  // Stores through put(value) into the tag's value of this type, created when
  // absent; marks it changed.
  template <class Put>
  HRESULT setValue(unsigned tag, ztSysAttributeType type, Put put);
  // The tag's value of this type, or the failure code in hr.
  const CztPropertyValue* getValue(unsigned tag, ztSysAttributeType type, HRESULT& hr);
  std::vector<CztPropertyValue>::iterator lowerBound(unsigned tag);
  CztPropertyValue* find(unsigned tag);
  void mark(CztPropertyValue& v) {
    if (!v.changed) ++changedCount_;
    v.changed = true;
  }
  void unmark(CztPropertyValue& v) {
    if (v.changed) --changedCount_;
    v.changed = false;
  }

  Lumwick::CqvCS lock_;
  // Ascending by tag: a bag holds a few dozen values, which a sorted array
  // keeps together in memory and searches in logarithmic time.
  std::vector<CztPropertyValue> values_;
  std::size_t changedCount_ = 0;  // values marked changed
  int batchCount_ = 0;
};

// Holds a bag's batch lock for a scope, when the bag offers it.
class CztDynamicPropertyBagBatchLock {
 public:
  explicit CztDynamicPropertyBagBatchLock(IztSysPropertyBag* bag);
  ~CztDynamicPropertyBagBatchLock();
  CztDynamicPropertyBagBatchLock(const CztDynamicPropertyBagBatchLock&) = delete;
  CztDynamicPropertyBagBatchLock& operator=(const CztDynamicPropertyBagBatchLock&) = delete;

 private:
  IztSysPropertyBag3* bag_ = nullptr;
};

// Timestamp helpers shared by the bag, the writers and the reader.
ztSysAttrTimestampUTC TimestampFromParts(std::int64_t seconds, std::uint64_t fraction);
std::int64_t TimestampSeconds(const ztSysAttrTimestampUTC& t);
std::uint64_t TimestampFraction(const ztSysAttrTimestampUTC& t);
// Local calendar fields to UTC; the zero timestamp before 1904 or when the
// system cannot convert.
ztSysAttrTimestampUTC TimestampFromLocal(int year, int month, int day, int hour, int minute,
                                         int second);
// Braced upper-case 8-4-4-4-12 text.
qv::dsc::WideString GuidToText(const GUID& g);
