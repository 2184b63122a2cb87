/*
 * Builds the cache of interrupt programs from the INF files of one directory. ScanInfFilesIfNeeded
 * enumerates the directory once, and each .inf file is read line by line: AnalyzeLine classifies a
 * line with a small cursor parser, and lines for one module are gathered into a record for the
 * current section. At each section header and at end of file, ValidateInfInfo checks or completes
 * each record before it is moved on. SaveInfData adds the file's records to m_map, keeping the
 * first record seen for each set of ids until Cleanup empties the cache and allows a new scan.
 */
#include <qv/carriols/pxi/inf/InfParser.h>

#include <visa.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <tuple>

namespace qvvisa::services {
namespace infParseHelpers {

// Orders ids field by field, vendor first, so a lookup must match all four ids, absent subsystem
// ids counting as 0.
bool tModuleId::operator<(const tModuleId& o) const {
    return std::tie(vendor, device, subsystemVendor, subsystemDevice) <
           std::tie(o.vendor, o.device, o.subsystemVendor, o.subsystemDevice);
}

namespace {

// A registry line must give HKLM, a comma, then exactly this quoted key prefix followed directly
// by the hex ids; kMaxText keeps a quoted value below the 1024-byte line buffer.
constexpr const char kKeyPrefix[] = "\"SOFTWARE\\Corvane\\Common\\QV-PAL Database\\QV-VXI\\PCI\\";
constexpr size_t kMaxText = 1023;

// Cursor over one line.
struct tFastStringParser {
    // p and left advance together, left counting the bytes not yet read, so no step looks past the
    // end of the line.
    const char* p;
    size_t left;

    // Exact, case-sensitive match; on a mismatch the cursor stays put, which lets callers try
    // several names in turn.
    bool eat(const char* text) {
        const size_t n = std::strlen(text);
        if (left < n || std::memcmp(p, text, n) != 0) return false;
        p += n;
        left -= n;
        return true;
    }
    void blanks() {
        while (left > 0 && (*p == ' ' || *p == '\t')) {
            ++p;
            --left;
        }
    }
    // Optional blanks, the character, optional blanks.
    bool separator(char c) {
        blanks();
        if (left == 0 || *p != c) return false;
        ++p;
        --left;
        blanks();
        return true;
    }
    // Exactly four hex digits in either case, the cursor moving only after all four: 10B5 gives
    // 1*4096 + 0*256 + 11*16 + 5 = 4277, that is 0x10B5.
    bool hex4(uint16_t& out) {
        if (left < 4) return false;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = p[i];
            uint32_t d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            v = v * 16 + d;
        }
        out = static_cast<uint16_t>(v);
        p += 4;
        left -= 4;
        return true;
    }
    // At least one decimal digit, value below 65536.
    bool decimal(uint16_t& out) {
        uint32_t v = 0;
        size_t n = 0;
        while (left > 0 && *p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            // The check runs after each digit, so 65535 passes while 65536 fails at its fifth
            // digit.
            if (v > 0xFFFF) return false;
            ++p;
            --left;
            ++n;
        }
        if (n == 0) return false;
        out = static_cast<uint16_t>(v);
        return true;
    }
};

bool ReadNumericEntry(tFastStringParser& s, uint16_t& value) {
    // The tail of a numeric entry: closing quote of the name, comma, the literal type 0x00010001,
    // comma and the decimal, as in "PXIeOccupiedSlotCount",0x00010001,4 which yields 4.
    return s.eat("\"") && s.separator(',') && s.eat("0x00010001") && s.separator(',') && s.decimal(value);
}

bool ParseSequenceEntry(tFastStringParser& s, std::string& value) {
    // A sequence entry is a comma, a literal 0, a comma and a quoted text running to the next
    // quote, 1 to 1023 bytes; anything after it on the line is ignored.
    if (!s.separator(',') || !s.eat("0") || !s.separator(',') || !s.eat("\"")) return false;
    const void* q = std::memchr(s.p, '"', s.left);
    if (q == nullptr) return false;
    const size_t n = static_cast<const char*>(q) - s.p;
    if (n < 1 || n > kMaxText) return false;
    value.assign(s.p, n);
    return true;
}

void CopyValidEntries(tInfMap& section, tInfMap& result) {
    for (auto& [id, info] : section) {
        // The first valid record for an id wins, within the file and across its sections; an
        // invalid record is dropped, and an allocation failure loses only that record.
        if (result.count(id) != 0 || !ValidateInfInfo(*info)) continue;
        try {
            result.emplace(id, std::move(info));
        } catch (const std::bad_alloc&) {
        }
    }
    section.clear();
}

}  // namespace

bool AnalyzeLine(const char* line, tModuleId& id, tLineInfo& info) {
    if (line == nullptr) return false;
    tFastStringParser s{line, std::strlen(line)};
    s.blanks();
    // Blank lines, line ends and ';' comments are not entries; any line starting with '[' counts
    // as a section header, whatever follows.
    if (s.left == 0 || *s.p == '\n' || *s.p == '\r' || *s.p == ';') return false;
    if (*s.p == '[') {
        info.kind = kSection;
        return true;
    }
    if (!s.eat("HKLM") || !s.separator(',') || !s.eat(kKeyPrefix)) return false;
    tModuleId m;
    if (!s.hex4(m.vendor) || !s.hex4(m.device)) return false;
    // Ids are eight hex digits and a quote, or sixteen with the subsystem ids; in the short form
    // those stay 0.
    if (!s.eat("\"")) {
        if (!s.hex4(m.subsystemVendor) || !s.hex4(m.subsystemDevice) || !s.eat("\"")) return false;
    }
    id = m;
    if (!s.separator(',') || !s.eat("\"")) return false;
    info.text.clear();
    info.value = 0;
    if (s.eat("numIsThisMineEntries")) {
        info.kind = kNumIsThisMine;
        return ReadNumericEntry(s, info.value);
    }
    const bool mine = s.eat("IsThisMine");
    if (mine || s.eat("HowToSquelch")) {
        info.kind = mine ? kIsThisMine : kHowToSquelch;
        // The index is optional: "IsThisMine" is pair 0, "IsThisMine2" is pair 2.
        if (!s.eat("\"")) {
            if (!s.decimal(info.value) || !s.eat("\"")) return false;
        }
        return ParseSequenceEntry(s, info.text);
    }
    const bool disarm = s.eat("EmergencyDisarm");
    if (disarm || s.eat("PXIeSlotDetect")) {
        info.kind = disarm ? kEmergencyDisarm : kPxieSlotDetect;
        return s.eat("\"") && ParseSequenceEntry(s, info.text);
    }
    const bool occupied = s.eat("PXIeOccupiedSlotCount");
    if (occupied || s.eat("PXIeSlotNumberOffset")) {
        info.kind = occupied ? kPxieOccupiedSlotCount : kPxieSlotNumberOffset;
        return ReadNumericEntry(s, info.value);
    }
    return false;
}

// A lone IsThisMine entry with no count counts as 1; otherwise the count must equal the entries.
// HowToSquelch may match, be one entry copied to every slot, or be absent and become empty
// strings. With either PXIe number set, slot detect text is needed and the offset must be below
// the count, so count 4 allows offsets 0 to 3; with neither set the count becomes 1.
bool ValidateInfInfo(tInfInfo& info) {
    const size_t n = info.isThisMine.size();
    if (n != info.numIsThisMineEntries) {
        if (n != 1 || info.numIsThisMineEntries != 0) return false;
        info.numIsThisMineEntries = 1;
    }
    const size_t m = info.howToSquelch.size();
    if (m != n) {
        if (n == 0) return false;
        if (m == 1) info.howToSquelch.resize(n, info.howToSquelch[0]);
        else if (m == 0) info.howToSquelch.resize(n);
        else return false;
    }
    if (info.pxieOccupiedSlotCount != 0 || info.pxieSlotNumberOffset != 0) {
        if (info.pxieSlotDetect.empty() || info.pxieSlotNumberOffset >= info.pxieOccupiedSlotCount) return false;
    } else {
        info.pxieOccupiedSlotCount = 1;
    }
    return true;
}

namespace {

// The file for reading when it is a regular file: a FIFO (whose open would
// wait for a writer) or a device (that never ends) contributes nothing.
FILE* OpenRegularFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // fdopen takes over the descriptor; it is closed here only when fdopen fails.
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) close(fd);
    return f;
}

}  // namespace

void ParseInfFile(const char* path, tInfMap& result) {
    FILE* f = OpenRegularFile(path);
    if (f == nullptr) return;
    tInfMap section;
    char line[1024];
    try {
        // fgets stops at 1023 bytes, so a longer line is read in pieces and each piece is analyzed
        // as a line of its own.
        while (std::fgets(line, sizeof line, f) != nullptr) {
            tModuleId id;
            tLineInfo li;
            if (!AnalyzeLine(line, id, li)) continue;
            if (li.kind == kSection) {
                CopyValidEntries(section, result);
                continue;
            }
            auto& slot = section[id];
            if (!slot) slot = std::make_unique<tInfInfo>();
            tInfInfo& r = *slot;
            switch (li.kind) {
                case kNumIsThisMine: r.numIsThisMineEntries = li.value; break;
                case kIsThisMine:
                    // Indexed entries are kept only in order: an index equal to the current count
                    // is appended, and a repeated or skipped index is ignored.
                    if (li.value == r.isThisMine.size()) r.isThisMine.push_back(li.text);
                    break;
                case kHowToSquelch:
                    if (li.value == r.howToSquelch.size()) r.howToSquelch.push_back(li.text);
                    break;
                case kEmergencyDisarm: r.emergencyDisarm = li.text; break;
                case kPxieSlotDetect: r.pxieSlotDetect = li.text; break;
                case kPxieOccupiedSlotCount: r.pxieOccupiedSlotCount = li.value; break;
                case kPxieSlotNumberOffset: r.pxieSlotNumberOffset = li.value; break;
                default: break;
            }
        }
    } catch (const std::bad_alloc&) {
        // The rest of the file is skipped.
    }
    CopyValidEntries(section, result);
    std::fclose(f);
}

}  // namespace infParseHelpers

int32_t CInfParser::ScanInfFilesIfNeeded() {
    // m_scanned is set only when the scan succeeds, so a missing directory is retried on the next
    // call; Cleanup clears it for a rescan.
    if (m_scanned != 0) return VI_SUCCESS;
    const int32_t st = EnumerateVisaInfFiles();
    if (st >= VI_SUCCESS) m_scanned = 1;
    return st;
}

int32_t CInfParser::EnumerateVisaInfFiles() {
    char dir[256];
    std::snprintf(dir, sizeof dir, "%s", m_directory.c_str());
    DIR* d = opendir(dir);
    if (d == nullptr) return VI_ERROR_FILE_ACCESS;
    while (const dirent* e = readdir(d)) {
        const size_t n = std::strlen(e->d_name);
        // Only names of at least five characters ending in .inf, case-sensitive, are read, and a
        // path too long for 256 bytes is skipped; as SaveInfData keeps existing ids, the file read
        // first in readdir order wins.
        if (n < 5 || std::strcmp(e->d_name + n - 4, ".inf") != 0) continue;
        char path[256];
        if (std::snprintf(path, sizeof path, "%s%s%s", dir, "/", e->d_name) >= static_cast<int>(sizeof path)) continue;
        ParseInfFile(path);
    }
    closedir(d);
    return VI_SUCCESS;
}

void CInfParser::ParseInfFile(const char* path) {
    infParseHelpers::tInfMap records;
    infParseHelpers::ParseInfFile(path, records);
    SaveInfData(records);
}

void CInfParser::SaveInfData(infParseHelpers::tInfMap& records) {
    for (auto& [id, info] : records) {
        if (m_map.count(id) != 0) continue;
        try {
            m_map.emplace(id, std::move(info));
        } catch (const std::bad_alloc&) {
        }
    }
    records.clear();
}

const tInfInfo* CInfParser::Find(uint16_t vendor, uint16_t device, uint16_t subsystemVendor,
                                 uint16_t subsystemDevice) const {
    const auto it = m_map.find({vendor, device, subsystemVendor, subsystemDevice});
    return it != m_map.end() ? it->second.get() : nullptr;
}

void CInfParser::Cleanup() {
    m_map.clear();
    m_scanned = 0;
}

void CInfParser::GetInfFileDirectory(char* buffer) {
    std::snprintf(buffer, 256, "%s", "/Library/Application Support/Corvane/qvpal/inf");
}

namespace {
std::string infDirectory() {
    char dir[256];
    CInfParser::GetInfFileDirectory(dir);
    return dir;
}
}  // namespace

// The status object is defined first so it is constructed before the mutex that is built with it.
nQVAPALS100::tStatus s_InfParserMutexStatus;
nQVAPAL000::tFastMutex s_InfParserMutex(s_InfParserMutexStatus);
CInfParser s_InfParser(infDirectory());

}  // namespace qvvisa::services
