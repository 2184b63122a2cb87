// A scripted expert. Script lines (one directive each):
//   name <programmatic name>        default: the factory's name
//   fail <Call> <hex code>          the call returns the code
//   throw <Call>                    the call throws
//   item <name> [<key>]             an item reported by searches; its
//                                   identity GUID follows from the key
//                                   (default: the name)
//   <interface>                     answers an optional interface: expert2,
//                                   expert3, plugplay, createdelete,
//                                   importexport, diagnostic, diagnostic2,
//                                   firmware, firmware2
//   tags <Call> <hex tag>...        tags the call hands out (validations,
//                                   importable and delayed tags)
//   detail <Call> <text>            the call's detail text
//   flag <Call>                     the call sets its flag out-parameter
//                                   (restart, dependents, conflict)
//   conflict <name>                 RenameAlias reports this conflict name
//   status <state> <percent>        CheckFirmwareStatus's report
// Calls are "Factory", "Initialize", "Finalize", "GetProgrammaticName",
// "SearchForItemsAndProperties", "SetPreferredLocale" …; every call is
// appended to this factory's journal and, with the expert's name in front,
// to all.journal, as one line.
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <atomic>
#include <mutex>
#include <thread>

#include "qv/syscfg/ComObject.h"
#include "qv/syscfg/Expert.h"
#include "qv/syscfg/ImportResult.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SysString.h"

namespace {

// Each factory reads <factory>.script and appends to <factory>.journal and all.journal in this
// fixed directory, so tests drive the fake through files and the exported raise call.
const char kDir[] = "/var/tmp/fakeexpert/";

// A factory's parsed script. It is read once, when the factory creates an expert, and that expert
// deletes it. A missing file leaves the defaults: the factory name as programmatic name, every
// call S_OK, no items and no optional interfaces.
struct Script {
  std::string factory, name;
  // Maps a call name to the code it returns instead of S_OK.
  std::map<std::string, HRESULT> fail;
  std::map<std::string, bool> raise;
  // Item names in script order; the first one is what CreateNewItem and GetMatchingItems hand
  // back.
  std::vector<std::string> items;
  // Maps an item name to the key hashed into its identity GUID.
  std::map<std::string, std::string> keys;
  std::map<std::string, bool> answers;  // optional interfaces
  std::map<std::string, std::vector<unsigned>> tags;
  std::map<std::string, std::string> details;
  std::map<std::string, bool> flags;
  std::string conflict;
  // The values CheckFirmwareStatus reports when no status line is given.
  int state = 2, percent = 50;

  bool has(const char* itf) const { return answers.count(itf) != 0; }

  explicit Script(const std::string& f) : factory(f), name(f) {
    std::ifstream in(std::string(kDir) + f + ".script");
    std::string line;
    // A line of exactly one word that is no directive names an optional interface; unknown words
    // with arguments and empty lines are ignored.
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string word, arg;
      // Only the first two words are read here; directives with more arguments read the rest from
      // the same stream.
      ls >> word >> arg;
      if (word == "name") name = arg;
      else if (word == "fail") {
        std::string code;
        ls >> code;
        // The code is read as hex; text that is not hex makes stoul throw out of the constructor.
        fail[arg] = static_cast<HRESULT>(std::stoul(code, nullptr, 16));
      } else if (word == "throw") raise[arg] = true;
      else if (word == "item") {
        std::string key;
        ls >> key;
        items.push_back(arg);
        // Without a key the item's own name is hashed, so fakes that name the same item report the
        // same identity.
        keys[arg] = key.empty() ? arg : key;
      }
      else if (word == "tags") {
        std::string t;
        // Repeated tags lines for one call append to its list.
        auto& list = tags[arg];
        while (ls >> t) list.push_back(static_cast<unsigned>(std::stoul(t, nullptr, 16)));
      } else if (word == "detail") {
        std::string rest;
        // The detail keeps the rest of the line, spaces included, after the call name.
        std::getline(ls >> std::ws, rest);
        details[arg] = rest;
      } else if (word == "flag") flags[arg] = true;
      else if (word == "conflict") conflict = arg;
      else if (word == "status") {
        state = std::stoi(arg);
        ls >> percent;
      } else if (!word.empty() && arg.empty()) answers[word] = true;
    }
  }
  // Journals the call, then throws or answers its scripted failure.
  HRESULT call(const std::string& what, const std::string& detail = "") const {
    // Each call is journaled before it throws or fails, so every attempt is recorded. The shared
    // journal prefixes the expert's name, and a journal that cannot be opened is skipped.
    for (const std::string& file : {factory, std::string("all")})
      if (FILE* f = std::fopen((std::string(kDir) + file + ".journal").c_str(), "a")) {
        std::fprintf(f, "%s%s%s%s\n", file == "all" ? (name + " ").c_str() : "", what.c_str(),
                     detail.empty() ? "" : " ", detail.c_str());
        std::fclose(f);
      }
    // A scripted throw wins over a scripted code for the same call.
    if (raise.count(what)) throw std::runtime_error(what);
    auto it = fail.find(what);
    return it == fail.end() ? S_OK : it->second;
  }
};

// Widens byte by byte, which keeps ASCII text; narrow below cuts each character back to a byte.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// One identity per item name, the same in every fake.
GUID identity(const std::string& item) {
  // Data1 is a xor-then-multiply hash of the key's bytes, Data2 is fixed and the rest stays zero,
  // so equal keys give equal GUIDs in every fake.
  GUID g{};
  std::uint32_t h = 2166136261u;
  for (char c : item) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  g.Data1 = h;
  g.Data2 = 0xFA4E;
  return g;
}

class FakeExpert;
std::mutex s_liveLock;
// Maps a factory name to its most recently created expert, for fakeExpertRaiseEvent; guarded by
// s_liveLock.
std::map<std::string, FakeExpert*> s_live;  // by factory

// One object implements every expert interface, and the script decides which optional ones
// QueryInterface admits.
class FakeExpert : public IztSysExpert3,
                   public IztSysExpertPlugPlay,
                   public IztSysExpertCreateDelete,
                   public IztSysExpertImportExport,
                   public IztSysExpertDiagnostic2,
                   public IztSysExpertFirmware2 {
 public:
  Script* script = nullptr;
  // Holds one reference to the registered handler, guarded by handlerLock, and gives it up in the
  // destructor.
  IztSysFrameworkNotificationHandler* handler = nullptr;
  std::mutex handlerLock;
  virtual ~FakeExpert() {
    {
      std::lock_guard<std::mutex> hold(s_liveLock);
      // The entry is erased only if it still points here, since a newer expert of the same factory
      // replaces it.
      auto it = s_live.find(script->factory);
      if (it != s_live.end() && it->second == this) s_live.erase(it);
    }
    if (handler) handler->Release();
    delete script;
  }

  HRESULT QueryInterfaceImpl(const IID& iid, void** out) {
    *out = nullptr;
    const struct {
      const IID& iid;
      const char* name;
      void* itf;
    } optional[] = {
        {IID_IztSysExpert2, "expert2", static_cast<IztSysExpert3*>(this)},
        {IID_IztSysExpert3, "expert3", static_cast<IztSysExpert3*>(this)},
        {IID_IztSysExpertPlugPlay, "plugplay", static_cast<IztSysExpertPlugPlay*>(this)},
        {IID_IztSysExpertCreateDelete, "createdelete", static_cast<IztSysExpertCreateDelete*>(this)},
        {IID_IztSysExpertImportExport, "importexport", static_cast<IztSysExpertImportExport*>(this)},
        {IID_IztSysExpertDiagnostic, "diagnostic", static_cast<IztSysExpertDiagnostic2*>(this)},
        {IID_IztSysExpertDiagnostic2, "diagnostic2", static_cast<IztSysExpertDiagnostic2*>(this)},
        {IID_IztSysExpertFirmware, "firmware", static_cast<IztSysExpertFirmware2*>(this)},
        {IID_IztSysExpertFirmware2, "firmware2", static_cast<IztSysExpertFirmware2*>(this)},
    };
    // IUnknown, the base expert and the expert-info interfaces are always answered.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IztSysExpert) || IsEqualGUID(iid, IID_IztSysExpertInfo))
      *out = static_cast<IztSysExpert3*>(this);
    // A newer interface in the script also admits its older one: expert3 gives expert2,
    // diagnostic2 gives diagnostic and firmware2 gives firmware, and the older IID gets the newer
    // interface's pointer.
    for (const auto& o : optional)
      if (IsEqualGUID(iid, o.iid) && (script->has(o.name) || (o.name == std::string("expert2") && script->has("expert3")) ||
                                      (o.name == std::string("diagnostic") && script->has("diagnostic2")) ||
                                      (o.name == std::string("firmware") && script->has("firmware2"))))
        *out = o.itf;
    // Each successful query adds a reference, as COM requires.
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  HRESULT QueryInterface(const IID& iid, void** out) override { return QueryInterfaceImpl(iid, out); }
  // refs_ starts at zero; create takes the first reference, and the Release that brings the count
  // to zero deletes the expert.
  std::uint32_t AddRef() override { return static_cast<std::uint32_t>(++refs_); }
  std::uint32_t Release() override {
    const int n = --refs_;
    if (!n) delete this;
    return static_cast<std::uint32_t>(n);
  }

  HRESULT GetProductID(GUID* out) override {
    *out = GUID{};
    // The product ID is always the empty GUID; only the status comes from the script.
    return script->call("GetProductID");
  }
  HRESULT GetProductDisplayName(wchar_t** out) override { return text("GetProductDisplayName", "Fake " + script->name, out); }
  HRESULT GetProductVersion(wchar_t** out) override { return text("GetProductVersion", "1.0", out); }
  HRESULT GetProgrammaticName(wchar_t** out) override { return text("GetProgrammaticName", script->name, out); }
  HRESULT Initialize() override { return script->call("Initialize"); }
  HRESULT Finalize() override { return script->call("Finalize"); }
  HRESULT SearchForItemsAndProperties(IztSysPropertyBagCollection* results) override {
    HRESULT hr = script->call("SearchForItemsAndProperties");
    // Each item becomes a bag added to results. The local reference is dropped after adding, and
    // any add failure stops the search; no items gives S_FALSE.
    if (FAILED(hr)) return hr;
    for (const std::string& item : script->items) {
      IztSysPropertyBag4* bag = nullptr;
      if (!(bag = itemBag(item))) return E_OUTOFMEMORY;
      hr = results->AddPropertyBag(bag);
      bag->Release();
      if (FAILED(hr)) return hr;
    }
    return script->items.empty() ? S_FALSE : S_OK;
  }
  HRESULT SearchForItemNames(IztSysEnumStringList** out) override {
    *out = nullptr;
    HRESULT hr = script->call("SearchForItemNames");
    // A failure or an empty item list leaves out null and returns the failure or S_FALSE.
    if (FAILED(hr) || script->items.empty()) return FAILED(hr) ? hr : S_FALSE;
    auto* list = new WideStringList;
    for (const std::string& item : script->items) list->push_back(qv::dsc::WideString(wide(item).c_str()));
    return CreateStringListEnumerator(list, out);
  }
  HRESULT GetPropertiesOfItem(const wchar_t* name, IztSysPropertyBag** out) override {
    *out = nullptr;
    std::string item;
    // The name is cut to bytes one character at a time so it matches the script's items.
    for (const wchar_t* p = name; p && *p; ++p) item += static_cast<char>(*p);
    HRESULT hr = script->call("GetPropertiesOfItem", item);
    if (FAILED(hr)) return hr;
    for (const std::string& known : script->items) {
      if (known != item) continue;
      *out = itemBag(item);
      return *out ? S_OK : E_OUTOFMEMORY;
    }
    // A successful call on an item not in the script gives ZT_E_NOT_FOUND.
    return ZT_E_NOT_FOUND;
  }
  HRESULT RegisterNotificationCallback(IztSysFrameworkNotificationHandler* h) override {
    // A null handler clears the registration; a scripted failure keeps the old handler.
    HRESULT hr = script->call("RegisterNotificationCallback", h ? "handler" : "null");
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> hold(handlerLock);
    // The new handler is referenced before the old one is released, so registering the same
    // handler again never drops its count to zero.
    if (h) h->AddRef();
    if (handler) handler->Release();
    handler = h;
    return S_OK;
  }
  // Reports an event from a thread of its own, as a device watcher would.
  HRESULT Raise(ztSysNotifyEventType kind, const std::string& items) {
    IztSysFrameworkNotificationHandler* h;
    {
      std::lock_guard<std::mutex> hold(handlerLock);
      // The handler is copied and referenced under the lock, so a concurrent registration cannot
      // free it during the call; no handler gives E_FAIL.
      if (!(h = handler)) return E_FAIL;
      h->AddRef();
    }
    HRESULT hr = E_FAIL;
    // The thread captures hr, h and items by reference, which is sound because join waits for it
    // before they leave scope; a failure to build the enumerator comes back as hr.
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
  HRESULT PopulateOrRefreshProperties(const wchar_t* item, unsigned count, const unsigned*, int allowAsync,
                                      IztSysPropertyBag** out) override {
    *out = nullptr;
    const std::string name = narrow(item);
    const HRESULT hr =
        script->call("PopulateOrRefreshProperties", name + " " + std::to_string(count) + " " + std::to_string(allowAsync));
    // Only an exact S_OK returns a bag, and only for a scripted item; other success codes and
    // unknown items leave out null. The requested tag list is ignored.
    if (hr == S_OK)
      for (const std::string& known : script->items)
        if (known == name) *out = itemBag(name);
    return hr;
  }
  HRESULT SetPreferredLocale(ztSysLocale locale) override {
    return script->call("SetPreferredLocale", std::to_string(locale));
  }
  HRESULT RenameAlias(const wchar_t* item, const wchar_t* newName, std::int32_t mode, int* conflictExisted,
                      wchar_t** conflictName) override {
    const HRESULT hr = script->call("RenameAlias", narrow(item) + " " + narrow(newName) + " " + std::to_string(mode));
    // The conflict is reported whenever the script names one, whatever the call returns.
    if (!script->conflict.empty()) {
      *conflictExisted = 1;
      *conflictName = QvSysAllocString(wide(script->conflict).c_str());
    }
    return hr;
  }
  HRESULT ValidatePropertyChanges(const wchar_t* item, IztSysPropertyBag2*, IztSysEnumPropertyTag** v,
                                  wchar_t** detail) override {
    *v = nullptr;
    // Goes through answer, so the scripted tags come back only when the call returns S_OK.
    return answer("ValidatePropertyChanges", narrow(item), v, detail);
  }
  HRESULT PersistPropertyChanges(const wchar_t* item, IztSysPropertyBag2*, int* restart) override {
    // restart is set when the script has a flag line for this call, whatever the status.
    return flagged("PersistPropertyChanges", narrow(item), restart);
  }
  HRESULT GetDelayedTags(const wchar_t* item, IztSysEnumPropertyTag** out) override {
    *out = nullptr;
    return answer("GetDelayedTags", narrow(item), out, nullptr);
  }
  HRESULT ValidateCreateNewProperties(IztSysPropertyBag*, IztSysEnumPropertyTag** v, wchar_t** detail) override {
    *v = nullptr;
    return answer("ValidateCreateNewProperties", "", v, detail);
  }
  HRESULT CreateNewItem(IztSysPropertyBag*, wchar_t** detail, IztSysPropertyBag** result) override {
    *result = nullptr;
    // On success this hands back the first scripted item's bag; with no items the result stays
    // null.
    const HRESULT hr = answer("CreateNewItem", "", nullptr, detail);
    if (FAILED(hr) || script->items.empty()) return hr;
    *result = itemBag(script->items.front());
    return hr;
  }
  HRESULT DeleteItem(const wchar_t* item, ztSysDeleteValidationMode mode, int* dependents, wchar_t** detail) override {
    const HRESULT hr = flagged("DeleteItem", narrow(item) + " " + std::to_string(mode), dependents);
    // The detail text is written even when the call failed.
    setDetail("DeleteItem", detail);
    return hr;
  }
  HRESULT GetImportableTags(const wchar_t* item, IztSysEnumPropertyTag** out) override {
    *out = nullptr;
    return answer("GetImportableTags", narrow(item), out, nullptr);
  }
  HRESULT GetMatchingItems(IztSysPropertyBag2*, wchar_t** best, IztSysEnumStringList** possible,
                           unsigned* modes) override {
    *best = nullptr;
    *possible = nullptr;
    *modes = 0;
    const HRESULT hr = script->call("GetMatchingItems");
    // The first item is the best match; possible stays null and modes stays zero.
    if (SUCCEEDED(hr) && !script->items.empty()) *best = QvSysAllocString(wide(script->items.front()).c_str());
    return hr;
  }
  HRESULT PersistPropertyChanges2(const wchar_t* item, IztSysPropertyBag2*, int* restart, wchar_t** detail) override {
    const HRESULT hr = flagged("PersistPropertyChanges2", narrow(item), restart);
    setDetail("PersistPropertyChanges2", detail);
    return hr;
  }
  HRESULT PerformDeviceReset(const wchar_t* item, unsigned mode) override {
    return script->call("PerformDeviceReset", narrow(item) + " " + std::to_string(mode));
  }
  HRESULT DiagnosticSelfTest(const wchar_t* item, ztSysSelfTestMode mode, wchar_t** detail) override {
    const HRESULT hr = script->call("DiagnosticSelfTest", narrow(item) + " " + std::to_string(mode));
    setDetail("DiagnosticSelfTest", detail);
    return hr;
  }
  HRESULT DiagnosticSelfCalibrate(const wchar_t* item, wchar_t** detail) override {
    const HRESULT hr = script->call("DiagnosticSelfCalibrate", narrow(item));
    setDetail("DiagnosticSelfCalibrate", detail);
    return hr;
  }
  HRESULT PerformDeviceReset2(const wchar_t* item, ztSysItemResetMode mode, int* dependents, wchar_t** detail) override {
    const HRESULT hr = flagged("PerformDeviceReset2", narrow(item) + " " + std::to_string(mode), dependents);
    setDetail("PerformDeviceReset2", detail);
    return hr;
  }
  HRESULT BeginFirmwareChange(const wchar_t* item, int, unsigned length, wchar_t** token) override {
    const HRESULT hr = script->call("BeginFirmwareChange", narrow(item) + " " + std::to_string(length));
    // A fixed token is handed out only on an exact S_OK and only when the caller gave somewhere to
    // put it.
    if (hr == S_OK && token) *token = QvSysAllocString(L"token1");
    return hr;
  }
  HRESULT UpdateFirmwareImageAsync(const wchar_t* item, const wchar_t*, int, const wchar_t*, IztSysBinaryImage*) override {
    return script->call("UpdateFirmwareImageAsync", narrow(item));
  }
  HRESULT UpdateFirmwareVersionAsync(const wchar_t* item, const wchar_t*, int, const wchar_t* version) override {
    return script->call("UpdateFirmwareVersionAsync", narrow(item) + " " + narrow(version));
  }
  HRESULT EraseFirmwareAsync(const wchar_t* item, const wchar_t*) override {
    return script->call("EraseFirmwareAsync", narrow(item));
  }
  HRESULT CheckFirmwareStatus(const wchar_t* item, ztSysFirmwareUpdateStatus* state, std::int32_t* percent,
                              wchar_t** detail) override {
    // State and percent come from the script and are written even when the call fails.
    const HRESULT hr = script->call("CheckFirmwareStatus", narrow(item));
    *state = script->state;
    *percent = script->percent;
    setDetail("CheckFirmwareStatus", detail);
    return hr;
  }
  HRESULT BeginFirmwareChange2(const wchar_t* item, int, ztSysFirmwareOperation operation, const wchar_t*,
                               unsigned length, IztSysBinaryImage*, wchar_t** token) override {
    const HRESULT hr = script->call("BeginFirmwareChange2",
                                    narrow(item) + " " + std::to_string(operation) + " " + std::to_string(length));
    if (hr == S_OK && token) *token = QvSysAllocString(L"token2");
    return hr;
  }

 private:
  // An item's bag: its expert slot, a value every fake reports (0x2000001)
  // and one only this fake does (0x2000000 + the name's first letter).
  IztSysPropertyBag4* itemBag(const std::string& item) {
    IztSysPropertyBag4* bag = nullptr;
    // The caller takes over the new bag; SearchForItemsAndProperties, for one, releases it after
    // adding it.
    if (FAILED(CztDynamicPropertyBag::Create(&bag))) return nullptr;
    bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
    bag->SetStringProperty(ztSysAttrTag_DriverExpertName0, wide(script->name).c_str());
    bag->SetStringProperty(ztSysAttrTag_DriverItemName0, wide(item).c_str());
    // keys[item] is the scripted key, or the name itself when none was given.
    bag->SetGuidProperty(ztSysAttrTag_DriverGuid0, identity(script->keys[item]));
    bag->SetIntegerProperty(ztSysAttrTag_DriverWeight0, 0);
    bag->SetStringProperty(0x2000001, wide(script->name + " of " + item).c_str());
    bag->SetStringProperty(0x2000000 + static_cast<unsigned char>(script->name[0]), wide(script->name).c_str());
    return bag;
  }
  static std::string narrow(const wchar_t* w) {
    std::string out;
    for (; w && *w; ++w) out += static_cast<char>(*w);
    return out;
  }
  void setDetail(const std::string& what, wchar_t** detail) {
    // Nothing is written when the caller passed no detail pointer or the script has no detail for
    // the call.
    auto it = script->details.find(what);
    if (detail && it != script->details.end()) *detail = QvSysAllocString(wide(it->second).c_str());
  }
  HRESULT flagged(const std::string& what, const std::string& args, int* flag) {
    const HRESULT hr = script->call(what, args);
    // The flag is only ever set to 1, never cleared, so without a flag line the caller keeps its
    // own initial value.
    if (flag && script->flags.count(what)) *flag = 1;
    return hr;
  }
  // Journals, sets the detail text and, on success, hands out the tags.
  HRESULT answer(const std::string& what, const std::string& args, IztSysEnumPropertyTag** tags, wchar_t** detail) {
    const HRESULT hr = script->call(what, args);
    setDetail(what, detail);
    auto it = script->tags.find(what);
    // The set sorts the scripted tags and drops duplicates before they are handed out.
    if (tags && hr == S_OK && it != script->tags.end())
      CreateTagEnumerator(std::set<unsigned>(it->second.begin(), it->second.end()), tags);
    return hr;
  }
  HRESULT text(const char* what, const std::string& value, wchar_t** out) {
    HRESULT hr = script->call(what);
    *out = SUCCEEDED(hr) ? QvSysAllocString(wide(value).c_str()) : nullptr;
    return hr;
  }
  std::atomic<int> refs_{0};
};

// Journals Factory before building anything. A scripted Factory failure returns its code with no
// expert and leaves out untouched, and a scripted throw leaves the factory as an exception.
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
    // The new expert replaces any earlier live entry for this factory.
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
    // A reference is taken under the lock, so the expert outlives the call even if it is released
    // elsewhere meanwhile; an unknown or released factory gives E_FAIL.
    std::lock_guard<std::mutex> hold(s_liveLock);
    auto it = s_live.find(factory);
    if (it == s_live.end()) return E_FAIL;
    (e = it->second)->AddRef();
  }
  const HRESULT hr = e->Raise(kind, items);
  e->Release();
  return hr;
}

// Exports a C entry point whose name is also its factory name, so createFakeA reads
// createFakeA.script and journals to createFakeA.journal.
#define QV_FAKE_FACTORY(name) \
  extern "C" __attribute__((visibility("default"))) HRESULT name(IztSysExpert** out) { return create(#name, out); }
// Five factories, each with its own script and journal, so several experts can be scripted apart.
QV_FAKE_FACTORY(createSysApiExpert)
QV_FAKE_FACTORY(createFakeA)
QV_FAKE_FACTORY(createFakeB)
QV_FAKE_FACTORY(createFakeC)
QV_FAKE_FACTORY(createFakeD)
