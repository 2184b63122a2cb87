// Section ASRL-RSRC-ALIAS of visaconf.ini: read into the port table, looked
// up by board, and extended by the numbering in one batched rewrite.
#pragma once

#include <qv/visa/visacarriol.h>

#include <cstddef>

namespace nSerialLink {

class CSerialIni {
public:
    static constexpr const char* kSection = "ASRL-RSRC-ALIAS";

    // Marks records 1-256 not listed; with readFile, first compares the
    // file's time with the last load (unchanged: nothing done) and then
    // fills the records from the section.
    static void LoadSerialConfigInfo(ViUInt16 readFile);

    static ViStatus GetConfigPortName(ViUInt16 board, char* buffer, size_t size);
    static ViStatus GetConfigPortSettings(ViUInt16 board, ViUInt32* baud, ViUInt16* dataBits, ViUInt16* stopBits,
                                          ViUInt16* parity, ViUInt16* flowControl);
    static ViUInt16 AsrlIniHasIntfNum(ViUInt16 board);
    static ViStatus AsrlRsrcNameLookupBySystemName(const char* systemName, char* buffer, size_t size);
    static ViInt16 GetErrorReplacementOverride();

    static ViStatus GetIniString(const char* key, const char* def, char* buffer, size_t size);
    static ViStatus GetIniShort(const char* key, ViInt16 def, ViInt16* out);
    static ViStatus GetIniString(const char* key, ViInt32 index, const char* def, char* buffer, size_t size);
    static ViStatus GetIniShort(const char* key, ViInt32 index, ViInt16 def, ViInt16* out);
    static ViStatus GetIniLong(const char* key, ViInt32 index, ViInt32 def, ViInt32* out);

    // Batched write: entries go into one pending document of the file, read
    // under the machine-wide configuration lock, which is held until
    // FinalizeBatchWrite has written it back.
    static void PrepareBatchWriteIfNeeded() {}
    static void WriteEntryToIni(const char* name, const char* systemName, ViUInt16 enabled, ViUInt16 isStatic,
                                ViUInt32 baud, ViUInt16 dataBits, ViUInt16 stopBits, ViUInt16 parity,
                                ViUInt16 flowControl, ViUInt16 index);
    static void FinalizeBatchWrite();

    // Lower layer; a document of another file is written out first.
    static void _visaPutIniString(const char* path, const char* section, const char* key, const char* value);
    static void _visaPutIniShort(const char* path, const char* section, const char* key, ViInt16 value);
    static void _visaPutIniLong(const char* path, const char* section, const char* key, ViUInt32 value);
    static void _visaPutIniIndexString(const char* path, const char* section, const char* key, ViUInt16 index,
                                       const char* value);
    static void _visaPutIniIndexShort(const char* path, const char* section, const char* key, ViUInt16 index,
                                      ViInt16 value);
    static void _visaPutIniIndexLong(const char* path, const char* section, const char* key, ViUInt16 index,
                                     ViUInt32 value);
    static void _visaFlushIniIfNeeded(const char* path);

    // Path of visaconf.ini ("" when it cannot be had).
    static const char* ConfigPath();
    // Name of the machine-wide lock every rewriter of visaconf.ini takes.
    static constexpr const wchar_t* kConfigLockName = L"Global\\visaconfmutex";
};

}  // namespace nSerialLink
