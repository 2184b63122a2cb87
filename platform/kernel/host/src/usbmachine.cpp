// Reads the machine file's "usb" array. Each entry:
//   {"location": n, "address": n, "speed": 0-2,
//    "device": "<hex>", "configurations": ["<hex>", ...],
//    "strings": {"<index>": "<hex>"}, "loopback": {"<out ep>": <in ep>},
//    "bidirectional": [ep, ...], "faults": [{"endpoint": n, "fault": "stall"|"timeout"|"hold"|"refuse",
//    "count": n}]}
// Descriptor bytes stay as given (the device may be hostile); only the form
// of the file is checked here.
#include "usbmachine.h"

#include <qv/platform/kernel/kpi/usbsim.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <string>

namespace palkernd {

namespace {

namespace pt = boost::property_tree;

constexpr size_t kMaxDescriptor = 65535;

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

bool readDevice(const pt::ptree &node, kpi::UsbDeviceSpec &spec,
                std::vector<std::tuple<uint8_t, kpi::UsbFault, unsigned>> &faults) {
  if (!inRange<uint32_t>(node, "location", 0xFFFFFFFF, spec.location, 0) ||
      !inRange<uint16_t>(node, "address", 127, spec.address, 1) ||
      !inRange<uint8_t>(node, "speed", 2, spec.speed, kUSBDeviceSpeedHigh))
    return false;
  if (!hexBytes(node.get<std::string>("device", ""), spec.deviceDescriptor) || spec.deviceDescriptor.size() != 18)
    return false;
  if (auto configs = node.get_child_optional("configurations")) {
    for (auto &c : *configs) {
      std::vector<uint8_t> bytes;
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
      unsigned count = 1;
      if (!inRange<uint8_t>(f.second, "endpoint", 0xFF, endpoint, 0) ||
          !inRange<unsigned>(f.second, "count", 1000, count, 1))
        return false;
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
    std::vector<std::tuple<uint8_t, kpi::UsbFault, unsigned>> faults;
    bool ok = false;
    try {
      ok = readDevice(entry.second, spec, faults);
    } catch (const std::exception &) {
      ok = false;
    }
    if (!ok || !kpi::hostUsbPlug(spec)) {
      IOLog("palkernd: usb device %d of the machine file refused\n", index++);
      continue;
    }
    for (auto &[endpoint, fault, count] : faults) kpi::hostUsbInject(spec.location, endpoint, fault, count);
    IOLog("palkernd: usb device at 0x%08x plugged\n", spec.location);
    ++plugged;
    ++index;
  }
  return plugged;
}

}  // namespace palkernd
