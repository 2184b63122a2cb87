// Character classes and case mappings over a standard-library locale; the
// number parsers and UTF-8 comparisons use them with the classic "C" locale.
#pragma once

#include <locale>

#include "qv/foundation/Basics.h"

namespace qv::dsc::osdep {

// The process-wide classic locale every default CharacterAttributes copies.
const std::locale& GetDefaultSystemLocale();

template <class Char>
class CharacterAttributes {
public:
    CharacterAttributes();
    // InvalidArgument2 carrying the standard library's text when the name is
    // refused.
    explicit CharacterAttributes(const char* localeName);

    bool isAlnum(Char c) const { return is(std::ctype_base::alnum, c); }
    bool isAlpha(Char c) const { return is(std::ctype_base::alpha, c); }
    bool isCntrl(Char c) const { return is(std::ctype_base::cntrl, c); }
    bool isDigit(Char c) const { return is(std::ctype_base::digit, c); }
    bool isGraph(Char c) const { return is(std::ctype_base::graph, c); }
    bool isLower(Char c) const { return is(std::ctype_base::lower, c); }
    bool isPrint(Char c) const { return is(std::ctype_base::print, c); }
    bool isPunct(Char c) const { return is(std::ctype_base::punct, c); }
    bool isSpace(Char c) const { return is(std::ctype_base::space, c); }
    bool isUpper(Char c) const { return is(std::ctype_base::upper, c); }
    bool isXDigit(Char c) const { return is(std::ctype_base::xdigit, c); }
    Char toLower(Char c) const;
    Char toUpper(Char c) const;

private:
    bool is(std::ctype_base::mask m, Char c) const;

    std::locale m_locale;
};

extern template class CharacterAttributes<char>;
extern template class CharacterAttributes<wchar_t>;

} // namespace qv::dsc::osdep
