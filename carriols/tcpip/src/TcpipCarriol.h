// Process-wide state of the TCP/IP carriol and its carriol semaphore.
#pragma once

#include <visacarriol.h>

#include <qv/carriol/CarriolTable.h>

namespace qvvisa::tcpip {

class CCarriol {
public:
    // Runs when the image is loaded: semaphore, shared block, tables.
    static ViStatus InitializeProcess(visaLibHandle bundle);
    // Runs when the image is unloaded; with checkProcess set, does nothing in
    // a process other than the one that initialised (a forked child).
    static void DestroyProcess(ViUInt16 checkProcess);

    static visaLibHandle sm_hTcpipCarriol;
    static qv::carriol::tProcessOwner sm_owner;
};

// System-wide, re-entrant lock around find, open, close and asynchronous
// reads; always taken before a session's own I/O lock.
class tCarriolSemLock {
public:
    tCarriolSemLock();
    ~tCarriolSemLock();
    tCarriolSemLock(const tCarriolSemLock&) = delete;
    tCarriolSemLock& operator=(const tCarriolSemLock&) = delete;
    ViStatus status() const { return m_status; }

private:
    ViUInt16 m_acquired = 0;
    ViStatus m_status;
};

// Section of visaconf.ini that configures the carriol.
inline constexpr const char* kIniSection = "TCPIP-RSRCS";

// Path of visaconf.ini; false when the configuration folder is unknown.
bool ConfigIniPath(char (&path)[1024]);

}  // namespace qvvisa::tcpip
