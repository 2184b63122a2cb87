/*
 * Exercises the directory monitor and the file-change evaluator on temporary folders. waitOnEvent
 * returns true with the changed folder's position, and false on timeout or after terminate; the
 * overload without a status throws on timeout. The evaluator compares modification times down to
 * nanoseconds and reports permission failures through a status or an exception.
 */
#include "qvafa/DirectoryMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// mkdtemp fills in the X's; EXPECT rather than ASSERT, since this helper returns a value.
std::string tempDir() {
    char tmpl[] = "/tmp/qvafaXXXXXX";
    EXPECT_TRUE(mkdtemp(tmpl));
    return tmpl;
}

TEST(DirectoryMonitor, TimedWaitOnAQuietFolder) {
    std::string dir = tempDir();
    qvafa::DirectoryMonitor monitor(dir.c_str());
    qverr::Status status;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(monitor.waitOnEvent(50, nullptr, status));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(status.code, qvapalerr_operationTimedOut);
    ASSERT_NE(status.json, nullptr);
    // The timeout status carries JSON naming the requested timeout and the expert.
    EXPECT_NE(std::strstr(status.json, "\"requested_timeout_ms\":50"), nullptr) << status.json;
    EXPECT_NE(std::strstr(status.json, "visasysexpert"), nullptr) << status.json;
    EXPECT_THROW(monitor.waitOnEvent(1, nullptr), qverr::Exception);
}

TEST(DirectoryMonitor, ChangeWakesWithTheFoldersPosition) {
    std::string a = tempDir(), b = tempDir();
    const char* dirs[] = {a.c_str(), b.c_str()};
    qvafa::DirectoryMonitor monitor(dirs, 2);
    std::int32_t index = -1;
    std::thread waiter([&] { EXPECT_TRUE(monitor.waitOnEvent(&index)); });
    std::ofstream(b + "/touched") << "x";
    waiter.join();
    // The index is the folder's position in the constructor's array: b is second, so 1.
    EXPECT_EQ(index, 1);

    // The folder itself removed.
    for (;;) {  // drain what the touch left
        qverr::Status drained;
        if (!monitor.waitOnEvent(200, nullptr, drained)) break;
    }
    ASSERT_EQ(std::system(("rm -rf " + a).c_str()), 0);
    EXPECT_TRUE(monitor.waitOnEvent(&index));
    EXPECT_EQ(index, 0);
}

TEST(DirectoryMonitor, TerminateEndsEveryWait) {
    std::string dir = tempDir();
    qvafa::DirectoryMonitor monitor(dir.c_str());
    monitor.terminate();
    qverr::Status status;
    // After terminate each wait returns false at once, with status code 0 rather than an error.
    EXPECT_FALSE(monitor.waitOnEvent(nullptr, status));
    EXPECT_FALSE(monitor.waitOnEvent(nullptr));
    EXPECT_EQ(status.code, 0);

    qvafa::DirectoryMonitor second(dir.c_str());
    // terminate from another thread also ends a wait already in progress.
    std::thread waiter([&] { EXPECT_FALSE(second.waitOnEvent(nullptr)); });
    second.terminate();
    waiter.join();
}

TEST(FileChangeEvaluator, PresenceAndNanoseconds) {
    std::string dir = tempDir();
    std::string path = dir + "/store.xml";
    qvafa::FileModificationTime missing(path.c_str());
    EXPECT_FALSE(missing.exists());
    qvafa::FileChangeEvaluator<qvafa::FileModificationTime> evaluator(path.c_str());
    // The evaluator starts from the missing file: creation counts as one change, and the next call
    // sees none.
    EXPECT_FALSE(evaluator.changed());
    std::ofstream(path) << "x";
    EXPECT_TRUE(evaluator.changed());
    EXPECT_FALSE(evaluator.changed());
    qvafa::FileModificationTime now(path.c_str());
    // Leaves the access time alone and sets the modification time to the same second with
    // nanoseconds plus one, wrapping 999999999 to 0.
    timespec times[2] = {{0, UTIME_OMIT}, {now.seconds(), (now.nanoseconds() + 1) % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_TRUE(evaluator.changed());  // same second, other nanoseconds
}

TEST(FileChangeEvaluator, UnsearchableFolderThrowsAndKeepsTheTime) {
    std::string dir = tempDir();
    std::string locked = dir + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    std::string path = locked + "/store.xml";
    std::ofstream(path) << "x";
    // mkdtemp made the outer folder 0700; opening it lets the child reach locked, whose own 0700
    // mode then denies it the search.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // Root searches everything: check as an unprivileged user in a child.
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        // Distinct exit codes say which check failed, and _exit keeps the forked child from
        // running the test framework's exit handlers.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        qverr::Status status;
        qvafa::FileModificationTime t(path.c_str(), status);
        if (status.code != qvapalerr_insufficientPermissions) _exit(11);
        try {
            qvafa::FileModificationTime thrown(path.c_str());
            _exit(12);
        } catch (const qverr::Exception& e) {
            if (e.status().code != qvapalerr_insufficientPermissions) _exit(13);
            if (!std::strstr(e.what(), "\"api\":\"errno\"")) _exit(14);
        }
        _exit(0);
    }
    int st = 0;
    waitpid(kid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << WEXITSTATUS(st);
}

}  // namespace
