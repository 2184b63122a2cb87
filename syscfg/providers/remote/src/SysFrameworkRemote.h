// The provider of remote targets: one remote call per framework operation,
// its results adapted to what the framework expects (empty results as
// S_FALSE, refreshed properties merged into the caller's bag, firmware
// tokens as item URIs of the target). Holds no state of its own: remote
// targets are the process's (RemoteManager), shared by framework objects.
#pragma once

#include "qv/syscfg/core/Provider.h"

// Every operation needs a SysUrl naming the target. The framework_ settings are passed to each
// Call and to RemoteManager, which is how shared per-target state is found.
class SysFrameworkRemote : public IztSysFrameworkImplBase {
 public:
  // settings: its framework object's, which name it to the remote targets.
  explicit SysFrameworkRemote(const RemoteSettings& settings) : framework_(&settings) {}
  // The settings are not owned, so destruction leaves them alone.
  ~SysFrameworkRemote() override = default;
  // Copying is deleted, so there is one provider per settings pointer.
  SysFrameworkRemote(const SysFrameworkRemote&) = delete;
  SysFrameworkRemote& operator=(const SysFrameworkRemote&) = delete;

  HRESULT SearchForItemsAndProperties(SysUrl& url, const Names& experts, ztSysFilterMode mode,
                                      IztSysPropertyBag* filter, PropertyBagCollection* results) override;
  HRESULT EnumSystemExperts(SysUrl& url, const Names& experts, std::list<IztSysExpertInfo*>& out) override;
  HRESULT GetPropertiesOfItem(SysUrl& url, const Names& experts, const Names& items,
                              IztSysPropertyBag** out) override;
  HRESULT RegisterNotificationCallback(SysUrl& url, NotifyManagerBase** out) override;
  HRESULT SearchForItemNames(SysUrl& url, const Names& experts, WideStringList& out) override;
  HRESULT PopulateOrRefreshProperties(SysUrl& url, const Names& experts, const Names& items, IztSysPropertyBag* bag,
                                      unsigned count, const unsigned* tags, int allowAsync) override;
  // The overload taking cached item URI data is not supported here. Callers get E_NOTIMPL and must
  // use the URL-based overload.
  HRESULT PopulateOrRefreshProperties(CachedItemUriData*, IztSysPropertyBag*, unsigned, const unsigned*,
                                      int) override { return E_NOTIMPL; }
  HRESULT PerformDeviceReset(SysUrl& url, const Names& experts, const Names& items, ztSysItemResetMode mode,
                             int* dependents, wchar_t** detail) override;
  HRESULT DiagnosticSelfTest(SysUrl& url, const Names& experts, const Names& items, ztSysSelfTestMode mode,
                             wchar_t** detail) override;
  HRESULT DiagnosticSelfCalibrate(SysUrl& url, const Names& experts, const Names& items, wchar_t** detail) override;
  HRESULT Login(SysUrl& url, const wchar_t* user, const wchar_t* password) override;
  HRESULT RenameAlias(SysUrl& url, const Names& experts, const Names& items, const wchar_t* newName,
                      ztSysRenameValidationMode mode, WideString& newUri, int* conflictExisted,
                      WideString& conflictUri) override;
  HRESULT PersistPropertyChanges(SysUrl& url, Names& experts, Names& items, IztSysPropertyBag2* bag,
                                 int validateOnly, int secureChange, int* requiresRestart, wchar_t** detail) override;
  HRESULT BeginFirmwareChange(SysUrl& url, const Names& experts, const Names& items, int stopTasks,
                              ztSysFirmwareOperation operation, const wchar_t* extension, unsigned imageLength,
                              IztSysBinaryImage* image, wchar_t** token, wchar_t** detail) override;
  HRESULT UpdateFirmwareImageAsync(SysUrl& url, const Names& experts, const Names& items, const wchar_t* token,
                                   int overwrite, const wchar_t* fileName, IztSysBinaryImage* image) override;
  HRESULT UpdateFirmwareVersionAsync(SysUrl& url, const Names& experts, const Names& items, const wchar_t* token,
                                     int overwrite, const wchar_t* version) override;
  HRESULT EraseFirmwareAsync(SysUrl& url, const Names& experts, const Names& items, const wchar_t* token) override;
  HRESULT CheckFirmwareStatus(SysUrl& url, const Names& experts, const Names& items, ztSysFirmwareUpdateStatus* state,
                              int* percent, wchar_t** detail) override;
  // Locale preferences are refused with E_NOTIMPL and are not sent to remote targets.
  HRESULT SetPreferredLocale(ztSysLocale) override { return E_NOTIMPL; }
  HRESULT CreateNewItem(SysUrl& url, const Names& experts, IztSysPropertyBag* bag, IztSysEnumPropertyTag* changed,
                        int validateOnly, wchar_t** detail, IztSysPropertyBag** result) override;
  HRESULT DeleteItem(SysUrl& url, const Names& experts, const Names& items, ztSysDeleteValidationMode mode,
                     int* dependents, wchar_t** detail) override;
  HRESULT ExportConfiguration(SysUrl& url, const Names& experts, PropertyBagCollection* collection) override;
  // Null means every call made with these settings.
  HRESULT AbortCalls(const SysUrl* target) override;
  HRESULT RestartComplete(const SysUrl& target) override;
  HRESULT ImportConfiguration(SysUrl& url, const Names& experts, IztSysEnumPropertyBag* importBags,
                              IztSysEnumPropertyBag* systemBags, ztSysImportSystemMode mode, unsigned optionCount,
                              const ztSysItemImportOption* options, int validateOnly, int* requiresRestart,
                              std::list<IztSysImportResult*>& results) override;

 private:
  // The pointer is taken from a reference, so it is never null. The settings must outlive this
  // provider.
  const RemoteSettings* framework_;
};
