/*
 * Implements FileLock on top of flock, plus the copy and what() of qverr's exception types and the
 * destructor that turns a failed status into a thrown Exception. Each lock call comes in two
 * forms. The status form does nothing once the status already holds an error. The throwing form
 * runs the status form on a local status under an AutoStatusThrower. A signal interrupting flock
 * (EINTR) is retried. Any other flock failure becomes an OS-fault status with the errno detail
 * added as JSON, except EWOULDBLOCK from a try-lock, which just means false.
 */
#include <qv/carriols/gpib/rsrcstore/FileLock.h>

#include <qv/pal/user/jsonz.h>

#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace qverr {

// The status is duplicated through qverr_Status_copy rather than member-wise.
ExceptionBase::ExceptionBase(const ExceptionBase& other) : std::exception(other) {
    qverr_Status_copy(&m_status, &other.m_status);
}

// Falls back to an empty string when the status carries no JSON.
const char* ExceptionBase::what() const noexcept { return m_status.json ? m_status.json : ""; }

AutoStatusThrower<Status>::~AutoStatusThrower() noexcept(false) {
    // Raises only for an error (negative code) and only when no exception is already unwinding,
    // because throwing during unwinding would terminate the process.
    const bool raise = m_status.code < 0 && std::uncaught_exceptions() == 0;
    Exception e;
    // The error moves into the exception, so resetting the code below leaves the wrapped status
    // clear in both cases.
    if (raise) qverr_Status_assignMove(&e.status(), &m_status, nullptr);
    m_status.code = 0;
    if (m_status.jsonCallback) m_status.jsonCallback(&m_status, 0);
    if (raise) throw e;
}

}  // namespace qverr

namespace qvafa {
namespace detail {
namespace {

// Status -52008 with where it happened and the errno behind it.
void setOsFault(qverr::Status& status, int line, int err) {
    static const qverr_Location kLock = {"qvafa/internal/FileLockImpl", 218, "QvVi488", "qvapalerr_osFault"};
    static const qverr_Location kTry = {"qvafa/internal/FileLockImpl", 237, "QvVi488", "qvapalerr_osFault"};
    bool written = false;
    // When the code cannot be set, no errno detail is attached.
    if (!qverr_Status_setCodeWithLocationAndConstant(&status, qvapalerr_osFault, line == 218 ? &kLock : &kTry,
                                                     &written))
        return;
    char text[256] = {};
    // This is the GNU form of strerror_r, whose result may point somewhere other than text; that
    // is why msg is used and not text.
    const char* msg = strerror_r(err, text, sizeof text);
    std::string inner = "{\"api\":\"errno\",\"code\":" + std::to_string(err);
    if (msg != nullptr && *msg != '\0') {
        inner += ",\"string\":\"";
        for (const char* c = msg; *c; ++c) {
            // Quotes and backslashes are escaped so the message stays a valid JSON string, e.g.
            // a"b becomes a\"b.
            if (*c == '"' || *c == '\\') inner += '\\';
            inner += *c;
        }
        inner += '"';
    }
    inner += '}';
    // Reserves room for the existing JSON plus the new object plus 32 characters of slack; the
    // detail is added only if the reservation succeeded.
    char* end = qverr_Status_jsonReserve(&status, static_cast<uint32_t>(std::strlen(status.json ? status.json : "{}") +
                                                                        inner.size() + 32));
    if (end != nullptr) jsonz_addJSON(end, "internal_error", inner.c_str());
}

int flockRetry(int fd, int op) {
    int r;
    do {
        r = ::flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

}  // namespace

void lockImpl(int fd, LockKind kind, qverr::Status& status) {
    if (status.code < 0) return;
    if (flockRetry(fd, kind == kExclusive ? LOCK_EX : LOCK_SH) != 0) setOsFault(status, 218, errno);
}

bool tryLockImpl(int fd, LockKind kind, qverr::Status& status) {
    if (status.code < 0) return false;
    if (flockRetry(fd, (kind == kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
    // EWOULDBLOCK means another holder has the lock: the result is false and the status is left
    // untouched.
    if (errno != EWOULDBLOCK) setOsFault(status, 237, errno);
    return false;
}

}  // namespace detail

namespace {
// The thrower's destructor runs after f has returned. If f left an error in the status, Exception
// is thrown then and the value f returned is discarded.
template <typename F>
auto throwing(F f) {
    qverr::Status status;
    qverr::AutoStatusThrower<qverr::Status> thrower(status);
    return f(status);
}
}  // namespace

// A status already in error, or a null file, gives descriptor -1, so any later flock on this lock
// fails.
FileLock::FileLock(FILE* file, qverr::Status& status) : m_impl{status.code < 0 || !file ? -1 : fileno(file)} {}
FileLock::FileLock(int fd, qverr::Status& status) : m_impl{status.code < 0 ? -1 : fd} {}
FileLock::FileLock(FILE* file) : m_impl{file ? fileno(file) : -1} {}
FileLock::FileLock(int fd) : m_impl{fd} {}

void FileLock::lock(qverr::Status& status) { detail::lockImpl(m_impl.fd, detail::kExclusive, status); }
void FileLock::lock() {
    throwing([&](qverr::Status& s) { lock(s); });
}
void FileLock::lock_sharable(qverr::Status& status) { detail::lockImpl(m_impl.fd, detail::kShared, status); }
void FileLock::lock_sharable() {
    throwing([&](qverr::Status& s) { lock_sharable(s); });
}
bool FileLock::try_lock(qverr::Status& status) { return detail::tryLockImpl(m_impl.fd, detail::kExclusive, status); }
bool FileLock::try_lock() {
    return throwing([&](qverr::Status& s) { return try_lock(s); });
}
bool FileLock::try_lock_sharable(qverr::Status& status) {
    return detail::tryLockImpl(m_impl.fd, detail::kShared, status);
}
bool FileLock::try_lock_sharable() {
    return throwing([&](qverr::Status& s) { return try_lock_sharable(s); });
}
// Unlock ignores failures. Both unlock forms release whichever lock is held, since flock has a
// single LOCK_UN.
void FileLock::unlock() { detail::flockRetry(m_impl.fd, LOCK_UN); }
void FileLock::unlock_sharable() { detail::flockRetry(m_impl.fd, LOCK_UN); }

}  // namespace qvafa
