// Publish-to-rewrite latency of discovery over the sandbox's avahi-daemon.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>

#include <qv/daemons/lxi/LxiTargetMap.h>
#include <qv/daemons/lxi/LxiThreads.h>
#include <qv/testing/fixtures/lxi/http_stub.h>
#include <qv/testing/fixtures/lxi/lxi_env.h>

namespace {

using namespace lxitest;

// Rereads the whole configuration file on each call.
bool confHas(const std::string &s) { return slurp(kConf).find(s) != std::string::npos; }

void BM_DiscoveryPublishToRewrite(benchmark::State &state) {
  setenv("AVAHI_COMPAT_NOWARN", "1", 1);
  // Emptied first, so the resource is absent when the loop starts.
  writeText(kConf, "");
  HttpStub http("127.0.0.2");
  // Answers the identification path with status 200 and an address string for 127.0.0.2.
  http.set("/lxi/identification",
           {200, identification("<InstrumentAddressString>TCPIP::127.0.0.2::INSTR</InstrumentAddressString>"), false});
  lxi::LxiCommon::initCurl();
  auto map = std::make_shared<lxi::LxiTargetMap>();
  lxi::LxiServiceBrowseThread browse(map);
  // The browse loop runs on its own thread until signalExit, after which join waits for it.
  std::thread t([&] { browse.browseLoop(); });
  const std::string rsrc = "TCPIP0::127.0.0.2::inst0::INSTR";
  int n = 0;
  for (auto _ : state) {
    // Only the span from announcing until the resource appears in the file is timed; the withdraw
    // and the wait for removal are not.
    const auto start = std::chrono::steady_clock::now();
    // A different name each iteration, so every announcement is new.
    Announcement a("Bench " + std::to_string(n), "bench" + std::to_string(n), "127.0.0.2");
    ++n;
    if (!waitFor([&] { return confHas(rsrc); }, 30000)) state.SkipWithError("not discovered");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    a.withdraw();
    // The next iteration starts only after the resource has left the file.
    waitFor([&] { return !confHas(rsrc); }, 30000);
  }
  browse.signalExit();
  t.join();
  lxi::LxiCommon::cleanupCurl();
}
// Ten iterations only, since each may wait up to the waitFor limit.
BENCHMARK(BM_DiscoveryPublishToRewrite)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
