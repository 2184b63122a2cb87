// Gate interface 7 (buses): the user entries its first two methods call.
// They come with the kernel bus objects; until those are linked in, the
// references stay weak and methods 7.0 and 7.1 answer -50256.
#pragma once

#include <stdint.h>

#include "qv/pal/kernel/gateK.h"

// Finds or makes the bus object of a device and counts one user of it for
// the calling process; the bus handle, 0 on failure. userFlags receives the
// bus object's user flags.
__attribute__((weak)) uint32_t busNewBusObjectFromUser(uint32_t deviceHandle, int32_t *status, uint32_t &userFlags);

// Drops one user of the calling process and one reference of the bus
// object registered under the handle.
__attribute__((weak)) void busDeleteKernelBusObjectFromUser(uint32_t deviceHandle);
