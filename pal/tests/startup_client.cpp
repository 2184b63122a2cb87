// startup_client: a program with the user library whose start-up and
// clean-up rows print as they run ("init <event> <module>", "cleanup ...").
// QVPAL_FAIL_ROW="<event> <module>" makes that row's init fail with -50150.
// The layer's log lines go to standard output too. It prints "ready" once
// started and ends on "exit" or at the end of its input.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "qv/pal/palInitCln.h"

namespace {

int32_t printRow(tInitClnEvent event, const char *module, bool init) {
  printf("%s %u %s\n", init ? "init" : "cleanup", unsigned(event), module);
  const char *fail = getenv("QVPAL_FAIL_ROW");
  char row[80];
  snprintf(row, sizeof row, "%u %s", unsigned(event), module);
  return init && fail && strcmp(fail, row) == 0 ? -50150 : 0;
}

// Before the library's own static start-up.
__attribute__((constructor(101))) void watchRows() {
  dup2(1, 2);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  openlog("startup_client", LOG_PERROR, LOG_USER);
  initClnSetTestHook(printRow);
}

}  // namespace

int main() {
  printf("ready\n");
  char line[64];
  while (fgets(line, sizeof line, stdin))
    if (strncmp(line, "exit", 4) == 0) break;
  return 0;
}
