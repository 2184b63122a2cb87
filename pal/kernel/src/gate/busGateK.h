// Gate interface 7 (buses): its stub table and the kernel bus objects'
// user entries that methods 7.0 and 7.1 call.
#pragma once

#include "qv/pal/kernel/busObjectK.h"
#include "qv/pal/kernel/gateK.h"
