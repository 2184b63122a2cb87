// A kernel host with palkern's package stage run in this process (the unit
// tests link the module's objects rather than loading it).
#pragma once

#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/KernelHost.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qv/pal/kernel/PalKernelService.h"
#include "qv/pal/kernel/busK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/infK.h"
#include "qv/pal/kernel/msgQK.h"
#include "qv/pal/kernel/syncBrokerK.h"

extern "C" void palkernModuleInit(void);
extern "C" void palkernModuleTerm(void);

class PalKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<kernelhost::KernelHost>(options());
    palkernModuleInit();
  }
  void TearDown() override {
    palkernModuleTerm();
    host.reset();
  }
  virtual kernelhost::Options options() { return {}; }
  std::unique_ptr<kernelhost::KernelHost> host;
};

// A four-character bus or attribute code.
constexpr uint32_t k(const char (&s)[5]) { return palFourCC(s); }

// A platform with one USB host bus (a USB device's driver enters the tree
// below it).
inline bool listUsbHostBus(tSSVector<uint32_t> &kinds, int32_t *) { return kinds.append(palFourCC(" usb")); }

// Adds an INF text to the kernel's database under a name; the status.
inline int32_t addInfText(const char *name, const std::string &text) {
  int32_t st = 0;
  tDevInfDump *d = gInfCollection->newInfDump(name, &st);
  d->feed(text.data(), uint32_t(text.size()), &st);
  gInfCollection->addInfToDatabase(d, &st);
  gInfCollection->deleteInfDump(d);
  return st;
}

// The kernel service started on the resource root, where drivers find it;
// null when a step fails.
inline PalKernelService *startKernelService() {
  auto *service = OSDynamicCast(PalKernelService, OSMetaClass::allocClassWithName("PalKernelService"));
  if (service && service->init(nullptr) && service->attach(IOService::getResourceService()) &&
      service->start(IOService::getResourceService()))
    return service;
  return nullptr;
}

// Sync species of the queue's two events: auto-reset.
constexpr uint32_t kSpeciesEventAuto = 2;

// A queue block as the user reader makes it: capacity rounded up to 4, ring
// size capacity + 4, with the reader's two events.
struct K2uQueue {
  K2uQueue(kernelhost::SimTask &task, uint32_t capacity) : task(task) {
    capacity = (capacity + 3) & ~3u;
    memory.assign(20 + capacity + 4, 0);
    word(4) = capacity + 4;
    int32_t st = 0;
    task.run([&] {
      data = syncUserCreateUKEventAuto(0xE, nullptr, 0, &st);
      space = syncUserCreateUKEventAuto(0xE, nullptr, 0, &st);
      return 0;
    });
    EXPECT_EQ(st, 0);
  }
  ~K2uQueue() {
    int32_t st = 0;
    task.run([&] {
      syncUserDestroyUKObject(data, kSpeciesEventAuto, &st);
      syncUserDestroyUKObject(space, kSpeciesEventAuto, &st);
      return 0;
    });
  }
  uint32_t &word(unsigned i) { return reinterpret_cast<uint32_t *>(memory.data())[i]; }
  tMsgQBoundaryHandle handle() {
    tMsgQBoundaryHandle h = {};
    uint64_t a = reinterpret_cast<uint64_t>(memory.data());
    h.addressHigh = uint32_t(a >> 32);
    h.addressLow = uint32_t(a);
    h.size = uint32_t(memory.size());
    h.dataToken[0] = uint32_t(data >> 32);  // high half first
    h.dataToken[1] = uint32_t(data);
    h.spaceToken[0] = uint32_t(space >> 32);
    h.spaceToken[1] = uint32_t(space);
    return h;
  }
  // Takes the next record as the reader would ("" and false when empty).
  bool read(std::string &out) {
    uint32_t size = word(4), r = word(0);
    if (r == word(1)) return false;
    uint8_t *ring = memory.data() + 20;
    uint32_t n;
    memcpy(&n, ring + r, 4);
    out.clear();
    for (uint32_t i = 0; i < n; ++i) out += char(ring[(r + 4 + i) % size]);
    word(0) = (r + ((n + 7) & ~3u)) % size;
    return true;
  }
  kernelhost::SimTask &task;
  std::vector<uint8_t> memory;
  uint64_t data = 0, space = 0;
};
