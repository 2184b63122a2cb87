/*
 * The simulated USB hardware behind the IOUSB nubs (the host's side; kernel
 * code never calls these).  A device is data: its descriptors as bytes (a
 * hostile device sends anything, so nothing here is trusted), string
 * descriptors by index, and what its bulk and interrupt endpoints do:
 *
 * - an OUT endpoint with a loopback peer queues every accepted write as one
 *   message on that IN endpoint; other OUT endpoints swallow their data;
 * - an IN transfer takes up to its length from the first message (the rest
 *   stays queued) and completes with the residual; with nothing queued it
 *   waits, until its no-data time-out, an abort, or the device leaving.
 *
 * Faults are injected per endpoint for its next transfers: a stall (the
 * endpoint halts until its stall is cleared), a transaction time-out, a hold
 * (the transfer stays pending until aborted), a refused submission.
 * Unplugging completes whatever is pending with kIOReturnNoDevice and
 * terminates the nub.
 */
#ifndef QV_KERN_USBSIM_H
#define QV_KERN_USBSIM_H

#include "qv/platform/kernel/kpi/IOUSB.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kpi {

struct UsbDeviceSpec {
  uint32_t location = 0;  // the port; unique among plugged devices
  uint16_t address = 1;   // the device's USB address
  uint8_t speed = kUSBDeviceSpeedHigh;
  std::vector<uint8_t> deviceDescriptor;             // 18 bytes as sent
  std::vector<std::vector<uint8_t>> configurations;  // by index, as sent
  std::map<uint8_t, std::vector<uint8_t>> strings;   // by index (any language), as sent
  std::map<uint8_t, uint8_t> loopback;               // OUT endpoint address -> IN endpoint address
  // Endpoints whose pipes the host controller reports as bidirectional.
  std::vector<uint8_t> bidirectional;
};

enum class UsbFault { Stall, Timeout, Hold, Refuse };

// A device whose requests and transfers another party serves (the user
// side's simulated bus, in another process). The nub calls it with no USB
// lock held, from any thread; whatever it answers is untrusted. Injected
// faults still apply on the nub's side before anything reaches it.
class UsbRemoteDevice {
 public:
  // Once per accepted submission, from any thread: the status, the bytes
  // moved and, for IN, the data (the nub copies at most what it asked for).
  using Done = std::function<void(IOReturn status, uint32_t bytes, const std::vector<uint8_t> &in)>;
  virtual ~UsbRemoteDevice() = default;
  // A control request on the default pipe (interface < 0) or an interface's
  // control endpoint; IN data to data, at most length bytes, *done the
  // bytes moved. Waits at most timeoutMs for the answer
  // (kIOUSBTransactionTimeout), or a bounded time of its own when 0.
  virtual IOReturn control(int interface, uint8_t endpoint, uint8_t type, uint8_t request, uint16_t value,
                           uint16_t index, uint16_t length, uint8_t *data, uint32_t *done, uint32_t timeoutMs) = 0;
  virtual IOReturn setConfiguration(uint8_t value) = 0;
  virtual IOReturn setAlternate(uint8_t interface, uint8_t alternate) = 0;
  // Starts a bulk or interrupt transfer; a refusal is returned and done is
  // never called. OUT data is copied before this returns.
  virtual IOReturn submit(uint8_t interface, uint8_t endpoint, const uint8_t *out, uint32_t length, Done done) = 0;
  // Ends the endpoint's transfers on the device's side; does not wait.
  virtual void abort(uint8_t interface, uint8_t endpoint) = 0;
  // Clears the device's halt of the endpoint (CLEAR_FEATURE).
  virtual IOReturn clearHalt(uint8_t interface, uint8_t endpoint) = 0;
  // The nub was unplugged: whatever the device holds for it is given back
  // (the device may be published again). Does not wait.
  virtual void release() = 0;
};

// Plugs a device and registers its nub (matching runs); false when the
// location is taken or the device descriptor is not 18 bytes.
KPI_EXPORT bool hostUsbPlug(const UsbDeviceSpec &spec);
// A device served by remote: the spec's descriptors describe it (strings
// and endpoint behaviour are the remote's); false as hostUsbPlug.
KPI_EXPORT bool hostUsbPlugRemote(const UsbDeviceSpec &spec, std::shared_ptr<UsbRemoteDevice> remote);
KPI_EXPORT bool hostUsbUnplug(uint32_t location);
KPI_EXPORT void hostUsbUnplugAll();
// The next `count` transfers on the endpoint meet the fault.
KPI_EXPORT bool hostUsbInject(uint32_t location, uint8_t endpoint, UsbFault fault, unsigned count = 1);
// Bytes queued on an IN endpoint now, as the device sends them (not for a
// remote device).
KPI_EXPORT bool hostUsbQueueIn(uint32_t location, uint8_t endpoint, const std::vector<uint8_t> &bytes);
// The nub of a plugged device (no reference added), or null.
KPI_EXPORT IOUSBDevice *hostUsbDevice(uint32_t location);
// Device requests the device has seen (standard ones included), as
// "type request value index length" in hex, and how many asked for a
// string descriptor.
KPI_EXPORT std::vector<std::string> hostUsbRequestLog(uint32_t location);
// Transfers pending on an endpoint (tests wait on it, not on time).
KPI_EXPORT size_t hostUsbPending(uint32_t location, uint8_t endpoint);

}  // namespace kpi

#endif
