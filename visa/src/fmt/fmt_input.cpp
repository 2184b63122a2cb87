// Formatted input: a scanf-like walk with the IEEE 488.2 number forms,
// arrays, counted strings, whole-message reads, binary blocks and byte
// orders, taking characters one by one from the read buffer. Decimal numbers
// that lie whole in the buffered data are scanned and converted in place.
//
// End of input: inside a field, the end of the message ends the field (and
// is an error only where the field is incomplete); a time-out or device
// failure ends the call with the status of that read, assigning nothing more.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qv/visa/fmt/fmt_engine.h"
#include "fmt_number.h"

namespace qvfmt {
namespace {

constexpr int kNoChar = -10;  // a field's width is used up: nothing was read
constexpr std::size_t kNumText = 520;
constexpr std::size_t kMaxSet = 256;

bool isWs(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
int digitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}
bool deviceEnd(int c) { return c == FMT_TMO || c == FMT_FAILED; }
// ASCII upper case, whatever the process locale says.
int asciiUpper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

// Numeric text collected before conversion.
struct NumText {
  char buf[kNumText];
  std::size_t n = 0;
  bool digits = false;
  bool floating = false;  // has a '.' or an exponent
  void add(int c) {
    if (n < kNumText - 1) buf[n++] = static_cast<char>(c);
    buf[n] = '\0';
  }
};

// One parsed value before it is stored.
struct Value {
  enum Kind { Int, UInt, Float, NaN } kind = Int;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

std::int64_t truncToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

// Decimal integer text [t, end) with optional sign; saturates at the largest
// 64-bit magnitude.
std::int64_t parseSigned(const char *t, const char *end, bool *overflow) {
  bool neg = false;
  if (t != end && (*t == '+' || *t == '-')) neg = *t++ == '-';
  std::uint64_t v = 0;
  *overflow = false;
  for (; t != end && isDigit(*t); ++t) {
    const unsigned d = static_cast<unsigned>(*t - '0');
    if (v > (static_cast<std::uint64_t>(INT64_MAX) - d) / 10) {
      *overflow = true;
      v = INT64_MAX;
    } else if (!*overflow) {
      v = v * 10 + d;
    }
  }
  return neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
}

// Decimal integer text [t, end); a sign is skipped, never applied, and the
// value saturates at UINT64_MAX (as strtoull_visa reads it).
std::uint64_t parseUnsigned(const char *t, const char *end) {
  if (t != end && (*t == '+' || *t == '-')) ++t;
  std::uint64_t v = 0;
  for (; t != end && isDigit(*t); ++t) {
    const unsigned d = static_cast<unsigned>(*t - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

[[gnu::always_inline]]
inline unsigned storeSize(const visaFmtDirective &d) {
  const std::uint32_t f = d.flags;
  if (d.conversion == FMT_CONV_f || d.conversion == FMT_CONV_e || d.conversion == FMT_CONV_E ||
      d.conversion == FMT_CONV_g || d.conversion == FMT_CONV_G)
    return (f & (FMT_F_LONG | FMT_F_LONGDOUBLE | FMT_F_LONGLONG)) ? 8 : 4;
  if (d.conversion == FMT_CONV_p) return 8;
  if (f & FMT_F_SHORT) return 2;
  if (f & (FMT_F_LONG | FMT_F_LONGLONG)) return 8;
  return 4;
}

unsigned binaryElemSize(std::uint32_t f) {
  if (f & FMT_F_SHORT) return 2;
  if (f & (FMT_F_LONG | FMT_F_LONGLONG)) return 8;
  if (f & FMT_F_SINGLE) return 4;
  if (f & FMT_F_DOUBLE) return 8;
  return 1;
}

void storeInt(void *dst, std::uint64_t bits, unsigned size) {
  // Low bytes on this little-endian build; fixed sizes copy without a call.
  switch (size) {
    case 2: std::memcpy(dst, &bits, 2); break;
    case 4: std::memcpy(dst, &bits, 4); break;
    case 8: std::memcpy(dst, &bits, 8); break;
    default: std::memcpy(dst, &bits, size); break;
  }
}

void storeFloat(void *dst, const Value &v, unsigned size) {
  if (size == 4) {
    float x;
    if (v.kind == Value::NaN) {
      const std::uint32_t bits = 0x7FBFFFFFu;
      std::memcpy(&x, &bits, 4);
    } else {
      x = static_cast<float>(v.f);
    }
    std::memcpy(dst, &x, 4);
  } else {
    double x;
    if (v.kind == Value::NaN) {
      const std::uint64_t bits = 0x7FF7FFFFFFFFFFFFull;
      std::memcpy(&x, &bits, 8);
    } else {
      x = v.f;
    }
    std::memcpy(dst, &x, 8);
  }
}

// One value of d, f or u into its slot of size bytes.
void storeNumber(int conversion, void *slot, Value &v, unsigned size) {
  if (conversion == FMT_CONV_f) {
    if (v.kind == Value::Int) v.f = static_cast<double>(v.i);
    else if (v.kind == Value::UInt) v.f = static_cast<double>(v.u);
    storeFloat(slot, v, size);
  } else {
    const std::uint64_t bits = v.kind == Value::Float ? static_cast<std::uint64_t>(truncToInt64(v.f))
                               : v.kind == Value::Int ? static_cast<std::uint64_t>(v.i)
                                                      : v.u;
    storeInt(slot, bits, size);
  }
}

class Input {
 public:
  Input(FmtIo &io, va_list *ap) : io_(io), b_(io.state()), ap_(ap) {}
  ViStatus run(const char *format);

 private:
  int get(ViUInt32 maxCount = 0) {
    const int c = io_.getc(maxCount);
    if (c >= 0) matched_ = true;
    return c;
  }
  void unget(int c) { io_.holdBack(c); }
  // The characters of a field of at most limit characters, taken of them
  // already; kNoChar once the width is used up.
  class Field {
   public:
    Field(Input &in, std::int64_t limit, std::int64_t taken) : in_(in), limit_(limit), taken_(taken) {}
    int operator()() {
      if (taken_ >= limit_) return kNoChar;
      fromBuf = in_.b_.rdHeldCount == 0 && in_.b_.rdCur < in_.b_.rdEnd;
      const int x = in_.get();
      if (x >= 0) ++taken_;
      return x;
    }
    bool fromBuf = false;  // the last character came straight from the buffered data

   private:
    Input &in_;
    const std::int64_t limit_;
    std::int64_t taken_;
  };
  // Digits, '.', digits from c on into t; returns the character behind them.
  static int mantissa(int c, NumText &t, Field &next) {
    for (; isDigit(c); c = next()) {
      t.add(c);
      t.digits = true;
    }
    if (c == '.') {
      t.add('.');
      t.floating = true;
      for (c = next(); isDigit(c); c = next()) {
        t.add(c);
        t.digits = true;
      }
    }
    return c;
  }
  ViStatus endStatus() const { return b_.rdStatus; }
  // The NUL that ends a caller's string (viSScanf) ends a text field too,
  // so a field never stores more than C's own scanf would.
  bool stringEnd(int c) const { return c == 0 && b_.rdFromString; }
  int skipWs() {
    int c;
    while (isWs(c = get())) {
    }
    return c;
  }

  ViStatus parse(const char *&p, visaFmtDirective &d, bool set[256]);
  ViStatus directive(const char *&p);
  ViStatus numberDfu(const visaFmtDirective &d, Value &v);
  [[gnu::always_inline]] inline bool decimalInPlace(const visaFmtDirective &d, int c, Value &v);
  void convertDecimal(const visaFmtDirective &d, const char *text, const char *end, bool floating, Value &v);
  ViStatus decimalText(const visaFmtDirective &d, int c, NumText &t);
  ViStatus nonDecimal(const visaFmtDirective &d, Value &v);
  ViStatus floatEg(const visaFmtDirective &d, void *dst);
  ViStatus integerIpXxo(const visaFmtDirective &d, void *dst);
  ViStatus binaryBlock(const visaFmtDirective &d, unsigned char *dst, std::uint64_t capacity, std::uint64_t *stored);

  FmtIo &io_;
  visaFmtBuffers &b_;
  va_list *ap_;
  bool matched_ = false;  // this call has taken input
};

ViStatus Input::run(const char *format) {
  const char *p = format;
  while (*p) {
    // Once this call has taken input, an exhausted message ends the input;
    // before that, an empty buffer starts a new device read.
    b_.rdTaken = matched_ ? 1 : 0;
    const unsigned char fc = static_cast<unsigned char>(*p);
    if (isWs(fc)) {
      while (isWs(static_cast<unsigned char>(*p))) ++p;
      const int c = skipWs();
      if (c < 0) return endStatus();
      unget(c);
      continue;
    }
    if (fc != '%' || p[1] == '%') {
      const int c = get();
      if (c < 0) return endStatus();
      if (c != fc) {
        unget(c);
        return VI_ERROR_INV_FMT;
      }
      p += fc == '%' ? 2 : 1;
      continue;
    }
    const ViStatus st = directive(p);
    if (st != VI_SUCCESS) return st;
  }
  return VI_SUCCESS;
}

// The commonest directives, %d %u %f alone or with 'l' or 'h', parsed the way
// parse does but without its general walk. False: not one of them.
bool parsePlain(const char *&p, visaFmtDirective &d) {
  const char *q = p;
  std::uint32_t size = 0;
  if (*q == 'l' && q[1] != 'l') {
    size = FMT_F_LONG;
    ++q;
  } else if (*q == 'h') {
    size = FMT_F_SHORT;
    ++q;
  }
  std::int32_t cv;
  switch (*q) {
    case 'd': cv = FMT_CONV_d; break;
    case 'f': cv = FMT_CONV_f; break;
    case 'u': cv = FMT_CONV_u; break;
    default: return false;
  }
  clearDirective(d);
  d.flags = FMT_F_BIG_ENDIAN | size;
  d.conversion = cv;
  p = q + 1;
  return true;
}

ViStatus Input::parse(const char *&p, visaFmtDirective &d, bool set[256]) {
  clearDirective(d);
  d.flags = FMT_F_BIG_ENDIAN;
  if (*p == '*') {
    d.flags |= FMT_F_SUPPRESS;
    ++p;
  }
  for (;; ++p) {
    if (*p == '#') {
      d.flags |= FMT_F_ALT;
      continue;
    }
    if (*p == '@') {
      switch (*++p) {
        case '1': d.flags |= FMT_F_NR1; continue;
        case '2': d.flags |= FMT_F_NR2; continue;
        case '3': d.flags |= FMT_F_NR3; continue;
        case 'B': d.flags |= FMT_F_NR_B; continue;
        case 'H': d.flags |= FMT_F_NR_H; continue;
        case 'Q': d.flags |= FMT_F_NR_Q; continue;
        default: return VI_ERROR_INV_FMT;
      }
    }
    break;
  }
  if (isDigit(*p)) d.width = parseDigits(p);
  auto bang = [&]() -> ViStatus {
    while (*p == '!') {
      if (p[1] == 'x') {
        d.flags |= FMT_F_DROP_WORD;
        p += 2;
      } else if (p[1] == 'o' && (p[2] == 'b' || p[2] == 'l')) {
        if (p[2] == 'l') d.flags &= ~FMT_F_BIG_ENDIAN;
        p += 3;
      } else {
        return VI_ERROR_INV_FMT;
      }
    }
    return VI_SUCCESS;
  };
  if (bang() < 0) return VI_ERROR_INV_FMT;
  if (*p == ',') {
    ++p;
    if (*p == '#') {
      d.arraySize = FMT_FROM_ARGS;
      ++p;
    } else if (isDigit(*p)) {
      d.arraySize = parseDigits(p);
    } else {
      return VI_ERROR_INV_FMT;
    }
  }
  parseSizeModifier(p, d);
  if (bang() < 0) return VI_ERROR_INV_FMT;
  switch (*p) {
    case 'b':
    case 'B': d.conversion = FMT_CONV_b; break;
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
    case 't': d.conversion = FMT_CONV_t; break;
    case 'T': d.conversion = FMT_CONV_T; break;
    case 'u': d.conversion = FMT_CONV_u; break;
    case 'x': d.conversion = FMT_CONV_x; break;
    case 'X': d.conversion = FMT_CONV_X; break;
    case 'y': d.conversion = FMT_CONV_y; break;
    case '[': {
      d.conversion = FMT_CONV_SET;
      ++p;
      if (*p == '^') {
        d.flags |= FMT_F_LEFT;  // negated set
        ++p;
      }
      std::memset(set, 0, 256);
      std::size_t k = 0;
      if (*p == ']') {
        set[static_cast<unsigned char>(']')] = true;
        ++p;
        ++k;
      }
      for (; *p != ']'; ++p, ++k) {
        if (!*p || k >= kMaxSet) return VI_ERROR_INV_FMT;
        set[static_cast<unsigned char>(*p)] = true;
      }
      break;
    }
    default: return VI_ERROR_INV_FMT;  // also a directive cut short by the end of the format
  }
  ++p;
  const int cv = d.conversion;
  if ((cv == FMT_CONV_b || cv == FMT_CONV_y) && d.width == FMT_NONE && !(d.flags & FMT_F_ALT))
    return VI_ERROR_INV_FMT;  // a binary directive needs a count
  if (d.arraySize != FMT_NONE && cv != FMT_CONV_d && cv != FMT_CONV_f && cv != FMT_CONV_u) return VI_ERROR_INV_FMT;
  return VI_SUCCESS;
}

ViStatus Input::directive(const char *&p) {
  ++p;  // the '%'
  visaFmtDirective d;
  if (parsePlain(p, d)) {
    // One number into its target, as the general path below does it.
    void *dst = va_arg(*ap_, void *);
    if (!dst) return VI_ERROR_USER_BUF;
    Value v;
    const ViStatus st = numberDfu(d, v);
    if (st == VI_SUCCESS) storeNumber(d.conversion, dst, v, storeSize(d));
    return st;
  }
  bool set[256];
  if (const ViStatus st = parse(p, d, set); st < 0) return st;
  const std::uint32_t f = d.flags;
  const bool suppress = f & FMT_F_SUPPRESS;
  const int cv = d.conversion;
  const bool binaryConv = cv == FMT_CONV_b || cv == FMT_CONV_y;

  if (cv == FMT_CONV_n) {  // takes its pointer even with '*'
    void *ptr = va_arg(*ap_, void *);
    if (!ptr) return VI_ERROR_USER_BUF;
    const std::int64_t count = static_cast<std::int32_t>(b_.rdCount);
    storeInt(ptr, static_cast<std::uint64_t>(count), storeSize(d));
    return VI_SUCCESS;
  }

  // '#' width or count through a pointer, then ',#' array size, then the target.
  int *widthPtr = nullptr;
  ViUInt64 *countPtr = nullptr;
  int *sizePtr = nullptr;
  if ((f & FMT_F_ALT) && !suppress) {
    if (binaryConv) {
      countPtr = va_arg(*ap_, ViUInt64 *);
      if (!countPtr) return VI_ERROR_USER_BUF;
      d.width = *countPtr > static_cast<ViUInt64>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*countPtr);
    } else {
      widthPtr = va_arg(*ap_, int *);
      if (!widthPtr) return VI_ERROR_USER_BUF;
      d.width = *widthPtr < 0 ? 0 : *widthPtr;
    }
  }
  if (d.arraySize == FMT_FROM_ARGS && !suppress) {
    sizePtr = va_arg(*ap_, int *);
    if (!sizePtr) return VI_ERROR_USER_BUF;
    d.arraySize = *sizePtr < 0 ? 0 : *sizePtr;
  }
  void *dst = nullptr;
  if (!suppress) {
    dst = va_arg(*ap_, void *);
    if (!dst) return VI_ERROR_USER_BUF;
  }
  char *text = static_cast<char *>(dst);
  // Stores at most width - 1 characters and a NUL (nothing at all for width 0).
  const std::int64_t room = d.width >= 0 ? d.width - 1 : INT64_MAX;
  std::int64_t stored = 0;
  auto storeChar = [&](int c) {
    if (text && stored < room) text[stored] = static_cast<char>(c);
    if (stored < room) ++stored;
  };
  auto terminate = [&] {
    if (text && d.width != 0) text[stored] = '\0';
    if (widthPtr) *widthPtr = static_cast<int>(stored);
  };

  switch (cv) {
    case FMT_CONV_d:
    case FMT_CONV_f:
    case FMT_CONV_u: {
      const bool isArray = d.arraySize != FMT_NONE;
      const std::int64_t wanted = isArray ? (d.arraySize == FMT_FROM_ARGS ? INT64_MAX : d.arraySize) : 1;
      const unsigned size = storeSize(d);
      std::int64_t done = 0;
      ViStatus result = VI_SUCCESS;
      for (; done < wanted; ++done) {
        if (done > 0) {
          const int c = get();
          if (c != ',') {
            unget(c);
            break;
          }
        }
        Value v;
        result = numberDfu(d, v);
        if (result != VI_SUCCESS) break;
        if (!dst) continue;
        storeNumber(cv, static_cast<unsigned char *>(dst) + static_cast<std::size_t>(done) * size, v, size);
      }
      if (sizePtr) *sizePtr = static_cast<int>(done);
      return result;
    }
    case FMT_CONV_e:
    case FMT_CONV_E:
    case FMT_CONV_g:
    case FMT_CONV_G: return floatEg(d, dst);
    case FMT_CONV_i:
    case FMT_CONV_o:
    case FMT_CONV_x:
    case FMT_CONV_X:
    case FMT_CONV_p: return integerIpXxo(d, dst);
    case FMT_CONV_c: {
      const std::int64_t n = d.width >= 0 ? d.width : 1;
      std::int64_t k = 0;
      for (; k < n; ++k) {
        const int c = get();
        if (c < 0) {
          if (widthPtr) *widthPtr = static_cast<int>(k);
          return endStatus();
        }
        if (text) text[k] = static_cast<char>(c);
      }
      if (widthPtr) *widthPtr = static_cast<int>(k);
      return VI_SUCCESS;
    }
    case FMT_CONV_s: {
      int c = skipWs();
      if (c < 0) {
        if (c == FMT_EOI && b_.rdStatus == VI_SUCCESS && b_.rdHeldCount == 0 && !b_.rdFresh) return VI_ERROR_INV_FMT;
        return endStatus();
      }
      while (c >= 0 && !isWs(c) && !stringEnd(c)) {
        storeChar(c);
        c = get();
      }
      terminate();
      if (deviceEnd(c)) return endStatus();
      unget(c);
      return VI_SUCCESS;
    }
    case FMT_CONV_SET: {
      const bool negate = f & FMT_F_LEFT;
      int c = get();
      if (c < 0) return endStatus();
      bool any = false;
      while (c >= 0 && !stringEnd(c) && set[c] != negate) {
        any = true;
        storeChar(c);
        c = get();
      }
      if (!any) {
        unget(c);
        return VI_ERROR_INV_FMT;
      }
      terminate();
      if (deviceEnd(c)) return endStatus();
      unget(c);
      if (f & FMT_F_DROP_WORD) {
        do c = get();
        while (c >= 0 && !isWs(c));
        if (deviceEnd(c)) return endStatus();
      }
      return VI_SUCCESS;
    }
    case FMT_CONV_t:
    case FMT_CONV_T: {
      for (;;) {
        int c = get();
        if (stringEnd(c)) {
          unget(c);
          c = FMT_EOI;
        }
        if (c < 0) {
          terminate();
          // %t ends with the message; %T needs its line feed.
          if (cv == FMT_CONV_t && c == FMT_EOI) return VI_SUCCESS;
          return endStatus();
        }
        storeChar(c);
        if (cv == FMT_CONV_T && c == '\n') break;
      }
      terminate();
      return VI_SUCCESS;
    }
    case FMT_CONV_b:
    case FMT_CONV_y: {
      const unsigned elem = binaryElemSize(f);
      const std::uint64_t count = static_cast<std::uint64_t>(d.width < 0 ? 0 : d.width);
      const std::uint64_t capacity = count > UINT64_MAX / elem ? UINT64_MAX : count * elem;
      unsigned char *bytes = static_cast<unsigned char *>(dst);
      std::uint64_t got = 0;
      ViStatus result = VI_SUCCESS;
      bool swap;
      if (cv == FMT_CONV_b) {
        result = binaryBlock(d, bytes, bytes ? capacity : 0, &got);
        swap = true;  // block data is always big-endian
      } else {
        while (got < capacity) {
          const std::uint64_t left = capacity - got;
          const int c = get(left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ViUInt32>(left));
          if (c == FMT_EOI) break;
          if (c < 0) {
            result = endStatus();
            break;
          }
          if (bytes) bytes[got] = static_cast<unsigned char>(c);
          ++got;
        }
        swap = f & FMT_F_BIG_ENDIAN;
      }
      const std::uint64_t elements = got / elem;
      if (bytes && swap) swapElements(bytes, static_cast<std::size_t>(elements), elem);
      if (countPtr) *countPtr = elements;
      return result;
    }
    default: return VI_ERROR_INV_FMT;
  }
}

// One element of d, f or u: a #B/#H/#Q number, INF/NINF/NAN (f), or decimal text.
ViStatus Input::numberDfu(const visaFmtDirective &d, Value &v) {
  int c = skipWs();
  if (c < 0) return endStatus();
  if (c == '#') return nonDecimal(d, v);
  const int up = asciiUpper(c);
  if (d.conversion == FMT_CONV_f && (up == 'I' || up == 'N')) {
    auto expect = [&](const char *rest) -> ViStatus {
      for (; *rest; ++rest) {
        const int x = get();
        if (deviceEnd(x)) return endStatus();
        if (x < 0 || asciiUpper(x) != *rest) {
          unget(x);
          return VI_ERROR_INV_FMT;
        }
      }
      return VI_SUCCESS;
    };
    ViStatus st;
    if (up == 'I') {
      if ((st = expect("NF")) != VI_SUCCESS) return st;
      v.kind = Value::Float;
      v.f = INFINITY;
      return VI_SUCCESS;
    }
    const int x = get();
    if (deviceEnd(x)) return endStatus();
    if (x >= 0 && asciiUpper(x) == 'A') {
      if ((st = expect("N")) != VI_SUCCESS) return st;
      v.kind = Value::NaN;
      return VI_SUCCESS;
    }
    if (x >= 0 && asciiUpper(x) == 'I') {
      if ((st = expect("NF")) != VI_SUCCESS) return st;
      v.kind = Value::Float;
      v.f = -INFINITY;
      return VI_SUCCESS;
    }
    unget(x);
    return VI_ERROR_INV_FMT;
  }
  if (decimalInPlace(d, c, v)) return VI_SUCCESS;
  NumText t;
  const ViStatus st = decimalText(d, c, t);
  if (st != VI_SUCCESS) return st;
  convertDecimal(d, t.buf, t.buf + t.n, t.floating, v);
  return VI_SUCCESS;
}

void Input::convertDecimal(const visaFmtDirective &d, const char *text, const char *end, bool floating, Value &v) {
  if (floating) {
    v.kind = Value::Float;
    v.f = decimalToDouble(text, end);
    return;
  }
  bool overflow = false;
  switch (d.conversion) {
    case FMT_CONV_u:
      v.kind = Value::UInt;
      v.u = parseUnsigned(text, end);
      break;
    case FMT_CONV_f:
      v.kind = Value::Int;
      v.i = parseSigned(text, end, &overflow);
      if (overflow) {
        v.kind = Value::Float;
        v.f = decimalToDouble(text, end);
      }
      break;
    default:
      v.kind = Value::Int;
      v.i = parseSigned(text, end, &overflow);
      break;
  }
}

// The decimal text of d, f, u scanned where it lies in the buffer, c being
// its first character, just taken. Only the plain case is done here: no
// width, nothing held back, the number and the character that ends it wholly
// inside the buffered data, no white space before or inside an exponent,
// the text short enough to be kept whole. Anything else returns false with
// nothing taken, and decimalText does it.
//
// The buffer position and count end up where decimalText leaves them, less
// the characters it reads past the number and gives back. Those stay in the
// buffer instead, except when they end the buffered data: then they are
// held back as decimalText holds them, since whether the buffer is used up
// decides if the next scan starts a new message.
bool Input::decimalInPlace(const visaFmtDirective &d, int c, Value &v) {
  if (d.width >= 0 || b_.rdHeldCount != 0) return false;
  const ViByte *const end = b_.rdEnd;
  const ViByte *s = b_.rdCur;
  if (s == b_.rdBuf || s[-1] != c) return false;
  --s;  // the text starts at c
  const ViByte *q = s;
  if (*q == '+' || *q == '-') ++q;
  const ViByte *mark = q;
  // Integer digits are summed on the way; up to 18 of them cannot overflow.
  std::uint64_t magnitude = 0;
  while (q < end && isDigit(*q)) magnitude = magnitude * 10 + static_cast<unsigned>(*q++ - '0');
  const bool exact = q - mark <= 18;
  bool digits = q != mark;
  bool floating = false;
  if (q < end && *q == '.') {
    floating = true;
    mark = ++q;
    while (q < end && isDigit(*q)) ++q;
    digits = digits || q != mark;
  }
  if (q >= end || !digits) return false;
  // numEnd: the end of the text; last: the last character decimalText reads.
  const ViByte *numEnd = q;
  const ViByte *last;
  if (*q == 'e' || *q == 'E') {
    last = q + 1;
    if (last < end && (*last == '+' || *last == '-')) ++last;
    if (last >= end || isWs(*last)) return false;
    if (isDigit(*last)) {
      while (last < end && isDigit(*last)) ++last;
      if (last >= end) return false;
      numEnd = last;
      floating = true;
    }
  } else {
    // White space, then a character that is not an exponent letter; all of
    // it must fit among the held characters.
    last = q;
    while (last < end && isWs(*last)) ++last;
    if (last >= end || last - q >= 10 || *last == 'e' || *last == 'E') return false;
  }
  const std::size_t len = static_cast<std::size_t>(numEnd - s);
  if (len >= kNumText - 1) return false;
  b_.rdCount += static_cast<ViUInt32>(numEnd - b_.rdCur);
  if (last + 1 == end) {
    b_.rdCur = const_cast<ViByte *>(end);
    for (const ViByte *k = last; k >= numEnd; --k) b_.rdHeld[b_.rdHeldCount++] = *k;
  } else {
    b_.rdCur = const_cast<ViByte *>(numEnd);
  }
  if (!floating && exact) {
    // What convertDecimal gives for such text; a sign is never applied to u.
    if (d.conversion == FMT_CONV_u) {
      v.kind = Value::UInt;
      v.u = magnitude;
    } else {
      const std::int64_t m = static_cast<std::int64_t>(magnitude);
      v.kind = Value::Int;
      v.i = c == '-' ? -m : m;
    }
    return true;
  }
  const char *text = reinterpret_cast<const char *>(s);
  convertDecimal(d, text, text + len, floating, v);
  return true;
}

// Decimal numeric text of d, f, u: sign, digits, '.', digits, then an
// exponent that may stand after white space and hold white space itself.
ViStatus Input::decimalText(const visaFmtDirective &d, int c, NumText &t) {
  Field next(*this, d.width >= 0 ? d.width : INT64_MAX, 1);  // c is taken
  if (c == '+' || c == '-') {
    t.add(c);
    c = next();
  }
  c = mantissa(c, t, next);
  if (deviceEnd(c)) return endStatus();
  if (!t.digits) {
    unget(c);
    return VI_ERROR_INV_FMT;
  }
  // Characters read while looking for an exponent; given back when none
  // follows. While they all lie in the buffer, ending at its position, they
  // can be given back by moving that position back, however many there are;
  // otherwise the look-ahead stops before it outgrows the held characters.
  int look[FMT_HELD_MAX];
  std::size_t nl = 0;
  bool inBuf = next.fromBuf && isWs(c) && b_.rdCur > b_.rdBuf + 1;
  auto remember = [&](int x) {
    if (nl < FMT_HELD_MAX) look[nl] = x;
    ++nl;
  };
  auto lookNext = [&]() -> int {
    if (inBuf && b_.rdCur < b_.rdEnd) return next();
    inBuf = false;
    if (b_.rdHeldCount + nl + 1 > FMT_HELD_MAX) return kNoChar;
    return next();
  };
  while (isWs(c)) {
    remember(c);
    c = lookNext();
  }
  if (c == 'e' || c == 'E') {
    remember(c);
    c = lookNext();
    while (isWs(c)) {
      remember(c);
      c = lookNext();
    }
    int sign = 0;
    if (c == '+' || c == '-') {
      remember(c);
      sign = c;
      c = lookNext();
    }
    if (isDigit(c)) {
      t.add('e');
      if (sign) t.add(sign);
      for (; isDigit(c); c = next()) t.add(c);
      t.floating = true;
      nl = 0;
    }
  }
  if (deviceEnd(c)) return endStatus();
  const std::size_t back = nl + (c >= 0 ? 1 : 0);
  if (b_.rdHeldCount + back > FMT_HELD_MAX) {
    // Only reached when all of the look-ahead came from the buffer: it goes back there.
    b_.rdCur -= back;
    b_.rdCount -= static_cast<ViUInt32>(back);
    return VI_SUCCESS;
  }
  // Held back in reverse, so they are read again in their order.
  unget(c);
  while (nl > 0) unget(look[--nl]);
  return VI_SUCCESS;
}

ViStatus Input::nonDecimal(const visaFmtDirective &d, Value &v) {
  int c = get();
  if (deviceEnd(c)) return endStatus();
  int base = 0;
  std::uint32_t need = 0;
  switch (c < 0 ? 0 : asciiUpper(c)) {
    case 'B': base = 2; need = FMT_F_NR_B; break;
    case 'H': base = 16; need = FMT_F_NR_H; break;
    case 'Q': base = 8; need = FMT_F_NR_Q; break;
    default: unget(c); return VI_ERROR_INV_FMT;
  }
  if ((d.flags & FMT_F_NONDECIMAL) && !(d.flags & need)) return VI_ERROR_INV_FMT;
  char digits[kNumText];
  std::size_t n = 0;
  bool any = false;
  bool saturated = false;
  for (c = get(); c >= 0 && digitValue(c) < base; c = get()) {
    any = true;
    if (n == 0 && c == '0') continue;  // leading zeros carry nothing
    if (n < sizeof digits - 1) digits[n++] = static_cast<char>(c);
    else saturated = true;
  }
  if (deviceEnd(c)) return endStatus();
  unget(c);
  if (!any) return VI_ERROR_INV_FMT;
  digits[n] = '\0';
  v.kind = Value::UInt;
  v.u = saturated ? UINT64_MAX : strtoull_visa(digits, nullptr, base);
  return VI_SUCCESS;
}

ViStatus Input::floatEg(const visaFmtDirective &d, void *dst) {
  if (d.width == 0) return VI_ERROR_INV_FMT;
  int c = skipWs();
  if (c < 0) return endStatus();
  NumText t;
  if (c == '+' || c == '-') {
    t.add(c);
    c = get();
  }
  Field next(*this, d.width > 0 ? d.width : INT64_MAX, c >= 0 ? 1 : 0);
  c = mantissa(c, t, next);
  if (deviceEnd(c)) return endStatus();
  if (!t.digits) {
    unget(c);
    return VI_ERROR_INV_FMT;
  }
  if (c == 'e' || c == 'E') {
    const int letter = c;
    int sign = 0;
    c = next();
    if (c == '+' || c == '-') {
      sign = c;
      c = next();
    }
    if (isDigit(c)) {
      t.add('e');
      if (sign) t.add(sign);
      for (; isDigit(c); c = next()) t.add(c);
    } else {
      if (deviceEnd(c)) return endStatus();
      unget(c);
      if (sign) unget(sign);
      c = letter;
    }
  }
  if (deviceEnd(c)) return endStatus();
  unget(c);
  const double v = qvvisa_strtod(t.buf, nullptr);
  if (dst) {
    Value val;
    val.kind = Value::Float;
    val.f = v;
    storeFloat(dst, val, storeSize(d));
  }
  return VI_SUCCESS;
}

ViStatus Input::integerIpXxo(const visaFmtDirective &d, void *dst) {
  int c = skipWs();
  if (c < 0) return endStatus();
  Field next(*this, d.width >= 0 ? d.width : INT64_MAX, 1);
  const int cv = d.conversion;
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = next();
  }
  int base = cv == FMT_CONV_o ? 8 : (cv == FMT_CONV_i ? 10 : 16);
  std::uint64_t value = 0;
  bool any = false;
  bool overflow = false;
  if (c == '0' && cv != FMT_CONV_o) {
    const int x = next();
    if (x == 'x' || x == 'X') {
      const int y = next();
      if (digitValue(y) < 16) {
        base = 16;
        c = y;
      } else {
        // "0x" without a hex digit: the value is the 0.
        if (deviceEnd(y)) return endStatus();
        unget(y);
        unget(x);
        any = true;
        c = kNoChar;
      }
    } else {
      any = true;
      if (cv == FMT_CONV_i) base = 8;
      c = x;
    }
  }
  for (; c >= 0 && digitValue(c) < base; c = next()) {
    any = true;
    const std::uint64_t dv = static_cast<std::uint64_t>(digitValue(c));
    const std::uint64_t ub = static_cast<std::uint64_t>(base);
    if (value > (UINT64_MAX - dv) / ub) overflow = true;
    else if (!overflow) value = value * ub + dv;
  }
  if (deviceEnd(c)) return endStatus();
  unget(c);
  if (!any) return VI_ERROR_INV_FMT;
  const unsigned size = storeSize(d);
  const unsigned bits = size * 8;
  std::uint64_t out;
  if (cv == FMT_CONV_i) {
    const std::uint64_t maxPos = (bits == 64) ? static_cast<std::uint64_t>(INT64_MAX) : ((1ull << (bits - 1)) - 1);
    if (negative) {
      if (overflow || value > maxPos + 1) {
        errno = ERANGE;
        value = maxPos + 1;
      }
      out = 0 - value;
    } else {
      if (overflow || value > maxPos) {
        errno = ERANGE;
        value = maxPos;
      }
      out = value;
    }
  } else {
    const std::uint64_t ones = bits == 64 ? UINT64_MAX : ((1ull << bits) - 1);
    out = (overflow || value > ones) ? ones : value;
  }
  if (dst) storeInt(dst, out, size);
  return VI_SUCCESS;
}

// An IEEE 488.2 arbitrary block: "#<n><length><data>" or "#0<data>\n" + END.
// The end of a message inside the block does not end it, so rdTaken is
// cleared after every byte; refills ask for no more than the block still needs.
ViStatus Input::binaryBlock(const visaFmtDirective &, unsigned char *dst, std::uint64_t capacity,
                            std::uint64_t *stored) {
  auto byte = [&](ViUInt32 maxCount) {
    const int c = get(maxCount);
    b_.rdTaken = 0;
    return c;
  };
  auto keep = [&](int c) {
    if (dst && *stored < capacity) dst[*stored] = static_cast<unsigned char>(c);
    if (*stored < capacity) ++*stored;
  };
  int c = get();
  if (deviceEnd(c)) return endStatus();
  if (c != '#') {
    unget(c);
    return VI_ERROR_INV_FMT;
  }
  b_.rdTaken = 0;
  c = byte(0);
  if (deviceEnd(c)) return endStatus();
  if (c >= '1' && c <= '9') {
    std::uint64_t length = 0;
    for (int k = c - '0'; k > 0; --k) {
      c = byte(0);
      if (deviceEnd(c)) return endStatus();
      if (!isDigit(c)) {
        unget(c);
        return VI_ERROR_INV_FMT;
      }
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    for (std::uint64_t i = 0; i < length; ++i) {
      const std::uint64_t missing = length - i;
      c = byte(missing > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ViUInt32>(missing));
      if (c == FMT_EOI) return VI_ERROR_INV_FMT;  // block cut short
      if (c < 0) return endStatus();
      keep(c);
    }
    b_.rdTaken = 1;
    return VI_SUCCESS;
  }
  if (c != '0') {
    unget(c);
    return VI_ERROR_INV_FMT;
  }
  bool any = false;
  c = byte(0);
  for (;;) {
    if (c == FMT_EOI) return VI_ERROR_INV_FMT;  // no terminating line feed
    if (c < 0) return endStatus();
    if (c == '\n') {
      // The line feed ends the block only when the message ends behind it.
      b_.rdTaken = 1;
      const int after = get();
      if (after == FMT_EOI || after == 0) {
        if (!any) return VI_ERROR_INV_FMT;  // empty block
        return VI_SUCCESS;
      }
      b_.rdTaken = 0;
      if (after < 0) return endStatus();
      keep('\n');
      any = true;
      c = after;
      continue;
    }
    keep(c);
    any = true;
    c = byte(0);
  }
}

}  // namespace

ViStatus formattedInput(FmtIo &io, const char *format, va_list *ap) {
  if (!format) return VI_SUCCESS;
  Input in(io, ap);
  return in.run(format);
}

}  // namespace qvfmt
