// usbsimd: serves the simulated USB bus for a sandbox from a JSON file of
// devices, until SIGTERM or SIGINT. Prints "ready" once the socket serves.
//
//   usbsimd devices.json
//   {"devices": [
//     {"kind": "usb488", "vendor": "0x1234", "product": "0x5678", "serial": "SN1",
//      "location": "0x14100000", "interruptIn": true,
//      "idn": "Corvane,SIM-1000,SN1,1.0", "responses": {"MEAS?": "1.5\n"}},
//     {"kind": "raw", "vendor": "0x1234", "product": "0x9abc", "serial": "R1",
//      "location": "0x14200000"}]}
// Kinds: usb488, usbtmc, raw. Numbers may be decimal or 0x-hexadecimal.
#include <qv/testing/sim/usb/Models.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace pt = boost::property_tree;
using namespace qv::usbsim;

namespace {

unsigned long number(const pt::ptree &t, const char *key, unsigned long max) {
  std::string text = t.get<std::string>(key);
  char *end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end || v > max) throw std::runtime_error(std::string("bad ") + key + ": " + text);
  return v;
}

std::shared_ptr<Device> makeDevice(const pt::ptree &d) {
  const std::string kind = d.get<std::string>("kind");
  const auto vendor = static_cast<uint16_t>(number(d, "vendor", 0xFFFF));
  const auto product = static_cast<uint16_t>(number(d, "product", 0xFFFF));
  const std::string serial = d.get<std::string>("serial", "");
  if (kind == "raw") return std::make_shared<RawDevice>(specs::raw(vendor, product, serial));
  DeviceSpec spec = kind == "usb488" ? specs::usb488(vendor, product, serial, d.get<bool>("interruptIn", true))
                    : kind == "usbtmc" ? specs::usbtmc(vendor, product, serial)
                                       : throw std::runtime_error("unknown kind: " + kind);
  auto tmc = std::make_shared<UsbtmcInstrument>(spec);
  if (auto idn = d.get_optional<std::string>("idn")) tmc->model().setIdn(*idn);
  if (auto responses = d.get_child_optional("responses"))
    for (auto &r : *responses) tmc->respond(r.first, r.second.data());
  return tmc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s devices.json\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before any thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    pt::ptree root;
    pt::read_json(argv[1], root);
    Bus bus;
    for (auto &d : root.get_child("devices"))
      bus.plug(makeDevice(d.second), static_cast<uint32_t>(number(d.second, "location", 0xFFFFFFFF)));
    std::printf("ready\n");
    std::fflush(stdout);
    int sig;
    sigwait(&stop, &sig);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "usbsimd: %s\n", e.what());
    return 1;
  }
  return 0;
}
