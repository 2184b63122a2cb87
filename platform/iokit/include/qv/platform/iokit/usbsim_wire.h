// The messages between the USB stand-in's simulated backend (every process
// of a sandbox) and the simulated bus (testing/sim/usb). One stream socket
// per process; each frame is a 4-byte length, a fixed header and a payload.
// Requests carry a non-zero sequence number and get exactly one reply with
// the same number; COMPLETE frames (sequence 0) are pushed by the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::usbsim::wire {

// The bus listens here; the stand-in uses the simulated backend when it
// exists (only ever in a sandbox).
inline constexpr const char *kSocketPath = "/var/run/qvusbsim/bus";

// Frames above this are refused by both ends (a transfer is at most 512 KiB
// in the USB layer; 16 MiB leaves room and bounds a hostile length).
inline constexpr uint32_t kMaxFrame = 16u << 20;

enum class Op : uint32_t {
  Enumerate = 1,   // reply payload: device records
  State,           // reply a: current configuration value
  OpenDevice,      // seize for owner
  CloseDevice,
  OpenInterface,   // a: interface; reply b: its current alternate setting
  CloseInterface,  // a: interface (aborts the owner's pending transfers)
  SetConfig,       // a: value
  SetAlt,          // a: interface, b: alternate setting
  Control,         // a: interface or kDeviceRecipient, b: endpoint, payload: setup + OUT data;
                   // reply a: bytes done, payload: IN data
  Submit,          // a: interface, b: endpoint, c: length, d: transfer id, payload: OUT data
  Abort,           // a: interface, b: endpoint
  ClearHalt,       // a: interface, b: endpoint
  ReEnumerate,
  Complete = 100,  // pushed; d: transfer id, a: bytes, payload: IN data
};

inline constexpr uint32_t kDeviceRecipient = 0xFFFFFFFF;

struct Header {
  uint32_t op = 0;
  uint32_t seq = 0;
  uint64_t dev = 0;    // device instance id (never reused on one bus)
  uint64_t owner = 0;  // the claiming object's token within the process
  int32_t status = 0;  // IOReturn of a reply or completion
  uint32_t a = 0, b = 0, c = 0, d = 0;
};

struct Frame {
  Header h;
  std::vector<uint8_t> payload;
};

// Whole-frame I/O on a blocking socket. false on a closed or failed socket
// or a frame that breaks the limits.
bool sendFrame(int fd, const Header &h, const void *payload, size_t size);
bool recvFrame(int fd, Frame &f);

// A device as enumerated.
struct DeviceRecord {
  uint64_t id = 0;
  uint32_t location = 0;
  uint8_t currentConfig = 0;  // bConfigurationValue, 0 unconfigured
  std::vector<uint8_t> deviceDescriptor;             // 18 bytes
  std::vector<std::vector<uint8_t>> configurations;  // whole descriptors by index
};

std::vector<uint8_t> encodeDevices(const std::vector<DeviceRecord> &devices);
// false for malformed bytes (nothing partial is returned).
bool decodeDevices(const uint8_t *bytes, size_t size, std::vector<DeviceRecord> &out);

}  // namespace qv::usbsim::wire
