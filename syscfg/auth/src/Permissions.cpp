/*
 * Reads the permissions reply with a small cursor that only moves forward. parsePermissions skips
 * any XML declaration. Reader::document then walks the Permissions element and passes each
 * Permission record to record, which reads its three fields through tag, text and expect. Every
 * step returns false at the first unexpected character, so the whole reply is either accepted or
 * rejected. Whitespace is skipped only between tags, never inside one. Element text has its five
 * predefined entities decoded before code-set conversion, and only the Name field is kept.
 */
#include "Permissions.h"

#include "qv/foundation/Utf8.h"
#include "qv/foundation/osdep/CodeSet.h"

#include <boost/spirit/include/classic_core.hpp>

#include <cstring>
#include <memory>

namespace qv::auth::perms {

namespace {

namespace sp = boost::spirit::classic;

// Tag names: a letter or "_", then letters, digits and "_" (ASCII only).
const auto kTagNameRule = (sp::range_p('A', 'Z') | sp::range_p('a', 'z') | sp::ch_p('_')) >>
                          *(sp::range_p('A', 'Z') | sp::range_p('a', 'z') | sp::range_p('0', '9') | sp::ch_p('_'));

// One tag as read by Reader::tag. kind tells "<a>" (Open), "</a>" (Close) and "<a/>" (Empty)
// apart, and name holds just the characters between the marks.
struct Tag {
    enum Kind { Open, Close, Empty } kind = Open;
    std::string name;
};

// A cursor over [p_, end_). Each method consumes what it recognizes and returns false on anything
// else, leaving p_ where it stopped, so one false result ends the whole parse.
class Reader {
public:
    Reader(const char* p, const char* end) : p_(p), end_(end) {}

    void skipSpace()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\v' || *p_ == '\f' || *p_ == '\r'))
            ++p_;
    }

    // "<name>", "<name/>" or "</name>": nothing else inside a tag.
    bool tag(Tag& t)
    {
        if (p_ == end_ || *p_ != '<') return false;
        ++p_;
        t.kind = Tag::Open;
        if (p_ < end_ && *p_ == '/') {
            t.kind = Tag::Close;
            ++p_;
        }
        // The name must start right after "<" or "</". A space or any other non-name character
        // there makes the tag read fail.
        const sp::parse_info<const char*> info = sp::parse(p_, end_, kTagNameRule);
        if (info.length <= 0) return false;
        t.name.assign(p_, info.stop);
        p_ = info.stop;
        // Only an opening tag can turn into an empty one. "</a/>" stays Close and then fails at
        // the '>' check.
        if (t.kind == Tag::Open && p_ < end_ && *p_ == '/') {
            t.kind = Tag::Empty;
            ++p_;
        }
        if (p_ == end_ || *p_ != '>') return false;
        ++p_;
        return true;
    }

    // Reads one tag and checks its kind and its exact, case-sensitive name. For example,
    // expect(Close, "ID") accepts only "</ID>".
    bool expect(Tag::Kind kind, const char* name)
    {
        Tag t;
        return tag(t) && t.kind == kind && t.name == name;
    }

    // Element text up to the next "<", entities decoded, converted from
    // UTF-8 to the process's code set.
    bool text(std::string& out)
    {
        const char* lt = static_cast<const char*>(std::memchr(p_, '<', static_cast<std::size_t>(end_ - p_)));
        // The text must be followed by a '<'. Text that runs to end_ fails.
        if (!lt) return false;
        std::string utf8;
        for (const char* q = p_; q < lt; ++q) {
            if (*q != '&') {
                utf8 += *q;
                continue;
            }
            // The ';' is searched for only within the six bytes after '&', so entity names of up
            // to five characters resolve. A longer or unterminated entity fails the parse, as does
            // a '&' right before the '<'.
            const std::size_t window = std::min<std::size_t>(6, static_cast<std::size_t>(lt - q - 1));
            const char* semi = static_cast<const char*>(std::memchr(q + 1, ';', window));
            if (!semi) return false;
            const std::string name(q + 1, semi);
            if (name == "amp") utf8 += '&';
            else if (name == "apos") utf8 += '\'';
            else if (name == "gt") utf8 += '>';
            else if (name == "lt") utf8 += '<';
            else if (name == "quot") utf8 += '"';
            else utf8.append(q, semi + 1);  // unknown entities stay as written
            // Resumes after the ';'. For example, "Write &amp; &lt;Change&gt;" becomes "Write &
            // <Change>".
            q = semi;
        }
        p_ = lt;
        std::unique_ptr<wchar_t[]> wide(
            qv::dsc::Utf8ToWide(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size()));
        if (!wide) return false;
        std::unique_ptr<char[]> narrow(qv::dsc::osdep::WideToAnsi(wide.get(), ""));
        if (!narrow) return false;
        out = narrow.get();
        return true;
    }

    // One Permission record after its opening tag: Name, BuiltIn and ID,
    // each exactly once, in any order.
    bool record(std::string& name)
    {
        static const char* const kFields[] = {"Name", "BuiltIn", "ID"};
        bool seen[3] = {};
        for (int n = 0; n < 3; ++n) {
            skipSpace();
            Tag t;
            if (!tag(t) || t.kind == Tag::Close) return false;
            int f = 0;
            while (f < 3 && t.name != kFields[f]) ++f;
            // An unknown field name and a second occurrence of a field both fail. A field written
            // as an empty tag, such as "<BuiltIn/>", counts as seen with an empty value.
            if (f == 3 || seen[f]) return false;
            seen[f] = true;
            std::string value;
            if (t.kind == Tag::Open && (!text(value) || !expect(Tag::Close, kFields[f]))) return false;
            // Only Name is handed back. BuiltIn and ID are checked for form and then dropped.
            if (f == 0) name = value;
        }
        skipSpace();
        return expect(Tag::Close, "Permission");
    }

    bool document(std::vector<std::string>& names)
    {
        skipSpace();
        // The root must be an opening tag, so a reply of just "<Permissions/>" is rejected.
        if (!expect(Tag::Open, "Permissions")) return false;
        for (;;) {
            skipSpace();
            Tag t;
            if (!tag(t)) return false;
            // Reading stops at the root's closing tag; nothing after it is examined.
            if (t.kind == Tag::Close && t.name == "Permissions") return true;
            if (t.name != "Permission") return false;
            if (t.kind == Tag::Empty) {  // ends the list
                skipSpace();
                return expect(Tag::Close, "Permissions");
            }
            if (t.kind != Tag::Open) return false;
            std::string name;
            if (!record(name)) return false;
            names.push_back(std::move(name));
        }
    }

private:
    const char* p_;
    const char* end_;
};

}  // namespace

bool parsePermissions(const std::string& body, std::vector<std::string>& names)
{
    names.clear();
    std::size_t start = 0;
    // The first "<?xml" anywhere in the body counts as the declaration, and everything up to its
    // "?>" is skipped. A declaration without "?>" fails.
    const std::size_t decl = body.find("<?xml");
    if (decl != std::string::npos) {
        const std::size_t close = body.find("?>", decl);
        if (close == std::string::npos) return false;
        start = close + 2;
    }
    try {
        Reader r(body.data() + start, body.data() + body.size());
        if (r.document(names)) return true;
    } catch (...) {
        // An undecodable text or an exhausted heap: the reply is unreadable.
    }
    // Cleared again so that a failed parse never leaves a partial list for the caller.
    names.clear();
    return false;
}

}  // namespace qv::auth::perms
