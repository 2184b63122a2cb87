/*
 * Discovers the serial ports present and gives each a board number, kept in g.portTable and
 * written to the ini. SerialQueryAvailable lists ports through the system, falling back to opening
 * each board number when that is unsupported. It then assigns numbers in four passes: enabled
 * static entries, previously known ini entries, a number the system name maps to directly, and
 * finally the lowest free board. A pass that takes a port clears its unclaimed flag so later
 * passes skip it. Ports are probed by opening them non-blocking and exclusively, then releasing
 * exclusivity before closing.
 */
#include "SerialGlobalOS.h"

#include "SerialGlobals.h"
#include "SerialIni.h"
#include "SerialParser.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace nSerialLink {

ViStatus CSerialGlobalOSBase::CheckDataBits(ViUInt16 dataBits) {
    // Accepts 5 through 8; 9, for example, gives VI_ERROR_NSUP_ATTR_STATE.
    return dataBits >= 5 && dataBits <= 8 ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
}

// Returns the same defaults for every port; the name is ignored.
ViStatus CSerialGlobalOSBase::GetPortSettingsFromSystem(const char*, ViUInt32* baud, ViUInt16* dataBits,
                                                        ViUInt16* stopBits, ViUInt16* parity, ViUInt16* flowControl) {
    *baud = 9600;
    *dataBits = 8;
    *stopBits = 10;
    *parity = 0;
    *flowControl = 0;
    return VI_SUCCESS;
}

ViStatus CSerialGlobalOSBase::FindPortsByOpening(std::vector<tPortInfo>& ports) {
    std::vector<std::string> disabled;
    // Names configured for disabled boards are gathered first, so probing skips those ports.
    for (ViUInt16 b = 1; b <= kMaxBoard; ++b) {
        char name[256];
        if (g.portTable[b].state == kStateDisabled && CSerialIni::GetConfigPortName(b, name, sizeof name) >= VI_SUCCESS)
            disabled.emplace_back(name);
    }
    for (ViUInt16 b = 1; b <= kMaxBoard; ++b) {
        char name[256];
        // Probing stops at the first board with no system name; higher numbers are not tried.
        if (GetSystemNameByIntfNum(b, name) < VI_SUCCESS) break;
        auto it = std::find(disabled.begin(), disabled.end(), name);
        // Each disabled name is removed once matched; the names left over go on to
        // FindMiscellaneousPortsByOpening.
        if (it != disabled.end()) {
            disabled.erase(it);
            continue;
        }
        if (PortAnswers(b, name)) ports.push_back({name, 1});
    }
    FindMiscellaneousPortsByOpening(disabled, ports);
    return ports.empty() ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS;
}

bool CSerialGlobalOSBase::PortAnswers(ViUInt16 board, const char* systemName) {
    int fd = -1;
    const ViStatus st = OpenComNoConfig(board, systemName, &fd);
    if (st >= VI_SUCCESS) CloseComNoConfig(fd);
    // A busy port still counts as present; only other open errors exclude it.
    return st >= VI_SUCCESS || st == VI_ERROR_RSRC_BUSY;
}

bool CSerialGlobalOSBase::IsSystemNameInList(const char* name, std::vector<tPortInfo>& ports) {
    for (tPortInfo& p : ports) {
        // A port can be claimed only once, so a second entry with the same name does not match it
        // again.
        if (p.unclaimed && visaStricmp(p.systemName.c_str(), name)) {
            p.unclaimed = 0;
            return true;
        }
    }
    return false;
}

void CSerialGlobalOSBase::FindEnabledStaticResources(ViInt16& n, std::vector<tPortInfo>& ports,
                                                     std::vector<ViUInt16>& boards) {
    ViInt32 listed = 0;
    // Stops after seeing n boards whose state is not kStateNotListed.
    for (ViUInt16 b = 1; b <= kMaxBoard && listed < n; ++b) {
        const tPortRecord& r = g.portTable[b];
        if (r.state == kStateNotListed) continue;
        ++listed;
        if (r.state != kStateEnabled) continue;
        ViInt16 isStatic = 0;
        CSerialIni::GetIniShort("Static", r.index, 0, &isStatic);
        if (isStatic == 0) continue;
        char name[256];
        CSerialIni::GetIniString("SystemName", r.index, "", name, sizeof name);
        // A static port is kept if discovery found it or it still opens.
        if (IsSystemNameInList(name, ports) || PortAnswers(b, name)) boards.push_back(b);
    }
}

void CSerialGlobalOSBase::DeterminePreviouslyKnownResources(ViInt16 n, std::vector<tPortInfo>& ports,
                                                            std::vector<ViUInt16>& boards) {
    for (ViInt32 i = 0; i < n; ++i) {
        char sys[256], name[256];
        CSerialIni::GetIniString("SystemName", i, "", sys, sizeof sys);
        // An entry claims its port even when disabled, so the port gets no
        // other number; only a port that is there is listed.
        if (!IsSystemNameInList(sys, ports)) continue;
        ViInt16 isStatic = 0, enabled = 1;
        CSerialIni::GetIniShort("Static", i, 0, &isStatic);
        CSerialIni::GetIniShort("Enabled", i, 1, &enabled);
        CSerialIni::GetIniString("Name", i, "", name, sizeof name);
        ViUInt16 board = 0;
        const ViStatus parsed = ParseSerialRsrc(name, nullptr, &board, nullptr, nullptr);
        // Only non-static, enabled entries whose Name parses to a board in 1..kMaxBoard add that
        // board.
        if (isStatic == 0 && enabled != 0 && parsed != VI_ERROR_INV_RSRC_NAME && board >= 1 && board <= kMaxBoard)
            boards.push_back(board);
    }
}

void CSerialGlobalOSBase::NumberPort(ViUInt16 board, ViInt16& n, tPortInfo& port, std::vector<ViUInt16>& boards) {
    boards.push_back(board);
    g.portTable[board].state = kStateEnabled;
    // The new entry takes ini slot n; n then grows so the next new port takes the following slot.
    g.portTable[board].index = static_cast<ViUInt16>(n);
    g.portTable[board].isStatic = 0;
    ViUInt32 baud;
    ViUInt16 dataBits, stopBits, parity, flow;
    GetPortSettingsFromSystem(port.systemName.c_str(), &baud, &dataBits, &stopBits, &parity, &flow);
    CSerialIni::PrepareBatchWriteIfNeeded();
    char name[32];
    // Board 4, for example, gives "ASRL4::INSTR".
    std::snprintf(name, sizeof name, "ASRL%hu::INSTR", board);
    CSerialIni::WriteEntryToIni(name, port.systemName.c_str(), 1, 0, baud, dataBits, stopBits, parity, flow,
                                static_cast<ViUInt16>(n));
    ++n;
    port.unclaimed = 0;
}

void CSerialGlobalOSBase::TryDirectAutomapResources(ViInt16& n, std::vector<tPortInfo>& ports,
                                                    std::vector<ViUInt16>& boards) {
    for (tPortInfo& p : ports) {
        if (!p.unclaimed) continue;
        ViUInt16 b = 0;
        const ViStatus st = GetIntfNumBySystemName(p.systemName.c_str(), &b);
        // VI_ERROR_NSUP_OPER ends the whole pass; other failures skip only that port.
        if (st == VI_ERROR_NSUP_OPER) return;
        // A mapped number is used only if it is in range and no ini entry lists it.
        if (st < VI_SUCCESS || b == 0 || b > kMaxBoard || g.portTable[b].state != kStateNotListed) continue;
        NumberPort(b, n, p, boards);
    }
}

void CSerialGlobalOSBase::AddRemainingResources(ViInt16& n, std::vector<tPortInfo>& ports,
                                                std::vector<ViUInt16>& boards) {
    ViUInt16 cursor = 0;
    for (tPortInfo& p : ports) {
        if (!p.unclaimed) continue;
        // The search resumes after the last board assigned: with boards 1 and 2 listed, two ports
        // get 3 and then the next free board after 3.
        ViUInt16 b = cursor + 1;
        while (b <= kMaxBoard && g.portTable[b].state != kStateNotListed) ++b;
        if (b > kMaxBoard) return;  // every board is taken: the port stays without a number
        NumberPort(b, n, p, boards);
        cursor = b;
    }
}

ViStatus CSerialGlobalOSBase::SerialQueryAvailable(std::vector<ViUInt16>& boards) {
    std::vector<tPortInfo> ports;
    ViStatus st = FindPortsBySystem(ports);
    if (st == VI_ERROR_NSUP_OPER) st = FindPortsByOpening(ports);
    if (st < VI_SUCCESS) return st;
    ViInt16 n = 0;
    CSerialIni::GetIniShort("NumOfResources", 0, &n);
    // A negative count from the ini is treated as zero.
    if (n < 0) n = 0;
    const ViInt16 before = n;
    FindEnabledStaticResources(n, ports, boards);
    DeterminePreviouslyKnownResources(n, ports, boards);
    TryDirectAutomapResources(n, ports, boards);
    AddRemainingResources(n, ports, boards);
    // The ini is rewritten only when some port was given a number.
    if (n != before) CSerialIni::FinalizeBatchWrite();
    std::sort(boards.begin(), boards.end());
    // Sorted ascending with duplicates removed, so each board appears once.
    boards.erase(std::unique(boards.begin(), boards.end()), boards.end());
    return VI_SUCCESS;
}

ViStatus CSerialGlobalOS::CheckPortName(ViUInt16 board, const char* name, char* buffer) {
    // A non-empty name is used as given, cut to the 256-byte buffer; otherwise the board's system
    // name is looked up.
    if (name != nullptr && name[0] != '\0') {
        std::snprintf(buffer, 256, "%s", name);
        return VI_SUCCESS;
    }
    return GetSystemNameByIntfNum(board, buffer) < VI_SUCCESS ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS;
}

ViStatus CSerialGlobalOS::OpenComNoConfig(ViUInt16 board, const char* systemName, int* fd) {
    char name[256];
    const ViStatus st = CheckPortName(board, systemName, name);
    if (st < VI_SUCCESS) return st;
    // O_NONBLOCK keeps the open from waiting on modem lines; O_NOCTTY keeps the port from becoming
    // the controlling terminal.
    const int d = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (d < 0) {
        if (errno == EPERM || errno == EACCES || errno == EROFS) return VI_ERROR_NPERMISSION;
        return errno == EBUSY ? VI_ERROR_RSRC_BUSY : VI_ERROR_RSRC_NFOUND;
    }
    termios t{};
    // A device that is not a terminal is reported as not found.
    if (tcgetattr(d, &t) != 0) {
        ::close(d);
        return VI_ERROR_RSRC_NFOUND;
    }
    // TIOCEXCL makes further opens fail with EBUSY, which other probes report as
    // VI_ERROR_RSRC_BUSY.
    if (ioctl(d, TIOCEXCL) != 0) {
        ::close(d);
        return VI_ERROR_SYSTEM_ERROR;
    }
    *fd = d;
    return VI_SUCCESS;
}

ViStatus CSerialGlobalOS::CloseComNoConfig(int fd) {
    // Linux keeps a terminal exclusive until its last close; another holder
    // (a pseudo-terminal's instrument side) would keep it shut to others.
    ioctl(fd, TIOCNXCL);
    ::close(fd);
    return VI_SUCCESS;
}

ViStatus CSerialGlobalOS::FindPortsBySystem(std::vector<tPortInfo>& ports) {
    // Every device path listed enters unclaimed; this lookup never fails.
    for (const qv::serial::PortInfo& p : qv::serial::ListSerialPorts(m_roots)) ports.push_back({p.devicePath, 1});
    return VI_SUCCESS;
}

}  // namespace nSerialLink
