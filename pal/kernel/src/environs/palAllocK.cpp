// The layer's kernel allocations: page-locked blocks of the memory manager
// once the memory package is up. Before it (the rows that start earlier)
// they come from IOMalloc behind a 32-byte header whose handle word, at the
// usual place 16 bytes in front of the data, is 0; its first word keeps the
// size for IOFree.
#include "qv/pal/kernel/palAllocK.h"

#include <qv/platform/kernel/kpi/kpi.h>
#include <stdint.h>
#include <string.h>

#include "qv/pal/kernel/pimmPackageK.h"

namespace {
constexpr size_t kHeader = 32;
tPalkAllocHook gHook;
void *gHookContext;
}  // namespace

void palkSetAllocHook(tPalkAllocHook hook, void *context) {
  gHook = hook;
  gHookContext = context;
}

void *palkAlloc(size_t size) {
  if (gHook && gHook(size, gHookContext)) return nullptr;
  if (pimmk::packageLoaded()) return _memNewUsingCRT(size, kPimmPageLocked, nullptr);
  if (size > ~size_t(0) - kHeader) return nullptr;
  auto *p = static_cast<unsigned char *>(IOMalloc(size + kHeader));
  if (!p) return nullptr;
  memset(p, 0, kHeader);
  *reinterpret_cast<size_t *>(p) = size + kHeader;
  return p + kHeader;
}

void palkFree(void *block) {
  if (!block) return;
  auto *p = static_cast<unsigned char *>(block);
  uint32_t handle;
  memcpy(&handle, p - 16, 4);
  if (handle) {
    _memDelete(block);
    return;
  }
  IOFree(p - kHeader, *reinterpret_cast<size_t *>(p - kHeader));
}
