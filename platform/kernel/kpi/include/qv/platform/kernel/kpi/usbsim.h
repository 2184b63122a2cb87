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

#include <map>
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

// Plugs a device and registers its nub (matching runs); false when the
// location is taken or the device descriptor is not 18 bytes.
KPI_EXPORT bool hostUsbPlug(const UsbDeviceSpec &spec);
KPI_EXPORT bool hostUsbUnplug(uint32_t location);
KPI_EXPORT void hostUsbUnplugAll();
// The next `count` transfers on the endpoint meet the fault.
KPI_EXPORT bool hostUsbInject(uint32_t location, uint8_t endpoint, UsbFault fault, unsigned count = 1);
// Bytes queued on an IN endpoint now, as the device sends them.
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
