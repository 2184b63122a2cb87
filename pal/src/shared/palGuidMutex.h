// The mutex every build's GUID generator runs under.
#pragma once

#include <palSyncNative.h>  // the building target's own (its private src/)

// Null before the "guid" row has run and after its clean-up.
tSyncMutexFast *palGuidMutex();
