// A double of the call-trace logger that records what libVISA reports.
#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#define QV_GLINT_DEFINE
#include "glint.h"
#include "glint_double.h"

namespace {
// Logging mode as read and written through QvGlintModeLocation. It starts at 1, and
// QvGlintProcessLogEnable overwrites it.
int gMode = 1;
// Counter behind the cookies. Pre-incrementing from 0 makes the first cookie 1, so every cookie
// handed out is non-null and distinct.
int gCookies = 0;
// Guards gRecords, which library calls may append to from several threads.
std::mutex gMutex;
std::vector<std::string> gRecords;

void record(std::string s) {
  std::lock_guard<std::mutex> lock(gMutex);
  gRecords.push_back(std::move(s));
}
}  // namespace

// Returns a copy taken under the lock, so a test can inspect it while logging goes on.
std::vector<std::string> glintDoubleRecords() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gRecords;
}

void glintDoubleClear() {
  std::lock_guard<std::mutex> lock(gMutex);
  gRecords.clear();
}

extern "C" {
int *QvGlintModeLocation(void) { return &gMode; }

// Records the trace id as at least four hex digits followed by the call name, for example "call
// 0012 viOpen".
void *QvGlintGetCookie(int, int traceId, int, const char *name) {
  char buf[160];
  snprintf(buf, sizeof buf, "call %04x %s", traceId, name);
  record(buf);
  return reinterpret_cast<void *>(static_cast<intptr_t>(++gCookies));
}

// A null name is recorded as empty text; the value pointer and sizes are not looked at.
void QvGlintSetParamElementSize_generic(void *, int index, const void *, unsigned, unsigned, const char *name,
                                        int typeCode) {
  record("param " + std::to_string(index) + " " + (name ? name : "") + " " + std::to_string(typeCode));
}

void QvGlintEndParams(void *, int count) { record("endparams " + std::to_string(count)); }

void QvGlintSetReturnElementSize_generic(void *, int, const void *, unsigned, unsigned, const char *name, int) {
  record(std::string("return ") + (name ? name : ""));
}

void QvGlintSetFuncReturnElementSize_generic(void *, int, const void *value, unsigned, unsigned, const char *, int,
                                             int success) {
  char buf[64];
  // Reads the status value as an unsigned int and records it as eight hex digits, followed by the
  // success flag.
  snprintf(buf, sizeof buf, "status %08x %d", *static_cast<const unsigned *>(value), success);
  record(buf);
}

void QvGlintEndReturns(void **cookie, int) {
  record("end");
  // Clears the caller's cookie so it is not reused after the call ends.
  if (cookie) *cookie = nullptr;
}

void QvGlintSetFuncSuccess(void *, int done) { record("success " + std::to_string(done)); }

void QvGlintGetVersion(int *major, int *minor) {
  *major = 2;
  *minor = 5;
}

void QvGlintDebugMessage(int, int, const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  // Messages longer than the buffer are cut at 511 characters by vsnprintf.
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  record(std::string("message ") + buf);
}

void QvGlintProcessLogEnable(int enable) {
  record("enable " + std::to_string(enable));
  // Besides being recorded, the setting changes the mode that QvGlintModeLocation exposes.
  gMode = enable;
}
}
