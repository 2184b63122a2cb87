// Cache of the interrupt programs of PCI device models, read once from the
// INF files of the platform layer's inf folder and keyed by the four PCI ids.
// Callers hold s_InfParserMutex around every use.
#pragma once

#include <qv/carriols/pxi/qvapal/Sync.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvvisa::services {

struct tInfInfo {
    uint32_t numIsThisMineEntries = 0;
    std::vector<std::string> isThisMine;
    std::vector<std::string> howToSquelch;
    std::string emergencyDisarm;
    std::string pxieSlotDetect;
    uint32_t pxieOccupiedSlotCount = 0;
    uint32_t pxieSlotNumberOffset = 0;
};

namespace infParseHelpers {

struct tModuleId {
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint16_t subsystemVendor = 0;
    uint16_t subsystemDevice = 0;
    bool operator<(const tModuleId& o) const;
};

enum eLineKind : int32_t {
    kSection = 1,
    kNumIsThisMine = 2,
    kIsThisMine = 3,
    kHowToSquelch = 4,
    kEmergencyDisarm = 5,
    kPxieSlotDetect = 6,
    kPxieOccupiedSlotCount = 7,
    kPxieSlotNumberOffset = 8,
};

struct tLineInfo {
    int32_t kind = 0;
    uint16_t value = 0;  // pair index or numeric value
    std::string text;
};

using tInfMap = std::map<tModuleId, std::unique_ptr<tInfInfo>>;

void ParseInfFile(const char* path, tInfMap& result);
bool AnalyzeLine(const char* line, tModuleId& id, tLineInfo& info);
bool ValidateInfInfo(tInfInfo& info);

}  // namespace infParseHelpers

class CInfParser {
public:
    explicit CInfParser(const std::string& directory) : m_directory(directory) {}
    virtual ~CInfParser() { Cleanup(); }
    CInfParser(const CInfParser&) = delete;
    CInfParser& operator=(const CInfParser&) = delete;

    int32_t ScanInfFilesIfNeeded();
    int32_t EnumerateVisaInfFiles();
    void ParseInfFile(const char* path);
    void SaveInfData(infParseHelpers::tInfMap& records);
    const tInfInfo* Find(uint16_t vendor, uint16_t device, uint16_t subsystemVendor, uint16_t subsystemDevice) const;
    void Cleanup();
    static void GetInfFileDirectory(char* buffer);  // 256 bytes

private:
    std::string m_directory;
    infParseHelpers::tInfMap m_map;
    uint16_t m_scanned = 0;
};

// The process-wide cache and its recursive mutex (its creation status
// negative: callers answer VI_ERROR_ALLOC without touching the cache).
extern nQVAPALS100::tStatus s_InfParserMutexStatus;
extern nQVAPAL000::tFastMutex s_InfParserMutex;
extern CInfParser s_InfParser;

}  // namespace qvvisa::services
