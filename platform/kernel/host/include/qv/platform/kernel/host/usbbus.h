// The user side's simulated USB bus (/var/run/qvusbsim/bus, only in a
// sandbox) as USB hardware of the kernel host: each device on it becomes an
// IOUSBDevice nub whose requests and transfers go to the bus's model. The
// bus is an untrusted peer: every wait on it is bounded, and what it sends
// is checked before use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace palkernd {

class BusConnection;

class UsbBusWatcher {
 public:
  UsbBusWatcher() = default;
  ~UsbBusWatcher();  // stop()
  UsbBusWatcher(const UsbBusWatcher &) = delete;
  UsbBusWatcher &operator=(const UsbBusWatcher &) = delete;

  // Scans now and then on a thread of its own: when the bus's socket
  // appears, periodically, and at once when the bus reports a device gone.
  void start();
  // Ends the thread and unplugs the nubs of the bus's devices.
  void stop();
  // One scan, now: devices new on the bus are plugged, those gone (or
  // plugged again as a new instance) unplugged. The number of the bus's
  // devices published, or -1 when the bus is not there.
  int scan();
  // Wakes the thread for a scan (from any thread, any lock held).
  void poke();
  size_t published();
  // control.sock's unplug and plug of a bus device: the nub goes and stays
  // away until plugged again (the device stays on the bus). false when the
  // location holds no device of the bus (plug: none parked there).
  bool unplug(uint32_t location);
  bool plug(uint32_t location);

 private:
  void run();
  void unplugAll();
  void dropBus();

  std::mutex scanMutex_;  // one scan at a time
  std::shared_ptr<BusConnection> bus_;
  std::map<uint32_t, uint64_t> plugged_;  // location -> the bus's instance id
  std::map<uint32_t, uint64_t> refused_;  // not published (location taken), not tried again
  std::map<uint32_t, uint64_t> parked_;   // unplugged by control.sock

  std::mutex mutex_;
  std::condition_variable cv_;
  bool poked_ = false, stopping_ = false;
  std::thread thread_;
};

// The host's watcher.
UsbBusWatcher &usbBus();

}  // namespace palkernd
