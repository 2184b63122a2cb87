// A simulated USB bus for the IOKit USB stand-in. Devices are declared as
// data (DeviceSpec) and given behaviour by models (subclasses of Device);
// the bus serves every process of the sandbox over the stand-in's socket,
// so claims are exclusive across processes and end with their holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::usbsim {

struct EndpointSpec {
  uint8_t address = 0;     // bit 7: IN
  uint8_t attributes = 2;  // 0 control, 2 bulk, 3 interrupt
  uint16_t maxPacket = 64;
  uint8_t interval = 0;
};

struct AltSpec {
  uint8_t cls = 0xFF, subclass = 0, protocol = 0;
  std::vector<EndpointSpec> endpoints;
  std::vector<uint8_t> extra;  // class-specific descriptors after the interface
};

struct InterfaceSpec {
  std::vector<AltSpec> alts;  // alternate settings 0..n-1
};

struct ConfigSpec {
  uint8_t value = 1;
  std::vector<InterfaceSpec> interfaces;  // interface numbers 0..n-1
};

struct DeviceSpec {
  uint16_t vendor = 0, product = 0, bcdDevice = 0x0100;
  uint8_t cls = 0, subclass = 0, protocol = 0, maxPacket0 = 64;
  // UTF-8 texts; an empty one has no string index. Indexes: manufacturer 1,
  // product 2, serial 3.
  std::string manufacturer = "Corvane", productName = "Simulated", serial;
  std::vector<uint16_t> languages{0x0409};
  std::vector<ConfigSpec> configurations;
  bool startUnconfigured = false;
  // Sent as configuration 0 instead of the one built from `configurations`
  // (hostile bytes); the bus takes endpoints from it as the stand-in does.
  std::optional<std::vector<uint8_t>> rawConfig;
  bool stallGetInterface = false;  // GET_INTERFACE answered with a stall
  bool requestsNeedOpen = false;   // every device request needs the device seized

  std::vector<uint8_t> deviceDescriptor() const;
  std::vector<uint8_t> configDescriptor(size_t index) const;
  std::optional<std::vector<uint8_t>> stringDescriptor(uint8_t index) const;
};

struct Setup {
  uint8_t bmRequestType = 0, bRequest = 0;
  uint16_t wValue = 0, wIndex = 0, wLength = 0;
  uint8_t endpoint = 0;  // 0: the default pipe, else an interface's control endpoint
};

struct ControlReply {
  bool stall = false;
  std::vector<uint8_t> data;  // IN data (cut to wLength by the bus)
  // Answered this much later (the caller may time out first); an unplug
  // meanwhile answers no device at once.
  std::chrono::milliseconds delay{0};
  static ControlReply ok(std::vector<uint8_t> d = {}) { return {false, std::move(d), {}}; }
  static ControlReply stalled() { return {true, {}, {}}; }
};

// What a model does with bytes offered on a bulk or interrupt OUT endpoint.
enum class OutAction { Accept, Hold, Stall };
struct OutResult {
  OutAction action = OutAction::Accept;
  size_t accepted = SIZE_MAX;  // bytes taken before holding or stalling (SIZE_MAX: all)
};

// How queued IN data is cut into packets: Short ends with a short or
// zero-length packet (a transfer ends there); Exact sends full packets only
// where the data fills them, with no zero-length packet after a full one.
enum class Packets { Short, Exact };

class Bus;

class Device {
 public:
  explicit Device(DeviceSpec spec);
  virtual ~Device();
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  const DeviceSpec &spec() const { return m_spec; }
  // Every control request the device saw (standard ones included), and
  // the CLEAR_FEATURE(ENDPOINT_HALT) a pipe-stall clear sends.
  std::vector<Setup> controlLog() const;

  // Services for models and tests (take the bus lock; nothing happens while
  // the device is unplugged).
  void queueIn(uint8_t ep, const std::vector<uint8_t> &data, Packets how = Packets::Short);
  void queuePacket(uint8_t ep, std::vector<uint8_t> packet);  // one packet as it stands
  size_t queuedPackets(uint8_t ep) const;
  // Transfers the host has submitted on an endpoint and the bus not yet ended.
  size_t pendingTransfers(uint8_t ep) const;
  void dropQueued(uint8_t ep);
  void halt(uint8_t ep);         // device-side stall of an endpoint
  void releaseOut(uint8_t ep);   // offer held OUT data again
  void after(std::chrono::milliseconds delay, std::function<void()> fn);
  void unplugSelf();

 protected:
  // Hooks, run with the bus lock held on the bus thread (or a test thread
  // calling the bus).
  virtual void onAttach() {}
  virtual ControlReply onControl(const Setup &setup, const std::vector<uint8_t> &out);
  virtual OutResult onBulkOut(uint8_t ep, const uint8_t *data, size_t size);
  virtual void onHaltCleared(uint8_t ep) { (void)ep; }
  virtual void onAlternate(uint8_t intf, uint8_t alt) { (void)intf, (void)alt; }

  std::unique_lock<std::recursive_mutex> lock() const;
  // A copy of model state taken under the bus lock (for getters).
  template <typename T>
  T locked(const T &value) const {
    auto l = lock();
    return value;
  }

 private:
  friend class Bus;
  DeviceSpec m_spec;
  Bus *m_bus = nullptr;
  uint32_t m_location = 0;  // while plugged
  std::vector<Setup> m_controlLog;
};

class Bus {
 public:
  // Serves the stand-in's socket (the folder is created). One bus per sandbox.
  Bus();
  ~Bus();
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  // Plugs a model in at a location (the port's id from then on).
  uint32_t plug(std::shared_ptr<Device> device, uint32_t location);
  // Pending transfers complete with no device; the device leaves the list.
  void unplug(uint32_t location);
  // Back as a new instance, at the same location unless one is given.
  uint32_t replug(uint32_t location, uint32_t newLocation = 0);
  // "Another program's driver" holds this interface: opens are refused.
  void holdByDriver(uint32_t location, uint8_t interfaceNumber, bool held = true);
  // A host controller that loses pipe aborts at this location: aborted
  // transfers stay pending until data, an unplug or a close ends them.
  void loseAborts(uint32_t location, bool lost = true);
  // USBDeviceReEnumerate calls seen at this location.
  unsigned reenumerations(uint32_t location) const;
  // Processes connected now.
  size_t clients() const;

 private:
  friend class Device;
  struct Impl;
  std::unique_ptr<Impl> m;
};

}  // namespace qv::usbsim
