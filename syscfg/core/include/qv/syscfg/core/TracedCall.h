// Guarded, traced calls out of the framework: into an expert, or into a
// client's notification handler.
#pragma once

#include "qv/syscfg/ComTypes.h"
#include "qv/syscfg/Tracer.h"

// With trace mask 0x01: the entry record (unless written) and "Caught
// unexpected exception!".
void TraceUnexpectedException(bool entryWritten, const char* signature, unsigned argc, const ztTracerArg* args);

// One guarded call into an expert or a client's handler: with trace mask
// 0x10 framed by '>' and '<' records (exitArgs(hr) writes the latter); an
// exception that leaves the call becomes E_UNEXPECTED.
template <class Call, class Exit>
HRESULT TracedCall(const char* signature, const ztTracerArg* in, unsigned argc, Call call, Exit exitArgs) {
  const bool calls = ztTracer::gs_traceMask & ztTracer::kCalls;
  if (calls) ztTracer::TraceArgsHelper(ztTracerX('>', ztTracer::kCalls, signature, argc, in));
  HRESULT hr;
  try {
    hr = call();
  } catch (...) {
    TraceUnexpectedException(calls, signature, argc, in);
    hr = E_UNEXPECTED;
  }
  if (calls) exitArgs(hr);
  return hr;
}

inline void TraceExit(const char* signature, const ztTracerArg* out, unsigned argc) {
  ztTracer::TraceArgsHelper(ztTracerX('<', ztTracer::kCalls, signature, argc, out));
}
