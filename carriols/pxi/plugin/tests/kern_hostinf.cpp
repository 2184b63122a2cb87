// kern_hostinf FILE: pushes one INF file into palkern's INF database and has
// it match devices again (a process of its own: the IOKit client stand-in
// and the support library's Mach semaphores cannot share one program).
#include <qv/pal/gate/palGateInterfaces.h>
#include <qv/platform/kernel/client/ioconnect.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream file(argv[1], std::ios::binary);
    const std::string inf((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    io_service_t service = IOServiceGetMatchingService(0, IOServiceMatching("PalKernelService"));
    if (service == 0) return 1;
    io_connect_t connection = 0;
    const kern_return_t opened = IOServiceOpen(service, 0, 0, &connection);
    IOObjectRelease(service);
    if (opened != KERN_SUCCESS) return 1;
    const char name[] = "board.inf";
    uint64_t scalars[2] = {uint64_t(uintptr_t(inf.data())), inf.size()};
    const bool pushed = IOConnectCallMethod(connection, palgate::kSelectorInfDump, scalars, 2, name, sizeof name,
                                            nullptr, nullptr, nullptr, nullptr) == KERN_SUCCESS &&
                        IOConnectCallMethod(connection, palgate::kSelectorDoneDumpingInf, nullptr, 0, nullptr, 0,
                                            nullptr, nullptr, nullptr, nullptr) == KERN_SUCCESS;
    IOServiceClose(connection);
    std::printf("%s\n", pushed ? "pushed" : "refused");
    return pushed ? 0 : 1;
}
