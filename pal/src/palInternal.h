// Internals of the layer shared by its user and kernel builds.
#pragma once

#include <stdarg.h>
#include <stdint.h>

constexpr uint32_t kPalLogLineSize = 1024;

// Composes the log line of _palLogEvent without writing it anywhere.
void palFormatLogLine(char (&line)[kPalLogLineSize], const char *module, const char *location, int32_t level,
                      const char *component, const char *format, va_list args);

// Sets the GUID generator's previous timestamp (tests: a clock that went back).
void palGuidSetPreviousTimestamp(uint64_t timestamp);
