// The providers behind the framework object: the interface every provider
// implements, and the local provider, which fans requests out to the
// experts of this computer and merges their answers.
#pragma once

#include <atomic>
#include <list>
#include <map>

#include "ExpertManager.h"
#include "syscfg/Collection.h"
#include "syscfg/Framework.h"
#include "syscfg/ImportResult.h"
#include "syscfg/SystemUrl.h"

// Named here only through pointers (RegisterNotificationCallback's output), so a forward
// declaration is enough.
class NotifyManagerBase;
class SysFramework;
using SysUrl = Lumwick::CqvSystemUrl;
using Names = qv::dsc::Vector<WideString>;

// Expert names in the foundation's order, without regard to case.
struct NameLess {
  // The comparison behind ConflictMap, so names that differ only in case fall on the same key.
  bool operator()(const WideString& a, const WideString& b) const;
};
using ConflictMap = std::map<WideString, WideString, NameLess>;

// The parsed item URI of one bag, kept while a client caches it.
struct CachedItemUriData {
  // Starts at 1 for the creator's reference.
  std::atomic<int> refs{1};
  SysUrl url;
  Names experts, items;
  std::vector<PluginData*> plugins;  // filled by the local provider on first use
  // Each extra holder adds one reference and must balance it with one Release.
  void AddRef() { refs.fetch_add(1); }
  // fetch_sub returns the previous count, so only the holder that takes it from 1 to 0 deletes.
  // The object must come from new, and nobody may touch it after its last Release.
  void Release() {
    if (refs.fetch_sub(1) == 1) delete this;
  }
};

// Every operation answers E_NOTIMPL unless a provider offers it.
class IztSysFrameworkImplBase {
 public:
  // Virtual so a provider is destroyed correctly through a base pointer.
  virtual ~IztSysFrameworkImplBase() = default;
  // Each default ignores its arguments and writes no outputs, so a caller must not read outputs
  // unless the call succeeded.
  virtual HRESULT SearchForItemsAndProperties(SysUrl&, const Names&, ztSysFilterMode, IztSysPropertyBag*,
                                              PropertyBagCollection*) { return E_NOTIMPL; }
  virtual HRESULT EnumSystemExperts(SysUrl&, const Names&, std::list<IztSysExpertInfo*>&) { return E_NOTIMPL; }
  virtual HRESULT GetPropertiesOfItem(SysUrl&, const Names&, const Names&, IztSysPropertyBag**) { return E_NOTIMPL; }
  virtual HRESULT RegisterNotificationCallback(SysUrl&, NotifyManagerBase**) { return E_NOTIMPL; }
  virtual HRESULT SearchForItemNames(SysUrl&, const Names&, WideStringList&) { return E_NOTIMPL; }
  // Two overloads: this one takes the URL with its expert and item names, the next one
  // already-parsed CachedItemUriData.
  virtual HRESULT PopulateOrRefreshProperties(SysUrl&, const Names&, const Names&, IztSysPropertyBag*, unsigned,
                                              const unsigned*, int) { return E_NOTIMPL; }
  virtual HRESULT PopulateOrRefreshProperties(CachedItemUriData*, IztSysPropertyBag*, unsigned, const unsigned*,
                                              int) { return E_NOTIMPL; }
  virtual HRESULT PerformDeviceReset(SysUrl&, const Names&, const Names&, ztSysItemResetMode, int*, wchar_t**) {
    return E_NOTIMPL;
  }
  virtual HRESULT DiagnosticSelfTest(SysUrl&, const Names&, const Names&, ztSysSelfTestMode, wchar_t**) {
    return E_NOTIMPL;
  }
  virtual HRESULT DiagnosticSelfCalibrate(SysUrl&, const Names&, const Names&, wchar_t**) { return E_NOTIMPL; }
  virtual HRESULT Login(SysUrl&, const wchar_t*, const wchar_t*) { return E_NOTIMPL; }
  virtual HRESULT RenameAlias(SysUrl&, const Names&, const Names&, const wchar_t*, ztSysRenameValidationMode,
                              WideString&, int*, WideString&) { return E_NOTIMPL; }
  // Unlike the other operations, this one takes the name lists by non-const reference, so an
  // override may change the caller's lists.
  virtual HRESULT PersistPropertyChanges(SysUrl&, Names&, Names&, IztSysPropertyBag2*, int, int, int*, wchar_t**) {
    return E_NOTIMPL;
  }
  virtual HRESULT BeginFirmwareChange(SysUrl&, const Names&, const Names&, int, ztSysFirmwareOperation,
                                      const wchar_t*, unsigned, IztSysBinaryImage*, wchar_t**, wchar_t**) {
    return E_NOTIMPL;
  }
  virtual HRESULT UpdateFirmwareImageAsync(SysUrl&, const Names&, const Names&, const wchar_t*, int, const wchar_t*,
                                           IztSysBinaryImage*) { return E_NOTIMPL; }
  virtual HRESULT UpdateFirmwareVersionAsync(SysUrl&, const Names&, const Names&, const wchar_t*, int,
                                             const wchar_t*) { return E_NOTIMPL; }
  virtual HRESULT EraseFirmwareAsync(SysUrl&, const Names&, const Names&, const wchar_t*) { return E_NOTIMPL; }
  virtual HRESULT CheckFirmwareStatus(SysUrl&, const Names&, const Names&, ztSysFirmwareUpdateStatus*, int*,
                                      wchar_t**) { return E_NOTIMPL; }
  // The only operation that takes no URL and no names.
  virtual HRESULT SetPreferredLocale(ztSysLocale) { return E_NOTIMPL; }
  virtual HRESULT CreateNewItem(SysUrl&, const Names&, IztSysPropertyBag*, IztSysEnumPropertyTag*, int, wchar_t**,
                                IztSysPropertyBag**) { return E_NOTIMPL; }
  virtual HRESULT DeleteItem(SysUrl&, const Names&, const Names&, ztSysDeleteValidationMode, int*, wchar_t**) {
    return E_NOTIMPL;
  }
  virtual HRESULT ExportConfiguration(SysUrl&, const Names&, PropertyBagCollection*) { return E_NOTIMPL; }
  virtual HRESULT ImportConfiguration(SysUrl&, const Names&, IztSysEnumPropertyBag*, IztSysEnumPropertyBag*,
                                      ztSysImportSystemMode, unsigned, const ztSysItemImportOption*, int, int*,
                                      std::list<IztSysImportResult*>&) { return E_NOTIMPL; }
};

class SysFrameworkRemote;    // remote systems: syscfg/remote/SysFrameworkRemote.h
class SysFrameworkFilename;  // saved result files: syscfg/file/SysFrameworkFilename.h

// Overrides every operation of the base, so none falls back to the base's E_NOTIMPL default.
class SysFrameworkLocal : public IztSysFrameworkImplBase {
 public:
  // Raises the expert manager's failure.
  SysFrameworkLocal(SysFramework* framework, ztSysFilterMode mode, const Names& experts);
  ~SysFrameworkLocal() override;
  // Copying is deleted; a copy would share the framework and expert-manager pointers.
  SysFrameworkLocal(const SysFrameworkLocal&) = delete;
  SysFrameworkLocal& operator=(const SysFrameworkLocal&) = delete;

  HRESULT SearchForItemsAndProperties(SysUrl& url, const Names& experts, ztSysFilterMode mode,
                                      IztSysPropertyBag* filter, PropertyBagCollection* results) override;
  HRESULT EnumSystemExperts(SysUrl& url, const Names& experts, std::list<IztSysExpertInfo*>& out) override;
  HRESULT GetPropertiesOfItem(SysUrl& url, const Names& experts, const Names& items,
                              IztSysPropertyBag** out) override;
  HRESULT RegisterNotificationCallback(SysUrl& url, NotifyManagerBase** out) override;
  HRESULT SearchForItemNames(SysUrl& url, const Names& experts, WideStringList& out) override;
  HRESULT PopulateOrRefreshProperties(SysUrl& url, const Names& experts, const Names& items, IztSysPropertyBag* bag,
                                      unsigned count, const unsigned* tags, int allowAsync) override;
  HRESULT PopulateOrRefreshProperties(CachedItemUriData* data, IztSysPropertyBag* bag, unsigned count,
                                      const unsigned* tags, int allowAsync) override;
  HRESULT PerformDeviceReset(SysUrl& url, const Names& experts, const Names& items, ztSysItemResetMode mode,
                             int* dependents, wchar_t** detail) override;
  HRESULT DiagnosticSelfTest(SysUrl& url, const Names& experts, const Names& items, ztSysSelfTestMode mode,
                             wchar_t** detail) override;
  HRESULT DiagnosticSelfCalibrate(SysUrl& url, const Names& experts, const Names& items, wchar_t** detail) override;
  // Accepts any credentials and does nothing else.
  HRESULT Login(SysUrl&, const wchar_t*, const wchar_t*) override { return S_OK; }
  HRESULT RenameAlias(SysUrl& url, const Names& experts, const Names& items, const wchar_t* newName,
                      ztSysRenameValidationMode mode, WideString& newUri, int* conflictExisted,
                      WideString& conflictUri) override;
  HRESULT PersistPropertyChanges(SysUrl& url, Names& experts, Names& items, IztSysPropertyBag2* bag,
                                 int validateOnly, int secondFlag, int* requiresRestart, wchar_t** detail) override;
  HRESULT BeginFirmwareChange(SysUrl& url, const Names& experts, const Names& items, int stopTasks,
                              ztSysFirmwareOperation operation, const wchar_t* extension, unsigned totalLength,
                              IztSysBinaryImage* header, wchar_t** itemUri, wchar_t** token) override;
  HRESULT UpdateFirmwareImageAsync(SysUrl& url, const Names& experts, const Names& items, const wchar_t* token,
                                   int alwaysOverwrite, const wchar_t* imageName, IztSysBinaryImage* image) override;
  HRESULT UpdateFirmwareVersionAsync(SysUrl& url, const Names& experts, const Names& items, const wchar_t* token,
                                     int alwaysOverwrite, const wchar_t* version) override;
  HRESULT EraseFirmwareAsync(SysUrl& url, const Names& experts, const Names& items, const wchar_t* token) override;
  HRESULT CheckFirmwareStatus(SysUrl& url, const Names& experts, const Names& items, ztSysFirmwareUpdateStatus* state,
                              int* percent, wchar_t** detail) override;
  // Takes only the locale, like the base declaration.
  HRESULT SetPreferredLocale(ztSysLocale locale) override;
  // Configuration export and import (core/LocalImportExport.cpp).
  HRESULT ExportConfiguration(SysUrl& url, const Names& experts, PropertyBagCollection* collection) override;
  HRESULT ImportConfiguration(SysUrl& url, const Names& experts, IztSysEnumPropertyBag* importBags,
                              IztSysEnumPropertyBag* systemBags, ztSysImportSystemMode mode, unsigned optionCount,
                              const ztSysItemImportOption* options, int validateOnly, int* restart,
                              std::list<IztSysImportResult*>& results) override;
  HRESULT CreateNewItem(SysUrl& url, const Names& experts, IztSysPropertyBag* input, IztSysEnumPropertyTag* tags,
                        int validateOnly, wchar_t** detail, IztSysPropertyBag** result) override;
  HRESULT DeleteItem(SysUrl& url, const Names& experts, const Names& items, ztSysDeleteValidationMode mode,
                     int* dependents, wchar_t** detail) override;

  // The rename fan-out, shared with the import.
  HRESULT RenameAliasHelper(const Names& experts, const Names& items, const wchar_t* newName,
                            ztSysRenameValidationMode mode, WideString& newUri, ConflictMap& conflicts,
                            bool recordLater);

  // A bag the framework may hand out: the bag's own fourth interface, else
  // a copy. Raises failures.
  static IztSysPropertyBag4* GetLatestBag(IztSysPropertyBag* bag);

  // 0 when an expert's bag carries the framework tags with their types and
  // the tags its kind requires; fills defaults (also when it fails).
  static HRESULT ValidatePropertyTypes(const PluginData* plugin, IztSysPropertyBag* bag);
  // True when the bag has expert entries; raises failures as HRESULTs.
  static bool ValidateDriverPropertyTypes(const PluginData* plugin, IztSysPropertyBag* bag);
  static void ValidateDevicePropertyTypes(IztSysPropertyBag* bag, int device, unsigned busType, unsigned version);
  // Unlike its void siblings, it reports its outcome as an HRESULT.
  static HRESULT ValidateIndexedPropertyTypes(IztSysPropertyBag* bag);
  static void ValidateOptionalPropertyTypes(IztSysPropertyBag* bag);

 private:
  // Runs the search for one plugin and adds its results to the target collection.
  HRESULT SearchHelper(PluginData* plugin, PropertyBagCollection* target);
  // Takes plugins as a vector, the same type as CachedItemUriData::plugins, so the cached overload
  // can pass that list straight through.
  HRESULT Refresh(const std::vector<PluginData*>& plugins, const Names& items, IztSysPropertyBag* bag, unsigned count,
                  const unsigned* tags, int allowAsync);

  // Has no default initializer; only the constructor sets it.
  SysFramework* framework_;
  // Null until the constructor has obtained the expert manager.
  ExpertManager* experts_ = nullptr;
};
