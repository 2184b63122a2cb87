// The optional expert interfaces beyond IztSysExpert2: delayed tags,
// plug-and-play notification and import/export, and the framework's
// notification handler that experts call back. Slot orders are a binary
// contract with the plug-ins: never reorder.
#pragma once

#include "syscfg/Expert.h"

extern const IID IID_IztSysExpert3, IID_IztSysExpertPlugPlay, IID_IztSysExpertImportExport,
    IID_IztSysFrameworkNotificationHandler;

struct IztSysExpert3 : IztSysExpert2 {
  virtual HRESULT GetDelayedTags(const wchar_t* itemName, IztSysEnumPropertyTag** delayedTags) = 0;
};

struct IztSysFrameworkNotificationHandler : IUnknown {
  virtual HRESULT NotifyEvent(IztSysExpert* sender, ztSysNotifyEventType kind, IztSysEnumStringList* itemNames) = 0;
};

struct IztSysExpertPlugPlay : IUnknown {
  virtual HRESULT RegisterNotificationCallback(IztSysFrameworkNotificationHandler* handler) = 0;
};

// Create-new mode bits of GetMatchingItems and of import results.
enum : unsigned { ztSysCreateNew_Real = 1, ztSysCreateNew_Simulated = 2 };

struct IztSysExpertImportExport : IUnknown {
  virtual HRESULT GetImportableTags(const wchar_t* itemName, IztSysEnumPropertyTag** importableTags) = 0;
  virtual HRESULT GetMatchingItems(IztSysPropertyBag2* bagToMatch, wchar_t** bestMatchItem,
                                   IztSysEnumStringList** possibleMatchItems, unsigned* supportedCreateNewModes) = 0;
  virtual HRESULT PersistPropertyChanges2(const wchar_t* itemName, IztSysPropertyBag2* bag, int* requiresRestart,
                                          wchar_t** detailedResult) = 0;
};
