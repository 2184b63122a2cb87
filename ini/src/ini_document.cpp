// Handles, lookups, typed puts and gets of INI documents.
#include "ini_doc.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>

namespace qvini {

namespace {

// Below this size a list is searched in order; above it the index pays off.
constexpr size_t kIndexMinimum = 16;

// Keeps exceptions from crossing the extern "C" entry points: any throw from f becomes
// INI_ERR_NO_MEMORY.
template <class F>
int guarded(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        // Only allocations throw in here.
        return INI_ERR_NO_MEMORY;
    }
}

// Lists shorter than kIndexMinimum (16) are scanned in order. For longer lists the index is
// rebuilt when it is invalid or was built for the other exactNames mode. Candidates under the
// name's key are then checked with namesMatch in list order, so the first hit is the earliest
// record, the same one the plain scan would return. A throw while building drops the index and
// falls through to the scan.
template <class T>
T* lookup(const IniDocument* d, const std::vector<std::unique_ptr<T>>& list, NameIndex<T>& index,
          const char* name) {
    if (!name) return nullptr;  // stored names are never null, and null matches only null
    if (list.size() >= kIndexMinimum) {
        try {
            if (!index.validFor(d->exactNames)) index.rebuild(list, d->exactNames);
            const std::vector<T*>* c = index.candidates(name);
            if (!c) return nullptr;
            for (T* rec : *c)
                if (namesMatch(d, name, rec->name)) return rec;
            return nullptr;
        } catch (...) {
            index.invalidate();  // fall back to the plain search
        }
    }
    for (const auto& rec : list)
        if (namesMatch(d, name, rec->name)) return rec.get();
    return nullptr;
}

// Resolves a list position: 1-based, 0 the last, -1 the first.
long resolvePosition(int n, size_t size) {
    if (size == 0) return -1;
    if (n == 0) return static_cast<long>(size) - 1;
    if (n == -1) return 0;
    if (n < 1 || static_cast<size_t>(n) > size) return -1;
    return n - 1;
}

// A null string counts as having no line break.
bool hasLineBreak(const char* s) {
    return s && std::strpbrk(s, "\r\n") != nullptr;
}

// The empty string counts as blank, so the numeric and boolean getters report 0 for an empty
// value.
bool isBlank(const std::string& s) {
    for (unsigned char c : s)
        if (!isSpace(c)) return false;
    return true;
}

// Created once, on the first call. If newlocale fails the result stays null, and callers fall back
// to the current locale.
locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Finds an item for a getter and notes its line.
Item* findForGet(IniDocument* d, const char* section, const char* item) {
    Section* s = findSection(d, section);
    if (!s) return nullptr;
    Item* it = findItem(d, s, item);
    if (it) d->lineOfLastAccess = it->line;
    return it;
}

// Unescapes into the handle's scratch string. -22 for an \x escape cut off by
// the end of the value: nothing past the end is ever read.
int unescapeToScratch(IniDocument* d, const std::string& v) {
    std::string out;
    out.reserve(v.size());
    bool pending = false;
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = v[i];
        if (!pending) {
            if (c == '\\')
                pending = true;
            else
                out += c;
            continue;
        }
        pending = false;
        switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'x': {
            // i is at the 'x', so two hex digits need i + 1 and i + 2 both below n.
            if (i + 2 >= n) return INI_ERR_INVALID;
            auto hex = [](char h) -> int {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            out += static_cast<char>((16 * hex(v[i + 1]) + hex(v[i + 2])) & 0xFF);
            i += 2;
            break;
        }
        default: out += c; break;  // backslash, quote and anything else stand for themselves
        }
    }
    const size_t needed = out.size() + 1;
    // scratch is replaced when too small, or when more than 1024 bytes larger than needed, so one
    // huge value does not pin memory. Example: after a 5000-byte value, a 10-byte one gives 5001 >
    // 1035, so scratch is reset to 255.
    if (d->scratch.capacity() + 1 < needed || d->scratch.capacity() + 1 > needed + 1024) {
        std::string fresh;
        fresh.reserve(std::max<size_t>(256, needed) - 1);
        d->scratch.swap(fresh);
    }
    d->scratch.assign(out);
    return 1;
}

// Inverse of unescapeToScratch. Tab, newline, quote and backslash get short forms; other control
// bytes and 0x7F become \xNN in lower-case hex. So "a\rb" becomes a\x0db, which has no line break
// and therefore passes IniPut's check. Bytes 0x80 and above pass through.
std::string escape(const char* v) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(v); *p; ++p) {
        const unsigned char c = *p;
        if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Decimal integer text: optional white space, at most one sign before the
// digits, digits, optional trailing white space. The magnitude must fit 32 bits.
bool convertNumStrToUint(const std::string& s, uint32_t& magnitude, bool& negative) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n && isSpace(s[i])) ++i;
    bool sign = false, digit = false;
    negative = false;
    uint32_t mag = 0;
    for (; i < n; ++i) {
        const char c = s[i];
        if (c == '+' || c == '-') {
            if (sign || digit) return false;
            sign = true;
            negative = c == '-';
        } else if (c >= '0' && c <= '9') {
            const uint32_t dv = static_cast<uint32_t>(c - '0');
            if (mag > (UINT32_MAX - dv) / 10) return false;
            mag = mag * 10 + dv;
            digit = true;
        } else if (isSpace(c)) {
            for (; i < n; ++i)
                if (!isSpace(s[i])) return false;
            break;
        } else {
            return false;
        }
    }
    magnitude = mag;
    return digit;
}

// Names that would read back as something else: an item name that starts a
// comment or a section header or holds the separator, a section name that
// ends its header early.
bool itemNameReadsBack(const char* name) {
    const std::string_view t = trim(name);
    return t.front() != ';' && t.front() != '[' && t.find('=') == std::string_view::npos;
}
bool sectionNameReadsBack(const char* name) {
    return std::strchr(name, ']') == nullptr;
}

// 0 means no quote; any other byte value except CR and LF is accepted, while negative values and
// 256 or more are refused.
bool validQuote(int q) {
    return q == 0 || (q > 0 && q < 256 && q != '\n' && q != '\r');
}

}  // namespace

std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string fold(std::string_view name) {
    std::string r(trim(name));
    for (char& c : r) c = static_cast<char>(upper(static_cast<unsigned char>(c)));
    return r;
}

// In exact mode a null lookup never matches. Otherwise the comparison ignores case and surrounding
// white space. Stored names are never null.
bool namesMatch(const IniDocument* d, const char* lookup, const std::string& stored) {
    if (d->exactNames) return lookup && stored == lookup;
    return qvini_StrICmpWithoutSurrWhiteSpace(lookup, stored.c_str()) == 0;
}

template <class T>
std::string NameIndex<T>::key(std::string_view name) const {
    return exact_ ? std::string(name) : fold(name);
}

// valid_ stays false until the loop completes, so a throw part-way leaves an index that lookup
// will not trust. Records sharing a key stay together in list order.
template <class T>
void NameIndex<T>::rebuild(const std::vector<std::unique_ptr<T>>& list, bool exact) {
    map_.clear();
    valid_ = false;
    exact_ = exact;
    map_.reserve(list.size());
    for (const auto& rec : list) map_[key(rec->name)].push_back(rec.get());
    valid_ = true;
}

// The record goes to the end of its key's vector, matching its place at the end of the list. If
// that fails, the whole index is dropped instead of being left incomplete.
template <class T>
void NameIndex<T>::added(T* rec) {
    if (!valid_) return;
    try {
        map_[key(rec->name)].push_back(rec);
    } catch (...) {
        invalidate();
    }
}

// The key is computed from rec->name, so this must run before the record is renamed or destroyed,
// as the remove functions do.
template <class T>
void NameIndex<T>::removed(const T* rec) noexcept {
    if (!valid_) return;
    try {
        auto f = map_.find(key(rec->name));
        if (f == map_.end()) return;
        auto& v = f->second;
        for (auto i = v.begin(); i != v.end(); ++i) {
            if (*i == rec) {
                v.erase(i);
                break;
            }
        }
        if (v.empty()) map_.erase(f);
    } catch (...) {
        invalidate();
    }
}

template <class T>
const std::vector<T*>* NameIndex<T>::candidates(const char* name) const {
    auto f = map_.find(key(name));
    return f == map_.end() ? nullptr : &f->second;
}

// The member templates are defined only in this file, so both uses are instantiated here.
template class NameIndex<Item>;
template class NameIndex<Section>;

// The current section is checked first, so repeated calls for the same section skip the search;
// any other hit becomes the new current section.
Section* findSection(IniDocument* d, const char* name) {
    if (d->current && namesMatch(d, name, d->current->name)) return d->current;
    Section* s = lookup(d, d->sections, d->index, name);
    if (s) d->current = s;
    return s;
}

Item* findItem(const IniDocument* d, Section* s, const char* name) {
    return lookup(d, s->items, s->index, name);
}

Section* appendSection(IniDocument* d, std::unique_ptr<Section> s) {
    Section* p = s.get();
    d->sections.push_back(std::move(s));
    d->index.added(p);
    return p;
}

Item* appendItem(Section* s, std::unique_ptr<Item> it) {
    Item* p = it.get();
    s->items.push_back(std::move(it));
    s->index.added(p);
    return p;
}

// Only the content and its caches are reset; options, fileName and lineOfLastAccess are kept.
void clearDocument(IniDocument* d) noexcept {
    d->sections.clear();
    d->trailing.clear();
    d->current = nullptr;
    d->index.invalidate();
    d->firstUnrecognized = -1;
}

}  // namespace qvini

using namespace qvini;

extern "C" {

// Example: "  Name " equals "NAME", but "a b" differs from "ab". Two nulls compare equal, and a
// null sorts before any string. When one side ends, the other must have only white space left,
// otherwise the longer string sorts after.
int qvini_StrICmpWithoutSurrWhiteSpace(const char* a, const char* b) {
    if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
    auto pa = reinterpret_cast<const unsigned char*>(a);
    auto pb = reinterpret_cast<const unsigned char*>(b);
    while (isSpace(*pa)) ++pa;
    while (isSpace(*pb)) ++pb;
    for (;; ++pa, ++pb) {
        if (!*pa || !*pb) {
            const unsigned char* rest = *pa ? pa : pb;
            while (isSpace(*rest)) ++rest;
            if (!*rest) return 0;
            return *pa ? 1 : -1;
        }
        const int ca = upper(*pa), cb = upper(*pb);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
}

// Exact comparison; a null name returns 1, so it never matches.
int IniCompareEntryToName(const Item* item, const char* name) {
    if (!name) return 1;
    return std::strcmp(item->name.c_str(), name);
}
int IniCompareIEntryToName(const Item* item, const char* name) {
    return qvini_StrICmpWithoutSurrWhiteSpace(item->name.c_str(), name);
}
int IniCompareSectionToName(const Section* section, const char* name) {
    if (!name) return 1;
    return std::strcmp(section->name.c_str(), name);
}
int IniCompareISectionToName(const Section* section, const char* name) {
    return qvini_StrICmpWithoutSurrWhiteSpace(section->name.c_str(), name);
}

// Moves the kept lines of a removed item (or of a removed section and all its
// items, when item is null) in front of the lines of what follows, so that
// they stay where they stood in the file. Makes room first: it either moves
// everything or, out of memory, nothing.
void IniMoveCommentsOnRemove(IniDocument* d, Section* s, Item* item) {
    if (!kIniKeepComments) return;
    std::vector<CommentList*> sources;
    CommentList* dest = nullptr;
    if (item) {
        sources.push_back(&item->comments);
        for (size_t i = 0; i + 1 < s->items.size(); ++i)
            if (s->items[i].get() == item) dest = &s->items[i + 1]->comments;
    } else {
        sources.push_back(&s->comments);
        for (auto& it : s->items) sources.push_back(&it->comments);
    }
    if (!dest) {
        for (size_t i = 0; i + 1 < d->sections.size(); ++i)
            if (d->sections[i].get() == s) dest = &d->sections[i + 1]->comments;
        if (!dest) dest = &d->trailing;
    }
    size_t count = 0;
    for (auto* src : sources) count += src->size();
    if (count == 0) return;
    dest->reserve(dest->size() + count);  // may throw; nothing moved yet
    size_t pos = 0;
    for (auto* src : sources) {
        dest->insert(dest->begin() + static_cast<long>(pos), std::make_move_iterator(src->begin()),
                     std::make_move_iterator(src->end()));
        pos += src->size();
        src->clear();
    }
}

// Any nonzero argument returns null without allocating; scratch starts at 255 bytes, matching
// unescapeToScratch's minimum.
IniHandle IniNew(int mustBeZero) {
    if (mustBeZero != 0) return nullptr;
    try {
        auto d = std::make_unique<IniDocument>();
        d->scratch.reserve(255);
        return d.release();
    } catch (...) {
        return nullptr;
    }
}

// Deleting a null handle does nothing.
void IniDispose(IniHandle h) {
    delete h;
}

// Returns the previous setting, so a caller can restore it.
int IniSetDuplicateChecking(IniHandle h, int on) {
    if (!h) return INI_ERR_INVALID;
    const int old = h->duplicateChecking;
    h->duplicateChecking = on;
    return old;
}

// Returns the previous setting. Changing it makes every index fail validFor, so each one is
// rebuilt with the new key form on its next lookup.
int IniSetCaseAndWhitespaceSensitiveChecking(IniHandle h, int exact) {
    if (!h) return INI_ERR_INVALID;
    const int old = h->exactNames;
    h->exactNames = exact;
    return old;
}

// The unsigned cast sends negative split characters above 127 too, so they are refused with
// INI_ERR_BAD_INT; nothing is changed on refusal.
int IniSetWriteOptions(IniHandle h, int maxLineLength, int splitChar, int writeFlags) {
    if (!h) return INI_ERR_INVALID;
    if (static_cast<unsigned>(splitChar) >= 128) return INI_ERR_BAD_INT;
    h->maxLineLength = maxLineLength;
    h->splitChar = splitChar;
    h->writeFlags = writeFlags;
    return 1;
}

int IniSetReadOptions(IniHandle h, int readFlags) {
    if (!h) return INI_ERR_INVALID;
    h->readFlags = readFlags;
    return 1;
}

int IniSectionExists(IniHandle h, const char* section) {
    if (!h) return INI_ERR_INVALID;
    return findSection(h, section) ? 1 : 0;
}

int IniItemExists(IniHandle h, const char* section, const char* item) {
    if (!h) return INI_ERR_INVALID;
    return findForGet(h, section, item) ? 1 : 0;
}

int IniNumberOfSections(IniHandle h) {
    if (!h) return INI_ERR_INVALID;
    return static_cast<int>(std::min<size_t>(h->sections.size(), INT_MAX));
}

// The chosen section becomes current, so a following lookup by the returned name hits the cache.
// The name is borrowed and lasts until that section is renamed or removed.
int IniNthSectionName(IniHandle h, int n, const char** name) {
    if (!h || !name) return INI_ERR_INVALID;
    *name = nullptr;
    const long i = resolvePosition(n, h->sections.size());
    if (i < 0) return 0;
    h->current = h->sections[static_cast<size_t>(i)].get();
    *name = h->current->name.c_str();
    return 1;
}

// A missing section and an empty one both give 0.
int IniNumberOfItems(IniHandle h, const char* section) {
    if (!h) return INI_ERR_INVALID;
    Section* s = findSection(h, section);
    return s ? static_cast<int>(std::min<size_t>(s->items.size(), INT_MAX)) : 0;
}

static Item* nthItem(IniHandle h, const char* section, int n) {
    Section* s = findSection(h, section);
    if (!s) return nullptr;
    const long i = resolvePosition(n, s->items.size());
    return i < 0 ? nullptr : s->items[static_cast<size_t>(i)].get();
}

int IniNthItemName(IniHandle h, const char* section, int n, const char** name) {
    if (!h || !name) return INI_ERR_INVALID;
    Item* it = nthItem(h, section, n);
    *name = it ? it->name.c_str() : nullptr;
    return it ? 1 : 0;
}

int IniNthItemPointerToString(IniHandle h, const char* section, int n, const char** value) {
    if (!h || !value) return INI_ERR_INVALID;
    Item* it = nthItem(h, section, n);
    *value = it ? it->value.c_str() : nullptr;
    return it ? 1 : 0;
}

int IniLineOfLastAccess(IniHandle h) {
    return h ? h->lineOfLastAccess : INI_ERR_INVALID;
}

int IniLineOfFirstUnrecognizedLine(IniHandle h) {
    return h ? h->firstUnrecognized : INI_ERR_INVALID;
}

// Sections created by IniPut keep line -1, the same value as a section that does not exist.
int IniLineOfSection(IniHandle h, const char* section) {
    if (!h) return INI_ERR_INVALID;
    Section* s = findSection(h, section);
    return s ? s->line : -1;
}

int IniLineOfItem(IniHandle h, const char* section, const char* item) {
    if (!h) return INI_ERR_INVALID;
    Section* s = findSection(h, section);
    Item* it = s ? findItem(h, s, item) : nullptr;
    return it ? it->line : -1;
}

// The new name is built before the swap, so the only throwing step comes before any change. The
// section index is dropped because its keys come from names; the section's item index does not
// depend on its name.
int IniRenameSection(IniHandle h, const char* oldName, const char* newName) {
    if (!h) return INI_ERR_INVALID;
    // An empty name would write a header that reads back as no section: refused as IniPut refuses one.
    if (!newName || trim(newName).empty()) return INI_ERR_EMPTY_NAME;
    // A line break would let the name end its own header line.
    if (hasLineBreak(newName) || !sectionNameReadsBack(newName)) return INI_ERR_INVALID;
    return guarded([&] {
        Section* s = findSection(h, oldName);
        if (!s) return 0;
        std::string n(trim(newName));
        s->name.swap(n);
        h->index.invalidate();
        return 1;
    });
}

// Order matters: kept lines are moved out while s still holds them, and the index entry is removed
// while s->name is readable. current is cleared so it does not point at the erased section.
int IniRemoveSection(IniHandle h, const char* section) {
    if (!h) return INI_ERR_INVALID;
    return guarded([&] {
        Section* s = findSection(h, section);
        if (!s) return 0;
        IniMoveCommentsOnRemove(h, s, nullptr);
        h->index.removed(s);
        if (h->current == s) h->current = nullptr;
        for (auto i = h->sections.begin(); i != h->sections.end(); ++i) {
            if (i->get() == s) {
                h->sections.erase(i);
                break;
            }
        }
        return 1;
    });
}

// As with sections, kept lines and the index entry are handled before erase destroys the item.
int IniRemoveItem(IniHandle h, const char* section, const char* item) {
    if (!h) return INI_ERR_INVALID;
    return guarded([&] {
        Section* s = findSection(h, section);
        if (!s) return 0;
        Item* it = findItem(h, s, item);
        if (!it) return 0;
        IniMoveCommentsOnRemove(h, s, it);
        s->index.removed(it);
        for (auto i = s->items.begin(); i != s->items.end(); ++i) {
            if (i->get() == it) {
                s->items.erase(i);
                break;
            }
        }
        return 1;
    });
}

// All checks happen before anything changes. A null value is stored as empty, and values are
// trimmed. With duplicate checking on, an existing item gets the new value; with it off, another
// item of the same name is appended. A new section is filled off the list and appended last, so a
// failure leaves the document as it was.
int IniPut(IniHandle h, const char* section, const char* item, const char* value, int quoteChar) {
    if (!h) return INI_ERR_INVALID;
    if (!section || !item || trim(section).empty() || trim(item).empty()) return INI_ERR_EMPTY_NAME;
    // A line break in a name or value would end its line in the file and let
    // the rest read as further items or sections; names must read back as
    // themselves.
    if (hasLineBreak(section) || hasLineBreak(item) || hasLineBreak(value) || !validQuote(quoteChar) ||
        !sectionNameReadsBack(section) || !itemNameReadsBack(item))
        return INI_ERR_INVALID;
    const int r = guarded([&] {
        Section* s = findSection(h, section);
        std::unique_ptr<Section> fresh;
        if (!s) {
            fresh = std::make_unique<Section>();
            fresh->name = trim(section);
            s = fresh.get();
        }
        Item* it = fresh ? nullptr : findItem(h, s, item);
        std::string v(trim(value ? value : ""));
        if (it && h->duplicateChecking) {
            it->value.swap(v);
        } else {
            auto n = std::make_unique<Item>();
            n->name = trim(item);
            n->value = std::move(v);
            it = n.get();
            appendItem(s, std::move(n));  // into an existing section: the last step that may throw
        }
        // The quote is set on replaced items too; neither this line nor appendSection can throw
        // past guarded.
        it->quote = quoteChar;
        if (fresh) h->current = appendSection(h, std::move(fresh));
        return 1;
    });
    // After a failure the cached section is dropped, so the next lookup searches the list.
    if (r < 0) h->current = nullptr;
    return r;
}

int IniPutInt(IniHandle h, const char* section, const char* item, int value) {
    char b[256];
    std::snprintf(b, sizeof b, "%d", value);
    return IniPut(h, section, item, b, 0);
}

int IniPutUInt(IniHandle h, const char* section, const char* item, unsigned int value) {
    char b[256];
    std::snprintf(b, sizeof b, "%u", value);
    return IniPut(h, section, item, b, 0);
}

// "%.14e" gives 15 significant digits: 0.1 is stored as 1.00000000000000e-01. uselocale switches
// only the calling thread and is undone right after, so a comma locale cannot creep into the text.
int IniPutDouble(IniHandle h, const char* section, const char* item, double value) {
    char b[256];
    // Always a decimal point, whatever the caller's locale, so that the text
    // reads back.
    const locale_t c = cLocale();
    const locale_t old = c ? uselocale(c) : static_cast<locale_t>(nullptr);
    std::snprintf(b, sizeof b, "%.14e", value);
    if (c) uselocale(old);
    return IniPut(h, section, item, b, 0);
}

// The same spellings IniGetBoolean accepts, so the value reads back.
int IniPutBoolean(IniHandle h, const char* section, const char* item, int value) {
    return IniPut(h, section, item, value ? "True" : "False", 0);
}

// Any nonzero quote means '"'. Escaped text is what IniGetPointerToString unescapes, so a tab is
// stored as \t and read back as a tab.
int IniPutStringWithOptions(IniHandle h, const char* section, const char* item, const char* value,
                            int quote, int escapeIt) {
    if (!value) value = "";
    const int q = quote ? '"' : 0;
    if (!escapeIt) return IniPut(h, section, item, value, q);
    std::string e;
    try {
        e = escape(value);
    } catch (...) {
        return INI_ERR_NO_MEMORY;
    }
    return IniPut(h, section, item, e.c_str(), q);
}

int IniPutString(IniHandle h, const char* section, const char* item, const char* value) {
    return IniPutStringWithOptions(h, section, item, value, 1, 1);
}

// Stored as given with '"' quoting; a line break in value is still refused by IniPut.
int IniPutRawString(IniHandle h, const char* section, const char* item, const char* value) {
    return IniPut(h, section, item, value ? value : "", '"');
}

// The result points into scratch and lasts until the next unescaping get on this handle. If
// unescaping fails (cut-off \x, or no memory), the raw stored text is handed out along with the
// error.
int IniGetPointerToString(IniHandle h, const char* section, const char* item, const char** value) {
    if (!h || !value) return INI_ERR_INVALID;
    *value = nullptr;
    Item* it = findForGet(h, section, item);
    if (!it) return 0;
    const int r = guarded([&] { return unescapeToScratch(h, it->value); });
    if (r < 0) {
        *value = it->value.c_str();
        return r;
    }
    *value = h->scratch.c_str();
    return 1;
}

int IniGetPointerToRawString(IniHandle h, const char* section, const char* item, const char** value) {
    if (!h || !value) return INI_ERR_INVALID;
    Item* it = findForGet(h, section, item);
    *value = it ? it->value.c_str() : nullptr;
    return it ? 1 : 0;
}

// Only a found value (1) is duplicated; 0 and error codes pass through, leaving *value null. The
// caller frees the copy with free().
static int copyOut(int r, const char* p, char** value) {
    if (r != 1) return r;
    *value = strdup(p);
    return *value ? 1 : INI_ERR_NO_MEMORY;
}

int IniGetStringCopy(IniHandle h, const char* section, const char* item, char** value) {
    if (!h || !value) return INI_ERR_INVALID;
    *value = nullptr;
    const char* p = nullptr;
    const int r = IniGetPointerToString(h, section, item, &p);
    return copyOut(r, p, value);
}

int IniGetRawStringCopy(IniHandle h, const char* section, const char* item, char** value) {
    if (!h || !value) return INI_ERR_INVALID;
    *value = nullptr;
    const char* p = nullptr;
    const int r = IniGetPointerToRawString(h, section, item, &p);
    return copyOut(r, p, value);
}

// Truncates to size - 1 bytes and still returns 1: "hello" in a 4-byte buffer becomes "hel".
static int copyInto(int r, const char* p, char* buffer, size_t size) {
    if (r != 1) return r;
    const size_t n = strnlen(p, size - 1);
    std::memcpy(buffer, p, n);
    buffer[n] = '\0';
    return 1;
}

int IniGetStringIntoBuffer(IniHandle h, const char* section, const char* item, char* buffer, size_t size) {
    if (!h || !buffer || size < 1) return INI_ERR_INVALID;
    buffer[0] = '\0';
    const char* p = nullptr;
    const int r = IniGetPointerToString(h, section, item, &p);
    return copyInto(r, p, buffer, size);
}

int IniGetRawStringIntoBuffer(IniHandle h, const char* section, const char* item, char* buffer,
                              size_t size) {
    if (!h || !buffer || size < 1) return INI_ERR_INVALID;
    buffer[0] = '\0';
    const char* p = nullptr;
    const int r = IniGetPointerToRawString(h, section, item, &p);
    return copyInto(r, p, buffer, size);
}

// A missing or blank value returns 0 with *value untouched. INT_MIN gets its own branch because
// negating 2147483648 as int overflows: "-2147483648" gives INT_MIN, while "2147483648" is
// refused.
int IniGetInt(IniHandle h, const char* section, const char* item, int* value) {
    if (!h || !value) return INI_ERR_INVALID;
    Item* it = findForGet(h, section, item);
    if (!it || isBlank(it->value)) return 0;
    uint32_t mag;
    bool neg;
    if (!convertNumStrToUint(it->value, mag, neg)) return INI_ERR_BAD_INT;
    if (neg) {
        if (mag > 2147483648u) return INI_ERR_BAD_INT;
        *value = mag == 2147483648u ? INT_MIN : -static_cast<int>(mag);
    } else {
        if (mag > static_cast<uint32_t>(INT_MAX)) return INI_ERR_BAD_INT;
        *value = static_cast<int>(mag);
    }
    return 1;
}

int IniGetUInt(IniHandle h, const char* section, const char* item, unsigned int* value) {
    if (!h || !value) return INI_ERR_INVALID;
    Item* it = findForGet(h, section, item);
    if (!it || isBlank(it->value)) return 0;
    uint32_t mag;
    bool neg;
    // Any minus sign is refused, including in "-0", since convertNumStrToUint reports the sign
    // apart from the digits.
    if (!convertNumStrToUint(it->value, mag, neg) || neg) return INI_ERR_BAD_UINT;
    *value = mag;
    return 1;
}

int IniGetDouble(IniHandle h, const char* section, const char* item, double* value) {
    if (!h || !value) return INI_ERR_INVALID;
    Item* it = findForGet(h, section, item);
    if (!it || isBlank(it->value)) return 0;
    const char* text = it->value.c_str();
    // The infinity spellings are checked first, case-insensitively and ignoring surrounding space,
    // so the "inf" text IniPutDouble writes for infinity reads back.
    if (qvini_StrICmpWithoutSurrWhiteSpace(text, "+Inf") == 0 ||
        qvini_StrICmpWithoutSurrWhiteSpace(text, "Inf") == 0) {
        *value = HUGE_VAL;
        return 1;
    }
    if (qvini_StrICmpWithoutSurrWhiteSpace(text, "-Inf") == 0) {
        *value = -HUGE_VAL;
        return 1;
    }
    char* end = nullptr;
    errno = 0;
    const locale_t c = cLocale();
    *value = c ? strtod_l(text, &end, c) : std::strtod(text, &end);
    // The whole stored text must be consumed and in range: "1.5x" stops at x and is refused, and
    // both overflow and underflow set ERANGE. The C locale keeps '.' as the decimal point whatever
    // the caller's locale.
    if (errno == ERANGE || end != text + it->value.size()) return INI_ERR_BAD_DOUBLE;
    return 1;
}

// Only True and False are accepted, in any case and with surrounding space; "1" or "yes" gives
// INI_ERR_BAD_BOOLEAN.
int IniGetBoolean(IniHandle h, const char* section, const char* item, int* value) {
    if (!h || !value) return INI_ERR_INVALID;
    Item* it = findForGet(h, section, item);
    if (!it || isBlank(it->value)) return 0;
    if (qvini_StrICmpWithoutSurrWhiteSpace(it->value.c_str(), "True") == 0) {
        *value = 1;
        return 1;
    }
    if (qvini_StrICmpWithoutSurrWhiteSpace(it->value.c_str(), "False") == 0) {
        *value = 0;
        return 1;
    }
    return INI_ERR_BAD_BOOLEAN;
}

}  // extern "C"
