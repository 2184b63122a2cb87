// In-process experts and a provider over them for the export and import
// tests: each expert keeps its items as bags, answers matches by serial
// number (best) and model (possible), and the provider journals every
// create, persist and rename it is asked for.
#pragma once

#include <dlfcn.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qv/syscfg/providers/local/ImportExport.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/UriManager.h"

namespace fakes {

using qv::dsc::WideString;
using Names = ImportExportProvider::Names;

// Property tags the fakes write and read; the journal prints them in hex, so kModel appears as
// 1006000.
enum : unsigned {
  kModel = 0x1006000,
  kSerial = 0x1007000,
  kSimulated = 0x1009000,
  kLink = 0x100a000,
  kSlot = 0x100b000,
  kPresent = 0x1024000,
  kProvidedBus = 0x1026000,
  kProvidedLink = 0x1027000,
  kVendor = 0x1004000,
  kComment = 0x103d000,
};

inline std::string narrow(const WideString& w) { return qv::dsc::NarrowString(w).c_str(); }
inline std::string str(IztSysPropertyBag* b, unsigned tag) {
  CqvBStr s;
  if (FAILED(b->GetStringProperty(tag, &s))) return "<none>";
  return narrow(s.ToDSCString());
}
// Lowercase hex without a prefix, the form the journal lines use: 0x1006000 becomes "1006000".
inline std::string hex(unsigned v) {
  std::ostringstream o;
  o << std::hex << v;
  return o.str();
}
// Empty when the bag lacks IztSysPropertyBag2 or EnumChangedTags does not return S_OK; otherwise
// the tags in the enumerator's order.
inline std::vector<unsigned> changedTags(IztSysPropertyBag* b) {
  std::vector<unsigned> v;
  IztSysPropertyBag2* b2 = nullptr;
  if (FAILED(b->QueryInterface(IID_IztSysPropertyBag2, reinterpret_cast<void**>(&b2)))) return v;
  IztSysEnumPropertyTag* e = nullptr;
  if (b2->EnumChangedTags(&e) == S_OK) {
    unsigned t;
    while (e->Next(1, &t, nullptr) == S_OK) v.push_back(t);
    e->Release();
  }
  b2->Release();
  return v;
}

// One item of an expert: a bag with the item's own properties.
struct ItemSpec {
  // Defaults: no link, no provided link, slot -1, present, alias not importable.
  ItemSpec(std::wstring n, std::wstring m, std::wstring s, std::wstring l = L"", std::wstring p = L"", int sl = -1,
           bool pr = true, bool alias = false)
      : name(std::move(n)), model(std::move(m)), serial(std::move(s)), link(std::move(l)), providedLink(std::move(p)),
        slot(sl), present(pr), aliasImportable(alias) {}
  std::wstring name, model, serial;
  // link is stored under kLink and providedLink under kProvidedLink, each only when non-empty; the
  // chassis test gives a module the link that a chassis provides.
  std::wstring link, providedLink;
  int slot;
  bool present;
  // aliasImportable becomes DriverFlag0 of the bag.
  bool aliasImportable;
};

// Each fake starts with one reference (refs_ is 1), which its creator owns; Provider::add hands
// that reference to the provider's list.
class FakeExpert : public IztSysExpert3, public IztSysExpertImportExport {
 public:
  std::wstring name;
  // Clearing expert3 makes QueryInterface refuse only IID_IztSysExpert3; clearing importExport
  // refuses IID_IztSysExpertImportExport.
  bool expert3 = true, importExport = true;
  // When set, GetDelayedTags returns E_NOTIMPL instead of enumerating the delayed set.
  bool delayedNotImplemented = false;
  std::set<unsigned> delayed, importable;
  // Handed back unchanged by every GetMatchingItems call.
  unsigned createModes = 0;
  // Owns one reference per bag, released in the destructor.
  std::map<std::wstring, IztSysPropertyBag4*> items;
  // One item per serial: a later add with the same serial replaces the entry, while byModel keeps
  // every item of a model.
  std::map<std::wstring, std::wstring> bySerial;     // serial -> item
  std::multimap<std::wstring, std::wstring> byModel;  // model -> items

  explicit FakeExpert(const std::wstring& n) : name(n) {}
  virtual ~FakeExpert() {
    for (auto& i : items) i.second->Release();
  }

  // The bag gets a single driver slot naming this expert and the item, with weight 0 and an alias
  // equal to the name, plus vendor "Acme" and simulated 0.
  void add(const ItemSpec& s) {
    IztSysPropertyBag4* b = nullptr;
    CztDynamicPropertyBag::Create(&b);
    b->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
    b->SetStringProperty(ztSysAttrTag_DriverExpertName0, name.c_str());
    b->SetStringProperty(ztSysAttrTag_DriverItemName0, s.name.c_str());
    b->SetStringProperty(ztSysAttrTag_DriverUserAlias0, s.name.c_str());
    b->SetIntegerProperty(ztSysAttrTag_DriverWeight0, 0);
    b->SetBooleanProperty(ztSysAttrTag_DriverFlag0, s.aliasImportable);
    b->SetStringProperty(kModel, s.model.c_str());
    b->SetStringProperty(kVendor, L"Acme");
    b->SetStringProperty(kSerial, s.serial.c_str());
    b->SetBooleanProperty(kSimulated, 0);
    b->SetIntegerProperty(kSlot, s.slot);
    b->SetIntegerProperty(kPresent, s.present ? 1 : 0);
    if (!s.link.empty()) b->SetStringProperty(kLink, s.link.c_str());
    if (!s.providedLink.empty()) {
      b->SetStringProperty(kProvidedLink, s.providedLink.c_str());
      // A provided link always comes with provided bus 0.
      b->SetUnsignedIntegerProperty(kProvidedBus, 0);
    }
    // Clearing here makes the setup values count as unchanged, so any changed tag seen later was
    // marked by the code under test.
    b->ClearChangedTags();
    items[s.name] = b;
    bySerial[s.serial] = s.name;
    byModel.emplace(s.model, s.name);
  }

  // *out is nulled before any check, so a refused interface leaves it null; both accepted branches
  // take a reference.
  HRESULT QueryInterface(const IID& iid, void** out) override {
    *out = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IztSysExpertInfo) || IsEqualGUID(iid, IID_IztSysExpert) ||
        IsEqualGUID(iid, IID_IztSysExpert2) || (expert3 && IsEqualGUID(iid, IID_IztSysExpert3)))
      *out = static_cast<IztSysExpert3*>(this);
    else if (importExport && IsEqualGUID(iid, IID_IztSysExpertImportExport))
      *out = static_cast<IztSysExpertImportExport*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  std::uint32_t AddRef() override { return ++refs_; }
  // Deletes itself when the count reaches zero and returns the count left.
  std::uint32_t Release() override {
    const int n = --refs_;
    if (!n) delete this;
    return static_cast<std::uint32_t>(n);
  }

  HRESULT GetProductID(GUID* out) override {
    *out = GUID{};
    return S_OK;
  }
  HRESULT GetProductDisplayName(wchar_t** out) override { return text(L"Fake", out); }
  HRESULT GetProductVersion(wchar_t** out) override { return text(L"1.0", out); }
  HRESULT GetProgrammaticName(wchar_t** out) override { return text(name.c_str(), out); }
  HRESULT Initialize() override { return S_OK; }
  HRESULT Finalize() override { return S_OK; }
  // Hands out clones, so changes a caller makes to the results never reach the expert's own bags;
  // items with present false are included. S_FALSE when the expert has no items.
  HRESULT SearchForItemsAndProperties(IztSysPropertyBagCollection* results) override {
    for (auto& i : items) {
      IztSysPropertyBag* clone = nullptr;
      i.second->Clone(&clone);
      results->AddPropertyBag(clone);
      clone->Release();
    }
    return items.empty() ? S_FALSE : S_OK;
  }
  HRESULT SearchForItemNames(IztSysEnumStringList** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetPropertiesOfItem(const wchar_t*, IztSysPropertyBag** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT PopulateOrRefreshProperties(const wchar_t*, unsigned, const unsigned*, int, IztSysPropertyBag** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT SetPreferredLocale(ztSysLocale) override { return E_NOTIMPL; }
  HRESULT RenameAlias(const wchar_t*, const wchar_t*, std::int32_t, int*, wchar_t**) override { return E_NOTIMPL; }
  HRESULT ValidatePropertyChanges(const wchar_t*, IztSysPropertyBag2*, IztSysEnumPropertyTag** v, wchar_t**) override {
    *v = nullptr;
    return E_NOTIMPL;
  }
  HRESULT PersistPropertyChanges(const wchar_t*, IztSysPropertyBag2*, int*) override { return E_NOTIMPL; }
  // Returns E_NOTIMPL with a null enumerator when delayedNotImplemented is set; otherwise
  // enumerates the set, which iterates in ascending order.
  HRESULT GetDelayedTags(const wchar_t*, IztSysEnumPropertyTag** out) override {
    *out = nullptr;
    if (delayedNotImplemented) return E_NOTIMPL;
    return CreateTagEnumerator(delayed, out);
  }
  HRESULT GetImportableTags(const wchar_t*, IztSysEnumPropertyTag** out) override {
    *out = nullptr;
    return CreateTagEnumerator(importable, out);
  }
  // Best: the item with the bag's serial number; possible: its model's.
  HRESULT GetMatchingItems(IztSysPropertyBag2* bag, wchar_t** best, IztSysEnumStringList** possible,
                           unsigned* modes) override {
    *best = nullptr;
    auto* list = new WideStringList;
    auto wide = [](const std::string& s) { return std::wstring(WideString(s.c_str()).c_str()); };
    auto serial = bySerial.find(wide(str(bag, kSerial)));
    if (serial != bySerial.end() && items.count(serial->second)) *best = QvSysAllocString(serial->second.c_str());
    // For system B, a bag of model M2 lists m2a and m2b; the dmm bag, serial s1, gets dmm as best
    // and also as possible, since its model M1 is listed too.
    auto range = byModel.equal_range(wide(str(bag, kModel)));
    for (auto it = range.first; it != range.second; ++it)
      if (items.count(it->second)) list->push_back(WideString(it->second.c_str()));
    *modes = createModes;
    return CreateStringListEnumerator(list, possible);
  }
  HRESULT PersistPropertyChanges2(const wchar_t*, IztSysPropertyBag2*, int*, wchar_t**) override { return E_NOTIMPL; }

 private:
  static HRESULT text(const wchar_t* v, wchar_t** out) {
    *out = QvSysAllocString(v);
    return S_OK;
  }
  int refs_ = 1;
};

// The local provider in miniature: searches and merges the experts' items
// under "//localhost", and journals what the import asks of it.
class Provider : public ImportExportProvider {
 public:
  std::vector<std::pair<std::wstring, IztSysExpert*>> experts;  // one reference each
  std::vector<std::string> journal;
  // PersistPropertyChanges throws the mapped HRESULT for that item, in validation as well as in
  // commit, after journaling the call.
  std::map<std::string, HRESULT> persistFailure;  // item name -> code

  ~Provider() override {
    for (auto& e : experts) e.second->Release();
  }
  // The new expert's initial reference goes into experts; the returned pointer is borrowed.
  FakeExpert* add(const std::wstring& name) {
    auto* e = new FakeExpert(name);
    experts.emplace_back(name, e);
    return e;
  }
  // dynamic_cast gives null for an expert that is not a FakeExpert, such as the built-in one added
  // by name.
  FakeExpert* fake(const std::wstring& name) {
    for (auto& e : experts)
      if (e.first == name) return dynamic_cast<FakeExpert*>(e.second);
    return nullptr;
  }

  IUnknown* Owner() override { return nullptr; }
  // Filter mode and bag are ignored; each selected expert's items are gathered into a temporary
  // collection, stamped with the registered expert name in slot 0, given a URI under url and added
  // to results. S_FALSE when results is still empty.
  HRESULT SearchForItemsAndProperties(const Lumwick::CqvSystemUrl& url, const Names& names, int, IztSysPropertyBag*,
                                      PropertyBagCollection* results) override {
    for (auto& [name, expert] : experts) {
      if (!selected(names, name)) continue;
      CQVComObject<PropertyBagCollection>* found = nullptr;
      PropertyBagCollection::Create(nullptr, &found);
      expert->SearchForItemsAndProperties(found);
      for (IztSysPropertyBag* b : static_cast<BagList&>(*found)) {
        // The framework names the reporting expert in its slot.
        b->SetStringProperty(ztSysAttrTag_DriverExpertName0, name.c_str());
        CztUriManager::CreateItemURI(url, b);
        results->AddPropertyBag(b);
      }
      static_cast<IztSysPropertyBagCollection4*>(found)->Release();
    }
    return results->empty() ? S_FALSE : S_OK;
  }
  // Changes no bag: it only journals "refresh expert/item" with the requested tags in hex, in the
  // order given, e.g. "refresh A/dmm 1015000 1040000". Only the first expert and item names are
  // used.
  HRESULT PopulateOrRefreshProperties(const Lumwick::CqvSystemUrl&, const Names& names, const Names& items,
                                      IztSysPropertyBag*, unsigned count, const unsigned* tags, int) override {
    std::string line = "refresh " + narrow(names[0]) + "/" + narrow(items[0]);
    for (unsigned i = 0; i < count; ++i) line.append(" ").append(hex(tags[i]));
    journal.push_back(line);
    return S_OK;
  }
  // Journals every call, and validation stops there with S_OK. A commit adds "<item>-new" to the
  // expert named in the bag's slot 0, copying the model, with serial "new-" plus the new name, and
  // returns a clone with a URI under url: "lone" becomes "lone-new" at "//localhost/A/lone-new".
  // ZT_E_NOT_FOUND when that expert is not a registered fake.
  HRESULT CreateNewItem(const Lumwick::CqvSystemUrl& url, const Names&, IztSysPropertyBag* bag,
                        IztSysEnumPropertyTag*, int validate, WideString&, IztSysPropertyBag** newBag) override {
    const std::string item = str(bag, ztSysAttrTag_DriverItemName0);
    int sim = 0;
    bag->GetBooleanProperty(kSimulated, &sim);
    journal.push_back(std::string(validate ? "validate " : "") + "create " + item + " link=" + str(bag, kLink) +
                      " simulated=" + std::to_string(sim));
    if (validate) return S_OK;
    FakeExpert* e = fake(std::wstring(WideString(str(bag, ztSysAttrTag_DriverExpertName0).c_str()).c_str()));
    if (!e) return ZT_E_NOT_FOUND;
    const std::wstring name = std::wstring(WideString(item.c_str()).c_str()) + L"-new";
    ItemSpec spec{name, std::wstring(WideString(str(bag, kModel).c_str()).c_str()), L"new-" + name};
    // The new item provides a link only if the imported bag had one, named after the new item.
    if (str(bag, kProvidedLink) != "<none>") spec.providedLink = name + L"-link";
    e->add(spec);
    IztSysPropertyBag* out = nullptr;
    e->items[name]->Clone(&out);
    CztUriManager::CreateItemURI(url, out);
    *newBag = out;
    return S_OK;
  }
  // The journal line is written before the failure lookup, so a thrown code still leaves its
  // "persist expert/item" line behind. On commit, each changed tag is merged into the fake's own
  // bag for the first item name; at() throws if that item is gone.
  HRESULT PersistPropertyChanges(const Lumwick::CqvSystemUrl&, const Names& names, const Names& items,
                                 IztSysPropertyBag* bag, int validate, int, int*, WideString&) override {
    std::string line = std::string(validate ? "validate " : "") + "persist " + narrow(names[0]) + "/" + narrow(items[0]);
    for (unsigned t : changedTags(bag)) line.append(" ").append(hex(t));
    journal.push_back(line);
    auto f = persistFailure.find(narrow(items[0]));
    if (f != persistFailure.end()) throw f->second;
    if (!validate)
      if (FakeExpert* e = fake(std::wstring(names[0].c_str())))
        for (unsigned t : changedTags(bag)) PropertyBagCollection::MergeSingleTag(bag, e->items.at(items[0].c_str()), t, 0);
    return S_OK;
  }
  // Journals, then moves the bag to the alias key and repoints the serial and model indexes, so
  // later matches return the new name; the bag's item name and alias become the alias. The URI is
  // always built under localhost, e.g. "//localhost/B/newalias".
  HRESULT RenameAliasHelper(const Names& names, const Names& items, const WideString& alias, int mode,
                            WideString& newUri, std::map<WideString, WideString>&, bool) override {
    journal.push_back("rename " + narrow(names[0]) + "/" + narrow(items[0]) + " -> " + narrow(alias) + " mode " +
                      std::to_string(mode));
    FakeExpert* e = fake(std::wstring(names[0].c_str()));
    const std::wstring from(items[0].c_str()), to(alias.c_str());
    IztSysPropertyBag4* b = e->items.at(from);
    e->items.erase(from);
    e->items[to] = b;
    for (auto& m : e->bySerial)
      if (m.second == from) m.second = to;
    for (auto& m : e->byModel)
      if (m.second == from) m.second = to;
    b->SetStringProperty(ztSysAttrTag_DriverItemName0, to.c_str());
    b->SetStringProperty(ztSysAttrTag_DriverUserAlias0, to.c_str());
    return CztUriManager::CreateItemURI(Lumwick::CqvSystemUrl(WideString(L"localhost")), names[0], alias, newUri);
  }
  // Every requested name must match a registered expert, or the HRESULT 0x80040374 is thrown; the
  // result follows the requested order.
  std::vector<Plugin> GetAllExpertPlugins(const Names& names) override {
    std::vector<Plugin> out;
    for (const WideString& n : names) {
      bool found = false;
      for (auto& [name, expert] : experts)
        if (WideString(name.c_str()) == n) {
          out.push_back({n, expert});
          found = true;
        }
      if (!found) throw static_cast<HRESULT>(0x80040374u);
    }
    return out;
  }
  // Registration order, filtered by selected; throws 0x80040374 when nothing is selected.
  std::vector<Plugin> GetAnyExpertPlugins(const Names& names) override {
    std::vector<Plugin> out;
    for (auto& [name, expert] : experts)
      if (selected(names, name)) out.push_back({WideString(name.c_str()), expert});
    if (out.empty()) throw static_cast<HRESULT>(0x80040374u);
    return out;
  }
  Names AllExpertNames() override {
    Names n;
    for (auto& e : experts) n.push_back(WideString(e.first.c_str()));
    return n;
  }

 private:
  // An empty list selects every expert.
  static bool selected(const Names& names, const std::wstring& name) {
    if (names.empty()) return true;
    for (const WideString& n : names)
      if (n == WideString(name.c_str())) return true;
    return false;
  }
};

}  // namespace fakes
