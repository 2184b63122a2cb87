/*
 * Parses a raw USB configuration descriptor into a Config: the header fields first, then a walk
 * over the descriptors that follow, filing each endpoint under the interface descriptor (alternate
 * setting) before it. findAlt then looks up one alternate setting by interface number and
 * alternate value.
 */
#include "qv/platform/iokit/usbdesc.h"

namespace qv::usbdesc {

namespace {
constexpr uint8_t kConfigType = 2, kInterfaceType = 4, kEndpointType = 5;
}

Config parseConfig(const uint8_t *bytes, size_t size) {
  Config c;
  if (!bytes || size < 9 || bytes[1] != kConfigType || bytes[0] < 9) return c;
  // wTotalLength, little-endian, clamped to the bytes given, so a short buffer shortens the walk.
  size_t total = static_cast<size_t>(bytes[2] | bytes[3] << 8);
  if (total > size) total = size;
  c.valid = true;
  c.numInterfaces = bytes[4];
  c.value = bytes[5];
  size_t off = bytes[0];
  AltSetting *cur = nullptr;
  while (off + 2 <= total) {
    const uint8_t len = bytes[off], type = bytes[off + 1];
    // A length under 2 would never advance off, so it ends the walk, as does a descriptor
    // overrunning total.
    if (len < 2 || off + len > total) break;
    if (type == kInterfaceType && len >= 9) {
      AltSetting a;
      a.number = bytes[off + 2];
      a.alternate = bytes[off + 3];
      a.declaredEndpoints = bytes[off + 4];
      a.cls = bytes[off + 5];
      a.subclass = bytes[off + 6];
      a.protocol = bytes[off + 7];
      c.alts.push_back(a);
      // Re-pointed after every push_back, since growing the vector can move earlier settings.
      cur = &c.alts.back();
    } else if (type == kEndpointType && len >= 7 && cur &&
               cur->endpoints.size() < cur->declaredEndpoints) {
      Endpoint e;
      e.address = bytes[off + 2];
      e.attributes = bytes[off + 3];
      // Keeps the low 11 bits of wMaxPacketSize; 0x1400 becomes 0x400.
      e.maxPacket = static_cast<uint16_t>((bytes[off + 4] | bytes[off + 5] << 8) & 0x7FF);
      e.interval = bytes[off + 6];
      cur->endpoints.push_back(e);
    }
    off += len;
  }
  return c;
}

const AltSetting *findAlt(const Config &c, uint8_t number, uint8_t alt) {
  for (auto &a : c.alts)
    if (a.number == number && a.alternate == alt) return &a;
  return nullptr;
}

}  // namespace qv::usbdesc
