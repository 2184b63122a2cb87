// A 1 MB INF file (500 PCI and USB devices, an AddReg section each, a
// [Strings] section of 4,000 names that every device line uses): parsed,
// substituted and read into devices with the INF model; and the same text
// pushed through selector 4 of the user client into the kernel's INF
// database, which also publishes a personality per device.
#include <benchmark/benchmark.h>
#include <qv/testing/fixtures/kernelhost/KernelHost.h>
#include <unistd.h>

#include <string>

#include "qv/pal/inf/devInfFile.h"
#include "qv/pal/inf/devInfInfo.h"
#include "qv/pal/kernel/PalKernelService.h"
#include "qv/pal/kernel/infK.h"

// Module initialisation of the kernel code, run before the service class is allocated by name.
extern "C" void palkernModuleInit(void);

namespace {

// 500 model lines, one install section and one values section of 24 AddReg lines per device, then
// the strings, padded with comment lines to at least 1 MiB.
std::string makeInf() {
    std::string t = "[Version]\nSignature=\"$Windows NT$\"\n[Manufacturer]\n%Maker%=Models\n[Models]\n";
    for (int i = 0; i < 500; ++i) {
        char id[96];
        // Odd i gives USB ids and even i gives PCI ids: i = 3 gives VID_1003&PID_0003, and i = 2
        // gives VEN_1002&DEV_0002&SUBSYS_0000000E.
        if (i % 2)
            snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", 0x1000 + i, i);
        else
            snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X", 0x1000 + i, i, i * 7);
        // Every model line names its device through a %DevN% token, so substitution has to resolve
        // all 500.
        t += "%Dev" + std::to_string(i) + "%=Install" + std::to_string(i) + "," + id + "\n";
    }
    for (int i = 0; i < 500; ++i) {
        std::string n = std::to_string(i);
        t += "[Install" + n + "]\nAddReg=Values" + n + "\n[Values" + n + "]\n";
        for (int k = 0; k < 12; ++k)
            t += "HKR,,Value" + std::to_string(k) + ",0x00010001,01,02,03,04 ; a comment\nHKR,,Text" +
                 std::to_string(k) + ",0,\"%Text" + std::to_string(k) + "%\"\n";
    }
    t += "[Strings]\nMaker=\"Maker of devices\"\n";
    // 4,000 names are defined while only Dev0 to Dev499 are used, so the strings table is eight
    // times the needed size.
    for (int i = 0; i < 4000; ++i) t += "Dev" + std::to_string(i) + "=\"Device number " + std::to_string(i) + "\"\n";
    for (int k = 0; k < 12; ++k) t += "Text" + std::to_string(k) + "=\"A text of the registry\"\n";
    while (t.size() < (1u << 20)) t += "; padding comment line of an INF file, as vendors write them\n";
    return t;
}

// A function-local static, so the text is built once on first use and shared by both benchmarks,
// outside any timed loop.
const std::string& infText() {
    static const std::string t = makeInf();
    return t;
}

// Each iteration makes a fresh file and parser, tokenizes the whole text, flushes the rest,
// substitutes strings and reads out the devices.
void BM_ParseInf1MB(benchmark::State& state) {
    const std::string& t = infText();
    for (auto _ : state) {
        int32_t st = 0;
        tDevInfFile file(&st);
        tDevInfParser parser(&file);
        parser.tokenizer.parse(t.data(), uint32_t(t.size()), &st);
        parser.tokenizer.flush(&st);
        // Runs only after the whole text is tokenized, since [Strings] comes last in the file.
        file.translateStrings(&st);
        tDevInfInfo info("bench", &file, &st);
        // An iteration counts as good only if the status stays 0 and exactly 500 devices come out.
        if (st != 0 || info.deviceCount() != 500) state.SkipWithError("parse failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_ParseInf1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Simulated kernel with the service started and one user client opened for this process's
// simulated task.
struct Kernel {
    Kernel() : host(options()) {
        palkernModuleInit();
        service = OSDynamicCast(PalKernelService, OSMetaClass::allocClassWithName("PalKernelService"));
        service->init(nullptr);
        service->setProperty("IOUserClientClass", "PalUserClient");
        service->attach(IOService::getResourceService());
        service->start(IOService::getResourceService());
        // newUserClient runs through task.run, in the simulated task's context, and its result
        // becomes client.
        client = task.run([&] {
            IOService* c = nullptr;
            uint32_t uid = 0;
            service->newUserClient(task.task(), &uid, 0, nullptr, &c);
            return static_cast<IOUserClient*>(c);
        });
    }
    static kernelhost::Options options() {
        kernelhost::Options o;
        o.logPath = "";
        return o;
    }
    kernelhost::KernelHost host;
    kernelhost::SimTask task{getpid()};
    PalKernelService* service = nullptr;
    IOUserClient* client = nullptr;
};

void BM_PushInf1MB(benchmark::State& state) {
    // Built on the first run of this benchmark and kept for any later run.
    static Kernel k;
    const std::string& t = infText();
    // Address and length of the INF text; the text itself is not copied into the arguments.
    uint64_t scalars[2] = {uint64_t(uintptr_t(t.data())), t.size()};
    // Selector 4 with the two scalars and a 10-byte structure input, nine characters of
    // "bench.inf" plus its NUL.
    IOExternalMethodArguments a{4, scalars, 2, "bench.inf", 10, nullptr, 0, nullptr, 0};
    for (auto _ : state) {
        // Each push runs in the simulated task's context; any result other than kIOReturnSuccess
        // marks the run as failed.
        IOReturn r = k.task.run([&] { return k.client->externalMethod(4, &a, nullptr, nullptr, nullptr); });
        if (r != kIOReturnSuccess) state.SkipWithError("push refused");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_PushInf1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
