// VisaPciKern end to end in palkernd: two client processes open one board
// through the module's socket and share its instance, read the vendor
// number from configuration space, and both hear of a raised line through
// their own message queues.
#include <gtest/gtest.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <stdint.h>

#include <sstream>
#include <string>

namespace {

using kernelhost::control;

kernelhost::HostProcess* gE2eHost;

// The board: BAR0 registers (kernel writes logged), class 'user' from its INF.
struct VisaPciE2eEnvironment : ::testing::Environment {
    void SetUp() override {
        kernelhost::SimMachine m;
        kernelhost::SimPciFunction f;
        f.device = 4;
        f.vendor = 0x1234;
        f.deviceId = 0x5678;
        f.bars = {{0, "mem32", 4096, "registers"}};
        m.pci.push_back(f);
        m.write();
        kernelhost::installBundle("palkern", PALKERN_MODULE);
        kernelhost::installBundle("VisaPciKern", VISAPCI_MODULE);
        gE2eHost = new kernelhost::HostProcess;
        ASSERT_TRUE(gE2eHost->start(HOST_DIR));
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
        ASSERT_TRUE(kernelhost::waitFor([] { return control("power 0:4.0") == "2\n"; }));
    }
    void TearDown() override {
        EXPECT_EQ(gE2eHost->stop(), 0);
        delete gE2eHost;
    }
};
const auto* sVisaPciE2eEnvironment = ::testing::AddGlobalTestEnvironment(new VisaPciE2eEnvironment);

struct VisaClient {
    kernelhost::ClientProcess process{VISAPCI_E2E_CLIENT, {}};
    std::string ask(const std::string& command) {
        process.send(command);
        return process.line();
    }
};

TEST(VisaPciE2e, TwoProcessesShareTheBoardAndHearItsLine) {
    VisaClient a, b;
    ASSERT_EQ(a.ask("lib"), "lib 0");
    ASSERT_EQ(b.ask("lib"), "lib 0");
    // The board's location code carries the 'user' class bit (0x1000000).
    EXPECT_EQ(a.ask("find"), "find 0 " + std::to_string(0x1000000 + 1024));
    // One instance: both get the same handle.
    ASSERT_EQ(a.ask("open 0 4 0"), "open 0 1024 1234 5678");
    ASSERT_EQ(b.ask("open 0 4 0"), "open 0 1024 1234 5678");
    // Configuration space (window 0) gives the vendor number.
    EXPECT_EQ(a.ask("read 1024 0 0 2"), "read 0 1234");
    EXPECT_EQ(b.ask("read 1024 0 0 4"), "read 0 56781234");

    // Both install on the line; the second finds the handler there.
    EXPECT_EQ(a.ask("install 1024 1 1"), "install 0 0");
    EXPECT_EQ(b.ask("install 1024 2 1"), "install 0 1");
    // Pair 0: the status register (BAR0 + 0x10) tells, a write to 0x14
    // acknowledges.
    EXPECT_EQ(a.ask("add 1024 0 R32 BAR0 10 ; W32 BAR0 14 1"), "add 0");
    EXPECT_EQ(a.ask("write 1024 1 16 4 abcd"), "write 0");
    control("writelog 0:4.0 0");

    EXPECT_EQ(control("raise 0:4.0"), "ok\n");
    EXPECT_EQ(a.ask("notice"), "notice abcd 0");
    EXPECT_EQ(b.ask("notice"), "notice abcd 0");
    EXPECT_EQ(control("lower 0:4.0"), "ok\n");
    // The squelch reached the board.
    EXPECT_NE(control("writelog 0:4.0 0").find("0x14 4 0x1\n"), std::string::npos);

    EXPECT_EQ(b.ask("close 1024"), "close 0");
    EXPECT_EQ(a.ask("read 1024 0 0 2"), "read 0 1234");  // still open for a
    EXPECT_EQ(a.ask("close 1024"), "close 0");
}

}  // namespace
