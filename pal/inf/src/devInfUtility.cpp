// Hardware-ID strings.
#include "qv/pal/inf/devInfUtility.h"

#include <string.h>

namespace {

// Four-character bus tags: decodeBusType returns them, and constructDeviceID compares the device's
// bus attribute against them.
constexpr uint32_t kPci = palFourCC(" pci"), kUsb = palFourCC(" usb"), k1394 = palFourCC("1394"),
                   kTray = palFourCC("tray"), kUnknown = palFourCC("????"), kSync = palFourCC("sync");

// Text begins with prefix (case-insensitive); at advances over it.
bool take(const char *&at, const char *prefix) {
  // The comparison is case-blind, so "pci\" matches "PCI\"; on a mismatch at is left unchanged.
  uint32_t n = palStrLen(prefix);
  if (palStrniCmp(at, prefix, n) != 0) return false;
  at += n;
  return true;
}

// Moves over at most count characters, stopping early at the end or "&".
void skip(const char *&at, uint32_t count) {
  // Used after each hex field; stopping at '&' lets a field shorter than its usual width still
  // reach the next "&KEY_" check.
  for (uint32_t i = 0; i < count && *at && *at != '&'; ++i) ++at;
}

void fail(int32_t *status) { palSetError(status, kPalErrOutOfRange); }

void build(tSSBasicString<char> *id, const char *text, int32_t *status) {
  if (!id->assign(text)) {
    id->assign("");
    palSetError(status, kPalErrMemoryFull);
  }
}

// The forms of USB and the modular chassis: prefix "VID_" vvvv "&PID_" pppp.
void decodeVidPid(const char *id, const char *prefix, uint32_t *vendor, uint32_t *product, int32_t *status) {
  *vendor = *product = 0xFFFFFFFF;
  if (palIsError(*status)) return;
  const char *at = id;
  // Outputs not reached keep 0xFFFFFFFF. "USB\VID_1234&PID_ABCD" gives vendor 0x1234 and product
  // 0xABCD.
  if (!take(at, prefix) || !take(at, "VID_")) return fail(status);
  *vendor = palASCIIToU32Base16(at);
  skip(at, 4);
  if (!take(at, "&PID_")) return fail(status);
  *product = palASCIIToU32Base16(at);
}

void constructVidPid(const char *prefix, uint32_t vendor, uint32_t product, tSSBasicString<char> *id, int32_t *status) {
  id->assign("");
  if (palIsError(*status)) return;
  char text[96];
  // Only the low 16 bits of each number are printed, as four uppercase hex digits with leading
  // zeros.
  palSNPrintf(text, sizeof text, "%sVID_%04X&PID_%04X", prefix, vendor & 0xFFFF, product & 0xFFFF);
  build(id, text, status);
}

}  // namespace

void convertU32Base16ToASCII(uint32_t value, char *buffer, uint32_t bufferSize, uint32_t skipLeadingZeros) {
  if (!buffer || bufferSize == 0) return;
  // One place is kept for the terminator and at most the eight digits of 32 bits are written; with
  // fewer places only the low digits appear.
  uint32_t digits = bufferSize - 1 < 8 ? bufferSize - 1 : 8;
  uint32_t n = 0;
  bool leading = skipLeadingZeros != 0;
  for (uint32_t i = digits; i-- > 0;) {
    uint32_t d = (value >> (4 * i)) & 0xF;
    // With skipping on, leading zeros are dropped, so 0x1234 in an 8-byte buffer gives "1234" and
    // a value of 0 gives an empty string.
    if (leading && d == 0) continue;
    leading = false;
    buffer[n++] = "0123456789ABCDEF"[d];
  }
  buffer[n] = 0;
}

void tDevInfUtility::constructPCIDeviceID(uint32_t vendor, uint32_t device, uint32_t subsystemVendor,
                                          uint32_t subsystemDevice, uint32_t revision, tSSBasicString<char> *id,
                                          int32_t *status) {
  id->assign("");
  if (palIsError(*status)) return;
  char text[80];
  // SUBSYS prints the subsystem device before the subsystem vendor. Vendor 0x1111, device 0x2222,
  // subsystem vendor 0x3333 and subsystem device 0x4 give "PCI\VEN_1111&DEV_2222&SUBSYS_00043333".
  int n = palSNPrintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X", vendor & 0xFFFF, device & 0xFFFF,
                      subsystemDevice & 0xFFFF, subsystemVendor & 0xFFFF);
  // A revision of 0xFFFFFFFF leaves out the REV field; otherwise its low byte is appended as two
  // hex digits.
  if (revision != 0xFFFFFFFF) palSNPrintf(text + n, uint32_t(sizeof text - n), "&REV_%02X", revision & 0xFF);
  build(id, text, status);
}

void tDevInfUtility::decodePCIDeviceID(const char *id, uint32_t *vendor, uint32_t *device, uint32_t *subsystemVendor,
                                       uint32_t *subsystemDevice, uint32_t *revision, int32_t *status) {
  *vendor = *device = *subsystemVendor = *subsystemDevice = *revision = 0xFFFFFFFF;
  if (palIsError(*status)) return;
  const char *at = id;
  if (!take(at, "PCI\\") || !take(at, "VEN_")) return fail(status);
  *vendor = palASCIIToU32Base16(at);
  skip(at, 4);
  if (!take(at, "&DEV_")) return fail(status);
  *device = palASCIIToU32Base16(at);
  skip(at, 4);
  // SUBSYS and REV are optional but must come in order: the text may end after DEV or after
  // SUBSYS, and any other trailing text fails.
  if (!*at) return;
  if (!take(at, "&SUBSYS_")) return fail(status);
  // The SUBSYS digits hold the device then the vendor, so "00043333" splits into subsystem vendor
  // 0x3333 (low half) and subsystem device 0x0004 (high half).
  uint32_t subsystem = palASCIIToU32Base16(at);
  *subsystemVendor = subsystem & 0xFFFF;
  *subsystemDevice = subsystem >> 16;
  skip(at, 8);
  if (!*at) return;
  if (!take(at, "&REV_")) return fail(status);
  *revision = palASCIIToU32Base16(at);
}

void tDevInfUtility::constructUSBDeviceID(uint32_t vendor, uint32_t product, tSSBasicString<char> *id,
                                          int32_t *status) {
  constructVidPid("USB\\", vendor, product, id, status);
}

void tDevInfUtility::decodeUSBDeviceID(const char *id, uint32_t *vendor, uint32_t *product, int32_t *status) {
  decodeVidPid(id, "USB\\", vendor, product, status);
}

void tDevInfUtility::constructTRAYDeviceID(uint32_t vendor, uint32_t product, tSSBasicString<char> *id,
                                           int32_t *status) {
  constructVidPid(kTrayPrefix, vendor, product, id, status);
}

void tDevInfUtility::decodeTRAYDeviceID(const char *id, uint32_t *vendor, uint32_t *product, int32_t *status) {
  decodeVidPid(id, kTrayPrefix, vendor, product, status);
}

void tDevInfUtility::constructFWDeviceID(uint32_t specId, uint32_t version, tSSBasicString<char> *id, int32_t *status) {
  if (palIsError(*status)) return;
  char a[8], b[8], text[32];
  // Each field is masked to 28 bits, the seven digits an 8-byte buffer holds, and written without
  // leading zeros: 0x12345 and 2 give "1394\12345&2".
  convertU32Base16ToASCII(specId & 0x0FFFFFFF, a, sizeof a, 1);
  convertU32Base16ToASCII(version & 0x0FFFFFFF, b, sizeof b, 1);
  palSNPrintf(text, sizeof text, "1394\\%s&%s", a, b);
  build(id, text, status);
}

void tDevInfUtility::decodeFWDeviceID(const char *id, uint32_t *specId, uint32_t *version, int32_t *status) {
  if (palIsError(*status)) return;
  const char *at = id;
  if (!take(at, "1394\\")) return fail(status);
  *specId = palASCIIToU32Base16(at);
  // A zero spec ID fails; the version is read from just after the first '&'.
  if (*specId == 0) return fail(status);
  const char *amp = strchr(at, '&');
  if (!amp) return fail(status);
  *version = palASCIIToU32Base16(amp + 1);
}

void tDevInfUtility::constructSyncDeviceID(uint32_t vendor, uint32_t device, tSSBasicString<char> *id,
                                           int32_t *status) {
  if (palIsError(*status)) return;
  char text[96];
  palSNPrintf(text, sizeof text, "%sVEN_%04X&DEV_%04X", kSyncPrefix, vendor, device);
  build(id, text, status);
}

uint32_t tDevInfUtility::decodeBusType(const char *id, int32_t *status) {
  // The bus is recognised by prefix, case-blind; a null ID or an unknown prefix gives the unknown
  // tag.
  if (palIsError(*status) || !id) return kUnknown;
  const char *at = id;
  if (take(at, "PCI\\")) return kPci;
  if (take(at, "1394\\")) return k1394;
  if (take(at, "USB\\")) return kUsb;
  if (take(at, kTrayPrefix)) return kTray;
  return kUnknown;
}

tDecodedDeviceID tDevInfUtility::decodeDeviceID(const char *id, int32_t *status) {
  tDecodedDeviceID r;
  r.busType = decodeBusType(id, status);
  if (palIsError(*status)) return r;
  // Bus-specific fields land in shared slots: USB and tray put the product in device, and 1394
  // puts the spec ID in vendor and the version in device.
  if (r.busType == kPci)
    decodePCIDeviceID(id, &r.vendor, &r.device, &r.subsystemVendor, &r.subsystemDevice, &r.revision, status);
  else if (r.busType == kUsb)
    decodeUSBDeviceID(id, &r.vendor, &r.device, status);
  else if (r.busType == kTray)
    decodeTRAYDeviceID(id, &r.vendor, &r.device, status);
  else if (r.busType == k1394)
    decodeFWDeviceID(id, &r.vendor, &r.device, status);
  return r;
}

void tDevInfUtility::constructDeviceID(iDevice *device, tSSBasicString<char> *id, int32_t *status,
                                       bool readBridgeWithStatus) {
  // The kind of ID built follows the device's bus attribute; a bus matching none of the known tags
  // yields an empty ID.
  if (palIsError(*status)) return;
  uint32_t bus = device->get(kDevEnumAttrBusType, status);
  if (palIsError(*status)) return;
  if (bus == kUsb || bus == kTray) {
    uint32_t vendor = device->get(kDevU32AttrActualVendor, status);
    uint32_t product = device->get(kDevU32AttrActualProduct, status);
    if (bus == kUsb)
      constructUSBDeviceID(vendor, product, id, status);
    else
      constructTRAYDeviceID(vendor, product, id, status);
  } else if (bus == kPci) {
    int32_t own = 0;
    // A failed bridge-type read reaches the caller only with readBridgeWithStatus; otherwise it is
    // discarded and the other reads go on.
    uint32_t bridge = device->get(kDevEnumAttrBridgeType, readBridgeWithStatus ? status : &own);
    uint32_t vendor = device->get(kDevU32AttrActualVendor, status);
    uint32_t product = device->get(kDevU32AttrActualProduct, status);
    // A sync bridge gets a VEN/DEV ID under the sync prefix; other PCI devices get a PCI ID with a
    // subsystem and no revision.
    if (bridge == kSync) {
      if (!palIsError(*status)) constructSyncDeviceID(vendor, product, id, status);
    } else {
      uint32_t subVendor = device->get(kDevU32AttrSubsystemVendor, status);
      uint32_t subProduct = device->get(kDevU32AttrSubsystemProduct, status);
      constructPCIDeviceID(vendor, product, subVendor, subProduct, 0xFFFFFFFF, id, status);
    }
  } else if (bus == k1394) {
    uint32_t spec = device->get(kDevU32Attr1394SpecNumber, status);
    uint32_t version = device->get(kDevU32Attr1394SpecVersion, status);
    constructFWDeviceID(spec, version, id, status);
  } else {
    id->assign("");
  }
}
