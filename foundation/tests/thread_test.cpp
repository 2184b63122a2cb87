/*
 * Tests the osdep Thread wrapper by running test-supplied bodies and checking what each body
 * observes from inside its own thread. The cases cover start, join and cleanup order, restarting,
 * and cleanup of a thread that never started. They also check concurrent joiners, debug-name
 * truncation, the signal mask and stack size seen by the body, and the priority map with its
 * native encoding (policy in the high 16 bits, priority in the low 16). Finally they check
 * ThreadID ordering and hex display, and that Sleep lasts its full time despite signals.
 */
#include "qv/foundation/osdep/Thread.h"

#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/OSException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <sched.h>
#include <string>
#include <thread>

namespace {

using namespace qv::dsc;
using namespace qv::dsc::osdep;
using namespace std::chrono_literals;

// Test subclass whose proc() calls the stored callable with the thread object itself, so a body
// can query or join its own thread.
class FnThread : public Thread {
public:
    explicit FnThread(std::function<int(FnThread&)> f) : f_(std::move(f)) {}
    // cleanup() waits for the body here, before f_ is destroyed. Without it, the body could still
    // run while its callable and the locals it captures are gone, since the base destructor runs
    // only after the members are destroyed.
    ~FnThread() override { cleanup(); }
    int proc() override { return f_(*this); }

private:
    std::function<int(FnThread&)> f_;
};

std::string currentName()
{
    // Zero-filled so that a failed pthread_getname_np yields an empty string; Linux names fit in
    // 16 bytes with the NUL.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(Thread, RunsProcAndJoinsOnce)
{
    std::atomic<int> runs{0};
    std::atomic<bool> sawSelf{false};
    FnThread t([&](FnThread& self) {
        ++runs;
        sawSelf = self.isCurrentThread();
        // Joining itself returns at once.
        self.waitForThreadToTerminate();
        return 7;
    });
    EXPECT_FALSE(t.isCurrentThread());
    t.start("worker");
    t.waitForThreadToTerminate();
    // A second cleanup after the join must neither wait nor run the body again; runs stays 1.
    t.cleanup();
    t.cleanup();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(sawSelf);

    // A joined thread starts again.
    t.start();
    // cleanup alone must wait for the restarted body, since runs is expected to be 2 right after
    // it.
    t.cleanup();
    EXPECT_EQ(runs, 2);
}

TEST(Thread, CleanupOfANeverStartedThreadReturns)
{
    std::atomic<int> runs{0};
    FnThread t([&](FnThread&) {
        ++runs;
        return 0;
    });
    // Neither call waits for a thread that never was, nor starts one.
    auto done = std::async(std::launch::async, [&] {
        t.cleanup();
        t.waitForThreadToTerminate();
    });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "cleanup of a never started thread hangs";
    EXPECT_EQ(runs, 0);
    // The object is still usable.
    t.start();
    t.cleanup();
    EXPECT_EQ(runs, 1);
}

TEST(Thread, ConcurrentJoinersAllReturn)
{
    std::atomic<bool> go{false};
    std::atomic<bool> finished{false};
    FnThread t([&](FnThread&) {
        // The body stays alive until go is set, so the joiners are provably blocked while it runs.
        while (!go)
            std::this_thread::sleep_for(1ms);
        finished = true;
        return 0;
    });
    t.start();
    // Each joiner reports whether the thread had ended when it returned.
    auto joiner = [&] {
        t.waitForThreadToTerminate();
        // finished is read after the join returns, so it is true only if that join really waited
        // for the body to end.
        return finished.load();
    };
    auto a = std::async(std::launch::async, joiner);
    auto b = std::async(std::launch::async, joiner);
    // While go is false the body is still looping, so after 50ms joiner a must still be blocked.
    EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout) << "a joiner returned while the thread ran";
    go = true;
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
}

TEST(Thread, DebugNamesAreCutToWhatLinuxHolds)
{
    struct Case {
        std::string given;
        std::string expected;
    };
    // Seventy characters, above the 64-character threshold named in the cases below.
    const std::string seventy = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ01234567";
    const Case cases[] = {
        {"short", "short"},
        {"exactly15chars!", "exactly15chars!"},
        {"sixteen-chars-xx", "sixteen-chars-x"},
        // 64 or more: first 30 + "..." + last 30, then Linux's 15 bytes.
        {seventy, seventy.substr(0, 15)},
        // Never split a UTF-8 sequence: the 2-byte 'é' at bytes 14-15 goes.
        {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},
    };
    for (const Case& c : cases) {
        std::string seen;
        FnThread t([&](FnThread&) {
            seen = currentName();
            return 0;
        });
        // cleanup waits for the body, so seen is written before it is compared.
        t.start(c.given.c_str());
        t.cleanup();
        EXPECT_EQ(seen, c.expected) << c.given;
    }
}

TEST(Thread, BodyBlocksAllSignalsAndGetsItsStack)
{
    bool allBlocked = false;
    std::size_t stack = 0;
    FnThread t([&](FnThread&) {
        sigset_t set;
        // With a null new set, SIG_SETMASK leaves the mask unchanged and only reads it back into
        // set.
        pthread_sigmask(SIG_SETMASK, nullptr, &set);
        allBlocked = sigismember(&set, SIGUSR1) && sigismember(&set, SIGTERM) && sigismember(&set, SIGINT);
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return 0;
    });
    t.start("stack", 65536);
    t.cleanup();
    EXPECT_TRUE(allBlocked);
    // GE rather than EQ because the stack reported to the thread may be larger than the requested
    // 65536 bytes.
    EXPECT_GE(stack, 65536u);
}

TEST(Thread, RefusedStackSizeThrows)
{
    FnThread t([](FnThread&) { return 0; });
    // Below PTHREAD_STACK_MIN even with the guard added.
    EXPECT_THROW(t.start("tiny", 1), PosixError);
    // cleanup after a start that threw must still return.
    t.cleanup();
}

TEST(Thread, PriorityMap)
{
    int map[9];
    // Policy 4 with priorities 0 to 63 and default 31. Expected results: entries 0 and 1 at the
    // minimum, entry 4 the default, entries 7 and 8 at the maximum, the rest in between.
    Thread::FillPriorityMap(4, 0, 63, 31, map);
    const int expected[9] = {0, 0, 15, 30, 31, 32, 47, 63, 63};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(map[i] >> 16, 4);
        EXPECT_EQ(map[i] & 0xFFFF, expected[i]) << i;
    }
    // Narrow ranges collapse to the ends; a default outside becomes the middle.
    Thread::FillPriorityMap(1, 0, 0, 0, map);
    // With min = max = 0, every entry is just the policy in the high half and priority 0.
    for (int v : map)
        EXPECT_EQ(v, 1 << 16);
    Thread::FillPriorityMap(2, 1, 99, 500, map);
    // A default of 500 lies outside 1..99, so the middle entry becomes (1 + 99) / 2 = 50.
    EXPECT_EQ(map[4] & 0xFFFF, 50);
}

TEST(Thread, PriorityRangesAndPolicies)
{
    std::atomic<bool> stop{false};
    int seenPolicy = -1;
    FnThread t([&](FnThread&) {
        while (!stop)
            std::this_thread::sleep_for(1ms);
        sched_param p;
        pthread_getschedparam(pthread_self(), &seenPolicy, &p);
        return 0;
    });
    EXPECT_THROW(t.setPriority(5), exception::InvalidArgument);
    EXPECT_THROW(t.setPriority(-5), exception::InvalidArgument);
    EXPECT_THROW(t.setPriorityMapped(9), exception::InvalidArgument);
    t.start("prio");

    t.setPriority(0);
    // Priority 0 leaves the thread in the time-sharing policy, reported as PolicyOther in the high
    // 16 bits.
    EXPECT_EQ(t.getPriorityNative() >> 16, Thread::PolicyOther);
    EXPECT_EQ(t.getPriorityMapped(), 0); // time-sharing has the one priority 0

    // FIFO is policy 4 in the encoding and SCHED_FIFO (1) on Linux.
    bool fifo = true;
    try {
        // Real-time FIFO needs privilege; EPERM clears fifo, so the FIFO-only checks are skipped
        // rather than failed.
        t.setPriorityNative((Thread::PolicyFifo << 16) | 10);
    } catch (const PosixError& e) {
        fifo = false;
        EXPECT_EQ(e.whatcode(), static_cast<std::uint32_t>(EPERM));
    }
    if (fifo) {
        EXPECT_EQ(t.getPriorityNative(), (Thread::PolicyFifo << 16) | 10);
        t.setPriorityMapped(8);
        EXPECT_EQ(t.getPriorityNative() & 0xFFFF, sched_get_priority_max(SCHED_FIFO));
        // Entries 7 and 8 both hold the maximum, and reading the mapped priority back reports 7.
        EXPECT_EQ(t.getPriorityMapped(), 7);
    }
    EXPECT_THROW(t.setPriorityNative(3 << 16), PosixError); // no such policy
    stop = true;
    // The body reads its scheduling policy only after stop, so seenPolicy shows what the OS
    // applied to that very thread.
    t.cleanup();
    if (fifo) {
        EXPECT_EQ(seenPolicy, SCHED_FIFO);
    }
}

TEST(ThreadID, ComparesAndPrints)
{
    ThreadID self = ThreadID::getCallingID();
    EXPECT_TRUE(self.isCurrentThread());
    EXPECT_EQ(self, ThreadID::getCallingID());
    ThreadID other;
    std::thread([&] { other = ThreadID::getCallingID(); }).join();
    EXPECT_NE(self, other);
    // For two distinct IDs exactly one of the two orderings holds, which this inequality checks.
    EXPECT_NE(self < other, other < self);
    // Hex display is upper case without a prefix; a default-constructed ID prints as "0".
    EXPECT_EQ(std::wstring(ThreadID(static_cast<pthread_t>(0x1F2)).getDisplayStringHex().c_str()), L"1F2");
    EXPECT_EQ(std::wstring(ThreadID().getDisplayStringHex().c_str()), L"0");
}

// Global because a signal handler cannot capture state; atomic because it is written from within
// the handler.
std::atomic<int> signalsSeen{0};
void onSignal(int)
{
    ++signalsSeen;
}

TEST(Sleep, SignalsDoNotShortenIt)
{
    struct sigaction sa{};
    sa.sa_handler = onSignal; // no SA_RESTART: nanosleep returns EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    // Sends up to five SIGUSR1 about 30ms apart, all well inside the 400ms sleep, each
    // interrupting it.
    std::thread pest([&] {
        for (int i = 0; i < 5 && !done; ++i) {
            std::this_thread::sleep_for(30ms);
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    auto start = std::chrono::steady_clock::now();
    Sleep(400);
    auto elapsed = std::chrono::steady_clock::now() - start;
    done = true;
    pest.join();
    // At least one signal must have landed, or the elapsed-time check would prove nothing.
    EXPECT_GE(signalsSeen.load(), 1);
    EXPECT_GE(elapsed, 400ms);
    // Restores the default action so the handler does not outlive the test.
    signal(SIGUSR1, SIG_DFL);
}

TEST(Thread, NotDeterministicHere)
{
    // The test expects IsOSDeterministic to report false on this platform.
    EXPECT_FALSE(IsOSDeterministic());
}

} // namespace
