// Output devices of the user build: the system log, standard error and the
// debugger break.
#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <syslog.h>

#include "qv/pal/palBase.h"

namespace {

constexpr uint32_t kDebugLineSize = 255;  // ssprintf keeps at most 254 characters

// Debugger-break flags of the four severity bands (<= 10, <= 20, <= 30, above);
// the two most severe break, and nothing changes them at run time.
const bool kBreakOnBand[4] = {true, true, false, false};

int band(int32_t level) { return level <= 10 ? 0 : level <= 20 ? 1 : level <= 30 ? 2 : 3; }

int syslogPriority(int32_t level) {
  static const int kPriority[4] = {LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO};
  return kPriority[band(level)];
}

int vprintToStderr(const char *format, va_list ap) {
  char line[kDebugLineSize];
  int r = palVSNPrintf(line, sizeof line, format, ap);
  fputs(line, stderr);
  return r;
}

}  // namespace

extern "C" int32_t _palPrintToLog(int32_t level, const char *text) {
  syslog(syslogPriority(level), "%s", text ? text : "");
  return 0;
}

extern "C" int ssprintf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vprintToStderr(format, ap);
  va_end(ap);
  return r;
}

extern "C" void _ssprintf(const char *text) { fputs(text ? text : "", stderr); }

extern "C" int _ssDebugPrintf(int32_t level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vprintToStderr(format, ap);
  va_end(ap);
  if (kBreakOnBand[band(level)]) ssHalt();
  return r;
}

extern "C" void ssHalt(void) { raise(SIGTRAP); }

extern "C" void _ssDebugPrintRawStack(void) {}

extern "C" int32_t _palGetCallStack(int32_t maxCount, void *, void **frames) {
  if (maxCount <= 0 || !frames) return 0;
  return backtrace(frames, maxCount);
}
