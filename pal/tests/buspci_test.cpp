// Bus objects of a PCI board end to end: client processes drive the kernel
// bus object of a simulated PCI board through the user library and palkernd
// (registers of each width, address spaces and their sticky status, windows
// mapped into the client, sequences), share it, die with resources held, and
// see the board removed while their calls run.
#include <gtest/gtest.h>
#include <qv/pal/gate/palGateInterfaces.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <stdint.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using kernelhost::control;

kernelhost::HostProcess *gPciHost;

// The board: BAR0 registers (kernel writes logged), BAR2 plain memory.
struct BusPciEnvironment : ::testing::Environment {
  void SetUp() override {
    kernelhost::SimMachine m;
    kernelhost::SimPciFunction f;
    f.device = 4;
    f.vendor = 0x1234;
    f.deviceId = 0x5678;
    f.bars = {{0, "mem32", 4096, "registers"}, {2, "mem64", 0x2000, "memory"}};
    m.pci.push_back(f);
    m.write();
    kernelhost::installBundle("palkern", PALKERN_MODULE);
    gPciHost = new kernelhost::HostProcess;
    ASSERT_TRUE(gPciHost->start(HOST_DIR));
    // The board's INF into the kernel's database, then matching: its
    // driver attaches and the board enters the device tree.
    io_service_t service = IOServiceGetMatchingService(0, IOServiceMatching("PalKernelService"));
    ASSERT_NE(service, 0u);
    io_connect_t connection = 0;
    ASSERT_EQ(IOServiceOpen(service, 0, 0, &connection), KERN_SUCCESS);
    IOObjectRelease(service);
    const std::string inf = "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5678\n[I]\n";
    const char name[] = "board.inf";
    uint64_t scalars[2] = {uint64_t(uintptr_t(inf.data())), inf.size()};
    EXPECT_EQ(IOConnectCallMethod(connection, palgate::kSelectorInfDump, scalars, 2, name, sizeof name, nullptr,
                                  nullptr, nullptr, nullptr),
              KERN_SUCCESS);
    EXPECT_EQ(IOConnectCallMethod(connection, palgate::kSelectorDoneDumpingInf, nullptr, 0, nullptr, 0, nullptr,
                                  nullptr, nullptr, nullptr),
              KERN_SUCCESS);
    EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);
    ASSERT_EQ(control("power 0:4.0"), "2\n");
  }
  void TearDown() override {
    EXPECT_EQ(kernelhost::countIn(kernelhost::kernelLog(), "did not unmap"), 0) << kernelhost::kernelLog();
    // The host exits cleanly: nothing the clients held is left (leak checks
    // of the sanitizer build included).
    EXPECT_EQ(gPciHost->stop(), 0);
    delete gPciHost;
  }
};
const auto *sBusPciEnvironment = ::testing::AddGlobalTestEnvironment(new BusPciEnvironment);

// A client process with the board's bus object open.
struct BusClient {
  kernelhost::ClientProcess process{BUSPCI_CLIENT, {}};
  uint32_t device = 0xFFFFFFFF;

  std::string ask(const std::string &command) {
    process.send(command);
    return process.line();
  }
  // The numbers of an answer after its tag.
  std::vector<long long> numbers(const std::string &command) {
    std::istringstream in(ask(command));
    std::string tag;
    long long n;
    std::vector<long long> v;
    in >> tag;
    while (in >> n) v.push_back(n);
    return v;
  }
  // BAR0 mapped into the client: its status (the address must not be 0).
  int window() {
    std::istringstream in(ask("window 3 1 0 4096"));
    std::string tag, address;
    int status = -1;
    in >> tag >> address >> status;
    EXPECT_NE(address, "0");
    return status;
  }
  // Finds the board and opens its bus object: the bus handle is the
  // board's device handle.
  void open() {
    std::vector<long long> found = numbers("find");
    ASSERT_EQ(found.size(), 1u);
    device = uint32_t(found[0]);
    ASSERT_NE(device, 0xFFFFFFFFu);
    std::vector<long long> v = numbers("new");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1], 0);
    ASSERT_EQ(uint32_t(v[0]), device);
  }
  // An address space on BAR0 (the first memory window) from offset 0.
  uint32_t registers() {
    std::vector<long long> v = numbers("space 3 1 0");
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v.size() > 1 ? v[1] : -1, 0);
    uint32_t token = v.empty() ? 0 : uint32_t(v[0]);
    EXPECT_GE(token, 0xC0000000u);
    return token;
  }
};

TEST(BusPci, RegistersWindowsAndSequences) {
  BusClient c;
  ASSERT_NO_FATAL_FAILURE(c.open());
  const std::string t = std::to_string(c.registers());
  control("writelog 0:4.0 0");

  // Writes of each width reach the board (its write log) and read back.
  EXPECT_EQ(c.ask("w32 " + t + " 16 5a5a1234"), "w32");
  EXPECT_EQ(c.ask("w16 " + t + " 32 beef"), "w16");
  EXPECT_EQ(c.ask("w8 " + t + " 49 7f"), "w8");
  EXPECT_EQ(control("writelog 0:4.0 0"), "0x10 4 0x5a5a1234\n0x20 2 0xbeef\n0x31 1 0x7f\nend\n");
  EXPECT_EQ(c.ask("r32 " + t + " 16"), "r32 5a5a1234");
  EXPECT_EQ(c.ask("r16 " + t + " 32"), "r16 beef");
  EXPECT_EQ(c.ask("r8 " + t + " 49"), "r8 7f");
  EXPECT_EQ(c.ask("clear " + t), "clear 0");

  // The window mapped into the client shows the BAR's contents.
  ASSERT_EQ(c.window(), 0);
  EXPECT_EQ(c.ask("peek 16"), "peek 5a5a1234");
  EXPECT_EQ(c.ask("w32 " + t + " 16 600df00d"), "w32");
  EXPECT_EQ(c.ask("peek 16"), "peek 600df00d");
  EXPECT_EQ(c.ask("release"), "release 0");

  // A sequence with a block transaction comes back as sent, refused.
  EXPECT_EQ(c.ask("sequence"), "sequence -50200 1 1");
  EXPECT_EQ(c.ask("delete"), "delete 0");
}

// Accesses must lie wholly inside their space; a refused one shows once in
// the space's sticky status and writes nothing.
TEST(BusPci, AccessesAtTheEndOfTheSpace) {
  BusClient c;
  ASSERT_NO_FATAL_FAILURE(c.open());
  const std::string t = std::to_string(c.registers());
  EXPECT_EQ(c.ask("size " + t), "size 4096 0");
  control("writelog 0:4.0 0");
  struct Case {
    const char *access;
    int status;
  } cases[] = {
      {"r8 4095", 0},
      {"r8 4096", -50007},
      {"r32 4092", 0},
      {"r32 4093", -50007},
      {"w32 4094 1", -50007},
      {"w8 4096 1", -50007},
      {"r8 18446744073709551615", -50007},
      {"r32 18446744073709551614", -50007},
      {"w8 4095 5", 0},
  };
  for (const Case &k : cases) {
    std::istringstream in(k.access);
    std::string op, rest;
    in >> op;
    std::getline(in, rest);
    std::string answer = c.ask(op + " " + t + rest);
    if (k.status) {
      EXPECT_EQ(answer, op[0] == 'r' ? op + " 0" : op) << k.access;
    }
    EXPECT_EQ(c.ask("clear " + t), "clear " + std::to_string(k.status)) << k.access;
    EXPECT_EQ(c.ask("clear " + t), "clear 0") << k.access;
  }
  EXPECT_EQ(control("writelog 0:4.0 0"), "0xfff 1 0x5\nend\n");
  EXPECT_EQ(c.ask("delete"), "delete 0");
}

// Two clients share the board's bus object; a client killed with a space,
// a window and its reference frees them all: the next opener gets a fresh
// bus object.
TEST(BusPci, AKilledClientLeavesNothingBehind) {
  BusClient a, b;
  ASSERT_NO_FATAL_FAILURE(a.open());
  const std::string t = std::to_string(a.registers());
  EXPECT_EQ(a.window(), 0);
  EXPECT_EQ(a.ask("r8 " + t + " 4096"), "r8 0");  // left in the space's sticky status

  ASSERT_NO_FATAL_FAILURE(b.open());
  EXPECT_EQ(b.ask("size " + t), "size 4096 0");  // the same object: a's space
  EXPECT_EQ(b.ask("delete"), "delete 0");

  a.process.kill9();
  a.process.wait();
  // Once the host has cleaned up after a, the space is gone with its bus
  // object.
  EXPECT_TRUE(kernelhost::waitFor([&] {
    b.open();
    bool fresh = b.ask("size " + t) == "size 0 -50101";
    b.ask("delete");
    return fresh;
  }));
  ASSERT_NO_FATAL_FAILURE(b.open());
  EXPECT_EQ(b.ask("clear " + t), "clear -50020");  // never b's space
  EXPECT_EQ(b.ask("delete"), "delete 0");
  EXPECT_EQ(control("ping"), "ok\n");
}

// The board unplugged while a client's thread is in calls: its calls end
// with -50300 from then on, and the window it mapped reads all ones.
TEST(BusPci, RemovalDuringCalls) {
  BusClient c;
  ASSERT_NO_FATAL_FAILURE(c.open());
  const std::string t = std::to_string(c.registers());
  ASSERT_EQ(c.window(), 0);
  EXPECT_EQ(c.ask("w32 " + t + " 16 a5a5a5a5"), "w32");
  EXPECT_EQ(c.ask("peek 16"), "peek a5a5a5a5");

  EXPECT_EQ(c.ask("hammer " + t), "hammer started");
  EXPECT_EQ(control("unplug 0:4.0"), "ok\n");
  EXPECT_EQ(c.ask("hammered"), "hammered -50300");

  EXPECT_EQ(c.ask("r32 " + t + " 16"), "r32 0");
  EXPECT_EQ(c.ask("clear " + t), "clear -50300");
  EXPECT_EQ(c.ask("space 3 1 0"), "space 0 -50300");
  EXPECT_EQ(c.ask("size " + t), "size 0 -50300");
  EXPECT_EQ(c.ask("peek 16"), "peek ffffffff") << kernelhost::kernelLog();
  EXPECT_EQ(c.ask("peek 4092"), "peek ffffffff");
  EXPECT_EQ(c.ask("release"), "release -50020");  // the removal took the window back already
  EXPECT_EQ(c.ask("delete"), "delete 0");

  // Back in its slot, the board is a new device with a bus object of its own.
  EXPECT_EQ(control("plug 0:4.0"), "ok\n");
  ASSERT_TRUE(kernelhost::waitFor([] { return control("power 0:4.0") == "2\n"; }));
  BusClient d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  EXPECT_NE(d.device, c.device);
  const std::string u = std::to_string(d.registers());
  EXPECT_EQ(d.ask("w32 " + u + " 16 1234"), "w32");
  EXPECT_EQ(d.ask("r32 " + u + " 16"), "r32 1234");
  EXPECT_EQ(d.ask("clear " + u), "clear 0");
}

}  // namespace
