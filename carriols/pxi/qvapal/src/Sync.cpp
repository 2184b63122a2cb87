/*
 * Wraps the host's synchronization and timing primitives: a recursive pthread mutex, a Mach kernel
 * semaphore, and the Mach absolute clock with its timebase. Constructors report failure through
 * the tStatus they receive, and destructors release only what construction actually created. Waits
 * that the kernel interrupts are retried, so callers see only success, a timeout or a real
 * failure.
 */
#include <qv/carriols/pxi/qvapal/Sync.h>

#include <qv/platform/machtime/qvmach_time.h>

namespace nQVAPAL000 {

tMutex::tMutex(nQVAPALS100::tStatus& status) {
    // An already fatal status skips creation entirely.
    if (status.isFatal()) return;
    pthread_mutexattr_t attr;
    bool ok = pthread_mutexattr_init(&attr) == 0;
    if (ok) {
        // The recursive type lets the owning thread lock again without deadlocking.
        ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 && pthread_mutex_init(&m_mutex, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!ok) {
        QVAPAL_SET_STATUS(status, kStatusOsFailure);
        return;
    }
    // Set only after a successful init, so the destructor destroys only a mutex that exists.
    m_created = true;
}

tMutex::~tMutex() {
    if (m_created) pthread_mutex_destroy(&m_mutex);
}

tSemaphore::tSemaphore(uint32_t initialCount, nQVAPALS100::tStatus& status) {
    const kern_return_t kr =
        semaphore_create(mach_task_self(), &m_sem, SYNC_POLICY_FIFO, static_cast<int>(initialCount));
    if (kr == KERN_SUCCESS) return;
    // Cleared so that the destructor skips semaphore_destroy.
    m_sem = nullptr;
    nQVAPALS100::tStatus failure;
    const int32_t code = kr == KERN_RESOURCE_SHORTAGE ? kStatusOutOfMemory
                         : kr == KERN_INVALID_TASK    ? kStatusInvalidArgument
                                                      : kStatusOsFailure;
    QVAPAL_SET_STATUS(failure, code);
    nQVAPALS100::nQVAPALS100_assignStatus(&status, &failure);
}

tSemaphore::tSemaphore(uint32_t, const char*, tCreationDisposition, nQVAPALS100::tStatus& status) {
    // Named semaphores are not provided here; this constructor only reports kStatusNotSupported.
    QVAPAL_SET_STATUS(status, kStatusNotSupported);
}

tSemaphore::~tSemaphore() {
    if (m_sem != nullptr) semaphore_destroy(mach_task_self(), m_sem);
}

void tSemaphore::release() { semaphore_signal(m_sem); }

void tSemaphore::acquire() {
    // KERN_ABORTED means the wait was interrupted, not signalled, so it waits again.
    while (semaphore_wait(m_sem) == KERN_ABORTED) {
    }
}

bool tSemaphore::acquireWithStatus(uint32_t timeoutMs, nQVAPAL210_tWaitMode, nQVAPALS100::tStatus& status) {
    if (status.isFatal()) return false;
    kern_return_t kr;
    // 0xFFFFFFFF means wait with no timeout.
    if (timeoutMs == 0xFFFFFFFFu) {
        do kr = semaphore_wait(m_sem);
        while (kr == KERN_ABORTED);
    } else {
        // Splits milliseconds into seconds and nanoseconds: 2500 ms becomes {2, 500000000}. After
        // an aborted wait, the full timeout starts again.
        const mach_timespec_t wait{timeoutMs / 1000, static_cast<int>(timeoutMs % 1000) * 1000000};
        do kr = semaphore_timedwait(m_sem, wait);
        while (kr == KERN_ABORTED);
    }
    if (kr == KERN_SUCCESS) return true;
    const int32_t code = kr == KERN_INVALID_ARGUMENT     ? kStatusInvalidArgument
                         : kr == KERN_OPERATION_TIMED_OUT ? kStatusTimeout
                         : kr == KERN_TERMINATED          ? kStatusTerminated
                                                          : kStatusWaitFailed;
    QVAPAL_SET_STATUS(status, code);
    return false;
}

bool nQVAPAL200_timerResolutionInitialized = false;
uint32_t nQVAPAL200_timerResolutionUnit = 0;
uint64_t nQVAPAL200_timerResolutionValue = 0;

void nQVAPAL210_updateTimerResolutions() {
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    // Nanoseconds per tick scaled by 1000: numer 125 and denom 3 give 125*1000/3 = 41666. A zero
    // denominator yields 0.
    nQVAPAL200_timerResolutionValue = tb.denom != 0 ? uint64_t{tb.numer} * 1000 / tb.denom : 0;
    nQVAPAL200_timerResolutionUnit = 0;
    nQVAPAL200_timerResolutionInitialized = true;
}

// Raw Mach ticks; nQVAPAL200_timerResolutionValue converts them.
uint64_t nQVAPAL220_getSystemClockValue() { return mach_absolute_time(); }

}  // namespace nQVAPAL000
