// The layer's kernel allocations over IOMalloc. The size lives in a header
// word because IOFree needs it back.
#include "palk/palAllocK.h"

#include <kern/kpi.h>

namespace {
constexpr size_t kHeader = 16;  // keeps the block 16-byte aligned
}

void *palkAlloc(size_t size) {
  if (size > ~size_t(0) - kHeader) return nullptr;
  auto *p = static_cast<unsigned char *>(IOMalloc(size + kHeader));
  if (!p) return nullptr;
  *reinterpret_cast<size_t *>(p) = size + kHeader;
  return p + kHeader;
}

void palkFree(void *block) {
  if (!block) return;
  auto *p = static_cast<unsigned char *>(block) - kHeader;
  IOFree(p, *reinterpret_cast<size_t *>(p));
}
