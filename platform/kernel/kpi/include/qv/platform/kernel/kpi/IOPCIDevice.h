/*
 * Stand-in for IOKit's PCI family over simulated functions: IOPCIDevice
 * (configuration space of 256 or 4096 bytes, enables, bus/device/function
 * numbers, BAR mappings, interrupt 0 of the function's pin, I/O ports) and
 * IOPCIBridge / IOPCI2PCIBridge (the bridge's address and its configuration
 * space). Matching reads "IOPCIPrimaryMatch" (device << 16 | vendor) and
 * "IOPCISecondaryMatch" (subsystem << 16 | subsystem vendor): lists of hex
 * values, each optionally "&mask".
 *
 * Memory BARs are memfds placed in the physical map (32-bit BARs from
 * 0xC0000000, 64-bit ones from 0x4000000000); kernel code reaches modelled
 * register BARs through mmioLoad/mmioStore, which log writes. After a
 * function is unplugged its nub terminates, its BAR pages read 0xFF and its
 * configuration space reads all ones.
 */
#ifndef QV_KERN_IOPCIDEVICE_H
#define QV_KERN_IOPCIDEVICE_H

#include "qv/platform/kernel/kpi/IOMemoryDescriptor.h"
#include "qv/platform/kernel/kpi/IOService.h"

namespace kpi {
struct PciFunction;
}

// A bridge's or function's configuration address: bus, device (bits 11-15)
// and function (bits 8-10).
union IOPCIAddressSpace {
  uint32_t bits;
  struct {
    uint32_t registerNumber : 8;
    uint32_t functionNum : 3;
    uint32_t deviceNum : 5;
    uint32_t busNum : 8;
    uint32_t space : 8;
  } s;
};

class KPI_EXPORT IOPCIDevice : public IOService {
  OSDeclareDefaultStructors(IOPCIDevice) public : uint32_t configRead32(uint8_t offset);
  uint16_t configRead16(uint8_t offset);
  uint8_t configRead8(uint8_t offset);
  void configWrite32(uint8_t offset, uint32_t value);
  void configWrite16(uint8_t offset, uint16_t value);
  void configWrite8(uint8_t offset, uint8_t value);
  // Offsets up to the function's space (256 or 4096 bytes); beyond it reads
  // answer all ones and writes are dropped.
  uint32_t extendedConfigRead32(uint64_t offset);
  uint16_t extendedConfigRead16(uint64_t offset);
  uint8_t extendedConfigRead8(uint64_t offset);
  void extendedConfigWrite32(uint64_t offset, uint32_t value);
  void extendedConfigWrite16(uint64_t offset, uint16_t value);
  void extendedConfigWrite8(uint64_t offset, uint8_t value);
  uint32_t configSpaceSize() const;
  // False once the function is unplugged (its accesses answer all ones).
  bool isPresent() const;

  // The previous state of the enable.
  bool setMemoryEnable(bool enable);
  bool setIOEnable(bool enable, bool exclusive = false);
  bool setBusMasterEnable(bool enable);

  uint8_t getBusNumber() const;
  uint8_t getDeviceNumber() const;
  uint8_t getFunctionNumber() const;

  // The BAR at configuration offset reg (0x10-0x24) mapped into the kernel;
  // null for an unimplemented BAR or an unplugged function. I/O BARs map a
  // port window the function's model keeps (reached through ioRead/ioWrite).
  IOMemoryMap *mapDeviceMemoryWithRegister(uint8_t reg, IOOptionBits options = 0);
  uint32_t ioRead32(uint16_t offset, IOMemoryMap *map = nullptr);
  uint16_t ioRead16(uint16_t offset, IOMemoryMap *map = nullptr);
  uint8_t ioRead8(uint16_t offset, IOMemoryMap *map = nullptr);
  void ioWrite32(uint16_t offset, uint32_t value, IOMemoryMap *map = nullptr);
  void ioWrite16(uint16_t offset, uint16_t value, IOMemoryMap *map = nullptr);
  void ioWrite8(uint16_t offset, uint8_t value, IOMemoryMap *map = nullptr);

  bool matchPropertyTable(OSDictionary *table) override;
  IOReturn registerInterrupt(int source, OSObject *target, IOInterruptAction handler, void *refCon) override;
  IOReturn unregisterInterrupt(int source) override;
  IOReturn enableInterrupt(int source) override;
  IOReturn disableInterrupt(int source) override;
  void free() override;

  // Device-memory accesses of kernel code: through the model of a register
  // BAR, plain volatile accesses elsewhere in a mapped BAR; false (nothing
  // done) for an address in no mapped BAR. width is 1, 2, 4 or 8.
  static bool mmioLoad(uint64_t address, unsigned width, uint64_t *value);
  static bool mmioStore(uint64_t address, unsigned width, uint64_t value);
  // count units of width between a mapped BAR at address (ascending) and
  // buffer, each byte-swapped when swap is set: in one piece over plain
  // memory, one access at a time through a model or a logged register BAR.
  // False (nothing done) unless the whole range is in one mapped BAR.
  static bool mmioMove(uint64_t address, unsigned width, uint64_t count, void *buffer, bool load, bool swap);
  // length bytes between plain memory of one mapped BAR (no model, no
  // logged registers) at address and the current task's user buffer: one
  // copy, under the lock that keeps the BAR mapped. A buffer that faults
  // midway leaves what was copied before the fault.
  enum { kMmioCopied, kMmioNotPlain, kMmioFault, kMmioOutside };
  static int mmioCopyUser(uint64_t address, uint64_t user, uint64_t length, bool load);

  kpi::PciFunction *function_ = nullptr;  // set by the host's simulator
};

class KPI_EXPORT IOPCIBridge : public IOService {
  OSDeclareDefaultStructors(IOPCIBridge) public : virtual IOPCIAddressSpace getBridgeSpace();
  virtual uint32_t configRead32(IOPCIAddressSpace space, uint8_t offset);
  virtual uint16_t configRead16(IOPCIAddressSpace space, uint8_t offset);
  virtual uint8_t configRead8(IOPCIAddressSpace space, uint8_t offset);
  void free() override;
  kpi::PciFunction *function_ = nullptr;  // null for a host bridge
  uint8_t busNumber_ = 0;                 // a host bridge's bus
};

class KPI_EXPORT IOPCI2PCIBridge : public IOPCIBridge {
  OSDeclareDefaultStructors(IOPCI2PCIBridge)
};

#endif
