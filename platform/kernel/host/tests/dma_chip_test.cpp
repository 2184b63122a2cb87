// palkernd's DMA-controller chip model: a board described in the machine
// file with its firmware image; the identification register and the
// firmware image shown through the remapped window, read through a kernel
// client; the engine copying a chain of links into kernel memory and out of
// it, stopping just after the pause position, raising the board's line;
// the write log; the forced DAR; hostile chip commands.
#include <gtest/gtest.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using kernelhost::control;

kernelhost::HostProcess *gHost;
constexpr const char *kBoard = "0:6.0";

kernelhost::SimPciFunction dmaBoard() {
  kernelhost::SimPciFunction f;
  f.device = 6;
  f.vendor = 0x1093;
  f.deviceId = 0x7001;
  f.bars = {{0, "mem32", 4096, "dma"}, {1, "mem32", 4096, "memory"}};
  f.dma.identification = 0x48320000;  // the full chip, two channels
  kernelhost::SimDmaFirmware fw;
  fw.serial = 0x00C0FFEE;
  f.dma.firmware = fw.image();
  return f;
}

struct Environment : ::testing::Environment {
  void SetUp() override {
    kernelhost::SimMachine m;
    m.pci.push_back(dmaBoard());
    m.rawPciEntries = {
        "{\"device\": 9, \"bars\": [{\"index\": 0, \"size\": 4096, \"model\": \"dma\"}], \"dma\": {\"firmware\": "
        "\"zz\"}}",
        "{\"device\": 10, \"bars\": [{\"index\": 0, \"size\": 4096, \"model\": \"dma\"}], \"dma\": {\"firmware\": "
        "\"123\"}}",
        "{\"device\": 11, \"bars\": [{\"index\": 0, \"size\": 4096, \"model\": \"dma\"}, "
        "{\"index\": 1, \"size\": 4096, \"model\": \"dma\"}]}",
        "{\"device\": 12, \"bars\": [{\"index\": 0, \"type\": \"io\", \"size\": 32, \"model\": \"dma\"}]}",
        "{\"device\": 13, \"dma\": 5}"};
    m.write();
    kernelhost::installBundle("palkern", PALKERN_MODULE);
    kernelhost::installBundle("qvtestkext", TESTKEXT_MODULE);
    gHost = new kernelhost::HostProcess;
    ASSERT_TRUE(gHost->start(HOST_DIR));
  }
  void TearDown() override { delete gHost; }
};
const auto *sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string ask(kernelhost::ClientProcess &c, const std::string &command) {
  c.send(command);
  return c.line();
}

// The board's driver, attached through an INF pushed by this process (once).
void attachBoard() {
  if (control(std::string("power ") + kBoard) == "2\n") return;
  io_service_t service = IOServiceGetMatchingService(0, IOServiceMatching("PalKernelService"));
  ASSERT_NE(service, 0u);
  io_connect_t connection = 0;
  ASSERT_EQ(IOServiceOpen(service, 0, 0, &connection), KERN_SUCCESS);
  IOObjectRelease(service);
  const std::string inf = "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1093&DEV_7001\n[I]\n";
  const char name[] = "dmaboard.inf";
  uint64_t scalars[2] = {uint64_t(uintptr_t(inf.data())), inf.size()};
  EXPECT_EQ(IOConnectCallMethod(connection, 4, scalars, 2, name, sizeof name, nullptr, nullptr, nullptr, nullptr),
            KERN_SUCCESS);
  EXPECT_EQ(IOConnectCallMethod(connection, 5, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            KERN_SUCCESS);
  EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);
  ASSERT_EQ(control(std::string("power ") + kBoard), "2\n");
}

// A client with a socket of the test extension.
struct Client {
  Client() : process(CLIENT_PROGRAM, {}) {
    EXPECT_EQ(ask(process, "lib palktp://localhost/qvtestkext"), "lib 0");
    EXPECT_EQ(ask(process, "socket"), "socket 0");
  }
  ~Client() {
    ask(process, "dma free");
    ask(process, "exit");
    process.wait();
  }
  std::string dma(const std::string &text) {
    std::string answer = ask(process, "dma " + text);
    return answer.size() > 4 ? answer.substr(4) : "";
  }
  // MAR, DAR and status of a channel.
  std::vector<uint32_t> state(unsigned channel) {
    std::istringstream in(dma("state " + std::to_string(channel)));
    std::vector<uint32_t> v(3, 0);
    in >> std::hex >> v[0] >> v[1] >> v[2];
    return v;
  }
  bool waitStatus(unsigned channel, uint32_t bits) {
    return kernelhost::waitFor([&] { return (state(channel)[2] & bits) == bits; });
  }
  kernelhost::ClientProcess process;
};

constexpr uint32_t kNodeEnd = 1u << 19, kDone = 1u << 25, kPaused = 1u << 27;

TEST(DmaChip, IdentificationAndFirmwareImageThroughTheKernel) {
  attachBoard();
  Client c;
  EXPECT_EQ(c.dma("reg 460"), "48320000");
  EXPECT_EQ(c.dma("reg 20"), "0");  // not busy
  // BAR 1 keeps its own memory; re-pointed, it shows the image.
  EXPECT_EQ(ask(c.process, "store 10 cafef00d"), "store 0 0 0");
  EXPECT_EQ(c.dma("fw 0"), "3000054");
  EXPECT_EQ(c.dma("fw 4"), "c");  // size 1 << 12
  EXPECT_EQ(c.dma("fw 8"), "2000054");
  EXPECT_EQ(c.dma("fw 44"), "c0ffee");  // the serial-number record's low word
  EXPECT_EQ(c.dma("mem 10"), "cafef00d");
}

// Device to memory over three links: the buffer holds the device's
// pattern, MAR ends at the buffer's end and DAR counted every byte (from a
// forced value, across its wrap); memory to device: the device took the
// buffer's bytes in order.
TEST(DmaChip, EngineMovesAChainOfLinks) {
  attachBoard();
  Client c;
  ASSERT_EQ(control(std::string("dmadar ") + kBoard + " 0 0xfffffff0"), "ok\n");
  std::string ran = c.dma("run 0 5 64,fa0,3c");  // 100 + 4000 + 60 bytes
  ASSERT_EQ(ran.substr(0, 3), "ok ");
  uint64_t buffer = std::stoull(ran.substr(3), nullptr, 16);
  ASSERT_TRUE(c.waitStatus(0, kDone));
  std::vector<uint32_t> s = c.state(0);
  EXPECT_EQ(s[0], buffer + 4160);
  EXPECT_EQ(s[1], uint32_t(0xfffffff0u + 4160));
  EXPECT_EQ(c.dma("check 1040"), "0");

  ASSERT_EQ(c.dma("set 502 80 2"), "ok");  // acknowledge done
  EXPECT_EQ(c.state(0)[2] & kDone, 0u);
  ASSERT_EQ(c.dma("run 1 6 100,80,7").substr(0, 3), "ok ");
  ASSERT_TRUE(c.waitStatus(1, kDone));
  // 0x187 bytes of i & 0xFF.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 0x187; ++i) sum += i & 0xFF;
  std::string st = control(std::string("dmastate ") + kBoard + " 1");
  EXPECT_NE(st.find("received 391 sum " + std::to_string(sum)), std::string::npos) << st;
}

// The engine stops right after the byte at the pause position (the FIFO's
// 64-byte units are cut there); a new position resumes it.
TEST(DmaChip, PausePositionIsHonoured) {
  attachBoard();
  Client c;
  std::string ran = c.dma("run 0 5 1000 pause 3e9");  // stop after byte 1001 of 4096
  ASSERT_EQ(ran.substr(0, 3), "ok ");
  uint64_t buffer = std::stoull(ran.substr(3), nullptr, 16);
  ASSERT_TRUE(c.waitStatus(0, kPaused));
  std::vector<uint32_t> s = c.state(0);
  EXPECT_EQ(s[0], buffer + 1002);
  EXPECT_EQ(s[2] & kDone, 0u);
  EXPECT_EQ(c.dma("check 3ea"), "0");
  EXPECT_EQ(c.dma("set 530 ffffffff"), "ok");
  ASSERT_TRUE(c.waitStatus(0, kDone));
  EXPECT_EQ(c.state(0)[0], buffer + 4096);
  EXPECT_EQ(c.dma("check 1000"), "0");
}

// An enabled condition raises the board's line: the group's resolver runs.
// The write log holds the kernel's channel writes as they were made.
TEST(DmaChip, ConditionsRaiseTheLineAndWritesAreLogged) {
  attachBoard();
  Client c;
  ASSERT_EQ(control(std::string("writelog ") + kBoard + " 0").substr(0, 0), "");
  ASSERT_EQ(ask(c.process, "irq 15 D:0:1"), "irq ok 1");
  std::string ran = c.dma("run 0 5 40");
  ASSERT_EQ(ran.substr(0, 3), "ok ");
  ASSERT_TRUE(c.waitStatus(0, kDone | kNodeEnd));
  EXPECT_TRUE(kernelhost::waitFor([&] { return ask(c.process, "irq 16") != "irq "; }));
  std::string log = control(std::string("writelog ") + kBoard + " 0");
  EXPECT_NE(log.find("0x504 4 0x8a08000c\n"), std::string::npos) << log;
  EXPECT_NE(log.find("0x502 2 0x1\nend"), std::string::npos) << log;
  EXPECT_EQ(ask(c.process, "irq 17"), "irq ok");
}

// Chip descriptions that are malformed are skipped and logged; commands
// that name no chip or channel, or bad values, get errors.
TEST(DmaChip, HostileDescriptionsAndCommandsGetErrors) {
  EXPECT_EQ(kernelhost::countIn(kernelhost::kernelLog(), "of the machine file skipped"), 5);
  for (const char *command : {"dmadar 0:6.0 9 1", "dmadar 0:6.0 0 0x1ffffffff", "dmadar 0:6.0 0 zz", "dmastate 0:6.0 8",
                              "dmastate 0:9.0 0", "dmadar 0:6.0"})
    EXPECT_EQ(control(command).substr(0, 6), "error ") << command;
  EXPECT_EQ(control("ping"), "ok\n");
}

}  // namespace
