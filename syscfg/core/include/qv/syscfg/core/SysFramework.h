// The framework object that clients hold: parses each request's target,
// maps target aliases, picks its provider by the target's system type and
// passes the request on.
#pragma once

#include <array>
#include <map>
#include <memory>

#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/syscfg/core/ExpertManager.h"
#include "qv/syscfg/core/NotifyManager.h"
#include "qv/syscfg/core/Provider.h"

// The process's target aliases: a name that stands for a remote system.
class TargetAliases {
 public:
  // E_INVALIDARG for an empty name or one with '/' or ','; 0x80040372 for a
  // target that is not a remote system with a valid host.
  static HRESULT Add(const WideString& alias, const SysUrl& target);
  // Removes the alias. Map then passes a URL that names it through unchanged. The mapping is
  // process-wide, so every framework object sees the change.
  static HRESULT Remove(const WideString& alias);
  // The target an alias stands for, else url itself.
  static SysUrl Map(const SysUrl& url);
};

// Every client call resolves its target before it reaches a provider. The text is parsed, aliases
// are mapped, and the one provider made for that system type answers. Requests for a system type
// whose provider was not made in Initialize have nowhere to go.
class SysFramework : public CQVComObjectRootEx<CQVComMultiThreadModelNoCS>,
                     public IztSysFramework9,
                     public IztSysFrameworkInternal,
                     public IztSysDiagnostic2 {
 public:
  // Every provider slot stays null until Initialize runs, so a request that arrives earlier finds
  // no provider.
  SysFramework() = default;
  // Not copyable, because the address of settings_ names this object to remote targets and to
  // notification managers.
  SysFramework(const SysFramework&) = delete;
  SysFramework& operator=(const SysFramework&) = delete;
  // Members are destroyed after the body, providers_ first since it is declared last. Any
  // registration held in notify_ must therefore end in the body, because providers are destroyed
  // only after their notification registration is gone.
  virtual ~SysFramework();

  // All nine framework interface IDs resolve to the one IztSysFramework9 base, and both diagnostic
  // IDs to IztSysDiagnostic2. A query for any version yields the same subobject.
  QV_BEGIN_COM_MAP(SysFramework)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysFramework, IztSysFramework9)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysFramework2, IztSysFramework9)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysFramework3, IztSysFramework9)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysFramework4, IztSysFramework9)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysFramework5, IztSysFramework9)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysFramework6, IztSysFramework9)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysFramework7, IztSysFramework9)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysFramework8, IztSysFramework9)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysFramework9, IztSysFramework9)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysFrameworkInternal, IztSysFrameworkInternal)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysDiagnostic, IztSysDiagnostic2)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysDiagnostic2, IztSysDiagnostic2)
  QV_END_COM_MAP()

  // Makes the registered providers: the local computer's when local, the
  // remote systems' when remote, every other kind always. Raises failures
  // as HRESULTs.
  void Initialize(int local, int remote, ztSysFilterMode mode, const wchar_t* experts);
  // The provider for the target (aliases mapped into url); raises
  // 0x80040372 or 0x80004001.
  IztSysFrameworkImplBase& GetFrameworkImpl(SysUrl& url);

  // What remote calls read; its address names this framework object.
  const RemoteSettings& Settings() const { return settings_; }
  // Reads an atomic, so it is callable from any thread while a client changes the value.
  unsigned RemoteTimeout() const { return settings_.RemoteTimeout(); }
  bool RemoteRpcAllowed() const { return settings_.RemoteRpcAllowed(); }
  // The expert names that an empty expert list of a search stands for.
  const Names& DefaultExperts() const { return defaultExperts_; }

  HRESULT SearchForItemsAndProperties(const wchar_t* target, IztSysEnumPropertyBag** results) override;
  HRESULT SearchForItemsAndPropertiesFiltered(const wchar_t* target, ztSysFilterMode mode, IztSysPropertyBag* filter,
                                              IztSysEnumPropertyBag** results) override;
  HRESULT SearchForItemNames(const wchar_t* target, IztSysEnumStringList** names) override;
  // A provider success that leaves the bag null becomes 0x80040375 here, so the caller gets either
  // a bag or a failure.
  HRESULT GetPropertiesOfItem(const wchar_t* itemURI, IztSysPropertyBag** bag) override;
  HRESULT EnumSystemExperts(const wchar_t* target, IztSysEnumExpertInfo** experts) override;
  // Runs under registrationLock_, which is held across the provider's call even when a remote
  // registration blocks. The manager it gets is kept in notify_ with that one reference.
  HRESULT RegisterNotificationCallback(const wchar_t* target, IztSysNotificationHandler* handler,
                                       void* context) override;
  // The provider sees allowAsync only when notify_ holds a registration, and 0 otherwise. A bag
  // found in cache_ takes the cached-URI path, which is for local targets only.
  HRESULT PopulateOrRefreshProperties(IztSysPropertyBag* bag, unsigned count, const unsigned* tags,
                                      int allowAsync) override;
  HRESULT CreateFilterBag(IztSysPropertyBag** bag) override;
  HRESULT SetRemoteTimeout(const wchar_t* target, unsigned ms) override;
  HRESULT SetPreferredLocale(ztSysLocale locale) override;
  HRESULT RenameAlias(const wchar_t* itemURI, const wchar_t* newName, ztSysRenameValidationMode mode,
                      int* conflictExisted, wchar_t** conflictItemURI, wchar_t** newItemURI) override;
  HRESULT PersistPropertyChanges(IztSysPropertyBag* bag, int validateOnly, int* requiresRestart,
                                 wchar_t** detail) override;
  HRESULT Login(const wchar_t* target, const wchar_t* user, const wchar_t* password) override;
  HRESULT SerializePropertyBag(IztSysPropertyBag* bag, ztSysBagSerializationType type, wchar_t** text) override;
  // A null target aborts on every target. Aliases are not mapped here. The provider may run this
  // concurrently with the calls it ends.
  HRESULT AbortRemoteCalls(const wchar_t* target, int allTargets) override;
  // The target is passed on without alias mapping.
  HRESULT RestartComplete(const wchar_t* target) override;
  HRESULT SerializeExpertInfoXml(IztSysExpertInfo* info, wchar_t** xml) override;
  HRESULT DeserializeExpertInfoFromXml(const wchar_t* xml, IztSysExpertInfo** info) override;
  HRESULT DeserializePropertyBagFromXml(const wchar_t* xml, IztSysPropertyBag** bag) override;
  HRESULT BeginFirmwareChange(const wchar_t* itemURI, int stopTasks, unsigned imageLength,
                              wchar_t** requestToken) override;
  HRESULT UpdateFirmwareImageAsync(const wchar_t* itemURI, const wchar_t* requestToken, int alwaysOverwrite,
                                   const wchar_t* imageName, IztSysBinaryImage* image) override;
  HRESULT UpdateFirmwareVersionAsync(const wchar_t* itemURI, const wchar_t* requestToken, int alwaysOverwrite,
                                     const wchar_t* version) override;
  HRESULT EraseFirmwareAsync(const wchar_t* itemURI, const wchar_t* requestToken) override;
  HRESULT CheckFirmwareStatus(const wchar_t* itemURI, ztSysFirmwareUpdateStatus* state, int* percent,
                              wchar_t** detail) override;
  // Any nonzero value allows RPC. Remote calls already running may read the old value.
  HRESULT AllowRemoteRpcCalls(int allow) override;
  HRESULT PersistPropertyChanges2(IztSysPropertyBag* bag, int validateOnly, int secondFlag, int* requiresRestart,
                                  wchar_t** detail) override;
  // cache_ entries map a bag to its parsed item URI under cacheLock_. A refresh holds its own
  // reference on the record, so ending the caching mid-call does not free it under the provider.
  HRESULT BeginCachingPropertyBagUriData(IztSysPropertyBag* bag) override;
  HRESULT EndCachingPropertyBagUriData(IztSysPropertyBag* bag) override;
  // Alias mappings go to TargetAliases and are shared by every framework object in the process.
  HRESULT CacheTargetURIMapping(const wchar_t* alias, const wchar_t* target) override;
  HRESULT RemoveTargetURIMapping(const wchar_t* alias) override;
  HRESULT CreateNewItem(const wchar_t* target, IztSysPropertyBag* input, int validateOnly, wchar_t** detail,
                        IztSysPropertyBag** result) override;
  HRESULT DeleteItem(const wchar_t* itemURI, ztSysDeleteValidationMode mode, int* dependentsDeleted,
                     wchar_t** detail) override;
  HRESULT ExportConfiguration(const wchar_t* target, IztSysEnumPropertyBag** bags) override;
  HRESULT ImportConfiguration(const wchar_t* target, IztSysEnumPropertyBag* importBags,
                              IztSysEnumPropertyBag* systemBags, ztSysImportSystemMode mode, unsigned optionCount,
                              const ztSysItemImportOption* options, int validateOnly, int* requiresRestart,
                              IztSysEnumImportResult** results) override;
  HRESULT BeginFirmwareChange2(const wchar_t* itemURI, int stopTasks, ztSysFirmwareOperation operation,
                               const wchar_t* extension, unsigned totalLength, IztSysBinaryImage* header,
                               wchar_t** acceptingItemURI, wchar_t** requestToken) override;

  // Stores the values that GetUserTarget and GetUserPropertyRefresh return.
  HRESULT InitializeUserOptions(const wchar_t* userTarget, int propertyRefresh) override;
  HRESULT GetUserTarget(wchar_t** target) override;
  HRESULT GetUserPropertyRefresh(int* refresh) override;

  // The provider offers only the typed form with dependents and detail, so this older form has to
  // supply both for it.
  HRESULT PerformDeviceReset(const wchar_t* itemURI, unsigned mode) override;
  HRESULT DiagnosticSelfTest(const wchar_t* itemURI, ztSysSelfTestMode mode, wchar_t** detail) override;
  HRESULT DiagnosticSelfCalibrate(const wchar_t* itemURI, wchar_t** detail) override;
  HRESULT PerformDeviceReset2(const wchar_t* itemURI, ztSysItemResetMode mode, int* dependentsDeleted,
                              wchar_t** detail) override;

 private:
  // This object's provider of the type; null when none was made.
  IztSysFrameworkImplBase* Provider(Lumwick::SystemType type) const;
  // The new collection a search fills, with this framework as its owner.
  CQVComObject<PropertyBagCollection>* NewCollection();
  // Parse the text (defaulting an empty expert list), route, call f.
  template <class F>
  HRESULT RouteTarget(const wchar_t* target, bool defaulted, F f);
  // The item URI gives the target plus the parallel expert and item lists that item-level provider
  // slots take.
  template <class F>
  HRESULT RouteItem(const wchar_t* itemURI, F f);
  // The collection from NewCollection goes to the client only on S_OK. On S_FALSE or a failure it
  // is released.
  template <class F>
  HRESULT FillCollection(const wchar_t* target, IztSysEnumPropertyBag** out, bool clearChanges, F fill);

  // The target's notification manager, with one reference taken at registration, or null when this
  // object has none. Changed under registrationLock_.
  NotifyManagerBase* notify_ = nullptr;
  qv::dsc::osdep::CriticalSection registrationLock_;
  // Parsed from Initialize's expert text. Providers get it by reference through ProviderContext,
  // and being declared before providers_ it outlives them.
  Names defaultExperts_;
  WideString userTarget_;
  int userPropertyRefresh_ = 0;
  // Guards cache_, which is touched by Begin/End caching and by refreshes on any client thread.
  qv::dsc::osdep::CriticalSection cacheLock_;
  std::map<IztSysPropertyBag*, CachedItemUriData*> cache_;
  // Providers keep a reference to this through ProviderContext. Being declared before providers_,
  // it is destroyed after them.
  RemoteSettings settings_;
  // By system type; null where none was made.
  std::array<std::unique_ptr<IztSysFrameworkImplBase>, Lumwick::kSystemInvalid> providers_;
};

