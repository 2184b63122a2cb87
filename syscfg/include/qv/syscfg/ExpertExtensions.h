// The optional expert interfaces (delayed tags, plug-and-play, import and
// export) live in Expert.h; this adds the create-new mode bits that
// GetMatchingItems and import results carry.
#pragma once

#include "qv/syscfg/Expert.h"

enum : unsigned { ztSysCreateNew_Real = 1, ztSysCreateNew_Simulated = 2 };
