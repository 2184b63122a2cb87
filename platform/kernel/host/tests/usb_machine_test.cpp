// The machine file's USB section: palkernd plugs the well-formed devices at
// start and refuses hostile entries one by one, logging each, and serves on.
#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <iterator>
#include <string>

namespace {

// An 18-byte USB device descriptor: bcdUSB 0x0200, vendor-specific class 0xFF, 64-byte endpoint 0
// packets, and vendor 0x1234 and product 0x5678 stored little-endian.
std::vector<uint8_t> deviceDescriptor() {
  return {18, 1, 0, 2, 0xFF, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
}

TEST(MachineFileUsb, WellFormedDevicesArePluggedHostileEntriesRefused) {
  kernelhost::SimMachine m;
  kernelhost::SimUsbDevice good;
  good.location = 0x14100000;
  good.device = deviceDescriptor();
  // Total length 32 is the 9-byte configuration, the 9-byte interface and two 7-byte bulk
  // endpoints (0x01 out, 0x81 in, 64 bytes each).
  good.configurations = {
      {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0, 7, 5, 0x01, 2, 64, 0, 0, 7, 5, 0x81, 2, 64, 0, 0}};
  good.strings[3] = {8, 3, 'A', 0, 'B', 0, '1', 0};
  good.loopback[1] = 0x81;
  good.faults = {{0x81, "stall", 1}};
  m.usb.push_back(good);
  // 336592896 is 0x14100000, the good device's location, so that entry is refused as a duplicate.
  const char *hostile[] = {
      R"({"location": 1, "device": "zz"})",                                     // not hex
      R"({"location": 2, "device": "1201"})",                                   // cut device descriptor
      R"({"location": -1, "device": "120100020000004034127856000100000001"})",  // location out of range
      R"({"location": 3, "device": "120100020000004034127856000100000001", "configurations": [123]})",
      R"({"location": 4, "device": "120100020000004034127856000100000001", "faults": [{"fault": "melt"}]})",
      R"({"location": 5, "device": "120100020000004034127856000100000001", "loopback": {"x": 129}})",
      R"({"location": 336592896, "device": "120100020000004034127856000100000001"})",  // location taken
      R"("just text")",
  };
  // Each raw entry is written to the file as its JSON text, bypassing the typed fields.
  for (const char *h : hostile) {
    kernelhost::SimUsbDevice raw;
    raw.rawJson = h;
    m.usb.push_back(raw);
  }
  m.write();
  kernelhost::installBundle("palkern", PALKERN_MODULE);
  kernelhost::HostProcess host;
  ASSERT_TRUE(host.start(HOST_DIR));
  EXPECT_TRUE(kernelhost::waitFor(
      [] { return kernelhost::countIn(kernelhost::kernelLog(), "usb device at 0x14100000 plugged") == 1; }));
  // Each hostile entry must log its own refusal, so the count reaches exactly the array's size of
  // 8; the good device adds none.
  EXPECT_TRUE(kernelhost::waitFor([&] {
    return kernelhost::countIn(kernelhost::kernelLog(), "of the machine file refused") == int(std::size(hostile));
  }));
  EXPECT_TRUE(kernelhost::HostProcess::running());
  EXPECT_EQ(0, host.stop());
}

}  // namespace
