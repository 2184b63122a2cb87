// The framework object's client interfaces, as libsyscfgcore.so hands them
// out. Slot orders are a binary contract with clients: never reorder.
#pragma once

#include "qv/syscfg/Expert.h"

// These are plain 32-bit integers like the other mode typedefs, so the compiler does not check
// their values.
typedef std::int32_t ztSysBagSerializationType;
typedef std::int32_t ztSysImportSystemMode;
// The type is declared but not defined here. Callers therefore pass options only by pointer,
// through ImportConfiguration, and its layout stays out of this header.
struct ztSysItemImportOption;

extern const IID IID_IztSysFramework2, IID_IztSysFramework3, IID_IztSysFramework4, IID_IztSysFramework5,
    IID_IztSysFramework6, IID_IztSysFramework7, IID_IztSysFramework8, IID_IztSysFramework9,
    IID_IztSysFrameworkInternal, IID_IztSysDiagnostic, IID_IztSysDiagnostic2, IID_IztSysNotificationHandler;

// A client's callback: item URIs of the event, and the context it gave.
struct IztSysNotificationHandler : IUnknown {
  // context is the pointer given to RegisterNotificationCallback, handed back unchanged. itemURIs
  // names the items by URI, whereas the expert-side NotifyEvent gets the sending expert and item
  // names.
  virtual HRESULT NotifySystemEvent(void* context, ztSysNotifyEventType kind, IztSysEnumStringList* itemURIs) = 0;
};

// Every version answers with the same pointer; all slots are here.
struct IztSysFramework : IUnknown {
  // Slots that take target act on a whole system, and slots that take itemURI act on one item. The
  // expert's matching slots take an item name instead. The rename, persist, create and firmware
  // slots here also carry out-values or flags that the expert's versions lack.
  virtual HRESULT SearchForItemsAndProperties(const wchar_t* target, IztSysEnumPropertyBag** results) = 0;
  virtual HRESULT SearchForItemsAndPropertiesFiltered(const wchar_t* target, ztSysFilterMode mode,
                                                      IztSysPropertyBag* filter, IztSysEnumPropertyBag** results) = 0;
  virtual HRESULT SearchForItemNames(const wchar_t* target, IztSysEnumStringList** names) = 0;
  virtual HRESULT GetPropertiesOfItem(const wchar_t* itemURI, IztSysPropertyBag** bag) = 0;
  virtual HRESULT EnumSystemExperts(const wchar_t* target, IztSysEnumExpertInfo** experts) = 0;
  virtual HRESULT RegisterNotificationCallback(const wchar_t* target, IztSysNotificationHandler* handler,
                                               void* context) = 0;
  // The expert's slot returns a new bag, but this one takes the client's bag and has no bag
  // out-value, so any result can only arrive in that bag.
  virtual HRESULT PopulateOrRefreshProperties(IztSysPropertyBag* bag, unsigned count, const unsigned* tags,
                                              int allowAsync) = 0;
  virtual HRESULT CreateFilterBag(IztSysPropertyBag** bag) = 0;
  virtual HRESULT SetRemoteTimeout(const wchar_t* target, unsigned ms) = 0;
  virtual HRESULT SetPreferredLocale(ztSysLocale locale) = 0;
  // Returns both the conflicting item's URI and the renamed item's new URI, whereas the expert's
  // RenameAlias returns only a conflict name.
  virtual HRESULT RenameAlias(const wchar_t* itemURI, const wchar_t* newName, ztSysRenameValidationMode mode,
                              int* conflictExisted, wchar_t** conflictItemURI, wchar_t** newItemURI) = 0;
  virtual HRESULT PersistPropertyChanges(IztSysPropertyBag* bag, int validateOnly, int* requiresRestart,
                                         wchar_t** detail) = 0;
  virtual HRESULT Login(const wchar_t* target, const wchar_t* user, const wchar_t* password) = 0;
  virtual HRESULT SerializePropertyBag(IztSysPropertyBag* bag, ztSysBagSerializationType type, wchar_t** text) = 0;
  virtual HRESULT AbortRemoteCalls(const wchar_t* target, int allTargets) = 0;
  virtual HRESULT RestartComplete(const wchar_t* target) = 0;
  virtual HRESULT SerializeExpertInfoXml(IztSysExpertInfo* info, wchar_t** xml) = 0;
  virtual HRESULT DeserializeExpertInfoFromXml(const wchar_t* xml, IztSysExpertInfo** info) = 0;
  virtual HRESULT DeserializePropertyBagFromXml(const wchar_t* xml, IztSysPropertyBag** bag) = 0;
  virtual HRESULT BeginFirmwareChange(const wchar_t* itemURI, int stopTasks, unsigned imageLength,
                                      wchar_t** requestToken) = 0;
  virtual HRESULT UpdateFirmwareImageAsync(const wchar_t* itemURI, const wchar_t* requestToken, int alwaysOverwrite,
                                           const wchar_t* imageName, IztSysBinaryImage* image) = 0;
  virtual HRESULT UpdateFirmwareVersionAsync(const wchar_t* itemURI, const wchar_t* requestToken,
                                             int alwaysOverwrite, const wchar_t* version) = 0;
  virtual HRESULT EraseFirmwareAsync(const wchar_t* itemURI, const wchar_t* requestToken) = 0;
  virtual HRESULT CheckFirmwareStatus(const wchar_t* itemURI, ztSysFirmwareUpdateStatus* state, int* percent,
                                      wchar_t** detail) = 0;
  virtual HRESULT AllowRemoteRpcCalls(int allow) = 0;
  virtual HRESULT PersistPropertyChanges2(IztSysPropertyBag* bag, int validateOnly, int secondFlag,
                                          int* requiresRestart, wchar_t** detail) = 0;
  virtual HRESULT BeginCachingPropertyBagUriData(IztSysPropertyBag* bag) = 0;
  virtual HRESULT EndCachingPropertyBagUriData(IztSysPropertyBag* bag) = 0;
  virtual HRESULT CacheTargetURIMapping(const wchar_t* alias, const wchar_t* target) = 0;
  virtual HRESULT RemoveTargetURIMapping(const wchar_t* alias) = 0;
  virtual HRESULT CreateNewItem(const wchar_t* target, IztSysPropertyBag* input, int validateOnly, wchar_t** detail,
                                IztSysPropertyBag** result) = 0;
  virtual HRESULT DeleteItem(const wchar_t* itemURI, ztSysDeleteValidationMode mode, int* dependentsDeleted,
                             wchar_t** detail) = 0;
  virtual HRESULT ExportConfiguration(const wchar_t* target, IztSysEnumPropertyBag** bags) = 0;
  // options points to optionCount entries of the incomplete ztSysItemImportOption. importBags and
  // systemBags are both enumerators of bags, and the outcome for each item comes back as an
  // enumerator of IztSysImportResult.
  virtual HRESULT ImportConfiguration(const wchar_t* target, IztSysEnumPropertyBag* importBags,
                                      IztSysEnumPropertyBag* systemBags, ztSysImportSystemMode mode,
                                      unsigned optionCount, const ztSysItemImportOption* options, int validateOnly,
                                      int* requiresRestart, IztSysEnumImportResult** results) = 0;
  // Compared with the expert's BeginFirmwareChange2, this adds the acceptingItemURI out-value
  // before requestToken.
  virtual HRESULT BeginFirmwareChange2(const wchar_t* itemURI, int stopTasks, ztSysFirmwareOperation operation,
                                       const wchar_t* extension, unsigned totalLength, IztSysBinaryImage* header,
                                       wchar_t** acceptingItemURI, wchar_t** requestToken) = 0;
};
// Versions 2 to 9 add no slots, so a pointer to any of them is laid out exactly as IztSysFramework
// and only the IID differs.
struct IztSysFramework2 : IztSysFramework {};
struct IztSysFramework3 : IztSysFramework2 {};
struct IztSysFramework4 : IztSysFramework3 {};
struct IztSysFramework5 : IztSysFramework4 {};
struct IztSysFramework6 : IztSysFramework5 {};
struct IztSysFramework7 : IztSysFramework6 {};
struct IztSysFramework8 : IztSysFramework7 {};
struct IztSysFramework9 : IztSysFramework8 {};

// This interface is separate from the framework versions. Its slots set, and read back, a user
// target and a property-refresh flag.
struct IztSysFrameworkInternal : IUnknown {
  virtual HRESULT InitializeUserOptions(const wchar_t* userTarget, int propertyRefresh) = 0;
  virtual HRESULT GetUserTarget(wchar_t** target) = 0;
  virtual HRESULT GetUserPropertyRefresh(int* refresh) = 0;
};

// It has the same three slots as IztSysExpertDiagnostic, in the same order, keyed by item URI
// instead of item name.
struct IztSysDiagnostic : IUnknown {
  virtual HRESULT PerformDeviceReset(const wchar_t* itemURI, unsigned mode) = 0;
  virtual HRESULT DiagnosticSelfTest(const wchar_t* itemURI, ztSysSelfTestMode mode, wchar_t** detail) = 0;
  virtual HRESULT DiagnosticSelfCalibrate(const wchar_t* itemURI, wchar_t** detail) = 0;
};
struct IztSysDiagnostic2 : IztSysDiagnostic {
  // This works like the expert's PerformDeviceReset2 but is keyed by URI. Under the expert
  // contract, dependentsDeleted reports whether other items were removed as well.
  virtual HRESULT PerformDeviceReset2(const wchar_t* itemURI, ztSysItemResetMode mode, int* dependentsDeleted,
                                      wchar_t** detail) = 0;
};

// The library's exports, for clients that look them up by name.
typedef HRESULT (*qvsysInstantiateFramework3Func)(int local, int remote, ztSysFilterMode mode,
                                                  const wchar_t* experts, IztSysFramework** out);
