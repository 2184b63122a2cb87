// Formatted I/O against the C library on the same values in the same run:
// viSPrintf beside snprintf, viSScanf beside strtod/strtol, singly and as a
// 100,000-element array. The Engine* benchmarks run the session-free engine
// (visafmt_engine) alone, which separates number conversion from the cost
// of the entry (handle lookup, lock-protected operation, buffer copies).
#include "bench_env.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qv/visa/fmt/fmt_engine.h"

using visabench::countPerCall;
using visabench::session;

namespace {

// Every single-value benchmark indexes with k++ % kValues, so it cycles through the same 1024
// prepared values; the mask and "%" costs are therefore the same in each row of kRatios.
constexpr std::size_t kValues = 1024;  // cycled through, the same in every benchmark
constexpr std::size_t kBlock = 100000;

// Holds the inputs for every benchmark: random doubles and ints with their text forms for the
// single-value cases, plus one 100,000-element block and its comma-joined "%f" text for the array
// cases.
struct Data {
  double doubles[kValues];
  int ints[kValues];
  // 32 bytes holds any "%.17g" form of these values; the longest is about 23 characters, for
  // example "-1.2345678901234567e-05".
  char doubleText[kValues][32];
  // 16 bytes holds the longest "%d" here, "-2000000000": 11 characters plus the NUL.
  char intText[kValues][16];
  std::vector<double> block;
  std::string blockText;  // the block as "%f" text, comma-separated

  Data() : block(kBlock) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-4, 5);
    std::uniform_int_distribution<int> integer(-2000000000, 2000000000);
    for (std::size_t i = 0; i < kValues; ++i) {
      // The mantissa lies in (-1, 1) and is scaled by 10^-4 through 10^5, so every magnitude is
      // below 1e5. For example, 0.5 with exponent -4 gives 5e-05.
      doubles[i] = mantissa(rng) * std::pow(10.0, exponent(rng));
      // Shifting by i % 24 spreads the digit counts. At i = 0 a value keeps up to 10 digits; at i
      // = 23 the bound 2e9 / 2^23 is about 238, so 3 digits at most.
      ints[i] = integer(rng) >> (i % 24);  // short and long integers alike
      // "%.17g" gives a double that reads back bit-for-bit, which the exact comparison in
      // BM_ViSScanfDouble relies on.
      std::snprintf(doubleText[i], sizeof doubleText[i], "%.17g", doubles[i]);
      std::snprintf(intText[i], sizeof intText[i], "%d", ints[i]);
    }
    char one[64];
    for (std::size_t i = 0; i < kBlock; ++i) {
      block[i] = mantissa(rng) * std::pow(10.0, exponent(rng));
      // The first element is printed without a leading comma, so the text reads "a,b,c…" with no
      // trailing comma, which is the form viSPrintf's "%,100000lf" is checked against.
      std::snprintf(one, sizeof one, i ? ",%f" : "%f", block[i]);
      blockText += one;
    }
  }
};

const Data &data() {
  // A function-local static is built on first use, once per process, so the random generation and
  // text building run outside any timed loop and every benchmark sees the same values.
  static const Data d;
  return d;
}

// ---------------------------------------------------------------- one value out

void BM_ViSPrintfDouble(benchmark::State &state, const char *format) {
  const Data &d = data();
  const ViSession vi = session();
  char buf[512];
  std::size_t k = 0;
  for (auto _ : state) {
    // The first failing call ends the benchmark through SkipWithError, so failing calls are never
    // timed as if they had succeeded.
    if (viSPrintf(vi, reinterpret_cast<ViPBuf>(buf), format, d.doubles[k++ % kValues]) != VI_SUCCESS)
      return state.SkipWithError("viSPrintf failed");
  }
  countPerCall(state, [&] { viSPrintf(vi, reinterpret_cast<ViPBuf>(buf), format, d.doubles[k++ % kValues]); });
}

void BM_SnprintfDouble(benchmark::State &state, const char *format) {
  const Data &d = data();
  char buf[512];
  std::size_t k = 0;
  for (auto _ : state) {
    // DoNotOptimize on the returned length and ClobberMemory on the buffer keep the compiler from
    // dropping a snprintf whose output is never read.
    benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, format, d.doubles[k++ % kValues]));
    benchmark::ClobberMemory();
  }
}

// Drives the formatting engine directly with no session, so handle lookup, locking and session
// buffers are left out of the timing. It is variadic so that its arguments reach the engine
// through a va_list, as they do through viSPrintf.
ViStatus engineSPrintf(char *dest, const char *format, ...) {
  // The engine's buffers are set up once and shared by every call. Being const, every call starts
  // from the same initialized state.
  static const visaFmtBuffers fresh = [] {
    visaFmtBuffers b{};
    qvfmt::FmtIo(b, nullptr).init();
    return b;
  }();
  va_list ap;
  va_start(ap, format);
  // The engine writes into dest. Its status is returned so that callers can stop on the first
  // failure.
  const ViStatus st = qvfmt::sprintBody(fresh, nullptr, dest, format, &ap);
  va_end(ap);
  return st;
}

void BM_EngineSPrintfDouble(benchmark::State &state, const char *format) {
  const Data &d = data();
  char buf[512];
  std::size_t k = 0;
  for (auto _ : state) {
    if (engineSPrintf(buf, format, d.doubles[k++ % kValues]) != VI_SUCCESS)
      return state.SkipWithError("engine failed");
  }
  countPerCall(state, [&] { engineSPrintf(buf, format, d.doubles[k++ % kValues]); });
}

BENCHMARK_CAPTURE(BM_ViSPrintfDouble, f, "%f");
BENCHMARK_CAPTURE(BM_SnprintfDouble, f, "%f");
BENCHMARK_CAPTURE(BM_EngineSPrintfDouble, f, "%f");
BENCHMARK_CAPTURE(BM_ViSPrintfDouble, e, "%e");
BENCHMARK_CAPTURE(BM_SnprintfDouble, e, "%e");
BENCHMARK_CAPTURE(BM_EngineSPrintfDouble, e, "%e");
BENCHMARK_CAPTURE(BM_ViSPrintfDouble, g, "%g");
BENCHMARK_CAPTURE(BM_SnprintfDouble, g, "%g");
BENCHMARK_CAPTURE(BM_EngineSPrintfDouble, g, "%g");

void BM_ViSPrintfInt(benchmark::State &state) {
  const Data &d = data();
  const ViSession vi = session();
  char buf[64];
  std::size_t k = 0;
  for (auto _ : state) {
    if (viSPrintf(vi, reinterpret_cast<ViPBuf>(buf), "%d", d.ints[k++ % kValues]) != VI_SUCCESS)
      return state.SkipWithError("viSPrintf failed");
  }
  countPerCall(state, [&] { viSPrintf(vi, reinterpret_cast<ViPBuf>(buf), "%d", d.ints[k++ % kValues]); });
}
BENCHMARK(BM_ViSPrintfInt);

void BM_SnprintfInt(benchmark::State &state) {
  const Data &d = data();
  char buf[64];
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%d", d.ints[k++ % kValues]));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SnprintfInt);

void BM_EngineSPrintfInt(benchmark::State &state) {
  const Data &d = data();
  char buf[64];
  std::size_t k = 0;
  for (auto _ : state) {
    if (engineSPrintf(buf, "%d", d.ints[k++ % kValues]) != VI_SUCCESS) return state.SkipWithError("engine failed");
  }
}
BENCHMARK(BM_EngineSPrintfInt);

// ---------------------------------------------------------------- one value in

void BM_ViSScanfDouble(benchmark::State &state) {
  const Data &d = data();
  const ViSession vi = session();
  double v = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    const std::size_t i = k++ % kValues;
    // The exact comparison fails if the read value is off by even one unit in the last place, so
    // this measures a correctly rounded parse, not just a successful one.
    if (viSScanf(vi, reinterpret_cast<ViConstBuf>(d.doubleText[i]), "%lf", &v) != VI_SUCCESS || v != d.doubles[i])
      return state.SkipWithError("viSScanf failed or lost precision");
  }
  countPerCall(state, [&] { viSScanf(vi, reinterpret_cast<ViConstBuf>(d.doubleText[k++ % kValues]), "%lf", &v); });
}
BENCHMARK(BM_ViSScanfDouble);

void BM_StrtodDouble(benchmark::State &state) {
  const Data &d = data();
  std::size_t k = 0;
  // With a null end pointer, strtod only converts; its result goes through DoNotOptimize so the
  // call is kept.
  for (auto _ : state) benchmark::DoNotOptimize(std::strtod(d.doubleText[k++ % kValues], nullptr));
}
BENCHMARK(BM_StrtodDouble);

// The scanning counterpart of engineSPrintf: the same once-initialized const buffers, no session,
// with the output pointers passed through a va_list.
ViStatus engineSScanf(const char *text, const char *format, ...) {
  static const visaFmtBuffers fresh = [] {
    visaFmtBuffers b{};
    qvfmt::FmtIo(b, nullptr).init();
    return b;
  }();
  va_list ap;
  va_start(ap, format);
  const ViStatus st = qvfmt::sscanBody(fresh, nullptr, text, format, &ap);
  va_end(ap);
  return st;
}

void BM_EngineSScanfDouble(benchmark::State &state) {
  const Data &d = data();
  double v = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    if (engineSScanf(d.doubleText[k++ % kValues], "%lf", &v) != VI_SUCCESS) return state.SkipWithError("engine failed");
  }
  countPerCall(state, [&] { engineSScanf(d.doubleText[k++ % kValues], "%lf", &v); });
}
BENCHMARK(BM_EngineSScanfDouble);

void BM_ViSScanfInt(benchmark::State &state) {
  const Data &d = data();
  const ViSession vi = session();
  int v = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    const std::size_t i = k++ % kValues;
    if (viSScanf(vi, reinterpret_cast<ViConstBuf>(d.intText[i]), "%d", &v) != VI_SUCCESS || v != d.ints[i])
      return state.SkipWithError("viSScanf failed");
  }
  countPerCall(state, [&] { viSScanf(vi, reinterpret_cast<ViConstBuf>(d.intText[k++ % kValues]), "%d", &v); });
}
BENCHMARK(BM_ViSScanfInt);

void BM_StrtolInt(benchmark::State &state) {
  const Data &d = data();
  std::size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(std::strtol(d.intText[k++ % kValues], nullptr, 10));
}
BENCHMARK(BM_StrtolInt);

// The C library's whole call, for the whole viSScanf call beside it.
void BM_SscanfInt(benchmark::State &state) {
  const Data &d = data();
  int v = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    const std::size_t i = k++ % kValues;
    // sscanf returns the number of fields assigned; anything but 1, or a value other than the
    // original, stops the benchmark.
    if (std::sscanf(d.intText[i], "%d", &v) != 1 || v != d.ints[i]) return state.SkipWithError("sscanf failed");
  }
}
BENCHMARK(BM_SscanfInt);

void BM_EngineSScanfInt(benchmark::State &state) {
  const Data &d = data();
  int v = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    if (engineSScanf(d.intText[k++ % kValues], "%d", &v) != VI_SUCCESS) return state.SkipWithError("engine failed");
  }
}
BENCHMARK(BM_EngineSScanfInt);

// ---------------------------------------------------------------- 100,000-element array

void BM_ViSPrintfBlock(benchmark::State &state) {
  const Data &d = data();
  const ViSession vi = session();
  // Allows 1024 bytes beyond the expected text, so the output and its terminating NUL fit.
  std::vector<char> out(d.blockText.size() + 1024);
  auto once = [&] {
    // "%,100000lf" writes all 100,000 doubles from the array in one call, separated by commas.
    return viSPrintf(vi, reinterpret_cast<ViPBuf>(out.data()), "%,100000lf", d.block.data());
  };
  for (auto _ : state) {
    if (once() != VI_SUCCESS) return state.SkipWithError("viSPrintf failed");
  }
  // The last iteration's output is compared with the snprintf-built blockText, so a formatting
  // difference marks the benchmark as failed.
  if (d.blockText != out.data()) return state.SkipWithError("viSPrintf text differs from snprintf");
  // Items count elements, not calls: 100,000 per iteration, so the rates are comparable with
  // BM_SnprintfBlock.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  countPerCall(state, once, 5);
}
BENCHMARK(BM_ViSPrintfBlock)->Unit(benchmark::kMillisecond);

void BM_SnprintfBlock(benchmark::State &state) {
  const Data &d = data();
  std::vector<char> out(d.blockText.size() + 1024);
  for (auto _ : state) {
    char *p = out.data();
    char *const end = out.data() + out.size();
    for (std::size_t i = 0; i < kBlock; ++i) {
      // The comma overwrites the NUL that the previous snprintf left at p.
      if (i) *p++ = ',';
      // snprintf returns the length without the NUL, so p lands exactly on that NUL, ready for the
      // next comma.
      p += std::snprintf(p, static_cast<std::size_t>(end - p), "%f", d.block[i]);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_SnprintfBlock)->Unit(benchmark::kMillisecond);

void BM_ViSScanfBlock(benchmark::State &state) {
  const Data &d = data();
  const ViSession vi = session();
  std::vector<double> in(kBlock);
  auto once = [&] {
    return viSScanf(vi, reinterpret_cast<ViConstBuf>(d.blockText.c_str()), "%,100000lf", in.data());
  };
  for (auto _ : state) {
    if (once() != VI_SUCCESS) return state.SkipWithError("viSScanf failed");
  }
  for (std::size_t i = 0; i < kBlock; ++i) {
    // blockText holds "%f" text, rounded to 6 decimals, so each value read back may differ from
    // the original by up to half of 1e-6, that is 5e-7.
    if (std::abs(in[i] - d.block[i]) > 5e-7) return state.SkipWithError("viSScanf read other values");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  countPerCall(state, once, 5);
}
BENCHMARK(BM_ViSScanfBlock)->Unit(benchmark::kMillisecond);

void BM_StrtodBlock(benchmark::State &state) {
  const Data &d = data();
  std::vector<double> in(kBlock);
  for (auto _ : state) {
    const char *p = d.blockText.c_str();
    for (std::size_t i = 0; i < kBlock; ++i) {
      char *end = nullptr;
      in[i] = std::strtod(p, &end);
      // Steps over the separating comma. After the last number *end is the NUL, and p stays on it.
      p = *end == ',' ? end + 1 : end;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_StrtodBlock)->Unit(benchmark::kMillisecond);

// Each entry pairs a label with two registered benchmark names. BENCHMARK_CAPTURE appends the
// capture name, as in "BM_ViSPrintfDouble/f", so a renamed benchmark or capture must be renamed
// here too.
const visabench::Ratio kRatios[] = {
    {"viSPrintf %f / snprintf", "BM_ViSPrintfDouble/f", "BM_SnprintfDouble/f"},
    {"engine %f / snprintf", "BM_EngineSPrintfDouble/f", "BM_SnprintfDouble/f"},
    {"viSPrintf %e / snprintf", "BM_ViSPrintfDouble/e", "BM_SnprintfDouble/e"},
    {"engine %e / snprintf", "BM_EngineSPrintfDouble/e", "BM_SnprintfDouble/e"},
    {"viSPrintf %g / snprintf", "BM_ViSPrintfDouble/g", "BM_SnprintfDouble/g"},
    {"engine %g / snprintf", "BM_EngineSPrintfDouble/g", "BM_SnprintfDouble/g"},
    {"viSPrintf %d / snprintf", "BM_ViSPrintfInt", "BM_SnprintfInt"},
    {"viSScanf %lf / strtod", "BM_ViSScanfDouble", "BM_StrtodDouble"},
    {"engine %lf / strtod", "BM_EngineSScanfDouble", "BM_StrtodDouble"},
    {"engine %d / snprintf", "BM_EngineSPrintfInt", "BM_SnprintfInt"},
    {"viSScanf %d / strtol", "BM_ViSScanfInt", "BM_StrtolInt"},
    {"viSScanf %d / sscanf", "BM_ViSScanfInt", "BM_SscanfInt"},
    {"engine %d / strtol", "BM_EngineSScanfInt", "BM_StrtolInt"},
    {"viSPrintf 100k %,lf / snprintf loop", "BM_ViSPrintfBlock", "BM_SnprintfBlock"},
    {"viSScanf 100k %,lf / strtod loop", "BM_ViSScanfBlock", "BM_StrtodBlock"},
};

}  // namespace
