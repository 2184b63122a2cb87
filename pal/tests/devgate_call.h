// Raw requests of gate interface 6 for the device-gate tests and their
// client program: items written in order, replies read item by item.
#ifndef PAL_TESTS_DEVGATE_CALL_H
#define PAL_TESTS_DEVGATE_CALL_H

#include <string.h>

#include <string>
#include <vector>

#include "qv/pal/gate/palGateDevice.h"
#include "qv/pal/user/palGate.h"

namespace devgate {

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t fourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

// A reply read item by item (4-byte alignment, as the gate writes them).
struct Reply {
  std::vector<uint8_t> bytes;
  uint32_t pos = 8;
  uint32_t word(uint32_t at) const {
    uint32_t v = 0;
    if (uint64_t(at) + 4 <= bytes.size()) memcpy(&v, bytes.data() + at, 4);
    return v;
  }
  int32_t status() const { return int32_t(word(0)); }
  uint32_t length() const { return word(4); }
  uint32_t u32() {
    pos = (pos + 3) & ~3u;
    uint32_t v = word(pos);
    pos += 4;
    return v;
  }
  std::string block() {
    uint32_t n = u32();
    if (pos > bytes.size() || n > bytes.size() - pos) return "(cut)";
    std::string s(reinterpret_cast<const char *>(bytes.data()) + pos, n);
    pos += n;
    return s;
  }
  // A string object: u32 length (with the NUL), then a block of as many
  // bytes; "(bad length)" when the two disagree.
  std::string string() {
    uint32_t length = u32();
    std::string s = block();
    return s.size() == length ? s : "(bad length)";
  }
  // The status array, last: its element (count 1 expected).
  int32_t statusElement() {
    uint32_t count = u32();
    return count == 1 ? int32_t(u32()) : -1;
  }
};

// One request of interface 6 (or another interface) sent through
// palGateTransact.
struct DevCall {
  uint32_t method;
  uint32_t interface;
  uint8_t buffer[4096];
  int32_t local = 0;
  tGrowableBufferWriter w{buffer, sizeof buffer, 24, &local};
  explicit DevCall(uint32_t m, uint32_t i = palgate::kInterfaceDevice) : method(m), interface(i) {}
  DevCall &u32(uint32_t v) {
    w.u32(v);
    return *this;
  }
  DevCall &u64(uint64_t v) {
    w.u64(v);
    return *this;
  }
  DevCall &text(const char *s) { return string(uint32_t(strlen(s) + 1), s, uint32_t(strlen(s) + 1)); }
  // A string object whose length word and block count may disagree.
  DevCall &string(uint32_t length, const void *p, uint32_t n) {
    w.u32(length);
    w.buffer(p, n);
    return *this;
  }
  DevCall &bytes(const void *p, uint32_t n) {
    w.buffer(p, n);
    return *this;
  }
  DevCall &status() {
    int32_t zero = 0;
    w.i32Array(&zero, 1);
    return *this;
  }
  Reply send(uint32_t replySize = 4096) {
    Reply r;
    r.bytes.assign(replySize, 0xEE);  // what the kernel does not write shows
    palGateTransact(interface, method, w, r.bytes.data(), replySize, &local);
    return r;
  }
};

}  // namespace devgate

#endif  // PAL_TESTS_DEVGATE_CALL_H
