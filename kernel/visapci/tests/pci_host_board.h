// The kernel host as a test process starts it, with one simulated PCI board
// at bus 0, device 4: BAR0 registers (kernel writes logged), BAR2 plain
// memory; class 'user' from its INF, pushed as at system start.
#pragma once

#include <gtest/gtest.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <string>

// Writes the machine, installs palkern and VisaPciKern, starts the host into
// host (owned by the caller) and pushes the board's INF.
inline void startHostWithPciBoard(kernelhost::HostProcess*& host) {
    kernelhost::SimMachine m;
    kernelhost::SimPciFunction f;
    f.device = 4;
    f.vendor = 0x1234;
    f.deviceId = 0x5678;
    f.bars = {{0, "mem32", 4096, "registers"}, {2, "mem64", 0x2000, "memory"}};
    m.pci.push_back(f);
    m.write();
    kernelhost::installBundle("palkern", PALKERN_MODULE);
    kernelhost::installBundle("VisaPciKern", VISAPCI_MODULE);
    host = new kernelhost::HostProcess;
    ASSERT_TRUE(host->start(HOST_DIR));
    io_service_t service = IOServiceGetMatchingService(0, IOServiceMatching("PalKernelService"));
    ASSERT_NE(service, 0u);
    io_connect_t connection = 0;
    ASSERT_EQ(IOServiceOpen(service, 0, 0, &connection), KERN_SUCCESS);
    IOObjectRelease(service);
    const std::string inf =
        "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5678\n[I]\nAddReg=R\n[R]\n"
        "HKR,,DeviceClass,0x00010001,0x75736572\n";
    const char name[] = "board.inf";
    uint64_t scalars[2] = {uint64_t(uintptr_t(inf.data())), inf.size()};
    EXPECT_EQ(IOConnectCallMethod(connection, 4, scalars, 2, name, sizeof name, nullptr, nullptr, nullptr, nullptr),
              KERN_SUCCESS);
    EXPECT_EQ(IOConnectCallMethod(connection, 5, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
              KERN_SUCCESS);
    EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);
}
