// Test-side helpers over the IOKit USB stand-in: finding a device by
// location, opening an interface, and collecting pipe completions.
#pragma once

#include "qv/platform/iokit/usb.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace usbtest {

using DeviceRef = IOUSBDeviceInterface320 **;
using InterfaceRef = IOUSBInterfaceInterface300 **;

// Locations of the devices enumerated now, in bus order.
std::vector<uint32_t> locations();
// The device at a location through the chosen interface version, or null.
DeviceRef deviceAt(uint32_t location, CFUUIDRef iid = kIOUSBDeviceInterfaceID320);
// Interface n of a device (not opened), or null.
InterfaceRef interfaceOf(DeviceRef dev, uint8_t n);
// Device at location, interface n, opened; the status of the open goes to *status.
InterfaceRef openInterface(uint32_t location, uint8_t n, IOReturn *status = nullptr);
// The pipe reference of an endpoint address (0 when none).
UInt8 pipeOf(InterfaceRef intf, uint8_t address);
IOReturn controlIn(DeviceRef dev, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                   std::vector<uint8_t> &data, uint16_t length);

// Completions as they ran: result, bytes and the thread that ran them.
struct Completions {
  struct Entry {
    IOReturn result;
    uint32_t bytes;
    std::thread::id thread;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Entry> entries;
  size_t stopAt = 0;  // stop the current run loop once this many arrived

  static void callback(void *refcon, IOReturn result, void *arg0);
  size_t count();
  // Runs the calling thread's run loop until `n` completions arrived.
  void runUntil(size_t n);
};

// Releases a COM-style object on scope exit.
template <typename T>
struct Ref {
  T **p = nullptr;
  Ref() = default;
  explicit Ref(T **q) : p(q) {}
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  ~Ref() {
    if (p) (*p)->Release(p);
  }
  void reset(T **q = nullptr) {
    if (p) (*p)->Release(p);
    p = q;
  }
  T **operator->() const { return p; }
  operator T **() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace usbtest
