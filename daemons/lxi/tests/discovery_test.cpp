// DNS-SD discovery on loopback through the sandbox's avahi-daemon: the
// engine, the browse and resolve threads, and the daemon program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/inotify.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <qv/daemons/lxi/LxiTargetMap.h>
#include <qv/daemons/lxi/LxiThreads.h>
#include <qv/testing/fixtures/lxi/http_stub.h>
#include <qv/testing/fixtures/lxi/lxi_env.h>
#include <qv/daemons/lxi/nde.h>

namespace {

using namespace lxitest;

std::string document(const std::string &address) {
  return identification("<Manufacturer>Corvane</Manufacturer><InstrumentAddressString>TCPIP::" + address +
                        "::INSTR</InstrumentAddressString>");
}

std::string rsrc(const std::string &address) { return "TCPIP0::" + address + "::inst0::INSTR"; }

bool confHas(const std::string &text) { return slurp(kConf).find(text) != std::string::npos; }

std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// ------------------------------------------------------------------ engine

struct Snapshots {
  std::mutex mutex;
  std::vector<std::set<std::string>> seen;
  std::set<std::string> threads;
  static void callback(const nde::InstanceSet &set, void *ctx, int) {
    auto *self = static_cast<Snapshots *>(ctx);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->threads.insert(threadName());
    }
    std::set<std::string> names;
    for (const auto &i : set) {
      EXPECT_EQ(i.type, "_lxi._tcp");
      EXPECT_EQ(i.domain, "local") << "no trailing dot";
      EXPECT_EQ(i.tag, -1);
      names.insert(i.name);
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    if (self->seen.empty() || self->seen.back() != names) self->seen.push_back(names);
  }
  bool last(const std::set<std::string> &s) {
    std::lock_guard<std::mutex> lock(mutex);
    return !seen.empty() && seen.back() == s;
  }
};

TEST(Engine, BrowseSnapshotsAndExit) {
  Snapshots snaps;
  std::shared_ptr<nde::ndeBrowseEventHandler> handler;
  qv::dsc::osdep::Event started(false, false);
  std::atomic<int> result{99};
  std::thread browsing([&] {
    result = nde::nde_browse("_lxi._tcp", "local", Snapshots::callback, &snaps, 600, &handler, &started);
  });
  ASSERT_TRUE(started.wait(10000));
  {
    Announcement a("Meter A", "meter-a", "127.0.0.2");
    ASSERT_TRUE(waitFor([&] { return snaps.last({"Meter A"}); }));
    a.withdraw();
    ASSERT_TRUE(waitFor([&] { return snaps.last({}); }));
    Announcement again("Meter A", "meter-a2", "127.0.0.2");
    ASSERT_TRUE(waitFor([&] { return snaps.last({"Meter A"}); }));
  }
  // exit() from another thread ends the browse at once, through the
  // engine's own wake-up pipe; the library's operation is released cleanly.
  handler->exit();
  browsing.join();
  EXPECT_EQ(result, 0);
  std::lock_guard<std::mutex> lock(snaps.mutex);
  ASSERT_GE(snaps.seen.size(), 3u);
  EXPECT_EQ(snaps.seen.back(), std::set<std::string>{"Meter A"});
  EXPECT_EQ(snaps.threads, std::set<std::string>{"Browse-data"});
  EXPECT_EQ(nde::nde_browse("_lxi._tcp", "local", nullptr, nullptr, 1, nullptr, nullptr), nde::kBadParam);
}

TEST(Engine, ResolveKeys) {
  Announcement a("Scope B", "scope-b", "127.0.0.3", {"Model=X1", "ReqHostname=scope-req"});
  Announcement b("Plain C", "plain-c", "127.0.0.4", {"Hostname=fromtxt", "QVPort=1"});
  nde::InstanceSet set;
  ASSERT_TRUE(waitFor([&] {
    set.clear();
    nde::nde_browse("_lxi._tcp", "local", set, 1);
    return set.size() == 2;
  }));
  std::map<std::string, nde::ResolveMap> maps;
  for (const auto &i : set) ASSERT_EQ(nde::nde_resolve(i, maps[i.name], 5), 0) << i.name;
  auto &s = maps["Scope B"];
  EXPECT_EQ(s["Hostname"], L"scope-req") << "ReqHostname names the host";
  EXPECT_EQ(s["IPAddr"], L"127.0.0.3");
  EXPECT_EQ(s["ConnectionIP"], L"127.0.0.3");
  EXPECT_EQ(s["LocHostname"].rfind(L"scope-b.local", 0), 0u);
  EXPECT_EQ(s["QVPort"], L"80");
  EXPECT_EQ(s["Model"], L"X1");
  EXPECT_EQ(s["NetworkAdapter"], L"eth" + std::to_wstring(set.begin()->interfaceIndex));
  auto &p = maps["Plain C"];
  EXPECT_EQ(p["Hostname"], L"plain-c") << "the engine's keys replace the TXT record's";
  EXPECT_EQ(p["QVPort"], L"80");

  // Configuration servers before version 5.1 get no address queries.
  {
    Announcement old("Old", "old", "127.0.0.5", {"version=5.0"}, "_syscfgcore._tcp");
    Announcement current("Current", "current", "127.0.0.6", {"version=5.1"}, "_syscfgcore._tcp");
    nde::InstanceSet servers;
    ASSERT_TRUE(waitFor([&] {
      servers.clear();
      nde::nde_browse("_syscfgcore._tcp", "local", servers, 1);
      return servers.size() == 2;
    }));
    for (const auto &i : servers) {
      nde::ResolveMap m;
      ASSERT_EQ(nde::nde_resolve(i, m, 5), 0);
      EXPECT_EQ(m.count("IPAddr"), i.name == "Current" ? 1u : 0u) << i.name;
      EXPECT_EQ(m["QVPort"], L"80");
    }
  }

  // The map form resolves every instance through its data thread; each entry is what the
  // blocking resolve gave.
  std::map<nde::mDNSServiceInstance, nde::ResolveMap> scan;
  EXPECT_EQ(nde::nde_scan("_lxi._tcp", "local", scan, 1), 0);
  ASSERT_EQ(scan.size(), 2u);
  for (const auto &entry : scan) EXPECT_EQ(entry.second, maps[entry.first.name]) << entry.first.name;

  // The callback form calls back on a data thread of its own, once per
  // resolved instance; a resolve that fails never reaches the callback.
  struct Seen {
    std::mutex mutex;
    std::map<std::string, nde::ResolveMap> maps;
    std::set<std::thread::id> threads;
    std::set<std::string> names;
    static void callback(const nde::mDNSServiceInstance &i, const nde::ResolveMap &m, void *ctx) {
      auto *self = static_cast<Seen *>(ctx);
      std::lock_guard<std::mutex> lock(self->mutex);
      self->maps[i.name] = m;
      self->threads.insert(std::this_thread::get_id());
      self->names.insert(threadName());
    }
  } seen;
  EXPECT_EQ(nde::nde_scan("_lxi._tcp", "local", Seen::callback, &seen, 1), 0);
  EXPECT_EQ(seen.maps, maps);
  EXPECT_EQ(seen.threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(seen.names, std::set<std::string>{"Resolve-data"});
  EXPECT_EQ(nde::nde_resolve({"Nobody", "_lxi._tcp", "local", 0, -1}, Seen::callback, &seen, 1), nde::kTimeout);
  EXPECT_EQ(seen.maps.size(), 2u);
  EXPECT_EQ(nde::nde_scan("_lxi._tcp", "local", static_cast<nde::ResolveCallback>(nullptr), nullptr, 1),
            nde::kBadParam);

  nde::ResolveMap none;
  EXPECT_EQ(nde::nde_resolve({"Nobody", "_lxi._tcp", "local", 0, -1}, none, 1), nde::kTimeout);
  EXPECT_EQ(nde::nde_resolve(*set.begin(), none, 0), nde::kBadParam);
}

// Pump-style browser and resolver: names and results as the callbacks saw
// them, on the pumping thread.
struct Pumped {
  std::set<std::string> names;
  std::map<std::string, nde::ResolveMap> results;
  static void browsed(const std::vector<std::string> &n, void *ctx) {
    static_cast<Pumped *>(ctx)->names.insert(n.begin(), n.end());
  }
  static void resolved(const nde::ResolveMap &m, const char *name, void *ctx) {
    static_cast<Pumped *>(ctx)->results[name] = m;
  }
};

TEST(Engine, PumpBrowserAndResolver) {
  Announcement a("Pump D", "pump-d", "127.0.0.7", {"Model=P2"});
  Pumped seen;
  nde::ndeBrowserStorage *browser = nullptr;
  ASSERT_EQ(nde::nde_build_browser("_lxi._tcp", "local", Pumped::browsed, &seen, &browser), 0);
  ASSERT_TRUE(waitFor([&] {
    EXPECT_EQ(nde::nde_pump_browser(browser, 1), 0);
    return seen.names.count("Pump D") == 1;
  }));
  // A stop from another thread ends a pump with time left (an hour: a
  // pump that is not woken outlives the test's time limit); later pumps
  // return at once.
  std::atomic<int> pumped{99};
  std::thread pumping([&] { pumped = nde::nde_pump_browser(browser, 3600); });
  EXPECT_EQ(nde::nde_stop_browser(browser), 0);
  pumping.join();
  EXPECT_EQ(pumped, 0);
  EXPECT_EQ(nde::nde_pump_browser(browser, 3600), 0);
  EXPECT_EQ(nde::nde_destroy_browser(browser), 0);

  // The announced instance resolves; one that nobody announces stays
  // pending without a callback.
  nde::ndeResolverStorage *resolver = nullptr;
  ASSERT_EQ(nde::nde_build_resolver({"Pump D", "Nobody Here"}, "_lxi._tcp", "local", Pumped::resolved, &seen,
                                    &resolver),
            0);
  ASSERT_TRUE(waitFor([&] {
    EXPECT_EQ(nde::nde_pump_resolver(resolver, 1), 0);
    return seen.results.count("Pump D") == 1;
  }));
  auto &m = seen.results["Pump D"];
  EXPECT_EQ(m["Hostname"], L"pump-d");
  EXPECT_EQ(m["IPAddr"], L"127.0.0.7");
  EXPECT_EQ(m["QVPort"], L"80");
  EXPECT_EQ(m["Model"], L"P2");
  EXPECT_EQ(nde::nde_pump_resolver(resolver, 1), 0);
  EXPECT_EQ(seen.results.size(), 1u);
  pumped = 99;
  std::thread resolving([&] { pumped = nde::nde_pump_resolver(resolver, 3600); });
  EXPECT_EQ(nde::nde_stop_resolver(resolver), 0);
  resolving.join();
  EXPECT_EQ(pumped, 0);
  EXPECT_EQ(nde::nde_pump_resolver(resolver, 3600), 0);
  EXPECT_EQ(nde::nde_destroy_resolver(resolver), 0);

  // Null handles and out-pointers, and negative budgets.
  EXPECT_EQ(nde::nde_build_browser("_lxi._tcp", "local", Pumped::browsed, &seen, nullptr), nde::kBadParam);
  EXPECT_EQ(nde::nde_build_resolver({"x"}, "_lxi._tcp", "local", Pumped::resolved, &seen, nullptr), nde::kBadParam);
  for (int r : {nde::nde_pump_browser(nullptr, 1), nde::nde_stop_browser(nullptr), nde::nde_destroy_browser(nullptr),
                nde::nde_pump_resolver(nullptr, 1), nde::nde_stop_resolver(nullptr),
                nde::nde_destroy_resolver(nullptr)})
    EXPECT_EQ(r, nde::kBadParam);
  ASSERT_EQ(nde::nde_build_browser("_lxi._tcp", "local", nullptr, nullptr, &browser), 0);
  EXPECT_EQ(nde::nde_pump_browser(browser, -1), nde::kBadParam);
  EXPECT_EQ(nde::nde_destroy_browser(browser), 0);
}

// ----------------------------------------------------- browse and resolve

// Counts completed writes of visaconf.ini (the rewrite saves through a
// temporary file renamed over it).
class Rewrites {
 public:
  Rewrites() {
    std::filesystem::create_directories("/Library/Preferences/QVvisa");
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, "/Library/Preferences/QVvisa", IN_MOVED_TO);
  }
  ~Rewrites() { close(fd_); }
  int count() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (char *p = buf; p < buf + n;) {
        auto *e = reinterpret_cast<inotify_event *>(p);
        if (e->len && std::string(e->name) == "visaconf.ini") ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

TEST(BrowseThreads, ThreeInstancesOneRewriteThenRemoval) {
  writeText(kConf, "");
  HttpStub h5("127.0.0.5"), h6("127.0.0.6"), h7("127.0.0.7");
  // The first identification takes a while, so the other instances arrive
  // while it is resolving.
  for (auto [h, a] : {std::pair{&h5, "127.0.0.5"}, {&h6, "127.0.0.6"}, {&h7, "127.0.0.7"}})
    h->set("/lxi/identification", {200, document(a), false, 1000});
  auto a5 = std::make_unique<Announcement>("I5", "i5", "127.0.0.5");
  Announcement a6("I6", "i6", "127.0.0.6"), a7("I7", "i7", "127.0.0.7");
  ASSERT_TRUE(waitFor([] {
    nde::InstanceSet set;
    nde::nde_browse("_lxi._tcp", "local", set, 1);
    return set.size() == 3;
  }));

  lxi::LxiCommon::initCurl();
  Rewrites rewrites;
  auto map = std::make_shared<lxi::LxiTargetMap>();
  lxi::LxiServiceBrowseThread browse(map);
  std::thread t([&] { browse.browseLoop(); });
  EXPECT_TRUE(waitFor([] { return confHas(rsrc("127.0.0.5")) && confHas(rsrc("127.0.0.6")) && confHas(rsrc("127.0.0.7")); }))
      << slurp(kConf);
  EXPECT_EQ(rewrites.count(), 1) << "resolved together, written once";

  // An instance that leaves is dropped from the file at once.
  a5.reset();
  EXPECT_TRUE(waitFor([] { return !confHas(rsrc("127.0.0.5")); })) << slurp(kConf);
  EXPECT_TRUE(confHas(rsrc("127.0.0.6")));
  browse.signalExit();
  t.join();
  lxi::LxiCommon::cleanupCurl();
}

TEST(BrowseThreads, SilentHostIsGivenUpAndOthersStillResolve) {
  writeText(kConf, "");
  HttpStub silent("127.0.0.8"), fine("127.0.0.9");
  silent.set("/lxi/identification", {200, "", true});
  fine.set("/lxi/identification", {200, document("127.0.0.9"), false});
  Announcement s("Silent", "silent", "127.0.0.8"), f("Fine", "fine", "127.0.0.9");
  lxi::LxiCommon::initCurl();
  auto map = std::make_shared<lxi::LxiTargetMap>();
  lxi::LxiServiceBrowseThread browse(map);
  std::thread t([&] { browse.browseLoop(); });
  // The silent instrument holds its request (and the map) for the request's
  // time limit at most; the other one arrives after it.
  EXPECT_TRUE(waitFor([] { return confHas(rsrc("127.0.0.9")); }, 60000)) << slurp(kConf);
  EXPECT_FALSE(confHas("127.0.0.8"));
  browse.signalExit();
  t.join();
  lxi::LxiCommon::cleanupCurl();
}

// ------------------------------------------------------------------ daemon

int controlPort() {
  // The daemon's only TCP listener on 127.0.0.1 in this network namespace.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state;
    in >> sl >> local >> remote >> state;
    if (state == "0A" && local.rfind("0100007F:", 0) == 0) return std::stoi(local.substr(9), nullptr, 16);
  }
  return -1;
}

// Sends bytes to the control socket; the reply (empty when none).
std::string control(const std::string &bytes) {
  // The daemon reports running before its socket listens.
  int port = -1;
  waitFor([&] { return (port = controlPort()) > 0; });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    send(fd, bytes.data(), bytes.size(), 0);
    char buf[8];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

pid_t pidFromFile() {
  std::string t = slurp(kPidFile);
  return t.empty() ? -1 : static_cast<pid_t>(std::stol(t));
}

class Daemon : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_t p = pidFromFile(); alive(p)) stopProcess(p);
  }
  int run(const std::vector<std::string> &args, std::string *out = nullptr) {
    std::vector<std::string> all{LXISCOUTD};
    all.insert(all.end(), args.begin(), args.end());
    pid_t p = spawn(all, "/tmp/lxiscoutd.out");
    int st = waitExit(p, 60000);
    if (out) *out = slurp("/tmp/lxiscoutd.out");
    return st;
  }
};

TEST_F(Daemon, OptionsThatDoNotStart) {
  std::string out;
  EXPECT_EQ(run({"-version"}, &out), 0);
  EXPECT_EQ(out.rfind("lxiscoutd (QV LXI Discovery Service) 1.0\n\n", 0), 0u) << out;
  EXPECT_EQ(run({"-console", "-help"}, &out), 0);
  EXPECT_NE(out.find("QV LXI Discovery Service : Usage: lxiscoutd [-console | -help | -version]\n"), std::string::npos)
      << out;
  EXPECT_EQ(run({"-console", "-quiet", "-help"}, &out), 0);
  EXPECT_EQ(out, "");
  for (std::vector<std::string> bad : {std::vector<std::string>{"-timeout", "0"}, {"-timeout", "301"},
                                       {"-timeout", "ten"}, {"-timeout"}, {"-console", "-TIMEOUT", "-5"}}) {
    EXPECT_EQ(run(bad, &out), 0) << bad[0];
    EXPECT_FALSE(std::filesystem::exists(kPidFile));
  }
  // Nothing to stop: returns at once.
  EXPECT_EQ(run({"-stop"}), 0);
  writeText(kPidFile, "");
  EXPECT_EQ(run({"-stop"}), 0);
}

TEST_F(Daemon, StartSecondStartHangupAndStop) {
  writeText(kConf, "");
  ASSERT_EQ(run({"-Start", "-TIMEOUT", "300"}), 0);
  ASSERT_TRUE(std::filesystem::exists(kPidFile));
  struct stat st;
  ASSERT_EQ(stat(kPidFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "not writable by others";
  const pid_t pid = pidFromFile();
  ASSERT_TRUE(alive(pid));

  std::string out;
  EXPECT_EQ(run({"-console"}, &out), 0) << "a second instance is refused";
  EXPECT_NE(out.find("Attempted to start multiple instances of the daemon"), std::string::npos) << out;
  kill(pid, SIGHUP);
  EXPECT_EQ(control("R"), "R") << "still serving after SIGHUP";

  EXPECT_EQ(run({"-stop"}), 0);
  EXPECT_FALSE(std::filesystem::exists(kPidFile)) << "the stop command removes the file";
  EXPECT_TRUE(ends(pid));
}

TEST_F(Daemon, StopSignalsOnlyTheRunningDaemon) {
  // A stale file naming another program: nothing is signalled.
  pid_t other = spawn({"sleep", "600"});
  writeText(kPidFile, std::to_string(other));
  EXPECT_EQ(run({"-stop"}), 0);
  EXPECT_TRUE(alive(other));
  EXPECT_TRUE(std::filesystem::exists(kPidFile));
  // Running, but the file names the other program: still not signalled.
  std::filesystem::remove(kPidFile);
  ASSERT_EQ(run({"-start"}), 0);
  const pid_t daemon = pidFromFile();
  writeText(kPidFile, std::to_string(other));
  EXPECT_EQ(run({"-stop"}), 0);
  EXPECT_TRUE(alive(other));
  EXPECT_TRUE(alive(daemon));
  stopProcess(other);
  writeText(kPidFile, std::to_string(daemon));
}

TEST_F(Daemon, ChildThatCannotStartFailsTheParent) {
  // The PID file's folder is a file: the child cannot write its PID.
  std::filesystem::remove_all("/var/run/velcor");
  writeText("/var/run/velcor", "in the way");
  EXPECT_EQ(run({"-start"}), 1);
  std::filesystem::remove("/var/run/velcor");
}

// Instruments that never answer hold neither another instrument's entry nor
// a refresh: documents are read side by side, without the target map's lock.
TEST_F(Daemon, SilentInstrumentsDelayNoOne) {
  writeText(kConf, "");
  const char *const hostile[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12"};
  std::vector<std::unique_ptr<HttpStub>> stubs;
  std::vector<std::unique_ptr<Announcement>> announced;
  ASSERT_EQ(run({"-start"}), 0);
  for (const char *address : hostile) {
    stubs.push_back(std::make_unique<HttpStub>(address));
    stubs.back()->set("/lxi/identification", {200, "", true});
    const std::string name = "hostile" + std::string(address).substr(8);
    announced.push_back(std::make_unique<Announcement>(name, name, address));
  }
  ASSERT_TRUE(waitFor([&] {
    for (auto &h : stubs)
      if (h->requests("/lxi/identification") == 0) return false;
    return true;
  })) << "all three requests held open";
  HttpStub good("127.0.0.13");
  good.set("/lxi/identification", {200, document("127.0.0.13"), false});
  Announcement a("Good", "good", "127.0.0.13");
  // Well within the time a silent instrument is waited for.
  EXPECT_TRUE(waitFor([] { return confHas(rsrc("127.0.0.13")); }, 15000)) << slurp(kConf);
  EXPECT_EQ(control("R"), "R") << "answered while requests are held";
  for (auto &h : stubs) EXPECT_EQ(h->requests("/lxi/identification"), 1);
}

TEST_F(Daemon, DiscoveryRewritesAndControlSocket) {
  writeText(kConf,
            "[TCPIP-RSRCS]\nNumOfResources=1\nName0=\"TCPIP0::10.0.0.5::inst0::INSTR\"\nEnabled0=1\nStatic0=1\n"
            "[ALIASES]\nNumAliases=1\nAlias0=\"'fixed','TCPIP0::10.0.0.5::inst0::INSTR'\"\n");
  HttpStub http("127.0.0.2");
  http.set("/lxi/identification", {200, document("127.0.0.2"), false});
  ASSERT_EQ(run({"-start"}), 0);
  auto inst = std::make_unique<Announcement>("Meter", "meter", "127.0.0.2");
  ASSERT_TRUE(waitFor([] { return confHas(rsrc("127.0.0.2")); })) << slurp(kConf);

  // What avahi-browse resolves is what the daemon wrote.
  pid_t browse = spawn({"avahi-browse", "-rpt", "_lxi._tcp"}, "/tmp/browse.out");
  ASSERT_EQ(waitExit(browse), 0);
  EXPECT_NE(slurp("/tmp/browse.out").find(";meter.local;127.0.0.2;80;"), std::string::npos) << slurp("/tmp/browse.out");

  // "R": echoed, the file rewritten from the targets (an edit undone).
  writeText(kConf, "[ALIASES]\nNumAliases=1\nAlias0=\"'dmm','" + rsrc("127.0.0.2") + "'\"\n");
  EXPECT_EQ(control("R"), "R");
  EXPECT_TRUE(confHas("Name0=\"" + rsrc("127.0.0.2") + "\"")) << slurp(kConf);
  EXPECT_EQ(control("X"), "") << "other bytes get no reply";
  {
    // A client that connects and says nothing holds no one up.
    int quiet = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(controlPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(quiet, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(control("R"), "R");
    close(quiet);
  }
  EXPECT_EQ(control("RS"), "R") << "only the first byte counts";

  // The instrument leaves: its resource goes, its alias stays alias-only.
  inst->withdraw();
  ASSERT_TRUE(waitFor([] { return !confHas("Name0=\"" + rsrc("127.0.0.2") + "\""); })) << slurp(kConf);
  EXPECT_TRUE(confHas("'dmm','" + rsrc("127.0.0.2") + "'")) << slurp(kConf);

  // Neither a client that sends nothing nor one that sends the stop byte
  // ends the control thread; the daemon's own stop still works.
  EXPECT_EQ(control(""), "");
  EXPECT_EQ(control("S"), "");
  EXPECT_EQ(control("R"), "R");
  const pid_t pid = pidFromFile();
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(run({"-stop"}), 0);
  EXPECT_TRUE(ends(pid));
}

}  // namespace
