// The simulated DMA-controller chip: chip registers (identification, busy,
// the remap registers that show the firmware image in another BAR), one
// register block per channel, and an engine thread per chip that walks the
// started channels' links through the frame table, moving data through a
// FIFO of at most 64 bytes, stopping at the end of the transfer unit that
// holds the pause position and raising the function's line for enabled
// conditions. An abort ends a started channel as its last link does: with
// done. All state is guarded by the PCI machine's lock.
#include "dmachip.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal.h"

namespace kpi {

namespace {
constexpr uint64_t kChannelBase = 0x500, kChannelStride = 0x100;
constexpr unsigned kMaxChannels = 8;
constexpr uint32_t kFifoBytes = 64;
constexpr size_t kReceivedLimit = 1u << 20;
// Links without data in a row before the engine gives up on a chain.
constexpr unsigned kEmptyLinkLimit = 64;

enum : uint32_t {
  kChipStatus = 0x20,
  kChipWindow1 = 0xC0,
  kChipWindow2 = 0xC4,
  kChipPage = 0xD4,
  kChipWindowControl = 0xF4,
  kChipIdentification = 0x460,
  kBusy = 1u << 14,
};

// Channel registers.
enum : uint32_t {
  kCommand = 0,
  kControl = 4,
  kMemoryConfig = 12,
  kMAR = 16,
  kDAR = 24,
  kLinkAddress = 32,
  kPausePosition = 48,
  kStatus = 60,
  kFifoCount = 64,
  kFifoPort = 128,
};

enum : uint32_t {
  kStatusError = 1u << 15,
  kStatusErrorDetail = 1u << 10,
  kStatusNodeEnd = 1u << 19,
  kStatusDone = 1u << 25,
  kStatusPause = 1u << 27,
  kStatusAny = 1u << 31,
  kConditionBits = 0x2AAA0000,  // bits 17, 19 ... 29: enabled by the same control bit
  kMasterEnable = 1u << 31,
  kPauseEnable = 1u << 31,  // memory configuration: compare the pause position
};

// A 32-bit register's bytes in the chip's order: the upper half first.
uint32_t extract(uint32_t value, uint64_t offset, unsigned width) {
  unsigned at = unsigned(offset & 3);
  if (width == 2) return at < 2 ? value >> 16 : value & 0xFFFF;
  if (width == 1) return (value >> (8 * (3 - at))) & 0xFF;
  return value;
}
uint32_t merge(uint32_t old, uint64_t offset, unsigned width, uint32_t value) {
  unsigned at = unsigned(offset & 3);
  if (width == 2) return at < 2 ? (old & 0xFFFF) | (value & 0xFFFF) << 16 : (old & 0xFFFF0000) | (value & 0xFFFF);
  if (width == 1) {
    unsigned shift = 8 * (3 - at);
    return (old & ~(0xFFu << shift)) | (value & 0xFF) << shift;
  }
  return value;
}
bool touchesUpper(uint64_t offset, unsigned width) { return width >= 4 || (offset & 3) < 2; }
bool touchesLower(uint64_t offset, unsigned width) { return width >= 4 || (offset & 3) >= 2; }

// Bytes per memory-side transfer (memory configuration bits 8-9: 1, 2 or 4;
// unset moves single bytes).
uint32_t memoryUnit(uint32_t config) {
  static constexpr uint32_t kUnits[4] = {1, 1, 2, 4};
  return kUnits[(config >> 8) & 3];
}
}  // namespace

struct DmaChip::Channel {
  uint32_t regs[kChannelStride / 4] = {};  // plain registers
  uint32_t enables = 0, config = 0, conditions = 0;
  uint32_t mar = 0, dar = 0, link = 0, pause = 0xFFFFFFFF;
  uint32_t signalled = 0;  // enabled conditions the line was last raised for
  bool running = false, held = false, pauseArmed = false;
  bool active = false;  // started, and done not raised since
  // The link in progress.
  bool inLink = false;
  uint32_t at = 0, count = 0, address = 0, next = 0, offset = 0;
  unsigned emptyLinks = 0;
  std::vector<uint8_t> fifo;
  uint64_t moved = 0;
  std::chrono::steady_clock::time_point started;
  std::vector<uint8_t> received;
};

DmaChip::DmaChip(const PciDmaChipSpec &spec, unsigned bus, unsigned device, unsigned function, uint8_t *registers,
                 uint64_t length, uint8_t *firmware, uint64_t firmwareLength)
    : spec_(spec),
      bus_(bus),
      device_(device),
      function_(function),
      host_(registers),
      length_(length),
      firmwareHost_(firmware),
      firmwareLength_(firmwareLength),
      regs_(size_t(std::min<uint64_t>(length, kChannelBase) / 4), 0) {
  unsigned n = std::min<unsigned>((spec.identification >> 16) & 0xF, kMaxChannels);
  while (n && kChannelBase + kChannelStride * n > length) --n;
  channels_.resize(n);
  if (kChipIdentification + 4 <= length) regs_[kChipIdentification / 4] = spec.identification;
  for (uint64_t r = 0; r + 4 <= length_ && r < kChannelBase; r += 4) mirror(r);
}

DmaChip::~DmaChip() = default;

DmaChip::Channel *DmaChip::channelAt(uint64_t offset, uint32_t *reg) {
  if (offset < kChannelBase) return nullptr;
  uint64_t n = (offset - kChannelBase) / kChannelStride;
  if (n >= channels_.size()) return nullptr;
  *reg = uint32_t((offset - kChannelBase) % kChannelStride) & ~3u;
  return &channels_[n];
}

uint32_t DmaChip::status(const Channel &c) const {
  uint32_t s = c.conditions;
  if (s & c.enables & kConditionBits) s |= kStatusAny;
  return s;
}

uint32_t DmaChip::reg(uint64_t offset) const {
  offset &= ~3ull;
  if (offset < kChannelBase) return offset / 4 < regs_.size() ? regs_[offset / 4] : 0;
  uint32_t r = 0;
  const Channel *c = const_cast<DmaChip *>(this)->channelAt(offset, &r);
  if (!c) return 0;
  switch (r) {
    case kControl:
      return (c->enables & 0xFFFF0000) | c->config;
    case kMAR:
      return c->mar;
    case kDAR:
      return c->dar;
    case kLinkAddress:
      return c->link;
    case kPausePosition:
      return c->pause;
    case kStatus:
      return status(*c);
    case kFifoCount:
      return uint32_t(c->fifo.size());
    default:
      return c->regs[r / 4];
  }
}

void DmaChip::mirror(uint64_t offset) {
  offset &= ~3ull;
  if (offset + 4 > length_) return;
  uint32_t v = reg(offset);
  memcpy(host_ + offset, &v, 4);
}

uint64_t DmaChip::load(uint64_t offset, unsigned width) {
  if (width == 8) return load(offset, 4) | load(offset + 4, 4) << 32;
  uint32_t r = 0;
  if (Channel *c = channelAt(offset, &r); c && r == kFifoPort) {
    // The data port hands out FIFO bytes in memory order.
    uint32_t value = 0;
    for (unsigned i = 0; i < width && !c->fifo.empty(); ++i) {
      value |= uint32_t(c->fifo.front()) << (8 * i);
      c->fifo.erase(c->fifo.begin());
    }
    mirror(offset - r + kFifoCount);
    return value;
  }
  uint32_t value = reg(offset);
  if ((offset & ~3ull) == kChipStatus && spec_.busyReads) {
    --spec_.busyReads;
    value |= kBusy;
  }
  return extract(value, offset, width);
}

void DmaChip::store(uint64_t offset, unsigned width, uint64_t value64) {
  if (width == 8) {
    store(offset, 4, value64 & 0xFFFFFFFF);
    store(offset + 4, 4, value64 >> 32);
    return;
  }
  uint32_t value = uint32_t(value64);
  uint32_t r = 0;
  Channel *c = channelAt(offset, &r);
  if (!c) {
    uint64_t at = offset & ~3ull;
    if (at / 4 >= regs_.size() || at == kChipIdentification) return;
    regs_[at / 4] = merge(regs_[at / 4], offset, width, value);
    mirror(at);
    if (at == kChipWindow1 || at == kChipWindow2 || at == kChipPage || at == kChipWindowControl) remap();
    return;
  }
  uint32_t merged = merge(reg(offset), offset, width, value);
  bool upper = touchesUpper(offset, width), lower = touchesLower(offset, width);
  switch (r) {
    case kCommand:
      c->regs[0] = merged;
      if (lower) command(*c, merged & 0xFFFF);
      break;
    case kControl:
      control(*c, merged >> 16, upper, merged & 0xFFFF, lower);
      break;
    case kMAR:
      c->mar = merged;
      break;
    case kDAR:
      c->dar = merged;
      break;
    case kLinkAddress:
      c->link = merged;
      break;
    case kPausePosition:
      c->pause = merged;
      c->pauseArmed = true;
      c->conditions &= ~kStatusPause;
      c->held = false;
      wake_.notify_all();
      break;
    case kStatus:
    case kFifoCount:
    case kFifoPort:
      break;
    default:
      c->regs[r / 4] = merged;
      break;
  }
  uint64_t base = offset - r;
  for (uint32_t m : {uint32_t(kCommand), uint32_t(kControl), uint32_t(kMAR), uint32_t(kDAR), uint32_t(kLinkAddress),
                     uint32_t(kPausePosition), uint32_t(kStatus), uint32_t(kFifoCount), r})
    mirror(base + m);
  updateLine();
}

void DmaChip::command(Channel &c, uint32_t word) {
  if (word & 0x0008) {  // abort: a started channel ends with done, as at its last link
    if (c.active) c.conditions |= kStatusDone;
    c.running = c.held = c.active = false;
    c.inLink = false;
  }
  if (word & 0x0004) {  // flush: what the FIFO holds goes to memory
    if (!c.fifo.empty() && (c.config & 8)) physicalCopy(c.mar, c.fifo.data(), c.fifo.size(), true);
    if (c.config & 8) c.mar += uint32_t(c.fifo.size());
    c.fifo.clear();
  }
  if (word & 0x0020) c.conditions &= ~kStatusNodeEnd;
  if (word & 0x0080) c.conditions &= ~kStatusDone;
  if (word & 0x0100) c.conditions &= ~(1u << 29);
  if ((word & 0x0001) && !c.running) {
    c.running = c.active = true;
    c.held = c.inLink = false;
    c.conditions &= ~(kStatusDone | kStatusPause | kStatusError | kStatusErrorDetail);
    c.at = c.link;
    c.pauseArmed = (c.regs[kMemoryConfig / 4] & kPauseEnable) && c.pause != 0xFFFFFFFF;
    c.emptyLinks = 0;
    c.moved = 0;
    c.received.clear();
    c.started = std::chrono::steady_clock::now();
    if (!engineStarted_) {
      engineStarted_ = true;
      std::thread([this] { engine(); }).detach();
    }
    wake_.notify_all();
  }
}

// Enable pairs in the upper half: the higher bit of a pair enables its
// condition, the lower disables it, neither leaves it.
void DmaChip::control(Channel &c, uint32_t upper, bool pairs, uint32_t lower, bool config) {
  if (pairs)
    for (unsigned hi = 17; hi <= 31; hi += 2) {
      if (upper & (1u << (hi - 16)))
        c.enables |= 1u << hi;
      else if (upper & (1u << (hi - 17)))
        c.enables &= ~(1u << hi);
    }
  if (config) c.config = lower;
}

void DmaChip::remap() {
  bool want = (regs_[kChipWindowControl / 4] & 1) && (regs_[kChipWindow2 / 4] & 0x80);
  uint32_t page = regs_[kChipPage / 4];
  if (shown_ && (!want || page != shownPage_)) showFirmware(false);
  if (want && !shown_) {
    shownPage_ = page;
    showFirmware(true);
  }
}

void DmaChip::showFirmware(bool show) {
  if (!firmwareHost_) return;
  std::vector<uint8_t> &image = spec_.firmware;
  if (show) {
    hidden_.assign(firmwareHost_, firmwareHost_ + firmwareLength_);
    memset(firmwareHost_, 0xFF, firmwareLength_);
    if (shownPage_ < image.size())
      memcpy(firmwareHost_, image.data() + shownPage_,
             size_t(std::min<uint64_t>(firmwareLength_, image.size() - shownPage_)));
    shown_ = true;
    return;
  }
  // Writes through the window stay in the image.
  if (shownPage_ < image.size())
    memcpy(image.data() + shownPage_, firmwareHost_,
           size_t(std::min<uint64_t>(firmwareLength_, image.size() - shownPage_)));
  memcpy(firmwareHost_, hidden_.data(), firmwareLength_);
  shown_ = false;
}

// The line is high while an enabled condition is pending under the master
// enable; a condition newly pending raises it again (a claimed interrupt
// round drops the line as the driver's acknowledgement).
void DmaChip::updateLine() {
  bool level = false, fresh = false;
  for (Channel &c : channels_) {
    uint32_t pending = !stopping_ && (c.enables & kMasterEnable) ? c.conditions & c.enables & kConditionBits : 0;
    level = level || pending;
    fresh = fresh || (pending & ~c.signalled);
    c.signalled = pending;
  }
  if (level == line_ && !(level && fresh)) return;
  line_ = level;
  hostPciSetLine(bus_, device_, function_, level);
}

void DmaChip::unplug() {
  stopping_ = true;
  for (Channel &c : channels_) c.running = false;
  line_ = false;
  wake_.notify_all();
}

void DmaChip::halt(Channel &c, uint32_t bits) {
  c.conditions |= bits;
  c.running = c.inLink = false;
  if (bits & kStatusDone) c.active = false;
}

// One transfer unit of a running channel; false when it had nothing to do.
bool DmaChip::step(Channel &c) {
  if (!c.running || c.held) return false;
  if (!c.inLink) {
    uint32_t w[4] = {};
    bool shortLinks = (c.config & 7) != 5;
    if (!physicalCopy(c.at, w, shortLinks ? 12 : 16, false)) {
      halt(c, kStatusError | kStatusErrorDetail);
      return true;
    }
    c.link = c.at;
    if (w[0] == 0xFFFFFFFF || w[0] == 0) {
      // Self-configuration data (or an empty link): nothing to move.
      uint32_t next = w[0] == 0xFFFFFFFF || shortLinks ? w[2] : w[3];
      if (!next) {
        halt(c, kStatusDone);
      } else if (++c.emptyLinks > kEmptyLinkLimit) {
        halt(c, kStatusError);
      } else {
        if (w[0] == 0) c.conditions |= kStatusNodeEnd;
        c.at = next;
      }
      return true;
    }
    uint32_t next = shortLinks ? w[2] : w[3];
    if (!next) {
      halt(c, kStatusDone);
      return true;
    }
    c.emptyLinks = 0;
    c.count = w[0];
    c.address = w[1];
    c.next = next;
    c.offset = 0;
    c.inLink = true;
  }
  uint32_t n = std::min(kFifoBytes, c.count - c.offset);
  uint32_t here = c.address + c.offset;
  // A pause position in this link stops the channel at the end of the
  // transfer unit holding it (the link's end at the latest).
  uint64_t linkStart = c.address, linkEnd = linkStart + c.count, pauseEnd = 0;
  if (c.pauseArmed && c.pause >= linkStart && c.pause < linkEnd) {
    uint64_t unit = memoryUnit(c.regs[kMemoryConfig / 4]);
    pauseEnd = std::min(linkEnd, (c.pause & ~(unit - 1)) + unit);
    if (pauseEnd > linkStart + c.offset && pauseEnd - (linkStart + c.offset) <= n)
      n = uint32_t(pauseEnd - (linkStart + c.offset));
  }
  if (spec_.bytesPerMillisecond) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c.started);
    uint64_t allowed = uint64_t(ms.count() + 1) * spec_.bytesPerMillisecond;
    if (c.moved >= allowed) return false;
    n = uint32_t(std::min<uint64_t>(n, allowed - c.moved));
  }
  bool reachesPause = pauseEnd && linkStart + c.offset + n == pauseEnd;
  c.fifo.resize(n);
  bool toMemory = c.config & 8;
  if (toMemory) {
    for (uint32_t i = 0; i < n; ++i) c.fifo[i] = hostPciDmaPattern(uint32_t(c.dar + i));
    if (!physicalCopy(here, c.fifo.data(), n, true)) {
      c.fifo.clear();
      halt(c, kStatusError | kStatusErrorDetail);
      return true;
    }
  } else {
    if (!physicalCopy(here, c.fifo.data(), n, false)) {
      c.fifo.clear();
      halt(c, kStatusError | kStatusErrorDetail);
      return true;
    }
    size_t room = kReceivedLimit - std::min(kReceivedLimit, c.received.size());
    c.received.insert(c.received.end(), c.fifo.begin(), c.fifo.begin() + std::min<size_t>(room, n));
  }
  c.fifo.clear();
  c.offset += n;
  c.mar = c.address + c.offset;
  c.dar += n;
  c.moved += n;
  if (reachesPause) {
    c.conditions |= kStatusPause;
    c.held = true;
    c.pauseArmed = false;
  }
  if (c.offset == c.count) {
    c.conditions |= kStatusNodeEnd;
    c.inLink = false;
    c.at = c.next;
  }
  return true;
}

void DmaChip::engine() {
  std::unique_lock<std::recursive_mutex> lock(pciMachineMutex());
  bool rated = false;
  for (;;) {
    if (stopping_) return;
    bool worked = false;
    rated = false;
    for (size_t i = 0; i < channels_.size(); ++i) {
      Channel &c = channels_[i];
      bool running = c.running && !c.held;
      if (!running) continue;
      bool did = step(c);
      worked = worked || did;
      rated = rated || (!did && c.running);
      uint64_t base = kChannelBase + kChannelStride * i;
      for (uint32_t m : {kMAR, kDAR, kLinkAddress, kStatus, kFifoCount}) mirror(base + uint32_t(m));
    }
    if (worked) updateLine();
    if (worked) {
      // Others get the machine between units.
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    } else if (rated) {
      wake_.wait_for(lock, std::chrono::milliseconds(1));
    } else {
      wake_.wait(lock);
    }
  }
}

bool DmaChip::channel(unsigned n, PciDmaChannelState *state) {
  if (n >= channels_.size()) return false;
  const Channel &c = channels_[n];
  *state = PciDmaChannelState{c.mar, c.dar, status(c), c.link, uint32_t(c.fifo.size()), c.running, c.moved};
  return true;
}

bool DmaChip::setDAR(unsigned n, uint32_t value) {
  if (n >= channels_.size()) return false;
  channels_[n].dar = value;
  mirror(kChannelBase + kChannelStride * n + kDAR);
  return true;
}

bool DmaChip::received(unsigned n, std::vector<uint8_t> *bytes) {
  if (n >= channels_.size()) return false;
  *bytes = channels_[n].received;
  return true;
}

}  // namespace kpi
