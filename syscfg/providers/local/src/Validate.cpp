// Type validation of the bags experts return.
#include <initializer_list>

#include "SysFrameworkLocal.h"
#include "qv/syscfg/SysString.h"

namespace {

// Type codes compared against what GetPropertyType reports for a tag.
enum : std::int32_t { kBool = 1, kInt = 2, kUns = 3, kDbl = 4, kGuid = 5, kStr = 6, kTime = 7 };

// True when present with the type; raises 0x80040370 for another type and,
// when required, 0x80040371 for an absent tag.
bool present(IztSysPropertyBag* bag, unsigned tag, std::int32_t type, bool required = false) {
  ztSysAttributeType t;
  const HRESULT hr = bag->GetPropertyType(tag, &t);
  if (hr == ZT_E_NO_TAG) {
    if (required) throw ZT_E_NO_TAG;
    return false;
  }
  // Any other failure of the type lookup is thrown as it is.
  if (FAILED(hr)) throw hr;
  if (t != type) throw ZT_E_WRONG_TYPE;
  return true;
}

void check(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

// A tag of another type throws even when not required. A required tag that is absent throws before
// any default is written, so a default only fills a tag that may be missing and only when `when`
// holds.
void defaultBool(IztSysPropertyBag* bag, unsigned tag, bool required, bool when, int value) {
  if (!present(bag, tag, kBool, required) && when) check(bag->SetBooleanProperty(tag, value));
}
void defaultInt(IztSysPropertyBag* bag, unsigned tag, bool required, bool when, int value) {
  if (!present(bag, tag, kInt, required) && when) check(bag->SetIntegerProperty(tag, value));
}
void defaultUns(IztSysPropertyBag* bag, unsigned tag, bool required, bool when, unsigned value) {
  if (!present(bag, tag, kUns, required) && when) check(bag->SetUnsignedIntegerProperty(tag, value));
}
void defaultStr(IztSysPropertyBag* bag, unsigned tag, bool required, bool when, const wchar_t* value) {
  if (!present(bag, tag, kStr, required) && when) check(bag->SetStringProperty(tag, value));
}

// Fails by throwing, so callers read only tags that are known to exist.
bool readBool(IztSysPropertyBag* bag, unsigned tag) {
  int v = 0;
  check(bag->GetBooleanProperty(tag, &v));
  return v != 0;
}

bool in(unsigned t, std::initializer_list<unsigned> set) {
  for (unsigned x : set)
    if (x == t) return true;
  return false;
}

}  // namespace

void SysFrameworkLocal::ValidateDevicePropertyTypes(IztSysPropertyBag* bag, int device, unsigned t, unsigned v) {
  // Every check throws on failure, and absence is accepted unless the condition holds. Example:
  // device nonzero, t = 1 and v = 0x20000 make resource and pxi true, so 0x1018000 to 0x101a000
  // must be present and 0x1030000 is required. With t = 1 and v = 0x10000, -1 is only written into
  // an absent 0x1030000.
  const bool d = device != 0;
  const bool resource = d && in(t, {1, 4, 8, 9, 10, 15});
  const bool pxi = d && t == 1, tcpip = d && t == 6, gpib = d && t == 3;
  present(bag, 0x1007000, kStr, d);
  present(bag, 0x103e000, kUns);
  present(bag, 0x1003000, kUns, d && in(t, {1, 2, 4, 12, 15}));
  present(bag, 0x1005000, kUns, d && in(t, {1, 2, 4, 13, 15}));
  present(bag, 0x100b000, kInt, resource);
  present(bag, 0x1075000, kStr, resource && v > 0xFFFFF);
  present(bag, 0x100a000, kStr, resource || t == 13);
  for (unsigned tag : {0x1018000u, 0x1019000u, 0x101a000u}) present(bag, tag, kUns, pxi);
  present(bag, 0x103f000, kInt);
  present(bag, 0x101b000, kUns, d && t == 2);
  present(bag, 0x1025000, kStr, tcpip);
  present(bag, 0x102b000, kInt, tcpip);
  present(bag, 0x10a2000, kUns, d && t == 7 && v > 0x10FFFF);
  present(bag, 0x10a3000, kUns, d && t == 7 && v > 0x10FFFF);
  defaultInt(bag, 0x1030000, pxi && v > 0x10000, pxi, -1);
  defaultInt(bag, 0x1031000, pxi && v > 0x10000, pxi, -1);
  defaultInt(bag, 0x1032000, false, pxi, -1);
  defaultInt(bag, 0x1048000, pxi && v > 0x4FFFF, pxi, -1);
  present(bag, 0x107a000, kUns, pxi && v > 0xFFFFF);
  present(bag, 0x1079000, kInt, pxi && v > 0xFFFFF);
  present(bag, 0x1078000, kInt);
  defaultStr(bag, 0x1033000, tcpip && v > 0x10000, tcpip, L"");
  defaultBool(bag, 0x1034000, false, tcpip, 1);
  defaultInt(bag, 0x1035000, gpib && v > 0x10000, gpib, -1);
  defaultInt(bag, 0x1036000, gpib && v > 0x10000, gpib, -1);
  present(bag, 0x1049000, kStr, d && t == 5 && v >= 0x50000);
}

// Every indexed tag (any kIndexMask bit set) must have the same type as its base tag with those
// bits cleared. A missing base or a different type is returned as ZT_E_WRONG_TYPE, while a failed
// type read of the indexed tag itself is thrown.
HRESULT SysFrameworkLocal::ValidateIndexedPropertyTypes(IztSysPropertyBag* bag) {
  IztSysEnumPropertyTag* e = nullptr;
  check(bag->EnumProperties(&e));
  if (!e) return S_OK;
  // Releases the enumerator on every exit, including a throw from check.
  struct Rel {
    IztSysEnumPropertyTag* p;
    ~Rel() { p->Release(); }
  } rel{e};
  unsigned tag;
  while (e->Next(1, &tag, nullptr) == S_OK) {
    if (!(tag & kIndexMask)) continue;
    ztSysAttributeType type, baseType;
    check(bag->GetPropertyType(tag, &type));
    if (FAILED(bag->GetPropertyType(tag & ~kIndexMask, &baseType)) || baseType != type) return ZT_E_WRONG_TYPE;
  }
  return S_OK;
}

void SysFrameworkLocal::ValidateOptionalPropertyTypes(IztSysPropertyBag* bag) {
  static const struct {
    unsigned tag;
    std::int32_t type;
  } optional[] = {{0x1010000, kBool}, {0x1011000, kTime}, {0x1012000, kDbl}, {0x1014000, kBool},
                  {0x1015000, kTime}, {0x1016000, kDbl},  {0x1017000, kTime}, {0x1069000, kInt},
                  {0x102d000, kStr},  {0x106b000, kBool}, {0x106d000, kStr},  {0x106e000, kStr},
                  {0x10a0000, kStr},  {0x102e000, kDbl},  {0x102f000, kStr},  {0x1041000, kInt},
                  {0x1042000, kUns},  {0x1043000, kStr},  {0x1044000, kUns},  {0x1045000, kStr},
                  {0x1046000, kInt},  {0x1047000, kUns},  {0x1072000, kBool}, {0x1073000, kUns},
                  {0x1074000, kStr},  {0x1076000, kInt},  {0x10a1000, kUns}};
  // Each listed tag is only type-checked when present. The three tags after the table get false,
  // false and 0 when absent.
  for (const auto& o : optional) present(bag, o.tag, o.type);
  defaultBool(bag, 0x1009000, false, true, 0);
  defaultBool(bag, 0x1020000, false, true, 0);
  defaultUns(bag, 0x100d000, false, true, 0);
}

bool SysFrameworkLocal::ValidateDriverPropertyTypes(const PluginData* plugin, IztSysPropertyBag* bag) {
  int n = 0;
  // An unreadable count means zero drivers: nothing is checked and false is returned.
  if (FAILED(bag->GetIntegerProperty(ztSysAttrTag_NumberOfDrivers, &n))) n = 0;
  const WideString name = plugin ? plugin->cache.name : WideString();
  // Driver tags are numbered by adding i to the first one. Item name and weight are required for
  // each driver. Expert name, alias, GUID, ExpertInterfaceVersion and flag get defaults, the
  // expert name being the plugin's cached name, or empty without a plugin.
  for (int i = 0; i < n; ++i) {
    present(bag, ztSysAttrTag_DriverItemName0 + i, kStr, true);
    present(bag, ztSysAttrTag_DriverWeight0 + i, kInt, true);
    defaultStr(bag, ztSysAttrTag_DriverExpertName0 + i, false, true, name.c_str());
    defaultStr(bag, ztSysAttrTag_DriverUserAlias0 + i, false, true, L"");
    if (!present(bag, ztSysAttrTag_DriverGuid0 + i, kGuid)) check(bag->SetGuidProperty(ztSysAttrTag_DriverGuid0 + i, GUID{}));
    defaultUns(bag, ztSysAttrTag_ExpertInterfaceVersion + i, false, true, 0x10000);
    defaultBool(bag, ztSysAttrTag_DriverFlag0 + i, false, true, 0);
  }
  return n != 0;
}

HRESULT SysFrameworkLocal::ValidatePropertyTypes(const PluginData* plugin, IztSysPropertyBag* bag) {
  if (!bag) return E_POINTER;
  try {
    // Both tags are required, so a bag missing either fails at once with ZT_E_NO_TAG.
    present(bag, ztSysAttrTag_NumberOfDrivers, kInt, true);
    present(bag, ztSysAttrTag_DriverItemName0, kStr, true);
    // 0x1037000 is set to 0x10000 when absent and then read as v. The thresholds below compare
    // against v; for example, v >= 0x140000 turns on the indexed check and 0x13FFFF skips it.
    defaultUns(bag, 0x1037000, false, true, 0x10000);
    unsigned v = 0x10000;
    check(bag->GetUnsignedIntegerProperty(0x1037000, &v));
    defaultBool(bag, 0x1001000, false, true, 0);
    defaultBool(bag, 0x1028000, false, true, 0);
    defaultBool(bag, 0x1038000, false, true, 0);
    present(bag, 0x1055000, kBool);
    present(bag, 0x1085000, kUns);
    present(bag, 0x1056000, kBool);
    present(bag, 0x1086000, kUns);
    // The three flags are read only after their defaults were written, so an absent flag reads as
    // false instead of failing.
    const bool d = readBool(bag, 0x1001000), b = readBool(bag, 0x1028000), c = readBool(bag, 0x1038000);
    const bool f = d || b;
    present(bag, 0x1004000, kStr, f);
    present(bag, 0x1006000, kStr, f);
    present(bag, 0x1008000, kBool, f);
    unsigned t = 0;
    // t stays 0 when 0x1002000 is absent, and no t comparison in ValidateDevicePropertyTypes
    // matches 0.
    if (present(bag, 0x1002000, kUns, f)) check(bag->GetUnsignedIntegerProperty(0x1002000, &t));
    ValidateDevicePropertyTypes(bag, d, t, v);
    if (v >= 0x140000) check(ValidateIndexedPropertyTypes(bag));
    present(bag, 0x100c000, kInt, b);
    // g needs 0x1026000 present and v above 0x10000. If both hold while b is false, 0x1027000
    // becomes required anyway.
    const bool g = present(bag, 0x1026000, kUns, b) && v > 0x10000;
    present(bag, 0x1027000, kStr, b || g);
    defaultInt(bag, 0x103b000, b && v > 0x10000, b, 1);
    present(bag, 0x1039000, kInt, c);
    int addresses = 0;
    if (SUCCEEDED(bag->GetIntegerProperty(0x102b000, &addresses))) {
      // When d is set and t is 6, at least one entry is needed. Each counted tag 0x102c000 + i
      // must then be a present string.
      if (d && t == 6 && addresses == 0) throw E_FAIL;
      for (int i = 0; i < addresses; ++i) present(bag, 0x102c000 + i, kStr, true);
    }
    int m = 0;
    if (SUCCEEDED(bag->GetIntegerProperty(0x1039000, &m))) {
      // With c set, a zero count fails. Each counted 0x103a000 + i must be a present unsigned
      // value.
      if (c && m == 0) throw E_FAIL;
      bool k = false;
      for (int i = 0; i < m; ++i) {
        present(bag, 0x103a000 + i, kUns, true);
        unsigned s = 0;
        check(bag->GetUnsignedIntegerProperty(0x103a000 + i, &s));
        // Any entry equal to 4 makes tags 0x103c000 and 0x103d000 required.
        k = k || s == 4;
      }
      present(bag, 0x103c000, kStr, k);
      present(bag, 0x103d000, kStr, k);
      present(bag, 0x1052000, kBool);
      present(bag, 0x1053000, kStr);
      present(bag, 0x1051000, kTime);
      present(bag, 0x1040000, kUns);
    }
    ValidateOptionalPropertyTypes(bag);
    ValidateDriverPropertyTypes(plugin, bag);
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
