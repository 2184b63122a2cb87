// Process-wide state of the serial carriol that its parts share: the
// cross-process port table, the three semaphores and the find-list counter.
#pragma once

#include <qv/visa/visacarriol.h>

#include <cstdint>

namespace nSerialLink {

class CSerialGlobalOS;

constexpr ViUInt16 kMaxBoard = 256;
constexpr ViUInt16 kNoIndex = 0xFFFF;

enum : ViUInt16 { kStateDisabled = 0, kStateEnabled = 1, kStateNotListed = 2 };

// One record per board number of "QV-VISA Serial Carriol Shared Data";
// record 0 belongs to no board.
struct tPortRecord {
    ViUInt32 ownerPid;  // process that has the port open, 0 = none
    ViUInt16 state;     // kStateDisabled, kStateEnabled, kStateNotListed
    ViUInt16 index;     // entry of ASRL-RSRC-ALIAS naming the board, kNoIndex = none
    ViUInt16 isStatic;  // that entry's Static<i>
    ViUInt16 reserved;
};
static_assert(sizeof(tPortRecord) == 12);

constexpr const char* kSharedBlockName = "QV-VISA Serial Carriol Shared Data";
constexpr ViUInt32 kSharedBlockSize = (kMaxBoard + 1) * sizeof(tPortRecord);

struct tGlobals {
    tPortRecord* portTable = nullptr;
    visaSemHandle* ioSem = nullptr;       // process-local, recursive
    visaSemHandle* rsrcSem = nullptr;     // process-local, recursive
    ViInt32 openFindLists = 0;
    CSerialGlobalOS* os = nullptr;  // the global OS object
};
extern tGlobals g;

// Maps the port table and allocates the semaphores (the carriol semaphore
// is the framework's, global and recursive); a newly created table is
// marked all not listed. Used at start-up (and by tests of the parts).
ViStatus AttachSharedState();

// Holds a VISA semaphore, waiting without limit.
class tSemLock {
public:
    explicit tSemLock(visaSemHandle* sem) : m_sem(sem) {
        if (m_sem) visaSemAcquire(m_sem, VI_TMO_INFINITE, &m_acquired);
    }
    ~tSemLock() {
        if (m_acquired) visaSemRelease(m_sem, &m_acquired);
    }
    tSemLock(const tSemLock&) = delete;
    tSemLock& operator=(const tSemLock&) = delete;

private:
    visaSemHandle* m_sem;
    ViUInt16 m_acquired = 0;
};

}  // namespace nSerialLink
