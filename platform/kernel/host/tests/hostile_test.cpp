// palkernd against hostile local clients. Each case of the table does its
// harm (most as a second, unprivileged uid); after each, a healthy client
// must be served and control.sock must list only live client processes.
// The host is started under a 1,024-descriptor limit, as a client that
// starts it on demand would leave it.
#include <gtest/gtest.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/platform/kernel/client/kernwire.h>
#include <qv/testing/fixtures/kernelhost/Child.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <qv/testing/fixtures/kernelhost/PushInf.h>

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

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace wire = qv::kernwire;
using kernelhost::await;
using kernelhost::Child;
using kernelhost::ClientProcess;
using kernelhost::signal;

constexpr int kNobody = 65534;
constexpr int kOtherUser = 65533;
constexpr uint32_t kForever = 0xFFFFFFFF;

kernelhost::HostProcess *gHost;

// The machine has two PCI boards (BAR0 registers) at devices 4 and 5,
// driven as at system start: their INF pushed and matching run, so they are
// in the device tree.
void startBoard() {
  kernelhost::pushInf("board.inf", "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5678\n[I]\n");
  ASSERT_EQ(kernelhost::control("power 0:4.0"), "2\n");
  ASSERT_EQ(kernelhost::control("power 0:5.0"), "2\n");
}

struct Environment : ::testing::Environment {
  void SetUp() override {
    kernelhost::SimMachine machine;
    kernelhost::SimPciFunction board;
    board.device = 4;
    board.vendor = 0x1234;
    board.deviceId = 0x5678;
    board.bars = {{0, "mem32", 4096, "registers"}};
    machine.pci.push_back(board);
    board.device = 5;  // a second board, which the kernel removes in one case
    machine.pci.push_back(board);
    machine.write();
    kernelhost::installBundle("palkern", PALKERN_MODULE);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max < 1024 ? rl.rlim_max : 1024;
    setrlimit(RLIMIT_NOFILE, &rl);
    gHost = new kernelhost::HostProcess;
    ASSERT_TRUE(gHost->start(HOST_DIR));
    ASSERT_NO_FATAL_FAILURE(startBoard());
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
    std::vector<uint8_t> a;
    if (exchange(fd, callFrame(selector, scalars, in, out), a) != int(wire::Type::Reply)) return -1;
    return reply(a, out);
  }
  static std::vector<uint8_t> callFrame(uint32_t selector, const std::vector<uint64_t> &scalars,
                                        const std::vector<uint8_t> &in, const std::vector<uint8_t> *out) {
    wire::Writer w(wire::Type::Call, 0);
    uint32_t outCap = out ? uint32_t(out->size()) : 0;
    w.u32(selector).u32(uint32_t(scalars.size())).u32(uint32_t(in.size())).u32(0).u32(outCap);
    w.raw(scalars.data(), 8 * scalars.size()).raw(in.data(), in.size());
    if (out) w.raw(out->data(), outCap);
    return w.finish();
  }
  // A REPLY frame's IOReturn (-1 if cut), its structure into *out.
  static int32_t reply(const std::vector<uint8_t> &a, std::vector<uint8_t> *out) {
    wire::Reader r(a.data(), a.size());
    int32_t result;
    uint32_t scalarsOut, size;
    if (!r.ok() || r.type() != wire::Type::Reply || !r.i32(result) || !r.u32(scalarsOut) || !r.u32(size)) return -1;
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

// ------------------------------------------------- gates 4, 6 and 7

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kPattern = 0x600DF00D;
constexpr int32_t kRefused = -50256, kNotHeld = -50104, kTokenUnknown = -50020, kFull = -50352, kBadRecord = -50000;

// A gate reply: the gate status, then words from offset 8.
struct GateReply {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4096, 0);
  int32_t gate() const { return int32_t(word(-2)); }
  uint32_t word(int i) const {
    uint32_t v;
    memcpy(&v, bytes.data() + 8 + 4 * i, 4);
    return v;
  }
};

GateReply gate(int fd, const GateRequest &q) {
  GateReply r;
  if (RawConnection::call(fd, 3, {}, q.bytes, &r.bytes) != 0) {
    int32_t lost = -1;  // the lane or the host is gone
    memcpy(r.bytes.data(), &lost, 4);
  }
  return r;
}

// A byte block: u32 count, the bytes, padding to 4.
GateRequest &block(GateRequest &q, const void *bytes, uint32_t count) {
  q.u32(count).put(bytes, count);
  while (q.bytes.size() % 4) q.bytes.push_back(0);
  return q;
}

std::vector<uint32_t> allDevices(int fd) {
  GateReply r = gate(fd, GateRequest(6, 4).u32(4).u32(kNone).u32(kNone).status());
  std::vector<uint32_t> v;
  for (uint32_t i = 0; r.gate() == 0 && i < r.word(0) && i < 1000; ++i) v.push_back(r.word(int(i) + 1));
  return v;
}
// 7.0: the bus handle, or 0.
uint32_t openBus(int fd, uint32_t device) {
  GateReply r = gate(fd, GateRequest(7, 0).u32(device).status().u32(0));
  return r.gate() == 0 && r.word(2) == 0 ? r.word(0) : 0;
}
// 7.11 on the first memory window: the gate status, or the status element
// when the gate let the call through; the token in *token.
int32_t newSpace(int fd, uint32_t bus, uint32_t *token) {
  GateReply r = gate(fd, GateRequest(7, 11).u32(bus).u32(3).u32(1).u64(0).status());
  *token = r.gate() == 0 ? r.word(0) : 0;
  return r.gate() ? r.gate() : int32_t(r.word(2));
}
int32_t write32(int fd, uint32_t bus, uint32_t space, uint32_t value) {
  return gate(fd, GateRequest(7, 15).u32(bus).u32(space).u32(16).u32(value).u32(0)).gate();
}
GateReply read32(int fd, uint32_t bus, uint32_t space) {
  return gate(fd, GateRequest(7, 6).u32(bus).u32(space).u32(16).u32(0x80000000));
}
// 7.20: the token as answered (0: destroyed), or the gate status.
int64_t destroySpace(int fd, uint32_t bus, uint32_t space) {
  GateReply r = gate(fd, GateRequest(7, 20).u32(bus).u32(space));
  return r.gate() ? r.gate() : int64_t(r.word(0));
}
// A device method's status element (handle first, a key, a u32 value).
int32_t setU32(int fd, uint32_t device, uint32_t key, uint32_t value) {
  GateReply r = gate(fd, GateRequest(6, 30).u32(device).u32(key).u32(value).status());
  return r.gate() ? r.gate() : int32_t(r.word(1));
}
int32_t removeDevice(int fd, uint32_t device) {
  GateReply r = gate(fd, GateRequest(6, 1).u32(device).status());
  return r.gate() ? r.gate() : int32_t(r.word(1));
}
// 6.3: the handle as answered (0xFFFFFFFF: released).
uint32_t releaseDevice(int fd, uint32_t device) { return gate(fd, GateRequest(6, 3).u32(device).u32(0)).word(0); }
// 6.16, key 6: the PCI device number of a device (0 for others).
uint32_t socketOf(int fd, uint32_t device) {
  GateReply r = gate(fd, GateRequest(6, 16).u32(device).u32(6).status());
  return r.gate() == 0 ? r.word(0) : 0;
}
// The board at a PCI device number, or 0.
uint32_t boardAt(int fd, uint32_t socket) {
  for (uint32_t d : allDevices(fd))
    if (socketOf(fd, d) == socket) return d;
  return 0;
}
// 6.18, key 1 (the bus type): the gate status (-50101 once it is gone).
int32_t deviceThere(int fd, uint32_t device) { return gate(fd, GateRequest(6, 18).u32(device).u32(1).status()).gate(); }
// 6.37 of a record of length bytes, through selector 2 (it may exceed the
// inband limit): its status element, or the gate status.
int32_t setUserData(int fd, uint32_t device, uint32_t key, uint32_t length) {
  GateRequest q(6, 37);
  q.u32(device).u32(key).u32(8 + length).u32(0).u32(length);
  q.bytes.resize(q.bytes.size() + length, 0x5A);
  q.status();
  std::vector<uint8_t> reply(64, 0);
  if (mappedCall(fd, q.bytes.data(), q.bytes.size(), reply.data(), reply.size()) != 0) return -1;
  int32_t g, element;
  memcpy(&g, reply.data(), 4);
  memcpy(&element, reply.data() + 12, 4);
  return g ? g : element;
}

// 4.11 and 4.12 of a one-header stack at index of this process.
int32_t lockStack(int fd, const void *stack, uint32_t index) {
  return int32_t(gate(fd, GateRequest(4, 11).u64(uintptr_t(stack)).u32(index).u32(64).u32(2).u32(0)).word(0));
}
int32_t unlockStack(int fd, uint32_t index) {
  return int32_t(gate(fd, GateRequest(4, 12).u32(index).u32(64).u32(2)).word(0));
}
// 4.4 of length bytes at address: the status result; the kernel pointer in
// *locked.
int32_t pageLock(int fd, const void *address, uint32_t length, uint64_t *locked) {
  GateReply r = gate(fd, GateRequest(4, 4).u64(uintptr_t(address)).u32(length).u32(2).u32(0).u32(1).u64(0));
  memcpy(locked, r.bytes.data() + 16, 8);
  return r.gate() ? r.gate() : int32_t(r.word(0));
}

// What the root process holds: the board's bus object with an address
// space on its registers (a pattern written there), the tree's root device
// and a device of its own.
struct Held {
  uint32_t board = 0, bus = 0, space = 0, root = 0, device = 0;
};

// The root process: makes and reports what it holds, then answers each
// byte sent with 1 while all of it is intact (its reads through its space
// see the pattern, its devices and the board are there, it can lock a
// header stack at index 7), until its pipe closes.
int holdAsRoot(int in, int out) {
  RawConnection c;
  if (c.result != 0) return 1;
  Held h;
  std::vector<uint32_t> devices = allDevices(c.primary);
  if (devices.empty()) return 2;
  h.root = devices.back();
  for (uint32_t d : devices) {
    if (socketOf(c.primary, d) != 4) continue;  // the board no case removes
    uint32_t bus = openBus(c.primary, d), space = 0;
    if (!bus) continue;
    if (newSpace(c.primary, bus, &space) == 0 && space) {
      h.board = d, h.bus = bus, h.space = space;
      break;
    }
    gate(c.primary, GateRequest(7, 1).u32(bus));
  }
  if (!h.space || write32(c.primary, h.bus, h.space, kPattern) != 0) return 3;
  h.device = gate(c.primary, GateRequest(6, 0)).word(0);
  if (h.device == kNone) return 4;
  if (write(out, &h, sizeof h) != sizeof h) return 5;
  alignas(64) static uint8_t stack[64];
  for (char b; read(in, &b, 1) == 1;) {
    GateReply r = read32(c.primary, h.bus, h.space);
    char intact = r.gate() == 0 && r.word(0) == kPattern && deviceThere(c.primary, h.device) == 0 &&
                  deviceThere(c.primary, h.board) == 0 && deviceThere(c.primary, h.root) == 0 &&
                  lockStack(c.primary, stack, 7) == 0 && unlockStack(c.primary, 7) == 0;
    if (write(out, &intact, 1) != 1) return 6;
  }
  return 0;
}

// The root process's report of what it holds.
bool rootReported(Child &root, Held &held) {
  pollfd p{root.toParent, POLLIN, 0};
  return root.pid > 0 && poll(&p, 1, 10000) == 1 && read(root.toParent, &held, sizeof held) == ssize_t(sizeof held);
}
// Whether all the root process holds is intact.
bool rootStillIntact(Child &root) {
  root.tell();
  char intact = 0;
  pollfd q{root.toParent, POLLIN, 0};
  return poll(&q, 1, 10000) == 1 && read(root.toParent, &intact, 1) == 1 && intact == 1;
}

// Each harm, as a user, against what the root process holds. The checks
// return their number when they fail.
int crashTheTree(const Held &h) {
  RawConnection c;
  if (c.result != 0) return 1;
  // A user may use the board through a bus object of its own...
  if (openBus(c.primary, h.board) != h.bus) return 2;
  // ...but neither take the tree's root (or the board) away nor release it.
  if (removeDevice(c.primary, h.root) != kRefused) return 3;
  if (releaseDevice(c.primary, h.root) != h.root) return 4;
  if (removeDevice(c.primary, h.board) != kRefused) return 5;
  if (releaseDevice(c.primary, h.board) != h.board) return 6;
  return 0;  // it ends holding the bus object: its clean-up runs now
}

int changeAnothersDevices(const Held &h) {
  RawConnection c;
  if (c.result != 0) return 1;
  if (releaseDevice(c.primary, h.device) != h.device) return 2;  // root's own device
  if (setU32(c.primary, h.device, 4, 7) != kRefused) return 3;
  if (setU32(c.primary, h.board, 4, 7) != kRefused) return 4;  // a device the kernel made
  if (setUserData(c.primary, h.board, 1, 16) != kRefused) return 5;
  // Its own device is its to change and release.
  uint32_t mine = gate(c.primary, GateRequest(6, 0)).word(0);
  GateReply set = gate(c.primary, GateRequest(6, 33).u32(mine).u32(1).u32(0x2073696D).status());  // ' sim'
  if (mine == kNone || set.gate() != 0 || set.word(1) != 0) return 6;
  return releaseDevice(c.primary, mine) == kNone ? 0 : 7;
}

int useAnothersSpaces(const Held &h) {
  RawConnection c;
  if (c.result != 0) return 1;
  uint32_t token;
  // Without a hold of the bus object, nothing.
  if (newSpace(c.primary, h.bus, &token) != kNotHeld) return 2;
  if (destroySpace(c.primary, h.bus, h.space) != kNotHeld) return 3;
  if (write32(c.primary, h.bus, h.space, 0xBAD) != kNotHeld) return 4;
  // Holding it, root's token stays root's.
  if (openBus(c.primary, h.board) != h.bus) return 5;
  if (write32(c.primary, h.bus, h.space, 0xBAD) != kTokenUnknown) return 6;
  if (read32(c.primary, h.bus, h.space).gate() != kTokenUnknown) return 7;
  if (destroySpace(c.primary, h.bus, h.space) != h.space) return 8;
  // Its own spaces serve it, up to its share.
  int made = 0;
  int32_t last = 0;
  for (int i = 0; i < 300 && last == 0; ++i)
    if ((last = newSpace(c.primary, h.bus, &token)) == 0) ++made;
  if (made != 256 || last != kFull) return 9;
  if (read32(c.primary, h.bus, 0).gate() != 0) return 10;  // the default space is its too
  return 0;                                                // it ends holding 256 spaces: they go with it
}

int floodObservers(const Held &) {
  RawConnection c;
  if (c.result != 0) return 1;
  int filed = 0;
  int32_t last = 0;
  for (uint32_t i = 0; i < 5000 && last == 0; ++i) {
    GateRequest q(6, 7);
    q.u32(33).u32(1).u32(33).u32(0).u64(0).u32(kNone).u32(0).u64(0x1000 + i).status();
    GateReply r = gate(c.primary, q);
    last = r.gate() ? r.gate() : int32_t(r.word(1));
    if (last == 0) ++filed;
  }
  return filed == 4096 && last == kFull ? 0 : 2;  // its clean-up drops them all
}

// The user's devices: 4096 in this process, then none in another of the
// same user; user data on its devices up to the user's share.
int floodDevices(const Held &) {
  RawConnection c;
  if (c.result != 0) return 1;
  uint32_t made = 0, first = kNone;
  for (int i = 0; i < 4096; ++i) {
    uint32_t d = gate(c.primary, GateRequest(6, 0)).word(0);
    if (d == kNone) break;
    if (first == kNone) first = d;
    ++made;
  }
  if (made != 4096) return 2;
  pid_t other = fork();
  if (other == 0) {
    RawConnection second;
    _exit(second.result == 0 && gate(second.primary, GateRequest(6, 0)).word(0) == kNone ? 0 : 1);
  }
  int ws = 0;
  if (waitpid(other, &ws, 0) != other || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return 3;
  int kept = 0;
  int32_t last = 0;
  for (uint32_t key = 1; key < 10 && last == 0; ++key)
    if ((last = setUserData(c.primary, first, key, 4u << 20)) == 0) ++kept;
  return kept == 3 && last == kFull ? 0 : 4;
}

int floodRegistrations(const Held &) {
  RawConnection c;
  if (c.result != 0) return 1;
  int kept = 0;
  int32_t last = 0;
  for (int i = 0; i < 5000 && last == 0; ++i) {
    GateRequest q(4, 7);
    block(q, "qvhost.object", 14).u32(64).u32(1).u32(2).u32(0x1234);
    GateReply r = gate(c.primary, q);
    last = r.gate() ? r.gate() : int32_t(r.word(0));
    if (last == 0 || last == 50101) ++kept, last = 0;
  }
  return kept == 4096 && last == kFull ? 0 : 2;
}

// Every header-stack index of its own, held: other processes' indexes
// stay free.
int takeStackSlots(const Held &, int in, int out) {
  RawConnection c;
  if (c.result != 0) return 1;
  alignas(64) static uint8_t stack[64];
  for (uint32_t i = 0; i < 2048; ++i)
    if (lockStack(c.primary, stack, i) != 0) return 2;
  signal(out);
  return await(in) ? 0 : 3;
}

// Page locks of untouched memory until the user's share is wired (64 MiB
// each, four fit), and then a selector-2 call with a 64 MiB reply buffer;
// held while another user locks memory of its own.
int lockAllMemory(const Held &, int in, int out) {
  RawConnection c;
  if (c.result != 0) return 1;
  const size_t size = 64u << 20;
  int locked = 0;
  int32_t last = 0;
  for (int i = 0; i < 6 && last == 0; ++i) {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint64_t kernel = 0;
    if (p == MAP_FAILED) return 2;
    if ((last = pageLock(c.primary, p, uint32_t(size), &kernel)) == 0) ++locked;
  }
  if (locked != 4 || last == 0) return 3;
  // Its share wired, a large reply buffer is not copied either.
  std::vector<uint8_t> request = processorRequest(), reply(64u << 20);
  if (mappedCall(c.primary, request.data(), request.size(), reply.data(), reply.size()) == 0) return 5;
  signal(out);
  return await(in) ? 0 : 4;
}

// A record's length changed in live memory while 6.37 runs on it: the
// record is kept with the length that was checked, never a longer one.
int changeUserDataUnderTheCall(const Held &) {
  RawConnection c;
  if (c.result != 0) return 1;
  uint32_t mine = gate(c.primary, GateRequest(6, 0)).word(0);
  if (mine == kNone) return 2;
  const size_t size = 1 << 16;
  int fd = memfd(size, true);
  auto *region = static_cast<uint8_t *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (region == MAP_FAILED || c.region(region, size, fd) != 0) return 3;
  GateRequest q(6, 37);
  q.u32(mine).u32(1).u32(8 + 16).u32(0).u32(16);
  q.bytes.resize(q.bytes.size() + 16, 0x5A);
  q.status();
  memcpy(region, q.bytes.data(), q.bytes.size());
  auto *length = reinterpret_cast<volatile uint32_t *>(region + 40);  // the record's length word
  uint8_t *reply = region + 8192;
  std::atomic<bool> done{false};
  std::thread changer([&] {
    while (!done.load(std::memory_order_relaxed)) {
      *length = 4u << 20;
      *length = 16;
    }
  });
  int failed = 0;
  for (int i = 0; i < 2000 && !failed; ++i) {
    if (mappedCall(c.primary, region, q.bytes.size(), reply, 64) != 0) failed = 4;  // the lane (or the host) went
    int32_t g, element;
    memcpy(&g, reply, 4);
    memcpy(&element, reply + 12, 4);
    if (!failed && g != 0 && g != kBadRecord) failed = 5;
  }
  done = true;
  changer.join();
  if (failed) return failed;
  // What the device keeps is the checked record.
  GateReply r = gate(c.primary, GateRequest(6, 29).u32(mine).u32(1).status());
  if (r.gate() != 0 || r.word(0) > 8 + 16) return 6;
  return releaseDevice(c.primary, mine) == kNone ? 0 : 7;
}

// A register read on the second board that the board holds pending while
// the kernel removes the board (past the demotion's wait): the device stays
// until the call has left it, and the call ends without harm.
int readWhileTheBoardGoes(const Held &, int in, int out) {
  RawConnection c;
  if (c.result != 0) return 1;
  uint32_t board = boardAt(c.primary, 5), bus = board ? openBus(c.primary, board) : 0, space = 0;
  if (!bus || newSpace(c.primary, bus, &space) != 0 || !space) return 2;
  int lane = c.join();
  if (lane < 0) return 3;
  signal(out);  // ready: the parent holds the board's reads
  if (!await(in)) return 4;
  GateReply read;
  std::thread reader([&] { read = read32(lane, bus, space); });
  if (!await(in, 120000)) return 5;  // the board went (after the demotion's wait), the read completed
  reader.join();
  close(lane);
  // The call answered (whatever it read), and so does the bus object's shell.
  if (read.gate() == -1) return 6;
  return read32(c.primary, bus, space).gate() == -1 ? 7 : 0;
}

void removeTheBoardUnderTheRead(Child &child) {
  EXPECT_EQ(kernelhost::control("hold 0:5.0 0"), "ok\n");
  child.tell();
  EXPECT_TRUE(kernelhost::waitFor([] { return kernelhost::control("held 0:5.0") == "1\n"; }));
  EXPECT_EQ(kernelhost::control("unplug 0:5.0"), "ok\n");  // waits out the demotion's wait
  EXPECT_EQ(kernelhost::control("complete 0:5.0"), "ok\n");
}

// 7.32 on the board's registers: the request sent, and the host's MAP
// upcall that it makes (its file in *file); false when none came.
bool reserveWindowUntilMap(int lane, uint32_t bus, std::vector<uint8_t> &map, int *file) {
  GateRequest q(7, 32);
  q.u32(bus).u32(1).u32(0).u32(3).u32(1).u64(0).u64(0).status();
  std::vector<uint8_t> reply(64, 0);
  if (!wire::sendFrame(lane, RawConnection::callFrame(3, {}, q.bytes, &reply))) return false;
  *file = -1;
  if (wire::recvFrame(lane, map, file) <= 0) return false;
  wire::Reader r(map.data(), map.size());
  return r.ok() && r.type() == wire::Type::Map && *file >= 0;
}

// The MAP upcall answered as a client does: the file mapped and its
// address sent (0 when that failed).
uint64_t answerMap(int lane, const std::vector<uint8_t> &map, int file) {
  wire::Reader r(map.data(), map.size());
  uint64_t offset = 0, length = 0;
  uint32_t protection = 0;
  if (!r.u64(offset) || !r.u64(length) || !r.u32(protection)) return 0;
  int prot = PROT_READ | ((protection & wire::kProtWrite) ? PROT_WRITE : 0);
  void *at = mmap(nullptr, length, prot, MAP_SHARED, file, off_t(offset));
  close(file);
  if (at == MAP_FAILED) return 0;
  wire::Writer w(wire::Type::Mapped, r.sequence());
  return wire::sendFrame(lane, w.i32(0).u64(uintptr_t(at)).finish()) ? uintptr_t(at) : 0;
}

// The UNMAP upcall answered as a client does: the range unmapped.
bool answerUnmap(int lane, const std::vector<uint8_t> &unmap) {
  wire::Reader u(unmap.data(), unmap.size());
  uint64_t address = 0, length = 0;
  uint32_t mode = 0;
  if (!u.ok() || u.type() != wire::Type::Unmap || !u.u64(address) || !u.u64(length) || !u.u32(mode) ||
      munmap(reinterpret_cast<void *>(uintptr_t(address)), length) != 0)
    return false;
  wire::Writer w(wire::Type::Unmapped, u.sequence());
  return wire::sendFrame(lane, w.i32(0).finish());
}

// A 7.32 reply: 0 when it gives a window showing the board's registers
// (at *at when that is set; its address and token out), else a check's
// number from 7.
int windowReply(const std::vector<uint8_t> &answer, uint64_t *at, uint32_t *windowToken) {
  std::vector<uint8_t> reply(64, 0);
  if (RawConnection::reply(answer, &reply) != 0) return 7;
  int32_t gateStatus, element;
  uint64_t address;
  uint32_t token;
  memcpy(&gateStatus, &reply[0], 4);
  memcpy(&address, &reply[8], 8);
  memcpy(&token, &reply[16], 4);
  memcpy(&element, &reply[24], 4);
  if (gateStatus != 0 || element != 0 || !token || !address || (*at && address != *at)) return 8;
  *at = address;
  if (windowToken) *windowToken = token;
  return *reinterpret_cast<volatile uint32_t *>(uintptr_t(address) + 16) == kPattern ? 0 : 9;
}

// The MAP upcall answered as a client does, late: the host must still be
// waiting for it (it had not given up and closed the lane), and the window
// it gives shows the board's registers (its token in *windowToken if set).
int answerMapLate(int lane, const std::vector<uint8_t> &map, int file, uint32_t *windowToken = nullptr) {
  pollfd p{lane, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) != 0) return 4;  // the host gave up on the upcall before the others were served
  uint64_t at = answerMap(lane, map, file);
  std::vector<uint8_t> answer;
  if (!at || wire::recvFrame(lane, answer) <= 0) return 6;
  return windowReply(answer, &at, windowToken);
}

// Two threads of one process map the board's registers at once (both MAP
// upcalls out). The second mapping comes when the first is in: the host
// gives it back (its UNMAP held) while the first thread gives its window
// back by 7.34. The second thread still gets the window, the one the first
// mapped.
int mapOneWindowTwice(const Held &h) {
  RawConnection c;
  int second = c.result == 0 ? c.join() : -1;
  if (second < 0 || openBus(c.primary, h.board) != h.bus) return 1;
  std::vector<uint8_t> mapFirst, mapSecond, unmapSecond, answer;
  int fileFirst = -1, fileSecond = -1;
  if (!reserveWindowUntilMap(c.primary, h.bus, mapFirst, &fileFirst) ||
      !reserveWindowUntilMap(second, h.bus, mapSecond, &fileSecond))
    return 2;
  uint32_t token = 0;
  if (int failed = answerMapLate(c.primary, mapFirst, fileFirst, &token)) return 20 + failed;
  if (!answerMap(second, mapSecond, fileSecond) || wire::recvFrame(second, unmapSecond) <= 0) return 3;
  wire::Reader u(unmapSecond.data(), unmapSecond.size());
  if (!u.ok() || u.type() != wire::Type::Unmap) return 4;
  std::vector<uint8_t> reply(64, 0);
  GateRequest q(7, 34);
  q.u32(h.bus).u32(token).status();
  if (!wire::sendFrame(c.primary, RawConnection::callFrame(3, {}, q.bytes, &reply))) return 5;
  // An UNMAP of the first thread's window may come before the reply.
  for (bool replied = false; !replied;) {
    if (wire::recvFrame(c.primary, answer) <= 0) return 6;
    wire::Reader r(answer.data(), answer.size());
    replied = r.ok() && r.type() == wire::Type::Reply;
    if (!replied && !answerUnmap(c.primary, answer)) return 7;
  }
  int32_t element;
  if (RawConnection::reply(answer, &reply) != 0) return 8;
  memcpy(&element, &reply[12], 4);
  if (element != 0) return 9;
  if (!answerUnmap(second, unmapSecond) || wire::recvFrame(second, answer) <= 0) return 10;
  uint64_t at = 0;
  if (int failed = windowReply(answer, &at, nullptr)) return 30 + failed;
  close(second);
  return 0;  // it ends holding the window: its clean-up runs now
}

// A user's 7.32 whose MAP upcall it holds unanswered while another user's
// bus calls run, then answers late. Then, once the parent's checks ran, one
// it never answers, from another process: the host ends that lane and goes
// on.
int mapWindowSlowly(const Held &h, int in, int out) {
  RawConnection c;
  if (c.result != 0 || openBus(c.primary, h.board) != h.bus) return 1;
  std::vector<uint8_t> map;
  int file = -1;
  if (!reserveWindowUntilMap(c.primary, h.bus, map, &file)) return 2;
  signal(out);  // the upcall is outstanding: the parent runs the others' calls
  if (!await(in)) return 3;
  int failed = answerMapLate(c.primary, map, file);
  if (!await(in)) return 11;  // the parent's checks ran
  if (failed) return failed;
  pid_t silent = fork();
  if (silent == 0) {
    RawConnection s;
    std::vector<uint8_t> m;
    int f = -1;
    if (s.result != 0 || openBus(s.primary, h.board) != h.bus || !reserveWindowUntilMap(s.primary, h.bus, m, &f))
      _exit(1);
    _exit(wire::recvFrame(s.primary, m) <= 0 ? 0 : 2);  // never answered: the host ends the lane
  }
  int ws = 0;
  if (waitpid(silent, &ws, 0) != silent || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return 10;
  return 0;  // it ends holding the window: its clean-up runs now
}

// A user's window mapped (its MAP upcall answered), then given back by
// 7.34 whose UNMAP upcall it holds unanswered while another user's bus
// calls run, then answers late: the host was still waiting for it, and the
// call succeeds.
int unmapWindowSlowly(const Held &h, int in, int out) {
  RawConnection c;
  if (c.result != 0 || openBus(c.primary, h.board) != h.bus) return 1;
  std::vector<uint8_t> map;
  int file = -1;
  uint32_t token = 0;
  if (!reserveWindowUntilMap(c.primary, h.bus, map, &file)) return 2;
  if (int failed = answerMapLate(c.primary, map, file, &token)) return 20 + failed;
  std::vector<uint8_t> reply(64, 0), unmap;
  GateRequest q(7, 34);
  q.u32(h.bus).u32(token).status();
  if (!wire::sendFrame(c.primary, RawConnection::callFrame(3, {}, q.bytes, &reply)) ||
      wire::recvFrame(c.primary, unmap) <= 0)
    return 3;
  wire::Reader u(unmap.data(), unmap.size());
  uint64_t address = 0, length = 0;
  uint32_t mode = 0;
  if (!u.ok() || u.type() != wire::Type::Unmap || !u.u64(address) || !u.u64(length) || !u.u32(mode) ||
      mode != wire::kUnmapRemove)
    return 4;
  signal(out);  // the upcall is outstanding: the parent runs the others' calls
  if (!await(in)) return 5;
  int failed = 0;
  pollfd p{c.primary, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) != 0) failed = 6;  // the host gave up on the upcall before the others were served
  std::vector<uint8_t> answer;
  if (!failed && munmap(reinterpret_cast<void *>(uintptr_t(address)), length) != 0) failed = 7;
  wire::Writer w(wire::Type::Unmapped, u.sequence());
  if (!failed && (!wire::sendFrame(c.primary, w.i32(0).finish()) || wire::recvFrame(c.primary, answer) <= 0 ||
                  RawConnection::reply(answer, &reply) != 0))
    failed = 8;
  int32_t gateStatus, element;
  memcpy(&gateStatus, &reply[0], 4);
  memcpy(&element, &reply[12], 4);
  if (!failed && (gateStatus != 0 || element != 0)) failed = 9;
  if (!await(in)) return 10;  // the parent's checks ran
  return failed;
}

// Another user's bus calls on the board, through its own bus object and
// address space, and a page lock of its own, while the MAP or UNMAP upcall
// waits (they are served, not queued); then the upcall may be answered.
void busCallsOfAnotherUser(Child &child) {
  Child other(kOtherUser, [](int, int) {
    RawConnection o;
    if (o.result != 0) return 1;
    uint32_t board = boardAt(o.primary, 4), bus = board ? openBus(o.primary, board) : 0, space = 0;
    if (!bus || newSpace(o.primary, bus, &space) != 0 || !space) return 2;
    GateReply r = read32(o.primary, bus, space);
    if (r.gate() != 0 || r.word(0) != kPattern) return 3;
    static uint8_t page[4096];
    uint64_t kernel = 0;
    return pageLock(o.primary, page, sizeof page, &kernel) == 0 ? 0 : 4;
  });
  EXPECT_EQ(other.wait(), 0);
  child.tell();
}

TEST(HostileClients, AUserNeitherCrashesNorExhaustsNorCrossesTheGates) {
  Child root(0, holdAsRoot);
  Held held;
  ASSERT_TRUE(rootReported(root, held));
  auto rootIntact = [&] { return rootStillIntact(root); };
  ASSERT_TRUE(rootIntact());
  const struct {
    const char *name;
    int (*harm)(const Held &);
    int (*holding)(const Held &, int, int);
    // Run first while the child holds its harm; it may talk to the child.
    void (*whileHeld)(Child &) = nullptr;
  } cases[] = {
      {"the tree's root removed and released under a board's bus object", crashTheTree, nullptr},
      {"another process's devices and the kernel's changed or released", changeAnothersDevices, nullptr},
      {"another process's address spaces used and destroyed, spaces flooded", useAnothersSpaces, nullptr},
      {"observers flooded", floodObservers, nullptr},
      {"devices flooded across processes, user data flooded", floodDevices, nullptr},
      {"shared-object registrations flooded", floodRegistrations, nullptr},
      {"every header-stack index taken, held", nullptr, takeStackSlots},
      {"memory page-locked until refused, held", nullptr, lockAllMemory},
      {"6.37: the record's length changed during the call", changeUserDataUnderTheCall, nullptr},
      {"a board removed by the kernel under a call still inside it", nullptr, readWhileTheBoardGoes,
       removeTheBoardUnderTheRead},
      {"7.32: the MAP upcall answered late, and never", nullptr, mapWindowSlowly, busCallsOfAnotherUser},
      {"7.34: the UNMAP upcall answered late", nullptr, unmapWindowSlowly, busCallsOfAnotherUser},
      {"7.32 of one window by two threads, the first's given back meanwhile", mapOneWindowTwice, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    {
      Child child(kNobody, [&](int in, int out) { return c.harm ? c.harm(held) : c.holding(held, in, out); });
      ASSERT_GT(child.pid, 0);
      if (c.holding) {
        // Meanwhile root's objects serve it and another user locks memory
        // of its own.
        pollfd ready{child.toParent, POLLIN, 0};  // wiring a share takes a while
        char b;
        ASSERT_TRUE(poll(&ready, 1, 120000) == 1 && read(child.toParent, &b, 1) == 1) << c.name;
        if (c.whileHeld) c.whileHeld(child);
        EXPECT_TRUE(rootIntact()) << c.name;
        Child other(kOtherUser, [](int, int) {
          RawConnection o;
          static uint8_t page[4096];
          uint64_t kernel = 0;
          return o.result == 0 && pageLock(o.primary, page, sizeof page, &kernel) == 0 ? 0 : 1;
        });
        EXPECT_EQ(other.wait(), 0) << c.name;
        child.tell();
      }
      EXPECT_EQ(child.wait(), 0) << c.name;
    }
    ASSERT_TRUE(kernelhost::HostProcess::running()) << c.name;
    ClientProcess third(CLIENT_PROGRAM, {}, kOtherUser);
    EXPECT_EQ(ask(third, "open"), "open 0") << c.name;
    std::string time = ask(third, "time");
    EXPECT_EQ(time.substr(time.size() - 2), " 0") << c.name << ": " << time;
    EXPECT_TRUE(kernelhost::waitFor([&] {
      return livePids() == std::set<int>{root.pid, third.pid()};
    })) << c.name
        << ": " << kernelhost::control("pids");
    EXPECT_TRUE(rootIntact()) << c.name;
  }
  EXPECT_EQ(kernelhost::countIn(kernelhost::kernelLog(), "no more are filed for it"), 1);
  EXPECT_EQ(kernelhost::countIn(kernelhost::kernelLog(), "uid 65534 holds 4096 devices"), 1);
  close(root.toChild);
  root.toChild = -1;
  EXPECT_EQ(root.wait(), 0);
  EXPECT_TRUE(kernelhost::waitFor([] { return livePids().empty(); }));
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

#ifdef VISAPCI_MODULE
// Kernel buffers shown to processes (VisaPciKern's MEMACC blocks are such
// buffers, a descriptor each) under a hard limit of 1,024 descriptors: a
// user's flood takes its share of them, and root, another process of the
// user's and a third user see what is theirs. Restarts the host.
TEST(HostileClients, AUsersKernelBuffersLeaveOthersTheirs) {
  gHost->stop();
  kernelhost::installBundle("VisaPciKern", VISAPCI_MODULE);
  ASSERT_TRUE(gHost->start(HOST_DIR, 1024));
  ASSERT_NO_FATAL_FAILURE(startBoard());
  Child root(0, holdAsRoot);
  Held held;
  ASSERT_TRUE(rootReported(root, held));
  auto rootIntact = [&] { return rootStillIntact(root); };
  // A raw command client of the extension; "flood 4096 N" makes N one-page
  // MEMACC blocks or fewer: "flood <made> <status>".
  auto memacc = [](int uid) {
    auto c = std::make_unique<ClientProcess>(PCIKERN_CLIENT, std::vector<std::string>{}, uid);
    EXPECT_EQ(ask(*c, "lib"), "lib 0") << uid;
    EXPECT_EQ(ask(*c, "socket"), "socket 0") << uid;
    return c;
  };
  auto rootBlocks = memacc(-1);  // root's first open loads the extension
  EXPECT_EQ(ask(*rootBlocks, "flood 4096 1"), "flood 1 0");
  {
    auto flood = memacc(kNobody);
    std::istringstream answer(ask(*flood, "flood 4096 1000"));
    std::string tag;
    unsigned made = 0;
    int32_t st = 0;
    answer >> tag >> made >> st;
    EXPECT_GT(made, 0u);
    EXPECT_LE(made, 64u);  // a quarter of the host's 256
    EXPECT_EQ(st, kFull);
    EXPECT_EQ(ask(*memacc(kNobody), "flood 4096 1"), "flood 0 -50352");  // the user's share, not the process's
    EXPECT_EQ(ask(*rootBlocks, "flood 4096 1"), "flood 1 0");
    EXPECT_EQ(ask(*memacc(kOtherUser), "flood 4096 1"), "flood 1 0");
    EXPECT_TRUE(rootIntact());
  }
  // The share comes back when the user's process ends.
  auto again = memacc(kNobody);
  EXPECT_TRUE(kernelhost::waitFor([&] { return ask(*again, "flood 4096 1") == "flood 1 0"; }));
  again.reset();
  ASSERT_TRUE(kernelhost::HostProcess::running());
  ClientProcess third(CLIENT_PROGRAM, {}, kOtherUser);
  EXPECT_EQ(ask(third, "open"), "open 0");
  std::string time = ask(third, "time");
  EXPECT_EQ(time.substr(time.size() - 2), " 0") << time;
  EXPECT_TRUE(kernelhost::waitFor([&] {
    return livePids() == std::set<int>{root.pid, rootBlocks->pid(), third.pid()};
  })) << kernelhost::control("pids");
  EXPECT_TRUE(rootIntact());
  EXPECT_GE(kernelhost::countIn(kernelhost::kernelLog(), "uid 65534 holds"), 1);
  close(root.toChild);
  root.toChild = -1;
  EXPECT_EQ(root.wait(), 0);
}
#endif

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
