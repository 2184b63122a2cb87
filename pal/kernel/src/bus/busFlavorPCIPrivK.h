// What the PCI flavor's sources share: the unknown code, the device's
// settings and the configuration-register reads.
#pragma once

#include "qv/pal/kernel/busFlavorK.h"
#include "qv/pal/kernel/deviceK.h"

namespace {

constexpr uint32_t kPciUnknownCode = palFourCC("????");
inline tDeviceSetting &setting(iDevice *device, uint32_t number) {
  return static_cast<tDevice *>(device)->settings[number - 1];
}

// Configuration registers through the pointer-addressed accesses (the
// address is the register offset).
inline uint8_t config8(iDeviceAccessor *a, uint32_t offset) {
  return a->read8(reinterpret_cast<const uint8_t *>(uintptr_t(offset)), kBusTransferRead);
}
inline uint16_t config16(iDeviceAccessor *a, uint32_t offset) {
  return a->read16(reinterpret_cast<const uint16_t *>(uintptr_t(offset)), kBusTransferRead);
}
inline uint32_t config32(iDeviceAccessor *a, uint32_t offset) {
  return a->read32(reinterpret_cast<const uint32_t *>(uintptr_t(offset)), kBusTransferRead);
}

}  // namespace
