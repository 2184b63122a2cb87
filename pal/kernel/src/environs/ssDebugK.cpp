// Kernel build of debug printing: the kernel log, silence while an
// interrupt-disabling lock is held, halting into the debugger or a panic.
#include "qv/pal/palBase.h"
#include "palDebugK.h"

#include <qv/platform/kernel/kpi/kpi.h>

volatile uint32_t gPalInterruptLockCount = 0;

namespace {

// Halt switches per severity band (Fatal, Warning, Notice, Info).
const uint32_t kHaltSwitch[4] = {1, 1, 0, 0};
int band(int32_t level) { return level <= 10 ? 0 : level <= 20 ? 1 : level <= 30 ? 2 : 3; }
bool silenced() { return __atomic_load_n(&gPalInterruptLockCount, __ATOMIC_SEQ_CST) != 0; }

int vprint(const char *format, va_list ap) {
  char text[255];  // 254 characters and the terminator
  int n = palVSNPrintf(text, sizeof text, format, ap);
  if (!silenced()) IOLog("%s", text);
  return n;
}

}  // namespace

extern "C" int ssprintf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vprint(format, ap);
  va_end(ap);
  return n;
}

extern "C" void _ssprintf(const char *text) {
  if (!silenced()) IOLog("%s", text ? text : "");
}

extern "C" void ssHalt(void) {
  uint8_t debug = 0;
  if (!PE_parse_boot_argn("debug", &debug, sizeof debug)) debug = 0;
  if (debug & 0x4) Debugger("");
  else panic("\"\"@./source/environs/ssDebug:162");
}

extern "C" int _ssDebugPrintf(int32_t level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vprint(format, ap);
  va_end(ap);
  if (kHaltSwitch[band(level)]) ssHalt();
  return n;
}

extern "C" int32_t _palPrintToLog(int32_t, const char *text) {
  ssprintf("%s", text);
  return 0;
}

extern "C" void _ssDebugPrintRawStack(void) {}

extern "C" int32_t _palGetCallStack(int32_t, void *, void **) { return 0; }
