// Remote calls through the framework API against the fake remote system
// (web services in python, the configuration RPC server in process): port
// lookup, the remote provider's adaptations, the transport choice and its
// switch to RPC, re-login, the restart window, aborts and hostile answers.
#include "RemoteSysApiCall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "RemoteManager.h"
#include "SysFrameworkRemote.h"
#include "qv/foundation/osdep/Time.h"
#include <qv/testing/fakes/remote-system/FakeRemote.h>
#include "qv/syscfg/Collection.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/core/SysFramework.h"
#include <qv/testing/fakes/syscfg-rpc/SyscfgRpcFake.h>

namespace {

using qv::remotesys::FakeRemote;
using qv::remotesys::FakeRemoteOptions;
using Framework = CQVComObject<SysFramework>;

// Ports inside the test's own network namespace; nothing listens on kClosed.
constexpr std::uint16_t kWeb = 18090;
// Every test that needs a connection to be refused uses this port: http and https targets with no
// fallback, and the restart window, which must run out with nothing answering.
constexpr std::uint16_t kClosed = 18099;

// Sets only the port and leaves the other options at their defaults. Tests that need fixtures, a
// certificate or a key fill those in on the copy this returns.
FakeRemoteOptions at(std::uint16_t port) {
  FakeRemoteOptions o;
  o.port = port;
  return o;
}

std::wstring target(const wchar_t* scheme, std::uint16_t port) {
  return scheme + std::wstring(L"127.0.0.1:") + std::to_wstring(port);
}

std::wstring str(IztSysPropertyBag* bag, unsigned tag) {
  CqvBStr s;
  if (FAILED(bag->GetStringProperty(tag, &s)) || !s) return L"<none>";
  return static_cast<wchar_t*>(s);
}

// A binary image handed to the firmware calls. It lives on the test's stack, so reference counting
// is a no-op and Release never frees it.
struct Image : IztSysBinaryImage {
  std::vector<unsigned char> bytes;
  // The cast wraps each index modulo 256, so a 1000-byte image repeats 0 to 255, and its first
  // bytes are always 00 01 02 03 04 05.
  explicit Image(std::size_t n) : bytes(n) {
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i);
  }
  // Answers every interface request with the object itself and takes no reference, which fits the
  // constant counts below.
  HRESULT QueryInterface(const IID&, void** out) override {
    *out = this;
    return S_OK;
  }
  // Constant counts: the object's lifetime is its enclosing scope, never the count.
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  // Reports the size of the vector, so the length the firmware calls see follows the constructor's
  // n.
  HRESULT GetImageLength(unsigned* n) override {
    *n = static_cast<unsigned>(bytes.size());
    return S_OK;
  }
  HRESULT GetImageData(void** p) override {
    *p = bytes.data();
    return S_OK;
  }
};

class RemoteCallTest : public testing::Test {
 protected:
  // The framework gets an extra reference that TearDown's Release balances. The integer 2 is cast
  // to the filter mode as it stands.
  void SetUp() override {
    ASSERT_EQ(Framework::CreateInstance(&f_), S_OK);
    f_->AddRef();
    f_->Initialize(0, 1, static_cast<ztSysFilterMode>(2), nullptr);
  }
  void TearDown() override {
    // Clears any clock a test installed before the framework is released, so a fake clock cannot
    // reach later tests.
    RemoteSysApiCall::SetClock(nullptr);
    f_->Release();
  }

  // The experts' programmatic names, or the failure.
  HRESULT experts(const std::wstring& t, std::vector<std::wstring>* names = nullptr) {
    // The list is drained even when the enumeration call failed but still produced a list. The
    // result is the call's HRESULT, not the enumeration's, and each expert is released whether or
    // not names are kept.
    IztSysEnumExpertInfo* list = nullptr;
    const HRESULT hr = f_->EnumSystemExperts(t.c_str(), &list);
    IztSysExpertInfo* e = nullptr;
    // Next answering anything but S_OK (S_FALSE at the end, or a failure) ends the loop.
    while (list && list->Next(1, &e, nullptr) == S_OK) {
      CqvBStr name;
      e->GetProgrammaticName(&name);
      if (names) names->push_back(static_cast<wchar_t*>(name));
      e->Release();
    }
    if (list) list->Release();
    return hr;
  }

  HRESULT search(const std::wstring& t, std::vector<std::wstring>* uris = nullptr) {
    IztSysEnumPropertyBag* bags = nullptr;
    const HRESULT hr = f_->SearchForItemsAndProperties(t.c_str(), &bags);
    IztSysPropertyBag* bag = nullptr;
    while (bags && bags->Next(1, &bag, nullptr) == S_OK) {
      if (uris) uris->push_back(str(bag, ztSysAttrTag_ItemURI));
      bag->Release();
    }
    if (bags) bags->Release();
    return hr;
  }

  Framework* f_ = nullptr;
};

// Points the RPC fake at the fixture directory given by the QV_REMOTESYS_FIXTURES build
// definition.
qv::syscfgrpcfake::Fake::Options rpcOptions() {
  qv::syscfgrpcfake::Fake::Options o;
  o.fixtures = QV_REMOTESYS_FIXTURES;
  return o;
}

// Every loopback address is this computer to the framework's target parser,
// so targets without a scheme (the ones the locator and RPC serve) are put
// to the remote provider directly; targets with a scheme go through the API.
TEST_F(RemoteCallTest, SearchTakesThePortFromTheLocatorAndTheBagsFromTheService) {
  // The web fake listens on kWeb, not on the default port. The search below only reaches it if the
  // port is read from the locator.
  FakeRemote web(at(kWeb));
  // Publishes kWeb under the web server's path. Without this entry the provider would try port 80,
  // as RefusedWebPortSwitchesToRpcForGood relies on.
  qv::remotesys::Locator locator(
      {"--publish", "/Corvane/Web Servers/QV System Web Server/http=" + std::to_string(kWeb)});

  SysFrameworkRemote provider(f_->Settings());
  SysUrl url(L"system://127.0.0.1");
  CQVComObject<PropertyBagCollection>* found = nullptr;
  // The collection is created here, filled by the provider, and released below through its
  // IztSysPropertyBagCollection4 interface.
  ASSERT_EQ(PropertyBagCollection::Create(nullptr, &found), S_OK);
  EXPECT_EQ(provider.SearchForItemsAndProperties(url, Names(), ztSysFilterMode_MatchAll, nullptr, found), S_OK);
  std::vector<std::wstring> uris;
  for (IztSysPropertyBag* bag : static_cast<BagList&>(*found)) uris.push_back(str(bag, ztSysAttrTag_ItemURI));
  static_cast<IztSysPropertyBagCollection4*>(found)->Release();
  // The URIs stay in the service's "//localhost" form, because this call bypasses the API layer.
  EXPECT_EQ(uris, (std::vector<std::wstring>{L"//localhost/remoteA/dev0", L"//localhost/remoteA/dev1"}));
  // Exactly one request: the whole search is a single round trip.
  EXPECT_EQ(web.Count("requests:/syscfgcore/server"), 1);
  const std::string last = web.Last();
  // Each field is checked as a substring of the recorded request, so the order of fields does not
  // matter.
  EXPECT_NE(last.find("Version=00010001&"), std::string::npos) << last;
  EXPECT_NE(last.find("Function=SearchForItemsAndPropertiesFiltered"), std::string::npos) << last;
  EXPECT_NE(last.find("response_encoding=UTF-8"), std::string::npos) << last;
}

TEST_F(RemoteCallTest, ProviderAdaptsEmptyAnswersTokensAndUnsupportedOperations) {
  FakeRemote web(at(kWeb));
  const std::wstring t = target(L"http://", kWeb);

  // An empty success answer means different things to different calls. The search reports S_FALSE
  // for "found nothing", while the expert enumeration treats "no experts" as E_FAIL.
  web.Inject("function=SearchForItemsAndPropertiesFiltered&result=0");
  EXPECT_EQ(search(t), S_FALSE);
  web.Inject("function=EnumSystemExperts&result=0");
  EXPECT_EQ(experts(t), E_FAIL);
  // Names: "nothing" comes out of the provider as S_FALSE, a success
  // without names as a failure.
  SysFrameworkRemote provider(f_->Settings());
  SysUrl url(t.c_str());
  WideStringList names;
  web.Inject("function=SearchForItemNames&result=1");
  EXPECT_EQ(QvCatchAll([&] { return provider.SearchForItemNames(url, Names(), names); }), S_FALSE);
  web.Inject("function=SearchForItemNames&result=0");
  EXPECT_EQ(QvCatchAll([&] { return provider.SearchForItemNames(url, Names(), names); }), E_FAIL);

  // No token from the server: the item itself accepts the change.
  Image image(1000);
  wchar_t *accepting = nullptr, *token = nullptr;
  // The 1000-byte image is announced with length 1000. The injected rules were used up above, so
  // this call gets the fake's plain answer.
  EXPECT_EQ(f_->BeginFirmwareChange2((t + L"/remoteA/dev0").c_str(), 0, 1, L"bin", 1000, &image, &accepting, &token),
            S_OK);
  // Stops the test before the string comparison could dereference a null.
  ASSERT_NE(accepting, nullptr);
  EXPECT_STREQ(accepting, (t + L"/remoteA/dev0").c_str());
  QvSysFreeString(accepting);
  QvSysFreeString(token);
  // The header is the base64 of the image's first 128 bytes only.
  const std::string last = web.Last();
  // This local `at` hides the helper at() for the rest of the test.
  const auto at = last.find("\nImageHeader=");
  ASSERT_NE(at, std::string::npos) << last;
  // 13 is the length of "\nImageHeader=". The header runs from there up to the next newline.
  const std::string header = last.substr(at + 13, last.find('\n', at + 1) - at - 13);
  // 128 bytes become 43 groups of four base64 characters, 172 in all with padding. This shows that
  // the other 872 bytes are left out.
  EXPECT_EQ(header.size(), 172u);
  // Bytes 00 to 05 encode to "AAECAwQF".
  EXPECT_EQ(header.substr(0, 8), "AAECAwQF");

  // An image travels as a multipart attachment beside the form.
  Image small(10);
  // Sends the 10-byte image with the token "tok". The file name and size are expected to show up
  // as attachment fields in the request.
  EXPECT_EQ(f_->UpdateFirmwareImageAsync((t + L"/remoteA/dev0").c_str(), L"tok", 1, L"fw.bin", &small), S_OK);
  const std::string upload = web.Last();
  // rfind with position 0 is a starts-with check. The request must begin with its service path
  // line.
  EXPECT_EQ(upload.rfind("/syscfgcore/server_firmware\n", 0), 0u) << upload;
  for (const char* field : {"\nFunction=UpdateFirmwareImage", "\nRequestToken=tok", "\nItems=dev0",
                            "\nattached_contents=<10 bytes>", "\nattached_contents.filename=fw.bin"})
    EXPECT_NE(upload.find(field), std::string::npos) << field << " in " << upload;

  // The provider answers both of these with E_NOTIMPL. The second is called with null arguments
  // only.
  EXPECT_EQ(provider.SetPreferredLocale(1033), E_NOTIMPL);
  EXPECT_EQ(provider.PopulateOrRefreshProperties(nullptr, nullptr, 0, nullptr, 0), E_NOTIMPL);

  // Refused before any traffic.
  const long before = web.Count("requests:/syscfgcore/server");
  // An all-zeros address gives ZT_E_UNREACHABLE, and a malformed host gives 0x80040372. The
  // unchanged count below shows that neither reached the fake.
  EXPECT_EQ(search(L"http://0.0.0.0"), ZT_E_UNREACHABLE);
  EXPECT_EQ(search(L"http://bad_host!"), (HRESULT)0x80040372u);
  EXPECT_EQ(web.Count("requests:/syscfgcore/server"), before);
}

// The provider's expert list for a target without scheme, or the failure.
HRESULT providerExperts(SysFramework* f, const wchar_t* text) {
  // A fresh provider is built on each call, so anything a second call remembers must live in the
  // shared settings or manager state, not in the provider. Every expert is released, and only the
  // HRESULT is kept.
  SysFrameworkRemote provider(f->Settings());
  SysUrl url(text);
  std::list<IztSysExpertInfo*> list;
  const HRESULT hr = QvCatchAll([&] { return provider.EnumSystemExperts(url, Names(), list); });
  for (IztSysExpertInfo*& e : list) QvSafeRelease(e);
  return hr;
}

TEST_F(RemoteCallTest, RefusedWebPortSwitchesToRpcForGood) {
  // Only the in-process RPC fake runs at first, so the web attempt on port 80 is refused and the
  // call succeeds over RPC.
  qv::syscfgrpcfake::Fake rpc(rpcOptions());
  // No locator, so port 80, where nothing listens yet.
  EXPECT_EQ(providerExperts(f_, L"system://127.0.0.1"), S_OK);
  // One RPC call shows the fallback happened exactly once for this call.
  EXPECT_EQ(rpc.count(std::string("EnumSystemExperts")), 1u);

  // The web service is back, but the target stays on RPC.
  FakeRemote web;
  // The web fake now listens on the default port, yet the second call still goes to RPC: the RPC
  // count rises to 2 and the web service sees no request. The switch sticks to the target.
  EXPECT_EQ(providerExperts(f_, L"system://127.0.0.1"), S_OK);
  EXPECT_EQ(rpc.count(std::string("EnumSystemExperts")), 2u);
  EXPECT_EQ(web.Count("requests:/syscfgcore/server"), 0);
}

TEST_F(RemoteCallTest, RefusedWebPortWithoutRpcIsNoAnswerAndHttpsNeverFallsBack) {
  qv::syscfgrpcfake::Fake rpc(rpcOptions());
  // Targets with an explicit scheme and port get ZT_E_NO_ANSWER on refusal, over https and over
  // http alike. The RPC count stays at 0.
  EXPECT_EQ(experts(target(L"https://", kClosed)), ZT_E_NO_ANSWER);
  EXPECT_EQ(experts(target(L"http://", kClosed)), ZT_E_NO_ANSWER);
  EXPECT_EQ(rpc.count(std::string("EnumSystemExperts")), 0u);

  // With RPC calls disallowed, even the schemeless target that would fall back ends in
  // ZT_E_NO_ANSWER, and the RPC fake is never called.
  ASSERT_EQ(f_->AllowRemoteRpcCalls(0), S_OK);
  EXPECT_EQ(providerExperts(f_, L"system://127.0.0.1"), ZT_E_NO_ANSWER);
  EXPECT_EQ(rpc.count(std::string("EnumSystemExperts")), 0u);
}

TEST_F(RemoteCallTest, AccessDeniedLogsInAgainOnceAndNewLoginAnswersRetryOnce) {
  FakeRemote web(at(kWeb));
  const std::wstring t = target(L"http://", kWeb);
  // Counts the EnumSystemExperts requests the fake received. Each step below adds the calls that
  // step made.
  const char* kCalls = "function:EnumSystemExperts";

  // Not logged in: nothing to renew.
  web.Inject("function=EnumSystemExperts&status=403");
  // A 403 before any login is returned as it is, after a single request.
  EXPECT_EQ(experts(t), ZT_E_ACCESS_DENIED);
  EXPECT_EQ(web.Count(kCalls), 1);

  web.Control("adduser?name=admin&password=secret");
  ASSERT_EQ(f_->Login(t.c_str(), L"admin", L"secret"), S_OK);
  // A login may take more than one /login request. Later steps compare against multiples of this
  // count rather than fixed numbers.
  const long oneLogin = web.Count("requests:/login");
  ASSERT_GT(oneLogin, 0);

  web.Inject("function=EnumSystemExperts&status=403");
  // One 403 brings one re-login and one retry: two more calls (3 in all) and a second login's
  // worth of /login requests.
  EXPECT_EQ(experts(t), S_OK);
  EXPECT_EQ(web.Count(kCalls), 3);
  EXPECT_EQ(web.Count("requests:/login"), 2 * oneLogin);

  web.Inject("function=EnumSystemExperts&status=403&times=2");
  // When the retry also gets 403, the call gives up with ZT_E_ACCESS_DENIED. That is two more
  // calls and exactly one more login, so a call re-logs in only once.
  EXPECT_EQ(experts(t), ZT_E_ACCESS_DENIED);
  EXPECT_EQ(web.Count(kCalls), 5);
  EXPECT_EQ(web.Count("requests:/login"), 3 * oneLogin);

  web.Inject("function=EnumSystemExperts&result=80040391");
  // An answer with result 80040391 is retried once, so two calls bring the total to 7.
  EXPECT_EQ(experts(t), S_OK);
  EXPECT_EQ(web.Count(kCalls), 7);
  web.Inject("function=EnumSystemExperts&result=80040391&times=2");
  // When the retry gets the same answer, the call ends with ZT_E_RELOGIN after two more calls, 9
  // in all.
  EXPECT_EQ(experts(t), ZT_E_RELOGIN);
  EXPECT_EQ(web.Count(kCalls), 9);
}

// The restart window on a clock that moves only when the call sleeps.
std::atomic<int> s_sleeps{0};
// The clock's starting point. Tests set it to real time just before a call, so time inside the
// call starts there.
qv::dsc::AbsTime s_base;
// After n sleeps the clock reads s_base plus AbsTime(3.0 * n, 0). Nothing moves it except
// fakeSleep.
qv::dsc::AbsTime fakeNow() { return s_base + qv::dsc::AbsTime(3.0 * s_sleeps.load(), 0); }
void fakeSleep(unsigned ms) {
  // Every wait the call asks for must be exactly 3000 ms. Any other interval fails the test.
  EXPECT_EQ(ms, 3000u);
  ++s_sleeps;
}

TEST_F(RemoteCallTest, UnreachableTargetIsRetriedEveryThreeSecondsForAMinuteAfterARestart) {
  const std::wstring t = target(L"http://", kClosed);
  // Static, so the clock outlives this call: SetClock keeps the pointer until TearDown clears it.
  static const RemoteSysApiCall::Clock clock{&fakeNow, &fakeSleep};
  s_sleeps = 0;
  s_base = qv::dsc::osdep::CurrentSystemTime();
  RemoteSysApiCall::SetClock(&clock);
  EXPECT_EQ(experts(t), ZT_E_NO_ANSWER);
  // With no restart reported, the call fails without waiting at all.
  EXPECT_EQ(s_sleeps.load(), 0);  // never restarted: the window is closed

  // Reporting a completed restart opens the retry window for this target.
  ASSERT_EQ(f_->RestartComplete(t.c_str()), S_OK);
  // Starting the fake clock here makes the window count from the restart.
  s_base = qv::dsc::osdep::CurrentSystemTime();
  EXPECT_EQ(experts(t), ZT_E_NO_ANSWER);
  // Twenty waits of three seconds each add up to the sixty-second window. After that the call
  // still gives ZT_E_NO_ANSWER.
  EXPECT_EQ(s_sleeps.load(), 20);
}

TEST_F(RemoteCallTest, AbortEndsABlockedHttpCall) {
  FakeRemote web(at(kWeb));
  const std::wstring t = target(L"http://", kWeb);
  // With no call in flight, the abort has nothing to end and answers S_FALSE.
  EXPECT_EQ(f_->AbortRemoteCalls(t.c_str(), 0), S_FALSE);

  // The fake keeps the next EnumSystemExperts request without answering it, so the call blocks.
  web.Inject("function=EnumSystemExperts&hold=1");
  // The call runs on its own thread, so this thread stays free to abort it.
  auto call = std::async(std::launch::async, [&] { return experts(t); });
  // Waiting until the fake holds the request ensures the abort meets a call already in flight.
  ASSERT_TRUE(web.WaitCount("held", 1));
  EXPECT_EQ(f_->AbortRemoteCalls(t.c_str(), 0), S_OK);
  // The blocked call returns ZT_E_CALL_ABORTED instead of waiting for the held answer.
  EXPECT_EQ(call.get(), ZT_E_CALL_ABORTED);
  web.Release();
}

TEST_F(RemoteCallTest, NotificationCallsOverRpcNeedARegistration) {
  qv::syscfgrpcfake::Fake rpc(rpcOptions());
  const SysUrl url(L"system://127.0.0.1");
  // Marks the target as not using the web service, so these calls go to the RPC side.
  RemoteManager::GetRemotingInfo(url, &f_->Settings()).webService = false;
  SysApiClientContextInfo context;
  // A context left from an earlier registration. UnregisterNotifications below must clear it.
  context.context = L"stale";
  WideStringList uris;
  ztSysNotifyEventType kind = 7;
  // Waiting without a registration fails with ZT_E_NO_ANSWER and resets the event kind from 7 to
  // 0.
  EXPECT_EQ(RemoteSysApiCall(url, &f_->Settings(), false, &context, nullptr, nullptr).WaitForNotification(uris, &kind), ZT_E_NO_ANSWER);
  EXPECT_EQ(kind, 0);
  // Unregistering answers S_FALSE and empties the context. The next line shows that the RPC fake
  // counted neither of the two numeric keys.
  EXPECT_EQ(RemoteSysApiCall(url, &f_->Settings(), false, &context, nullptr, nullptr).UnregisterNotifications(), S_FALSE);
  EXPECT_TRUE(context.context.empty());
  EXPECT_EQ(rpc.count(std::uint16_t(2)) + rpc.count(std::uint16_t(3)), 0u);
}

// ---- the remote operations, each with its success and its error answer

constexpr std::uint16_t kHttps = 18443;

// An item's properties as the service writes them. Tests read tag 1006000, "Model 9", to recognise
// the bag.
const char kBag[] =
    "<PropertyBag><Property tag=\"101C000\" type=\"2\">1</Property><Property tag=\"101E000\" type=\"6\">remoteA"
    "</Property><Property tag=\"101D000\" type=\"6\">dev0</Property><Property tag=\"1006000\" type=\"6\">Model 9"
    "</Property></PropertyBag>";

// What a successful call of each function answers.
void writeFixtures(const std::string& dir) {
  // Writes one file per function, named after it, with the answer a successful call gets. The fake
  // is pointed at this directory.
  std::filesystem::create_directories(dir);
  // Wraps the inner elements in the results root with hr="0", so every fixture is a success.
  const auto doc = [](const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SysCfgCore_Results hr=\"0\" version=\"00010000\">" + inner +
           "</SysCfgCore_Results>";
  };
  const std::string detail = "<DetailedResult>done here</DetailedResult>";
  const std::pair<const char*, std::string> files[] = {
      {"PersistPropertyChanges", doc("<PersistChanges requiresRestart=\"1\"/>" + detail)},
      // The item that held the name first, then the renamed one.
      {"RenameAlias", doc("<RenameAliasResult conflictExisted=\"1\"/><URI>//localhost/remoteA/other</URI>"
                          "<URI>//localhost/remoteA/renamed</URI>")},
      {"RenameAliasThree", doc("<URI>//localhost/a/1</URI><URI>//localhost/a/2</URI><URI>//localhost/a/3</URI>")},
      {"CreateNewItem", doc(kBag + detail)},
      {"DeleteItem", doc("<DeleteResult otherItemsDeleted=\"1\"/>" + detail)},
      {"PerformDeviceReset", doc("<DeleteResult otherItemsDeleted=\"1\"/>" + detail)},
      {"DiagnosticSelfTest", doc(detail)},
      {"DiagnosticSelfCalibrate", doc(detail)},
      {"CheckFirmwareStatus", doc("<CheckFirmwareResult state=\"3\" percentComplete=\"1E\"/>" + detail)},
      {"GetPropertiesOfItem", doc(kBag)},
      {"PopulateOrRefreshProperties", doc(kBag)},
      {"ExportConfiguration", doc(std::string("<PropertyBags>") + kBag + "</PropertyBags>")},
      {"ImportConfiguration",
       doc("<ImportConfigurationResult requiresRestart=\"1\"/><Items><Item Mode=\"0\" PossibleCreateModes=\"0\" "
           "hr=\"1\"><URIs><URI>//localhost/remoteA/dev0</URI><URI>//localhost/remoteA/dev0</URI></URIs></Item>"
           "</Items>")},
  };
  // The temporary stream writes the file and closes it at the end of the statement.
  for (const auto& f : files) std::ofstream(dir + "/" + f.first + ".xml") << f.second;
}

// Copies the string, frees it and nulls the pointer. A second take on the same pointer gives
// "<null>", and the string is not freed twice.
std::wstring take(wchar_t*& text) {
  std::wstring s = text ? text : L"<null>";
  QvSysFreeString(text);
  text = nullptr;
  return s;
}

// A bag of the item with one changed value.
IztSysPropertyBag4* itemBag(const std::wstring& item) {
  // The caller owns the bag and must release it. Clearing the changed tags after setting the URI
  // leaves only tag 0x103d000 marked as changed.
  IztSysPropertyBag4* bag = nullptr;
  EXPECT_EQ(CztDynamicPropertyBag::Create(&bag), S_OK);
  bag->SetStringProperty(ztSysAttrTag_ItemURI, item.c_str());
  bag->ClearChangedTags();
  bag->SetStringProperty(0x103d000, L"comment");
  return bag;
}

// One remote function: the name expected in the request's Function field, the service path it must
// go to, a call through the framework, and the out-values a success should produce.
struct Operation {
  const char* function;
  const char* path;  // under /syscfgcore/
  // Calls the operation on the item (its target is t); the out-values seen.
  std::function<HRESULT(SysFramework* f, const std::wstring& t, const std::wstring& item, std::wstring& out)> call;
  // Null skips the out-value check, for answers that depend on the scheme of the target.
  const wchar_t* answered;  // the out-values of the success answer
};

const Operation kOperations[] = {
    {"PersistPropertyChanges", "server_authenticated",
     [](SysFramework* f, const std::wstring&, const std::wstring& item, std::wstring& out) {
       IztSysPropertyBag4* bag = itemBag(item);
       int restart = 0;
       wchar_t* detail = nullptr;
       const HRESULT hr = f->PersistPropertyChanges2(bag, 0, 1, &restart, &detail);
       bag->Release();
       // requiresRestart="1" and the fixture's detail text give "1 done here".
       out = std::to_wstring(restart) + L" " + take(detail);
       return hr;
     },
     L"1 done here"},
    {"RenameAlias", "server_authenticated",
     [](SysFramework* f, const std::wstring&, const std::wstring& item, std::wstring& out) {
       int conflict = 0;
       wchar_t *conflictUri = nullptr, *newUri = nullptr;
       const HRESULT hr = f->RenameAlias(item.c_str(), L"renamed", 0, &conflict, &conflictUri, &newUri);
       // Order in the output: conflict flag, new URI, conflicting URI. The URIs carry the target,
       // which differs between the http and https runs, so they are checked after the loop.
       out = std::to_wstring(conflict) + L" " + take(newUri) + L" " + take(conflictUri);
       return hr;
     },
     nullptr},  // checked below: the target is the caller's
    {"CreateNewItem", "server_authenticated",
     [](SysFramework* f, const std::wstring& t, const std::wstring& item, std::wstring& out) {
       IztSysPropertyBag4* bag = itemBag(item);
       wchar_t* detail = nullptr;
       IztSysPropertyBag* created = nullptr;
       const HRESULT hr = f->CreateNewItem(t.c_str(), bag, 0, &detail, &created);
       bag->Release();
       // The detail text, then the created bag's tag 1006000 from kBag: "done here Model 9".
       out = take(detail) + L" " + (created ? str(created, 0x1006000) : L"<none>");
       if (created) created->Release();
       return hr;
     },
     L"done here Model 9"},
    {"DeleteItem", "server_authenticated",
     [](SysFramework* f, const std::wstring&, const std::wstring& item, std::wstring& out) {
       int dependents = 0;
       wchar_t* detail = nullptr;
       const HRESULT hr = f->DeleteItem(item.c_str(), 0, &dependents, &detail);
       out = std::to_wstring(dependents) + L" " + take(detail);
       return hr;
     },
     L"1 done here"},
    {"PerformDeviceReset", "server_authenticated",
     [](SysFramework* f, const std::wstring&, const std::wstring& item, std::wstring& out) {
       int dependents = 0;
       wchar_t* detail = nullptr;
       const HRESULT hr = f->PerformDeviceReset2(item.c_str(), 1, &dependents, &detail);
       out = std::to_wstring(dependents) + L" " + take(detail);
       return hr;
     },
     L"1 done here"},
    {"DiagnosticSelfTest", "server_authenticated",
     [](SysFramework* f, const std::wstring&, const std::wstring& item, std::wstring& out) {
       wchar_t* detail = nullptr;
       const HRESULT hr = f->DiagnosticSelfTest(item.c_str(), 0, &detail);
       out = take(detail);
       return hr;
     },
     L"done here"},
    {"DiagnosticSelfCalibrate", "server_authenticated",
     [](SysFramework* f, const std::wstring&, const std::wstring& item, std::wstring& out) {
       wchar_t* detail = nullptr;
       const HRESULT hr = f->DiagnosticSelfCalibrate(item.c_str(), &detail);
       out = take(detail);
       return hr;
     },
     L"done here"},
    {"CheckFirmwareStatus", "server",
     [](SysFramework* f, const std::wstring&, const std::wstring& item, std::wstring& out) {
       // Start values no answer would give, so out-values the call leaves untouched show up in the
       // output.
       ztSysFirmwareUpdateStatus state = 9;
       int percent = -1;
       wchar_t* detail = nullptr;
       const HRESULT hr = f->CheckFirmwareStatus(item.c_str(), &state, &percent, &detail);
       // The fixture's state="3" and percentComplete="1E" read as hexadecimal 30 give "3 30 done
       // here".
       out = std::to_wstring(state) + L" " + std::to_wstring(percent) + L" " + take(detail);
       return hr;
     },
     L"3 30 done here"},
    {"GetPropertiesOfItem", "server",
     [](SysFramework* f, const std::wstring&, const std::wstring& item, std::wstring& out) {
       IztSysPropertyBag* bag = nullptr;
       const HRESULT hr = f->GetPropertiesOfItem(item.c_str(), &bag);
       out = bag ? str(bag, 0x1006000) : L"<none>";
       if (bag) bag->Release();
       return hr;
     },
     L"Model 9"},
    {"PopulateOrRefreshProperties", "server",
     [](SysFramework* f, const std::wstring&, const std::wstring& item, std::wstring& out) {
       IztSysPropertyBag4* bag = itemBag(item);
       const unsigned tags[] = {0x1006000};
       // Asks for tag 0x1006000 only. The answer fills it into the caller's bag, which is read
       // back below.
       const HRESULT hr = f->PopulateOrRefreshProperties(bag, 1, tags, 0);
       out = str(bag, 0x1006000);
       bag->Release();
       return hr;
     },
     L"Model 9"},
    {"ExportConfiguration", "server",
     [](SysFramework* f, const std::wstring& t, const std::wstring&, std::wstring& out) {
       IztSysEnumPropertyBag* bags = nullptr;
       const HRESULT hr = f->ExportConfiguration(t.c_str(), &bags);
       IztSysPropertyBag* bag = nullptr;
       while (bags && bags->Next(1, &bag, nullptr) == S_OK) {
         // The models of all exported bags are joined. The fixture holds one bag, so the result is
         // "Model 9".
         out += str(bag, 0x1006000);
         bag->Release();
       }
       if (bags) bags->Release();
       return hr;
     },
     L"Model 9"},
    {"ImportConfiguration", "server",
     [](SysFramework* f, const std::wstring& t, const std::wstring& item, std::wstring& out) {
       IztSysPropertyBag4* bag = itemBag(item);
       CQVComObject<PropertyBagCollection>* c = nullptr;
       PropertyBagCollection::Create(nullptr, &c);
       c->AddPropertyBagInternal(bag);
       bag->Release();
       IztSysEnumPropertyBag* bags = c;  // the collection enumerates its bags
       int restart = 0;
       IztSysEnumImportResult* results = nullptr;
       // Imports the single-bag collection into the target. Its results are turned into text after
       // the restart flag.
       const HRESULT hr = f->ImportConfiguration(t.c_str(), bags, nullptr, 0, 0, nullptr, 0, &restart, &results);
       out = std::to_wstring(restart);
       IztSysImportResult* r = nullptr;
       while (results && results->Next(1, &r, nullptr) == S_OK) {
         // Start values the answer must overwrite, as in CheckFirmwareStatus.
         ztSysImportItemMode mode = 9;
         HRESULT result = E_FAIL;
         r->GetResult(&mode, &result);
         // Each result adds " mode/hr". The fixture's Item with Mode 0 and hr 1, after
         // requiresRestart 1, gives "1 0/1".
         out += L" " + std::to_wstring(mode) + L"/" + std::to_wstring(result);
         r->Release();
       }
       if (results) results->Release();
       static_cast<IztSysPropertyBagCollection4*>(c)->Release();
       return hr;
     },
     L"1 0/1"},
};

// Every operation against the fake remote system, over http and https: its
// success answer reaches the caller's out-values, its error answer comes
// back as the call's result, and it goes to its service path. A secure
// persist over http is encrypted; over https it needs no encryption.
TEST_F(RemoteCallTest, RemoteOperationsAnswerAndFail) {
  const std::string dir = "/tmp/remote-ops";
  writeFixtures(dir + "/fixtures");
  FakeRemote::MakeCertificate(dir, "IP:127.0.0.1");
  FakeRemote::TrustCertificate(dir + "/cert.pem");
  FakeRemoteOptions http = at(kWeb), https = at(kHttps);
  http.fixtures = https.fixtures = dir + "/fixtures";
  https.certificate = dir + "/cert.pem";
  https.key = dir + "/key.pem";
  // Runs every operation once over http and once over https. Only the https options carry a
  // certificate, which is how `secure` is told apart.
  for (const FakeRemoteOptions& o : {http, https}) {
    const bool secure = !o.certificate.empty();
    // The fake lives for one pass of the loop, so each scheme gets its own fake on its own port.
    FakeRemote web(o);
    const std::wstring t = target(secure ? L"https://" : L"http://", o.port);
    const std::wstring item = t + L"/remoteA/dev0";
    for (const Operation& op : kOperations) {
      SCOPED_TRACE(std::string(op.function) + (secure ? " over https" : " over http"));
      std::wstring out;
      // Every operation must succeed against its fixture before its error case is tried.
      EXPECT_EQ(op.call(f_, t, item, out), S_OK);
      if (op.answered) {
        EXPECT_EQ(out, op.answered);
      }
      const std::string last = web.Last();
      // The request must start with its service path line. Firmware status and the configuration
      // calls use "server"; the changing calls use "server_authenticated".
      EXPECT_EQ(last.rfind(std::string("/syscfgcore/") + op.path + "\n", 0), 0u) << last;
      // The newlines on both sides make the Function field match exactly, not as a prefix of
      // another function's name.
      EXPECT_NE(last.find(std::string("\nFunction=") + op.function + "\n"), std::string::npos) << last;
      if (std::string(op.function) == "PersistPropertyChanges") {
        // Expects the persist request to be marked encrypted exactly when the scheme is http.
        EXPECT_EQ(last.find("\nwas_encrypted=1") != std::string::npos, !secure) << last;
      }

      // The next call of this function gets result 80040372, which must come back unchanged as the
      // call's HRESULT.
      web.Inject(std::string("function=") + op.function + "&result=80040372");
      out.clear();
      EXPECT_EQ(op.call(f_, t, item, out), (HRESULT)0x80040372u);
    }
    // The rename's two URIs come back in the caller's target.
    int conflict = 0;
    wchar_t *conflictUri = nullptr, *newUri = nullptr;
    // The injected error was used up inside the loop, so this rename gets its fixture answer
    // again.
    ASSERT_EQ(f_->RenameAlias(item.c_str(), L"renamed", 0, &conflict, &conflictUri, &newUri), S_OK);
    EXPECT_EQ(conflict, 1);
    // The fixture's "//localhost" URIs come back under the caller's target. The first fixture URI
    // is the conflicting item and the second the renamed one.
    EXPECT_EQ(take(newUri), t + L"/remoteA/renamed");
    EXPECT_EQ(take(conflictUri), t + L"/remoteA/other");
    // Anything but exactly two URIs is no answer to a rename.
    web.Inject("function=RenameAlias&fixture=RenameAliasThree");
    EXPECT_EQ(f_->RenameAlias(item.c_str(), L"renamed", 0, &conflict, &conflictUri, &newUri), E_FAIL);
    // The fake's default answer fails in the same way, as it does not carry exactly two URIs.
    web.Inject("function=RenameAlias&fixture=default");
    EXPECT_EQ(f_->RenameAlias(item.c_str(), L"renamed", 0, &conflict, &conflictUri, &newUri), E_FAIL);
  }
}

// A secure persist goes to the web service, encrypted, even when the target
// has moved to RPC; the target stays there for the other calls.
TEST_F(RemoteCallTest, SecurePersistForcesTheWebService) {
  FakeRemoteOptions o;  // port 80: no locator runs
  // A fixture directory of its own for this test.
  o.fixtures = "/tmp/remote-ops-forced";
  writeFixtures(o.fixtures);
  FakeRemote web(o);
  SysFrameworkRemote provider(f_->Settings());
  SysUrl url(L"system://127.0.0.1");
  // A reference into the shared remoting state for this target, so the change below holds for the
  // provider's call and can be checked afterwards.
  CRemotingInfo& info = RemoteManager::GetRemotingInfo(url, &f_->Settings());
  // Moves the target to RPC. The secure persist below must still go to the web fake.
  info.webService = false;
  IztSysPropertyBag4* bag = itemBag(L"//127.0.0.1/remoteA/dev0");
  Names experts, items;
  experts.push_back(L"remoteA");
  items.push_back(L"dev0");
  int restart = 0;
  wchar_t* detail = nullptr;
  EXPECT_EQ(
      QvCatchAll([&] { return provider.PersistPropertyChanges(url, experts, items, bag, 0, 1, &restart, &detail); }),
      S_OK);
  bag->Release();
  EXPECT_EQ(take(detail), L"done here");
  EXPECT_EQ(restart, 1);
  const std::string last = web.Last();
  // The request reached the web service and was marked encrypted.
  EXPECT_NE(last.find("\nwas_encrypted=1"), std::string::npos) << last;
  EXPECT_NE(last.find("\nFunction=PersistPropertyChanges\n"), std::string::npos) << last;
  // The forced trip leaves the target on RPC for later calls.
  EXPECT_FALSE(info.webService);
}

// The web service's answer to a registration carries the context text;
// the call keeps it whatever the answer's result.
TEST_F(RemoteCallTest, RegistrationKeepsTheContextTheWebServiceAnswered) {
  FakeRemoteOptions o = at(kWeb);
  o.fixtures = "/tmp/remote-register";
  std::filesystem::create_directories(o.fixtures);
  // Writes two fixtures, Register0.xml and Register80004005.xml. Each answers with its own hr and
  // a context text "ctx-" followed by that hr.
  for (const char* hr : {"0", "80004005"})
    std::ofstream(o.fixtures + "/Register" + hr + ".xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SysCfgCore_Results hr=\"" << hr
        << "\" version=\"00010000\"><NotificationContext context=\"ctx-" << hr << "\"/></SysCfgCore_Results>";
  FakeRemote web(o);
  const SysUrl url(target(L"http://", kWeb).c_str());
  for (const char* hr : {"0", "80004005"}) {
    // Each pass selects the fixture with the same hr text.
    web.Inject(std::string("function=RegisterNotifications&fixture=Register") + hr);
    SysApiClientContextInfo context;
    // The expected result is the hr text read as hexadecimal, so "0" gives S_OK and "80004005"
    // gives 0x80004005.
    EXPECT_EQ(RemoteSysApiCall(url, &f_->Settings(), false, &context, nullptr, nullptr).RegisterNotifications(),
              static_cast<HRESULT>(std::stoul(hr, nullptr, 16)));
    // The context is kept even when the answer reports failure. The narrow hr text is widened
    // character by character to build the expected string.
    EXPECT_EQ(context.context, WideString((L"ctx-" + std::wstring(hr, hr + std::strlen(hr))).c_str()));
  }
}

// Hostile answers end in the mapped codes within the time-out.
TEST_F(RemoteCallTest, HostileAnswersGiveTheirCodes) {
  FakeRemote web(at(kWeb));
  const std::wstring t = target(L"http://", kWeb);
  // A 2000 time-out on this target, so the "stall" case ends in ZT_E_TIMED_OUT instead of
  // blocking.
  ASSERT_EQ(f_->SetRemoteTimeout(t.c_str(), 2000), S_OK);
  // Each rule changes one EnumSystemExperts answer. The code paired with it is what experts() must
  // return.
  const struct {
    const char* rule;
    HRESULT expected;
  } cases[] = {
      {"body=garbage", E_FAIL},         // no root: nothing parsed, so no expert
      {"body=truncated", E_FAIL},       // shorter than announced
      {"body=huge", E_FAIL},            // beyond what a connection keeps
      {"body=huge&size=200000", E_FAIL},  // not a document
      {"body=badheader", E_FAIL},
      {"body=close", ZT_E_NO_ANSWER},        // nothing received
      {"body=stall", ZT_E_TIMED_OUT},        // a body that stops coming
      {"status=500", E_FAIL},
      {"status=404", ZT_E_NO_ANSWER},
      {"status=401", ZT_E_ACCESS_DENIED},
  };
  // Each case injects its rule for one call, and the rule text is printed with any mismatch.
  for (const auto& c : cases) {
    web.Inject(std::string("function=EnumSystemExperts&") + c.rule);
    EXPECT_EQ(experts(t), c.expected) << c.rule;
    // Called after every case, whether or not that case's answer was held.
    web.Release();
  }
  // The target still answers afterwards.
  EXPECT_EQ(experts(t), S_OK);
}

}  // namespace
