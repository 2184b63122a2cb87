// Small helpers shared by the framework core's tests.
#pragma once

#include <string>

#include "qv/dsc/String.h"
#include "syscfg/PropertyBag.h"
#include "syscfg/SysString.h"

namespace testing_syscfg {

// A bag with one reference, released on scope exit.
struct Bag {
  IztSysPropertyBag4* p = nullptr;
  Bag() { CztDynamicPropertyBag::Create(&p); }
  ~Bag() { QvSafeRelease(p); }
  IztSysPropertyBag4* operator->() const { return p; }
  operator IztSysPropertyBag4*() const { return p; }
};

inline std::wstring Str(IztSysPropertyBag* bag, unsigned tag) {
  CqvBStr s;
  if (FAILED(bag->GetStringProperty(tag, &s)) || !s) return L"<none>";
  return std::wstring(static_cast<wchar_t*>(s));
}

inline std::wstring W(const qv::dsc::WideString& s) { return std::wstring(s.c_str(), s.length()); }

inline std::string Narrow(const std::wstring& s) {
  return std::string(qv::dsc::NarrowString(qv::dsc::WideString(s.c_str())).c_str());
}

}  // namespace testing_syscfg
