// The framework object against the scripted fake expert plug-in: a tool's
// view (libsyscfgcore.so loaded by name), routing, the local provider's
// fan-out and merge, notifications and the operations' argument checks.
// Every scenario runs in a child process: descriptors are scanned once per
// process.
#include <qv/testing/fixtures/syscfg/drain_strings.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "fakeexperts.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/core/SysFramework.h"

namespace fs = std::filesystem;
using namespace fakeexperts;

namespace {

std::wstring Str(IztSysPropertyBag* bag, unsigned tag) {
  CqvBStr s;
  if (FAILED(bag->GetStringProperty(tag, &s)) || !s) return L"<none>";
  return std::wstring(static_cast<wchar_t*>(s));
}

// The library as a tool sees it: loaded by name, entry points looked up.
struct Library {
  // Opened by file name only, so the dynamic loader's search path decides which file loads;
  // RTLD_LOCAL keeps its symbols out of the global scope.
  void* handle = dlopen("libsyscfgcore.so", RTLD_NOW | RTLD_LOCAL);
  // Null when the library did not open or does not export the entry point.
  qvsysInstantiateFramework3Func create =
      handle ? reinterpret_cast<qvsysInstantiateFramework3Func>(dlsym(handle, "qvsysInstantiateFramework3")) : nullptr;
};

// Every test starts with empty folders, one descriptor with sections a and b, and scripts in which
// both fakes report a shared item: x for A and y for B.
class FrameworkTest : public testing::Test {
 protected:
  void SetUp() override {
    freshFolders();
    write(kScripts / "createFakeA.script", "name A\nexpert2\nplugplay\nitem x shared\n");
    write(kScripts / "createFakeB.script", "name B\nplugplay\nitem y shared\n");
    write(kDescriptors / "fakes.ini", section("a", "createFakeA") + section("b", "createFakeB"));
  }
};

using Framework = CQVComObject<SysFramework>;

// Creates and initializes a framework object. Initialize reports failure by throwing an HRESULT,
// which is stored in hr; the object is then released and null is returned. On success hr is S_OK
// and the caller owns one reference.
Framework* make(int local, int remote, ztSysFilterMode mode, const wchar_t* names, HRESULT* hr = nullptr) {
  Framework* f = nullptr;
  EXPECT_EQ(Framework::CreateInstance(&f), S_OK);
  f->AddRef();
  try {
    f->Initialize(local, remote, mode, names);
    if (hr) *hr = S_OK;
  } catch (HRESULT code) {
    if (hr) *hr = code;
    f->Release();
    return nullptr;
  }
  return f;
}

}  // namespace

TEST_F(FrameworkTest, ToolLoadsLibraryByNameAndSearches) {
  inChild([] {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_NE(lib.create, nullptr);
    // A non-null starting value, so the refused calls can be seen clearing the output.
    IztSysFramework* fw = reinterpret_cast<IztSysFramework*>(1);
    // Only the exported entry point is used: modes 0 and 4 are bad modes, remote together with a
    // name list is an invalid argument, and mode 2 succeeds.
    EXPECT_EQ(lib.create(1, 0, static_cast<ztSysFilterMode>(0), nullptr, &fw), ZT_E_BAD_MODE);
    EXPECT_EQ(fw, nullptr);
    EXPECT_EQ(lib.create(1, 0, static_cast<ztSysFilterMode>(4), nullptr, &fw), ZT_E_BAD_MODE);
    EXPECT_EQ(lib.create(1, 1, static_cast<ztSysFilterMode>(1), L"A", &fw), E_INVALIDARG);
    ASSERT_EQ(lib.create(1, 0, static_cast<ztSysFilterMode>(2), nullptr, &fw), S_OK);

    // The two fakes report one item: one bag, the experts in load order.
    IztSysEnumPropertyBag* bags = nullptr;
    // An empty target searches locally; both fakes answer for the shared item, so one bag comes
    // back whose URI joins the expert names and the item names, each with commas.
    ASSERT_EQ(fw->SearchForItemsAndProperties(L"", &bags), S_OK);
    IztSysPropertyBag* bag = nullptr;
    ASSERT_EQ(bags->Next(1, &bag, nullptr), S_OK);
    EXPECT_EQ(Str(bag, ztSysAttrTag_ItemURI), L"//localhost/A,B/x,y");
    IztSysEnumPropertyTag* changed = nullptr;
    void* b2 = nullptr;
    ASSERT_EQ(bag->QueryInterface(IID_IztSysPropertyBag2, &b2), S_OK);
    // A bag straight from a search has no changed tags, so the answer is S_FALSE.
    EXPECT_EQ(static_cast<IztSysPropertyBag2*>(b2)->EnumChangedTags(&changed), S_FALSE);
    static_cast<IztSysPropertyBag2*>(b2)->Release();
    bag->Release();
    EXPECT_EQ(bags->Next(1, &bag, nullptr), S_FALSE);
    bags->Release();

    // Properties of one item: B (last in the URI) first, A merged into it.
    fs::remove(kScripts / "all.journal");
    ASSERT_EQ(fw->GetPropertiesOfItem(L"//localhost/A,B/x,y", &bag), S_OK);
    // B is asked before A, following the URI's expert list from its last entry back to its first.
    EXPECT_EQ(read(kScripts / "all.journal"), "B GetPropertiesOfItem y\nA GetPropertiesOfItem x\n");
    EXPECT_EQ(Str(bag, 0x2000001), L"A of x");  // merged with mode 1: the earlier expert wins conflicts
    EXPECT_EQ(Str(bag, 0x2000041), L"A");
    EXPECT_EQ(Str(bag, 0x2000042), L"B");
    bag->Release();
    // A known expert without the item gives ZT_E_NOT_FOUND; an expert name nobody loaded gives
    // ZT_E_EXPERT_NOT_FOUND.
    EXPECT_EQ(fw->GetPropertiesOfItem(L"//localhost/A/nope", &bag), ZT_E_NOT_FOUND);
    EXPECT_EQ(fw->GetPropertiesOfItem(L"//localhost/Z/x", &bag), ZT_E_EXPERT_NOT_FOUND);

    IztSysEnumStringList* names = nullptr;
    // With one expert in the target, only that expert's item name comes back.
    ASSERT_EQ(fw->SearchForItemNames(L"//localhost/B", &names), S_OK);
    EXPECT_EQ(drainStrings(names), std::vector<std::wstring>{L"//localhost/B/y"});
    names->Release();
    fw->Release();
  });
}

TEST_F(FrameworkTest, CreationRoutingAndInterfaces) {
  inChild([] {
    HRESULT hr;
    // Leading, doubled and trailing commas do not make Initialize fail; the defaults below show
    // that A is the one name taken.
    Framework* f = make(1, 0, ztSysFilterMode_MatchNone, L",A,,", &hr);
    ASSERT_EQ(hr, S_OK);
    // Mode 3 with A: every other loaded expert is the default list.
    std::vector<std::wstring> defaults;
    for (const WideString& n : f->DefaultExperts()) defaults.emplace_back(n.c_str());
    EXPECT_EQ(defaults, (std::vector<std::wstring>{L"B", L"qvsyscfg"}));
    // Twelve interface IDs, each answered with S_OK; the first pointer returned is kept for the
    // comparison below.
    const IID* ids[] = {&IID_IztSysFramework,  &IID_IztSysFramework2, &IID_IztSysFramework3,
                        &IID_IztSysFramework4, &IID_IztSysFramework5, &IID_IztSysFramework6,
                        &IID_IztSysFramework7, &IID_IztSysFramework8, &IID_IztSysFramework9,
                        &IID_IztSysFrameworkInternal, &IID_IztSysDiagnostic, &IID_IztSysDiagnostic2};
    void* first = nullptr;
    for (const IID* id : ids) {
      void* p = nullptr;
      EXPECT_EQ(f->QueryInterface(*id, &p), S_OK);
      if (!first) first = p;
      static_cast<IUnknown*>(p)->Release();
    }
    void* nine = nullptr;
    f->QueryInterface(IID_IztSysFramework9, &nine);
    // IztSysFramework9 gives the same pointer as IztSysFramework.
    EXPECT_EQ(nine, first);
    static_cast<IUnknown*>(nine)->Release();

    // Remote targets have no provider yet; a missing saved file is an
    // unreachable target; a bad target is refused.
    IztSysEnumPropertyBag* bags = nullptr;
    EXPECT_EQ(f->SearchForItemsAndProperties(L"//otherhost", &bags), E_NOTIMPL);
    EXPECT_EQ(f->SearchForItemsAndProperties(L"qvsysfile:/tmp/x.xml//", &bags), (HRESULT)0x80040373u);
    EXPECT_EQ(f->SearchForItemsAndProperties(L"qvsysfile:", &bags), ZT_E_BAD_URI);
    // Mode 5 is out of range for the filtered search.
    EXPECT_EQ(f->SearchForItemsAndPropertiesFiltered(L"", static_cast<ztSysFilterMode>(5), nullptr, &bags), ZT_E_BAD_MODE);
    f->Release();

    // Local part off, remote on: a local search is not implemented, and the user target is an
    // empty string the caller must free.
    Framework* noLocal = make(0, 1, ztSysFilterMode_MatchAny, nullptr);
    EXPECT_EQ(noLocal->SearchForItemsAndProperties(L"", &bags), E_NOTIMPL);
    wchar_t* target = nullptr;
    EXPECT_EQ(noLocal->GetUserTarget(&target), S_OK);
    EXPECT_STREQ(target, L"");
    QvSysFreeString(target);
    noLocal->Release();
  });
}

// Argument checks and stored values of the operations, one row each.
TEST_F(FrameworkTest, OperationChecks) {
  inChild([] {
    Framework* f = make(1, 1, ztSysFilterMode_MatchAny, nullptr);
    ASSERT_NE(f, nullptr);
    IztSysPropertyBag* bag = nullptr;
    ASSERT_EQ(f->CreateFilterBag(&bag), S_OK);
    // identityTag is ztSysAttrTag_DriverExpertName0 + 3, which refresh refuses; tags holds the one
    // tag the rows ask for.
    const unsigned tags[] = {0x2000001}, identityTag[] = {ztSysAttrTag_DriverExpertName0 + 3};
    int restart = 0;
    // Every row's call runs while the array is initialized, in row order, so later rows see the
    // state earlier ones left; the loop below only compares.
    struct Row {
      const char* what;
      HRESULT got, want;
    } rows[] = {
        {"search null", f->SearchForItemsAndProperties(L"", nullptr), E_POINTER},
        {"names null", f->SearchForItemNames(L"", nullptr), E_POINTER},
        {"experts null", f->EnumSystemExperts(L"", nullptr), E_POINTER},
        {"properties null", f->GetPropertiesOfItem(L"//localhost/A/x", nullptr), E_POINTER},
        {"filter bag null", f->CreateFilterBag(nullptr), E_POINTER},
        {"refresh count 0", f->PopulateOrRefreshProperties(bag, 0, tags, 0), E_FAIL},
        {"refresh identity tag", f->PopulateOrRefreshProperties(bag, 1, identityTag, 0), E_FAIL},
        {"refresh without URI", f->PopulateOrRefreshProperties(bag, 1, tags, 0), ZT_E_NO_TAG},
        {"timeout local", f->SetRemoteTimeout(L"", 5), ZT_E_BAD_URI},
        {"timeout with experts", f->SetRemoteTimeout(L"//h/A", 5), ZT_E_BAD_URI},
        {"serialize type 2", f->SerializePropertyBag(bag, 2, nullptr), E_POINTER},
        {"persist no changes", f->PersistPropertyChanges(bag, 0, nullptr, nullptr), E_POINTER},
        {"register twice-free", f->RegisterNotificationCallback(L"", nullptr, nullptr), S_OK},
        {"import options", f->ImportConfiguration(L"", reinterpret_cast<IztSysEnumPropertyBag*>(bag), nullptr, 0, 2,
                                                  nullptr, 0, &restart, nullptr),
         E_INVALIDARG},
        {"end caching unknown", f->EndCachingPropertyBagUriData(bag), S_FALSE},
        {"alias with slash", f->CacheTargetURIMapping(L"a/b", L"//h"), E_INVALIDARG},
        {"login with expert", f->Login(L"//localhost/A", L"u", L"p"), ZT_E_BAD_URI},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    wchar_t* text = nullptr;
    // Given an output pointer, type 2 is a bad mode; the row above got E_POINTER only because the
    // output was null.
    EXPECT_EQ(f->SerializePropertyBag(bag, 2, &text), ZT_E_BAD_MODE);
    IztSysPropertyBag* parsed = nullptr;
    // Well-formed XML that is not a results document gives E_FAIL.
    EXPECT_EQ(f->DeserializePropertyBagFromXml(L"<x/>", &parsed), E_FAIL);
    // Text that has no UTF-8 form: the conversion's exception stops at the
    // interface as a code.
    const wchar_t bad[] = {L'<', static_cast<wchar_t>(0x110000), L'>', 0};
    EXPECT_TRUE(FAILED(f->DeserializePropertyBagFromXml(bad, &parsed)));
    EXPECT_EQ(parsed, nullptr);
    // The stored timeout is not the argument as given: 5 reads back as 11, and 4294967295 reads
    // back as 4294966296, which is 999 less.
    EXPECT_EQ(f->SetRemoteTimeout(L"//remotehost", 5), S_OK);
    EXPECT_EQ(f->RemoteTimeout(), 11u);
    EXPECT_EQ(f->SetRemoteTimeout(L"//remotehost", 4294967295u), S_OK);
    EXPECT_EQ(f->RemoteTimeout(), 4294966296u);

    bag->SetStringProperty(ztSysAttrTag_ItemURI, L"//localhost/A/x");
    // Caching starts once per bag: a second Begin gives S_FALSE, and End after Begin gives S_OK,
    // whereas End on an unknown bag gave S_FALSE in the table.
    EXPECT_EQ(f->BeginCachingPropertyBagUriData(bag), S_OK);
    EXPECT_EQ(f->BeginCachingPropertyBagUriData(bag), S_FALSE);
    EXPECT_EQ(f->EndCachingPropertyBagUriData(bag), S_OK);
    bag->SetStringProperty(ztSysAttrTag_ItemURI, L"//remotehost/A/x");
    // A bag whose URI names a remote host is not cached: E_INVALIDARG.
    EXPECT_EQ(f->BeginCachingPropertyBagUriData(bag), E_INVALIDARG);
    bag->Release();
    f->Release();
  });
}

namespace {

// A client's handler: records the events it hears.
struct Handler : IztSysNotificationHandler {
  std::vector<std::string>* log;
  std::string name;
  std::function<void()> inside;
  Handler(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  // Answers every interface with itself.
  HRESULT QueryInterface(const IID&, void** out) override {
    *out = this;
    return S_OK;
  }
  // Fixed counts that never delete anything; the handler lives on the test's stack.
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  // Logs one line per event: the handler's name, the event kind, then each URI drained from the
  // list; then it runs the optional inside action.
  HRESULT NotifySystemEvent(void*, ztSysNotifyEventType kind, IztSysEnumStringList* uris) override {
    std::string line = name + " " + std::to_string(kind);
    // Narrows each wide character one by one; the URIs in these tests are ASCII.
    for (const std::wstring& u : drainStrings(uris)) line += " " + std::string(u.begin(), u.end());
    log->push_back(line);
    if (inside) inside();
    return S_OK;
  }
};

}  // namespace

TEST_F(FrameworkTest, EventsReachClientsInRegistrationOrderWithoutLocks) {
  inChild([] {
    Library lib;
    ASSERT_NE(lib.create, nullptr) << dlerror();
    // RTLD_NOLOAD returns a handle only if the fake is already loaded, which before any framework
    // exists it may not be, so the lookup is repeated after creation.
    void* fake = dlopen(QV_FAKEEXPERT, RTLD_NOW | RTLD_NOLOAD);
    IztSysFramework *one = nullptr, *two = nullptr, *three = nullptr;
    ASSERT_EQ(lib.create(1, 0, static_cast<ztSysFilterMode>(2), nullptr, &one), S_OK);
    ASSERT_EQ(lib.create(1, 0, static_cast<ztSysFilterMode>(2), nullptr, &two), S_OK);
    ASSERT_EQ(lib.create(1, 0, static_cast<ztSysFilterMode>(2), nullptr, &three), S_OK);
    fake = fake ? fake : dlopen(QV_FAKEEXPERT, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(fake, nullptr);
    auto raise = reinterpret_cast<HRESULT (*)(const char*, int, const char*)>(dlsym(fake, "fakeExpertRaiseEvent"));
    ASSERT_NE(raise, nullptr);

    std::vector<std::string> log;
    Handler h1(&log, "one"), h2(&log, "two"), h3(&log, "three");
    // The first handler unregisters the third framework object from another
    // thread: that only finishes when no framework lock is held.
    h1.inside = [&] {
      // The unregistration runs on another thread while this event is being delivered; if it is
      // not ready within 30 seconds, the expectation fails.
      auto done = std::async(std::launch::async, [&] { return three->RegisterNotificationCallback(L"", nullptr, nullptr); });
      EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(done.get(), S_OK);
      // Cleared so that later events do not run the action again.
      h1.inside = nullptr;
    };
    ASSERT_EQ(one->RegisterNotificationCallback(L"", &h1, nullptr), S_OK);
    // Registering the same handler on the same object a second time is refused.
    EXPECT_EQ(one->RegisterNotificationCallback(L"", &h1, nullptr), (HRESULT)0x80040379u);
    // Two listens only to expert B's items, so it does not hear A's event.
    ASSERT_EQ(two->RegisterNotificationCallback(L"//localhost/B", &h2, nullptr), S_OK);
    ASSERT_EQ(three->RegisterNotificationCallback(L"", &h3, nullptr), S_OK);

    // The third argument is a comma list of items, which reaches the handlers as URIs under A's
    // name.
    EXPECT_EQ(raise("createFakeA", 1, "x,z"), S_OK);
    EXPECT_EQ(raise("createFakeB", 3, "y"), S_OK);
    // The third client was unregistered inside the first event: it still
    // hears that event (dispatch works on a copy), and no later one.
    EXPECT_EQ(log, (std::vector<std::string>{"one 1 //localhost/A/x //localhost/A/z",
                                             "three 1 //localhost/A/x //localhost/A/z", "one 3 //localhost/B/y",
                                             "two 3 //localhost/B/y"}));
    // An empty item list is refused as a bad URI.
    EXPECT_EQ(raise("createFakeA", 1, ""), ZT_E_BAD_URI);

    // The last client leaves: the experts drop the manager's handler.
    ASSERT_EQ(one->RegisterNotificationCallback(L"", nullptr, nullptr), S_OK);
    two->Release();
    // After the last registration is gone and two is released, B's journal shows a null handler
    // registration.
    EXPECT_NE(read(kScripts / "createFakeB.journal").find("RegisterNotificationCallback null"), std::string::npos);
    one->Release();
    three->Release();
  });
}

TEST_F(FrameworkTest, ExpertCallsAreTracedWithMask0x10) {
  inChild([] {
    const fs::path logs = "/var/tmp/qvsyslogtest";
    fs::create_directories(logs);
    // The trace log goes to the folder given with a trailing slash, with mask 0x11.
    ASSERT_EQ(ExpertManager::InitDiagnosticsByValue((logs.wstring() + L"/").c_str(), 0, 0x11, 1), S_OK);
    // B throws during the search while A still answers, so the search as a whole is S_OK.
    write(kScripts / "createFakeB.script", "name B\nthrow SearchForItemsAndProperties\n");
    Framework* f = make(1, 0, ztSysFilterMode_MatchAny, nullptr);
    ASSERT_NE(f, nullptr);
    IztSysEnumPropertyBag* bags = nullptr;
    EXPECT_EQ(f->SearchForItemsAndProperties(L"", &bags), S_OK);  // A answers, B throws
    bags->Release();
    f->Release();
    const std::string log = read(ztTracer::LogFileName());
    const std::string sig = "SysFrameworkLocal::SearchForItemsAndProperties(PluginData *, IztSysPropertyBagCollection *)";
    EXPECT_NE(log.find("> "), std::string::npos) << log;
    EXPECT_NE(log.find("< "), std::string::npos) << log;
    EXPECT_NE(log.find(sig), std::string::npos) << log;
    EXPECT_NE(log.find("Caught unexpected exception!"), std::string::npos) << log;
    // The exit record carries the code the caught exception became, printed as a signed decimal.
    EXPECT_NE(log.find("hr=-2147418113"), std::string::npos) << log;
  });
}

// The export's and import's expert calls are traced like every other one:
// entry and exit records with their arguments, each followed by the thread
// and time line; an expert that throws is caught and traced.
TEST_F(FrameworkTest, ExportAndImportExpertCallsAreTraced) {
  inChild([] {
    const fs::path logs = "/var/tmp/qvsyslogtest";
    fs::create_directories(logs);
    ASSERT_EQ(ExpertManager::InitDiagnosticsByValue((logs.wstring() + L"/").c_str(), 0, 0x11, 1), S_OK);
    // A throws from GetDelayedTags and reports importable tags; B throws from GetMatchingItems.
    // Export and then import drive those calls.
    write(kScripts / "createFakeA.script",
          "name A\nexpert3\nimportexport\nitem x shared\nthrow GetDelayedTags\n"
          "tags GetImportableTags 1006000\n");
    write(kScripts / "createFakeB.script", "name B\nexpert3\nimportexport\nitem y shared\nthrow GetMatchingItems\n");
    Framework* f = make(1, 0, ztSysFilterMode_MatchAny, nullptr);
    ASSERT_NE(f, nullptr);
    IztSysEnumPropertyBag* exported = nullptr;
    ASSERT_EQ(f->ExportConfiguration(L"", &exported), S_OK);
    int restart = 0;
    IztSysEnumImportResult* results = nullptr;
    // The result is not checked; only the traces it leaves are.
    f->ImportConfiguration(L"", exported, nullptr, 0, 0, nullptr, 1, &restart, &results);  // traces are the point
    if (results) results->Release();
    exported->Release();
    f->Release();

    const std::string log = read(ztTracer::LogFileName());
    // The signatures as regular-expression text.
    const auto quote = [](const std::string& text) {
      return std::regex_replace(text, std::regex(R"([()*.\[\]^$+?{}|\\])"), R"(\$&)");
    };
    const std::string delayed = quote(
        "Func: HRESULT SysFrameworkLocal::GetDelayedTags(PluginData *, IztSysExpert3 *, LPCWSTR, "
        "IztSysEnumPropertyTag **) Args: ");
    const std::string importable = quote(
        "Func: HRESULT SysFrameworkLocal::GetImportableTags(PluginData *, IztSysExpertImportExport *, LPCWSTR, "
        "IztSysEnumPropertyTag **) Args: ");
    const std::string matching = quote(
        "Func: HRESULT SysFrameworkLocal::GetMatchingItems(PluginData *, IztSysExpertImportExport *, "
        "IztSysPropertyBag2 *, BSTR *, IztSysEnumStringList **, ULONG *) Args: ");
    // Every trace record ends with a line giving the thread id in hex and a time.
    const std::string thread = "\n  Thread = 0x[0-9a-fA-F]+, Time = [^\n]+\n";
    // Seven patterns: A's GetDelayedTags entry with its caught exception, one exit with the
    // exception's code and another with 0, GetImportableTags' entry and exit, and B's
    // GetMatchingItems entry with its caught exception and its exit with 0 and no create-new
    // modes.
    for (const std::string& pattern : {
             "> " + delayed + "plugin=A itemName=0x[0-9a-f]+ " + thread + "  Caught unexpected exception!\n",
             "< " + delayed + "hr=-2147418113 delayedTags=[^ ]+ " + thread,
             "< " + delayed + "hr=0 delayedTags=[^ ]+ " + thread,
             "> " + importable + "plugin=A itemName=0x[0-9a-f]+ " + thread,
             "< " + importable + "hr=0 importableTags=[^ ]+ " + thread,
             "> " + matching + "plugin=B bagToMatch=0x[0-9a-f]+ " + thread + "  Caught unexpected exception!\n",
             "< " + matching +
                 "hr=0 \\*bestMatchItem=0x[0-9a-f]+ \\*possibleMatchItems=[^ ]+ "
                 "\\*supportedCreateNewModes=0 " +
                 thread,
         })
      EXPECT_TRUE(std::regex_search(log, std::regex(pattern))) << pattern << "\n" << log;
  });
}

namespace {

// Reads and then deletes the shared journal, so each call returns only the entries written since
// the previous one.
std::string journalAll() {
  std::string j = read(kScripts / "all.journal");
  fs::remove(kScripts / "all.journal");
  return j;
}

// A bag of the item //localhost/A,B/x,y with the given changed tags.
IztSysPropertyBag4* changedBag(std::initializer_list<unsigned> changed) {
  IztSysPropertyBag4* bag = nullptr;
  CztDynamicPropertyBag::Create(&bag);
  bag->SetStringProperty(ztSysAttrTag_ItemURI, L"//localhost/A,B/x,y");
  bag->ClearChangedTags();
  for (unsigned t : changed) bag->SetStringProperty(t, L"new");
  return bag;
}

}  // namespace

// Persist, rename, delete and create: which experts are asked, in which
// order, with which modes, and what the caller gets back.
TEST_F(FrameworkTest, ChangesAskExpertsInOrder) {
  // Scripts for the change operations: A validates tag 0x2000001 and has a second persist slot, B
  // fails validation and reports a conflict, and both fail ValidateCreateNewProperties with
  // different codes and texts.
  write(kScripts / "createFakeA.script",
        "name A\nexpert2\nimportexport\ncreatedelete\nitem x shared\ntags ValidatePropertyChanges 2000001\n"
        "flag PersistPropertyChanges2\nfail ValidateCreateNewProperties 80004001\n"
        "detail ValidateCreateNewProperties A declines\n");
  write(kScripts / "createFakeB.script",
        "name B\nexpert2\ncreatedelete\nitem y shared\nfail ValidatePropertyChanges 80004001\nconflict z\n"
        "flag DeleteItem\nfail ValidateCreateNewProperties 80004005\ndetail ValidateCreateNewProperties B refuses\n");
  inChild([] {
    Framework* f = make(1, 0, ztSysFilterMode_MatchAny, nullptr);
    ASSERT_NE(f, nullptr);
    journalAll();

    // Only A validates: B is skipped, A persists through its second slot.
    IztSysPropertyBag4* bag = changedBag({0x2000001});
    int restart = 0;
    EXPECT_EQ(f->PersistPropertyChanges(bag, 0, &restart, nullptr), S_OK);
    EXPECT_EQ(restart, 1);
    // Both experts are asked to validate, A first; only A, whose validation succeeded, persists,
    // and the bag's changed tags are cleared afterwards.
    EXPECT_EQ(journalAll(), "A ValidatePropertyChanges x\nB ValidatePropertyChanges y\nA PersistPropertyChanges2 x\n");
    IztSysEnumPropertyTag* changed = nullptr;
    EXPECT_EQ(bag->EnumChangedTags(&changed), S_FALSE);
    bag->Release();
    bag = changedBag({0x2000001, 0x2000002});  // one changed tag nobody validated
    EXPECT_EQ(f->PersistPropertyChanges(bag, 0, &restart, nullptr), (HRESULT)0x8004038Du);
    EXPECT_EQ(journalAll(), "A ValidatePropertyChanges x\nB ValidatePropertyChanges y\n");
    bag->Release();

    // Rename: later experts get the mode with bits 0 and 1 set; B's
    // conflict comes after A succeeded and is not recorded.
    int conflict = 9;
    wchar_t *conflictUri = nullptr, *newUri = nullptr;
    // A gets mode 4 as given; B gets 7, which is 4 | 1 | 2.
    EXPECT_EQ(f->RenameAlias(L"//localhost/A,B/x,y", L"w", 4, &conflict, &conflictUri, &newUri), S_OK);
    EXPECT_EQ(journalAll(),
              "A RenameAlias x w 4\nA GetPropertiesOfItem x\nB RenameAlias y w 7\nB GetPropertiesOfItem y\n");
    EXPECT_EQ(conflict, 0);
    QvSysFreeString(conflictUri);
    QvSysFreeString(newUri);
    // Mode 8 is refused as a bad mode.
    EXPECT_EQ(f->RenameAlias(L"//localhost/A/x", L"w", 8, &conflict, &conflictUri, &newUri), ZT_E_BAD_MODE);

    // Delete: the answering expert gets mode 0, the others 2.
    int dependents = 0;
    EXPECT_EQ(f->DeleteItem(L"//localhost/A,B/x,y", 0, &dependents, nullptr), S_OK);
    EXPECT_EQ(journalAll(), "A DeleteItem x 0\nB DeleteItem y 2\n");
    EXPECT_EQ(dependents, 1);
    // Mode -1 reaches only A; B is not asked at all.
    EXPECT_EQ(f->DeleteItem(L"//localhost/A,B/x,y", -1, &dependents, nullptr), S_OK);
    EXPECT_EQ(journalAll(), "A DeleteItem x -1\n");

    // Create: A declines with a text, B fails with another: B's code and text.
    IztSysPropertyBag4* input = changedBag({0x2000001});
    wchar_t* detail = nullptr;
    IztSysPropertyBag* made = nullptr;
    EXPECT_EQ(f->CreateNewItem(L"", input, 0, &detail, &made), E_FAIL);
    EXPECT_STREQ(detail, L"B refuses");
    QvSysFreeString(detail);
    // With no changed tags the call is refused before any expert is asked, with a fixed
    // explanatory text.
    input->ClearChangedTags();
    EXPECT_EQ(f->CreateNewItem(L"", input, 0, &detail, &made), (HRESULT)0x8004037Cu);
    EXPECT_STREQ(detail, L"CreateNewItem requires at least one 'changed' property to be set.");
    QvSysFreeString(detail);
    input->Release();

    // A vendor or model in the bag must be among the changed tags (either
    // of its name and number will do); nothing reaches an expert otherwise.
    const std::wstring vendor =
        L"When calling CreateNewItem with a bag that includes a vendor, it must be marked as a 'changed' tag.";
    const std::wstring model =
        L"When calling CreateNewItem with a bag that includes a model, it must be marked as a 'changed' tag.";
    // In each row, set lists the tags present and changed lists those marked changed after
    // ClearChangedTags; for example, the first row has 0x1004000 and 0x1006000 but marks only
    // 0x1006000, and gets the vendor message.
    const struct {
      std::vector<unsigned> set, changed;
      const std::wstring* message;  // null: the experts are asked
    } identity[] = {
        {{0x1004000, 0x1006000}, {0x1006000}, &vendor},
        {{0x1003000}, {0x2000001}, &vendor},
        {{0x1004000, 0x1003000, 0x1005000}, {0x1003000}, &model},
        {{0x1006000}, {0x2000001}, &model},
        {{0x1004000, 0x1003000, 0x1006000, 0x1005000}, {0x1004000, 0x1005000}, nullptr},
    };
    for (const auto& c : identity) {
      // A bag whose only property is the URI, not marked changed.
      IztSysPropertyBag4* bag = changedBag({});
      for (unsigned tag : c.set) bag->SetStringProperty(tag, L"v");
      // Clearing after the present tags are set leaves only the row's changed list marked.
      bag->ClearChangedTags();
      for (unsigned tag : c.changed) bag->SetStringProperty(tag, L"v");
      journalAll();
      detail = nullptr;
      const HRESULT hr = f->CreateNewItem(L"", bag, 0, &detail, &made);
      if (c.message) {
        EXPECT_EQ(hr, (HRESULT)0x8004038Du);
        EXPECT_EQ(std::wstring(detail ? detail : L""), *c.message);
        EXPECT_EQ(journalAll().find("CreateNewItem"), std::string::npos);
      } else {
        // The last row passes the identity check; whatever the experts answer, it is not the
        // identity error.
        EXPECT_NE(hr, (HRESULT)0x8004038Du);
      }
      QvSysFreeString(detail);
      bag->Release();
    }
    f->Release();
  });
}

TEST_F(FrameworkTest, DiagnosticsAndFirmware) {
  write(kScripts / "createFakeA.script",
        "name A\ndiagnostic\nfirmware2\nitem x\nstatus 2 40\ndetail CheckFirmwareStatus first\n"
        "fail DiagnosticSelfTest 80040375\nfail BeginFirmwareChange2 80004001\nfail BeginFirmwareChange 80004001\n");
  write(kScripts / "createFakeB.script",
        "name B\ndiagnostic2\nfirmware\nitem y\nstatus 1 90\ndetail CheckFirmwareStatus second\n"
        "fail DiagnosticSelfTest 80004005\nflag PerformDeviceReset2\n");
  inChild([] {
    Framework* f = make(1, 0, ztSysFilterMode_MatchAny, nullptr);
    ASSERT_NE(f, nullptr);
    const wchar_t* item = L"//localhost/A,B/x,y";
    journalAll();
    EXPECT_EQ(f->DiagnosticSelfTest(item, 1, nullptr), E_FAIL);  // A declines, B fails
    // Mode 3 is out of range for the self-test.
    EXPECT_EQ(f->DiagnosticSelfTest(item, 3, nullptr), ZT_E_BAD_MODE);
    int dependents = 0;
    EXPECT_EQ(f->PerformDeviceReset2(item, 1, &dependents, nullptr), S_OK);
    EXPECT_EQ(dependents, 1);
    journalAll();

    ztSysFirmwareUpdateStatus state = 0;
    int percent = 0;
    wchar_t* detail = nullptr;
    // State and percent come from A, the first to answer; the detail texts of both experts are
    // joined with a blank line between them.
    EXPECT_EQ(f->CheckFirmwareStatus(item, &state, &percent, &detail), S_OK);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(percent, 40);
    EXPECT_STREQ(detail, L"first\n\nsecond");
    QvSysFreeString(detail);
    // A null state pointer gives E_POINTER.
    EXPECT_EQ(f->CheckFirmwareStatus(item, nullptr, &percent, &detail), E_POINTER);
    journalAll();

    // A declines both forms; B has only the first and accepts.
    wchar_t *accepting = nullptr, *token = nullptr;
    // A is asked the second form and then the first and declines both; B, which has only the first
    // form, accepts, and its item's URI comes back.
    EXPECT_EQ(f->BeginFirmwareChange2(item, 0, 0, nullptr, 100, nullptr, &accepting, &token), S_OK);
    EXPECT_STREQ(accepting, L"//localhost/B/y");
    EXPECT_EQ(journalAll(), "A BeginFirmwareChange2 x 0 100\nA BeginFirmwareChange x 100\nB BeginFirmwareChange y 100\n");
    QvSysFreeString(accepting);
    QvSysFreeString(token);
    // The same call with 1 as the third argument is an invalid argument.
    EXPECT_EQ(f->BeginFirmwareChange2(item, 0, 1, nullptr, 100, nullptr, &accepting, &token), E_INVALIDARG);
    f->Release();
  });
}

TEST_F(FrameworkTest, SearchAnswersAndLocale) {
  write(kScripts / "createFakeA.script", "name A\nexpert2\nfail SearchForItemsAndProperties 80004005\n");
  write(kScripts / "createFakeB.script", "name B\nfail SearchForItemsAndProperties 80004005\n");
  inChild([] {
    Framework* f = make(1, 0, ztSysFilterMode_MatchAny, nullptr);
    ASSERT_NE(f, nullptr);
    IztSysEnumPropertyBag* bags = nullptr;
    // Both experts fail: E_FAIL, and the output stays null.
    EXPECT_EQ(f->SearchForItemsAndProperties(L"//localhost/A,B", &bags), E_FAIL);
    EXPECT_EQ(bags, nullptr);
    EXPECT_EQ(f->SearchForItemsAndProperties(L"//localhost/qvsyscfg", &bags), S_FALSE);  // answered, nothing found
    IztSysEnumStringList* names = nullptr;
    EXPECT_EQ(f->SearchForItemNames(L"//localhost/A,B", &names), S_OK);  // a positive answer is not passed on
    EXPECT_EQ(drainStrings(names), std::vector<std::wstring>{});
    names->Release();
    journalAll();
    // Locale 0 reaches only A, whose script has expert2, as 1033.
    EXPECT_EQ(f->SetPreferredLocale(0), S_OK);
    EXPECT_EQ(journalAll(), "A SetPreferredLocale 1033\n");
    f->Release();
  });
}

// Refresh asks the experts from the last to the first, merges their bags
// into the caller's, and keeps the first success's code.
TEST_F(FrameworkTest, RefreshMergesIntoCallersBag) {
  write(kScripts / "createFakeA.script", "name A\nitem x shared\n");
  write(kScripts / "createFakeB.script", "name B\nitem y shared\nfail PopulateOrRefreshProperties 80040371\n");
  inChild([] {
    Framework* f = make(1, 0, ztSysFilterMode_MatchAny, nullptr);
    ASSERT_NE(f, nullptr);
    IztSysPropertyBag4* bag = changedBag({});
    const unsigned tags[] = {0x2000001};
    journalAll();
    // B fails and A succeeds, so the result is S_OK and A's value lands in the caller's bag.
    EXPECT_EQ(f->PopulateOrRefreshProperties(bag, 1, tags, 1), S_OK);
    // No callback registered: the asynchronous flag is not passed on.
    EXPECT_EQ(journalAll(), "B PopulateOrRefreshProperties y 1 0\nA PopulateOrRefreshProperties x 1 0\n");
    EXPECT_EQ(Str(bag, 0x2000001), L"A of x");
    // While caching is on, the parsed URI is reused: after the URI changes to B's item alone, both
    // experts are still asked.
    ASSERT_EQ(f->BeginCachingPropertyBagUriData(bag), S_OK);
    bag->SetStringProperty(ztSysAttrTag_ItemURI, L"//localhost/B/y");  // the cached parse is used
    EXPECT_EQ(f->PopulateOrRefreshProperties(bag, 1, tags, 0), S_OK);
    EXPECT_EQ(journalAll(), "B PopulateOrRefreshProperties y 1 0\nA PopulateOrRefreshProperties x 1 0\n");
    EXPECT_EQ(f->EndCachingPropertyBagUriData(bag), S_OK);
    // After EndCaching, the new URI names only B, whose failure code is the result.
    EXPECT_EQ(f->PopulateOrRefreshProperties(bag, 1, tags, 0), ZT_E_NO_TAG);  // B alone: its failure
    bag->Release();

    // No expert offers notifications: the registration fails and leaves none.
    std::vector<std::string> log;
    Handler h(&log, "h");
    EXPECT_EQ(f->RegisterNotificationCallback(L"", &h, nullptr), E_NOTIMPL);
    // Unregistering afterwards is S_OK even though no registration was left.
    EXPECT_EQ(f->RegisterNotificationCallback(L"", nullptr, nullptr), S_OK);
    f->Release();
  });
}

// A bag comes only from a whole, well-formed document: cut anywhere, with a
// character that has no valid UTF-8 form, naming an expert the document does
// not describe, or with bags nested 100,000 deep, it is an error and no bag.
TEST_F(FrameworkTest, DeserializeRefusesPartialDocuments) {
  inChild([] {
    Framework* f = make(1, 0, ztSysFilterMode_MatchAny, nullptr);
    ASSERT_NE(f, nullptr);
    IztSysPropertyBag* source = nullptr;
    ASSERT_EQ(f->CreateFilterBag(&source), S_OK);
    source->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
    source->SetStringProperty(ztSysAttrTag_DriverExpertName0, L"A");
    source->SetStringProperty(ztSysAttrTag_DriverItemName0, L"x");
    source->SetStringProperty(0x1006000, L"Model 7");
    source->SetIntegerProperty(0x1024000, 1);
    wchar_t* text = nullptr;
    // Type 1 serializes to text; the whole text is the reference document that the cuts below
    // shorten.
    ASSERT_EQ(f->SerializePropertyBag(source, 1, &text), S_OK);
    const std::wstring whole(text);
    QvSysFreeString(text);
    source->Release();
    const auto parse = [&](const std::wstring& doc) {
      // A non-null starting value, so a refused parse can be seen writing null.
      IztSysPropertyBag* bag = reinterpret_cast<IztSysPropertyBag*>(1);
      const HRESULT hr = f->DeserializePropertyBagFromXml(doc.c_str(), &bag);
      // Success and a bag must come together, and failure and null together.
      if (SUCCEEDED(hr) != (bag != nullptr)) ADD_FAILURE() << "result and bag disagree";
      const std::wstring model = bag ? Str(bag, 0x1006000) : L"";
      if (bag) bag->Release();
      return std::make_pair(hr, model);
    };
    EXPECT_EQ(parse(whole), std::make_pair(S_OK, std::wstring(L"Model 7")));

    // Trailing spaces and newlines are left out, since dropping them still leaves a whole
    // document; every shorter prefix must fail.
    const std::size_t end = whole.find_last_not_of(L" \n") + 1;
    for (std::size_t cut = 1; cut < end; ++cut) EXPECT_EQ(parse(whole.substr(0, cut)).first, E_FAIL) << cut;
    std::wstring surrogate = whole;
    // A lone 0xD800 is an unpaired surrogate with no UTF-8 form; it is inserted right after
    // "Model" in the model text.
    surrogate.insert(whole.find(L"Model 7") + 5, 1, static_cast<wchar_t>(0xD800));
    EXPECT_TRUE(FAILED(parse(surrogate).first));

    // A results document that describes expert A; the serialized bag names A, so wrapping it in
    // this document parses.
    const std::wstring expertA =
        L"<ExpertInfo productID=\"{00000000-0000-0000-0000-000000000001}\" "
        L"productDisplayName=\"A\" productVersion=\"1\" programmaticName=\"A\"/>";
    const auto document = [&](const std::wstring& experts, const std::wstring& bag) {
      return L"<SysCfgCore_Results hr=\"0\" version=\"00010001\">" + experts + bag + L"</SysCfgCore_Results>";
    };
    EXPECT_EQ(parse(document(expertA, whole)).first, S_OK);
    std::wstring namesB = whole;
    // Changes the expert name A in the bag's text to B, which the document with expertA does not
    // describe.
    namesB.replace(whole.find(L">A<") + 1, 1, L"B");
    EXPECT_EQ(parse(document(expertA, namesB)).first, E_FAIL);
    EXPECT_EQ(parse(document(L"", namesB)).first, S_OK);  // describes no expert: nothing to name wrongly

    std::wstring nested;
    // 100,000 nested bags are refused with E_FAIL and no bag.
    for (int i = 0; i < 100000; ++i) nested += L"<PropertyBag>";
    for (int i = 0; i < 100000; ++i) nested += L"</PropertyBag>";
    EXPECT_EQ(parse(nested).first, E_FAIL);
    f->Release();
  });
}
