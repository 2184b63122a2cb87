// Sleeping until something changes in one or more directories, and file
// times with nanoseconds.
//
// A DirectoryMonitor runs one file-system event stream per directory on a
// private serial queue; each delivery only writes a record (the delivering
// stream's handle) into a non-blocking pipe, so one thread can wait with an
// optional time limit. terminate() writes into a second pipe that is never
// read, so the current and every later wait end at once.
//
// Errors are statuses (the first error wins); the variants without a status
// throw qverr::Exception instead.
#pragma once

#include <qv/carriols/gpib/rsrcstore/FileLock.h>  // qverr::Exception, qverr::AutoStatusThrower
#include <qv/pal/user/qverr/Status.h>
#include <qv/platform/fsevents/filetime.h>

#include <cstdint>
#include <memory>

enum : std::int32_t {
    qvapalerr_operationTimedOut = -52007,
    qvapalerr_insufficientPermissions = -52026,
};

namespace qvafa {

// A pipe whose two ends are non-blocking; -1 in both ends when it could not
// be made.
class NonBlockingPipe {
public:
    explicit NonBlockingPipe(qverr::Status& status);
    ~NonBlockingPipe();
    NonBlockingPipe(const NonBlockingPipe&) = delete;
    NonBlockingPipe& operator=(const NonBlockingPipe&) = delete;

    int readPipeDescriptor() const { return m_fds[0]; }
    int writePipeDescriptor() const { return m_fds[1]; }
    int* readPipePointer() { return &m_fds[0]; }
    int* writePipePointer() { return &m_fds[1]; }

private:
    int m_fds[2] = {-1, -1};
};

namespace detail {
class DirectoryMonitorImpl;
}

class DirectoryMonitor {
public:
    // Directories are UTF-8 paths.
    DirectoryMonitor(const char* const* directories, std::size_t count, qverr::Status& status);
    DirectoryMonitor(const char* directory, qverr::Status& status);
    DirectoryMonitor(const char* const* directories, std::size_t count);
    explicit DirectoryMonitor(const char* directory);
    // Must not overlap a wait: terminate and join the waiting thread first.
    ~DirectoryMonitor();
    DirectoryMonitor(const DirectoryMonitor&) = delete;
    DirectoryMonitor& operator=(const DirectoryMonitor&) = delete;

    static constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;

    // True when a directory changed (index: its position in the list given
    // at construction, or the count when the stream is unknown); false when
    // terminated, timed out (-52007) or failed. One record is consumed per
    // wait, so a burst of deliveries wakes the waiter several times.
    bool waitOnEvent(std::int32_t* index, qverr::Status& status);
    bool waitOnEvent(std::uint32_t timeoutMs, std::int32_t* index, qverr::Status& status);
    bool waitOnEvent(std::int32_t* index = nullptr);
    bool waitOnEvent(std::uint32_t timeoutMs, std::int32_t* index);
    // Any thread, any time.
    void terminate();

private:
    std::unique_ptr<detail::DirectoryMonitorImpl> m_impl;
};

// A file's presence and modification time with nanoseconds (plus size and
// inode, so a same-tick rewrite or a replacement by rename still differs).
class FileModificationTime {
public:
    FileModificationTime() = default;
    FileModificationTime(const char* path, qverr::Status& status);
    explicit FileModificationTime(const char* path);

    bool exists() const { return m_stamp.exists; }
    std::int64_t seconds() const { return m_stamp.sec; }
    std::int64_t nanoseconds() const { return m_stamp.nsec; }
    bool operator==(const FileModificationTime& o) const { return m_stamp == o.m_stamp; }
    bool operator!=(const FileModificationTime& o) const { return !(*this == o); }

private:
    QvFileStamp m_stamp;
};

template <class T>
class FileChangeEvaluator;

template <>
class FileChangeEvaluator<FileModificationTime> {
public:
    // The path is borrowed and must outlive the evaluator. Reads the current
    // time (throws like FileModificationTime).
    explicit FileChangeEvaluator(const char* path) : m_path(path), m_last(path) {}

    // Whether the time or presence differs from the last one seen, which is
    // replaced; on an error the last time stays and qverr::Exception is thrown.
    bool changed() {
        FileModificationTime now(m_path);
        bool differs = now != m_last;
        m_last = now;
        return differs;
    }

private:
    const char* m_path;
    FileModificationTime m_last;
};

}  // namespace qvafa
