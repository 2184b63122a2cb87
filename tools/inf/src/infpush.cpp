// infpush: hands INF files to the kernel module's INF database, one at a
// time, then has it start device matching again.
#include <qv/pal/gate/palGateInterfaces.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <stdio.h>
#include <string.h>

#include "cInfFile.h"

namespace {

// Holds the open connection, with 0 meaning none. palkernClose tests and resets it, so calling it
// again is harmless.
io_connect_t gPalkernHandle = 0;

// Errors are printed as their low 14 bits.
int masked(kern_return_t error) { return int(error & 0x3fff); }

// Closing has two stages: first the service's own close selector, then IOServiceClose on the
// connection. A failure in either is printed but does not stop the rest.
void palkernClose() {
    if (!gPalkernHandle) return;
    kern_return_t r = IOConnectCallScalarMethod(gPalkernHandle, palgate::kSelectorClose, nullptr, 0, nullptr, nullptr);
    if (r != KERN_SUCCESS) fprintf(stderr, "kQvpalUserClientClose returned %d\n", masked(r));
    r = IOServiceClose(gPalkernHandle);
    if (r != KERN_SUCCESS) fprintf(stderr, "IOServiceClose returned %d\n", masked(r));
    gPalkernHandle = 0;
}

bool palkernOpen() {
    // IOServiceGetMatchingService consumes this dictionary's reference, so it is not released
    // here.
    CFMutableDictionaryRef matching = IOServiceMatching("PalKernelService");
    if (!matching) {
        fprintf(stderr, "IOServiceMatching returned a NULL dictionary.\n");
        return false;
    }
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, matching);
    if (!service) {
        fprintf(stderr, "IOServiceGetMatchingService couldn't find any service objects that match.\n");
        return false;
    }
    kern_return_t r = IOServiceOpen(service, mach_task_self(), 0, &gPalkernHandle);
    IOObjectRelease(service);
    if (r != KERN_SUCCESS) {
        fprintf(stderr, "IOServiceOpen returned %d\n", masked(r));
        gPalkernHandle = 0;
        return false;
    }
    // If the service's open selector fails, palkernClose undoes the IOServiceOpen above before
    // returning.
    r = IOConnectCallScalarMethod(gPalkernHandle, palgate::kSelectorOpen, nullptr, 0, nullptr, nullptr);
    if (r != KERN_SUCCESS) {
        fprintf(stderr, "kQvpalUserClientOpen returned %d\n", masked(r));
        palkernClose();
        return false;
    }
    return true;
}

bool palkernDumpInf(const cInfFile& file) {
    // The file's bytes are passed as their user-space address and length rather than copied into
    // the call, so file must stay alive until the call returns. The base name goes in as the input
    // structure, terminator included.
    const uint64_t scalars[2] = {uint64_t(uintptr_t(file.buffer())), file.size()};
    kern_return_t r = IOConnectCallMethod(gPalkernHandle, palgate::kSelectorInfDump, scalars, 2, file.baseName(),
                                          strlen(file.baseName()) + 1, nullptr, nullptr, nullptr, nullptr);
    if (r != KERN_SUCCESS) {
        fprintf(stderr, "palkernDumpInf: IOConnectMethodScalarIStructureO failed %d \n", masked(r));
        return false;
    }
    return true;
}

bool palkernDoneDumping() {
    kern_return_t r =
        IOConnectCallScalarMethod(gPalkernHandle, palgate::kSelectorDoneDumpingInf, nullptr, 0, nullptr, nullptr);
    if (r != KERN_SUCCESS) {
        fprintf(stderr, "kQvpalUserClientDoneDumpingInf %d\n", masked(r));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Prints usage both with no arguments and with -h or --help alone.
    if (argc == 1 || (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))) {
        printf("Usage: %s -h [inf-files]...\n", argv[0]);
        return 0;
    }
    if (!palkernOpen()) return 1;
    bool failed = false;
    // Stops at the first file that fails to load or push, so later files are not sent.
    for (int i = 1; i < argc && !failed; ++i) {
        int status = 0;
        cInfFile file(argv[i], status);
        if (status != 0) {
            fprintf(stderr, "Unable to load INF file: %s\n", strerror(status));
            failed = true;
        } else if (!palkernDumpInf(file)) {
            fprintf(stderr, "palkernDumpInf failed, giving up\n");
            failed = true;
        }
    }
    // These run even after a failure, so matching restarts with whichever files were already
    // pushed.
    palkernDoneDumping();
    palkernClose();
    return failed ? 1 : 0;
}
