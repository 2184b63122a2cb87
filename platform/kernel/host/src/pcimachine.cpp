// The machine file's "pci" section (functions with their BARs, PCI Express
// link widths, registry properties and faults) and the control commands
// that plug and unplug functions, raise and lower lines, read write logs,
// inject configuration faults, and suspend and resume devices.
#include "pcimachine.h"

#include <qv/platform/kernel/kpi/IOService.h>
#include <qv/platform/kernel/kpi/pcisim.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

namespace palkernd {

namespace {

namespace pt = boost::property_tree;
using Location = std::tuple<unsigned, unsigned, unsigned>;

// Largest firmware image of a DMA chip.
constexpr size_t kMaxFirmware = 16u << 20;

// Guards gSpecs. The "plug" command copies a spec out under this lock and plugs it without holding
// the lock.
std::mutex gMutex;
// Keyed by (bus, device, function) and filled only by entries that plugged at load. A later entry
// at the same location replaces the stored spec.
std::map<Location, kpi::PciFunctionSpec> gSpecs;  // as described, for a later plug

// A name or text as it may go into the log: printable, at most 64 bytes.
std::string loggable(const std::string &text) {
  std::string out;
  // Cuts to 64 bytes first, then swaps each unprintable byte: "a\nb" becomes "a?b".
  for (char c : text.substr(0, 64)) out += isprint(static_cast<unsigned char>(c)) ? c : '?';
  return out;
}

// A property value: one that starts with a digit or a sign is a 32-bit
// unsigned number (decimal or 0x hex) or malformed; anything else is text.
// (The JSON reader keeps no types: "7" and 7 are both the number 7.)
bool parseProperty(const std::string &name, const pt::ptree &value, kpi::PciFunctionSpec::Property *p,
                   std::string *why) {
  p->name = name;
  // A node with children is an object or array, never a plain value.
  if (!value.empty()) {
    *why = "not a number or text";
    return false;
  }
  const std::string &text = value.data();
  // A leading sign counts as numeric but never parses: n stays 0 and end stays null, so "-1" and
  // "+5" are refused as malformed numbers rather than kept as text.
  if (!text.empty() && (isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-' || text[0] == '+')) {
    char *end = nullptr;
    errno = 0;
    // Base 0 takes decimal, 0x hex and leading-zero octal: "0x10" gives 16, "010" gives 8.
    unsigned long long n = isdigit(static_cast<unsigned char>(text[0])) ? strtoull(text.c_str(), &end, 0) : 0;
    // Trailing characters ("12ab") leave *end non-zero, errno catches overflow, and the bound
    // refuses 4294967296 and above.
    if (!end || *end || errno || n > 0xFFFFFFFFull) {
      *why = "not a 32-bit unsigned number";
      return false;
    }
    p->isNumber = true;
    p->number = uint32_t(n);
  } else {
    p->isNumber = false;
    p->text = text;
  }
  *why = kpi::hostPciCheckProperty(*p);
  return why->empty();
}

// The entry's registry properties; a malformed or refused one is skipped
// and logged, the function keeps the others.
void parseProperties(const pt::ptree &f, unsigned entry, kpi::PciFunctionSpec *s) {
  auto properties = f.get_child_optional("properties");
  if (!properties) return;
  // A plain value such as "properties": "x" throws, and loadPciMachine then skips the whole entry.
  // An empty object passes and adds nothing.
  if (properties->empty() && !properties->data().empty()) throw std::range_error("properties are not an object");
  unsigned seen = 0;
  for (auto &[name, value] : *properties) {
    kpi::PciFunctionSpec::Property p;
    std::string why;
    // The count goes up before the test, so the 65th property ends the loop and it and every later
    // one are dropped with a single log line.
    if (seen++ == 64) {
      IOLog("palkernd: PCI entry %u of the machine file: properties after the 64th skipped\n", entry);
      return;
    }
    bool twice = false;
    // Only accepted properties are compared, so a repeated name keeps the first accepted value. If
    // the first was refused, a later one with the same name can still get in.
    for (const auto &q : s->properties) twice = twice || q.name == name;
    if (twice) why = "named twice";
    // parseProperty runs only when the name is not a repeat.
    if (why.empty() && parseProperty(name, value, &p, &why)) {
      s->properties.push_back(p);
      continue;
    }
    IOLog("palkernd: PCI entry %u of the machine file: property \"%s\" skipped: %s\n", entry, loggable(name).c_str(),
          why.c_str());
  }
}

// The DMA chip of a function: identification, the BAR that shows the
// firmware image, busy reads, the device's data rate and the image (hex).
void parseDmaChip(const pt::ptree &d, kpi::PciDmaChipSpec *chip) {
  // Unset identification and firmware_bar keep the chip's current values, while busy_reads and
  // bytes_per_ms fall back to 0.
  if (d.empty()) throw std::range_error("dma is not an object");
  chip->identification = d.get<uint32_t>("identification", chip->identification);
  chip->firmwareBar = d.get<unsigned>("firmware_bar", chip->firmwareBar);
  chip->busyReads = d.get<unsigned>("busy_reads", 0);
  chip->bytesPerMillisecond = d.get<unsigned>("bytes_per_ms", 0);
  std::string hex = d.get<std::string>("firmware", "");
  // Two hex digits per byte, so an odd length or more than 32 Mi characters throws and the entry
  // is skipped.
  if (hex.size() % 2 || hex.size() > 2 * kMaxFirmware) throw std::range_error("firmware image malformed or too large");
  chip->firmware.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(hex[i])) || !isxdigit(static_cast<unsigned char>(hex[i + 1])))
      throw std::range_error("firmware image is not hex");
    // "a0ff" gives the bytes 0xA0 and 0xFF.
    chip->firmware.push_back(uint8_t(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
}

// Any range_error, or any ptree error from a get without a default (a BAR with no index or size, a
// value of the wrong type), propagates to loadPciMachine, which logs it and skips the entry.
kpi::PciFunctionSpec parseFunction(const pt::ptree &f, unsigned entry) {
  if (f.empty()) throw std::range_error("not an object");
  kpi::PciFunctionSpec s;
  // Reads the key as unsigned long long, uses the fallback when the key is absent, and throws
  // above max. A device of 32 throws "device out of range".
  auto bounded = [&](const char *key, unsigned long long max, unsigned long long fallback) {
    unsigned long long v = f.get<unsigned long long>(key, fallback);
    if (v > max) throw std::range_error(std::string(key) + " out of range");
    return v;
  };
  s.bus = unsigned(bounded("bus", 255, 0));
  s.device = unsigned(bounded("device", 31, 0));
  s.function = unsigned(bounded("function", 7, 0));
  s.vendor = uint16_t(bounded("vendor", 0xFFFF, 0));
  s.deviceId = uint16_t(bounded("device_id", 0xFFFF, 0));
  s.subsystemVendor = uint16_t(bounded("subsystem_vendor", 0xFFFF, 0));
  s.subsystem = uint16_t(bounded("subsystem", 0xFFFF, 0));
  s.revision = uint8_t(bounded("revision", 0xFF, 0));
  s.classCode = uint32_t(bounded("class", 0xFFFFFF, 0));
  // Defaults to 256 and is capped at 4096; other values are not checked here.
  s.configSize = unsigned(bounded("config_size", 4096, 256));
  s.interruptPin = uint8_t(bounded("interrupt_pin", 4, 1));
  s.bridge = f.get<bool>("bridge", false);
  s.secondaryBus = unsigned(bounded("secondary_bus", 255, 0));
  s.maxLinkWidth = unsigned(bounded("max_link_width", 32, 0));
  // Defaults to the maximum width but is not compared with it here.
  s.linkWidth = unsigned(bounded("link_width", 32, s.maxLinkWidth));
  if (auto bars = f.get_child_optional("bars")) {
    for (auto &[name, b] : *bars) {
      // Tested before each push, so the seventh BAR throws.
      if (s.bars.size() == 6) throw std::range_error("more than six BARs");
      kpi::PciBarSpec bar;
      bar.index = b.get<unsigned>("index");
      std::string type = b.get<std::string>("type", "mem32"), model = b.get<std::string>("model", "memory");
      if (type == "mem32")
        bar.kind = kpi::PciBarSpec::kMem32;
      else if (type == "mem64")
        bar.kind = kpi::PciBarSpec::kMem64;
      else if (type == "io")
        bar.kind = kpi::PciBarSpec::kIo;
      else
        throw std::range_error("unknown BAR type");
      if (model != "memory" && model != "registers" && model != "dma") throw std::range_error("unknown BAR model");
      // "memory" leaves both flags false.
      bar.registers = model == "registers";
      bar.dma = model == "dma";
      bar.size = b.get<unsigned long long>("size");
      s.bars.push_back(bar);
    }
  }
  // Property problems are logged and skipped. Only a properties value that is not an object
  // throws.
  parseProperties(f, entry, &s);
  if (auto dma = f.get_child_optional("dma")) parseDmaChip(*dma, &s.dma);
  return s;
}

bool parseLocation(const std::string &text, Location *at) {
  unsigned b, d, f;
  char end;
  // The trailing %c catches extra text: "0:1.2" converts 3 fields, while "0:1.2x" converts 4 and
  // fails. Values past the bus, device or function ranges fail too.
  if (sscanf(text.c_str(), "%u:%u.%u%c", &b, &d, &f, &end) != 3 || b > 255 || d > 31 || f > 7) return false;
  *at = {b, d, f};
  return true;
}

// The power-managed drivers on the function's nub go to the state.
std::string setPower(const Location &at, unsigned long state) {
  // The nub is released before returning.
  IOService *nub = kpi::hostPciCopyNub(std::get<0>(at), std::get<1>(at), std::get<2>(at));
  if (!nub) return "error no such device";
  std::string answer = "error no power-managed driver";
  OSIterator *it = nub->getChildIterator(gIOServicePlane);
  // Children are retained and collected first, so each stays referenced while its power state
  // changes after the iterator is released.
  std::vector<IOService *> drivers;
  while (auto *s = OSDynamicCast(IOService, it->getNextObject())) {
    s->retain();
    drivers.push_back(s);
  }
  it->release();
  for (IOService *s : drivers) {
    // Drivers reporting a negative state are passed over. The answer comes from the last driver
    // changed, so a later success hides an earlier refusal.
    if (s->getPowerState() >= 0) {
      IOReturn r = s->changePowerStateTo(state);
      answer = r == kIOReturnSuccess ? "ok" : "error power state refused";
    }
    s->release();
  }
  nub->release();
  return answer;
}

// "suspend <handle> <state>" and "resume <handle>" with a decimal kernel
// device handle act on palkern's device tree; false for another form.
bool controlDevicePower(const std::string &verb, const std::string &where, std::istringstream &in,
                        std::string *answer) {
  // Only an all-digit location is a handle. A form like "0:1.2" holds ':' and '.', so it falls
  // through to the PCI path.
  if ((verb != "suspend" && verb != "resume") || where.empty() ||
      where.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long handle = strtoul(where.c_str(), nullptr, 10);
  unsigned long state = 0;
  // Handles and states above 0xFFFFFFFF are refused. Only suspend reads a state; resume passes 0.
  if (handle > 0xFFFFFFFFul || (verb == "suspend" && !(in >> state)) || state > 0xFFFFFFFFul) {
    *answer = "error bad argument";
    return true;
  }
  using tPower = int32_t (*)(uint32_t, uint32_t, uint32_t);
  // Looked up on each call among the images already loaded, so this works only once palkern is in
  // the process.
  auto power = reinterpret_cast<tPower>(dlsym(RTLD_DEFAULT, "palkernDevicePower"));
  if (!power) {
    *answer = "error palkern not loaded";
    return true;
  }
  // The second argument is 0 for suspend and 1 for resume. A negative status such as -5 answers
  // "error status -5".
  int32_t status = power(uint32_t(handle), verb == "suspend" ? 0 : 1, uint32_t(state));
  *answer = status < 0 ? "error status " + std::to_string(status) : "ok";
  return true;
}

// The power state of the first power-managed driver on the nub.
std::string powerOf(const Location &at) {
  IOService *nub = kpi::hostPciCopyNub(std::get<0>(at), std::get<1>(at), std::get<2>(at));
  if (!nub) return "error no such device";
  // Stays negative until a child reports a non-negative state. The answer is therefore the first
  // such state, or -1 when there are no child services.
  long state = -1;
  OSIterator *it = nub->getChildIterator(gIOServicePlane);
  while (auto *s = OSDynamicCast(IOService, it->getNextObject()))
    if (state < 0) state = s->getPowerState();
  it->release();
  nub->release();
  return std::to_string(state);
}

}  // namespace

void loadPciMachine(const std::string &path) {
  pt::ptree tree;
  // An unreadable or malformed file leaves no PCI hardware and logs nothing.
  try {
    pt::read_json(path, tree);
  } catch (const std::exception &) {
    return;
  }
  auto section = tree.get_child_optional("pci");
  if (!section) return;
  // Entries are numbered from 1 in file order for the log lines.
  unsigned n = 0;
  for (auto &[name, entry] : *section) {
    ++n;
    std::string why;
    try {
      kpi::PciFunctionSpec spec = parseFunction(entry, n);
      // The refusal reason is thrown so the catch logs it. The spec is then not stored, and a
      // later "plug" at that location answers "error not in the machine file".
      if (!kpi::hostPciPlug(spec, &why)) throw std::range_error(why);
      {
        std::lock_guard<std::mutex> g(gMutex);
        // Stored only after a successful plug, so "unplug" then "plug" restores the same spec.
        gSpecs[{spec.bus, spec.device, spec.function}] = spec;
      }
      // A fault's length defaults to 4 and its offset is required. A missing offset throws to the
      // catch below after the function is already plugged and stored.
      if (auto faults = entry.get_child_optional("faults"))
        for (auto &[k, fault] : *faults)
          kpi::hostPciInjectConfigFault(spec.bus, spec.device, spec.function, fault.get<unsigned>("offset"),
                                        fault.get<unsigned>("length", 4));
    } catch (const std::exception &e) {
      IOLog("palkernd: PCI entry %u of the machine file skipped: %s\n", n, e.what());
    }
  }
}

bool controlPci(const std::string &line, std::string *answer) {
  std::istringstream in(line);
  std::string verb, where;
  in >> verb >> where;
  // A verb not in this list returns false, leaving the line for other handlers. Every listed verb
  // gets an answer.
  static const char *const kVerbs[] = {"plug",   "unplug", "raise",  "lower",    "writelog", "fault", "suspend",
                                       "resume", "power",  "dmadar", "dmastate", "hold",     "held",  "complete"};
  bool known = false;
  for (const char *v : kVerbs) known = known || verb == v;
  if (!known) return false;
  // suspend and resume with a numeric handle are answered here. With a bus:device.function
  // location they fall through to the nub-based path.
  if (controlDevicePower(verb, where, in, answer)) return true;
  Location at;
  // Every remaining verb takes the bus:device.function form.
  if (!parseLocation(where, &at)) {
    *answer = "error bad location";
    return true;
  }
  auto [b, d, f] = at;
  if (verb == "plug") {
    kpi::PciFunctionSpec spec;
    {
      std::lock_guard<std::mutex> g(gMutex);
      auto it = gSpecs.find(at);
      if (it == gSpecs.end()) {
        *answer = "error not in the machine file";
        return true;
      }
      // The spec is copied so the plug runs without holding gMutex.
      spec = it->second;
    }
    std::string why;
    *answer = kpi::hostPciPlug(spec, &why) ? "ok" : "error " + why;
  } else if (verb == "unplug") {
    *answer = kpi::hostPciUnplug(b, d, f) ? "ok" : "error no such device";
  } else if (verb == "raise" || verb == "lower") {
    *answer = kpi::hostPciSetLine(b, d, f, verb == "raise") ? "ok" : "error no such line";
  } else if (verb == "writelog") {
    // Answered as the log text followed by "end", so an empty log answers just "end".
    unsigned bar = 6;
    std::string log;
    if (!(in >> bar) || !kpi::hostPciTakeWriteLog(b, d, f, bar, &log))
      *answer = "error no register BAR";
    else
      *answer = log + "end";
  } else if (verb == "hold") {
    // A missing index or one of 6 or more fails before the kpi call.
    unsigned bar = 6;
    *answer = (in >> bar) && bar < 6 && kpi::hostPciHoldReads(b, d, f, bar, true) ? "ok" : "error no memory BAR";
  } else if (verb == "held") {
    *answer = std::to_string(kpi::hostPciHeldReads(b, d, f));
  } else if (verb == "complete") {
    // Always answers ok; the release result is not checked.
    kpi::hostPciHoldReads(b, d, f, 0, false);
    *answer = "ok";
  } else if (verb == "fault") {
    // Both offset and length are required.
    unsigned offset = 0, length = 0;
    *answer =
        (in >> offset >> length) && kpi::hostPciInjectConfigFault(b, d, f, offset, length) ? "ok" : "error bad range";
  } else if (verb == "dmadar") {
    // "dmadar <location> <channel> <value>": the device's address counter.
    unsigned channel = 0;
    std::string text;
    char *end = nullptr;
    errno = 0;
    // A missing channel or value leaves end null, which fails the test below. Base 0 accepts
    // "0x1000" as well as decimal.
    unsigned long long value = (in >> channel >> text) ? strtoull(text.c_str(), &end, 0) : ~0ull;
    if (!end || *end || errno || value > 0xFFFFFFFFull)
      *answer = "error bad value";
    else
      *answer = kpi::hostPciDmaSetDAR(b, d, f, channel, uint32_t(value)) ? "ok" : "error no such channel";
  } else if (verb == "dmastate") {
    unsigned channel = 0;
    kpi::PciDmaChannelState st;
    // Missing channel text or an unknown channel gives the same answer.
    if (!(in >> channel) || !kpi::hostPciDmaChannel(b, d, f, channel, &st)) {
      *answer = "error no such channel";
    } else {
      std::vector<uint8_t> received;
      kpi::hostPciDmaReceived(b, d, f, channel, &received);
      uint32_t sum = 0;
      // A 32-bit sum of the received bytes: 0xFF and 0x01 give 256.
      for (uint8_t byte : received) sum += byte;
      char text[200];
      // The 200-byte buffer truncates longer text.
      snprintf(text, sizeof text, "mar 0x%x dar 0x%x status 0x%x link 0x%x running %d moved %llu received %zu sum %u",
               st.mar, st.dar, st.status, st.link, st.running ? 1 : 0, static_cast<unsigned long long>(st.moved),
               received.size(), sum);
      *answer = text;
    }
  } else if (verb == "power") {
    *answer = powerOf(at);
  } else if (verb == "suspend") {
    // Only states 0 and 1 are accepted, and the default of 9 fails when no state is given. The
    // final branch, reached only by resume, asks for state 2.
    unsigned state = 9;
    *answer = (in >> state) && state <= 1 ? setPower(at, state) : "error bad state";
  } else {
    *answer = setPower(at, 2);
  }
  // Reached only for a known verb, so each of them answers.
  return true;
}

}  // namespace palkernd
