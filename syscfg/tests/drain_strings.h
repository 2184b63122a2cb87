// The texts of a string enumerator, each freed after copying.
#pragma once

#include <qv/syscfg/ComTypes.h>
#include <qv/syscfg/SysString.h>

#include <string>
#include <vector>

inline std::vector<std::wstring> drainStrings(IztSysEnumStringList* e) {
  std::vector<std::wstring> out;
  wchar_t* s = nullptr;
  while (e && e->Next(1, &s, nullptr) == S_OK) {
    out.emplace_back(s);
    QvSysFreeString(s);
  }
  return out;
}
