// The seam between the IOKit USB stand-in (device and interface objects,
// plug-ins, run-loop delivery) and whatever carries USB traffic. One
// backend serves a process. Backends: the simulated bus (a socket in the
// sandbox), null (finds no devices); a backend over Linux usbfs can follow
// behind the same slots.
//
// Conventions for every slot:
// - `dev` is the backend's id of one plugged instance of a device; an id
//   is never reused, so an object kept across an unplug answers
//   kIOReturnNoDevice for good.
// - `owner` is the token of the stand-in object that claims (a device or
//   interface object); claims are exclusive per token, across threads and
//   processes, and die with the process that holds them.
// - Slots may be called from any thread, concurrently. Every slot but
//   submit's completion is synchronous; "blocks" below means one round trip
//   to the bus (or the kernel), bounded by the bus being alive.
#pragma once

#include "qv/platform/iokit/iokit.h"
#include "qv/platform/iokit/usbsim_wire.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qv::iokit {

using DeviceRecord = qv::usbsim::wire::DeviceRecord;

struct Setup {
  uint8_t bmRequestType, bRequest;
  uint16_t wValue, wIndex, wLength;
};

// Called exactly once per accepted submission, from a backend thread, after
// the IN data (if any) is in the caller's buffer. Never called inline from
// submit.
using Completion = std::function<void(IOReturn result, uint32_t bytes)>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char *name() const = 0;

  // The devices now on the bus. Blocks. Success with an empty list when
  // there are none.
  virtual IOReturn enumerate(std::vector<DeviceRecord> &out) = 0;
  // The current configuration value of a device. Blocks. NoDevice.
  virtual IOReturn configuration(uint64_t dev, uint8_t &value) = 0;

  // Seize the device (USBDeviceOpenSeize) / give it back. Blocks.
  // ExclusiveAccess when another owner holds it; NoDevice.
  virtual IOReturn openDevice(uint64_t dev, uint64_t owner) = 0;
  virtual IOReturn closeDevice(uint64_t dev, uint64_t owner) = 0;

  // Claim an interface of the current configuration; alt receives its
  // current alternate setting. Blocks. ExclusiveAccess (another owner or a
  // driver holds it), NotFound-as-BadArgument (no such interface), NoDevice.
  virtual IOReturn openInterface(uint64_t dev, uint8_t intf, uint64_t owner, uint8_t &alt) = 0;
  // Completes the owner's pending transfers on it with Aborted first.
  virtual IOReturn closeInterface(uint64_t dev, uint8_t intf, uint64_t owner) = 0;

  // NotOpen unless owner has seized the device. Blocks.
  virtual IOReturn setConfiguration(uint64_t dev, uint64_t owner, uint8_t value) = 0;
  // NotOpen unless owner holds the interface; BadArgument for a setting
  // that does not exist. Pending transfers of the interface are aborted.
  virtual IOReturn setAlternate(uint64_t dev, uint8_t intf, uint64_t owner, uint8_t alt) = 0;

  // A control transfer: on the device's default pipe (intf < 0) or on a
  // control endpoint of a claimed interface. IN data lands in data (at most
  // wLength bytes); done receives the bytes moved. Blocks up to timeoutMs
  // (0: no limit): TransactionTimeout. PipeStalled when the device stalls
  // it, NotOpen for state-changing requests of a device the owner has not
  // seized.
  virtual IOReturn control(uint64_t dev, uint64_t owner, int intf, uint8_t endpoint,
                           const Setup &setup, void *data, uint32_t &done,
                           uint32_t timeoutMs) = 0;

  // Starts a bulk or interrupt transfer on an endpoint of a claimed
  // interface (address with direction bit). Does not wait for the data.
  // A failure is returned at once and then `done` is never called:
  // NotOpen, BadArgument (no such endpoint, zero packet size), NoDevice.
  virtual IOReturn submit(uint64_t dev, uint8_t intf, uint64_t owner, uint8_t endpoint,
                          void *buffer, uint32_t length, Completion done) = 0;
  // Completes every pending transfer of the endpoint with Aborted and the
  // bytes moved so far; the completions are issued before this returns.
  virtual IOReturn abort(uint64_t dev, uint8_t intf, uint64_t owner, uint8_t endpoint) = 0;
  // Aborts as above, clears the host-side halt and sends
  // CLEAR_FEATURE(ENDPOINT_HALT) to the device.
  virtual IOReturn clearHalt(uint64_t dev, uint8_t intf, uint64_t owner, uint8_t endpoint) = 0;
  // NotOpen unless seized; the device leaves and comes back as a new
  // instance at the same location.
  virtual IOReturn reenumerate(uint64_t dev, uint64_t owner) = 0;
};

// The process's backend, chosen once, at the first call: the simulated bus
// when its socket exists (only in a sandbox), else null. The simulated
// backend reconnects to a bus that was restarted; objects of the old bus
// then answer kIOReturnNoDevice.
Backend &backend();

std::unique_ptr<Backend> makeSimBackend();
std::unique_ptr<Backend> makeNullBackend();

}  // namespace qv::iokit
