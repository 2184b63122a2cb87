// The device-driver base over a test bus: the order of start's hooks, the
// device object it makes and inserts, registration with the provider, a
// teardown that runs once however it is reached, and the power pattern.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "palkern_fixture.h"
#include "qv/pal/kernel/PalGenericDriver.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/infK.h"
#include "qv/pal/kernel/pimmPackageK.h"

namespace {

// A driver of a test bus whose hooks record their calls; the device it
// describes is the INF entry the fixture dumps.
class TestBusDriver : public PalGenericDriver {
  OSDeclareDefaultStructors(TestBusDriver) public : std::vector<std::string> calls;
  int32_t failStart = 0;
  std::atomic<int> stops{0};
  IOService *nub = nullptr;

  IOService *getProvider() const override { return nub; }
  IOReturn setPowerState(unsigned long state, IOService *) override { return sharedSetPowerState(state); }
  uint32_t getBusType() override { return k(" pci"); }
  uint32_t getBusNumber() override { return 0; }
  uint32_t getSocketNumber() override { return 3; }
  void deviceSpecificStart(IOService *provider, int32_t *status) override {
    calls.push_back("start");
    if (palIsError(*status)) return;
    nub = provider;
    if (failStart) palSetError(status, failStart);
  }
  void deviceAddChildren(int32_t *status) override {
    if (!palIsError(*status)) calls.push_back("children");
  }
  void deviceSpecificStop(int32_t *) override {
    calls.push_back("stop");
    ++stops;
  }
  void deviceSpecificAttributesInit(int32_t *status) override {
    calls.push_back("attributes");
    device_->set(kDevU32AttrBusNumber, 0u, status);
    device_->set(kDevU32AttrSocket, 3u, status);
    device_->set(kDevU32AttrActualVendor, 0x1234u, status);
    device_->set(kDevU32AttrActualProduct, 0x5678u, status);
  }
  void deviceSpecificPowerManagementStart(int32_t *status) override {
    if (palIsError(*status)) return;
    calls.push_back("power");
    sharedPowerManagementStart(status);
  }
  void deviceSpecificPowerManagementStop(int32_t *status) override {
    calls.push_back("power stop");
    sharedPowerManagementStop(status);
  }
  uint64_t mapDevicePhysicalAddress(uint64_t, int32_t *) override { return 0; }
};
OSDefineMetaClassAndStructors(TestBusDriver, PalGenericDriver)

    class DriverBase : public PalKernel {
 protected:
  void SetUp() override {
    PalKernel::SetUp();
    ASSERT_NE(gInfCollection, nullptr);
    ASSERT_EQ(
        addInfText(
            "board",
            "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5678\n[I]\nAddReg=R\n[R]\nHKR,,ProductNumber,0x00010001,"
            "0x7777\n"),
        0);
    service = startKernelService();
    ASSERT_NE(nullptr, service);
    nub = new IOService;
    ASSERT_TRUE(nub->init(nullptr));
    ASSERT_TRUE(nub->attach(IOService::getResourceService()));
    driver = new TestBusDriver;
    ASSERT_TRUE(driver->init(nullptr));
    ASSERT_TRUE(driver->attach(nub));
  }
  void TearDown() override {
    if (driver) driver->terminate();
    OSSafeReleaseNULL(driver);
    if (nub) nub->terminate();
    OSSafeReleaseNULL(nub);
    if (service) service->terminate();
    OSSafeReleaseNULL(service);
    PalKernel::TearDown();
  }
  tDeviceTree *tree() { return static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree()); }
  PalKernelService *service = nullptr;
  IOService *nub = nullptr;
  TestBusDriver *driver = nullptr;
};

TEST_F(DriverBase, StartRunsHooksInOrderAndInsertsTheDeviceObject) {
  EXPECT_EQ(OSMetaClass::allocClassWithName("PalGenericDriver"), nullptr);  // abstract
  ASSERT_TRUE(driver->start(nub));
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"start", "attributes", "children", "power"}));
  EXPECT_TRUE(driver->start(nub));  // a second start runs nothing
  EXPECT_EQ(driver->calls.size(), 4u);
  EXPECT_EQ(service->dependentCount(), 1u);

  auto *d = static_cast<tDevice *>(driver->deviceObject());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->attached());
  int32_t st = 0;
  EXPECT_EQ(d->get(kDevEnumAttrBusType, &st), k(" pci"));
  EXPECT_EQ(d->get(kDevEnumAttrEnumerator, &st), k("  os"));
  EXPECT_EQ(d->get(kDevEnumAttrBridgeType, &st), k("????"));
  EXPECT_EQ(d->get(kDevU32AttrProduct, &st), 0x7777u);  // from the INF entry's registry values
  EXPECT_EQ(palDriverOfDevice(d, &st), driver);
  void *handle = d->get(kDevOSAttrHandle, &st);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(*static_cast<uint32_t *>(handle), d->getMasterObject());
  _memDelete(handle);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(tree()->retrieveDeviceObject(d->getMasterObject(), &st), d);
}

TEST_F(DriverBase, TeardownRunsOnceWhicheverWayItIsReached) {
  ASSERT_TRUE(driver->start(nub));
  uint32_t handle = driver->deviceObject()->getMasterObject();
  // The provider's stop, IOKit's terminate and stop, and a racing second
  // thread: the bus's stop runs once and the device leaves the tree.
  std::thread racer([&] { driver->teardown(); });
  service->terminate();
  racer.join();
  driver->terminate();
  driver->stop(nub);
  EXPECT_EQ(driver->stops.load(), 1);
  EXPECT_EQ(driver->deviceObject(), nullptr);
  EXPECT_EQ(service->dependentCount(), 0u);
  int32_t st = 0;
  EXPECT_EQ(tree()->retrieveDeviceObject(handle, &st), nullptr);
}

TEST_F(DriverBase, FailingStartStopsWhatWasTakenAndReportsFalse) {
  driver->failStart = -50202;
  EXPECT_FALSE(driver->start(nub));
  // Nothing after the failing hook ran, but the bus's stop did.
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(driver->stops.load(), 1);
  EXPECT_EQ(driver->deviceObject(), nullptr);
  EXPECT_EQ(service->dependentCount(), 0u);
}

TEST_F(DriverBase, DeviceWithoutAnInfEntryOrDatabase) {
  // No INF entry describes the device: its configuration cannot be applied,
  // so start fails with the object deleted.
  gInfCollection->removeInfFromDatabase("board");
  EXPECT_FALSE(driver->start(nub));
  EXPECT_EQ(driver->deviceObject(), nullptr);
  EXPECT_EQ(driver->stops.load(), 1);

  // Without the database the driver runs without a device object.
  tInfCollection *saved = gInfCollection;
  gInfCollection = nullptr;
  auto *second = new TestBusDriver;
  ASSERT_TRUE(second->init(nullptr));
  ASSERT_TRUE(second->attach(nub));
  EXPECT_TRUE(second->start(nub));
  EXPECT_EQ(second->deviceObject(), nullptr);
  second->terminate();
  EXPECT_EQ(second->stops.load(), 1);
  second->release();
  gInfCollection = saved;
}

TEST_F(DriverBase, PowerStatesSuspendAndRestoreTheDeviceObject) {
  ASSERT_TRUE(driver->start(nub));
  iDevice *d = driver->deviceObject();
  ASSERT_NE(d, nullptr);
  auto power = [&] {
    int32_t st = 0;
    return static_cast<tDevice *>(d)->get(kDevU64AttrPowerState, &st);
  };
  EXPECT_EQ(driver->getPowerState(), 2);
  struct Case {
    unsigned long state;
    uint64_t power;
  } cases[] = {{1, (2ull << 32) | 10}, {2, 100}, {0, 2ull << 32}, {2, 100}};
  for (const Case &c : cases) {
    EXPECT_EQ(driver->changePowerStateTo(c.state), kIOPMAckImplied);
    EXPECT_EQ(power(), c.power) << c.state;
  }
  EXPECT_EQ(driver->changePowerStateTo(3), kIOReturnBadArgument);
  driver->terminate();
  EXPECT_NE(driver->changePowerStateTo(1), kIOPMAckImplied);  // power management stopped
}

}  // namespace
