// Kernel build's stand-in for the user build's pal/palSyncNative.h: the name
// under which the shared sources use the build's fast mutex, and the shared
// reader-writer lock.
#pragma once

#include "palk/palSyncK.h"

using tSyncMutexFast = tSyncMutexFastKernel;

#include "pal/palSyncRW.h"
