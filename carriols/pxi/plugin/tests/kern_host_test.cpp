// The command client and CPciInstrRsrc in this process through the real
// VisaPciKern in palkernd: without the extension's bundle the load fails and
// leaves nothing; with it the extension comes up on demand, the board is
// listed and opened, configuration space gives the vendor id, and the
// interrupt and emergency handlers from an INF record deliver a raised
// line's notice.
#include <gtest/gtest.h>
#include <qv/kernel/visapci/pciKernCommands.h>
#include <qv/pal/user/palMsgQ.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "PciKern.h"

namespace {

kernelhost::HostProcess* gKernHost;
constexpr uint32_t kKernHostHandle = 4 * 256;  // bus 0, device 4, function 0

// The board: BAR0 registers (kernel writes logged), class 'user' from its
// INF. palkern's bundle only: the test installs VisaPciKern's itself.
struct KernHostEnvironment : ::testing::Environment {
    void SetUp() override {
        kernelhost::SimMachine m;
        kernelhost::SimPciFunction f;
        f.device = 4;
        f.vendor = 0x1234;
        f.deviceId = 0x5678;
        f.subsystemVendor = 0x1093;
        f.subsystem = 0x7001;
        f.bars = {{0, "mem32", 4096, "registers"}};
        m.pci.push_back(f);
        m.write();
        kernelhost::installBundle("palkern", PALKERN_MODULE);
        gKernHost = new kernelhost::HostProcess;
        ASSERT_TRUE(gKernHost->start(HOST_DIR));
        const std::string inf =
            "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5678\n[I]\nAddReg=R\n[R]\n"
            "HKR,,DeviceClass,0x00010001,0x75736572\n";
        std::ofstream("/var/tmp/kern_board.inf") << inf;
        kernelhost::ClientProcess push(KERN_HOSTINF, {"/var/tmp/kern_board.inf"});
        EXPECT_EQ(push.line(), "pushed");
        EXPECT_EQ(push.wait(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(gKernHost->stop(), 0);
        delete gKernHost;
    }
};
const auto* sKernHostEnvironment = ::testing::AddGlobalTestEnvironment(new KernHostEnvironment);

bool kernHostLoaded() { return kernelhost::countIn(kernelhost::control("kexts"), PCI_KERN_NAME) == 1; }

// A session's kernel side, opened by command 1 as the plug-in's sessions do.
struct KernHostRsrc : CPciInstrRsrc {
    int32_t open() { return kernelInstrOpenDevice(0, 4, 0, &m_handle, &m_info, &m_spaces); }
};

TEST(PxiKernHost, TheExtensionLoadsOnDemandAndItsAbsenceLeavesNothing) {
    ASSERT_FALSE(kernHostLoaded());
    EXPECT_EQ(CPciInstrRsrc::LoadPciKernel(), VI_ERROR_LIBRARY_NFOUND);
    EXPECT_FALSE(CPciInstrRsrc::IsPciKernelLoaded());
    EXPECT_EQ(s_hPciKernel, nullptr);
    EXPECT_EQ(g_pPciSocket, nullptr);
    EXPECT_EQ(kernelInstrCloseDevice(kKernHostHandle), kPalErrNotFound);

    kernelhost::installBundle(PCI_KERN_NAME, VISAPCI_MODULE);
    ASSERT_EQ(CPciInstrRsrc::LoadPciKernel(), VI_SUCCESS) << kernelhost::kernelLog();
    EXPECT_TRUE(CPciInstrRsrc::IsPciKernelLoaded());
    EXPECT_TRUE(kernHostLoaded());
    EXPECT_EQ(CPciInstrRsrc::LoadPciKernel(), VI_SUCCESS);  // loaded: nothing more is made
    EXPECT_EQ(CPciInstrRsrc::UnloadPciKernel(), VI_SUCCESS);
    EXPECT_FALSE(CPciInstrRsrc::IsPciKernelLoaded());
    EXPECT_TRUE(kernelhost::waitFor([] { return !kernHostLoaded(); }));
    EXPECT_EQ(CPciInstrRsrc::UnloadPciKernel(), VI_SUCCESS);
}

TEST(PxiKernHost, ASessionReadsItsBoardAndGetsItsInterruptNotice) {
    kernelhost::installBundle(PCI_KERN_NAME, VISAPCI_MODULE);
    ASSERT_EQ(CPciInstrRsrc::LoadPciKernel(), VI_SUCCESS) << kernelhost::kernelLog();

    // The board is listed as a user-class function.
    uint32_t record[2 + 4] = {};
    auto* found = reinterpret_cast<tPciFindResourceData*>(record);
    EXPECT_EQ(kernelInstrFindResources(4, 1, found), 0);
    ASSERT_EQ(found->count, 1u);
    EXPECT_EQ(record[2], kPciLocationUserClass | kKernHostHandle);

    // Pair 0 never claims; pair 1 reads the status register and clears it.
    const std::filesystem::path inf = "/Library/Application Support/Corvane/qvpal/inf";
    std::filesystem::create_directories(inf);
    const std::string key = "HKLM, \"SOFTWARE\\Corvane\\Common\\QV-PAL Database\\QV-VXI\\PCI\\1234567810937001\", ";
    std::ofstream(inf / "board.inf") << "[Board]\n"
                                     << key << "\"numIsThisMineEntries\", 0x00010001, 2\n"
                                     << key << "\"IsThisMine0\", 0, \"C32 BAR0 20 0FF 77\"\n"
                                     << key << "\"HowToSquelch0\", 0, \"W32 BAR0 28 1\"\n"
                                     << key << "\"IsThisMine1\", 0, \"R32 BAR0 20\"\n"
                                     << key << "\"HowToSquelch1\", 0, \"W32 BAR0 24 1\"\n"
                                     << key << "\"EmergencyDisarm\", 0, \"W32 BAR0 40 0DEAD\"\n";
    CPciInstrRsrc::cleanup();
    {
        KernHostRsrc rsrc;
        ASSERT_EQ(rsrc.open(), 0);
        EXPECT_EQ(rsrc.deviceHandle(), kKernHostHandle);
        EXPECT_EQ(rsrc.deviceInfo().subsystemVendorId, 0x1093);
        EXPECT_EQ(rsrc.addrSpaces().kind[1], 1);
        uint16_t vendor = 0;
        EXPECT_EQ(kernelInstrRead(rsrc.deviceHandle(), 1, 0, 0, 2, 1, 0, &vendor), 0);
        EXPECT_EQ(vendor, 0x1234);
        char name[256] = {};
        EXPECT_EQ(rsrc.getManfName(name), VI_ERROR_NSUP_ATTR);  // the board has no name
        EXPECT_STREQ(name, "Unknown");

        tMsgQReadFactory::tParam p;
        p.capacity = 16 * 20;
        p.kind = 7;
        int32_t st = 0;
        iMsgQRead* queue = tMsgQReadFactory::create(p, &st);
        ASSERT_NE(queue, nullptr);
        int owner = 0;
        ASSERT_EQ(rsrc.installInterruptHandler(&owner, queue->getBoundaryHandle(nullptr), nullptr, nullptr),
                  VI_SUCCESS);
        uint16_t installed = 0;
        EXPECT_EQ(rsrc.installEmergencyHandler(&owner, installed), VI_SUCCESS);
        EXPECT_EQ(installed, 1);

        const uint32_t value = 0x1234;
        EXPECT_EQ(kernelInstrWrite(rsrc.deviceHandle(), 1, 1, 0x20, 4, 1, 0, &value), 0);
        EXPECT_EQ(kernelhost::control("raise 0:4.0"), "ok\n");
        uint64_t notice[2] = {};
        uint32_t got = 0;
        st = 0;
        queue->read(notice, sizeof notice, 10000, tMsgQStatusSetting(1), &got, &st);
        EXPECT_EQ(kernelhost::control("lower 0:4.0"), "ok\n");
        EXPECT_EQ(st, 0);
        ASSERT_EQ(got, 16u);
        EXPECT_EQ(notice[0], 0x1234u);
        EXPECT_EQ(notice[1], 1u);

        // Removing the handler ends the queue.
        EXPECT_EQ(rsrc.removeInterruptHandler(&owner), VI_SUCCESS);
        st = 0;
        const uint32_t flags = queue->read(notice, sizeof notice, 10000, tMsgQStatusSetting(1), &got, &st);
        EXPECT_NE(flags & kMsgQEndOfData, 0u) << flags << " " << st;
        EXPECT_EQ(rsrc.removeEmergencyHandler(&owner), VI_SUCCESS);
        st = 0;
        tMsgQReadFactory::destroy(queue, &st);
    }
    // The session's end closed the device.
    EXPECT_EQ(kernelInstrCloseDevice(kKernHostHandle), -50020);
    std::filesystem::remove_all(inf);
    CPciInstrRsrc::cleanup();
    EXPECT_EQ(CPciInstrRsrc::UnloadPciKernel(), VI_SUCCESS);
}

}  // namespace
