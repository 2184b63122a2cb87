// The simulated DMA-controller chip of a PCI function (see pcisim.h): its
// register file, the firmware image shown through another BAR, and an
// engine thread that runs the started channels.
#ifndef QV_KERN_DMACHIP_H
#define QV_KERN_DMACHIP_H

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "qv/platform/kernel/kpi/pcisim.h"

namespace kpi {

class DmaChip {
 public:
  // registers: the chip's BAR (host memory, mirrored for user mappings);
  // firmware: the BAR that shows the image, or null.
  DmaChip(const PciDmaChipSpec &spec, unsigned bus, unsigned device, unsigned function, uint8_t *registers,
          uint64_t length, uint8_t *firmware, uint64_t firmwareLength);
  ~DmaChip();
  DmaChip(const DmaChip &) = delete;
  DmaChip &operator=(const DmaChip &) = delete;

  // Kernel accesses at offset (width 1, 2, 4 or 8), with the machine's lock held.
  uint64_t load(uint64_t offset, unsigned width);
  void store(uint64_t offset, unsigned width, uint64_t value);
  // The device is gone: the engine ends and the line stays low.
  void unplug();

  bool channel(unsigned n, PciDmaChannelState *state);
  bool setDAR(unsigned n, uint32_t value);
  bool received(unsigned n, std::vector<uint8_t> *bytes);

 private:
  struct Channel;
  Channel *channelAt(uint64_t offset, uint32_t *reg);
  uint32_t reg(uint64_t offset) const;
  void setReg(uint64_t offset, uint32_t value);
  uint32_t status(const Channel &c) const;
  void command(Channel &c, uint32_t word);
  void control(Channel &c, uint32_t upper, bool pairs, uint32_t lower, bool config);
  void remap();
  void showFirmware(bool show);
  void updateLine();
  void mirror(uint64_t offset);
  void engine();
  bool step(Channel &c);
  void halt(Channel &c, uint32_t bits);

  PciDmaChipSpec spec_;
  unsigned bus_, device_, function_;
  uint8_t *host_;
  uint64_t length_;
  uint8_t *firmwareHost_;
  uint64_t firmwareLength_;
  std::vector<uint32_t> regs_;  // chip registers outside the channel blocks
  std::vector<Channel> channels_;
  // Firmware view: shown (from page) and what the BAR held before.
  bool shown_ = false;
  uint32_t shownPage_ = 0;
  std::vector<uint8_t> hidden_;
  bool line_ = false;
  bool stopping_ = false;
  bool engineStarted_ = false;
  std::condition_variable_any wake_;
};

}  // namespace kpi

#endif
