// The two VORN controller chips a VORN-family channel runs on: the full chip,
// whose 32-bit channel registers are written as two 16-bit halves (upper half
// first), and the reduced chip, written with single 32-bit writes, which has
// two chip-level settings of its own. The PCI bus flavor creates one per
// reserved DMA channel (chip kind 1 full, kinds 2 to 5 reduced).
#pragma once

#include <stdint.h>

#include "vornK.h"

class tVORNChannel : public tVORNFamilyChannel {
 public:
  // Channel 0 or 1 only (else -50101); ends with a reset.
  tVORNChannel(iBus *bus, uint32_t channelNumber, uint32_t requestLine, uint32_t constructionFlags,
               uint32_t darInterruptConfigured, int32_t *status);
  ~tVORNChannel() override;

  void _setDefaults(int32_t *status) override;
  void _buildDMACBits() override;
  void _makeScatterGatherList(const tPIMMtemplateBlockReference<char> &block, int32_t *status) override;
  uint32_t _readDAR() override;
  void _sendDMACBits() override;

  virtual void _VORNReserved2();
  virtual void _VORNReserved3();
  virtual void _VORNReserved4();
  virtual void _VORNReserved5();
  virtual void _VORNReserved6();
  virtual void _VORNReserved7();
  virtual void _VORNReserved8();
  virtual void _VORNReserved9();

  // Cuts the data nodes of the current list above the chip's node limit
  // (split code of chip register 0x442) when node splitting applies.
  void _splitLargeNodes(int32_t *status);

 private:
  // One 32-bit register as its upper half at offset and lower half at + 2.
  void writeHalves(uint32_t offset, uint32_t value);
};

class tMiniVORNChannel : public tVORNFamilyChannel {
 public:
  // The channel number must be below the bus's channel count (else -50101);
  // sets up the chip's global registers and ends with a reset.
  tMiniVORNChannel(iBus *bus, uint32_t channelNumber, uint32_t requestLine, uint32_t constructionFlags,
                   uint32_t darInterruptConfigured, int32_t *status);
  ~tMiniVORNChannel() override;

  void _setDefaults(int32_t *status) override;
  void _buildDMACBits() override;
  void _sendDMACBits() override;

  virtual void _miniVORNReserved1();
  virtual void _miniVORNReserved2();
  virtual void _miniVORNReserved3();
  virtual void _miniVORNReserved4();
  virtual void _miniVORNReserved5();
  virtual void _miniVORNReserved6();
  virtual void _miniVORNReserved7();
  virtual void _miniVORNReserved8();
  virtual void _miniVORNReserved9();

  // Set hooks of the two chip settings (kVORNAttrMiniSetting4F0: bits 12-13
  // of chip register 0x4F0; kVORNAttrMiniSetting4F4: register 0x4F4).
  static void _setMiniSetting4F0(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status);
  static void _setMiniSetting4F4(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status);
};
