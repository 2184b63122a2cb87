/*
 * Emulates a file-system event stream on Linux with inotify. Each path given to Create becomes a
 * Watch. Start arms the watches and launches a thread that polls the inotify descriptor together
 * with an eventfd used to stop it. Raw events are mapped to stream flags and collected in pending;
 * the first event of a batch fixes a deadline from the latency. When that deadline passes, flush
 * hands the whole batch to the dispatch queue, where deliver calls the callback once with parallel
 * path and flag arrays. A missing directory is watched through its nearest existing ancestor and
 * re-armed whenever that ancestor changes.
 */
#include "qv/platform/fsevents/fsevents.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// IN_ONLYDIR makes inotify_add_watch fail on a non-directory. A regular file at a watched path is
// therefore handled like a missing directory, and an ancestor is watched instead.
constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                   IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// On an ancestor of a missing directory: anything that may make it appear.
constexpr std::uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct Watch {
    std::string path;
    int wd = -1;
    bool onAncestor = false;  // the directory is missing; wd watches an ancestor
};

struct Event {
    std::string path;
    std::uint32_t flags;
};

struct Delivery {
    QvFSEventStreamRef stream;
    QvFSEventStreamCallback callback;
    void* info;
    std::vector<Event> events;
};

// Runs on the dispatch queue. The c_str pointers live only until d is deleted, so a callback must
// copy any path it wants to keep.
void deliver(void* p) {
    auto* d = static_cast<Delivery*>(p);
    std::vector<const char*> paths;
    std::vector<std::uint32_t> flags;
    for (const Event& e : d->events) {
        paths.push_back(e.path.c_str());
        flags.push_back(e.flags);
    }
    d->callback(d->stream, d->info, paths.size(), paths.data(), flags.data());
    delete d;
}

// Examples: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// One inotify mask can set several flags. A mask with none of these bits gives 0, and handle then
// records no event.
std::uint32_t flagsOf(std::uint32_t mask) {
    std::uint32_t f = 0;
    if (mask & IN_CREATE) f |= kQvFSEventFlagItemCreated;
    if (mask & IN_DELETE) f |= kQvFSEventFlagItemRemoved;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) f |= kQvFSEventFlagItemRenamed;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) f |= kQvFSEventFlagItemModified;
    if (mask & IN_ATTRIB) f |= kQvFSEventFlagItemInodeMetaMod;
    return f;
}

}  // namespace

struct QvFSEventStream {
    QvFSEventStreamCallback callback = nullptr;
    void* info = nullptr;
    std::vector<Watch> watches;
    std::chrono::nanoseconds latency{};
    std::uint32_t flags = 0;
    QvDispatchQueueRef queue = nullptr;
    int inotifyFd = -1;
    int stopFd = -1;
    std::thread thread;
    bool started = false;

    std::vector<Event> pending;
    bool havePending = false;
    Clock::time_point deadline{};
    Clock::time_point lastDelivery = Clock::time_point::min();

    // The thread must already be joined before this runs, because run polls and reads these
    // descriptors.
    ~QvFSEventStream() {
        if (inotifyFd >= 0) close(inotifyFd);
        if (stopFd >= 0) close(stopFd);
    }

    void addEvent(std::string path, std::uint32_t f) {
        Clock::time_point now = Clock::now();
        if (!havePending) {
            havePending = true;
            // quiet means nothing has been delivered yet, or the last delivery was at least one
            // latency ago.
            bool quiet = lastDelivery == Clock::time_point::min() || now - lastDelivery >= latency;
            // Example with latency 100 ms and NoDefer: an event 30 ms after a delivery gets
            // deadline lastDelivery + 100 ms, which is 70 ms from now. An event 150 ms after a
            // delivery gets deadline now. Without NoDefer the deadline is now + latency.
            deadline = (flags & kQvFSEventStreamCreateFlagNoDefer) && quiet ? now : now + latency;
            if ((flags & kQvFSEventStreamCreateFlagNoDefer) && !quiet) deadline = lastDelivery + latency;
        }
        // Later events join the batch without moving its deadline.
        pending.push_back(Event{std::move(path), f});
    }

    void flush() {
        if (!havePending) return;
        // The batch is moved into the Delivery, and clear() then leaves the moved-from vector
        // defined as empty.
        auto* d = new (std::nothrow) Delivery{this, callback, info, std::move(pending)};
        pending.clear();
        havePending = false;
        lastDelivery = Clock::now();
        if (d) qvDispatchAsync(queue, d, deliver);
    }

    // Watches the directory, or its nearest existing ancestor while it is
    // missing. Returns whether the directory itself is watched.
    bool arm(Watch& w) {
        if (w.wd >= 0) inotify_rm_watch(inotifyFd, w.wd);
        w.wd = inotify_add_watch(inotifyFd, w.path.c_str(), kDirMask);
        w.onAncestor = w.wd < 0;
        // Climbs one level per failed attempt, stopping at the first ancestor that can be watched
        // or after trying "/" or ".". Example: for /t/later/deeper with only /t present, it tries
        // /t/later/deeper, then /t/later, then watches /t.
        for (std::string up = parentOf(w.path); w.wd < 0; up = parentOf(up)) {
            w.wd = inotify_add_watch(inotifyFd, up.c_str(), kAncestorMask);
            if (up == "/" || up == ".") break;
        }
        return !w.onAncestor;
    }

    void rootChanged(Watch& w) {
        if (flags & kQvFSEventStreamCreateFlagWatchRoot) addEvent(w.path, kQvFSEventFlagRootChanged);
    }

    void handle(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            // An overflow means events were lost for any path, so every Watch is asked to rescan.
            for (Watch& w : watches) addEvent(w.path, kQvFSEventFlagMustScanSubDirs);
            return;
        }
        // Several Watches can share one wd (for instance, two missing paths under the same
        // ancestor), so every Watch is checked rather than stopping at the first match.
        for (Watch& w : watches) {
            if (w.wd != ev.wd) continue;
            if (w.onAncestor) {
                // Something changed above the missing directory: look again.
                if (arm(w)) rootChanged(w);
                continue;
            }
            // The directory itself was deleted or renamed. This reports a root change, then
            // watches the path again; if a new directory is already there, a second root change
            // follows.
            if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                rootChanged(w);
                if (arm(w)) rootChanged(w);  // replaced at once
                continue;
            }
            if (ev.mask & IN_IGNORED) {
                // The watch went away with its inode (deleted, or its file
                // system unmounted): follow the path again.
                w.wd = -1;
                if (arm(w)) rootChanged(w);
                continue;
            }
            std::uint32_t f = flagsOf(ev.mask);
            // ev.len is 0 for an event on the watched directory itself, which then reports the
            // directory's own path; otherwise the entry name is appended.
            if (f) addEvent(ev.len ? w.path + "/" + ev.name : w.path, f);
        }
    }

    void run() {
        // Room for 16 events with maximum-length names. The alignment lets records be read through
        // inotify_event pointers.
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;) {
            int timeout = -1;
            if (havePending) {
                // Rounding up to whole milliseconds keeps poll from waking just short of the
                // deadline and spinning. A deadline already passed gives a timeout of 0.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                timeout = left < 0 ? 0 : static_cast<int>(left);
            }
            pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            int n = poll(fds, 2, timeout);
            if (n < 0 && errno != EINTR) return;
            // A stop request ends the thread even with a batch pending; that batch is never
            // flushed.
            if (fds[1].revents) return;
            if (n > 0 && fds[0].revents) {
                ssize_t got = read(inotifyFd, buffer, sizeof buffer);
                // One read may return several records of varying length; each takes
                // sizeof(inotify_event) plus its padded name length ev->len.
                for (ssize_t off = 0; got > 0 && off < got;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
                    handle(*ev);
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
            // Checked after every wake, whether it came from events, a timeout or EINTR.
            if (havePending && Clock::now() >= deadline) flush();
        }
    }
};

QvFSEventStreamRef qvFSEventStreamCreate(QvFSEventStreamCallback callback, void* info, const char* const* paths,
                                         std::size_t count, double latencySeconds, std::uint32_t flags) {
    if (!callback || !paths || count == 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto* s = new (std::nothrow) QvFSEventStream;
    if (!s) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        s->callback = callback;
        s->info = info;
        s->flags = flags;
        // Example: 0.1 s becomes 100000000 ns. Zero or a negative value gives zero latency, so
        // every batch becomes due at once.
        s->latency = std::chrono::nanoseconds(static_cast<long long>(latencySeconds > 0 ? latencySeconds * 1e9 : 0));
        for (std::size_t i = 0; i < count; ++i) {
            std::string p = paths[i] ? paths[i] : "";
            while (p.size() > 1 && p.back() == '/') p.pop_back();
            s->watches.push_back(Watch{p});
        }
    } catch (...) {
        delete s;
        errno = ENOMEM;
        return nullptr;
    }
    s->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    s->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // errno is saved first because delete runs the destructor, whose close calls may overwrite it.
    if (s->inotifyFd < 0 || s->stopFd < 0) {
        int err = errno;
        delete s;
        errno = err;
        return nullptr;
    }
    return s;
}

void qvFSEventStreamSetDispatchQueue(QvFSEventStreamRef s, QvDispatchQueueRef queue) { s->queue = queue; }

bool qvFSEventStreamStart(QvFSEventStreamRef s) {
    if (!s->queue) {
        errno = EINVAL;
        return false;
    }
    if (s->started) return true;
    // Arming happens before the thread starts and before Start returns, so changes made right
    // after Start are already seen.
    for (Watch& w : s->watches) s->arm(w);  // "since now": no event for the start
    try {
        s->thread = std::thread([s] { s->run(); });
    } catch (...) {
        errno = EAGAIN;
        return false;
    }
    s->started = true;
    return true;
}

void qvFSEventStreamStop(QvFSEventStreamRef s) {
    if (!s || !s->started) return;
    std::uint64_t one = 1;
    // The eventfd write makes run's poll report stopFd readable. The write is retried when a
    // signal interrupts it.
    while (write(s->stopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    s->thread.join();
    s->started = false;
    // Let the next start begin afresh.
    std::uint64_t drain;
    // The eventfd counter stays nonzero after the write. Without reading it back, a restarted
    // thread would see stopFd readable and exit at once.
    while (read(s->stopFd, &drain, sizeof drain) > 0) {
    }
}

void qvFSEventStreamInvalidate(QvFSEventStreamRef s) {
    // Afterwards, Start fails with EINVAL until a queue is set again.
    if (s) s->queue = nullptr;
}

void qvFSEventStreamRelease(QvFSEventStreamRef s) {
    if (!s) return;
    // Stopping joins the thread before delete, so run never touches a freed stream.
    qvFSEventStreamStop(s);
    delete s;
}
