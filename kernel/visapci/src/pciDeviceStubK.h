// The device side the command switch routes to.
#pragma once

#include "pciDeviceK.h"
