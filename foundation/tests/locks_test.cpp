/*
 * Tests the in-process CriticalSection and AtomicInt, and the named Mutex, whose lock is shared
 * between processes through a file in a shared directory. For cross-process behaviour, Peer spawns
 * the mutex_peer helper. The test reads the peer's one-line reply and decides how long a holding
 * peer keeps the lock by closing its stdin pipe. peerTry runs a one-shot peer that reports whether
 * its tryLock succeeded, which shows whether this process holds a named lock at that moment.
 */
#include "qv/foundation/osdep/Mutex.h"

#include "qv/foundation/Exception.h"
#include "qv/foundation/String.h"
#include "qv/foundation/osdep/AtomicInt.h"
#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/foundation/osdep/OSException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// environ goes to posix_spawn so the peer inherits the current environment, including a
// QVDSCTMPSHAREDFILEDIR override.
extern char** environ;

namespace {

using namespace qv::dsc;
using namespace qv::dsc::osdep;
using namespace std::chrono_literals;

// A peer process running tests/mutex_peer.cpp with pipes on stdin/stdout.
class Peer {
public:
    // Maps one pipe's read end to the peer's stdin and the other pipe's write end to its stdout,
    // then spawns the peer with mode and name as arguments. O_CLOEXEC keeps the test's own ends
    // out of the child, and the parent closes the child's ends after the spawn. This is why
    // closing toPeer_ gives the peer end of file, and why reading fromPeer_ ends once the peer
    // exits.
    Peer(const char* mode, const std::string& name)
    {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        char* argv[] = {const_cast<char*>(QVDSC_MUTEX_PEER), const_cast<char*>(mode),
                        const_cast<char*>(name.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, QVDSC_MUTEX_PEER, &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        toPeer_ = in[1];
        fromPeer_ = out[0];
    }
    // The stdin pipe is closed first so that a holding peer can unlock and exit; otherwise wait
    // would block.
    ~Peer()
    {
        release();
        wait();
        ::close(fromPeer_);
    }
    // The first line the peer prints (without the newline).
    std::string line()
    {
        std::string s;
        char c;
        // Reads one byte at a time so nothing past the newline is consumed. End of file or an
        // error also ends the line, which can give a short or empty string.
        while (::read(fromPeer_, &c, 1) == 1 && c != '\n')
            s += c;
        return s;
    }
    void release()
    {
        // Resetting to -1 makes a second call, such as the one in the destructor, do nothing.
        if (toPeer_ >= 0)
            ::close(toPeer_);
        toPeer_ = -1;
    }
    void kill() { ::kill(pid_, SIGKILL); }
    // Reaps the child once and returns its raw waitpid status. Any later call returns -1.
    int wait()
    {
        if (pid_ <= 0)
            return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
};

// The line is read before the Peer destructor waits for the one-shot peer to exit, so its trial
// lock is gone when the caller continues.
std::string peerTry(const std::string& name)
{
    Peer p("try", name);
    return p.line();
}

TEST(CriticalSection, RecursionAndOwnership)
{
    CriticalSection cs;
    // Two enters followed by one leave still leave the section owned by this thread.
    cs.enter();
    cs.enter();
    EXPECT_EQ(cs.leave(), 0);
    EXPECT_TRUE(cs.inOwningThread());

    // Another thread can neither take it nor release it.
    std::thread([&] {
        EXPECT_FALSE(cs.tryEnter());
        // A leave from a thread that does not own the section changes nothing, because ownership
        // stays with the main thread.
        EXPECT_EQ(cs.leave(), 0);
        EXPECT_FALSE(cs.inOwningThread());
    }).join();
    EXPECT_TRUE(cs.inOwningThread());

    // The last leave releases the final level, after which another thread can take the section.
    cs.leave();
    EXPECT_FALSE(cs.inOwningThread());
    std::thread([&] {
        EXPECT_TRUE(cs.tryEnter());
        cs.leave();
    }).join();
}

TEST(CriticalSection, ExcludesThreads)
{
    CriticalSection cs;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // Four threads each do 10000 guarded increments of a plain int. The total must be
                // exactly 40000; any lost update would show up as a smaller count.
                CriticalSectionLock guard(cs);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

TEST(AtomicInt, Operations)
{
    AtomicInt a(1);
    EXPECT_EQ(a.decrement(), 0);
    EXPECT_EQ(a.increment(), 1);
    a.replace(3);
    EXPECT_EQ(a.replaceAndReturn(5), 3);
    EXPECT_EQ(a.getCount(), 5);
    a.replace(4);
    // compareExchange returns the value held before the call and stores the new value only when
    // that value equals the expected one. With 4 held and 3 expected, 4 stays; with 4 expected, 9
    // is stored.
    EXPECT_EQ(a.compareExchange(3, 9), 4);
    EXPECT_EQ(a.getCount(), 4);
    EXPECT_EQ(a.compareExchange(4, 9), 4);
    EXPECT_EQ(a.getCount(), 9);
    EXPECT_TRUE(a == 9);
    EXPECT_TRUE(a != 8);
    EXPECT_TRUE(a > 8);
    EXPECT_TRUE(a >= 9);
    EXPECT_FALSE(a > 9);

    AtomicInt shared(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                shared.increment();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(shared.getCount(), 40000);
}

TEST(NamedMutex, SecondProcessCannotTakeAHeldLock)
{
    Peer holder("hold", "two-procs");
    // The holding peer prints L only after its lock returns, so from this point another process
    // holds the named lock.
    ASSERT_EQ(holder.line(), "L");
    Mutex m(WideString(L"two-procs"));
    EXPECT_FALSE(m.tryLock());

    // lock blocks until the holder lets go.
    std::atomic<bool> locked{false}, done{false};
    // The waiter blocks in lock while the peer holds it. Afterwards, done keeps it holding the
    // lock so a third process can observe it through peerTry.
    std::thread waiter([&] {
        m.lock();
        locked = true;
        while (!done)
            std::this_thread::sleep_for(1ms);
        m.unlock();
    });
    // 100 ms gives the waiter time to reach lock, and locked must still be false because the peer
    // holds the lock.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(locked);
    holder.release();
    while (!locked)
        std::this_thread::sleep_for(1ms);
    // While the waiter holds the lock a new peer's tryLock fails, and after the waiter unlocks it
    // succeeds.
    EXPECT_EQ(peerTry("two-procs"), "0");
    done = true;
    waiter.join();
    EXPECT_EQ(peerTry("two-procs"), "1");
}

TEST(NamedMutex, RecursiveLockHoldsUntilLastUnlock)
{
    Mutex m(WideString(L"recursive"));
    m.lock();
    m.lock();
    m.unlock();
    // Releasing one of two levels keeps the file lock, so the peer still finds it taken.
    EXPECT_EQ(peerTry("recursive"), "0");
    m.unlock();
    EXPECT_EQ(peerTry("recursive"), "1");
    // A thread that holds nothing cannot unlock another's level.
    m.lock();
    std::thread([&] { m.unlock(); }).join();
    EXPECT_EQ(peerTry("recursive"), "0");
    m.unlock();
    EXPECT_EQ(peerTry("recursive"), "1");
}

TEST(NamedMutex, KilledHolderReleasesTheLock)
{
    Peer holder("hold", "killed");
    ASSERT_EQ(holder.line(), "L");
    Mutex m(WideString(L"killed"));
    EXPECT_FALSE(m.tryLock());
    // SIGKILL gives the holder no chance to unlock, yet the lock is free once the holder has been
    // reaped.
    holder.kill();
    holder.wait();
    EXPECT_TRUE(m.tryLock());
    m.unlock();
}

TEST(NamedMutex, NamesDifferingInCaseShareTheInProcessLock)
{
    Mutex a(WideString(L"CaseName"));
    Mutex b(WideString(L"casename"));
    a.lock();
    // Names that differ only in case map to the same in-process lock, so a thread using b is shut
    // out while a is held.
    std::thread([&] { EXPECT_FALSE(b.tryLock()); }).join();
    a.unlock();
    std::thread([&] {
        EXPECT_TRUE(b.tryLock());
        b.unlock();
    }).join();
}

TEST(NamedMutex, NamesDifferingInCaseExcludeEachOtherAcrossProcesses)
{
    Peer holder("hold", "Foo");
    ASSERT_EQ(holder.line(), "L");
    Mutex m(WideString(L"foo"));
    EXPECT_FALSE(m.tryLock());
    holder.release();
    holder.wait();
    // Across processes, 'Foo', 'foo', 'FOO' and 'fOo' also name a single lock.
    m.lock();
    EXPECT_EQ(peerTry("FOO"), "0");
    m.unlock();
    EXPECT_EQ(peerTry("fOo"), "1");
}

TEST(NamedMutex, SameThreadThroughSecondObjectDoesNotDeadlock)
{
    Mutex a(WideString(L"twice"));
    Mutex b(WideString(L"twice"));
    a.lock();
    b.lock(); // passes: the process already holds the file lock
    b.unlock();
    EXPECT_EQ(peerTry("twice"), "0");
    a.unlock();
    EXPECT_EQ(peerTry("twice"), "1");
}

TEST(NamedMutex, LockFilesInTheSharedDirectory)
{
    {
        Mutex m(WideString(L"placed"));
    }
    struct stat st;
    // Constructing the mutex is enough to create its lock file under the default shared base. The
    // file is a regular file with mode 0666, in a directory with mode 1777.
    ASSERT_EQ(::lstat("/var/tmp/velcor/shared/mutex/placed", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ASSERT_EQ(::lstat("/var/tmp/velcor/shared/mutex", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);

    ::setenv("QVDSCTMPSHAREDFILEDIR", "/tmp/alt-shared", 1);
    {
        // An absolute QVDSCTMPSHAREDFILEDIR moves the base for lock files, while a relative value
        // is ignored and the default base is used.
        Mutex m(WideString(L"moved"));
        m.lock();
        m.unlock();
    }
    EXPECT_EQ(::access("/tmp/alt-shared/mutex/moved", F_OK), 0);
    ::setenv("QVDSCTMPSHAREDFILEDIR", "relative/dir", 1);
    {
        Mutex m(WideString(L"back"));
    }
    EXPECT_EQ(::access("/var/tmp/velcor/shared/mutex/back", F_OK), 0);
    ::unsetenv("QVDSCTMPSHAREDFILEDIR");
}

TEST(NamedMutex, RefusesNamesThatAreNoFileNames)
{
    // Empty names, dot entries and names containing a slash would not stay one file inside the
    // mutex directory, so the constructor throws InvalidArgument.
    for (const wchar_t* bad : {L"", L".", L"..", L"../escape", L"a/b"})
        EXPECT_THROW(Mutex m{WideString(bad)}, exception::InvalidArgument) << bad;
}

TEST(NamedMutex, PlantedLinkIsNeverFollowed)
{
    { Mutex warm(WideString(L"warm")); }
    // The warm-up mutex above creates the mutex directory so a link can be planted in it. The
    // constructor must refuse that link with PosixError and leave the target's mode at 0600
    // instead of widening it.
    int fd = ::open("/tmp/victim", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::symlink("/tmp/victim", "/var/tmp/velcor/shared/mutex/planted"), 0);
    EXPECT_THROW(Mutex m{WideString(L"planted")}, PosixError);
    struct stat st;
    ASSERT_EQ(::stat("/tmp/victim", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
