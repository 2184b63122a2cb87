// The built-in system expert: loaded by its descriptor through the expert
// manager, and its handler, version-file reader and INI cache on their own.
#include "SystemItemHandler.h"

#include <qv/testing/fixtures/syscfg/drain_strings.h>
#include <qv/testing/fixtures/syscfg/in_child.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "qv/syscfg/Collection.h"
#include "qv/syscfg/ImportResult.h"
#include "qv/syscfg/core/ExpertManager.h"
#include "qv/syscfg/experts/builtin/IniFileManager.h"

namespace fs = std::filesystem;
using qv::dsc::NarrowString;

namespace {

const fs::path kDescriptors = "/Library/Application Support/Corvane/syscfgcore";

// Runs a shell command and returns its standard output; if the command cannot be started the
// result is an empty string. The tests use it to get the machine's own answers and compare them
// with the bag.
std::string sh(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
// Returns the whole file as a string; a file that cannot be opened gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Goes through NarrowString and WideString so the expected text takes the same conversion path as
// the library's values.
std::wstring wide(const std::string& s) { return std::wstring(qv::dsc::WideString(NarrowString(s.c_str())).c_str()); }

std::wstring str(IztSysPropertyBag* bag, unsigned tag) {
  CqvBStr s;
  if (bag->GetStringProperty(tag, &s) != S_OK) return L"<none>";
  return s ? std::wstring(static_cast<wchar_t*>(s)) : L"";
}
// The value stays -99 when the getter fails, so a missing tag shows as -99 in a failed
// expectation.
int i32(IztSysPropertyBag* bag, unsigned tag) {
  int v = -99;
  bag->GetIntegerProperty(tag, &v);
  return v;
}
// The value stays 0xDEAD when the tag is absent, as the signed helper does with -99.
unsigned u32(IztSysPropertyBag* bag, unsigned tag) {
  unsigned v = 0xDEAD;
  bag->GetUnsignedIntegerProperty(tag, &v);
  return v;
}

// Drains the enumerator one tag at a time until Next stops returning S_OK; a null enumerator gives
// an empty vector.
std::vector<unsigned> tags(IztSysEnumPropertyTag* e) {
  std::vector<unsigned> v;
  unsigned t;
  while (e && e->Next(1, &t, nullptr) == S_OK) v.push_back(t);
  return v;
}

// The expert, loaded the way the framework loads it: descriptor, "Path",
// "ExpertFactory", Initialize. One process per scenario: descriptors are
// scanned once per process.
void withLoadedExpert(const std::function<void(IztSysExpert3*)>& body) {
  // After the folder is wiped and recreated, builtin.ini is the only descriptor in it, so the
  // manager can find only this expert.
  fs::remove_all(kDescriptors);
  fs::create_directories(kDescriptors);
  // Path names the library under test and ExpertFactory names the exported factory symbol, the
  // same one factory() looks up.
  std::ofstream(kDescriptors / "builtin.ini")
      << "[qvsyscfg]\nPath = " QV_SYSCFGBUILTIN "\nExpertFactory = createSystemConfigBuiltInExpert\n";
  // Runs in a child process because descriptors are scanned once per process; a later scenario in
  // the same process would still see the earlier scan.
  inChild([&] {
    ExpertManager* m = nullptr;
    ASSERT_EQ(ExpertManager::SingletonManager(&m, ztSysFilterMode_MatchAny, ExpertNames()), S_OK);
    ExpertNames wanted;
    wanted.push_back(WideString(L"qvsyscfg"));
    auto plugins = ExpertManager::GetAllExpertPlugins(wanted);
    ASSERT_EQ(plugins.size(), 1u);
    // Checks that the loaded plugin's path is the library under test, not some other copy.
    EXPECT_EQ(std::wstring(plugins[0]->cache.path.c_str()), wide(QV_SYSCFGBUILTIN)) << "not the built-in stub";
    EXPECT_EQ(std::wstring(plugins[0]->displayName.c_str()), L"QV System Configuration");
    EXPECT_EQ(std::wstring(plugins[0]->version.c_str()), L"20.0");
    IztSysExpert3* e3 = nullptr;
    // The body gets an IztSysExpert3 reference, which is released after the body returns; the
    // manager is released after that.
    ASSERT_EQ(plugins[0]->expert->QueryInterface(IID_IztSysExpert3, reinterpret_cast<void**>(&e3)), S_OK);
    body(e3);
    e3->Release();
    m->Release();
  });
}

using Factory = HRESULT (*)(IztSysExpert**);
Factory factory() {
  // The static keeps the library open for the life of the process; if dlopen fails, lib is null
  // and factory returns null.
  static void* lib = dlopen(QV_SYSCFGBUILTIN, RTLD_NOW | RTLD_LOCAL);
  return lib ? reinterpret_cast<Factory>(dlsym(lib, "createSystemConfigBuiltInExpert")) : nullptr;
}

}  // namespace

TEST(BuiltinExpert, FactoryIdentityAndInterfaces) {
  Factory create = factory();
  ASSERT_NE(create, nullptr);
  // A null out-pointer gets E_POINTER back, and no expert is created.
  EXPECT_EQ(create(nullptr), E_POINTER);
  IztSysExpert* e = nullptr;
  ASSERT_EQ(create(&e), S_OK);
  // A newly created expert starts with one reference, so AddRef returns 2 and Release brings it
  // back to 1.
  EXPECT_EQ(e->AddRef(), 2u);
  EXPECT_EQ(e->Release(), 1u);

  GUID id;
  ASSERT_EQ(e->GetProductID(&id), S_OK);
  EXPECT_EQ(std::wstring(GuidToText(id).c_str()), L"{722D1D51-1C1D-42FE-AEEF-5CF6C711FFA7}");
  CqvBStr name;
  ASSERT_EQ(e->GetProgrammaticName(&name), S_OK);
  EXPECT_EQ(std::wstring(static_cast<wchar_t*>(name)), L"qvsyscfg");
  EXPECT_EQ(e->GetProductVersion(nullptr), E_POINTER);

  // Every listed interface must be answered; each returned pointer is released so the reference
  // count stays balanced.
  const IID* answered[] = {&IID_IUnknown, &IID_IztSysExpertInfo, &IID_IztSysExpert, &IID_IztSysExpert2,
                           &IID_IztSysExpert3, &IID_IztSysExpertPlugPlay, &IID_IztSysExpertImportExport};
  for (const IID* iid : answered) {
    IUnknown* p = nullptr;
    EXPECT_EQ(e->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK);
    if (p) p->Release();
  }
  // p starts non-null, which shows that QueryInterface clears the out-pointer when it returns
  // E_NOINTERFACE.
  IUnknown* p = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(e->QueryInterface(IID_IztSysPropertyBag, reinterpret_cast<void**>(&p)), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);

  // Reaches a second export of the same library; this entry point returns E_NOTIMPL.
  auto* check = reinterpret_cast<HRESULT (*)()>(dlsym(dlopen(QV_SYSCFGBUILTIN, RTLD_NOW), "checkSystemConfigNetworkAdapters"));
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check(), E_NOTIMPL);
  e->Release();
}

// The item's bag agrees with what the system's own tools report.
TEST(BuiltinExpert, SystemItemAgreesWithTheMachine) {
  withLoadedExpert([](IztSysExpert3* e) {
    IztSysEnumStringList* list = nullptr;
    // The expert reports exactly one item, named "system".
    ASSERT_EQ(e->SearchForItemNames(&list), S_OK);
    EXPECT_EQ(drainStrings(list), std::vector<std::wstring>{L"system"});
    list->Release();

    CQVComObject<PropertyBagCollection>* c = nullptr;
    ASSERT_EQ(PropertyBagCollection::Create(nullptr, &c), S_OK);
    ASSERT_EQ(e->SearchForItemsAndProperties(c), S_OK);
    ASSERT_EQ(c->size(), 1u);
    IztSysPropertyBag* bag = c->front();

    // The alias is the node name up to its first '.'; when there is no '.', find returns npos and
    // substr keeps the whole name.
    const std::string host = sh("uname -n");
    EXPECT_EQ(str(bag, ztSysAttrTag_DriverUserAlias0), wide(host.substr(0, host.find('.'))));
    EXPECT_EQ(str(bag, ztSysAttrTag_DriverItemName0), L"system");
    EXPECT_EQ(i32(bag, ztSysAttrTag_NumberOfDrivers), 1);
    EXPECT_EQ(i32(bag, ztSysAttrTag_DriverWeight0), 1000);
    EXPECT_EQ(u32(bag, ztSysAttrTag_ExpertInterfaceVersion), 0x140000u);
    EXPECT_EQ(u32(bag, 0x103a000), 4u);
    EXPECT_EQ(i32(bag, 0x1024000), 1);
    EXPECT_EQ(str(bag, 0x103c000), L"Desktop");
    EXPECT_EQ(str(bag, 0x103d000), L"");

    // Both values come from sourcing /etc/os-release in a shell, so any quotes around them are
    // gone.
    const std::string osName = sh(". /etc/os-release && printf %s \"$NAME\"");
    const std::string osVersion = sh(". /etc/os-release && printf %s \"$VERSION_ID\"");
    // Three string properties are checked: the OS name joined with the uname -m architecture, the
    // version alone, and the name joined with the version.
    EXPECT_EQ(str(bag, 0x104e000), wide(osName + " " + sh("uname -m")));
    EXPECT_EQ(str(bag, 0x104f000), wide(osVersion));
    EXPECT_EQ(str(bag, 0x1050000), wide(osName + " " + osVersion));

    double kb = 0;
    ASSERT_EQ(bag->GetDoubleProperty(qvsyscfgTag_MemoryPhysTotalKB, &kb), S_OK);
    // meminfo's MemTotal leaves out what the kernel reserved at boot; both
    // count the same RAM to within a few percent.
    const double memTotal = std::stod(sh("awk '/^MemTotal:/ {print $2}' /proc/meminfo"));
    // The tolerance is 5% of MemTotal; for example, 8,000,000 KB allows a difference of up to
    // 400,000 KB.
    EXPECT_NEAR(kb, memTotal, memTotal * 0.05);
    // Counts the distinct core and socket pairs in lscpu's parseable output, skipping '#' header
    // lines.
    EXPECT_EQ(i32(bag, 0x1058000), std::stoi(sh("lscpu -p=CORE,SOCKET | grep -v '^#' | sort -u | wc -l")));
    // Takes the first "Model name:" line, with its label and padding removed.
    EXPECT_EQ(str(bag, 0x1083000), wide(sh("lscpu | sed -n 's/^Model name: *//p' | head -1")));

    ztSysAttrTimestampUTC boot{};
    // The timestamp getter is on IztSysPropertyBag2, which is reached through IztSysPropertyBag4.
    ASSERT_EQ(static_cast<IztSysPropertyBag2*>(static_cast<IztSysPropertyBag4*>(bag))->GetTimestampPropertyUTC(0x1051000, &boot), S_OK);
    const long long btime = std::stoll(sh("awk '/^btime/ {print $2}' /proc/stat"));
    // The stored boot time is btime from /proc/stat plus a fixed 2082844800 seconds; for example,
    // btime 1000 expects 2082845800.
    EXPECT_EQ(TimestampSeconds(boot), btime + 2082844800LL);
    c->Release();
  });
}

TEST(BuiltinExpert, ItemOperations) {
  withLoadedExpert([](IztSysExpert3* e) {
    IztSysPropertyBag* bag = nullptr;
    // Item names match without regard to case: "SYSTEM" finds the "system" item.
    EXPECT_EQ(e->GetPropertiesOfItem(L"SYSTEM", &bag), S_OK);
    ASSERT_NE(bag, nullptr);
    bag->Release();
    // The non-null starting value shows that the out-pointer is cleared when the result is
    // ZT_E_NOT_FOUND.
    bag = reinterpret_cast<IztSysPropertyBag*>(1);
    EXPECT_EQ(e->GetPropertiesOfItem(L"nope", &bag), ZT_E_NOT_FOUND);
    EXPECT_EQ(bag, nullptr);

    // A refreshable tag alone gives S_OK. Adding a tag that is not refreshable gives S_FALSE,
    // still with a bag. Only tags that are not refreshable, or no tags at all, give ZT_E_NO_TAG
    // and no bag.
    struct Refresh {
      std::vector<unsigned> tags;
      HRESULT hr;
      bool bag;
    } cases[] = {
        {{0x101f000}, S_OK, true},
        {{0x101f000, 0x1006000}, S_FALSE, true},
        {{0x1006000}, ZT_E_NO_TAG, false},
        {{}, ZT_E_NO_TAG, false},
    };
    for (const Refresh& c : cases) {
      IztSysPropertyBag* out = nullptr;
      // With no tags, the call gets a pointer to a zero instead of null; a null tag array is
      // tested on its own further down.
      const unsigned none = 0;
      EXPECT_EQ(e->PopulateOrRefreshProperties(L"system", static_cast<unsigned>(c.tags.size()),
                                               c.tags.empty() ? &none : c.tags.data(), 0, &out), c.hr);
      EXPECT_EQ(out != nullptr, c.bag);
      if (out) {
        // A returned bag holds the refreshed properties but never the tag that is not refreshable,
        // even when that tag was asked for.
        EXPECT_EQ(str(out, 0x103d000), L"");
        EXPECT_NE(str(out, 0x101f000), L"<none>");
        EXPECT_EQ(out->HasProperty(0x1006000), S_FALSE);
        out->Release();
      }
    }
    IztSysPropertyBag* out = nullptr;
    // A count of 1 with a null tag array is rejected with E_POINTER.
    EXPECT_EQ(e->PopulateOrRefreshProperties(L"system", 1, nullptr, 0, &out), E_POINTER);

    IztSysEnumPropertyTag* delayed = nullptr;
    ASSERT_EQ(e->GetDelayedTags(L"system", &delayed), S_OK);
    // The order and all 13 entries must match kDelayedSystemTags exactly.
    EXPECT_EQ(tags(delayed), (std::vector<unsigned>{0x103d000, 0x1040000, 0xd114000, 0xd11f000, 0xd122000, 0xd123000,
                                                    0xd150000, 0xd151000, 0xd152000, 0xd153000, 0xd154000, 0xd157000,
                                                    0xd158000}));
    delayed->Release();

    IztSysExpertImportExport* ie = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IztSysExpertImportExport, reinterpret_cast<void**>(&ie)), S_OK);
    // The system item has no importable tags: the call returns S_FALSE and sets the non-null
    // sentinel to null.
    IztSysEnumPropertyTag* importable = reinterpret_cast<IztSysEnumPropertyTag*>(1);
    EXPECT_EQ(ie->GetImportableTags(L"system", &importable), S_FALSE);
    EXPECT_EQ(importable, nullptr);
    IztSysPropertyBag4* probe = nullptr;
    ASSERT_EQ(CztDynamicPropertyBag::Create(&probe), S_OK);
    IztSysEnumPropertyTag* validated = reinterpret_cast<IztSysEnumPropertyTag*>(1);
    wchar_t* detail = reinterpret_cast<wchar_t*>(1);
    // Validation is the base's no-op: it returns S_FALSE and sets both outputs to null.
    EXPECT_EQ(e->ValidatePropertyChanges(L"system", probe, &validated, &detail), S_FALSE);
    EXPECT_EQ(validated, nullptr);
    EXPECT_EQ(detail, nullptr);
    wchar_t* best = reinterpret_cast<wchar_t*>(1);
    IztSysEnumStringList* possible = nullptr;
    // modes starts at 7 to show that GetMatchingItems sets it to 0 when no item matches.
    unsigned modes = 7;
    EXPECT_EQ(ie->GetMatchingItems(probe, &best, &possible, &modes), S_OK);
    EXPECT_EQ(best, nullptr);
    EXPECT_EQ(modes, 0u);
    EXPECT_TRUE(drainStrings(possible).empty());
    QvSafeRelease(possible);
    EXPECT_EQ(ie->GetMatchingItems(probe, nullptr, &possible, &modes), E_POINTER);
    int restart = 5;
    // Persisting is a no-op that succeeds; restart starts at 5 to prove it is overwritten with 0.
    EXPECT_EQ(e->PersistPropertyChanges(L"system", probe, &restart), S_OK);
    EXPECT_EQ(restart, 0);
    EXPECT_EQ(ie->PersistPropertyChanges2(L"system", probe, &restart, nullptr), E_NOTIMPL);
    probe->Release();
    ie->Release();

    EXPECT_EQ(e->SetPreferredLocale(1033), E_NOTIMPL);
    EXPECT_EQ(e->RenameAlias(L"system", L"x", 0, nullptr, nullptr), E_NOTIMPL);
    IztSysExpertPlugPlay* pp = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IztSysExpertPlugPlay, reinterpret_cast<void**>(&pp)), S_OK);
    EXPECT_EQ(pp->RegisterNotificationCallback(nullptr), E_NOTIMPL);
    pp->Release();

    // Finalize drops the handlers; the next item operation makes them again.
    EXPECT_EQ(e->Finalize(), S_OK);
    // Searching still works after Finalize, which shows the handlers are recreated on demand.
    IztSysEnumStringList* list = nullptr;
    ASSERT_EQ(e->SearchForItemNames(&list), S_OK);
    EXPECT_EQ(drainStrings(list), std::vector<std::wstring>{L"system"});
    list->Release();
  });
}

// Options come from the expert's own section of /etc/qvsysdiag.ini, else
// from "AllComponents"; the shared log folder is sticky and world-writable.
TEST(BuiltinExpert, TracingFromDiagnosticsFile) {
  // Removing the log folder before each case means the checks see only that run's files, and also
  // that the folder is created again.
  const fs::path logDir = "/Library/Preferences/Corvane/qvsyslog";
  struct Case {
    const char* ini;
    bool calls, failures;
  } cases[] = {
      {"[qvsyscfg]\nSeverity = 18\nTarget = 1\n[AllComponents]\nSeverity = 0\n", true, true},
      {"[AllComponents]\nSeverity = 16\nTarget = 1\n", true, false},
      {"[qvsyscfg]\nTarget = 1\n", false, false},  // severity 1: errors only
  };
  // For each case, the ini text replaces /etc/qvsysdiag.ini before the expert loads, because
  // tracing options are read when the expert loads.
  for (const Case& c : cases) {
    fs::remove_all(logDir);
    std::ofstream("/etc/qvsysdiag.ini") << c.ini;
    // Loading traces Initialize, and asking for an unknown item traces GetPropertiesOfItem and its
    // failure.
    withLoadedExpert([](IztSysExpert3* e) {
      IztSysPropertyBag* bag = nullptr;
      e->GetPropertiesOfItem(L"nope", &bag);
      e->Finalize();  // closes the log file
    });
    struct stat st;
    ASSERT_EQ(stat(logDir.c_str(), &st), 0);
    // The low 12 mode bits must be exactly 01777: the sticky bit plus read, write and execute for
    // everyone.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    std::string log;
    // All files in the folder are joined together, so the checks do not depend on the log file's
    // name.
    for (const auto& f : fs::directory_iterator(logDir)) log += read(f.path());
    EXPECT_EQ(log.find("CztNetConfigExpert::Initialize()") != std::string::npos, c.calls) << c.ini;
    EXPECT_EQ(log.find("CztNetConfigExpert::GetPropertiesOfItem()") != std::string::npos, c.calls) << c.ini;
    EXPECT_EQ(log.find("Failure to get properties of item (-2147220619)") != std::string::npos, c.failures) << c.ini;
  }
  // Deletes the diagnostics file so later tests run without tracing options.
  fs::remove("/etc/qvsysdiag.ini");
}

// ---- the handler and the version-file reader on their own ----

TEST(SystemItem, HostNameGivesAliasAndFullName) {
  struct Case {
    const char* host;
    const wchar_t* alias;
    const wchar_t* full;
  } cases[] = {{"alpha.beta.gamma", L"alpha", L"alpha.beta.gamma"}, {"plainhost", L"plainhost", L"<none>"}};
  // The buffer starts zeroed and the call gets one byte less than its size, so a truncated name is
  // still terminated.
  char saved[256] = {};
  gethostname(saved, sizeof saved - 1);
  for (const Case& c : cases) {
    // Sets the host name for each case; the saved name is put back after the loop.
    ASSERT_EQ(sethostname(c.host, strlen(c.host)), 0);  // the sandbox's own UTS namespace
    IztSysPropertyBag4* bag = nullptr;
    ASSERT_EQ(CztDynamicPropertyBag::Create(&bag), S_OK);
    EXPECT_EQ(SystemItemHandler::PopulateProperties(bag), S_OK);
    EXPECT_EQ(str(bag, 0x101f000), c.alias);
    EXPECT_EQ(str(bag, qvsyscfgTag_FullHostName), c.full);
    EXPECT_EQ(str(bag, 0x103d000), L"");
    bag->Release();
  }
  sethostname(saved, strlen(saved));
}

TEST(SystemItem, RefreshOnlyForRefreshableTags) {
  // A null manager is enough here, because RefreshProperties is called directly on the handler.
  SystemItemHandler h(WideString(L"system"), WideString(), nullptr);
  struct Case {
    unsigned tag;
    bool refreshed;
  } cases[] = {{0x101f000 + 1, true}, {0x103d000, true}, {0x1006000, false}, {0x101e000, false}};
  for (const Case& c : cases) {
    IztSysPropertyBag4* bag = nullptr;
    ASSERT_EQ(CztDynamicPropertyBag::Create(&bag), S_OK);
    EXPECT_EQ(h.RefreshProperties(1, &c.tag, bag), S_OK);
    EXPECT_EQ(bag->HasProperty(0x101f000) == S_OK, c.refreshed) << std::hex << c.tag;
    EXPECT_EQ(bag->HasProperty(0x103d000) == S_OK, c.refreshed);
    bag->Release();
  }
  // A zero count with null tags and a null bag gives E_POINTER.
  EXPECT_EQ(h.RefreshProperties(0, nullptr, nullptr), E_POINTER);
}

// The item manager exists only once asked for with creation; while it
// lives every request shares it. A tag counts by its indexed base.
TEST(ItemManager, SingletonAndTagBases) {
  // Runs in a child so that the singleton starts out absent and does not outlive this test.
  inChild([] {
    EXPECT_EQ(ItemManagerBase::GetSingletonManager(false).get(), nullptr);
    Ref<ItemManagerBase> first = ItemManagerBase::GetSingletonManager(true);
    ASSERT_NE(first.get(), nullptr);
    Ref<ItemManagerBase> second = ItemManagerBase::GetSingletonManager(true);
    EXPECT_EQ(second.get(), first.get());
    EXPECT_EQ(ItemManagerBase::GetSingletonManager(false).get(), first.get());
    // The temporaries from the earlier getter calls are gone by now, so the count covers only
    // first and second.
    EXPECT_EQ(first->RefCount(), 2);
  });
  const TagSet aliases{0x101f000};
  // alias3 is the alias base tag plus index 3.
  const unsigned alias3 = 0x101f000 + 3, expertName = 0x101e000;
  EXPECT_TRUE(ItemHandler::HasPropertyFromSet(1, &alias3, aliases));
  EXPECT_FALSE(ItemHandler::HasPropertyFromSet(1, &expertName, aliases));
  // A zero count finds nothing, even though the tag array holds a tag that would match.
  EXPECT_FALSE(ItemHandler::HasPropertyFromSet(0, &alias3, aliases));
}

TEST(SystemItem, VersionFileReader) {
  const fs::path dir = fs::temp_directory_path() / "sysversion";
  fs::create_directories(dir);
  // The lowercase and empty cases leave out this XML declaration.
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  struct Case {
    const char* name;
    std::string text;
    HRESULT hr;
    const wchar_t* product;
    // The last three cases (entity, truncated, empty) must fail and leave both outputs empty. The
    // lowercase case checks that keys match without regard to case and that UTF-8 "\xC3\xA9"
    // becomes U+00E9.
    const wchar_t* version;
  } cases[] = {
      {"plist", head + "<plist version=\"1.0\">\n<dict>\n\t<key>ProductName</key>\n\t<string>Mac OS X</string>\n"
                       "\t<key>ProductBuildVersion</key>\n\t<string>99Z</string>\n"
                       "\t<key>ProductVersion</key>\n\t<string>10.15.7</string>\n</dict>\n</plist>\n",
       S_OK, L"Mac OS X", L"10.15.7"},
      {"lowercase", "<plist><dict><key>productname</key><string>Sys \xC3\xA9</string><key>productversion</key>"
                    "<string>3</string></dict></plist>",
       S_OK, L"Sys \u00e9", L"3"},
      {"entity", head + "<!DOCTYPE plist [<!ENTITY a \"ha\">]>\n<plist><dict><key>ProductName</key><string>&a;</string>"
                        "</dict></plist>\n",
       E_FAIL, L"", L""},
      {"truncated", head + "<plist><dict><key>ProductName</key><string>X</str", E_FAIL, L"", L""},
      {"empty", "", E_FAIL, L"", L""},
  };
  for (const Case& c : cases) {
    const fs::path p = dir / c.name;
    // Binary mode writes the bytes unchanged, including the UTF-8 sequence.
    std::ofstream(p, std::ios::binary) << c.text;
    WideString product, version;
    EXPECT_EQ(SystemItemHandler::ReadSystemVersionFile(p.c_str(), product, version), c.hr) << c.name;
    EXPECT_EQ(std::wstring(product.c_str()), c.product) << c.name;
    EXPECT_EQ(std::wstring(version.c_str()), c.version) << c.name;

    // Through the one-time read: an entity or malformed file leaves the
    // facts unread, a good one is read once however often items are asked.
    SystemItemHandler::ResetForTesting(p.c_str());
    SystemItemHandler h(WideString(L"system"), WideString(), nullptr);
    // Two requests on the same handler show whether the OS facts are cached after the first one.
    for (int i = 0; i < 2; ++i) {
      IztSysPropertyBag4* bag = nullptr;
      ASSERT_EQ(CztDynamicPropertyBag::Create(&bag), S_OK);
      HRESULT hr;
      // A failure may arrive as a thrown HRESULT rather than a return value; both end up in hr.
      try {
        hr = h.GetItemProperties(bag);
      } catch (HRESULT e) {
        hr = e;
      }
      EXPECT_EQ(hr, c.hr) << c.name;
      if (SUCCEEDED(c.hr)) {
        utsname u;
        uname(&u);
        EXPECT_EQ(str(bag, 0x104e000), std::wstring(c.product) + L" " + wide(u.machine));
        EXPECT_EQ(str(bag, 0x104f000), c.version);
      }
      bag->Release();
    }
    // A good file is read once for both requests, while a failing file is read again on each
    // request, giving a count of 2.
    EXPECT_EQ(SystemItemHandler::OsReadCountForTesting(), SUCCEEDED(c.hr) ? 1 : 2) << c.name;
  }
  // Drops the facts cached from this test's files so that later tests do not see them.
  SystemItemHandler::ResetForTesting(nullptr);
  fs::remove_all(dir);
}

TEST(SystemItem, PopulatePropertiesStopsAtFailingSetter) {
  // A bag whose string setter fails from the item name on keeps what came before.
  struct FailingBag : CztDynamicPropertyBag {
    // Only the item-name tag fails, with E_OUTOFMEMORY; every other tag goes to the real bag.
    HRESULT SetStringProperty(unsigned tag, const wchar_t* v) override {
      return tag == ztSysAttrTag_DriverItemName0 ? E_OUTOFMEMORY : CztDynamicPropertyBag::SetStringProperty(tag, v);
    }
  };
  CQVComObject<FailingBag>* bag = nullptr;
  ASSERT_EQ(CQVComObject<FailingBag>::CreateInstance(&bag), S_OK);
  bag->AddRef();
  SystemItemHandler h(WideString(L"system"), WideString(), nullptr);
  // This calls the base class's PopulateProperties, not the static one of the same name, and the
  // setter's failure comes out as a thrown HRESULT.
  EXPECT_THROW(h.ItemHandler::PopulateProperties(static_cast<IztSysPropertyBag2*>(bag)), HRESULT);
  // The driver count, written before the item name, is kept; the weight, written after it, is
  // never set.
  EXPECT_EQ(i32(bag, ztSysAttrTag_NumberOfDrivers), 1);
  EXPECT_EQ(bag->HasProperty(ztSysAttrTag_DriverWeight0), S_FALSE);
  bag->Release();
}

// ---- the INI cache ----

TEST(IniCache, ReadsCreatesRereadsAndSharesCaseFoldedPaths) {
  const fs::path dir = fs::temp_directory_path() / "inicache";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Each call returns the same manager.
  Ref<IniFileManager> m = IniFileManager::GetSingletonManager();
  EXPECT_EQ(IniFileManager::GetSingletonManager().get(), m.get());
  const NarrowString path((dir / "Opts.ini").c_str());
  NarrowString v("untouched");
  // Reading from a missing file gives S_FALSE and leaves v unchanged.
  EXPECT_EQ(m->GetStringFromIni(path, "s", "k", v), S_FALSE);
  EXPECT_STREQ(v.c_str(), "untouched");

  // The file holds a quoted value with a backslash-t inside; the cache strips the quotes but
  // leaves the escape as written.
  std::ofstream((dir / "Opts.ini").c_str()) << "[s]\nk = \"one\\ttwo\"\n";
  EXPECT_EQ(m->GetStringFromIni(path, "s", "k", v), S_OK);
  EXPECT_STREQ(v.c_str(), "one\\ttwo");  // raw: still escaped, quotes stripped

  // An edit on disk is read on the next call (times differ in whole seconds).
  std::ofstream((dir / "Opts.ini").c_str()) << "[s]\nk = edited\n";
  // File times are compared in whole seconds, so a rewrite within the same second would look
  // unchanged; moving the time 5 seconds ahead forces the reread.
  utimbuf later{time(nullptr) + 5, time(nullptr) + 5};
  utime((dir / "Opts.ini").c_str(), &later);
  // The upper-case spelling reaches the same cached entry because paths are case-folded.
  EXPECT_EQ(m->GetStringFromIni(NarrowString((dir / "OPTS.INI").c_str()), "s", "k", v), S_OK);
  EXPECT_STREQ(v.c_str(), "edited");
  EXPECT_EQ(m->GetIniHandle(path), m->GetIniHandle(NarrowString((dir / "opts.ini").c_str())));
  fs::remove_all(dir);
}

TEST(IniCache, WritePass) {
  const fs::path dir = fs::temp_directory_path() / "iniwrite";
  fs::remove_all(dir);
  fs::create_directories(dir);
  Ref<IniFileManager> m = IniFileManager::GetSingletonManager();
  auto t0 = std::chrono::steady_clock::now();
  // When nothing is marked changed, the pass returns S_FALSE without pausing, well under 900 ms.
  EXPECT_EQ(m->WriteAllChangedIniFiles(), S_FALSE);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));  // no pause without changes

  const NarrowString path((dir / "new.ini").c_str());
  // Puts a value into the handle of a file that does not exist yet, then marks the path changed so
  // the write pass picks it up.
  IniPut(m->GetIniHandle(path), "sec", "key", "value", 0);
  m->MarkChanged(path);
  // The umask is 0077 during the write, yet the file comes out as 0664, so its mode does not
  // follow the umask.
  const mode_t old = umask(0077);
  EXPECT_EQ(m->WriteAllChangedIniFiles(), S_OK);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_NE(read(path.c_str()).find("[sec]\nkey = value\n"), std::string::npos);
  // The first pass cleared the changed mark, so a second pass has nothing to write.
  EXPECT_EQ(m->WriteAllChangedIniFiles(), S_FALSE);  // flag cleared
  fs::remove_all(dir);
}
