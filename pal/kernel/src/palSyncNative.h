// The kernel build's palSyncNative.h: the name under which the shared sources
// (pal/src/shared) use the build's fast mutex, and the shared reader-writer
// lock.  Each build of those sources has a header of this name in its own
// private src/ (this one, and pal/user/src/palSyncNative.h for the user
// build); the shared sources include <palSyncNative.h> and get the one of the
// target that compiles them.
#pragma once

#include "qv/pal/kernel/palSyncK.h"

using tSyncMutexFast = tSyncMutexFastKernel;

#include "qv/pal/user/palSyncRW.h"
