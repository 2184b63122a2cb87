// A writer-preferring reader-writer lock: a reader never enters while a
// writer waits for or holds the lock, so a stream of readers cannot starve a
// change. Writers are serialised by a recursive lock that the writer holds
// throughout. A thread must not ask for the read lock while it holds the
// write lock, nor the other way round: it would wait for itself.
#pragma once

#include <qv/foundation/osdep/AtomicInt.h>
#include <qv/foundation/osdep/CriticalSection.h>
#include <qv/shared/proc/Event.h>

namespace qv::dsc::osdep {

class ReaderWriterLock {
public:
    ReaderWriterLock();
    ~ReaderWriterLock();
    ReaderWriterLock(const ReaderWriterLock&) = delete;
    ReaderWriterLock& operator=(const ReaderWriterLock&) = delete;

    void readerLock();
    void readerUnlock();
    bool tryReaderLock();
    void writerLock();
    void writerUnlock();
    bool tryWriterLock();
    bool inReaderOwningThread() const { return true; }  // readers are not tracked
    bool inWriterOwningThread() const { return m_writerLock.inOwningThread(); }

    int readerCount() const { return m_readers.getCount(); }
    int writerCount() const { return m_writers.getCount(); }

private:
    void decrementReaderCountAndMaybeSignalWriters();

    Event m_writersWake{false, false};  // auto-reset: one signal per wake-up
    AtomicInt m_readers{0};
    CriticalSection m_writerLock;
    AtomicInt m_writers{0};
};

class ReaderLockGuard {
public:
    explicit ReaderLockGuard(ReaderWriterLock& l) : m_lock(l) { m_lock.readerLock(); }
    ~ReaderLockGuard() { m_lock.readerUnlock(); }
    ReaderLockGuard(const ReaderLockGuard&) = delete;
    ReaderLockGuard& operator=(const ReaderLockGuard&) = delete;

private:
    ReaderWriterLock& m_lock;
};

class WriterLockGuard {
public:
    explicit WriterLockGuard(ReaderWriterLock& l) : m_lock(l) { m_lock.writerLock(); }
    ~WriterLockGuard() { m_lock.writerUnlock(); }
    WriterLockGuard(const WriterLockGuard&) = delete;
    WriterLockGuard& operator=(const WriterLockGuard&) = delete;

private:
    ReaderWriterLock& m_lock;
};

}  // namespace qv::dsc::osdep
