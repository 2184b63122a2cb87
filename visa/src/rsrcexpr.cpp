// Resource regular expressions: matching a resource name against the part
// of a find expression before "{", and splitting remote expressions.
//
// The compiled expression is a small tree; matching computes the set of end
// positions each node can reach from a set of start positions, so a name
// (at most 255 characters) is matched in polynomial time whatever the
// expression, and "matches" means the whole expression covers the whole name.
#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <bitset>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"

namespace {

// Compile errors.
enum {
  kErrUnbalanced = -7900,
  kErrList = -7901,
  kErrBackslash = -7902,
  kErrHex = -7903,
  kErrStarNoTerm = -7904,
  kErrBarNoTermBefore = -7905,
  kErrBarNoTermAfter = -7906,
  kErrEmptyGroup = -7907,
  kErrRange = -7908,
  kErrEmptyList = -7909,
  kErrEmpty = -7910,
  kErrNull = -7911,
};

constexpr int kMaxParseDepth = 64;
using Ends = std::bitset<257>;

struct Node {
  enum Kind { kChars, kSeq, kAlt, kStar, kPlus } kind = kChars;
  std::bitset<256> set;                      // kChars: accepted bytes
  std::vector<std::unique_ptr<Node>> kids;   // kSeq members, kAlt branches, kStar/kPlus child
};

class Parser {
 public:
  Parser(const std::string &p, bool caseSensitive) : p_(p), cs_(caseSensitive) {}

  int parse(std::unique_ptr<Node> &out) {
    if (p_.empty()) return kErrEmpty;
    int st = alternation(out, 0);
    if (st < 0) return st;
    if (pos_ < p_.size()) return kErrUnbalanced;  // a ')' with no group open
    return 0;
  }

 private:
  const std::string &p_;
  bool cs_;
  size_t pos_ = 0;

  bool atEnd() const { return pos_ >= p_.size(); }
  char peek() const { return p_[pos_]; }

  void addChar(std::bitset<256> &set, unsigned char c) const {
    set.set(c);
    if (!cs_ && isalpha(c)) {
      set.set(static_cast<unsigned char>(toupper(c)));
      set.set(static_cast<unsigned char>(tolower(c)));
    }
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  }

  // Reads an escape after the backslash; the character it stands for.
  int escape() {
    if (atEnd()) return kErrBackslash;
    char c = p_[pos_++];
    if (c == 't' || c == 'T') return '\t';
    if (c == 'x' || c == 'X') {
      if (pos_ + 2 > p_.size()) return kErrHex;
      int hi = hexValue(p_[pos_]), lo = hexValue(p_[pos_ + 1]);
      if (hi < 0 || lo < 0) return kErrHex;
      pos_ += 2;
      return hi * 16 + lo;
    }
    return static_cast<unsigned char>(c);
  }

  int alternation(std::unique_ptr<Node> &out, int depth) {
    std::unique_ptr<Node> first;
    int st = sequence(first, depth);
    if (st < 0) return st;
    if (atEnd() || peek() != '|') {
      out = std::move(first);
      return 0;
    }
    if (!first) return kErrBarNoTermBefore;
    auto alt = std::make_unique<Node>();
    alt->kind = Node::kAlt;
    alt->kids.push_back(std::move(first));
    while (!atEnd() && peek() == '|') {
      ++pos_;
      std::unique_ptr<Node> next;
      st = sequence(next, depth);
      if (st < 0) return st;
      if (!next) return kErrBarNoTermAfter;
      alt->kids.push_back(std::move(next));
    }
    out = std::move(alt);
    return 0;
  }

  // A sequence of terms up to '|', ')' or the end; null when empty.
  int sequence(std::unique_ptr<Node> &out, int depth) {
    auto seq = std::make_unique<Node>();
    seq->kind = Node::kSeq;
    while (!atEnd() && peek() != '|' && peek() != ')') {
      std::unique_ptr<Node> term;
      int st = atom(term, depth);
      if (st < 0) return st;
      while (!atEnd() && (peek() == '*' || peek() == '+')) {
        const Node::Kind kind = peek() == '*' ? Node::kStar : Node::kPlus;
        ++pos_;
        // A repetition of a repetition matches what one of them matches
        // ("x+*" is "x*"); merging keeps the tree flat for runs of operators.
        if (term->kind == Node::kStar || term->kind == Node::kPlus) {
          if (kind == Node::kStar) term->kind = Node::kStar;
          continue;
        }
        auto rep = std::make_unique<Node>();
        rep->kind = kind;
        rep->kids.push_back(std::move(term));
        term = std::move(rep);
      }
      seq->kids.push_back(std::move(term));
    }
    if (!seq->kids.empty()) out = std::move(seq);
    return 0;
  }

  int atom(std::unique_ptr<Node> &out, int depth) {
    char c = p_[pos_++];
    auto node = std::make_unique<Node>();
    switch (c) {
      case '*':
      case '+': return kErrStarNoTerm;
      case ']': return kErrUnbalanced;
      case '?': node->set.set(); break;
      case '(': {
        if (depth >= kMaxParseDepth) return kErrUnbalanced;  // bounds the recursion
        std::unique_ptr<Node> inner;
        int st = alternation(inner, depth + 1);
        if (st < 0) return st;
        if (atEnd()) return kErrUnbalanced;
        ++pos_;  // ')'
        if (!inner) return kErrEmptyGroup;
        out = std::move(inner);
        return 0;
      }
      case '[': {
        int st = list(node->set);
        if (st < 0) return st;
        break;
      }
      case '\\': {
        int v = escape();
        if (v < 0) return v;
        addChar(node->set, static_cast<unsigned char>(v));
        break;
      }
      default: addChar(node->set, static_cast<unsigned char>(c)); break;
    }
    out = std::move(node);
    return 0;
  }

  int list(std::bitset<256> &set) {
    bool negate = !atEnd() && peek() == '^';
    if (negate) ++pos_;
    bool items = false;
    int last = -1;            // the last single item, which may start a range
    bool afterDash = false;
    for (;;) {
      if (atEnd()) return kErrUnbalanced;
      char c = p_[pos_++];
      if (c == ']') {
        if (afterDash) return kErrList;
        break;
      }
      if (c == '[') return kErrList;
      if (c == '-') {
        if (afterDash || last < 0) return kErrList;
        afterDash = true;
        continue;
      }
      int v = static_cast<unsigned char>(c);
      if (c == '\\') {
        v = escape();
        if (v < 0) return v;
      }
      if (afterDash) {
        if (last > v) return kErrRange;
        for (int x = last; x <= v; ++x) addChar(set, static_cast<unsigned char>(x));
        afterDash = false;
        last = -1;  // a range cannot start another
      } else {
        addChar(set, static_cast<unsigned char>(v));
        last = v;
      }
      items = true;
    }
    if (!items) return kErrEmptyList;
    if (negate) set.flip();
    return 0;
  }
};

Ends step(const Node &n, const Ends &from, const std::string &text) {
  Ends out;
  switch (n.kind) {
    case Node::kChars:
      for (size_t i = 0; i < text.size(); ++i)
        if (from[i] && n.set[static_cast<unsigned char>(text[i])]) out.set(i + 1);
      return out;
    case Node::kSeq: {
      Ends cur = from;
      for (const auto &k : n.kids) {
        cur = step(*k, cur, text);
        if (cur.none()) break;
      }
      return cur;
    }
    case Node::kAlt:
      for (const auto &k : n.kids) out |= step(*k, from, text);
      return out;
    case Node::kStar:
    case Node::kPlus: {
      Ends reached = n.kind == Node::kStar ? from : Ends();
      Ends frontier = from;
      while (frontier.any()) {
        Ends next = step(*n.kids[0], frontier, text);
        frontier = next & ~reached;
        reached |= next;
      }
      return reached;
    }
  }
  return out;
}

}  // namespace

// 0 and a tree, or a negative compile error.
int RegExpr_Parse(const char *pattern, int caseSensitive, std::unique_ptr<Node> &tree) {
  if (!pattern) return kErrNull;
  try {
    std::string p(pattern);
    Parser parser(p, caseSensitive != 0);
    return parser.parse(tree);
  } catch (...) {
    return -12;
  }
}

// 1 when the whole text matches, 0 when not, negative for an invalid expression.
int qvvisaRsrcExprMatch(const char *expression, const char *name) try {
  std::unique_ptr<Node> tree;
  int st = RegExpr_Parse(expression, 0, tree);
  if (st < 0) return st;
  std::string text(name);
  if (text.size() > 255) return 0;
  Ends start;
  start.set(0);
  return step(*tree, start, text)[text.size()] ? 1 : 0;
} catch (...) {
  return -12;
}

extern "C" QV_EXPORT ViStatus visaMatchRsrcExpr(ViSession rm, const char *expression, const char *rsrcName,
                                                ViUInt16 *hasAttrExpr) {
  if (rm == 0) return VI_ERROR_INV_OBJECT;
  if (!expression || !rsrcName || !hasAttrExpr) return VI_ERROR_USER_BUF;
  if (strnlen(rsrcName, 256) >= 256) return VI_ERROR_INV_RSRC_NAME;
  *hasAttrExpr = strchr(expression, '{') ? 1 : 0;
  std::string work;
  try {
    work.assign(expression, strcspn(expression, "{"));
  } catch (...) {
    return VI_ERROR_INV_EXPR;  // out of memory while compiling counts as invalid
  }
  while (!work.empty() && isspace(static_cast<unsigned char>(work.back()))) work.pop_back();
  if (work.empty()) return VI_ERROR_INV_EXPR;
  for (char c : work)
    if (isspace(static_cast<unsigned char>(c))) return VI_ERROR_INV_EXPR;
  const char *p = work.c_str();
  if (visaStrnicmp(p, "visa://", 7)) p += 7;
  else if (visaStrnicmp(p, "visa:/", 6)) p += 6;
  else if (strncmp(p, "//", 2) == 0) p += 2;
  else if (*p == '/') p += 1;
  // More than nine nested groups are refused.
  int depth = 0;
  bool inList = false;
  for (const char *q = p; *q; ++q) {
    if (*q == '\\' && q[1]) {
      ++q;
      continue;
    }
    if (inList) {
      if (*q == ']') inList = false;
      continue;
    }
    if (*q == '[') inList = true;
    else if (*q == '(' && ++depth > 9) return VI_ERROR_INV_EXPR;
    else if (*q == ')' && depth > 0) --depth;
  }
  int m = qvvisaRsrcExprMatch(p, rsrcName);
  if (m < 0) return VI_ERROR_INV_EXPR;
  return m ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND;
}

extern "C" QV_EXPORT int visaIsRsrcExprRemote(const char *expression, char *host, const char **rest) {
  if (host) host[0] = 0;
  if (!expression) {
    if (rest) *rest = nullptr;
    return 0;
  }
  const char *p = expression;
  if (visaStrnicmp(p, "visa://", 7)) p += 7;
  else if (strncmp(p, "//", 2) == 0) p += 2;
  if (p == expression) {
    if (rest) *rest = expression;
    return 0;
  }
  const char *slash = strchr(p, '/');
  if (!slash) {
    if (rest) *rest = p;
    return 0;
  }
  // Host names are short; a longer host part is cut to what a find buffer holds.
  if (host) qvvisaCopyString(host, std::min<size_t>(size_t(slash - p), 255) + 1, p);
  if (rest) *rest = slash + 1;
  return 1;
}
