// What any source of the bus folder may share: four-character codes and the
// kernel's one device tree and bus manager.
#pragma once

#include <stdint.h>

#include "qv/pal/kernel/deviceK.h"

namespace {

constexpr uint32_t k(const char (&s)[5]) { return palFourCC(s); }

inline tDeviceTree *kernelTree() { return static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree()); }
inline tBusManager *kernelBusManager() { return static_cast<tBusManager *>(iBusManager::getBusManager()); }

}  // namespace
