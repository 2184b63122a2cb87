// The INI text format: parsing lines into a document and writing it back.
#include "ini_doc.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvini {
namespace {

// Starting capacity of the line buffer in IniRead, which doubles it when a line fills it: 256,
// 512, 1024 and so on.
constexpr int kInitialLineBuffer = 256;
// Buffers double; past this a line cannot be held (its length must stay an int).
constexpr int kMaxLineBuffer = 1 << 30;
// Name given to the section that IniRead creates for items appearing before any header. The writer
// picks that section out by this name and writes no header for it.
const char kNullSection[] = "(null)";

// NUL counts as a line end, so a NUL byte inside the input splits the line instead of being stored
// in it.
bool isLineEnd(int c) { return c == '\n' || c == '\r' || c == '\0'; }

// Parser state carried from one line to the next. receiving is the section that new items join.
// pending gathers kept lines until the next section or item claims them, or until IniRead moves
// the rest to the document's trailing list.
struct Reader {
    Reader(IniDocument* doc, int readFlags) : d(doc), flags(readFlags) {}
    IniDocument* d;
    int flags;
    Section* receiving = nullptr;
    CommentList pending;

    // Only the first unrecognised line number is recorded, since -1 means none yet. The line is
    // then kept like a comment, so it can be written back out.
    void unrecognised(std::string_view raw, int line) {
        if (d->firstUnrecognized == -1) d->firstUnrecognized = line;
        keep(raw, line);
    }

    // Lines are kept only when comment support is compiled in and INI_READ_KEEP_COMMENTS is set.
    // Otherwise they are dropped at once.
    void keep(std::string_view raw, int line) {
        if (!kIniKeepComments || !(flags & INI_READ_KEEP_COMMENTS)) return;
        auto c = std::make_unique<Comment>();
        c->text = raw;
        c->line = line;
        pending.push_back(std::move(c));
    }

    // After the swap, pending holds the target's old list, and clear discards it. A section or
    // item found again by duplicate checking therefore loses the lines kept with its earlier
    // occurrence.
    void takePending(CommentList& into) {
        if (!kIniKeepComments) return;
        into.swap(pending);  // replaces what it had
        pending.clear();
    }

    // rest begins with '['. The name is the trimmed text up to the first ']', and anything after
    // that ']' is ignored. Both "[]" (close is 1, so the name is empty) and a header with no ']'
    // count as unrecognised.
    void section(std::string_view raw, std::string_view rest, int line) {
        const size_t close = rest.find(']');
        std::string_view name = close == std::string_view::npos ? std::string_view() : trim(rest.substr(1, close - 1));
        if (name.empty()) {
            unrecognised(raw, line);
            return;
        }
        const std::string n(name);
        // With duplicate checking, a repeated header reuses the existing section, so later items
        // merge into it and its line becomes that of the latest header.
        Section* s = d->duplicateChecking ? findSection(d, n.c_str()) : nullptr;
        if (!s) {
            auto fresh = std::make_unique<Section>();
            fresh->name = n;
            s = appendSection(d, std::move(fresh));
        }
        s->line = line;
        takePending(s->comments);
        receiving = s;
    }

    // The separator is the first '=', or the first ':' if INI_READ_COLON_AND_NULL is set,
    // whichever comes first. A following '=' makes ":=" one separator: "a:=b" gives sep 1, sepLen
    // 2 and value "b".
    void item(std::string_view raw, std::string_view rest, int line) {
        size_t sep = std::string_view::npos, sepLen = 1;
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '=') {
                sep = i;
                break;
            }
            if (rest[i] == ':' && (flags & INI_READ_COLON_AND_NULL)) {
                sep = i;
                if (i + 1 < rest.size() && rest[i + 1] == '=') sepLen = 2;
                break;
            }
        }
        if (sep == std::string_view::npos) {
            unrecognised(raw, line);
            return;
        }
        const std::string_view name = trim(rest.substr(0, sep));
        std::string_view value = trim(rest.substr(sep + sepLen));
        // An empty name is always rejected. An empty value is rejected unless
        // INI_READ_EMPTY_VALUES is set.
        if (name.empty() || (value.empty() && !(flags & INI_READ_EMPTY_VALUES))) {
            unrecognised(raw, line);
            return;
        }
        // Quotes are stripped only when the same quote character opens and closes a value of two
        // or more characters. The quote is remembered so the writer can put it back: "\"x y\"" is
        // stored as x y with quote '"'.
        int quote = 0;
        if ((flags & INI_READ_STRIP_DQUOTES) && value.size() >= 2 && value.front() == '"' && value.back() == '"')
            quote = '"';
        else if ((flags & INI_READ_STRIP_SQUOTES) && value.size() >= 2 && value.front() == '\'' &&
                 value.back() == '\'')
            quote = '\'';
        if (quote) value = value.substr(1, value.size() - 2);

        // Items before any header are silently lost unless INI_READ_COLON_AND_NULL is set. In that
        // case one "(null)" section with line -1 is appended and keeps receiving them until a
        // header appears.
        if (!receiving) {
            if (!(flags & INI_READ_COLON_AND_NULL)) return;  // dropped without trace
            auto fresh = std::make_unique<Section>();
            fresh->name = kNullSection;
            fresh->line = -1;
            receiving = appendSection(d, std::move(fresh));
        }
        const std::string n(name);
        // A duplicate only has its value replaced. lineOfLastAccess gets the earlier item's line
        // before it is overwritten with the current one.
        Item* it = d->duplicateChecking ? findItem(d, receiving, n.c_str()) : nullptr;
        if (it) {
            std::string v(value);
            it->value.swap(v);
            d->lineOfLastAccess = it->line;
        } else {
            auto fresh = std::make_unique<Item>();
            fresh->name = n;
            fresh->value = value;
            it = appendItem(receiving, std::move(fresh));
        }
        it->quote = quote;
        it->line = line;
        takePending(it->comments);
    }

    // A blank line goes through unrecognised, so it is kept but also counts toward
    // firstUnrecognized. A ';' line is kept without being marked.
    void line(std::string_view raw, int lineNo) {
        size_t b = 0;
        while (b < raw.size() && isSpace(raw[b])) ++b;
        const std::string_view rest = raw.substr(b);
        if (rest.empty())
            unrecognised(raw, lineNo);
        else if (rest[0] == ';')
            keep(raw, lineNo);
        else if (rest[0] == '[')
            section(raw, rest, lineNo);
        else
            item(raw, rest, lineNo);
    }
};

// Splits a name of the form base + " Line" + digits; the first " Line" counts.
bool analyzeItemName(const std::string& name, size_t& baseLen, long& number) {
    // " Line" is five characters, and at least one digit must follow it, with nothing but digits.
    // For example, "Path Line0002" gives baseLen 4 and number 2. An out-of-range number is
    // refused.
    const size_t p = name.find(" Line");
    if (p == std::string::npos) return false;
    const size_t d = p + 5;
    if (d >= name.size()) return false;
    for (size_t i = d; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    errno = 0;
    const long n = std::strtol(name.c_str() + d, nullptr, 10);
    if (errno == ERANGE) return false;
    baseLen = p;
    number = n;
    return true;
}

// Joins runs of items written split as "name LineNNNN" back into one item.
void joinSplitItems(Section* s) {
    // A run starts at an item numbered 1 and takes in every following item whose name parses with
    // any number other than 1. Bases and numbering are not compared. For example, "Path
    // Line0001=ab" followed by "Path Line0002=cd" becomes "Path=abcd".
    bool changed = false;
    auto& items = s->items;
    for (size_t i = 0; i < items.size(); ++i) {
        size_t baseLen;
        long number;
        if (!analyzeItemName(items[i]->name, baseLen, number) || number != 1) continue;
        size_t end = i + 1;
        size_t total = items[i]->value.size();
        while (end < items.size()) {
            size_t bl;
            long n;
            if (!analyzeItemName(items[end]->name, bl, n) || n == 1) break;
            total += items[end]->value.size();
            ++end;
        }
        Item* first = items[i].get();
        std::string joined;
        joined.reserve(total);
        for (size_t k = i; k < end; ++k) joined += items[k]->value;
        std::string base(trim(std::string_view(first->name).substr(0, baseLen)));
        // Kept lines between the pieces go in front of the joined item.
        size_t extra = 0;
        for (size_t k = i + 1; k < end; ++k) extra += items[k]->comments.size();
        if (extra) first->comments.reserve(first->comments.size() + extra);
        first->value.swap(joined);
        first->name.swap(base);
        for (size_t k = i + 1; k < end; ++k)
            for (auto& c : items[k]->comments) first->comments.push_back(std::move(c));
        // The continuation items are erased, so the loop's next i is the item after the joined
        // one.
        items.erase(items.begin() + static_cast<long>(i) + 1, items.begin() + static_cast<long>(end));
        changed = true;
    }
    // Names and positions have changed, so the section's index is dropped once if any run was
    // joined.
    if (changed) s->index.invalidate();
}

// last holds the most recent callback result or error code, and run returns it.
struct Writer {
    Writer(const IniDocument* doc, IniLineOutputFunc o, void* c) : d(doc), out(o), ctx(c) {}
    const IniDocument* d;
    IniLineOutputFunc out;
    void* ctx;
    int last = 0;
    std::string buf;

    bool emit(const std::string& line) {
        last = out(ctx, line.c_str());
        return last >= 0;
    }
    bool emit(const char* line) {
        last = out(ctx, line);
        return last >= 0;
    }

    // Kept lines, including blank ones, are written verbatim, but only with INI_WRITE_BLANK_LINES.
    bool comments(const CommentList& list) {
        if (!kIniKeepComments || !(d->writeFlags & INI_WRITE_BLANK_LINES)) return true;
        for (const auto& c : list)
            if (!emit(c->text)) return false;
        return true;
    }

    // Each piece is quoted on its own. The number has at least four digits: piece 3 of "Path" with
    // "=" gives "Path Line0003=...".
    void appendPiece(const Item& it, const std::string& sep, std::string_view piece, long n) {
        char num[32];
        std::snprintf(num, sizeof num, " Line%04ld", n);
        buf.assign(it.name).append(num).append(sep);
        if (it.quote) buf += static_cast<char>(it.quote);
        buf.append(piece);
        if (it.quote) buf += static_cast<char>(it.quote);
    }

    // Returns false when writing must stop (last holds the code).
    bool item(const Item& it) {
        if (!comments(it.comments)) return false;
        const std::string sep = (d->writeFlags & INI_WRITE_SPACED_EQUALS) ? " = " : "=";
        const size_t quotes = it.quote ? 2 : 0;
        // maxLineLength -1 means no limit, so the line is written whole.
        const size_t length = it.name.size() + sep.size() + it.value.size() + quotes;
        if (d->maxLineLength == -1 || static_cast<long long>(d->maxLineLength) >= static_cast<long long>(length)) {
            buf.assign(it.name).append(sep);
            if (it.quote) buf += static_cast<char>(it.quote);
            buf.append(it.value);
            if (it.quote) buf += static_cast<char>(it.quote);
            return emit(buf);
        }
        // The 12 characters cover " Line" plus four digits (9) and the widest separator, " = "
        // (3). With a limit of 40, the name "Path" and no quotes, each piece holds 24 characters.
        const long long room = static_cast<long long>(d->maxLineLength) - static_cast<long long>(it.name.size()) -
                               12 - static_cast<long long>(quotes);
        // Nothing of this item is written, but earlier lines have already gone out.
        if (room < 1) {
            last = INI_ERR_NO_ROOM_TO_SPLIT;
            return false;
        }
        const size_t L = static_cast<size_t>(room);
        std::string_view rest(it.value);
        for (long n = 1; !rest.empty(); ++n) {
            size_t cut = rest.size() <= L ? rest.size() : L;
            if (cut < rest.size()) {
                // The piece ends just after the last splitChar within the first L characters, when
                // there is one.
                if (d->splitChar) {
                    const size_t p = rest.substr(0, L).rfind(static_cast<char>(d->splitChar));
                    if (p != std::string_view::npos) cut = p + 1;
                }
                // Unquoted pieces are trimmed when read back, so a cut next to
                // white space would lose it: cut between two other characters,
                // the latest such place within the piece, or else the first
                // one after it (a longer line rather than a changed value).
                if (!it.quote) {
                    // clean(c) holds when neither character beside the cut is white space. With
                    // "abc def" and L 4, cut 4 touches a space and cut 3 touches a space too, so
                    // cut 2 gives "ab" followed by "c def".
                    auto clean = [&rest](size_t c) { return !isSpace(rest[c - 1]) && !isSpace(rest[c]); };
                    size_t c = cut;
                    while (c > 0 && !clean(c)) --c;
                    if (c == 0) {
                        c = cut + 1;
                        while (c < rest.size() && !clean(c)) ++c;
                    }
                    cut = c;
                }
            }
            // cut is at least 1 in every branch, so rest shrinks on each pass and the loop ends.
            appendPiece(it, sep, rest.substr(0, cut), n);
            if (!emit(buf)) return false;
            rest.remove_prefix(cut);
        }
        return true;
    }

    // With INI_WRITE_BLANK_LINES, spacing for sections read from input comes from their kept
    // lines. Only sections with line -1 get blank lines: one before them when they follow a read
    // section, and one after them unless it is the "(null)" section. Without the flag, every
    // section is followed by a blank line.
    int run() {
        const bool blankFlag = d->writeFlags & INI_WRITE_BLANK_LINES;
        const Section* prev = nullptr;
        for (const auto& sp : d->sections) {
            const Section& s = *sp;
            const bool isNull = s.name == kNullSection;
            if (blankFlag && s.line == -1 && prev && prev->line != -1)
                if (!emit("")) return last;
            if (!isNull) {
                if (!comments(s.comments)) return last;
                buf.clear();
                buf += '[';
                buf += s.name;
                buf += ']';
                if (!emit(buf)) return last;
            }
            for (const auto& it : s.items)
                if (!item(*it)) return last;
            if (!blankFlag || (s.line == -1 && !isNull))
                if (!emit("")) return last;
            prev = &s;
        }
        // Lines kept after the last section or item come last.
        if (!comments(d->trailing)) return last;
        return last;
    }
};

}  // namespace
}  // namespace qvini

using namespace qvini;

extern "C" {

// The document is cleared first, so an error return leaves only what was parsed before the error,
// and split items are not joined.
int IniRead(IniHandle h, IniLineInputFunc reader, void* ctx) {
    if (!h || !reader) return INI_ERR_INVALID;
    clearDocument(h);
    try {
        Reader r(h, h->readFlags);
        std::string line;
        line.resize(kInitialLineBuffer);
        for (;;) {
            size_t len = 0;
            int eof = 0, complete = 0, lineNo = 0;
            for (;;) {
                int cap = static_cast<int>(line.size());
                // When the reader has filled the buffer, it is doubled. Refusing at 1 << 30 keeps
                // the capacity within int.
                if (static_cast<int>(len) == cap) {
                    if (cap >= kMaxLineBuffer) return INI_ERR_NO_MEMORY;
                    line.resize(line.size() * 2);
                    cap = static_cast<int>(line.size());
                }
                eof = complete = 0;
                // The reader may store cap - len characters and a NUL after them.
                line.push_back('\0');
                const int rc = reader(ctx, &line[len], cap - static_cast<int>(len), &eof, &complete, &lineNo);
                line.pop_back();
                if (rc < 0) return rc;
                // strnlen measures what the reader stored, bounded by the space it was offered.
                const size_t got = strnlen(&line[len], static_cast<size_t>(cap) - len);
                len += got;
                // A reader making no progress ends the line.
                if (eof || complete || got == 0) break;
            }
            // End of input with nothing gathered stops the loop. A last line without a line end is
            // still parsed before stopping.
            if (eof && len == 0) break;
            r.line(std::string_view(line.data(), len), lineNo);
            if (eof) break;
        }
        // Kept lines after the last section or item.
        if (kIniKeepComments) {
            h->trailing.swap(r.pending);
        }
        // Split items are joined only after the whole document has been read.
        for (auto& s : h->sections) joinSplitItems(s.get());
    } catch (...) {
        return INI_ERR_NO_MEMORY;
    }
    return 0;
}

// Returns the last callback result (0 or more) on success, the first negative callback result, or
// INI_ERR_NO_MEMORY if an exception is thrown.
int IniWrite(IniHandle h, IniLineOutputFunc writer, void* ctx) {
    if (!h || !writer) return INI_ERR_INVALID;
    try {
        Writer w(h, writer, ctx);
        return w.run();
    } catch (...) {
        return INI_ERR_NO_MEMORY;
    }
}

// Zeroing sets pos and len both to 0, so the first call refills the block.
void IniLineFileInputInit(IniLineFileInput* in, FILE* stream) {
    std::memset(in, 0, sizeof *in);
    in->stream = stream;
}

// Each call returns at most maxChars characters of one line. When the buffer fills first,
// lineComplete stays 0 and inLine is set, so IniRead calls again and appends the rest. lineNumber
// is the 1-based number of the line being returned.
int IniLineFileInputFunction(void* context, char* buffer, int maxChars, int* endOfInput, int* lineComplete,
                             int* lineNumber) {
    auto* in = static_cast<IniLineFileInput*>(context);
    if (!in || !in->stream || !buffer || maxChars < 0 || !endOfInput || !lineComplete || !lineNumber)
        return INI_ERR_INVALID;
    *endOfInput = 0;
    *lineComplete = 0;
    // -1 at the end of input, -2 on a read error.
    auto next = [in]() -> int {
        if (in->pos == in->len) {
            if (in->atEnd) return -1;
            in->pos = 0;
            in->len = std::fread(in->block, 1, sizeof in->block, in->stream);
            // A zero-length read is an error only if the stream reports one. Otherwise it marks
            // the end for good.
            if (in->len == 0) {
                if (std::ferror(in->stream)) return -2;
                in->atEnd = 1;
                return -1;
            }
        }
        return in->block[in->pos++];
    };
    int stored = 0;
    for (;;) {
        const int c = next();
        if (c == -2) return INI_ERR_READ;
        if (c == -1) {
            // Text without a final line end still forms a complete line. The next call then
            // reports end of input.
            if (stored == 0 && !in->inLine) {
                *endOfInput = 1;
            } else {
                *lineComplete = 1;
                ++in->lines;
                in->inLine = 0;
            }
            in->lastLineEnd = 0;
            break;
        }
        if (isLineEnd(c)) {
            // CR LF, LF CR and a line end paired with NUL are one line end.
            if (in->lastLineEnd && c + 1 != in->lastLineEnd && stored == 0 && !in->inLine) {
                in->lastLineEnd = 0;
                continue;
            }
            in->lastLineEnd = c + 1;
            *lineComplete = 1;
            ++in->lines;
            in->inLine = 0;
            break;
        }
        // The pending character is pushed back. This is valid because next() has just advanced pos
        // within the current block.
        if (stored == maxChars) {
            --in->pos;  // leave it for the next call
            in->inLine = 1;
            break;
        }
        in->lastLineEnd = 0;
        buffer[stored++] = static_cast<char>(c);
    }
    // buffer must hold maxChars characters plus this NUL.
    buffer[stored] = '\0';
    *lineNumber = in->lines + (in->inLine ? 1 : 0);
    return 0;
}

// Each line is written followed by '\n'. The result is 0, so the writer's last stays 0 on success.
int IniFileOutputFunc(void* context, const char* line) {
    auto* f = static_cast<FILE*>(context);
    if (!f || !line) return INI_ERR_INVALID;
    const size_t n = std::strlen(line);
    if (std::fwrite(line, 1, n, f) != n || std::fputc('\n', f) == EOF) return INI_ERR_WRITE;
    return 0;
}

}  // extern "C"
