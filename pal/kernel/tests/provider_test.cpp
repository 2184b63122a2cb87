/*
 * Tests the kernel provider service against a simulated host that records each init and cleanup
 * stage as a row. The fixture starts the service, checks that it is the registered provider, and
 * clears startup rows. Each test then checks the rows or stop order that close, a failed open, and
 * terminate produce. TearDown terminates and releases the service and checks that the provider
 * registration is gone.
 */
#include "qv/pal/kernel/PalKernelService.h"

#include <dlfcn.h>

#include <string>
#include <vector>

#include "qv/pal/kernel/palAllocK.h"
#include "palkern_fixture.h"

namespace {

using kernelhost::SimTask;

// Points at the stop test's order vector only while that test runs.
std::vector<std::string> *gTornDown;

struct TestDriver : IOService {
  tPersonalityNode node{&node, &node, this};
  std::string name;
  // Stop records the driver's name, then unregisters its node from the provider before the base
  // stop.
  void stop(IOService *provider) override {
    gTornDown->push_back(name);
    PalKernelService::getPalProvider()->unregisterDependentPersonality(&node);
    IOService::stop(provider);
  }
};

class Provider : public PalKernel {
 protected:
  void SetUp() override {
    PalKernel::SetUp();
    // Startup rows are recorded but cleared once the service is up, so each test sees only its own
    // rows.
    host->hookInitRows(RTLD_DEFAULT);
    service = startKernelService();
    ASSERT_NE(nullptr, service);
    EXPECT_EQ(PalKernelService::getPalProvider(), service);
    host->clearRows();
  }
  void TearDown() override {
    if (service) service->terminate();
    OSSafeReleaseNULL(service);
    EXPECT_EQ(PalKernelService::getPalProvider(), nullptr);
    PalKernel::TearDown();
  }
  PalKernelService *service = nullptr;
};

TEST_F(Provider, ClosingAClientThatNeverOpenedStillCleansUp) {
  auto *stranger = new IOService;
  stranger->init(nullptr);
  service->close(stranger);
  std::vector<std::string> rows = host->rows();
  ASSERT_FALSE(rows.empty());
  // With no client open, closing a stranger still runs both cleanup stages, starting with "cleanup
  // 2 bus" and ending with "cleanup 1 bus".
  EXPECT_EQ(rows.front(), "cleanup 2 bus");
  EXPECT_EQ(rows.back(), "cleanup 1 bus");
  EXPECT_FALSE(service->isOpen(stranger));

  SimTask a(1);
  ASSERT_TRUE(a.open(service));
  host->clearRows();
  service->close(stranger);  // A stays open: no first-process cleanup
  EXPECT_EQ(host->rows().back(), "cleanup 2 memory");
  EXPECT_EQ(service->openCount(), 1u);
  stranger->release();
}

TEST_F(Provider, AClientRecordThatCannotBeMadeFailsThisAndEveryLaterOpen) {
  SimTask a(2), b(3);
  // Allocations fail once the every-process rows have run (their own
  // records then exist): the client record is what cannot be made.
  palkSetAllocHook(
      [](size_t, void *h) {
        std::vector<std::string> rows = static_cast<kernelhost::KernelHost *>(h)->rows();
        // Refuses allocations once the last row is "init 2 bus", so only the client record fails.
        return !rows.empty() && rows.back() == "init 2 bus";
      },
      host.get());
  EXPECT_FALSE(a.open(service));
  palkSetAllocHook(nullptr, nullptr);
  std::vector<std::string> rows = host->rows();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[rows.size() - 2], "cleanup 2 memory");  // both stages undone
  EXPECT_EQ(rows.back(), "cleanup 1 bus");
  EXPECT_FALSE(b.open(service));  // the mark stays
  EXPECT_EQ(service->openCount(), 0u);
}

TEST_F(Provider, StopTearsRegisteredDriversDownHeadFirst) {
  std::vector<std::string> order;
  gTornDown = &order;
  std::vector<TestDriver *> drivers;
  for (const char *n : {"first", "second", "third"}) {
    auto *d = new TestDriver;
    d->name = n;
    d->init(nullptr);
    // Drivers sit on their devices, not on the provider.
    d->attach(IOService::getResourceService());
    d->start(IOService::getResourceService());
    service->registerDependentPersonality(&d->node);
    drivers.push_back(d);
  }
  EXPECT_EQ(service->dependentCount(), 3u);
  // Unregistering twice changes nothing the second time.
  service->unregisterDependentPersonality(&drivers[1]->node);
  // A second unregister still returns the node and leaves the count at 2.
  EXPECT_EQ(service->unregisterDependentPersonality(&drivers[1]->node), &drivers[1]->node);
  EXPECT_EQ(service->dependentCount(), 2u);
  service->registerDependentPersonality(&drivers[1]->node);

  service->terminate();
  // Teardown runs from the head in registration order. second was re-registered last, so the order
  // is first, third, second.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "third", "second"}));
  EXPECT_EQ(service->dependentCount(), 0u);
  for (TestDriver *d : drivers) d->release();
  OSSafeReleaseNULL(service);
  gTornDown = nullptr;
}

}  // namespace
