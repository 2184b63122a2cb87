// Notifications from a remote target: framework objects register with the
// fake remote system, which a test makes raise events, kill and restart.
// The worker thread that long-polls the target must deliver events, report
// the target's loss, register again, and never deadlock on its own joins.
#include <qv/testing/fixtures/syscfg/drain_strings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NotifyManagerRemote.h"
#include <qv/testing/fakes/remote-system/FakeRemote.h>
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/core/SysFramework.h"

namespace {

using namespace std::chrono_literals;
using Framework = CQVComObject<SysFramework>;

struct Event {
  ztSysNotifyEventType kind;
  std::vector<std::wstring> uris;
};

// A client's handler: records what it hears; `inside` runs in the callback.
class Handler : public IztSysNotificationHandler {
 public:
  std::function<void(const Event&)> inside;

  HRESULT QueryInterface(const IID&, void** out) override {
    *out = this;
    AddRef();
    return S_OK;
  }
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override { return --refs_; }
  HRESULT NotifySystemEvent(void*, ztSysNotifyEventType kind, IztSysEnumStringList* uris) override {
    Event e{kind, drainStrings(uris)};
    {
      std::lock_guard<std::mutex> hold(mutex_);
      events_.push_back(e);
    }
    changed_.notify_all();
    if (inside) inside(e);
    return S_OK;
  }

  // Waits until n events arrived; returns the n-th (kind -1 on time-out).
  Event waitFor(std::size_t n) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, 60s, [&] { return events_.size() >= n; })) return {ztSysNotifyEventType(-1), {}};
    return events_[n - 1];
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_.size();
  }

 private:
  std::atomic<std::uint32_t> refs_{1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

Framework* newFramework() {
  Framework* f = nullptr;
  EXPECT_EQ(Framework::CreateInstance(&f), S_OK);
  f->AddRef();
  f->Initialize(0, 1, static_cast<ztSysFilterMode>(1), nullptr);
  return f;
}

class RemoteNotifyTest : public testing::Test {
 protected:
  static constexpr std::uint16_t kPort = 18080;

  void SetUp() override { start(); }
  void start() {
    fake_.reset();
    qv::remotesys::FakeRemoteOptions o;
    o.port = kPort;
    fake_ = std::make_unique<qv::remotesys::FakeRemote>(o);
  }
  void kill() { fake_->Stop(); }
  // A count of the fake's notification state.
  long count(const char* key) {
    const std::string state = fake_->Control("notify/state");
    const std::size_t at = state.find("\"" + std::string(key) + "\": ");
    return at == std::string::npos ? -1 : std::atol(state.c_str() + at + std::strlen(key) + 4);
  }
  void waitUntil(const char* key, long value, bool atLeast = false) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (long n; (n = count(key)) != value && !(atLeast && n > value);) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << key << " never reached " << value;
      std::this_thread::sleep_for(10ms);
    }
  }
  // With n registrations made and a poll waiting, an event of kind 2 reaches
  // the handler as its first.
  void expectServed(long n, Handler& h) {
    waitUntil("registrations", n);
    waitUntil("waiting", 1);
    raise(2, "//127.0.0.1/A/z");
    EXPECT_EQ(h.waitFor(1).kind, 2);
  }
  void raise(int reason, const std::string& uri) {
    fake_->Control("notify/event?reason=" + std::to_string(reason) + "&uri=" + uri);
  }

  std::unique_ptr<qv::remotesys::FakeRemote> fake_;
  const std::wstring target_ = L"http://127.0.0.1:" + std::to_wstring(kPort);
};

TEST_F(RemoteNotifyTest, EventsReachClientsLossGivesKind4AndANewInstallRegistersAgain) {
  Framework* one = newFramework();
  Framework* two = newFramework();
  Framework* onlyB = newFramework();
  Handler h1, h2, hb;
  ASSERT_EQ(one->RegisterNotificationCallback(target_.c_str(), &h1, nullptr), S_OK);
  ASSERT_EQ(two->RegisterNotificationCallback(target_.c_str(), &h2, nullptr), S_OK);
  ASSERT_EQ(onlyB->RegisterNotificationCallback((target_ + L"/B").c_str(), &hb, nullptr), S_OK);
  // One registration serves every client of the target; polls answered
  // "no event" are simply repeated.
  waitUntil("registrations", 1);
  fake_->Control("notify/delay?seconds=0.02");
  waitUntil("polls", 5, true);
  waitUntil("waiting", 1);

  raise(1, "//127.0.0.1/A/x");
  const std::wstring itemX = target_ + L"/A/x";
  for (Handler* h : {&h1, &h2}) {
    const Event e = h->waitFor(1);
    EXPECT_EQ(e.kind, 1);
    EXPECT_EQ(e.uris, std::vector<std::wstring>{itemX});
  }
  raise(3, "//127.0.0.1/B/y");
  EXPECT_EQ(hb.waitFor(1).kind, 3);  // the client naming expert B heard only B's event
  EXPECT_EQ(h1.waitFor(2).kind, 3);

  // The target goes away: every client hears kind 4 with the target's URL.
  kill();
  for (auto [h, n] : {std::pair{&h1, 3}, {&h2, 3}, {&hb, 2}}) {
    const Event e = h->waitFor(n);
    EXPECT_EQ(e.kind, 4);
    EXPECT_EQ(e.uris, std::vector<std::wstring>{target_});
  }

  // Back again: a new install registers anew and the old clients hear too.
  start();
  Framework* three = newFramework();
  Handler h3;
  ASSERT_EQ(three->RegisterNotificationCallback(target_.c_str(), &h3, nullptr), S_OK);
  expectServed(1, h3);
  EXPECT_EQ(h1.waitFor(4).kind, 2);

  // The last client out closes the registration at the target.
  for (Framework* f : {one, two, onlyB, three}) f->Release();
  waitUntil("contexts", 0);
  waitUntil("unregistrations", 1);
}

// The worker's handler, blocked until released, then registers another
// framework object with the target (which takes the registry lock and the
// manager's lock) while the test's thread runs an operation that waits for
// that worker. Such joins must happen with no lock held.
class ReentrantHandler : public Handler {
 public:
  ReentrantHandler(const std::wstring& target, ztSysNotifyEventType kind) {
    inside = [this, target, kind](const Event& e) {
      if (e.kind != kind || entered_) return;
      entered_ = true;
      entered.set_value();
      released.wait();
      joined = newFramework();
      joinedResult = joined->RegisterNotificationCallback(target.c_str(), &joinedHandler, nullptr);
    };
  }
  std::promise<void> entered, release;
  std::shared_future<void> released{release.get_future()};
  Framework* joined = nullptr;
  Handler joinedHandler;
  HRESULT joinedResult = E_UNEXPECTED;

 private:
  bool entered_ = false;
};

// Waits for an operation that a blocked worker holds up: it must still be
// waiting, and finish once the worker is released. A deadlock ends the test
// program, since the operation's thread can never be joined.
template <class F>
void finishesAfterRelease(ReentrantHandler& h, F operation) {
  ASSERT_EQ(h.entered.get_future().wait_for(60s), std::future_status::ready);
  auto done = std::async(std::launch::async, operation);
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "did not wait for the worker";
  h.release.set_value();
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "deadlocked on the worker";
    std::_Exit(1);
  }
  done.get();
  EXPECT_EQ(h.joinedResult, S_OK);
}

TEST_F(RemoteNotifyTest, InstallAfterLossJoinsTheOldWorkerWithNoLockHeld) {
  Framework* one = newFramework();
  ReentrantHandler h1(target_, 4);
  ASSERT_EQ(one->RegisterNotificationCallback(target_.c_str(), &h1, nullptr), S_OK);
  waitUntil("waiting", 1);
  kill();
  h1.waitFor(1);
  start();
  Framework* two = newFramework();
  Handler h2;
  finishesAfterRelease(h1, [&] { EXPECT_EQ(two->RegisterNotificationCallback(target_.c_str(), &h2, nullptr), S_OK); });

  // One registration again, heard by every client.
  waitUntil("waiting", 1);
  EXPECT_EQ(count("registrations"), 1);
  raise(1, "//127.0.0.1/A/x");
  for (Handler* h : {static_cast<Handler*>(&h1), &h2, &h1.joinedHandler}) EXPECT_EQ(h->waitFor(h == &h1 ? 2 : 1).kind, 1);
  for (Framework* f : {one, two, h1.joined}) f->Release();
}

TEST_F(RemoteNotifyTest, DestructionJoinsTheWorkerWithNoLockHeld) {
  Framework* one = newFramework();
  ReentrantHandler h1(target_, 1);
  ASSERT_EQ(one->RegisterNotificationCallback(target_.c_str(), &h1, nullptr), S_OK);
  waitUntil("waiting", 1);
  raise(1, "//127.0.0.1/A/x");
  finishesAfterRelease(h1, [&] { one->Release(); });
  // The handler's framework object registered anew with a new manager.
  expectServed(2, h1.joinedHandler);
  h1.joined->Release();
}

// A handler that releases its framework object on the worker destroys the
// manager there: the worker must not join itself, and the target must still
// be unregistered and served afterwards.
TEST_F(RemoteNotifyTest, HandlerReleasingItsFrameworkOnTheWorker) {
  Framework* one = newFramework();
  Handler h1;
  std::promise<HRESULT> inner;
  h1.inside = [&](const Event&) {
    const HRESULT hr = one->RegisterNotificationCallback(nullptr, nullptr, nullptr);  // refused on the worker
    one->Release();
    inner.set_value(hr);
  };
  ASSERT_EQ(one->RegisterNotificationCallback(target_.c_str(), &h1, nullptr), S_OK);
  waitUntil("waiting", 1);
  raise(1, "//127.0.0.1/A/x");
  auto result = inner.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), E_FAIL);
  // The manager, destroyed on its worker, still closed the registration.
  waitUntil("unregistrations", 1);

  Framework* two = newFramework();
  Handler h2;
  ASSERT_EQ(two->RegisterNotificationCallback(target_.c_str(), &h2, nullptr), S_OK);
  expectServed(2, h2);
  EXPECT_EQ(h1.count(), 1u);
  two->Release();
}

// A manager that outlives its last client must not drop the registry entry
// of the newer manager that replaced it.
TEST_F(RemoteNotifyTest, OldManagerErasesOnlyItsOwnRegistryEntry) {
  const Lumwick::CqvSystemUrl url((qv::dsc::WideString(target_.c_str())));
  Framework* one = newFramework();
  Handler h1;
  NotifyManagerBase* old = nullptr;
  ASSERT_EQ(NotifyManagerRemote::Manager(url, &old), S_OK);
  ASSERT_EQ(old->InstallNotificationCallback(&one->Settings(), target_.c_str(), &h1, nullptr), S_OK);
  ASSERT_EQ(old->UninstallNotificationCallback(&one->Settings()), S_OK);

  NotifyManagerBase* newer = nullptr;
  ASSERT_EQ(NotifyManagerRemote::Manager(url, &newer), S_OK);
  EXPECT_NE(newer, old);
  old->Release();
  NotifyManagerBase* again = nullptr;
  ASSERT_EQ(NotifyManagerRemote::Manager(url, &again), S_OK);
  EXPECT_EQ(again, newer);
  again->Release();
  newer->Release();
  one->Release();
}

TEST_F(RemoteNotifyTest, FailedRegistrationLeavesNoClient) {
  kill();
  Framework* one = newFramework();
  Handler h1;
  const HRESULT hr = one->RegisterNotificationCallback(target_.c_str(), &h1, nullptr);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  // A later registration with the target back works from scratch.
  start();
  EXPECT_EQ(one->RegisterNotificationCallback(target_.c_str(), &h1, nullptr), S_OK);
  waitUntil("registrations", 1);
  one->Release();
  waitUntil("contexts", 0);
}

}  // namespace
