#include "ReaderWriterLock.h"

namespace qv::dsc::osdep {

ReaderWriterLock::ReaderWriterLock() = default;
ReaderWriterLock::~ReaderWriterLock() = default;

void ReaderWriterLock::decrementReaderCountAndMaybeSignalWriters() {
    if (m_readers.decrement() == 0 && m_writers.getCount() > 0) m_writersWake.set();
}

void ReaderWriterLock::readerLock() {
    m_readers.increment();
    while (m_writers.getCount() > 0) {
        // Back off so a writer waiting for the last reader wakes, then wait
        // until the active writer is done.
        decrementReaderCountAndMaybeSignalWriters();
        m_writerLock.enter();
        m_writerLock.leave();
        m_readers.increment();
    }
}

void ReaderWriterLock::readerUnlock() { decrementReaderCountAndMaybeSignalWriters(); }

bool ReaderWriterLock::tryReaderLock() {
    m_readers.increment();
    if (m_writers.getCount() <= 0) return true;
    decrementReaderCountAndMaybeSignalWriters();
    return false;
}

void ReaderWriterLock::writerLock() {
    m_writerLock.enter();
    m_writers.increment();
    // Each wait consumes one signal; the count is tested again after every
    // wake-up (a signal left from an earlier writer only costs one round).
    while (m_readers.getCount() != 0) m_writersWake.wait();
}

void ReaderWriterLock::writerUnlock() {
    m_writers.decrement();
    m_writerLock.leave();
}

bool ReaderWriterLock::tryWriterLock() {
    if (!m_writerLock.tryEnter()) return false;
    m_writers.increment();
    if (m_readers.getCount() <= 0) return true;
    m_writers.decrement();
    m_writerLock.leave();
    return false;
}

}  // namespace qv::dsc::osdep
