// The interfaces an expert plug-in offers the framework, and its factory.
// Slot orders are a binary contract with the plug-ins: never reorder.
#pragma once

#include "syscfg/ComTypes.h"

// A plain 32-bit integer, passed by value to SetPreferredLocale.
typedef std::int32_t ztSysLocale;

// Every mode and status type here is the same std::int32_t, so mixing the names, as RenameAlias
// does with a bare std::int32_t, gives identical slot signatures.
typedef std::int32_t ztSysRenameValidationMode;
typedef std::int32_t ztSysDeleteValidationMode;
typedef std::int32_t ztSysItemResetMode;
typedef std::int32_t ztSysSelfTestMode;
typedef std::int32_t ztSysFirmwareOperation;
typedef std::int32_t ztSysFirmwareUpdateStatus;

// Declared extern so the framework and each plug-in compare against a single definition; each
// identifies the interface struct whose name follows its IID_ prefix.
extern const IID IID_IztSysExpert, IID_IztSysExpert2, IID_IztSysExpert3, IID_IztSysExpertImportExport,
    IID_IztSysExpertCreateDelete, IID_IztSysExpertPlugPlay, IID_IztSysFrameworkNotificationHandler,
    IID_IztSysExpertDiagnostic, IID_IztSysExpertDiagnostic2, IID_IztSysExpertFirmware, IID_IztSysExpertFirmware2,
    IID_IztSysBinaryImage, IID_IztSysBinaryImage2;

// Each versioned interface inherits singly from the one before, so its slots extend its parent's
// in order and a pointer to a newer version serves every older call as well; this base adds its
// slots after those of IztSysExpertInfo.
struct IztSysExpert : IztSysExpertInfo {
  virtual HRESULT Initialize() = 0;
  virtual HRESULT Finalize() = 0;
  virtual HRESULT SearchForItemsAndProperties(IztSysPropertyBagCollection* results) = 0;
  virtual HRESULT SearchForItemNames(IztSysEnumStringList** names) = 0;
  virtual HRESULT GetPropertiesOfItem(const wchar_t* itemName, IztSysPropertyBag** bag) = 0;
  // tags is an array of count tag values, and allowAsync is an int used as a flag; the resulting
  // bag comes back through the out pointer.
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

struct IztSysExpert3 : IztSysExpert2 {
  virtual HRESULT GetDelayedTags(const wchar_t* itemName, IztSysEnumPropertyTag** tags) = 0;
};

// These capabilities derive directly from IUnknown rather than from IztSysExpert, so the framework
// reaches each through QueryInterface with its own IID instead of through the expert's version
// chain.
struct IztSysExpertImportExport : IUnknown {
  virtual HRESULT GetImportableTags(const wchar_t* itemName, IztSysEnumPropertyTag** tags) = 0;
  virtual HRESULT GetMatchingItems(IztSysPropertyBag2* bag, wchar_t** bestMatch, IztSysEnumStringList** possible,
                                   unsigned* createNewModes) = 0;
  virtual HRESULT PersistPropertyChanges2(const wchar_t* itemName, IztSysPropertyBag2* bag, int* requiresRestart,
                                          wchar_t** detail) = 0;
};

struct IztSysExpertCreateDelete : IUnknown {
  virtual HRESULT ValidateCreateNewProperties(IztSysPropertyBag* input, IztSysEnumPropertyTag** validated,
                                              wchar_t** detail) = 0;
  virtual HRESULT CreateNewItem(IztSysPropertyBag* input, wchar_t** detail, IztSysPropertyBag** result) = 0;
  virtual HRESULT DeleteItem(const wchar_t* itemName, ztSysDeleteValidationMode mode, int* dependentsDeleted,
                             wchar_t** detail) = 0;
};

// What an expert calls when its items change: kind 1 added, 2 removed,
// 3 changed, with the names of the items.
struct IztSysFrameworkNotificationHandler : IUnknown {
  virtual HRESULT NotifyEvent(IztSysExpert* sender, ztSysNotifyEventType kind, IztSysEnumStringList* items) = 0;
};

struct IztSysExpertPlugPlay : IUnknown {
  // Null removes the handler.
  virtual HRESULT RegisterNotificationCallback(IztSysFrameworkNotificationHandler* handler) = 0;
};

// An image is read through two calls: its length, and a pointer to its data that carries no size
// of its own.
struct IztSysBinaryImage : IUnknown {
  virtual HRESULT GetImageLength(unsigned* length) = 0;
  virtual HRESULT GetImageData(void** data) = 0;
};

struct IztSysExpertDiagnostic : IUnknown {
  virtual HRESULT PerformDeviceReset(const wchar_t* itemName, unsigned mode) = 0;
  virtual HRESULT DiagnosticSelfTest(const wchar_t* itemName, ztSysSelfTestMode mode, wchar_t** detail) = 0;
  virtual HRESULT DiagnosticSelfCalibrate(const wchar_t* itemName, wchar_t** detail) = 0;
};

// Adds one slot after the three of IztSysExpertDiagnostic, keeping those in place for callers of
// the older interface.
struct IztSysExpertDiagnostic2 : IztSysExpertDiagnostic {
  virtual HRESULT PerformDeviceReset2(const wchar_t* itemName, ztSysItemResetMode mode, int* dependentsDeleted,
                                      wchar_t** detail) = 0;
};

struct IztSysExpertFirmware : IUnknown {
  virtual HRESULT BeginFirmwareChange(const wchar_t* itemName, int stopTasks, unsigned imageLength,
                                      wchar_t** requestToken) = 0;
  virtual HRESULT UpdateFirmwareImageAsync(const wchar_t* itemName, const wchar_t* requestToken, int alwaysOverwrite,
                                           const wchar_t* imageName, IztSysBinaryImage* image) = 0;
  virtual HRESULT UpdateFirmwareVersionAsync(const wchar_t* itemName, const wchar_t* requestToken,
                                             int alwaysOverwrite, const wchar_t* version) = 0;
  virtual HRESULT EraseFirmwareAsync(const wchar_t* itemName, const wchar_t* requestToken) = 0;
  virtual HRESULT CheckFirmwareStatus(const wchar_t* itemName, ztSysFirmwareUpdateStatus* state,
                                      std::int32_t* percent, wchar_t** detail) = 0;
};

// Likewise appends BeginFirmwareChange2 after the five IztSysExpertFirmware slots; it takes an
// operation, an extension, a total length and a header image where the first version took only
// imageLength.
struct IztSysExpertFirmware2 : IztSysExpertFirmware {
  virtual HRESULT BeginFirmwareChange2(const wchar_t* itemName, int stopTasks, ztSysFirmwareOperation operation,
                                       const wchar_t* extension, unsigned totalLength, IztSysBinaryImage* header,
                                       wchar_t** requestToken) = 0;
};

// The factory's signature: it returns an HRESULT and hands the new expert back through the out
// pointer.
typedef HRESULT (*createSysExpertFunc)(IztSysExpert** out);
