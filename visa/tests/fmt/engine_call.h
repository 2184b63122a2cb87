// Calls an engine with C varargs, the way the entries hand them over.
#ifndef QV_VISA_FMT_TESTS_ENGINE_CALL_H
#define QV_VISA_FMT_TESTS_ENGINE_CALL_H

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>

#include "visa.h"

namespace qvfmt::test {

struct EngineCall {
  std::function<ViStatus(const char *, va_list *)> engine;
  ViStatus operator()(const char *format, ...) const {
    va_list ap;
    va_start(ap, format);
    const ViStatus st = engine(format, &ap);
    va_end(ap);
    return st;
  }
};

// Bytes that may hold NULs.
inline std::string B(const char *s, std::size_t n) { return std::string(s, n); }

}  // namespace qvfmt::test

#endif
