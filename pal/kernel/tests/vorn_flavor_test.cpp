// The PCI flavor's VORN start-up on a simulated board with the DMA
// controller chip: the firmware capability list (tags, links, records, the
// locator, and the mends: exponents 7-31, sizes within window 3, a looping
// list), firmware data reads and writes with their range errors, the
// channel and request-line inventory with DAR records and ELC tables, the
// chip kinds, activation's steps, the PCI Express board whose firmware
// cannot be found; the configuration reader over a registry entry in memory
// and over a board's registry properties.
#include <qv/platform/kernel/kpi/IOPCIDevice.h>
#include <qv/platform/kernel/kpi/pcisim.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "palkern_fixture.h"
#include "qv/pal/kernel/busFlavorK.h"
#include "qv/pal/palMemBlockRef.h"
#include "qv/pal/kernel/busObjectK.h"
#include "deviceConfigReaderK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/pciK.h"
#include "qv/pal/kernel/pimmK.h"
#include "qv/pal/palDMA.h"

namespace kvornflavor {

using Image = std::vector<uint8_t>;
using kernelhost::SimDmaFirmware;

constexpr uint32_t kChip = 0;  // BAR0: the chip's registers; BAR1: the firmware window

// Boards of the maker (and one of another vendor) with the DMA chip in
// BAR0 and an 8 KiB firmware window in BAR1, each at its own slot.
class VornFlavor : public PalKernel {
 protected:
  void SetUp() override {
    PalKernel::SetUp();
    ASSERT_EQ(addInfText("kvboard",
                         "[Manufacturer]\nM\n[M]\nA=I,PCI\\VEN_1093&DEV_7001\nB=I,PCI\\VEN_1234&DEV_7001\n"
                         "C=I,PCI\\VEN_1093&DEV_7002\n[I]\n"),
              0);
    service = startKernelService();
    ASSERT_NE(nullptr, service);
  }
  void TearDown() override {
    flavor.reset();
    for (iBusAccessor *a : accessors) delete a;
    kpi::hostPciReset();
    if (service) service->terminate();
    OSSafeReleaseNULL(service);
    PalKernel::TearDown();
  }

  // Plugs a board and returns its kernel device.
  tDevice *plug(const Image &firmware, uint32_t identification = 0x48320000, uint16_t vendor = 0x1093,
                unsigned busyReads = 0, unsigned maxLinkWidth = 0, uint16_t deviceId = 0x7001,
                std::vector<kpi::PciFunctionSpec::Property> properties = {}) {
    kpi::PciFunctionSpec spec;
    spec.properties = properties;
    spec.device = ++slot;
    spec.vendor = vendor;
    spec.deviceId = deviceId;
    spec.maxLinkWidth = spec.linkWidth = maxLinkWidth;
    spec.bars = {{0, kpi::PciBarSpec::kMem32, 4096, false, maxLinkWidth == 0},
                 {1, kpi::PciBarSpec::kMem32, 8192, false, false}};
    spec.dma.identification = identification;
    spec.dma.firmware = firmware;
    spec.dma.busyReads = busyReads;
    std::string why;
    EXPECT_TRUE(kpi::hostPciPlug(spec, &why)) << why;
    IOService *nub = kpi::hostPciCopyNub(0, slot, 0);
    if (!nub) return nullptr;
    OSIterator *it = nub->getChildIterator(gIOServicePlane);
    PalPciDriver *driver = nullptr;
    while (OSObject *o = it->getNextObject())
      if (!driver) driver = OSDynamicCast(PalPciDriver, o);
    it->release();
    nub->release();
    return driver ? static_cast<tDevice *>(driver->deviceObject()) : nullptr;
  }

  // A fresh platform flavor on the device, activated.
  tBusFlavorPCI *activate(tDevice *d, int32_t expected = 0) {
    flavor.reset();
    flavor = std::make_unique<tBusFlavorPCIPlatform>(nullptr, d);
    config = flavor->createDeviceAccessor(nullptr, kBusWindowConfiguration);
    memory = flavor->createDeviceAccessor(nullptr, kBusWindowMemory);
    accessors.push_back(config);
    accessors.push_back(memory);
    EXPECT_EQ(flavor->activateBusInterface(config, nullptr, memory), expected);
    return flavor.get();
  }

  // A register of the chip, through the kernel's mapping.
  uint32_t chipRegister(uint32_t offset) {
    int32_t s = 0;
    uint64_t base = flavor->get(kBusU64AttrWindowKernel, kBusWindowAbsolute, 2, &s);
    int st = 0;
    return memory->read32(base + offset, kBusTransferRead, st);
  }

  static void setting(tDevice *d, uint32_t number, uint32_t value) { d->settings[number - 1] = {kSettingUser, value}; }

  PalKernelService *service = nullptr;
  std::unique_ptr<tBusFlavorPCI> flavor;
  iBusAccessor *config = nullptr, *memory = nullptr;
  std::vector<iBusAccessor *> accessors;
  unsigned slot = 0;
};

// The capability list: tags in the first 128 bytes, records, links, the
// locator; exponents outside 7-31 and lists that loop or link badly are
// refused; sizes never pass the window. Window 3 shows its own memory again
// afterwards, and the serial number reaches the device.
TEST_F(VornFlavor, FirmwareCapabilitiesAndTheirMends) {
  struct Case {
    const char *name;
    std::function<void(Image &)> edit;
    int32_t status;
    uint32_t size, tail;
    uint64_t serial;
  } cases[] = {
      {"plain", [](Image &) {}, 0, 4096, 4096, 0x1234ABCD},
      {"size tag of 2^32 ignored", [](Image &i) { SimDmaFirmware::putLE32(i, 4, 32); }, 0, 4096, 4096, 0x1234ABCD},
      {"size tag of 2^31 held to the window", [](Image &i) { SimDmaFirmware::putLE32(i, 4, 31); }, 0, 8192, 8192,
       0x1234ABCD},
      {"size record of 2^32",
       [](Image &i) {
         SimDmaFirmware::putLE32(i, 0x40, 3u << 16 | 0x60);
         SimDmaFirmware::putLE32(i, 0x44, 32);
         SimDmaFirmware::putLE32(i, 0x60, 4u << 16);
       },
       -50151, 4096, 4096, 0},
      {"size record of 2^7, relative link, tail record",
       [](Image &i) {
         SimDmaFirmware::putLE32(i, 0x40, 3u << 16 | 0x20 | 2);  // next at 0x60
         SimDmaFirmware::putLE32(i, 0x44, 7);
         SimDmaFirmware::putLE32(i, 0x60, 2u << 16 | 0x80);
         SimDmaFirmware::putLE32(i, 0x80, 4u << 16);
         SimDmaFirmware::putLE32(i, 0x84, 0x55);
         SimDmaFirmware::putLE32(i, 0x88, 0x66);
       },
       0, 128, 0x60 + 52, 0x6600000055},
      {"no tag", [](Image &i) { SimDmaFirmware::putLE32(i, 0, 0xFFFFFFFF); }, -50152, 4096, 4096, 0},
      // The records read before the fault count.
      {"invalid link", [](Image &i) { SimDmaFirmware::putLE32(i, 0x40, 4u << 16 | 0x44 | 3); }, -50152, 4096, 4096,
       0x1234ABCD},
      {"a list that loops", [](Image &i) { SimDmaFirmware::putLE32(i, 0x40, 4u << 16 | 0x40); }, -50152, 4096, 4096,
       0x1234ABCD},
      {"a link out of the window", [](Image &i) { SimDmaFirmware::putLE32(i, 0x40, 1u << 16 | 0xFFF0); }, -50152, 4096,
       4096, 0},
  };
  for (const Case &c : cases) {
    SimDmaFirmware fw;
    fw.exponent = 13;
    Image image = fw.image();
    SimDmaFirmware::putLE32(image, 4, 12);
    c.edit(image);
    tDevice *d = plug(image);
    ASSERT_NE(d, nullptr) << c.name;
    tBusFlavorPCI *f = activate(d);
    ASSERT_TRUE(kpi::hostPciDeviceWrite(0, slot, 0, 1, 0x10, 4, 0xCAFEF00D));
    int32_t s = 0;
    f->getFirmwareCapabilities(s);
    EXPECT_EQ(s, c.status) << c.name;
    EXPECT_EQ(f->firmware.loaded, 1u) << c.name;
    EXPECT_EQ(f->getRomSize(&(s = 0)), c.size) << c.name;
    EXPECT_EQ(f->getVORNConfigurationTail(&s), c.tail) << c.name;
    EXPECT_EQ(s, 0) << c.name;  // read once: later calls return at once
    uint64_t serial = d->get(kDevU32AttrSerialLow, &s) | uint64_t(d->get(kDevU32AttrSerialHigh, &s)) << 32;
    EXPECT_EQ(serial, c.serial) << c.name;
    uint64_t window = f->get(kBusU64AttrWindowKernel, kBusWindowAbsolute, 3, &s);
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(uintptr_t(window + 0x10)), 0xCAFEF00Du) << c.name;
  }
}

// The geographic address from a locator in the board's own window memory
// (kind 2) becomes the slot; a bad width is refused.
TEST_F(VornFlavor, GeographicLocatorGivesTheSlot) {
  for (uint32_t width : {4u, 3u}) {
    Image image = SimDmaFirmware().image();
    SimDmaFirmware::putLE32(image, 0x40, 0x4741u << 16 | 0x60);
    SimDmaFirmware::putLE32(image, 0x44, 0x100);
    SimDmaFirmware::putLE32(image, 0x48, 4u << 16 | width << 8 | 2);  // shift 4, kind 2
    SimDmaFirmware::putLE32(image, 0x60, 4u << 16);
    tDevice *d = plug(image);
    ASSERT_NE(d, nullptr);
    int32_t s = 0;
    d->setWithoutNotification(kDevU32AttrSlot, 0xFFFFFFFF, &s);
    tBusFlavorPCI *f = activate(d);
    ASSERT_TRUE(kpi::hostPciDeviceWrite(0, slot, 0, 1, 0x100, 4, 0x170));
    f->getFirmwareCapabilities(s);
    EXPECT_EQ(s, width == 4 ? 0 : -50150);
    EXPECT_EQ(d->get(kDevU32AttrSlot, &(s = 0)), width == 4 ? 0x17u : 0xFFFFFFFFu);
  }
}

// Firmware data: bytes of the image; bit 31 of the length writes (the
// image keeps it); the range errors of reads and writes; a null buffer;
// another vendor's board.
TEST_F(VornFlavor, FirmwareDataReadsWritesAndRanges) {
  Image image = SimDmaFirmware().image();
  for (unsigned i = 0; i < 16; ++i) image[0x200 + i] = uint8_t(0xA0 + i);
  tDevice *d = plug(image);
  ASSERT_NE(d, nullptr);
  tBusFlavorPCI *f = activate(d);
  uint8_t buffer[16] = {};
  unsigned int length = 16;
  ASSERT_EQ(f->getFirmwareData(0x200, buffer, length), 0);
  EXPECT_EQ(buffer[0], 0xA0);
  EXPECT_EQ(buffer[15], 0xAF);
  uint8_t written[3] = {1, 2, 3};
  length = 3 | 0x80000000u;
  ASSERT_EQ(f->getFirmwareData(0x201, written, length), 0);
  length = 16;
  ASSERT_EQ(f->getFirmwareData(0x200, buffer, length), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{0xA0, 1, 2, 3, 0xA4}));

  struct Case {
    unsigned offset, length;
    bool write;
    int32_t status;
  } cases[] = {{4096, 1, false, -50010},         {4096, 1, true, -50013}, {4090, 7, false, -50011},
               {4090, 7, true, -50014},          {4090, 6, false, 0},     {100, 0, false, 0},
               {0xFFFFFFF0, 0x20, false, -50010}};
  for (const Case &c : cases) {
    uint8_t big[64] = {};
    unsigned int n = c.length | (c.write ? 0x80000000u : 0);
    EXPECT_EQ(f->getFirmwareData(c.offset, big, n), c.status) << c.offset << "+" << c.length;
  }
  length = 4;
  EXPECT_EQ(f->getFirmwareData(0, nullptr, length), -50004);

  tDevice *other = plug(image, 0x48320000, 0x1234);
  ASSERT_NE(other, nullptr);
  tBusFlavorPCI *g = activate(other);
  length = 4;
  EXPECT_EQ(g->getFirmwareData(0, buffer, length), -50101);
}

// Channel and request-line inventory by chip kind: channels from the
// identification (at most eight), request lines by kind; with DAR and ELC
// on, the DAR record per channel, the request-line records and their ELC
// tables in host order; the channel configuration register.
TEST_F(VornFlavor, DiscoveryCountsChannelsAndRequestLines) {
  struct Case {
    uint32_t identification, kind, channels, lines;
  } cases[] = {
      {0x48320000, 1, 2, 2}, {0x40143111, 2, 4, 4}, {0x40183143, 3, 8, 8},
      {0x401F3120, 4, 8, 4}, {0x40133135, 5, 3, 4}, {0x12340000, 0, 4, 0},
  };
  SimDmaFirmware fw;
  fw.dar = {0x01, 0x20, 0x01, 0x24, 0, 0, 0x02, 0x03, 0x05, 0x10, 0, 0};  // status 0x120, clear 0x124 ...
  fw.lines = {0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x40, 0x03, 0x44, 0x02, 0x01, 0x04, 0x02};
  fw.lines[0] = 0x08;  // line 0's ELC table at 0x800
  fw.lines[1] = 0x00;
  fw.lines[2] = 0xFF;  // line 1: none
  fw.lines[3] = 0xFF;
  fw.elc[0x800] = {0x11223344, 0x556677FF};
  Image image = fw.image();
  for (const Case &c : cases) {
    tDevice *d = plug(image, c.identification);
    ASSERT_NE(d, nullptr);
    int32_t s = 0;
    d->set(kDevU32AttrConfigurationWord, 0xE0000000, &s);
    tBusFlavorPCI *f = activate(d);
    EXPECT_EQ(f->getVORNChipKind(&s), c.kind) << std::hex << c.identification;
    ASSERT_EQ(f->_discoverDMAChannels(), 0) << std::hex << c.identification;
    EXPECT_EQ(f->get(kBusU32AttrDMAChannelCount, 0, &s), c.channels) << std::hex << c.identification;
    EXPECT_EQ(f->get(kBusU32AttrDMARequestCount, 0, &s), c.lines) << std::hex << c.identification;
    EXPECT_EQ(chipRegister(0x4F0), 0x80u);
    EXPECT_EQ(f->elcFlags, 0x40000000u);
    EXPECT_EQ(f->darFlag, 1u);
    if (c.kind != 1) continue;
    std::vector<uint32_t> dar;
    for (uint32_t w = 0; w < 6; ++w) dar.push_back(f->getChannelTableWord(1, w));
    EXPECT_EQ(dar, (std::vector<uint32_t>{0x120, 0x203, 0x124, 0x510, 1u << 3, 1u << 6}));
    std::vector<uint32_t> line0;
    for (uint32_t w = 0; w < 10; ++w) line0.push_back(f->getRequestLineWord(0, w));
    EXPECT_EQ(line0,
              (std::vector<uint32_t>{1u << 30, 0x340, 0x201, 0x344, 0x402, 1u << 2, 1u << 6, 1u << 4, 1u << 8, 0x800}));
    EXPECT_EQ(f->getRequestLineWord(1, 0), 0u);
    EXPECT_EQ(f->getRequestLineWord(1, 9), 0xFFFFu);
    uint32_t words = 0;
    const uint32_t *table = f->getELCTable(0, &words);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(table, table + words), (std::vector<uint32_t>{0x11223344, 0x556677FF}));
    EXPECT_EQ(f->getELCTable(1), nullptr);
    EXPECT_EQ(f->getChannelTableWord(8, 0), 0u);
  }
  // An ELC table without its end word.
  SimDmaFirmware open;
  open.lines.assign(16, 0);
  open.lines[0] = 0x08;
  open.elc[0x800] = {0x11223344};
  tDevice *d = plug(open.image());
  ASSERT_NE(d, nullptr);
  int32_t s = 0;
  d->set(kDevU32AttrConfigurationWord, 0xC0000000, &s);
  EXPECT_EQ(activate(d)->_discoverDMAChannels(), -50152);
  // Without a VORN chip in the configuration word: no channel is made.
  d->set(kDevU32AttrConfigurationWord, 0, &s);
  EXPECT_EQ(activate(d)->createDMAChannel(0u, 0u), nullptr);
}

// Activation of a conventional board with the VORN settings: the chip is
// waited for, the device windows are re-pointed from the firmware's
// values, the serial number is read, the retry is written and the channels
// are counted.
TEST_F(VornFlavor, ActivationRunsTheStartUpSteps) {
  tDevice *d = plug(SimDmaFirmware().image(), 0x48320000, 0x1093, 3);
  ASSERT_NE(d, nullptr);
  int32_t s = 0;
  d->set(kDevEnumAttrClass, k(" daq"), &s);
  setting(d, 1, 1);  // geographic address in hardware
  setting(d, 2, 1);  // class flag A
  setting(d, 3, 7);  // retry
  setting(d, 5, 1);  // class flag B
  tBusFlavorPCI *f = activate(d);
  uint64_t physical = f->get(kBusU64AttrWindowPhysical, kBusWindowAbsolute, 3, &s);
  EXPECT_EQ(chipRegister(0xC0), uint32_t((physical & 0xFFFFFF00) | 0x80));
  EXPECT_EQ(chipRegister(0xC4), 0u);
  EXPECT_EQ(chipRegister(0x30), 7u);
  EXPECT_EQ(d->get(kDevU32AttrSerialLow, &s), 0x0C000000u);  // big-endian word at firmware offset 4
  EXPECT_EQ(f->get(kBusU32AttrDMAChannelCount, 0, &s), 2u);
  EXPECT_EQ(f->firmware.loaded, 1u);
  EXPECT_EQ(host->countLog("Problem initializing"), 0);
}

// A PCI Express board of product 0xC4C4 whose BAR0 shows no firmware
// signature activates with a warning and logs nothing.
TEST_F(VornFlavor, ExpressBoardWithoutFirmwareStillActivates) {
  tDevice *d = plug(SimDmaFirmware().image(), 0x48320000, 0x1093, 0, 4, 0x7002);
  ASSERT_NE(d, nullptr);
  int32_t s = 0;
  d->set(kDevU32AttrProduct, 0xC4C4, &s);
  activate(d, 50152);
  EXPECT_EQ(host->countLog("Problem initializing"), 0);
}

// A registry entry in memory: numbers, and the two names ("" fails).
struct MemoryEntry : iOSRegistryEntry, iOSPropertyTable {
  std::map<std::string, uint32_t> numbers;
  std::string product, manufacturer;
  int opened = 0;
  uint32_t readU32(const char *key, int32_t *status) override {
    auto it = numbers.find(key);
    if (it == numbers.end()) {
      *status = -50007;
      return 0;
    }
    return it->second;
  }
  iOSPropertyTable *openPropertyTable(int32_t *) override {
    ++opened;
    return this;
  }
  void closePropertyTable(iOSPropertyTable *) override { --opened; }
  void name(const std::string &from, tSSBasicString<char> &to, int32_t *status) {
    if (from.empty())
      *status = -50007;
    else
      to.assign(from.c_str());
  }
  void productName(tSSBasicString<char> &n, int32_t *status) override { name(product, n, status); }
  void manufacturerName(tSSBasicString<char> &n, int32_t *status) override { name(manufacturer, n, status); }
};

// The VORN settings and configuration word of a PCI device from the
// registry: present properties only, 'user' origin, "VORNRetrySMP" 0
// still 1, caching only with ELC, the word's low bits kept; nothing of it
// for another bus type. Names fill only unknown strings.
TEST_F(VornFlavor, ConfigurationReaderTakesTheRegistrysSettings) {
  tDevice *d = plug(SimDmaFirmware().image());
  ASSERT_NE(d, nullptr);
  struct Case {
    const char *name;
    std::map<std::string, uint32_t> numbers;
    uint32_t busType;
    std::vector<uint32_t> settings;  // values of settings 1, 3, 4, 7, 8, 9 (all 'user' when given)
    uint32_t word;
  } cases[] = {
      {"none", {}, k(" pci"), {}, 0x80000123},
      {"all",
       {{"GeographicAddressInHardware", 5},
        {"VORNRetry", 3},
        {"VORNRetrySMP", 0},
        {"VORNStopAbortTimer", 0},
        {"VORNFIFONotFullTripPointBugfix", 2},
        {"VORNDMASnapshotForceDAR", 9},
        {"ELC", 1},
        {"ELCCaching", 1},
        {"DAR", 1}},
       k(" pci"),
       {1, 3, 1, 0, 1, 9},
       0xF0000123},
      {"caching without ELC", {{"ELCCaching", 1}, {"DAR", 0}}, k(" pci"), {}, 0x80000123},
      {"another bus", {{"VORNRetry", 3}, {"ELC", 1}}, k(" usb"), {}, 0x00000123},
  };
  const uint32_t numbers[] = {1, 3, 4, 7, 8, 9};
  for (const Case &c : cases) {
    int32_t s = 0;
    for (tDeviceSetting &setting : d->settings) setting.origin = kSettingDefault;
    d->set(kDevEnumAttrBusType, c.busType, &s);
    d->set(kDevU32AttrConfigurationWord, 0x00000123, &s);
    MemoryEntry entry;
    entry.numbers = c.numbers;
    tDeviceConfigurationReader reader(d);
    reader.visit(entry, &s);
    EXPECT_EQ(s, 0) << c.name;
    EXPECT_EQ(entry.opened, 0) << c.name;
    EXPECT_EQ(d->get(kDevU32AttrConfigurationWord, &s), c.word) << c.name;
    for (size_t i = 0; i < 6; ++i) {
      const tDeviceSetting &setting = d->settings[numbers[i] - 1];
      EXPECT_EQ(setting.origin, c.settings.empty() ? kSettingDefault : kSettingUser) << c.name << " " << numbers[i];
      if (!c.settings.empty()) {
        EXPECT_EQ(setting.value, c.settings[i]) << c.name << " " << numbers[i];
      }
    }
  }
  // Names: an unknown one is taken from the entry, a known one stays.
  int32_t s = 0;
  d->set(kDevEnumAttrBusType, k(" pci"), &s);
  tSSBasicString<char> text;
  text.assign("????");
  d->setString(kDevStringAttrProductName, text, &s);
  text.assign("Maker");
  d->setString(kDevStringAttrManufacturerName, text, &s);
  MemoryEntry entry;
  entry.numbers = {{"ProductNumber", 0x7A7A}, {"DeviceClass", k(" daq")}};
  entry.product = "Board-9";
  entry.manufacturer = "Other";
  tDeviceConfigurationReader(d).visit(entry, &s);
  d->getString(kDevStringAttrProductName, text, &s);
  EXPECT_STREQ(text.c_str(), "Board-9");
  d->getString(kDevStringAttrManufacturerName, text, &s);
  EXPECT_STREQ(text.c_str(), "Maker");
  EXPECT_EQ(d->get(kDevU32AttrProduct, &s), 0x7A7Au);
  EXPECT_EQ(d->get(kDevEnumAttrClass, &s), k(" daq"));
  EXPECT_EQ(s, 0);
}

// A board's registry properties reach its device when its driver inserts
// it: the retry setting, the configuration word, the product name.
TEST_F(VornFlavor, BoardPropertiesReachTheDevice) {
  kpi::PciFunctionSpec::Property retry, dar, name;
  retry.name = "VORNRetry";
  retry.number = 5;
  dar.name = "DAR";
  dar.number = 1;
  name.name = "ProductName";
  name.isNumber = false;
  name.text = "Board-9";
  tDevice *d = plug(SimDmaFirmware().image(), 0x48320000, 0x1093, 0, 0, 0x7001, {retry, dar, name});
  ASSERT_NE(d, nullptr);
  int32_t s = 0;
  EXPECT_EQ(d->settings[2].origin, kSettingUser);
  EXPECT_EQ(d->settings[2].value, 5u);
  EXPECT_EQ(d->get(kDevU32AttrConfigurationWord, &s) & 0xF0000000, 0xA0000000u);
  tSSBasicString<char> text;
  d->getString(kDevStringAttrProductName, text, &s);
  EXPECT_STREQ(text.c_str(), "Board-9");
}

// A ' daq' board (its class from the registry) starts its VORN chip when
// its bus object is made: the channels and request lines are counted, and
// the flavor makes a full chip's channels 0 and 1, inactive; channel 2 fails
// its construction and is dropped.
TEST_F(VornFlavor, BoardStartedOnItsBusMakesChannels) {
  kpi::PciFunctionSpec::Property daq, dar;
  daq.name = "DeviceClass";
  daq.number = k(" daq");
  dar.name = "DAR";
  dar.number = 1;
  SimDmaFirmware fw;
  fw.dar = {0, 0x40, 0, 3, 0, 0, 0, 2, 0, 0x44, 0, 0};
  tDevice *d = plug(fw.image(), 0x48320000, 0x1093, 0, 0, 0x7001, {daq, dar});
  ASSERT_NE(d, nullptr);
  int32_t s = 0;
  iBus *bus = d->newBusObject(&s);
  ASSERT_NE(bus, nullptr) << s;
  tBusFlavor *f = static_cast<tBus *>(bus)->_getBusFlavor();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->get(kBusU32AttrDMAChannelCount, 0, &s), 2u);
  EXPECT_EQ(f->get(kBusU32AttrDMARequestCount, 0, &s), 2u);
  EXPECT_EQ(f->getChannelTableWord(1, 4), 1u << 1);  // status mask of channel 1
  for (unsigned channel : {0u, 1u}) {
    iDMAChannel *c = f->createDMAChannel(channel, channel);
    ASSERT_NE(c, nullptr) << channel;
    EXPECT_EQ(c->get(kDMAAttrState, &s), tDMAAttrVal(2)) << channel;
    f->destroyDMAChannel(c);
  }
  EXPECT_EQ(f->createDMAChannel(0u, 2u), nullptr);
  EXPECT_EQ(s, 0);
  d->deleteBusObject(bus, &s);
}

// Inserting a board starts its bus before its signature is made: a ' daq'
// board with the geographic setting has the firmware's serial number, its
// channel and request-line lists; a PCI Express board its link attributes.
// The bus object made for it is gone again. A board inserted again has its
// saved window numbering made afresh.
TEST_F(VornFlavor, InsertionStartsTheBoardsBus) {
  kpi::PciFunctionSpec::Property daq, dar, geographic;
  daq.name = "DeviceClass";
  daq.number = k(" daq");
  dar.name = "DAR";
  dar.number = 1;
  geographic.name = "GeographicAddressInHardware";
  geographic.number = 1;
  tDevice *d = plug(SimDmaFirmware().image(), 0x48320000, 0x1093, 0, 0, 0x7001, {daq, dar, geographic});
  ASSERT_NE(d, nullptr);
  int32_t s = 0;
  EXPECT_EQ(d->get(kDevU32AttrSerialLow, &s), 0x0C000000u);  // big-endian word at firmware offset 4
  EXPECT_EQ(d->get(kDevSignalAttrDMAChannels, &s).size(), 2u);
  EXPECT_EQ(d->get(kDevSignalAttrDMARequests, &s).size(), 2u);
  tSSBasicString<char> signature;
  d->getString(kDevStringAttrSignature, signature, &s);
  EXPECT_EQ(std::string(signature.c_str()).rfind("PCI:7001:", 0), 0u) << signature.c_str();
  auto *manager = static_cast<tBusManager *>(iBusManager::getBusManager());
  EXPECT_EQ(manager->retrieveBusObject(d->getMasterObject()), nullptr);
  EXPECT_EQ(s, 0);

  tBusWindowDescriptor *saved = d->_getWindowDescriptor();
  ASSERT_NE(saved, nullptr);
  uint32_t fresh = saved->rangeIndex()[1];
  saved->rangeIndex()[1] = fresh + 5;  // numbering the board no longer has
  auto *tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
  tree->removeDeviceObject(d, &s);
  tree->insertDeviceObject(d, nullptr, &s);
  ASSERT_EQ(s, 0);
  ASSERT_NE(d->_getWindowDescriptor(), nullptr);
  EXPECT_EQ(d->_getWindowDescriptor()->rangeIndex()[1], fresh);

  tDevice *express = plug(SimDmaFirmware().image(), 0x48320000, 0x1093, 0, 4);
  ASSERT_NE(express, nullptr);
  EXPECT_EQ(express->get(kDevEnumAttrLinkWidth, &s), 4u);
  EXPECT_EQ(express->get(kDevEnumAttrMaxLinkWidth, &s), 4u);
  EXPECT_EQ(express->get(kDevEnumAttrTransferSpeed, &s), 2500u);
  EXPECT_EQ(s, 0);
}

// A full chip's channel moves a device-to-memory transfer into a locked
// kernel block through the chip model: the block holds the device's bytes,
// and the done interrupt stops the channel.
TEST_F(VornFlavor, ChannelTransfersThroughTheChip) {
  kpi::PciFunctionSpec::Property daq;
  daq.name = "DeviceClass";
  daq.number = k(" daq");
  tDevice *d = plug(SimDmaFirmware().image(), 0x48320000, 0x1093, 0, 0, 0x7001, {daq});
  ASSERT_NE(d, nullptr);
  int32_t s = 0;
  iBus *bus = d->newBusObject(&s);
  ASSERT_NE(bus, nullptr) << s;
  tBusFlavor *f = static_cast<tBus *>(bus)->_getBusFlavor();
  iDMAChannel *c = f->createDMAChannel(0u, 0u);
  ASSERT_NE(c, nullptr);
  tMemBlockReferenceBase ref;
  ref.allocate(12288, &s, kPimmPageLocked | kPimmZeroFill, 4096);
  ASSERT_EQ(s, 0);
  tPIMMtemplateBlockReference<char> block;
  block.handle = ref.handle;
  c->set(kDMABlockRefAttrBufferDestination, block, &s);
  c->control(kDMAControlStart, &s);
  ASSERT_EQ(s, 0);
  EXPECT_TRUE(kernelhost::waitUntil([&] {
    int32_t st = 0;
    return c->get(kDMAAttrState, &st) == kDMAStateInactive;
  }));
  const auto *bytes = static_cast<const uint8_t *>(ref.getPageLockedPointer(&s));
  ASSERT_NE(bytes, nullptr);
  unsigned wrong = 0;
  for (uint32_t i = 0; i < 12288; ++i) wrong += bytes[i] != kpi::hostPciDmaPattern(i);
  EXPECT_EQ(wrong, 0u);
  f->destroyDMAChannel(c);
  ref.free(&s);
  d->deleteBusObject(bus, &s);
}

}  // namespace kvornflavor
