// Interrupts of a plug-in session on a real notice queue: enabling with the
// INF record's sequences, notices, time-outs, and waiters blocked without
// limit that disabling or closing releases with VI_ERROR_ABORT.
#include <qv/testing/fixtures/palgate/GateRecorder.h>

#include <future>

#include "plugin_device_fixture.h"

namespace pxiplugintest {
namespace {

using PluginInterrupts = PluginDeviceTest;

TEST_F(PluginInterrupts, EnableOnceWaitForNoticesAndTimeOuts) {
    void* h = open();
    int16_t index = -1;
    uint32_t data = 0;
    EXPECT_EQ(PpiWaitInterrupt(h, 0, &index, &data), VI_ERROR_INV_SETUP);
    EXPECT_EQ(PpiDisableAndAbortWaitInterrupt(h), VI_ERROR_INV_SETUP);

    sentSince();
    ASSERT_EQ(PpiEnableInterrupts(h, 0), VI_SUCCESS);
    EXPECT_EQ(sentSince(),
              (std::vector<uint32_t>{kPciCmdInstallEmergencyHandler, kPciCmdInstallInterruptHandler,
                                     kPciCmdAddSequencesToInterruptHandler, kPciCmdAddSequencesToInterruptHandler}));
    const auto install = RecordingSocket::request<tPciInstallInterruptRequest>(*last(kPciCmdInstallInterruptHandler));
    EXPECT_EQ(+install.pairCount, 2u);
    EXPECT_EQ(+install.cookie, reinterpret_cast<uint64_t>(h));
    EXPECT_GE(+install.queue.size, 24u + 20u) << "queue length 0 is taken as 1";
    EXPECT_EQ(PpiEnableInterrupts(h, 8), VI_SUCCESS_EVENT_EN);
    EXPECT_EQ(sentSince(), std::vector<uint32_t>{});

    const tMsgQBoundaryHandle queue = queueOf(h);
    putNotice(queue, 0x1122334455667788, 0x10001);
    EXPECT_EQ(PpiWaitInterrupt(h, 0xFFFFFFFF, &index, &data), VI_SUCCESS);
    EXPECT_EQ(data, 0x55667788u);
    EXPECT_EQ(index, 1);
    // An empty queue: a poll and a short wait both time out.
    EXPECT_EQ(PpiWaitInterrupt(h, 0, &index, &data), VI_ERROR_TMO);
    EXPECT_EQ(PpiWaitInterrupt(h, 5, &index, &data), VI_ERROR_TMO);

    EXPECT_EQ(PpiDisableAndAbortWaitInterrupt(h), VI_SUCCESS);
    EXPECT_EQ(PpiWaitInterrupt(h, 0, &index, &data), VI_ERROR_INV_SETUP);
}

// A waiter blocked without limit returns VI_ERROR_ABORT once the handler is
// removed (command 51 ends its queue), whether by disabling or closing.
TEST_F(PluginInterrupts, BlockedWaitersEndWithAbortOnDisableAndClose) {
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "disable");
        void* h = open();
        ASSERT_EQ(PpiEnableInterrupts(h, 4), VI_SUCCESS);
        auto waiter = std::async(std::launch::async, [h] {
            int16_t index = 0;
            uint32_t data = 0;
            return PpiWaitInterrupt(h, 0xFFFFFFFF, &index, &data);
        });
        ASSERT_TRUE(kernelhost::waitFor([h] { return static_cast<CPluginSession*>(h)->waiters() == 1; }));
        EXPECT_EQ(close ? PpiClose(h) : PpiDisableAndAbortWaitInterrupt(h), VI_SUCCESS);
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), VI_ERROR_ABORT);
        if (!close) {
            EXPECT_EQ(PpiClose(h), VI_SUCCESS);
        }
    }
}

// Enabling fails cleanly: a queue that cannot be made (VI_ERROR_ALLOC) or a
// device without interrupt sequences leaves no handler installed.
TEST_F(PluginInterrupts, AFailedEnableLeavesNothingInstalled) {
    void* h = open();
    // Events of the kernel cannot be had: the queue is not made.
    tGateRecorder refuse([](const tGateRecord& r, std::vector<uint8_t>& reply) {
        if (r.iface != 5 || r.method != 2) return false;
        reply = tGateReplyBuilder(kPalErrMemoryFull).finish();
        return true;
    });
    palGateSetSeam(&refuse);
    sentSince();
    EXPECT_EQ(PpiEnableInterrupts(h, 4), VI_ERROR_ALLOC);
    palGateSetSeam(nullptr);
    EXPECT_EQ(sentSince(), (std::vector<uint32_t>{kPciCmdInstallEmergencyHandler, kPciCmdRemoveEmergencyHandler}));
    int16_t index = 0;
    uint32_t data = 0;
    EXPECT_EQ(PpiWaitInterrupt(h, 0, &index, &data), VI_ERROR_INV_SETUP);

    // The kernel refuses the handler.
    failures[kPciCmdInstallInterruptHandler] = -50101;
    EXPECT_EQ(PpiEnableInterrupts(h, 4), VI_ERROR_CONN_LOST);
    EXPECT_EQ(sentSince(), (std::vector<uint32_t>{kPciCmdInstallEmergencyHandler, kPciCmdInstallInterruptHandler,
                                                  kPciCmdRemoveEmergencyHandler}));
    failures.clear();
    EXPECT_EQ(PpiEnableInterrupts(h, 4), VI_SUCCESS);
}

}  // namespace
}  // namespace pxiplugintest
