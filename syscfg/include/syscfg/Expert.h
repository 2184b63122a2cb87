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
