// The VISA expert over 200 configured SOCKET resources: 100 answered by the
// simulated instrument (one server reached at 100 loopback addresses), 100
// refused. Every search opens each resource under the driver's reader lock.
// BM_ChangeWhileSearching measures how long an alias change (writer lock,
// re-read, save) takes while two threads search without pause: the lock
// prefers writers, so the change waits for the searches in flight, not for
// the stream of them.
#include <qv/testing/fixtures/visa-expert/BagSink.h>

#include <qv/testing/sim/instrument/InstrumentModel.h>
#include <qv/testing/sim/instrument/RawSocketServer.h>
#include <qv/syscfg/Expert.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

extern "C" HRESULT createSysApiExpert(IztSysExpert** out);

namespace {

// The number of resources on each side: the first kEach are answered, the next kEach refused, 200
// in all.
constexpr int kEach = 100;


// One shared set-up: it starts the simulated instrument, writes a configuration listing 200 SOCKET
// resources, then creates and initializes the expert, which reads that file.
struct System {
    qv::siminstr::InstrumentModel model;
    qv::siminstr::RawSocketServer server{model};
    IztSysExpert* expert = nullptr;
    IztSysExpert2* expert2 = nullptr;

    System() {
        // Port 0 lets the system pick a free port, which start returns. Listening on all addresses
        // lets the configured local addresses reach the one server.
        std::uint16_t port = server.start(0, "0.0.0.0");
        std::uint16_t refused = visaexpert::refusedPort();
        std::string conf = "[TCPIP-RSRCS]\nNumOfResources=" + std::to_string(2 * kEach) + "\n";
        for (int i = 0; i < 2 * kEach; ++i) {
            bool on = i < kEach;
            std::string name = "TCPIP0::127.0." + std::to_string(on ? 1 : 2) + "." + std::to_string(i % kEach + 1) +
                               "::" + std::to_string(on ? port : refused) + "::SOCKET";
            conf += "Name" + std::to_string(i) + "=\"" + name + "\"\nEnabled" + std::to_string(i) + "=1\nStatic" +
                    std::to_string(i) + "=1\n";
        }
        // The file is written before the expert is created and initialized, so Initialize reads
        // these 200 resources.
        std::ofstream("/Library/Preferences/QVvisa/visaconf.ini", std::ios::trunc) << conf;
        createSysApiExpert(&expert);
        expert->QueryInterface(IID_IztSysExpert2, reinterpret_cast<void**>(&expert2));
        expert->Initialize();
    }
    // Releases the second interface before finalizing and releasing the expert itself.
    ~System() {
        expert2->Release();
        expert->Finalize();
        expert->Release();
    }
    static System& get() {
        static System s;
        return s;
    }
};

void BM_Search200Sockets(benchmark::State& state) {
    System& sys = System::get();
    std::size_t items = 0;
    for (auto _ : state) {
        visaexpert::Collection found;
        sys.expert->SearchForItemsAndProperties(&found);
        items = found.bags.size();
    }
    // Reports how many items the last search collected.
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_Search200Sockets)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChangeWhileSearching(benchmark::State& state) {
    System& sys = System::get();
    std::atomic<bool> stop{false};
    std::atomic<long> searches{0};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 2; ++t)
        searchers.emplace_back([&] {
            while (!stop) {
                visaexpert::Collection found;
                sys.expert->SearchForItemsAndProperties(&found);
                ++searches;
            }
        });
    while (searches == 0) std::this_thread::yield();  // searches are under way
    int n = 0;
    for (auto _ : state) {
        // Alternating "a0" and "a1" makes each rename a real change rather than a repeat of the
        // current alias.
        std::wstring alias = L"a" + std::to_wstring(n++ % 2);
        sys.expert2->RenameAlias(L"TCPIP0::127.0.1.1::0::SOCKET", alias.c_str(), 0, nullptr, nullptr);
    }
    // The searchers are stopped and joined only after the timed loop, so every rename ran against
    // live searches.
    stop = true;
    for (auto& t : searchers) t.join();
    state.counters["searches"] = static_cast<double>(searches.load());
}
// A fixed 20 renames keeps the run short, because each rename waits for the searches in flight.
BENCHMARK(BM_ChangeWhileSearching)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The same rename with no searchers running, as the baseline for BM_ChangeWhileSearching. It
// alternates "b0" and "b1".
void BM_ChangeAlone(benchmark::State& state) {
    System& sys = System::get();
    int n = 0;
    for (auto _ : state) {
        std::wstring alias = L"b" + std::to_wstring(n++ % 2);
        sys.expert2->RenameAlias(L"TCPIP0::127.0.1.1::0::SOCKET", alias.c_str(), 0, nullptr, nullptr);
    }
}
BENCHMARK(BM_ChangeAlone)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
