// What the kernel's memory-manager sources share.
#pragma once

#include "qv/pal/palMem.h"

namespace pimmk {

// Holds the default memory manager's lock for a scope.
struct tDefaultManagerHeld {
  tDefaultManagerHeld() { pimm::defaultManager()->lock(); }
  ~tDefaultManagerHeld() { pimm::defaultManager()->unlock(); }
  tDefaultManagerHeld(const tDefaultManagerHeld &) = delete;
  tDefaultManagerHeld &operator=(const tDefaultManagerHeld &) = delete;
};

}  // namespace pimmk
