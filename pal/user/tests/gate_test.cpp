// The call gate across processes: the loader starts the kernel host on
// demand, the package stages run per process, the version and time methods,
// and the transport's size rule. Runs in its own sandbox with palkern.
#include <gtest/gtest.h>
#include <kernelhost/HostProcess.h>
#include <qviokit/ioconnect.h>
#include <string.h>

#include <vector>

#include "pal/palGate.h"

namespace {

using kernelhost::ClientProcess;
using kernelhost::countIn;
using kernelhost::kernelLog;

struct Environment : ::testing::Environment {
  void SetUp() override {
    kernelhost::SimMachine machine;
    machine.write();
    kernelhost::installBundle("palkern", PALKERN_MODULE);
  }
};
const auto *sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

ClientProcess client() { return ClientProcess(CLIENT_PROGRAM, {}); }

std::string ask(ClientProcess &c, const std::string &command) {
  c.send(command);
  return c.line();
}

// First in the file: nothing runs the host yet.
TEST(Gate, FirstGateCallStartsTheHostAndEachProcessRunsItsStages) {
  ASSERT_FALSE(kernelhost::HostProcess::running());
  ClientProcess a = client(), b = client();
  EXPECT_EQ(ask(a, "open"), "open 0");
  EXPECT_EQ(ask(b, "open"), "open 0");
  std::string log = kernelLog();
  EXPECT_EQ(countIn(log, "palkernd: init 0 sync"), 1) << log;
  EXPECT_EQ(countIn(log, "palkernd: init 1 bus"), 1) << log;
  EXPECT_EQ(countIn(log, "palkernd: init 2 syncProcess"), 2) << log;
  EXPECT_EQ(ask(a, "close"), "closed");
  b.send("exit");
  EXPECT_EQ(b.wait(), 0);
  ASSERT_TRUE(kernelhost::waitFor([] { return countIn(kernelLog(), "palkernd: cleanup 1 bus") == 1; }));
  log = kernelLog();
  EXPECT_EQ(countIn(log, "palkernd: cleanup 2 syncProcess"), 2) << log;
  EXPECT_EQ(kernelhost::control("tasks"), "0\n");
}

TEST(Gate, LoaderFailuresAndRefusedNames) {
  for (const char *name : {"nosuch", "../palkern", "a/b", "", "x y"}) {
    int32_t st = 0;
    invokeKExtCommand("/sbin/kextload", name, &st);
    EXPECT_EQ(st, kPalErrLoaderFailed) << name;
  }
  int32_t st = 0;
  invokeKExtCommand("/sbin/kextload", "palkern", &st);  // running: nothing to do
  EXPECT_EQ(st, 0);
  std::string longName(70, 'a');
  st = 0;
  invokeKExtCommand("/sbin/kextload", longName.c_str(), &st);  // refused, not cut
  EXPECT_EQ(st, kPalErrLoaderFailed);
}

TEST(Gate, VersionAndCalendarTime) {
  ClientProcess c = client();
  EXPECT_EQ(ask(c, "version 0x1400C001"), "version 0");
  EXPECT_EQ(ask(c, "version 0x1400C002"), "version -50250");
  ASSERT_EQ(kernelhost::control("calendar 1000000 frozen"), "ok\n");
  EXPECT_EQ(ask(c, "time"), "time " + std::to_string(1000000ull + 2082844800ull) + " 0");
}

// Requests of the processor-count method, padded to a size; the stub reads
// its items and ignores the rest.
std::vector<uint8_t> processorRequest(size_t size) {
  std::vector<uint8_t> r(size < 32 ? 32 : size, 0);
  uint32_t iface = 2, method = 1, count = 1;
  memcpy(&r[8], &iface, 4);
  memcpy(&r[12], &method, 4);
  memcpy(&r[24], &count, 4);
  r.resize(size);
  return r;
}

TEST(Gate, SizeRuleSelectorsGiveTheSameReply) {
  int32_t st = 0;
  uint32_t conn = palGateConnection(&st);
  ASSERT_EQ(st, 0);
  auto inband = [&](const std::vector<uint8_t> &req, std::vector<uint8_t> &reply) {
    size_t out = reply.size();
    return IOConnectCallStructMethod(conn, 3, req.data(), req.size(), reply.data(), &out);
  };
  auto mapped = [&](const std::vector<uint8_t> &req, std::vector<uint8_t> &reply) {
    uint64_t s[4] = {uintptr_t(req.data()), uintptr_t(reply.data()), req.size(), reply.size()};
    return IOConnectCallScalarMethod(conn, 2, s, 4, nullptr, nullptr);
  };
  std::vector<uint8_t> a(28, 0xAA), b(28, 0xAA);
  ASSERT_EQ(inband(processorRequest(4096), a), KERN_SUCCESS);
  ASSERT_EQ(mapped(processorRequest(4097), b), KERN_SUCCESS);
  EXPECT_EQ(a, b);
  uint32_t cpus;
  memcpy(&cpus, &a[8], 4);
  EXPECT_EQ(cpus, 2u);
  // A reply of 4097 bytes by selector 2: the bytes past the reply stay.
  std::vector<uint8_t> big(4097, 0xAA);
  ASSERT_EQ(mapped(processorRequest(32), big), KERN_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 28), a);
  EXPECT_EQ(big[100], 0xAA);
  // Inband structures over 4096 bytes are refused as IOKit refuses them.
  std::vector<uint8_t> c(28, 0);
  EXPECT_EQ(inband(processorRequest(4097), c), kIOReturnBadArgument);
  // Short requests and selectors beyond the table.
  std::vector<uint8_t> d(28, 0xAA);
  EXPECT_EQ(inband(processorRequest(23), d), kIOReturnNoMemory);
  EXPECT_EQ(d[0], 0xAA);
  EXPECT_NE(IOConnectCallScalarMethod(conn, 6, nullptr, 0, nullptr, nullptr), KERN_SUCCESS);
  // Counts that do not match the selector's entry.
  uint64_t one = 1;
  EXPECT_EQ(IOConnectCallScalarMethod(conn, 2, &one, 1, nullptr, nullptr), kIOReturnBadArgument);
}

TEST(Gate, SelectorTwoOverBadAddressesFails) {
  int32_t st = 0;
  uint32_t conn = palGateConnection(&st);
  ASSERT_EQ(st, 0);
  std::vector<uint8_t> reply(28, 0xAA);
  uint64_t s[4] = {8, uintptr_t(reply.data()), 4097, reply.size()};  // unmapped request
  EXPECT_EQ(IOConnectCallScalarMethod(conn, 2, s, 4, nullptr, nullptr), kIOReturnNoMemory);
  std::vector<uint8_t> req = processorRequest(32);
  uint64_t huge[4] = {uintptr_t(req.data()), uintptr_t(reply.data()), 65u << 20, reply.size()};
  EXPECT_EQ(IOConnectCallScalarMethod(conn, 2, huge, 4, nullptr, nullptr), kIOReturnNoMemory);
  EXPECT_EQ(reply[0], 0xAA);
}

}  // namespace
