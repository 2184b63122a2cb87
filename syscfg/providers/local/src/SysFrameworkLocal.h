// The local provider: fans requests out to the experts of this computer and
// merges their answers.
#pragma once

#include <list>
#include <map>
#include <memory>

#include "qv/syscfg/core/ExpertManager.h"
#include "qv/syscfg/core/Provider.h"
#include "qv/syscfg/providers/local/ImportExport.h"

// Expert names in the foundation's order, without regard to case.
struct NameLess {
  bool operator()(const WideString& a, const WideString& b) const;
};
using ConflictMap = std::map<WideString, WideString, NameLess>;

class SysFrameworkLocal;

// What the export and import engine asks of this provider; a base ahead of
// the engine so that it exists when the engine is built.
struct LocalImportAdapterHolder {
  explicit LocalImportAdapterHolder(SysFrameworkLocal& local);
  std::unique_ptr<ImportExportProvider> importAdapter;
};

// The export and import steps (GetDelayedTagsHelper, PopulateContainersForImport,
// CztImportHierarchyItem, ...) are members of the provider through its
// ImportExport base.
class SysFrameworkLocal : public IztSysFrameworkImplBase, private LocalImportAdapterHolder, public ImportExport {
 public:
  // framework: the owner of the collections it makes (no reference), may be
  // null. Raises the expert manager's failure.
  SysFrameworkLocal(IUnknown* framework, ztSysFilterMode mode, const Names& experts);
  ~SysFrameworkLocal() override;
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
  IUnknown* Framework() const { return framework_; }

  // 0 when an expert's bag carries the framework tags with their types and
  // the tags its kind requires; fills defaults (also when it fails).
  static HRESULT ValidatePropertyTypes(const PluginData* plugin, IztSysPropertyBag* bag);
  // True when the bag has expert entries; raises failures as HRESULTs.
  static bool ValidateDriverPropertyTypes(const PluginData* plugin, IztSysPropertyBag* bag);
  static void ValidateDevicePropertyTypes(IztSysPropertyBag* bag, int device, unsigned busType, unsigned version);
  static HRESULT ValidateIndexedPropertyTypes(IztSysPropertyBag* bag);
  static void ValidateOptionalPropertyTypes(IztSysPropertyBag* bag);

 private:
  HRESULT SearchHelper(PluginData* plugin, PropertyBagCollection* target);
  HRESULT Refresh(const std::vector<PluginData*>& plugins, const Names& items, IztSysPropertyBag* bag, unsigned count,
                  const unsigned* tags, int allowAsync);

  IUnknown* framework_;
  ExpertManager* experts_ = nullptr;
};
