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
// The write log of a register BAR, "offset width value" lines, cleared.
KPI_EXPORT bool hostPciTakeWriteLog(unsigned bus, unsigned device, unsigned function, unsigned bar, std::string *log);
// The device itself stores into its BAR (no log).
KPI_EXPORT bool hostPciDeviceWrite(unsigned bus, unsigned device, unsigned function, unsigned bar, uint64_t offset,
                                   unsigned width, uint64_t value);
// Configuration reads of [offset, offset + length) answer all ones from now.
KPI_EXPORT bool hostPciInjectConfigFault(unsigned bus, unsigned device, unsigned function, unsigned offset,
                                         unsigned length);
// The function's nub (one reference), or null.
KPI_EXPORT IOService *hostPciCopyNub(unsigned bus, unsigned device, unsigned function);
// Interrupt rounds run so far (all lines).
KPI_EXPORT uint64_t hostPciInterruptsDelivered();
// Unplugs everything (tests).
KPI_EXPORT void hostPciReset();

}  // namespace kpi

#endif
