// The serial carriol's frame: process start-up and tear-down and the list of
// port resources shared by the sessions of this process.
#pragma once

#include "SerialInstrRsrc.h"

#include <memory>
#include <string>
#include <vector>

namespace nSerialLink {

class CCarriol {
public:
    static ViStatus InitializeProcess(visaLibHandle bundle);
    static void DestroyProcess();
};

// Port resources of this process, one per board, each with the handles of
// the sessions that use it.
class CConnectionList {
public:
    // The board's resource with `vi` added; a new one is constructed (isNew
    // 1) when the board has none. Null when construction failed.
    CSerialInstrRsrc* AddSession(ViUInt16 key, ViSession vi, ViUInt16* isNew);
    // Removes `vi`; the last session's leaving cleans the resource up and
    // deletes it. 1 when the session was found.
    ViUInt16 RemoveSession(CSerialInstrRsrc* rsrc, ViSession vi, ViStatus* status, ViUInt16* wasLast);
    // Forgets every resource without closing it (process tear-down).
    void Abandon();

private:
    std::vector<CSerialInstrRsrc*> m_rsrcs;
};

CConnectionList& Connections();

}  // namespace nSerialLink
