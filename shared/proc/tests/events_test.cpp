#include "qv/shared/proc/Event.h"

#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qv/foundation/String.h"
#include "qv/foundation/osdep/OSException.h"

namespace {

using namespace qv::dsc;
using namespace qv::dsc::osdep;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

const std::string kDir = "/var/tmp/velcor/shared/namedEvent/";

bool exists(const std::string& p) {
  struct stat sb;
  return ::stat(p.c_str(), &sb) == 0;
}

WideString wide(const std::string& s) { return WideString(NarrowString(s.c_str())); }

// The set number and index an event file names.
std::pair<std::uint32_t, std::uint32_t> placeOf(const std::string& name) {
  std::ifstream f(kDir + name, std::ios::binary);
  char b[9] = {};
  f.read(b, 9);
  std::uint32_t set, index;
  std::memcpy(&set, b + 1, 4);
  std::memcpy(&index, b + 5, 4);
  return {set, index};
}

std::uint32_t freeRecords(unsigned set) {
  std::ifstream f(kDir + "sem_" + std::to_string(set), std::ios::binary);
  char b[18] = {};
  f.read(b, 18);
  std::uint32_t n;
  std::memcpy(&n, b + 10, 4);
  return n;
}

// ------------------------------------------------------------- in-process

TEST(EventTest, ResetModes) {
  Event autoEv(false, false);
  autoEv.set();
  autoEv.set();  // at most one pending signal
  EXPECT_TRUE(autoEv.checkOnly());
  EXPECT_TRUE(autoEv.checkOnly());
  EXPECT_TRUE(autoEv.wait(0));  // consumes it
  EXPECT_FALSE(autoEv.check());

  Event manual(true, true);
  EXPECT_TRUE(manual.check());
  EXPECT_TRUE(manual.wait(0));
  EXPECT_TRUE(manual.wait(kInfinite));
  manual.resetIfAuto();
  EXPECT_TRUE(manual.checkOnly());
  manual.reset();
  EXPECT_FALSE(manual.check());

  autoEv.set();
  autoEv.resetIfAuto();
  EXPECT_FALSE(autoEv.checkOnly());
}

TEST(EventTest, TimedWaitAndWaiters) {
  Event autoEv(false, false);
  const auto t0 = Clock::now();
  EXPECT_FALSE(autoEv.wait(80));
  EXPECT_GE(msSince(t0), 75);

  // A manual event releases every waiter; an automatic one a single waiter
  // per signal.
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual);
    Event ev(manual, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { released += ev.wait(500) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ev.set();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(manual ? 3 : 1, released.load());
  }
}

// --------------------------------------------------------- multi-event waits

template <class E>
struct Maker;
template <>
struct Maker<Event> {
  static std::unique_ptr<Event> make(int, bool manual, bool initial) {
    return std::make_unique<Event>(manual, initial);
  }
};
template <>
struct Maker<NamedEvent> {
  static std::unique_ptr<NamedEvent> make(int i, bool manual, bool initial) {
    return std::make_unique<NamedEvent>(wide("multi" + std::to_string(i)), manual, initial);
  }
};

template <class E>
class MultiWait : public ::testing::Test {};
using EventKinds = ::testing::Types<Event, NamedEvent>;
TYPED_TEST_SUITE(MultiWait, EventKinds);

TYPED_TEST(MultiWait, AnyAndAll) {
  // a: automatic, not set; b, c: automatic, set; d: manual, set.
  auto a = Maker<TypeParam>::make(0, false, false);
  auto b = Maker<TypeParam>::make(1, false, true);
  auto c = Maker<TypeParam>::make(2, false, true);
  auto d = Maker<TypeParam>::make(3, true, true);
  TypeParam* list[] = {a.get(), b.get(), c.get(), d.get()};

  EXPECT_EQ(0u, WaitForMultipleEvents(0, list, false, 0, 50));
  // Any: the first signalled one, and only it is consumed.
  EXPECT_EQ(1u, WaitForMultipleEvents(4, list, false, 100, 50));
  EXPECT_FALSE(b->checkOnly());
  EXPECT_TRUE(c->checkOnly());

  // All, with one never set: times out after about the timeout, consuming
  // nothing.
  auto t0 = Clock::now();
  EXPECT_EQ(kInfinite, WaitForMultipleEvents(4, list, true, 120, 50));
  EXPECT_GE(msSince(t0), 115);
  EXPECT_LT(msSince(t0), 1000);
  EXPECT_TRUE(c->checkOnly());
  EXPECT_TRUE(d->checkOnly());

  // All, completed by a late signal: automatic events are then reset, the
  // manual one stays set.
  b->set();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    a->set();
  });
  EXPECT_EQ(0u, WaitForMultipleEvents(4, list, true, kInfinite, 5));
  late.join();
  EXPECT_FALSE(a->checkOnly());
  EXPECT_FALSE(b->checkOnly());
  EXPECT_FALSE(c->checkOnly());
  EXPECT_TRUE(d->checkOnly());

  // Any without a time limit, woken by another thread.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c->set();
  });
  TypeParam* abc[] = {a.get(), b.get(), c.get()};
  EXPECT_EQ(2u, WaitForMultipleEvents(3, abc, false, kInfinite, 0));
  setter.join();
  t0 = Clock::now();
  EXPECT_EQ(kInfinite, WaitForMultipleEvents(3, abc, false, 60, 25));
  EXPECT_GE(msSince(t0), 55);
}

// ------------------------------------------------------------ named events

// A second process driving named events through a line protocol.
class Peer {
 public:
  Peer() {
    int in[2], out[2];
    EXPECT_EQ(0, ::pipe(in));
    EXPECT_EQ(0, ::pipe(out));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(QV_NAMED_EVENT_PEER, QV_NAMED_EVENT_PEER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Peer() {
    ::close(to_);
    ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  void send(const std::string& cmd) {
    const std::string l = cmd + "\n";
    ASSERT_EQ(static_cast<ssize_t>(l.size()), ::write(to_, l.data(), l.size()));
  }
  // The next reply line; "timeout" when none comes in time.
  std::string reply(int timeoutMs = 5000) {
    std::string l;
    char c;
    while (true) {
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return "timeout";
      if (::read(from_, &c, 1) != 1) return "eof";
      if (c == '\n') return l;
      l += c;
    }
  }
  std::string ask(const std::string& cmd) {
    send(cmd);
    return reply();
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

TEST(NamedEventTest, SharedBetweenProcesses) {
  NamedEvent mine(wide("shared-manual"), true, false);
  Peer peer;
  // The event is open here, so the peer's initial state is ignored.
  ASSERT_EQ("ok", peer.ask("open shared-manual 1 1"));
  EXPECT_EQ("0", peer.ask("checkonly"));
  mine.set();
  EXPECT_EQ("1", peer.ask("check"));
  EXPECT_EQ("1", peer.ask("check"));  // manual: stays signalled
  EXPECT_EQ("ok", peer.ask("reset"));
  EXPECT_FALSE(mine.check());
  EXPECT_FALSE(mine.wait(60));

  // An automatic event: a blocked waiter in the other process is released by
  // one set, which it consumes.
  NamedEvent autoEv(wide("shared-auto"), false, false);
  ASSERT_EQ("ok", peer.ask("open shared-auto 0 0"));
  peer.send("wait inf");
  EXPECT_EQ("timeout", peer.reply(100));
  autoEv.set();
  EXPECT_EQ("1", peer.reply());
  EXPECT_FALSE(autoEv.checkOnly());
  peer.send("set");
  EXPECT_EQ("ok", peer.reply());
  EXPECT_TRUE(autoEv.wait(1000));
  EXPECT_FALSE(autoEv.check());
}

TEST(NamedEventTest, LastCloserRemovesRecordFileAndSet) {
  {
    NamedEvent ev(wide("short-lived"), true, false);
    auto [set, index] = placeOf("short-lived");
    EXPECT_EQ(1u, set);
    EXPECT_EQ(127u, freeRecords(1));
    Peer peer;
    ASSERT_EQ("ok", peer.ask("open short-lived 1 0"));
    ASSERT_EQ("ok", peer.ask("close"));
    EXPECT_TRUE(exists(kDir + "short-lived"));  // still open here
  }
  EXPECT_FALSE(exists(kDir + "short-lived"));
  EXPECT_FALSE(exists(kDir + "sem_1"));
}

TEST(NamedEventTest, NamesAndModes) {
  NamedEvent a(wide("Mode-Check"), false, false);
  NamedEvent same(wide("mode-check"), false, true);  // names ignore case
  a.set();
  EXPECT_TRUE(same.check());
  struct Case {
    const wchar_t* name;
    bool manual;
  };
  for (const Case& c : {Case{L"MODE-CHECK", true}, Case{L"", false}, Case{L".", false},
                        Case{L"..", false}, Case{L"../mutex/x", false}, Case{L"a/b", false}}) {
    try {
      NamedEvent bad{WideString(c.name), c.manual, false};
      ADD_FAILURE() << "opened";
    } catch (const PosixError& e) {
      EXPECT_EQ(static_cast<std::uint32_t>(EINVAL), e.whatcode());
    }
  }
}

TEST(NamedEventTest, The129thEventLandsInTheSecondSet) {
  std::vector<std::unique_ptr<NamedEvent>> events;
  for (int i = 0; i < 129; ++i)
    events.push_back(std::make_unique<NamedEvent>(wide("many" + std::to_string(i)), i % 2 == 0, false));
  EXPECT_EQ(1u, placeOf("many127").first);
  EXPECT_EQ(std::make_pair(2u, 0u), placeOf("many128"));
  EXPECT_EQ(0u, freeRecords(1));
  events[128]->set();
  EXPECT_TRUE(events[128]->checkOnly());
  EXPECT_FALSE(events[0]->checkOnly());
  events.clear();
  EXPECT_FALSE(exists(kDir + "sem_1"));
  EXPECT_FALSE(exists(kDir + "sem_2"));
  EXPECT_FALSE(exists(kDir + "many0"));
  // Their System V sets are gone too.
  seminfo info{};
  ASSERT_GE(::semctl(0, 0, SEM_INFO, &info), 0);
  EXPECT_EQ(0, info.semusz);
}

TEST(NamedEventTest, KilledUsersBlockNobody) {
  {
    // The only user dies with the event open: the next first opener gets
    // the same record back and its own initial state.
    Peer peer;
    ASSERT_EQ("ok", peer.ask("open orphan 1 0"));
    const auto where = placeOf("orphan");
    peer.kill();
    NamedEvent ev(wide("orphan"), true, true);
    EXPECT_TRUE(ev.checkOnly());
    EXPECT_EQ(where, placeOf("orphan"));
    EXPECT_EQ(127u, freeRecords(where.first));
  }
  {
    // A waiter killed while blocked consumes nothing.
    NamedEvent ev(wide("waited-on"), false, false);
    Peer peer;
    ASSERT_EQ("ok", peer.ask("open waited-on 0 0"));
    peer.send("wait inf");
    EXPECT_EQ("timeout", peer.reply(50));
    peer.kill();
    ev.set();
    EXPECT_TRUE(ev.check());
  }
  {
    // A process killed while it holds the state-file lock.
    Peer peer;
    ASSERT_EQ("locked", peer.ask("lockstate"));
    Peer blocked;
    blocked.send("open after-holder 1 1");
    EXPECT_EQ("timeout", blocked.reply(100));
    peer.kill();
    EXPECT_EQ("ok", blocked.reply());
    EXPECT_EQ("1", blocked.ask("checkonly"));
  }
  EXPECT_FALSE(exists(kDir + "after-holder"));
  EXPECT_FALSE(exists(kDir + "sem_1"));
}

}  // namespace
