// Reads the machine file's "usb" array. Each entry:
//   {"location": n, "address": n, "speed": 0-2,
//    "device": "<hex>", "configurations": ["<hex>", ...],
//    "strings": {"<index>": "<hex>"}, "loopback": {"<out ep>": <in ep>},
//    "bidirectional": [ep, ...], "faults": [{"endpoint": n, "fault": "stall"|"timeout"|"hold"|"refuse",
//    "count": n}]}
// Descriptor bytes stay as given (the device may be hostile); only the form
// of the file is checked here.
#include "usbmachine.h"

#include <qv/platform/kernel/host/usbbus.h>
#include <qv/platform/kernel/kpi/usbsim.h>
#include <errno.h>
#include <stdlib.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace palkernd {

namespace {

namespace pt = boost::property_tree;

constexpr size_t kMaxDescriptor = 65535;

using FaultList = std::vector<std::tuple<uint8_t, kpi::UsbFault, unsigned>>;

// The machine file's devices as described, for a plug after an unplug.
std::mutex gUsbMutex;
std::map<uint32_t, std::pair<kpi::UsbDeviceSpec, FaultList>> gDevices;

// Decodes two hex digits per byte, in either case. For example, "0aFf" gives {0x0A, 0xFF} and an
// empty text gives an empty vector and true. An odd length, more than kMaxDescriptor bytes, or any
// non-hex character answers false, and out may then hold a partial decode.
bool hexBytes(const std::string &text, std::vector<uint8_t> &out) {
  if (text.size() % 2 || text.size() / 2 > kMaxDescriptor) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    auto digit = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

// Reads an optional integer key. When the key is absent, out takes fallback without a range check
// and the call answers true. When it is present, the value must lie in 0..max or the call answers
// false.
template <class T>
bool inRange(const pt::ptree &node, const char *key, T max, T &out, T fallback) {
  auto v = node.get_optional<long long>(key);
  if (!v) {
    out = fallback;
    return true;
  }
  if (*v < 0 || static_cast<unsigned long long>(*v) > max) return false;
  out = static_cast<T>(*v);
  return true;
}

// Fills spec and faults from one "usb" entry and answers false at the first malformed part. spec
// and faults may then be partly filled, and the caller discards both.
bool readDevice(const pt::ptree &node, kpi::UsbDeviceSpec &spec, FaultList &faults) {
  if (!inRange<uint32_t>(node, "location", 0xFFFFFFFF, spec.location, 0) ||
      !inRange<uint16_t>(node, "address", 127, spec.address, 1) ||
      !inRange<uint8_t>(node, "speed", 2, spec.speed, kUSBDeviceSpeedHigh))
    return false;
  // "device" is the only required field. It must decode to exactly 18 bytes, the USB device
  // descriptor's length. A missing key reads as empty and fails that test.
  if (!hexBytes(node.get<std::string>("device", ""), spec.deviceDescriptor) || spec.deviceDescriptor.size() != 18)
    return false;
  if (auto configs = node.get_child_optional("configurations")) {
    for (auto &c : *configs) {
      std::vector<uint8_t> bytes;
      // The size test runs before the push, so at most 255 configurations are kept and a 256th
      // fails the whole entry.
      if (!hexBytes(c.second.data(), bytes) || spec.configurations.size() >= 255) return false;
      spec.configurations.push_back(std::move(bytes));
    }
  }
  if (auto strings = node.get_child_optional("strings")) {
    for (auto &s : *strings) {
      std::vector<uint8_t> bytes;
      unsigned long index = 0;
      try {
        index = std::stoul(s.first);
      } catch (const std::exception &) {
        return false;
      }
      if (index > 255 || !hexBytes(s.second.data(), bytes)) return false;
      // String keys are decimal indexes 0..255. A repeated index keeps the last bytes given.
      spec.strings[uint8_t(index)] = std::move(bytes);
    }
  }
  if (auto loops = node.get_child_optional("loopback")) {
    for (auto &l : *loops) {
      unsigned long out = 0;
      try {
        out = std::stoul(l.first);
      } catch (const std::exception &) {
        return false;
      }
      auto in = l.second.get_value_optional<unsigned>();
      // Keys are OUT endpoint numbers 0..0x0F, and each maps to an IN address 0x81..0x8F
      // (direction bit set). A value of 0x80 or anything beyond 0x8F fails the entry.
      if (out > 0x0F || !in || *in < 0x81 || *in > 0x8F) return false;
      spec.loopback[uint8_t(out)] = uint8_t(*in);
    }
  }
  if (auto both = node.get_child_optional("bidirectional")) {
    for (auto &b : *both) {
      auto ep = b.second.get_value_optional<unsigned>();
      if (!ep || *ep > 0xFF) return false;
      spec.bidirectional.push_back(uint8_t(*ep));
    }
  }
  if (auto list = node.get_child_optional("faults")) {
    for (auto &f : *list) {
      uint8_t endpoint = 0;
      // count defaults to 1 and may be 0..1000; endpoint defaults to 0.
      unsigned count = 1;
      if (!inRange<uint8_t>(f.second, "endpoint", 0xFF, endpoint, 0) ||
          !inRange<unsigned>(f.second, "count", 1000, count, 1))
        return false;
      // Only the four names map to a fault kind. A missing "fault" key reads as empty and fails
      // the entry.
      std::string kind = f.second.get<std::string>("fault", "");
      kpi::UsbFault fault;
      if (kind == "stall")
        fault = kpi::UsbFault::Stall;
      else if (kind == "timeout")
        fault = kpi::UsbFault::Timeout;
      else if (kind == "hold")
        fault = kpi::UsbFault::Hold;
      else if (kind == "refuse")
        fault = kpi::UsbFault::Refuse;
      else
        return false;
      faults.emplace_back(endpoint, fault, count);
    }
  }
  return true;
}

}  // namespace

// An unreadable or non-JSON file, or one with no "usb" key, plugs nothing and answers 0. An
// exception while reading an entry counts as a malformed entry.
int plugMachineUsbDevices(const char *path) {
  pt::ptree tree;
  try {
    pt::read_json(path, tree);
  } catch (const std::exception &) {
    return 0;
  }
  auto list = tree.get_child_optional("usb");
  if (!list) return 0;
  int plugged = 0, index = 0;
  for (auto &entry : *list) {
    kpi::UsbDeviceSpec spec;
    FaultList faults;
    bool ok = false;
    try {
      ok = readDevice(entry.second, spec, faults);
    } catch (const std::exception &) {
      ok = false;
    }
    // index counts every entry, plugged or refused, so a log line names the refused entry's
    // position in the array, counting from 0.
    if (!ok || !kpi::hostUsbPlug(spec)) {
      IOLog("palkernd: usb device %d of the machine file refused\n", index++);
      continue;
    }
    // Faults are injected only after a successful plug, since they address the device by its
    // location. Each injection's result is ignored.
    for (auto &[endpoint, fault, count] : faults) kpi::hostUsbInject(spec.location, endpoint, fault, count);
    IOLog("palkernd: usb device at 0x%08x plugged\n", spec.location);
    {
      std::lock_guard<std::mutex> g(gUsbMutex);
      // The spec and faults are stored only after a successful plug, so "usb plug" can later
      // replug this description with the same faults. A second entry at the same location replaces
      // the first.
      gDevices[spec.location] = {spec, faults};
    }
    ++plugged;
    ++index;
  }
  return plugged;
}

namespace {

// A whole unsigned number (decimal, or hex with 0x) no larger than max.
bool number(const std::string &text, unsigned long max, unsigned long *out) {
  // Signs are refused because strtoul would accept "-1" and wrap it. Base 0 takes decimal, 0x hex
  // or leading-0 octal. errno catches overflow and *end catches trailing text. For example,
  // "0x1ff" against max 0xFF reads 511 and fails.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text.c_str(), &end, 0);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

std::string injectUsb(const std::string &verb, std::istringstream &in) {
  std::string where, endpoint, count, extra;
  in >> where >> endpoint >> count >> extra;
  unsigned long location = 0, address = 0, times = 1;
  if (!number(where, 0xFFFFFFFF, &location)) return "error bad location";
  if (!number(endpoint, 0xFF, &address)) return "error bad endpoint";
  if (!count.empty() && (!number(count, 1000, &times) || times == 0)) return "error bad count";
  if (!extra.empty()) return "error too many arguments";
  // Any verb other than stall or timeout becomes Hold; controlUsb only passes "hold" here.
  const kpi::UsbFault fault = verb == "stall"     ? kpi::UsbFault::Stall
                              : verb == "timeout" ? kpi::UsbFault::Timeout
                                                  : kpi::UsbFault::Hold;
  if (!kpi::hostUsbInject(uint32_t(location), uint8_t(address), fault, unsigned(times))) return "error no such device";
  return "ok";
}

std::string plugUsb(const std::string &verb, std::istringstream &in) {
  std::string where, extra;
  in >> where >> extra;
  unsigned long location = 0;
  if (!number(where, 0xFFFFFFFF, &location)) return "error bad location";
  if (!extra.empty()) return "error too many arguments";
  const uint32_t at = uint32_t(location);
  // The simulated bus is tried first. Only a location it does not own is looked up among the
  // machine file's devices. A location never plugged from the file answers "no such device" rather
  // than "not plugged".
  if (verb == "unplug") {
    if (usbBus().unplug(at)) return "ok";
    {
      std::lock_guard<std::mutex> g(gUsbMutex);
      if (!gDevices.count(at)) return "error no such device";
    }
    return kpi::hostUsbUnplug(at) ? "ok" : "error not plugged";
  }
  if (usbBus().plug(at)) return "ok";
  // The stored spec is copied under the lock, so hostUsbPlug and the fault injections run without
  // holding gUsbMutex.
  std::pair<kpi::UsbDeviceSpec, FaultList> device;
  {
    std::lock_guard<std::mutex> g(gUsbMutex);
    auto it = gDevices.find(at);
    if (it == gDevices.end()) return "error no such device";
    device = it->second;
  }
  if (!kpi::hostUsbPlug(device.first)) return "error location in use";
  for (auto &[endpoint, fault, count] : device.second) kpi::hostUsbInject(at, endpoint, fault, count);
  return "ok";
}

}  // namespace

// Answers false only when the first word is not "usb". Every usb line gets an answer, and a
// missing or unknown verb gets "error unknown usb command".
bool controlUsb(const std::string &line, std::string *answer) {
  std::istringstream in(line);
  std::string word, verb;
  in >> word;
  if (word != "usb") return false;
  in >> verb;
  if (verb == "stall" || verb == "timeout" || verb == "hold") {
    *answer = injectUsb(verb, in);
  } else if (verb == "unplug" || verb == "plug") {
    *answer = plugUsb(verb, in);
  } else if (verb == "rescan") {
    // A negative count from the scan means there is no bus; otherwise the count of devices found
    // is answered.
    int n = usbBus().scan();
    *answer = n < 0 ? "error no usb bus" : std::to_string(n);
  } else {
    *answer = "error unknown usb command";
  }
  return true;
}

}  // namespace palkernd
