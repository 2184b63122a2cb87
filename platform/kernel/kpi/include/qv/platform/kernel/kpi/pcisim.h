/*
 * The host's side of the simulated PCI hardware: functions plugged into and
 * unplugged from the machine, interrupt lines, register write logs,
 * configuration faults and what the simulated device writes into its BARs.
 * Kernel code never calls these.
 */
#ifndef QV_KERN_PCISIM_H
#define QV_KERN_PCISIM_H

#include <stdint.h>

#include <string>
#include <vector>

#include "qv/platform/kernel/kpi/kpi.h"

class IOService;

namespace kpi {

struct PciBarSpec {
  enum Kind { kMem32, kMem64, kIo };
  unsigned index = 0;  // 0-5; a 64-bit BAR takes the next register too
  Kind kind = kMem32;
  uint64_t size = 4096;    // a power of two; I/O up to 256 bytes
  bool registers = false;  // a register model: kernel writes are logged
  bool dma = false;        // the function's DMA-controller chip (below); writes are logged
};

// The DMA-controller chip behind a BAR with dma set. Registers are 32 bits;
// a 16-bit access at R reaches the upper half, at R + 2 the lower half.
// Chip registers: 0x20 status (bit 14 busy), 0x460 identification (bits
// 16-19: channels), 0xC0/0xC4/0xD4/0xF4 the remap registers: while bit 0 of
// 0xF4 and the enable bit 0x80 of 0xC4 are set, the firmware BAR shows the
// firmware image from the byte offset in 0xD4 (kernel writes there go into
// the image). Channel n's registers lie at 0x500 + 0x100 n: 0 command (the
// 16-bit word at 2: 0x1 start, 0x4 flush, 0x8 abort (a started channel
// ends with done), 0x20/0x80/0x100 acknowledge status bits 19/25/29), 4
// control (bits 0-2: 4 short links, 5 long; bit 3 device to memory; bits
// 16-31 enable pairs: the higher bit of a pair enables, the lower
// disables), 12 memory configuration (bit 31: a start arms the pause
// position; bits 8-9: bytes per transfer 1, 2, 4 as 1, 2, 3), 16 MAR, 24
// DAR, 32 link address, 48 pause position (a write re-arms and resumes; the
// channel stops at the end of the transfer unit holding it), 60 status (bit
// 19 end of a data link, 25 done, 27 pause position reached, 31 any enabled
// condition), 64 FIFO count (low byte), 128 FIFO data port. Started, an
// engine walks the links through the frame table and moves data through a
// FIFO of at most 64 bytes; a link whose next-link word is 0 ends the chain
// untransferred.
// Device-to-memory transfers write hostPciDmaPattern(DAR) for each byte.
struct PciDmaChipSpec {
  uint32_t identification = 0x48320000 | (2u << 16);
  unsigned firmwareBar = 1;
  unsigned busyReads = 0;            // reads of 0x20 that still see bit 14 set
  unsigned bytesPerMillisecond = 0;  // the device's data rate; 0: as fast as the engine goes
  std::vector<uint8_t> firmware;
};
inline uint8_t hostPciDmaPattern(uint64_t position) { return uint8_t(position ^ (position >> 8) ^ 0x5A); }
struct PciDmaChannelState {
  uint32_t mar = 0, dar = 0, status = 0, link = 0, fifo = 0;
  bool running = false;
  uint64_t moved = 0;  // bytes since the last start
};

struct PciFunctionSpec {
  unsigned bus = 0, device = 0, function = 0;
  uint16_t vendor = 0, deviceId = 0, subsystemVendor = 0, subsystem = 0;
  uint8_t revision = 0;
  uint32_t classCode = 0;     // 24 bits
  unsigned configSize = 256;  // 256 or 4096
  uint8_t interruptPin = 1;   // 0: none
  bool bridge = false;        // a PCI-to-PCI bridge to secondaryBus
  unsigned secondaryBus = 0;
  std::vector<PciBarSpec> bars;
  // PCI Express: lanes of the link (1, 2, 4, 8, 12, 16 or 32), as the
  // function's PCI Express capability shows them; 0 for a conventional
  // function. linkWidth (negotiated) is at most maxLinkWidth.
  unsigned maxLinkWidth = 0, linkWidth = 0;
  // Registry properties published on the nub: a 32-bit number, or a text
  // when isNumber is false. Names are 1-64 characters of letters, digits and
  // "-_.,", not the nub's own ("IO...", "vendor-id", "device-id").
  struct Property {
    std::string name;
    bool isNumber = true;
    uint32_t number = 0;
    std::string text;
  };
  std::vector<Property> properties;
  PciDmaChipSpec dma;  // for a BAR with dma set
};

// Whether a property may be published on a nub ("" when it may, else the
// reason).
KPI_EXPORT std::string hostPciCheckProperty(const PciFunctionSpec::Property &property);

// Checks the spec (a reason in error when it is refused), builds the
// function's configuration space and BARs and registers its nub, which runs
// matching. Host bridges: one per bus that a function names, made at first
// use.
KPI_EXPORT bool hostPciPlug(const PciFunctionSpec &spec, std::string *error);
// Hot removal: the nub is terminated (its drivers stop), BAR pages read
// 0xFF, configuration reads answer all ones.
KPI_EXPORT bool hostPciUnplug(unsigned bus, unsigned device, unsigned function);
// Interrupt line of the function, level-triggered: while it is asserted
// the interrupt thread runs the nub's enabled handler round after round.
// A round that a handler claims (an interrupt event source takes it for
// its work loop) stands for the driver acknowledging the device: the line
// drops, unless it was raised again while the round ran. A line left unclaimed for 1000 rounds in a row is masked and
// logged; lowering it keeps the mask, a handler registered afresh lifts it.
KPI_EXPORT bool hostPciSetLine(unsigned bus, unsigned device, unsigned function, bool asserted);
struct PciLineState {
  bool asserted = false;
  bool masked = false;
  unsigned unclaimed = 0;  // rounds in a row
  uint64_t rounds = 0;     // run on this line since the plug
};
KPI_EXPORT bool hostPciLineState(unsigned bus, unsigned device, unsigned function, PciLineState *state);
// The write log of a register or DMA BAR, "offset width value" lines, cleared.
KPI_EXPORT bool hostPciTakeWriteLog(unsigned bus, unsigned device, unsigned function, unsigned bar, std::string *log);
// The DMA chip's channel: its registers and engine state; forcing the DAR
// (the device's address counter) to a value; the first bytes (up to 1 MiB)
// the device took from memory since the channel's last start.
KPI_EXPORT bool hostPciDmaChannel(unsigned bus, unsigned device, unsigned function, unsigned channel,
                                  PciDmaChannelState *state);
KPI_EXPORT bool hostPciDmaSetDAR(unsigned bus, unsigned device, unsigned function, unsigned channel, uint32_t value);
KPI_EXPORT bool hostPciDmaReceived(unsigned bus, unsigned device, unsigned function, unsigned channel,
                                   std::vector<uint8_t> *bytes);
// The device itself stores into its BAR (no log).
KPI_EXPORT bool hostPciDeviceWrite(unsigned bus, unsigned device, unsigned function, unsigned bar, uint64_t offset,
                                   unsigned width, uint64_t value);
// Configuration reads of [offset, offset + length) answer all ones from now.
KPI_EXPORT bool hostPciInjectConfigFault(unsigned bus, unsigned device, unsigned function, unsigned offset,
                                         unsigned length);
// Kernel reads of a memory BAR stay pending (hold) until they are let
// complete (hold false: every BAR of the location), as on a board slow to
// answer; a removal meanwhile does not complete them. hostPciHeldReads: the
// reads waiting at the location.
KPI_EXPORT bool hostPciHoldReads(unsigned bus, unsigned device, unsigned function, unsigned bar, bool hold);
KPI_EXPORT unsigned hostPciHeldReads(unsigned bus, unsigned device, unsigned function);
// The function's nub (one reference), or null.
KPI_EXPORT IOService *hostPciCopyNub(unsigned bus, unsigned device, unsigned function);
// Interrupt rounds run so far (all lines).
KPI_EXPORT uint64_t hostPciInterruptsDelivered();
// Unplugs everything (tests).
KPI_EXPORT void hostPciReset();

}  // namespace kpi

#endif
