// A remote search round trip through the framework object to the fake
// remote system, beside a bare curl POST of the same request body on one
// reused handle:
//   BM_FrameworkSearch   SearchForItemsAndProperties on "http://127.0.0.1:N"
//   BM_CurlPost          the same form body to /syscfgcore/server
// The difference is what the framework adds: the call object, form writer,
// target state, connection pool and the parse of the two bags. Each side
// makes one untimed call first; the "connections" counter is the number of
// TCP connections the fake accepted during the timed loop: 0 when every call
// reused the kept-alive one.
// Run through run_bench.sh (needs the installed layout).
#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <qv/testing/fakes/remote-system/FakeRemote.h>
#include "qv/syscfg/core/SysFramework.h"

namespace {

constexpr std::uint16_t kPort = 18080;
const std::wstring kTarget = L"http://127.0.0.1:" + std::to_wstring(kPort);

std::unique_ptr<qv::remotesys::FakeRemote> g_fake;

void startFake() {
  if (g_fake) return;
  qv::remotesys::FakeRemoteOptions o;
  o.port = kPort;
  g_fake = std::make_unique<qv::remotesys::FakeRemote>(o);
}

CQVComObject<SysFramework>* newFramework() {
  CQVComObject<SysFramework>* f = nullptr;
  CQVComObject<SysFramework>::CreateInstance(&f);
  f->AddRef();
  f->Initialize(0, 1, static_cast<ztSysFilterMode>(1), nullptr);
  return f;
}

bool search(SysFramework* f) {
  IztSysEnumPropertyBag* bags = nullptr;
  const HRESULT hr = f->SearchForItemsAndProperties(kTarget.c_str(), &bags);
  if (bags) bags->Release();
  return hr == S_OK;
}

void BM_FrameworkSearch(benchmark::State& state) {
  startFake();
  auto* f = newFramework();
  if (!search(f)) return state.SkipWithError("search failed");
  const long before = g_fake->Count("connections");
  for (auto _ : state)
    if (!search(f)) return state.SkipWithError("search failed");
  state.counters["connections"] = double(g_fake->Count("connections") - before);
  f->Release();
}
BENCHMARK(BM_FrameworkSearch)->UseRealTime();

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_CurlPost(benchmark::State& state) {
  startFake();
  // The framework's own request body, as the fake recorded it.
  auto* f = newFramework();
  if (!search(f)) return state.SkipWithError("search failed");
  f->Release();
  const std::string last = g_fake->Last();
  const std::size_t a = last.find('\n'), b = last.find('\n', a + 1);
  const std::string body = last.substr(a + 1, b - a - 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(kPort) + "/syscfgcore/server";

  CURL* curl = curl_easy_init();
  if (!curl) return state.SkipWithError("no curl");
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  auto post = [&] {
    reply.clear();
    long status = 0;
    return curl_easy_perform(curl) == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status == 200 && reply.find("PropertyBags") != std::string::npos;
  };
  if (!post()) return state.SkipWithError("post failed");
  const long before = g_fake->Count("connections");
  for (auto _ : state)
    if (!post()) return state.SkipWithError("post failed");
  state.counters["connections"] = double(g_fake->Count("connections") - before);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_CurlPost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
