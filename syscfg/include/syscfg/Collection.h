// The collection of property bags: its own bag list, enumerated through
// IztSysEnumPropertyBag, with filtering and lookup by item URI.
#pragma once

#include <list>

#include "qv/dsc/osdep/CriticalSection.h"
#include "syscfg/ComObject.h"

using BagList = std::list<IztSysPropertyBag*>;

class PropertyBagCollection;
using PropertyBagCollectionEnum =
    CQVComEnumOnSTL<IztSysEnumPropertyBag, &IID_IztSysEnumPropertyBag, IztSysPropertyBag*,
                    PropertyBagCollection, BagList, CQVComMultiThreadModelNoCS>;

// The collection is itself its bag list: it derives from BagList as well as from the STL
// enumerator, so the enumerator base walks this same std::list, with copy, init and destroy below
// as its element policy.
class PropertyBagCollection : public PropertyBagCollectionEnum,
                              public IztSysPropertyBagCollection4,
                              public BagList {
 public:
  PropertyBagCollection() = default;
  ~PropertyBagCollection() override;
  PropertyBagCollection(const PropertyBagCollection&) = delete;
  PropertyBagCollection& operator=(const PropertyBagCollection&) = delete;

  // All four collection IIDs answer with the IztSysPropertyBagCollection4 base, so a caller asking
  // for any collection version gets that one vtable; the enumerator IID answers with the
  // enumeration base instead.
  QV_BEGIN_COM_MAP(PropertyBagCollection)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysPropertyBagCollection, IztSysPropertyBagCollection4)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysPropertyBagCollection2, IztSysPropertyBagCollection4)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysPropertyBagCollection3, IztSysPropertyBagCollection4)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysPropertyBagCollection4, IztSysPropertyBagCollection4)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysEnumPropertyBag, IztSysEnumPropertyBag)
  QV_END_COM_MAP()

  // Copy policy of the enumeration: one added reference.
  static HRESULT copy(IztSysPropertyBag** dst, IztSysPropertyBag* const* src);
  // A slot starts null, so destroy on a slot that never received a copy has no reference to give
  // back; otherwise destroy releases the reference that copy added.
  static void init(IztSysPropertyBag** p) { *p = nullptr; }
  static void destroy(IztSysPropertyBag** p) { QvSafeRelease(*p); }

  // A new collection with one reference for the caller, enumerating its own
  // list; owner (may be null) is kept alive as long as it.
  static HRESULT Create(IUnknown* owner, CQVComObject<PropertyBagCollection>** out);

  HRESULT Clone(IztSysEnumPropertyBag** out) override;

  HRESULT FindPropertyBag(IztSysPropertyBag* query, int* lacksExperts, IztSysPropertyBag** found) override;
  HRESULT FindPropertyBagForURI(const wchar_t* itemURI, int* partial, IztSysPropertyBag** found) override;
  HRESULT AddPropertyBag(IztSysPropertyBag* bag) override;
  HRESULT MergePropertyBags(IztSysPropertyBag* source, IztSysPropertyBag* target, int overwrite) override;
  HRESULT RemovePropertyBag(IztSysPropertyBag* bag) override;
  HRESULT RemoveExpertsFromPropertyBag(IztSysPropertyBag* bag, unsigned count,
                                       const wchar_t* const* expertNames, int* wholeItem) override;
  HRESULT SetExpertMatchingPolicy(ztSysExpertMatchingPolicy policy) override;
  HRESULT FilterItemsAndProperties(ztSysFilterMode mode, IztSysPropertyBag* filter,
                                   IztSysEnumPropertyBag** out) override;
  HRESULT MergePropertyBagsWithMode(IztSysPropertyBag* source, IztSysPropertyBag* target,
                                    ztSysMergeOverwriteMode mode, int targetMustBeMember) override;

  // No lock and no identity search; for the result reader.
  HRESULT AddPropertyBagInternal(IztSysPropertyBag* bag);

  // Static, so it reads nothing of a collection beyond its parameters and can test a bag against a
  // filter without any collection instance.
  static HRESULT DoesPropertyBagMatchFilter(IztSysPropertyBag* bag, ztSysFilterMode mode,
                                            IztSysPropertyBag* filter);

  ztSysExpertMatchingPolicy GetExpertMatchingPolicy() const { return policy_; }
  // Hands out the critical section itself, so a caller can hold it across several calls, for
  // example around AddPropertyBagInternal, which takes no lock of its own.
  qv::dsc::osdep::CriticalSection& Lock() { return lock_; }

 private:
  qv::dsc::osdep::CriticalSection lock_;
  // Starts at 1 until SetExpertMatchingPolicy sets another value; GetExpertMatchingPolicy returns
  // it as stored.
  ztSysExpertMatchingPolicy policy_ = 1;
};
