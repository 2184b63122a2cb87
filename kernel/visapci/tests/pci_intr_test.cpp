// Interrupt handlers in one process: two simulated processes install on
// the board, pairs are added (refused past the count, armed only once all
// are there, never replaced once armed), a raised line is claimed and its
// notice {value, pair index} reaches both queues; a removal and a process's
// end take the notifiers down.
#include "pci_device_fixture.h"

namespace {

using kernelhost::SimTask;

class PciInterrupts : public PciDevices {
protected:
    void SetUp() override {
        PciDevices::SetUp();
        for (SimTask* t : {&a, &b}) ASSERT_EQ(t->run([] { return initMgr(kInitClnEveryProcess); }), 0);
        for (SimTask* t : {&a, &b}) pids.push_back(t->run([] { return tProcessUtility::getCurrentProcessId(); }));
        ASSERT_EQ(open(pids[0]), kBoardHandle);
        ASSERT_EQ(open(pids[1]), kBoardHandle);
        writeLog();
    }
    void TearDown() override {
        kpi::hostPciSetLine(0, kBoardDevice, 0, false);
        for (uint64_t pid : pids) manager->cleanupProcess(pid);
        for (SimTask* t : {&a, &b}) t->run([] { return cleanupMgr(kInitClnEveryProcess); });
        PciDevices::TearDown();
    }
    // Runs f on the task with the board's instance held, as a command does.
    template <class F>
    int32_t command(SimTask& t, F f) {
        return t.run([&] {
            tPciInstanceHold d(*manager, kBoardHandle, tProcessUtility::getCurrentProcessId());
            return d ? f(d.get()) : kPalErrNotFound;
        });
    }
    int32_t install(SimTask& t, uint64_t cookie, uint32_t count, PciNoticeQueue& q, uint16_t* existed) {
        return command(t, [&](tPciDeviceInstance* d) {
            return pciIntrInstall(d, tProcessUtility::getCurrentProcessId(), 0, cookie, count, q.handle(), existed);
        });
    }
    int32_t add(uint32_t index, const char* mine, const char* squelch) {
        return command(a, [&](tPciDeviceInstance* d) { return pciIntrAddSequences(d, mine, squelch, index); });
    }
    bool armed() {
        tPciInstanceHold d(*manager, kBoardHandle, pids[0]);
        return d && d->interruptHandler && d->interruptHandler->reservation;
    }
    // Raises the line and waits for a notice of the pair (notices of rounds
    // that ran before the line last dropped may come first).
    bool raiseAndWait(PciNoticeQueue& q, uint64_t index, tPciIntrNotice* notice) {
        kpi::hostPciSetLine(0, kBoardDevice, 0, true);
        return kernelhost::waitUntil([&] { return q.take(notice) && notice->index == index; });
    }
    // The device acknowledged (its line drops), then the queues emptied of
    // the notices of rounds that ran meanwhile.
    void settle(std::initializer_list<PciNoticeQueue*> queues) {
        kpi::hostPciSetLine(0, kBoardDevice, 0, false);
        tPciIntrNotice n;
        for (PciNoticeQueue* q : queues)
            while (q->take(&n)) {
            }
    }
    SimTask a{700}, b{701};
    std::vector<uint64_t> pids;
    // The queues outlive the clean-up of TearDown.
    std::unique_ptr<PciNoticeQueue> queueA, queueB;
};

TEST_F(PciInterrupts, NoticesCarryTheCapturedValueAndPairIndex) {
    queueA = std::make_unique<PciNoticeQueue>(a, 256);
    queueB = std::make_unique<PciNoticeQueue>(b, 256);
    PciNoticeQueue &qa = *queueA, &qb = *queueB;
    uint16_t existed = 9;
    EXPECT_EQ(install(a, 0xC0C0, 0, qa, &existed), kPalErrLengthOutside);  // no pairs
    EXPECT_EQ(install(a, 0xC0C0, 2, qa, &existed), 0);
    EXPECT_EQ(existed, 0);
    EXPECT_EQ(install(b, 0xB0B0, 5, qb, &existed), 0);  // joins: the count is the first's
    EXPECT_EQ(existed, 1);

    // Pair 0 never matches; pair 1 reads the status register and clears it.
    EXPECT_EQ(add(2, "R32 BAR0 10", "W32 BAR0 14 1"), kPalErrValueRange);
    EXPECT_EQ(add(1, "R32 BAR0 10", "bad"), kPalErrTokenUnknown);
    EXPECT_EQ(add(1, "R32 BAR0 10", "W32 BAR0 14 1"), 0);
    EXPECT_FALSE(armed());  // pair 0 is missing
    EXPECT_EQ(add(0, "C32 BAR0 10 0FF 77", "W32 BAR0 18 1"), 0);
    EXPECT_TRUE(armed());
    EXPECT_EQ(add(0, "R8 CFG 0", "R8 CFG 0"), kPalErrTokenUnknown);  // no replacement once armed

    ASSERT_TRUE(kpi::hostPciDeviceWrite(0, kBoardDevice, 0, 0, 0x10, 4, 0x1234));
    tPciIntrNotice n{};
    ASSERT_TRUE(raiseAndWait(qa, 1, &n));
    EXPECT_EQ(n.value, 0x1234u);
    EXPECT_EQ(n.index, 1u);
    ASSERT_TRUE(kernelhost::waitUntil([&] { return qb.take(&n); }));
    EXPECT_EQ(n.value, 0x1234u);
    EXPECT_EQ(n.index, 1u);
    settle({&qa, &qb});
    EXPECT_EQ(writeLog().substr(0, 11), "0x14 4 0x1\n");

    // The first process leaves: the line stays reserved for the second.
    EXPECT_EQ(command(a, [&](tPciDeviceInstance* d) { return pciIntrRemove(d, pids[0], 0xC0C0); }), 0);
    EXPECT_EQ(command(a, [&](tPciDeviceInstance* d) { return pciIntrRemove(d, pids[0], 0xC0C0); }), 0);
    EXPECT_TRUE(armed());
    ASSERT_TRUE(kpi::hostPciDeviceWrite(0, kBoardDevice, 0, 0, 0x10, 4, 0x77));
    ASSERT_TRUE(raiseAndWait(qb, 0, &n));
    EXPECT_EQ(n.value, 0x77u);
    EXPECT_EQ(n.index, 0u);
    settle({&qa, &qb});
    EXPECT_EQ(qa.word(3) & 1u, 1u);  // its queue was ended with its notifier

    // The second process ends: its notifier goes and with it the handler.
    manager->cleanupProcess(pids[1]);
    EXPECT_FALSE(armed());
    EXPECT_EQ(command(a, [&](tPciDeviceInstance* d) { return pciIntrRemove(d, pids[0], 1); }), kPalErrTokenUnknown);
    EXPECT_EQ(add(0, "R8 CFG 0", "R8 CFG 0"), kPalErrMissing);
}

// A board without an interrupt line: arming fails, and the pair comes out
// again rather than staying behind in the resolver.
class PciNoLine : public PciInterrupts {
protected:
    kpi::PciFunctionSpec boardSpec() override {
        kpi::PciFunctionSpec s = pciBoardSpec();
        s.interruptPin = 0;
        return s;
    }
};

TEST_F(PciNoLine, AFailedReservationClearsThePair) {
    queueA = std::make_unique<PciNoticeQueue>(a, 256);
    uint16_t existed = 9;
    ASSERT_EQ(install(a, 1, 1, *queueA, &existed), 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_LT(add(0, "R32 BAR0 10", "W32 BAR0 14 1"), 0);
        EXPECT_FALSE(armed());
        tPciInstanceHold d(*manager, kBoardHandle, pids[0]);
        ASSERT_TRUE(d && d->interruptHandler);
        EXPECT_EQ(d->interruptHandler->resolver->isThisMine_[0], nullptr);
        EXPECT_EQ(d->interruptHandler->resolver->howToSquelch_[0], nullptr);
    }
}

}  // namespace
