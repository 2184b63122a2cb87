// The settings store. The kernel build keeps settings; the user library has
// the same entry points and answers every one with -50256 (not supported),
// leaving an error already in the status in place.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"

// A debug print's severity level, as the settings store records it.
enum tDebugPriority : int32_t {};

QV_EXPORT void _setRegistry(const char *key, const char *valueName, uint32_t value, int32_t &status);
QV_EXPORT void _setRegistry(const char *key, const char *valueName, tDebugPriority value, int32_t &status);
QV_EXPORT void _getRegistry(const char *key, const char *valueName, uint32_t &value, int32_t &status);

namespace nQVPAL170 {
QV_EXPORT void setHeapCheckInterval(uint32_t interval, int32_t &status);
QV_EXPORT uint32_t getHeapCheckInterval(int32_t &status);
}  // namespace nQVPAL170
