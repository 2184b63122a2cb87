// In-process fixture of the device side: palkern's package stage in this
// process with its kernel service, a simulated PCI board matched to its
// driver (BAR0 a register model whose kernel writes are logged, BAR1 I/O,
// BAR2 memory) and VisaPciKern's device manager over the device tree.
#pragma once

#include <gtest/gtest.h>
#include <qv/platform/kernel/kpi/pcisim.h>
#include <qv/testing/fixtures/kernelhost/KernelHost.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "pciDeviceK.h"
#include "qv/pal/kernel/PalKernelService.h"
#include "qv/pal/kernel/infK.h"
#include "qv/pal/kernel/msgQK.h"
#include "qv/pal/kernel/syncBrokerK.h"
#include "qv/pal/palInitCln.h"
#include "qv/pal/palThread.h"

extern "C" void palkernModuleInit(void);
extern "C" void palkernModuleTerm(void);

// The board: bus 0, device 4, function 0.
constexpr unsigned kBoardDevice = 4;
constexpr uint32_t kBoardHandle = kBoardDevice * 256;

inline kpi::PciFunctionSpec pciBoardSpec() {
    kpi::PciFunctionSpec s;
    s.device = kBoardDevice;
    s.vendor = 0x1234;
    s.deviceId = 0x5678;
    s.subsystemVendor = 0x1234;
    s.subsystem = 0x9ABC;
    s.bars = {{0, kpi::PciBarSpec::kMem32, 4096, true},
              {1, kpi::PciBarSpec::kIo, 32, false},
              {2, kpi::PciBarSpec::kMem64, 0x2000, false}};
    return s;
}

// The board's INF: its driver, and class 'user'.
inline std::string pciBoardInf() {
    return "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5678\n[I]\nAddReg=R\n[R]\n"
           "HKR,,DeviceClass,0x00010001,0x75736572\n";
}

class PciDevices : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<kernelhost::KernelHost>();
        palkernModuleInit();
        ASSERT_NE(gInfCollection, nullptr);
        int32_t st = 0;
        tDevInfDump* d = gInfCollection->newInfDump("board", &st);
        const std::string inf = pciBoardInf();
        d->feed(inf.data(), uint32_t(inf.size()), &st);
        gInfCollection->addInfToDatabase(d, &st);
        gInfCollection->deleteInfDump(d);
        ASSERT_EQ(st, 0);
        service = OSDynamicCast(PalKernelService, OSMetaClass::allocClassWithName("PalKernelService"));
        ASSERT_TRUE(service && service->init(nullptr) && service->attach(IOService::getResourceService()) &&
                    service->start(IOService::getResourceService()));
        std::string why;
        ASSERT_TRUE(kpi::hostPciPlug(boardSpec(), &why)) << why;
        manager = new (&st) tPciDeviceManager(&st);
        ASSERT_NE(manager, nullptr);
        ASSERT_EQ(st, 0);
    }
    void TearDown() override {
        delete manager;
        kpi::hostPciReset();
        if (service) service->terminate();
        OSSafeReleaseNULL(service);
        palkernModuleTerm();
        host.reset();
    }
    virtual kpi::PciFunctionSpec boardSpec() { return pciBoardSpec(); }
    // Opens the board for a process; the handle (0xFFFFFFFF on failure).
    uint32_t open(uint64_t process, int32_t* status = nullptr, tPciDeviceInfo* info = nullptr,
                  tPciDeviceAddrSpacesInfo* spaces = nullptr) {
        tPciDeviceInfo i{};
        tPciDeviceAddrSpacesInfo s{};
        uint32_t handle = 0;
        int32_t st = manager->openDevice(0, kBoardDevice, 0, process, &handle, info ? info : &i, spaces ? spaces : &s);
        if (status) *status = st;
        return handle;
    }
    std::string writeLog(unsigned bar = 0) {
        std::string log;
        kpi::hostPciTakeWriteLog(0, kBoardDevice, 0, bar, &log);
        return log;
    }
    std::unique_ptr<kernelhost::KernelHost> host;
    PalKernelService* service = nullptr;
    tPciDeviceManager* manager = nullptr;
};

// A kernel-to-user queue block in a simulated process, as its reader makes
// it: capacity rounded up to 4, ring size capacity + 4, with the reader's
// two auto-reset events.
struct PciNoticeQueue {
    PciNoticeQueue(kernelhost::SimTask& task, uint32_t capacity) : task(task) {
        capacity = (capacity + 3) & ~3u;
        memory.assign(20 + capacity + 4, 0);
        word(4) = capacity + 4;
        int32_t st = 0;
        task.run([&] {
            data = syncUserCreateUKEventAuto(0xE, nullptr, 0, &st);
            space = syncUserCreateUKEventAuto(0xE, nullptr, 0, &st);
            return 0;
        });
        EXPECT_EQ(st, 0);
    }
    ~PciNoticeQueue() {
        int32_t st = 0;
        task.run([&] {
            syncUserDestroyUKObject(data, 2, &st);
            syncUserDestroyUKObject(space, 2, &st);
            return 0;
        });
    }
    uint32_t& word(unsigned i) { return reinterpret_cast<uint32_t*>(memory.data())[i]; }
    tMsgQBoundaryHandle handle() {
        tMsgQBoundaryHandle h = {};
        uint64_t a = reinterpret_cast<uint64_t>(memory.data());
        h.addressHigh = uint32_t(a >> 32);
        h.addressLow = uint32_t(a);
        h.size = uint32_t(memory.size());
        h.dataToken[0] = uint32_t(data >> 32);
        h.dataToken[1] = uint32_t(data);
        h.spaceToken[0] = uint32_t(space >> 32);
        h.spaceToken[1] = uint32_t(space);
        return h;
    }
    // The next notice as the reader takes it; false when none is there.
    bool take(tPciIntrNotice* notice) {
        volatile uint32_t* w = reinterpret_cast<volatile uint32_t*>(memory.data());
        uint32_t size = w[4], r = w[0];
        if (r == w[1]) return false;
        uint8_t* ring = memory.data() + 20;
        uint32_t n;
        memcpy(&n, ring + r, 4);
        uint8_t bytes[16] = {};
        for (uint32_t i = 0; i < n && i < 16; ++i) bytes[i] = ring[(r + 4 + i) % size];
        memcpy(notice, bytes, sizeof *notice);
        w[0] = (r + ((n + 7) & ~3u)) % size;
        return n == 16;
    }
    kernelhost::SimTask& task;
    std::vector<uint8_t> memory;
    uint64_t data = 0, space = 0;
};
