// A scripted expert. Script lines (one directive each):
//   name <programmatic name>        default: the factory's name
//   fail <Call> <hex code>          the call returns the code
//   throw <Call>                    the call throws
//   expert2                         answers the second expert interface
//   item <name> [<key>]             an item reported by searches; its
//                                   identity GUID follows from the key
//                                   (default: the name)
//   plugplay                        answers the plug-and-play interface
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
#include <mutex>
#include <thread>

#include "syscfg/ComObject.h"
#include "syscfg/Expert.h"
#include "syscfg/PropertyBag.h"
#include "syscfg/ImportResult.h"
#include "syscfg/SysString.h"

namespace {

// Every script and journal lives here: <factory>.script is read once for each created expert, and
// each call appends to <factory>.journal and to all.journal.
const char kDir[] = "/var/tmp/fakeexpert/";

// The directives of one factory's script, parsed when its expert is created; a missing or
// unreadable file leaves the defaults, so every call answers S_OK and there are no items.
struct Script {
  std::string factory, name;
  // Maps a call name to the code it returns; a later fail line for the same call replaces the
  // earlier one.
  std::map<std::string, HRESULT> fail;
  // Calls that throw; these are checked before fail, so a call listed in both throws.
  std::map<std::string, bool> raise;
  bool expert2 = false;
  bool plugplay = false;
  // Item names in script order, duplicates kept; keys maps each name to the text its identity GUID
  // is hashed from, and the later line wins.
  std::vector<std::string> items;
  std::map<std::string, std::string> keys;

  explicit Script(const std::string& f) : factory(f), name(f) {
    std::ifstream in(std::string(kDir) + f + ".script");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string word, arg;
      // Words the line lacks stay empty, so a blank line or an unknown directive matches no branch
      // and is skipped.
      ls >> word >> arg;
      if (word == "name") name = arg;
      else if (word == "fail") {
        std::string code;
        ls >> code;
        // The code is read as hex, "80004005" giving 0x80004005; a non-hex code makes std::stoul
        // throw out of the constructor, and create passes the exception on.
        fail[arg] = static_cast<HRESULT>(std::stoul(code, nullptr, 16));
      } else if (word == "throw") raise[arg] = true;
      else if (word == "expert2") expert2 = true;
      else if (word == "item") {
        std::string key;
        ls >> key;
        items.push_back(arg);
        // "item Disk" keys Disk by "Disk" and "item Disk d1" keys it by "d1", so two names given
        // the same key share one identity.
        keys[arg] = key.empty() ? arg : key;
      }
      else if (word == "plugplay") plugplay = true;
    }
  }
  // Journals the call, then throws or answers its scripted failure.
  HRESULT call(const std::string& what, const std::string& detail = "") const {
    // The per-factory journal gets "Initialize" while the shared all.journal gets "<name>
    // Initialize", so lines of interleaved experts stay apart; a file that cannot be opened is
    // skipped.
    for (const std::string& file : {factory, std::string("all")})
      if (FILE* f = std::fopen((std::string(kDir) + file + ".journal").c_str(), "a")) {
        std::fprintf(f, "%s%s%s%s\n", file == "all" ? (name + " ").c_str() : "", what.c_str(),
                     detail.empty() ? "" : " ", detail.c_str());
        std::fclose(f);
      }
    // The call is journaled first, so a throwing or failing call is still recorded.
    if (raise.count(what)) throw std::runtime_error(what);
    auto it = fail.find(what);
    return it == fail.end() ? S_OK : it->second;
  }
};

// Widens byte by byte, with no UTF-8 decoding.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// One identity per item name, the same in every fake.
GUID identity(const std::string& item) {
  // Data1 holds the 32-bit FNV-1a hash of the key, Data2 a fixed value and every other field zero,
  // so equal keys give equal GUIDs in every fake and every run.
  GUID g{};
  std::uint32_t h = 2166136261u;
  for (char c : item) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  g.Data1 = h;
  g.Data2 = 0xFA4E;
  return g;
}

class FakeExpert;
std::mutex s_liveLock;
// Holds the latest expert of each factory for fakeExpertRaiseEvent; a newer create replaces the
// entry.
std::map<std::string, FakeExpert*> s_live;  // by factory

class FakeExpert : public IztSysExpert2, public IztSysExpertPlugPlay {
 public:
  // Owned by the expert: create sets it, and the destructor deletes it.
  Script* script = nullptr;
  // Holds one reference to the registered handler, guarded by handlerLock.
  IztSysFrameworkNotificationHandler* handler = nullptr;
  std::mutex handlerLock;
  virtual ~FakeExpert() {
    {
      std::lock_guard<std::mutex> hold(s_liveLock);
      // Erases only its own entry, since a later expert of the same factory may have taken the
      // slot.
      auto it = s_live.find(script->factory);
      if (it != s_live.end() && it->second == this) s_live.erase(it);
    }
    if (handler) handler->Release();
    delete script;
  }

  HRESULT QueryInterfaceImpl(const IID& iid, void** out) {
    *out = nullptr;
    // Plug-and-play is answered only when scripted; IUnknown, the base expert and the info
    // interface all get the IztSysExpert2 view, and IID_IztSysExpert2 itself is answered only with
    // the expert2 directive.
    if (script->plugplay && IsEqualGUID(iid, IID_IztSysExpertPlugPlay)) {
      *out = static_cast<IztSysExpertPlugPlay*>(this);
      AddRef();
      return S_OK;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IztSysExpert) ||
        IsEqualGUID(iid, IID_IztSysExpertInfo) || (script->expert2 && IsEqualGUID(iid, IID_IztSysExpert2))) {
      *out = static_cast<IztSysExpert2*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT QueryInterface(const IID& iid, void** out) override { return QueryInterfaceImpl(iid, out); }
  // The count starts at 0; create takes the first reference, and the Release that brings it to 0
  // deletes the expert.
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
  // Builds one bag per item in script order, each naming this expert as driver 0 with weight 0;
  // answers S_FALSE when the script has no items, and the first failing Create or AddPropertyBag
  // ends the search with its code.
  HRESULT SearchForItemsAndProperties(IztSysPropertyBagCollection* results) override {
    HRESULT hr = script->call("SearchForItemsAndProperties");
    if (FAILED(hr)) return hr;
    for (const std::string& item : script->items) {
      IztSysPropertyBag4* bag = nullptr;
      if (FAILED(hr = CztDynamicPropertyBag::Create(&bag))) return hr;
      bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
      bag->SetStringProperty(ztSysAttrTag_DriverExpertName0, wide(script->name).c_str());
      bag->SetStringProperty(ztSysAttrTag_DriverItemName0, wide(item).c_str());
      bag->SetGuidProperty(ztSysAttrTag_DriverGuid0, identity(script->keys[item]));
      bag->SetIntegerProperty(ztSysAttrTag_DriverWeight0, 0);
      bag->SetStringProperty(0x2000001, wide(script->name + " of " + item).c_str());
      hr = results->AddPropertyBag(bag);
      // Drops this function's own reference once the bag has been handed to the collection.
      bag->Release();
      if (FAILED(hr)) return hr;
    }
    return script->items.empty() ? S_FALSE : S_OK;
  }
  HRESULT SearchForItemNames(IztSysEnumStringList** out) override {
    *out = nullptr;
    HRESULT hr = script->call("SearchForItemNames");
    // With no items the answer is S_FALSE and *out stays null.
    if (FAILED(hr) || script->items.empty()) return FAILED(hr) ? hr : S_FALSE;
    auto* list = new WideStringList;
    for (const std::string& item : script->items) list->push_back(qv::dsc::WideString(wide(item).c_str()));
    return CreateStringListEnumerator(list, out);
  }
  HRESULT GetPropertiesOfItem(const wchar_t* name, IztSysPropertyBag** out) override {
    *out = nullptr;
    std::string item;
    // Narrows each wide character by truncation; a null name reads as the empty item.
    for (const wchar_t* p = name; p && *p; ++p) item += static_cast<char>(*p);
    HRESULT hr = script->call("GetPropertiesOfItem", item);
    if (FAILED(hr)) return hr;
    for (const std::string& known : script->items) {
      if (known != item) continue;
      IztSysPropertyBag4* bag = nullptr;
      if (FAILED(hr = CztDynamicPropertyBag::Create(&bag))) return hr;
      bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
      bag->SetStringProperty(ztSysAttrTag_DriverExpertName0, wide(script->name).c_str());
      bag->SetStringProperty(ztSysAttrTag_DriverItemName0, wide(item).c_str());
      bag->SetGuidProperty(ztSysAttrTag_DriverGuid0, identity(script->keys[item]));
      bag->SetIntegerProperty(ztSysAttrTag_DriverWeight0, 0);
      bag->SetStringProperty(0x2000001, wide(script->name + " of " + item).c_str());
      // The tag of this string depends on the first character of the expert's name, so bags of
      // experts whose names start differently carry different extra tags.
      bag->SetStringProperty(0x2000000 + script->name[0], wide(script->name).c_str());
      *out = bag;
      return S_OK;
    }
    // Also reached for a name that matches no scripted item, the empty name included.
    return ZT_E_NOT_FOUND;
  }
  HRESULT RegisterNotificationCallback(IztSysFrameworkNotificationHandler* h) override {
    // Journals "handler" or "null"; a scripted failure leaves the previous handler registered.
    HRESULT hr = script->call("RegisterNotificationCallback", h ? "handler" : "null");
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> hold(handlerLock);
    // AddRef before Release keeps a re-registration of the same handler from dropping its count to
    // zero; a null handler clears the registration.
    if (h) h->AddRef();
    if (handler) handler->Release();
    handler = h;
    return S_OK;
  }
  // Reports an event from a thread of its own, as a device watcher would.
  HRESULT Raise(ztSysNotifyEventType kind, const std::string& items) {
    // The handler is taken with a reference under the lock, so a concurrent re-registration cannot
    // free it while the event is delivered; with no handler the answer is E_FAIL.
    IztSysFrameworkNotificationHandler* h;
    {
      std::lock_guard<std::mutex> hold(handlerLock);
      if (!(h = handler)) return E_FAIL;
      h->AddRef();
    }
    HRESULT hr = E_FAIL;
    // The thread is joined before returning, so capturing hr, h and items by reference stays
    // valid; "a,b" gives two items and an empty string gives none.
    std::thread t([&] {
      auto* list = new WideStringList;
      std::istringstream in(items);
      std::string item;
      while (std::getline(in, item, ',')) list->push_back(qv::dsc::WideString(wide(item).c_str()));
      IztSysEnumStringList* e = nullptr;
      if (FAILED(hr = CreateStringListEnumerator(list, &e))) return;
      hr = h->NotifyEvent(this, kind, e);
      e->Release();
    });
    t.join();
    h->Release();
    return hr;
  }
  HRESULT PopulateOrRefreshProperties(const wchar_t*, unsigned, const unsigned*, int, IztSysPropertyBag** out) override {
    *out = nullptr;
    HRESULT hr = script->call("PopulateOrRefreshProperties");
    // A scripted failure is returned; otherwise the call is journaled and answered E_NOTIMPL.
    return FAILED(hr) ? hr : E_NOTIMPL;
  }
  HRESULT SetPreferredLocale(ztSysLocale locale) override {
    return script->call("SetPreferredLocale", std::to_string(locale));
  }
  HRESULT RenameAlias(const wchar_t*, const wchar_t*, std::int32_t, int*, wchar_t**) override {
    // The scripted code is ignored here, but a throw directive still propagates.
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

// Factory is journaled before any expert exists, so a scripted Factory failure leaves a journal
// line and no expert; on success the expert starts with one reference, which goes to the caller.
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
    std::lock_guard<std::mutex> hold(s_liveLock);
    s_live[factory] = e;
    *out = e;
    return S_OK;
  } catch (const std::exception&) {
    throw;  // a throwing factory is part of what tests script
  }
}

}  // namespace

// Makes the live expert of the factory raise an event (items: comma list).
extern "C" __attribute__((visibility("default"))) HRESULT fakeExpertRaiseEvent(const char* factory, int kind,
                                                                                const char* items) {
  FakeExpert* e;
  {
    // The expert is AddRef'd under the lock, so it outlives a concurrent final Release while the
    // event is raised; an unknown factory gives E_FAIL.
    std::lock_guard<std::mutex> hold(s_liveLock);
    auto it = s_live.find(factory);
    if (it == s_live.end()) return E_FAIL;
    (e = it->second)->AddRef();
  }
  const HRESULT hr = e->Raise(kind, items);
  e->Release();
  return hr;
}

#define QV_FAKE_FACTORY(name) \
  extern "C" __attribute__((visibility("default"))) HRESULT name(IztSysExpert** out) { return create(#name, out); }
QV_FAKE_FACTORY(createSysApiExpert)
QV_FAKE_FACTORY(createFakeA)
QV_FAKE_FACTORY(createFakeB)
QV_FAKE_FACTORY(createFakeC)
