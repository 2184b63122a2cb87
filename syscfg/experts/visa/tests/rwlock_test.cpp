/*
 * Tests the reader-writer lock: an active reader blocks writers, a waiting writer blocks new
 * readers, the writer lock is recursive per thread, readers share, and six threads mixing both
 * keep mutual exclusion.
 */
#include "ReaderWriterLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using qv::dsc::osdep::ReaderWriterLock;

// Spins with yield and no time limit.
template <class F>
void waitUntil(F f) {
    while (!f()) std::this_thread::yield();
}

TEST(ReaderWriterLock, ReaderHoldsOffWriter) {
    ReaderWriterLock lock;
    lock.readerLock();
    bool tried = true;
    // Tried from another thread, since ownership is tracked per thread.
    std::thread([&] { tried = lock.tryWriterLock(); }).join();
    EXPECT_FALSE(tried);
    EXPECT_EQ(lock.writerCount(), 0);

    std::atomic<bool> writing{false};
    std::thread writer([&] {
        lock.writerLock();
        writing = true;
        EXPECT_TRUE(lock.inWriterOwningThread());
        lock.writerUnlock();
    });
    // writerCount includes a writer still blocked in writerLock, so this detects that it is
    // waiting.
    waitUntil([&] { return lock.writerCount() == 1; });
    EXPECT_FALSE(writing);
    lock.readerUnlock();
    writer.join();
    EXPECT_TRUE(writing);
    EXPECT_FALSE(lock.inWriterOwningThread());
}

TEST(ReaderWriterLock, WaitingWriterHoldsOffNewReaders) {
    ReaderWriterLock lock;
    lock.readerLock();
    std::atomic<bool> writerDone{false}, readerIn{false};
    std::thread writer([&] {
        lock.writerLock();
        writerDone = true;  // while it holds the lock: a reader may enter once it lets go
        lock.writerUnlock();
    });
    waitUntil([&] { return lock.writerCount() == 1; });
    bool tried = true;
    // Fails while a writer waits even though only a reader holds the lock.
    std::thread([&] { tried = lock.tryReaderLock(); }).join();
    EXPECT_FALSE(tried);
    std::thread reader([&] {
        lock.readerLock();
        readerIn = true;
        EXPECT_TRUE(writerDone);  // entered only after the writer
        lock.readerUnlock();
    });
    lock.readerUnlock();
    writer.join();
    reader.join();
    EXPECT_TRUE(readerIn);
}

TEST(ReaderWriterLock, WriterIsRecursiveAndReadersShare) {
    ReaderWriterLock lock;
    lock.writerLock();
    // The owning thread may take it again; it needs one writerUnlock per acquisition.
    EXPECT_TRUE(lock.tryWriterLock());
    EXPECT_EQ(lock.writerCount(), 2);
    lock.writerUnlock();
    lock.writerUnlock();
    EXPECT_TRUE(lock.tryReaderLock());
    EXPECT_TRUE(lock.tryReaderLock());
    EXPECT_EQ(lock.readerCount(), 2);
    lock.readerUnlock();
    lock.readerUnlock();
    EXPECT_TRUE(lock.tryWriterLock());
    lock.writerUnlock();
}

TEST(ReaderWriterLock, ManyThreadsKeepTheInvariant) {
    ReaderWriterLock lock;
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread writes on one iteration in five, offset by t, so 2400 of the 12000
                // acquisitions are writes.
                if ((i + t) % 5 == 0) {
                    lock.writerLock();
                    // A writer must see itself alone and no readers; a reader must see no writer.
                    if (++writers != 1 || readers != 0) bad = true;
                    --writers;
                    lock.writerUnlock();
                } else {
                    lock.readerLock();
                    ++readers;
                    if (writers != 0) bad = true;
                    --readers;
                    lock.readerUnlock();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(bad);
}

}  // namespace
