// The interfaces an expert plug-in offers the framework, and its factory.
// Slot orders are a binary contract with the plug-ins: never reorder.
#pragma once

#include "syscfg/ComTypes.h"

typedef std::int32_t ztSysLocale;

extern const IID IID_IztSysExpert, IID_IztSysExpert2;

struct IztSysExpert : IztSysExpertInfo {
  virtual HRESULT Initialize() = 0;
  virtual HRESULT Finalize() = 0;
  virtual HRESULT SearchForItemsAndProperties(IztSysPropertyBagCollection* results) = 0;
  virtual HRESULT SearchForItemNames(IztSysEnumStringList** names) = 0;
  virtual HRESULT GetPropertiesOfItem(const wchar_t* itemName, IztSysPropertyBag** bag) = 0;
  virtual HRESULT PopulateOrRefreshProperties(const wchar_t* itemName, unsigned count, const unsigned* tags,
                                              int allowAsync, IztSysPropertyBag** bag) = 0;
};

struct IztSysExpert2 : IztSysExpert {
  virtual HRESULT SetPreferredLocale(ztSysLocale locale) = 0;
  virtual HRESULT RenameAlias(const wchar_t* itemName, const wchar_t* newName, std::int32_t mode,
                              int* conflictExisted, wchar_t** conflictName) = 0;
  virtual HRESULT ValidatePropertyChanges(const wchar_t* itemName, IztSysPropertyBag2* bag,
                                          IztSysEnumPropertyTag** validated, wchar_t** detail) = 0;
  virtual HRESULT PersistPropertyChanges(const wchar_t* itemName, IztSysPropertyBag2* bag,
                                         int* requiresRestart) = 0;
};

typedef HRESULT (*createSysExpertFunc)(IztSysExpert** out);

// The optional expert interfaces and the framework's notification handler.
inline const IID IID_IztSysExpertCreateDelete = {0x1AC3D864, 0xB9C4, 0x41EB, {0xAC, 0x70, 0x64, 0x9F, 0xD8, 0x25, 0xD1, 0x4D}};
inline const IID IID_IztSysExpertPlugPlay = {0xC20E7758, 0x0346, 0x431A, {0xA4, 0x11, 0xBF, 0x7C, 0x1E, 0x73, 0x6A, 0x60}};
inline const IID IID_IztSysExpertImportExport = {0xD1740B5F, 0x2210, 0x4F24, {0xB7, 0x0A, 0x74, 0x2B, 0x2F, 0x06, 0x9D, 0x1E}};

// ztSysNotifyEventType values.
enum : ztSysNotifyEventType { ztSysNotifyEvent_ItemsAdded = 1, ztSysNotifyEvent_ItemsRemoved = 2, ztSysNotifyEvent_ItemsChanged = 3 };

struct IztSysFrameworkNotificationHandler : IUnknown {
  virtual HRESULT NotifyEvent(IztSysExpert* sender, ztSysNotifyEventType type, IztSysEnumStringList* items) = 0;
};

struct IztSysExpertCreateDelete : IUnknown {
  virtual HRESULT ValidateCreateNewProperties(IztSysPropertyBag* bag, IztSysEnumPropertyTag** validated,
                                              wchar_t** detail) = 0;
  virtual HRESULT CreateNewItem(IztSysPropertyBag* bag, wchar_t** detail, IztSysPropertyBag** results) = 0;
  virtual HRESULT DeleteItem(const wchar_t* itemName, std::int32_t mode, int* dependentItemsDeleted,
                             wchar_t** detail) = 0;
};

struct IztSysExpertPlugPlay : IUnknown {
  virtual HRESULT RegisterNotificationCallback(IztSysFrameworkNotificationHandler* handler) = 0;
};

struct IztSysExpertImportExport : IUnknown {
  virtual HRESULT GetImportableTags(const wchar_t* itemName, IztSysEnumPropertyTag** tags) = 0;
  virtual HRESULT GetMatchingItems(IztSysPropertyBag2* bag, wchar_t** bestMatch, IztSysEnumStringList** possible,
                                   unsigned* createNewModes) = 0;
  virtual HRESULT PersistPropertyChanges2(const wchar_t* itemName, IztSysPropertyBag2* bag, int* requiresRestart,
                                          wchar_t** detail) = 0;
};
