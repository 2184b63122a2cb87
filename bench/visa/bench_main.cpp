// Entry of the VISA benchmarks. The library works on its real system paths
// (/Library/..., /var/tmp, shared memory), so the program runs itself inside
// testing/sandbox, installs libVISA's key file, the configuration and the
// BenchLink carriol there, and opens one session for the benchmarks.
//
//   <build>/bench/visa/visa_bench [--benchmark_filter=... and the other flags]
//
// After the usual report a table pairs each library call with its baseline
// (the bare carriol slot, the C library) by CPU time per iteration.
#include "bench_env.h"

#include <qv/testing/fixtures/install/Install.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// ---------------------------------------------------------------- allocation counting
// The executable's malloc family interposes the C library's for libVISA and
// the carriol too; each call is counted and handed on. ASan brings its own
// allocator, so sanitizer builds count nothing.
#if !defined(__SANITIZE_ADDRESS__)
namespace {
std::atomic<long long> gAllocs{0};
}

extern "C" {
void *__libc_malloc(size_t size) noexcept;
void *__libc_calloc(size_t count, size_t size) noexcept;
void *__libc_realloc(void *p, size_t size) noexcept;
void __libc_free(void *p) noexcept;

QV_EXPORT void *malloc(size_t size) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
QV_EXPORT void *calloc(size_t count, size_t size) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
QV_EXPORT void *realloc(void *p, size_t size) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
QV_EXPORT void free(void *p) noexcept { __libc_free(p); }
}

long long visabench::allocations() { return gAllocs.load(std::memory_order_relaxed); }
#else
long long visabench::allocations() { return -1; }
#endif

long long visabench::contextSwitches() {
  struct rusage ru {};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

// ---------------------------------------------------------------- session

namespace {

ViSession gRm = VI_NULL;
ViSession gVi = VI_NULL;

struct RatioDef {
  std::string label, numerator, denominator;
};
std::vector<RatioDef> &ratios() {
  static std::vector<RatioDef> r;
  return r;
}

}  // namespace

ViSession visabench::resourceManager() { return gRm; }
ViSession visabench::session() { return gVi; }

visabench::Ratio::Ratio(const char *label, const char *numerator, const char *denominator) {
  ratios().push_back({label, numerator, denominator});
}

namespace {

constexpr const char *kInsideMark = "QV_VISA_BENCH_IN_SANDBOX";

// Starts this program again inside the sandbox, keeping the build tree visible.
int runInSandbox(int argc, char **argv) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "visa_bench: cannot find its own executable\n");
    return 1;
  }
  setenv(kInsideMark, "1", 1);
  std::vector<std::string> args = {QV_SANDBOX, "--keep", QV_BUILD_ROOT, "--keep", self.parent_path().string(), "--",
                                   self.string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char *> cargs;
  for (auto &a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  execv(QV_SANDBOX, cargs.data());
  std::perror("visa_bench: cannot start " QV_SANDBOX);
  return 1;
}

// The system as its install step lays it out, an empty configuration, and
// BenchLink announced by a descriptor of its own.
bool layOutInstallation() {
  return qv::testing::InstallSystem() && qv::testing::WriteVisaConf("") &&
         qv::testing::AnnounceCarriol("BenchLink", BENCHLINK_SO);
}

// The console report, then each registered pair: both CPU times per
// iteration (steadier than wall time on a shared machine), the difference
// (what the first adds to the second) and the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark.
    for (const Run &r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      const double s = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      if (r.run_type == Run::RT_Iteration) seconds_.emplace(r.run_name.str(), s);
      else if (r.aggregate_name == "median") seconds_[r.run_name.str()] = s;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    bool header = false;
    for (const RatioDef &d : ratios()) {
      auto n = seconds_.find(d.numerator), m = seconds_.find(d.denominator);
      if (n == seconds_.end() || m == seconds_.end() || m->second <= 0) continue;
      if (!header) {
        std::printf("\n%-40s %14s %14s %12s %8s\n", "pair (first / second)", "first cpu ns", "second cpu ns", "diff ns",
                    "ratio");
        header = true;
      }
      std::printf("%-40s %14.1f %14.1f %12.1f %8.2f\n", d.label.c_str(), n->second * 1e9, m->second * 1e9,
                  (n->second - m->second) * 1e9, n->second / m->second);
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char **argv) {
  if (!std::getenv(kInsideMark)) return runInSandbox(argc, argv);
  if (!layOutInstallation()) {
    std::fprintf(stderr, "visa_bench: cannot lay out the installation\n");
    return 1;
  }
  if (viOpenDefaultRM(&gRm) < VI_SUCCESS) {
    std::fprintf(stderr, "visa_bench: viOpenDefaultRM failed\n");
    return 1;
  }
  const ViStatus st = viOpen(gRm, const_cast<ViRsrc>(visabench::kResource), VI_NULL, VI_NULL, &gVi);
  if (st != VI_SUCCESS) {
    std::fprintf(stderr, "visa_bench: viOpen(%s) failed: 0x%08X\n", visabench::kResource, static_cast<unsigned>(st));
    viClose(gRm);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  viClose(gVi);
  viClose(gRm);
  return 0;
}
