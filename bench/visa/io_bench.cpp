// Session cost and the message path of libVISA against BenchLink: viOpen +
// viClose, an empty I/O call through the lock-protected operation, and
// viWrite + viRead of 10 bytes and of 1 MiB. The Slot* benchmarks call the
// carriol's slots directly through the session's table, so the difference
// is the library's share of each call.
#include "bench_env.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "qv/visa/visacarriol.h"

using visabench::countPerCall;
using visabench::session;

namespace {

visaVtbl *sessionTable() {
  visaSessionPublic *s = visaGetSesnImpl(session());
  return s ? s->vtable : nullptr;
}

void BM_OpenClose(benchmark::State &state) {
  const ViSession rm = visabench::resourceManager();
  ViStatus st = VI_SUCCESS;
  auto once = [&] {
    ViSession vi = VI_NULL;
    st = viOpen(rm, const_cast<ViRsrc>(visabench::kResource), VI_NULL, VI_NULL, &vi);
    if (st == VI_SUCCESS) st = viClose(vi);
  };
  for (auto _ : state) {
    once();
    if (st != VI_SUCCESS) return state.SkipWithError("viOpen/viClose failed");
  }
  countPerCall(state, once, 200);
}
BENCHMARK(BM_OpenClose);

void BM_ViAssertTrigger(benchmark::State &state) {
  const ViSession vi = session();
  for (auto _ : state) {
    if (viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT) != VI_SUCCESS) return state.SkipWithError("viAssertTrigger failed");
  }
  countPerCall(state, [&] { viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT); });
}
BENCHMARK(BM_ViAssertTrigger);
// Two threads on one session: the shared resource record is contended.
BENCHMARK(BM_ViAssertTrigger)->Threads(2)->UseRealTime();

void BM_SlotAssertTrigger(benchmark::State &state) {
  visaVtbl *t = sessionTable();
  if (!t) return state.SkipWithError("no session table");
  auto slot = VISA_SLOT_FN(t, AssertTrigger);
  const ViSession vi = session();
  for (auto _ : state) benchmark::DoNotOptimize(slot(vi, VI_TRIG_PROT_DEFAULT));
}
BENCHMARK(BM_SlotAssertTrigger);

// The price of one system call here, the unit the entries above are made of.
void BM_SyscallGettid(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_gettid));
}
BENCHMARK(BM_SyscallGettid);

// An empty write buffer: nothing to send, the carriol's Flush slot returns at once.
void BM_ViFlush(benchmark::State &state) {
  const ViSession vi = session();
  for (auto _ : state) {
    if (viFlush(vi, VI_WRITE_BUF) != VI_SUCCESS) return state.SkipWithError("viFlush failed");
  }
  countPerCall(state, [&] { viFlush(vi, VI_WRITE_BUF); });
}
BENCHMARK(BM_ViFlush);

void BM_ViWriteRead(benchmark::State &state) {
  const ViSession vi = session();
  const auto n = static_cast<ViUInt32>(state.range(0));
  std::vector<ViByte> out(n, 'Q'), in(n);
  ViUInt32 wrote = 0, got = 0;
  ViStatus ws = VI_SUCCESS, rs = VI_SUCCESS;
  auto once = [&] {
    ws = viWrite(vi, out.data(), n, &wrote);
    rs = viRead(vi, in.data(), n, &got);
  };
  for (auto _ : state) {
    once();
    if (ws != VI_SUCCESS || rs != VI_SUCCESS || wrote != n || got != n)
      return state.SkipWithError("viWrite/viRead failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 2);
  countPerCall(state, once, n > 4096 ? 100 : 1000);
}
BENCHMARK(BM_ViWriteRead)->Arg(10)->Arg(1 << 20);

void BM_SlotWriteRead(benchmark::State &state) {
  visaVtbl *t = sessionTable();
  if (!t) return state.SkipWithError("no session table");
  auto write = VISA_SLOT_FN(t, Write);
  auto read = VISA_SLOT_FN(t, Read);
  const ViSession vi = session();
  const auto n = static_cast<ViUInt32>(state.range(0));
  std::vector<ViByte> out(n, 'Q'), in(n);
  ViUInt32 wrote = 0, got = 0;
  for (auto _ : state) {
    write(vi, out.data(), n, &wrote);
    read(vi, in.data(), n, &got);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 2);
}
BENCHMARK(BM_SlotWriteRead)->Arg(10)->Arg(1 << 20);

const visabench::Ratio kRatios[] = {
    {"viAssertTrigger / slot", "BM_ViAssertTrigger", "BM_SlotAssertTrigger"},
    {"viFlush / AssertTrigger slot", "BM_ViFlush", "BM_SlotAssertTrigger"},
    {"viWrite+viRead 10 B / slots", "BM_ViWriteRead/10", "BM_SlotWriteRead/10"},
    {"viWrite+viRead 1 MiB / slots", "BM_ViWriteRead/1048576", "BM_SlotWriteRead/1048576"},
};

}  // namespace
