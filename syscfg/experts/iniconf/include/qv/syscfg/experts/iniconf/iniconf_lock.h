// The machine-wide lock every writer of visaconf.ini holds around re-read,
// change and save, so two writers (the VISA expert, the LXI daemon) never
// lose each other's changes. A crashed holder's lock is dropped by the system.
#pragma once

#include <memory>

namespace qv::dsc::osdep {
class Mutex;
}

// The lock's name, as every writer uses it.
extern const wchar_t* const kCfgWriterLockName;  // L"Global\\visaconfmutex"

class CfgWriterLock {
public:
    // Blocks until held; throws the foundation's exception when the lock
    // file cannot be used.
    CfgWriterLock();
    ~CfgWriterLock();
    CfgWriterLock(const CfgWriterLock&) = delete;
    CfgWriterLock& operator=(const CfgWriterLock&) = delete;

private:
    std::unique_ptr<qv::dsc::osdep::Mutex> m_mutex;
};
