// Export and import over in-process fake experts (and the built-in system
// expert): export, save and reopen; the import's mode table, validation,
// item trees, renames and the order of the commit steps.
#include "qv/syscfg/providers/local/ImportExport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <qv/testing/fixtures/syscfg/helpers.h>
#include <qv/testing/fixtures/syscfg/import_fakes.h>
#include "qv/syscfg/providers/file/ResultDocument.h"
#include "qv/syscfg/providers/file/SysFrameworkFilename.h"

namespace fs = std::filesystem;
using namespace fakes;
using Lumwick::CqvSystemUrl;

namespace {

const CqvSystemUrl kLocal(WideString(L"localhost"));

struct Collection {
  CQVComObject<PropertyBagCollection>* p = nullptr;
  Collection() { PropertyBagCollection::Create(nullptr, &p); }
  ~Collection() { static_cast<IztSysPropertyBagCollection4*>(p)->Release(); }
  PropertyBagCollection* operator->() const { return p; }
  operator PropertyBagCollection*() const { return p; }
  IztSysPropertyBag* find(const std::string& item) const {
    for (IztSysPropertyBag* b : static_cast<BagList&>(*p))
      if (str(b, ztSysAttrTag_DriverItemName0) == item) return b;
    return nullptr;
  }
};

IztSysExpert* loadBuiltin() {
  void* lib = dlopen(QV_SYSCFGBUILTIN, RTLD_NOW | RTLD_LOCAL);
  auto create = lib ? reinterpret_cast<HRESULT (*)(IztSysExpert**)>(dlsym(lib, "createSystemConfigBuiltInExpert")) : nullptr;
  IztSysExpert* e = nullptr;
  if (create) create(&e);
  return e;
}

struct Outcome {
  ztSysImportItemMode mode = 3;
  int result = S_FALSE;
  std::string destination = "";
};
std::map<std::string, Outcome> outcomes(std::list<IztSysImportResult*>& results) {
  std::map<std::string, Outcome> m;
  for (IztSysImportResult* r : results) {
    CqvBStr source, destination;
    r->GetSourceItemURI(&source);
    r->GetDestinationItemURI(&destination);
    Outcome o{};
    r->GetResult(&o.mode, &o.result);
    o.destination = narrow(destination.ToDSCString());
    const std::string s = narrow(source.ToDSCString());
    m[s.substr(s.rfind('/') + 1)] = o;
    r->Release();
  }
  results.clear();
  return m;
}

// System A: expert A with three-tag delays and two importable tags, expert
// B without delayed tags of its own, and the built-in expert.
void systemA(Provider& a) {
  FakeExpert* ea = a.add(L"A");
  ea->delayed = {0x1040000, 0x1015000};
  ea->importable = {kModel, kComment};
  ea->createModes = 1;
  ea->add({L"dmm", L"M1", L"s1"});
  ea->add({L"gone", L"M1", L"s9", L"", L"", -1, false});
  FakeExpert* eb = a.add(L"B");
  eb->expert3 = false;
  eb->add({L"scope", L"M7", L"s7", L"", L"", -1, true, true});
  if (IztSysExpert* builtin = loadBuiltin()) a.experts.emplace_back(L"qvsyscfg", builtin);
}

}  // namespace

// Export system A, save it, reopen it as a file target: the same experts,
// items and properties; the export refreshed each item with its delayed
// tags and marked exactly the importable tags.
TEST(Export, ExportSaveReopen) {
  Provider a;
  systemA(a);
  ASSERT_EQ(a.experts.size(), 3u) << "built-in expert not loaded";
  ImportExport engine(a);
  Collection exported;
  ASSERT_EQ(engine.ExportConfiguration(kLocal, a.AllExpertNames(), exported), S_OK);

  ASSERT_EQ(exported->size(), 3u);  // "gone" is not present
  EXPECT_EQ(exported.find("gone"), nullptr);
  // Every searched item is refreshed; the one not present leaves afterwards.
  std::map<std::string, std::string> refreshes;
  for (const std::string& line : a.journal) refreshes[line.substr(8, line.find(' ', 8) - 8)] = line;
  EXPECT_EQ(refreshes["A/dmm"], "refresh A/dmm 1015000 1040000");
  EXPECT_EQ(refreshes.count("A/gone"), 1u);
  // The fifteen defaults, ascending (B has no delayed tags of its own).
  std::vector<unsigned> defaults(std::begin(ImportExport::kDefaultDelayedTags), std::end(ImportExport::kDefaultDelayedTags));
  std::sort(defaults.begin(), defaults.end());
  std::string expectB = "refresh B/scope";
  for (unsigned t : defaults) expectB += " " + hex(t);
  EXPECT_EQ(refreshes["B/scope"], expectB);
  EXPECT_EQ(refreshes["qvsyscfg/system"], "refresh qvsyscfg/system 103d000 1040000 d114000 d11f000 d122000 d123000 d150000 d151000 "
                          "d152000 d153000 d154000 d157000 d158000");
  EXPECT_EQ(changedTags(exported.find("dmm")), (std::vector<unsigned>{kModel}));  // the comment is not in the bag
  EXPECT_EQ(changedTags(exported.find("scope")), (std::vector<unsigned>{ztSysAttrTag_DriverUserAlias0}));
  for (unsigned t : changedTags(exported.find("system"))) ADD_FAILURE() << hex(t);

  // Save, check with python, reopen as "qvsysfile:".
  std::list<IztSysExpertInfo*> infos;
  for (auto& e : a.experts) {
    e.second->AddRef();
    infos.push_back(e.second);
  }
  fs::create_directories("/var/tmp/exports");
  const std::string path = "/var/tmp/exports/system-a.xml";
  ASSERT_EQ(SaveResultDocument(WideString(path.c_str()), S_OK, infos, exported.p), S_OK);
  for (auto* i : infos) i->Release();
  int status = 0;
  const std::string listing = testing_syscfg::RunPython(
      "import sys, xml.etree.ElementTree as ET\n"
      "r = ET.parse(sys.argv[1]).getroot()\n"
      "print(*[e.get('programmaticName') for e in r.findall('ExpertInfo')], sep='\\x1f', end='\\x1e')\n"
      "print(*sorted(p.text for b in r.find('ItemsByExpert') for p in b if p.get('tag') == '101D000'), sep='\\x1f', end='\\x1e')\n",
      std::string(std::istreambuf_iterator<char>(std::ifstream(path).rdbuf()), {}), status);
  ASSERT_EQ(status, 0) << listing;
  const auto records = testing_syscfg::Records(listing);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (std::vector<std::wstring>{L"A", L"B", L"qvsyscfg"}));
  EXPECT_EQ(records[1], (std::vector<std::wstring>{L"dmm", L"scope", L"system"}));

  SysFrameworkFilename file(nullptr);
  CqvSystemUrl target(WideString((L"qvsysfile:" + std::wstring(WideString(path.c_str()).c_str())).c_str()));
  Collection reopened;
  ASSERT_EQ(file.SearchForItemsAndProperties(target, Names(), ztSysFilterMode_MatchAll, nullptr, reopened), S_OK);
  ASSERT_EQ(reopened->size(), exported->size());
  for (IztSysPropertyBag* b : static_cast<BagList&>(*exported.p)) {
    IztSysPropertyBag* r = reopened.find(str(b, ztSysAttrTag_DriverItemName0));
    ASSERT_NE(r, nullptr);
    IztSysEnumPropertyTag* tags = nullptr;
    b->EnumProperties(&tags);
    unsigned t;
    while (tags->Next(1, &t, nullptr) == S_OK) {
      if (t == ztSysAttrTag_ItemURI) continue;  // re-targeted to the file
      ztSysAttributeType type;
      b->GetPropertyType(t, &type);
      EXPECT_EQ(PropertyValueToString(b, t, type), PropertyValueToString(r, t, type)) << hex(t);
    }
    tags->Release();
  }
  a.experts.back().second->Finalize();
}

namespace {

// System B: expert A with two items of model M2 and one of M1, expert B
// with the scope under another name.
void systemB(Provider& b, unsigned createModes) {
  FakeExpert* ea = b.add(L"A");
  ea->createModes = createModes;
  ea->add({L"m2a", L"M2", L"b1"});
  ea->add({L"m2b", L"M2", L"b2"});
  ea->add({L"dmm", L"M1", L"s1"});
  FakeExpert* eb = b.add(L"B");
  eb->add({L"old", L"M7", L"s7"});
}

// Import bags: "amb" (model M2: two candidates), "lone" (model M9: none),
// "dmm" (the same serial: the expert's best match), "scope" (new alias);
// all with changed tags.
Collection importBags() {
  Provider a;
  FakeExpert* ea = a.add(L"A");
  ea->add({L"amb", L"M2", L"x1"});
  ea->add({L"lone", L"M9", L"x2"});
  ea->add({L"dmm", L"M1", L"s1"});
  FakeExpert* eb = a.add(L"B");
  eb->add({L"scope", L"M7", L"s7", L"", L"", -1, true, true});
  eb->items[L"scope"]->SetStringProperty(ztSysAttrTag_DriverUserAlias0, L"newalias");
  Collection c;
  a.SearchForItemsAndProperties(kLocal, Names(), 1, nullptr, c);
  for (IztSysPropertyBag* b : static_cast<BagList&>(*c.p)) {
    IztSysPropertyBag4* b4 = nullptr;
    b->QueryInterface(IID_IztSysPropertyBag4, reinterpret_cast<void**>(&b4));
    b4->ClearChangedTags();
    b4->SetChangedTag(kModel);
    if (str(b, ztSysAttrTag_DriverItemName0) == "scope") b4->SetChangedTag(ztSysAttrTag_DriverUserAlias0);
    b4->Release();
  }
  return c;
}

std::string journalOf(const Provider& p) {
  std::string s;
  for (const std::string& l : p.journal) s += l + "\n";
  return s;
}

}  // namespace

// The import system modes and the options of modes 4 and 5, for an item
// with two candidates and an item with none.
TEST(Import, ModeTable) {
  struct Row {
    unsigned systemMode;
    int option;  // -1: none; else the mode of an option for both items
    unsigned createModes;
    Outcome amb, lone;
    HRESULT result;
  } rows[] = {
      {0, -1, 1, {0, ZT_E_IMPORT_AMBIGUOUS}, {3, ZT_E_IMPORT_NO_MATCH}, ZT_E_IMPORT_AMBIGUOUS},
      {1, -1, 1, {0, ZT_E_IMPORT_AMBIGUOUS}, {3, S_FALSE}, ZT_E_IMPORT_AMBIGUOUS},
      {2, -1, 1, {0, ZT_E_IMPORT_AMBIGUOUS}, {1, S_FALSE}, ZT_E_IMPORT_AMBIGUOUS},
      {2, -1, 0, {0, ZT_E_IMPORT_AMBIGUOUS}, {3, ZT_E_IMPORT_NO_MATCH}, ZT_E_IMPORT_AMBIGUOUS},
      {3, -1, 1, {3, S_FALSE}, {1, S_OK}, S_OK},  // committed: lone created
      {3, -1, 0, {3, S_FALSE}, {3, S_FALSE}, S_OK},
      {0, 4, 1, {0, ZT_E_IMPORT_AMBIGUOUS}, {1, S_FALSE}, ZT_E_IMPORT_AMBIGUOUS},
      {0, 4, 0, {0, ZT_E_IMPORT_AMBIGUOUS}, {3, ZT_E_IMPORT_NO_MATCH}, ZT_E_IMPORT_AMBIGUOUS},
      {0, 5, 1, {3, S_FALSE}, {1, S_OK}, S_OK},
      {0, 5, 0, {3, S_FALSE}, {3, S_FALSE}, S_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("system mode " + std::to_string(row.systemMode) + " option " + std::to_string(row.option) +
                 " create modes " + std::to_string(row.createModes));
    Provider b;
    systemB(b, row.createModes);
    ImportExport engine(b);
    Collection bags = importBags();
    std::vector<ztSysItemImportOption> options;
    const std::wstring amb = L"//localhost/A/amb", lone = L"//localhost/A/lone";
    if (row.option >= 0) {
      options.push_back({amb.c_str(), nullptr, row.option});
      options.push_back({lone.c_str(), nullptr, row.option});
    }
    int restart = 7;
    std::list<IztSysImportResult*> results;
    EXPECT_EQ(engine.ImportConfiguration(kLocal, Names(), bags.p, nullptr, row.systemMode,
                                         static_cast<unsigned>(options.size()), options.data(), 0, &restart, results),
              row.result);
    EXPECT_EQ(restart, 0);
    auto got = outcomes(results);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got["amb"].mode, row.amb.mode);
    EXPECT_EQ(got["amb"].result, row.amb.result);
    EXPECT_EQ(got["amb"].destination, "");
    EXPECT_EQ(got["lone"].mode, row.lone.mode);
    EXPECT_EQ(got["lone"].result, row.lone.result);
    EXPECT_EQ(got["dmm"].destination, "//localhost/A/dmm");  // the expert's best match
    if (row.lone.result == S_OK) {
      EXPECT_EQ(got["lone"].destination, "//localhost/A/lone-new");
    }
  }
}

// Rename, create, persist: the commit's order; the rename moves the item's
// URI and the persist of its other changes finds it there. Validation only:
// the experts validate, nothing is created, renamed or persisted.
TEST(Import, ValidationThenCommitInOrder) {
  for (int validateOnly : {1, 0}) {
    SCOPED_TRACE(validateOnly ? "validate only" : "commit");
    Provider b;
    systemB(b, 1);
    ImportExport engine(b);
    Collection bags = importBags();
    const std::wstring amb = L"//localhost/A/amb";
    ztSysItemImportOption skip{amb.c_str(), nullptr, 3};
    int restart = 0;
    std::list<IztSysImportResult*> results;
    EXPECT_EQ(engine.ImportConfiguration(kLocal, Names(), bags.p, nullptr, 2, 1, &skip, validateOnly, &restart,
                                         results),
              S_OK);
    auto got = outcomes(results);
    const std::string validation =
        "validate create lone link= simulated=0\n"
        "validate persist A/dmm 1006000\n"
        "validate persist B/old 1006000\n";
    if (validateOnly) {
      EXPECT_EQ(journalOf(b), validation);
      EXPECT_EQ(got["lone"].result, S_FALSE);
      EXPECT_EQ(got["lone"].destination, "");
      EXPECT_EQ(got["scope"].destination, "//localhost/B/old");
      continue;
    }
    EXPECT_EQ(journalOf(b), validation +
                                "rename B/old -> newalias mode 1\n"
                                "create lone link= simulated=0\n"
                                "persist A/dmm 1006000\n"
                                "persist B/newalias 1006000\n");
    EXPECT_EQ(got["scope"].destination, "//localhost/B/newalias");
    EXPECT_EQ(got["scope"].result, S_OK);
    EXPECT_EQ(got["lone"].destination, "//localhost/A/lone-new");
    EXPECT_EQ(got["amb"].mode, 3);
    EXPECT_EQ(got["amb"].result, S_OK);
    EXPECT_EQ(str(b.fake(L"B")->items.at(L"newalias"), kModel), "M7");
  }
}

// A validation failure of the experts stops the import before the commit;
// a declining expert (0x80004001) does not.
TEST(Import, ValidationCodes) {
  for (HRESULT code : {(HRESULT)0x8004037Fu, E_NOTIMPL}) {
    Provider b;
    systemB(b, 1);
    b.persistFailure["dmm"] = code;
    ImportExport engine(b);
    Collection bags = importBags();
    int restart = 0;
    std::list<IztSysImportResult*> results;
    const HRESULT hr = engine.ImportConfiguration(kLocal, Names(), bags.p, nullptr, 3, 0, nullptr, 0, &restart, results);
    auto got = outcomes(results);
    if (code == E_NOTIMPL) {
      EXPECT_EQ(hr, E_NOTIMPL);  // recorded by the commit's persist
      EXPECT_NE(journalOf(b).find("\npersist A/dmm"), std::string::npos);
    } else {
      EXPECT_EQ(hr, code);
      EXPECT_EQ(got["dmm"].result, code);
      EXPECT_EQ(journalOf(b).find("\npersist"), std::string::npos);
      EXPECT_EQ(journalOf(b).find("\ncreate"), std::string::npos);
    }
  }
}

// Chassis and module: the module's bag comes first and waits for its
// provider; the chassis goes to its counterpart, and the module, created
// new, is plugged into the counterpart's link.
TEST(Import, ChassisAndModule) {
  Provider a;
  FakeExpert* ea = a.add(L"A");
  ea->add({L"mod", L"MOD", L"m1", L"chassisA", L"", 3});
  ea->add({L"chassis", L"CH", L"c1", L"", L"chassisA"});
  Collection bags;
  a.SearchForItemsAndProperties(kLocal, Names(), 1, nullptr, bags);
  ASSERT_EQ(str(*bags->begin(), ztSysAttrTag_DriverItemName0), "chassis");  // names order the expert's items
  bags->reverse();  // the module first

  ImportExport::ItemMap items;
  ImportExport::NodeList tops;
  ImportExport::PopulateContainersForImport(bags.p, items, tops, nullptr);
  ASSERT_EQ(tops.size(), 1u);
  EXPECT_EQ(str(tops[0]->GetBag(), ztSysAttrTag_DriverItemName0), "chassis");
  ASSERT_EQ(tops[0]->GetChildren().size(), 1u);
  EXPECT_EQ(tops[0]->GetChildren()[0]->GetParent(), tops[0].get());

  // A module whose chassis is not among the bags ends at top level, last.
  ImportExport::ItemMap orphanItems;
  ImportExport::NodeList orphanTops;
  Collection orphan;
  orphan->AddPropertyBag(bags.find("mod"));
  ImportExport::PopulateContainersForImport(orphan.p, orphanItems, orphanTops, nullptr);
  EXPECT_EQ(orphanTops.size(), 1u);

  Provider b;
  FakeExpert* eb = b.add(L"A");
  eb->createModes = 1;
  eb->add({L"chassis", L"CH", L"c1", L"", L"chassisB"});
  for (IztSysPropertyBag* bag : static_cast<BagList&>(*bags.p)) {
    IztSysPropertyBag4* b4 = nullptr;
    bag->QueryInterface(IID_IztSysPropertyBag4, reinterpret_cast<void**>(&b4));
    b4->SetChangedTag(kModel);
    b4->Release();
  }
  ImportExport engine(b);
  int restart = 0;
  std::list<IztSysImportResult*> results;
  EXPECT_EQ(engine.ImportConfiguration(kLocal, Names(), bags.p, nullptr, 2, 0, nullptr, 0, &restart, results), S_OK);
  auto got = outcomes(results);
  EXPECT_EQ(got["chassis"].destination, "//localhost/A/chassis");
  EXPECT_EQ(got["mod"].mode, 1);
  EXPECT_NE(journalOf(b).find("validate create mod link=chassisB simulated=0\n"), std::string::npos) << journalOf(b);
  EXPECT_NE(journalOf(b).find("\ncreate mod link=chassisB"), std::string::npos);
}

// The module rule: parents on both sides, the parent's destination equal to
// the candidate's parent, equal known slots and simulated flags.
TEST(ImportMatch, ModuleRule) {
  auto node = [](const ItemSpec& s) {
    FakeExpert e(L"A");
    e.AddRef();
    e.add(s);
    IztSysPropertyBag4* bag = e.items.begin()->second;
    CztUriManager::CreateItemURI(kLocal, bag);
    return std::make_shared<ImportExport::CztImportHierarchyItem>(bag);
  };
  struct Case {
    int xSlot, sSlot;
    bool parentMatches, expected;
  } cases[] = {{3, 3, true, true}, {-1, -1, true, false}, {3, 4, true, false}, {3, 3, false, false}};
  for (const Case& c : cases) {
    auto xParent = node({L"xc", L"CH", L"1"}), sParent = node({L"sc", L"CH", L"2"});
    auto x = node({L"xm", L"MOD", L"3", L"l", L"", c.xSlot}), s = node({L"sm", L"MOD", L"4", L"l", L"", c.sSlot});
    xParent->AddChild(x);
    sParent->AddChild(s);
    ImportExport::ResultMap results;
    auto r = std::shared_ptr<ImportExport::Result>(new ImportExport::Result, [](ImportExport::Result* p) {
      QvSafeRelease(p->object);
      delete p;
    });
    CQVComObject<ImportResult>::CreateInstance(&r->object);
    r->object->AddRef();
    r->SetDestination(c.parentMatches ? WideString(L"//localhost/A/sc") : WideString(L"//localhost/A/other"));
    results[WideString(L"//localhost/A/xc")] = r;
    EXPECT_EQ(ImportExport::IsModuleBestMatch(x, s, {}, {}, results), c.expected) << c.xSlot << " " << c.sSlot;
  }
}

// A destination settled in one pass leaves the import's set of free
// destinations, so the next pass cannot hand it to a second item.
TEST(ImportMatch, SettledDestinationLeavesTheRealSet) {
  FakeExpert e(L"A");
  e.AddRef();
  e.add({L"x", L"M", L"1"});
  e.add({L"y", L"M", L"2"});
  ImportExport::ItemMap items;
  ImportExport::ResultMap results;
  for (auto& [name, bag] : e.items) {
    CztUriManager::CreateItemURI(kLocal, bag);
    const WideString uri = ImportExport::ItemUri(bag);
    items[uri] = std::make_shared<ImportExport::CztImportHierarchyItem>(bag);
    auto r = std::shared_ptr<ImportExport::Result>(new ImportExport::Result, [](ImportExport::Result* p) {
      QvSafeRelease(p->object);
      delete p;
    });
    CQVComObject<ImportResult>::CreateInstance(&r->object);
    r->object->AddRef();
    results[uri] = r;
  }
  const WideString d(L"//localhost/B/d");
  results[WideString(L"//localhost/A/x")]->SetPossible({d});
  ImportExport::UriSet available{d};
  bool again = false;
  ImportExport::ProcessPossibleMatches(0, items, available, available, {}, results, again);
  EXPECT_TRUE(again);
  EXPECT_EQ(narrow(results[WideString(L"//localhost/A/x")]->destination), "//localhost/B/d");
  EXPECT_EQ(available.count(d), 0u);
  // The next pass: y, now listing d, finds it taken.
  results[WideString(L"//localhost/A/y")]->SetPossible({d});
  again = false;
  ImportExport::ProcessPossibleMatches(0, items, available, available, {}, results, again);
  EXPECT_FALSE(again);
  EXPECT_EQ(narrow(results[WideString(L"//localhost/A/y")]->destination), "");
}

// Two top-level containers list one system chassis, in different case:
// each is the other's competitor, so only the one whose link name matches
// the chassis's claims it (else both would, and the claim be ambiguous).
TEST(ImportMatch, CompetitorsForADestinationIgnoreCase) {
  Provider a, b;
  FakeExpert* ea = a.add(L"A");
  ea->add({L"x", L"CH", L"x1", L"", L"linkX"});
  ea->add({L"y", L"CH", L"y1", L"", L"linkS"});
  b.add(L"A")->add({L"s", L"CH", L"s1", L"", L"linkS"});
  Collection importBags, systemBags;
  a.SearchForItemsAndProperties(kLocal, Names(), 1, nullptr, importBags);
  b.SearchForItemsAndProperties(kLocal, Names(), 1, nullptr, systemBags);
  ImportExport::ItemMap importItems, systemItems;
  ImportExport::NodeList importTops, systemTops;
  ImportExport::UriSet available;
  ImportExport::PopulateContainersForImport(importBags.p, importItems, importTops, nullptr);
  ImportExport::PopulateContainersForImport(systemBags.p, systemItems, systemTops, &available);
  ImportExport::ResultMap results;
  for (const auto& [uri, node] : importItems) {
    auto r = std::shared_ptr<ImportExport::Result>(new ImportExport::Result, [](ImportExport::Result* p) {
      QvSafeRelease(p->object);
      delete p;
    });
    CQVComObject<ImportResult>::CreateInstance(&r->object);
    r->object->AddRef();
    results[uri] = r;
  }
  results[WideString(L"//localhost/A/x")]->SetPossible({WideString(L"//LOCALHOST/A/S")});
  results[WideString(L"//localhost/A/y")]->SetPossible({WideString(L"//localhost/A/s")});
  ImportExport engine(b);
  bool again = false;
  EXPECT_EQ(
      engine.FindBestMatchesFromPossible(systemBags.p, importTops, importItems, systemItems, available, results, again),
      S_OK);
  EXPECT_TRUE(again);
  EXPECT_EQ(narrow(results[WideString(L"//localhost/A/x")]->destination), "");
  EXPECT_EQ(narrow(results[WideString(L"//localhost/A/y")]->destination), "//localhost/A/s");
  EXPECT_EQ(available.count(WideString(L"//localhost/A/s")), 0u);
}

namespace {

std::shared_ptr<ImportExport::Result> newResult(ztSysImportItemMode mode, HRESULT result, const wchar_t* destination) {
  auto r = std::shared_ptr<ImportExport::Result>(new ImportExport::Result, [](ImportExport::Result* p) {
    QvSafeRelease(p->object);
    delete p;
  });
  CQVComObject<ImportResult>::CreateInstance(&r->object);
  r->object->AddRef();
  r->SetMode(mode);
  r->SetResult(result);
  if (destination) r->SetDestination(WideString(destination));
  return r;
}

IztSysPropertyBag4* uriBag(const wchar_t* uri) {
  IztSysPropertyBag4* bag = nullptr;
  CztDynamicPropertyBag::Create(&bag);
  bag->SetStringProperty(ztSysAttrTag_ItemURI, uri);
  return bag;
}

}  // namespace

// An updated item: its changed values reach the destination marked changed;
// its other values that the destination lacks are copied unmarked, except
// the ones the framework manages.
TEST(ImportApply, ChangedValuesMarkedOthersCopiedUnmarked) {
  IztSysPropertyBag4* source = uriBag(L"//other/A/dmm");
  source->SetStringProperty(kModel, L"M9");
  source->SetStringProperty(kComment, L"imported comment");
  source->SetStringProperty(kVendor, L"imported vendor");
  source->SetIntegerProperty(0x1039000, 1);  // the service list: managed
  source->SetStringProperty(ztSysAttrTag_DriverUserAlias0 + 1, L"managed alias");
  source->ClearChangedTags();
  source->SetChangedTag(kModel);
  IztSysPropertyBag4* destination = uriBag(L"//localhost/A/dmm");
  destination->SetStringProperty(kModel, L"M1");
  destination->SetStringProperty(kVendor, L"own vendor");
  destination->ClearChangedTags();

  ImportExport::NodeList tops{std::make_shared<ImportExport::CztImportHierarchyItem>(source)};
  ImportExport::ItemMap systemItems{
      {WideString(L"//localhost/A/dmm"), std::make_shared<ImportExport::CztImportHierarchyItem>(destination)}};
  ImportExport::ResultMap results{{WideString(L"//other/A/dmm"), newResult(0, S_FALSE, L"//localhost/A/dmm")}};
  ImportExport::ChangedTagMap changed = ImportExport::PrepareChangedTagsForImport(tops, systemItems, results);
  EXPECT_EQ(changed[WideString(L"//other/A/dmm")], (std::set<unsigned>{kModel}));
  EXPECT_EQ(results.begin()->second->result, S_OK);
  EXPECT_EQ(str(destination, kModel), "M9");
  EXPECT_EQ(changedTags(destination), (std::vector<unsigned>{kModel}));
  EXPECT_EQ(str(destination, kComment), "imported comment");
  EXPECT_EQ(str(destination, kVendor), "own vendor");  // held already: kept
  EXPECT_NE(destination->HasProperty(0x1039000), S_OK);
  EXPECT_NE(destination->HasProperty(ztSysAttrTag_DriverUserAlias0 + 1), S_OK);
  EXPECT_EQ(str(destination, ztSysAttrTag_ItemURI), "//localhost/A/dmm");
  source->Release();
  destination->Release();
}

// A destination bag with changed values that no import item targets (only
// caller-given system bags can hold one) ends the persist step at once.
TEST(ImportApply, ChangedSystemItemNobodyTargetsEndsThePersistStep) {
  Provider b;
  ImportExport engine(b);
  IztSysPropertyBag4* stray = uriBag(L"//localhost/A/stray");
  IztSysPropertyBag4* target = uriBag(L"//localhost/A/dmm");
  ImportExport::NodeList tops{std::make_shared<ImportExport::CztImportHierarchyItem>(stray),
                              std::make_shared<ImportExport::CztImportHierarchyItem>(target)};
  ImportExport::ResultMap results{{WideString(L"//other/A/dmm"), newResult(0, S_OK, L"//localhost/A/dmm")}};
  ImportExport::ChangedTagMap changed{{WideString(L"//other/A/dmm"), {kModel}}};
  int restart = 0;
  EXPECT_EQ(engine.PersistItemsForImport(tops, changed, 0, &restart, results), (HRESULT)0x80040372u);
  EXPECT_EQ(journalOf(b), "");  // the targeted item after it is not persisted either
  stray->Release();
  target->Release();
}

// Renames in source order: a later alias that an expert reports as held by
// an item this import renamed earlier marks the earlier item's result.
TEST(ImportApply, AliasTakenByAnEarlierRenameIsAConflict) {
  Provider b;
  FakeExpert* e = b.add(L"B");
  e->add({L"p1", L"M", L"1"});
  e->add({L"q1", L"M", L"2"});
  b.renameConflicts["alias2"] = {WideString(L"B"), WideString(L"alias1")};
  ImportExport engine(b);
  IztSysPropertyBag4* p = uriBag(L"//localhost/B/p1");
  p->SetStringProperty(ztSysAttrTag_DriverUserAlias0, L"alias1");
  IztSysPropertyBag4* q = uriBag(L"//localhost/B/q1");
  q->SetStringProperty(ztSysAttrTag_DriverUserAlias0, L"alias2");
  ImportExport::ItemMap systemItems{
      {WideString(L"//localhost/B/p1"), std::make_shared<ImportExport::CztImportHierarchyItem>(p)},
      {WideString(L"//localhost/B/q1"), std::make_shared<ImportExport::CztImportHierarchyItem>(q)}};
  // The first source item carried alias1 on its own system.
  ImportExport::ResultMap results{{WideString(L"//localhost/B/alias1"), newResult(0, S_OK, L"//localhost/B/p1")},
                                  {WideString(L"//other/B/zz"), newResult(0, S_OK, L"//localhost/B/q1")}};
  ImportExport::ChangedTagMap changed{{WideString(L"//localhost/B/alias1"), {ztSysAttrTag_DriverUserAlias0}},
                                      {WideString(L"//other/B/zz"), {ztSysAttrTag_DriverUserAlias0}}};
  ImportExport::NameMap names{
      {WideString(L"B"),
       {{WideString(L"p1"), WideString(L"//localhost/B/p1")}, {WideString(L"q1"), WideString(L"//localhost/B/q1")}}}};
  EXPECT_EQ(engine.RenameItemsForImport(systemItems, changed, names, results), ZT_E_ALIAS_CONFLICT);
  EXPECT_EQ(journalOf(b), "rename B/p1 -> alias1 mode 1\nrename B/q1 -> alias2 mode 1\n");
  EXPECT_EQ(results[WideString(L"//localhost/B/alias1")]->result, ZT_E_ALIAS_CONFLICT);
  EXPECT_EQ(results[WideString(L"//other/B/zz")]->result, S_OK);
  EXPECT_EQ(narrow(results[WideString(L"//other/B/zz")]->destination), "//localhost/B/alias2");
  EXPECT_EQ(systemItems.count(WideString(L"//localhost/B/alias2")), 1u);
  EXPECT_TRUE(changed.empty());
  p->Release();
  q->Release();
}

// Import-result pointers compare by the identity of their objects.
TEST(ImportResultPtr, ComparesByIdentity) {
  CQVComObject<ImportResult>*a = nullptr, *b = nullptr;
  ASSERT_EQ(CQVComObject<ImportResult>::CreateInstance(&a), S_OK);
  ASSERT_EQ(CQVComObject<ImportResult>::CreateInstance(&b), S_OK);
  CqvComPtr<ImportResult> pa(a), pa2(a), pb(b), none, none2;
  EXPECT_FALSE(pa != pa2);
  EXPECT_TRUE(pa != pb);
  EXPECT_TRUE(pa != none);
  EXPECT_TRUE(none != pa);
  EXPECT_FALSE(none != none2);
  pa2 = pb;
  EXPECT_FALSE(pa2 != pb);
}

// Malformed calls: the codes of the import, no results, nothing written.
TEST(Import, BadInput) {
  Provider b;
  systemB(b, 1);
  ImportExport engine(b);
  Collection bags = importBags();
  int restart = 0;
  std::list<IztSysImportResult*> results;
  const std::wstring amb = L"//localhost/A/amb", ambUpper = L"//LOCALHOST/A/AMB", nowhere = L"//localhost/A/nowhere";
  ztSysItemImportOption twice[] = {{amb.c_str(), nullptr, 3}, {ambUpper.c_str(), nullptr, 3}};
  ztSysItemImportOption nullUris[] = {{nullptr, nullptr, 3}, {nullptr, nullptr, 3}};
  struct Case {
    const char* what;
    IztSysEnumPropertyBag* bags;
    unsigned mode, count;
    const ztSysItemImportOption* options;
    int* restart;
    HRESULT hr;
  } cases[] = {
      {"null bags", nullptr, 0, 0, nullptr, &restart, E_POINTER},
      {"null restart", bags.p, 0, 0, nullptr, nullptr, E_POINTER},
      {"count without array", bags.p, 0, 2, nullptr, &restart, E_POINTER},
      {"system mode 4", bags.p, 4, 0, nullptr, &restart, ZT_E_BAD_MODE},
      {"system mode -1", bags.p, 0xFFFFFFFFu, 0, nullptr, &restart, ZT_E_BAD_MODE},
      {"two options for one item", bags.p, 0, 2, twice, &restart, E_INVALIDARG},
      {"two options without item", bags.p, 0, 2, nullUris, &restart, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine.ImportConfiguration(kLocal, Names(), c.bags, nullptr, c.mode, c.count, c.options, 0, c.restart,
                                         results),
              c.hr)
        << c.what;
    EXPECT_TRUE(results.empty()) << c.what;
  }
  // Per-item option errors are results; the other items still get theirs,
  // nothing is committed.
  struct ItemCase {
    ztSysItemImportOption option;
    const char* item;
    HRESULT hr;
  } items[] = {
      {{nowhere.c_str(), nullptr, 3}, "nowhere", ZT_E_NOT_FOUND},
      {{nullptr, nullptr, 3}, "", ZT_E_NOT_FOUND},
      {{amb.c_str(), L"", 0}, "amb", E_INVALIDARG},
      {{amb.c_str(), L"//localhost/A/none", 0}, "amb", ZT_E_NOT_FOUND},
      {{amb.c_str(), nullptr, 9}, "amb", ZT_E_BAD_MODE},
      {{amb.c_str(), nullptr, -3}, "amb", ZT_E_BAD_MODE},
  };
  for (const ItemCase& c : items) {
    b.journal.clear();
    EXPECT_EQ(engine.ImportConfiguration(kLocal, Names(), bags.p, nullptr, 3, 1, &c.option, 0, &restart, results), c.hr);
    auto got = outcomes(results);
    EXPECT_EQ(got[c.item].result, c.hr) << c.item;
    EXPECT_EQ(got.count("dmm"), 1u) << c.item;
    EXPECT_EQ(journalOf(b).find("\npersist"), std::string::npos);
  }
  // An option of mode 0 naming a system item: that destination, taken from
  // every other item.
  ztSysItemImportOption to{amb.c_str(), L"//localhost/A/dmm", 0};
  engine.ImportConfiguration(kLocal, Names(), bags.p, nullptr, 0, 1, &to, 1, &restart, results);
  auto got = outcomes(results);
  EXPECT_EQ(got["amb"].destination, "//localhost/A/dmm");
  EXPECT_EQ(got["dmm"].destination, "");
}

// Delayed tags: an expert that declines (0x80004001) but still hands out
// tags brings its tags and the defaults; a bag of an expert that is not
// loaded keeps its search state; a search that finds nothing still returns
// its code.
TEST(Export, DelayedTagsAndUnloadedExperts) {
  Provider a;
  FakeExpert* ea = a.add(L"A");
  ea->delayedNotImplemented = true;
  ea->add({L"dmm", L"M1", L"s1"});
  ImportExport engine(a);
  Names one;
  one.push_back(WideString(L"A"));
  Names item;
  item.push_back(WideString(L"dmm"));
  const std::vector<unsigned> tags = engine.GetDelayedTagsHelper(one, item);
  EXPECT_EQ(tags.size(), 15u);
  EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
  Names ghost;
  ghost.push_back(WideString(L"Ghost"));
  EXPECT_THROW(engine.GetDelayedTagsHelper(ghost, item), HRESULT);

  // A bag whose URI names an expert that is not loaded stays as searched.
  Collection c;
  a.SearchForItemsAndProperties(kLocal, Names(), 1, nullptr, c);
  IztSysPropertyBag4* stray = nullptr;
  CztDynamicPropertyBag::Create(&stray);
  stray->SetStringProperty(ztSysAttrTag_ItemURI, L"//localhost/Ghost/g");
  stray->SetStringProperty(kModel, L"searched");
  c->AddPropertyBagInternal(stray);
  struct NoSearch : Provider {
    HRESULT SearchForItemsAndProperties(const Lumwick::CqvSystemUrl&, const Names&, int, IztSysPropertyBag*,
                                        PropertyBagCollection*) override {
      return S_FALSE;
    }
  };
  NoSearch empty;
  empty.experts.swap(a.experts);
  EXPECT_EQ(ImportExport(empty).ExportConfiguration(kLocal, Names(), c), S_FALSE);
  EXPECT_EQ(changedTags(stray), (std::vector<unsigned>{ztSysAttrTag_ItemURI, kModel}));
  EXPECT_EQ(changedTags(c.find("dmm")), std::vector<unsigned>{});  // A names no importable tags
  stray->Release();
}

// Caller-given system bags: a bag none of whose experts is wanted is left
// out; a bag of two experts of which one is wanted keeps only that one.
TEST(Import, GivenSystemBags) {
  Provider b;
  b.add(L"A");
  ImportExport engine(b);
  Collection given;
  auto bag = [&](std::vector<const wchar_t*> experts, const wchar_t* item) {
    IztSysPropertyBag4* x = nullptr;
    CztDynamicPropertyBag::Create(&x);
    x->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, static_cast<int>(experts.size()));
    for (unsigned i = 0; i < experts.size(); ++i) {
      x->SetStringProperty(ztSysAttrTag_DriverExpertName0 + i, experts[i]);
      x->SetStringProperty(ztSysAttrTag_DriverItemName0 + i, item);
      x->SetIntegerProperty(ztSysAttrTag_DriverWeight0 + i, static_cast<int>(i));
      x->SetStringProperty(ztSysAttrTag_DriverUserAlias0 + i, item);
      x->SetGuidProperty(ztSysAttrTag_DriverGuid0 + i, GUID{i + 1, 0, 0, {}});
      x->SetUnsignedIntegerProperty(ztSysAttrTag_ExpertInterfaceVersion + i, 0x10000);
      x->SetBooleanProperty(ztSysAttrTag_DriverFlag0 + i, 0);
    }
    CztUriManager::CreateItemURI(kLocal, x);
    given->AddPropertyBagInternal(x);
    x->Release();
  };
  bag({L"A", L"C"}, L"shared");
  bag({L"C"}, L"other");
  Names wanted;
  wanted.push_back(WideString(L"A"));
  CQVComObject<PropertyBagCollection>* system = engine.GetBagsOnSystemForImport(kLocal, wanted, given.p);
  ASSERT_EQ(system->size(), 1u);
  EXPECT_EQ(str(system->front(), ztSysAttrTag_ItemURI), "//localhost/A/shared");
  static_cast<IztSysPropertyBagCollection4*>(system)->Release();
}

// The framework's identity comparison of an import bag with a system bag.
TEST(ImportMatch, BagsArePossibleMatch) {
  struct Side {
    int service;  // 0: none
    int bus;      // -1: absent
    unsigned modelNumber;
    const wchar_t* model;  // null: absent
    unsigned vendorNumber;
    const wchar_t* vendor;
  };
  struct Case {
    const char* what;
    Side a, b;
    bool match;
  } cases[] = {
      {"service 5 on both", {5, 1, 0, nullptr, 0, nullptr}, {5, 2, 0, nullptr, 0, nullptr}, true},
      {"service 4 on both", {4, -1, 0, nullptr, 0, nullptr}, {4, -1, 0, nullptr, 0, nullptr}, true},
      {"bus types differ", {0, 1, 7, L"M", 3, L"V"}, {0, 2, 7, L"M", 3, L"V"}, false},
      {"model number and vendor number", {0, -1, 7, nullptr, 3, nullptr}, {0, 1, 7, nullptr, 3, nullptr}, true},
      {"model and vendor names ignore case", {0, 6, 0, L"Dmm", 0, L"Acme"}, {0, 6, 0, L"DMM", 0, L"ACME"}, true},
      {"empty model name", {0, 6, 0, L"", 0, L"Acme"}, {0, 6, 0, L"", 0, L"Acme"}, false},
      {"model number 0 falls back to names", {0, 6, 0, L"M", 0, L"V"}, {0, 6, 0, L"M", 0, L"V"}, true},
      {"vendor differs", {0, 6, 0, L"M", 0, L"V"}, {0, 6, 0, L"M", 0, L"W"}, false},
      {"system bag without a model", {0, 6, 0, L"M", 0, L"V"}, {0, 6, 0, nullptr, 0, L"V"}, false},
  };
  auto make = [](const Side& s) {
    IztSysPropertyBag4* b = nullptr;
    CztDynamicPropertyBag::Create(&b);
    if (s.service) {
      b->SetIntegerProperty(0x1039000, 1);
      b->SetUnsignedIntegerProperty(0x103a000, static_cast<unsigned>(s.service));
    }
    if (s.bus >= 0) b->SetUnsignedIntegerProperty(0x1002000, static_cast<unsigned>(s.bus));
    if (s.modelNumber) b->SetUnsignedIntegerProperty(0x1005000, s.modelNumber);
    if (s.model) b->SetStringProperty(kModel, s.model);
    if (s.vendorNumber) b->SetUnsignedIntegerProperty(0x1003000, s.vendorNumber);
    if (s.vendor) b->SetStringProperty(kVendor, s.vendor);
    return b;
  };
  for (const Case& c : cases) {
    IztSysPropertyBag4* a = make(c.a);
    IztSysPropertyBag4* b = make(c.b);
    EXPECT_EQ(ImportExport::BagsArePossibleMatch(a, b), c.match) << c.what;
    a->Release();
    b->Release();
  }
}
