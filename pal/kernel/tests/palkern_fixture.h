// A kernel host with palkern's package stage run in this process (the unit
// tests link the module's objects rather than loading it).
#pragma once

#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/KernelHost.h>

#include <memory>
#include <string>

#include "qv/pal/kernel/busK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/infK.h"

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
