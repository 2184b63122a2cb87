// Advisory whole-file locks (flock) reporting failures into a qverr::Status,
// or, in the variants without one, by throwing qverr::Exception.
#pragma once

#include <qv/pal/user/qverr/Status.h>

#include <cstdio>
#include <exception>

namespace qverr {

// A standard exception carrying a status; what() is its JSON details.
class ExceptionBase : public std::exception {
public:
    ExceptionBase() = default;
    ExceptionBase(const ExceptionBase& other);
    const char* what() const noexcept override;
    const Status& status() const { return m_status; }
    Status& status() { return m_status; }

private:
    Status m_status;
};

class Exception : public virtual ExceptionBase {
public:
    using ExceptionBase::ExceptionBase;
};

// Wraps a status; the destructor throws it as Exception when it holds an
// error (unless an exception is already on its way) and always resets it.
template <typename S>
class AutoStatusThrower;

template <>
class AutoStatusThrower<Status> {
public:
    explicit AutoStatusThrower(Status& status) : m_status(status) {}
    ~AutoStatusThrower() noexcept(false);
    AutoStatusThrower(const AutoStatusThrower&) = delete;
    AutoStatusThrower& operator=(const AutoStatusThrower&) = delete;

private:
    Status& m_status;
};

}  // namespace qverr

namespace qvafa {
namespace detail {

enum LockKind { kShared = 1, kExclusive = 2 };

void lockImpl(int fd, LockKind kind, qverr::Status& status);
bool tryLockImpl(int fd, LockKind kind, qverr::Status& status);

struct FileLockImpl {
    int fd;
};

}  // namespace detail

// Does not own the descriptor; destruction does not unlock.
class FileLock {
public:
    FileLock(FILE* file, qverr::Status& status);
    FileLock(int fd, qverr::Status& status);
    explicit FileLock(FILE* file);
    explicit FileLock(int fd);

    void lock(qverr::Status& status);
    void lock();
    void lock_sharable(qverr::Status& status);
    void lock_sharable();
    bool try_lock(qverr::Status& status);
    bool try_lock();
    bool try_lock_sharable(qverr::Status& status);
    bool try_lock_sharable();
    void unlock();
    void unlock_sharable();

private:
    detail::FileLockImpl m_impl;
};

}  // namespace qvafa
