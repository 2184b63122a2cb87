// The collection of property bags: its own bag list, enumerated through
// IztSysEnumPropertyBag, with filtering and lookup by item URI.
#pragma once

#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/syscfg/ComObject.h"
#include "qv/syscfg/SysString.h"

using BagList = std::list<IztSysPropertyBag*>;

class PropertyBagCollection;
using PropertyBagCollectionEnum =
    CQVComEnumOnSTL<IztSysEnumPropertyBag, &IID_IztSysEnumPropertyBag, IztSysPropertyBag*,
                    PropertyBagCollection, BagList, CQVComMultiThreadModelNoCS>;

class PropertyBagCollection : public PropertyBagCollectionEnum,
                              public IztSysPropertyBagCollection4,
                              public BagList {
 public:
  PropertyBagCollection() = default;
  ~PropertyBagCollection() override;
  PropertyBagCollection(const PropertyBagCollection&) = delete;
  PropertyBagCollection& operator=(const PropertyBagCollection&) = delete;

  QV_BEGIN_COM_MAP(PropertyBagCollection)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysPropertyBagCollection, IztSysPropertyBagCollection4)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysPropertyBagCollection2, IztSysPropertyBagCollection4)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysPropertyBagCollection3, IztSysPropertyBagCollection4)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysPropertyBagCollection4, IztSysPropertyBagCollection4)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysEnumPropertyBag, IztSysEnumPropertyBag)
  QV_END_COM_MAP()

  // Copy policy of the enumeration: one added reference.
  static HRESULT copy(IztSysPropertyBag** dst, IztSysPropertyBag* const* src);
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

  // Merges source into target (expert slots, service lists, values by type).
  static HRESULT MergeBags(IztSysPropertyBag* source, IztSysPropertyBag* target, ztSysMergeOverwriteMode mode,
                           unsigned tagCount, const unsigned* tags, bool skipExpertSlots,
                           bool clearAllChangeMarks);
  // Raises the failure code as an HRESULT exception.
  static void MergeSingleTag(IztSysPropertyBag* source, IztSysPropertyBag* target, unsigned tag,
                             ztSysMergeOverwriteMode mode);
  static int CalculateOverwriteMode(IztSysPropertyBag* a, IztSysPropertyBag* b);
  // S_OK when every expert of a is an expert of b, else S_FALSE.
  static HRESULT BagIncludesAllExperts(IztSysPropertyBag* a, IztSysPropertyBag* b);

  static HRESULT DoesPropertyBagMatchFilter(IztSysPropertyBag* bag, ztSysFilterMode mode,
                                            IztSysPropertyBag* filter);

  ztSysExpertMatchingPolicy GetExpertMatchingPolicy() const { return policy_; }
  qv::dsc::osdep::CriticalSection& Lock() { return lock_; }

 private:
  bool IsMember(IztSysPropertyBag* bag);
  void ContentChanged(IztSysPropertyBag* bag);
  HRESULT RemoveExperts(IztSysPropertyBag* bag, unsigned count, const wchar_t* const* names);
  // Under the lock: the bag describing the same item as the query.
  HRESULT FindPropertyBagInternal(IztSysPropertyBag* query, IztSysPropertyBag** found);

  // The identity index (bags by identity GUID and by the values the match
  // filters compare) keeps adds near constant time; it follows the list and
  // rebuilds itself when the list was changed behind its back.
  struct IdentityIndex;
  IdentityIndex& Index();
  void IndexAppend(IztSysPropertyBag* bag);
  void IndexRemove(IztSysPropertyBag* bag);
  // Call after the collection changed a member bag's content.
  void IndexRefresh(IztSysPropertyBag* bag);
  // The GUID stage for one member: 1 matched, 0 undecided (or no experts),
  // -1 excluded. Raises what reading the bag raises.
  int GuidState(IztSysPropertyBag* b, const std::vector<GUID>& identities,
                const std::vector<std::pair<CqvBStr, GUID>>& nameMap) const;

  qv::dsc::osdep::CriticalSection lock_;
  ztSysExpertMatchingPolicy policy_ = 1;
  struct IndexDeleter {
    void operator()(IdentityIndex* p) const;
  };
  std::unique_ptr<IdentityIndex, IndexDeleter> index_;
};
