// buspci_client: a paluser program that drives the kernel bus object of the
// machine's PCI board through the user library, one command a line on its
// standard input and one answer line each:
//   find                        -> "device <handle>" (0xFFFFFFFF: none)
//   new | delete                -> "new <bus handle> <status>" | "delete <status>"
//   space <type> <window> <off> -> "space <token> <status>"
//   r<w> <space> <offset>       -> "r<w> <hex value>" (w: 8, 16, 32, 64)
//   w<w> <space> <offset> <hex> -> "w<w>"
//   clear <space>               -> "clear <getAndClearStatus>"
//   size <space>                -> "size <bytes> <status>"
//   window <type> <window> <offset> <length> -> "window <hex address> <status>"
//   peek <offset> | release     -> "peek <hex u32>" | "release <status>"
//   sequence                    -> "sequence <status> <words> <elements>"
//   hammer <space> | hammered   -> "hammer started" | "hammered <last status>"
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "qv/pal/palBus.h"
#include "qv/pal/palDevice.h"

namespace {

constexpr uint32_t kVendor = 0x1234;
constexpr tBusTransferMode kRead = tBusTransferMode(0x80000000u);
constexpr tBusTransferMode kWrite = tBusTransferMode(0x40000000u);

iDevice *gDevice = nullptr;
iBus *gBus = nullptr;
unsigned long *gWindow = nullptr;

iDevice *findBoard() {
  int32_t st = 0;
  iDeviceTree *tree = iDeviceTree::getDeviceTree();
  if (!tree) return nullptr;
  tSSVector<iDevice *> all = tree->findDeviceObjects(iDeviceTree::kSubtree, nullptr, nullptr, &st);
  for (uint32_t i = 0; i < all.size(); ++i) {
    int32_t s = 0;
    if (all[i]->get(kDevEnumAttrBusType, &s) == palFourCC(" pci") &&
        all[i]->get(kDevU32AttrActualVendor, &s) == kVendor)
      return all[i];
  }
  return nullptr;
}

uint64_t readWidth(const std::string &cmd, uint32_t space, uint64_t offset) {
  if (cmd == "r8") return gBus->read8(space, static_cast<unsigned long>(offset), kRead);
  if (cmd == "r16") return gBus->read16(space, static_cast<unsigned long>(offset), kRead);
  if (cmd == "r32") return gBus->read32(space, static_cast<unsigned long>(offset), kRead);
  return gBus->read64(space, static_cast<unsigned long>(offset), kRead);
}

void writeWidth(const std::string &cmd, uint32_t space, uint64_t offset, uint64_t value) {
  if (cmd == "w8")
    gBus->write8(space, static_cast<unsigned long>(offset), uint32_t(value), kWrite);
  else if (cmd == "w16")
    gBus->write16(space, static_cast<unsigned long>(offset), uint32_t(value), kWrite);
  else if (cmd == "w32")
    gBus->write32(space, static_cast<unsigned long>(offset), uint32_t(value), kWrite);
  else
    gBus->write64(space, static_cast<unsigned long>(offset), value, kWrite);
}

// One 16-bit block transaction of three elements and one of kind 0: the
// kernel refuses the sequence and hands every word back as it was.
void sequence() {
  uint16_t elements[3] = {0x1111, 0x2222, 0x3333};
  tBusTransaction t[2] = {};
  t[0].flags = (1u << 8) | 1u;
  t[0].transactionWord1 = 0xA1;
  t[0].data = reinterpret_cast<uintptr_t>(elements);
  t[1].flags = 0;
  t[1].transactionWord2 = 0xB2;
  t[1].data = 0x0123456789ABCDEFull;
  t[1].data2 = 0xFEDCBA9876543210ull;
  tBusSequence s = {3, 0x51, 2, 0x53, t};
  int32_t st = 0;
  gBus->readAndWrite(&s, &st);
  bool words = s.blockLength == 3 && s.sequenceWord1 == 0x51 && s.transactionCount == 2 && s.sequenceWord3 == 0x53 &&
               t[0].transactionWord1 == 0xA1 && t[1].transactionWord2 == 0xB2 && t[1].data == 0x0123456789ABCDEFull &&
               t[1].data2 == 0xFEDCBA9876543210ull;
  bool same = elements[0] == 0x1111 && elements[1] == 0x2222 && elements[2] == 0x3333;
  printf("sequence %d %d %d\n", st, words ? 1 : 0, same ? 1 : 0);
}

// Calls on a thread of its own until the bus object answers as a removed
// device's shell.
std::thread gHammer;
std::atomic<int32_t> gHammerLast{0};
std::atomic<bool> gHammerRunning{false};

void hammer(uint32_t space) {
  gHammerRunning = false;
  gHammer = std::thread([space] {
    for (uint32_t i = 0;; ++i) {
      gBus->write32(space, 0x40ul, i, kWrite);
      (void)gBus->read32(space, 0x40ul, kRead);
      int32_t s = gBus->getAndClearStatus(space);
      gHammerLast = s;
      gHammerRunning = true;
      if (s == kPalErrRemoved || (s < 0 && s != kPalErrOffsetOutside)) return;
    }
  });
  while (!gHammerRunning) std::this_thread::yield();
  printf("hammer started\n");
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    int32_t st = 0;
    if (cmd == "find") {
      gDevice = findBoard();
      printf("device %u\n", gDevice ? gDevice->getMasterObject() : 0xFFFFFFFFu);
    } else if (cmd == "new") {
      gBus = gDevice ? gDevice->newBusObject(&st) : nullptr;
      printf("new %u %d\n", gBus ? gBus->getMasterObject() : 0u, st);
    } else if (cmd == "delete") {
      if (gDevice) gDevice->deleteBusObject(gBus, &st);
      printf("delete %d\n", st);
    } else if (!gBus) {
      printf("%s no bus\n", cmd.c_str());
    } else if (cmd == "space") {
      unsigned type = 0, window = 0;
      unsigned long offset = 0;
      in >> type >> window >> offset;
      unsigned token = gBus->createAddressSpace(tBusWindowType(type), window, offset, &st);
      printf("space %u %d\n", token, st);
    } else if (cmd[0] == 'r' && cmd.size() <= 3 && cmd != "r") {
      unsigned space = 0;
      unsigned long long offset = 0;
      in >> space >> offset;
      printf("%s %llx\n", cmd.c_str(), static_cast<unsigned long long>(readWidth(cmd, space, offset)));
    } else if (cmd[0] == 'w' && cmd.size() <= 3 && cmd != "w") {
      unsigned space = 0;
      unsigned long long offset = 0;
      std::string value;
      in >> space >> offset >> value;
      writeWidth(cmd, space, offset, strtoull(value.c_str(), nullptr, 16));
      printf("%s\n", cmd.c_str());
    } else if (cmd == "clear") {
      unsigned space = 0;
      in >> space;
      printf("clear %d\n", gBus->getAndClearStatus(space));
    } else if (cmd == "size") {
      unsigned space = 0;
      in >> space;
      unsigned long long size = gBus->get(kBusU64AttrSpaceLength, tBusWindowType(0), space, &st);
      printf("size %llu %d\n", size, st);
    } else if (cmd == "window") {
      unsigned type = 0, window = 0;
      unsigned long offset = 0, length = 0;
      in >> type >> window >> offset >> length;
      gWindow = gBus->reserveWindowResources(tBusWindowType(type), window, offset, length, &st);
      printf("window %lx %d\n", gWindow ? *gWindow : 0ul, st);
    } else if (cmd == "peek") {
      unsigned long offset = 0;
      in >> offset;
      uint32_t v = gWindow ? *reinterpret_cast<volatile uint32_t *>(*gWindow + offset) : 0;
      printf("peek %x\n", v);
    } else if (cmd == "release") {
      gBus->relinquishWindowResources(gWindow, &st);
      gWindow = nullptr;
      printf("release %d\n", st);
    } else if (cmd == "sequence") {
      sequence();
    } else if (cmd == "hammer") {
      unsigned space = 0;
      in >> space;
      hammer(space);
    } else if (cmd == "hammered") {
      if (gHammer.joinable()) gHammer.join();
      printf("hammered %d\n", gHammerLast.load());
    } else {
      printf("unknown %s\n", cmd.c_str());
    }
  }
  if (gHammer.joinable()) gHammer.join();
  return 0;
}
