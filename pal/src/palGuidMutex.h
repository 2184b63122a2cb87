// The mutex every build's GUID generator runs under.
#pragma once

#include <palSyncNative.h>  // the build seam: the building target's native sync classes

// Null before the "guid" row has run and after its clean-up.
tSyncMutexFast *palGuidMutex();
