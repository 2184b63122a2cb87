// The kernel host as a test process starts it, with one simulated PCI board
// at bus 0, device 4: BAR0 registers (kernel writes logged), BAR2 plain
// memory; class 'user' from its INF, pushed as at system start.
#pragma once

#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <qv/testing/fixtures/kernelhost/PushInf.h>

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
    kernelhost::pushInf("board.inf",
                        "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5678\n[I]\nAddReg=R\n[R]\n"
                        "HKR,,DeviceClass,0x00010001,0x75736572\n");
}
