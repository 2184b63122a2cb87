/*
 * Tests the host's object runtime, device tree, module loader and user client dispatch. The
 * fixture configures the host with three CPUs and the boot arguments in bootArgs, and collects log
 * lines through a sink into a mutex-guarded list. takeLines hands over and empties that list, so
 * each check sees only lines since the previous take. A test needing other boot arguments sets
 * bootArgs and calls SetUp again, because gtest has already run it before the test body.
 */
#include "qv/platform/kernel/kpi/IOService.h"
#include "qv/platform/kernel/kpi/host.h"
#include "qv/platform/kernel/kpi/kmod.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

class IOKitStandIn : public ::testing::Test {
protected:
  void SetUp() override {
    kpi::HostOptions o;
    o.cpuCount = 3;
    o.logPath = "";
    o.bootArgs = bootArgs;
    kpi::hostConfigure(o);
    kpi::hostSetLogSink([this](const std::string &line) {
      std::lock_guard<std::mutex> g(mutex);
      lines.push_back(line);
    });
  }
  // The sink captures this fixture, so it is removed before the fixture goes away.
  void TearDown() override { kpi::hostSetLogSink(nullptr); }
  std::vector<std::string> takeLines() {
    std::lock_guard<std::mutex> g(mutex);
    return std::exchange(lines, {});
  }
  std::string bootArgs;
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(IOKitStandIn, TypeRecordsCastAndAllocateByName) {
  OSObject *o = OSMetaClass::allocClassWithName("OSString");
  ASSERT_NE(o, nullptr);
  EXPECT_NE(OSDynamicCast(OSString, o), nullptr);
  EXPECT_EQ(OSDynamicCast(OSNumber, o), nullptr);
  EXPECT_EQ(OSDynamicCast(IOService, o), nullptr);
  o->release();
  EXPECT_EQ(OSMetaClass::allocClassWithName("NoSuchClass"), nullptr);
  EXPECT_TRUE(OSTypeID(IOUserClient)->isSubclassOf(OSTypeID(IOService)));

  OSDictionary *d = OSDictionary::withCapacity(1);
  OSString *s = OSString::withCString("v");
  d->setObject("k", s);
  // Setting the same key again replaces the entry, so the count stays 1 and s holds two
  // references, ours and the dictionary's.
  d->setObject("k", s);  // replacing keeps one entry
  EXPECT_EQ(d->getCount(), 1u);
  EXPECT_EQ(s->getRetainCount(), 2);
  d->release();
  EXPECT_EQ(s->getRetainCount(), 1);
  s->release();
}

TEST_F(IOKitStandIn, DeviceTreePathsAndCpuCount) {
  IORegistryEntry *cpus = IORegistryEntry::fromPath("IODeviceTree:/cpus");
  ASSERT_NE(cpus, nullptr);
  // Three children because SetUp asks for three CPUs.
  EXPECT_EQ(cpus->getChildCount(gIODTPlane), 3u);
  cpus->release();
  IORegistryEntry *res = IORegistryEntry::fromPath("IOService:/IOResources");
  EXPECT_EQ(res, IOService::getResourceService());
  OSSafeReleaseNULL(res);
  EXPECT_EQ(IORegistryEntry::fromPath("IODeviceTree:/nothing"), nullptr);
  EXPECT_EQ(IORegistryEntry::fromPath("Bogus:/cpus"), nullptr);
}

TEST_F(IOKitStandIn, ModuleLoadMatchesAndUnloadStopsInOrder) {
  kpi::LoadedModule *m = nullptr;
  ASSERT_EQ(kpi::kextLoad(KPI_TEST_MODULE, {}, &m), kIOReturnSuccess);
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"test: init routine\n", "test: kmod start\n",
                                                   "test: start on IOResources\n"}));
  OSDictionary *match = IOService::serviceMatching("KpiTestService");
  IOService *s = IOService::copyMatchingService(match);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->getProvider(), IOService::getResourceService());
  s->release();
  // A second load of a loaded module is refused.
  EXPECT_EQ(kpi::kextLoad(KPI_TEST_MODULE, {}, nullptr), kIOReturnExclusiveAccess);

  // kmod stop refuses: the module stays and its service comes back.
  auto setStop = reinterpret_cast<void (*)(int)>(kpi::kextSymbol(m, "kpiTestSetStopAnswer"));
  setStop(KERN_FAILURE);
  EXPECT_EQ(kpi::kextUnload(m), KERN_FAILURE);
  // The log of the refused unload is discarded unchecked.
  takeLines();
  s = IOService::copyMatchingService(match);
  ASSERT_NE(s, nullptr);
  s->release();
  setStop(KERN_SUCCESS);
  EXPECT_EQ(kpi::kextUnload(m), kIOReturnSuccess);
  // Unload stops the service, then runs kmod stop, then the term routine.
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"test: stop\n", "test: kmod stop\n", "test: term routine\n"}));
  EXPECT_EQ(IOService::copyMatchingService(match), nullptr);
  EXPECT_EQ(kpi::kextFind("com.example.kpitest"), nullptr);
  match->release();
}

TEST_F(IOKitStandIn, RefusedStartRunsTerminatorsAndCloses) {
  bootArgs = "kpitest_refuse_start=1";
  // SetUp runs again so the host picks up the new boot arguments.
  SetUp();
  EXPECT_EQ(kpi::kextLoad(KPI_TEST_MODULE, {}, nullptr), KERN_FAILURE);
  // A refused start still runs the term routine, and the module is not kept.
  EXPECT_EQ(takeLines(), (std::vector<std::string>{"test: init routine\n", "test: kmod start\n",
                                                   "test: term routine\n"}));
  EXPECT_EQ(kpi::kextFind("com.example.kpitest"), nullptr);
  EXPECT_EQ(kpi::kextLoad("/nonexistent/module.so", {}, nullptr), kIOReturnError);
}

struct CountingClient : IOUserClient {
  static IOReturn method(OSObject *, void *ref, IOExternalMethodArguments *) {
    // ref is the address of the test's call counter.
    ++*static_cast<int *>(ref);
    return kIOReturnSuccess;
  }
};

TEST_F(IOKitStandIn, ExternalMethodChecksCountsFirst) {
  auto *client = new IOUserClient;
  ASSERT_TRUE(client->initWithTask(kernel_task, nullptr, 0, nullptr));
  int calls = 0;
  // The dispatch demands 4 scalar inputs, any structure input size, and no scalar or structure
  // output.
  IOExternalMethodDispatch d{CountingClient::method, 4, kIOUCVariableStructureSize, 0, 0};
  uint64_t scalars[4] = {};
  char in[5000];
  IOExternalMethodArguments args{2, scalars, 4, in, 5000, nullptr, 0, nullptr, 0};
  EXPECT_EQ(client->externalMethod(2, &args, &d, nullptr, &calls), kIOReturnSuccess);
  args.scalarInputCount = 3;
  EXPECT_EQ(client->externalMethod(2, &args, &d, nullptr, &calls), kIOReturnBadArgument);
  args.scalarInputCount = 4;
  args.structureOutputSize = 8;
  EXPECT_EQ(client->externalMethod(2, &args, &d, nullptr, &calls), kIOReturnBadArgument);
  // One call in three: a mismatched count is refused before the method runs.
  EXPECT_EQ(calls, 1);
  uint32_t root = 0, user = 501;
  // A pointer to uid 0 is granted administrator; uid 501 and a null token are refused.
  EXPECT_EQ(IOUserClient::clientHasPrivilege(&root, kIOClientPrivilegeAdministrator), kIOReturnSuccess);
  EXPECT_NE(IOUserClient::clientHasPrivilege(&user, kIOClientPrivilegeAdministrator), kIOReturnSuccess);
  EXPECT_NE(IOUserClient::clientHasPrivilege(nullptr, kIOClientPrivilegeAdministrator), kIOReturnSuccess);
  client->release();
}

}  // namespace
