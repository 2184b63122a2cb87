/*
 * Reads and writes the ASRL-RSRC-ALIAS section of the VISA configuration file. Reads go straight
 * to the file through the visaGetIni helpers at ConfigPath on every call, and LoadSerialConfigInfo
 * copies the entries into g.portTable, skipping the work while the file's time and inode stay the
 * same. Writes collect in one pending document, read under the machine-wide configuration lock.
 * That lock stays held across every put of a batch until _visaFlushIniIfNeeded writes the document
 * through a temporary file, restores the file's mode, disposes the document and releases the lock.
 * A put aimed at a different path first writes out the pending document.
 */
#include "SerialIni.h"

#include "SerialGlobals.h"
#include "SerialParser.h"

#include <qv/foundation/String.h>
#include <qv/foundation/osdep/Mutex.h>
#include <qv/ini/qvini.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace nSerialLink {

namespace {

// Cached configuration path, filled by the first successful ConfigPath call.
char s_path[256] = "";
// Modification time in nanoseconds and inode seen at the last load; they are compared only while
// s_haveTime is set.
ViInt64 s_lastTime = 0;
ino_t s_lastInode = 0;
bool s_haveTime = false;
// Read only when LoadSerialConfigInfo actually reloads, so an unchanged file keeps the earlier
// value.
ViInt16 s_disableErrorReplacement = 0;

// The pending document of a batch, the file it came from and the lock held
// from its reading to its writing.
IniHandle s_pending = nullptr;
// Path the pending document was read from; a put for any other path flushes it first.
std::string s_pendingPath;
// Created on the first takeConfigLock and kept for the process's lifetime.
std::unique_ptr<qv::dsc::osdep::Mutex> s_lock;
// Tells releaseConfigLock whether there is anything to unlock, so an extra release does nothing.
bool s_locked = false;

// Any exception, from creating the mutex or from locking it, is turned into a false result, and
// the caller then drops its write.
bool takeConfigLock() {
    try {
        if (!s_lock) s_lock = std::make_unique<qv::dsc::osdep::Mutex>(qv::dsc::WideString(CSerialIni::kConfigLockName));
        s_lock->lock();
        s_locked = true;
    } catch (...) {
        s_locked = false;
    }
    return s_locked;
}

// The flag is cleared before unlocking, so a throwing unlock still leaves the lock counted as
// released.
void releaseConfigLock() {
    if (!s_locked) return;
    s_locked = false;
    try {
        s_lock->unlock();
    } catch (...) {
    }
}

// The pending document for `path`, read under the configuration lock; null
// when the lock or the document cannot be had (the value is then dropped).
IniHandle pendingFor(const char* path) {
    // When visaStricmp reports no match, the document belongs to another file; it is written out,
    // which also clears s_pending and releases the lock, before this path's document is read.
    if (s_pending && !visaStricmp(s_pendingPath.c_str(), path)) CSerialIni::_visaFlushIniIfNeeded(s_pendingPath.c_str());
    if (s_pending) return s_pending;
    // The lock is taken before the read, so no other rewriter can change the file between this
    // read and the flush.
    if (!takeConfigLock()) return nullptr;
    s_pending = IniNew(0);
    if (s_pending == nullptr) {
        releaseConfigLock();
        return nullptr;
    }
    IniReadFromFile(s_pending, path);
    s_pendingPath = path;
    return s_pending;
}

// Entry index of a board whose Name<i> equals its canonical name; else -1.
ViInt32 entryOfBoard(ViUInt16 board) {
    // Boards outside 1..kMaxBoard, or a table not yet mapped, give -1 without touching the file.
    if (board < 1 || board > kMaxBoard || g.portTable == nullptr) return -1;
    const ViUInt16 index = g.portTable[board].index;
    if (index == kNoIndex) return -1;
    char name[256], expected[32];
    CSerialIni::GetIniString("Name", index, "", name, sizeof name);
    std::snprintf(expected, sizeof expected, "ASRL%hu::INSTR", board);
    // Only an entry whose Name is the canonical form counts; for example board 3 needs
    // "ASRL3::INSTR", so an entry naming the board under another Name gives -1.
    return visaStricmp(name, expected) ? index : -1;
}

}  // namespace

const char* CSerialIni::ConfigPath() {
    // A failed lookup leaves the path empty, so the next call tries again.
    if (s_path[0] == '\0' && visaConfigIniPath(s_path) < VI_SUCCESS) s_path[0] = '\0';
    return s_path;
}

// These wrappers read the live file at ConfigPath on each call; the indexed forms address key<i>
// of entry i.
ViStatus CSerialIni::GetIniString(const char* key, const char* def, char* buffer, size_t size) {
    return visaGetIniStringIntoBuffer(ConfigPath(), kSection, key, def, buffer, static_cast<ViUInt32>(size));
}

ViStatus CSerialIni::GetIniShort(const char* key, ViInt16 def, ViInt16* out) {
    return visaGetIniShort(ConfigPath(), kSection, key, def, out);
}

ViStatus CSerialIni::GetIniString(const char* key, ViInt32 index, const char* def, char* buffer, size_t size) {
    return visaGetIniIndexStringIntoBuffer(ConfigPath(), kSection, key, index, def, buffer,
                                           static_cast<ViUInt32>(size));
}

ViStatus CSerialIni::GetIniShort(const char* key, ViInt32 index, ViInt16 def, ViInt16* out) {
    return visaGetIniIndexShort(ConfigPath(), kSection, key, index, def, out);
}

ViStatus CSerialIni::GetIniLong(const char* key, ViInt32 index, ViInt32 def, ViInt32* out) {
    return visaGetIniIndexLong(ConfigPath(), kSection, key, index, def, out);
}

void CSerialIni::LoadSerialConfigInfo(ViUInt16 readFile) {
    const char* path = ConfigPath();
    if (readFile) {
        // The file's time to the nanosecond, and its inode: a rewrite within
        // the second of the last load is still seen.
        struct stat st {};
        if (stat(path, &st) == 0) {
            // For example 12 s and 500 ns give 12000000500, so two writes within the same second
            // still differ.
            const ViInt64 t = static_cast<ViInt64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            // All three must match to skip; after a failed stat, s_haveTime is false and the next
            // load always runs.
            if (s_haveTime && t == s_lastTime && st.st_ino == s_lastInode) return;
            s_lastTime = t;
            s_lastInode = st.st_ino;
            s_haveTime = true;
        } else {
            // The records are still reset below, and the reads then see whatever the helpers
            // return for a missing file.
            s_haveTime = false;
        }
    }
    // The time stamp above is already recorded, so an unchanged file will not be reloaded on a
    // later call even once the table is mapped.
    if (g.portTable == nullptr) return;
    // Every board starts not listed with no entry; only entries read below change that, and with
    // readFile 0 this reset is the whole job.
    for (ViUInt16 b = 1; b <= kMaxBoard; ++b) {
        g.portTable[b].state = kStateNotListed;
        g.portTable[b].index = kNoIndex;
    }
    if (!readFile) return;
    ViInt16 count = 0;
    GetIniShort("NumOfResources", 0, &count);
    for (ViInt32 i = 0; i < count; ++i) {
        char name[256];
        GetIniString("Name", i, "", name, sizeof name);
        if (name[0] == '\0') continue;
        // Entries without Static or Enabled count as static and enabled.
        ViInt16 isStatic = 1, enabled = 1;
        GetIniShort("Static", i, 1, &isStatic);
        GetIniShort("Enabled", i, 1, &enabled);
        ViUInt16 board = 0;
        // Enabled values other than 0 or 1, and names ParseSerialRsrc refuses, leave the board not
        // listed; since 0 and 1 equal kStateDisabled and kStateEnabled, Enabled is stored directly
        // as the state.
        if ((enabled == 0 || enabled == 1) && ParseSerialRsrc(name, nullptr, &board, nullptr, nullptr) >= VI_SUCCESS) {
            g.portTable[board].isStatic = static_cast<ViUInt16>(isStatic);
            g.portTable[board].state = static_cast<ViUInt16>(enabled);
            // A later entry naming the same board overwrites an earlier one's record.
            g.portTable[board].index = static_cast<ViUInt16>(i);
        }
    }
    GetIniShort("DisableErrorReplacement", 0, &s_disableErrorReplacement);
}

// Returns VI_SUCCESS even when SystemName is absent, leaving buffer empty.
ViStatus CSerialIni::GetConfigPortName(ViUInt16 board, char* buffer, size_t size) {
    if (board < 1 || board > kMaxBoard) return VI_ERROR_INV_PARAMETER;
    const ViInt32 i = entryOfBoard(board);
    if (i < 0) return VI_ERROR_RSRC_NFOUND;
    GetIniString("SystemName", i, "", buffer, size);
    return VI_SUCCESS;
}

// The outputs are written only on success, so a caller's own defaults survive a board with no
// canonical entry.
ViStatus CSerialIni::GetConfigPortSettings(ViUInt16 board, ViUInt32* baud, ViUInt16* dataBits, ViUInt16* stopBits,
                                           ViUInt16* parity, ViUInt16* flowControl) {
    if (board < 1 || board > kMaxBoard) return VI_ERROR_INV_PARAMETER;
    const ViInt32 i = entryOfBoard(board);
    if (i < 0) return VI_ERROR_RSRC_NFOUND;
    // Defaults are 9600 baud, 8 data bits, parity 0, stop bits 10 and flow control 0 for keys
    // missing from the entry.
    ViInt32 b = 9600;
    ViInt16 d = 8, p = 0, s = 10, f = 0;
    GetIniLong("BaudRate", i, 9600, &b);
    GetIniShort("DataBits", i, 8, &d);
    GetIniShort("Parity", i, 0, &p);
    GetIniShort("StopBits", i, 10, &s);
    GetIniShort("FlowCtrl", i, 0, &f);
    *baud = static_cast<ViUInt32>(b);
    *dataBits = static_cast<ViUInt16>(d);
    *parity = static_cast<ViUInt16>(p);
    *stopBits = static_cast<ViUInt16>(s);
    *flowControl = static_cast<ViUInt16>(f);
    return VI_SUCCESS;
}

// Reads the file directly rather than the port table, and ignores Enabled: any entry whose Name
// parses to this board gives 1.
ViUInt16 CSerialIni::AsrlIniHasIntfNum(ViUInt16 board) {
    ViInt16 count = 0;
    GetIniShort("NumOfResources", 0, &count);
    for (ViInt32 i = 0; i < count; ++i) {
        char name[256];
        GetIniString("Name", i, "", name, sizeof name);
        ViUInt16 b = 0;
        if (name[0] != '\0' && ParseSerialRsrc(name, nullptr, &b, nullptr, nullptr) != VI_ERROR_INV_RSRC_NAME &&
            b == board)
            return 1;
    }
    return 0;
}

// Only the first entry whose SystemName matches is used; an empty Name there gives
// VI_ERROR_RSRC_NFOUND without searching further.
ViStatus CSerialIni::AsrlRsrcNameLookupBySystemName(const char* systemName, char* buffer, size_t size) {
    ViInt16 count = 0;
    GetIniShort("NumOfResources", 0, &count);
    for (ViInt32 i = 0; i < count; ++i) {
        char sys[256];
        GetIniString("SystemName", i, "", sys, sizeof sys);
        if (!visaStricmp(sys, systemName)) continue;
        GetIniString("Name", i, "", buffer, size);
        return buffer[0] != '\0' ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND;
    }
    return VI_ERROR_RSRC_NFOUND;
}

ViInt16 CSerialIni::GetErrorReplacementOverride() { return s_disableErrorReplacement; }

// Removing the key first keeps a single copy of it in the document; when pendingFor returns null,
// the value is dropped silently.
void CSerialIni::_visaPutIniString(const char* path, const char* section, const char* key, const char* value) {
    if (IniHandle h = pendingFor(path)) {
        IniRemoveItem(h, section, key);
        IniPutString(h, section, key, value);
    }
}

void CSerialIni::_visaPutIniShort(const char* path, const char* section, const char* key, ViInt16 value) {
    if (IniHandle h = pendingFor(path)) {
        IniRemoveItem(h, section, key);
        IniPutInt(h, section, key, value);
    }
}

void CSerialIni::_visaPutIniLong(const char* path, const char* section, const char* key, ViUInt32 value) {
    if (IniHandle h = pendingFor(path)) {
        IniRemoveItem(h, section, key);
        IniPutUInt(h, section, key, value);
    }
}

namespace {
// Builds the indexed key name, for example "Name" and 3 give "Name3".
std::string indexed(const char* key, ViUInt16 index) { return key + std::to_string(index); }
}  // namespace

void CSerialIni::_visaPutIniIndexString(const char* path, const char* section, const char* key, ViUInt16 index,
                                        const char* value) {
    _visaPutIniString(path, section, indexed(key, index).c_str(), value);
}

void CSerialIni::_visaPutIniIndexShort(const char* path, const char* section, const char* key, ViUInt16 index,
                                       ViInt16 value) {
    _visaPutIniShort(path, section, indexed(key, index).c_str(), value);
}

void CSerialIni::_visaPutIniIndexLong(const char* path, const char* section, const char* key, ViUInt16 index,
                                      ViUInt32 value) {
    _visaPutIniLong(path, section, indexed(key, index).c_str(), value);
}

// Writes the nine keys of entry index into the pending document; nothing reaches the file until
// FinalizeBatchWrite.
void CSerialIni::WriteEntryToIni(const char* name, const char* systemName, ViUInt16 enabled, ViUInt16 isStatic,
                                 ViUInt32 baud, ViUInt16 dataBits, ViUInt16 stopBits, ViUInt16 parity,
                                 ViUInt16 flowControl, ViUInt16 index) {
    const char* path = ConfigPath();
    _visaPutIniIndexString(path, kSection, "Name", index, name);
    _visaPutIniIndexShort(path, kSection, "Enabled", index, static_cast<ViInt16>(enabled));
    _visaPutIniIndexShort(path, kSection, "Static", index, static_cast<ViInt16>(isStatic));
    _visaPutIniIndexString(path, kSection, "SystemName", index, systemName);
    _visaPutIniIndexLong(path, kSection, "BaudRate", index, baud);
    _visaPutIniIndexShort(path, kSection, "Parity", index, static_cast<ViInt16>(parity));
    _visaPutIniIndexShort(path, kSection, "StopBits", index, static_cast<ViInt16>(stopBits));
    _visaPutIniIndexShort(path, kSection, "DataBits", index, static_cast<ViInt16>(dataBits));
    _visaPutIniIndexShort(path, kSection, "FlowCtrl", index, static_cast<ViInt16>(flowControl));
    // NumOfResources becomes index + 1 on every call, so entries must be written in rising index
    // order; writing index 4 after index 6 would set the count back to 5.
    _visaPutIniShort(path, kSection, "NumOfResources", static_cast<ViInt16>(index + 1));
}

void CSerialIni::FinalizeBatchWrite() { _visaFlushIniIfNeeded(ConfigPath()); }

// With no pending document this does nothing, which makes a second flush or a finalize without
// puts harmless.
void CSerialIni::_visaFlushIniIfNeeded(const char* path) {
    if (s_pending == nullptr) return;
    struct stat st {};
    // The mode is captured before the write so it can be put back on the rewritten file.
    const bool haveMode = stat(path, &st) == 0;
    IniSetWriteOptions(s_pending, 384, 0, INI_WRITE_VIA_TEMP);
    IniWriteToFile(s_pending, path);
    // Writing through a temporary file can replace the file, so the earlier mode bits are
    // reapplied; if the file did not exist before, nothing is applied.
    if (haveMode) chmod(path, st.st_mode & 07777);
    IniDispose(s_pending);
    s_pending = nullptr;
    s_pendingPath.clear();
    // The lock taken in pendingFor is released only after the file is written and the document
    // disposed.
    releaseConfigLock();
    char none[1];
    visaGetIniStringIntoBuffer("", "", "", "", none, 0);
}

}  // namespace nSerialLink
