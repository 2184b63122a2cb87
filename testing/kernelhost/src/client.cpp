// kernelhost_client: a paluser program that tests drive line by line on its
// standard input; each command answers one line on its standard output.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "pal/palGate.h"
#include "pal/palSync.h"

int main() {
  std::map<std::string, iSync *> objects;
  std::string line;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, name;
    in >> cmd;
    int32_t st = 0;
    if (cmd == "open") {
      palGateConnection(&st);
      printf("open %d\n", st);
    } else if (cmd == "version") {
      std::string v;
      in >> v;
      printf("version %d\n", _checkVersion(uint32_t(strtoul(v.c_str(), nullptr, 0)), nullptr));
    } else if (cmd == "time") {
      uint64_t s = 0, f = 0;
      sysInfoGetTimeMacOSX(s, f, &st);
      printf("time %llu %d\n", (unsigned long long)s, st);
    } else if (cmd == "sync") {  // sync <name> <species> <caps> [initial max]
      unsigned species = 0, caps = 0, initial = 0, maximum = 0;
      in >> name >> species >> caps >> initial >> maximum;
      iSync::tParam p;
      p.species = iSync::tSpecies(species);
      p.capabilities = caps;
      p.name = name == "-" ? nullptr : name.c_str();
      p.initialValue = initial;
      p.maximumCount = maximum;
      objects[name] = syncOpen(p, &st);
      printf("sync %d\n", st);
    } else if (cmd == "acquire") {
      unsigned timeout = 0;
      in >> name >> timeout;
      iSync *o = objects[name];
      uint32_t r = o ? o->acquire(timeout, &st) : 0;
      printf("acquire %u %d\n", r, st);
    } else if (cmd == "release") {
      in >> name;
      if (iSync *o = objects[name]) o->release(&st);
      printf("release %d\n", st);
    } else if (cmd == "close") {
      libKernelDriverCleanup(nullptr);
      printf("closed\n");
    } else if (cmd == "exit") {
      return 0;
    } else {
      printf("unknown\n");
    }
  }
  return 0;
}
