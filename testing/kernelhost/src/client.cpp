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
#include "pal/palLib.h"
#include "pal/palSync.h"

namespace {
// The one library and socket all commands share: "lib" replaces gLib and "socket" replaces
// gSocket.
iLib *gLib = nullptr;
iLibSocket *gSocket = nullptr;

// One socket call; prints "<tag> <output as text> <used> <status>".
void socketCall(const char *tag, uint32_t command, const std::string &input) {
  char out[64] = {};
  uint32_t used = 0;
  int32_t st = 0;
  // With no socket the status printed is -1 and out stays zeroed.
  if (gSocket) (*gSocket)(const_cast<char *>(input.data()), uint32_t(input.size()), out, sizeof out, &used, command, 0, &st);
  else st = -1;
  // Stats fill five u32 (20 bytes) of out, printed as numbers; other commands print `used` bytes
  // of out as text, so "echo hi" with status 0 prints "echo hi 2 0".
  if (command == 3) {
    uint32_t v[5];
    memcpy(v, out, sizeof v);
    printf("%s %u %u %u %u %u %d\n", tag, v[0], v[1], v[2], v[3], v[4], st);
  } else {
    printf("%s %.*s %u %d\n", tag, int(used), out, used, st);
  }
}

// 3.3 on a token of another process, sent by hand: the kernel's status.
int32_t foreignCall(uint32_t token) {
  int32_t local = 0, element = 0;
  uint8_t request[128], reply[64] = {};
  // The writer starts at offset 24 of request; write and gate errors are stored in local.
  tGrowableBufferWriter w(request, sizeof request, 24, &local);
  char out[8];
  uint32_t used = 0;
  w.u32(token);
  w.buffer("x", 1);
  w.u32(1);
  w.buffer(out, sizeof out);
  w.u32(sizeof out);
  w.u32Array(&used, 1);
  w.u32(0);
  w.u32(0);
  w.i32Array(&element, 1);
  // A failed transaction answers the gate's own status; otherwise two leading reply fields are
  // skipped and the element is read as the kernel's status.
  if (!palGateTransact(3, 3, w, reply, sizeof reply, &local)) return local;
  tGrowableBufferReader r(reply, sizeof reply, &local);
  r.buffer(nullptr, 0);
  r.array(nullptr, 0);
  r.array(&element, 1);
  return element;
}
}  // namespace

int main() {
  // operator[] inserts null for an unknown name, so acquire on one prints "acquire 0 0" and
  // release prints "release 0", making no call.
  std::map<std::string, iSync *> objects;
  std::string line;
  // A pipe makes stdout fully buffered by default; line buffering gets each answer to the test as
  // soon as it is printed.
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
      // strtoul with base 0 also accepts hexadecimal (0x) and octal (leading 0) versions.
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
      // "-" opens an unnamed object, still stored under the key "-".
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
    } else if (cmd == "lib") {
      iLib::tParamLoad p;
      in >> name;
      p.url = name.c_str();
      gLib = libLoad(p, &st);
      printf("lib %d\n", st);
    } else if (cmd == "unload") {
      if (gLib && gSocket) gLib->destroySocket(gSocket, &st);
      libUnload(gLib, &st);
      gLib = nullptr;
      printf("unload %d\n", st);
    } else if (cmd == "socket") {
      gSocket = gLib ? gLib->createSocketByName("qvtestkext", nullptr, 0, &st) : nullptr;
      printf("socket %d\n", st);
    } else if (cmd == "token") {
      // The token is the socket object's only field after its table.
      uint32_t token = 0;
      // Copies four bytes just past the object's first pointer, without checking the socket's
      // layout.
      if (gSocket) memcpy(&token, reinterpret_cast<char *>(gSocket) + sizeof(void *), 4);
      printf("token %u\n", token);
    } else if (cmd == "foreign") {
      uint32_t token = 0;
      in >> token;
      printf("foreign %d\n", foreignCall(token));
    } else if (cmd == "echo") {
      std::string text;
      in >> text;
      socketCall("echo", 0, text);
    } else if (cmd == "wait") {
      socketCall("waited", 1, "");
    } else if (cmd == "wake") {
      socketCall("woke", 2, "");
    } else if (cmd == "stats") {
      socketCall("stats", 3, "");
    } else if (cmd == "dispatch") {
      // A 100 KB block on this thread's stack, edited by the kernel.
      uint8_t block[100 * 1024];
      memset(block, 0, sizeof block);
      uint32_t length = sizeof block;
      // The first u32 holds the length, 102400; the answer is 1 only if both the byte at 4 and the
      // last byte came back marked.
      memcpy(block, &length, 4);
      iLib::iDispatcherReference *d = gLib ? gLib->getDispatcher("qvtestkext.edit", &st) : nullptr;
      if (d) (*d)(block, length, 0, &st);
      printf("dispatch %d %d\n", block[4] == 0xE1 && block[length - 1] == 0xE2 ? 1 : 0, st);
    } else if (cmd == "kextunload") {
      in >> name;
      invokeKExtCommand("/sbin/kextunload", name.c_str(), &st);
      printf("kextunload %d\n", st);
    } else if (cmd == "close") {
      // Prints "closed" whatever the cleanup did; no status is shown.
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
