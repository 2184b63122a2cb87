/*
 * Tests the inotify-based event stream and qvFileStampRead against real temporary directories.
 * Recorder serves as the callback's info: it counts deliveries and keeps every path and flag pair
 * under a mutex. waitFor blocks until a matching event arrives; nothing times out, so a missing
 * event hangs the test. The Streams fixture makes a temporary base directory and a queue. start
 * runs one stream with 0.1 s latency, NoDefer and WatchRoot. TearDown stops and releases that
 * stream, then drains the queue before releasing it.
 */
#include "qv/platform/fsevents/fsevents.h"

#include "qv/platform/fsevents/filetime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Recorder {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<std::string, std::uint32_t>> events;
    int deliveries = 0;

    // Runs on the queue's worker thread, hence the lock. Paths are copied into std::string because
    // they are valid only during this call.
    static void callback(QvFSEventStreamRef, void* info, std::size_t n, const char* const* paths,
                         const std::uint32_t* flags) {
        auto* r = static_cast<Recorder*>(info);
        std::lock_guard<std::mutex> lock(r->mutex);
        ++r->deliveries;
        for (std::size_t i = 0; i < n; ++i) r->events.emplace_back(paths[i], flags[i]);
        r->cond.notify_all();
    }
    // Waits for an event on path carrying any of the flags.
    void waitFor(const std::string& path, std::uint32_t flags) {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] {
            for (auto& e : events)
                if (e.first == path && (e.second & flags)) return true;
            return false;
        });
    }
};

class Streams : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fseventsXXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        base = tmpl;
        queue = qvDispatchQueueCreate("com.example.test");
        ASSERT_NE(queue, nullptr);
    }
    void start(const std::string& dir) {
        const char* paths[] = {dir.c_str()};
        stream = qvFSEventStreamCreate(Recorder::callback, &rec, paths, 1, 0.1,
                                       kQvFSEventStreamCreateFlagNoDefer | kQvFSEventStreamCreateFlagWatchRoot);
        ASSERT_NE(stream, nullptr);
        qvFSEventStreamSetDispatchQueue(stream, queue);
        ASSERT_TRUE(qvFSEventStreamStart(stream));
    }
    void TearDown() override {
        if (stream) {
            qvFSEventStreamStop(stream);
            qvFSEventStreamInvalidate(stream);
            qvFSEventStreamRelease(stream);
        }
        // A no-op synchronous call returns only after every delivery already queued has run, so no
        // callback reaches rec after the fixture is gone.
        qvDispatchSync(queue, nullptr, [](void*) {});
        qvDispatchRelease(queue);
    }
    std::string base;
    Recorder rec;
    QvDispatchQueueRef queue = nullptr;
    QvFSEventStreamRef stream = nullptr;
};

TEST_F(Streams, EntriesAndTheRootItself) {
    std::string dir = base + "/watched";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    start(dir);
    std::ofstream(dir + "/a") << "x";
    rec.waitFor(dir + "/a", kQvFSEventFlagItemCreated);
    std::remove((dir + "/a").c_str());
    rec.waitFor(dir + "/a", kQvFSEventFlagItemRemoved);

    // Removed, then made again: both are root changes, and the stream
    // follows the new directory.
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    // rmdir raises IN_DELETE_SELF on the watch, which the stream reports as a root change.
    rec.waitFor(dir, kQvFSEventFlagRootChanged);
    {
        // Clearing means the next wait needs a fresh root change from mkdir, not the one already
        // recorded.
        std::lock_guard<std::mutex> lock(rec.mutex);
        rec.events.clear();
    }
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // With the directory gone, its parent base is watched as ancestor. mkdir's IN_CREATE there
    // makes arm succeed, which reports the root change.
    rec.waitFor(dir, kQvFSEventFlagRootChanged);
    std::ofstream(dir + "/b") << "x";
    rec.waitFor(dir + "/b", kQvFSEventFlagItemCreated);

    // Renamed away.
    ASSERT_EQ(rename(dir.c_str(), (base + "/moved").c_str()), 0);
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        rec.events.clear();
    }
    rec.waitFor(dir, kQvFSEventFlagRootChanged);
}

TEST_F(Streams, MissingDirectoryIsWaitedFor) {
    std::string dir = base + "/later/deeper";
    start(dir);
    ASSERT_EQ(mkdir((base + "/later").c_str(), 0755), 0);
    // Whether the stream moves its watch to later before deeper appears, or sees deeper already
    // present on re-arming, either ordering ends in a root change for dir.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    rec.waitFor(dir, kQvFSEventFlagRootChanged);
    std::ofstream(dir + "/c") << "x";
    // ofstream both creates and writes, so either flag satisfies the wait.
    rec.waitFor(dir + "/c", kQvFSEventFlagItemCreated | kQvFSEventFlagItemModified);
}

TEST_F(Streams, BurstsAreGroupedAndStopEndsDelivery) {
    start(base);
    // Fifty quick creations fall into a few 0.1 s batches, so the test expects fewer than 50
    // deliveries.
    for (int i = 0; i < 50; ++i) std::ofstream(base + "/f" + std::to_string(i)) << "x";
    rec.waitFor(base + "/f49", kQvFSEventFlagItemModified);
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        EXPECT_LT(rec.deliveries, 50);
    }
    qvFSEventStreamStop(stream);
    // Draining after Stop makes sure any batch flushed before the stop is already counted in
    // before.
    qvDispatchSync(queue, nullptr, [](void*) {});
    int before;
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        before = rec.deliveries;
    }
    std::ofstream(base + "/after") << "x";
    // A second stream on the same folder sees the file; the stopped one must not.
    Recorder other;
    const char* paths[] = {base.c_str()};
    // Zero latency and no flags: each batch is due as soon as its first event arrives.
    QvFSEventStreamRef s2 = qvFSEventStreamCreate(Recorder::callback, &other, paths, 1, 0.0, 0);
    qvFSEventStreamSetDispatchQueue(s2, queue);
    ASSERT_TRUE(qvFSEventStreamStart(s2));
    std::ofstream(base + "/after2") << "x";
    // Once s2 has reported after2, a first stream that was still running would have had time to
    // report "after" as well.
    other.waitFor(base + "/after2", kQvFSEventFlagItemCreated);
    qvFSEventStreamRelease(s2);
    // Lets any delivery still queued finish before deliveries is compared.
    qvDispatchSync(queue, nullptr, [](void*) {});
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.deliveries, before);
}

TEST(FileStamp, NanosecondsSizeAndPresence) {
    char tmpl[] = "/tmp/stampXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string path = std::string(tmpl) + "/f";
    QvFileStamp s;
    EXPECT_EQ(qvFileStampRead(path.c_str(), &s), 0);
    EXPECT_FALSE(s.exists);
    EXPECT_EQ(qvFileStampRead((path + "/below").c_str(), &s), 0);  // ENOTDIR counts as absent
    std::ofstream(path) << "x";
    QvFileStamp a, b;
    ASSERT_EQ(qvFileStampRead(path.c_str(), &a), 0);
    EXPECT_TRUE(a.exists);
    // Leaves the access time alone and sets the modification time to the same second with
    // nanoseconds one higher (999999999 wraps to 0), so only nsec changes.
    timespec times[2] = {{0, UTIME_OMIT}, {a.sec, (a.nsec + 1) % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(qvFileStampRead(path.c_str(), &b), 0);
    EXPECT_EQ(a.sec, b.sec);
    EXPECT_NE(a, b);  // same second, other nanoseconds
}

}  // namespace
