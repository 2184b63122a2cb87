// What the device-model tests share: a recording seam under the call gate
// that plays the kernel's device interface (a tree holding only its root)
// unless a test answers a request itself, the bus manager started over it,
// and builders of request items and kernel notifications.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "palDeviceUser.h"
#include "qv/pal/gate/palGateDevice.h"
#include "qv/pal/palBusManager.h"
#include "qv/testing/fixtures/palgate/GateRecorder.h"

namespace devtest {

// Bytes as the gate lays them out: u32 items at 4-byte alignment, raw
// bytes where they fall.
class Bytes {
 public:
  Bytes &u32(uint32_t v) { return put(&v, 4, 4); }
  Bytes &u64(uint64_t v) { return put(&v, 8, 4); }
  Bytes &raw(const void *p, size_t n) { return put(p, n, 1); }
  Bytes &st(int32_t v) { return u32(1).u32(uint32_t(v)); }
  Bytes &noSt() { return u32(0); }
  Bytes &string(const std::string &s) {
    uint32_t n = uint32_t(s.size() + 1);
    return u32(n).u32(n).raw(s.c_str(), n);
  }
  std::vector<uint8_t> bytes;

 private:
  Bytes &put(const void *p, size_t n, size_t align) {
    while (bytes.size() % align) bytes.push_back(0);
    const auto *b = static_cast<const uint8_t *>(p);
    bytes.insert(bytes.end(), b, b + n);
    return *this;
  }
};

// The test's own answers come first; what they leave goes to the fake tree.
inline std::function<bool(const tGateRecord &, std::vector<uint8_t> &)> &answer() {
  static std::function<bool(const tGateRecord &, std::vector<uint8_t> &)> a;
  return a;
}

inline tGateRecorder &recorder() {
  static tGateRecorder::tResponder fake = gateFakeDeviceTree();
  static tGateRecorder r([](const tGateRecord &request, std::vector<uint8_t> &reply) {
    if (answer() && answer()(request, reply)) return true;
    return fake(request, reply);
  });
  return r;
}

// Records of interface 6 with the given method.
inline std::vector<tGateRecord> calls(uint32_t method) {
  std::vector<tGateRecord> out;
  for (const tGateRecord &r : recorder().records())
    if (r.iface == palgate::kInterfaceDevice && r.method == method) out.push_back(r);
  return out;
}

// The requests sent on one gate interface.
inline std::vector<tGateRecord> sentOn(uint32_t iface) {
  std::vector<tGateRecord> out;
  for (const tGateRecord &r : recorder().records())
    if (r.iface == iface) out.push_back(r);
  return out;
}

// The kernel's side of one gate interface for a test.
inline void kernelOn(uint32_t iface, std::function<tGateReplyBuilder(const tGateRecord &)> reply) {
  answer() = [iface, reply](const tGateRecord &r, std::vector<uint8_t> &out) {
    if (r.iface != iface) return false;
    out = reply(r).finish();
    return true;
  };
}

inline tDeviceTree *tree() { return static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree()); }

// The seam in place and the bus manager started over it for each test.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    palGateSetSeam(&recorder());
    answer() = nullptr;
    ASSERT_EQ(0, busLoad(reinterpret_cast<void *>(2)));
    recorder().clear();
  }
  void TearDown() override {
    answer() = nullptr;
    recorder().failTransport(false);
    EXPECT_EQ(0, busUnload(reinterpret_cast<void *>(2)));
    recorder().clear();
  }
};

// A kernel notification as the kernel's tree sends it: the gate header of
// interface 0 method 0, the device handle, the specification in gate form,
// the memento kind and its words, the status array.
inline std::vector<uint8_t> notification(uint32_t handle, const tDevObserverSpecification &spec,
                                         std::vector<uint32_t> memento, bool withStatus = true) {
  Bytes b;
  b.u64(0).u32(0).u32(0).u32(0).u32(0);
  b.u32(handle);
  uint32_t size = devSpecificationSize(spec.type);
  b.u32(spec.type).u32(1).raw(&spec, size ? size : 32);
  b.u32(memento.empty() ? 0 : memento[0]).u32(uint32_t(4 * memento.size()));
  b.raw(memento.data(), 4 * memento.size());
  if (withStatus)
    b.st(0);
  else
    b.noSt();
  return b.bytes;
}

inline tDevObserverSpecification observerSpec(uint32_t type, void *observer, uint32_t pattern = 0xFFFFFFFF) {
  tDevObserverSpecification s{};
  s.type = type;
  s.pattern = pattern;
  s.observer = observer;
  return s;
}

}  // namespace devtest
