// Host process for the binding cases: loads the libraries named on the
// command line in order (as the environment's bundles), optionally tells
// the broker which bundle to answer, then loads the plug-in and asks it
// twice for the target's locality.
//   bind_probe PLUGIN [lib...] [broker=<identifier>|broker=none]
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  void *broker = nullptr;
  void *host = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (strncmp(argv[i], "broker=", 7) == 0) {
      auto set = reinterpret_cast<void (*)(const char *)>(dlsym(broker, "QuestraBroker_SetAnswer"));
      if (set) set(strcmp(argv[i] + 7, "none") == 0 ? nullptr : argv[i] + 7);
      continue;
    }
    void *h = dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
      fprintf(stdout, "load failed %s\n", dlerror());
      return 3;
    }
    if (dlsym(h, "GetQuestraBundle")) broker = h;
    if (dlsym(h, "QuestraHost_AlertCount")) host = h;
  }
  void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!plugin) return 4;
  using GetInfo = int (*)(unsigned, void *, void *, void *, int);
  auto info = reinterpret_cast<GetInfo>(dlsym(plugin, "GetInfo"));
  // Application 1 has no target URL in the double: 7 when bound, and an
  // unbound TargetURL answers 0 without a handle, which is 7 as well.
  printf("info %d\n", info(1, nullptr, nullptr, nullptr, 1));
  printf("info %d\n", info(1, nullptr, nullptr, nullptr, 1));
  if (broker) printf("broker asked %ld\n", reinterpret_cast<long (*)()>(dlsym(broker, "QuestraBroker_Asked"))());
  if (host) printf("alerts %ld\n", reinterpret_cast<long (*)()>(dlsym(host, "QuestraHost_AlertCount"))());
  return 0;
}
