// Gate interface 7 (buses): its stub table. The user entries of its first
// methods and the per-process reservations come with the kernel bus objects.
#pragma once

#include <stdint.h>

#include "qv/pal/kernel/busObjectK.h"
#include "qv/pal/kernel/gateK.h"
