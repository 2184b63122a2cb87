// Guarded, traced calls out of the framework: into an expert, or into a
// client's notification handler.
#pragma once

#include <initializer_list>
#include <vector>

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

// A call into an expert: "plugin" (printed by its ztTracerStringContents)
// before the entry arguments, "hr" before the exit values (read once the call
// returned).
template <class Plugin, class Call>
HRESULT TracedExpertCall(const char* signature, const Plugin& plugin, std::initializer_list<ztTracerArg> in,
                         std::initializer_list<ztTracerArg> out, Call call) {
  std::vector<ztTracerArg> inArgs{ztTraceArg("plugin", &plugin)};
  inArgs.insert(inArgs.end(), in.begin(), in.end());
  return TracedCall(signature, inArgs.data(), static_cast<unsigned>(inArgs.size()), call, [&](HRESULT& hr) {
    std::vector<ztTracerArg> outArgs{ztTraceArg("hr", &hr)};
    outArgs.insert(outArgs.end(), out.begin(), out.end());
    TraceExit(signature, outArgs.data(), static_cast<unsigned>(outArgs.size()));
  });
}
