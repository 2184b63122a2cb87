// USB configuration descriptors read defensively: the USB stand-in and the
// simulated bus both take interfaces and endpoints from untrusted bytes
// (a device may send anything), so every length is checked here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::usbdesc {

struct Endpoint {
  uint8_t address = 0;     // bit 7: IN
  uint8_t attributes = 0;  // bits 0-1: transfer type
  uint16_t maxPacket = 0;  // bits 0-10 of wMaxPacketSize
  uint8_t interval = 0;
};

struct AltSetting {
  uint8_t number = 0;  // bInterfaceNumber
  uint8_t alternate = 0;
  uint8_t cls = 0, subclass = 0, protocol = 0;
  uint8_t declaredEndpoints = 0;     // bNumEndpoints as the descriptor says
  std::vector<Endpoint> endpoints;   // those actually present, at most declared
};

struct Config {
  bool valid = false;          // a configuration header was read
  uint8_t value = 0;           // bConfigurationValue
  uint8_t numInterfaces = 0;   // bNumInterfaces
  std::vector<AltSetting> alts;  // in descriptor order
};

// Reads what can be read: a cut descriptor ends the walk, a descriptor of
// length 0 or 1 ends it too (no progress possible), endpoints are taken
// only after an interface descriptor, and never beyond wTotalLength or the
// bytes given.
Config parseConfig(const uint8_t *bytes, size_t size);

// The alternate setting `alt` of interface `number`, or null.
const AltSetting *findAlt(const Config &c, uint8_t number, uint8_t alt);

}  // namespace qv::usbdesc
