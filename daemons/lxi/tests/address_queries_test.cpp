// The resolve's address queries against scripted answers: the service is
// announced and resolved through the sandbox's avahi-daemon, while the A
// record queries of the hosts named below are answered by a stand-in of the
// DNS-SD record query (this program's DNSServiceQueryRecord, which passes
// every other host on to the real library).
#include <dlfcn.h>
#include <dns_sd.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <qv/daemons/lxi/nde.h>
#include <qv/testing/fixtures/lxi/lxi_env.h>

namespace {

// One answer of a scripted query: an address, or an error; delayMs > 0 makes
// the host answer that long after the query started, kHeld only once the
// test calls releaseHeld().
constexpr int kHeld = -1;
struct Answer {
  std::array<unsigned char, 4> address{};
  int32_t error = 0;
  int delayMs = 0;
};

Answer address(unsigned char last) { return Answer{{127, 0, 0, last}}; }

// A query the stand-in answers: a socket pair whose first end the engine
// waits on; each byte on it is one answer to hand over.
struct ScriptedQuery {
  int fds[2] = {-1, -1};
  DNSServiceQueryRecordReply callback = nullptr;
  void *context = nullptr;
  std::vector<Answer> answers;
  size_t next = 0;
  std::mutex mutex;
  std::condition_variable cond;
  bool closing = false, released = false;
  std::thread late;  // writes a delayed or held answer's byte
};

// The hosts with scripted answers, by first label: the answers of the
// host's n-th query (interface index given).
using Script = std::vector<Answer> (*)(int n, uint32_t interfaceIndex);

struct StandIn {
  std::mutex mutex;
  std::map<std::string, Script> scripts;
  std::set<ScriptedQuery *> live;
  // Queries made per scripted host: the interface index of each, in order.
  std::map<std::string, std::vector<uint32_t>> calls;
} standIn;

std::string firstLabel(const char *name) {
  std::string s = name ? name : "";
  return s.substr(0, s.find('.'));
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

ScriptedQuery *scripted(DNSServiceRef ref) {
  auto *q = reinterpret_cast<ScriptedQuery *>(ref);
  std::lock_guard<std::mutex> lock(standIn.mutex);
  return standIn.live.count(q) ? q : nullptr;
}

}  // namespace

extern "C" {

DNSServiceErrorType DNSSD_API DNSServiceQueryRecord(DNSServiceRef *ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                                    const char *fullname, uint16_t rrtype, uint16_t rrclass,
                                                    DNSServiceQueryRecordReply callback, void *context) {
  Script script = nullptr;
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(standIn.mutex);
    auto it = standIn.scripts.find(firstLabel(fullname));
    if (it != standIn.scripts.end()) {
      script = it->second;
      auto &calls = standIn.calls[it->first];
      n = static_cast<int>(calls.size());
      calls.push_back(interfaceIndex);
    }
  }
  if (!script) {
    using Fn = DNSServiceErrorType(DNSSD_API *)(DNSServiceRef *, DNSServiceFlags, uint32_t, const char *, uint16_t,
                                                uint16_t, DNSServiceQueryRecordReply, void *);
    return real<Fn>("DNSServiceQueryRecord")(ref, flags, interfaceIndex, fullname, rrtype, rrclass, callback, context);
  }
  auto *q = new ScriptedQuery;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, q->fds) != 0) {
    delete q;
    return kDNSServiceErr_Unknown;
  }
  q->callback = callback;
  q->context = context;
  q->answers = script(n, interfaceIndex);
  for (const Answer &a : q->answers) {
    if (a.delayMs > 0 || a.delayMs == kHeld) {
      q->late = std::thread([q, delay = a.delayMs] {
        std::unique_lock<std::mutex> lock(q->mutex);
        auto over = [q] { return q->closing || q->released; };
        if (delay == kHeld)
          q->cond.wait(lock, over);
        else
          q->cond.wait_for(lock, std::chrono::milliseconds(delay), over);
        if (!q->closing) (void)!write(q->fds[1], "a", 1);
      });
      break;  // a late answer comes last
    }
    (void)!write(q->fds[1], "a", 1);
  }
  {
    std::lock_guard<std::mutex> lock(standIn.mutex);
    standIn.live.insert(q);
  }
  *ref = reinterpret_cast<DNSServiceRef>(q);
  return kDNSServiceErr_NoError;
}

int DNSSD_API DNSServiceRefSockFD(DNSServiceRef ref) {
  if (ScriptedQuery *q = scripted(ref)) return q->fds[0];
  return real<int(DNSSD_API *)(DNSServiceRef)>("DNSServiceRefSockFD")(ref);
}

DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef ref) {
  ScriptedQuery *q = scripted(ref);
  if (!q) return real<DNSServiceErrorType(DNSSD_API *)(DNSServiceRef)>("DNSServiceProcessResult")(ref);
  char byte;
  if (read(q->fds[0], &byte, 1) != 1 || q->next >= q->answers.size()) return kDNSServiceErr_Unknown;
  const Answer &a = q->answers[q->next++];
  const DNSServiceFlags more = q->next < q->answers.size() ? kDNSServiceFlagsMoreComing : 0;
  q->callback(ref, more, 1, a.error, "scripted.local.", kDNSServiceType_A, kDNSServiceClass_IN, a.error ? 0 : 4,
              a.error ? nullptr : a.address.data(), 120, q->context);
  return kDNSServiceErr_NoError;
}

void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef ref) {
  ScriptedQuery *q = scripted(ref);
  if (!q) return real<void(DNSSD_API *)(DNSServiceRef)>("DNSServiceRefDeallocate")(ref);
  {
    std::lock_guard<std::mutex> lock(standIn.mutex);
    standIn.live.erase(q);
  }
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    q->closing = true;
  }
  q->cond.notify_all();
  if (q->late.joinable()) q->late.join();
  close(q->fds[0]);
  close(q->fds[1]);
  delete q;
}

}  // extern "C"

namespace {

using lxitest::Announcement;
using lxitest::waitFor;

// The announced instance of that name (browsed until it shows).
nde::mDNSServiceInstance browsed(const std::string &name) {
  nde::mDNSServiceInstance found;
  EXPECT_TRUE(waitFor([&] {
    nde::InstanceSet set;
    nde::nde_browse("_lxi._tcp", "local", set, 1);
    for (const auto &i : set)
      if (i.name == name) found = i;
    return !found.name.empty();
  })) << name;
  return found;
}

std::vector<uint32_t> callsOf(const std::string &host) {
  std::lock_guard<std::mutex> lock(standIn.mutex);
  return standIn.calls[host];
}

// Held answers of the queries still open are given now.
void releaseHeld() {
  std::lock_guard<std::mutex> lock(standIn.mutex);
  for (ScriptedQuery *q : standIn.live) {
    std::lock_guard<std::mutex> hold(q->mutex);
    q->released = true;
    q->cond.notify_all();
  }
}

// A first answer of 127.0.0.1 is asked once more, on both lists, and the
// second round's answers are the ones kept; the engine asks no third time.
// A host without an A record gets 127.0.0.1 after one round.
TEST(AddressQueries, LoopbackAskedAgainAndNoRecord) {
  {
    std::lock_guard<std::mutex> lock(standIn.mutex);
    standIn.scripts["loopfirst"] = [](int n, uint32_t) -> std::vector<Answer> {
      if (n < 2) return {address(1)};
      return {address(1), address(31)};
    };
    standIn.scripts["norecord"] = [](int, uint32_t) -> std::vector<Answer> {
      Answer none;
      none.error = nde::kDnssdNoSuchRecord;
      return {none};
    };
  }
  Announcement loop("Loop First", "loopfirst", "127.0.0.31"), none("No Record", "norecord", "127.0.0.32");
  const nde::mDNSServiceInstance li = browsed("Loop First"), ni = browsed("No Record");

  nde::ResolveMap m;
  ASSERT_EQ(nde::nde_resolve(li, m, 5), nde::kOk);
  EXPECT_EQ(m["IPAddr"], L"127.0.0.1");
  EXPECT_EQ(m["IPAddr1"], L"127.0.0.31") << "the second round's list";
  EXPECT_EQ(m["ConnectionIP"], L"127.0.0.1");
  EXPECT_EQ(callsOf("loopfirst"), (std::vector<uint32_t>{0, li.interfaceIndex, 0, li.interfaceIndex}));

  nde::ResolveMap n;
  ASSERT_EQ(nde::nde_resolve(ni, n, 5), nde::kOk);
  EXPECT_EQ(n["IPAddr"], L"127.0.0.1");
  EXPECT_EQ(n.count("IPAddr1"), 0u);
  EXPECT_EQ(n.count("ConnectionIP"), 0u);
  EXPECT_EQ(n["Hostname"], L"norecord");
  EXPECT_EQ(callsOf("norecord"), (std::vector<uint32_t>{0, ni.interfaceIndex}));
}

// A resolve given 20 seconds still gives each address query 15 at most: a
// host whose answer takes 17 seconds fails the resolve with the time-out.
TEST(AddressQueries, QueryTimeCappedAtFifteenSeconds) {
  {
    std::lock_guard<std::mutex> lock(standIn.mutex);
    standIn.scripts["slowhost"] = [](int, uint32_t) -> std::vector<Answer> {
      Answer late = address(33);
      late.delayMs = 17000;
      return {late};
    };
  }
  Announcement slow("Slow Host", "slowhost", "127.0.0.33");
  const nde::mDNSServiceInstance si = browsed("Slow Host");
  nde::ResolveMap m;
  EXPECT_EQ(nde::nde_resolve(si, m, 20), nde::kTimeout);
  EXPECT_EQ(callsOf("slowhost").size(), 1u) << "the first query's time-out ends the resolve";
}

// A stop while the pump resolver waits for a host's address (the answer held
// back by the stand-in) ends that wait at once, and the answer that comes
// later reaches no callback. A callback may stop its own resolver.
TEST(AddressQueries, StoppedPumpResolverCallsBackNoMore) {
  {
    std::lock_guard<std::mutex> lock(standIn.mutex);
    standIn.scripts["heldhost"] = [](int n, uint32_t) -> std::vector<Answer> {
      Answer held = address(34);
      if (n == 0) held.delayMs = kHeld;
      return {held};
    };
  }
  Announcement host("Held Host", "heldhost", "127.0.0.34");
  browsed("Held Host");
  struct Calls {
    std::atomic<int> n{0};
    nde::ndeResolverStorage *stopHere = nullptr;  // stopped from within the callback
    static void callback(const nde::ResolveMap &, const char *, void *ctx) {
      auto *self = static_cast<Calls *>(ctx);
      ++self->n;
      if (self->stopHere) {
        EXPECT_EQ(nde::nde_stop_resolver(self->stopHere), nde::kOk);
      }
    }
  } calls;

  nde::ndeResolverStorage *resolver = nullptr;
  ASSERT_EQ(nde::nde_build_resolver({"Held Host"}, "_lxi._tcp", "local", Calls::callback, &calls, &resolver), nde::kOk);
  std::atomic<int> pumped{99};
  std::thread pumping([&] { pumped = nde::nde_pump_resolver(resolver, 3600); });
  // The pump is in the host's address query once the stand-in has it.
  EXPECT_TRUE(waitFor([] { return callsOf("heldhost").size() == 1; }));
  EXPECT_EQ(nde::nde_stop_resolver(resolver), nde::kOk);
  const int afterStop = calls.n;
  EXPECT_TRUE(waitFor([&] { return pumped != 99; })) << "the stop ends the pump within the address query";
  releaseHeld();
  pumping.join();
  EXPECT_EQ(pumped, nde::kOk);
  EXPECT_EQ(afterStop, 0);
  EXPECT_EQ(calls.n, afterStop) << "a callback after the stop returned";
  EXPECT_EQ(nde::nde_destroy_resolver(resolver), nde::kOk);

  // The host now answers at once; the callback stops its own resolver.
  ASSERT_EQ(nde::nde_build_resolver({"Held Host"}, "_lxi._tcp", "local", Calls::callback, &calls, &resolver), nde::kOk);
  calls.n = 0;
  calls.stopHere = resolver;
  EXPECT_TRUE(waitFor([&] {
    EXPECT_EQ(nde::nde_pump_resolver(resolver, 1), nde::kOk);
    return calls.n == 1;
  }));
  EXPECT_EQ(nde::nde_pump_resolver(resolver, 3600), nde::kOk) << "stopped";
  EXPECT_EQ(nde::nde_destroy_resolver(resolver), nde::kOk);
}

}  // namespace
