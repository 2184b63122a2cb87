/*
 * When error tracing is on, writes the call's entry record if not yet written, then an
 * unexpected-exception notice.
 */
#include "qv/syscfg/core/TracedCall.h"

void TraceUnexpectedException(bool entryWritten, const char* signature, unsigned argc, const ztTracerArg* args) {
    if (!(ztTracer::gs_traceMask & ztTracer::kError)) return;
    if (!entryWritten) ztTracer::TraceArgsHelper(ztTracerX('>', ztTracer::kCalls, signature, argc, args));
    ztTracer::TraceOutput(' ', "Caught unexpected exception!", false);
}
