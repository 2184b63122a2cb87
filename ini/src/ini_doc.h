// The in-memory document behind an IniHandle. Private to the INI library.
#pragma once

#include "qv/ini/qvini.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(INI_KEEP_COMMENTS) && INI_KEEP_COMMENTS
inline constexpr bool kIniKeepComments = true;
#else
inline constexpr bool kIniKeepComments = false;
#endif

namespace qvini {

struct Comment {
    std::string text;  // the whole line as read, leading white space included
    int line = -1;
};
using CommentList = std::vector<std::unique_ptr<Comment>>;

struct Item {
    std::string name;   // trimmed
    std::string value;  // trimmed, file quotes removed
    CommentList comments;
    int line = -1;
    int quote = 0;      // 0, '"' or '\''
};

// Name lookups follow the order of the list; large lists get a hash index
// from the name's key (the name itself when names compare exactly, else the
// name trimmed and upper-cased) to its records in list order, so that reading
// and editing stay linear in the document size. The index is only a cache:
// whenever it cannot be kept up it is dropped and rebuilt on the next lookup.
template <class T>
class NameIndex {
public:
    void invalidate() noexcept { valid_ = false; map_.clear(); }
    bool validFor(bool exact) const { return valid_ && exact_ == exact; }
    void rebuild(const std::vector<std::unique_ptr<T>>& list, bool exact);
    void added(T* rec);                 // rec was appended to the list
    void removed(const T* rec) noexcept;
    const std::vector<T*>* candidates(const char* name) const;

private:
    std::string key(std::string_view name) const;
    std::unordered_map<std::string, std::vector<T*>> map_;
    bool valid_ = false;
    bool exact_ = false;
};

struct Section {
    std::string name;  // trimmed
    CommentList comments;
    std::vector<std::unique_ptr<Item>> items;
    NameIndex<Item> index;
    int line = -1;
};

}  // namespace qvini

struct IniDocument {
    std::vector<std::unique_ptr<qvini::Section>> sections;
    qvini::CommentList trailing;
    qvini::Section* current = nullptr;
    int duplicateChecking = 1;
    int exactNames = 0;
    int lineOfLastAccess = -1;
    std::string scratch;
    size_t scratchBlock = 256;  // the size the scratch block is kept at
    int maxLineLength = 80;
    int splitChar = 0;
    int writeFlags = 0x2E;
    int readFlags = 2;
    int firstUnrecognized = -1;
    char fileName[260] = {};
    int64_t fileTime = 0;
    qvini::NameIndex<qvini::Section> index;
};

namespace qvini {

inline constexpr size_t kMaxRecordedPath = 255;

inline bool isSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
inline unsigned char upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

std::string_view trim(std::string_view s);
std::string fold(std::string_view name);   // trimmed and upper-cased
bool namesMatch(const IniDocument* d, const char* lookup, const std::string& stored);

Section* findSection(IniDocument* d, const char* name);
Item* findItem(const IniDocument* d, Section* s, const char* name);

// Appends and keeps the indexes; may throw std::bad_alloc, leaving the lists
// unchanged.
Section* appendSection(IniDocument* d, std::unique_ptr<Section> s);
Item* appendItem(Section* s, std::unique_ptr<Item> it);

void clearDocument(IniDocument* d) noexcept;

}  // namespace qvini

extern "C" {
int qvini_StrICmpWithoutSurrWhiteSpace(const char* a, const char* b);
// List comparators: 0 when the record's name matches the looked-up name.
int IniCompareEntryToName(const qvini::Item* item, const char* name);
int IniCompareIEntryToName(const qvini::Item* item, const char* name);
int IniCompareSectionToName(const qvini::Section* section, const char* name);
int IniCompareISectionToName(const qvini::Section* section, const char* name);
void IniMoveCommentsOnRemove(IniDocument* d, qvini::Section* s, qvini::Item* item);
}
