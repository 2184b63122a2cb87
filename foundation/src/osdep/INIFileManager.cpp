/*
 * Wraps a handle from the qvini library as a settings file tied to one path. The constructor loads
 * the file, the typed write and read overloads change or query the in-memory document, and
 * writeFile saves it back. Every accessor passes the section and key through two helpers that put
 * fixed default names in place of empty strings, so the library never sees an empty section or
 * key. Puts and gets count as successful only when the library returns 1, while the file read and
 * write treat 0 as success.
 */
#include "qv/foundation/osdep/INIFileManager.h"

#include "qv/ini/qvini.h"

#include <new>

namespace qv::dsc::osdep {

namespace {

// Returns a pointer into either the caller's string or a function-local static, so the result
// lives only as long as s; every caller uses it within one library call.
const char* sectionName(const NarrowString& s)
{
    static const NarrowString kDefaultSection("Corvane");
    return s.length() == 0 ? kDefaultSection.c_str() : s.c_str();
}

const char* keyName(const NarrowString& k)
{
    static const NarrowString kDefaultKey("Default");
    return k.length() == 0 ? kDefaultKey.c_str() : k.c_str();
}

} // namespace

INIFileManager::INIFileManager(const NarrowString& path, const NarrowString& section)
    : section_(section), path_(path)
{
    // Only an allocation failure throws here; a missing or unreadable file just leaves loaded_
    // false.
    load();
}

INIFileManager::~INIFileManager()
{
    IniDispose(document_);
}

bool INIFileManager::load()
{
    // Disposes of the previous document before creating a new one, so a reload drops any edits not
    // yet written with writeFile.
    IniDispose(document_);
    document_ = IniNew(0);
    if (document_ == nullptr)
        throw std::bad_alloc();
    // loaded_ records whether the last read from disk succeeded; a failed read still keeps the new
    // document rather than the old one.
    loaded_ = IniReadFromFile(document_, path_.c_str()) == 0;
    return loaded_;
}

bool INIFileManager::reloadFile()
{
    return load();
}

bool INIFileManager::writeFile()
{
    if (IniWriteToFile(document_, path_.c_str()) != 0)
        return false;
    // A successful save also sets loaded_, since the file on disk now matches the document.
    loaded_ = true;
    return true;
}

bool INIFileManager::keyPresent(const NarrowString& section, const NarrowString& key) const
{
    // Any result other than 1, including an error code, reads as absent.
    return IniItemExists(document_, sectionName(section), keyName(key)) == 1;
}

int INIFileManager::removeKey(const NarrowString& section, const NarrowString& key)
{
    // Returns the library's code unchanged, unlike the other accessors, which reduce it to bool.
    return IniRemoveItem(document_, sectionName(section), keyName(key));
}

bool INIFileManager::write(const NarrowString& section, const NarrowString& key, const NarrowString& value)
{
    return IniPutString(document_, sectionName(section), keyName(key), value.c_str()) == 1;
}

bool INIFileManager::writeRaw(const NarrowString& section, const NarrowString& key, const NarrowString& value)
{
    return IniPutRawString(document_, sectionName(section), keyName(key), value.c_str()) == 1;
}

bool INIFileManager::write(const NarrowString& section, const NarrowString& key, bool value)
{
    // The bool is passed as 1 or 0.
    return IniPutBoolean(document_, sectionName(section), keyName(key), value ? 1 : 0) == 1;
}

bool INIFileManager::write(const NarrowString& section, const NarrowString& key, int value)
{
    return IniPutInt(document_, sectionName(section), keyName(key), value) == 1;
}

bool INIFileManager::write(const NarrowString& section, const NarrowString& key, unsigned value)
{
    return IniPutUInt(document_, sectionName(section), keyName(key), value) == 1;
}

bool INIFileManager::write(const NarrowString& section, const NarrowString& key, double value)
{
    return IniPutDouble(document_, sectionName(section), keyName(key), value) == 1;
}

bool INIFileManager::read(const NarrowString& section, const NarrowString& key, NarrowString& out) const
{
    const char* value = nullptr;
    // The returned pointer is copied into out at once; out is left untouched on failure or a null
    // pointer.
    if (IniGetPointerToString(document_, sectionName(section), keyName(key), &value) != 1 || value == nullptr)
        return false;
    out = NarrowString(value);
    return true;
}

bool INIFileManager::readRaw(const NarrowString& section, const NarrowString& key, NarrowString& out) const
{
    const char* value = nullptr;
    if (IniGetPointerToRawString(document_, sectionName(section), keyName(key), &value) != 1 || value == nullptr)
        return false;
    out = NarrowString(value);
    return true;
}

bool INIFileManager::read(const NarrowString& section, const NarrowString& key, bool& out) const
{
    int v = 0;
    if (IniGetBoolean(document_, sectionName(section), keyName(key), &v) != 1)
        return false;
    // Any nonzero stored value reads as true.
    out = v != 0;
    return true;
}

bool INIFileManager::read(const NarrowString& section, const NarrowString& key, int& out) const
{
    // Reads into a local first, so out keeps its old value when the key is missing or not an
    // integer.
    int v{};
    if (IniGetInt(document_, sectionName(section), keyName(key), &v) != 1)
        return false;
    out = v;
    return true;
}

bool INIFileManager::read(const NarrowString& section, const NarrowString& key, unsigned& out) const
{
    unsigned v{};
    if (IniGetUInt(document_, sectionName(section), keyName(key), &v) != 1)
        return false;
    out = v;
    return true;
}

bool INIFileManager::read(const NarrowString& section, const NarrowString& key, double& out) const
{
    double v{};
    if (IniGetDouble(document_, sectionName(section), keyName(key), &v) != 1)
        return false;
    out = v;
    return true;
}

void INIFileManager::enumKeys(const NarrowString& section, Vector<NarrowString>& keys) const
{
    // keys is emptied first, so a missing section or a count of zero or less yields an empty
    // vector rather than stale names.
    keys = Vector<NarrowString>();
    const char* s = sectionName(section);
    int count = IniNumberOfItems(document_, s);
    if (count <= 0)
        return;
    keys.reserve(static_cast<std::uint32_t>(count));
    // Item indices are 1-based: for count 3 the loop asks for items 1, 2 and 3. Names that cannot
    // be fetched are skipped, so keys may end up shorter than count.
    for (int i = 1; i <= count; ++i) {
        const char* name = nullptr;
        if (IniNthItemName(document_, s, i, &name) == 1 && name != nullptr)
            keys.push_back(NarrowString(name));
    }
}

} // namespace qv::dsc::osdep
