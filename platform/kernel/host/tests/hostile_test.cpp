// palkernd against hostile local clients. Each case of the table does its
// harm (most as a second, unprivileged uid); after each, a healthy client
// must be served and control.sock must list only live client processes.
// The host is started under a 1,024-descriptor limit, as a client that
// starts it on demand would leave it.
#include <gtest/gtest.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/platform/kernel/client/kernwire.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace wire = qv::kernwire;
using kernelhost::ClientProcess;

constexpr int kNobody = 65534;
constexpr int kOtherUser = 65533;
constexpr uint32_t kForever = 0xFFFFFFFF;

kernelhost::HostProcess *gHost;

struct Environment : ::testing::Environment {
  void SetUp() override {
    kernelhost::SimMachine().write();
    kernelhost::installBundle("palkern", PALKERN_MODULE);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max < 1024 ? rl.rlim_max : 1024;
    setrlimit(RLIMIT_NOFILE, &rl);
    gHost = new kernelhost::HostProcess;
    ASSERT_TRUE(gHost->start(HOST_DIR));
  }
  void TearDown() override { delete gHost; }
};
const auto *sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string ask(ClientProcess &c, const std::string &command) {
  c.send(command);
  return c.line();
}

std::set<int> livePids() {
  std::set<int> pids;
  std::istringstream in(kernelhost::control("pids"));
  for (int pid; in >> pid;) pids.insert(pid);
  return pids;
}

// ------------------------------------------------------------ raw lanes

int lane() { return wire::connectSocket(wire::kSocketPath); }

// One frame and its answer's type (-1: the host closed the lane or refused
// it; *reader reads the answer's payload).
int exchange(int fd, const std::vector<uint8_t> &frame, std::vector<uint8_t> &answer, int attach = -1) {
  if (!wire::sendFrame(fd, frame, attach) || wire::recvFrame(fd, answer) <= 0) return -1;
  wire::Reader r(answer.data(), answer.size());
  return r.ok() ? int(r.type()) : -1;
}

int32_t firstWord(const std::vector<uint8_t> &answer) {
  wire::Reader r(answer.data(), answer.size());
  int32_t v = -1;
  r.i32(v);
  return v;
}

// A raw connection to palkern's user client (service 1).
struct RawConnection {
  int primary = -1;
  uint32_t id = 0;
  uint8_t token[16] = {};
  int32_t result = -1;
  RawConnection(int arenaFd = -1, const void *arenaBase = nullptr, uint64_t arenaSize = 0) {
    primary = lane();
    std::vector<uint8_t> a;
    if (exchange(primary, wire::Writer(wire::Type::Match, 0).text("PalKernelService").finish(), a) !=
        int(wire::Type::Matched))
      return;
    wire::Writer w(wire::Type::Open, 0);
    w.u32(1).u32(0).u64(reinterpret_cast<uintptr_t>(arenaBase)).u64(arenaSize);
    if (exchange(primary, w.finish(), a, arenaFd) != int(wire::Type::Opened)) return;
    wire::Reader r(a.data(), a.size());
    if (!r.i32(result) || !r.u32(id) || !r.raw(token, 16)) result = -1;
    if (result == 0) result = call(primary, 0, {});  // the user client's own open
  }
  ~RawConnection() {
    if (primary >= 0) close(primary);
  }
  int join() {
    int fd = lane();
    std::vector<uint8_t> a;
    wire::Writer w(wire::Type::Join, 0);
    w.u32(id).raw(token, 16);
    if (exchange(fd, w.finish(), a) != int(wire::Type::Opened) || firstWord(a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // A call with scalars and an inband structure; the IOReturn, -1 when the
  // lane closed.
  static int32_t call(int fd, uint32_t selector, const std::vector<uint64_t> &scalars,
                      const std::vector<uint8_t> &in = {}, std::vector<uint8_t> *out = nullptr) {
    wire::Writer w(wire::Type::Call, 0);
    uint32_t outCap = out ? uint32_t(out->size()) : 0;
    w.u32(selector).u32(uint32_t(scalars.size())).u32(uint32_t(in.size())).u32(0).u32(outCap);
    w.raw(scalars.data(), 8 * scalars.size()).raw(in.data(), in.size());
    if (out) w.raw(out->data(), outCap);
    std::vector<uint8_t> a;
    if (exchange(fd, w.finish(), a) != int(wire::Type::Reply)) return -1;
    wire::Reader r(a.data(), a.size());
    int32_t result;
    uint32_t scalarsOut, size;
    if (!r.i32(result) || !r.u32(scalarsOut) || !r.u32(size)) return -1;
    if (out && size <= out->size()) r.raw(out->data(), size);
    return result;
  }
  int32_t region(const void *base, uint64_t length, int fd) {
    std::vector<uint8_t> a;
    wire::Writer w(wire::Type::Region, 0);
    w.u64(reinterpret_cast<uintptr_t>(base)).u64(length);
    return exchange(primary, w.finish(), a, fd) == int(wire::Type::Regioned) ? firstWord(a) : -1;
  }
  int32_t unregion(const void *base) {
    std::vector<uint8_t> a;
    wire::Writer w(wire::Type::Unregion, 0);
    w.u64(reinterpret_cast<uintptr_t>(base));
    return exchange(primary, w.finish(), a) == int(wire::Type::Regioned) ? firstWord(a) : -1;
  }
};

// A gate request: a 24-byte header naming interface and method, then items.
struct GateRequest {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(24, 0);
  GateRequest(uint32_t iface, uint32_t method) {
    memcpy(&bytes[8], &iface, 4);
    memcpy(&bytes[12], &method, 4);
  }
  GateRequest &u32(uint32_t v) { return put(&v, 4); }
  GateRequest &u64(uint64_t v) { return put(&v, 8); }
  GateRequest &status() { return u32(1).u32(0); }  // a one-element status array
  GateRequest &put(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    bytes.insert(bytes.end(), b, b + n);
    return *this;
  }
  GateRequest &padTo(size_t n) {
    if (bytes.size() < n) bytes.resize(n, 0);
    return *this;
  }
};

// The processor-count request (interface 2), padded past the inband limit.
std::vector<uint8_t> processorRequest() { return GateRequest(2, 1).u32(1).u32(0).padTo(4200).bytes; }

// Selector 2 over [request, reply) of this process.
int32_t mappedCall(int fd, const void *request, size_t requestLength, void *reply, size_t replyLength) {
  return RawConnection::call(fd, 2,
                             {uint64_t(uintptr_t(request)), uint64_t(uintptr_t(reply)), requestLength, replyLength});
}

int memfd(size_t length, bool sealed) {
  int fd = sealed ? qviokitRegionMemory("hostile", length) : memfd_create("hostile", MFD_CLOEXEC);
  if (!sealed && fd >= 0 && ftruncate(fd, off_t(length)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ------------------------------------------------------- child processes

// fn in a forked child, as uid when uid > 0; its result is the child's exit
// code (0: every check held, else the failing check's number).
struct Child {
  pid_t pid = -1;
  int toChild = -1, toParent = -1;  // the parent's ends
  Child(int uid, const std::function<int(int in, int out)> &fn) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      if (uid > 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(uid)) != 0 || setuid(uid_t(uid)) != 0)) _exit(100);
      _exit(fn(down[0], up[1]));
    }
    close(down[0]);
    close(up[1]);
    toChild = down[1];
    toParent = up[0];
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (toChild >= 0) close(toChild);
    if (toParent >= 0) close(toParent);
  }
  int wait() {
    int ws = 0;
    waitpid(pid, &ws, 0);
    pid = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  // One byte from the child ("" after ten seconds or at its end).
  bool heard() {
    pollfd p{toParent, POLLIN, 0};
    char b;
    return poll(&p, 1, 10000) == 1 && read(toParent, &b, 1) == 1;
  }
  void tell() {
    char b = 1;
    if (write(toChild, &b, 1) != 1) {
    }
  }
};

void signal(int fd) {
  char b = 1;
  if (write(fd, &b, 1) != 1) {
  }
}
bool await(int fd) {
  pollfd p{fd, POLLIN, 0};
  char b;
  return poll(&p, 1, 10000) == 1 && read(fd, &b, 1) == 1;
}

// ---------------------------------------------------------------- cases

// An arena or region memfd that can shrink is refused; one the client
// shrinks anyway (and then calls on) faults nothing in the host.
int shrunkMemory(int, int) {
  const size_t size = 1 << 20;
  int failed = 0;
  int arenaFd = memfd(size, false);
  void *arena = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, arenaFd, 0);
  if (arena == MAP_FAILED) return 1;
  std::vector<uint8_t> req = processorRequest();
  memcpy(arena, req.data(), req.size());
  {
    RawConnection c(arenaFd, arena, size);
    if (c.result != kIOReturnBadArgument) failed = 2;
    if (ftruncate(arenaFd, 0) != 0) return 3;
    mappedCall(c.primary, arena, req.size(), static_cast<uint8_t *>(arena) + 8192, 64);
  }
  RawConnection c;
  if (c.result != 0) return 4;
  int regionFd = memfd(size, false);
  void *region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, regionFd, 0);
  if (region == MAP_FAILED) return 5;
  memcpy(region, req.data(), req.size());
  if (c.region(region, size, regionFd) != kIOReturnBadArgument) failed = 6;
  if (ftruncate(regionFd, 0) != 0) return 7;
  mappedCall(c.primary, region, req.size(), static_cast<uint8_t *>(region) + 8192, 64);
  if (failed) return failed;
  // Sealed memory cannot shrink, and calls on it are served live.
  int sealedFd = memfd(size, true);
  void *sealed = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, sealedFd, 0);
  if (sealed == MAP_FAILED) return 8;
  memcpy(sealed, req.data(), req.size());
  if (c.region(sealed, size, sealedFd) != 0) return 9;
  if (ftruncate(sealedFd, 0) == 0) return 10;
  uint8_t *reply = static_cast<uint8_t *>(sealed) + 8192;
  if (mappedCall(c.primary, sealed, req.size(), reply, 64) != 0) return 11;
  int32_t gateStatus;
  memcpy(&gateStatus, reply, 4);
  return gateStatus == 0 ? 0 : 12;
}

// UNREGION while a call of another lane of the process still uses the region:
// the region stays mapped until that call returns.
int unregionDuringCall(int in, int out) {
  RawConnection c;
  if (c.result != 0) return 1;
  std::vector<uint8_t> reply(64, 0);
  GateRequest create(5, 3);  // a gate event, closed
  create.u32(2).u32(0).u32(0).status();
  if (RawConnection::call(c.primary, 3, {}, create.bytes, &reply) != 0) return 2;
  uint64_t handle;
  memcpy(&handle, &reply[8], 8);
  const size_t size = 16384;
  int fd = memfd(size, true);
  auto *region = static_cast<uint8_t *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (region == MAP_FAILED || c.region(region, size, fd) != 0) return 3;
  std::vector<uint8_t> acquire = GateRequest(5, 4).u64(handle).u32(3).u32(kForever).status().padTo(4200).bytes;
  memcpy(region, acquire.data(), acquire.size());
  int32_t waited = -2;
  std::thread waiter([&] {
    int l = c.join();
    waited = l < 0 ? -3 : mappedCall(l, region, acquire.size(), region + 8192, 64);
    if (l >= 0) close(l);
  });
  signal(out);  // the parent sees the waiter blocked in the kernel
  if (!await(in)) return 4;
  if (c.unregion(region) != 0) return 5;
  std::vector<uint8_t> set = GateRequest(5, 5).u64(handle).u32(3).u32(0).u32(1).status().bytes;
  if (RawConnection::call(c.primary, 3, {}, set, &reply) != 0) return 6;
  waiter.join();
  int32_t gateStatus, result;
  memcpy(&gateStatus, region + 8192, 4);
  memcpy(&result, region + 8192 + 8, 4);
  return waited == 0 && gateStatus == 0 && result == 1 ? 0 : 7;
}

// One user opens far more lanes than the cap: those over it are refused with
// a status at once, and nothing spins.
int laneFlood(int in, int out) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  std::vector<int> lanes;
  int served = 0, refused = 0, other = 0;
  std::vector<uint8_t> match = wire::Writer(wire::Type::Match, 0).text("PalKernelService").finish();
  for (int i = 0; i < 1100; ++i) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, wire::kSocketPath, sizeof a.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      ++other;  // the backlog is full: the host stopped accepting
      if (fd >= 0) close(fd);
      continue;
    }
    fcntl(fd, F_SETFL, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    lanes.push_back(fd);
    wire::sendFrame(fd, match);
    std::vector<uint8_t> answer;
    bool got = wire::recvFrame(fd, answer) > 0 || wire::recvFrame(fd, answer, nullptr, MSG_DONTWAIT) > 0;
    int type = got ? int(wire::Reader(answer.data(), answer.size()).type()) : -1;
    if (type == int(wire::Type::Matched))
      ++served;
    else if (type == int(wire::Type::Refused) && firstWord(answer) == kIOReturnNoResources)
      ++refused;
    else
      ++other;
  }
  signal(out);  // the flood is held while the parent is served
  if (!await(in)) return 2;
  if (served < 1 || served > 256 || refused < 1100 - 256 || other) return 1;
  return 0;
}

// 16 client processes (half as a user) open, call and close in a loop. Each
// in turn, after a random number of answers, is sent its next two commands
// at once and killed (SIGKILL) as soon as it answers the first, so inside
// the second call, and is replaced, until every slot died several times;
// then each live client opens, and the host must list exactly those.
int churn(unsigned seed) {
  constexpr int kClients = 16, kKills = 3 * kClients;
  const std::string kLoop[] = {"open", "time", "time", "time", "close"};
  std::mt19937 random(seed);
  std::vector<std::unique_ptr<ClientProcess>> clients(kClients);
  std::vector<int> step(kClients), left(kClients);
  auto next = [&](size_t i) { return kLoop[step[i]++ % 5]; };
  auto start = [&](size_t i) {
    clients[i] = std::make_unique<ClientProcess>(CLIENT_PROGRAM, std::vector<std::string>{}, i % 2 ? kNobody : -1);
    step[i] = 0;
    left[i] = 1 + int(random() % 10);
    clients[i]->send(next(i));
  };
  auto answered = [&](size_t i) {
    std::string l = clients[i]->line();
    bool good = l == "open 0" || l == "closed" || (l.rfind("time ", 0) == 0 && l.substr(l.size() - 2) == " 0");
    if (!good) fprintf(stderr, "churn: client %d answered \"%s\"\n", clients[i]->pid(), l.c_str());
    return good;
  };
  for (size_t i = 0; i < kClients; ++i) start(i);
  for (int kills = 0; kills < kKills;) {
    for (size_t i = 0; i < kClients; ++i) {
      if (!answered(i)) return 1;
      if (--left[i] > 0) {
        clients[i]->send(next(i));
        continue;
      }
      std::string first = next(i);
      clients[i]->send(first + "\n" + next(i));
      if (!answered(i)) return 1;
      clients[i]->kill9();
      if (int end = clients[i]->wait(); end != 128 + SIGKILL) {
        fprintf(stderr, "churn: a client ended with %d before it was killed\n", end);
        return 2;
      }
      start(i);
      ++kills;
    }
  }
  std::set<int> live;
  for (size_t i = 0; i < kClients; ++i) {
    if (!answered(i)) return 1;
    clients[i]->send("open");
    if (!answered(i)) return 1;
    live.insert(clients[i]->pid());
  }
  if (!kernelhost::waitFor([&] { return livePids() == live; })) {
    fprintf(stderr, "churn: listed\n%s", kernelhost::control("pids").c_str());
    return 3;
  }
  return 0;
}

struct Case {
  const char *name;
  int uid;
  std::function<int(int, int)> harm;
  // Run while the child holds its harm (after its first signal), if set.
  std::function<void(Child &)> meanwhile;
};

void expectServedAndOnlyLiveListed(const char *name) {
  ClientProcess healthy(CLIENT_PROGRAM, {}, kOtherUser);
  EXPECT_EQ(ask(healthy, "open"), "open 0") << name;
  std::string time = ask(healthy, "time");
  EXPECT_EQ(time.substr(time.size() - 2), " 0") << name << ": " << time;
  EXPECT_TRUE(kernelhost::waitFor([&] { return livePids() == std::set<int>{healthy.pid()}; }))
      << name << ": " << kernelhost::control("pids");
  healthy.send("exit");
  EXPECT_EQ(healthy.wait(), 0) << name;
  EXPECT_TRUE(kernelhost::waitFor([] { return livePids().empty(); })) << name;
}

TEST(HostileClients, EachHarmLeavesTheHostServingOnlyLiveClients) {
  // The churn's seed is random unless QV_CHURN_SEED names one; the row's
  // name carries it into every failure.
  const char *seedText = getenv("QV_CHURN_SEED");
  const unsigned seed = seedText ? unsigned(strtoul(seedText, nullptr, 0)) : std::random_device{}();
  const std::string churnName = "16 clients killed at random inside calls, seed " + std::to_string(seed);
  const Case cases[] = {
      {"shrunk arena and region memfds", kNobody, shrunkMemory, {}},
      {"unregion while another lane's call uses the region", kNobody, unregionDuringCall,
       [](Child &c) {
         std::string blocked = "blocked " + std::to_string(c.pid);
         EXPECT_TRUE(kernelhost::waitFor([&] { return kernelhost::control(blocked) == "1\n"; }));
         c.tell();
       }},
      {"lane flood by one user", kNobody, laneFlood,
       [](Child &c) {
         ClientProcess other(CLIENT_PROGRAM, {}, kOtherUser);
         EXPECT_EQ(ask(other, "open"), "open 0");  // served during the flood
         EXPECT_EQ(ask(other, "time").substr(0, 4), "time");
         EXPECT_EQ(kernelhost::countIn(kernelhost::kernelLog(), "lanes refused for uid 65534"), 1);
         c.tell();
       }},
      {"control socket, kext loads and privileged selectors as a user",
       kNobody,
       [](int, int) {
         if (wire::connectSocket(wire::kControlPath) >= 0) return 1;
         for (uint32_t op : {wire::kKextLoad, wire::kKextUnload}) {
           int fd = lane();
           std::vector<uint8_t> a;
           wire::Writer w(wire::Type::Kext, 0);
           if (exchange(fd, w.u32(op).text("palkern").finish(), a) != int(wire::Type::KextDone) || firstWord(a) != 1)
             return 2;
           close(fd);
         }
         RawConnection c;
         if (c.result != 0) return 3;
         std::vector<uint8_t> name(8, 'a');
         if (RawConnection::call(c.primary, 4, {0, 0}, name) != kIOReturnNotPrivileged) return 4;
         if (RawConnection::call(c.primary, 5, {}) != kIOReturnNotPrivileged) return 5;
         return 0;
       },
       {}},
      {"mutated frames on an open connection",
       kNobody,
       [](int, int) {
         std::mt19937 random(40);
         std::vector<std::vector<uint8_t>> seeds;
         seeds.push_back(wire::Writer(wire::Type::Call, 0)
                             .u32(2)
                             .u32(4)
                             .u32(0)
                             .u32(0)
                             .u32(0)
                             .u64(8)
                             .u64(8)
                             .u64(4097)
                             .u64(64)
                             .finish());
         seeds.push_back(wire::Writer(wire::Type::Region, 0).u64(0x10000).u64(4096).finish());
         seeds.push_back(wire::Writer(wire::Type::Unregion, 0).u64(0x10000).finish());
         seeds.push_back(wire::Writer(wire::Type::Join, 0).u32(1).u32(0).u64(0).u64(0).finish());
         for (int i = 0; i < 300; ++i) {
           RawConnection c;
           if (c.result != 0) return 1;
           std::vector<uint8_t> f = seeds[size_t(i) % seeds.size()], a;
           for (int flips = 1 + int(random() % 4); flips-- > 0;) f[random() % f.size()] ^= uint8_t(1 + random() % 255);
           exchange(c.primary, f, a);
         }
         return 0;
       },
       {}},
      // As root, to read control.sock; half the clients run as a user.
      {churnName.c_str(), 0, [seed](int, int) { return churn(seed); }, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      Child child(c.uid, c.harm);
      ASSERT_GT(child.pid, 0);
      if (c.meanwhile) {
        ASSERT_TRUE(child.heard()) << c.name;
        c.meanwhile(child);
      }
      EXPECT_EQ(child.wait(), 0) << c.name;
    }
    ASSERT_TRUE(kernelhost::HostProcess::running()) << c.name;
    expectServedAndOnlyLiveListed(c.name);
  }
}

// Only the holder releases a named mutex: a release by an unprivileged
// process that opened the same name is refused and changes nothing.
TEST(HostileClients, OnlyTheHolderReleasesANamedMutex) {
  ClientProcess holder(CLIENT_PROGRAM, {}), other(CLIENT_PROGRAM, {}, kNobody);
  EXPECT_EQ(ask(holder, "sync qvhost.held 0 65537"), "sync 0");
  EXPECT_EQ(ask(holder, "acquire qvhost.held 4294967295"), "acquire 1 0");
  EXPECT_EQ(ask(other, "sync qvhost.held 0 65537"), "sync 0");
  EXPECT_EQ(ask(other, "release qvhost.held"), "release -50150");
  EXPECT_EQ(ask(other, "acquire qvhost.held 0"), "acquire 0 -50550");  // still held
  EXPECT_EQ(ask(holder, "release qvhost.held"), "release 0");
  EXPECT_EQ(ask(holder, "release qvhost.held"), "release -50150");  // not held any more
  EXPECT_EQ(ask(other, "acquire qvhost.held 0"), "acquire 1 0");
  EXPECT_EQ(ask(other, "release qvhost.held"), "release 0");
  // Semaphores and events have no holder: any process that opened the name
  // may signal them.
  EXPECT_EQ(ask(holder, "sync qvhost.sem 1 3 0 1"), "sync 0");
  EXPECT_EQ(ask(other, "sync qvhost.sem 1 3 0 1"), "sync 0");
  EXPECT_EQ(ask(other, "release qvhost.sem"), "release 0");
  EXPECT_EQ(ask(holder, "acquire qvhost.sem 0"), "acquire 1 0");
}

// A call from a thread-local destructor at thread end, and the exit-time
// clean-up of a client program, find the lane and receive area they need.
kern_return_t processorCount(io_connect_t connection) {
  std::vector<uint8_t> req = processorRequest(), reply(64);
  req.resize(4096);
  size_t size = reply.size();
  return IOConnectCallStructMethod(connection, 3, req.data(), req.size(), reply.data(), &size);
}

struct CallAtThreadEnd {
  io_connect_t connection = 0;
  kern_return_t *result = nullptr;
  ~CallAtThreadEnd() {
    if (connection) *result = processorCount(connection);
  }
};
thread_local CallAtThreadEnd tCallAtEnd;

TEST(HostileClients, CallsDuringThreadAndProcessEndUseLiveBuffers) {
  io_service_t service = IOServiceGetMatchingService(0, IOServiceMatching("PalKernelService"));
  ASSERT_NE(service, 0u);
  io_connect_t connection = 0;
  ASSERT_EQ(IOServiceOpen(service, 0, 0, &connection), KERN_SUCCESS);
  IOObjectRelease(service);
  ASSERT_EQ(IOConnectCallScalarMethod(connection, 0, nullptr, 0, nullptr, nullptr), KERN_SUCCESS);
  kern_return_t atEnd = -1;
  std::thread([&] {
    tCallAtEnd.connection = connection;  // constructed before the thread's lane
    tCallAtEnd.result = &atEnd;
    EXPECT_EQ(processorCount(connection), KERN_SUCCESS);
  }).join();
  EXPECT_EQ(atEnd, KERN_SUCCESS);
  EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);

  ClientProcess client(CLIENT_PROGRAM, {});
  EXPECT_EQ(ask(client, "open"), "open 0");
  client.send("exit");  // the library's clean-up closes the connection
  EXPECT_EQ(client.wait(), 0);
  EXPECT_TRUE(kernelhost::waitFor([] { return livePids().empty(); }));
}

// Last in the file (it restarts the host): several users together exhaust
// a host with few descriptors; it pauses its accept loop (logged once per
// pause) instead of spinning, serves a client already connected meanwhile,
// and serves new clients once the lanes close.
TEST(HostileClients, OutOfDescriptorsTheHostPausesAndRecovers) {
  gHost->stop();
  ASSERT_TRUE(gHost->start(HOST_DIR, 96));  // at most 24 lanes per uid
  ClientProcess connected(CLIENT_PROGRAM, {}, kOtherUser);
  ASSERT_EQ(ask(connected, "open"), "open 0");
  auto hold = [](int in, int out) {
    // Blocking connects wait for room in the host's backlog, so a slow host
    // still sees every lane; one that times out means the host has stopped
    // accepting, which is the state wanted.
    std::vector<int> lanes;
    for (int i = 0; i < 30; ++i) {
      int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      timeval limit{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      strncpy(a.sun_path, wire::kSocketPath, sizeof a.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        break;
      }
      lanes.push_back(fd);
    }
    signal(out);
    return await(in) ? 0 : 1;
  };
  std::vector<std::unique_ptr<Child>> floods;
  for (int uid = 60001; uid <= 60005; ++uid) floods.push_back(std::make_unique<Child>(uid, hold));
  for (auto &f : floods) ASSERT_TRUE(f->heard());
  EXPECT_TRUE(kernelhost::waitFor(
      [] { return kernelhost::countIn(kernelhost::kernelLog(), "palkernd: accepting paused") >= 1; }));
  std::string time = ask(connected, "time");
  EXPECT_EQ(time.substr(time.size() - 2), " 0") << time;
  for (auto &f : floods) f->tell();
  for (auto &f : floods) EXPECT_EQ(f->wait(), 0);
  connected.send("exit");
  EXPECT_EQ(connected.wait(), 0);
  expectServedAndOnlyLiveListed("after the descriptors came back");
  EXPECT_LE(kernelhost::countIn(kernelhost::kernelLog(), "palkernd: accepting paused"), 5);
}

}  // namespace
