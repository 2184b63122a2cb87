// Formatted output: a printf-like walk with the IEEE 488.2 number forms,
// arrays, binary blocks and byte orders; every piece goes through the write
// buffer, and a new-line in literal text sends the buffer with END.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qv/visa/fmt/fmt_engine.h"
#include "fmt_number.h"

namespace qvfmt {
namespace {

constexpr std::int64_t kMaxFieldWidth = 509;  // width and precision limit of rendered fields
// Below this, a comma and one more rendering of up to FMT_TEXT_MAX characters still fit the
// 1040-byte array buffer (489 + 1 + 510 = 1000).
constexpr std::size_t kArrayFlushAt = 489;   // staging is written once it holds more than this

// Walks one format string, taking each value from the caller's va_list and passing every byte to
// FmtIo::bufWrite through put, so count_ sees all output for %n. Each directive is parsed into a
// visaFmtDirective, its "*" values are read, and it goes to text, binary, integerOrFloat or the %n
// store.
class Output {
 public:
  // Holding a pointer to the va_list makes every va_arg advance the caller's list.
  Output(FmtIo &io, va_list *ap) : io_(io), ap_(ap) {}
  ViStatus run(const char *format);

 private:
  ViStatus put(const void *bytes, std::size_t n);
  ViStatus putFill(char c, std::int64_t n);
  ViStatus directive(const char *&p);
  ViStatus parse(const char *&p, visaFmtDirective &d);
  ViStatus integerOrFloat(visaFmtDirective &d);
  ViStatus renderNumber(visaFmtDirective d, std::uint64_t intValue, double floatValue, bool isFloat, char *out,
                        std::int64_t *len);
  ViStatus text(const visaFmtDirective &d);
  ViStatus binary(const visaFmtDirective &d);

  FmtIo &io_;
  va_list *ap_;
  std::int64_t count_ = 0;  // bytes accepted by the write buffer in this call (%n)
};

// Sends at most 2^30 bytes per call to fit ViUInt32 and counts what was accepted even when a call
// fails; the first negative status is returned at once, while warnings are not passed on.
ViStatus Output::put(const void *bytes, std::size_t n) {
  const char *p = static_cast<const char *>(bytes);
  while (n > 0) {
    const ViUInt32 piece = n > 0x40000000u ? 0x40000000u : static_cast<ViUInt32>(n);
    ViUInt32 accepted = 0;
    const ViStatus st = io_.bufWrite(p, piece, &accepted);
    count_ += accepted;
    if (st < 0) return st;
    p += piece;
    n -= piece;
  }
  return VI_SUCCESS;
}

// Writes n copies of c in FMT_TEXT_MAX-byte chunks; zero or negative n writes nothing.
ViStatus Output::putFill(char c, std::int64_t n) {
  char chunk[FMT_TEXT_MAX];
  std::memset(chunk, c, sizeof chunk);
  while (n > 0) {
    const std::size_t k = n > static_cast<std::int64_t>(sizeof chunk) ? sizeof chunk : static_cast<std::size_t>(n);
    const ViStatus st = put(chunk, k);
    if (st < 0) return st;
    n -= static_cast<std::int64_t>(k);
  }
  return VI_SUCCESS;
}

// Literal text goes out in runs ending at the next '%' or new-line, and a directive advances p
// past itself. Example: "A%%B\n" writes "A", then "%B\n", then flushes.
ViStatus Output::run(const char *format) {
  const char *p = format;
  while (*p) {
    if (*p == '%' && p[1] != '%') {
      const ViStatus st = directive(p);
      if (st < 0) return st;
      continue;
    }
    const char *start = p;
    if (*p == '%') {  // "%%" gives one '%', which starts the next run of literal text
      ++start;
      p += 2;
    }
    while (*p && *p != '%' && *p != '\n') ++p;
    const bool newline = *p == '\n';
    if (newline) ++p;
    // The new-line is written with its run, before the flush.
    ViStatus st = put(start, static_cast<std::size_t>(p - start));
    if (st < 0) return st;
    // A new-line in the format ends a message: send it with END forced on.
    if (newline && (st = io_.flush(VI_WRITE_BUF, 1)) < 0) return st;
  }
  return VI_SUCCESS;
}

// Reads flags, '@' forms, width, "!ob" or "!ol", precision, ',' array size, size modifier and
// conversion letter in that order, leaving p just after the letter.
ViStatus Output::parse(const char *&p, visaFmtDirective &d) {
  clearDirective(d);
  // Big-endian is the default order; only "!ol" clears it.
  d.flags = FMT_F_BIG_ENDIAN;
  for (;; ++p) {
    switch (*p) {
      case '-': d.flags |= FMT_F_LEFT; continue;
      case '+': d.flags |= FMT_F_PLUS; continue;
      case ' ': d.flags |= FMT_F_SPACE; continue;
      case '#': d.flags |= FMT_F_ALT; continue;
      case '0': d.flags |= FMT_F_ZERO; continue;
      case '@':
        // continue here resumes the outer for loop, whose ++p steps past the letter after '@'.
        switch (*++p) {
          case '1': d.flags |= FMT_F_NR1; continue;
          case '2': d.flags |= FMT_F_NR2; continue;
          case '3': d.flags |= FMT_F_NR3; continue;
          case 'B': d.flags |= FMT_F_NR_B; continue;
          case 'H': d.flags |= FMT_F_NR_H; continue;
          case 'Q': d.flags |= FMT_F_NR_Q; continue;
          default: return VI_ERROR_INV_FMT;
        }
      default: break;
    }
    break;
  }
  if (*p == '*') {
    d.width = FMT_FROM_ARGS;
    ++p;
  } else if (*p >= '0' && *p <= '9') {
    d.width = parseDigits(p);
  }
  if (*p == '!') {
    if (p[1] != 'o' || (p[2] != 'b' && p[2] != 'l')) return VI_ERROR_INV_FMT;
    if (p[2] == 'l') d.flags &= ~FMT_F_BIG_ENDIAN;
    p += 3;
  }
  if (*p == '.') {
    ++p;
    // Set even for a "*" precision that later proves negative; directive clears it then.
    d.flags |= FMT_F_PRECISION;
    if (*p == '*') {
      d.precision = FMT_FROM_ARGS;
      ++p;
    } else {
      d.precision = parseDigits(p);
    }
  }
  if (*p == ',') {
    ++p;
    if (*p == '*') {
      d.arraySize = FMT_FROM_ARGS;
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      d.arraySize = parseDigits(p);
    } else {
      return VI_ERROR_INV_FMT;
    }
  }
  parseSizeModifier(p, d);
  switch (*p) {
    case 'b': d.conversion = FMT_CONV_b; break;
    case 'B': d.conversion = FMT_CONV_B; break;
    case 'c': d.conversion = FMT_CONV_c; break;
    case 'd': d.conversion = FMT_CONV_d; break;
    case 'e': d.conversion = FMT_CONV_e; break;
    case 'E': d.conversion = FMT_CONV_E; break;
    case 'f': d.conversion = FMT_CONV_f; break;
    case 'g': d.conversion = FMT_CONV_g; break;
    case 'G': d.conversion = FMT_CONV_G; break;
    case 'i': d.conversion = FMT_CONV_i; break;
    case 'n': d.conversion = FMT_CONV_n; break;
    case 'o': d.conversion = FMT_CONV_o; break;
    case 'p': d.conversion = FMT_CONV_p; break;
    case 's': d.conversion = FMT_CONV_s; break;
    case 'u': d.conversion = FMT_CONV_u; break;
    case 'x': d.conversion = FMT_CONV_x; break;
    case 'X': d.conversion = FMT_CONV_X; break;
    case 'y': d.conversion = FMT_CONV_y; break;
    default: return VI_ERROR_INV_FMT;  // also a directive cut short by the end of the format
  }
  ++p;
  // Only d and f take an array size; without one they get 0, which integerOrFloat prints as a
  // single value.
  const bool arrayable = d.conversion == FMT_CONV_d || d.conversion == FMT_CONV_f;
  if (d.arraySize != FMT_NONE && !arrayable) return VI_ERROR_INV_FMT;
  if (d.conversion == FMT_CONV_y && (d.flags & FMT_F_LONGDOUBLE)) return VI_ERROR_INV_FMT;
  if (arrayable && d.arraySize == FMT_NONE) d.arraySize = 0;
  return VI_SUCCESS;
}

// Every "*" value is read before the directive's own argument, which the handler it dispatches to
// reads.
ViStatus Output::directive(const char *&p) {
  ++p;  // the '%'
  visaFmtDirective d;
  ViStatus st = parse(p, d);
  if (st < 0) return st;
  const bool binaryConv = d.conversion == FMT_CONV_b || d.conversion == FMT_CONV_B || d.conversion == FMT_CONV_y;
  // "*" values, in the order width, precision, array size.
  if (d.width == FMT_FROM_ARGS) {
    // A negative "*" width means left justification, as in printf: -5 gives width 5 and the '-'
    // flag. For b, B and y the width is an element count, so only the sign is dropped.
    const std::int64_t v = va_arg(*ap_, int);
    if (v < 0) {
      d.width = -v;
      if (!binaryConv) d.flags |= FMT_F_LEFT;
    } else {
      d.width = v;
    }
  }
  if (d.precision == FMT_FROM_ARGS) d.precision = va_arg(*ap_, int);
  // A negative precision read from the arguments counts as none.
  if (d.precision < 0) {
    d.precision = FMT_NONE;
    d.flags &= ~FMT_F_PRECISION;
  }
  if (d.arraySize == FMT_FROM_ARGS) {
    const std::int64_t v = va_arg(*ap_, int);
    // A "*" array size below 1 becomes 0, one value instead of an array.
    d.arraySize = v < 1 ? 0 : v;
  }
  const bool unlimited = binaryConv || d.conversion == FMT_CONV_s;
  // Numeric and %c fields are limited to 509; %s and the blocks write straight through put and
  // take any width or precision.
  if (!unlimited && (d.width > kMaxFieldWidth || d.precision > kMaxFieldWidth)) return VI_ERROR_NSUP_FMT;

  switch (d.conversion) {
    case FMT_CONV_c:
    case FMT_CONV_s: return text(d);
    case FMT_CONV_b:
    case FMT_CONV_B:
    case FMT_CONV_y: return binary(d);
    case FMT_CONV_n: {
      // count_ is stored narrowed to short with FMT_F_SHORT, as long long with a long flag, else
      // as int; memcpy needs no alignment of the target.
      void *ptr = va_arg(*ap_, void *);
      if (!ptr) return VI_ERROR_USER_BUF;
      if (d.flags & FMT_F_SHORT) {
        const short v = static_cast<short>(count_);
        std::memcpy(ptr, &v, sizeof v);
      } else if (d.flags & (FMT_F_LONG | FMT_F_LONGLONG)) {
        const long long v = count_;
        std::memcpy(ptr, &v, sizeof v);
      } else {
        const int v = static_cast<int>(count_);
        std::memcpy(ptr, &v, sizeof v);
      }
      return VI_SUCCESS;
    }
    default: return integerOrFloat(d);
  }
}

// Renders one numeric value of a d, i, o, u, x, X, p, e, E, f, g or G directive.
ViStatus Output::renderNumber(visaFmtDirective d, std::uint64_t intValue, double floatValue, bool isFloat, char *out,
                              std::int64_t *len) {
  std::int64_t n = 0;
  // d with @2 or @3 and without FMT_F_NONDECIMAL goes through float: "%@2d" of 3 prints "3.000000"
  // and "%@3d" prints "3E+0".
  if (d.conversion == FMT_CONV_d && (d.flags & (FMT_F_NR2 | FMT_F_NR3)) && !(d.flags & FMT_F_NONDECIMAL)) {
    // NR2/NR3 of an integer: through IEEE single precision, as %f or trimmed %E.
    const float single = static_cast<float>(static_cast<std::int64_t>(intValue));
    d.conversion = (d.flags & FMT_F_NR3) ? FMT_CONV_E : FMT_CONV_f;
    d.flags |= FMT_F_INT_AS_FLOAT;
    qvvisaFmtFloat(single, out, &d, &n);
  } else if (isFloat && (d.flags & (FMT_F_NR1 | FMT_F_NONDECIMAL))) {
    // NR1 and #H/#Q/#B of a double: rounded to a 32-bit integer (saturating).
    const double r = qvvisa_round(floatValue);
    std::int32_t i32;
    if (std::isnan(r)) i32 = 0;
    else if (r >= 2147483647.0) i32 = INT32_MAX;
    else if (r <= -2147483648.0) i32 = INT32_MIN;
    else i32 = static_cast<std::int32_t>(r);
    d.conversion = FMT_CONV_d;
    d.flags |= FMT_F_FLOAT_AS_INT;
    // Without the long flags visaFmtInteger keeps only the low 32 bits, so a negative result
    // prints as its 32-bit two's complement in the non-decimal forms.
    d.flags &= ~(FMT_F_LONG | FMT_F_LONGLONG | FMT_F_LONGDOUBLE);
    visaFmtInteger(static_cast<std::uint64_t>(static_cast<std::int64_t>(i32)), out, &d, &n);
  } else if (isFloat) {
    // @3 with %f prints as a trimmed %E.
    if (d.conversion == FMT_CONV_f && (d.flags & FMT_F_NR3)) d.conversion = FMT_CONV_E;
    qvvisaFmtFloat(floatValue, out, &d, &n);
  } else {
    visaFmtInteger(intValue, out, &d, &n);
  }
  *len = static_cast<std::int64_t>(std::strlen(out));
  return VI_SUCCESS;
}

ViStatus Output::integerOrFloat(visaFmtDirective &d) {
  const std::uint32_t f = d.flags;
  const bool isFloat = d.conversion == FMT_CONV_e || d.conversion == FMT_CONV_E || d.conversion == FMT_CONV_f ||
                       d.conversion == FMT_CONV_g || d.conversion == FMT_CONV_G;
  const bool isSigned = d.conversion == FMT_CONV_d || d.conversion == FMT_CONV_i;
  const bool wide = f & (FMT_F_LONG | FMT_F_LONGLONG);
  char stage[FMT_STAGE_SIZE + 16];
  std::int64_t len = 0;

  // The array is one pointer argument; elements are copied out with memcpy at the element stride,
  // rendered into stage and joined with commas in buffer.
  if (d.arraySize > 0) {
    const void *arr = va_arg(*ap_, const void *);
    if (!arr) return VI_ERROR_USER_BUF;
    const unsigned char *base = static_cast<const unsigned char *>(arr);
    // Element types: d int/short/64-bit; f floats, doubles with l/L or with the integer forms.
    std::size_t elem;
    bool doubles = false;
    if (isFloat) {
      // f elements are 4-byte floats unless a long flag, @1 or a non-decimal form asks for 8-byte
      // doubles; d elements are 2 bytes with FMT_F_SHORT, 8 with a long flag, else 4.
      doubles = (f & (FMT_F_LONG | FMT_F_LONGLONG | FMT_F_LONGDOUBLE)) || (f & (FMT_F_NR1 | FMT_F_NONDECIMAL));
      elem = doubles ? 8 : 4;
    } else {
      elem = (f & FMT_F_SHORT) ? 2 : wide ? 8 : 4;
    }
    char buffer[FMT_STAGE_SIZE * 2];
    std::size_t used = 0;
    for (std::int64_t i = 0; i < d.arraySize; ++i) {
      const unsigned char *e = base + static_cast<std::size_t>(i) * elem;
      std::uint64_t iv = 0;
      double fv = 0;
      if (isFloat) {
        if (doubles) {
          std::memcpy(&fv, e, 8);
        } else {
          float s;
          std::memcpy(&s, e, 4);
          fv = s;
        }
      } else if (elem == 2) {
        std::int16_t s;
        std::memcpy(&s, e, 2);
        iv = static_cast<std::uint64_t>(static_cast<std::int64_t>(s));
      } else if (elem == 8) {
        std::memcpy(&iv, e, 8);
      } else {
        std::int32_t s;
        std::memcpy(&s, e, 4);
        iv = static_cast<std::uint64_t>(static_cast<std::int64_t>(s));
      }
      // "%,3d" of {1, 2, 3} writes "1,2,3".
      if (i > 0) buffer[used++] = ',';
      renderNumber(d, iv, fv, isFloat, stage, &len);
      std::memcpy(buffer + used, stage, static_cast<std::size_t>(len));
      used += static_cast<std::size_t>(len);
      if (used > kArrayFlushAt) {
        const ViStatus st = put(buffer, used);
        if (st < 0) return st;
        used = 0;
      }
    }
    return used ? put(buffer, used) : VI_SUCCESS;
  }

  std::uint64_t iv = 0;
  double fv = 0;
  if (isFloat) {
    // A float argument arrives promoted to double.
    fv = va_arg(*ap_, double);
  } else if (d.conversion == FMT_CONV_p) {
    iv = reinterpret_cast<std::uintptr_t>(va_arg(*ap_, void *));
  } else if (wide) {
    iv = static_cast<std::uint64_t>(va_arg(*ap_, long long));
  } else if (isSigned) {
    int v = va_arg(*ap_, int);
    // For signed conversions FMT_F_SHORT narrows to int16, 65535 giving -1; for unsigned ones it
    // masks to 16 bits.
    if (f & FMT_F_SHORT) v = static_cast<std::int16_t>(v);
    iv = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  } else {
    unsigned v = va_arg(*ap_, unsigned);
    if (f & FMT_F_SHORT) v &= 0xFFFFu;
    iv = v;
  }
  renderNumber(d, iv, fv, isFloat, stage, &len);
  return put(stage, static_cast<std::size_t>(len));
}

ViStatus Output::text(const visaFmtDirective &d) {
  const std::int64_t width = d.width >= 0 ? d.width : 0;
  const bool left = d.flags & FMT_F_LEFT;
  // Width 0 gives width - 1 = -1, which putFill ignores, so %c then writes its character unpadded.
  if (d.conversion == FMT_CONV_c) {
    const char c = static_cast<char>(va_arg(*ap_, int));
    ViStatus st;
    if (!left && (st = putFill(' ', width - 1)) < 0) return st;
    if ((st = put(&c, 1)) < 0) return st;
    return left ? putFill(' ', width - 1) : VI_SUCCESS;
  }
  const char *s = va_arg(*ap_, const char *);
  if (!s) return VI_ERROR_USER_BUF;
  // With a precision only that many bytes are looked at, so s need not be NUL-terminated within
  // them.
  const std::size_t len = d.precision >= 0 ? strnlen(s, static_cast<std::size_t>(d.precision)) : std::strlen(s);
  const std::int64_t pad = width - static_cast<std::int64_t>(len);
  ViStatus st;
  if (!left && (st = putFill(' ', pad)) < 0) return st;
  if ((st = put(s, len)) < 0) return st;
  // With FMT_F_Q, left-justified padding is NUL bytes instead of spaces.
  if (left) return putFill((d.flags & FMT_F_Q) ? '\0' : ' ', pad);
  return VI_SUCCESS;
}

ViStatus Output::binary(const visaFmtDirective &d) {
  const std::uint32_t f = d.flags;
  std::uint64_t count;
  // The width is an element count here; %y alone sends one element and "%0b" an empty block.
  if (d.width >= 0) {
    count = static_cast<std::uint64_t>(d.width);
  } else if (d.conversion == FMT_CONV_y) {
    count = 1;
  } else if (f & FMT_F_ZERO) {
    count = 0;  // "%0b": the 0 is the count
  } else {
    return VI_ERROR_INV_FMT;  // a block needs a count
  }
  const unsigned elem = (f & FMT_F_SHORT)                       ? 2
                        : (f & (FMT_F_LONG | FMT_F_LONGLONG))   ? 8
                        : (f & FMT_F_SINGLE)                    ? 4
                        : (f & FMT_F_DOUBLE)                    ? 8
                                                                : 1;
  const unsigned char *data = static_cast<const unsigned char *>(va_arg(*ap_, const void *));
  if (!data && count > 0) return VI_ERROR_USER_BUF;
  // Keeps count * elem within SIZE_MAX / 2, so the byte count cannot wrap.
  if (count > (SIZE_MAX / 2) / elem) return VI_ERROR_NSUP_FMT;
  const std::uint64_t bytes = count * elem;
  ViStatus st;
  char header[16];
  if (d.conversion == FMT_CONV_b) {
    // The %b header is '#', one digit telling how many digits follow, then the byte count: 1200
    // bytes give "#41200".
    if (bytes >= 1000000000u) return VI_ERROR_NSUP_FMT;  // the length's digit count is one digit
    if (bytes == 0) {
      st = put("#0", 2);
    } else {
      char digits[12];
      const int nd = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(bytes));
      const int hl = std::snprintf(header, sizeof header, "#%d%s", nd, digits);
      st = put(header, static_cast<std::size_t>(hl));
    }
    if (st < 0) return st;
  } else if (d.conversion == FMT_CONV_B) {
    // %B uses the indefinite-length header "#0" and ends with the "\n" written after the data.
    if ((st = put("#0", 2)) < 0) return st;
  }
  // Blocks always carry each element most significant byte first; %y only
  // with a size modifier and the big-endian order, else in memory order.
  const bool swap = elem > 1 && (d.conversion != FMT_CONV_y || (f & FMT_F_BIG_ENDIAN));
  // Single bytes, and %y without the big-endian order, go out straight from the caller's array.
  if (!swap) {
    if ((st = put(data, static_cast<std::size_t>(bytes))) < 0) return st;
  } else {
    // Elements are reordered into a 512-byte chunk, 64 eight-byte or 256 two-byte ones per write.
    unsigned char chunk[512];
    const std::size_t perChunk = sizeof chunk / elem;
    for (std::uint64_t i = 0; i < count;) {
      std::size_t k = 0;
      for (; k < perChunk && i < count; ++k, ++i) {
        std::uint64_t v = 0;
        std::memcpy(&v, data + i * elem, elem);  // host order (little-endian) into the low bytes
        storeBigEndian(v, elem, chunk + k * elem);
      }
      if ((st = put(chunk, k * elem)) < 0) return st;
    }
  }
  if (d.conversion == FMT_CONV_B) return put("\n", 1);  // part of the block: never flushes
  return VI_SUCCESS;
}

}  // namespace

// A null format writes nothing and succeeds; otherwise the walk's status passes through
// qvvisaFilterFormatIoStatus.
ViStatus formattedOutput(FmtIo &io, const char *format, va_list *ap) {
  if (!format) return VI_SUCCESS;
  Output out(io, ap);
  return qvvisaFilterFormatIoStatus(out.run(format));
}

}  // namespace qvfmt
