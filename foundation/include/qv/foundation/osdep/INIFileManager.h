// Typed key/value access to one INI file by section and key. The file is read
// once when the manager is made; reads and writes work on the document in
// memory, and the file is written only by writeFile. An empty section means
// "Corvane", an empty key "Default".
#pragma once

#include "qv/foundation/Basics.h"
#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"

struct IniDocument;

namespace qv::dsc::osdep {

class INIFileManager {
public:
    // A missing or unreadable file is no error: the document starts empty.
    INIFileManager(const NarrowString& path, const NarrowString& section);
    ~INIFileManager();
    INIFileManager(const INIFileManager&) = delete;
    INIFileManager& operator=(const INIFileManager&) = delete;

    // Throws away unwritten changes and reads the file again.
    bool reloadFile();
    bool writeFile();
    bool fileLoaded() const { return loaded_; }
    const NarrowString& section() const { return section_; }
    const NarrowString& path() const { return path_; }

    bool keyPresent(const NarrowString& section, const NarrowString& key) const;
    // 1 removed, 0 missing, negative on error.
    int removeKey(const NarrowString& section, const NarrowString& key);

    // Escaped and quoted.
    bool write(const NarrowString& section, const NarrowString& key, const NarrowString& value);
    // Quoted, not escaped.
    bool writeRaw(const NarrowString& section, const NarrowString& key, const NarrowString& value);
    bool write(const NarrowString& section, const NarrowString& key, bool value);
    bool write(const NarrowString& section, const NarrowString& key, int value);
    bool write(const NarrowString& section, const NarrowString& key, unsigned value);
    bool write(const NarrowString& section, const NarrowString& key, double value);
    // Avoids a string literal choosing the bool overload.
    bool write(const NarrowString& section, const NarrowString& key, const char* value)
    {
        return write(section, key, NarrowString(value));
    }

    // A false result leaves out untouched.
    bool read(const NarrowString& section, const NarrowString& key, NarrowString& out) const;
    bool readRaw(const NarrowString& section, const NarrowString& key, NarrowString& out) const;
    bool read(const NarrowString& section, const NarrowString& key, bool& out) const;
    bool read(const NarrowString& section, const NarrowString& key, int& out) const;
    bool read(const NarrowString& section, const NarrowString& key, unsigned& out) const;
    bool read(const NarrowString& section, const NarrowString& key, double& out) const;

    // The section's item names in file order; empty for a missing section.
    void enumKeys(const NarrowString& section, Vector<NarrowString>& keys) const;

private:
    bool load();

    NarrowString section_;
    NarrowString path_;
    IniDocument* document_ = nullptr;
    bool loaded_ = false;
};

} // namespace qv::dsc::osdep
