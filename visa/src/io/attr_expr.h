// Attribute expressions: the part in braces of a find expression, e.g.
//   ?*INSTR{VI_ATTR_INTF_NUM == 0 && VI_ATTR_GPIB_PRIMARY_ADDR > 5}
//
// Internal to the VISA library. The scanner and parser are pure: they work on
// a table of attribute values that the caller has read beforehand, so they can
// be used (and tested) without any session. visaMatchAttrExpr (the exported
// carriol service) reads the values from a temporary session and calls
// Evaluate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvvisa::attrexpr {

enum class ValueKind : std::uint8_t { Signed, Unsigned, String };

// One attribute read for an evaluation. Numbers are widened to 64 bits: by
// sign for the signed kinds, by zeros for the unsigned ones.
struct AttrValue {
    std::string name;  // as it stands in the expression
    ValueKind kind = ValueKind::Unsigned;
    std::int64_t number = 0;
    std::string text;  // String kind only
};

// Attribute type codes exchanged with the carriols' name callbacks.
enum TypeCode : std::uint16_t {
    kTypeInt8 = 1,
    kTypeUInt8 = 2,
    kTypeInt16 = 3,
    kTypeUInt16 = 4,
    kTypeInt32 = 5,
    kTypeUInt32 = 6,
    kTypeString = 11,
};

// Byte width of a value of the type code (the string buffer holds 256 bytes);
// 0 for a code the library cannot hold.
unsigned TypeWidth(std::uint16_t type);

// Kind and 64-bit value of a raw attribute read with TypeWidth(type) bytes.
ValueKind KindOf(std::uint16_t type);
std::int64_t Widen(std::uint16_t type, const void* raw);

// Built-in names the library resolves itself (case-insensitive). Returns
// false for any other name.
bool LookupBuiltin(std::string_view name, std::uint32_t* attr, std::uint16_t* type);

// Every "VI_ATTR" occurrence (case-sensitive) from the first '{' on, extended
// over letters, digits and '_', in the order of the expression. Names of 256
// characters or more cannot be held and are left out.
std::vector<std::string> ReferencedNames(std::string_view expression);

// Evaluates a braces body: the text after '{' with its final '}' replaced by
// a newline. Returns 1 when the expression holds, 0 when it does not, -1 for
// a syntax error, a string compared with a number (either way round) or
// nesting too deep to parse.
int Evaluate(std::string_view body, const std::vector<AttrValue>& table);

// Maximum nesting of '(' and '!' that Evaluate accepts.
inline constexpr int kMaxNesting = 1000;

}  // namespace qvvisa::attrexpr
