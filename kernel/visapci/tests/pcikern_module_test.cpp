// VisaPciKern's module life in this process, over palkern's objects: a
// load whose socket listener cannot register leaves nothing registered and
// refuses the start; an open refuses the stop and the unload; the socket
// refuses calls that arrive failed or name an unknown command without
// touching the reply.
#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/KernelHost.h>
#include <string.h>

#include "pciKernK.h"
#include "qv/pal/kernel/PalKernelService.h"
#include "qv/kernel/visapci/pciKernCommands.h"

extern "C" void palkernModuleInit(void);
extern "C" void palkernModuleTerm(void);

namespace {

// Token that libOpenKernelExtension is expected to return when it grants no open; the granted open
// is checked to differ from it.
constexpr uint32_t kD1NoToken = 0xCFFFFFFFu;

// Each test gets a fresh simulated host, palkern's module, a started PalKernelService and task 301
// opened on it; TearDown undoes these in reverse order, dropping the host last.
class VisaPciKernModule : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<kernelhost::KernelHost>();
        palkernModuleInit();
        service = OSDynamicCast(PalKernelService, OSMetaClass::allocClassWithName("PalKernelService"));
        // The && chain stops at the first failing step, and the failed ASSERT returns from SetUp
        // so the test body does not run.
        ASSERT_TRUE(service && service->init(nullptr) && service->attach(IOService::getResourceService()) &&
                    service->start(IOService::getResourceService()));
        ASSERT_TRUE(task.open(service));
    }
    void TearDown() override {
        task.close();
        pciKernModuleTerm();
        // service stays null when SetUp failed before allocating it; OSSafeReleaseNULL also resets
        // the pointer.
        if (service) service->terminate();
        OSSafeReleaseNULL(service);
        palkernModuleTerm();
        host.reset();
    }
    std::unique_ptr<kernelhost::KernelHost> host;
    kernelhost::SimTask task{301};
    PalKernelService* service = nullptr;
};

// Listener that only holds a name: its sockets are always null, and destroying one just clears the
// caller's pointer.
struct D1Squatter : iLibSocketListener {
    iLibSocket* createSocket(void*, uint32_t, int32_t*) override { return nullptr; }
    void destroySocket(iLibSocket*& socket, int32_t*) override { socket = nullptr; }
};

TEST_F(VisaPciKernModule, ALoadThatCannotListenLeavesNothingRegisteredAndRefusesTheStart) {
    D1Squatter squatter;
    int32_t st = 0;
    // Taking PCI_KERN_NAME before pciKernModuleInit makes the module's own listener registration
    // fail.
    uint32_t token = iLibSocketListener::registerSocketListener(&squatter, PCI_KERN_NAME, &st);
    ASSERT_EQ(st, 0);
    pciKernModuleInit();
    EXPECT_EQ(pciKernStart(), 5);
    EXPECT_EQ(pciKernDeviceManager(), nullptr);
    EXPECT_EQ(pciKernMemaccManager(), nullptr);
    EXPECT_EQ(libOpenKernelExtension(PCI_KERN_NAME, 0, &st), kD1NoToken);
    pciKernModuleTerm();  // nothing registered: nothing to undo
    iLibSocketListener::unregisterSocketListener(token, &st);
    ASSERT_EQ(st, 0);

    pciKernModuleInit();
    EXPECT_EQ(pciKernStart(), 0);
    EXPECT_NE(pciKernDeviceManager(), nullptr);
    EXPECT_NE(pciKernMemaccManager(), nullptr);
    // Run as the simulated task, so the open is counted against it.
    uint32_t open = task.run([&] { return libOpenKernelExtension(PCI_KERN_NAME, 1, &st); });
    EXPECT_NE(open, kD1NoToken);
    // With that open outstanding the stop refuses with 5, and the term below leaves the managers
    // in place.
    EXPECT_EQ(pciKernStop(), 5);
    pciKernModuleTerm();  // open: nothing happens
    EXPECT_NE(pciKernDeviceManager(), nullptr);
    EXPECT_EQ(task.run([&] { return libCloseKernelExtension(open, &st); }), 1u);  // the last close: unload
    EXPECT_EQ(st, 0);
    EXPECT_EQ(pciKernStop(), 0);
}

TEST_F(VisaPciKernModule, TheSocketDoesNothingForAFailedCallOrAnUnknownCommand) {
    pciKernModuleInit();
    ASSERT_EQ(pciKernStart(), 0);
    tPciKernSocket socket;
    uint8_t request[64] = {}, reply[64];
    // in is the status a call arrives with, out the one expected after it: a negative in comes
    // back unchanged, while the positive 5 with an unknown command is still replaced by
    // kPalErrOutOfRange.
    struct Case {
        uint32_t command;
        int32_t in, out;
    } cases[] = {{kPciCmdMemaccGetPreallocSetting, -7, -7},
                 {kPciCmdMemaccGetPreallocSetting, -50003, -50003},
                 {3, 0, kPalErrOutOfRange},
                 {0xFFFFFFFF, 0, kPalErrOutOfRange},
                 {0x80000000, 5, kPalErrOutOfRange}};
    for (const Case& c : cases) {
        // Sentinel fill: any byte or length the call writes would differ from 0xEE.
        memset(reply, 0xEE, sizeof reply);
        uint32_t length = 0xEEEEEEEE;
        int32_t st = c.in;
        socket.control(request, sizeof request, reply, sizeof reply, &length, c.command, 0, &st);
        EXPECT_EQ(st, c.out) << c.command;
        EXPECT_EQ(length, 0xEEEEEEEEu) << c.command;
        for (uint8_t b : reply) ASSERT_EQ(b, 0xEE) << c.command;
    }
    // Without a status or a reply length the command still runs.
    memset(reply, 0xEE, sizeof reply);
    // Null request of size 0, an 8-byte reply and no status or length pointer; the answer sits in
    // reply bytes 4 to 7.
    socket.control(nullptr, 0, reply, 8, nullptr, kPciCmdMemaccGetPreallocSetting, 0, nullptr);
    int32_t answer;
    memcpy(&answer, reply + 4, 4);
    EXPECT_EQ(answer, kPalErrNotSupported);
}

}  // namespace
