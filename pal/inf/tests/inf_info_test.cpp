// Devices, registry values and hardware IDs of INF files.
#include <gtest/gtest.h>
#include <qv/pal/inf/devInfInfo.h>
#include <qv/pal/inf/devInfUtility.h>

#include <string>
#include <vector>

#include "inf_fixture.h"

namespace {

// Holds the parsed file beside the info built over it; the info gets only the file's raw pointer,
// and members are destroyed in reverse order, so `info` goes before the `parsed` file it points
// into. `status` is the info's own status, apart from the parse status.
struct Info {
  Parsed parsed;
  std::unique_ptr<tDevInfInfo> info;
  int32_t status = 0;
};

// Parses with substitution, requires a clean parse, then builds the info named "test" over the
// file. `kernel` selects the reader that warns on other registry roots (see
// IgnoredAndRefusedParts). Moving the result keeps the file's address, because it lives behind a
// unique_ptr.
Info infoOf(const std::string &text, bool kernel = false) {
  Info r;
  r.parsed = parseInf(text);
  EXPECT_EQ(r.parsed.status, 0);
  r.info = std::make_unique<tDevInfInfo>("test", r.parsed.file.get(), &r.status, kernel);
  return r;
}

// The device IDs in the info's device order, joined by single spaces, to check the sort in one
// string.
std::string ids(const tDevInfInfo &info) {
  std::string out;
  for (uint32_t i = 0; i < info.deviceCount(); ++i)
    out += std::string(i ? " " : "") + info.device(i)->getDeviceID(nullptr);
  return out;
}

// One manufacturer, one model, and an install section whose AddReg names [Values]. Callers append
// that section; used alone, it is the missing-AddReg-section case.
const char *kOneDevice =
    "[Manufacturer]\nMaker=Models\n[Models]\nDev=Install,PCI\\VEN_1234&DEV_5678\n[Install]\nAddReg=Values\n";

// The rows show how the type field picks the decoding. 0x00010001 and 10001 give 32-bit values:
// one item is read as a hex number (1234 gives 0x1234). Several items are hex bytes, lowest first,
// with only four used (01..05 gives 0x04030201). FF,1 gives 0x01FF.
TEST(InfInfo, AddRegValues) {
  struct Row {
    const char *line;
    uint32_t expected;  // as a 32-bit value
  };
  const std::vector<Row> rows = {
      {"HKR,,V,0x00010001,5", 5},
      {"HKR,,V,0x00010001,\"1\",\"2\",\"3\",\"4\"", 0x04030201},
      {"hkr,,V,10001,FF,1", 0x000001FF},
      {"HKR,,V,0x00010001,1234", 0x1234},
      {"HKR,,V,0x00010001,01,02,03,04,05", 0x04030201},
      {"HKR,,V,1,A,1FF", 0xFF0A},  // two bytes, read as the low half
  };
  // Each row gets its own file. Reading "v" for a value written as "V" shows that lookups ignore
  // case.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line);
    Info i = infoOf(std::string(kOneDevice) + "[Values]\n" + r.line + "\n");
    ASSERT_EQ(i.status, 0);
    ASSERT_EQ(i.info->deviceCount(), 1u);
    int32_t st = 0;
    iRegistryKey *key = i.info->device(0)->openRegistryKey(&st);
    EXPECT_EQ(key->getValueAsU32("v", &st), r.expected);
    EXPECT_EQ(st, 0);
  }

  // Type 0 keeps only the first value item ("ignored" is dropped). Type 1 stores each item as one
  // byte, so 1FF is stored as FF.
  Info i = infoOf(std::string(kOneDevice) + "[Values]\nHKR,,Text,0,hello,ignored\nHKR,,Bin,1,A,1FF\n");
  ASSERT_EQ(i.status, 0);
  int32_t st = 0;
  iRegistryKey *key = i.info->device(0)->openRegistryKey(&st);
  tSSBasicString<char> text;
  key->getValueAsString("TEXT", &text, &st);
  EXPECT_STREQ(text.c_str(), "hello");
  // 6 is "hello" plus its terminator.
  EXPECT_EQ(key->getValueSize("Text", &st), 6u);
  uint8_t bytes[2] = {};
  uint32_t size = 0;
  key->getValueAsBinary("Bin", bytes, 2, &size, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(bytes[0], 0x0A);
  EXPECT_EQ(bytes[1], 0xFF);
  // A 1-byte buffer is too small for 2 bytes: the status is kPalErrValueRange, and size still
  // reports 2.
  key->getValueAsBinary("Bin", bytes, 1, &size, &st);
  EXPECT_EQ(st, kPalErrValueRange);
  EXPECT_EQ(size, 2u);  // the needed size
  st = 0;
  // A string read as a u32 is refused. A missing name reads as kPalErrNullOrUnregistered through
  // getValueSize.
  key->getValueAsU32("Text", &st);
  EXPECT_EQ(st, kPalErrOutOfRange);
  st = 0;
  key->getValueSize("Missing", &st);
  EXPECT_EQ(st, kPalErrNullOrUnregistered);
}

TEST(InfInfo, IgnoredAndRefusedParts) {
  // Another root: no value, the device stays; the kernel's reader warns,
  // the tools' does not.
  const std::string hklmText = std::string(kOneDevice) + "[Values]\nHKLM,,V,0x00010001,5\nHKR,,W,0x00010001,6\n";
  // The same text gives 0 from the tools' reader and kPalWarnInfIgnored from the kernel's.
  EXPECT_EQ(infoOf(hklmText).status, 0);
  Info hklm = infoOf(hklmText, true);
  EXPECT_EQ(hklm.status, kPalWarnInfIgnored);
  ASSERT_EQ(hklm.info->deviceCount(), 1u);
  int32_t st = 0;
  iRegistryKey *key = hklm.info->device(0)->openRegistryKey(&st);
  // V under HKLM was never stored, and reading it as a u32 reports kPalErrOutOfRange. W, from the
  // same section, still answers.
  key->getValueAsU32("V", &st);
  EXPECT_EQ(st, kPalErrOutOfRange);
  st = 0;
  EXPECT_EQ(key->getValueAsU32("W", &st), 6u);

  struct Row {
    const char *name;
    std::string text;
    int32_t status;
    uint32_t devices;
  };
  // Subkeys and unknown types are dropped silently. A short line, an empty name or a missing
  // AddReg section warn but keep the device. A missing install section warns and drops the device.
  // A missing models section or an empty Manufacturer yields no devices and no status. With no
  // Manufacturer, building the info fails.
  const std::vector<Row> rows = {
      {"subkey", std::string(kOneDevice) + "[Values]\nHKR,Sub,V,0,x\n", 0, 1},
      {"other type", std::string(kOneDevice) + "[Values]\nHKR,,V,7,x\n", 0, 1},
      {"short AddReg line drops the section", std::string(kOneDevice) + "[Values]\nHKR,,V,0\n", kPalWarnInfIgnored, 1},
      {"empty value name", std::string(kOneDevice) + "[Values]\nHKR,,,0,x\n", kPalWarnInfIgnored, 1},
      {"missing AddReg section", kOneDevice, kPalWarnInfIgnored, 1},
      {"missing install section", "[Manufacturer]\nMaker=Models\n[Models]\nDev=Nowhere,PCI\\VEN_1\n",
       kPalWarnInfIgnored, 0},
      {"missing models section", "[Manufacturer]\nMaker=Models\n", 0, 0},
      {"empty Manufacturer", "[Manufacturer]\n", 0, 0},
      {"no Manufacturer", "[Models]\nDev=I,PCI\\VEN_1\n", kPalErrTokenUnknown, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Info i = infoOf(r.text);
    EXPECT_EQ(i.status, r.status);
    EXPECT_EQ(i.info->deviceCount(), r.devices);
  }
  int32_t longName = 0;
  Parsed p = parseInf(kOneDevice);
  // A 64-character name is refused with kPalErrNullOrUnregistered, while "test" is accepted.
  tDevInfInfo tooLong(std::string(64, 'n').c_str(), p.file.get(), &longName);
  EXPECT_EQ(longName, kPalErrNullOrUnregistered);
}

TEST(InfInfo, DeviceListOrderAndMatching) {
  // "Maker" has no value, so its models come from a section named [Maker]. Skip (no ID) and NoId
  // (empty ID) add no device, and A's second ID "compat" is no device of its own, which leaves A,
  // B, C and D.
  Info i = infoOf(
      "[Manufacturer]\nMaker\nOther=Models2\n"
      "[Maker]\nA=I,pci\\ven_1234&dev_5678,compat\nSkip=I\nNoId=I,\nB=I,PCI\\VEN_1234&DEV_5678\n"
      "C=I,USB\\VID_0A0B&PID_0001\n"
      "[Models2]\nD=I,PCI\\VEN_1234\n"
      "[I]\nAddReg=First,Second\n[First]\nHKR,,Shared,0,first\n[Second]\nHKR,,Shared,0,second\nHKR,,Own,0,x\n");
  ASSERT_EQ(i.status, 0);
  // Descending, case-insensitive; of two equal IDs the later first.
  EXPECT_EQ(ids(*i.info), "USB\\VID_0A0B&PID_0001 PCI\\VEN_1234&DEV_5678 pci\\ven_1234&dev_5678 PCI\\VEN_1234");
  // Index 1 is B, the later of the two equal IDs. The manufacturer reported is the Manufacturer
  // key, "Maker".
  EXPECT_STREQ(i.info->device(1)->getDeviceName(nullptr), "B");
  EXPECT_STREQ(i.info->device(1)->getManufacturer(nullptr), "Maker");
  // The section named first wins; the later ones still answer.
  int32_t st = 0;
  // Device 0 is C. Shared comes from First, which AddReg names first; Own exists only in Second
  // and is still found.
  iRegistryKey *key = i.info->device(0)->openRegistryKey(&st);
  tSSBasicString<char> text;
  key->getValueAsString("Shared", &text, &st);
  EXPECT_STREQ(text.c_str(), "first");
  key->getValueAsString("Own", &text, &st);
  EXPECT_STREQ(text.c_str(), "x");
  EXPECT_EQ(st, 0);

  struct Match {
    const char *id;
    uint32_t length;
    const char *device;
  };
  // The returned length counts the leading characters matched: 21 is exactly
  // "PCI\VEN_1234&DEV_5678". A's ID matches as far under case-insensitive compare, yet B, listed
  // before A, answers. "PCI" alone still picks B with 3. An empty ID or an unknown bus finds
  // nothing and returns 0.
  const std::vector<Match> matches = {
      {"PCI\\VEN_1234&DEV_5678&SUBSYS_00000000", 21, "B"},
      {"PCI\\VEN_1234&DEV_9999", 12, "D"},
      {"usb\\vid_0a0b&pid_0001&mi_00", 21, "C"},
      {"PCI", 3, "B"},
      {"", 0, nullptr},
      {"1394\\1&1", 0, nullptr},
  };
  for (const Match &m : matches) {
    SCOPED_TRACE(m.id);
    tDevInfDevice *found = nullptr;
    st = 0;
    EXPECT_EQ(i.info->findBestDeviceMatch(m.id, &found, &st), m.length);
    if (m.device) {
      ASSERT_NE(found, nullptr);
      EXPECT_STREQ(found->getDeviceName(nullptr), m.device);
    } else {
      EXPECT_EQ(found, nullptr);
    }
  }
  // A second set replaces the first. Reading with a pointer other than the one used in the set
  // gives 0.
  i.info->setPrivateData(7, &st, &st);
  i.info->setPrivateData(8, &st, &st);
  EXPECT_EQ(i.info->getPrivateData(&st), 8u);
  EXPECT_EQ(i.info->getPrivateData(&text), 0u);
}

TEST(InfInfo, RegistryKeyReplacesByName) {
  tRegistryKey key;
  int32_t st = 0;
  key.setValue("A", 1u, &st);
  key.setValue("B", 2u, &st);
  // 500 writes alternate between "B" (even n) and "a" (odd n), ending with 498 in "B" and 499 in
  // "a". "a" replaces "A" in place of adding a third value, so names compare without case and keep
  // the last spelling.
  for (uint32_t n = 0; n < 500; ++n) key.setValue(n % 2 ? "a" : "B", n, &st);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(key.valueCount(), 2u);
  EXPECT_STREQ(key.value(0)->name, "B");  // set again: moved to the end
  EXPECT_STREQ(key.value(1)->name, "a");
  EXPECT_EQ(key.getValueAsU32("A", &st), 499u);
  EXPECT_EQ(key.getValueAsU32("b", &st), 498u);
}

TEST(InfHardwareId, BuildAndDecode) {
  tSSBasicString<char> id;
  int32_t st = 0;
  // The SUBSYS part puts the subsystem device before the subsystem vendor (0x2222, 0x1111 gives
  // 22221111). A revision of 0xFFFFFFFF leaves out REV, and 1 gives REV_01.
  tDevInfUtility::constructPCIDeviceID(0x1234, 0xABCD, 0x1111, 0x2222, 0xFFFFFFFF, &id, &st);
  EXPECT_STREQ(id.c_str(), "PCI\\VEN_1234&DEV_ABCD&SUBSYS_22221111");
  tDevInfUtility::constructPCIDeviceID(0x1234, 0xABCD, 0x5678, 0x9ABC, 1, &id, &st);
  EXPECT_STREQ(id.c_str(), "PCI\\VEN_1234&DEV_ABCD&SUBSYS_9ABC5678&REV_01");
  // A USB vendor of 0x11234 keeps only its low four hex digits, 1234.
  tDevInfUtility::constructUSBDeviceID(0x11234, 0x5A6B, &id, &st);
  EXPECT_STREQ(id.c_str(), "USB\\VID_1234&PID_5A6B");
  tDevInfUtility::constructTRAYDeviceID(1, 2, &id, &st);
  EXPECT_STREQ(id.c_str(), "{5e9419d9-6dde-45bd-81e3-03eb116c8ad5}\\VID_0001&PID_0002");
  // IDs with the 1394 prefix are not zero-padded: 0x00A02D gives A02D, and 0 gives an empty field.
  tDevInfUtility::constructFWDeviceID(0x00A02D, 0x010001, &id, &st);
  EXPECT_STREQ(id.c_str(), "1394\\A02D&10001");
  tDevInfUtility::constructFWDeviceID(0, 1, &id, &st);
  EXPECT_STREQ(id.c_str(), "1394\\&1");
  // Here the vendor keeps all five digits, while the device is padded to four.
  tDevInfUtility::constructSyncDeviceID(0x12345, 2, &id, &st);
  EXPECT_STREQ(id.c_str(), "{BC2EF927-9185-431E-9D89-D7930FF1E60F}\\VEN_12345&DEV_0002");
  EXPECT_EQ(st, 0);
  char hex[8];
  // An 8-byte buffer holds seven digits plus the terminator, so the top digit of 0x12345678 is
  // lost.
  convertU32Base16ToASCII(0x12345678, hex, 8, 0);
  EXPECT_STREQ(hex, "2345678");
  convertU32Base16ToASCII(0, hex, 8, 1);
  EXPECT_STREQ(hex, "");

  // X marks a field the decoder did not fill. `none` is the bus type of an ID it does not
  // recognise.
  const uint32_t X = 0xFFFFFFFF, pci = palFourCC(" pci"), usb = palFourCC(" usb"), fw = palFourCC("1394"),
                 tray = palFourCC("tray"), none = palFourCC("????");
  struct Row {
    const char *id;
    int32_t status;
    tDecodedDeviceID d;
  };
  // Fields are filled up to the first error and stay X after it. VEN_12345 keeps 0x12345 with
  // kPalErrOutOfRange. REV without SUBSYS fails after the device field. In SUBSYS_9ABC1111 the low
  // four digits are the subsystem vendor. MI_00 is ignored. The last GUID prefix is not decoded,
  // and it reports no error.
  const std::vector<Row> rows = {
      {"PCI\\VEN_1234&DEV_ABCD&SUBSYS_9ABC5678&REV_01", 0, {pci, 0x1234, 0xABCD, 0x5678, 0x9ABC, 1}},
      {"pci\\ven_1234&dev_abcd", 0, {pci, 0x1234, 0xABCD, X, X, X}},
      {"PCI\\VEN_12&DEV_0001", 0, {pci, 0x12, 1, X, X, X}},
      {"PCI\\VEN_12345&DEV_0001", kPalErrOutOfRange, {pci, 0x12345, X, X, X, X}},
      {"PCI\\VEN_1234&DEV_ABCD&REV_01", kPalErrOutOfRange, {pci, 0x1234, 0xABCD, X, X, X}},
      {"PCI\\VEN_FFFF", kPalErrOutOfRange, {pci, 0xFFFF, X, X, X, X}},
      {"PCI\\VEN_1234&DEV_5678&SUBSYS_9ABC1111", 0, {pci, 0x1234, 0x5678, 0x1111, 0x9ABC, X}},
      {"USB\\VID_1234&PID_5A6B&MI_00", 0, {usb, 0x1234, 0x5A6B, X, X, X}},
      {"USB\\VID_12345&PID_5A6B", kPalErrOutOfRange, {usb, 0x12345, X, X, X, X}},
      {"USB\\VID_1234", kPalErrOutOfRange, {usb, 0x1234, X, X, X, X}},
      {"usb\\vid_0a0b&pid_0001", 0, {usb, 0x0A0B, 1, X, X, X}},
      {"{5E9419D9-6DDE-45BD-81E3-03EB116C8AD5}\\VID_0001&PID_0002", 0, {tray, 1, 2, X, X, X}},
      {"1394\\A0B0&1", 0, {fw, 0xA0B0, 1, X, X, X}},
      {"1394\\0&1", kPalErrOutOfRange, {fw, 0, X, X, X, X}},
      {"1394\\5", kPalErrOutOfRange, {fw, 5, X, X, X, X}},
      {"{BC2EF927-9185-431E-9D89-D7930FF1E60F}\\VEN_0001&DEV_0002", 0, {none, X, X, X, X, X}},
      {"", 0, {none, X, X, X, X, X}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.id);
    st = 0;
    tDecodedDeviceID d = tDevInfUtility::decodeDeviceID(r.id, &st);
    EXPECT_EQ(st, r.status);
    EXPECT_EQ(d.busType, r.d.busType);
    EXPECT_EQ(d.vendor, r.d.vendor);
    EXPECT_EQ(d.device, r.d.device);
    EXPECT_EQ(d.subsystemVendor, r.d.subsystemVendor);
    EXPECT_EQ(d.subsystemDevice, r.d.subsystemDevice);
    EXPECT_EQ(d.revision, r.d.revision);
  }
}

}  // namespace
