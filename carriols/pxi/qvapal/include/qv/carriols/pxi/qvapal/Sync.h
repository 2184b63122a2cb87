// Recursive mutex and counting semaphore of the support library; both report
// creation and wait failures into a tStatus.
#pragma once

#include <qv/carriols/pxi/qvapal/Status.h>

#include <qv/platform/machsem/qvmach_semaphore.h>

#include <pthread.h>

namespace nQVAPAL000 {

class tMutex {
public:
    // Creates nothing when `status` already holds an error; a failure sets
    // -52003.
    explicit tMutex(nQVAPALS100::tStatus& status);
    ~tMutex();
    tMutex(const tMutex&) = delete;
    tMutex& operator=(const tMutex&) = delete;
    bool created() const { return m_created; }
    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex{};
    bool m_created = false;
};
using tFastMutex = tMutex;

class tMutexLock {
public:
    explicit tMutexLock(tMutex& m) : m_m(m) { m_m.lock(); }
    ~tMutexLock() { m_m.unlock(); }
    tMutexLock(const tMutexLock&) = delete;
    tMutexLock& operator=(const tMutexLock&) = delete;

private:
    tMutex& m_m;
};

enum nQVAPAL210_tWaitMode { kWaitNormal = 0 };
enum tCreationDisposition { kOpenOrCreate = 0 };

class tSemaphore {
public:
    // -52000 resource shortage, -52005 invalid task, -52003 anything else.
    tSemaphore(uint32_t initialCount, nQVAPALS100::tStatus& status);
    // Named semaphores are not supported: -52002, nothing created.
    tSemaphore(uint32_t initialCount, const char* name, tCreationDisposition, nQVAPALS100::tStatus& status);
    ~tSemaphore();
    tSemaphore(const tSemaphore&) = delete;
    tSemaphore& operator=(const tSemaphore&) = delete;

    void release();
    void acquire();
    // 0: one try; 0xFFFFFFFF: no limit. False with -52005, -52007 (time-out),
    // -52014 or -52015 set; false at once when `status` holds an error.
    bool acquireWithStatus(uint32_t timeoutMs, nQVAPAL210_tWaitMode mode, nQVAPALS100::tStatus& status);
    void unlink() {}

private:
    semaphore_t m_sem = nullptr;
};

// Host clock: tick length in picoseconds (unit 0) and the tick counter.
extern bool nQVAPAL200_timerResolutionInitialized;
extern uint32_t nQVAPAL200_timerResolutionUnit;
extern uint64_t nQVAPAL200_timerResolutionValue;
void nQVAPAL210_updateTimerResolutions();
uint64_t nQVAPAL220_getSystemClockValue();

}  // namespace nQVAPAL000
