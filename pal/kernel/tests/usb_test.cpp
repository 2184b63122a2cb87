// The USB driver, its transfers, streams and descriptor objects in one
// process, over simulated USB devices plugged into the kernel stand-in.
// Devices come from the simulated bus's declarations (the descriptors the
// user-side simulator sends) or from hand-made hostile bytes.
#include <qv/platform/iokit/usbsim_wire.h>
#include <qv/platform/kernel/host/usbbus.h>
#include <qv/platform/kernel/kpi/usbsim.h>
#include <qv/testing/sim/usb/Bus.h>
#include <qv/testing/sim/usb/Models.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "palkern_fixture.h"
#include "qv/pal/kernel/PalUsbDriverK.h"
#include "qv/pal/kernel/busK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/infK.h"
#include "qv/pal/kernel/usbKeldK.h"

namespace {

using namespace nQVKELD100;
using Bytes = std::vector<uint8_t>;

// Location of the device each test plugs; tests that need a second device use kLocation + 1.
constexpr uint32_t kLocation = 0x14100000;
constexpr uint16_t kVendor = 0x1234, kProduct = 0x5678;

// The RAW device's declaration (interface 0, alternates 0-2; alt 0: bulk
// 0x01/0x81, interrupt 0x82 and 0x03, control 0x04), serial "AB1".
kpi::UsbDeviceSpec rawDevice() {
  qv::usbsim::DeviceSpec s = qv::usbsim::specs::raw(kVendor, kProduct, "AB1");
  kpi::UsbDeviceSpec k;
  k.location = kLocation;
  k.deviceDescriptor = s.deviceDescriptor();
  for (size_t i = 0; i < s.configurations.size(); ++i) k.configurations.push_back(s.configDescriptor(i));
  for (uint8_t i = 1; i <= 3; ++i)
    if (auto d = s.stringDescriptor(i)) k.strings[i] = *d;
  // Data written to endpoint 0x01 comes back on reads of 0x81; the transfer tests rely on this
  // echo.
  k.loopback[0x01] = 0x81;
  return k;
}

// Hand-made descriptors.
Bytes intf(uint8_t number, uint8_t alternate, uint8_t endpoints) {
  // A 9-byte interface descriptor: length 9, type 4, number, alternate, endpoint count, class
  // 0xFF, then zeros.
  return {9, 4, number, alternate, endpoints, 0xFF, 0, 0, 0};
}
Bytes ep(uint8_t address, uint8_t attributes, uint16_t maxPacket = 64) {
  // A 7-byte endpoint descriptor, type 5; maxPacket is split little-endian, so 64 gives bytes
  // 0x40, 0x00.
  return {7, 5, address, attributes, uint8_t(maxPacket), uint8_t(maxPacket >> 8), 0};
}
Bytes config(uint8_t value, uint8_t interfaces, std::vector<Bytes> body, int totalLength = -1) {
  // A 9-byte configuration header, type 2. Bytes 2 and 3 receive the total length below, byte 4
  // the interface count, byte 5 the configuration value.
  Bytes c{9, 2, 0, 0, interfaces, value, 0, 0x80, 50};
  for (auto &b : body) c.insert(c.end(), b.begin(), b.end());
  // The total counts the header and body unless a test forces a length: config(1, 1, {intf(0, 0,
  // 1), ep(...)}) gives 9 + 9 + 7 = 25 bytes.
  uint16_t total = totalLength < 0 ? uint16_t(c.size()) : uint16_t(totalLength);
  c[2] = uint8_t(total);
  c[3] = uint8_t(total >> 8);
  return c;
}
kpi::UsbDeviceSpec withConfigs(std::vector<Bytes> configs) {
  kpi::UsbDeviceSpec k = rawDevice();
  k.configurations = std::move(configs);
  // Byte 17 of a device descriptor is bNumConfigurations, kept equal to the number of
  // configurations given.
  k.deviceDescriptor[17] = uint8_t(k.configurations.size());
  k.deviceDescriptor[16] = 0;  // no serial: start reads no string
  return k;
}

class Usb : public PalKernel {
 protected:
  // The bus lister is installed before the base SetUp and cleared after the base TearDown, in
  // reverse order.
  void SetUp() override {
    busSetHostBusLister(listUsbHostBus);
    PalKernel::SetUp();
  }
  void TearDown() override {
    // A driver started by hand is stopped and released here, before its device is unplugged.
    if (manual) {
      int32_t st = 0;
      manual->deviceSpecificStop(&st);
      manual->release();
    }
    kpi::hostUsbUnplugAll();
    PalKernel::TearDown();
    busSetHostBusLister(nullptr);
  }
  // Plugs the device with no driver attached, then runs the driver's own
  // start hook against it; the hook's status.
  // An INF file that lists the device: its entry configures the device
  // objects, and its personality matches devices plugged afterwards.
  void addInf() {
    // The INF is registered at most once per fixture.
    if (infAdded) return;
    infAdded = true;
    // The hardware ID carries the same vendor and product as kVendor and kProduct, so the RAW
    // device matches it.
    ASSERT_EQ(0, addInfText("usbtest", "[Manufacturer]\nM\n[M]\nRaw=I,USB\\VID_1234&PID_5678\n[I]\n"));
  }
  // Personalities that start the driver on a plug, gone.
  static void removePersonalities() {
    // Removes every catalogue personality whose IOClass is PalUsbDriver, so a plug then starts no
    // driver.
    OSDictionary *d = OSDictionary::withCapacity(1);
    OSString *cls = OSString::withCString("PalUsbDriver");
    d->setObject("IOClass", cls);
    gIOCatalogue->removeDrivers(d, false);
    cls->release();
    d->release();
  }
  int32_t startByHand(const kpi::UsbDeviceSpec &spec) {
    // Personalities are removed before the plug so IOKit starts nothing, and again after addInf,
    // whose INF brings a matching personality back.
    removePersonalities();
    EXPECT_TRUE(kpi::hostUsbPlug(spec));
    addInf();
    removePersonalities();
    // Allocated by class name and initialised; deviceSpecificStart then runs against the plugged
    // nub, and its status is returned.
    manual = OSDynamicCast(PalUsbDriver, OSMetaClass::allocClassWithName("PalUsbDriver"));
    EXPECT_NE(nullptr, manual);
    manual->init(nullptr);
    int32_t st = 0;
    manual->deviceSpecificStart(kpi::hostUsbDevice(spec.location), &st);
    return st;
  }
  // Plugs the device with a personality that matches it: IOKit starts the
  // driver; the driver, or null.
  PalUsbDriver *plugMatched(const kpi::UsbDeviceSpec &spec) {
    addInf();
    EXPECT_TRUE(kpi::hostUsbPlug(spec));
    return driverAt(spec.location);
  }
  // The driver IOKit started on the nub at the location, or null.
  static PalUsbDriver *driverAt(uint32_t location) {
    IOUSBDevice *nub = kpi::hostUsbDevice(location);
    if (!nub) return nullptr;
    OSIterator *it = nub->getChildIterator(gIOServicePlane);
    PalUsbDriver *driver = nullptr;
    // The children are walked to the end, so the last PalUsbDriver found is returned.
    while (OSObject *o = it->getNextObject())
      if (auto *p = OSDynamicCast(PalUsbDriver, o)) driver = p;
    it->release();
    return driver;
  }
  size_t requestsLike(const std::string &prefix) {
    size_t n = 0;
    // rfind(prefix, 0) == 0 is a starts-with test, so n counts the logged requests that begin with
    // prefix.
    for (auto &line : kpi::hostUsbRequestLog(kLocation)) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  // The driver started by startByHand, stopped and released by TearDown if still set.
  PalUsbDriver *manual = nullptr;
  bool infAdded = false;
};

// ------------------------------------------------------------ descriptors

TEST_F(Usb, ConfigurationsGivenOutOfOrderSitAtTheirValueMinusOne) {
  Bytes body = intf(0, 0, 1), e = ep(0x81, 2);
  // Configuration value 2 is given first and value 1 second; each is still found by its value.
  ASSERT_EQ(0, startByHand(withConfigs({config(2, 1, {body, e}), config(1, 1, {body, e})})));
  int32_t st = 0;
  EXPECT_EQ(1, manual->getConfigDesc(1, &st)->header.bConfigurationValue);
  EXPECT_EQ(2, manual->getConfigDesc(2, &st)->header.bConfigurationValue);
  // Configuration 1 is active after start.
  EXPECT_EQ(1, manual->getActiveConfiguration());
  for (uint8_t bad : {0, 3}) {
    st = 0;
    EXPECT_EQ(nullptr, manual->getConfigDesc(bad, &st));
    // Values 0 and 3 fall outside the two configurations and fail with -50003.
    EXPECT_EQ(-50003, st) << int(bad);
  }
}

// Well-formed and hostile configurations: the status the driver's start
// ends with (ASan watches every read of the bytes).
TEST_F(Usb, MalformedConfigurationsAreRefusedWithoutReadingPastThem) {
  // Bulk IN 0x81 and bulk OUT 0x01 endpoints shared by the rows.
  const Bytes in1 = ep(0x81, 2), out1 = ep(0x01, 2);
  struct Row {
    const char *name;
    std::vector<Bytes> configs;
    int32_t status;
  } rows[] = {
      {"alternates 0 and 1", {config(1, 1, {intf(0, 0, 1), in1, intf(0, 1, 1), out1})}, 0},
      {"alternates 0 and 2", {config(1, 1, {intf(0, 0, 1), in1, intf(0, 2, 1), out1})}, -50202},
      {"2 endpoints declared, 1 present", {config(1, 1, {intf(0, 0, 2), in1})}, -50152},
      {"configuration value 0", {config(0, 1, {intf(0, 0, 1), in1})}, -50152},
      {"configuration value above the count", {config(2, 1, {intf(0, 0, 1), in1})}, -50152},
      {"no interfaces", {config(1, 0, {intf(0, 0, 1), in1})}, -50152},
      {"interface number out of range", {config(1, 1, {intf(1, 0, 1), in1})}, -50152},
      {"two configurations of one value",
       {config(1, 1, {intf(0, 0, 1), in1}), config(1, 1, {intf(0, 0, 1), in1})},
       -50152},
      {"255 endpoints declared", {config(1, 1, {intf(0, 0, 255), in1, out1})}, -50152},
      {"total length cut inside the interface", {config(1, 1, {intf(0, 0, 1), in1}, 12)}, -50202},
      {"total length longer than the bytes", {config(1, 1, {intf(0, 0, 2), in1}, 400)}, -50152},
      {"endpoint cut short", {config(1, 1, {intf(0, 0, 1), Bytes{7, 5, 0x81}})}, -50152},
      {"zero-length descriptor", {config(1, 1, {Bytes{0, 4}, intf(0, 0, 1), in1})}, -50202},
      // The driver steps over them; the USB stack stops there and lists no interface.
      {"one-byte descriptors", {config(1, 1, {Bytes{1, 1, 1, 1}, intf(0, 0, 1), in1})}, -50202},
      {"two pipes on one endpoint", {config(1, 1, {intf(0, 0, 2), in1, in1})}, -50150},
  };
  // Each row starts a fresh driver on its own bytes. For the length rows, 12 is the 9-byte header
  // plus 3 bytes of the interface, and 400 is longer than the 25 bytes sent. manual is set to null
  // after release so TearDown does not stop it again.
  for (auto &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.status, startByHand(withConfigs(row.configs)));
    int32_t st = 0;
    manual->deviceSpecificStop(&st);
    manual->release();
    manual = nullptr;
    kpi::hostUsbUnplugAll();
  }
}

TEST_F(Usb, StringDescriptorsWithoutRoomForTheirHeaderFail) {
  struct Row {
    const char *name;
    Bytes answer;
    int32_t status;
  } rows[] = {
      {"whole", {8, 3, 'a', 0, 'b', 0, 'c', 0}, 0},
      {"empty text", {2, 3, 0}, 0},  // probe answered with 3 bytes, text size 0
      {"two bytes to the probe", {2, 3}, -50401},
      {"length byte 1", {1, 3, 'a', 0}, -50401},
      {"length byte 0", {0, 3, 'a', 0}, -50401},
      {"length byte past the bytes sent", {40, 3, 'a', 0}, -50401},
  };
  // One configuration; the rows' answers go at string indices 4 upward.
  kpi::UsbDeviceSpec spec = withConfigs({config(1, 1, {intf(0, 0, 1), ep(0x81, 2)})});
  // A row's index is its position plus 4: the third row's answer sits at index 6.
  for (auto &row : rows) spec.strings[uint8_t(&row - rows + 4)] = row.answer;
  ASSERT_EQ(0, startByHand(spec));
  for (auto &row : rows) {
    SCOPED_TRACE(row.name);
    int32_t st = 0;
    tStandardUSBStringDescriptor *d = manual->getStringDesc(uint8_t(&row - rows + 4), 0x0409, &st);
    EXPECT_EQ(row.status, st);
    // A descriptor comes back only when the status is 0, and its length byte is the one the device
    // sent.
    EXPECT_EQ(row.status == 0, d != nullptr);
    if (d) {
      EXPECT_EQ(row.answer[0], d->bLength());
    }
    // Called for every row, including those that returned null.
    manual->freeStringDesc(d);
  }
}

// ------------------------------------------------------- the whole driver

TEST_F(Usb, MatchingStartsTheDriverWithSerialIdentifierAndCachedStrings) {
  // Matching starts the driver; the device object then reports the serial read at start, prefixed
  // "USB:".
  PalUsbDriver *driver = plugMatched(rawDevice());
  ASSERT_NE(nullptr, driver);
  iDevice *device = driver->getDeviceObject();
  ASSERT_NE(nullptr, device);
  int32_t st = 0;
  tSSBasicString<char> serial;
  device->getString(kDevStringAttrSerialIdentifier, serial, &st);
  EXPECT_EQ(0, st);
  EXPECT_STREQ("USB:AB1", serial.c_str());
  // The device object reports 0xFFFFFFFF for this attribute, and the interface's child object
  // reports 0.
  EXPECT_EQ(0xFFFFFFFFu, device->get(kDevU32AttrStored21, &st));
  EXPECT_EQ(uint32_t(kProduct), device->get(kDevU32AttrActualProduct, &st));
  EXPECT_EQ(palFourCC(" usb"), device->get(kDevEnumAttrBridgeType, &st));
  iDevice *child = driver->interfaceDevice(0);
  ASSERT_NE(nullptr, child);
  EXPECT_EQ(0u, child->get(kDevU32AttrStored21, &st));
  EXPECT_EQ(0, st);

  // The serial number was read at start; asking again reads nothing.
  const size_t reads = requestsLike("80 06 0303 0409");
  EXPECT_EQ(2u, reads);  // the 3-byte probe, then the whole descriptor
  tUSBDeviceDescriptorProxy proxy;
  device->getKELDDeviceDescriptor(&proxy, &st);
  tUSBStringDescriptorProxy text;
  proxy.populateStringDescriptor(3, 0x0409, text, st);
  proxy.populateStringDescriptor(3, 0x0409, text, st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(reads, requestsLike("80 06 0303 0409"));
  // "AB1" is 3 UTF-16LE characters, 6 bytes.
  EXPECT_EQ(6u, text.getSizeInBytes(st));
  EXPECT_EQ(0, memcmp("A\0B\0001\0", text.getText(st), 6));
  // Attribute 2 of the device descriptor proxy equals the vendor id.
  EXPECT_EQ(uint32_t(kVendor), proxy.get(tUSBDeviceAttributes(2), st));
}

TEST_F(Usb, AlternateSettingsFillThePipeTables) {
  PalUsbDriver *driver = plugMatched(rawDevice());
  ASSERT_NE(nullptr, driver);
  int32_t st = 0;
  // Alt 0: the control endpoint 0x04 sits in both tables; 0x82 is there.
  EXPECT_NE(nullptr, driver->findPipe(0x04));
  EXPECT_EQ(driver->findPipe(0x04), driver->findPipe(0x84));
  EXPECT_NE(nullptr, driver->findPipe(0x82));
  // The default endpoint is the same pipe in both directions.
  EXPECT_EQ(driver->findPipe(0x00), driver->findPipe(0x80));
  const size_t before = kpi::hostUsbRequestLog(kLocation).size();
  driver->setActiveAlternate(0, 0, &st);  // the active one: nothing happens
  EXPECT_EQ(before, kpi::hostUsbRequestLog(kLocation).size());
  // Alternate 1 drops 0x82 and 0x04 and keeps bulk IN 0x81.
  driver->setActiveAlternate(0, 1, &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(1, driver->getActiveAlternate(0, &st));
  EXPECT_EQ(nullptr, driver->findPipe(0x82));
  EXPECT_EQ(nullptr, driver->findPipe(0x04));
  EXPECT_NE(nullptr, driver->findPipe(0x81));
  // Interface 1 does not exist on this device: -50003.
  driver->setActiveAlternate(1, 0, &st);
  EXPECT_EQ(-50003, st);
}

// --------------------------------------------------------------- transfers

struct Completions {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, int32_t>> seen;
  std::vector<std::thread::id> threads;
  // Records bytes, status and the calling thread under the lock, then wakes next().
  static void callback(void *self, uint32_t bytes, int32_t *status) {
    auto *c = static_cast<Completions *>(self);
    std::lock_guard<std::mutex> g(c->m);
    c->seen.push_back({bytes, *status});
    c->threads.push_back(std::this_thread::get_id());
    c->cv.notify_all();
  }
  std::pair<uint32_t, int32_t> next(size_t n) {
    std::unique_lock<std::mutex> l(m);
    // Waits up to 10 seconds for n completions. On a timeout it returns {0, 1}, a status no
    // transfer produces here, so the comparison fails instead of reading past the end.
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() >= n; }));
    return seen.size() >= n ? seen[n - 1] : std::pair<uint32_t, int32_t>{0, 1};
  }
};

TEST_F(Usb, TransfersReportBytesAndTranslatedStatuses) {
  PalUsbDriver *driver = plugMatched(rawDevice());
  ASSERT_NE(nullptr, driver);
  uint8_t out[64], in[64];
  memset(out, 0x5A, sizeof out);
  Completions c;
  int32_t st = 0;
  sUsbTransferDescriptor *w = driver->createTransferDescriptor(0x01, out, 64, Completions::callback, &c, &st);
  sUsbTransferDescriptor *r = driver->createTransferDescriptor(0x81, in, 64, Completions::callback, &c, &st);
  ASSERT_EQ(0, st);

  driver->transfer(w, 50, 0, &st);  // 50 bytes loop back
  driver->transfer(r, 64, 0, &st);  // residual 14 of 64
  ASSERT_EQ(0, st);
  // The write completes first with 50 bytes, then the read with the 50 that looped back.
  EXPECT_EQ((std::pair<uint32_t, int32_t>{50, 0}), c.next(1));
  EXPECT_EQ((std::pair<uint32_t, int32_t>{50, 0}), c.next(2));
  // Byte 49 is the last of the 50 echoed bytes.
  EXPECT_EQ(0x5A, in[49]);
  EXPECT_NE(std::this_thread::get_id(), c.threads[0]);  // completions run on the USB thread

  // The injected timeout is reported as -50400 through the callback.
  kpi::hostUsbInject(kLocation, 0x81, kpi::UsbFault::Timeout);
  driver->transfer(r, 64, 0, &st);
  EXPECT_EQ(-50400, c.next(3).second);
  driver->transfer(r, 64, 100, &st);  // nothing queued: the no-data time-out ends it
  EXPECT_EQ(-50400, c.next(4).second);
  driver->transfer(r, 64, 0, &st);  // pending until aborted
  // Waits until the read is queued at the endpoint, so the abort meets a pending transfer; it ends
  // with 0 bytes and -50405.
  ASSERT_TRUE(kernelhost::waitUntil([] { return kpi::hostUsbPending(kLocation, 0x81) == 1; }));
  driver->abortTransfer(r, &st);
  EXPECT_EQ((std::pair<uint32_t, int32_t>{0, -50405}), c.next(5));
  // An injected stall is reported as -50401, and the submitting call's status stays 0.
  kpi::hostUsbInject(kLocation, 0x81, kpi::UsbFault::Stall);
  driver->transfer(r, 64, 0, &st);
  EXPECT_EQ(-50401, c.next(6).second);
  EXPECT_EQ(0, st);

  // A refused submission: -50401, the buffer given back, no callback.
  kpi::hostUsbInject(kLocation, 0x01, kpi::UsbFault::Refuse);
  // A refused submission fails the call itself, and no callback follows.
  driver->transfer(w, 8, 0, &st);
  EXPECT_EQ(-50401, st);
  EXPECT_FALSE(w->buffer->isPrepared());
  st = 0;
  // A zero-length transfer is refused with -50003.
  driver->transfer(w, 0, 0, &st);
  EXPECT_EQ(-50003, st);

  // Reset to an empty buffer keeps no description; a transfer then fails.
  st = 0;
  driver->resetTransferDescriptor(w, nullptr, 0, &st);
  EXPECT_EQ(nullptr, w->buffer);
  driver->transfer(w, 8, 0, &st);
  EXPECT_EQ(-50003, st);
  st = 0;
  // Six callbacks: the refused and rejected submissions added none.
  EXPECT_EQ(6u, c.seen.size());
  driver->destroyTransferDescriptor(w, &st);
  driver->destroyTransferDescriptor(r, &st);
}

TEST_F(Usb, PipesOfTheWrongKindAreRefused) {
  kpi::UsbDeviceSpec spec = rawDevice();
  spec.bidirectional = {0x03};  // a host controller reporting the interrupt OUT pipe as bidirectional
  PalUsbDriver *driver = plugMatched(spec);
  ASSERT_NE(nullptr, driver);
  uint8_t buffer[8] = {};
  Completions c;
  int32_t st = 0;
  // The pipe of both directions submits nothing: the call fails, the buffer is given back.
  sUsbTransferDescriptor *both = driver->createTransferDescriptor(0x03, buffer, 8, Completions::callback, &c, &st);
  // The pipe reported as bidirectional submits nothing: -50150, buffer unprepared.
  driver->transfer(both, 8, 0, &st);
  EXPECT_EQ(-50150, st);
  EXPECT_FALSE(both->buffer->isPrepared());
  st = 0;
  sUsbTransferDescriptor *zero = driver->createTransferDescriptor(0x00, buffer, 8, Completions::callback, &c, &st);
  // Plain transfers on endpoint 0 are refused with -50150, as are control transfers on a bulk
  // pipe.
  driver->transfer(zero, 8, 0, &st);
  EXPECT_EQ(-50150, st);
  st = 0;
  sUsbTransferDescriptor *bulk = driver->createTransferDescriptor(0x81, buffer, 8, Completions::callback, &c, &st);
  driver->controlTransfer(bulk, 0x80, 6, 0x0100, 0, 8, 1000, &st);
  EXPECT_EQ(-50150, st);
  st = 0;
  // 0x85 is not an endpoint of this device, so no descriptor is made.
  EXPECT_EQ(nullptr, driver->createTransferDescriptor(0x85, buffer, 8, Completions::callback, &c, &st));
  EXPECT_EQ(-50003, st);

  // CLEAR_FEATURE(ENDPOINT_HALT): the driver's pipe first, then the request.
  st = 0;
  kpi::hostUsbInject(kLocation, 0x81, kpi::UsbFault::Stall);
  // A stall on 0x81 leaves the endpoint halted; the clear below is needed before the next read
  // succeeds.
  driver->transfer(bulk, 8, 0, &st);
  EXPECT_EQ(-50401, c.next(1).second);
  const size_t clears = requestsLike("02 01 0000 0081");
  // bmRequestType 0x02, bRequest 1, wIndex 0x81, sent through the endpoint 0 descriptor; exactly
  // one more such request reaches the device.
  driver->controlTransfer(zero, 0x02, 1, 0, 0x81, 0, 1000, &st);
  EXPECT_EQ(0, c.next(2).second);
  EXPECT_EQ(clears + 1, requestsLike("02 01 0000 0081"));
  // After the clear, 3 queued bytes are read in full.
  kpi::hostUsbQueueIn(kLocation, 0x81, {1, 2, 3});
  driver->transfer(bulk, 8, 0, &st);
  EXPECT_EQ((std::pair<uint32_t, int32_t>{3, 0}), c.next(3));
  // A clear for an unknown endpoint fails with -50003 before any request is sent.
  driver->controlTransfer(zero, 0x02, 1, 0, 0x85, 0, 1000, &st);
  EXPECT_EQ(-50003, st);
  EXPECT_EQ(0u, requestsLike("02 01 0000 0085"));
  st = 0;
  for (auto *d : {both, zero, bulk}) driver->destroyTransferDescriptor(d, &st);
}

// ----------------------------------------------------------------- streams

struct Observer : iTransferCompleteObserver {
  Completions c;
  std::atomic<void *> context{nullptr};
  std::atomic<iTransferDescriptor *> transfer{nullptr};
  // Keeps the transfer and context it was given, then records bytes and status through the shared
  // Completions.
  void observeTransferComplete(iTransferDescriptor *t, uint32_t bytes, void *ctx, int32_t &status) override {
    transfer = t;
    context = ctx;
    Completions::callback(&c, bytes, &status);
  }
};

class UsbStream : public Usb {
 protected:
  void SetUp() override {
    Usb::SetUp();
    driver = plugMatched(rawDevice());
    ASSERT_NE(nullptr, driver);
    interface = driver->interfaceDevice(0);
    ASSERT_NE(nullptr, interface);
  }
  template <class P>
  iAsynchronousStream *stream(uint32_t direction, uint32_t address, int32_t &st, iDevice *on = nullptr) {
    P p;
    p.direction = direction;
    p.endpointAddress = address;
    int32_t s = 0;
    iAsynchronousStream *made = (on ? on : interface)->createAsynchronousStream(p, &s);
    st = s;
    return made;
  }
  PalUsbDriver *driver = nullptr;
  iDevice *interface = nullptr;
};

TEST_F(UsbStream, StreamParametersMustFitTheEndpoint) {
  struct Row {
    const char *name;
    int kind;  // 0 bulk, 1 control, 2 interrupt
    uint32_t direction, address;
    bool onDevice;
    int32_t status;
  } rows[] = {
      {"bulk IN", 0, 2, 0x81, false, 0},
      {"bulk OUT", 0, 1, 0x01, false, 0},
      {"bulk, direction IN on an OUT endpoint", 0, 2, 0x01, false, -50003},
      {"bulk on an interrupt endpoint", 0, 2, 0x82, false, -50003},
      {"bulk on an unknown endpoint", 0, 2, 0x85, false, -50003},
      {"control", 1, 3, 0x04, false, 0},
      {"control, direction 2", 1, 2, 0x04, false, -50003},
      {"interrupt IN", 2, 2, 0x82, false, 0},
      {"interrupt OUT", 2, 1, 0x03, false, -50003},
      {"bulk on the device's own object", 0, 2, 0x81, true, -50003},
  };
  // Each row fills the parameter class of its kind; per the rows, directions 1 and 2 are OUT and
  // IN and control uses 3.
  for (auto &row : rows) {
    SCOPED_TRACE(row.name);
    int32_t st = 0;
    iDevice *on = row.onDevice ? driver->getDeviceObject() : nullptr;
    iAsynchronousStream *s = row.kind == 0   ? stream<tBulkStreamParameterUSB>(row.direction, row.address, st, on)
                             : row.kind == 1 ? stream<tControlStreamParameterUSB>(row.direction, row.address, st, on)
                                             : stream<tInterruptStreamParameterUSB>(row.direction, row.address, st, on);
    EXPECT_EQ(row.status, st);
    EXPECT_EQ(row.status == 0, s != nullptr);
    if (s) {
      // Every stream that is made reports 262144 as its maximum transfer size.
      EXPECT_EQ(262144u, s->getMaximumTransferSize(st));
      interface->destroyAsynchronousStream(s, &st);
    }
  }
  tStreamParameter plain;
  int32_t st = 0;
  // A plain tStreamParameter, not a USB kind, is refused with -50004.
  EXPECT_EQ(nullptr, interface->createAsynchronousStream(plain, &st));
  EXPECT_EQ(-50004, st);
}

TEST_F(UsbStream, WaitedAndObservedTransfersCompleteThroughTheStream) {
  int32_t st = 0;
  iAsynchronousStream *out = stream<tBulkStreamParameterUSB>(1, 0x01, st);
  iAsynchronousStream *in = stream<tBulkStreamParameterUSB>(2, 0x81, st);
  ASSERT_EQ(0, st);
  Bytes sent(300), got(512);
  // A byte pattern of i × 7, truncated to 8 bits, so the echoed bytes can be compared.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7);
  tTransferParameterUSBBulk w, r;
  w.data = sent.data();
  w.length = uint32_t(sent.size());
  r.data = got.data();
  r.length = uint32_t(got.size());
  out->transfer(w, st);  // waits for its completion
  ASSERT_EQ(0, st);
  iTransferDescriptor *t = in->createTransferDescriptor(r, st);
  // With a null observer the call waits; the read of 512 gets back the 300 bytes written.
  in->submitTransfer(t, nullptr, nullptr, st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(300u, static_cast<tUSBBulkTransferDescriptor *>(t)->lastBytes());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));

  // Observed: returns at once; the observer gets the object, bytes, context.
  Observer o;
  int context = 0;
  // With an observer the call returns at once; nothing completes until 20 bytes are queued.
  in->submitTransfer(t, &o, &context, st);
  EXPECT_EQ(0, st);
  EXPECT_TRUE(o.c.seen.empty());
  kpi::hostUsbQueueIn(kLocation, 0x81, Bytes(20, 1));
  EXPECT_EQ((std::pair<uint32_t, int32_t>{20, 0}), o.c.next(1));
  EXPECT_EQ(t, o.transfer.load());
  EXPECT_EQ(&context, o.context.load());

  // abortAll ends what is pending with -50405; a waited time-out answers -50400.
  in->submitTransfer(t, &o, &context, st);
  // The read is pending before abortAll, so the abort meets it.
  ASSERT_TRUE(kernelhost::waitUntil([] { return kpi::hostUsbPending(kLocation, 0x81) == 1; }));
  in->abortAll(st);
  EXPECT_EQ(-50405, o.c.next(2).second);
  kpi::hostUsbInject(kLocation, 0x81, kpi::UsbFault::Timeout);
  // A waited transfer returns the injected timeout in st.
  in->transfer(r, st);
  EXPECT_EQ(-50400, st);

  st = 0;
  in->destroyTransferDescriptor(t, st);
  // Destroying a null stream leaves st at 0.
  tUSBStreamFactory().destroyStream(nullptr, st);
  interface->destroyAsynchronousStream(out, &st);
  interface->destroyAsynchronousStream(in, &st);
  EXPECT_EQ(0, st);
}

TEST_F(UsbStream, AnUnplugEndsAPendingTransferWithAStatus) {
  int32_t st = 0;
  iAsynchronousStream *in = stream<tBulkStreamParameterUSB>(2, 0x81, st);
  Bytes got(64);
  tTransferParameterUSBBulk r;
  r.data = got.data();
  r.length = 64;
  iTransferDescriptor *t = in->createTransferDescriptor(r, st);
  Observer o;
  in->submitTransfer(t, &o, nullptr, st);
  ASSERT_TRUE(kernelhost::waitUntil([] { return kpi::hostUsbPending(kLocation, 0x81) == 1; }));
  driver->retain();  // the stream's objects are given back after the device left
  kpi::hostUsbUnplug(kLocation);
  // The unplug completes the pending read with 0 bytes and -50401.
  EXPECT_EQ((std::pair<uint32_t, int32_t>{0, -50401}), o.c.next(1));
  EXPECT_EQ(nullptr, kpi::hostUsbDevice(kLocation));
  in->destroyTransferDescriptor(t, st);
  // The stream is destroyed through a fresh factory after its device has gone.
  tUSBStreamFactory().destroyStream(in, st);
  driver->release();
  EXPECT_EQ(0, st);
}

// ------------------------------------------------------ descriptor objects

TEST_F(UsbStream, DescriptorObjectsSelectAndSubmitConfigurations) {
  int32_t st = 0;
  tUSBDeviceDescriptorProxy device;
  fillUSBDeviceDescriptorProxy(driver->getDeviceObject(), &device, &st);
  ASSERT_EQ(0, st);
  // Only configuration 1 exists; 0 and 2 are refused with -50003.
  device.setActiveConfiguration(1, st);
  EXPECT_EQ(0, st);
  for (uint32_t bad : {0u, 2u}) {
    st = 0;
    device.setActiveConfiguration(bad, st);
    EXPECT_EQ(-50003, st);
  }
  st = 0;
  tUSBConfigurationDescriptorProxy config;
  // Asking for configuration 2's descriptor fails with -50007.
  device.populateConfigurationDescriptor(2, config, st);
  EXPECT_EQ(-50007, st);
  st = 0;
  // A descriptor object that is not a proxy is refused with -89000.
  nQVKELD100::tUSBConfigurationDescriptor notAProxy(driver, 1, nullptr, st);
  device.populateConfigurationDescriptor(1, notAProxy, st);
  EXPECT_EQ(-89000, st);
  st = 0;
  device.populateActiveConfigurationDescriptor(config, st);
  // Interface 0 has three alternates, and the configuration lists one interface.
  EXPECT_EQ(3u, config.getAlternateSettingCount(0, st));
  tSSVector<uint32_t> interfaces;
  config.getInterfaceAddresses(interfaces, st);
  EXPECT_EQ(1u, interfaces.size());

  // Alt 0 lists one address per endpoint number, IN first: 0x81, 0x82, 0x03, 0x84.
  tUSBInterfaceDescriptorProxy alt;
  config.populateActiveInterfaceDescriptor(0, alt, st);
  tSSVector<uint32_t> addresses;
  alt.populateEndpointAddresses(addresses, st);
  ASSERT_EQ(4u, addresses.size());
  EXPECT_EQ((std::vector<uint32_t>{0x81, 0x82, 0x03, 0x04}),
            std::vector<uint32_t>(addresses.data(), addresses.data() + addresses.size()));
  tUSBEndpointDescriptorProxy endpoint;
  // Endpoint 0 in either direction reports type 1 and 0 for attribute 2.
  for (uint32_t address : {0x00u, 0x80u}) {
    alt.populateEndpointDescriptor(address, endpoint, st);
    EXPECT_EQ(1u, endpoint.getType(st));
    EXPECT_EQ(0u, endpoint.get(tUSBEndpointAttributes(2), st));
  }
  // Interrupt IN 0x82 reports type 3, 8 for attribute 2 and 262144 for attribute 3.
  alt.populateEndpointDescriptor(0x82, endpoint, st);
  EXPECT_EQ(3u, endpoint.getType(st));
  EXPECT_EQ(8u, endpoint.get(tUSBEndpointAttributes(2), st));
  EXPECT_EQ(262144u, endpoint.get(tUSBEndpointAttributes(3), st));
  EXPECT_EQ(0, st);
  // Attribute 1 is refused on an endpoint: -50003.
  endpoint.get(tUSBEndpointAttributes(1), st);
  EXPECT_EQ(-50003, st);
  st = 0;
  alt.populateEndpointDescriptor(0x85, endpoint, st);
  EXPECT_EQ(-50003, st);

  // Selections are local until submitted; the observer hears of it.
  st = 0;
  // Selecting alternate 2 changes only the proxy; the driver stays on 0 until submitted.
  config.setActiveInterfaceSetting(0, 2, st);
  EXPECT_EQ(0, driver->getActiveAlternate(0, &st));
  struct Done : iConfigurationCompleteObserver {
    iDevice *device = nullptr;
    int32_t status = 1;
    void observeConfigurationComplete(iDevice *d, int32_t &s) override {
      device = d;
      status = s;
    }
  } done;
  // Submitting applies the selection and calls the observer with the device object and status 0.
  device.submitConfiguration(&done, st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(driver->getDeviceObject(), done.device);
  EXPECT_EQ(0, done.status);
  EXPECT_EQ(2, driver->getActiveAlternate(0, &st));
  EXPECT_NE(nullptr, driver->findPipe(0x82));  // alt 2 has interrupt IN 0x82 (64)
}

TEST_F(Usb, EndpointTypesComeFromTheTwoLowAttributeBits) {
  kpi::UsbDeviceSpec spec =
      withConfigs({config(1, 1, {intf(0, 0, 3), ep(0x81, 0x05, 64), ep(0x02, 0x02), ep(0x83, 0x03)})});
  ASSERT_EQ(0, startByHand(spec));
  int32_t st = 0;
  // An interface descriptor object built directly on the hand-started driver, configuration 1,
  // interface 0, alternate 0.
  nQVKELD100::tUSBInterfaceDescriptor alt(manual, 1, 0, 0, nullptr, st);
  ASSERT_EQ(0, st);
  tUSBEndpointDescriptorProxy endpoint;
  std::pair<uint32_t, uint32_t> expect[] = {{0x81, 4}, {0x02, 2}, {0x83, 3}};
  for (auto [address, type] : expect) {
    alt.populateEndpointDescriptor(address, endpoint, st);
    EXPECT_EQ(type, endpoint.getType(st)) << address;
  }
}

TEST(UsbHooks, StreamFactoriesByBusTypeAndTheProxyCheck) {
  int32_t st = 0;
  // The " usb" bus type gives the USB factory; any other type gives the unsupported factory, whose
  // streams fail with -50256.
  iStreamFactory *usb = createStreamFactoryForBus(nullptr, palFourCC(" usb"), &st);
  iStreamFactory *other = createStreamFactoryForBus(nullptr, palFourCC("1394"), &st);
  EXPECT_NE(nullptr, dynamic_cast<tUSBStreamFactory *>(usb));
  EXPECT_NE(nullptr, dynamic_cast<tStreamFactoryUnsupported *>(other));
  tBulkStreamParameterUSB p;
  other->createAsynchronousStream(p, nullptr, st);
  EXPECT_EQ(-50256, st);
  delete usb;
  delete other;
  st = 0;
  // Filling a proxy from null device and null proxy fails with -89000.
  fillUSBDeviceDescriptorProxy(nullptr, nullptr, &st);
  EXPECT_EQ(-89000, st);
}

}  // namespace

// ------------------------------------------------ the simulated bus's devices

namespace {

namespace wire = qv::usbsim::wire;

// The user side's bus in this process, its devices published by the host's
// watcher: the nubs' requests and transfers cross the bus's socket.
class UsbBus : public Usb {
 protected:
  void SetUp() override {
    Usb::SetUp();
    // The bus is made after the base SetUp. raw is shared so tests can read its control log and
    // received data.
    bus = std::make_unique<qv::usbsim::Bus>();
    raw = std::make_shared<qv::usbsim::RawDevice>(qv::usbsim::specs::raw(kVendor, kProduct, "AB1"));
    bus->plug(raw, kLocation);
  }
  void TearDown() override {
    // The watcher stops before the bus is destroyed, then the base TearDown runs.
    watcher.stop();
    bus.reset();
    Usb::TearDown();
  }
  PalUsbDriver *publish() {
    addInf();
    // scan returns the number of devices it published; one is expected.
    EXPECT_EQ(1, watcher.scan());
    return driverAt(kLocation);
  }
  palkernd::UsbBusWatcher watcher;
  std::unique_ptr<qv::usbsim::Bus> bus;
  std::shared_ptr<qv::usbsim::RawDevice> raw;
};

TEST_F(UsbBus, TransfersThroughTheDriverReachTheModelAndComeBack) {
  PalUsbDriver *driver = publish();
  ASSERT_NE(nullptr, driver);
  bool configured = false;
  // Driver start sent bmRequestType 0, bRequest 9, wValue 1 (SET_CONFIGURATION 1) to the model.
  for (auto &s : raw->controlLog()) configured |= s.bmRequestType == 0 && s.bRequest == 9 && s.wValue == 1;
  EXPECT_TRUE(configured);
  EXPECT_EQ(1u, watcher.published());

  uint8_t out[64], in[64] = {};
  for (int i = 0; i < 64; ++i) out[i] = uint8_t(i + 1);
  Completions c;
  int32_t st = 0;
  sUsbTransferDescriptor *w = driver->createTransferDescriptor(0x01, out, 64, Completions::callback, &c, &st);
  sUsbTransferDescriptor *r = driver->createTransferDescriptor(0x81, in, 64, Completions::callback, &c, &st);
  ASSERT_EQ(0, st);
  driver->transfer(w, 50, 0, &st);  // the model echoes the 50 bytes on 0x81
  driver->transfer(r, 64, 0, &st);
  ASSERT_EQ(0, st);
  EXPECT_EQ((std::pair<uint32_t, int32_t>{50, 0}), c.next(1));
  EXPECT_EQ((std::pair<uint32_t, int32_t>{50, 0}), c.next(2));
  EXPECT_EQ(0, memcmp(out, in, 50));
  // The model received exactly the 50 bytes written.
  EXPECT_EQ(50u, raw->received().size());
  EXPECT_NE(std::this_thread::get_id(), c.threads[1]);  // completions run on the USB thread

  // Faults injected at the nub apply before anything reaches the bus.
  kpi::hostUsbInject(kLocation, 0x81, kpi::UsbFault::Timeout);
  driver->transfer(r, 64, 0, &st);
  EXPECT_EQ(-50400, c.next(3).second);
  // The injected timeout left no transfer pending at the model.
  EXPECT_EQ(0u, raw->pendingTransfers(0x81));

  // A no-data time-out ends the transfer on the bus too: the next data goes
  // to the next transfer, none is lost.
  driver->transfer(r, 64, 100, &st);
  EXPECT_EQ(-50400, c.next(4).second);
  // The bus must have dropped the timed-out read before the next write, or the echo could go to
  // that stale read.
  ASSERT_TRUE(kernelhost::waitUntil([&] { return raw->pendingTransfers(0x81) == 0; }));
  memset(in, 0, sizeof in);
  driver->transfer(w, 8, 0, &st);
  driver->transfer(r, 64, 0, &st);
  EXPECT_EQ((std::pair<uint32_t, int32_t>{8, 0}), c.next(5));
  EXPECT_EQ((std::pair<uint32_t, int32_t>{8, 0}), c.next(6));
  EXPECT_EQ(0, memcmp(out, in, 8));

  // An abort ends the transfer pending on the bus.
  driver->transfer(r, 64, 0, &st);
  ASSERT_TRUE(kernelhost::waitUntil([&] { return raw->pendingTransfers(0x81) == 1; }));
  driver->abortTransfer(r, &st);
  EXPECT_EQ((std::pair<uint32_t, int32_t>{0, -50405}), c.next(7));
  EXPECT_TRUE(kernelhost::waitUntil([&] { return raw->pendingTransfers(0x81) == 0; }));

  // The device stalls a write: the stall is reported.
  raw->stallNextOut();
  driver->transfer(w, 8, 0, &st);
  // The stall is reported through the callback; the submission itself succeeded.
  EXPECT_EQ(-50401, c.next(8).second);
  EXPECT_EQ(0, st);
  driver->destroyTransferDescriptor(w, &st);
  driver->destroyTransferDescriptor(r, &st);
}

// One request of a user-side program on a connection of its own; the status.
IOReturn userRequest(int fd, wire::Op op, uint64_t dev, uint32_t a, std::vector<wire::DeviceRecord> *list = nullptr) {
  wire::Header h;
  h.op = uint32_t(op);
  // One request per connection, so sequence 1 identifies the reply.
  h.seq = 1;
  h.dev = dev;
  h.owner = 1;
  h.a = a;
  wire::Frame reply;
  // Failing to send or receive gives kIOReturnNoDevice; a device list that does not decode gives
  // kIOReturnError.
  if (!wire::sendFrame(fd, h, nullptr, 0) || !wire::recvFrame(fd, reply)) return kIOReturnNoDevice;
  if (list && !wire::decodeDevices(reply.payload.data(), reply.payload.size(), *list)) return kIOReturnError;
  return reply.h.status;
}

TEST_F(UsbBus, TheDriversInterfacesAreHeldTheDeviceStaysSeizable) {
  ASSERT_NE(nullptr, publish());
  // Connects to the bus socket as a separate user-side program would.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, wire::kSocketPath, sizeof a.sun_path - 1);
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
  std::vector<wire::DeviceRecord> list;
  ASSERT_EQ(kIOReturnSuccess, userRequest(fd, wire::Op::Enumerate, 0, 0, &list));
  ASSERT_EQ(1u, list.size());
  // The interface is held by the driver, so opening it is refused as exclusive; opening the device
  // succeeds.
  EXPECT_EQ(kIOReturnExclusiveAccess, userRequest(fd, wire::Op::OpenInterface, list[0].id, 0));
  EXPECT_EQ(kIOReturnSuccess, userRequest(fd, wire::Op::OpenDevice, list[0].id, 0));
  close(fd);
}

TEST_F(UsbBus, AnUnplugOnTheBusEndsTheTransferAndTheNubAReplugComesBack) {
  addInf();
  // Starting the watcher runs matching on its thread; the clear of 0x04 (bmRequestType 2, bRequest
  // 1) is taken as the sign that start finished.
  watcher.start();
  // Matching runs on the watcher's thread: the driver's start ends with the
  // halt of the control endpoint 0x04 cleared.
  ASSERT_TRUE(kernelhost::waitUntil([&] {
    for (auto &s : raw->controlLog())
      if (s.bmRequestType == 2 && s.bRequest == 1 && s.wIndex == 0x04) return true;
    return false;
  }));
  PalUsbDriver *driver = driverAt(kLocation);
  uint8_t in[64];
  Completions c;
  int32_t st = 0;
  sUsbTransferDescriptor *r = driver->createTransferDescriptor(0x81, in, 64, Completions::callback, &c, &st);
  driver->transfer(r, 64, 0, &st);
  ASSERT_EQ(0, st);
  ASSERT_TRUE(kernelhost::waitUntil([&] { return raw->pendingTransfers(0x81) == 1; }));
  driver->retain();  // its objects are given back after the device left
  bus->unplug(kLocation);
  // The unplug on the bus ends the pending read with -50401, and the nub goes away.
  EXPECT_EQ(-50401, c.next(1).second);
  EXPECT_TRUE(kernelhost::waitUntil([] { return kpi::hostUsbDevice(kLocation) == nullptr; }));
  driver->destroyTransferDescriptor(r, &st);
  driver->release();

  bus->replug(kLocation);  // a new instance: a new nub and driver
  EXPECT_TRUE(kernelhost::waitUntil([] { return driverAt(kLocation) != nullptr; }));
}

TEST_F(UsbBus, ABusThatGoesAwayMidTransferUnplugsItsDevices) {
  PalUsbDriver *driver = publish();
  ASSERT_NE(nullptr, driver);
  watcher.start();
  uint8_t in[64];
  Completions c;
  int32_t st = 0;
  sUsbTransferDescriptor *r = driver->createTransferDescriptor(0x81, in, 64, Completions::callback, &c, &st);
  driver->transfer(r, 64, 0, &st);
  ASSERT_TRUE(kernelhost::waitUntil([&] { return raw->pendingTransfers(0x81) == 1; }));
  driver->retain();
  // Destroying the bus mid-transfer ends the read with -50401 and unplugs the device. With no bus
  // left, scan returns -1.
  bus.reset();
  EXPECT_EQ(-50401, c.next(1).second);
  EXPECT_TRUE(kernelhost::waitUntil([] { return kpi::hostUsbDevice(kLocation) == nullptr; }));
  driver->destroyTransferDescriptor(r, &st);
  driver->release();
  EXPECT_EQ(-1, watcher.scan());
}

// A model that answers its vendor requests late.
class LateAnswers : public qv::usbsim::Device {
 public:
  using Device::Device;

 protected:
  // Every control request is answered with 3 bytes after 300 ms.
  qv::usbsim::ControlReply onControl(const qv::usbsim::Setup &, const std::vector<uint8_t> &) override {
    qv::usbsim::ControlReply r = qv::usbsim::ControlReply::ok({1, 2, 3});
    r.delay = std::chrono::milliseconds(300);
    return r;
  }
};

TEST_F(UsbBus, ADeviceRequestWaitsForTheBusNoLongerThanItsNoDataTimeout) {
  // A second device at kLocation + 1; the scan publishes both.
  bus->plug(std::make_shared<LateAnswers>(qv::usbsim::specs::raw(kVendor, kProduct, "")), kLocation + 1);
  ASSERT_EQ(2, watcher.scan());
  IOUSBDevice *nub = kpi::hostUsbDevice(kLocation + 1);
  ASSERT_NE(nullptr, nub);
  uint8_t data[8] = {};
  IOUSBDevRequest r{0xC0, 1, 0, 0, sizeof data, data, 0};
  // A 50 ms timeout is shorter than the 300 ms delay and gives kIOUSBTransactionTimeout; 5000 ms
  // lets the 3 bytes arrive.
  EXPECT_EQ(kIOUSBTransactionTimeout, nub->DeviceRequest(&r, 50));
  EXPECT_EQ(kIOReturnSuccess, nub->DeviceRequest(&r, 5000));
  EXPECT_EQ(3u, r.wLenDone);
  EXPECT_EQ(3, data[2]);
}

// A bus of its own making at the bus's socket: each connection gets the
// frames `reply` makes for every request (or is closed when it answers
// false).
class FakeBus {
 public:
  using Reply = std::function<bool(int fd, const wire::Frame &request)>;
  explicit FakeBus(Reply reply) : reply_(std::move(reply)) {
    // Creates the socket's directory and removes any stale socket file, so bind succeeds.
    mkdir("/var/run/qvusbsim", 0755);
    unlink(wire::kSocketPath);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, wire::kSocketPath, sizeof a.sun_path - 1);
    EXPECT_EQ(0, bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a));
    EXPECT_EQ(0, listen(listener_, 4));
    // Serves one connection at a time. The loop ends when accept fails after the destructor's
    // shutdown.
    thread_ = std::thread([this] {
      for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        wire::Frame f;
        // Each received request gets reply_; a false return closes the connection.
        while (wire::recvFrame(fd, f) && reply_(fd, f)) {
        }
        close(fd);
      }
    });
  }
  ~FakeBus() {
    // shutdown comes before join so the blocked accept returns and the thread can end.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    unlink(wire::kSocketPath);
  }
  // A reply to the request with this payload.
  static bool answer(int fd, const wire::Frame &request, IOReturn status, const std::vector<uint8_t> &payload) {
    // Echoes the request header, so the sequence matches, with the given status.
    wire::Header h = request.h;
    h.status = status;
    return wire::sendFrame(fd, h, payload.data(), payload.size());
  }

 private:
  Reply reply_;
  int listener_ = -1;
  std::thread thread_;
};

TEST_F(Usb, AHostileBusNeitherCrashesNorHangsTheWatcher) {
  palkernd::UsbBusWatcher watcher;
  qv::usbsim::DeviceSpec spec = qv::usbsim::specs::raw(kVendor, kProduct, "AB1");
  wire::DeviceRecord good;
  good.id = 7;
  good.location = kLocation;
  good.deviceDescriptor = spec.deviceDescriptor();
  good.configurations = {spec.configDescriptor(0)};
  wire::DeviceRecord cut = good;
  cut.id = 8;
  cut.location = kLocation + 1;
  // cut's device descriptor is shortened to 5 bytes.
  cut.deviceDescriptor.resize(5);
  struct Row {
    const char *name;
    FakeBus::Reply reply;
    int published;
  } rows[] = {
      {"cut frame",
       [](int fd, const wire::Frame &) {
         // Announces 200 bytes, sends 3 and closes: the scan fails with -1.
         const uint32_t length = 200;
         send(fd, &length, 4, MSG_NOSIGNAL);
         send(fd, "abc", 3, MSG_NOSIGNAL);
         return false;
       },
       -1},
      {"oversized frame",
       [](int fd, const wire::Frame &) {
         // Announces 0xFFFFFFFF bytes and sends none; the scan still returns -1 instead of
         // hanging.
         const uint32_t length = 0xFFFFFFFF;
         send(fd, &length, 4, MSG_NOSIGNAL);
         return true;
       },
       -1},
      {"malformed device list",
       [](int fd, const wire::Frame &f) {
         // A payload that does not decode as a device list publishes nothing.
         return FakeBus::answer(fd, f, 0, {0xFF, 0xFF, 0xFF, 0x7F, 1, 2});
       },
       0},
      {"a device whose descriptor is cut, another well-formed",
       [&](int fd, const wire::Frame &f) {
         // The cut device is skipped and the well-formed one is published.
         return FakeBus::answer(fd, f, 0, wire::encodeDevices({cut, good}));
       },
       1},
      {"replies to requests never made",
       [&](int fd, const wire::Frame &f) {
         // A reply with a sequence never sent and an unsolicited Complete frame come before the
         // real empty list; the scan publishes 0.
         wire::Header stray = f.h;
         stray.seq += 1000;
         wire::Header done{};
         done.op = uint32_t(wire::Op::Complete);
         done.d = 12345;
         return wire::sendFrame(fd, stray, "x", 1) && wire::sendFrame(fd, done, "yyyy", 4) &&
                FakeBus::answer(fd, f, 0, wire::encodeDevices({}));
       },
       0},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.name);
    FakeBus fake(row.reply);
    EXPECT_EQ(row.published, watcher.scan());
    watcher.stop();  // unplugs what it published, drops the connection
    // After each row, no device remains at kLocation.
    EXPECT_EQ(nullptr, kpi::hostUsbDevice(kLocation));
  }
}

}  // namespace
