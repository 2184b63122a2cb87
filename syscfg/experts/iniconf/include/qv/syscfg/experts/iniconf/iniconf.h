// Numbered configuration items over the VISA configuration file visaconf.ini,
// shared by the VISA expert and the LXI discovery daemon.
//
// A CfgTable handle holds the parsed file; get and set calls read and change
// one item in memory, cfgSave writes the file. Every block a get hands out
// (lists, alias tables, serial settings, carriol records) belongs to the
// handle and stays valid until the next reload that reloads, a discard or
// the close; callers never free them.
//
// Other writers are noticed by the file's stamp: modification time with
// nanoseconds, size and inode. Writers of the shared file serialise their
// re-read, change and save with CfgWriterLock (iniconf_lock.h).
//
// Plain functions, no exceptions; integer statuses:
//   0 success, 2 nothing to do, -1 no memory or no path at open/reload,
//   -3 no memory for a list / no carriols, -4 item not handled this way,
//   -5 a resource list found nothing, -7 null handle (or a handle without
//   document, which only cfgReOpenIniIfNewer repairs), -8 write failed,
//   -14 the file or its temporary file cannot be opened or renamed.
#pragma once

#include <cstdint>

struct CfgTable;

// Serial settings of kinds 104 (serial) and 105 (serial over LAN); the
// numbers are the file's as they stand.
struct CfgSerialSettings {
    std::uint32_t BaudRate;
    std::uint32_t DataBits;
    std::uint32_t Parity;
    std::uint32_t StopBits;
    std::uint32_t FlowCtrl;
    char SystemName[256];
};

// One resource record of items 7 and 9.
struct CfgAliasInfo {
    std::uint32_t enabled;
    char name[256];
    char alias[256];
    std::uint32_t isStatic;
    std::uint32_t aliasOnly;
    // Kinds 104 and 105: a CfgSerialSettings*; kind 108: the Address value.
    std::uint64_t extra;
};

inline CfgSerialSettings* cfgSerialSettingsOf(const CfgAliasInfo& r) {
    return reinterpret_cast<CfgSerialSettings*>(static_cast<std::uintptr_t>(r.extra));
}
inline void cfgSetSerialSettings(CfgAliasInfo& r, CfgSerialSettings* s) {
    r.extra = reinterpret_cast<std::uintptr_t>(s);
}

// Counted lists: lists handed out by gets have count + 1 zeroed records.
struct CfgAliases {
    std::uint32_t count;
    CfgAliasInfo* records;
};

struct CfgAliasEntry {
    char name[256];
    char alias[256];
    std::uint32_t used;
};
struct CfgAliasEntries {
    std::uint32_t count;
    CfgAliasEntry* entries;
};

struct CfgServerInfo {
    std::uint32_t enabled;
    char server[256];
    std::uint32_t port;  // 0: none
};
struct CfgServers {
    std::uint32_t count;
    CfgServerInfo* servers;
};

struct CfgAccessEntry {
    char address[256];
    std::uint32_t accessLevel;
};
struct CfgAccessList {
    std::uint32_t count;
    CfgAccessEntry* entries;
};

// Carriol descriptor list (item 29).
struct CfgCarriolInfo {
    std::uint32_t enabled;
    char LibName[513];
    char LibDescription[256];
    char descriptorPath[259];
};
struct tCfgCarriolsExtended {
    std::uint16_t writable;
    std::uint32_t count;
    CfgCarriolInfo* records;  // malloc'ed; owned by the handle once item 29 returned it
};

// Resource kinds of cfgIsValidRsrcName.
enum CfgRsrcKind : int {
    kCfgRsrcInvalid = 0,
    kCfgRsrcVxi = 101,
    kCfgRsrcGpib = 103,
    kCfgRsrcAsrl = 104,
    kCfgRsrcAsrlEnet = 105,
    kCfgRsrcTcpip = 106,
    kCfgRsrcGpibVxi = 108,
    kCfgRsrcVxiMemacc = 109,
    kCfgRsrcGpibVxiMemacc = 110,
    kCfgRsrcRemote = 111,
    kCfgRsrcUsb = 112,
    kCfgRsrcOther = 999,
};

// Handle and file.
int cfgOpenIni(const char* path, CfgTable** table, int fillDefaults);
int cfgCloseWithOptionalSave(CfgTable* table, int save, int safeWrite);
int cfgIsHandleValid(const CfgTable* table);
int cfgIsHandleCacheCurrent(const CfgTable* table);
int cfgReOpenIniIfNewer(CfgTable* table);
int cfgGetConfigItem(CfgTable* table, std::uint32_t item, void* value);
int cfgSetConfigItem(CfgTable* table, std::uint32_t item, std::uintptr_t value);
int cfgDoesItemExist(CfgTable* table, std::uint32_t item);
int cfgSave(CfgTable* table, int safeWrite);
int cfgDiscardChanges(CfgTable* table);
int cfgSaveOrDiscardChanges(CfgTable* table, int safeWrite);
int cfgGetDefaultConfigFilePath(char* buffer);
// 0 when the file's stamp (nanosecond time folded into one 64-bit count)
// equals *stored; 1 when it differs or the file cannot be examined, and then
// with update set *stored takes the new value (0 for no file).
int checkFileUpdateTime(const char* path, int update, std::int64_t* stored);

// Resource names. Names over 255 characters are kind 0 / not parsed.
int cfgIsValidRsrcName(const char* name);
int GetGpibInfoFromRsrcString(const char* name, std::uint16_t* board, std::uint16_t* primary,
                              std::uint16_t* secondary, std::uint32_t* combined);
// serial: at least 134 bytes when given.
int GetUsbInfoFromRsrcString(const char* name, std::uint16_t* board, std::uint16_t* vendor,
                             std::uint16_t* product, std::uint8_t* intfNum, char* serial);
// cls and host: 256 bytes each (required); device: 256 bytes when given.
int GetTcpipInfoFromRsrcString(const char* name, char* cls, char* host, char* device, std::uint16_t* port);
// alias: 256 bytes.
int cfgGetTcpipPreferredAlias(const char* name, char* alias);
int cfgIsValidTcpipResourcePart(const char* text);
int GetSerialInfoFromRsrcString(const char* name, std::uint16_t* port);

// Carriol descriptors: every "*.ini" of a folder (path ending in "/").
// The records of a successful read are malloc'ed; free() them unless a
// handle owns them (item 29).
int cfgGetCarriolsInDir(tCfgCarriolsExtended* list, const char* dir);
int cfgSetCarriolsInDir(const tCfgCarriolsExtended* list);
