// A lock named machine-wide: a per-name in-process lock plus an exclusive
// advisory lock on a lock file in the shared inter-process directory
// (/var/tmp/velcor/shared/mutex/<name in lower case>). Names differing only
// in case are one lock, in the process and machine-wide. The system drops the
// file lock when its holder exits, so a crashed holder never blocks the others.
#pragma once

#include "qv/foundation/Basics.h"
#include "qv/foundation/StringFwd.h"

namespace qv::dsc::osdep {

class Mutex {
public:
    // Opens or creates the lock file. Names are file names: empty names, ".",
    // ".." and names holding '/' throw InvalidArgument; directory and file
    // failures throw as the path layer does.
    explicit Mutex(const WideString& name);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Blocks until this thread holds the name in the process and the process
    // holds the file lock; recursive for the holding thread. Throws
    // PosixError when the file lock fails.
    void lock();
    bool tryLock();
    // Releases one level; the file lock goes with the last level.
    void unlock();

    struct Instance;

private:
    Instance* instance_;
};

} // namespace qv::dsc::osdep
