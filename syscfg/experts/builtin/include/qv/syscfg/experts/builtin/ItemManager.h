// Item handlers of the built-in expert (one per configuration item), the
// process-wide item manager that creates and finds them, and the bag access
// helpers the handlers use. Handler operations raise failures as integer
// HRESULTs; the expert turns them into results.
#pragma once

#include <atomic>
#include <set>
#include <vector>

#include "qv/foundation/String.h"
#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/syscfg/ExpertExtensions.h"

namespace qv::targetcfg {
// Never implemented here: the persist operations only pass an empty one on.
class IDeviceHandler;
}  // namespace qv::targetcfg

using TagSet = std::set<unsigned>;

extern const wchar_t kSystemIdentifier[];  // "system"
constexpr std::int32_t kWeightSystemItems = 1000;
constexpr unsigned kExpertInterfaceVersion = 0x140000;  // 20.0 in 16.16 form

// Thread-safe intrusive count; the release that reaches 0 deletes.
class RefCounted {
 public:
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int RefCount() const { return refs_.load(); }

 protected:
  RefCounted() = default;
  virtual ~RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

 private:
  std::atomic<int> refs_{0};
};

// Holds one reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(T* p) : p_(p) {  // NOLINT: adds a reference
    if (p_) p_->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref& operator=(const Ref& o) {
    Ref tmp(o);
    std::swap(p_, tmp.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

class ItemHandler : public RefCounted {
 public:
  ItemHandler(const qv::dsc::WideString& name, const qv::dsc::WideString& alias, std::int32_t weight);

  virtual HRESULT GetItemProperties(IztSysPropertyBag2* bag);
  virtual HRESULT RefreshProperties(unsigned count, const unsigned* tags, IztSysPropertyBag2* bag);
  virtual HRESULT ValidatePropertyChanges(IztSysPropertyBag2* bag, TagSet* validated, qv::dsc::WideString* detail);
  virtual HRESULT PersistPropertyChanges(IztSysPropertyBag2* bag, int* requiresRestart,
                                         qv::targetcfg::IDeviceHandler*& device, bool& deferred);
  virtual HRESULT PersistDeferredPropertyChanges(IztSysPropertyBag2* bag, qv::targetcfg::IDeviceHandler*& device);
  virtual void GetImportableTags(TagSet& tags);
  virtual bool IsPossibleMatch(IztSysPropertyBag2* bag, bool& exact);

  const qv::dsc::WideString& GetItemName() const { return name_; }
  // The bookkeeping tags: experts count, item name, weight, alias, version.
  void PopulateProperties(IztSysPropertyBag2* bag);
  // True when a tag's indexed-tag base is in the set.
  static bool HasPropertyFromSet(unsigned count, const unsigned* tags, const TagSet& set);

 private:
  qv::dsc::WideString name_, alias_;
  std::int32_t weight_;
};

using HandlerList = std::vector<Ref<ItemHandler>>;

class ItemManagerBase : public RefCounted {
 public:
  // The process's manager with a new reference; created when asked.
  static Ref<ItemManagerBase> GetSingletonManager(bool create);
  Ref<ItemHandler> FindItemHandlerByNameImpl(const qv::dsc::WideString& name);
  // Raises 0x80040375 when no handler carries the name, even after an update.
  Ref<ItemHandler> FindItemHandlerByName(const qv::dsc::WideString& name);
  HandlerList GetAllItemHandlers(bool update);

  virtual void Finalize();
  virtual HRESULT RegisterNotificationCallback(IztSysExpert2* expert, IztSysFrameworkNotificationHandler* h) = 0;
  virtual HRESULT UpdateItemHandlersIfNeeded() = 0;

 protected:
  ~ItemManagerBase() override;
  static qv::dsc::osdep::CriticalSection& Lock();
  HandlerList handlers_;
};

class ItemManager : public ItemManagerBase {
 public:
  HRESULT RegisterNotificationCallback(IztSysExpert2*, IztSysFrameworkNotificationHandler*) override;
  // Creates the system item's handler when there is none.
  HRESULT UpdateItemHandlersIfNeeded() override;
};

// Bag access for handlers; each forwards to one bag operation.
HRESULT GetStringProperty(IztSysPropertyBag* bag, unsigned tag, qv::dsc::WideString& out);
HRESULT GetStringProperty(IztSysPropertyBag* bag, unsigned tag, qv::dsc::NarrowString& out);
HRESULT GetBooleanProperty(IztSysPropertyBag* bag, unsigned tag, bool& out);
HRESULT SetStringProperty(IztSysPropertyBag* bag, unsigned tag, const qv::dsc::WideString& value);
HRESULT SetStringProperty(IztSysPropertyBag* bag, unsigned tag, const qv::dsc::NarrowString& value);
HRESULT SetBooleanProperty(IztSysPropertyBag* bag, unsigned tag, bool value);
bool HasProperty(IztSysPropertyBag* bag, unsigned tag);
bool ChangedProperty(IztSysEnumPropertyTag* changed, unsigned tag);

inline void ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}
