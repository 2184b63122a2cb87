// Recursive in-process lock that knows its owner thread.
#pragma once

#include "qv/foundation/Basics.h"

#include <atomic>
#include <pthread.h>

namespace qv::dsc::osdep {

class UnixCriticalSection {
public:
    UnixCriticalSection();
    ~UnixCriticalSection();
    UnixCriticalSection(const UnixCriticalSection&) = delete;
    UnixCriticalSection& operator=(const UnixCriticalSection&) = delete;

    void enter();
    // False when the lock is held by another thread.
    bool tryEnter();
    // Ignored (returns 0) when the calling thread is not the owner; otherwise
    // releases one level and returns pthread_mutex_unlock's result.
    int leave();
    bool inOwningThread() const;

private:
    // owner and count change only while the system mutex is held.
    std::atomic<pthread_t> owner_{};
    std::atomic<bool> owned_{false};
    pthread_mutex_t mutex_;
    std::int32_t count_ = 0;
};

class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter() { impl_->enter(); }
    bool tryEnter() { return impl_->tryEnter(); }
    int leave() { return impl_->leave(); }
    bool inOwningThread() const { return impl_->inOwningThread(); }

private:
    UnixCriticalSection* impl_;
};

// Scoped enter/leave.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& cs) : cs_(cs) { cs_.enter(); }
    ~CriticalSectionLock() { cs_.leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection& cs_;
};

} // namespace qv::dsc::osdep
