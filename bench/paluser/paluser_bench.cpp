// Benchmarks of the platform-abstraction user runtime.
//
//   <build>/bench/paluser/paluser_bench [--benchmark_filter=...]
//
// Pairs: Mutex/* against pthread_mutex, AutoEvent/* against a bare
// mutex-and-condition event, Json/jsonz against Json/python (python3's json
// module parsing the same document, timed inside Python and reported as
// manual time), and the notifier's jitter as counters (microseconds from
// each deadline of a periodic 2-ms notifier). The process runs a second
// (idle) thread throughout, as every process that needs a mutex does.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "qv/pal/user/jsonz.h"
#include "qv/pal/palNotifier.h"
#include "qv/pal/palSync.h"
#include "qv/pal/palTimer.h"

namespace {

iSync *open(iSync::tSpecies species, uint32_t caps) {
  iSync::tParam p;
  p.species = species;
  p.capabilities = caps;
  p.maximumCount = 1;
  return syncOpen(p, nullptr);
}

void Mutex_pal(benchmark::State &state) {
  iSync *m = open(iSync::kSpeciesMutex, 0);
  int32_t st = 0;
  for (auto _ : state) {
    m->acquire(iSync::kTimeoutInfinite, &st);
    m->release(&st);
  }
  syncClose(m, nullptr);
}
BENCHMARK(Mutex_pal);

void Mutex_pthread(benchmark::State &state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&m);
  }
}
BENCHMARK(Mutex_pthread);

void AutoEvent_pal(benchmark::State &state) {
  iSync *e = open(iSync::kSpeciesEventAuto, 0xC);
  int32_t st = 0;
  for (auto _ : state) {
    e->release(&st);
    e->acquire(0, &st);
  }
  syncClose(e, nullptr);
}
BENCHMARK(AutoEvent_pal);

// The same signal-then-take on bare primitives.
void AutoEvent_pthread(benchmark::State &state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  unsigned signalled = 0, waiters = 0;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    signalled = 1;
    if (waiters) pthread_cond_signal(&c);
    pthread_mutex_unlock(&m);
    pthread_mutex_lock(&m);
    if (signalled) signalled = 0;
    pthread_mutex_unlock(&m);
    benchmark::DoNotOptimize(signalled);
  }
}
BENCHMARK(AutoEvent_pthread);

// About 1 MB of varied JSON.
const std::string &document() {
  static std::string doc = [] {
    std::string d = "{\"records\":[";
    for (int i = 0; d.size() < 1000000; ++i) {
      if (i) d += ',';
      char buf[256];
      snprintf(buf, sizeof buf,
               "{\"id\":%d,\"name\":\"instrument \\\"%d\\\"\",\"value\":%.6e,\"ok\":%s,\"tags\":[\"a\",\"b\\n\",%d],"
               "\"none\":null}",
               i, i, i * 1.25e-3, i % 2 ? "true" : "false", i % 97);
      d += buf;
    }
    d += "]}";
    return d;
  }();
  return doc;
}

void Json_jsonz(benchmark::State &state) {
  const std::string &doc = document();
  for (auto _ : state) {
    jsonz_ValueDesc d;
    benchmark::DoNotOptimize(jsonz_getValue(doc.c_str(), &d));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(Json_jsonz)->Unit(benchmark::kMillisecond);

// python3 parses the same document; Python's own clock times json.loads.
void Json_python(benchmark::State &state) {
  const std::string &doc = document();
  char path[] = "/tmp/paluser-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, doc.data(), doc.size()) != ssize_t(doc.size())) {
    state.SkipWithError("cannot write the document");
    return;
  }
  close(fd);
  std::string cmd = std::string("python3 -c 'import json,sys,time\n"
                                "t=open(sys.argv[1]).read()\n"
                                "n=int(sys.argv[2])\n"
                                "for _ in range(n):\n"
                                "  a=time.perf_counter(); json.loads(t); print(time.perf_counter()-a)' ") +
                    path + " ";
  for (auto _ : state) {
    FILE *py = popen((cmd + "1").c_str(), "r");
    double seconds = 0;
    if (!py || fscanf(py, "%lf", &seconds) != 1) {
      if (py) pclose(py);
      state.SkipWithError("python3 did not answer");
      break;
    }
    pclose(py);
    state.SetIterationTime(seconds);
  }
  unlink(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(Json_python)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

uint64_t nowNs() {
  int32_t st = 0;
  tTimerTimebasePrecise tb;
  return tb.now(&st);
}

struct Jitter {
  std::vector<int64_t> lateness;  // ns after each ideal deadline
  uint64_t start = 0, period = 0;
  std::atomic<int> calls{0};
  static int callback(void *, void *user) {
    Jitter *j = static_cast<Jitter *>(user);
    int n = j->calls++;
    if (n < int(j->lateness.size()))
      j->lateness[n] = int64_t(nowNs()) - int64_t(j->start + uint64_t(n + 1) * j->period);
    return 0;
  }
};

void Notifier_jitter(benchmark::State &state) {
  const int fires = 200;
  for (auto _ : state) {
    Jitter j;
    j.lateness.assign(fires, 0);
    j.period = 2000000;
    int32_t st = 0;
    tCTimedNotifierObserver *h = tTimedNotifier_createNotifier(Jitter::callback, &j, 1, 2, kTimerMillisecond, 0, &st);
    j.start = nowNs();  // the deadlines count from the schedule
    tTimedNotifier_schedule(h, &st);
    while (j.calls < fires) usleep(1000);
    tTimedNotifier_destroyNotifier(h);
    std::vector<int64_t> v = j.lateness;
    std::sort(v.begin(), v.end());
    double sum = 0, sumAbs = 0;
    for (int64_t x : v) sum += double(x), sumAbs += std::fabs(double(x));
    state.counters["mean_us"] = sum / fires / 1000.0;
    state.counters["mean_abs_us"] = sumAbs / fires / 1000.0;
    state.counters["min_us"] = double(v.front()) / 1000.0;
    state.counters["p50_us"] = double(v[fires / 2]) / 1000.0;
    state.counters["p99_us"] = double(v[fires * 99 / 100]) / 1000.0;
    state.counters["max_us"] = double(v.back()) / 1000.0;
  }
}
BENCHMARK(Notifier_jitter)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A second thread lives for the whole run: a mutex matters only in a
// multi-threaded process, and glibc drops the lock prefix of its mutexes
// while a process has a single thread, which would flatter the baseline.
int main(int argc, char **argv) {
  static std::atomic<bool> done{false};
  pthread_t idle;
  pthread_create(
      &idle, nullptr,
      [](void *) -> void * {
        while (!done) usleep(10000);
        return nullptr;
      },
      nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  done = true;
  pthread_join(idle, nullptr);
  return 0;
}
