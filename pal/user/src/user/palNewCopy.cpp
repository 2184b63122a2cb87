// The plain global operator new and delete of the layer: runtime memory
// behind the marked prefix, freed by any of the layer's delete forms.
//
// The library compiles this file in, and so does every deliverable that
// links it (the paluser_new objects). Each copy is exported, so a program's
// copy serves the whole process, but protected: the code of the module that
// holds it binds to it at link time. Whatever comes first in the process's
// global scope (the sanitizer's allocator, another runtime, a library loaded
// later), a module's new and delete stay one pair, and no flagged delete
// meets memory of another allocator's plain new.
#include <new>

#include "qv/pal/palMemRef.h"

// <new> declares them with default visibility; the assembler marks them
// protected in this object, and the link keeps the most constraining.
asm(".protected _Znwm\n.protected _Znam\n.protected _ZnwmRKSt9nothrow_t\n.protected _ZnamRKSt9nothrow_t\n"
    ".protected _ZdlPv\n.protected _ZdaPv\n.protected _ZdlPvm\n.protected _ZdaPvm\n"
    ".protected _ZdlPvRKSt9nothrow_t\n.protected _ZdaPvRKSt9nothrow_t\n");

#define PAL_PLAIN __attribute__((visibility("default")))

// Never throws: failure is null.
PAL_PLAIN void *operator new(size_t size) { return _memNewUsingCRT(size, 0, nullptr); }
PAL_PLAIN void *operator new[](size_t size) { return _memNewUsingCRT(size, 0, nullptr); }
PAL_PLAIN void *operator new(size_t size, const std::nothrow_t &) noexcept { return _memNewUsingCRT(size, 0, nullptr); }
PAL_PLAIN void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return _memNewUsingCRT(size, 0, nullptr);
}
PAL_PLAIN void operator delete(void *p) noexcept { _memDelete(p); }
PAL_PLAIN void operator delete[](void *p) noexcept { _memDelete(p); }
PAL_PLAIN void operator delete(void *p, size_t) noexcept { _memDelete(p); }
PAL_PLAIN void operator delete[](void *p, size_t) noexcept { _memDelete(p); }
PAL_PLAIN void operator delete(void *p, const std::nothrow_t &) noexcept { _memDelete(p); }
PAL_PLAIN void operator delete[](void *p, const std::nothrow_t &) noexcept { _memDelete(p); }
