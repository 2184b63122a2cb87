/*
 * Unit tests for the carriol framework: CBuffer, tThreadManager, visaEvent, the session base and
 * table registration, process ownership, the exception Barrier, the resource session helpers and
 * OpenSession, the resource manager trampolines, and CCarriolImage. Several tests fork and check
 * the child's exit code to prove that process-owner state does not carry into a child. Timing
 * tests measure waits against steady_clock. The handle 0x7FFF1234 serves as a session no VISA
 * session has.
 */
#include <qv/carriols/framework/Barrier.h>
#include <qv/carriols/framework/CBuffer.h>
#include <qv/carriols/framework/CarriolImage.h>
#include <qv/carriols/framework/CarriolSesn.h>
#include <qv/carriols/framework/CarriolTable.h>
#include <qv/carriols/framework/ResourceSesn.h>
#include <qv/carriols/framework/RsrcMgr.h>
#include <qv/carriols/framework/ThreadManager.h>
#include <qv/carriols/framework/VisaEvent.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <thread>

using namespace qv::carriol;
using namespace std::chrono_literals;

namespace {

// --- CBuffer -------------------------------------------------------------

void append(CBuffer& b, const char* text) {
    // The text must fit into the free room; it is copied to writePtr and then counted in with
    // IncSize.
    const auto n = static_cast<ViUInt32>(std::strlen(text));
    ASSERT_LE(n, b.room());
    std::memcpy(b.writePtr(), text, n);
    ASSERT_EQ(b.IncSize(n), VI_SUCCESS);
}

TEST(CBuffer, AllocatesAtLeastAPageAndRecordsTheAskedSize) {
    CBuffer b;
    // Asking for 100 bytes records a size of 100, and an empty buffer has room for all of it.
    EXPECT_EQ(b.AllocIfNeeded(100), VI_SUCCESS);
    EXPECT_EQ(b.size(), 100u);
    EXPECT_EQ(b.room(), 100u);
    append(b, "0123456789");
    // Below the unread data's end: warned, old size kept, data intact.
    EXPECT_EQ(b.AllocIfNeeded(5), VI_WARN_QUEUE_OVERFLOW);
    EXPECT_EQ(b.size(), 100u);
    EXPECT_EQ(b.count(), 10u);
    // Growing past the first allocation keeps the unread bytes.
    EXPECT_EQ(b.AllocIfNeeded(10000), VI_SUCCESS);
    char out[11] = {};
    EXPECT_EQ(b.Read(out, 10), VI_SUCCESS);
    EXPECT_STREQ(out, "0123456789");
}

TEST(CBuffer, ReadsConsumeAndResetThePosition) {
    CBuffer b;
    ASSERT_EQ(b.AllocIfNeeded(16), VI_SUCCESS);
    append(b, "AB\nCD\n");
    char out[8] = {};
    EXPECT_EQ(b.Read(out, 3), VI_SUCCESS);
    // Ten unread bytes minus a 3-byte read leaves the read position at 3.
    EXPECT_EQ(b.readPos(), 3u);
    // Only 3 bytes are unread, so a 4-byte read fails and consumes nothing; the next read still
    // gets "CD\n".
    EXPECT_EQ(b.Read(out, 4), VI_ERROR_INV_SIZE) << "more than is unread";
    EXPECT_EQ(b.Read(out, 3), VI_SUCCESS);
    EXPECT_STREQ(out, "CD\n");
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.readPos(), 0u) << "emptied by a read: position back to 0";
    // The recorded size is 16, so counting 17 bytes in is refused.
    EXPECT_EQ(b.IncSize(17), VI_ERROR_INV_SIZE) << "past the recorded size";
}

TEST(CBuffer, FindCharHonoursTheLimit) {
    CBuffer b;
    ASSERT_EQ(b.AllocIfNeeded(32), VI_SUCCESS);
    append(b, "xxAB\nCD\n");
    char skip[2];
    ASSERT_EQ(b.Read(skip, 2), VI_SUCCESS);  // unread: "AB\nCD\n"
    struct Case {
        ViUInt8 ch;
        ViUInt32 limit;
        bool found;
        ViUInt32 pos;
    } cases[] = {
        {'\n', 0, true, 2},  {'\n', 2, false, 0}, {'\n', 3, true, 2}, {'\n', 100, true, 2},
        {'D', 0, true, 4},   {'D', 4, false, 0},  {'Z', 0, false, 0}, {'x', 0, false, 0},
    };
    for (const Case& c : cases) {
        ViUInt32 pos = 99;
        EXPECT_EQ(b.FindChar(c.ch, &pos, c.limit), c.found) << c.ch << " limit " << c.limit;
        if (c.found) {
            EXPECT_EQ(pos, c.pos);
        }
    }
    b.Clear();
    ViUInt32 pos = 0;
    // After Clear nothing is unread, so no search succeeds.
    EXPECT_FALSE(b.FindChar('\n', &pos, 0));
    b.Free();
    EXPECT_EQ(b.size(), 0u);
}

TEST(CBuffer, MaskSearchesFindTheFirstMatchingByteWithinTheLimit) {
    CBuffer b;
    ASSERT_EQ(b.AllocIfNeeded(32), VI_SUCCESS);
    append(b, "x\x41\x42\xC3\x8A\x0A");
    char skip[1];
    ASSERT_EQ(b.Read(skip, 1), VI_SUCCESS);  // unread: 41 42 C3 8A 0A
    ViUInt32 pos = 99;
    // The first byte with bit 0x80 set is C3 at position 2; a limit of 2 covers only 41 42.
    EXPECT_TRUE(b.FindMask(0x80, &pos, 0));
    EXPECT_EQ(pos, 2u);
    EXPECT_FALSE(b.FindMask(0x80, &pos, 2));
    // With 7 data bits 0x8A stands for a line feed.
    EXPECT_TRUE(b.FindMaskedChar(0x7F, 0x0A, &pos, 0));
    EXPECT_EQ(pos, 3u);
    EXPECT_TRUE(b.FindMaskedChar(0xFF, 0x0A, &pos, 0));
    EXPECT_EQ(pos, 4u);
    EXPECT_FALSE(b.FindMaskedChar(0xFF, 0x0A, &pos, 4));
}

// --- tThreadManager ------------------------------------------------------

struct Worker {
    std::atomic<bool> release{false};
    // The worker polls every millisecond until release is set.
    static void run(Worker* w) {
        while (!w->release) std::this_thread::sleep_for(1ms);
    }
    // Ignores cancellation, as a worker blocked where it cannot be cancelled.
    static void runUncancellable(Worker* w) {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        run(w);
    }
};

TEST(ThreadManager, WaitsJoinsTimesOutAndForces) {
    Worker w;
    tThreadManager<Worker> holder;
    ASSERT_EQ(holder.Start(&Worker::run, &w), VI_SUCCESS);
    const auto t0 = std::chrono::steady_clock::now();
    // A zero timeout on a running thread still costs one poll before VI_ERROR_TMO.
    EXPECT_EQ(holder.WaitForThread(0, false), VI_ERROR_TMO);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 10ms) << "one 10 ms poll";
    w.release = true;
    EXPECT_EQ(holder.WaitForThread(2000, false), VI_SUCCESS);
    EXPECT_TRUE(holder.m_finished);

    // Forced: the holder gives the thread up (detached) and reports it.
    // Both outlive the test: the abandoned thread still finishes later.
    static Worker stuck;
    static tThreadManager<Worker> forced;
    ASSERT_EQ(forced.Start(&Worker::runUncancellable, &stuck), VI_SUCCESS);
    // The thread ignores cancellation, so a forced wait of 20 ms gives it up and reports
    // VI_ERROR_CLOSING_FAILED.
    EXPECT_EQ(forced.WaitForThread(20, true), VI_ERROR_CLOSING_FAILED);
    EXPECT_TRUE(forced.m_finished);
    EXPECT_FALSE(forced.m_hasThread);
    // Released so the detached thread can finish on its own.
    stuck.release = true;
}

// --- visaEvent -----------------------------------------------------------

TEST(VisaEvent, AutoResetReleasesOneWaiterManualResetAll) {
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        visaEvent ev(manual, false);
        std::atomic<int> woken{0};
        std::thread waiters[3];
        // Each waiter counts one if its 500 ms wait sees the signal.
        for (auto& t : waiters) t = std::thread([&] { woken += ev.wait(500) ? 1 : 0; });
        // The pause lets the waiters block before set. An auto-reset event then frees one waiter
        // while the other two time out; a manual-reset event frees all three.
        std::this_thread::sleep_for(50ms);
        ev.set();
        for (auto& t : waiters) t.join();
        EXPECT_EQ(woken.load(), manual ? 3 : 1);
        EXPECT_EQ(ev.checkOnly(), manual) << "manual reset stays signalled until reset";
        ev.reset();
        // After reset, check reports false for both kinds.
        EXPECT_FALSE(ev.check());
    }
}

TEST(VisaEvent, ChecksAndTimedWaits) {
    // Auto-reset and signalled from the start.
    visaEvent ev(false, true);
    EXPECT_TRUE(ev.checkOnly());
    EXPECT_TRUE(ev.check());
    EXPECT_FALSE(ev.check()) << "auto reset cleared by the first check";
    const auto t0 = std::chrono::steady_clock::now();
    // A 30 ms wait with nothing set times out and must take at least 30 ms.
    EXPECT_FALSE(ev.wait(30));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    // A zero timeout only polls the cleared flag.
    EXPECT_FALSE(ev.wait(0));
    ev.set();
    // On an auto-reset event, resetIfAuto clears the signal that set just raised.
    ev.resetIfAuto();
    EXPECT_FALSE(ev.checkOnly());

    visaEvent manual(true, true);
    // On a manual-reset event resetIfAuto does nothing, and wait(0) reports the signal without
    // clearing it.
    manual.resetIfAuto();
    EXPECT_TRUE(manual.wait(0));
    manual.wait();  // signalled: returns at once
    EXPECT_TRUE(manual.checkOnly());
}

// --- Session base and tables -----------------------------------------------

class BareSession : public CCarriolSesn {};

TEST(CarriolSesn, DefaultsAnswerNotSupported) {
    BareSession s;
    ViUInt32 n = 0;
    ViUInt8 byte = 0;
    ViUInt16 stb = 0;
    // Operations the base does not implement answer VI_ERROR_NSUP_OPER and leave the output values
    // at 0.
    EXPECT_EQ(s.viRead(&byte, 1, &n), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(s.viWrite(&byte, 1, &n), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(s.viReadSTB(&stb), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(s.viClose(), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(s.viUsbControlIn(0, 0, 0, 0, 1, &byte, &stb), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(s.viMoveIn32Ex(0, 0, 1, nullptr), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(stb, 0);
}

TEST(CarriolSesn, TrampolinesOnUnboundSessions) {
    // No VISA session has this handle, so no object is bound to it.
    const ViSession unknown = 0x7FFF1234;
    // Closing an unbound handle succeeds, while every other trampoline reports
    // VI_ERROR_INV_OBJECT.
    EXPECT_EQ(CCarriolSesn::_viClose(unknown), VI_SUCCESS);
    EXPECT_EQ(CCarriolSesn::_viClear(unknown), VI_ERROR_INV_OBJECT);
    ViUInt32 v = 0;
    EXPECT_EQ(CCarriolSesn::_viGetAttribute(unknown, VI_ATTR_TMO_VALUE, &v), VI_ERROR_INV_OBJECT);
    // Poke trampolines return no status, so the test only checks that the call returns.
    CCarriolSesn::_viPoke8(unknown, nullptr, 0);  // no status, no crash
    EXPECT_EQ(CCarriolSesn::bindSession(unknown, nullptr), VI_ERROR_INV_OBJECT);
}

TEST(CarriolTable, RegistersRowsIntoTheNamedTable) {
    static const tOperRow rows[] = {
        QV_CARRIOL_OPER(CCarriolSesn, Close),
        QV_CARRIOL_OPER(CCarriolSesn, Read),
        QV_CARRIOL_OPER(CCarriolSesn, UsbControlIn),
        {"viNoSuchOperation", reinterpret_cast<visaProc>(&CCarriolSesn::_viRead)},
    };
    visaVtbl* table = nullptr;
    ASSERT_EQ(RegisterTable("framework test table", rows, std::size(rows), &table), VI_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table->name, "framework test table");
    EXPECT_EQ(table->oper[VISA_SLOT_Close], reinterpret_cast<visaProc>(&CCarriolSesn::_viClose));
    EXPECT_EQ(table->oper[VISA_SLOT_Read], reinterpret_cast<visaProc>(&CCarriolSesn::_viRead));
    EXPECT_EQ(table->oper[VISA_SLOT_UsbControlIn], reinterpret_cast<visaProc>(&CCarriolSesn::_viUsbControlIn));
    // A slot with no row stays null.
    EXPECT_EQ(table->oper[VISA_SLOT_Write], nullptr);

    // Registering again finds the same table.
    visaVtbl* again = nullptr;
    // The same name returns the table already registered, even with fewer rows.
    ASSERT_EQ(RegisterTable("framework test table", rows, 1, &again), VI_SUCCESS);
    EXPECT_EQ(again, table);
}

TEST(CarriolTable, ProcessOwnerIsThisProcessOnly) {
    tProcessOwner owner;
    EXPECT_FALSE(owner.isOwner()) << "nothing recorded yet";
    // Before record, no process is the owner; after it, this one is.
    owner.record();
    EXPECT_TRUE(owner.isOwner());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child exits with 1 if it wrongly believes it owns the process state.
    if (pid == 0) _exit(owner.isOwner() ? 1 : 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a forked child is not the owner";
}

// --- Barrier, resource session helpers, resource manager -----------------

struct NonStandard {};

TEST(Barrier, MapsEveryKindOfException) {
    // A returned status passes through unchanged. std::bad_alloc maps to VI_ERROR_ALLOC, and any
    // other exception, standard or not, maps to VI_ERROR_SYSTEM_ERROR.
    EXPECT_EQ(Barrier([]() -> ViStatus { return VI_WARN_CONFIG_NLOADED; }), VI_WARN_CONFIG_NLOADED);
    EXPECT_EQ(Barrier([]() -> ViStatus { throw std::bad_alloc(); }), VI_ERROR_ALLOC);
    EXPECT_EQ(Barrier([]() -> ViStatus { throw std::runtime_error("x"); }), VI_ERROR_SYSTEM_ERROR);
    EXPECT_EQ(Barrier([]() -> ViStatus { throw NonStandard{}; }), VI_ERROR_SYSTEM_ERROR);
}

TEST(ResourceSesn, TimeoutRange) {
    struct Case {
        ViAttrState value;
        bool valid;
    } cases[] = {
        {0, true},           {1, true},           {0x7FFFFFFF, true},         {0x80000000, false},
        {0xFFFFFFFE, false}, {VI_TMO_INFINITE, true}, {0x100000000ull, false}, {~0ull, false},
    };
    for (const Case& c : cases) EXPECT_EQ(CCarriolResourceSesn::validTimeout(c.value), c.valid) << c.value;
}

TEST(ResourceSesn, AttributeRowsTextAndCommonAttributes) {
    static constexpr tAttrRow rows[] = {
        {"VI_ATTR_A", 0x3FFF0001, kAttrTypeString},
        {"VI_ATTR_B", 0x3FFF0002, kAttrTypeUInt16},
    };
    ViUInt16 found = 0, type = 0;
    ViAttr id = 0;
    // Names match without regard to case; found gets the row index, 1 for VI_ATTR_B.
    EXPECT_EQ(CCarriolResourceSesn::matchAttrRow(rows, "vi_attr_b", &found, &type, &id), VI_SUCCESS);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(type, kAttrTypeUInt16);
    EXPECT_EQ(id, 0x3FFF0002u);
    EXPECT_EQ(CCarriolResourceSesn::matchAttrRow(rows, "VI_ATTR_C", &found, &type, &id), VI_ERROR_NSUP_ATTR);
    EXPECT_EQ(CCarriolResourceSesn::matchAttrRow(rows, nullptr, &found, &type, &id), VI_ERROR_NSUP_ATTR);

    char text[256];
    std::memset(text, 'x', sizeof text);
    // A 300-character text is cut to 255 characters plus the NUL.
    CCarriolResourceSesn::copyText(text, std::string(300, 'a'));
    EXPECT_EQ(std::strlen(text), 255u) << "cut to the 256-byte buffer";

    ViVersion version = 0;
    ViUInt16 manfId = 0;
    EXPECT_EQ(CCarriolResourceSesn::commonAttribute(VI_ATTR_RSRC_SPEC_VERSION, &version), VI_SUCCESS);
    EXPECT_EQ(version, VISA_CARRIOL_SPEC_VERSION);
    EXPECT_EQ(CCarriolResourceSesn::commonAttribute(VI_ATTR_RSRC_MANF_ID, &manfId), VI_SUCCESS);
    EXPECT_NE(manfId, 0);
    EXPECT_EQ(CCarriolResourceSesn::commonAttribute(VI_ATTR_RSRC_MANF_NAME, text), VI_SUCCESS);
    EXPECT_STRNE(text, "");
    // An attribute that is not common is unsupported here.
    EXPECT_EQ(CCarriolResourceSesn::commonAttribute(VI_ATTR_TMO_VALUE, &version), VI_ERROR_NSUP_ATTR);
    EXPECT_TRUE(CCarriolResourceSesn::isCommonAttribute(VI_ATTR_RSRC_IMPL_VERSION));
    EXPECT_FALSE(CCarriolResourceSesn::isCommonAttribute(VI_ATTR_TMO_VALUE));
}

// A session whose connect step fails or succeeds; counts destructions.
struct OpenProbe : CCarriolResourceSesn {
    // Counts destructions so the test can prove each failed open freed its object.
    static inline int destroyed = 0;
    using CCarriolResourceSesn::CCarriolResourceSesn;
    ~OpenProbe() override { ++destroyed; }
};

TEST(ResourceSesn, FailedOpensLeaveNothingBound) {
    // Connect fails, or binding fails (no VISA session has this handle):
    // either way the object is destroyed and the status handed back.
    const ViSession unknown = 0x7FFF1234;
    OpenProbe::destroyed = 0;
    // Three failures: connect returns an error, binding an unknown handle fails, or connect throws
    // and the throw maps to VI_ERROR_ALLOC. Each object must be destroyed and no session left
    // bound.
    EXPECT_EQ(CCarriolResourceSesn::OpenSession(std::make_unique<OpenProbe>(unknown),
                                                [](OpenProbe&, tSessionInfo&) { return VI_ERROR_RSRC_NFOUND; }),
              VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(CCarriolResourceSesn::OpenSession(std::make_unique<OpenProbe>(unknown),
                                                [](OpenProbe&, tSessionInfo&) { return VI_SUCCESS; }),
              VI_ERROR_INV_OBJECT);
    EXPECT_EQ(CCarriolResourceSesn::OpenSession(std::make_unique<OpenProbe>(unknown),
                                                [](OpenProbe&, tSessionInfo&) -> ViStatus { throw std::bad_alloc(); }),
              VI_ERROR_ALLOC);
    EXPECT_EQ(OpenProbe::destroyed, 3);
    EXPECT_EQ(CCarriolSesn::fromSession(unknown), nullptr);
}

struct ThrowingRsrcMgr : CCarriolRsrcMgr {
    int mode = 0;
    ViStatus viOpen(ViSession, ViConstRsrc, ViAccessMode, ViUInt32, ViPSession) override {
        if (mode == 1) throw std::bad_alloc();
        if (mode == 2) throw std::logic_error("x");
        if (mode == 3) throw NonStandard{};
        return VI_SUCCESS;
    }
};

TEST(RsrcMgr, TrampolinesDispatchBehindTheBarrier) {
    ViSession vi = 0;
    // With no manager registered yet, the trampoline has no instance to call.
    EXPECT_EQ(CCarriolRsrcMgr::_viOpen(1, "X", 0, 0, &vi), VI_ERROR_INV_OBJECT) << "none registered";
    static ThrowingRsrcMgr rm;
    static const tOperRow rows[] = {QV_CARRIOL_OPER(CCarriolRsrcMgr, Open), QV_CARRIOL_OPER(CCarriolRsrcMgr, FindRsrc)};
    visaVtbl* table = nullptr;
    ASSERT_EQ(CCarriolRsrcMgr::Register(&rm, "framework test rm", rows, std::size(rows), &table), VI_SUCCESS);
    EXPECT_EQ(CCarriolRsrcMgr::instance(), &rm);
    // mode 0 returns normally, mode 1 gives VI_ERROR_ALLOC, and modes 2 and 3 give
    // VI_ERROR_SYSTEM_ERROR.
    const ViStatus expected[] = {VI_SUCCESS, VI_ERROR_ALLOC, VI_ERROR_SYSTEM_ERROR, VI_ERROR_SYSTEM_ERROR};
    for (int mode = 0; mode < 4; ++mode) {
        rm.mode = mode;
        EXPECT_EQ(VISA_SLOT_FN(table, Open)(1, "X", 0, 0, &vi), expected[mode]) << mode;
    }
    ViFindList list = 0;
    // FindRsrc is not overridden, so the table entry reaches the base and reports it unsupported.
    EXPECT_EQ(VISA_SLOT_FN(table, FindRsrc)(1, "?*", &list, nullptr, nullptr), VI_ERROR_NSUP_OPER);
}

TEST(CarriolImage, SemaphoreLockAndConfigPath) {
    // The semaphore itself needs a running library (the carriols' tests
    // take it through every open and close).
    tCarriolSemLock none;
    EXPECT_EQ(none.status(), VI_ERROR_INV_OBJECT) << "no semaphore allocated";
    char path[1024];
    // ConfigIniPath must fill in a path that names visaconf.ini.
    EXPECT_TRUE(ConfigIniPath(path));
    EXPECT_NE(std::strstr(path, "visaconf.ini"), nullptr) << path;
}

TEST(CarriolImage, RunsSetUpOnceAndTearsDownInTheOwnerOnly) {
    static int setUps = 0;
    static int teardowns = 0;
    {
        // The counters record how often the set-up and teardown run.
        CCarriolImage image([](visaLibHandle) -> ViStatus { ++setUps; return VI_SUCCESS; },
                            [] { ++teardowns; });
        EXPECT_EQ(image.status(), VI_SUCCESS);
        EXPECT_TRUE(CCarriolImage::isOwner());
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child's copy of the image object ends without a teardown.
            image.~CCarriolImage();
            _exit(teardowns);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Leaving the scope ran the teardown once in the owning process, and the set-up ran once.
    EXPECT_EQ(setUps, 1);
    EXPECT_EQ(teardowns, 1);
    // A set-up that throws is reported through status as VI_ERROR_ALLOC.
    CCarriolImage failing([](visaLibHandle) -> ViStatus { throw std::bad_alloc(); }, nullptr);
    EXPECT_EQ(failing.status(), VI_ERROR_ALLOC);
}

}  // namespace
