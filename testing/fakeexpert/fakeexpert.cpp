// A scripted expert. Script lines (one directive each):
//   name <programmatic name>        default: the factory's name
//   fail <Call> <hex code>          the call returns the code
//   throw <Call>                    the call throws
//   expert2                         answers the second expert interface
//   item <name>                     an item reported by searches
// Calls are "Factory", "Initialize", "Finalize", "GetProgrammaticName",
// "SearchForItemsAndProperties", "SetPreferredLocale" …; every call is
// appended to the journal as one line.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <atomic>

#include "syscfg/ComObject.h"
#include "syscfg/Expert.h"
#include "syscfg/PropertyBag.h"
#include "syscfg/SysString.h"

namespace {

const char kDir[] = "/var/tmp/fakeexpert/";

struct Script {
  std::string factory, name;
  std::map<std::string, HRESULT> fail;
  std::map<std::string, bool> raise;
  bool expert2 = false;
  std::vector<std::string> items;

  explicit Script(const std::string& f) : factory(f), name(f) {
    std::ifstream in(std::string(kDir) + f + ".script");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string word, arg;
      ls >> word >> arg;
      if (word == "name") name = arg;
      else if (word == "fail") {
        std::string code;
        ls >> code;
        fail[arg] = static_cast<HRESULT>(std::stoul(code, nullptr, 16));
      } else if (word == "throw") raise[arg] = true;
      else if (word == "expert2") expert2 = true;
      else if (word == "item") items.push_back(arg);
    }
  }
  // Journals the call, then throws or answers its scripted failure.
  HRESULT call(const std::string& what, const std::string& detail = "") const {
    if (FILE* f = std::fopen((std::string(kDir) + factory + ".journal").c_str(), "a")) {
      std::fprintf(f, "%s%s%s\n", what.c_str(), detail.empty() ? "" : " ", detail.c_str());
      std::fclose(f);
    }
    if (raise.count(what)) throw std::runtime_error(what);
    auto it = fail.find(what);
    return it == fail.end() ? S_OK : it->second;
  }
};

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class FakeExpert : public IztSysExpert2 {
 public:
  Script* script = nullptr;
  virtual ~FakeExpert() { delete script; }

  HRESULT QueryInterfaceImpl(const IID& iid, void** out) {
    *out = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IztSysExpert) ||
        IsEqualGUID(iid, IID_IztSysExpertInfo) || (script->expert2 && IsEqualGUID(iid, IID_IztSysExpert2))) {
      *out = static_cast<IztSysExpert2*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT QueryInterface(const IID& iid, void** out) override { return QueryInterfaceImpl(iid, out); }
  std::uint32_t AddRef() override { return static_cast<std::uint32_t>(++refs_); }
  std::uint32_t Release() override {
    const int n = --refs_;
    if (!n) delete this;
    return static_cast<std::uint32_t>(n);
  }

  HRESULT GetProductID(GUID* out) override {
    *out = GUID{};
    return script->call("GetProductID");
  }
  HRESULT GetProductDisplayName(wchar_t** out) override { return text("GetProductDisplayName", "Fake " + script->name, out); }
  HRESULT GetProductVersion(wchar_t** out) override { return text("GetProductVersion", "1.0", out); }
  HRESULT GetProgrammaticName(wchar_t** out) override { return text("GetProgrammaticName", script->name, out); }
  HRESULT Initialize() override { return script->call("Initialize"); }
  HRESULT Finalize() override { return script->call("Finalize"); }
  HRESULT SearchForItemsAndProperties(IztSysPropertyBagCollection* results) override {
    HRESULT hr = script->call("SearchForItemsAndProperties");
    if (FAILED(hr)) return hr;
    for (const std::string& item : script->items) {
      IztSysPropertyBag4* bag = nullptr;
      if (FAILED(hr = CztDynamicPropertyBag::Create(&bag))) return hr;
      bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
      bag->SetStringProperty(ztSysAttrTag_DriverExpertName0, wide(script->name).c_str());
      bag->SetStringProperty(ztSysAttrTag_DriverItemName0, wide(item).c_str());
      hr = results->AddPropertyBag(bag);
      bag->Release();
      if (FAILED(hr)) return hr;
    }
    return script->items.empty() ? S_FALSE : S_OK;
  }
  HRESULT SearchForItemNames(IztSysEnumStringList** out) override {
    *out = nullptr;
    return script->call("SearchForItemNames");
  }
  HRESULT GetPropertiesOfItem(const wchar_t*, IztSysPropertyBag** out) override {
    *out = nullptr;
    HRESULT hr = script->call("GetPropertiesOfItem");
    return FAILED(hr) ? hr : ZT_E_NOT_FOUND;
  }
  HRESULT PopulateOrRefreshProperties(const wchar_t*, unsigned, const unsigned*, int, IztSysPropertyBag** out) override {
    *out = nullptr;
    HRESULT hr = script->call("PopulateOrRefreshProperties");
    return FAILED(hr) ? hr : E_NOTIMPL;
  }
  HRESULT SetPreferredLocale(ztSysLocale locale) override {
    return script->call("SetPreferredLocale", std::to_string(locale));
  }
  HRESULT RenameAlias(const wchar_t*, const wchar_t*, std::int32_t, int*, wchar_t**) override {
    script->call("RenameAlias");
    return E_NOTIMPL;
  }
  HRESULT ValidatePropertyChanges(const wchar_t*, IztSysPropertyBag2*, IztSysEnumPropertyTag** v, wchar_t**) override {
    *v = nullptr;
    script->call("ValidatePropertyChanges");
    return E_NOTIMPL;
  }
  HRESULT PersistPropertyChanges(const wchar_t*, IztSysPropertyBag2*, int*) override {
    script->call("PersistPropertyChanges");
    return E_NOTIMPL;
  }

 private:
  HRESULT text(const char* what, const std::string& value, wchar_t** out) {
    HRESULT hr = script->call(what);
    *out = SUCCEEDED(hr) ? QvSysAllocString(wide(value).c_str()) : nullptr;
    return hr;
  }
  std::atomic<int> refs_{0};
};

HRESULT create(const char* factory, IztSysExpert** out) {
  try {
    auto* s = new Script(factory);
    HRESULT hr = s->call("Factory");
    if (FAILED(hr)) {
      delete s;
      return hr;
    }
    auto* e = new FakeExpert();
    e->script = s;
    e->AddRef();
    *out = e;
    return S_OK;
  } catch (const std::exception&) {
    throw;  // a throwing factory is part of what tests script
  }
}

}  // namespace

#define QV_FAKE_FACTORY(name) \
  extern "C" __attribute__((visibility("default"))) HRESULT name(IztSysExpert** out) { return create(#name, out); }
QV_FAKE_FACTORY(createSysApiExpert)
QV_FAKE_FACTORY(createFakeA)
QV_FAKE_FACTORY(createFakeB)
QV_FAKE_FACTORY(createFakeC)
