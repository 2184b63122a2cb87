// Reports API calls to the call-trace logger when it is linked and enabled.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "glint.h"
#include "internal.h"

namespace {

int gZero = 0;
bool gLinkageKnown = false;
int gDummySession = -1;  // logger 2.5 and later take the "dummyses" pseudo-parameter

// Both entry points must resolve; testing their addresses tells whether the logger is linked into
// the process.
bool loggerLinked() { return QvGlintModeLocation != nullptr && QvGlintGetCookie != nullptr; }

}  // namespace

int *qvvisaTraceMode = &gZero;

// Runs its lookup once; later calls return at once even if the logger appears afterwards.
void qvvisaDetermineGlintLinkage() {
  if (gLinkageKnown) return;
  gLinkageKnown = true;
  if (loggerLinked()) {
    int *mode = QvGlintModeLocation();
    // A null mode location falls back to gZero, so the dereference in qvvisaTracing always has a
    // valid target.
    qvvisaTraceMode = mode ? mode : &gZero;
  }
}

void qvvisaApplyTraceEnvironment() {
  if (!loggerLinked() || !QvGlintProcessLogEnable) return;
  const char *a = getenv("VelcorGlintSetting");
  const char *b = getenv("VXIDAQEnvVar");
  // Only these exact values switch process logging off; an unset variable or any other value
  // leaves it as it is.
  if ((a && strcmp(a, "No Logging") == 0) || (b && strcmp(b, "VXIDAQisAlive") == 0)) QvGlintProcessLogEnable(0);
}

// Pointing back at gZero silences tracing without touching the logger's own switch.
void qvvisaTraceOff() { qvvisaTraceMode = &gZero; }

// The mode points away from gZero only once the logger is linked.
bool qvvisaTracing() { return *qvvisaTraceMode != 0; }

void qvvisaTraceMessage(const char *format, const char *arg) {
  if (qvvisaTracing() && QvGlintDebugMessage) QvGlintDebugMessage(3, 0, format, arg);
}

// The record's address is passed with zero returns, which ends a record handed out by
// QvTrace::detach.
void qvvisaEndTraceRecord(void *record) {
  if (record && QvGlintEndReturns) QvGlintEndReturns(&record, 0);
}

void QvTrace::start(ViUInt16 id, const char *name) {
  // Without the logger cookie_ is not set here, and every other method tests cookie_ before
  // calling the logger.
  if (loggerLinked()) cookie_ = QvGlintGetCookie(3, id, 1, name);
}

void QvTrace::objectOn(ViObject vi, int code) {
  if (!cookie_) return;
  // Decided once per process on the first traced object: version 2.4 gives 0, while 2.5 or 3.0
  // gives 1. A missing version call leaves 0.0, so the answer is 0.
  if (gDummySession < 0) {
    int major = 0, minor = 0;
    if (QvGlintGetVersion) QvGlintGetVersion(&major, &minor);
    gDummySession = (major > 2 || (major == 2 && minor >= 5)) ? 1 : 0;
  }
  if (gDummySession) {
    // Stays empty when the object is neither a session nor an event table, or its lookup fails.
    // The empty label is still logged.
    char label[300] = "";
    if (qvvisaObjectType(vi) == kObjSession) {
      if (auto *s = static_cast<ViSessionIO *>(visaGetSesnImpl(vi))) qvvisaCopyString(label, sizeof label, s->rsrcName);
    } else if (qvvisaObjectType(vi) == kObjEventTable) {
      if (implViEventPublic *e = qvvisaValidateEvent(vi)) {
        auto *table = static_cast<ViEventTableRec *>(e->owner);
        // Event tables are labelled with their session's resource name followed by " Event".
        if (table && table->session) snprintf(label, sizeof label, "%s Event", table->session->rsrcName);
      }
    }
    string("dummyses", label, kTrString);
  }
  param("vi", &vi, 4, 4, code);
}

void QvTrace::paramOn(const char *name, const void *value, ViUInt32 elemSize, ViUInt32 byteLen, int code) {
  // params_ gives each logged parameter the next index, so dummyses takes 0 and vi takes 1.
  if (cookie_ && QvGlintSetParamElementSize_generic)
    QvGlintSetParamElementSize_generic(cookie_, params_++, value, elemSize, byteLen, name, code);
}

void QvTrace::stringOn(const char *name, const char *s, int code) {
  if (!cookie_) return;
  if (!s) {
    // A null string is logged as its pointer value instead.
    param(name, &s, sizeof s, sizeof s, kTrAddr);
    return;
  }
  // The length includes the terminator and is capped, so a longer string logs 65536 bytes.
  ViUInt32 len = static_cast<ViUInt32>(strnlen(s, 65535) + 1);
  param(name, s, 1, len, code);
}

void QvTrace::endParamsOn() {
  if (cookie_ && QvGlintEndParams) QvGlintEndParams(cookie_, params_);
}

void QvTrace::retOn(const char *name, const void *value, ViUInt32 elemSize, ViUInt32 byteLen, int code) {
  if (cookie_ && QvGlintSetReturnElementSize_generic)
    QvGlintSetReturnElementSize_generic(cookie_, returns_++, value, elemSize, byteLen, name, code);
}

void QvTrace::retStringOn(const char *name, const char *s, int code) {
  // Unlike stringOn, a null return string logs nothing.
  if (!cookie_ || !s) return;
  ret(name, s, 1, static_cast<ViUInt32>(strnlen(s, 65535) + 1), code);
}

void QvTrace::retBufferOn(const char *name, const char *s, ViUInt32 size, int code) {
  if (!cookie_ || !s || size == 0) return;
  const ViUInt32 len = static_cast<ViUInt32>(strnlen(s, size));
  // The buffer may lack a terminator. With size 8, "HELLO\n" logs 7 bytes; 8 bytes with no NUL log
  // all 8.
  ret(name, s, 1, len < size ? len + 1 : size, code);
}

void QvTrace::finishOn(ViStatus status) {
  // finished_ stops a record from being ended twice.
  if (!cookie_ || finished_) return;
  finished_ = true;
  if (QvGlintSetFuncReturnElementSize_generic)
    QvGlintSetFuncReturnElementSize_generic(cookie_, returns_, &status, 4, 4, nullptr, kTrStatus, status >= 0);
  if (QvGlintEndReturns) QvGlintEndReturns(&cookie_, returns_ + 1);
  // Clearing cookie_ turns later calls into no-ops.
  cookie_ = nullptr;
}

void QvTrace::finishNoStatusOn(int done) {
  if (!cookie_ || finished_) return;
  finished_ = true;
  if (QvGlintSetFuncSuccess) QvGlintSetFuncSuccess(cookie_, done);
  if (QvGlintEndReturns) QvGlintEndReturns(&cookie_, returns_ + 1);
  cookie_ = nullptr;
}

// Hands the open record to the caller and marks this object finished, so it no longer ends the
// record itself.
void *QvTrace::detach() {
  void *c = cookie_;
  cookie_ = nullptr;
  finished_ = true;
  return c;
}

void QvTrace::attach(void *record) {
  cookie_ = record;
  finished_ = record == nullptr;
}

QvCompletion qvvisaReadCompletion(ViEvent context) {
  QvCompletion done;
  ViJobId job = 0;
  if (qvvisaGetEventAttr(context, VI_ATTR_JOB_ID, &job) < VI_SUCCESS) return done;
  done.job = job;
  // The upper 16 bits hold the operation. Only async reads and writes fill the rest, and each
  // attribute that fails to read keeps its default.
  if ((job >> 16) != VISA_OP_viReadAsync && (job >> 16) != VISA_OP_viWriteAsync) return done;
  void *buffer = nullptr;
  ViUInt64 count = 0;
  ViStatus status = VI_SUCCESS;
  if (qvvisaGetEventAttr(context, VI_ATTR_BUFFER, &buffer) >= VI_SUCCESS) done.buffer = buffer;
  if (qvvisaGetEventAttr(context, VI_ATTR_RET_COUNT_64, &count) >= VI_SUCCESS) done.count = count;
  if (qvvisaGetEventAttr(context, VI_ATTR_STATUS, &status) >= VI_SUCCESS) done.status = status;
  return done;
}

void qvGlintLogSession(ViUInt16 traceId, const char *const (&names)[3], const QvCompletion &done) {
  const char *name = nullptr;
  switch (done.job >> 16) {
    case VISA_OP_viReadAsync:
      name = "Completing viReadAsync";
      break;
    case VISA_OP_viWriteAsync:
      name = "Completing viWriteAsync";
      break;
    default:
      return;
  }
  QvTrace tr(traceId, name);
  if (!tr.on()) return;
  tr.value(names[0], done.job, kTrJobId);
  tr.value(names[1], done.buffer, kTrBuf);
  tr.value(names[2], done.count, kTrUInt64);
  if (done.buffer && done.count)
    tr.param(names[1], done.buffer, 1, done.count > 0xFFFFFFFFu ? 0xFFFFFFFFu : ViUInt32(done.count), kTrBuf);
  tr.endParams();
  tr.finish(done.status);
}
