// Gate interface 6 across processes: raw device-tree and device requests of
// this process through the user library's transport to palkernd, which the
// loader starts on demand.
#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devgate_call.h"
#include "qv/pal/user/palGate.h"

namespace {

struct DevGateEnvironment : ::testing::Environment {
  void SetUp() override { kernelhost::installPalkern(PALKERN_MODULE); }
};
const auto *sDevGateEnvironment = ::testing::AddGlobalTestEnvironment(new DevGateEnvironment);

using devgate::DevCall;
using devgate::fourCC;
using devgate::kNone;
using devgate::Reply;

uint32_t newDevice() { return DevCall(palgate::device::kNewKernelDeviceObject).send(16).u32(); }

int32_t setEnumerated(uint32_t h, uint32_t key, uint32_t value) {
  return DevCall(palgate::device::kSetEnumerated).u32(h).u32(key).u32(value).status().send(20).statusElement();
}
int32_t set32(uint32_t h, uint32_t key, uint32_t value) {
  return DevCall(palgate::device::kSet32Bit).u32(h).u32(key).u32(value).status().send(20).statusElement();
}
uint32_t get(uint32_t method, uint32_t h, uint32_t key, int32_t *element = nullptr) {
  Reply r = DevCall(method).u32(h).u32(key).status().send(28);
  uint32_t v = r.u32();
  int32_t e = r.statusElement();
  if (element) *element = e;
  return v;
}
uint32_t get32(uint32_t h, uint32_t key) { return get(palgate::device::kGet32Bit, h, key); }
uint32_t getEnumerated(uint32_t h, uint32_t key) { return get(palgate::device::kGetEnumerated, h, key); }

// A device inserted below the simulated host bus 0.
uint32_t simulatedDevice(uint32_t socket) {
  uint32_t h = newDevice();
  setEnumerated(h, 1, fourCC(" sim"));
  set32(h, 6, socket);
  EXPECT_EQ(0, DevCall(palgate::device::kInsertDeviceObject).u32(h).u32(kNone).status().send(20).statusElement());
  return h;
}

std::vector<uint32_t> handlesOf(Reply &r) {
  std::vector<uint32_t> v(r.u32());
  for (uint32_t &h : v) h = r.u32();
  return v;
}

// A descriptor: old bus type at 8, bridge type '????' (1) at 12.
struct Descriptor {
  uint8_t d[712] = {};
  explicit Descriptor(uint32_t busType) {
    put32(8, busType);
    put32(12, 1);
  }
  Descriptor &put8(uint32_t at, uint8_t v) { return d[at] = v, *this; }
  Descriptor &put32(uint32_t at, uint32_t v) { return memcpy(d + at, &v, 4), *this; }
  Descriptor &put64(uint32_t at, uint64_t v) { return memcpy(d + at, &v, 8), *this; }
};

int32_t build(uint32_t h, const uint8_t *record) {
  DevCall c(palgate::device::kBuildFromDeviceDescriptor);
  c.u32(h).u32(0x77).u32(1);
  c.w.raw(record, 712);
  return c.status().send(20).statusElement();
}

TEST(DeviceGate, HandlesKeysAndCutRequests) {
  Reply zero = DevCall(palgate::device::kGetWithoutLock).u32(0).u32(0).status().send(28);
  EXPECT_EQ(zero.status(), -50101);
  EXPECT_EQ(zero.length(), 8u);
  for (uint32_t unknown : {0xC0FFFFF0u, kNone, 0x12345678u}) {
    Reply r = DevCall(palgate::device::kGet32Bit).u32(unknown).u32(0).status().send(28);
    EXPECT_EQ(r.status(), -50101) << std::hex << unknown;
    EXPECT_EQ(r.length(), 8u);
  }
  uint32_t h = newDevice();
  ASSERT_NE(h, kNone);
  int32_t element = 0;
  EXPECT_EQ(get(palgate::device::kGetWithoutLock, h, 0, &element), h);  // key 0: the handle
  EXPECT_EQ(element, 0);
  Reply missing = DevCall(palgate::device::kGetWithoutLock).u32(h).u32(999).status().send(28);
  EXPECT_EQ(missing.status(), 0);
  EXPECT_EQ(missing.length(), 20u);
  EXPECT_EQ(missing.u32(), 0u);
  EXPECT_EQ(missing.statusElement(), 50001);

  // Cut items: no key; a vector whose count runs past the request; a user
  // record longer than its block; a status array of two.
  EXPECT_EQ(DevCall(palgate::device::kGetWithoutLock).u32(h).send(28).status(), -50000);
  EXPECT_EQ(DevCall(palgate::device::kSetAddress).u32(h).u32(1).u32(1000).send(20).status(), -50000);
  uint8_t record[12] = {};
  uint32_t length = 200;
  memcpy(record + 4, &length, 4);
  EXPECT_EQ(
      DevCall(palgate::device::kSetUserData).u32(h).u32(1).bytes(record, sizeof record).status().send(20).status(),
      -50000);
  EXPECT_EQ(DevCall(palgate::device::kGet32Bit).u32(h).u32(0).u32(2).u32(0).u32(0).send(28).status(), -50000);

  // Released: the handle names nothing any more.
  Reply released = DevCall(palgate::device::kDeleteKernelDeviceObject).u32(h).u32(0).send(24);
  EXPECT_EQ(released.status(), 0);
  EXPECT_EQ(released.u32(), kNone);
  EXPECT_EQ(DevCall(palgate::device::kGet32Bit).u32(h).u32(0).status().send(28).status(), -50101);
  Reply again = DevCall(palgate::device::kDeleteKernelDeviceObject).u32(0).u32(0).send(24);
  EXPECT_EQ(again.u32(), kNone);
}

// A string's length word and its block's count are trusted only as far as
// the smaller of the two and the request: the text stops there or at a NUL.
TEST(DeviceGate, StringsTakeTheSmallerCountAndStopAtANul) {
  uint32_t h = newDevice();
  struct Case {
    uint32_t length;
    std::string block;
    const char *stored;
  } cases[] = {
      {6, std::string("hello") + '\0', "hello"},
      {100, std::string("abc") + '\0', "abc"},   // length past the block
      {3, std::string("abcdef") + '\0', "abc"},  // block past the length
      {5, std::string("ab\0cd", 5), "ab"},
      {4, "wxyz", "wxyz"},  // no NUL at all
      {0, "ignored", ""},
  };
  for (const Case &c : cases) {
    DevCall set(palgate::device::kSetString);
    set.u32(h).u32(7).string(c.length, c.block.data(), uint32_t(c.block.size()));
    ASSERT_EQ(set.status().send(20).statusElement(), 0) << c.stored;
    Reply got = DevCall(palgate::device::kGetString).u32(h).u32(7).text("").status().send(2596);
    EXPECT_EQ(got.string(), std::string(c.stored) + '\0');
    EXPECT_EQ(got.statusElement(), 0);
  }
  // A block count that runs past the request is a cut request.
  EXPECT_EQ(DevCall(palgate::device::kSetString).u32(h).u32(7).u32(10).u32(1000).u32(0).send(20).status(), -50000);
}

// New devices enter the tree below the simulated host bus; a find in mode 4
// lists every device with the root last. A reply over the proxy's 84 bytes
// comes back cut, zero-filled and with its whole length, and the call sent
// again with that length gets everything.
TEST(DeviceGate, DevicesAreMadeInsertedAndFound) {
  std::vector<uint32_t> made;
  for (uint32_t socket = 1; socket <= 17; ++socket) made.push_back(simulatedDevice(socket));
  Reply cut = DevCall(palgate::device::kFindDeviceObjects).u32(4).u32(kNone).u32(kNone).status().send(84);
  EXPECT_EQ(cut.status(), 0);
  uint32_t need = cut.length();
  ASSERT_GT(need, 84u);
  for (uint32_t at = 8; at < 84; ++at) EXPECT_EQ(cut.bytes[at], 0) << at;
  Reply whole = DevCall(palgate::device::kFindDeviceObjects).u32(4).u32(kNone).u32(kNone).status().send(need);
  EXPECT_EQ(whole.length(), need);
  std::vector<uint32_t> all = handlesOf(whole);
  EXPECT_EQ(whole.statusElement(), 0);
  EXPECT_EQ(need, 8 + 4 + 4 * all.size() + 8);
  for (uint32_t h : made) EXPECT_NE(std::find(all.begin(), all.end(), h), all.end());
  EXPECT_EQ(getEnumerated(all.back(), 1), fourCC("root"));

  // The tree dump: one block per device, each closed by its rule line.
  Reply treeCut = DevCall(palgate::device::kTreeToString).text("").status().send(2596);
  ASSERT_GT(treeCut.length(), 2596u);
  Reply tree = DevCall(palgate::device::kTreeToString).text("").status().send(treeCut.length());
  std::string text = tree.string();
  EXPECT_EQ(tree.statusElement(), 0);
  EXPECT_EQ(kernelhost::countIn(text, "------------------------------\n"), int(all.size()));

  // Children of the simulated host: the newest first.
  Reply parent = DevCall(palgate::device::kFindDeviceObjects).u32(1).u32(kNone).u32(made[0]).status().send(84);
  std::vector<uint32_t> up = handlesOf(parent);
  ASSERT_EQ(up.size(), 1u);
  Reply children = DevCall(palgate::device::kFindDeviceObjects).u32(3).u32(kNone).u32(up[0]).status().send(need);
  std::vector<uint32_t> below = handlesOf(children);
  ASSERT_GE(below.size(), made.size());
  EXPECT_EQ(below[0], made.back());
  Reply badMode = DevCall(palgate::device::kFindDeviceObjects).u32(5).u32(kNone).u32(kNone).status().send(84);
  EXPECT_TRUE(handlesOf(badMode).empty());
  EXPECT_EQ(badMode.statusElement(), -50003);

  // Inserted twice: -50105; removed, then released.
  EXPECT_EQ(DevCall(palgate::device::kInsertDeviceObject).u32(made[0]).u32(kNone).status().send(20).statusElement(),
            -50105);
  EXPECT_EQ(DevCall(palgate::device::kRemoveDeviceObject).u32(made[0]).status().send(20).statusElement(), 0);
  Reply gone = DevCall(palgate::device::kDeleteKernelDeviceObject).u32(made[0]).u32(0).send(24);
  EXPECT_EQ(gone.u32(), kNone);
  EXPECT_EQ(DevCall(palgate::device::kRemoveDeviceObject).u32(kNone).status().send(20).statusElement(), -50004);
  EXPECT_EQ(DevCall(palgate::device::kSetDeviceNowAdding).u32(12345).status().send(20).statusElement(), 0);
}

std::string hexLine(uint32_t v) {
  char s[40];
  snprintf(s, sizeof s, "0x%08x (%u)\n", v, v);
  return s;
}
std::string row(const char *label, const std::string &value) {
  char s[32];
  snprintf(s, sizeof s, "%-30s", label);
  return s + value;
}

// The dump of a fresh device of a bus type, as the tree's devices print it.
std::string freshDump(uint32_t handle, bool pci) {
  const std::string none = std::string(30, ' ') + "None\n", zero = hexLine(0), all = hexLine(0xFFFFFFFF);
  std::string t = row("Manufacturer Name:", "Unknown\n") + row("Product Name:", "Unknown\n") +
                  row("Device Handle:", hexLine(handle)) + row("Bus Type:", pci ? "' pci'\n" : "'1394'\n");
  for (const char *label : {"Vendor Number:", "Actual Vendor Number:", "Product Number:", "Actual Product Number:",
                            "Subsystem Vendor Number:", "Subsystem Product Number:", "Serial Number Highbits(64-33):",
                            "Serial Number(bits 32-1):"})
    t += row(label, zero);
  t += row("Host Name", "Unknown\n") + row("Signature String", "Unknown\n") + row("Serial Identifier", "Unknown\n");
  for (const char *label : {"Bus Number:", "Socket Number:", "Function Number:", "Revision Number:", "Bridge Number:"})
    t += row(label, zero);
  t += row("Chassis Number:", all) + row("Slot Number:", all);
  if (!pci)
    for (const char *label : {"1394 Generation Count:", "1394 Spec Number:", "1394 Spec version:",
                              "1394 Spec Subversion:", "1394 Base Address:"})
      t += row(label, zero);
  t += row("Host Bridge number:", zero);
  if (pci) t += row("Slot Path:", "\n");
  t += row("Slot Path Uniquifier:", "\n");
  for (const char *label : {"Signal Interrupts:", "DMA Channels:", "DMA Requests:", "I/O Space:", "Memory Space:"})
    t += row(label, "\n") + none;
  t += row("Bus Variant:", "'pure'\n") + row("VORN Retry:", all);
  return t;
}

std::string dumpOf(uint32_t h, uint32_t replySize, Reply *out = nullptr) {
  Reply r = DevCall(palgate::device::kDeviceToString).u32(h).text("").status().send(replySize);
  if (out) *out = r;
  if (r.status() != 0 || r.length() > replySize) return {};
  std::string text = r.string();
  EXPECT_EQ(r.statusElement(), 0);
  return text.empty() ? text : text.substr(0, text.size() - 1);  // without its NUL
}

TEST(DeviceGate, GoldenDumpsOfFreshDevices) {
  uint32_t pci = newDevice(), firewire = newDevice();
  ASSERT_EQ(setEnumerated(pci, 1, fourCC(" pci")), 0);
  ASSERT_EQ(setEnumerated(firewire, 1, fourCC("1394")), 0);
  EXPECT_EQ(dumpOf(pci, 2596), freshDump(pci, true));
  EXPECT_EQ(dumpOf(firewire, 2596), freshDump(firewire, false));

  // One attribute's text is appended to what the caller sent.
  Reply one = DevCall(palgate::device::kKeyToString32Bit).u32(pci).u32(10).text("slot=").status().send(2596);
  EXPECT_EQ(one.string(), std::string("slot=") + hexLine(0xFFFFFFFF) + '\0');

  // Twenty memory ranges take the dump over the proxy's 2596 bytes.
  DevCall ranges(palgate::device::kSetAddress);
  ranges.u32(pci).u32(1).u32(20);
  for (uint64_t i = 0; i < 20; ++i) {
    ranges.u32(0).u32(0).u64((i << 32) | 0x1000).u64(0x100);
  }
  ASSERT_EQ(ranges.status().send(20).statusElement(), 0);
  Reply cut;
  EXPECT_EQ(dumpOf(pci, 2596, &cut), "");
  EXPECT_EQ(cut.status(), 0);
  ASSERT_GT(cut.length(), 2596u);
  for (uint32_t at = 8; at < 2596; ++at) ASSERT_EQ(cut.bytes[at], 0) << at;
  std::string whole = dumpOf(pci, cut.length());
  EXPECT_EQ(((8 + 4 + 4 + whole.size() + 1 + 3) & ~size_t(3)) + 8, cut.length());
  EXPECT_NE(whole.find("address of offset 0x00000013::00001000\n"), std::string::npos);
}

TEST(DeviceGate, DescriptorsBuildAndRefreshDevices) {
  // PCI location bytes 3, 4, 1, 2 and the option bytes 1, 1.
  Descriptor pciRecord(2);
  pciRecord.put8(456, 3).put8(457, 4).put8(458, 1).put8(459, 2).put8(460, 1).put8(461, 1);
  pciRecord.put32(0, 0xABABABAB).put32(4, 0xCDCDCDCD).put32(264, fourCC("gpib"));
  pciRecord.put8(20, 1).put8(21, 11).put8(32, 1).put32(16, 0x7005);
  uint32_t pci = newDevice();
  ASSERT_EQ(build(pci, pciRecord.d), 0);
  EXPECT_EQ(getEnumerated(pci, 1), fourCC(" pci"));
  std::vector<uint32_t> location;
  for (uint32_t key : {4u, 6u, 7u, 8u, 0x10000u}) location.push_back(get32(pci, key));
  EXPECT_EQ(location, (std::vector<uint32_t>{3, 4, 1, 2, 0xE0000000}));

  // Bus type 17 is refused and logged.
  int before = kernelhost::countIn(kernelhost::kernelLog(), "buildFromDeviceDescriptor: Error building device.");
  uint32_t card = newDevice();
  EXPECT_EQ(build(card, Descriptor(17).d), -50003);
  EXPECT_TRUE(kernelhost::waitFor([&] {
    std::string log = kernelhost::kernelLog();
    return kernelhost::countIn(log,
                               "./source/bus/deviceK:607 - buildFromDeviceDescriptor: Error building device. "
                               "status=-50003") == 1 &&
           kernelhost::countIn(log, "buildFromDeviceDescriptor: Error building device.") == before + 1;
  }));
  EXPECT_EQ(getEnumerated(card, 1), 0x3F3F3F3Fu);
  EXPECT_EQ(
      DevCall(palgate::device::kBuildFromDeviceDescriptor).u32(card).u32(0).u32(0).status().send(20).statusElement(),
      -50004);  // no record

  // The refreshed descriptor: one record, the carried word kept, the
  // reserved word zero; a device built from it is the same device.
  Reply refreshed = DevCall(palgate::device::kGetDeviceDescriptor).u32(pci).status().send(740);
  EXPECT_EQ(refreshed.status(), 0);
  EXPECT_EQ(refreshed.length(), 8u + 4 + 712 + 8);
  ASSERT_EQ(refreshed.u32(), 1u);
  uint8_t record[712];
  memcpy(record, refreshed.bytes.data() + refreshed.pos, sizeof record);
  refreshed.pos += sizeof record;
  EXPECT_EQ(refreshed.statusElement(), 0);
  uint32_t carried, reserved;
  memcpy(&carried, record, 4);
  memcpy(&reserved, record + 4, 4);
  EXPECT_EQ(carried, 0xABABABABu);
  EXPECT_EQ(reserved, 0u);
  uint32_t copy = newDevice();
  ASSERT_EQ(build(copy, record), 0);
  for (uint32_t key : {1u, 3u, 0u}) EXPECT_EQ(getEnumerated(copy, key), getEnumerated(pci, key)) << key;
  for (uint32_t key : {4u, 6u, 7u, 8u, 23u, 24u}) EXPECT_EQ(get32(copy, key), get32(pci, key)) << key;
  Reply irq = DevCall(palgate::device::kGetSignal).u32(copy).u32(0).status().send(84);
  ASSERT_EQ(irq.u32(), 1u);
  EXPECT_EQ(irq.u32(), 1u);
  EXPECT_EQ(irq.u32(), 11u);

  // A 1394 record: its text addresses are not followed from a process.
  Descriptor firewire(14);
  firewire.put64(456, 0x1122334455667788).put32(464, 0xAA).put64(496, 0x1000).put64(504, 0xFFFFFFFFFFFF0000);
  uint32_t node = newDevice();
  ASSERT_EQ(build(node, firewire.d), 0);
  EXPECT_EQ(get32(node, 3), 0xAAu);
  Reply name = DevCall(palgate::device::kGetString).u32(node).u32(6).text("").status().send(2596);
  EXPECT_EQ(name.string(), std::string("????") + '\0');
}

// User data under keys below 0x10000 only; OS attributes stay out of reach.
TEST(DeviceGate, UserDataBelowTheOSKeys) {
  uint32_t h = newDevice();
  uint8_t record[11] = {0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(DevCall(palgate::device::kSetUserData)
                .u32(h)
                .u32(5)
                .bytes(record, sizeof record)
                .status()
                .send(20)
                .statusElement(),
            0);
  Reply got = DevCall(palgate::device::kGetUserData).u32(h).u32(5).status().send(172);
  EXPECT_EQ(got.u32(), sizeof record);  // the total size, then a block of it
  EXPECT_EQ(got.block(), std::string(reinterpret_cast<char *>(record), sizeof record));
  EXPECT_EQ(got.statusElement(), 0);
  for (uint32_t key : {0x10000u, fourCC("osao"), fourCC("osdo")}) {
    Reply refused = DevCall(palgate::device::kGetUserData).u32(h).u32(key).status().send(172);
    EXPECT_EQ(refused.status(), 0);
    EXPECT_EQ(refused.u32(), 0u) << std::hex << key;  // no record
    EXPECT_EQ(refused.statusElement(), -50003);
    EXPECT_EQ(DevCall(palgate::device::kSetUserData)
                  .u32(h)
                  .u32(key)
                  .bytes(record, sizeof record)
                  .status()
                  .send(20)
                  .statusElement(),
              -50003);
  }
  EXPECT_EQ(DevCall(palgate::device::kSetUserData).u32(h).u32(5).u32(0).status().send(20).statusElement(),
            0);  // null: removed
  Reply none = DevCall(palgate::device::kGetUserData).u32(h).u32(5).status().send(172);
  EXPECT_EQ(none.u32(), 0u);
  EXPECT_EQ(none.statusElement(), 50001);
  EXPECT_EQ(none.length(), 8u + 4 + 8);
}

// Devices made and released while another thread dumps them: every dump
// answers its text or -50101, and the host serves on.
TEST(DeviceGate, DevicesReleasedDuringCallsOnThem) {
  std::atomic<uint32_t> current{kNone};
  std::atomic<bool> done{false};
  std::atomic<int> odd{0};
  std::thread reader([&] {
    while (!done) {
      Reply r = DevCall(palgate::device::kDeviceToString).u32(current.load()).text("").status().send(4096);
      if (r.status() != 0 && r.status() != -50101) ++odd;
    }
  });
  for (int i = 0; i < 300; ++i) {
    uint32_t h = newDevice();
    ASSERT_NE(h, kNone);
    current = h;
    setEnumerated(h, 1, fourCC(" pci"));
    EXPECT_EQ(DevCall(palgate::device::kDeleteKernelDeviceObject).u32(h).u32(0).send(24).u32(), kNone);
  }
  done = true;
  reader.join();
  EXPECT_EQ(odd, 0);
  EXPECT_NE(newDevice(), kNone);
}

// Every device of the tree (find mode 4).
std::vector<uint32_t> allDevices() {
  Reply size = DevCall(palgate::device::kFindDeviceObjects).u32(4).u32(kNone).u32(kNone).status().send(84);
  Reply whole = DevCall(palgate::device::kFindDeviceObjects)
                    .u32(4)
                    .u32(kNone)
                    .u32(kNone)
                    .status()
                    .send(std::max(size.length(), 84u));
  return handlesOf(whole);
}

// The client's answer to a command; thousands of calls may take a while.
std::string answer(kernelhost::ClientProcess &client) {
  std::string line;
  for (int tries = 0; tries < 6 && line.empty(); ++tries) line = client.line();
  return line;
}

bool gone(uint32_t h) {
  return DevCall(palgate::device::kGetWithoutLock).u32(h).u32(0).status().send(28).status() == -50101;
}

// Devices a process made and still holds go when it is killed, those in the
// tree with it, and the host serves on.
TEST(DeviceGate, DevicesOfAKilledProcessGoWithIt) {
  size_t before = allDevices().size();
  kernelhost::ClientProcess child(DEVGATE_CLIENT, {});
  child.send("make 5");
  std::istringstream made(answer(child));
  std::string word;
  unsigned count = 0, refused = 0;
  uint32_t loose = kNone;
  made >> word >> count >> refused >> loose;
  ASSERT_EQ(word, "made");
  EXPECT_EQ(count, 5u);
  std::vector<uint32_t> inserted;
  for (const char *socket : {"201", "202"}) {
    child.send(std::string("insert ") + socket);
    std::istringstream in(answer(child));
    uint32_t h = kNone;
    int32_t st = -1;
    in >> word >> h >> st;
    ASSERT_EQ(word, "inserted");
    EXPECT_EQ(st, 0);
    inserted.push_back(h);
  }
  std::vector<uint32_t> all = allDevices();
  for (uint32_t h : inserted) EXPECT_NE(std::find(all.begin(), all.end(), h), all.end());
  EXPECT_EQ(get(palgate::device::kGetWithoutLock, loose, 0), loose);

  child.kill9();
  child.wait();
  EXPECT_TRUE(kernelhost::waitFor([&] { return gone(loose) && allDevices().size() == before; }));
  for (uint32_t h : inserted) EXPECT_TRUE(gone(h)) << std::hex << h;
  uint32_t again = simulatedDevice(201);
  EXPECT_NE(again, kNone);
  EXPECT_EQ(DevCall(palgate::device::kRemoveDeviceObject).u32(again).status().send(20).statusElement(), 0);
  EXPECT_EQ(DevCall(palgate::device::kDeleteKernelDeviceObject).u32(again).u32(0).send(24).u32(), kNone);
}

// One process is refused devices past its limit, logged once; another
// process is not, and the devices go with the refused one.
TEST(DeviceGate, OneProcessIsRefusedDevicesPastItsLimit) {
  const std::string refusal = "no more are made for it.";
  int logged = kernelhost::countIn(kernelhost::kernelLog(), refusal);
  kernelhost::ClientProcess child(DEVGATE_CLIENT, {});
  child.send("make 4098");
  std::istringstream made(answer(child));
  std::string word;
  unsigned count = 0, refused = 0;
  uint32_t last = kNone;
  made >> word >> count >> refused >> last;
  ASSERT_EQ(word, "made");
  EXPECT_EQ(count, 4096u);
  EXPECT_EQ(refused, 2u);
  uint32_t mine = newDevice();
  EXPECT_NE(mine, kNone);
  EXPECT_EQ(DevCall(palgate::device::kDeleteKernelDeviceObject).u32(mine).u32(0).send(24).u32(), kNone);

  child.kill9();
  child.wait();
  EXPECT_TRUE(kernelhost::waitFor([&] { return gone(last); }));
  EXPECT_TRUE(kernelhost::waitFor([&] { return kernelhost::countIn(kernelhost::kernelLog(), refusal) == logged + 1; }));
}

}  // namespace
