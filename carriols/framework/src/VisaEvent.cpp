/*
 * A thread event built on pthreads: manual-reset events stay signalled and release every waiter,
 * while auto-reset events are consumed by the one caller that sees them. All state sits in a heap
 * Block that holds a mutex, a condition variable on the monotonic clock and the two flags, and
 * every method holds that mutex while it touches them. set raises the flag and wakes waiters.
 * wait, the timed wait and check clear the flag again on an auto-reset event, checkOnly only reads
 * it, and resetIfAuto clears it without waiting.
 */
#include <qv/carriols/framework/VisaEvent.h>

#include <cerrno>
#include <new>

namespace qv::carriol {

// Deadlines are on the monotonic clock so that a change of the time of day
// neither stretches nor cuts a wait.
void TimeoutToTimespec(ViUInt32 ms, timespec* ts) {
    clock_gettime(CLOCK_MONOTONIC, ts);
    // Worked carry: a clock at 5 s + 900000000 ns and ms = 250 gives tv_nsec 1150000000, which the
    // check turns into 6 s + 150000000 ns. One carry is enough because ms % 1000 adds less than a
    // second to a value already under a second.
    ts->tv_sec += ms / 1000;
    ts->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec += 1;
        ts->tv_nsec -= 1000000000L;
    }
}

visaEvent::visaEvent(bool manualReset, bool initiallySignalled) : m_block(new Block) {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // The condition's clock must match the monotonic deadline from TimeoutToTimespec; otherwise
    // pthread_cond_timedwait would compare it against the realtime clock.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&m_block->cond, &ca);
    pthread_condattr_destroy(&ca);
    pthread_mutex_init(&m_block->mutex, nullptr);
    m_block->manualReset = manualReset;
    m_block->signalled = initiallySignalled;
}

visaEvent::~visaEvent() {
    pthread_cond_destroy(&m_block->cond);
    pthread_mutex_destroy(&m_block->mutex);
    delete m_block;
}

void visaEvent::set() {
    pthread_mutex_lock(&m_block->mutex);
    m_block->signalled = true;
    // A manual-reset signal is meant for everyone, so every waiter is woken. An auto-reset signal
    // is consumed by one waiter, so waking more would only let them recheck and sleep again.
    if (m_block->manualReset)
        pthread_cond_broadcast(&m_block->cond);
    else
        pthread_cond_signal(&m_block->cond);
    pthread_mutex_unlock(&m_block->mutex);
}

void visaEvent::reset() {
    pthread_mutex_lock(&m_block->mutex);
    m_block->signalled = false;
    pthread_mutex_unlock(&m_block->mutex);
}

bool visaEvent::check() {
    pthread_mutex_lock(&m_block->mutex);
    const bool was = m_block->signalled;
    if (!m_block->manualReset) m_block->signalled = false;
    pthread_mutex_unlock(&m_block->mutex);
    return was;
}

void visaEvent::wait() {
    pthread_mutex_lock(&m_block->mutex);
    while (!m_block->signalled) pthread_cond_wait(&m_block->cond, &m_block->mutex);
    if (!m_block->manualReset) m_block->signalled = false;
    pthread_mutex_unlock(&m_block->mutex);
}

bool visaEvent::wait(ViUInt32 ms) {
    pthread_mutex_lock(&m_block->mutex);
    // A timeout of 0 does not wait at all and behaves like check.
    if (ms != 0) {
        timespec deadline;
        TimeoutToTimespec(ms, &deadline);
        while (!m_block->signalled) {
            // On timeout the loop stops, but the flag is read again below, so a set that lands at
            // the deadline still counts.
            if (pthread_cond_timedwait(&m_block->cond, &m_block->mutex, &deadline) == ETIMEDOUT) break;
        }
    }
    const bool was = m_block->signalled;
    if (!m_block->manualReset) m_block->signalled = false;
    pthread_mutex_unlock(&m_block->mutex);
    return was;
}

bool visaEvent::checkOnly() {
    pthread_mutex_lock(&m_block->mutex);
    const bool was = m_block->signalled;
    pthread_mutex_unlock(&m_block->mutex);
    return was;
}

// A manual-reset event is left as it is here; only reset clears it.
void visaEvent::resetIfAuto() {
    pthread_mutex_lock(&m_block->mutex);
    if (!m_block->manualReset) m_block->signalled = false;
    pthread_mutex_unlock(&m_block->mutex);
}

}  // namespace qv::carriol
