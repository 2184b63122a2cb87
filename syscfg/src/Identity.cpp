// Deciding whether a collection already holds a bag for the same item: the
// experts' identity GUIDs first, then match filters built from the query's
// device, board and service tags, then (policy 2) a single expert's names.
#include <new>
#include <utility>
#include <vector>

#include "qv/dsc/osdep/StringCompare.h"
#include "syscfg/Collection.h"
#include "syscfg/PropertyBag.h"
#include "syscfg/SysString.h"

using qv::dsc::osdep::CriticalSectionLock;

namespace {

enum : unsigned {
  kItemIsDevice = 0x1001000,
  kBusType = 0x1002000,
  kVendor = 0x1003000,
  kModel = 0x1005000,
  kUsbSerial = 0x1007000,
  kSimulated = 0x1009000,
  kResourceText = 0x100a000,
  kResourceNumber = 0x100b000,
  kPxiBus = 0x1018000,
  kPxiDevice = 0x1019000,
  kPxiFunction = 0x101a000,
  kUsbInterface = 0x101b000,
  kBoardNumber = 0x1026000,
  kBoardText = 0x1027000,
  kIsBoard = 0x1028000,
  kTcpipHost = 0x1033000,
  kTcpipStatic = 0x1034000,
  kGpibBoard = 0x1035000,
  kGpibSecondary = 0x1036000,
  kHasService = 0x1038000,
  kServiceCount = 0x1039000,
  kServiceEntry0 = 0x103a000,
  kOtherNumber = 0x1044000,
  kOtherText = 0x1045000,
  kSerialBinding = 0x1049000,
};

void check(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

bool readBool(IztSysPropertyBag* b, unsigned tag) {
  int v = 0;
  return SUCCEEDED(b->GetBooleanProperty(tag, &v)) && v;
}

struct Filter {
  IztSysPropertyBag4* p = nullptr;
  Filter() { check(CztDynamicPropertyBag::Create(&p)); }
  ~Filter() { QvSafeRelease(p); }
  Filter(Filter&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Filter(const Filter&) = delete;
  void copyUnsigned(IztSysPropertyBag* q, unsigned tag) {
    unsigned v;
    check(q->GetUnsignedIntegerProperty(tag, &v));
    check(p->SetUnsignedIntegerProperty(tag, v));
  }
  void copyInteger(IztSysPropertyBag* q, unsigned tag) {
    int v;
    check(q->GetIntegerProperty(tag, &v));
    check(p->SetIntegerProperty(tag, v));
  }
};

unsigned readUnsigned(IztSysPropertyBag* q, unsigned tag) {
  unsigned v;
  check(q->GetUnsignedIntegerProperty(tag, &v));
  return v;
}
int readInt(IztSysPropertyBag* q, unsigned tag) {
  int v;
  check(q->GetIntegerProperty(tag, &v));
  return v;
}
CqvBStr readString(IztSysPropertyBag* q, unsigned tag) {
  CqvBStr s;
  check(q->GetStringProperty(tag, &s));
  return s;
}
bool nonEmpty(const CqvBStr& s) { return s && *static_cast<wchar_t*>(s); }

void deviceFilter(IztSysPropertyBag* q, std::vector<Filter>& out) {
  unsigned bus = 0;
  if (FAILED(q->GetUnsignedIntegerProperty(kBusType, &bus))) bus = 0;
  Filter f;
  bool made = false;
  switch (bus) {
    case 1: {
      unsigned b = readUnsigned(q, kPxiBus), d = readUnsigned(q, kPxiDevice);
      if (b || d) {
        check(f.p->SetUnsignedIntegerProperty(kPxiBus, b));
        check(f.p->SetUnsignedIntegerProperty(kPxiDevice, d));
        f.copyUnsigned(q, kPxiFunction);
        made = true;
      }
      break;
    }
    case 2:
    case 12:
    case 13: {
      CqvBStr s = readString(q, kUsbSerial);
      if (nonEmpty(s)) {
        check(f.p->SetStringProperty(kUsbSerial, s));
        f.copyUnsigned(q, kVendor);
        if (bus != 12) f.copyUnsigned(q, kModel);
        if (bus == 2) f.copyUnsigned(q, kUsbInterface);
        made = true;
      }
      break;
    }
    case 3: {
      int board = readInt(q, kGpibBoard);
      CqvBStr s = readString(q, kResourceText);
      if (board >= 0 && nonEmpty(s)) {
        check(f.p->SetIntegerProperty(kGpibBoard, board));
        check(f.p->SetStringProperty(kResourceText, s));
        f.copyInteger(q, kGpibSecondary);
        made = true;
      }
      break;
    }
    case 5: {
      CqvBStr s = readString(q, kSerialBinding);
      if (nonEmpty(s)) {
        check(f.p->SetStringProperty(kSerialBinding, s));
        made = true;
      }
      break;
    }
    case 6: {
      CqvBStr s = readString(q, kTcpipHost);
      int isStatic = 0;
      check(q->GetBooleanProperty(kTcpipStatic, &isStatic));
      if (nonEmpty(s) && isStatic) {
        check(f.p->SetStringProperty(kTcpipHost, s));
        check(f.p->SetBooleanProperty(kTcpipStatic, isStatic));
        made = true;
      }
      break;
    }
    default: {
      int n = -1;
      if (FAILED(q->GetIntegerProperty(kResourceNumber, &n))) n = -1;
      CqvBStr s;
      if (FAILED(q->GetStringProperty(kResourceText, &s))) s.clear();
      if (n >= 0 && nonEmpty(s)) {
        check(f.p->SetIntegerProperty(kResourceNumber, n));
        check(f.p->SetStringProperty(kResourceText, s));
        made = true;
      }
    }
  }
  if (!made) return;
  check(f.p->SetBooleanProperty(kSimulated, 0));
  check(f.p->SetBooleanProperty(kItemIsDevice, 1));
  check(f.p->SetUnsignedIntegerProperty(kBusType, bus));
  out.push_back(std::move(f));
}

void createMatchFilters(IztSysPropertyBag* q, std::vector<Filter>& out) {
  if (readBool(q, kSimulated)) return;
  const bool device = readBool(q, kItemIsDevice);
  const bool board = readBool(q, kIsBoard);
  if (device) deviceFilter(q, out);
  if (board) {
    Filter f;
    check(f.p->SetBooleanProperty(kSimulated, 0));
    check(f.p->SetBooleanProperty(kIsBoard, 1));
    check(f.p->SetStringProperty(kBoardText, readString(q, kBoardText)));
    f.copyUnsigned(q, kBoardNumber);
    out.push_back(std::move(f));
  } else if (q->HasProperty(kOtherNumber) == S_OK) {
    Filter f;
    check(f.p->SetBooleanProperty(kSimulated, 0));
    check(f.p->SetStringProperty(kOtherText, readString(q, kOtherText)));
    f.copyUnsigned(q, kOtherNumber);
    out.push_back(std::move(f));
  }
  int services = 0;
  if (FAILED(q->GetIntegerProperty(kServiceCount, &services))) services = 0;
  for (int i = 0; i < services; ++i) {
    unsigned v;
    if (q->GetUnsignedIntegerProperty(kServiceEntry0 + i, &v) == S_OK && v == 4) {
      Filter f;
      check(f.p->SetBooleanProperty(kHasService, 1));
      check(f.p->SetUnsignedIntegerProperty(kServiceEntry0, 4));
      out.push_back(std::move(f));
      break;
    }
  }
}

bool nullGuid(const GUID& g) { return IsEqualGUID(g, GUID{}); }

}  // namespace

HRESULT PropertyBagCollection::FindPropertyBagForGUID(IztSysPropertyBag* q,
                                                      std::vector<IztSysPropertyBag*>& candidates,
                                                      IztSysPropertyBag** found) {
  const int n = readInt(q, ztSysAttrTag_NumberOfDrivers);
  std::vector<GUID> identities;
  std::vector<std::pair<CqvBStr, GUID>> nameMap;
  for (int i = 0; i < n; ++i) {
    GUID g;
    if (FAILED(q->GetGuidProperty(ztSysAttrTag_DriverGuid0 + i, &g)) || nullGuid(g)) continue;
    if (policy_ != 0) {
      CqvBStr name = readString(q, ztSysAttrTag_DriverExpertName0 + i);
      bool replaced = false;
      for (auto& [k, v] : nameMap)
        if (!replaced && qv::dsc::osdep::StringCaseCompare(k, name) == 0) v = g, replaced = true;
      if (!replaced) nameMap.emplace_back(std::move(name), g);
    }
    identities.push_back(g);
  }
  auto known = [&identities](const GUID& g) {
    for (const GUID& x : identities)
      if (IsEqualGUID(x, g)) return true;
    return false;
  };
  const BagList& bags = *this;
  if (identities.empty()) {
    candidates.assign(bags.begin(), bags.end());
    return ZT_E_NOT_FOUND;
  }
  for (IztSysPropertyBag* b : bags) {
    const int m = readInt(b, ztSysAttrTag_NumberOfDrivers);
    if (m <= 0) {
      candidates.push_back(b);
      continue;
    }
    enum { Undecided, Matched, Excluded } state = Undecided;
    for (int j = 0; j < m; ++j) {
      GUID g;
      if (FAILED(b->GetGuidProperty(ztSysAttrTag_DriverGuid0 + j, &g)) || nullGuid(g)) continue;
      if (known(g)) {
        if (policy_ == 0) {
          state = Matched;
          break;
        }
        state = Matched;
      }
      if (policy_ == 0) continue;
      CqvBStr name = readString(b, ztSysAttrTag_DriverExpertName0 + j);
      const GUID* mapped = nullptr;
      for (auto& [k, v] : nameMap)
        if (qv::dsc::osdep::StringCaseCompare(k, name) == 0) mapped = &v;
      if (!mapped) continue;
      if (!IsEqualGUID(*mapped, g)) {
        state = Excluded;
        break;
      }
      state = Matched;
      if (policy_ == 1) break;
    }
    if (state == Matched) {
      b->AddRef();
      *found = b;
      return S_OK;
    }
    if (state == Undecided) candidates.push_back(b);
  }
  return ZT_E_NOT_FOUND;
}

HRESULT PropertyBagCollection::FindPropertyBagInternal(IztSysPropertyBag* q, IztSysPropertyBag** found) {
  *found = nullptr;
  try {
    std::vector<IztSysPropertyBag*> candidates;
    HRESULT hr = FindPropertyBagForGUID(q, candidates, found);
    if (hr != ZT_E_NOT_FOUND) return hr;
    std::vector<Filter> filters;
    createMatchFilters(q, filters);
    if (policy_ == 2 && filters.empty() && readInt(q, ztSysAttrTag_NumberOfDrivers) == 1) {
      Filter f;
      check(f.p->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1));
      check(f.p->SetStringProperty(ztSysAttrTag_DriverExpertName0,
                                   readString(q, ztSysAttrTag_DriverExpertName0)));
      check(f.p->SetStringProperty(ztSysAttrTag_DriverItemName0, readString(q, ztSysAttrTag_DriverItemName0)));
      filters.push_back(std::move(f));
    }
    if (filters.empty()) return ZT_E_NOT_FOUND;
    for (IztSysPropertyBag* c : candidates)
      for (const Filter& f : filters)
        if (DoesPropertyBagMatchFilter(c, ztSysFilterMode_MatchAll, f.p) == S_OK) {
          c->AddRef();
          *found = c;
          return S_OK;
        }
    return ZT_E_NOT_FOUND;
  } catch (HRESULT hr) {
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT PropertyBagCollection::FindPropertyBag(IztSysPropertyBag* query, int* lacksExperts,
                                               IztSysPropertyBag** found) {
  if (!query || !found) return E_POINTER;
  *found = nullptr;
  CriticalSectionLock hold(lock_);
  HRESULT hr = FindPropertyBagInternal(query, found);
  if (SUCCEEDED(hr) && lacksExperts) *lacksExperts = BagIncludesAllExperts(query, *found) == S_OK ? 0 : 1;
  return hr;
}

HRESULT PropertyBagCollection::AddPropertyBag(IztSysPropertyBag* bag) {
  if (!bag) return E_POINTER;
  CriticalSectionLock hold(lock_);
  IztSysPropertyBag* found = nullptr;
  if (SUCCEEDED(FindPropertyBagInternal(bag, &found))) {
    QvSafeRelease(found);
    return E_FAIL;
  }
  return AddPropertyBagInternal(bag);
}

HRESULT PropertyBagCollection::BagIncludesAllExperts(IztSysPropertyBag* a, IztSysPropertyBag* b) {
  try {
    const int n = readInt(a, ztSysAttrTag_NumberOfDrivers);
    int m = 0;
    const bool bHas = b && SUCCEEDED(b->GetIntegerProperty(ztSysAttrTag_NumberOfDrivers, &m)) && m > 0;
    for (int i = 0; i < n; ++i) {
      CqvBStr name = readString(a, ztSysAttrTag_DriverExpertName0 + i);
      bool pass = false;
      for (int j = 0; bHas && nonEmpty(name) && j < m && !pass; ++j) {
        CqvBStr other;
        if (SUCCEEDED(b->GetStringProperty(ztSysAttrTag_DriverExpertName0 + j, &other)))
          pass = qv::dsc::osdep::StringCaseCompare(name, other) == 0;
      }
      if (!pass) return S_FALSE;
    }
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
