// The SRP-6a client exchange (A, key, proof) per group size, and
// SSLBOOTSTRAP_Init cold (a fresh process: OpenSSL loaded, initialised and
// seeded, RSA-2048 key and certificate made) and warm.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qv/tls/SslInitializer.h"
#include "qv/syscfg/srp/srp.h"
#include "qv/syscfg/srp/t_pwd.h"

extern "C" void* SSLBOOTSTRAP_Init();
extern "C" void SSLBOOTSTRAP_Uninit(void*);

namespace {

namespace fs = std::filesystem;

// Group index 4 is the 1024-bit group, 8 the 2048-bit group.
void BM_SrpClientExchange(benchmark::State& state)
{
    SRP_initialize_library_sync();
    const t_preconf* g = t_getpreparam(static_cast<int>(state.range(0)));
    // A server value B = g^b mod N for a fixed b.
    BigInteger n = BigIntegerFromBytes(g->modulus.data, g->modulus.len);
    BigInteger gen = BigIntegerFromBytes(g->generator.data, g->generator.len);
    BigInteger b = BigIntegerFromInt(0x12345677), bv = BigIntegerFromInt(0);
    BigIntegerLShift(b, b, 200);
    BigIntegerModExp(bv, gen, b, n);
    cstr* bytes = cstr_new();
    BigIntegerToCstr(bv, bytes);
    const std::vector<unsigned char> serverB(bytes->data, bytes->data + bytes->length);
    const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (auto _ : state) {
        SRP* srp = SRP_new(SRP6a_client_method());
        cstr *a = nullptr, *key = nullptr, *proof = nullptr;
        std::vector<unsigned char> peer(serverB);
        if (SRP_set_username(srp, "operator") != 0 ||
            SRP_set_params(srp, g->modulus.data, g->modulus.len, g->generator.data, g->generator.len, salt,
                           sizeof salt) != 0 ||
            SRP_set_auth_password(srp, "secret") != 0 || SRP_gen_pub(srp, &a) != 0 ||
            SRP_compute_key(srp, &key, peer.data(), static_cast<int>(peer.size())) != 0 ||
            SRP_respond(srp, &proof) != 0)
            state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(proof);
        SRP_free(srp);
        for (cstr* s : {a, key, proof})
            if (s != nullptr)
                cstr_free(s);
    }
    cstr_free(bytes);
    for (BigInteger x : {n, gen, b, bv})
        BigIntegerFree(x);
}
BENCHMARK(BM_SrpClientExchange)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

const std::string kStore = "/tmp/tls-bench-store";

// A forked child's first SSLBOOTSTRAP_Init; with range(0) set the default
// certificate is removed first, so the child makes a new key and
// certificate. The fork and exit are included in the time.
void BM_InitColdProcess(benchmark::State& state)
{
    setenv("QVPUBAPPDATADIR", kStore.c_str(), 1);
    for (auto _ : state) {
        if (state.range(0) != 0) {
            state.PauseTiming();
            fs::remove_all(kStore);
            state.ResumeTiming();
        }
        const pid_t pid = fork();
        if (pid == 0)
            _exit(SSLBOOTSTRAP_Init() != nullptr ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("init failed");
    }
}
BENCHMARK(BM_InitColdProcess)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Init and Uninit while another handle keeps OpenSSL loaded: bookkeeping only.
void BM_InitWarm(benchmark::State& state)
{
    setenv("QVPUBAPPDATADIR", kStore.c_str(), 1);
    void* keep = SSLBOOTSTRAP_Init();
    for (auto _ : state) {
        void* h = SSLBOOTSTRAP_Init();
        if (h == nullptr)
            state.SkipWithError("init failed");
        SSLBOOTSTRAP_Uninit(h);
    }
    SSLBOOTSTRAP_Uninit(keep);
}
BENCHMARK(BM_InitWarm)->Unit(benchmark::kMicrosecond);

// Init and Uninit as the only handle: OpenSSL is loaded, initialised and
// seeded again each time (the certificate step ran once, before).
void BM_InitReload(benchmark::State& state)
{
    setenv("QVPUBAPPDATADIR", kStore.c_str(), 1);
    SSLBOOTSTRAP_Uninit(SSLBOOTSTRAP_Init());
    for (auto _ : state) {
        void* h = SSLBOOTSTRAP_Init();
        if (h == nullptr)
            state.SkipWithError("init failed");
        SSLBOOTSTRAP_Uninit(h);
    }
    state.counters["seed_rounds"] = sslbootstrap::g_pInitializerSingleton->lastSeedRounds();
}
BENCHMARK(BM_InitReload)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
