/*
 * Wraps a recursive pthread mutex and records the owning thread and the nesting depth. Priority
 * inheritance is added when IsOSDeterministic holds. CriticalSection owns one such object,
 * creating it with new and freeing it in its destructor.
 */
#include "qv/foundation/osdep/CriticalSection.h"

#include "qv/foundation/osdep/Thread.h"

#include <cerrno>
#include <new>

namespace qv::dsc::osdep {

UnixCriticalSection::UnixCriticalSection()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so a thread that already holds the lock can enter again.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (IsOSDeterministic())
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    int rc = pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    // A failure to initialize the mutex is reported as bad_alloc.
    if (rc != 0)
        throw std::bad_alloc();
}

UnixCriticalSection::~UnixCriticalSection()
{
    pthread_mutex_destroy(&mutex_);
}

void UnixCriticalSection::enter()
{
    pthread_mutex_lock(&mutex_);
    // The owner is recorded only after the lock is held, so no other thread writes these fields at
    // the same time.
    owner_ = pthread_self();
    owned_ = true;
    ++count_;
}

bool UnixCriticalSection::tryEnter()
{
    int rc = pthread_mutex_trylock(&mutex_);
    // EBUSY means another thread holds the lock.
    if (rc == EBUSY || rc == EINVAL)
        return false;
    owner_ = pthread_self();
    owned_ = true;
    ++count_;
    return true;
}

int UnixCriticalSection::leave()
{
    // A call from a thread that is not the owner is ignored and returns 0 without unlocking.
    if (!inOwningThread())
        return 0;
    if (count_ > 0)
        --count_;
    // owned_ is cleared only when the outermost enter is undone.
    if (count_ == 0)
        owned_ = false;
    return pthread_mutex_unlock(&mutex_);
}

bool UnixCriticalSection::inOwningThread() const
{
    // A non-owner may read while the owner changes the fields; no such change
    // can make them name the caller.
    return owned_.load() && pthread_equal(owner_.load(), pthread_self());
}

CriticalSection::CriticalSection() : impl_(new UnixCriticalSection) {}

CriticalSection::~CriticalSection()
{
    delete impl_;
}

} // namespace qv::dsc::osdep
