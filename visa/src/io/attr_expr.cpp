/*
 * Decides whether an attribute expression holds, working only on a table of attribute values the
 * caller has already read. Scanner turns the text into tokens one at a time and resolves each name
 * to its index in that table, ignoring case. Parser keeps one token of lookahead, descends the
 * grammar, combines results as 0 or 1, and sets a flag on the first error that makes the whole
 * result -1. The public helpers give each type code a byte width, a kind and a 64-bit value,
 * resolve built-in names, and list the referenced names so the caller can build the table before
 * Evaluate.
 */
#include "attr_expr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qvvisa::attrexpr {
namespace {

// A name the library resolves itself, with its attribute id and the type code used to size and
// widen the value read.
struct Builtin {
    const char* name;
    std::uint32_t attr;
    std::uint16_t type;
};

// LookupBuiltin searches these entries in order and stops at the first name that matches without
// regard to case.
constexpr Builtin kBuiltins[] = {
    {"VI_ATTR_RSRC_SPEC_VERSION", 0x3FFF0170u, kTypeUInt32},
    {"VI_ATTR_RSRC_IMPL_VERSION", 0x3FFF0003u, kTypeUInt32},
    {"VI_ATTR_RSRC_MANF_NAME", 0xBFFF0174u, kTypeString},
    {"VI_ATTR_RSRC_MANF_ID", 0x3FFF0175u, kTypeUInt16},
    {"VI_ATTR_RSRC_NAME", 0xBFFF0002u, kTypeString},
    {"VI_ATTR_INTF_INST_NAME", 0xBFFF00E9u, kTypeString},
    {"VI_ATTR_INTF_TYPE", 0x3FFF0171u, kTypeUInt16},
    {"VI_ATTR_INTF_NUM", 0x3FFF0176u, kTypeUInt16},
    {"VI_ATTR_RSRC_LOCK_STATE", 0x3FFF0004u, kTypeUInt32},
};

// The scanner's character classes are 7-bit ASCII, independent of the locale.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
// A name starts with a letter (see Next) and then runs over letters, digits and '_'.
bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }

// Only ASCII lowercase is folded to uppercase, so "vi_attr_intf_num" equals "VI_ATTR_INTF_NUM".
// Strings of different lengths never match.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// Char holds any single character not matched otherwise; the parser looks for '(', ')', '!' and
// '\n' among these.
enum class Tok { End, Attr, Number, String, EqOp, RelOp, Or, And, Char };

// Operator values of EQOP and RELOP.
enum Op { kEq = 0, kNe = 1, kLt = 2, kGt = 3, kLe = 4, kGe = 5 };

// A default Token is End, which Next returns at the end of the text and keeps returning on every
// later call.
struct Token {
    Tok kind = Tok::End;
    int index = -1;           // Attr: table index, -1 when absent
    std::int64_t number = 0;  // Number: sign-extended 32-bit value
    std::string_view text;    // String: between the quotes
    int op = 0;               // EqOp, RelOp
    char ch = 0;              // Char
};

// Walks text_ with pos_ and produces one token per Next call. Spaces and tabs are skipped, but a
// newline is not, so the newline that ends a statement arrives as a Char token.
class Scanner {
public:
    Scanner(std::string_view text, const std::vector<AttrValue>& table)
        : text_(text), table_(table) {}

    // The order of the tests decides the token. "-5" is one Number because '-' is followed by a
    // digit, while "- 5" gives Char '-' and then Number 5.
    Token Next() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
        Token t;
        if (pos_ >= text_.size()) return t;
        const char c = text_[pos_];
        const char n = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';

        // An unknown name is not an error here: it gets index -1, and its comparison later yields
        // 0.
        if (IsLetter(c)) {
            std::size_t end = pos_ + 1;
            while (end < text_.size() && IsNameChar(text_[end])) ++end;
            t.kind = Tok::Attr;
            t.index = IndexOf(text_.substr(pos_, end - pos_));
            pos_ = end;
            return t;
        }
        if (IsDigit(c) || (c == '-' && IsDigit(n))) {
            // Longest match between "-?[0-9]+" and "0[xX][0-9a-fA-F]+".
            std::size_t end = pos_ + 1;
            while (end < text_.size() && IsDigit(text_[end])) ++end;
            // Hex is tried only when a hex digit follows "0x". "0x" with nothing after it scans as
            // Number "0" followed by the name "x".
            if (c == '0' && (n == 'x' || n == 'X') && pos_ + 2 < text_.size() &&
                IsHexDigit(text_[pos_ + 2])) {
                std::size_t hex = pos_ + 2;
                while (hex < text_.size() && IsHexDigit(text_[hex])) ++hex;
                // For "0x1F" the decimal run stops at 'x' after one character and the hex run
                // covers four, so the four-character lexeme is kept.
                if (hex > end) end = hex;
            }
            t.kind = Tok::Number;
            t.number = Convert(text_.substr(pos_, end - pos_));
            pos_ = end;
            return t;
        }
        // A string needs a closing quote and at least one character inside. An empty "" or an
        // unclosed quote falls through and becomes a Char '"' token, which the parser rejects.
        if (c == '"') {
            const std::size_t close = text_.find('"', pos_ + 1);
            if (close != std::string_view::npos && close > pos_ + 1) {
                t.kind = Tok::String;
                t.text = text_.substr(pos_ + 1, close - pos_ - 1);
                pos_ = close + 1;
                return t;
            }
        }
        // A lone '=' becomes a Char token and fails; a lone '!' becomes a Char token that the
        // parser reads as negation.
        if ((c == '=' || c == '!') && n == '=') {
            t.kind = Tok::EqOp;
            t.op = c == '=' ? kEq : kNe;
            pos_ += 2;
            return t;
        }
        // "<=" is consumed as one token with kLe; a bare '<' consumes one character and gives kLt.
        if (c == '<' || c == '>') {
            t.kind = Tok::RelOp;
            const bool withEq = n == '=';
            t.op = c == '<' ? (withEq ? kLe : kLt) : (withEq ? kGe : kGt);
            pos_ += withEq ? 2 : 1;
            return t;
        }
        // A single '|' or '&' falls through to a Char token and makes the statement fail.
        if (c == '|' && n == '|') {
            t.kind = Tok::Or;
            pos_ += 2;
            return t;
        }
        if (c == '&' && n == '&') {
            t.kind = Tok::And;
            pos_ += 2;
            return t;
        }
        t.kind = Tok::Char;
        t.ch = c;
        ++pos_;
        return t;
    }

private:
    // A linear search in which the first entry whose name matches without regard to case wins, so
    // a repeated name always resolves to its earliest entry.
    int IndexOf(std::string_view name) const {
        for (std::size_t i = 0; i < table_.size(); ++i)
            if (EqualNoCase(table_[i].name, name)) return static_cast<int>(i);
        return -1;
    }

    // strtol with base 0 (a leading 0 means octal), then taken as a signed
    // 32-bit number.
    static std::int64_t Convert(std::string_view lexeme) {
        const std::string copy(lexeme);
        // strtol stops at the first character it cannot use, so the decimal lexeme "09" reads as
        // octal "0" and gives 0.
        const long v = std::strtol(copy.c_str(), nullptr, 0);
        // Only the low 32 bits are kept and then sign-extended. Where long is 64 bits,
        // "4294967295" becomes -1, the same value as "-1".
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long>(v)));
    }

    // Only a view is kept, so the text must outlive the scanner.
    std::string_view text_;
    const std::vector<AttrValue>& table_;
    std::size_t pos_ = 0;
};

// Recursive descent over the grammar
//   statement : expr '\n' <end>
//   expr      : term | expr OR term
//   term      : factor | term AND factor
//   factor    : '(' expr ')' | '!' factor | comparison
//   comparison: ATTR RELOP NUMBER | ATTR EQOP NUMBER | ATTR EQOP STRING
// Any syntax or type error makes the whole result -1.
class Parser {
public:
    // Reads the first token at once, so tok_ always holds the next unconsumed token.
    Parser(std::string_view text, const std::vector<AttrValue>& table)
        : scanner_(text, table), table_(table) {
        Advance();
    }

    // The expression must be followed by the '\n' that stands for the closing brace, and then by
    // the end of the text. "A==1\n\n" fails because the second newline is a Char token, not End.
    int Statement() {
        const int v = Expr(0);
        if (!Accept('\n')) failed_ = true;
        if (tok_.kind != Tok::End) failed_ = true;
        return failed_ ? -1 : v;
    }

private:
    void Advance() { tok_ = scanner_.Next(); }

    // Consumes the token only when it is the given Char, which leaves a failed match for the
    // caller to report.
    bool Accept(char c) {
        if (tok_.kind == Tok::Char && tok_.ch == c) {
            Advance();
            return true;
        }
        return false;
    }

    // Both sides of each OR are parsed and evaluated, with no short cut, so a syntax error on the
    // right is still caught. The loop stops once any error is flagged.
    int Expr(int depth) {
        int v = Term(depth);
        while (!failed_ && tok_.kind == Tok::Or) {
            Advance();
            const int r = Term(depth);
            v = (v != 0 || r != 0) ? 1 : 0;
        }
        return v;
    }

    // Term sits below Expr, so AND binds tighter: "a || b && c" is evaluated as a || (b && c).
    int Term(int depth) {
        int v = Factor(depth);
        while (!failed_ && tok_.kind == Tok::And) {
            Advance();
            const int r = Factor(depth);
            v = (v != 0 && r != 0) ? 1 : 0;
        }
        return v;
    }

    // Each '(' and '!' adds one level of depth. The check runs before any token is taken, so a
    // factor reached at kMaxNesting fails whatever it contains.
    int Factor(int depth) {
        if (failed_) return 0;
        if (depth >= kMaxNesting) {
            failed_ = true;
            return 0;
        }
        // A missing ')' flags the error, and the value returned is then ignored because Statement
        // gives -1.
        if (Accept('(')) {
            const int v = Expr(depth + 1);
            if (!Accept(')')) failed_ = true;
            return v;
        }
        // Negation maps any nonzero value to 0 and 0 to 1, so "!!A==1" reaches its comparison at
        // depth 2.
        if (Accept('!')) return Factor(depth + 1) == 0 ? 1 : 0;
        return Comparison();
    }

    // The whole comparison is checked for syntax before the name is looked up, so an unknown
    // attribute in a well-formed comparison gives 0 rather than -1.
    int Comparison() {
        if (tok_.kind != Tok::Attr) {
            failed_ = true;
            return 0;
        }
        const int index = tok_.index;
        Advance();
        if (tok_.kind != Tok::RelOp && tok_.kind != Tok::EqOp) {
            failed_ = true;
            return 0;
        }
        const int op = tok_.op;
        const bool eqOp = tok_.kind == Tok::EqOp;
        Advance();
        const Token rhs = tok_;
        // A string may follow only == or !=; an expression like A < "x" is a syntax error.
        if (rhs.kind != Tok::Number && !(eqOp && rhs.kind == Tok::String)) {
            failed_ = true;
            return 0;
        }
        Advance();
        // The right-hand token has already been consumed, so parsing goes on correctly after an
        // unknown name.
        if (index < 0) return 0;
        const AttrValue& a = table_[static_cast<std::size_t>(index)];
        if (rhs.kind == Tok::String) {
            if (a.kind != ValueKind::String) {
                failed_ = true;
                return 0;
            }
            // Strings are compared exactly, with case. For != the result is 1 when the texts
            // differ, because (op == kEq) is false and equal is false.
            const bool equal = a.text == rhs.text;
            return (op == kEq) == equal ? 1 : 0;
        }
        if (a.kind == ValueKind::String) {
            failed_ = true;
            return 0;
        }
        // For an unsigned attribute both sides are compared as 64-bit unsigned values, so a right
        // side of -1 becomes the largest value. A UInt16 attribute of 5 is then not greater than
        // -1.
        if (a.kind == ValueKind::Unsigned)
            return Compare(static_cast<std::uint64_t>(a.number), static_cast<std::uint64_t>(rhs.number), op);
        return Compare(a.number, rhs.number, op);
    }

    // The default branch covers kGe. The bool result becomes 0 or 1.
    template <typename T>
    static int Compare(T lhs, T rhs, int op) {
        switch (op) {
            case kEq: return lhs == rhs;
            case kNe: return lhs != rhs;
            case kLt: return lhs < rhs;
            case kGt: return lhs > rhs;
            case kLe: return lhs <= rhs;
            default: return lhs >= rhs;
        }
    }

    Scanner scanner_;
    const std::vector<AttrValue>& table_;
    Token tok_;
    // Once set, this flag stays set: later parsing steps return 0 and Statement returns -1.
    bool failed_ = false;
};

}  // namespace

unsigned TypeWidth(std::uint16_t type) {
    switch (type) {
        case kTypeInt8:
        case kTypeUInt8: return 1;
        case kTypeInt16:
        case kTypeUInt16: return 2;
        case kTypeInt32:
        case kTypeUInt32: return 4;
        // A string attribute is read into a 256-byte buffer.
        case kTypeString: return 256;
        default: return 0;
    }
}

// Every code that is neither signed nor a string, including codes that cannot be held, counts as
// Unsigned. Callers reject those codes first with TypeWidth.
ValueKind KindOf(std::uint16_t type) {
    switch (type) {
        case kTypeInt8:
        case kTypeInt16:
        case kTypeInt32: return ValueKind::Signed;
        case kTypeString: return ValueKind::String;
        default: return ValueKind::Unsigned;
    }
}

// The memcpy reads from raw with no alignment requirement. A byte 0xFF widens to -1 as kTypeInt8
// and to 255 as kTypeUInt8; any other code gives 0.
std::int64_t Widen(std::uint16_t type, const void* raw) {
    switch (type) {
        case kTypeInt8: { std::int8_t v; std::memcpy(&v, raw, 1); return v; }
        case kTypeUInt8: { std::uint8_t v; std::memcpy(&v, raw, 1); return v; }
        case kTypeInt16: { std::int16_t v; std::memcpy(&v, raw, 2); return v; }
        case kTypeUInt16: { std::uint16_t v; std::memcpy(&v, raw, 2); return v; }
        case kTypeInt32: { std::int32_t v; std::memcpy(&v, raw, 4); return v; }
        case kTypeUInt32: { std::uint32_t v; std::memcpy(&v, raw, 4); return v; }
        default: return 0;
    }
}

// Either out pointer may be null when only that one value is not wanted.
bool LookupBuiltin(std::string_view name, std::uint32_t* attr, std::uint16_t* type) {
    for (const Builtin& b : kBuiltins) {
        if (EqualNoCase(b.name, name)) {
            if (attr) *attr = b.attr;
            if (type) *type = b.type;
            return true;
        }
    }
    return false;
}

// The search starts at the first '{', so names in the resource part are not collected. The prefix
// is matched with case, so a lowercase name is not read, and the scanner then finds no entry for
// it, giving its comparison 0.
std::vector<std::string> ReferencedNames(std::string_view expression) {
    std::vector<std::string> names;
    const std::size_t brace = expression.find('{');
    if (brace == std::string_view::npos) return names;
    constexpr std::string_view kPrefix = "VI_ATTR";
    // The prefix is also found inside a longer word: "XVI_ATTR_A" yields "VI_ATTR_A".
    std::size_t pos = expression.find(kPrefix, brace);
    while (pos != std::string_view::npos) {
        std::size_t end = pos;
        while (end < expression.size() && IsNameChar(expression[end])) ++end;
        if (end - pos < 256) names.emplace_back(expression.substr(pos, end - pos));
        // The search resumes after the collected name, so matches never overlap. A repeated name
        // is collected again each time it appears.
        pos = expression.find(kPrefix, end);
    }
    return names;
}

// Each call builds a fresh Parser, so no state carries over from one evaluation to the next.
int Evaluate(std::string_view body, const std::vector<AttrValue>& table) {
    return Parser(body, table).Statement();
}

}  // namespace qvvisa::attrexpr
