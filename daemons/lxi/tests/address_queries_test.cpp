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
// the host answer that long after the query started.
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
  bool closing = false;
  std::thread late;  // writes a delayed answer's byte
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
    if (a.delayMs > 0) {
      q->late = std::thread([q, delay = a.delayMs] {
        std::unique_lock<std::mutex> lock(q->mutex);
        if (!q->cond.wait_for(lock, std::chrono::milliseconds(delay), [q] { return q->closing; }))
          (void)!write(q->fds[1], "a", 1);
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

}  // namespace
