// Numbered configuration items over visaconf.ini (see iniconf.h).
#include "internal.h"
#include "qv/syscfg/experts/iniconf/iniconf.h"

#include <qv/platform/fsevents/filetime.h>
#include <qv/ini/qvini.h>
#include <qv/visa/visacarriol.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// One heap block owned by a handle, in a singly linked list that freeBlocks walks.
struct Block {
    void* p;
    Block* next;
};

constexpr std::size_t kNameSize = 256;

}  // namespace

// The handle. doc is null after a discard until cfgReOpenIniIfNewer loads again. head and tail
// list every block that get calls hand out. defaultPath is set when the handle was opened on the
// default file. carriolDir is set only through item 43, and only for a non-default file.
struct CfgTable {
    IniHandle doc;
    char path[kNameSize];
    QvFileStamp stamp;  // as last read or written
    // Set by every successful set call, cleared by a save or a discard; close writes only when it
    // is set.
    std::uint16_t dirty;
    Block* head;
    Block* tail;
    std::uint16_t defaultPath;
    // Empty when not set; otherwise it always ends in '/' or '\\'.
    char carriolDir[262];
};

namespace {

const char* const kVxi = "VXI-RSRC-ALIAS";
const char* const kGpib = "GPIB-RSRC-ALIAS";
const char* const kAsrl = "ASRL-RSRC-ALIAS";
const char* const kGpibVxi = "GPIB-VXI-RSRC-ALIAS";
const char* const kTcpip = "TCPIP-RSRCS";
const char* const kAsrlEnet = "ASRL-ENET-RSRCS";
const char* const kAliases = "ALIASES";
// The resource sections in their fixed order, also the order of item 7.
const char* const kSectionHeaders[] = {kVxi, kGpib, kAsrl, kGpibVxi, kTcpip, kAsrlEnet, kAliases};

const char* const kGpibConfig = "GPIB-CONFIG";
const char* const kGpibVxiConfig = "GPIB-VXI-CONFIG";
const char* const kVisaConfig = "VISA-CONFIG";
const char* const kPxiConfig = "PXI-CONFIG";
const char* const kRemoteConfig = "REMOTE-CONFIG";
const char* const kRemoteAccess = "REMOTE-ACCESS";
const char* const kServerConfig = "VISASERVER-CONFIG";

// Sentinel of items 45 and 46 for "not configured".
constexpr unsigned kAllOnes = 0xFFFFFFFFu;

// Single keys read and written as unsigned numbers.
struct Scalar {
    // item is the public item number. get and set say whether the item may be read or written
    // through this table; items 19 and 36 are read-only.
    std::uint32_t item;
    const char* section;
    const char* key;
    bool get, set;
};
const Scalar kScalars[] = {
    {2, kGpibConfig, "DisableIbListen", true, true},
    {3, kGpibVxiConfig, "DisableAutoFind", true, true},
    {4, kGpibVxiConfig, "StartDebug", true, true},
    {8, kVisaConfig, "AlwaysRefresh", true, true},
    {14, kGpibConfig, "EnetConnectTmoSec", true, true},
    {19, kVisaConfig, "MaxGetAttrsImmediate", true, false},
    {20, kVisaConfig, "MinAsyncCount", true, true},
    {25, kVisaConfig, "UnloadCarriols", true, true},
    {26, kGpibVxiConfig, "RetryAfterFailure", true, true},
    {27, kTcpip, "SynchronizeAllSocket", true, true},
    {28, kTcpip, "SynchronizeAllVxi11", true, true},
    {36, kRemoteConfig, "NumServers", true, false},
    {42, kServerConfig, "Port", true, true},
    // Missing means "not configured": gets store all ones, all ones writes nothing.
    {45, kVisaConfig, "ForceGlintPeekPoke", true, true},
    {46, kServerConfig, "RunOnStartup", true, true},
};

// Null for items that the switch statements handle instead.
const Scalar* findScalar(std::uint32_t item) {
    for (const Scalar& s : kScalars)
        if (s.item == item) return &s;
    return nullptr;
}

// Resource sections by kind, for writing.
const char* sectionOfKind(int kind) {
    // Kinds with no section give null, and both set paths then write no section entry for the
    // record.
    switch (kind) {
    case kCfgRsrcVxi: return kVxi;
    case kCfgRsrcGpib: return kGpib;
    case kCfgRsrcAsrl: return kAsrl;
    case kCfgRsrcAsrlEnet: return kAsrlEnet;
    case kCfgRsrcTcpip: return kTcpip;
    case kCfgRsrcGpibVxi: return kGpibVxi;
    default: return nullptr;
    }
}

// A stamp that cannot be read becomes the value-initialised stamp, not whatever qvFileStampRead
// left in s.
QvFileStamp stampOf(const char* path) {
    QvFileStamp s;
    if (qvFileStampRead(path, &s) != 0) s = QvFileStamp{};
    return s;
}

// Every document of a handle compares section and key names case- and whitespace-sensitively.
IniHandle newDocument() {
    IniHandle doc = IniNew(0);
    if (doc) IniSetCaseAndWhitespaceSensitiveChecking(doc, 1);
    return doc;
}

// Makes p a block owned by the handle; false (and p freed) when the
// bookkeeping itself cannot be allocated.
bool adopt(CfgTable* t, void* p) {
    // Appended at the tail, so freeBlocks frees in the order the blocks were handed out.
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block)));
    if (!b) {
        std::free(p);
        return false;
    }
    b->p = p;
    b->next = nullptr;
    if (t->tail)
        t->tail->next = b;
    else
        t->head = b;
    t->tail = b;
    return true;
}

// A zeroed block owned by the handle; null when out of memory.
void* handOut(CfgTable* t, std::size_t count, std::size_t size) {
    void* p = std::calloc(count, size);
    return p && adopt(t, p) ? p : nullptr;
}

// Invalidates every list pointer that get calls returned for items 7, 10-16, 29, 31 and 41.
void freeBlocks(CfgTable* t) {
    for (Block* b = t->head; b;) {
        Block* next = b->next;
        std::free(b->p);
        std::free(b);
        b = next;
    }
    t->head = t->tail = nullptr;
}

// Also frees every block handed out, so callers must stop using those lists.
void dropDocument(CfgTable* t) {
    IniDispose(t->doc);
    t->doc = nullptr;
    t->dirty = 0;
    freeBlocks(t);
}

// dflt stands whenever IniGetUInt does not store a value.
unsigned getUInt(IniHandle doc, const char* section, const char* key, unsigned dflt) {
    IniGetUInt(doc, section, key, &dflt);
    return dflt;
}

// A count key, never above the items its section can hold (a damaged
// file must not make us allocate or loop for entries that cannot exist).
unsigned getCount(IniHandle doc, const char* section, const char* key) {
    // For example, NumOfResources=50 in a section with only 12 items gives 12.
    unsigned n = getUInt(doc, section, key, 0);
    unsigned items = static_cast<unsigned>(IniNumberOfItems(doc, section));
    return n < items ? n : items;
}

void putNumbered(IniHandle doc, const char* section, const char* stem, unsigned n, unsigned value) {
    char key[40];
    cfgKey(key, stem, n);
    IniPutUInt(doc, section, key, value);
}

void putNumberedText(IniHandle doc, const char* section, const char* stem, unsigned n, const char* field,
                     std::size_t size) {
    char key[40];
    cfgKey(key, stem, n);
    IniPutString(doc, section, key, cfgBounded(field, size).c);
}

unsigned getNumbered(IniHandle doc, const char* section, const char* stem, unsigned n, unsigned dflt) {
    char key[40];
    cfgKey(key, stem, n);
    return getUInt(doc, section, key, dflt);
}

void getNumberedText(IniHandle doc, const char* section, const char* stem, unsigned n, char* out, std::size_t size) {
    char key[40];
    cfgKey(key, stem, n);
    cfgGetText(doc, section, key, out, size);
}

// Stores "'alias','name'", each field cut to 255 characters, for example
// "'scope','GPIB0::5::INSTR'".
void putAlias(IniHandle doc, unsigned k, const char* alias, const char* name) {
    char value[2 * kNameSize + 8];
    std::snprintf(value, sizeof value, "'%.255s','%.255s'", alias, name);
    char key[40];
    cfgKey(key, "Alias", k);
    IniPutString(doc, kAliases, key, value);
}

// The alias table: entries whose value holds two non-empty fields in single
// quotes, compacted. 0, or -3 when out of memory.
int readAliasTable(CfgTable* t, CfgAliasEntries* out) {
    // One spare zeroed entry after the n slots. A value that does not parse reuses its slot, so
    // Alias0 "'a','b'", Alias1 "junk" and Alias2 "'c','d'" give count 2 in slots 0 and 1.
    out->count = 0;
    out->entries = nullptr;
    unsigned n = getCount(t->doc, kAliases, "NumAliases");
    if (n == 0) return 0;
    auto* entries = static_cast<CfgAliasEntry*>(handOut(t, n + 1, sizeof(CfgAliasEntry)));
    if (!entries) return -3;
    unsigned count = 0;
    for (unsigned i = 0; i < n; ++i) {
        char raw[2 * kNameSize + 16];
        getNumberedText(t->doc, kAliases, "Alias", i, raw, sizeof raw);
        CfgAliasEntry& e = entries[count];
        // %[ needs at least one character, so an empty alias or name fails the match.
        if (std::sscanf(raw, "'%255[^']','%255[^']'", e.alias, e.name) == 2) {
            ++count;
        } else {
            // Clears what a partial match wrote, so the slot is clean for the next entry.
            std::memset(&e, 0, sizeof e);
        }
    }
    out->count = count;
    out->entries = entries;
    return 0;
}

// Items 7 and 10-15: the records of the given sections; item 7 also matches
// aliases to records and appends alias-only records.
int readResources(CfgTable* t, const char* const* sections, unsigned nSections, bool all, CfgAliases* out) {
    // Reads the alias table first, then counts each section's entries. With all set, it reserves
    // room for aliases that match no record. Returns -5 when the total is zero, and -3 without
    // memory. The records and the serial settings are blocks of the handle.
    out->count = 0;
    out->records = nullptr;
    CfgAliasEntries aliases;
    if (readAliasTable(t, &aliases) < 0) return -3;
    // Seven slots: callers pass either all seven sections or a single one.
    unsigned counts[7] = {};
    std::uint64_t total = 0;
    for (unsigned s = 0; s < nSections; ++s) {
        counts[s] = getCount(t->doc, sections[s], "NumOfResources");
        total += counts[s];
    }
    if (all) total += aliases.count;
    if (total == 0) return -5;
    auto* records = static_cast<CfgAliasInfo*>(handOut(t, total + 1, sizeof(CfgAliasInfo)));
    // Serial settings live with the handle, one per list position: a key
    // that is missing reads as 0, never as another record's value.
    auto* serial = static_cast<CfgSerialSettings*>(records ? handOut(t, total + 1, sizeof(CfgSerialSettings)) : nullptr);
    if (!records || !serial) return -3;

    // p keeps running across sections, so records come in section order and then in file order.
    std::uint32_t p = 0;
    // A GPIB-VXI entry without an address is behind the controller of the
    // entry before it.
    std::uint32_t gpibVxiAddress = 0;
    for (unsigned s = 0; s < nSections; ++s) {
        const char* section = sections[s];
        for (unsigned n = 0; n < counts[s]; ++n, ++p) {
            CfgAliasInfo& r = records[p];
            getNumberedText(t->doc, section, "Name", n, r.name, sizeof r.name);
            // The first alias with this name wins. Entries are marked used only for item 7, which
            // appends the unused ones below.
            for (std::uint32_t a = 0; a < aliases.count; ++a) {
                if (std::strcmp(aliases.entries[a].name, r.name) == 0) {
                    std::memcpy(r.alias, aliases.entries[a].alias, sizeof r.alias);
                    if (all) aliases.entries[a].used = 1;
                    break;
                }
            }
            r.enabled = getNumbered(t->doc, section, "Enabled", n, 0);
            // Sections are compared by pointer, which works because callers pass these same
            // constants. Static defaults to 1 for TCPIP entries and to 0 elsewhere.
            r.isStatic = getNumbered(t->doc, section, "Static", n, section == kTcpip ? 1 : 0);
            if (section == kGpibVxi) {
                // For example, Address0=3 followed by entry 1 with no Address gives both entries
                // 3.
                gpibVxiAddress = getNumbered(t->doc, section, "Address", n, gpibVxiAddress);
                r.extra = gpibVxiAddress;
            } else if (section == kAsrl || section == kAsrlEnet) {
                // Indexed by list position and attached to the record, so it lives until the
                // handle's blocks are freed.
                CfgSerialSettings& st = serial[p];
                if (section == kAsrl)
                    getNumberedText(t->doc, section, "SystemName", n, st.SystemName, sizeof st.SystemName);
                st.BaudRate = getNumbered(t->doc, section, "BaudRate", n, 0);
                st.DataBits = getNumbered(t->doc, section, "DataBits", n, 0);
                st.Parity = getNumbered(t->doc, section, "Parity", n, 0);
                st.StopBits = getNumbered(t->doc, section, "StopBits", n, 0);
                st.FlowCtrl = getNumbered(t->doc, section, "FlowCtrl", n, 0);
                cfgSetSerialSettings(r, &st);
            }
        }
    }
    // Aliases whose name matched no record become enabled alias-only records.
    if (all) {
        for (std::uint32_t a = 0; a < aliases.count; ++a) {
            if (aliases.entries[a].used) continue;
            CfgAliasInfo& r = records[p++];
            r.enabled = 1;
            std::memcpy(r.name, aliases.entries[a].name, sizeof r.name);
            std::memcpy(r.alias, aliases.entries[a].alias, sizeof r.alias);
            r.aliasOnly = 1;
        }
    }
    out->count = p;
    out->records = records;
    return 0;
}

// One section entry of a record: the keys of its kind at index n.
void writeEntry(IniHandle doc, const char* section, int kind, unsigned n, const CfgAliasInfo& r) {
    // NumOfResources is rewritten as n + 1 after each entry, so after a run of entries it holds
    // the count written. A serial record with no attached settings writes zeros.
    putNumberedText(doc, section, "Name", n, r.name, sizeof r.name);
    putNumbered(doc, section, "Enabled", n, r.enabled);
    putNumbered(doc, section, "Static", n, r.isStatic);
    if (kind == kCfgRsrcAsrl || kind == kCfgRsrcAsrlEnet) {
        CfgSerialSettings none{};
        const CfgSerialSettings* st = cfgSerialSettingsOf(r) ? cfgSerialSettingsOf(r) : &none;
        if (kind == kCfgRsrcAsrl) putNumberedText(doc, section, "SystemName", n, st->SystemName, sizeof st->SystemName);
        putNumbered(doc, section, "BaudRate", n, st->BaudRate);
        putNumbered(doc, section, "DataBits", n, st->DataBits);
        putNumbered(doc, section, "Parity", n, st->Parity);
        putNumbered(doc, section, "StopBits", n, st->StopBits);
        putNumbered(doc, section, "FlowCtrl", n, st->FlowCtrl);
    } else if (kind == kCfgRsrcGpibVxi) {
        putNumbered(doc, section, "Address", n, static_cast<std::uint32_t>(r.extra));
    }
    IniPutUInt(doc, section, "NumOfResources", n + 1);
}

// Rebuilds all seven resource sections and the alias table from the list. The TCPIP sync flags
// live in a section that is about to be removed, so they are read first (defaults 1 and 0) and
// written back. Always returns 0.
int setAllResources(CfgTable* t, const CfgAliases* list) {
    IniHandle doc = t->doc;
    unsigned syncVxi = getUInt(doc, kTcpip, "SynchronizeAllVxi11", 1);
    unsigned syncSocket = getUInt(doc, kTcpip, "SynchronizeAllSocket", 0);
    for (const char* s : kSectionHeaders) IniRemoveSection(doc, s);
    IniPutUInt(doc, kTcpip, "SynchronizeAllSocket", syncSocket);
    IniPutUInt(doc, kTcpip, "SynchronizeAllVxi11", syncVxi);
    // Makes the TCPIP section carry a count even when no TCPIP record follows.
    IniPutUInt(doc, kTcpip, "NumOfResources", 0);
    unsigned k = 0;
    unsigned next[7] = {};  // per section, in kSectionHeaders order
    std::uint32_t count = list && list->records ? list->count : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const CfgAliasInfo& r = list->records[i];
        const auto name = cfgBounded(r.name, sizeof r.name);
        // Each record with an alias gets one, numbered in list order, even when no section entry
        // is written for it.
        if (r.alias[0]) putAlias(doc, k++, r.alias, name.c);
        if (r.aliasOnly) continue;
        int kind = cfgIsValidRsrcName(name.c);
        const char* section = sectionOfKind(kind);
        if (!section) continue;
        // Found (non-static) entries of these kinds are rediscovered, not kept.
        bool keep = kind == kCfgRsrcAsrl || kind == kCfgRsrcTcpip || r.isStatic != 0;
        if (!keep) continue;
        unsigned s = 0;
        while (kSectionHeaders[s] != section) ++s;
        writeEntry(doc, section, kind, next[s]++, r);
    }
    IniPutUInt(doc, kAliases, "NumAliases", k);
    return 0;
}

// Appends the alias at NumAliases and the entry at its section's NumOfResources. Neither count is
// clamped, and duplicates are not checked.
int addResource(CfgTable* t, const CfgAliasInfo* r) {
    if (!r) return -4;
    IniHandle doc = t->doc;
    const auto name = cfgBounded(r->name, sizeof r->name);
    if (r->alias[0]) {
        unsigned k = getUInt(doc, kAliases, "NumAliases", 0);
        putAlias(doc, k, r->alias, name.c);
        IniPutUInt(doc, kAliases, "NumAliases", k + 1);
    }
    if (r->aliasOnly) return 0;
    int kind = cfgIsValidRsrcName(name.c);
    if (const char* section = sectionOfKind(kind))
        writeEntry(doc, section, kind, getUInt(doc, section, "NumOfResources", 0), *r);
    return 0;
}

// Replaces the alias table; a null list or null entries leaves an empty table with NumAliases 0.
int setAliasTable(CfgTable* t, const CfgAliasEntries* list) {
    IniRemoveSection(t->doc, kAliases);
    std::uint32_t count = list && list->entries ? list->count : 0;
    for (std::uint32_t i = 0; i < count; ++i) putAlias(t->doc, i, list->entries[i].alias, list->entries[i].name);
    IniPutUInt(t->doc, kAliases, "NumAliases", count);
    return 0;
}

// The low 16 bits pick the board and any high bit enables it; 0x10003 writes Board3=1. On enable,
// Board0..Board99 are scanned: a missing key inherits the previous value (starting at 1), and the
// first 0 makes AllBoardsEnabled 0.
void setBoard(IniHandle doc, std::uint32_t value) {
    unsigned board = value & 0xFFFF;
    bool enable = (value >> 16) != 0;
    putNumbered(doc, kGpibConfig, "Board", board, enable ? 1 : 0);
    unsigned all = 0;
    if (enable) {
        all = 1;
        for (unsigned n = 0; n < 100; ++n) {
            all = getNumbered(doc, kGpibConfig, "Board", n, all);
            if (all == 0) break;
        }
    }
    IniPutUInt(doc, kGpibConfig, "AllBoardsEnabled", all);
}

// Case-insensitive, so "Host" and "host" are the same server.
bool serverMatches(IniHandle doc, unsigned i, const char* server) {
    char raw[kNameSize];
    getNumberedText(doc, kRemoteConfig, "Server", i, raw, sizeof raw);
    return strcasecmp(raw, server) == 0;
}

// Port 0 removes the key, and a missing Port reads back as 0.
void writeServer(IniHandle doc, unsigned i, const char* server, unsigned enabled, unsigned port) {
    putNumberedText(doc, kRemoteConfig, "Server", i, server, kNameSize);
    putNumbered(doc, kRemoteConfig, "ServerEnabled", i, enabled);
    if (port) {
        putNumbered(doc, kRemoteConfig, "Port", i, port);
    } else {
        char key[40];
        cfgKey(key, "Port", i);
        IniRemoveItem(doc, kRemoteConfig, key);
    }
}

void removeServerKeys(IniHandle doc, unsigned i) {
    for (const char* stem : {"Server", "ServerEnabled", "Port"}) {
        char key[40];
        cfgKey(key, stem, i);
        IniRemoveItem(doc, kRemoteConfig, key);
    }
}

// First index below NumServers with this server (and, when asked, port).
int findServer(IniHandle doc, const char* server, bool byPort, unsigned port) {
    // With byPort false, as for enabling and disabling, the first server of that name matches
    // whatever its port.
    unsigned n = getCount(doc, kRemoteConfig, "NumServers");
    for (unsigned i = 0; i < n; ++i)
        if (serverMatches(doc, i, server) && (!byPort || getNumbered(doc, kRemoteConfig, "Port", i, 0) == port))
            return static_cast<int>(i);
    return -1;
}

// A counted list of a section's numbered entries: count + 1 zeroed records
// owned by the handle, each filled by fill(record, index).
template <class Record, class Fill>
int readList(CfgTable* t, const char* section, const char* countKey, std::uint32_t& count, Record*& records,
             Fill fill) {
    // count and records stay 0 and null when the section is empty. -3 without memory.
    count = 0;
    records = nullptr;
    unsigned n = getCount(t->doc, section, countKey);
    if (n == 0) return 0;
    auto* list = static_cast<Record*>(handOut(t, n + 1, sizeof(Record)));
    if (!list) return -3;
    for (unsigned i = 0; i < n; ++i) fill(list[i], i);
    count = n;
    records = list;
    return 0;
}

int getServers(CfgTable* t, CfgServers* out) {
    return readList(t, kRemoteConfig, "NumServers", out->count, out->servers, [t](CfgServerInfo& r, unsigned i) {
        getNumberedText(t->doc, kRemoteConfig, "Server", i, r.server, sizeof r.server);
        r.enabled = getNumbered(t->doc, kRemoteConfig, "ServerEnabled", i, 0);
        r.port = getNumbered(t->doc, kRemoteConfig, "Port", i, 0);
    });
}

// Rewrites the section; Port is written only when it is nonzero.
void setServers(IniHandle doc, const CfgServers* list) {
    IniRemoveSection(doc, kRemoteConfig);
    std::uint32_t count = list && list->servers ? list->count : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const CfgServerInfo& s = list->servers[i];
        putNumberedText(doc, kRemoteConfig, "Server", i, s.server, sizeof s.server);
        putNumbered(doc, kRemoteConfig, "ServerEnabled", i, s.enabled);
        if (s.port) putNumbered(doc, kRemoteConfig, "Port", i, s.port);
    }
    IniPutUInt(doc, kRemoteConfig, "NumServers", count);
}

// A server with the same name (ignoring case) and port is left as it is. A new one is appended
// enabled.
void addServer(IniHandle doc, const CfgServerInfo* s) {
    const auto server = cfgBounded(s->server, sizeof s->server);
    if (findServer(doc, server.c, true, s->port) >= 0) return;
    unsigned n = getUInt(doc, kRemoteConfig, "NumServers", 0);
    writeServer(doc, n, server.c, 1, s->port);
    IniPutUInt(doc, kRemoteConfig, "NumServers", n + 1);
}

// Fills the gap by moving the last entry into it, so order is not kept. For example, with 3
// servers, removing index 0 moves entry 2 to index 0 and leaves NumServers 2.
void removeServer(IniHandle doc, const CfgServerInfo* s) {
    const auto server = cfgBounded(s->server, sizeof s->server);
    int found = findServer(doc, server.c, true, s->port);
    if (found < 0) return;
    unsigned i = static_cast<unsigned>(found);
    unsigned n = getUInt(doc, kRemoteConfig, "NumServers", 0);
    if (n == 1) {
        removeServerKeys(doc, 0);
        IniPutUInt(doc, kRemoteConfig, "NumServers", 0);
        return;
    }
    unsigned last = n - 1;
    if (i != last) {
        char raw[kNameSize];
        char rawKey[40];
        cfgKey(rawKey, "Server", last);
        // Read raw so the stored escapes are copied without an unescape and re-escape round trip.
        IniGetRawStringIntoBuffer(doc, kRemoteConfig, rawKey, raw, sizeof raw);
        unsigned enabled = getNumbered(doc, kRemoteConfig, "ServerEnabled", last, 0);
        unsigned port = getNumbered(doc, kRemoteConfig, "Port", last, 0);
        removeServerKeys(doc, last);
        // The raw text is already escaped: store it as it stands.
        char key[40];
        cfgKey(key, "Server", i);
        IniPutRawString(doc, kRemoteConfig, key, raw);
        putNumbered(doc, kRemoteConfig, "ServerEnabled", i, enabled);
        if (port) {
            putNumbered(doc, kRemoteConfig, "Port", i, port);
        } else {
            cfgKey(key, "Port", i);
            IniRemoveItem(doc, kRemoteConfig, key);
        }
    } else {
        removeServerKeys(doc, last);
    }
    IniPutUInt(doc, kRemoteConfig, "NumServers", n - 1);
}

// Changes only the first server of that name.
void enableServer(IniHandle doc, const char* text, unsigned enabled) {
    if (!text) return;
    const auto server = cfgBounded(text, kNameSize);
    int i = findServer(doc, server.c, false, 0);
    if (i >= 0) putNumbered(doc, kRemoteConfig, "ServerEnabled", static_cast<unsigned>(i), enabled);
}

int getAccess(CfgTable* t, CfgAccessList* out) {
    return readList(t, kRemoteAccess, "NumEntries", out->count, out->entries, [t](CfgAccessEntry& r, unsigned i) {
        getNumberedText(t->doc, kRemoteAccess, "Address", i, r.address, sizeof r.address);
        r.accessLevel = getNumbered(t->doc, kRemoteAccess, "AccessLevel", i, 0);
    });
}

// Rewrites the section from the list; a null list leaves NumEntries 0.
void setAccess(IniHandle doc, const CfgAccessList* list) {
    IniRemoveSection(doc, kRemoteAccess);
    std::uint32_t count = list && list->entries ? list->count : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        putNumberedText(doc, kRemoteAccess, "Address", i, list->entries[i].address, kNameSize);
        putNumbered(doc, kRemoteAccess, "AccessLevel", i, list->entries[i].accessLevel);
    }
    IniPutUInt(doc, kRemoteAccess, "NumEntries", count);
}

// For the default file, the directory is the framework root plus "/QVvisa/Carriol/"; otherwise it
// is the item 43 directory, and -4 if none was set. out must hold 262 characters.
int carriolDir(CfgTable* t, char* out) {
    if (t->defaultPath) {
        char root[kNameSize];
        ViStatus st = visaFrameworkPath(root);
        if (st < 0) return st;
        return cfgCopyJoin(out, 262, root, "/QVvisa/Carriol/") ? 0 : -4;
    }
    if (!t->carriolDir[0]) return -4;
    std::strcpy(out, t->carriolDir);
    return 0;
}

// Goes through cfgSetConfigItem, so dirty is set and the defaults reach the file at the next save.
// The loop enables boards 0 to 99.
void setDefaults(CfgTable* t) {
    cfgSetConfigItem(t, 2, 0);
    cfgSetConfigItem(t, 3, 0);
    cfgSetConfigItem(t, 4, 0);
    cfgSetConfigItem(t, 26, 1);
    cfgSetConfigItem(t, 8, 1);
    for (unsigned n = 0; n < 100; ++n) cfgSetConfigItem(t, 6, n | 0x10000u);
    cfgSetConfigItem(t, 20, 1024);
    cfgSetConfigItem(t, 30, 1);
}

// Reads the file into a fresh document; defaults when it cannot be read
// and fill is set. -1 without memory.
int load(CfgTable* t, bool fill) {
    // -1 when out of memory.
    t->doc = newDocument();
    if (!t->doc) return -1;
    if (IniReadFromFile(t->doc, t->path) < 0) {
        IniDispose(t->doc);  // a failed read may leave part of the file
        t->doc = newDocument();
        if (!t->doc) return -1;
        if (fill) setDefaults(t);
    }
    return 0;
}

int write(CfgTable* t, int safeWrite) {
    // The low 16 bits of safeWrite choose writing through a temporary file.
    IniSetWriteOptions(t->doc, 384, 0, (safeWrite & 0xFFFF) ? INI_WRITE_VIA_TEMP : 0);
    return IniWriteToFile(t->doc, t->path);
}

}  // namespace

// A null or empty path, or one equal to the default path, opens the default file and sets
// defaultPath. The stamp is taken before the read. Defaults are filled only when the low byte of
// fillDefaults is exactly 1.
int cfgOpenIni(const char* path, CfgTable** table, int fillDefaults) {
    if (!table) return -1;
    *table = nullptr;
    auto* t = static_cast<CfgTable*>(std::calloc(1, sizeof(CfgTable)));
    if (!t) return -1;
    char dflt[kNameSize];
    if (visaConfigIniPath(dflt) < 0) {
        std::free(t);
        return -1;
    }
    if (path && path[0] && std::strcmp(path, dflt) != 0) {
        if (strnlen(path, kNameSize) >= kNameSize) {  // a path the handle cannot hold
            std::free(t);
            return -1;
        }
        std::strcpy(t->path, path);
    } else {
        std::strcpy(t->path, dflt);
        t->defaultPath = 1;
    }
    t->stamp = stampOf(t->path);
    if (load(t, (fillDefaults & 0xFF) == 1) < 0) {
        std::free(t);
        return -1;
    }
    *table = t;
    return 0;
}

// Writes only when a document exists, it is dirty, and the low 16 bits of save are nonzero. The
// write result is returned unmapped, and the handle is freed even when the write fails.
int cfgCloseWithOptionalSave(CfgTable* table, int save, int safeWrite) {
    if (!table) return -7;
    int result = 0;
    if (table->doc && table->dirty && (save & 0xFFFF)) result = write(table, safeWrite);
    dropDocument(table);
    std::free(table);
    return result;
}

int cfgIsHandleValid(const CfgTable* table) { return table ? 1 : 0; }

// 0 when no document is loaded or the stamp cannot be read.
int cfgIsHandleCacheCurrent(const CfgTable* table) {
    if (!table || !table->doc) return 0;
    QvFileStamp now;
    if (qvFileStampRead(table->path, &now) != 0) return 0;
    return now == table->stamp ? 1 : 0;
}

// Returns 2 when a document is loaded and the stamp is unchanged. Otherwise it drops the document
// and its blocks and reloads, filling defaults if the file cannot be read. After a discard it
// always reloads.
int cfgReOpenIniIfNewer(CfgTable* table) {
    if (!table) return -7;
    QvFileStamp now = stampOf(table->path);
    if (table->doc) {
        if (now == table->stamp) return 2;
        dropDocument(table);
    }
    table->stamp = now;
    return load(table, true);
}

// value points to a number or to a list, depending on the item. A scalar whose key is missing
// leaves *value as it was, except items 45 and 46, which store all ones.
int cfgGetConfigItem(CfgTable* t, std::uint32_t item, void* value) {
    if (!t || !t->doc) return -7;
    if (!value) return -4;
    IniHandle doc = t->doc;
    if (const Scalar* s = findScalar(item)) {
        if (!s->get) return -4;
        auto* out = static_cast<std::uint32_t*>(value);
        unsigned v = 0;
        int r = IniGetUInt(doc, s->section, s->key, &v);
        if (r == 1)
            *out = v;
        else if (r == 0 && (item == 45 || item == 46))
            *out = kAllOnes;
        return 0;
    }
    switch (item) {
    case 5:
        *static_cast<std::uint32_t*>(value) = 0;
        return 0;
    // In and out: the caller puts the board in the low 16 bits. A missing Board key reads as
    // enabled, so board 2 gives 0x10002.
    case 6: {
        auto* out = static_cast<std::uint32_t*>(value);
        unsigned board = *out & 0xFFFF;
        *out = board | (getNumbered(doc, kGpibConfig, "Board", board, 1) << 16);
        return 0;
    }
    case 7:
        return readResources(t, kSectionHeaders, 7, true, static_cast<CfgAliases*>(value));
    case 10: return readResources(t, &kGpibVxi, 1, false, static_cast<CfgAliases*>(value));
    case 11: return readResources(t, &kGpib, 1, false, static_cast<CfgAliases*>(value));
    case 12: return readResources(t, &kAsrl, 1, false, static_cast<CfgAliases*>(value));
    case 13: return readResources(t, &kTcpip, 1, false, static_cast<CfgAliases*>(value));
    case 15: return readResources(t, &kAsrlEnet, 1, false, static_cast<CfgAliases*>(value));
    case 16: return readAliasTable(t, static_cast<CfgAliasEntries*>(value));
    case 29: {
        char dir[262];
        int st = carriolDir(t, dir);
        if (st < 0) return st;
        auto* list = static_cast<tCfgCarriolsExtended*>(value);
        st = cfgGetCarriolsInDir(list, dir);
        // The carriol records become a block of the handle and are freed with it.
        if (st == 0 && !adopt(t, list->records)) {
            *list = tCfgCarriolsExtended{};
            return -3;
        }
        return st;
    }
    case 30: {
        auto* out = static_cast<std::uint32_t*>(value);
        unsigned v = 0;
        // VISA-CONFIG is tried first, then PXI-CONFIG; if neither has the key, *value is
        // unchanged.
        if (IniGetUInt(doc, kVisaConfig, "ShowRegisteredDevOnly", &v) == 1 ||
            IniGetUInt(doc, kPxiConfig, "ShowRegisteredDevOnly", &v) == 1)
            *out = v;
        return 0;
    }
    case 31: return getServers(t, static_cast<CfgServers*>(value));
    case 41: return getAccess(t, static_cast<CfgAccessList*>(value));
    default: return -4;
    }
}

// value is a number or a pointer, depending on the item. Items 43 and 29 return before dirty is
// set.
int cfgSetConfigItem(CfgTable* t, std::uint32_t item, std::uintptr_t value) {
    if (!t || !t->doc) return -7;
    IniHandle doc = t->doc;
    const auto v32 = static_cast<std::uint32_t>(value);
    if (item == 43) {
        if (t->defaultPath) return -4;
        const char* dir = reinterpret_cast<const char*>(value);
        if (!dir) return -4;
        std::size_t n = strnlen(dir, sizeof t->carriolDir);
        // For example, a 260-character directory without a trailing '/' needs 262 bytes with the
        // terminator.
        if (n + 2 > sizeof t->carriolDir) return -4;  // no room for the directory and "/"
        std::memcpy(t->carriolDir, dir, n);
        t->carriolDir[n] = 0;
        if (n == 0 || (dir[n - 1] != '/' && dir[n - 1] != '\\')) std::strcat(t->carriolDir, "/");
        return 0;
    }
    if (item == 29) {
        char dir[262];
        int st = carriolDir(t, dir);
        if (st < 0) return st;
        // Writes straight to the descriptor files named in the records; carriolDir here only turns
        // a missing directory into its error.
        return cfgSetCarriolsInDir(reinterpret_cast<const tCfgCarriolsExtended*>(value));
    }
    if (const Scalar* s = findScalar(item)) {
        if (!s->set) return -4;
        // Items 45 and 46: the exact all-ones value means "leave unset".
        if (!((item == 45 || item == 46) && value == kAllOnes)) IniPutUInt(doc, s->section, s->key, v32);
        t->dirty = 1;
        return 0;
    }
    switch (item) {
    case 6: setBoard(doc, v32); break;
    case 7: setAllResources(t, reinterpret_cast<const CfgAliases*>(value)); break;
    case 9:
        if (!value) return -4;
        addResource(t, reinterpret_cast<const CfgAliasInfo*>(value));
        break;
    case 16: setAliasTable(t, reinterpret_cast<const CfgAliasEntries*>(value)); break;
    case 30:
        IniPutUInt(doc, kVisaConfig, "ShowRegisteredDevOnly", v32);
        // Leaves VISA-CONFIG as the only copy and drops PXI-CONFIG once it is empty.
        if (IniSectionExists(doc, kPxiConfig)) {
            IniRemoveItem(doc, kPxiConfig, "ShowRegisteredDevOnly");
            if (IniNumberOfItems(doc, kPxiConfig) == 0) IniRemoveSection(doc, kPxiConfig);
        }
        break;
    case 31: setServers(doc, reinterpret_cast<const CfgServers*>(value)); break;
    case 34: enableServer(doc, reinterpret_cast<const char*>(value), 1); break;
    case 35: enableServer(doc, reinterpret_cast<const char*>(value), 0); break;
    case 37:
        if (!value) return -4;
        addServer(doc, reinterpret_cast<const CfgServerInfo*>(value));
        break;
    case 38:
        if (!value) return -4;
        removeServer(doc, reinterpret_cast<const CfgServerInfo*>(value));
        break;
    case 41: setAccess(doc, reinterpret_cast<const CfgAccessList*>(value)); break;
    default: return -4;
    }
    t->dirty = 1;
    return 0;
}

// Returns 0 when the key exists and 1 when it does not. Every item of the first case is in
// kScalars, so s is never null there.
int cfgDoesItemExist(CfgTable* t, std::uint32_t item) {
    if (!t || !t->doc) return -7;
    const char* section = nullptr;
    const char* key = nullptr;
    const Scalar* s = findScalar(item);
    switch (item) {
    case 2: case 3: case 4: case 20: case 26: case 42: case 45: case 46:
        section = s->section;
        key = s->key;
        break;
    case 30: section = kVisaConfig; key = "ShowRegisteredDevOnly"; break;
    case 7: section = kAliases; key = "NumAliases"; break;
    case 10: section = kGpibVxi; key = "NumOfResources"; break;
    case 12: section = kAsrl; key = "NumOfResources"; break;
    case 13: section = kTcpip; key = "NumOfResources"; break;
    case 15: section = kAsrlEnet; key = "NumOfResources"; break;
    case 31: section = kRemoteConfig; key = "NumServers"; break;
    case 41: section = kRemoteAccess; key = "NumEntries"; break;
    default: return -4;
    }
    return IniItemExists(t->doc, section, key) == 1 ? 0 : 1;
}

// Returns 2 when there is nothing to write, -14 for an access error, and -8 for any other write
// failure. The stamp is refreshed after a write so that this write does not look like another
// writer's change.
int cfgSave(CfgTable* t, int safeWrite) {
    if (!t) return -7;
    if (!t->doc || !t->dirty) return 2;
    int st = write(t, safeWrite);
    if (st < 0) return st == INI_ERR_ACCESS ? -14 : -8;
    t->dirty = 0;
    t->stamp = stampOf(t->path);
    return 0;
}

int cfgDiscardChanges(CfgTable* t) {
    if (!t) return -7;
    if (!t->doc) return 2;
    dropDocument(t);
    return 0;
}

// On a failed save the document is dropped and its changes are lost. Blocks are freed in every
// case except a null handle.
int cfgSaveOrDiscardChanges(CfgTable* t, int safeWrite) {
    int st = cfgSave(t, safeWrite);
    if (st == -7) return st;
    t->dirty = 0;
    if (st < 0) {
        IniDispose(t->doc);
        t->doc = nullptr;
    }
    freeBlocks(t);
    return st;
}

int cfgGetDefaultConfigFilePath(char* buffer) { return visaConfigIniPath(buffer); }

int checkFileUpdateTime(const char* path, int update, std::int64_t* stored) {
    // Nanoseconds, not whole seconds: a rewrite within the same second as
    // the last read is still noticed, so no writer's update is read stale.
    QvFileStamp s;
    // Returns 0 only when the stamp is readable, the file exists and the stamp equals *stored;
    // every other case returns 1. An unreadable file stores 0 when update is set, yet still
    // returns 1 next time.
    bool ok = path && qvFileStampRead(path, &s) == 0 && s.exists;
    std::int64_t now = ok ? s.sec * 1000000000LL + s.nsec : 0;
    if (ok && stored && now == *stored) return 0;
    if ((update & 0xFFFF) && stored) *stored = now;
    return 1;
}
