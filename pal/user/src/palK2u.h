// Handlers of the kernel-to-user channel's table.
#pragma once

#include <stdint.h>

#include "qv/pal/user/palGate.h"

// A handler reads its arguments from the reader (positioned after the
// 24-byte header) and reports through the status.
typedef void (*tK2uHandler)(tGrowableBufferReader &reader, int32_t &status);

// The device model's observer notification (interface 0, method 0): until
// the device model installs its own, the notification finds no device and
// reports -50101. Null restores that.
void k2uSetDeviceObserverHandler(tK2uHandler handler);
