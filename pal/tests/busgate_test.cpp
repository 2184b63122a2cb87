// Gate interface 7 across processes: raw bus requests of this process
// through the user library's transport to palkernd, on the bus object of a
// simulated device made through gate interface 6.
#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <string.h>

#include <vector>

#include "devgate_call.h"
#include "qv/pal/gate/palGateBus.h"
#include "qv/pal/user/palGate.h"

namespace {

struct BusGateEnvironment : ::testing::Environment {
  void SetUp() override { kernelhost::installPalkern(PALKERN_MODULE); }
};
const auto *sBusGateEnvironment = ::testing::AddGlobalTestEnvironment(new BusGateEnvironment);

using devgate::DevCall;
using devgate::fourCC;
using devgate::kNone;
using devgate::Reply;

// One request of interface 7.
struct BusCall : DevCall {
  explicit BusCall(uint32_t m) : DevCall(m, palgate::kInterfaceBus) {}
};

// A simulated device below the simulated host bus; its handle.
uint32_t simulatedDevice() {
  uint32_t h = DevCall(palgate::device::kNewKernelDeviceObject).send(16).u32();
  EXPECT_EQ(
      0, DevCall(palgate::device::kSetEnumerated).u32(h).u32(1).u32(fourCC(" sim")).status().send(20).statusElement());
  EXPECT_EQ(0, DevCall(palgate::device::kInsertDeviceObject).u32(h).u32(kNone).status().send(20).statusElement());
  return h;
}

TEST(BusGateThroughTheHost, AProcessOpensUsesAndReleasesABus) {
  constexpr uint32_t kEnd = 0x10000;  // the default space: the simulated configuration window
  uint32_t device = simulatedDevice();
  Reply open = BusCall(palgate::bus::kNewBusObjectFromUser).u32(device).status().u32(0x1234).send();
  ASSERT_EQ(0, open.status());
  EXPECT_EQ(20u, open.length());
  uint32_t h = open.u32();
  EXPECT_EQ(device, h);
  EXPECT_EQ(0, open.statusElement());

  // Reads answer in their own width; the last byte of the space is there.
  EXPECT_EQ(8u, BusCall(palgate::bus::kWrite8).u32(h).u32(0).u32(kEnd - 1).u32(0xA5).u32(0).send().length());
  Reply byte = BusCall(palgate::bus::kRead8).u32(h).u32(0).u32(kEnd - 1).u32(0x80000000).send();
  EXPECT_EQ(9u, byte.length());
  EXPECT_EQ(0xA5, byte.bytes[8]);
  EXPECT_EQ(10u, BusCall(palgate::bus::kRead16).u32(h).u32(0).u32(0).u32(0x80000000).send().length());
  // Past the end: the sticky status comes back once.
  EXPECT_EQ(9u, BusCall(palgate::bus::kRead8).u32(h).u32(0).u32(kEnd).u32(0x80000000).send().length());
  EXPECT_EQ(-50007, int32_t(BusCall(palgate::bus::kGetAndClearStatus).u32(h).u32(0).send().u32()));
  EXPECT_EQ(0, int32_t(BusCall(palgate::bus::kGetAndClearStatus).u32(h).u32(0).send().u32()));
  BusCall wide(palgate::bus::kRead64);
  wide.u32(h).u32(0).w.u64(8);
  EXPECT_EQ(16u, wide.u32(0x80000000).send().length());

  // A sequence comes back with -50200.
  Reply sequence = BusCall(palgate::bus::kReadAndWrite).u32(h).u32(0).u32(7).u32(0).u32(9).u32(0).status().send();
  EXPECT_EQ(32u, sequence.length());
  EXPECT_EQ(0u, sequence.u32());
  EXPECT_EQ(7u, sequence.u32());
  EXPECT_EQ(0u, sequence.u32());
  EXPECT_EQ(9u, sequence.u32());
  EXPECT_EQ(-50200, sequence.statusElement());

  // Refused: kernel-only methods, unknown handles, cut items.
  for (uint32_t method = palgate::bus::kKernelOnlyFirst; method <= palgate::bus::kKernelOnlyLast; ++method) {
    Reply r = BusCall(method).u32(h).u32(0).u32(0).u32(0).u32(0).status().send();
    EXPECT_EQ(-50256, r.status()) << method;
    EXPECT_EQ(8u, r.length());
  }
  EXPECT_EQ(-50101, BusCall(palgate::bus::kRead8).u32(0xC0FFFFF0).u32(0).u32(0).u32(0).send().status());
  EXPECT_EQ(-50000, BusCall(palgate::bus::kRead8).u32(h).u32(0).send().status());

  // Released: the handle names no bus object any more.
  Reply release = BusCall(palgate::bus::kDeleteKernelBusObjectFromUser).u32(h).send();
  EXPECT_EQ(0, release.status());
  EXPECT_EQ(8u, release.length());
  EXPECT_EQ(-50101, BusCall(palgate::bus::kRead8).u32(h).u32(0).u32(0).u32(0).send().status());
  EXPECT_EQ(0, DevCall(palgate::device::kRemoveDeviceObject).u32(device).status().send(20).statusElement());
}

}  // namespace
