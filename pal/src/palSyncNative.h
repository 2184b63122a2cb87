// The build seam of the shared sources: the native sync classes of the build
// that compiles them, at least its fast mutex under the name tSyncMutexFast
// and the shared reader-writer lock. Each build keeps its side in its own
// private src/, which it adds PRIVATE: palSyncNativeUser.h (pal/user/src, the
// threads-library classes) and palSyncNativeKernel.h (pal/kernel/src, the
// kernel's), chosen by QV_PAL_KERNEL_BUILD, which the kernel build defines.
#pragma once

#ifdef QV_PAL_KERNEL_BUILD
#include <palSyncNativeKernel.h>
#else
#include <palSyncNativeUser.h>
#endif
