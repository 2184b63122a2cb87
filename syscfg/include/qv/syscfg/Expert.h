// The interfaces an expert plug-in offers the framework, and its factory.
// Slot orders are a binary contract with the plug-ins: never reorder.
//
// Contract common to every slot:
//  - Thread: the factory, Initialize and Finalize run on the thread that
//    makes the process's expert manager (the first framework object that
//    needs the expert) or drops it (the last one released). Every other
//    slot runs on the thread of the client call that reaches the expert
//    (the local provider fans out on it), so several clients' calls overlap
//    and the expert serialises its own state.
//  - Locks held on entry: ExpertManager::s_lock (recursive, in-process)
//    around the factory, Initialize, Finalize and the SetPreferredLocale that
//    follows Initialize; NotifyManagerBase::s_lock around
//    IztSysExpertPlugPlay::RegisterNotificationCallback; none of the
//    framework's locks around any other slot. An expert holds none of its own
//    locks while it calls the framework's handler (NotifyEvent), which may
//    call back into it.
//  - Blocking: a slot may block as long as its item needs (files, the VISA
//    library, instruments); the client that called waits. Slots named
//    *Async start the job and return; CheckFirmwareStatus reports it.
//  - Results: an HRESULT; S_FALSE where a slot has nothing (no items, no
//    changed tags). No exception may leave a slot: the framework's guard
//    turns one into E_UNEXPECTED and traces it.
//  - Ownership: string and interface arguments are borrowed for the call.
//    A wchar_t* out-value is a new system string the framework frees
//    (QvSysFreeString); an interface out-value carries one reference the
//    framework releases. A failing slot leaves its out-values null: the
//    framework traces them and may release what it finds there.
//
// Per slot:
//  factory            creates the expert with one reference (*out), which
//                     the framework releases after Finalize.
//  Initialize         once, before any other slot but the IztSysExpertInfo
//                     ones (asked right after it); a failure marks the
//                     expert failed, and it is finalised and never called
//                     again. Finalize: once, last; S_OK.
//  SearchForItems-    adds one bag per item to results (the collection takes
//  AndProperties      its own reference); S_FALSE when the expert has none.
//  SearchForItemNames *names: an enumerator of the item names.
//  GetPropertiesOf-   *bag: the item's bag (item name, alias and the
//  Item               framework tags of its kind). The framework validates
//                     the bag's tag types.
//  PopulateOrRefresh- *bag: a bag with the tags asked for; allowAsync is 0
//  Properties         unless the client has a notification registration.
//  SetPreferredLocale no blocking.
//  RenameAlias        *conflictName: the item that already had the name.
//  ValidateProperty-  *validated: the tags the expert checked; *detail: why
//  Changes            a change is refused. Never changes the item.
//  PersistProperty-   writes the bag's changed tags; *requiresRestart when
//  Changes(2)         they apply after a restart.
//  GetDelayedTags     tags the expert fills only on request.
//  Import/export      GetMatchingItems: *bestMatch, *possible and the create
//                     modes an imported bag allows.
//  Create/delete      CreateNewItem: *result, the new item's bag.
//                     DeleteItem: *dependentsDeleted when others went too.
//  RegisterNotifica-  keeps one reference to the handler (null: releases
//  tionCallback       it). The expert calls NotifyEvent on a thread of its
//                     own (or the caller's), with no lock of its own held.
//  Diagnostic,        block until the item answered; *detail for the client.
//  firmware           BeginFirmwareChange(2): *requestToken names the job.
//  IztSysBinaryImage  the client's, passed through and borrowed for the
//                     call.
#pragma once

#include "qv/syscfg/ComTypes.h"

typedef std::int32_t ztSysLocale;

typedef std::int32_t ztSysRenameValidationMode;
typedef std::int32_t ztSysDeleteValidationMode;
typedef std::int32_t ztSysItemResetMode;
typedef std::int32_t ztSysSelfTestMode;
typedef std::int32_t ztSysFirmwareOperation;
typedef std::int32_t ztSysFirmwareUpdateStatus;

extern const IID IID_IztSysExpert, IID_IztSysExpert2, IID_IztSysExpert3, IID_IztSysExpertImportExport,
    IID_IztSysExpertCreateDelete, IID_IztSysExpertPlugPlay, IID_IztSysFrameworkNotificationHandler,
    IID_IztSysExpertDiagnostic, IID_IztSysExpertDiagnostic2, IID_IztSysExpertFirmware, IID_IztSysExpertFirmware2,
    IID_IztSysBinaryImage, IID_IztSysBinaryImage2;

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

struct IztSysExpert3 : IztSysExpert2 {
  virtual HRESULT GetDelayedTags(const wchar_t* itemName, IztSysEnumPropertyTag** tags) = 0;
};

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

struct IztSysBinaryImage : IUnknown {
  virtual HRESULT GetImageLength(unsigned* length) = 0;
  virtual HRESULT GetImageData(void** data) = 0;
};

struct IztSysExpertDiagnostic : IUnknown {
  virtual HRESULT PerformDeviceReset(const wchar_t* itemName, unsigned mode) = 0;
  virtual HRESULT DiagnosticSelfTest(const wchar_t* itemName, ztSysSelfTestMode mode, wchar_t** detail) = 0;
  virtual HRESULT DiagnosticSelfCalibrate(const wchar_t* itemName, wchar_t** detail) = 0;
};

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

struct IztSysExpertFirmware2 : IztSysExpertFirmware {
  virtual HRESULT BeginFirmwareChange2(const wchar_t* itemName, int stopTasks, ztSysFirmwareOperation operation,
                                       const wchar_t* extension, unsigned totalLength, IztSysBinaryImage* header,
                                       wchar_t** requestToken) = 0;
};

typedef HRESULT (*createSysExpertFunc)(IztSysExpert** out);
