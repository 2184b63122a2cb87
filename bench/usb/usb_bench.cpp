// USB INSTR sessions through the VISA API against the simulated USBTMC
// instrument on the in-process USB bus (the bus serves the stand-in's socket
// from a thread of this process):
//   BM_BusQuery          the bus's own request-reply round trip: the three
//                        transfers of a query ("*IDN?" out, the request for
//                        the reply, the reply in) straight through the IOKit
//                        stand-in, completions on this thread's run loop
//   BM_UsbQuery          "*IDN?" round trips (write, then one read) through
//                        a session: compare with BM_BusQuery in one run
//   BM_UsbRead1MiB       1 MiB replies (bytes_per_second)
// Needs the installed layout: run_bench.sh.
#include <qv/testing/sim/usb/Models.h>
#include <qv/testing/sim/usb/usbclient.h>

#include <visa.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kResource[] = "USB0::0x1234::0x5678::BENCH::INSTR";
constexpr uint32_t kBareLocation = 0x14200000;
constexpr size_t kBulk = 1u << 20;

ViSession g_rm = VI_NULL;
ViSession g_vi = VI_NULL;

// The second instrument's interface, claimed by this program itself.
struct Bare {
    usbtest::InterfaceRef intf = nullptr;
    UInt8 out = 0, in = 0;
    uint8_t tag = 0;
    IOReturn result = kIOReturnSuccess;
    uint32_t bytes = 0;
} g_bare;

void bareDone(void* refcon, IOReturn result, void* arg0) {
    auto* b = static_cast<Bare*>(refcon);
    b->result = result;
    b->bytes = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg0));
    CFRunLoopStop(CFRunLoopGetCurrent());
}

// One transfer, its completion taken on this thread's run loop.
bool bareTransfer(bool in, void* buf, UInt32 len) {
    const IOReturn r = in ? (*g_bare.intf)->ReadPipeAsync(g_bare.intf, g_bare.in, buf, len, bareDone, &g_bare)
                          : (*g_bare.intf)->WritePipeAsync(g_bare.intf, g_bare.out, buf, len, bareDone, &g_bare);
    if (r != kIOReturnSuccess) return false;
    CFRunLoopRun();
    return g_bare.result == kIOReturnSuccess;
}

// A USBTMC Bulk-OUT header: message id, bTag, its inverse, transfer size,
// attributes.
void header(uint8_t* h, uint8_t msgId, uint8_t tag, uint32_t size, uint8_t attrs) {
    std::memset(h, 0, 12);
    h[0] = msgId;
    h[1] = tag;
    h[2] = static_cast<uint8_t>(~tag);
    std::memcpy(h + 4, &size, 4);
    h[8] = attrs;
}

bool bareOpen() {
    g_bare.intf = usbtest::openInterface(kBareLocation, 0);
    if (!g_bare.intf) return false;
    CFRunLoopSourceRef source = nullptr;
    if ((*g_bare.intf)->CreateInterfaceAsyncEventSource(g_bare.intf, &source) != kIOReturnSuccess) return false;
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    g_bare.out = usbtest::pipeOf(g_bare.intf, 0x01);
    g_bare.in = usbtest::pipeOf(g_bare.intf, 0x82);
    return g_bare.out != 0 && g_bare.in != 0;
}

void BM_BusQuery(benchmark::State& state) {
    uint8_t msg[20], request[12], reply[512];
    for (auto _ : state) {
        g_bare.tag = static_cast<uint8_t>(g_bare.tag % 255 + 1);
        header(msg, 1, g_bare.tag, 6, 1);  // DEV_DEP_MSG_OUT, EOM
        std::memcpy(msg + 12, "*IDN?\n\0\0", 8);
        g_bare.tag = static_cast<uint8_t>(g_bare.tag % 255 + 1);
        header(request, 2, g_bare.tag, 256, 0);  // REQUEST_DEV_DEP_MSG_IN
        if (!bareTransfer(false, msg, sizeof msg) || !bareTransfer(false, request, sizeof request) ||
            !bareTransfer(true, reply, sizeof reply) || g_bare.bytes <= 12)
            return state.SkipWithError("bare query failed");
    }
}
BENCHMARK(BM_BusQuery)->Unit(benchmark::kMicrosecond);

bool query(const char* cmd, std::vector<char>& buf, ViUInt32 max, ViUInt32* got) {
    ViUInt32 n = 0;
    const ViUInt32 len = static_cast<ViUInt32>(std::char_traits<char>::length(cmd));
    if (viWrite(g_vi, reinterpret_cast<ViConstBuf>(cmd), len, &n) < VI_SUCCESS || n != len) return false;
    *got = 0;
    ViStatus st;
    do {
        n = 0;
        st = viRead(g_vi, reinterpret_cast<ViPBuf>(buf.data() + *got), max - *got, &n);
        *got += n;
    } while (st == VI_SUCCESS_MAX_CNT && *got < max);
    return st >= VI_SUCCESS;
}

void BM_UsbQuery(benchmark::State& state) {
    std::vector<char> buf(256);
    for (auto _ : state) {
        ViUInt32 got = 0;
        if (!query("*IDN?\n", buf, 256, &got) || got == 0) return state.SkipWithError("query failed");
    }
}
BENCHMARK(BM_UsbQuery)->Unit(benchmark::kMicrosecond);

void BM_UsbRead1MiB(benchmark::State& state) {
    std::vector<char> buf(kBulk);
    for (auto _ : state) {
        ViUInt32 got = 0;
        if (!query("BULK?\n", buf, kBulk, &got) || got != kBulk) return state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulk);
}
BENCHMARK(BM_UsbRead1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The bus serves before the VISA library loads the carriol.
    qv::usbsim::Bus bus;
    auto tmc = std::make_shared<qv::usbsim::UsbtmcInstrument>(qv::usbsim::specs::usb488(0x1234, 0x5678, "BENCH"));
    tmc->respond("BULK?", std::string(kBulk - 1, 'x') + "\n");
    bus.plug(tmc, 0x14100000);
    auto bare = std::make_shared<qv::usbsim::UsbtmcInstrument>(qv::usbsim::specs::usb488(0x1234, 0x5678, "BARE"));
    bus.plug(bare, kBareLocation);
    if (viOpenDefaultRM(&g_rm) < VI_SUCCESS || viOpen(g_rm, kResource, VI_NULL, 2000, &g_vi) < VI_SUCCESS) {
        std::fprintf(stderr, "usb_bench: cannot open %s\n", kResource);
        return 1;
    }
    if (!bareOpen()) {
        std::fprintf(stderr, "usb_bench: cannot claim the bare instrument's interface\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    viClose(g_vi);
    viClose(g_rm);
    (*g_bare.intf)->USBInterfaceClose(g_bare.intf);
    (*g_bare.intf)->Release(g_bare.intf);
    return 0;
}
