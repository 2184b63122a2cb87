// dmapci_client: a paluser program that drives a DMA channel of the
// machine's PCI board through the user library and palkernd, one command a
// line on its standard input and one answer line each:
//   find | new | delete          -> "device <handle>" | "new <bus> <status>" | "delete <status>"
//   reserve <line> <channel>     -> "reserve <token> <status>"
//   reserveany                   -> "reserveany <token> <status>" (the first free channel)
//   relinquish                   -> "relinquish <status>"
//   buffer <bytes>               -> "buffer <handle> <status>" (a page-locked block of this process)
//   fill <byte>                  -> "fill" (the whole buffer set to the byte)
//   peek <offset>                -> "peek <hex u32>" (from the buffer)
//   count <hex u32>              -> "count <n>" (aligned u32 words of the buffer holding the value)
//   get{a,32,64,b} <key>         -> "<cmd> <value> <status>" (gate methods 8.1-8.4)
//   set{a,32,64} <key> <value>   -> "<cmd> <status>" (8.5-8.7)
//   setb <key>                   -> "setb <status>" (8.8 with the buffer's handle)
//   setbh <key> <handle>         -> "setbh <status>" (8.8 with any handle)
//   locked                       -> "locked <hex>" (the buffer's page-locked, kernel, address)
//   forgedsetb <key> <hex>       -> "forgedsetb <status>" (8.8 with the buffer's header claiming
//                                   that page-locked address for the call)
//   control <code>               -> "control <status>" (8.0)
//   raw <token> <code>           -> "raw <status>" (8.0 by hand: the reply's word, else its array)
//   userobserve                  -> "userobserve <status>" (addObserver of the user channel)
//   probe                        -> "probe <status>" (opens the qvdmaprobe extension's socket)
//   observe|unobserve <kind> <sample> <period> <phase> -> "<cmd> <status>" (kernel observers)
//   events                       -> "events <text>"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>

#include "qv/pal/gate/palGateDMA.h"
#include "qv/pal/palBus.h"
#include "qv/pal/palDMA.h"
#include "qv/pal/palDMAFlat.h"
#include "qv/pal/palDevice.h"
#include "qv/pal/user/palGate.h"
#include "qv/pal/palLib.h"
#include "qv/pal/palMem.h"
#include "qv/pal/palMemRef.h"

namespace {

constexpr uint32_t kVendor = 0x1093;  // the maker's vendor number: the PCI flavor starts its DMA controller

iDevice *gDevice = nullptr;
iBus *gBus = nullptr;
iDMAChannel *gChannel = nullptr;
tPIMMtemplateBlockReference<char> gBuffer;
uint32_t gBufferSize = 0;
iLib *gProbeLib = nullptr;
iLibSocket *gProbe = nullptr;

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

uint8_t *bufferBytes() { return static_cast<uint8_t *>(gBuffer.getPointer()); }

// 8.0 sent by hand with any token: the reply's status word.
int32_t rawControl(uint32_t token, uint32_t code) {
  int32_t local = 0, element = 0;
  uint8_t request[64], reply[32] = {};
  tGrowableBufferWriter w(request, sizeof request, 24, &local);
  w.u32(token);
  w.u32(code);
  w.i32Array(&element, 1);
  if (!palGateTransact(palgate::kInterfaceDMA, palgate::dma::kControl, w, reply, sizeof reply, &local)) return local;
  tGrowableBufferReader r(reply, sizeof reply, &local);
  r.array(&element, 1);
  return palIsError(local) ? local : element;
}

// A socket call of the probe extension: the bytes it answered.
std::string probeCall(uint32_t command, const void *input, uint32_t size) {
  char out[8192];
  uint32_t used = 0;
  int32_t st = 0;
  if (!gProbe) return "";
  (*gProbe)(const_cast<void *>(input), size, out, sizeof out, &used, command, 0, &st);
  return std::string(out, used < sizeof out ? used : sizeof out);
}

#pragma pack(push, 1)
struct ObserverRequest {
  uint32_t token;
  uint32_t kind;
  uint64_t sample;
  uint32_t period;
  uint32_t phase;
};
#pragma pack(pop)

int32_t statusOf(const std::string &answer) {
  int32_t st = -1;
  if (answer.size() >= 4) memcpy(&st, answer.data(), 4);
  return st;
}

void command(const std::string &cmd, std::istringstream &in) {
  int32_t st = 0;
  if (cmd == "find") {
    gDevice = findBoard();
    printf("device %u\n", gDevice ? gDevice->getMasterObject() : 0xFFFFFFFFu);
  } else if (cmd == "new") {
    gBus = gDevice ? gDevice->newBusObject(&st) : nullptr;
    printf("new %u %d\n", gBus ? gBus->getMasterObject() : 0u, st);
  } else if (cmd == "delete") {
    if (gDevice) gDevice->deleteBusObject(gBus, &st);
    gBus = nullptr;
    printf("delete %d\n", st);
  } else if (cmd == "reserve") {
    unsigned line = 0, channel = 0;
    in >> line >> channel;
    gChannel = gBus ? gBus->reserveDMAResources(line, channel, &st) : nullptr;
    printf("reserve %u %d\n", gChannel ? gChannel->getMasterObject() : 0u, st);
  } else if (cmd == "reserveany") {
    gChannel = gBus ? gBus->reserveDMAResources(&st) : nullptr;
    printf("reserveany %u %d\n", gChannel ? gChannel->getMasterObject() : 0u, st);
  } else if (cmd == "relinquish") {
    if (gBus) gBus->relinquishDMAResources(gChannel, &st);
    gChannel = nullptr;
    printf("relinquish %d\n", st);
  } else if (cmd == "buffer") {
    unsigned long size = 0;
    in >> size;
    st = gBuffer.allocateMemory(size, kPimmPageLocked | kPimmZeroFill, 4096);
    gBufferSize = palIsError(st) ? 0 : uint32_t(size);
    printf("buffer %u %d\n", gBuffer.handle, st);
  } else if (cmd == "fill") {
    unsigned value = 0;
    in >> std::hex >> value;
    if (gBufferSize) memset(bufferBytes(), int(value), gBufferSize);
    printf("fill\n");
  } else if (cmd == "locked") {
    printf("locked %llx\n", (unsigned long long)uintptr_t(gBuffer.getPageLockedPointer()));
  } else if (cmd == "peek") {
    unsigned long offset = 0;
    in >> offset;
    uint32_t v = 0;
    if (offset + 4 <= gBufferSize) memcpy(&v, bufferBytes() + offset, 4);
    printf("peek %x\n", v);
  } else if (cmd == "count") {
    unsigned value = 0;
    in >> std::hex >> value;
    unsigned n = 0;
    for (uint32_t at = 0; at + 4 <= gBufferSize; at += 4) {
      uint32_t v;
      memcpy(&v, bufferBytes() + at, 4);
      n += v == value;
    }
    printf("count %u\n", n);
  } else if (!gChannel && cmd != "raw" && cmd != "probe" && cmd != "events") {
    printf("%s no channel\n", cmd.c_str());
  } else if (cmd == "geta" || cmd == "get32" || cmd == "get64" || cmd == "getb") {
    unsigned key = 0;
    in >> key;
    unsigned long long v = 0;
    if (cmd == "geta")
      v = gChannel->get(tDMAAttr(key), &st);
    else if (cmd == "get32")
      v = gChannel->get(tDMAU32Attr(key), &st);
    else if (cmd == "get64")
      v = gChannel->get(tDMAU64Attr(key), &st);
    else
      v = gChannel->get(tDMABlockRefAttr(key), &st).handle;
    printf("%s %llu %d\n", cmd.c_str(), v, st);
  } else if (cmd == "seta" || cmd == "set32" || cmd == "set64") {
    unsigned key = 0;
    unsigned long long value = 0;
    in >> key >> value;
    if (cmd == "seta") {
      tDMAAttrVal v = tDMAAttrVal(value);
      gChannel->set(tDMAAttr(key), v, &st);
    } else if (cmd == "set32") {
      unsigned v = unsigned(value);
      gChannel->set(tDMAU32Attr(key), v, &st);
    } else {
      unsigned long v = value;
      gChannel->set(tDMAU64Attr(key), v, &st);
    }
    printf("%s %d\n", cmd.c_str(), st);
  } else if (cmd == "setb") {
    unsigned key = 0;
    in >> key;
    gChannel->set(tDMABlockRefAttr(key), gBuffer, &st);
    printf("setb %d\n", st);
  } else if (cmd == "setbh") {
    unsigned key = 0, handle = 0;
    in >> key >> handle;
    iDMAChannel_setBlockRef(gChannel, tDMABlockRefAttr(key), handle, &st);
    printf("setbh %d\n", st);
  } else if (cmd == "forgedsetb") {
    unsigned key = 0;
    unsigned long long forged = 0;
    in >> key >> std::hex >> forged;
    tPIMMblock *header = tPIMMblockHeaderStackBase::getBlockHeader(gBuffer.handle);
    if (header) {
      const uint64_t own = header->pageLockedAddress;
      header->pageLockedAddress = forged;
      gChannel->set(tDMABlockRefAttr(key), gBuffer, &st);
      header->pageLockedAddress = own;
    }
    printf("forgedsetb %d\n", header ? st : 1);
  } else if (cmd == "control") {
    unsigned code = 0;
    in >> code;
    gChannel->control(tDMAControl(code), &st);
    printf("control %d\n", st);
  } else if (cmd == "raw") {
    unsigned token = 0, code = 0;
    in >> token >> code;
    printf("raw %d\n", rawControl(token, code));
  } else if (cmd == "userobserve") {
    tDMAObserverSpecification registration{kDMAObserverTransferComplete, 0, 0, 0, nullptr};
    gChannel->addObserver(registration, &st);
    printf("userobserve %d\n", st);
  } else if (cmd == "probe") {
    iLib::tParamLoad p;
    p.url = "palktp://localhost/qvdmaprobe";
    gProbeLib = libLoad(p, &st);
    gProbe = gProbeLib ? gProbeLib->createSocketByName("qvdmaprobe", nullptr, 0, &st) : nullptr;
    printf("probe %d\n", st);
  } else if (cmd == "observe" || cmd == "unobserve") {
    ObserverRequest r{gChannel->getMasterObject(), 0, 0, 0, 0};
    unsigned long long sample = 0;
    in >> r.kind >> sample >> r.period >> r.phase;
    r.sample = sample;
    printf("%s %d\n", cmd.c_str(), statusOf(probeCall(cmd == "observe" ? 1 : 2, &r, sizeof r)));
  } else if (cmd == "events") {
    printf("events %s\n", probeCall(3, nullptr, 0).c_str());
  } else {
    printf("unknown %s\n", cmd.c_str());
  }
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    command(cmd, in);
  }
  return 0;
}
