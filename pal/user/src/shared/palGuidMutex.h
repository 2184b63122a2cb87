// The mutex every build's GUID generator runs under.
#pragma once

#include "pal/palSyncNative.h"

// Null before the "guid" row has run and after its clean-up.
tSyncMutexFast *palGuidMutex();
