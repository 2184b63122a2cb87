// palkernd with the user side's simulated USB bus served by this process:
// the bus's devices become the kernel's USB devices, PalUsbDriver attaches
// through an INF pushed by this process, transfers reach the model in this
// process and come back, an unplug on the bus ends the driver, and
// control.sock injects faults and unplugs devices, refusing bad input.
#include <gtest/gtest.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <qv/testing/sim/usb/Bus.h>
#include <qv/testing/sim/usb/Models.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using kernelhost::control;
using kernelhost::countIn;
using kernelhost::kernelLog;

constexpr uint32_t kBusDevice = 0x14100000, kFileDevice = 0x14200000;

qv::usbsim::Bus *gBus;
std::shared_ptr<qv::usbsim::RawDevice> gRaw;
kernelhost::HostProcess *gHost;

struct Environment : ::testing::Environment {
  void SetUp() override {
    gBus = new qv::usbsim::Bus;
    gRaw = std::make_shared<qv::usbsim::RawDevice>(qv::usbsim::specs::raw(0x1234, 0x5678, "AB1"));
    gBus->plug(gRaw, kBusDevice);
    // A device of the machine file beside it (another product: no driver).
    kernelhost::SimMachine m;
    kernelhost::SimUsbDevice file;
    file.location = kFileDevice;
    file.device = {18, 1, 0, 2, 0xFF, 0, 0, 64, 0x34, 0x12, 0x99, 0x99, 0, 1, 0, 0, 0, 1};
    m.usb.push_back(file);
    m.write();
    kernelhost::installBundle("palkern", PALKERN_MODULE);
    kernelhost::installBundle("qvtestkext", TESTKEXT_MODULE);
    gHost = new kernelhost::HostProcess;
    ASSERT_TRUE(gHost->start(HOST_DIR));
  }
  void TearDown() override {
    delete gHost;
    delete gBus;
    gRaw.reset();
  }
};
const auto *sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// Driver starts the model has seen to their end: the start configures the
// device and clears the halt of each pipe, the control endpoint 0x04 last.
int starts() {
  int n = 0;
  for (auto &s : gRaw->controlLog()) n += s.bmRequestType == 2 && s.bRequest == 1 && s.wIndex == 0x04;
  return n;
}

// Selector 4 pushes an INF naming the bus's device, selector 5 matches.
void attachDriver() {
  io_service_t service = IOServiceGetMatchingService(0, IOServiceMatching("PalKernelService"));
  ASSERT_NE(service, 0u);
  io_connect_t connection = 0;
  ASSERT_EQ(IOServiceOpen(service, 0, 0, &connection), KERN_SUCCESS);
  IOObjectRelease(service);
  const std::string inf = "[Manufacturer]\nM\n[M]\nRaw=I,USB\\VID_1234&PID_5678\n[I]\n";
  const char name[] = "raw.inf";
  uint64_t scalars[2] = {uint64_t(uintptr_t(inf.data())), inf.size()};
  EXPECT_EQ(IOConnectCallMethod(connection, 4, scalars, 2, name, sizeof name, nullptr, nullptr, nullptr, nullptr),
            KERN_SUCCESS);
  EXPECT_EQ(IOConnectCallMethod(connection, 5, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            KERN_SUCCESS);
  EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);
}

std::string ask(kernelhost::ClientProcess &c, const std::string &command) {
  c.send(command);
  return c.line();
}

// "usbecho <text> <bytes> <status>" as the client prints it for an IOReturn.
std::string echoFailed(IOReturn r) { return "usbecho  0 " + std::to_string(int32_t(r)); }

TEST(UsbBusHost, TheDriverAttachesTransfersReachTheModelAndAnUnplugEndsIt) {
  ASSERT_TRUE(kernelhost::waitFor([] { return countIn(kernelLog(), "usb bus device at 0x14100000 plugged") == 1; }));
  EXPECT_EQ(control("usb rescan"), "1\n");
  attachDriver();
  ASSERT_TRUE(kernelhost::waitFor([] { return starts() == 1; }));

  kernelhost::ClientProcess client(CLIENT_PROGRAM, {});
  ASSERT_EQ(ask(client, "lib palktp://localhost/qvtestkext"), "lib 0") << kernelLog();
  ASSERT_EQ(ask(client, "socket"), "socket 0");
  EXPECT_EQ(ask(client, "usbecho hello"), "usbecho hello 5 0");
  const auto received = gRaw->received();
  EXPECT_EQ(std::string(received.begin(), received.end()), "hello");

  // A fault injected through control.sock meets the next transfer in the
  // kernel; nothing reaches the model, and the one after goes through.
  EXPECT_EQ(control("usb timeout " + hex(kBusDevice) + " 1"), "ok\n");
  EXPECT_EQ(ask(client, "usbecho lost"), echoFailed(kIOUSBTransactionTimeout));
  EXPECT_EQ(gRaw->received().size(), 5u);
  EXPECT_EQ(ask(client, "usbecho again"), "usbecho again 5 0");

  // The device leaves the bus: its nub and driver end, the host serves on.
  gBus->unplug(kBusDevice);
  EXPECT_TRUE(kernelhost::waitFor([] { return countIn(kernelLog(), "usb bus device at 0x14100000 unplugged") == 1; }));
  EXPECT_EQ(ask(client, "usbecho gone"), echoFailed(kIOReturnNoDevice));
  EXPECT_EQ(control("ping"), "ok\n");

  // Back on the bus: a new nub, and the driver starts again on it.
  gBus->replug(kBusDevice);
  EXPECT_TRUE(kernelhost::waitFor([] { return starts() == 2; }));
  EXPECT_EQ(ask(client, "usbecho back"), "usbecho back 4 0");
  EXPECT_EQ(ask(client, "exit"), "");

  // control.sock's unplug and plug of a bus device.
  EXPECT_EQ(control("usb unplug " + hex(kBusDevice)), "ok\n");
  EXPECT_EQ(control("usb rescan"), "0\n");  // parked: not published again
  EXPECT_EQ(control("usb plug " + hex(kBusDevice)), "ok\n");
  EXPECT_TRUE(kernelhost::waitFor([] { return starts() == 3; }));
  EXPECT_EQ(control("usb plug " + hex(kBusDevice)), "error no such device\n");
}

TEST(UsbBusHost, ControlCommandsForTheMachineFilesDevicesAndBadInput) {
  const std::string file = hex(kFileDevice);
  struct Row {
    std::string command, answer;
  } rows[] = {
      {"usb stall " + file + " 0x81", "ok"},
      {"usb timeout " + file + " 0x81 3", "ok"},
      {"usb hold " + file + " 1", "ok"},
      {"usb stall 0x14300000 0x81", "error no such device"},
      {"usb stall zz 0x81", "error bad location"},
      {"usb stall -1 1", "error bad location"},
      {"usb stall 0x100000000 1", "error bad location"},
      {"usb stall " + file, "error bad endpoint"},
      {"usb stall " + file + " 0x100", "error bad endpoint"},
      {"usb stall " + file + " 1 0", "error bad count"},
      {"usb stall " + file + " 1 1001", "error bad count"},
      {"usb stall " + file + " 1 1 2", "error too many arguments"},
      {"usb stall " + std::string(600, 'A'), "error bad location"},  // cut at the host's line limit
      {"usb melt " + file, "error unknown usb command"},
      {"usb", "error unknown usb command"},
      {"usb unplug " + file, "ok"},
      {"usb unplug " + file, "error not plugged"},
      {"usb stall " + file + " 1", "error no such device"},
      {"usb plug " + file, "ok"},
      {"usb plug " + file, "error location in use"},
      {"usb plug 0x14300000", "error no such device"},
      {"usb unplug " + file + " extra", "error too many arguments"},
  };
  for (auto &row : rows) EXPECT_EQ(control(row.command), row.answer + "\n") << row.command;
  EXPECT_EQ(control("ping"), "ok\n");
  EXPECT_TRUE(kernelhost::HostProcess::running());
}

// Last: the bus goes away mid-transfer, and a hostile one takes its place.
TEST(UsbBusHost, ALostOrHostileBusLeavesTheHostServing) {
  ASSERT_TRUE(kernelhost::waitFor([] { return starts() == 3; }));
  kernelhost::ClientProcess client(CLIENT_PROGRAM, {});
  ASSERT_EQ(ask(client, "lib palktp://localhost/qvtestkext"), "lib 0");
  ASSERT_EQ(ask(client, "socket"), "socket 0");
  EXPECT_EQ(control("usb hold " + hex(kBusDevice) + " 0x81"), "ok\n");  // the read stays pending in the kernel
  const size_t before = gRaw->received().size();
  client.send("usbecho stuck");
  ASSERT_TRUE(kernelhost::waitFor([&] { return gRaw->received().size() == before + 5; }));  // the write went out
  delete gBus;  // the bus process ends: its devices leave
  gBus = nullptr;
  EXPECT_TRUE(kernelhost::waitFor([] { return countIn(kernelLog(), "usb bus lost") == 1; }));
  EXPECT_EQ(client.line(), echoFailed(kIOReturnNoDevice));

  // A bus that answers every request with a cut frame, then one too large.
  mkdir("/var/run/qvusbsim", 0755);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, "/var/run/qvusbsim/bus", sizeof a.sun_path - 1);
  unlink(a.sun_path);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a));
  ASSERT_EQ(0, listen(listener, 4));
  std::thread hostile([listener] {
    for (uint32_t round = 0;; ++round) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char request[256];
      if (recv(fd, request, sizeof request, 0) > 0) {
        const uint32_t length = round % 2 ? 0xFFFFFFFF : 200;
        send(fd, &length, 4, MSG_NOSIGNAL);
        send(fd, "cut", 3, MSG_NOSIGNAL);
      }
      close(fd);
    }
  });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(control("usb rescan"), "error no usb bus\n");
  EXPECT_EQ(control("ping"), "ok\n");
  EXPECT_EQ(ask(client, "usbecho nobody"), echoFailed(kIOReturnNoDevice));
  EXPECT_EQ(ask(client, "exit"), "");
  shutdown(listener, SHUT_RDWR);
  hostile.join();
  close(listener);
  unlink(a.sun_path);
  EXPECT_TRUE(kernelhost::HostProcess::running());
}

}  // namespace
