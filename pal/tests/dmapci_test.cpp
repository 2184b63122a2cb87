// DMA channels of a PCI board end to end: client processes reserve a channel
// of the board's DMA controller through the user bus object, configure it
// over gate interface 8 with a buffer of their own, and run a
// device-to-memory ring that the simulated chip fills through the page-frame
// table. Observers exist only in the kernel, so the test extension
// qvdmaprobe adds them on a client's behalf and reports what they were told.
#include <gtest/gtest.h>
#include <qv/pal/gate/palGateInterfaces.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using kernelhost::control;

kernelhost::HostProcess *gDmaHost;

// The board: the maker's vendor number, the full DMA controller chip (two
// channels) in BAR0 with its firmware window in BAR1, device class 'ndvc'
// (the channels are counted at activation), a device producing 1 MiB/s.
constexpr const char *kDmaBoard = "0:5.0";
constexpr unsigned kDmaVendor = 0x1093, kDmaDeviceId = 0x70A1;
constexpr unsigned kBytesPerMs = 1024;

kernelhost::SimPciFunction dmaBoard() {
  kernelhost::SimPciFunction f;
  f.device = 5;
  f.vendor = kDmaVendor;
  f.deviceId = kDmaDeviceId;
  f.bars = {{0, "mem32", 4096, "dma"}, {1, "mem32", 8192, "memory"}};
  f.dma.identification = 0x48320000;
  f.dma.bytesPerMillisecond = kBytesPerMs;
  f.dma.firmware = kernelhost::SimDmaFirmware().image();
  f.properties = {{"DeviceClass", std::to_string(0x6E647663u)}};  // 'ndvc'
  return f;
}

struct DmaPciEnvironment : ::testing::Environment {
  void SetUp() override {
    kernelhost::SimMachine m;
    m.pci.push_back(dmaBoard());
    m.write();
    kernelhost::installBundle("palkern", PALKERN_MODULE);
    kernelhost::installBundle("qvdmaprobe", DMAPROBE_MODULE);
    gDmaHost = new kernelhost::HostProcess;
    ASSERT_TRUE(gDmaHost->start(HOST_DIR));
    // The board's INF into the kernel's database, then matching.
    io_service_t service = IOServiceGetMatchingService(0, IOServiceMatching("PalKernelService"));
    ASSERT_NE(service, 0u);
    io_connect_t connection = 0;
    ASSERT_EQ(IOServiceOpen(service, 0, 0, &connection), KERN_SUCCESS);
    IOObjectRelease(service);
    const std::string inf = "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1093&DEV_70A1\n[I]\n";
    const char name[] = "dmaboard.inf";
    uint64_t scalars[2] = {uint64_t(uintptr_t(inf.data())), inf.size()};
    EXPECT_EQ(IOConnectCallMethod(connection, palgate::kSelectorInfDump, scalars, 2, name, sizeof name, nullptr,
                                  nullptr, nullptr, nullptr),
              KERN_SUCCESS);
    EXPECT_EQ(IOConnectCallMethod(connection, palgate::kSelectorDoneDumpingInf, nullptr, 0, nullptr, 0, nullptr,
                                  nullptr, nullptr, nullptr),
              KERN_SUCCESS);
    EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);
    ASSERT_TRUE(kernelhost::waitFor([] { return control(std::string("power ") + kDmaBoard) == "2\n"; }));
  }
  void TearDown() override {
    EXPECT_EQ(gDmaHost->stop(), 0);
    delete gDmaHost;
  }
};
const auto *sDmaPciEnvironment = ::testing::AddGlobalTestEnvironment(new DmaPciEnvironment);

// Attribute keys and values the clients send.
enum : unsigned {
  kAttrBufferMode = 0,
  kAttrState = 2,
  kAttrDirection = 6,
  kU32BytesPerSample = 0,
  kU32BytesPerTransfer = 1,
  kU64PauseAtSample = 0,
  kU64SamplesTransferred = 1,
  kBlockDestination = 1,
  kAttrSnapshotMethod = 0x10009,
  kSnapshotDAR = 0x1001F,
};

// A client process with the board's bus object open.
struct DmaClient {
  kernelhost::ClientProcess process{DMAPCI_CLIENT, {}};

  std::string ask(const std::string &command) {
    process.send(command);
    return process.line();
  }
  // The numbers of an answer after its tag.
  std::vector<long long> numbers(const std::string &command) {
    std::istringstream in(ask(command));
    std::string tag, n;
    std::vector<long long> v;
    in >> tag;
    while (in >> n) v.push_back(strtoll(n.c_str(), nullptr, 10));
    return v;
  }
  // The status an answer ends with.
  long long status(const std::string &command) {
    std::vector<long long> v = numbers(command);
    return v.empty() ? 1 : v.back();
  }
  void open() {
    std::vector<long long> found = numbers("find");
    ASSERT_EQ(found.size(), 1u);
    ASSERT_NE(uint32_t(found[0]), 0xFFFFFFFFu);
    std::vector<long long> v = numbers("new");
    ASSERT_EQ(v.size(), 2u);
    ASSERT_EQ(v[1], 0);
  }
  // A request line with a channel (by default the first free one): the
  // token and the status.
  std::pair<uint32_t, long long> reserve(int line = -1, unsigned channel = 0) {
    std::vector<long long> v =
        numbers(line < 0 ? "reserveany" : "reserve " + std::to_string(line) + " " + std::to_string(channel));
    if (v.size() != 2) return {0, 1};
    return {uint32_t(v[0]), v[1]};
  }
  // A device-to-memory ring of samples of a size (moved in transfers of
  // that size) into a page-locked buffer of the client, handed over by
  // gate method 8.8 with the client's own handle.
  void ring(unsigned bytes, unsigned sampleSize) {
    ASSERT_EQ(status("probe"), 0);
    ASSERT_EQ(status("buffer " + std::to_string(bytes)), 0);
    ASSERT_EQ(status("setb " + std::to_string(kBlockDestination)), 0);
    ASSERT_EQ(status("seta " + std::to_string(kAttrBufferMode) + " 1"), 0);
    ASSERT_EQ(status("set32 " + std::to_string(kU32BytesPerSample) + " " + std::to_string(sampleSize)), 0);
    ASSERT_EQ(status("set32 " + std::to_string(kU32BytesPerTransfer) + " " + std::to_string(sampleSize)), 0);
  }
  long long state() { return numbers("geta " + std::to_string(kAttrState)).front(); }
  // Samples transferred, through gate method 8.3.
  long long samples() {
    std::vector<long long> v = numbers("get64 " + std::to_string(kU64SamplesTransferred));
    return v.size() == 2 && v[1] == 0 ? v[0] : -1;
  }
  // The events the kernel observers recorded since the last call.
  std::vector<std::string> events() {
    std::istringstream in(ask("events"));
    std::string tag, e;
    std::vector<std::string> v;
    in >> tag;
    while (in >> e) v.push_back(e);
    return v;
  }
};

std::string bytePattern(uint64_t position) {
  char text[16];
  uint32_t word = 0;
  for (unsigned i = 0; i < 4; ++i) {
    uint64_t p = position + i;
    word |= uint32_t(uint8_t(p ^ (p >> 8) ^ 0x5A)) << (8 * i);
  }
  snprintf(text, sizeof text, "%x", word);
  return text;
}

// A fresh channel, configured over the gate; the ring fills the client's
// buffer with the device's data and the kernel observer hears of every
// 4096th sample in order; a pause at a sample stops at the end of the
// transfer unit holding it; once resumed without a pause point it runs, and
// observers cannot change while it does; the user channel refuses observers.
TEST(DmaPci, RingIntoTheClientsBuffer) {
  DmaClient c;
  ASSERT_NO_FATAL_FAILURE(c.open());
  auto [token, st] = c.reserve(0, 0);
  ASSERT_EQ(st, 0);
  EXPECT_GE(token, 0xC0000000u);
  EXPECT_EQ(c.state(), 2);
  ASSERT_NO_FATAL_FAILURE(c.ring(65536, 4));
  EXPECT_EQ(c.numbers("geta " + std::to_string(kAttrDirection)).front(), 5);
  EXPECT_EQ(c.status("userobserve"), -50256);

  EXPECT_EQ(c.status("observe 2 0 4096 0"), 0);
  EXPECT_EQ(c.status("observe 3 0 0 0"), 0);
  EXPECT_EQ(c.status("set64 " + std::to_string(kU64PauseAtSample) + " 12000"), 0);
  ASSERT_EQ(c.status("control 0"), 0);
  ASSERT_EQ(c.status("control 1"), 0);

  // Sample notices in order, at multiples of 4096, and the pause (which
  // the interrupt service reports first when one deferred run sees both).
  std::vector<std::string> samples, pauses;
  ASSERT_TRUE(kernelhost::waitFor([&] {
    for (const std::string &e : c.events()) (e[0] == 'p' ? pauses : samples).push_back(e);
    return !pauses.empty() && samples.size() >= 2;
  })) << ::testing::PrintToString(samples)
      << ::testing::PrintToString(pauses);
  EXPECT_EQ(samples, (std::vector<std::string>{"s4096", "s8192"}));
  EXPECT_EQ(pauses, (std::vector<std::string>{"p12000"}));
  EXPECT_EQ(c.state(), 3);
  // Paused at the end of the target's transfer unit (one sample here), and
  // it stays there.
  const long long paused = c.samples();
  EXPECT_EQ(paused, 12000);
  EXPECT_EQ(c.samples(), paused);

  // The buffer holds the device's bytes up to the pause and nothing after.
  EXPECT_EQ(c.ask("peek 0"), "peek " + bytePattern(0));
  EXPECT_EQ(c.ask("peek 47996"), "peek " + bytePattern(47996));
  EXPECT_EQ(c.ask("count 0"), "count " + std::to_string((65536 - 48000) / 4));

  // Resumed with no pause point, the ring runs on until stopped.
  EXPECT_EQ(c.status("set64 " + std::to_string(kU64PauseAtSample) + " 0"), 0);
  ASSERT_EQ(c.status("control 1"), 0);
  EXPECT_EQ(c.state(), 4);
  EXPECT_EQ(c.status("observe 4 0 0 0"), -50403);
  EXPECT_EQ(c.status("unobserve 3 0 0 0"), -50403);
  ASSERT_TRUE(kernelhost::waitFor([&] { return c.samples() > paused + 16384; }));

  // A stop ends the transfer; its completion clears the interrupt side, so
  // the observers may go.
  EXPECT_EQ(c.status("control 3"), 0);
  EXPECT_EQ(c.state(), 2);
  EXPECT_EQ(c.status("unobserve 2 0 4096 0"), 0);
  EXPECT_EQ(c.status("unobserve 3 0 0 0"), 0);
  EXPECT_EQ(c.status("relinquish"), 0);
  EXPECT_EQ(c.status("delete"), 0);
}

// The device's address counter wraps past 2^32 while the ring runs: the
// sample count read through the gate never goes back. (The first free
// channel is channel 0 of request line 0.)
TEST(DmaPci, SampleCountsStayMonotonicAcrossADARWrap) {
  DmaClient c;
  ASSERT_NO_FATAL_FAILURE(c.open());
  ASSERT_EQ(c.reserve().second, 0);
  ASSERT_NO_FATAL_FAILURE(c.ring(16384, 4));
  ASSERT_EQ(c.status("seta " + std::to_string(kAttrSnapshotMethod) + " " + std::to_string(kSnapshotDAR)), 0);
  ASSERT_EQ(c.status("control 0"), 0);
  ASSERT_EQ(c.status("control 1"), 0);
  ASSERT_TRUE(kernelhost::waitFor([&] { return c.samples() > 0; }));
  // 8 KiB before the wrap.
  ASSERT_EQ(control(std::string("dmadar ") + kDmaBoard + " 0 0xFFFFE000"), "ok\n");
  long long last = 0;
  bool wrapped = false;
  ASSERT_TRUE(kernelhost::waitFor([&] {
    long long n = c.samples();
    EXPECT_GE(n, last);
    last = n;
    std::string state = control(std::string("dmastate ") + kDmaBoard + " 0");
    size_t at = state.find("dar ");
    unsigned long dar = at == std::string::npos ? 0 : strtoul(state.c_str() + at + 4, nullptr, 0);
    if (dar < 0xFFFFE000ul) wrapped = true;
    return wrapped && n > (0x100000000ll + 16384) / 4;
  })) << last;
  EXPECT_EQ(c.status("control 3"), 0);
  EXPECT_EQ(c.status("relinquish"), 0);
  EXPECT_EQ(c.status("delete"), 0);
}

// Gate method 8.0 under a token that names no channel: -50020 in the
// reply's status word. A channel is held against a second process until its
// holder dies: a kill -9 frees it for the next one.
TEST(DmaPci, TokensAndAKilledHolder) {
  DmaClient a, b;
  ASSERT_NO_FATAL_FAILURE(a.open());
  EXPECT_EQ(a.status("raw 3221225470 3"), -50020);  // 0xC0000000 - 2
  EXPECT_EQ(a.status("raw 0 3"), -50020);
  auto [token, st] = a.reserve(0, 0);
  ASSERT_EQ(st, 0);
  ASSERT_NO_FATAL_FAILURE(a.ring(8192, 4));
  ASSERT_EQ(a.status("control 0"), 0);
  ASSERT_EQ(a.status("control 1"), 0);

  ASSERT_NO_FATAL_FAILURE(b.open());
  EXPECT_EQ(b.reserve(0, 0).second, -50101);  // held by a

  a.process.kill9();
  a.process.wait();
  // The host's clean-up after a gives the channel back, stopped.
  EXPECT_TRUE(kernelhost::waitFor([&] {
    auto [t, s] = b.reserve(0, 0);
    return s == 0 && t != 0;
  }));
  EXPECT_EQ(b.state(), 2);
  EXPECT_EQ(b.status("raw " + std::to_string(token) + " 3"), -50020);  // a's token went with a
  EXPECT_EQ(b.status("relinquish"), 0);
  EXPECT_EQ(b.status("delete"), 0);
  EXPECT_EQ(control("ping"), "ok\n");
}

// Gate method 8.8 takes a block of the calling process only: a kernel
// handle, another process's handle, and the caller's own block whose header
// claims the other process's page-locked memory are all refused; the
// caller's block as it is goes through.
TEST(DmaPci, OnlyTheCallersOwnBlockBecomesTheBuffer) {
  DmaClient a, b;
  ASSERT_NO_FATAL_FAILURE(a.open());
  ASSERT_NO_FATAL_FAILURE(b.open());
  ASSERT_EQ(a.reserve().second, 0);
  std::vector<long long> mine = a.numbers("buffer 8192"), theirs = b.numbers("buffer 8192");
  ASSERT_EQ(mine.size(), 2u);
  ASSERT_EQ(theirs.size(), 2u);
  ASSERT_EQ(mine[1], 0);
  ASSERT_EQ(theirs[1], 0);
  ASSERT_NE(mine[0], theirs[0]);
  const std::string theirPages = b.ask("locked").substr(strlen("locked "));
  ASSERT_NE(theirPages, "0");

  const std::string key = " " + std::to_string(kBlockDestination);
  const std::string refused[] = {
      "setbh" + key + " " + std::to_string(0x80010001u),  // a kernel handle
      "setbh" + key + " " + std::to_string(theirs[0]),
      "forgedsetb" + key + " " + theirPages,
  };
  for (const std::string &call : refused) EXPECT_EQ(a.status(call), -50004) << call;
  EXPECT_EQ(a.status("setb" + key), 0);
  EXPECT_EQ(a.status("relinquish"), 0);
  EXPECT_EQ(a.status("delete"), 0);
  EXPECT_EQ(b.status("delete"), 0);
}

// The board unplugged under a running channel: every call on the client's
// token answers -50300 from then on. Runs last (the board comes back as a
// new device).
TEST(DmaPci, UnplugWhileRunning) {
  DmaClient c;
  ASSERT_NO_FATAL_FAILURE(c.open());
  auto [token, st] = c.reserve();
  ASSERT_EQ(st, 0);
  ASSERT_NO_FATAL_FAILURE(c.ring(8192, 4));
  ASSERT_EQ(c.status("control 0"), 0);
  ASSERT_EQ(c.status("control 1"), 0);
  EXPECT_EQ(control(std::string("unplug ") + kDmaBoard), "ok\n");
  const std::string calls[] = {
      "control 2", "control 3", "geta 2",    "get32 0",   "get64 1",
      "getb 1",    "seta 0 1",  "set32 0 4", "set64 0 5", "setb 1",
  };
  for (const std::string &call : calls) EXPECT_EQ(c.status(call), -50300) << call;
  EXPECT_EQ(c.status("raw " + std::to_string(token) + " 3"), -50300);
  EXPECT_EQ(control(std::string("plug ") + kDmaBoard), "ok\n");
  ASSERT_TRUE(kernelhost::waitFor([] { return control(std::string("power ") + kDmaBoard) == "2\n"; }));
}

}  // namespace
