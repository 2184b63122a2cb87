// The graphical environment's run-time functions, bound by name in the
// environment's bundle on their first call. A function that cannot be bound
// (bundle or name missing; the user is alerted) answers 0 or null.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
typedef unsigned char **UHandle;
struct LStr {
  int32_t cnt;
  unsigned char str[1];
};
typedef LStr **LStrHandle;
}

namespace ioctl {

struct KwFunction {
  void *fn;  // null until bound
  const char *name;
};

// Binds the entry (finding the environment's bundle first when needed) and
// returns the function, or null after alerting the user.
void *ExtCodeLoadKWFunction(KwFunction *entry);

// One time-stamped line on the standard error stream.
void LogFPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The bound functions.
UHandle DSNewHandle(size_t size);
UHandle DSNewHClr(size_t size);
int32_t DSSetHandleSize(UHandle h, size_t size);
int32_t DSDisposeHandle(UHandle h);
int32_t KwVariantPStrGetStringAttr(void *container, const unsigned char *name, LStrHandle *value);
int32_t KwVariantPStrSetStringAttr(void *container, const unsigned char *name, LStrHandle value);
int32_t KwVariantPStrGetUI32Attr(void *container, const unsigned char *name, uint32_t *value);
int32_t KwVariantPStrSetUI32Attr(void *container, const unsigned char *name, uint32_t value);
int32_t TargetURL(uint32_t appRef, LStrHandle *url);
int32_t GetIOControlOpenSessions(uint32_t appRef, const unsigned char *kind, int32_t zero, int32_t reason,
                                 UHandle *list);

}  // namespace ioctl
