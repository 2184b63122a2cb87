// A program that links the user library and prints, one line each, where
// its memory requests go and what they answer; the scenario is argv[1].
#include <dlfcn.h>
#include <qv/pal/palMemRef.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// Names the heap a block sits in, going by the heap's kind field; a null block (a failed request)
// reads as "none", and kind 1 splits on whether the heap has a page-locked base.
const char *heapName(const tPIMMblock *b) {
  if (!b) return "none";
  const tPIMMheap *h = b->heap();
  switch (h->kind) {
    case 4:
      return "fixed";
    case 2:
      return "single";
    case 1:
      return h->pageLockedBase ? "locked" : "public";
    default:
      return "other";
  }
}

// Reads a 32-bit word at a byte offset from p, which may be negative to reach header words before
// a block; memcpy keeps the read free of alignment rules.
uint32_t prefixWord(const void *p, int at) {
  uint32_t w;
  memcpy(&w, static_cast<const uint8_t *>(p) + at, 4);
  return w;
}

// For each case: allocate through a reference, print the heap, status, block size and alignment,
// write the whole request, then free and print the handle the reference is left with.
void routing() {
  struct Case {
    const char *name;
    uint64_t size;
    uint32_t flags, alignment;
  } cases[] = {
      {"64@16", 64, 0, 16},      {"64@32", 64, 0, 32},      {"65@16", 65, 0, 16},    {"10@16", 10, 0, 16},
      {"63999f4", 63999, 4, 16}, {"64000f4", 64000, 4, 16}, {"64000", 64000, 0, 16}, {"f8", 100, 8, 16},
      {"f32", 100, 0x20, 16},    {"f1", 100, 1, 16},
  };
  for (const Case &c : cases) {
    tMemBlockReferenceBase r;
    int32_t status = 0;
    r.allocate(c.size, &status, c.flags, c.alignment);
    tPIMMblock *b = r._getBlock();
    uint8_t *p = static_cast<uint8_t *>(r.getPointer(nullptr));
    // A null pointer counts as aligned, so refused requests still print aligned=1 and only their
    // heap and status tell them apart.
    bool aligned = !p || reinterpret_cast<uintptr_t>(p) % c.alignment == 0;
    printf("route %s %s %d size=%u aligned=%d\n", c.name, heapName(b), status, r.getBlockSize(nullptr), aligned);
    // Writes every requested byte, so a block shorter than the request would overrun here.
    if (p) memset(p, 0xA5, c.size);
    int32_t freed = 0;
    r.free(&freed);
    printf("freed %s %d handle=%u\n", c.name, freed, r.handle);
  }
}

// 0x100000000 is 2^32, one past the largest 32-bit size. Each form gets s reset to 0 first, so
// each line shows only that form's own status.
void tooBig() {
  const uint64_t big = 0x100000000ull;
  auto line = [](const char *form, int32_t status, bool empty) { printf("big %s %d %d\n", form, status, empty); };
  int32_t s = 0;
  tMemBlockReferenceBase r;
  r.allocate(big, &s, 0, 16);
  line("allocate", s, r.handle == 0);
  s = 0;
  r.allocate(big, &s, 4, 16);
  line("allocateLocked", s, r.handle == 0);
  s = 0;
  r.assignExternalPointer(big, &s, &s);
  line("external", s, r.handle == 0);
  s = 0;
  r.assignExternalPointerNonShared(big, &s, &s);
  line("externalNonShared", s, r.handle == 0);
  s = 0;
  tMemHeapParameters local{kMemHeapLocalGrowable, 0, big, 1, 0};
  line("heapLocal", s, tMemHeapFactory::create(local, &s) == nullptr);
  s = 0;
  tMemHeapParameters fixed{kMemHeapFixedSizeGrowable, 0, 64, big, 1};
  line("heapFixed", s, tMemHeapFactory::create(fixed, &s) == nullptr);
  s = 0;
  line("crt", s, _memNewUsingCRT(big, 0, &s) == nullptr);
  s = 0;
  line("crtFlags", s, _memNewUsingCRT(big, 4, &s) == nullptr);
  s = 0;
  line("new", s, operator new(size_t(big), tMemAllocationFlags(0), &s) == nullptr);
  s = 0;
  line("newHeap",
       s, operator new(size_t(big), static_cast<iMemHeap *>(nullptr), &s, tMemAllocationFlags(0)) == nullptr);
  s = 0;
  line("map", s, r.mapMemoryToUserMode(big, 0, &s) == nullptr);
  s = 0;
  r.openSharedMemory("big", big, kMemSharedCreate, &s);
  line("openShared", s, r.handle == 0);
  tPIMMblockReferenceBase older;
  // The older reference returns its status instead of writing it through a pointer.
  line("older", older.allocateMemory(big, 0, 16), older.handle == 0);
  s = 0;
  // 0xFFFFFFF0 fits in 32 bits by itself; adding the 16 bytes runtime memory needs gives
  // 0x100000000, which no longer fits.
  line("new16", s, operator new(size_t(0xFFFFFFF0u), tMemAllocationFlags(0), &s) == nullptr);
  // A request of 0 with no status pointer; the words at -16 and -12 are the header in front of the
  // returned memory.
  void *zero = operator new(0, tMemAllocationFlags(0), nullptr);
  printf("zero %d %08x %u\n", zero != nullptr, prefixWord(zero, -16), prefixWord(zero, -12));
  operator delete(zero);
}

void newDelete() {
  int32_t s = 0;
  char *p = new (tMemAllocationFlags(4), &s) char[100];
  tMemBlockReferenceBase r;
  // assignPointer goes from a raw pointer back to its block, which is how the heap and its used
  // count are found.
  r.assignPointer(p, nullptr);
  const char *where = heapName(r._getBlock());
  tPIMMheap *heap = r._getBlock()->heap();
  // Taken before the delete so the printed pair shows whether the plain delete[] released a block
  // of this heap.
  int32_t usedBefore = heap->usedBlockCount;
  delete[] p;  // plain delete of flagged memory
  printf("flagged %s %d %d %d\n", where, s, usedBefore, heap->usedBlockCount);

  // A heap of the caller's: its block freed by a plain delete, and plain
  // memory freed by the heap form.
  tPIMMheapReference h;
  printf("heap %d\n", h.createLocalHeap(10000, 0));
  void *q = operator new(100, h, tPIMMallocationFlags(0));
  tMemBlockReferenceBase qr;
  qr.assignPointer(q, nullptr);
  // Compares the heap's root, not the heap itself, with the created heap.
  bool inHeap = qr._getBlock() && qr._getBlock()->heap()->root() == h.heap;
  int32_t used = h.heap->usedBlockCount;
  operator delete(q);
  printf("heapref %d %d %d\n", inHeap, used, h.heap->usedBlockCount);
  // Through a pointer the compiler cannot pair with its new.
  void *volatile plain = operator new(24, std::nothrow);
  // Memory from plain new released through the heap form of delete[].
  operator delete[](plain, static_cast<iMemHeap *>(h.heap), tMemAllocationFlags(0));
  printf("destroy %d\n", h.destroyHeap());
  tPIMMheapReference older;
  printf("older %d\n", older._createLocalHeap(1, 2));
}

void binding() {
  Dl_info self{};
  // Finds the file that holds the library from the address of one of its functions.
  dladdr(reinterpret_cast<void *>(&tMemHeap_destroy), &self);
  // RTLD_NOLOAD only returns a handle if the library is already loaded; it never loads a second
  // copy.
  void *lib = dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  void *exported = lib ? dlsym(lib, "_Znwm") : nullptr;
  Dl_info where{};
  if (exported) dladdr(exported, &where);
  // Prints 1 only when the exported operator new resolves inside that same library file.
  printf("exported %d\n", exported && where.dli_fname && strcmp(where.dli_fname, self.dli_fname) == 0);
  void *own = pimm::plainNewForTest(8);
  printf("own %08x %u\n", prefixWord(own, -16), prefixWord(own, -12));
  memDelete(own);
  // The program's own plain new (the sanitizer's, or the library's) given
  // to the library's delete.
  void *mine = ::operator new(32);
  memset(mine, 1, 32);
  memDelete(mine);
  printf("foreign ok\n");
  // Drops the reference that the NOLOAD open took.
  if (lib) dlclose(lib);
}

// Named shared memory through a reference: opened twice in one process
// (create, then join), closed by each holder.
void shared() {
  int32_t s = 0;
  tMemBlockReferenceBase a, b;
  a.openSharedMemory("memref object", 64, kMemSharedCreate, &s);
  printf("open create %d %d\n", s, a.handle != 0);
  s = 0;
  b.openSharedMemory("memref object", 64, 0, &s);
  printf("open join %d %d\n", s, b.handle == a.handle);
  s = 0;
  b.closeSharedMemory(&s);
  // Each close overwrites s, so only a's status is printed.
  a.closeSharedMemory(&s);
  printf("close all %d %d\n", s, a.handle == 0 && b.handle == 0);
}

}  // namespace

int main(int argc, char **argv) {
  // Line buffering sends each answer as soon as it is printed, even when stdout is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // With no argument no scenario runs, and only "end" is printed.
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "routing") routing();
  if (what == "big") tooBig();
  if (what == "newdelete") newDelete();
  if (what == "binding") binding();
  if (what == "shared") shared();
  printf("end\n");
  return 0;
}
