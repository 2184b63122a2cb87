// Shared pieces of the VISA benchmarks: the session on the BenchLink
// carriol, heap-allocation and context-switch counters per call, and pairs
// of benchmarks whose time ratio the program prints at the end.
#pragma once

#include <benchmark/benchmark.h>

#include "visa.h"

namespace visabench {

constexpr const char *kResource = "BENCH0::1::INSTR";

ViSession resourceManager();
ViSession session();  // one BENCH0::1::INSTR session, open for the whole run

// Heap allocations (malloc, calloc, realloc; operator new goes through
// malloc) so far, or -1 where they are not counted (sanitizer builds).
long long allocations();
// Voluntary context switches of the calling thread so far: a sleep or a
// blocking wait shows here.
long long contextSwitches();

// Runs fn `calls` times outside the timed loop and reports allocations and
// voluntary context switches per call as counters of the benchmark. The
// allocation count is process-wide, so it is left out with several threads.
template <class Fn>
void countPerCall(benchmark::State &state, Fn &&fn, int calls = 1000) {
  const long long a0 = allocations(), c0 = contextSwitches();
  for (int i = 0; i < calls; ++i) fn();
  const long long a1 = allocations(), c1 = contextSwitches();
  if (a0 >= 0 && state.threads() == 1) state.counters["allocs/call"] = static_cast<double>(a1 - a0) / calls;
  state.counters["csw/call"] = static_cast<double>(c1 - c0) / calls;
}

// Registers "numerator / denominator" (full benchmark names) for the summary.
struct Ratio {
  Ratio(const char *label, const char *numerator, const char *denominator);
};

}  // namespace visabench
