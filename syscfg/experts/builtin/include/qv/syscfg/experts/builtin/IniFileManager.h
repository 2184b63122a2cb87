// Process-wide cache of parsed INI files for the item handlers: a handle per
// path (paths differing only in case share one), reread when the file
// changes on disk unless the cached copy holds unsaved changes, and written
// back by the expert after every persisted change.
#pragma once

#include <map>

#include "qv/syscfg/experts/builtin/ItemManager.h"
#include "qv/ini/qvini.h"

class IniFileManager : public RefCounted {
 public:
  struct tIniFile {
    IniHandle handle = nullptr;
    std::uint32_t changed = 0;
    // The path the entry was made for: Linux file systems tell case apart,
    // so rereads use it whatever case a later caller wrote.
    qv::dsc::NarrowString path;
  };

  static Ref<IniFileManager> GetSingletonManager();

  IniHandle GetIniHandle(const qv::dsc::NarrowString& path);
  // S_OK with the stored raw text, S_FALSE when the item is missing.
  HRESULT GetStringFromIni(const qv::dsc::NarrowString& path, const char* section, const char* key,
                           qv::dsc::NarrowString& out);
  // S_FALSE when nothing was changed; else writes each changed file between
  // two one-second pauses.
  HRESULT WriteAllChangedIniFiles();
  // Marks a path's cached document as holding changes to write back.
  void MarkChanged(const qv::dsc::NarrowString& path);

 private:
  IniFileManager() = default;
  ~IniFileManager() override;
  // The caller holds the lock.
  tIniFile& GetIniCacheEntry(const qv::dsc::NarrowString& path);
  static bool ReadIfNewer(tIniFile& entry);

  std::map<qv::dsc::NarrowString, tIniFile> cache_;  // the string's < ignores case
};
