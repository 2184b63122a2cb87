// One parsed directive of formatted I/O, shared by the output and input engines
// and read by the floating-point renderer.
#ifndef QV_VISA_FMT_DIRECTIVE_H
#define QV_VISA_FMT_DIRECTIVE_H

#include <cstdint>

struct visaFmtDirective {
  std::int32_t conversion;  // FMT_CONV_* below
  std::int64_t arraySize;   // ',N'; FMT_NONE when absent, FMT_FROM_ARGS for '*' / '#'
  std::int64_t width;       // also the element count of binary and string directives
  std::int64_t precision;
  std::uint32_t flags;      // FMT_F_* below
};

namespace qvfmt {

// Values of width, precision and arraySize.
constexpr std::int64_t FMT_NONE = -2;
constexpr std::int64_t FMT_FROM_ARGS = -1;

// Conversion codes (input and output share them; 'B' is 1 on input, 2 on output).
enum : std::int32_t {
  FMT_CONV_b = 1, FMT_CONV_B = 2, FMT_CONV_c = 3, FMT_CONV_d = 5, FMT_CONV_e = 6, FMT_CONV_E = 7,
  FMT_CONV_f = 8, FMT_CONV_g = 10, FMT_CONV_G = 11, FMT_CONV_i = 12, FMT_CONV_n = 13, FMT_CONV_o = 14,
  FMT_CONV_p = 15, FMT_CONV_s = 16, FMT_CONV_t = 18, FMT_CONV_T = 19, FMT_CONV_u = 20, FMT_CONV_x = 21,
  FMT_CONV_X = 22, FMT_CONV_y = 23, FMT_CONV_SET = 24
};

enum : std::uint32_t {
  FMT_F_NR_B = 0x1,            // "@B": #B binary form
  FMT_F_NR_H = 0x2,            // "@H": #H hexadecimal form
  FMT_F_NR_Q = 0x4,            // "@Q": #Q octal form
  FMT_F_SHORT = 0x8,           // "h"
  FMT_F_LONG = 0x10,           // "l"
  FMT_F_LONGLONG = 0x20,       // "ll"
  FMT_F_LONGDOUBLE = 0x40,     // "L" (taken as a double)
  FMT_F_SINGLE = 0x80,         // "z": IEEE single elements
  FMT_F_DOUBLE = 0x100,        // "Z": IEEE double elements
  FMT_F_Q = 0x200,             // "q"
  FMT_F_PLUS = 0x400,          // "+"
  FMT_F_LEFT = 0x800,          // "-"
  FMT_F_ALT = 0x1000,          // "#"
  FMT_F_NR1 = 0x2000,          // "@1"
  FMT_F_NR2 = 0x4000,          // "@2"
  FMT_F_NR3 = 0x8000,          // "@3"
  FMT_F_PRECISION = 0x10000,   // a precision was given
  FMT_F_SPACE = 0x20000,       // " "
  FMT_F_SUPPRESS = 0x40000,    // input "*"
  FMT_F_DROP_WORD = 0x80000,   // input "!x"
  FMT_F_BIG_ENDIAN = 0x200000, // default; cleared by "!ol"
  FMT_F_ZERO = 0x800000,       // "0"
  FMT_F_INT_AS_FLOAT = 0x1000000,
  FMT_F_FLOAT_AS_INT = 0x2000000,

  FMT_F_NONDECIMAL = FMT_F_NR_B | FMT_F_NR_H | FMT_F_NR_Q,
  FMT_F_SIZE = FMT_F_SHORT | FMT_F_LONG | FMT_F_LONGLONG | FMT_F_LONGDOUBLE | FMT_F_SINGLE | FMT_F_DOUBLE | FMT_F_Q,
};

// Clears a directive as both engines do before parsing one.
inline void clearDirective(visaFmtDirective &d) {
  d = visaFmtDirective{};
  d.arraySize = d.width = d.precision = FMT_NONE;
}

// A run of decimal digits at p, p left behind it; saturates rather than
// overflows (a width or count of a billion already means "all").
inline std::int64_t parseDigits(const char *&p) {
  std::int64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < 1000000000) v = v * 10 + (*p - '0');
    ++p;
  }
  return v;
}

// The size modifier at p, if any: h l ll q z L Z.
inline void parseSizeModifier(const char *&p, visaFmtDirective &d) {
  switch (*p) {
    case 'h': d.flags |= FMT_F_SHORT; ++p; break;
    case 'l':
      if (p[1] == 'l') {
        d.flags |= FMT_F_LONGLONG;
        p += 2;
      } else {
        d.flags |= FMT_F_LONG;
        ++p;
      }
      break;
    case 'q': d.flags |= FMT_F_Q; ++p; break;
    case 'z': d.flags |= FMT_F_SINGLE; ++p; break;
    case 'L': d.flags |= FMT_F_LONGDOUBLE; ++p; break;
    case 'Z': d.flags |= FMT_F_DOUBLE; ++p; break;
    default: break;
  }
}

}  // namespace qvfmt

#endif
