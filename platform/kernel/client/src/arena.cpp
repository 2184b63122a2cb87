// The client arena: one sparse memfd per process, mapped shared, handed out
// in whole pages (first fit).  Freed pages are hole-punched, so they read as
// zeros again, as fresh virtual memory does.  A forked child copies the
// pages in use into private memory: the parent's pages stay the parent's.
#include "qv/platform/kernel/client/ioconnect.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace {

constexpr size_t kArenaSize = size_t(16) << 30;

struct Arena {
  std::mutex mutex;
  int fd = -1;
  uint8_t *base = nullptr;
  size_t page = 4096;
  std::map<size_t, size_t> free;  // offset -> bytes, merged
  std::map<size_t, size_t> used;  // offset -> bytes
  bool failed = false;
};

Arena &arena() {
  static Arena *a = new Arena;
  return *a;
}

void arenaAtforkChild() {
  Arena &a = arena();
  new (&a.mutex) std::mutex;
  for (auto &[off, len] : a.used) {
    void *copy = malloc(len);
    if (!copy) continue;
    memcpy(copy, a.base + off, len);
    mmap(a.base + off, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    memcpy(a.base + off, copy, len);
    free(copy);
  }
  // Further pages come from a fresh arena of the child's own.
  a.base = nullptr;
  if (a.fd >= 0) close(a.fd);
  a.fd = -1;
  a.free.clear();
  a.used.clear();
}

bool ready(Arena &a) {
  if (a.base) return true;
  if (a.failed) return false;
  a.page = size_t(sysconf(_SC_PAGESIZE));
  // Sealed at its size: the host maps it and must never see it shrink.
  int fd = memfd_create("qvarena", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd >= 0 && ftruncate(fd, off_t(kArenaSize)) == 0 &&
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
    void *p = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (p != MAP_FAILED) {
      a.fd = fd;
      a.base = static_cast<uint8_t *>(p);
      a.free[0] = kArenaSize;
      static std::once_flag once;
      std::call_once(once, [] { pthread_atfork(nullptr, nullptr, arenaAtforkChild); });
      return true;
    }
  }
  if (fd >= 0) close(fd);
  a.failed = true;
  return false;
}

}  // namespace

extern "C" {

void *qviokitArenaAllocPages(size_t bytes) {
  Arena &a = arena();
  std::lock_guard<std::mutex> g(a.mutex);
  if (bytes == 0 || bytes > kArenaSize || !ready(a)) return nullptr;
  size_t len = (bytes + a.page - 1) / a.page * a.page;
  for (auto it = a.free.begin(); it != a.free.end(); ++it) {
    if (it->second < len) continue;
    size_t off = it->first, left = it->second - len;
    a.free.erase(it);
    if (left) a.free[off + len] = left;
    a.used[off] = len;
    return a.base + off;
  }
  return nullptr;
}

void qviokitArenaFreePages(void *address, size_t) {
  Arena &a = arena();
  std::lock_guard<std::mutex> g(a.mutex);
  if (!a.base || !address) return;
  size_t off = size_t(static_cast<uint8_t *>(address) - a.base);
  auto it = a.used.find(off);
  if (static_cast<uint8_t *>(address) < a.base || it == a.used.end()) return;
  size_t len = it->second;
  a.used.erase(it);
  fallocate(a.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(off), off_t(len));
  auto next = a.free.lower_bound(off);
  if (next != a.free.end() && next->first == off + len) {
    len += next->second;
    next = a.free.erase(next);
  }
  if (next != a.free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == off) {
      prev->second += len;
      return;
    }
  }
  a.free[off] = len;
}

int qviokitArenaDescriptor(int *fd, uint64_t *base, uint64_t *size) {
  Arena &a = arena();
  std::lock_guard<std::mutex> g(a.mutex);
  if (!ready(a)) return 0;
  *fd = a.fd;
  *base = reinterpret_cast<uintptr_t>(a.base);
  *size = kArenaSize;
  return 1;
}

int qviokitRegionMemory(const char *name, size_t bytes) {
  if (bytes == 0) return -1;
  int fd = memfd_create(name && *name ? name : "qvregion", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (ftruncate(fd, off_t(bytes)) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int qviokitArenaContains(const void *address, size_t bytes) {
  Arena &a = arena();
  std::lock_guard<std::mutex> g(a.mutex);
  const uint8_t *p = static_cast<const uint8_t *>(address);
  return a.base && p >= a.base && bytes <= kArenaSize && size_t(p - a.base) <= kArenaSize - bytes;
}

}  // extern "C"
