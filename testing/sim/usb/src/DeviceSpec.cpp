// Descriptors built from a device's declaration.
#include <qv/testing/sim/usb/Bus.h>

namespace qv::usbsim {

namespace {

// Little-endian, as USB descriptor fields are.
void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// UTF-8 to UTF-16 code units (invalid bytes become U+FFFD).
std::u16string utf16(const std::string &s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4.
    // Any other byte, or a sequence cut off at the end, yields U+FFFD and skips one byte.
    // Continuation bytes are not checked; only their low six bits are used. For example, C3 A9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      ++i;
    } else {
      cp = n == 1 ? c : c & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += n;
    }
    // Code points above the BMP become a surrogate pair. U+1F600 minus 0x10000 is 0xF600, giving
    // D83D then DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | cp >> 10));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

std::vector<uint8_t> DeviceSpec::deviceDescriptor() const {
  // Filled by offset: the 18 bytes of a device descriptor.
  std::vector<uint8_t> d(18, 0);
  d[0] = 18;
  d[1] = 1;
  d[2] = 0x00;
  d[3] = 0x02;  // bcdUSB 2.00
  d[4] = cls;
  d[5] = subclass;
  d[6] = protocol;
  d[7] = maxPacket0;
  d[8] = static_cast<uint8_t>(vendor);
  d[9] = static_cast<uint8_t>(vendor >> 8);
  d[10] = static_cast<uint8_t>(product);
  d[11] = static_cast<uint8_t>(product >> 8);
  d[12] = static_cast<uint8_t>(bcdDevice);
  d[13] = static_cast<uint8_t>(bcdDevice >> 8);
  // String indices are fixed at 1, 2 and 3 for manufacturer, product and serial, matching
  // stringDescriptor, and 0 when the text is empty. bNumConfigurations counts declared
  // configurations only.
  d[14] = manufacturer.empty() ? 0 : 1;
  d[15] = productName.empty() ? 0 : 2;
  d[16] = serial.empty() ? 0 : 3;
  d[17] = static_cast<uint8_t>(configurations.size());
  return d;
}

std::vector<uint8_t> DeviceSpec::configDescriptor(size_t index) const {
  // A raw descriptor replaces index 0 verbatim, even when configurations is empty.
  if (index == 0 && rawConfig) return *rawConfig;
  if (index >= configurations.size()) return {};
  const ConfigSpec &c = configurations[index];
  // The header carries bmAttributes 0x80 and bMaxPower 50. wTotalLength is filled in last.
  // Interfaces are numbered by position, and each alternate is emitted as its own interface
  // descriptor, followed by its extra bytes and then its 7-byte endpoint descriptors.
  std::vector<uint8_t> d{9, 2, 0, 0, static_cast<uint8_t>(c.interfaces.size()), c.value, 0, 0x80, 50};
  for (size_t n = 0; n < c.interfaces.size(); ++n) {
    const auto &alts = c.interfaces[n].alts;
    for (size_t a = 0; a < alts.size(); ++a) {
      const AltSpec &s = alts[a];
      d.insert(d.end(), {9, 4, static_cast<uint8_t>(n), static_cast<uint8_t>(a),
                         static_cast<uint8_t>(s.endpoints.size()), s.cls, s.subclass, s.protocol, 0});
      d.insert(d.end(), s.extra.begin(), s.extra.end());
      for (const EndpointSpec &e : s.endpoints) {
        d.insert(d.end(), {7, 5, e.address, e.attributes});
        put16(d, e.maxPacket);
        d.push_back(e.interval);
      }
    }
  }
  // For example, one interface with one alternate and two endpoints gives 9 + 9 + 2 × 7 = 32
  // bytes.
  d[2] = static_cast<uint8_t>(d.size());
  d[3] = static_cast<uint8_t>(d.size() >> 8);
  return d;
}

std::optional<std::vector<uint8_t>> DeviceSpec::stringDescriptor(uint8_t index) const {
  std::u16string units;
  // Index 0 lists the language ids as raw 16-bit units.
  if (index == 0) {
    for (uint16_t l : languages) units.push_back(static_cast<char16_t>(l));
  } else {
    const std::string *text = index == 1 ? &manufacturer : index == 2 ? &productName
                              : index == 3 ? &serial : nullptr;
    // An unknown index or empty text gives nullopt, which the standard handler turns into a stall.
    if (!text || text->empty()) return std::nullopt;
    units = utf16(*text);
  }
  // bLength is one byte: at most 126 code units fit.
  if (units.size() > 126) units.resize(126);
  // Length is two header bytes plus two per unit: 126 units give 254, the largest even value that
  // fits in bLength.
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * units.size()), 3};
  for (char16_t u : units) put16(d, static_cast<uint16_t>(u));
  return d;
}

}  // namespace qv::usbsim
