// The kernel build's side of the build seam pal/src/palSyncNative.h: the name
// under which the shared sources (pal/src) use the build's fast mutex, and
// the shared reader-writer lock. The user build's side is
// pal/user/src/palSyncNativeUser.h.
#pragma once

#include "palSyncK.h"

using tSyncMutexFast = tSyncMutexFastKernel;

#include "qv/pal/palSyncRW.h"
