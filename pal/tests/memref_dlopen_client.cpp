// A program that does not link the user library: it loads it later, local
// to itself, and checks that the library's own plain new is still the
// library's and that its delete takes this program's memory back.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  void *lib = argc > 1 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!lib) {
    printf("no library %s\n", dlerror());
    return 1;
  }
  auto plainNew = reinterpret_cast<void *(*)(size_t)>(dlsym(lib, "_ZN4pimm15plainNewForTestEm"));
  auto memDelete = reinterpret_cast<void (*)(void *)>(dlsym(lib, "memDelete"));
  if (!plainNew || !memDelete) {
    printf("no symbols\n");
    return 1;
  }
  void *own = plainNew(8);
  uint32_t head[2];
  memcpy(head, static_cast<uint8_t *>(own) - 16, 8);
  printf("own %08x %u\n", head[0], head[1]);
  memDelete(own);
  void *mine = ::operator new(48);
  memset(mine, 2, 48);
  memDelete(mine);
  printf("foreign ok\n");
  printf("end\n");
  return 0;
}
