// Accessors: the register and memory accesses of a device's spaces
// (configuration, I/O, memory). iDeviceAccessor addresses by pointer;
// iBusAccessor adds address-reference accesses with a status, block moves
// and copies between windows and buffers (with byte swapping when the
// device's byte order differs). The atomic variants run every access as an
// atomic operation of their bus; tBusAccessorSimulated loads and stores
// plainly in the kernel memory behind simulated windows.
#pragma once

#include <stdint.h>

#include "qv/pal/palBus.h"
#include "qv/pal/palBusManager.h"
// Access widths (bit mask of an accessor's widths word).
enum : uint32_t {
  kBusAccessWidth8 = 1,
  kBusAccessWidth16 = 2,
  kBusAccessWidth32 = 4,
  kBusAccessWidth64 = 8,
};

// Transfer modes the copies and moves pass.
constexpr tBusTransferMode kBusTransferRead = 0x80000000u;
constexpr tBusTransferMode kBusTransferWrite = 0;

class QV_EXPORT iDeviceAccessor : public tBusUnregisteredBaseClass {
 public:
  explicit iDeviceAccessor(iBus *onBus = nullptr) : bus(onBus) {}
  ~iDeviceAccessor() override;

  virtual void write8(const uint8_t *address, uint32_t value, uint32_t flags) = 0;
  virtual void write16(const uint16_t *address, uint32_t value, uint32_t flags) = 0;
  virtual void write32(const uint32_t *address, uint32_t value, uint32_t flags) = 0;
  virtual uint8_t read8(const uint8_t *address, uint32_t flags) = 0;
  virtual uint16_t read16(const uint16_t *address, uint32_t flags) = 0;
  virtual uint32_t read32(const uint32_t *address, uint32_t flags) = 0;

  // The status word the pointer-addressed accesses report into (never
  // cleared by them), and the bus whose atomic operations the atomic
  // variants use.
  int32_t accessorStatus = 0;
  iBus *bus;
};

class QV_EXPORT iConfigSpaceAccessor : public iDeviceAccessor {
 public:
  using iDeviceAccessor::iDeviceAccessor;
};
class QV_EXPORT iIOSpaceAccessor : public iDeviceAccessor {
 public:
  using iDeviceAccessor::iDeviceAccessor;
};
class QV_EXPORT iMemorySpaceAccessor : public iDeviceAccessor {
 public:
  using iDeviceAccessor::iDeviceAccessor;
};

// Runs each pointer-addressed access as an atomic operation of its bus
// (codes 0-2 reads, 3-5 writes) over the six primitives below.
class QV_EXPORT iDeviceAtomicAccessor : public iDeviceAccessor {
 public:
  using iDeviceAccessor::iDeviceAccessor;
  void write8(const uint8_t *address, uint32_t value, uint32_t flags) override;
  void write16(const uint16_t *address, uint32_t value, uint32_t flags) override;
  void write32(const uint32_t *address, uint32_t value, uint32_t flags) override;
  uint8_t read8(const uint8_t *address, uint32_t flags) override;
  uint16_t read16(const uint16_t *address, uint32_t flags) override;
  uint32_t read32(const uint32_t *address, uint32_t flags) override;

  virtual void _write8(const uint8_t *address, uint32_t value, uint32_t flags) = 0;
  virtual void _write16(const uint16_t *address, uint32_t value, uint32_t flags) = 0;
  virtual void _write32(const uint32_t *address, uint32_t value, uint32_t flags) = 0;
  virtual uint8_t _read8(const uint8_t *address, uint32_t flags) = 0;
  virtual uint16_t _read16(const uint16_t *address, uint32_t flags) = 0;
  virtual uint32_t _read32(const uint32_t *address, uint32_t flags) = 0;
};

class QV_EXPORT iConfigSpaceAtomicAccessor : public iDeviceAtomicAccessor {
 public:
  using iDeviceAtomicAccessor::iDeviceAtomicAccessor;
};
class QV_EXPORT iIOSpaceAtomicAccessor : public iDeviceAtomicAccessor {
 public:
  using iDeviceAtomicAccessor::iDeviceAtomicAccessor;
};
class QV_EXPORT iMemorySpaceAtomicAccessor : public iDeviceAtomicAccessor {
 public:
  using iDeviceAtomicAccessor::iDeviceAtomicAccessor;
};

class QV_EXPORT iBusAccessor : public iDeviceAccessor {
 public:
  using iDeviceAccessor::iDeviceAccessor;

  // Pointer-addressed accesses: the address-reference access of the width,
  // reporting into the accessor's status word.
  void write8(const uint8_t *address, uint32_t value, uint32_t flags) override;
  void write16(const uint16_t *address, uint32_t value, uint32_t flags) override;
  void write32(const uint32_t *address, uint32_t value, uint32_t flags) override;
  uint8_t read8(const uint8_t *address, uint32_t flags) override;
  uint16_t read16(const uint16_t *address, uint32_t flags) override;
  uint32_t read32(const uint32_t *address, uint32_t flags) override;

  // A copy of length bytes between a window and kernel memory, or between
  // two windows: called on the source side's accessor with the destination
  // side's as other and partner 0; it hands the copy to the other accessor
  // when that is a different one. sizes (zero-terminated) and repeat give
  // the elements whose bytes are reversed when the byte orders differ;
  // backwards makes a copy inside one window run from its end.
  virtual void copyMemory(iBusAccessor *other, uint32_t partner, uint32_t backwards, const tBusMemoryReference *source,
                          uint64_t sourceOffset, const tBusMemoryReference *destination, uint64_t destinationOffset,
                          const uint32_t *sizes, uint32_t repeat, uint64_t length, int &status);
  // Moves length bytes in units of width (1, 2, 4) between the buffer and
  // the device: write 1 writes, 0 reads; fixedAddress keeps the device
  // address (a FIFO register).
  virtual void moveBlock(uint32_t write, uint32_t fixedAddress, uint64_t address, uint64_t buffer, uint64_t length,
                         uint32_t width, int &status);
  virtual void read() {}
  virtual void write() {}
  virtual void write8(const uint64_t &address, uint32_t value, uint32_t flags, int &status) = 0;
  virtual void write16(const uint64_t &address, uint32_t value, uint32_t flags, int &status) = 0;
  virtual void write32(const uint64_t &address, uint32_t value, uint32_t flags, int &status) = 0;
  virtual void write64(const uint64_t &address, uint64_t value, uint32_t flags, int &status) = 0;
  virtual uint8_t read8(const uint64_t &address, uint32_t flags, int &status) = 0;
  virtual uint16_t read16(const uint64_t &address, uint32_t flags, int &status) = 0;
  virtual uint32_t read32(const uint64_t &address, uint32_t flags, int &status) = 0;
  virtual uint64_t read64(const uint64_t &address, uint32_t flags, int &status) = 0;
  // Window and buffer: write 1 buffer to window, 0 window to buffer.
  virtual void _copyMemory(uint32_t write, const tBusMemoryReference *reference, uint64_t offset, uint64_t buffer,
                           uint64_t length, int &status);
  // Two windows of this accessor.
  virtual void _copyMemory(uint32_t backwards, const tBusMemoryReference *source, uint64_t sourceOffset,
                           const tBusMemoryReference *destination, uint64_t destinationOffset, uint64_t length,
                           int &status);
  // This accessor's window to other's window (forward only).
  virtual void _copyMemory(iBusAccessor *other, const tBusMemoryReference *source, uint64_t sourceOffset,
                           const tBusMemoryReference *destination, uint64_t destinationOffset, uint64_t length,
                           int &status);
  virtual void _moveBlock(uint32_t write, uint32_t fixedAddress, uint64_t address, uint64_t buffer, uint64_t length,
                          uint32_t width, int &status);

  // 0: the device's data is in host order.
  uint32_t deviceByteOrder = 0;
  // Units wider than a byte are used only when it equals deviceByteOrder.
  uint32_t hostByteOrder = 0;
  uint32_t accessWidths = kBusAccessWidth8 | kBusAccessWidth16 | kBusAccessWidth32;
  uint32_t secondAccessWidths = kBusAccessWidth8 | kBusAccessWidth16 | kBusAccessWidth32;
  uint32_t reserved[2] = {};

 protected:
  // One unit at a kernel address: reads with kBusTransferRead, writes with
  // kBusTransferWrite.
  uint64_t readUnit(uint64_t address, uint32_t width, int &status);
  void writeUnit(uint64_t address, uint32_t width, uint64_t value, int &status);
};

class QV_EXPORT iBusAccessorConfigSpace : public iBusAccessor {
 public:
  using iBusAccessor::iBusAccessor;
};
class QV_EXPORT iBusAccessorIOSpace : public iBusAccessor {
 public:
  using iBusAccessor::iBusAccessor;
};
class QV_EXPORT iBusAccessorMemorySpace : public iBusAccessor {
 public:
  using iBusAccessor::iBusAccessor;
};

// Runs every access, copy and move as an atomic operation of its bus
// (codes: 0 copy, 1 block move, 3-6 reads 8-64, 8-11 writes 8-64) over the
// primitives below.
class QV_EXPORT iBusAccessorAtomic : public iBusAccessor {
 public:
  using iBusAccessor::iBusAccessor;
  using iBusAccessor::read16;
  using iBusAccessor::read32;
  using iBusAccessor::read8;
  using iBusAccessor::write16;
  using iBusAccessor::write32;
  using iBusAccessor::write8;

  void copyMemory(iBusAccessor *other, uint32_t partner, uint32_t backwards, const tBusMemoryReference *source,
                  uint64_t sourceOffset, const tBusMemoryReference *destination, uint64_t destinationOffset,
                  const uint32_t *sizes, uint32_t repeat, uint64_t length, int &status) override;
  void moveBlock(uint32_t write, uint32_t fixedAddress, uint64_t address, uint64_t buffer, uint64_t length,
                 uint32_t width, int &status) override;
  void write8(const uint64_t &address, uint32_t value, uint32_t flags, int &status) override;
  void write16(const uint64_t &address, uint32_t value, uint32_t flags, int &status) override;
  void write32(const uint64_t &address, uint32_t value, uint32_t flags, int &status) override;
  void write64(const uint64_t &address, uint64_t value, uint32_t flags, int &status) override;
  uint8_t read8(const uint64_t &address, uint32_t flags, int &status) override;
  uint16_t read16(const uint64_t &address, uint32_t flags, int &status) override;
  uint32_t read32(const uint64_t &address, uint32_t flags, int &status) override;
  uint64_t read64(const uint64_t &address, uint32_t flags, int &status) override;

  virtual void _read() {}
  virtual void _write() {}
  virtual void _write8(const uint64_t &address, uint32_t value, uint32_t flags, int &status) = 0;
  virtual void _write16(const uint64_t &address, uint32_t value, uint32_t flags, int &status) = 0;
  virtual void _write32(const uint64_t &address, uint32_t value, uint32_t flags, int &status) = 0;
  virtual void _write64(const uint64_t &address, uint64_t value, uint32_t flags, int &status) = 0;
  virtual uint8_t _read8(const uint64_t &address, uint32_t flags, int &status) = 0;
  virtual uint16_t _read16(const uint64_t &address, uint32_t flags, int &status) = 0;
  virtual uint32_t _read32(const uint64_t &address, uint32_t flags, int &status) = 0;
  virtual uint64_t _read64(const uint64_t &address, uint32_t flags, int &status) = 0;
};

class QV_EXPORT iBusAccessorAtomicConfigSpace : public iBusAccessorAtomic {
 public:
  using iBusAccessorAtomic::iBusAccessorAtomic;
};
class QV_EXPORT iBusAccessorAtomicIOSpace : public iBusAccessorAtomic {
 public:
  using iBusAccessorAtomic::iBusAccessorAtomic;
};
class QV_EXPORT iBusAccessorAtomicMemorySpace : public iBusAccessorAtomic {
 public:
  using iBusAccessorAtomic::iBusAccessorAtomic;
};

// Plain loads and stores at kernel addresses inside the memory a simulated
// flavor made for its windows; any other address is refused with -50007 and
// not touched (reads answer 0). 64-bit accesses are not supported (-50256).
class QV_EXPORT tBusAccessorSimulated : public iBusAccessor {
 public:
  using iBusAccessor::iBusAccessor;
  using iBusAccessor::read16;
  using iBusAccessor::read32;
  using iBusAccessor::read8;
  using iBusAccessor::write16;
  using iBusAccessor::write32;
  using iBusAccessor::write8;

  void write8(const uint64_t &address, uint32_t value, uint32_t flags, int &status) override;
  void write16(const uint64_t &address, uint32_t value, uint32_t flags, int &status) override;
  void write32(const uint64_t &address, uint32_t value, uint32_t flags, int &status) override;
  void write64(const uint64_t &address, uint64_t value, uint32_t flags, int &status) override;
  uint8_t read8(const uint64_t &address, uint32_t flags, int &status) override;
  uint16_t read16(const uint64_t &address, uint32_t flags, int &status) override;
  uint32_t read32(const uint64_t &address, uint32_t flags, int &status) override;
  uint64_t read64(const uint64_t &address, uint32_t flags, int &status) override;
};

// The kernel memory simulated windows live in: a block is known from its
// registration to its withdrawal (false: no block starts there);
// busSimulatedMemoryHolds answers whether [address, address + length) lies
// inside one known block.
QV_EXPORT void busRegisterSimulatedMemory(uint64_t address, uint64_t length);
QV_EXPORT bool busWithdrawSimulatedMemory(uint64_t address);
QV_EXPORT bool busSimulatedMemoryHolds(uint64_t address, uint64_t length);
