// Remote targets against the fake remote system in the sandbox: the pool of
// connections, aborts, base URLs, certificate checks, hostile servers, the
// framework's hooks and the alias table.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RemoteManager.h"
#include "qv/foundation/osdep/Time.h"
#include <qv/testing/fakes/remote-system/FakeRemote.h>
#include "qv/syscfg/core/SysFramework.h"

using Lumwick::CqvSystemUrl;
using qv::dsc::WideString;
using qv::remotesys::FakeRemote;
using qv::remotesys::FakeRemoteOptions;

namespace {

using Framework = CQVComObject<SysFramework>;

// A framework object with the remote provider; released by the deleter.
struct FrameworkRef {
  Framework* f = nullptr;
  FrameworkRef() {
    EXPECT_EQ(Framework::CreateInstance(&f), S_OK);
    f->AddRef();
    f->Initialize(0, 1, static_cast<ztSysFilterMode>(2), L"");
  }
  ~FrameworkRef() {
    if (f) f->Release();
  }
  SysFramework* operator->() const { return f; }
  operator SysFramework*() const { return f; }
  operator const RemoteSettings*() const { return &f->Settings(); }
};

CqvSystemUrl url(const wchar_t* text) { return CqvSystemUrl(WideString(text)); }

struct Exchange {
  HRESULT hr = E_UNEXPECTED;
  long status = 0;
  std::string body;
  bool aborted = false;
};

// One web-service exchange as a remote call makes it: a connection from the
// target, the base URL, a form POST.
Exchange post(CRemotingInfo& t, const RemoteSettings* fw, const std::string& form) {
  Exchange x;
  try {
    CRemotingInfo::ConnectionGuard g = t.Init(fw, CRemotingInfo::kHttp, &x.aborted);
    CURL* h = g->curl;
    const std::string u = t.InitializeUrlIfNeeded() + "/syscfgcore/server";
    curl_easy_setopt(h, CURLOPT_URL, u.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    const CURLcode rc = curl_easy_perform(h);
    x.hr = rc == CURLE_OK ? S_OK : RemoteManager::ConvertCURLCodeException(rc);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.status);
    x.body.assign(g->Response(), g->ResponseLength());
    g.Release();
  } catch (HRESULT hr) {
    x.hr = hr;
  }
  return x;
}

}  // namespace

TEST(RemoteTargets, SixConcurrentExchangesShareFourConnections) {
  FrameworkRef fw;
  FakeRemote fake;
  fake.Inject("function=Hold&hold=1&times=4");
  CRemotingInfo& t = RemoteManager::GetRemotingInfo(url(L"http://127.0.0.1"), fw);
  std::vector<Exchange> results(6);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = post(t, fw, "Function=Hold"); });
  // Four exchanges wait in the server; the other two wait for a pooled
  // connection instead of opening a fifth.
  ASSERT_TRUE(fake.WaitCount("held", 4));
  EXPECT_EQ(fake.Count("connections"), 4);
  fake.Release();
  for (auto& th : threads) th.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_NE(r.body.find("SysCfgCore_Results"), std::string::npos);
  }
  EXPECT_EQ(fake.Count("requests:/syscfgcore/server"), 6);
  EXPECT_EQ(fake.Count("connections"), 4);
  // RPC calls keep at most two bindings; the third shares one.
  CRemotingInfo::ConnectionGuard a = t.Init(fw, 0, nullptr);
  CRemotingInfo::ConnectionGuard b = t.Init(fw, 0, nullptr);
  EXPECT_NE(a->rpcBinding, nullptr);
  EXPECT_NE(&a.connection(), &b.connection());
  // An abort cannot reach RPC calls.
  EXPECT_EQ(RemoteManager::AbortRemoteCalls(fw), E_NOTIMPL);
}

TEST(RemoteTargets, AbortEndsABlockedExchange) {
  FrameworkRef fw, other;
  FakeRemote fake;
  EXPECT_EQ(fw->AbortRemoteCalls(L"http://127.0.0.1", 0), S_FALSE);  // unknown target
  CRemotingInfo& t = RemoteManager::GetRemotingInfo(url(L"http://127.0.0.1"), fw);
  fake.Inject("function=Block&hold=1");
  Exchange x;
  std::thread call([&] { x = post(t, fw, "Function=Block"); });
  ASSERT_TRUE(fake.WaitCount("held", 1));
  // Another framework's abort leaves the call alone.
  EXPECT_EQ(other->AbortRemoteCalls(L"", 1), S_FALSE);
  EXPECT_EQ(fw->AbortRemoteCalls(L"http://127.0.0.1", 0), S_OK);
  call.join();
  EXPECT_TRUE(x.aborted);
  EXPECT_TRUE(FAILED(x.hr));
  EXPECT_EQ(fw->AbortRemoteCalls(L"", 1), S_FALSE);  // nothing left to abort
  fake.Release();
  // The target goes on working on a fresh connection.
  EXPECT_EQ(post(t, fw, "Function=EnumSystemExperts").hr, S_OK);
}

TEST(RemoteTargets, BaseUrlDefaultsWithoutLocator) {
  FrameworkRef fw;
  const struct {
    const wchar_t* target;
    const char* base;
    int scheme;
  } rows[] = {
      {L"http://127.0.0.1", "http://127.0.0.1:80", 2},
      {L"https://127.0.0.3", "https://127.0.0.3:443", 3},
      {L"http://127.0.0.4:8080", "http://127.0.0.4:8080", 2},
  };
  for (const auto& r : rows) {
    CRemotingInfo& t = RemoteManager::GetRemotingInfo(url(r.target), fw);
    EXPECT_EQ(t.InitializeUrlIfNeeded(), r.base);
    EXPECT_EQ(t.ResolvedScheme(), r.scheme);
  }
}

// Certificates are checked against the system trust store from the first
// exchange on: untrusted or issued for another host fails closed.
TEST(RemoteTargets, HttpsChecksPeerAndHost) {
  FrameworkRef fw;
  const std::string dir = "/tmp/remote-certs";
  std::filesystem::create_directories(dir + "/other");
  FakeRemote::MakeCertificate(dir, "IP:127.0.0.1");
  FakeRemote::MakeCertificate(dir + "/other", "IP:127.0.0.9");
  {
    FakeRemote fake({443, dir + "/cert.pem", dir + "/key.pem", ""});
    Exchange untrusted = post(RemoteManager::GetRemotingInfo(url(L"https://127.0.0.1"), fw), fw, "Function=X");
    EXPECT_EQ(untrusted.hr, ZT_E_UNREACHABLE);
    EXPECT_EQ(fake.Count("requests:/syscfgcore/server"), 0);
    FakeRemote::TrustCertificate(dir + "/cert.pem");
    Exchange trusted = post(RemoteManager::GetRemotingInfo(url(L"https://127.0.0.1:443"), fw), fw, "Function=X");
    EXPECT_EQ(trusted.hr, S_OK);
    EXPECT_EQ(trusted.status, 200);
  }
  FakeRemote::TrustCertificate(dir + "/other/cert.pem");
  FakeRemote wrongHost({8443, dir + "/other/cert.pem", dir + "/other/key.pem", ""});
  Exchange x = post(RemoteManager::GetRemotingInfo(url(L"https://127.0.0.1:8443"), fw), fw, "Function=X");
  EXPECT_EQ(x.hr, ZT_E_UNREACHABLE);
  EXPECT_EQ(wrongHost.Count("requests:/syscfgcore/server"), 0);
}

// Hostile answers end within the time-outs with the transfer's code.
TEST(RemoteTargets, HostileServers) {
  FrameworkRef fw;
  EXPECT_EQ(fw->SetRemoteTimeout(L"http://127.0.0.1", 2000), S_OK);
  FakeRemote fake;
  CRemotingInfo& t = RemoteManager::GetRemotingInfo(url(L"http://127.0.0.1"), fw);
  const struct {
    const char* rule;
    HRESULT want;
  } rows[] = {
      {"body=huge", E_FAIL},            // larger than any result document
      {"body=truncated", E_FAIL},       // shorter than its Content-Length
      {"body=badheader", E_FAIL},
      {"body=close", ZT_E_NO_ANSWER},   // nothing received
      {"body=stall", ZT_E_TIMED_OUT},   // header, then silence
  };
  for (const auto& r : rows) {
    fake.Inject(std::string("function=Bad&") + r.rule);
    const Exchange x = post(t, fw, "Function=Bad");
    EXPECT_EQ(x.hr, r.want) << r.rule;
    EXPECT_LE(x.body.size(), CRemotingInfo::kMaxResponse) << r.rule;
  }
  fake.Release();
  EXPECT_EQ(post(t, fw, "Function=EnumSystemExperts").hr, S_OK);
  // Nothing listening.
  EXPECT_EQ(post(RemoteManager::GetRemotingInfo(url(L"http://127.0.0.2:81"), fw), fw, "Function=X").hr,
            ZT_E_UNREACHABLE);
}

TEST(RemoteTargets, RestartDropsIdleConnectionsAndTargetsLiveWithTheirUsers) {
  const int before = RemoteManager::FrameworkCount();
  FakeRemote fake;
  auto one = std::make_unique<FrameworkRef>();
  auto two = std::make_unique<FrameworkRef>();
  EXPECT_EQ(RemoteManager::FrameworkCount(), before + 2);
  CRemotingInfo& t = RemoteManager::GetRemotingInfo(url(L"http://127.0.0.1"), *one);
  EXPECT_EQ(&RemoteManager::GetRemotingInfo(url(L"http://127.0.0.1"), *two), &t);
  ASSERT_EQ(post(t, *one, "Function=A").hr, S_OK);
  ASSERT_EQ(post(t, *one, "Function=A").hr, S_OK);
  EXPECT_EQ(fake.Count("connections"), 1);  // kept alive between exchanges

  EXPECT_EQ(t.RestartTime(), qv::dsc::AbsTime::min);
  EXPECT_EQ((*one)->RestartComplete(L"http://127.0.0.1"), S_OK);
  EXPECT_GT(t.RestartTime(), qv::dsc::AbsTime::min);
  ASSERT_EQ(post(t, *one, "Function=A").hr, S_OK);
  EXPECT_EQ(fake.Count("connections"), 2);

  one.reset();
  EXPECT_EQ(&RemoteManager::GetRemotingInfo(url(L"http://127.0.0.1"), nullptr), &t);
  two.reset();
  EXPECT_EQ(RemoteManager::FrameworkCount(), before);
  EXPECT_THROW(RemoteManager::GetRemotingInfo(url(L"http://127.0.0.1"), nullptr), HRESULT);
}

TEST(RemoteTargets, AliasTable) {
  const struct {
    const wchar_t* alias;
    const wchar_t* target;
    HRESULT want;
  } rows[] = {
      {L"", L"//h1", E_INVALIDARG},
      {L"a/b", L"//h1", E_INVALIDARG},
      {L"a,b", L"//h1", E_INVALIDARG},
      {L"lab", L"", ZT_E_BAD_URI},                  // local
      {L"lab", L"qvsysfile:/tmp/x.xml//", ZT_E_BAD_URI},
      {L"lab", L"http://10.0.0.7:8080", S_OK},
  };
  for (const auto& r : rows)
    EXPECT_EQ(TargetAliases::Add(r.alias, url(r.target)), r.want) << std::wstring(r.alias);
  for (const wchar_t* spelled : {L"//lab", L"lab"}) {
    const CqvSystemUrl mapped = TargetAliases::Map(url(spelled));
    EXPECT_EQ(std::wstring(mapped.GetHost().c_str()), L"10.0.0.7");
    EXPECT_EQ(mapped.GetPort(), 8080);
    EXPECT_EQ(mapped.GetProtocolType(), CqvSystemUrl::kProtocolHttp);
  }
  EXPECT_EQ(std::wstring(TargetAliases::Map(url(L"//other")).GetHost().c_str()), L"other");
  EXPECT_EQ(TargetAliases::Remove(L"lab"), S_OK);
  EXPECT_EQ(TargetAliases::Remove(L"lab"), S_FALSE);
  EXPECT_EQ(TargetAliases::Remove(L"a,b"), E_INVALIDARG);
  EXPECT_EQ(std::wstring(TargetAliases::Map(url(L"//lab")).GetHost().c_str()), L"lab");
}

TEST(RemoteTargets, LoginOnceAndEncryptedBodies) {
  FrameworkRef fw;
  FakeRemoteOptions o;
  o.users = {{"admin", "secret"}, {"other", "pw2"}};
  FakeRemote fake(o);
  CRemotingInfo& t = RemoteManager::GetRemotingInfo(url(L"http://127.0.0.1"), fw);
  {
    CRemotingInfo::ConnectionGuard g = t.Init(fw, CRemotingInfo::kHttp, nullptr);
    EXPECT_EQ(t.Login(L"", L"x", g.connection()), ZT_E_LOGIN_REFUSED);
    ASSERT_EQ(t.Login(L"admin", L"secret", g.connection()), S_OK);
    const long logins = fake.Count("requests:/login");
    EXPECT_EQ(t.Login(L"admin", L"secret", g.connection()), S_OK);
    EXPECT_EQ(fake.Count("requests:/login"), logins);  // nothing sent
    EXPECT_EQ(t.Login(L"other", L"pw2", g.connection()), S_OK);
    EXPECT_EQ(fake.Count("requests:/logout"), 1);  // the old login ended first
    EXPECT_TRUE(t.IsLoggedIn());
  }
  // Later exchanges carry the session cookie.
  ASSERT_EQ(post(t, fw, "Function=A").hr, S_OK);
  EXPECT_NE(fake.Last().find("@cookie=QV"), std::string::npos) << fake.Last();

  std::string text = "Version=00010001&Function=PersistPropertyChanges&Value=a%2Bb%3D%2F";
  EXPECT_EQ(t.EncryptWithQVAuthIfNeeded(fw, text, false), S_FALSE);
  for (int i = 0; i < 8; ++i) {  // fresh IVs: every base64 digit shows up
    std::string body = text + "&Round=" + std::to_string(i);
    ASSERT_EQ(t.EncryptWithQVAuthIfNeeded(fw, body, true), S_OK);
    ASSERT_EQ(body.rfind("encrypted_data=", 0), 0u);
    EXPECT_EQ(body.back(), '&');
    EXPECT_EQ(body.substr(15, body.size() - 16).find_first_of("+/="), std::string::npos) << body;
    ASSERT_EQ(post(t, fw, body).hr, S_OK);
    const std::string seen = fake.Last();
    EXPECT_NE(seen.find("was_encrypted=1"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Value=a+b=/"), std::string::npos) << seen;
  }
  // Over https the body goes as it is.
  std::string plain = text;
  EXPECT_EQ(RemoteManager::GetRemotingInfo(url(L"https://127.0.0.1:9"), fw).EncryptWithQVAuthIfNeeded(fw, plain, true),
            S_FALSE);
  EXPECT_EQ(plain, text);

  t.ClearQVAuthHandle();
  EXPECT_FALSE(t.IsLoggedIn());
  EXPECT_EQ(fake.Count("requests:/logout"), 2);
}

TEST(RemoteTargets, LocatorGivesThePortUntilARestart) {
  FrameworkRef fw;
  qv::remotesys::Locator locator({"--publish", "/Corvane/Web Servers/QV System Web Server/http=8080", "--publish",
                                  "/Corvane/Web Servers/QV System Web Server/https=8443"});
  FakeRemoteOptions o;
  o.port = 8080;
  FakeRemote fake(o);
  CRemotingInfo& t = RemoteManager::GetRemotingInfo(url(L"http://127.0.0.1"), fw);
  EXPECT_EQ(t.InitializeUrlIfNeeded(), "http://127.0.0.1:8080");
  EXPECT_EQ(post(t, fw, "Function=EnumSystemExperts").hr, S_OK);
  EXPECT_EQ(fake.Count("requests:/syscfgcore/server"), 1);
  EXPECT_EQ(RemoteManager::GetRemotingInfo(url(L"https://127.0.0.1"), fw).InitializeUrlIfNeeded(),
            "https://127.0.0.1:8443");
  // A restart forgets the base URL; without a locator the default port holds.
  locator.Stop();
  EXPECT_EQ(fw->RestartComplete(L"http://127.0.0.1"), S_OK);
  EXPECT_EQ(t.InitializeUrlIfNeeded(), "http://127.0.0.1:80");
}

// A failed RPC call is a time-out only once the framework's time-out passed.
TEST(RemoteTargets, RpcCallFailedIsATimeOutOnlyAfterTheTimeOut) {
  FrameworkRef fw;
  ASSERT_EQ(fw->SetRemoteTimeout(L"http://127.0.0.1", 1000), S_OK);
  const qv::dsc::AbsTime now = qv::dsc::osdep::CurrentSystemTime();
  const qv::dsc::AbsTime earlier = now - qv::dsc::AbsTime(2.0, 0.0);
  EXPECT_EQ(RemoteManager::ConvertRpcException(1726, earlier, fw), ZT_E_TIMED_OUT);
  EXPECT_EQ(RemoteManager::ConvertRpcException(1726, now, fw), E_FAIL);
  EXPECT_EQ(RemoteManager::ConvertRpcException(1726, earlier, nullptr), E_FAIL);
  EXPECT_EQ(RemoteManager::ConvertRpcException(1722, now, fw), ZT_E_UNREACHABLE);
}

// A call waiting for a pooled connection ends when aborted, once it gets the
// connection; the exchange running on it belongs to another framework and
// goes on.
TEST(RemoteTargets, AbortOfAWaitingCallSparesOtherFrameworks) {
  FrameworkRef fw, other;
  FakeRemote fake;
  fake.Inject("function=Hold&hold=1&times=4");
  CRemotingInfo& t = RemoteManager::GetRemotingInfo(url(L"http://127.0.0.1"), fw);
  RemoteManager::GetRemotingInfo(url(L"http://127.0.0.1"), other);
  std::vector<Exchange> held(4);
  std::vector<std::thread> threads;
  for (auto& r : held) threads.emplace_back([&] { r = post(t, fw, "Function=Hold"); });
  ASSERT_TRUE(fake.WaitCount("held", 4));
  Exchange waiting;
  std::thread late([&] { waiting = post(t, other, "Function=Late"); });
  // Aborts nothing until the late call has queued for a connection.
  while (other->AbortRemoteCalls(L"http://127.0.0.1", 0) == S_FALSE) std::this_thread::yield();
  // It notices once it has the connection.
  fake.Release();
  late.join();
  EXPECT_EQ(waiting.hr, ZT_E_CALL_ABORTED);
  for (auto& th : threads) th.join();
  for (const auto& r : held) EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(fake.Count("function:Late"), 0);
}
