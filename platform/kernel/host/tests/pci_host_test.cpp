// palkernd with simulated PCI hardware: the machine file's PCI section
// (hostile entries skipped), PalPciDriver attached through an INF pushed by
// a client, and control.sock's plug, unplug, lines, write logs, faults and
// power, against well-formed and hostile commands; link widths and registry
// properties of the machine file; a removal while a client is inside a call
// or holds a mapping; mappings the host refuses.
#include <gtest/gtest.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <string>
#include <vector>

namespace {

using kernelhost::control;

kernelhost::HostProcess *gHost;

kernelhost::SimPciFunction board() {
  kernelhost::SimPciFunction f;
  f.device = 4;
  f.vendor = 0x1234;
  f.deviceId = 0x5678;
  f.bars = {{0, "io", 32, "memory"}, {1, "mem32", 4096, "registers"}, {2, "mem64", 0x2000, "memory"}};
  f.maxLinkWidth = 8;
  f.linkWidth = 4;
  f.properties = {{"VORNRetry", "3"},
                  {"GeographicAddressInHardware", "\"0x1\""},
                  {"ProductName", "\"Board-7\""},
                  {"IOProviderClass", "\"IOResources\""},
                  {"two words", "1"},
                  {"Negative", "-1"},
                  {"Wide", "4294967296"},
                  {"Nested", "{\"a\": 1}"},
                  {"Control", "\"a\\u0001b\""},
                  {"VORNRetry", "4"}};
  return f;
}

struct Environment : ::testing::Environment {
  void SetUp() override {
    kernelhost::SimMachine m;
    m.pci.push_back(board());
    kernelhost::SimPciFunction bridge;
    bridge.device = 3;
    bridge.function = 1;
    bridge.bridge = true;
    bridge.secondaryBus = 5;
    m.pci.push_back(bridge);
    m.rawPciEntries = {"{\"bus\": 999}",
                       "{\"device\": -1}",
                       "\"text\"",
                       "{\"device\": 7, \"config_size\": 300}",
                       "{\"device\": 8, \"bars\": [{\"index\": 0, \"type\": \"weird\", \"size\": 16}]}",
                       "{\"device\": 9, \"bars\": [{\"index\": 0, \"size\": 100}]}",
                       "{\"device\": 4}",
                       "{\"device\": 10, \"max_link_width\": 3}",
                       "{\"device\": 11, \"max_link_width\": 4, \"link_width\": 8}",
                       "{\"device\": 12, \"properties\": 5}"};
    m.write();
    kernelhost::installBundle("palkern", PALKERN_MODULE);
    kernelhost::installBundle("qvtestkext", TESTKEXT_MODULE);
    gHost = new kernelhost::HostProcess;
    ASSERT_TRUE(gHost->start(HOST_DIR));
  }
  void TearDown() override { delete gHost; }
};
const auto *sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

TEST(PciHost, HostileMachineEntriesAreSkippedAndLogged) {
  EXPECT_EQ(kernelhost::countIn(kernelhost::kernelLog(), "of the machine file skipped"), 10);
  EXPECT_EQ(kernelhost::countIn(kernelhost::kernelLog(), "of the machine file: property"), 7);
  EXPECT_EQ(control("ping"), "ok\n");
  EXPECT_EQ(control("power 0:7.0"), "error no such device\n");
}

// A connection to the kernel's user client.
void openKernel(io_connect_t *connection) {
  io_service_t service = IOServiceGetMatchingService(0, IOServiceMatching("PalKernelService"));
  ASSERT_NE(service, 0u);
  ASSERT_EQ(IOServiceOpen(service, 0, 0, connection), KERN_SUCCESS);
  IOObjectRelease(service);
}

// Selector 4: the board's INF text into the kernel's database.
kern_return_t pushBoardInf(io_connect_t connection) {
  const std::string inf = "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5678\n[I]\n";
  const char name[] = "board.inf";
  uint64_t scalars[2] = {uint64_t(uintptr_t(inf.data())), inf.size()};
  return IOConnectCallMethod(connection, 4, scalars, 2, name, sizeof name, nullptr, nullptr, nullptr, nullptr);
}

// Selector 5: matching starts drivers on the devices the INF files name.
kern_return_t matchDrivers(io_connect_t connection) {
  return IOConnectCallMethod(connection, 5, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

TEST(PciHost, DriverAttachesAndControlSteersTheFunction) {
  io_connect_t connection = 0;
  ASSERT_NO_FATAL_FAILURE(openKernel(&connection));
  ASSERT_EQ(pushBoardInf(connection), KERN_SUCCESS);
  ASSERT_EQ(matchDrivers(connection), KERN_SUCCESS);
  EXPECT_EQ(control("power 0:4.0"), "2\n");  // the driver runs, power-managed

  EXPECT_EQ(control("suspend 0:4.0 1"), "ok\n");
  EXPECT_EQ(control("power 0:4.0"), "1\n");
  EXPECT_EQ(control("resume 0:4.0"), "ok\n");
  EXPECT_EQ(control("power 0:4.0"), "2\n");
  EXPECT_EQ(control("raise 0:4.0"), "ok\n");
  EXPECT_EQ(control("lower 0:4.0"), "ok\n");
  EXPECT_EQ(control("writelog 0:4.0 1"), "end\n");
  EXPECT_EQ(control("fault 0:4.0 44 4"), "ok\n");

  // Hot removal and insertion: the driver goes and comes back.
  EXPECT_EQ(control("unplug 0:4.0"), "ok\n");
  EXPECT_EQ(control("raise 0:4.0"), "error no such line\n");
  EXPECT_EQ(control("power 0:4.0"), "error no such device\n");
  EXPECT_EQ(control("plug 0:4.0"), "ok\n");
  EXPECT_EQ(control("power 0:4.0"), "2\n");
  EXPECT_EQ(control("plug 0:4.0"), "error location in use\n");
  EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);
}

std::string ask(kernelhost::ClientProcess &c, const std::string &command) {
  c.send(command);
  return c.line();
}

// The board's driver, attached through an INF pushed by this process (once).
void attachDriver() {
  if (control("power 0:4.0") == "2\n") return;
  io_connect_t connection = 0;
  ASSERT_NO_FATAL_FAILURE(openKernel(&connection));
  EXPECT_EQ(pushBoardInf(connection), KERN_SUCCESS);
  EXPECT_EQ(matchDrivers(connection), KERN_SUCCESS);
  EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);
  ASSERT_EQ(control("power 0:4.0"), "2\n");
}

// A BAR mapped into a client process shows the device's memory, reads all
// ones once the device is unplugged, and is gone from the process after the
// unmap.
TEST(PciHost, BarMappedIntoAClientFollowsTheDevice) {
  attachDriver();
  kernelhost::ClientProcess client(CLIENT_PROGRAM, {});
  ASSERT_EQ(ask(client, "lib palktp://localhost/qvtestkext"), "lib 0") << kernelhost::kernelLog();
  ASSERT_EQ(ask(client, "socket"), "socket 0");
  auto hex = [](uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return std::string(b);
  };
  std::istringstream answer(ask(client, "map"));
  std::string tag, text;
  int kernelStatus = -1, status = -1;
  answer >> tag >> text >> kernelStatus >> status;
  ASSERT_EQ(tag, "map");
  ASSERT_EQ(kernelStatus, 0);
  ASSERT_EQ(status, 0);
  const uint64_t address = std::stoull(text, nullptr, 16);
  ASSERT_NE(address, 0u);
  EXPECT_EQ(ask(client, "mapped " + text), "mapped 1");

  EXPECT_EQ(ask(client, "store 10 5a5a1234"), "store 0 0 0");
  EXPECT_EQ(ask(client, "peek " + hex(address + 0x10)), "peek 5a5a1234");

  // Hot removal while the client is outside any call: the device's pages
  // turn to all ones at once; its next call swaps them for private pages
  // that read all ones too, no longer the device's memory.
  EXPECT_EQ(ask(client, "backing " + text), "backing memfd");
  EXPECT_EQ(control("unplug 0:4.0"), "ok\n");
  EXPECT_EQ(ask(client, "peek " + hex(address + 0x10)), "peek ffffffff");
  EXPECT_EQ(ask(client, "backing " + text), "backing memfd");
  EXPECT_EQ(ask(client, "echo x"), "echo x 1 0");
  EXPECT_EQ(ask(client, "backing " + text), "backing private");
  EXPECT_EQ(ask(client, "peek " + hex(address + 0x10)), "peek ffffffff");
  EXPECT_EQ(ask(client, "peek " + hex(address + 0xFFC)), "peek ffffffff");

  // The device back in its slot is a new one: the old range stays all ones.
  EXPECT_EQ(control("plug 0:4.0"), "ok\n");
  EXPECT_EQ(ask(client, "store 10 5a5a1234"), "store 0 0 0");
  EXPECT_EQ(ask(client, "peek " + hex(address + 0x10)), "peek ffffffff");

  // Its own unmap takes the range away, once.
  EXPECT_EQ(ask(client, "unmap " + text), "unmap 0 0 0");
  EXPECT_EQ(ask(client, "mapped " + text), "mapped 0");
  EXPECT_EQ(kernelhost::countIn(kernelhost::kernelLog(), "did not unmap"), 0);
  EXPECT_EQ(ask(client, "exit"), "");
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(control("ping"), "ok\n");
}

// A decimal device handle names a device of palkern's tree (its root here);
// the PCI location form above is unchanged.
TEST(PciHost, SuspendAndResumeByKernelDeviceHandle) {
  io_connect_t connection = 0;
  ASSERT_NO_FATAL_FAILURE(openKernel(&connection));
  const std::string root = std::to_string(0xC0000000u);
  struct Case {
    std::string command;
    const char *answer;
  } cases[] = {
      {"suspend " + root + " 10", "ok\n"},
      {"resume " + root, "ok\n"},
      {"resume " + root, "ok\n"},  // already running: nothing to do
      {"suspend 3489660912 0", "error status -50003\n"},
      {"resume 0", "error status -50003\n"},
      {"suspend " + root, "error bad argument\n"},
      {"suspend 99999999999 1", "error bad argument\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(control(c.command), c.answer) << c.command;
  EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);
}

// A client process with the test extension's lib socket.
void withSocket(kernelhost::ClientProcess &c) {
  ASSERT_EQ(ask(c, "lib palktp://localhost/qvtestkext"), "lib 0");
  ASSERT_EQ(ask(c, "socket"), "socket 0");
}

TEST(PciHost, MachineFileGivesLinkWidthsAndRegistryProperties) {
  attachDriver();
  kernelhost::ClientProcess client(CLIENT_PROGRAM, {});
  ASSERT_NO_FATAL_FAILURE(withSocket(client));
  struct Case {
    const char *property, *answer;
  } cases[] = {
      {"VORNRetry", "describe 8 4 3 5 0"},  // the first of two entries
      {"GeographicAddressInHardware", "describe 8 4 1 5 0"},
      {"ProductName", "describe 8 4 Board-7 11 0"},
      {"IOProviderClass", "describe 8 4 - 5 0"},  // refused: the nub's own name
      {"Negative", "describe 8 4 - 5 0"},
      {"Wide", "describe 8 4 - 5 0"},
      {"Nested", "describe 8 4 - 5 0"},
      {"Control", "describe 8 4 - 5 0"},
  };
  for (const Case &c : cases) EXPECT_EQ(ask(client, std::string("describe ") + c.property), c.answer);
  EXPECT_EQ(ask(client, "exit"), "");
}

// A removal while a client's call loops over the function's configuration
// space and BAR: the call ends with a status, and the host serves on.
TEST(PciHost, UnplugDuringACallEndsItWithAStatus) {
  attachDriver();
  kernelhost::ClientProcess looping(CLIENT_PROGRAM, {}), other(CLIENT_PROGRAM, {});
  ASSERT_NO_FATAL_FAILURE(withSocket(looping));
  ASSERT_NO_FATAL_FAILURE(withSocket(other));
  looping.send("pciloop");
  // The extension counts the calls inside it, beside the asking one.
  EXPECT_TRUE(kernelhost::waitFor([&] {
    std::istringstream stats(ask(other, "stats"));
    std::string tag;
    unsigned destroyed, inCall, opens, closes, inside = 0;
    stats >> tag >> destroyed >> inCall >> opens >> closes >> inside;
    return inside == 1;
  }));
  EXPECT_EQ(control("unplug 0:4.0"), "ok\n");
  std::istringstream answer(looping.line());
  std::string tag;
  unsigned long long rounds = 0;
  int status = 0, callStatus = -1;
  answer >> tag >> rounds >> status >> callStatus;
  EXPECT_EQ(tag, "pciloop");
  EXPECT_GT(rounds, 0u);
  EXPECT_TRUE(status == -50202 || status == -50007) << status;
  EXPECT_EQ(callStatus, 0);
  EXPECT_EQ(ask(other, "echo y"), "echo y 1 0");
  EXPECT_EQ(ask(looping, "echo z"), "echo z 1 0");
  EXPECT_EQ(control("plug 0:4.0"), "ok\n");
  EXPECT_EQ(control("power 0:4.0"), "2\n");
  EXPECT_EQ(ask(looping, "exit"), "");
  EXPECT_EQ(looping.wait(), 0);
}

// Mappings into a process other than the caller, of kernel memory with no
// file behind it, or of another process's range: each refused and logged,
// and both processes go on.
TEST(PciHost, RefusedMappingsAreLoggedAndTheHostGoesOn) {
  attachDriver();
  kernelhost::ClientProcess victim(CLIENT_PROGRAM, {}), asker(CLIENT_PROGRAM, {});
  ASSERT_NO_FATAL_FAILURE(withSocket(victim));
  ASSERT_NO_FATAL_FAILURE(withSocket(asker));
  EXPECT_EQ(ask(victim, "remember"), "remember  0 0");
  struct Case {
    const char *kind, *logged;
  } cases[] = {
      {"0", "refused: not its call"},
      {"1", "refused: no mappable memory"},
      {"2", "mapping another task's memory refused"},
  };
  for (const Case &c : cases) {
    int before = kernelhost::countIn(kernelhost::kernelLog(), c.logged);
    EXPECT_EQ(ask(asker, std::string("refuse ") + c.kind), "refuse 0 0") << c.kind;
    EXPECT_EQ(kernelhost::countIn(kernelhost::kernelLog(), c.logged), before + 1) << c.kind;
  }
  EXPECT_EQ(ask(victim, "echo v"), "echo v 1 0");
  EXPECT_EQ(ask(asker, "echo a"), "echo a 1 0");
  EXPECT_EQ(control("ping"), "ok\n");
}

// The test extension's interrupt log since the last look, appended to log;
// true once it holds n entries.
bool logHolds(kernelhost::ClientProcess &c, std::string &log, int n) {
  std::string more = ask(c, "irq 16");
  more = more.size() > 4 ? more.substr(4) : "";
  if (!more.empty()) log += (log.empty() ? "" : " ") + more;
  std::istringstream words(log);
  std::string w;
  int count = 0;
  while (words >> w) ++count;
  return count >= n;
}

// Lines of a group on the board, their resolvers run by raises over
// control.sock: a pass walks every line once from a start that moves round;
// a line's entries run by priority; a claim (1) posts the secondary work, a
// completely handled interrupt (2) does not; a resolver's own atomic
// operation runs at once.
TEST(PciHost, RaisedLineRunsTheGroupsResolvers) {
  attachDriver();
  kernelhost::ClientProcess client(CLIENT_PROGRAM, {});
  ASSERT_NO_FATAL_FAILURE(withSocket(client));
  std::string log;
  EXPECT_EQ(ask(client, "irq 15 L0:0:0;L1:0:0;L2:0:0"), "irq ok 3");
  for (const char *expected : {"L0 L1 L2", "L1 L2 L0", "L2 L0 L1"}) {
    log.clear();
    ASSERT_EQ(control("raise 0:4.0"), "ok\n");
    EXPECT_TRUE(kernelhost::waitFor([&] { return logHolds(client, log, 3); }));
    EXPECT_EQ(log, expected);
  }

  EXPECT_EQ(ask(client, "irq 15 a:5:0 b:9:0 c:5:0"), "irq ok 1");
  log.clear();
  ASSERT_EQ(control("raise 0:4.0"), "ok\n");
  EXPECT_TRUE(kernelhost::waitFor([&] { return logHolds(client, log, 3); }));
  EXPECT_EQ(log, "b a c");

  // Each raise runs both lines; only the claim's secondary work follows.
  EXPECT_EQ(ask(client, "irq 15 two:0:2:s;one:0:1:s"), "irq ok 2");
  log.clear();
  for (int raise = 1; raise <= 2; ++raise) {
    ASSERT_EQ(control("raise 0:4.0"), "ok\n");
    EXPECT_TRUE(kernelhost::waitFor([&] { return logHolds(client, log, 3 * raise); })) << log;
  }
  EXPECT_EQ(kernelhost::countIn(log, "one'"), 2) << log;
  EXPECT_EQ(kernelhost::countIn(log, "two'"), 0) << log;
  EXPECT_EQ(kernelhost::countIn(log, "two"), 2) << log;
  EXPECT_EQ(ask(client, "irq 17"), "irq ok");
  EXPECT_EQ(ask(client, "exit"), "");
  EXPECT_EQ(client.wait(), 0);
}

// Atomic operations of a line, run by a client's call while raises keep the
// interrupt thread busy, never overlap its resolvers.
TEST(PciHost, AtomicOperationsNeverOverlapTheInterruptThread) {
  attachDriver();
  kernelhost::ClientProcess client(CLIENT_PROGRAM, {});
  ASSERT_NO_FATAL_FAILURE(withSocket(client));
  EXPECT_EQ(ask(client, "irq 15 x:0:1"), "irq ok 1");
  std::atomic<bool> done{false};
  std::thread raiser([&] {
    while (!done) control("raise 0:4.0");
  });
  client.send("irq 18 200");
  std::istringstream answer(client.line());
  done = true;
  raiser.join();
  std::string tag;
  unsigned long long operations = 0, primaries = 0, overlaps = 1;
  answer >> tag >> operations >> primaries >> overlaps;
  EXPECT_EQ(tag, "irq");
  EXPECT_GE(primaries, 200u);
  EXPECT_GT(operations, 0u);
  EXPECT_EQ(overlaps, 0u);
  EXPECT_EQ(ask(client, "irq 17"), "irq ok");
  EXPECT_EQ(ask(client, "exit"), "");
}

TEST(PciHost, HostileCommandsGetErrors) {
  struct Case {
    const char *command;
    const char *answer;
  } cases[] = {
      {"raise 1:2", "error bad location\n"},
      {"raise 0:32.0", "error bad location\n"},
      {"unplug 300:0.0", "error bad location\n"},
      {"suspend 0:4.0 7", "error bad state\n"},
      {"suspend 0:4.0", "error bad state\n"},
      {"writelog 0:4.0 x", "error no register BAR\n"},
      {"writelog 0:4.0 0", "error no register BAR\n"},
      {"fault 0:4.0 4094 4", "error bad range\n"},
      {"fault 0:4.0 4294967295 4294967295", "error bad range\n"},
      {"plug 0:9.0", "error not in the machine file\n"},
      {"resume 0:3.1", "error no power-managed driver\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(control(c.command), c.answer) << c.command;
  EXPECT_EQ(control("ping"), "ok\n");
}

}  // namespace
