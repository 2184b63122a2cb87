// Simulated PCI functions behind IOPCIDevice and IOPCIBridge nubs:
// configuration space with BAR sizing and enables, memfd BARs placed in the
// physical map, register models with write logs, interrupt lines delivered
// by one interrupt thread (level lines, masked when nothing claims them),
// PCI Express link widths, registry properties on the nubs, and hot removal.
#include <ctype.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "dmachip.h"
#include "internal.h"
#include "qv/platform/kernel/kpi/IOPCIDevice.h"
#include "qv/platform/kernel/kpi/copyio.h"
#include "qv/platform/kernel/kpi/pcisim.h"

namespace kpi {

// One base address register of a simulated function. A memory BAR is backed by a memfd that is
// mapped shared into the kernel, so host points at pages that the MMIO accessors read and write
// directly. An I/O BAR keeps a zero-filled calloc image that is addressed by port offset instead.
struct PciBar {
  PciBarSpec spec;
  uint64_t physical = 0;  // memory BARs: placed at plug; I/O: port base
  uint64_t length = 0;    // whole pages for memory
  int fd = -1;
  uint8_t *host = nullptr;  // the kernel's mapping (memory) or the port image (I/O)
  // Write log of a register-model or DMA BAR. It gets one "0x<offset> <width> 0x<value>" line per
  // store, with the offset taken from the start of the BAR. ioStore and mmioStore append to it,
  // and hostPciTakeWriteLog hands it over whole.
  std::string log;
  // The DMA chip of a dma BAR; never freed while its engine may run (a
  // removed function is kept).
  std::shared_ptr<DmaChip> chip;
};

// State of one plugged function at a bus, device, function location. The machine's table owns it,
// and unplug moves it to the removed list, so the nub's function_ pointer stays valid for the life
// of the process.
struct PciFunction {
  PciFunctionSpec spec;
  // Exactly spec.configSize bytes, which checkSpec limits to 256 or 4096. buildConfig fills them
  // and configStore enforces the write rules.
  std::vector<uint8_t> config;
  // Runs parallel to config, index for index. A set entry makes configLoad return 0xFF for that
  // byte whatever config holds; writes still land in config.
  std::vector<bool> faulted;  // configuration bytes that read all ones
  std::vector<PciBar> bars;
  // Cleared first thing on unplug. From then on, accessors that test it answer as for a missing
  // board: all ones, no mapping, no handler run.
  bool present = true;
  IOService *nub = nullptr;  // IOPCIDevice or IOPCI2PCIBridge; one reference while present
  // A function has at most one handler, because registerInterrupt refuses a second while action is
  // set. The handler is delivered only while enabled, which starts false.
  struct Handler {
    OSObject *target = nullptr;
    IOInterruptAction action = nullptr;
    void *refCon = nullptr;
    bool enabled = false;
  } handler;
};

}  // namespace kpi

using kpi::PciBar;
using kpi::PciFunction;

namespace {

// Placement windows for BARs. 32-bit memory BARs are handed out upward from kMem32First and must
// end by kMem32End. 64-bit ones go upward from kMem64First with no upper bound checked. The page
// is the unit for both alignment and rounding.
constexpr uint64_t kPciPage = 4096;
constexpr uint64_t kMem32First = 0xC0000000ull, kMem32End = 0xF0000000ull;
constexpr uint64_t kMem64First = 0x4000000000ull;

using Location = std::tuple<unsigned, unsigned, unsigned>;

// A level interrupt line (guarded by the queue mutex).
struct Line {
  // Set by hostPciSetLine. The interrupt thread runs rounds only on lines that are asserted and
  // not masked.
  bool asserted = false;
  // Once set, only a fresh registerInterrupt clears it; lowering the line leaves it set.
  bool masked = false;
  // Rounds in a row that nobody claimed. It is zeroed by a claim, by lowering the line, and by
  // registerInterrupt.
  unsigned unclaimed = 0;
  // Rounds that ran a handler on this line, claimed or not; hostPciLineState reports it.
  uint64_t rounds = 0;
  // Example: the thread notes raises 5 before a round, and a hostPciSetLine(true) during the
  // handler makes it 6. The claim then leaves the line asserted, and it runs again.
  uint64_t raises = 0;  // a raise during a round outlives that round's claim
};

// Rounds in a row that no handler claims before a line is masked.
constexpr unsigned kUnclaimedRounds = 1000;

// The simulator's state. The mutex guards the tables and configuration
// spaces; the interrupt gate is held while handlers run (interrupt level),
// so unhooking a handler waits out its delivery.
struct Machine {
  // Recursive because calls nest on one thread. mmioMove calls mmioLoad and mmioStore, and
  // IOPCIBridge's config reads call configLoad; each of these takes this lock again.
  std::recursive_mutex mutex;
  // The lock order is gate before mutex, and both runRound and unregisterInterrupt follow it;
  // taking them the other way round could deadlock against the interrupt thread.
  std::mutex gate;
  // Live functions. A function whose unplug is under way (present false) stays here until its
  // cleanup moves it to removed.
  std::map<std::tuple<unsigned, unsigned, unsigned>, std::unique_ptr<PciFunction>> functions;
  std::vector<std::unique_ptr<PciFunction>> removed;  // kept: stale mappings still show their pages
  // One IOPCIBridge per bus number. hostBridge makes it on the first plug onto that bus, and it is
  // kept for the life of the process.
  std::map<unsigned, IOPCIBridge *> hostBridges;
  // Bump allocators for BAR addresses. makeBars only moves them forward, so the addresses of
  // unplugged functions are never handed out again.
  uint64_t next32 = kMem32First, next64 = kMem64First, nextIo = 0x1000;
  // Interrupt thread: the lines, and a count of changes that may give it
  // work (a raise, a handler enabled, a mask lifted).
  std::mutex queueMutex;
  std::condition_variable queueCv;
  std::map<Location, Line> lines;
  // Bumped by poke. The interrupt thread sleeps until it differs from the value the thread last
  // saw.
  uint64_t changes = 0;
  // Read and set under mutex in hostPciPlug, so only the first successful plug starts the thread.
  bool threadStarted = false;  // one interrupt thread for the process's life
  // Rounds that ran a handler on any line. A round counts even if its line was unplugged during
  // it. hostPciInterruptsDelivered reads this.
  uint64_t delivered = 0;
  // Reads a test holds pending (a board slow to complete them): the BARs of
  // each location as a bit mask, and the reads waiting. Under a lock of
  // their own, so that a held read waits without the machine's.
  std::mutex holdMutex;
  std::condition_variable holdCv;
  // Bit n set means reads of the memory BAR with index n at that location are held.
  // hostPciHoldReads releases all of a location's BARs together.
  std::map<Location, unsigned> heldBars;
  // Reads blocked in waitWhileHeld, per location. An entry is erased when its count returns to
  // zero, so hostPciHeldReads reports 0 for a missing key.
  std::map<Location, unsigned> heldReads;
  // Mirrors whether heldBars has any entry and is stored under holdMutex. This lets mmioLoad skip
  // the hold lookup with one relaxed load when no test holds anything.
  std::atomic<bool> anyHeld{false};
};

// The interrupt thread may have work: wakes it. Called with queueMutex held.
void poke(Machine &m) {
  ++m.changes;
  m.queueCv.notify_one();
}

Machine &machine() {
  // Never deleted, because the detached interrupt thread keeps using the machine until the process
  // ends.
  static Machine *m = new Machine;  // outlives every module's statics
  return *m;
}
}  // namespace

// Exposes the table lock so code outside this file can serialise with the simulator. Because the
// lock is recursive, a caller holding it may still call the accessors here.
std::recursive_mutex &kpi::pciMachineMutex() { return machine().mutex; }

namespace {

// Looks only in the live table, so a function already moved to removed is not found. The caller
// must hold the machine mutex.
PciFunction *find(unsigned b, unsigned d, unsigned f) {
  auto it = machine().functions.find({b, d, f});
  return it == machine().functions.end() ? nullptr : it->second.get();
}

// Rounds up to a whole page: 16 gives 4096, 4096 stays 4096, and 4097 gives 8192.
uint64_t pciPageUp(uint64_t a) { return (a + kPciPage - 1) & ~(kPciPage - 1); }

void put16(std::vector<uint8_t> &c, unsigned at, uint16_t v) { memcpy(&c[at], &v, 2); }
void put32(std::vector<uint8_t> &c, unsigned at, uint32_t v) { memcpy(&c[at], &v, 4); }

// A BAR register's value: the address bits the size allows, then the type.
uint32_t barLow(const PciBar &b, uint64_t address) {
  // I/O BARs set bit 0 to mark port space after the size bits are cleared: a 16-byte I/O BAR
  // written with 0xFFFFFFFF reads back 0xFFFFFFF1.
  if (b.spec.kind == kpi::PciBarSpec::kIo) return uint32_t(address & ~(b.spec.size - 1)) | 1u;
  uint32_t type = b.spec.kind == kpi::PciBarSpec::kMem64 ? 0x4u : 0u;
  // Memory BARs clear the low four bits and then put the type there, with bit 2 set for a 64-bit
  // BAR. A 4096-byte 32-bit BAR written with all ones reads back 0xFFFFF000. Only the low dword is
  // returned; configStore handles the upper one.
  return uint32_t(address & ~(b.spec.size - 1) & 0xFFFFFFF0u) | type;
}

// Maps a configuration offset to the BAR decoded there. A BAR of index i sits at 0x10 + 4*i, and a
// 64-bit BAR also owns the next register, which is reported through *high. Returns null for an
// unused register; *high is written only on a match.
const PciBar *barAtRegister(const PciFunction &f, unsigned reg, bool *high) {
  for (const PciBar &b : f.bars) {
    unsigned at = 0x10 + 4 * b.spec.index;
    if (reg == at) {
      *high = false;
      return &b;
    }
    if (b.spec.kind == kpi::PciBarSpec::kMem64 && reg == at + 4) {
      *high = true;
      return &b;
    }
  }
  return nullptr;
}

// PCI Express capability: where it sits and how long it is (version 2).
constexpr unsigned kPcieCap = 0x40, kPcieCapLength = 0x3C;

// True for bytes that writes must not change: identification, revision, class, header-type and
// BIST bytes, the capabilities pointer, and the interrupt pin. Inside the PCI Express capability,
// present only when maxLinkWidth is set, only device control (capability + 8) and link control
// (capability + 0x10) take writes. Bridges leave bytes 0x28 to 0x2F writable.
bool readOnlyByte(const PciFunction &f, unsigned at) {
  if (at < 0x04 || (at >= 0x08 && at < 0x10) || at == 0x34 || at == 0x3D) return true;
  // The capability, but for its device and link control words.
  if (f.spec.maxLinkWidth && at >= kPcieCap && at < kPcieCap + kPcieCapLength)
    return !(at >= kPcieCap + 0x08 && at < kPcieCap + 0x0A) && !(at >= kPcieCap + 0x10 && at < kPcieCap + 0x12);
  if (!f.spec.bridge && at >= 0x28 && at < 0x30) return true;  // subsystem ids
  return false;
}

// Configuration writes of width bytes: BAR registers keep their size's
// alignment (writing all ones reads back the size mask), identification
// bytes stay as they are.
void configStore(PciFunction &f, unsigned at, unsigned width, uint32_t value) {
  // Writes to a removed function, or past the end of configuration space, are dropped.
  if (!f.present || at + width > f.config.size()) return;
  // Callers align the offset to the access width, so a write never crosses this dword and the byte
  // shifts below stay inside it.
  unsigned reg = at & ~3u;
  bool high = false;
  // Bridges skip BAR handling. Their bytes 0x18 to 0x1A hold bus numbers and go down the byte-wise
  // path instead.
  if (reg >= 0x10 && reg < 0x28 && !f.spec.bridge) {
    const PciBar *b = barAtRegister(f, reg, &high);
    uint32_t word;
    memcpy(&word, &f.config[reg], 4);
    // Merges only the written bytes into the current register. A one-byte write to 0x11, for
    // example, keeps the other three bytes before the value is normalised.
    for (unsigned i = 0; i < width; ++i) {
      unsigned shift = 8 * ((at - reg) + i);
      word = (word & ~(0xFFu << shift)) | (((value >> (8 * i)) & 0xFF) << shift);
    }
    // A register with no BAR reads back zero whatever is written. The upper half of a 64-bit BAR
    // keeps the bits above the size; for every size checkSpec allows (at most 1 GiB) that mask is
    // all ones, so the whole dword is kept. The lower half goes through barLow.
    if (!b)
      word = 0;
    else if (high)
      word &= uint32_t(~((b->spec.size - 1) >> 32));
    else
      word = barLow(*b, word);
    put32(f.config, reg, word);
    return;
  }
  // Other registers are written byte by byte, skipping each byte that readOnlyByte protects. A
  // 32-bit write at 0x3C therefore changes the interrupt line but not the pin.
  for (unsigned i = 0; i < width; ++i)
    if (!readOnlyByte(f, at + i)) f.config[at + i] = uint8_t(value >> (8 * i));
}

// Builds the value little-endian, one byte at a time, with faulted bytes reading 0xFF. A null,
// removed or out-of-range access reads all ones of the width, as a missing board does; width 4 is
// special-cased because 1u << 32 cannot be computed. Takes the machine lock itself, recursively
// when a bridge read already holds it.
uint32_t configLoad(PciFunction *f, uint64_t at, unsigned width) {
  uint32_t ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  if (!f || !f->present || at + width > f->config.size()) return ones;
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint32_t(f->faulted[at + i] ? 0xFF : f->config[at + i]) << (8 * i);
  return v;
}

// Bounds are checked here and again in configStore, which also drops writes once the function is
// no longer present.
void configWrite(PciFunction *f, uint64_t at, unsigned width, uint32_t value) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  if (f && at + width <= f->config.size()) configStore(*f, unsigned(at), width, value);
}

// Must run after makeBars, since the BAR registers are filled from the addresses it placed. The
// command word starts at zero, so memory, I/O and bus mastering stay off until a driver enables
// them.
void buildConfig(PciFunction &f) {
  const kpi::PciFunctionSpec &s = f.spec;
  f.config.assign(s.configSize, 0);
  f.faulted.assign(s.configSize, false);
  put16(f.config, 0x00, s.vendor);
  put16(f.config, 0x02, s.deviceId);
  put16(f.config, 0x06, 0x0010);  // status: capabilities list
  f.config[0x08] = s.revision;
  f.config[0x09] = uint8_t(s.classCode);
  f.config[0x0A] = uint8_t(s.classCode >> 8);
  f.config[0x0B] = uint8_t(s.classCode >> 16);
  // Header type is 1 for a bridge and 0 otherwise.
  f.config[0x0E] = s.bridge ? 1 : 0;
  if (s.bridge) {
    // The primary bus is the bridge's own bus. Secondary and subordinate are both secondaryBus, so
    // no buses lie further behind it.
    f.config[0x18] = uint8_t(s.bus);
    f.config[0x19] = uint8_t(s.secondaryBus);
    f.config[0x1A] = uint8_t(s.secondaryBus);
  } else {
    put16(f.config, 0x2C, s.subsystemVendor);
    put16(f.config, 0x2E, s.subsystem);
    for (const PciBar &b : f.bars) {
      put32(f.config, 0x10 + 4 * b.spec.index, barLow(b, b.physical));
      // A 64-bit BAR puts the upper half of its address in the register after its lower half.
      if (b.spec.kind == kpi::PciBarSpec::kMem64) put32(f.config, 0x14 + 4 * b.spec.index, uint32_t(b.physical >> 32));
    }
  }
  f.config[0x3C] = 0xFF;
  f.config[0x3D] = s.interruptPin;
  if (s.maxLinkWidth) {
    // The PCI Express capability, the list's only entry: an endpoint (or a
    // PCI Express-to-PCI bridge) at 2.5 GT/s with its link widths.
    f.config[0x34] = kPcieCap;
    // Capability ID 0x10 (PCI Express), with a next pointer of 0.
    f.config[kPcieCap] = 0x10;
    f.config[kPcieCap + 1] = 0;
    // Capabilities register: version 2 in bits 0-3 and the device/port type in bits 4-7, which is
    // 0 for an endpoint and 7 for a PCI Express-to-PCI bridge.
    put16(f.config, kPcieCap + 0x02, uint16_t(0x2 | (s.bridge ? 0x7 : 0x0) << 4));
    // Link capabilities: maximum speed code 1 in bits 0-3 and the maximum width in bits 4-9. A
    // maximum of 4 lanes gives 0x41.
    put32(f.config, kPcieCap + 0x0C, 0x1u | (s.maxLinkWidth & 0x3F) << 4);
    // Link status: current speed code 1 and the negotiated width in bits 4-9. A x1 link gives
    // 0x11.
    put16(f.config, kPcieCap + 0x12, uint16_t(0x1u | (s.linkWidth & 0x3F) << 4));
  }
}

// The lane counts that the PCI Express link width fields allow.
bool validLinkWidth(unsigned w) {
  for (unsigned v : {1u, 2u, 4u, 8u, 12u, 16u, 32u})
    if (w == v) return true;
  return false;
}

// Returns the first rule broken, as text, or an empty string when the spec can be plugged.
// hostPciPlug reports that text as the error.
std::string checkSpec(const kpi::PciFunctionSpec &s) {
  if (s.bus > 255 || s.device > 31 || s.function > 7) return "location out of range";
  if (s.configSize != 256 && s.configSize != 4096) return "configuration size is not 256 or 4096";
  if (s.interruptPin > 4) return "interrupt pin out of range";
  if (s.bridge && (s.secondaryBus > 255 || !s.bars.empty())) return "bad bridge";
  if (s.classCode > 0xFFFFFF) return "class code out of range";
  // Link widths are checked only if either is set, and then both must be lane counts. So
  // maxLinkWidth 4 with linkWidth 0 is refused, and so is linkWidth 8 above a maximum of 4.
  if (s.maxLinkWidth || s.linkWidth) {
    if (!validLinkWidth(s.maxLinkWidth) || !validLinkWidth(s.linkWidth)) return "link width is no lane count";
    if (s.linkWidth > s.maxLinkWidth) return "link width above the maximum";
  }
  if (s.properties.size() > 64) return "more than 64 properties";
  // Each property must pass hostPciCheckProperty, and no name may repeat.
  for (size_t i = 0; i < s.properties.size(); ++i) {
    std::string why = kpi::hostPciCheckProperty(s.properties[i]);
    if (!why.empty()) return why;
    for (size_t j = 0; j < i; ++j)
      if (s.properties[j].name == s.properties[i].name) return "property named twice";
  }
  bool used[6] = {};
  unsigned chips = 0;
  for (const kpi::PciBarSpec &b : s.bars) {
    // At most one DMA-chip BAR is allowed, and it must be a memory BAR without a register model.
    // The counter advances only for DMA BARs that pass the first two tests.
    if (b.dma && (b.kind == kpi::PciBarSpec::kIo || b.registers || ++chips > 1)) return "bad DMA chip BAR";
    // A 64-bit BAR takes two register slots. Its index can therefore be at most 4, and a 64-bit
    // BAR at index 0 overlaps any BAR at index 1.
    unsigned regs = b.kind == kpi::PciBarSpec::kMem64 ? 2 : 1;
    if (b.index + regs > 6) return "BAR index out of range";
    for (unsigned i = 0; i < regs; ++i) {
      if (used[b.index + i]) return "BARs overlap";
      used[b.index + i] = true;
    }
    if (!b.size || (b.size & (b.size - 1))) return "BAR size is not a power of two";
    // Size limits: I/O BARs take 4 to 256 bytes, 32-bit memory 16 bytes to 256 MiB, and 64-bit
    // memory 16 bytes to 1 GiB.
    if (b.kind == kpi::PciBarSpec::kIo && (b.size < 4 || b.size > 256)) return "I/O BAR size out of range";
    if (b.kind == kpi::PciBarSpec::kMem32 && (b.size < 16 || b.size > (256ull << 20))) return "BAR size out of range";
    if (b.kind == kpi::PciBarSpec::kMem64 && (b.size < 16 || b.size > (1ull << 30))) return "BAR size out of range";
  }
  return "";
}

// Places and backs the BARs; false (nothing kept) when memory runs out.
bool makeBars(PciFunction &f) {
  Machine &m = machine();
  for (const kpi::PciBarSpec &s : f.spec.bars) {
    PciBar b;
    b.spec = s;
    // An I/O BAR takes the next port address aligned to its size. With nextIo at 0x1004, a 16-byte
    // BAR lands at 0x1010 and nextIo becomes 0x1020.
    if (s.kind == kpi::PciBarSpec::kIo) {
      b.length = s.size;
      b.physical = (m.nextIo + s.size - 1) & ~(s.size - 1);
      m.nextIo = b.physical + s.size;
      b.host = static_cast<uint8_t *>(calloc(1, s.size));
    } else {
      // Memory BARs are page-rounded in length and aligned to the larger of their size and a page.
      // A 256-byte BAR takes a whole 4096-byte page. A 64 KiB BAR with next32 at 0xC0001000 lands
      // at 0xC0010000 and leaves next32 at 0xC0020000.
      b.length = pciPageUp(s.size);
      uint64_t align = std::max<uint64_t>(s.size, kPciPage);
      uint64_t &next = s.kind == kpi::PciBarSpec::kMem64 ? m.next64 : m.next32;
      uint64_t at = (next + align - 1) & ~(align - 1);
      // Only the 32-bit window has an end; running past it fails the plug.
      if (s.kind == kpi::PciBarSpec::kMem32 && at + b.length > kMem32End) return false;
      b.physical = at;
      next = at + b.length;
      // The pages are a memfd mapped shared. The kernel mapping is then tied to the BAR's physical
      // address by bindDeviceFrames, and the file is registered with hostAddFileBacking.
      b.fd = memfd_create("palkernd-bar", MFD_CLOEXEC);
      void *p = b.fd >= 0 && ftruncate(b.fd, off_t(b.length)) == 0
                    ? mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd, 0)
                    : MAP_FAILED;
      if (p == MAP_FAILED) {
        if (b.fd >= 0) close(b.fd);
        return false;
      }
      b.host = static_cast<uint8_t *>(p);
      kpi::bindDeviceFrames(uint64_t(uintptr_t(p)), b.length, b.physical);
      kpi::hostAddFileBacking(uint64_t(uintptr_t(p)), b.length, b.fd, 0);
    }
    f.bars.push_back(b);
  }
  // DMA chips are made only after every BAR exists, because the chip's firmware BAR may come later
  // in the list. The firmware BAR is the non-I/O, non-DMA BAR whose index is dma.firmwareBar;
  // without one, the chip gets a null mapping and size 0.
  for (PciBar &b : f.bars) {
    if (!b.spec.dma) continue;
    PciBar *firmware = nullptr;
    for (PciBar &w : f.bars)
      if (w.spec.index == f.spec.dma.firmwareBar && w.spec.kind != kpi::PciBarSpec::kIo && !w.spec.dma) firmware = &w;
    b.chip = std::make_shared<kpi::DmaChip>(f.spec.dma, f.spec.bus, f.spec.device, f.spec.function, b.host, b.spec.size,
                                            firmware ? firmware->host : nullptr, firmware ? firmware->spec.size : 0);
  }
  return true;
}

// The memory BAR whose kernel mapping holds [address, address + width).
PciBar *barAtAddress(uint64_t address, unsigned width) {
  // Only live functions are searched, so addresses of a removed board no longer resolve. The range
  // is checked against spec.size, not the page-rounded length, so for a 256-byte BAR, bytes 256 to
  // 4095 of its page match nothing. The caller holds the machine mutex.
  for (auto &[key, f] : machine().functions)
    for (PciBar &b : f->bars) {
      if (b.spec.kind == kpi::PciBarSpec::kIo || !b.host) continue;
      uint64_t base = uint64_t(uintptr_t(b.host));
      if (address >= base && address + width <= base + b.spec.size) return &b;
    }
  return nullptr;
}

// The round in progress on the interrupt thread; a source that takes the
// interrupt for its work loop claims it.
thread_local bool *tRoundClaimed = nullptr;

// One round on an asserted line: the nub's handler at interrupt level.
// False when the line has no enabled handler (nothing ran).
bool runRound(const Location &at, bool *claimed) {
  Machine &m = machine();
  // The interrupt gate first, then the table: unregisterInterrupt takes
  // them in the same order.
  std::lock_guard<std::mutex> gate(m.gate);
  // The handler and nub are copied under the table lock, and that lock is dropped before the call
  // so other threads can use the simulator during the handler. The gate alone keeps
  // unregisterInterrupt waiting.
  PciFunction::Handler h;
  IOService *nub = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(m.mutex);
    PciFunction *f = find(std::get<0>(at), std::get<1>(at), std::get<2>(at));
    if (!f || !f->present || !f->handler.action || !f->handler.enabled) return false;
    h = f->handler;
    nub = f->nub;
  }
  *claimed = false;
  tRoundClaimed = claimed;
  // The handler runs with interrupts off, as at interrupt level, and the previous state is
  // restored afterwards.
  int was = ml_set_interrupts_enabled(0);
  h.action(h.target, h.refCon, nub, 0);
  ml_set_interrupts_enabled(was);
  tRoundClaimed = nullptr;
  return true;
}

// Plays the CPU: one round per pass on every asserted, unmasked line, so a
// line that storms never starves the others. A claimed round drops the line
// (the driver acknowledged the device); a line unclaimed for
// kUnclaimedRounds rounds in a row is masked.
void interruptThread() {
  Machine &m = machine();
  uint64_t seen = 0;
  // Starts true so the first pass scans the lines without waiting. The thread sleeps only after a
  // pass that ran no handler; after any round it rescans at once. An asserted line that nobody
  // claims is therefore rerun back to back until it is masked after kUnclaimedRounds rounds.
  bool ran = true;
  for (;;) {
    std::vector<std::pair<Location, uint64_t>> due;  // and the raises seen
    {
      std::unique_lock<std::mutex> l(m.queueMutex);
      if (!ran) m.queueCv.wait(l, [&] { return m.changes != seen; });
      seen = m.changes;
      // The due list is snapshotted under queueMutex along with each line's raise count. Rounds
      // then run without that lock, so hostPciSetLine can raise lines meanwhile.
      for (auto &[at, line] : m.lines)
        if (line.asserted && !line.masked) due.emplace_back(at, line.raises);
    }
    ran = false;
    for (auto &[at, raises] : due) {
      bool claimed = false;
      // A line with no enabled handler is skipped and does not count toward masking. If no line
      // ran, the thread waits for the next poke.
      if (!runRound(at, &claimed)) continue;
      ran = true;
      bool masked = false;
      {
        std::lock_guard<std::mutex> l(m.queueMutex);
        // Counted before the lookup, so a round on a line that was unplugged meanwhile still
        // counts as delivered.
        ++m.delivered;
        auto it = m.lines.find(at);
        if (it == m.lines.end()) continue;  // unplugged meanwhile
        Line &line = it->second;
        ++line.rounds;
        // A claim lowers the line unless it was raised again during the round. With raises seen at
        // 5, one hostPciSetLine(true) inside the handler makes it 6, and the line stays asserted
        // for another round.
        if (claimed) {
          line.asserted = line.raises != raises;
          line.unclaimed = 0;
        } else if (++line.unclaimed >= kUnclaimedRounds) {
          line.masked = masked = true;
        }
      }
      // Logged after queueMutex is released.
      if (masked)
        IOLog("IOPCIDevice: interrupt line of %u:%u.%u unclaimed for %u rounds; masked\n", std::get<0>(at),
              std::get<1>(at), std::get<2>(at), kUnclaimedRounds);
    }
  }
}

// "0x56781234&0xFFFFFFFF 0x..." against value.
bool matchesList(OSObject *o, uint32_t value) {
  // Only a string can match. Tokens are whitespace-separated hex numbers, each with an optional
  // "&mask" that defaults to all ones, and one matching token is enough. "0x00001234&0x0000FFFF"
  // matches every value whose low 16 bits are 0x1234. A token strtoul cannot read counts as 0.
  auto *text = OSDynamicCast(OSString, o);
  if (!text) return false;
  std::istringstream in(text->getCStringNoCopy());
  std::string item;
  while (in >> item) {
    size_t amp = item.find('&');
    char *end = nullptr;
    unsigned long want = strtoul(item.substr(0, amp).c_str(), &end, 16);
    unsigned long mask = amp == std::string::npos ? 0xFFFFFFFFul : strtoul(item.substr(amp + 1).c_str(), nullptr, 16);
    if ((value & mask) == (want & mask)) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- IOPCIDevice

OSDefineMetaClassAndStructors(IOPCIDevice, IOService) OSDefineMetaClassAndStructors(IOPCIBridge, IOService)
    OSDefineMetaClassAndStructors(IOPCI2PCIBridge, IOPCIBridge)

        uint32_t IOPCIDevice::configRead32(uint8_t offset) {
  // Offsets are aligned down to the width, so configRead32(0x13) reads the dword at 0x10. A
  // uint8_t offset reaches only the first 256 bytes; the extended accessors below reach all of a
  // 4096-byte space.
  return configLoad(function_, offset & ~3u, 4);
}
uint16_t IOPCIDevice::configRead16(uint8_t offset) { return uint16_t(configLoad(function_, offset & ~1u, 2)); }
uint8_t IOPCIDevice::configRead8(uint8_t offset) { return uint8_t(configLoad(function_, offset, 1)); }
void IOPCIDevice::configWrite32(uint8_t offset, uint32_t v) { configWrite(function_, offset & ~3u, 4, v); }
void IOPCIDevice::configWrite16(uint8_t offset, uint16_t v) { configWrite(function_, offset & ~1u, 2, v); }
void IOPCIDevice::configWrite8(uint8_t offset, uint8_t v) { configWrite(function_, offset, 1, v); }
uint32_t IOPCIDevice::extendedConfigRead32(uint64_t offset) { return configLoad(function_, offset & ~3ull, 4); }
uint16_t IOPCIDevice::extendedConfigRead16(uint64_t offset) {
  return uint16_t(configLoad(function_, offset & ~1ull, 2));
}
uint8_t IOPCIDevice::extendedConfigRead8(uint64_t offset) { return uint8_t(configLoad(function_, offset, 1)); }
void IOPCIDevice::extendedConfigWrite32(uint64_t offset, uint32_t v) { configWrite(function_, offset & ~3ull, 4, v); }
void IOPCIDevice::extendedConfigWrite16(uint64_t offset, uint16_t v) { configWrite(function_, offset & ~1ull, 2, v); }
void IOPCIDevice::extendedConfigWrite8(uint64_t offset, uint8_t v) { configWrite(function_, offset, 1, v); }
// 256 when the nub has no function; otherwise the plugged configuration size.
uint32_t IOPCIDevice::configSpaceSize() const { return function_ ? function_->spec.configSize : 256; }
// Read under the machine lock, since hostPciUnplug clears present from another thread.
bool IOPCIDevice::isPresent() const {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  return function_ && function_->present;
}

namespace {
// Sets or clears one command-register bit and returns its previous state. After unplug it still
// reports the old bit but changes nothing. Callers pass 0x1 for I/O space, 0x2 for memory space
// and 0x4 for bus mastering.
bool setCommandBit(PciFunction *f, uint16_t bit, bool enable) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  if (!f) return false;
  uint16_t command;
  memcpy(&command, &f->config[4], 2);
  bool was = command & bit;
  if (f->present) put16(f->config, 4, enable ? uint16_t(command | bit) : uint16_t(command & ~bit));
  return was;
}
}  // namespace

bool IOPCIDevice::setMemoryEnable(bool enable) { return setCommandBit(function_, 0x2, enable); }
bool IOPCIDevice::setIOEnable(bool enable, bool) { return setCommandBit(function_, 0x1, enable); }
bool IOPCIDevice::setBusMasterEnable(bool enable) { return setCommandBit(function_, 0x4, enable); }
uint8_t IOPCIDevice::getBusNumber() const { return function_ ? uint8_t(function_->spec.bus) : 0; }
uint8_t IOPCIDevice::getDeviceNumber() const { return function_ ? uint8_t(function_->spec.device) : 0; }
uint8_t IOPCIDevice::getFunctionNumber() const { return function_ ? uint8_t(function_->spec.function) : 0; }

namespace {
// A BAR's pages as kernel memory with the BAR's physical frames.
class IODeviceMemory : public IOMemoryDescriptor {
 public:
  IODeviceMemory(uint64_t host, uint64_t length) {
    address_ = host;
    length_ = length;
    ownsFrames_ = true;
  }
};
}  // namespace

// reg is a BAR register offset (0x10 + 4 * index). The upper register of a 64-bit BAR, an unused
// register or a removed board gives null. A memory BAR is mapped for spec.size bytes, not the
// page-rounded length. The descriptor is released once the map exists, and the map goes to the
// caller.
IOMemoryMap *IOPCIDevice::mapDeviceMemoryWithRegister(uint8_t reg, IOOptionBits) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  if (!function_ || !function_->present) return nullptr;
  bool high = false;
  const PciBar *b = barAtRegister(*function_, reg, &high);
  if (!b || high) return nullptr;
  IOMemoryDescriptor *md;
  if (b->spec.kind == kpi::PciBarSpec::kIo)  // no frames: the map carries the port range
    md = IOMemoryDescriptor::withAddressRange(b->physical, b->spec.size, 0, kernel_task);
  else
    md = new IODeviceMemory(uint64_t(uintptr_t(b->host)), b->spec.size);
  IOMemoryMap *m = md ? md->createMappingInTask(kernel_task, 0, kIOMapAnywhere) : nullptr;
  if (md) md->release();
  return m;
}

namespace {
// Finds the I/O BAR an offset belongs to. With a map, it is the BAR whose port base equals the
// map's virtual address. Without one, the first I/O BAR the access fits in is taken, so with two
// I/O BARs an unmapped access at offset 0 reaches the first one listed.
PciBar *ioBar(PciFunction *f, uint16_t offset, unsigned width, IOMemoryMap *map) {
  if (!f || !f->present) return nullptr;
  for (PciBar &b : f->bars) {
    if (b.spec.kind != kpi::PciBarSpec::kIo) continue;
    uint64_t base = map ? map->getVirtualAddress() : b.physical;
    if (base == b.physical && offset + width <= b.spec.size) return &b;
  }
  return nullptr;
}
// Reads little-endian from the port image. Returns all ones of the width when no BAR matches or
// the board is gone.
uint32_t ioLoad(PciFunction *f, uint16_t offset, unsigned width, IOMemoryMap *map) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  PciBar *b = ioBar(f, offset, width, map);
  if (!b) return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  uint32_t v = 0;
  memcpy(&v, b->host + offset, width);
  return v;
}
// Writes into the port image. Register-model BARs also append a log line with the offset, width
// and value; other I/O BARs log nothing.
void ioStore(PciFunction *f, uint16_t offset, unsigned width, uint32_t value, IOMemoryMap *map) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  if (PciBar *b = ioBar(f, offset, width, map)) {
    memcpy(b->host + offset, &value, width);
    if (b->spec.registers) {
      char line[64];
      snprintf(line, sizeof line, "0x%x %u 0x%x\n", unsigned(offset), width, value);
      b->log += line;
    }
  }
}
}  // namespace

uint32_t IOPCIDevice::ioRead32(uint16_t o, IOMemoryMap *m) { return ioLoad(function_, o, 4, m); }
uint16_t IOPCIDevice::ioRead16(uint16_t o, IOMemoryMap *m) { return uint16_t(ioLoad(function_, o, 2, m)); }
uint8_t IOPCIDevice::ioRead8(uint16_t o, IOMemoryMap *m) { return uint8_t(ioLoad(function_, o, 1, m)); }
void IOPCIDevice::ioWrite32(uint16_t o, uint32_t v, IOMemoryMap *m) { ioStore(function_, o, 4, v, m); }
void IOPCIDevice::ioWrite16(uint16_t o, uint16_t v, IOMemoryMap *m) { ioStore(function_, o, 2, v, m); }
void IOPCIDevice::ioWrite8(uint16_t o, uint8_t v, IOMemoryMap *m) { ioStore(function_, o, 1, v, m); }

// Missing keys match. IOPCIPrimaryMatch is tested against the dword at 0 (device ID above vendor
// ID), and IOPCISecondaryMatch against the dword at 0x2C (subsystem ID above subsystem vendor).
// Both read through configRead32, so a removed board or faulted bytes read as all ones.
bool IOPCIDevice::matchPropertyTable(OSDictionary *table) {
  OSObject *primary = table->getObject("IOPCIPrimaryMatch");
  OSObject *secondary = table->getObject("IOPCISecondaryMatch");
  if (primary && !matchesList(primary, configRead32(0))) return false;
  if (secondary && !matchesList(secondary, configRead32(0x2C))) return false;
  return true;
}

// Only source 0 of a function with an interrupt pin is valid. The handler starts disabled, and
// this call does not poke the thread: nothing can run before enableInterrupt, which does.
// queueMutex is taken inside the machine mutex, the same order enableInterrupt uses.
IOReturn IOPCIDevice::registerInterrupt(int source, OSObject *target, IOInterruptAction handler, void *refCon) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  if (!function_ || source != 0 || !function_->spec.interruptPin) return kIOReturnBadArgument;
  if (function_->handler.action) return kIOReturnExclusiveAccess;
  function_->handler = PciFunction::Handler{target, handler, refCon, false};
  // A handler registered afresh claims the line anew: a mask goes.
  Machine &m = machine();
  std::lock_guard<std::mutex> l(m.queueMutex);
  auto it = m.lines.find({function_->spec.bus, function_->spec.device, function_->spec.function});
  if (it != m.lines.end()) {
    it->second.masked = false;
    it->second.unclaimed = 0;
  }
  return kIOReturnSuccess;
}

// Takes gate before table, the order runRound uses, so the two cannot wait on each other. Clearing
// the whole handler also clears enabled, so a later registerInterrupt starts disabled again.
IOReturn IOPCIDevice::unregisterInterrupt(int source) {
  std::lock_guard<std::mutex> gate(machine().gate);  // no delivery runs after this
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  if (!function_ || source != 0 || !function_->handler.action) return kIOReturnBadArgument;
  function_->handler = PciFunction::Handler{};
  return kIOReturnSuccess;
}

IOReturn IOPCIDevice::enableInterrupt(int source) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  if (!function_ || source != 0 || !function_->handler.action) return kIOReturnBadArgument;
  function_->handler.enabled = true;
  std::lock_guard<std::mutex> l(machine().queueMutex);
  poke(machine());  // an asserted line may run now
  return kIOReturnSuccess;
}

// Takes no gate, so a round that already copied the handler still runs it once. Later rounds skip
// the line without counting it as unclaimed.
IOReturn IOPCIDevice::disableInterrupt(int source) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  if (!function_ || source != 0 || !function_->handler.action) return kIOReturnBadArgument;
  function_->handler.enabled = false;
  return kIOReturnSuccess;
}

void IOPCIDevice::free() { IOService::free(); }

namespace {

// A read of a BAR that a test holds waits until the test lets it complete,
// whether or not the board is still there by then.
void waitWhileHeld(uint64_t address, unsigned width) {
  Machine &m = machine();
  // Finds the live BAR that holds the read under the machine lock, then drops that lock before
  // waiting, so a held read does not block the rest of the simulator. I/O BARs and addresses
  // outside any BAR never wait.
  Location at;
  unsigned bar = 0;
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> g(m.mutex);
    for (auto &[key, f] : m.functions)
      for (PciBar &b : f->bars) {
        uint64_t base = uint64_t(uintptr_t(b.host));
        if (b.spec.kind == kpi::PciBarSpec::kIo || !b.host || address < base || address + width > base + b.spec.size)
          continue;
        at = key;
        bar = b.spec.index;
        found = true;
      }
  }
  if (!found) return;
  std::unique_lock<std::mutex> l(m.holdMutex);
  auto held = [&] {
    auto it = m.heldBars.find(at);
    return it != m.heldBars.end() && (it->second >> bar & 1u);
  };
  // Checked again under holdMutex, so a release between mmioLoad's anyHeld test and this point
  // lets the read go at once.
  if (!held()) return;
  // The count lets a test see, through hostPciHeldReads, that a read is parked before it releases
  // it. The wait ends when hostPciHoldReads releases the location.
  ++m.heldReads[at];
  m.holdCv.wait(l, [&] { return !held(); });
  if (--m.heldReads[at] == 0) m.heldReads.erase(at);
}

}  // namespace

// address is a kernel address inside a BAR mapping, and the hold check comes first, without the
// machine lock. Returns false when no live BAR holds the whole access, as after unplug. A DMA-chip
// BAR answers from its model at the offset into the BAR; other BARs are read straight from the
// shared pages.
bool IOPCIDevice::mmioLoad(uint64_t address, unsigned width, uint64_t *value) {
  if (machine().anyHeld.load(std::memory_order_relaxed)) waitWhileHeld(address, width);
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  PciBar *b = barAtAddress(address, width);
  if (!b) return false;
  if (b->chip) {
    *value = b->chip->load(address - uintptr_t(b->host), width);
    return true;
  }
  volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(uintptr_t(address));
  switch (width) {
    case 1:
      *value = *p;
      break;
    case 2:
      *value = *reinterpret_cast<volatile uint16_t *>(p);
      break;
    case 4:
      *value = *reinterpret_cast<volatile uint32_t *>(p);
      break;
    // Any width other than 1, 2 or 4 reads eight bytes.
    default:
      *value = *reinterpret_cast<volatile uint64_t *>(p);
      break;
  }
  return true;
}

// Stores go to the model or the pages at once, with no hold check. On the interrupt thread, any
// store to a live BAR, whether this device's or another's, claims the round in progress.
bool IOPCIDevice::mmioStore(uint64_t address, unsigned width, uint64_t value) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  PciBar *b = barAtAddress(address, width);
  if (!b) return false;
  // A handler that writes to a device in its interrupt round acknowledged
  // it (a filter handling the interrupt itself requests no work).
  if (tRoundClaimed) *tRoundClaimed = true;
  // DMA-chip stores are always logged, before the chip acts on them; plain BARs log only when they
  // have a register model. Both logs record the offset into the BAR.
  if (b->chip) {
    char line[64];
    snprintf(line, sizeof line, "0x%llx %u 0x%llx\n", static_cast<unsigned long long>(address - uintptr_t(b->host)),
             width, static_cast<unsigned long long>(value));
    b->log += line;
    b->chip->store(address - uintptr_t(b->host), width, value);
    return true;
  }
  volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(uintptr_t(address));
  switch (width) {
    case 1:
      *p = uint8_t(value);
      break;
    case 2:
      *reinterpret_cast<volatile uint16_t *>(p) = uint16_t(value);
      break;
    case 4:
      *reinterpret_cast<volatile uint32_t *>(p) = uint32_t(value);
      break;
    default:
      *reinterpret_cast<volatile uint64_t *>(p) = value;
      break;
  }
  if (b->spec.registers) {
    char line[64];
    snprintf(line, sizeof line, "0x%llx %u 0x%llx\n", static_cast<unsigned long long>(address - uintptr_t(b->host)),
             width, static_cast<unsigned long long>(value));
    b->log += line;
  }
  return true;
}

namespace {

// Reverses the bytes of a 2-, 4- or 8-byte unit; other sizes come back unchanged.
template <class T>
T swapUnit(T v) {
  if constexpr (sizeof(T) == 2) return T(__builtin_bswap16(v));
  if constexpr (sizeof(T) == 4) return T(__builtin_bswap32(v));
  if constexpr (sizeof(T) == 8) return T(__builtin_bswap64(v));
  return v;
}

// Plain memory: each unit swapped on its way; the compiler may widen the loop.
template <class T>
void copySwapped(uint8_t *to, const uint8_t *from, uint64_t count) {
  // Each unit goes through memcpy, so neither side needs alignment. 0x11223344 read as a uint32_t
  // is stored as 0x44332211.
  for (uint64_t i = 0; i < count; ++i) {
    T v;
    memcpy(&v, from + i * sizeof(T), sizeof(T));
    v = swapUnit(v);
    memcpy(to + i * sizeof(T), &v, sizeof(T));
  }
}

// Swaps the low width bytes of v. Widths other than 2, 4 and 8 pass through, so a swapped one-byte
// move is a plain copy.
uint64_t swapWidth(uint64_t v, unsigned width) {
  switch (width) {
    case 2:
      return swapUnit(uint16_t(v));
    case 4:
      return swapUnit(uint32_t(v));
    case 8:
      return swapUnit(v);
  }
  return v;
}

}  // namespace

// Moves count units of width bytes between buffer and one BAR, in either direction. Zero units
// succeed; a byte count that overflows, or an end past 2^64, fails. The whole run must lie within
// one live BAR: at width 4 from a 256-byte BAR's base, 64 units fit and 65 fail.
bool IOPCIDevice::mmioMove(uint64_t address, unsigned width, uint64_t count, void *buffer, bool load, bool swap) {
  if (!count) return true;
  if (count > UINT64_MAX / width) return false;
  const uint64_t bytes = count * width;
  if (address + bytes < address) return false;
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  PciBar *b = barAtAddress(address, width);
  if (!b || address + bytes > uint64_t(uintptr_t(b->host)) + b->spec.size) return false;
  auto *data = static_cast<uint8_t *>(buffer);
  // Register-model and DMA-chip BARs go unit by unit through mmioLoad and mmioStore, which relock
  // the recursive mutex. Each unit is therefore logged and modelled, and stores claim an interrupt
  // round. A failed unit stops the move, and the earlier units stay done.
  if (b->chip || b->spec.registers) {
    // Modelled registers see every access, as a device would.
    for (uint64_t i = 0; i < count; ++i, data += width) {
      uint64_t v = 0;
      if (load) {
        if (!mmioLoad(address + i * width, width, &v)) return false;
        if (swap) v = swapWidth(v, width);
        memcpy(data, &v, width);
      } else {
        memcpy(&v, data, width);
        if (swap) v = swapWidth(v, width);
        if (!mmioStore(address + i * width, width, v)) return false;
      }
    }
    return true;
  }
  // Plain BARs are copied in one block, with each unit swapped when asked.
  auto *bar = reinterpret_cast<uint8_t *>(uintptr_t(address));
  uint8_t *to = load ? data : bar;
  const uint8_t *from = load ? bar : data;
  if (!swap || width == 1)
    memcpy(to, from, bytes);
  else if (width == 2)
    copySwapped<uint16_t>(to, from, count);
  else if (width == 4)
    copySwapped<uint32_t>(to, from, count);
  else
    copySwapped<uint64_t>(to, from, count);
  return true;
}

// Copies between a user address and a plain BAR range. Returns kMmioOutside when the range wraps
// or is not wholly inside one live BAR, and kMmioNotPlain for modelled BARs, which the caller must
// access unit by unit. Otherwise it returns kMmioCopied or kMmioFault by the copyout or copyin
// result; a load copies BAR bytes out to the user.
int IOPCIDevice::mmioCopyUser(uint64_t address, uint64_t user, uint64_t length, bool load) {
  if (address + length < address) return kMmioOutside;
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  PciBar *b = barAtAddress(address, 1);
  if (!b || address + length > uint64_t(uintptr_t(b->host)) + b->spec.size) return kMmioOutside;
  if (b->chip || b->spec.registers) return kMmioNotPlain;
  auto *bar = reinterpret_cast<void *>(uintptr_t(address));
  const int r = load ? copyout(bar, user, length) : copyin(user, bar, length);
  return r == 0 ? kMmioCopied : kMmioFault;
}

// ------------------------------------------------------------ IOPCIBridge

IOPCIAddressSpace IOPCIBridge::getBridgeSpace() {
  // Starts zero-filled. A PCI-to-PCI bridge nub reports its own location, masked to the 8-, 5- and
  // 3-bit fields. A host bridge reports only its bus number, with device and function 0.
  IOPCIAddressSpace a{};
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  if (function_) {
    a.s.busNum = function_->spec.bus & 0xFF;
    a.s.deviceNum = function_->spec.device & 0x1F;
    a.s.functionNum = function_->spec.function & 0x7;
  } else {
    a.s.busNum = busNumber_;
  }
  return a;
}

namespace {
// Looks up the live function at an address; the caller holds the machine mutex.
PciFunction *at(IOPCIAddressSpace s) { return find(s.s.busNum, s.s.deviceNum, s.s.functionNum); }
}  // namespace

// The lock covers the table lookup. configLoad takes it again recursively and answers all ones for
// an empty location.
uint32_t IOPCIBridge::configRead32(IOPCIAddressSpace s, uint8_t o) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  return configLoad(at(s), o & ~3u, 4);
}
uint16_t IOPCIBridge::configRead16(IOPCIAddressSpace s, uint8_t o) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  return uint16_t(configLoad(at(s), o & ~1u, 2));
}
uint8_t IOPCIBridge::configRead8(IOPCIAddressSpace s, uint8_t o) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  return uint8_t(configLoad(at(s), o, 1));
}
void IOPCIBridge::free() { IOService::free(); }

// ------------------------------------------------------------ host side

namespace kpi {

namespace {
// One host bridge per bus, created on first use and named "pci@<bus>". It is attached below the
// resource service and kept in hostBridges with the reference from new. The caller holds the
// machine mutex.
IOPCIBridge *hostBridge(unsigned bus) {
  Machine &m = machine();
  auto it = m.hostBridges.find(bus);
  if (it != m.hostBridges.end()) return it->second;
  auto *b = new IOPCIBridge;
  b->busNumber_ = uint8_t(bus);
  char name[32];
  snprintf(name, sizeof name, "pci@%u", bus);
  b->init(nullptr);
  b->setName(name);
  b->attach(IOService::getResourceService());
  m.hostBridges[bus] = b;
  return b;
}
}  // namespace

// Validates, places and builds the function, makes its nub, and records it with a fresh interrupt
// line, all under the machine mutex. On failure, error gets the reason and nothing is recorded.
// The interrupt thread starts with the first successful plug.
bool hostPciPlug(const PciFunctionSpec &spec, std::string *error) {
  std::string why = checkSpec(spec);
  Machine &m = machine();
  IOService *nub = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(m.mutex);
    // A location stays in use while an unplug of it is under way, since the function stays in the
    // table until its cleanup.
    if (why.empty() && find(spec.bus, spec.device, spec.function)) why = "location in use";
    if (why.empty()) {
      auto f = std::make_unique<PciFunction>();
      f->spec = spec;
      if (!makeBars(*f)) {
        why = "no room for the BARs";
      } else {
        buildConfig(*f);
        // The nub gets a raw pointer to the function. The function is never freed, because unplug
        // only moves it to removed.
        if (spec.bridge) {
          auto *b = new IOPCI2PCIBridge;
          b->function_ = f.get();
          nub = b;
        } else {
          auto *d = new IOPCIDevice;
          d->function_ = f.get();
          nub = d;
        }
        char name[32];
        // For example, vendor 0x1234, device ID 0x11, device 3, function 0 gives "pci1234,11@3,0".
        snprintf(name, sizeof name, "pci%x,%x@%u,%u", spec.vendor, spec.deviceId, spec.device, spec.function);
        nub->init(nullptr);
        // Only non-bridge nubs get vendor-id and device-id. Spec properties cannot take these
        // names or any name starting "IO", since hostPciCheckProperty refuses them.
        if (!spec.bridge) {
          nub->setProperty("vendor-id", spec.vendor, 32);
          nub->setProperty("device-id", spec.deviceId, 32);
        }
        for (const PciFunctionSpec::Property &p : spec.properties) {
          if (p.isNumber)
            nub->setProperty(p.name.c_str(), p.number, 32);
          else
            nub->setProperty(p.name.c_str(), p.text.c_str());
        }
        nub->setName(name);
        nub->attach(hostBridge(spec.bus));
        // The reference from init is the one the table holds while the function is present;
        // hostPciUnplug releases it last.
        f->nub = nub;
        m.functions[{spec.bus, spec.device, spec.function}] = std::move(f);
        {
          std::lock_guard<std::mutex> l(m.queueMutex);
          // A fresh line: lowered, unmasked, with every counter at zero.
          m.lines[{spec.bus, spec.device, spec.function}] = Line{};
        }
        if (!m.threadStarted) {
          std::thread(interruptThread).detach();
          m.threadStarted = true;
        }
      }
    }
  }
  if (!why.empty()) {
    if (error) *error = why;
    return false;
  }
  nub->registerService();  // matching runs here, outside the simulator's lock
  return true;
}

// Returns false for an empty location or one already being unplugged, so only one unplug does the
// cleanup. The order matters: present goes false first, then the nub is terminated without the
// lock, then the BARs are wiped and unbound. Client mappings are revoked only after the lock is
// dropped.
bool hostPciUnplug(unsigned bus, unsigned device, unsigned function) {
  Machine &m = machine();
  IOService *nub;
  {
    std::lock_guard<std::recursive_mutex> g(m.mutex);
    PciFunction *f = find(bus, device, function);
    if (!f || !f->present) return false;
    f->present = false;  // configuration reads answer all ones from now
    nub = f->nub;
  }
  // The drivers stop (they unhook interrupts and release mappings) before
  // the BAR pages turn to 0xFF; a stale mapping elsewhere sees only those.
  nub->terminate();
  std::vector<std::pair<uint64_t, uint64_t>> pages;
  {
    std::lock_guard<std::recursive_mutex> g(m.mutex);
    // Still in the table: present is false, so no other unplug or plug could take this location
    // meanwhile.
    auto it = m.functions.find({bus, device, function});
    PciFunction *f = it->second.get();
    for (PciBar &b : f->bars)
      if (b.chip) b.chip->unplug();
    for (PciBar &b : f->bars) {
      if (b.spec.kind == PciBarSpec::kIo || !b.host) continue;
      // The whole page-rounded length reads 0xFF from here on. I/O port images are left as they
      // are.
      memset(b.host, 0xFF, b.length);
      kpi::unbindDeviceFrames(uint64_t(uintptr_t(b.host)), b.length);
      pages.emplace_back(uint64_t(uintptr_t(b.host)), b.length);
    }
    // The function has no handler and no line from here on, so the interrupt thread's next round
    // finds no line and skips it.
    f->handler = PciFunction::Handler{};
    f->nub = nullptr;
    {
      std::lock_guard<std::mutex> l(m.queueMutex);
      m.lines.erase({bus, device, function});
    }
    // Kept rather than freed, so the nub's function_ pointer and old mappings of the pages stay
    // valid.
    m.removed.push_back(std::move(it->second));
    m.functions.erase(it);
  }
  // Client processes lose their mappings of the BARs: a process outside a
  // call at its next one (until then its pages read all ones).
  for (auto &[host, length] : pages) revokeClientMappings(host, length);
  // Drops the table's reference.
  nub->release();
  return true;
}

// Refused for a missing or removed function, or one without an interrupt pin. Raising counts a
// raise and wakes the thread. Lowering takes effect at the thread's next pass, since only asserted
// lines are picked.
bool hostPciSetLine(unsigned bus, unsigned device, unsigned function, bool asserted) {
  Machine &m = machine();
  {
    std::lock_guard<std::recursive_mutex> g(m.mutex);
    PciFunction *f = find(bus, device, function);
    if (!f || !f->present || !f->spec.interruptPin) return false;
  }
  // The machine mutex is released before queueMutex is taken. If hostPciUnplug erases the line in
  // between, the lookup below fails.
  std::lock_guard<std::mutex> l(m.queueMutex);
  auto it = m.lines.find({bus, device, function});
  if (it == m.lines.end()) return false;
  it->second.asserted = asserted;
  if (asserted) {
    ++it->second.raises;
    poke(m);
  } else
    it->second.unclaimed = 0;  // a mask stays: the handler has shown it does not serve the line
  return true;
}

// For a source that defers its work: calling this from the handler claims the round without a
// device write. Off the interrupt thread it does nothing.
void interruptClaimed() {
  if (tRoundClaimed) *tRoundClaimed = true;
}

// Returns false once the function is unplugged, since its line is erased then.
bool hostPciLineState(unsigned bus, unsigned device, unsigned function, PciLineState *state) {
  Machine &m = machine();
  std::lock_guard<std::mutex> l(m.queueMutex);
  auto it = m.lines.find({bus, device, function});
  if (it == m.lines.end()) return false;
  *state = PciLineState{it->second.asserted, it->second.masked, it->second.unclaimed, it->second.rounds};
  return true;
}

// Names are 1 to 64 characters of letters, digits or "-_.,". Text is at most 255 bytes with no
// control characters, so UTF-8 bytes above 0x7F pass. An empty result means acceptable; checkSpec
// calls this for each property.
std::string hostPciCheckProperty(const PciFunctionSpec::Property &p) {
  if (p.name.empty() || p.name.size() > 64) return "property name empty or too long";
  for (char c : p.name)
    if (!isalnum(static_cast<unsigned char>(c)) && !strchr("-_.,", c)) return "property name with a bad character";
  if (p.name.compare(0, 2, "IO") == 0 || p.name == "vendor-id" || p.name == "device-id")
    return "property name is the nub's own";
  if (!p.isNumber) {
    if (p.text.size() > 255) return "property text too long";
    for (char c : p.text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "property text with a control character";
  }
  return "";
}

// Only for a register-model or DMA BAR of a function still in the table. After the swap the BAR's
// log holds the caller's old string, which is then cleared. *log thus receives exactly what was
// logged since the last take.
bool hostPciTakeWriteLog(unsigned bus, unsigned device, unsigned function, unsigned bar, std::string *log) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  PciFunction *f = find(bus, device, function);
  if (!f) return false;
  for (PciBar &b : f->bars)
    if (b.spec.index == bar && (b.spec.registers || b.spec.dma)) {
      log->swap(b.log);
      b.log.clear();
      return true;
    }
  return false;
}

// Plays the device changing its own BAR contents. Bytes go straight into the pages or the port
// image, with no log, no chip model and no interrupt claim. The bounds test cannot overflow: for a
// 16-byte BAR, offset 12 with width 8 is refused because 8 > 16 - 12.
bool hostPciDeviceWrite(unsigned bus, unsigned device, unsigned function, unsigned bar, uint64_t offset, unsigned width,
                        uint64_t value) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  PciFunction *f = find(bus, device, function);
  if (!f || !f->present || (width != 1 && width != 2 && width != 4 && width != 8)) return false;
  for (PciBar &b : f->bars)
    if (b.spec.index == bar) {
      if (offset >= b.spec.size || width > b.spec.size - offset) return false;
      memcpy(b.host + offset, &value, width);
      return true;
    }
  return false;
}

namespace {
// The function's DMA chip, if any; checkSpec allows at most one. The caller holds the machine
// mutex, so no unplug can run between the lookup and the use.
DmaChip *chipOf(unsigned bus, unsigned device, unsigned function) {
  PciFunction *f = find(bus, device, function);
  if (!f || !f->present) return nullptr;
  for (PciBar &b : f->bars)
    if (b.chip) return b.chip.get();
  return nullptr;
}
}  // namespace

// Each DMA query is false when the function is absent, removed or has no chip; otherwise it
// returns the chip's own answer.
bool hostPciDmaChannel(unsigned bus, unsigned device, unsigned function, unsigned channel, PciDmaChannelState *state) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  DmaChip *chip = chipOf(bus, device, function);
  return chip && chip->channel(channel, state);
}

bool hostPciDmaSetDAR(unsigned bus, unsigned device, unsigned function, unsigned channel, uint32_t value) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  DmaChip *chip = chipOf(bus, device, function);
  return chip && chip->setDAR(channel, value);
}

bool hostPciDmaReceived(unsigned bus, unsigned device, unsigned function, unsigned channel,
                        std::vector<uint8_t> *bytes) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  DmaChip *chip = chipOf(bus, device, function);
  return chip && chip->received(channel, bytes);
}

// Marks bytes that then read 0xFF, and they stay marked while the function is plugged, since only
// buildConfig resets the marks. The range check cannot overflow, a zero length succeeds with no
// effect, and a function mid-unplug can still be marked.
bool hostPciInjectConfigFault(unsigned bus, unsigned device, unsigned function, unsigned offset, unsigned length) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  PciFunction *f = find(bus, device, function);
  if (!f || offset >= f->config.size() || length > f->config.size() - offset) return false;
  for (unsigned i = 0; i < length; ++i) f->faulted[offset + i] = true;
  return true;
}

// A hold names one memory BAR of a function in the table; naming an I/O or missing BAR fails. A
// release ignores bar, frees every held BAR of the location and wakes all waiting reads. Releasing
// a location that was never held still succeeds.
bool hostPciHoldReads(unsigned bus, unsigned device, unsigned function, unsigned bar, bool hold) {
  Machine &m = machine();
  if (hold) {
    std::lock_guard<std::recursive_mutex> g(m.mutex);
    PciFunction *f = find(bus, device, function);
    bool memory = false;
    for (size_t i = 0; f && i < f->bars.size(); ++i)
      memory = memory || (f->bars[i].spec.index == bar && f->bars[i].spec.kind != PciBarSpec::kIo);
    if (!memory) return false;
  }
  std::lock_guard<std::mutex> l(m.holdMutex);
  if (hold) {
    m.heldBars[{bus, device, function}] |= 1u << bar;
  } else {
    m.heldBars.erase({bus, device, function});
    m.holdCv.notify_all();
  }
  // Recomputed under holdMutex on every change, so it turns false only when no location holds
  // anything.
  m.anyHeld.store(!m.heldBars.empty());
  return true;
}

// Reads parked in waitWhileHeld for the location, or 0 when there are none.
unsigned hostPciHeldReads(unsigned bus, unsigned device, unsigned function) {
  Machine &m = machine();
  std::lock_guard<std::mutex> l(m.holdMutex);
  auto it = m.heldReads.find({bus, device, function});
  return it == m.heldReads.end() ? 0 : it->second;
}

// Returns the nub with a reference the caller must release, or null once unplug's cleanup has run.
IOService *hostPciCopyNub(unsigned bus, unsigned device, unsigned function) {
  std::lock_guard<std::recursive_mutex> g(machine().mutex);
  PciFunction *f = find(bus, device, function);
  if (!f || !f->nub) return nullptr;
  f->nub->retain();
  return f->nub;
}

uint64_t hostPciInterruptsDelivered() {
  std::lock_guard<std::mutex> l(machine().queueMutex);
  return machine().delivered;
}

// Unplugs every function. The keys are copied under the lock and the unplugs run after it is
// dropped, since each unplug terminates its nub without the lock. A location already mid-unplug is
// refused by hostPciUnplug. The BAR allocators and host bridges are left as they are.
void hostPciReset() {
  std::vector<std::tuple<unsigned, unsigned, unsigned>> all;
  {
    std::lock_guard<std::recursive_mutex> g(machine().mutex);
    for (auto &[key, f] : machine().functions) all.push_back(key);
  }
  for (auto &[b, d, f] : all) hostPciUnplug(b, d, f);
}

}  // namespace kpi
