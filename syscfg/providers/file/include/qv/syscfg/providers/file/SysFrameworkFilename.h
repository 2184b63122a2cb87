// The file provider: a saved XML result document stands in for a system
// ("qvsysfile:<path>"). The file is read once per provider, its bags sorted
// by expert and item, and the read-only operations answered from that
// cache; every changing, diagnostic or firmware operation is E_NOTIMPL and
// a login succeeds without doing anything.
//
// Operations raise failures as integer HRESULTs (the framework's dispatcher
// returns them), 0x80040373 for any file that cannot be loaded.
#pragma once

#include <list>
#include <map>

#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"
#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/syscfg/ImportResult.h"
#include "qv/syscfg/SystemUrl.h"
#include "qv/syscfg/core/Provider.h"

class SysFrameworkFilename : public IztSysFrameworkImplBase {
 public:
  using WideString = qv::dsc::WideString;
  using Names = qv::dsc::Vector<WideString>;

  // Names in a file compare exactly, case included.
  struct ExactLess {
    bool operator()(const WideString& a, const WideString& b) const { return a.exactCompare(b) < 0; }
  };
  struct ExpertData {
    IztSysExpertInfo* info = nullptr;  // one reference; may be null
    std::map<WideString, IztSysPropertyBag*, ExactLess> items;  // one reference each
  };
  using ExpertMap = std::map<WideString, ExpertData, ExactLess>;

  explicit SysFrameworkFilename(IUnknown* framework = nullptr);  // not kept
  ~SysFrameworkFilename() override;
  SysFrameworkFilename(const SysFrameworkFilename&) = delete;
  SysFrameworkFilename& operator=(const SysFrameworkFilename&) = delete;

  // The file's cached map, read on first use. Cached maps never change
  // while the provider lives, so callers read them without the lock.
  const ExpertMap& ParseFileIfNeeded(const Lumwick::CqvSystemUrl& target);

  HRESULT SearchForItemsAndProperties(SysUrl& target, const Names& experts, ztSysFilterMode filterMode,
                                      IztSysPropertyBag* filter, PropertyBagCollection* results) override;
  HRESULT SearchHelper(const Lumwick::CqvSystemUrl& target, const ExpertData& expert, PropertyBagCollection* results);
  // Appends a new reference to each selected expert's description.
  HRESULT EnumSystemExperts(SysUrl& target, const Names& experts, std::list<IztSysExpertInfo*>& list) override;
  // Parallel expert and item names; *bag null: a clone of the last pair's
  // bag, else the pairs' bags merged into it.
  HRESULT GetPropertiesOfItem(SysUrl& target, const Names& experts, const Names& items,
                              IztSysPropertyBag** bag) override;
  HRESULT SearchForItemNames(SysUrl& target, const Names& experts, WideStringList& list) override;
  HRESULT Login(SysUrl&, const wchar_t*, const wchar_t*) override { return S_OK; }
  // Every other operation is the base's E_NOTIMPL: a saved file cannot be
  // changed, diagnosed or updated.

  // Document versions this reader understands: 00010000 (timestamps as local
  // calendar fields) and 00010001 (four hexadecimal words).
  static bool IsKnownVersion(const WideString& version);

 private:
  static bool selected(const Names& experts, const WideString& name);
  static void freeMap(ExpertMap* map);

  qv::dsc::osdep::CriticalSection lock_;
  std::map<WideString, ExpertMap*, ExactLess> cache_;
};
