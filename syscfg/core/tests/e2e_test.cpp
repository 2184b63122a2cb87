// Export, save, reopen and import through libsyscfgcore.so, loaded by name
// as a tool loads it, over the scripted fake experts and the built-in
// system expert, each loaded from its descriptor.
#include <qv/testing/fixtures/syscfg/in_child.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <qv/testing/fixtures/syscfg/helpers.h>
#include "qv/syscfg/Framework.h"
#include "qv/syscfg/Serialize.h"
#include "qv/syscfg/providers/file/ResultDocument.h"

namespace fs = std::filesystem;
using testing_syscfg::Str;

namespace {

// SetUp empties and recreates this directory and writes experts.ini into it, one section per
// expert with its library path and factory name.
const fs::path kDescriptors = "/Library/Application Support/Corvane/syscfgcore";
// Holds one script per factory name; the journal of the createFakeA expert is read back from here
// at the end of the test.
const fs::path kScripts = "/var/tmp/fakeexpert";
const fs::path kSaved = "/var/tmp/exports/system-a.xml";

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Loads the library by name and creates a framework through its exported factory; returns null on
// any failure so the caller can print dlerror(). The handle is not closed, so the library stays
// mapped while fw lives.
IztSysFramework* framework() {
  void* lib = dlopen("libsyscfgcore.so", RTLD_NOW | RTLD_LOCAL);
  auto create = lib ? reinterpret_cast<qvsysInstantiateFramework3Func>(dlsym(lib, "qvsysInstantiateFramework3")) : nullptr;
  IztSysFramework* fw = nullptr;
  if (!create || create(1, 0, ztSysFilterMode_MatchAny, nullptr, &fw) != S_OK) return nullptr;
  return fw;
}

// Keys each bag by its URI minus the target: for "//localhost/A/x" the '/' found after "//" is the
// one before "A", giving "/A/x". Reset restarts the enumerator first; a later bag with the same
// key replaces an earlier one in the map.
std::map<std::wstring, IztSysPropertyBag*> byUri(IztSysEnumPropertyBag* bags) {
  std::map<std::wstring, IztSysPropertyBag*> m;
  IztSysPropertyBag* b = nullptr;
  bags->Reset();
  while (bags->Next(1, &b, nullptr) == S_OK) {
    const std::wstring uri = Str(b, ztSysAttrTag_ItemURI);
    m[uri.substr(uri.find(L'/', uri.find(L"//") + 2))] = b;  // without the target
  }
  return m;
}

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // Removing first leaves no descriptors, scripts or saved export from an earlier run.
    for (const fs::path& d : {kDescriptors, kScripts, kSaved.parent_path()}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    std::ofstream(kScripts / "createFakeA.script") << "name A\nexpert2\nitem x\nitem y\n";
    std::ofstream(kScripts / "createFakeB.script") << "name B\nitem z\n";
    // QV_FAKEEXPERT and QV_SYSCFGBUILTIN are string literals joined to the text at compile time;
    // sections a and b load the same fake library with different factories.
    std::ofstream(kDescriptors / "experts.ini")
        << "[a]\nPath = " QV_FAKEEXPERT "\nExpertFactory = createFakeA\n"
        << "[b]\nPath = " QV_FAKEEXPERT "\nExpertFactory = createFakeB\n"
        << "[qvsyscfg]\nPath = " QV_SYSCFGBUILTIN "\nExpertFactory = createSystemConfigBuiltInExpert\n";
  }
};

}  // namespace

TEST_F(EndToEnd, ExportSaveReopenImport) {
  inChild([] {
    IztSysFramework* fw = framework();
    ASSERT_NE(fw, nullptr) << dlerror();
    IztSysEnumPropertyBag* exported = nullptr;
    ASSERT_EQ(fw->ExportConfiguration(L"", &exported), S_OK);
    auto a = byUri(exported);
    std::vector<std::wstring> uris;
    for (auto& e : a) uris.push_back(e.first);
    // std::map orders keys by wide character, so the uppercase A and B come before the built-in
    // expert's lowercase qvsyscfg.
    EXPECT_EQ(uris, (std::vector<std::wstring>{L"/A/x", L"/A/y", L"/B/z", L"/qvsyscfg/system"}));

    IztSysEnumExpertInfo* experts = nullptr;
    ASSERT_EQ(fw->EnumSystemExperts(L"", &experts), S_OK);
    std::list<IztSysExpertInfo*> infos;
    IztSysExpertInfo* info = nullptr;
    while (experts->Next(1, &info, nullptr) == S_OK) infos.push_back(info);
    experts->Release();
    // infos holds one reference per expert, released right after the save.
    ASSERT_EQ(SaveResultDocument(qv::dsc::WideString(kSaved.wstring().c_str()), S_OK, infos, exported), S_OK);
    for (auto* i : infos) i->Release();

    int status = 0;
    // The script prints the sorted expert names joined by \x1f and ended by \x1e, then the bag
    // count as a second record; Records splits the output back into those two records.
    const std::string listing = testing_syscfg::RunPython(
        "import sys, xml.etree.ElementTree as ET\n"
        "r = ET.parse(sys.argv[1]).getroot()\n"
        "print(*sorted(e.get('programmaticName') for e in r.findall('ExpertInfo')), sep='\\x1f', end='\\x1e')\n"
        "print(len(r.find('ItemsByExpert').findall('PropertyBag')), end='\\x1e')\n",
        read(kSaved), status);
    ASSERT_EQ(status, 0) << listing;
    const auto records = testing_syscfg::Records(listing);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (std::vector<std::wstring>{L"A", L"B", L"qvsyscfg"}));
    EXPECT_EQ(records[1], std::vector<std::wstring>{L"4"});

    // The saved file as a target: the same experts, items and properties.
    const std::wstring file = L"qvsysfile:" + kSaved.wstring() + L"//";
    IztSysEnumExpertInfo* fileExperts = nullptr;
    ASSERT_EQ(fw->EnumSystemExperts(file.c_str(), &fileExperts), S_OK);
    unsigned n = 0;
    while (fileExperts->Next(1, &info, nullptr) == S_OK) {
      ++n;
      info->Release();
    }
    fileExperts->Release();
    EXPECT_EQ(n, 3u);
    IztSysEnumPropertyBag* reopened = nullptr;
    ASSERT_EQ(fw->SearchForItemsAndProperties(file.c_str(), &reopened), S_OK);
    auto b = byUri(reopened);
    ASSERT_EQ(b.size(), a.size());
    // ASSERT stops at a missing key before b[uri] could insert a null bag that the release loop
    // would then call.
    for (auto& [uri, bag] : a) {
      ASSERT_TRUE(b.count(uri)) << std::string(uri.begin(), uri.end());
      IztSysEnumPropertyTag* tags = nullptr;
      bag->EnumProperties(&tags);
      unsigned t;
      while (tags->Next(1, &t, nullptr) == S_OK) {
        // ItemURI is skipped because the reopened bags carry the file target instead of the local
        // one.
        if (t == ztSysAttrTag_ItemURI) continue;
        ztSysAttributeType type;
        bag->GetPropertyType(t, &type);
        EXPECT_EQ(PropertyValueToString(bag, t, type), PropertyValueToString(b[uri], t, type)) << std::hex << t;
      }
      tags->Release();
    }
    EXPECT_EQ(Str(b[L"/A/x"], ztSysAttrTag_ItemURI).rfind(file, 0), 0u);
    IztSysPropertyBag* fileBag = b[L"/A/x"];
    int restart = 0;
    fileBag->SetStringProperty(0x2000001, L"changed");  // a saved file takes no changes
    EXPECT_EQ(fw->PersistPropertyChanges(fileBag, 0, &restart, nullptr), E_NOTIMPL);
    EXPECT_EQ(fw->Login(file.c_str(), L"u", L"p"), S_OK);

    // Import the export into this system, validation only: every item goes
    // to itself, nothing reaches an expert's persist.
    IztSysEnumImportResult* results = nullptr;
    ASSERT_EQ(fw->ImportConfiguration(L"", exported, nullptr, 0, 0, nullptr, 1, &restart, &results), S_OK);
    IztSysImportResult* r = nullptr;
    unsigned count = 0;
    while (results->Next(1, &r, nullptr) == S_OK) {
      CqvBStr source, destination;
      r->GetSourceItemURI(&source);
      r->GetDestinationItemURI(&destination);
      // Both start at -1 so a GetResult that writes nothing fails the checks.
      ztSysImportItemMode mode = -1;
      int result = -1;
      r->GetResult(&mode, &result);
      EXPECT_EQ(mode, 0) << std::wstring(source);
      EXPECT_EQ(std::wstring(destination), std::wstring(source));
      ++count;
      r->Release();
    }
    results->Release();
    EXPECT_EQ(count, 4u);
    // The scripted expert's journal must not name PersistPropertyChanges, since this import only
    // validated.
    EXPECT_EQ(read(kScripts / "createFakeA.journal").find("PersistPropertyChanges"), std::string::npos);

    // Bags go first and the framework last, after every object it handed out.
    for (auto& e : b) e.second->Release();
    for (auto& e : a) e.second->Release();
    reopened->Release();
    exported->Release();
    fw->Release();
  });
}
