// A kernel host with palkern's package stage run in this process (the unit
// tests link the module's objects rather than loading it).
#pragma once

#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/KernelHost.h>

#include <memory>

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
