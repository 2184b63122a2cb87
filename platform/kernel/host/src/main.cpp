// palkernd [--daemon] [--ready-fd=N]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host.h"

int main(int argc, char **argv) {
  palkernd::Options o;
  for (int i = 1; i < argc; ++i) {
    // Each argument must be exactly --daemon or begin with --ready-fd=; the descriptor text goes
    // through atoi, so non-digits give 0. Any other argument prints usage and exits with status 2.
    if (strcmp(argv[i], "--daemon") == 0) o.daemon = true;
    else if (strncmp(argv[i], "--ready-fd=", 11) == 0) o.readyFd = atoi(argv[i] + 11);
    else {
      fprintf(stderr, "usage: palkernd [--daemon] [--ready-fd=N]\n");
      return 2;
    }
  }
  return palkernd::Host::get().run(o);
}
