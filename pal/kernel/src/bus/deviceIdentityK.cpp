// The identity of a kernel device: its signature and the texts it is made
// of, the IPv4 text forms, and the tree's text form.
#include <string.h>

#include <qv/platform/kernel/kpi/kpi.h>

#include <functional>

#include "palDevMem.h"
#include "qv/pal/kernel/busK.h"
#include "qv/pal/kernel/busObjectK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/msgQK.h"
#include "qv/pal/kernel/pimmPackageK.h"
#include "qv/pal/palThread.h"

#include "deviceTreePrivK.h"

// ---------------------------------------------------------------- identity

namespace {

// The format attribute lets the compiler check the arguments against the format.
bool append(tSSBasicString<char> &s, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool append(tSSBasicString<char> &s, const char *format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  // Output is cut to 127 characters. The result reports only whether the append succeeded.
  palVSNPrintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return s.append(buffer);
}

// The slot path in its dump form ("%02x" bytes joined by '-') without the
// closing newline.
void appendSlotPath(tDevice *d, tSSBasicString<char> &s, int32_t *status) {
  tSSVector<char> path = d->getVectorChar(kDevVectorAttrSlotPath, status);
  // For example, a path of bytes {0x01, 0x1f} becomes "01-1f". If the path cannot be read, nothing
  // is appended.
  for (uint32_t i = 0; i < path.size(); ++i) append(s, i ? "-%02x" : "%02x", uint8_t(path[i]));
}

// "%04x:%04x:" of the product and subsystem product numbers, then the slot
// path as "%02x" bytes joined by '-'.
void fallbackSignature(tDevice *d, tSSBasicString<char> &s, int32_t *status) {
  // For example, product 0x1234, subsystem 0x0001 and path {0x02} give "1234:0001:02".
  append(s, "%04x:%04x:", d->get(kDevU32AttrProduct, status), d->get(kDevU32AttrSubsystemProduct, status));
  appendSlotPath(d, s, status);
}

// The parent's signature when the device has exactly one parent.
bool trayParent(tDevice *d, tSSBasicString<char> &s, int32_t *status) {
  // A separate status means a failed parent lookup only sends the caller to the other tray rule.
  // Reading the parent's signature uses the caller's status.
  int32_t found = 0;  // a device outside the tree has no parent
  tSSVector<iDevice *> up = d->tree_->findDeviceObjects(iDeviceTree::kParent, nullptr, d, &found);
  if (palIsError(found) || up.size() != 1) return false;
  up[0]->getString(kDevStringAttrSignature, s, status);
  return !s.allocationFailed();
}

bool serialIdentifierUsable(const char *text, uint64_t length) {
  // The text must be longer than four characters, with some character after the first four that is
  // not '0'. For example, "ABCD0000" is unusable and "ABCD0010" is usable.
  if (length < 5) return false;
  for (uint64_t i = 4; i < length; ++i)
    if (text[i] != '0') return true;
  return false;
}

}  // namespace

uint64_t deviceMakeSignature(tDevice *d, tSSBasicString<char> &s, uint32_t form, int32_t *status) {
  // Numeric forms print h and l as 16 hex digits and return (h << 32) | l. Text forms keep the
  // built text in s and return h alone. For example, type "1394" with serial high 0x00112233 and
  // low 0x44556677 gives "0011223344556677".
  auto u32 = [&](tDevAttribute32Bit key) { return d->get(key, status); };
  uint32_t type = d->get(kDevEnumAttrBusType, status), variant = d->get(kDevEnumAttrBusVariant, status);
  int32_t old = 0;
  // h starts as the product number in the upper 16 bits, ORed with the old bus type. Only some
  // rules replace it.
  uint32_t h = (u32(kDevU32AttrProduct) << 16) | tDevice::translateNewBusTypeToOldBusType(type, &old), l = 0;
  bool numeric = true;
  s.assign("");
  auto firstOffset = [&](tDevAttributeAddress key) {
    tSSVector<tDevAddress> a = d->get(key, status);
    return a.size() ? uint32_t(a[0].offset) : 0u;
  };
  if (type == palFourCC(" 232") || type == palFourCC("1284")) {
    l = u32(kDevU32AttrBusNumber);
  } else if (type == palFourCC("tavo")) {
    // The fields are packed as bus number from bit 11, socket from bit 6, function at bit 5 and
    // revision in the low bits.
    l = (u32(kDevU32AttrBusNumber) << 11) | (u32(kDevU32AttrSocket) << 6) | (u32(kDevU32AttrFunction) << 5) |
        u32(kDevU32AttrRevision);
  } else if (type == palFourCC("pccd")) {
    l = (u32(kDevU32AttrBusNumber) << 8) | u32(kDevU32AttrSocket);
  } else if (type == palFourCC("iisa")) {
    l = (u32(kDevU32AttrFunction) << 24) | u32(kDevU32AttrSerialLow);
  } else if (type == palFourCC(" isa")) {
    l = firstOffset(kDevAddressAttrIO);
  } else if (type == palFourCC(" vxi")) {
    l = firstOffset(kDevAddressAttrVXI);
  } else if (type == palFourCC("1394")) {
    l = u32(kDevU32AttrSerialLow), h = u32(kDevU32AttrSerialHigh);
  } else if (type == palFourCC(" usb") && variant != palFourCC("keld")) {
    l = u32(kDevU32AttrSerialLow);
  } else if (type == palFourCC(" usb")) {
    // For this variant, the serial text begins s, followed by the vendor, the product and the low
    // byte of the stored value.
    d->getString(kDevStringAttrSerialIdentifier, s, status);
    if (!serialIdentifierUsable(s.c_str(), s.size())) {
      s.assign("");
      append(s, "USB:NOSERIAL:%04x:%04x:%04x:%04x:%02x", u32(kDevU32AttrBusNumber), u32(kDevU32AttrBridgeNumber),
             u32(kDevU32AttrActualVendor), u32(kDevU32AttrProduct), u32(kDevU32AttrStored21) & 0xFF);
    } else {
      append(s, ":%04x:%04x:%02x", u32(kDevU32AttrActualVendor), u32(kDevU32AttrProduct),
             u32(kDevU32AttrStored21) & 0xFF);
    }
    numeric = false;
  } else if (type == palFourCC(" pci") || type == palFourCC("card")) {
    if (variant == palFourCC("1394")) {
      h = (u32(kDevU32AttrProduct) << 16) | kDevOldBus1394, l = u32(kDevU32AttrSerialLow);
    } else if (form == 0) {
      l = (u32(kDevU32AttrBusNumber) << 8) | (u32(kDevU32AttrSocket) << 3) | u32(kDevU32AttrFunction);
      // The subsystem product fills the upper 16 bits only when it differs from the product.
      if (u32(kDevU32AttrSubsystemProduct) != u32(kDevU32AttrProduct)) l |= u32(kDevU32AttrSubsystemProduct) << 16;
    } else {
      s.assign(type == palFourCC(" pci") ? "PCI:" : "CRD:");
      if (variant == palFourCC(" sim")) s.append("SIM:");
      fallbackSignature(d, s, status);
      numeric = false;
    }
  } else if (type == palFourCC("pers")) {
    s.assign("PER:");
    appendSlotPath(d, s, status);
    numeric = false;
  } else if (type == palFourCC("tray") && trayParent(d, s, status)) {
    append(s, ":%04x:%02x", u32(kDevU32AttrProduct), u32(kDevU32AttrSlot));
    numeric = false;
  } else if (type == palFourCC("tray")) {
    l = 0;
  } else if (type == palFourCC("ipv4")) {
    s.assign("IPv4:");
    tSSBasicString<char> host;
    int32_t hs = 0;
    d->getString(kDevStringAttrSerialIdentifier, host, &hs);
    if (form == 1) append(s, "%04x:%04x:", u32(kDevU32AttrActualVendor), u32(kDevU32AttrActualProduct));
    // The serial text is used unless it could not be read, is empty, or equals the text compared
    // here.
    if (!palIsError(hs) && host.size() && strcmp(host.c_str(), "????") != 0) {
      s.append(host.c_str());
    } else {
      // An IPv4 device keeps its address as its bridge number.
      tSSBasicString<char> dotted = _ipv4AddressToString(u32(kDevU32AttrBridgeNumber));
      if (dotted.allocationFailed() || !s.append(dotted.c_str())) palSetError(status, kPalErrMemoryFull);
    }
    numeric = false;
  } else {  // 'host', ' nec' and bus types without a rule
    h = 0, l = 0;
  }
  if (numeric) {
    s.assign("");
    append(s, "%08x%08x", h, l);
  } else {
    // For text forms, l is cleared so the return value carries only h.
    l = 0;
  }
  if (s.allocationFailed()) {
    palSetError(status, kPalErrMemoryFull);
    return 0;
  }
  return (uint64_t(h) << 32) | l;
}

tSSBasicString<char> _ipv4AddressToString(uint32_t address) {
  char text[16];
  palSNPrintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
              address & 0xFF);
  tSSBasicString<char> s;
  s.assign(text);
  return s;
}

uint32_t _ipv4AddressFromString(const char *text, int32_t *status) {
  auto refuse = [status] {
    palSetError(status, kPalErrMalformedText);
    return 0u;
  };
  size_t n = text ? strlen(text) : 0;
  if (n == 0) return refuse();
  uint32_t dots = 0;
  for (size_t i = 0; i < n; ++i) dots += text[i] == '.';
  if (dots != 3) return refuse();
  uint32_t address = 0, part = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '.') {
      address = address * 256 + part;
      part = 0;
    } else if (c >= '0' && c <= '9') {
      part = part * 10 + uint32_t(c - '0');
      // Stopping at 255 also refuses "0256", and keeps part * 10 far below the 32-bit limit.
      if (part > 255) return refuse();  // before it could overflow
    } else {
      return refuse();
    }
  }
  return address * 256 + part;
}

void tDeviceTree::_updateSignature(tDevice *device, int32_t *status) {
  tSSBasicString<char> text;
  // Form 1 is tried first. On failure, the fallback text is logged, the status is cleared and form
  // 0 is tried.
  uint64_t id = deviceMakeSignature(device, text, 1, status);
  if (palIsError(*status)) {
    fallbackSignature(device, text, status);
    TREE_LOG(6598, "Device Signature generation failed (%d) on device %s\n!", *status, text.c_str());
    *status = 0;
    id = deviceMakeSignature(device, text, 0, status);
  }
  // The signature is stored before either error below is set, so callers find it stored even when
  // the status reports an error.
  device->set(kDevU64AttrSignature, id, status);
  device->setString(kDevStringAttrSignature, text, status);
  // An id of 0 (for example the 'host' rule) stores the signature and reports kPalErrNotFound.
  if (id == 0) return palSetError(status, kPalErrNotFound);
  // Persistent data would move to the new signature; the kernel has no storage.
  palSetError(status, kPalErrNotSupported);
}

// The handle lock keeps every device found in the tree (and alive) until
// its text is written.
void tDeviceTree::toString(tSSBasicString<char> &text, int32_t *status) {
  Acquired h(handleLock_);
  tSSVector<iDevice *> all = findDeviceObjects(kSubtree, nullptr, nullptr, status);
  // Each device's text is followed by a line of dashes. If the separator cannot be appended,
  // kPalErrMemoryFull is set but the loop goes on.
  for (uint32_t i = 0; i < all.size(); ++i) {
    all[i]->toString(text, status);
    if (!text.append("------------------------------\n")) palSetError(status, kPalErrMemoryFull);
  }
}
