/*
 * Each directory gets a file-system event stream whose callback runs on one private dispatch queue
 * and writes the delivering stream's handle into a non-blocking events pipe. wait() polls that
 * pipe together with a separate terminate pipe. Errors go into a qverr::Status through raise(),
 * which records a code and a static location, and can add errno text and a JSON debug object. The
 * overloads without a status wrap the same calls in an AutoStatusThrower. Both pipes are made
 * before the queue and streams, and the streams are stopped and the queue drained before the pipes
 * close. FileModificationTime reads a file stamp and maps its errno to a status code.
 */
#include "DirectoryMonitor.h"

#include <qv/pal/user/jsonz.h>
#include <qv/platform/fsevents/fsevents.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qvafa {

namespace {

// Component name stored in every location built by QVAFA_LOCATION.
const char* const kComponent = "visasysexpert";

// JSON text of a string value.
std::string quoted(const char* s) {
    std::string out = "\"";
    for (const char* c = s; *c; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u == '"' || u == '\\') {
            out += '\\';
            out += *c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += *c;
        }
    }
    return out + "\"";
}

void addDetail(qverr::Status& status, const char* name, const std::string& json) {
    // The reservation is sized from the JSON the status already holds (2 when it holds none), plus
    // the new value, the name and 16 bytes of slack; when the reserve returns null the detail is
    // dropped without a report.
    std::size_t used = status.json ? std::strlen(status.json) : 2;
    char* end = qverr_Status_jsonReserve(&status, static_cast<std::uint32_t>(used + json.size() + std::strlen(name) + 16));
    if (end) jsonz_addJSON(end, name, json.c_str());
}

// Sets code at a location; with err, adds the errno details; with debug,
// the "qvafa_debug" object.
void raise(qverr::Status& status, std::int32_t code, const qverr_Location& where, int err = 0,
           const std::string& debug = {}) {
    bool written = false;
    // When this call returns false, neither the errno details nor the debug object are added.
    if (!qverr_Status_setCodeWithLocationAndConstant(&status, code, &where, &written)) return;
    if (err) {
        char text[256] = {};
        // The result is assigned to a pointer, so this is the GNU form, which may return a static
        // string instead of filling text; msg is used for that reason.
        const char* msg = strerror_r(err, text, sizeof text);
        addDetail(status, "internal_error",
                  "{\"api\":\"errno\",\"code\":" + std::to_string(err) + ",\"string\":" + quoted(msg ? msg : "") + "}");
    }
    if (!debug.empty()) addDetail(status, "qvafa_debug", debug);
}

// Each use defines a function-local static, so every use site builds its location once, with the
// file and the line of that use.
#define QVAFA_LOCATION(name, constant) \
    static const qverr_Location name = {__FILE__, __LINE__, kComponent, constant}

// Sets fd to -1 after closing, so a second call on the same descriptor does nothing; a negative fd
// is skipped.
void closeRetry(int& fd) {
    if (fd < 0) return;
    // Linux closes the descriptor even when close() is interrupted.
    ::close(fd);
    fd = -1;
}

}  // namespace

NonBlockingPipe::NonBlockingPipe(qverr::Status& status) {
    // After an earlier error no pipe is made and both ends stay -1, which the destructor then
    // skips.
    if (status.isError()) return;
    QVAFA_LOCATION(kPipe, "qvapalerr_osFault");
    if (::pipe(m_fds) != 0) {
        m_fds[0] = m_fds[1] = -1;
        raise(status, qvapalerr_osFault, kPipe, errno);
        return;
    }
    // F_SETFL replaces the status flags with O_NONBLOCK alone, and the close-on-exec result is not
    // checked; if a step fails, both descriptors stay open until the destructor closes them.
    for (int fd : m_fds) {
        int r;
        do {
            r = ::fcntl(fd, F_SETFL, O_NONBLOCK);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            raise(status, qvapalerr_osFault, kPipe, errno);
            return;
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

NonBlockingPipe::~NonBlockingPipe() {
    closeRetry(m_fds[0]);
    closeRetry(m_fds[1]);
}

namespace detail {

// The members are declared so that the pipes are destroyed after the queue and the streams.
class DirectoryMonitorImpl {
public:
    // Both pipes share the status, so a pipe failure makes the body return before any queue or
    // stream is created.
    DirectoryMonitorImpl(const char* const* dirs, std::size_t count, qverr::Status& status)
        : m_events(status), m_terminate(status) {
        if (status.isError()) return;
        QVAFA_LOCATION(kQueue, "qvapalerr_memoryFull");
        m_queue = qvDispatchQueueCreate("com.qv.visasysexpert.directorymonitor");
        if (!m_queue) {
            raise(status, qvapalerr_memoryFull, kQueue);
            return;
        }
        addAllDirectories(dirs, count, status);
    }

    // The streams are stopped and the queue drained in the body, before the member pipes are
    // destroyed, so no queued callback writes to a closed descriptor.
    ~DirectoryMonitorImpl() {
        removeAllDirectories();
        if (m_queue) {
            // Returns once every delivery already queued has written its record.
            qvDispatchSync(m_queue, nullptr, [](void*) {});
            qvDispatchRelease(m_queue);
        }
    }

    // Reserving first keeps push_back from throwing inside the loop. The loop stops at the first
    // error, so each stored stream keeps its directory's position, which wait() reports as the
    // index.
    void addAllDirectories(const char* const* dirs, std::size_t count, qverr::Status& status) {
        QVAFA_LOCATION(kList, "qvapalerr_memoryFull");
        try {
            m_streams.reserve(count);
        } catch (const std::bad_alloc&) {
            raise(status, qvapalerr_memoryFull, kList);
            return;
        }
        for (std::size_t i = 0; i < count && !status.isError(); ++i) {
            QvFSEventStreamRef s = acquireMonitorHandle(dirs[i], status);
            if (s) m_streams.push_back(s);
        }
    }

    // A null directory is reported as memoryFull at the path location. The callback gets the
    // address of the events pipe's write descriptor, which stays valid because the impl lives on
    // the heap and outlives its streams.
    QvFSEventStreamRef acquireMonitorHandle(const char* dir, qverr::Status& status) {
        QVAFA_LOCATION(kCreate, "qvapalerr_osFault");
        QVAFA_LOCATION(kStart, "qvapalerr_osFault");
        QVAFA_LOCATION(kPath, "qvapalerr_memoryFull");
        if (!dir) {
            raise(status, qvapalerr_memoryFull, kPath);
            return nullptr;
        }
        const char* paths[] = {dir};
        // No defer: the first change of a quiet period wakes the waiter at
        // once, later ones are grouped over 0.1 s. Watch root: the folder
        // itself being removed or renamed is a change too.
        QvFSEventStreamRef s = qvFSEventStreamCreate(
            streamCallback, m_events.writePipePointer(), paths, 1, 0.1,
            kQvFSEventStreamCreateFlagNoDefer | kQvFSEventStreamCreateFlagWatchRoot);
        if (!s) {
            raise(status, qvapalerr_osFault, kCreate, errno, "{\"directory_path\":" + quoted(dir) + "}");
            return nullptr;
        }
        // The queue is set before the stream starts, so deliveries run on the serial queue; a
        // stream that fails to start is stopped, invalidated and released before null is returned.
        qvFSEventStreamSetDispatchQueue(s, m_queue);
        if (!qvFSEventStreamStart(s)) {
            raise(status, qvapalerr_osFault, kStart, errno);
            releaseMonitorHandle(s);
            return nullptr;
        }
        return s;
    }

    static void releaseMonitorHandle(QvFSEventStreamRef s) {
        if (!s) return;
        qvFSEventStreamStop(s);
        qvFSEventStreamInvalidate(s);
        qvFSEventStreamRelease(s);
    }

    void removeAllDirectories() {
        for (QvFSEventStreamRef s : m_streams) releaseMonitorHandle(s);
        m_streams.clear();
    }

    bool wait(std::uint32_t timeoutMs, std::int32_t* index, qverr::Status& status) {
        if (status.isError()) return false;
        QVAFA_LOCATION(kPoll, "qvapalerr_osFault");
        QVAFA_LOCATION(kTimeout, "qvapalerr_operationTimedOut");
        QVAFA_LOCATION(kRead, "qvapalerr_osFault");
        // poll rather than select: descriptors above FD_SETSIZE stay safe.
        pollfd fds[2] = {{m_events.readPipeDescriptor(), POLLIN, 0}, {m_terminate.readPipeDescriptor(), POLLIN, 0}};
        // kNoLimit maps to -1, which poll treats as no limit; larger values are clamped, so
        // 0xFFFFFFFE waits 2147483647 ms.
        int timeout = timeoutMs == DirectoryMonitor::kNoLimit ? -1
                      : timeoutMs > static_cast<std::uint32_t>(INT32_MAX) ? INT32_MAX
                                                                          : static_cast<int>(timeoutMs);
        int n;
        // An interrupted wait restarts with the full limit, as select would.
        do {
            n = ::poll(fds, 2, timeout);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            raise(status, qvapalerr_osFault, kPoll, errno);
            return false;
        }
        // The debug object carries the limit asked for, for example {"requested_timeout_ms":500}.
        if (n == 0) {
            raise(status, qvapalerr_operationTimedOut, kTimeout, 0,
                  "{\"requested_timeout_ms\":" + std::to_string(timeoutMs) + "}");
            return false;
        }
        if (fds[1].revents) return false;  // terminated: left unread for every later wait
        // Exactly one pointer-sized record is read; writes that small are atomic on a pipe, so
        // records never interleave, and a short read is reported as EIO.
        QvFSEventStreamRef who = nullptr;
        ssize_t got;
        do {
            got = ::read(m_events.readPipeDescriptor(), &who, sizeof who);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(sizeof who)) {
            raise(status, qvapalerr_osFault, kRead, got < 0 ? errno : EIO);
            return false;
        }
        // Linear search: a handle missing from the list yields m_streams.size().
        if (index) {
            std::size_t i = 0;
            while (i < m_streams.size() && m_streams[i] != who) ++i;
            *index = static_cast<std::int32_t>(i);
        }
        return true;
    }

    // Writes four bytes to the terminate pipe, which is never read, so it stays readable; if the
    // pipe is full the write fails with EAGAIN and the loop ends, while the earlier bytes still
    // wake every wait.
    void terminate() {
        const std::uint32_t zero = 0;
        while (::write(m_terminate.writePipeDescriptor(), &zero, sizeof zero) < 0 && errno == EINTR) {
        }
    }

private:
    // On the queue: one record per delivery. A full pipe drops it, since an
    // unread record is already waiting.
    static void streamCallback(QvFSEventStreamRef stream, void* info, std::size_t, const char* const*,
                               const std::uint32_t*) {
        // info is the address of the events pipe's write descriptor, passed when the stream was
        // created.
        int fd = *static_cast<int*>(info);
        while (::write(fd, &stream, sizeof stream) < 0 && errno == EINTR) {
        }
    }

    NonBlockingPipe m_events;
    NonBlockingPipe m_terminate;
    QvDispatchQueueRef m_queue = nullptr;
    std::vector<QvFSEventStreamRef> m_streams;
};

}  // namespace detail

// Errors stay in status; m_impl is still created, so the monitor exists even when status reports
// an error.
DirectoryMonitor::DirectoryMonitor(const char* const* dirs, std::size_t count, qverr::Status& status)
    : m_impl(std::make_unique<detail::DirectoryMonitorImpl>(dirs, count, status)) {}

// A single directory is passed as a one-element array through the parameter's address, which stays
// valid for the delegated call.
DirectoryMonitor::DirectoryMonitor(const char* dir, qverr::Status& status) : DirectoryMonitor(&dir, 1, status) {}

// The thrower sits in an inner scope, so the error surfaces when that scope closes, after m_impl
// has been assigned.
DirectoryMonitor::DirectoryMonitor(const char* const* dirs, std::size_t count) {
    qverr::Status status;
    {
        qverr::AutoStatusThrower<qverr::Status> thrower(status);
        m_impl = std::make_unique<detail::DirectoryMonitorImpl>(dirs, count, status);
    }
}

DirectoryMonitor::DirectoryMonitor(const char* dir) : DirectoryMonitor(&dir, 1) {}

DirectoryMonitor::~DirectoryMonitor() = default;

bool DirectoryMonitor::waitOnEvent(std::int32_t* index, qverr::Status& status) {
    return m_impl->wait(kNoLimit, index, status);
}

bool DirectoryMonitor::waitOnEvent(std::uint32_t timeoutMs, std::int32_t* index, qverr::Status& status) {
    return m_impl->wait(timeoutMs, index, status);
}

// Delegates to the throwing timeout overload with kNoLimit.
bool DirectoryMonitor::waitOnEvent(std::int32_t* index) { return waitOnEvent(kNoLimit, index); }

bool DirectoryMonitor::waitOnEvent(std::uint32_t timeoutMs, std::int32_t* index) {
    qverr::Status status;
    bool result;
    {
        qverr::AutoStatusThrower<qverr::Status> thrower(status);
        result = m_impl->wait(timeoutMs, index, status);
    }
    return result;
}

// Callable from any thread; every wait after it returns false.
void DirectoryMonitor::terminate() { m_impl->terminate(); }

FileModificationTime::FileModificationTime(const char* path, qverr::Status& status) {
    if (status.isError()) return;
    QVAFA_LOCATION(kPerm, "qvapalerr_insufficientPermissions");
    QVAFA_LOCATION(kOs, "qvapalerr_osFault");
    int err = qvFileStampRead(path, &m_stamp);
    // EACCES and EPERM become insufficientPermissions and any other nonzero result an OS fault;
    // the errno text is attached in both cases.
    if (err == EACCES || err == EPERM)
        raise(status, qvapalerr_insufficientPermissions, kPerm, err);
    else if (err)
        raise(status, qvapalerr_osFault, kOs, err);
}

// A temporary built through the status constructor is assigned to *this; the thrower, declared
// first, throws when the constructor body ends.
FileModificationTime::FileModificationTime(const char* path) {
    qverr::Status status;
    qverr::AutoStatusThrower<qverr::Status> thrower(status);
    *this = FileModificationTime(path, status);
}

}  // namespace qvafa
