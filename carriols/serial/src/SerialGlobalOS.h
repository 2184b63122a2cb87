// What the carriol knows of the machine's serial ports apart from one open
// port: which exist, which board number each gets, which settings are
// acceptable, and how a device file is opened and closed.
#pragma once

#include <qv/visa/visacarriol.h>

#include <qv/platform/serial/SerialPorts.h>

#include <string>
#include <vector>

namespace nSerialLink {

// The numbering rules, independent of the system.
class CSerialGlobalOSBase {
public:
    struct tPortInfo {
        std::string systemName;
        ViUInt16 unclaimed = 1;
    };

    virtual ~CSerialGlobalOSBase() = default;

    virtual ViStatus CheckDataBits(ViUInt16 dataBits);
    virtual ViStatus CheckInQueueSize(ViUInt32) { return VI_SUCCESS; }
    virtual ViStatus CheckOutQueueSize(ViUInt32) { return VI_SUCCESS; }
    virtual ViStatus GetSystemNameByIntfNum(ViUInt16, char*) { return VI_ERROR_NSUP_OPER; }
    // Boards of the ports present, numbering new ones (caller holds the
    // carriol semaphore and has just refreshed the port table).
    virtual ViStatus SerialQueryAvailable(std::vector<ViUInt16>& boards);
    virtual ViStatus OpenComNoConfig(ViUInt16 board, const char* systemName, int* fd) = 0;
    virtual ViStatus CloseComNoConfig(int fd) = 0;
    virtual ViStatus CheckBaudRate(ViUInt32 baud) = 0;
    virtual ViStatus CheckParity(ViUInt16 parity) = 0;
    virtual ViStatus CheckStopBits(ViUInt16 stopBits) = 0;
    virtual ViStatus CheckPortName(ViUInt16 board, const char* name, char* buffer) = 0;
    virtual ViStatus GetPortSettingsFromSystem(const char* systemName, ViUInt32* baud, ViUInt16* dataBits,
                                               ViUInt16* stopBits, ViUInt16* parity, ViUInt16* flowControl);
    virtual ViStatus FindPortsByOpening(std::vector<tPortInfo>& ports);
    virtual ViStatus FindMiscellaneousPortsByOpening(const std::vector<std::string>&, std::vector<tPortInfo>&) {
        return VI_SUCCESS;
    }
    virtual ViStatus FindPortsBySystem(std::vector<tPortInfo>&) { return VI_ERROR_NSUP_OPER; }
    virtual ViStatus GetIntfNumBySystemName(const char*, ViUInt16*) { return VI_ERROR_NSUP_OPER; }

    ViStatus InitStatus() const { return m_initStatus; }

protected:
    void FindEnabledStaticResources(ViInt16& n, std::vector<tPortInfo>& ports, std::vector<ViUInt16>& boards);
    void DeterminePreviouslyKnownResources(ViInt16 n, std::vector<tPortInfo>& ports, std::vector<ViUInt16>& boards);
    void TryDirectAutomapResources(ViInt16& n, std::vector<tPortInfo>& ports, std::vector<ViUInt16>& boards);
    void AddRemainingResources(ViInt16& n, std::vector<tPortInfo>& ports, std::vector<ViUInt16>& boards);
    // Claims and reports the first unclaimed port of that name.
    static bool IsSystemNameInList(const char* name, std::vector<tPortInfo>& ports);
    // Gives the port board `board` and appends its entry to the batch.
    void NumberPort(ViUInt16 board, ViInt16& n, tPortInfo& port, std::vector<ViUInt16>& boards);
    // Opening the device works or finds it busy: the port is there.
    bool PortAnswers(ViUInt16 board, const char* systemName);

    ViStatus m_initStatus = VI_SUCCESS;
};

// POSIX device files and the Linux port list (sysfs).
class CSerialGlobalOS : public CSerialGlobalOSBase {
public:
    ViStatus OpenComNoConfig(ViUInt16 board, const char* systemName, int* fd) override;
    ViStatus CloseComNoConfig(int fd) override;
    // Any rate the driver may take: only 0 is refused here.
    ViStatus CheckBaudRate(ViUInt32 baud) override { return baud != 0 ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE; }
    ViStatus CheckParity(ViUInt16 parity) override { return parity <= 2 ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE; }
    ViStatus CheckStopBits(ViUInt16 stopBits) override {
        return stopBits == 10 || stopBits == 20 ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
    }
    ViStatus CheckPortName(ViUInt16 board, const char* name, char* buffer) override;
    ViStatus FindPortsBySystem(std::vector<tPortInfo>& ports) override;

    // Where discovery looks (tests point it at a fixture tree).
    void SetDiscoveryRoots(const qv::serial::DiscoveryRoots& roots) { m_roots = roots; }

private:
    qv::serial::DiscoveryRoots m_roots;
};

}  // namespace nSerialLink
