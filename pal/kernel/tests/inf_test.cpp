// The kernel's INF database in one process: dumps through the user client's
// selector 4, the personalities selector 5's matching reads, replacement,
// listeners, lookups and refusals.
#include <dlfcn.h>
#include <string.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <qv/platform/kernel/kpi/IOPCIDevice.h>
#include <qv/platform/kernel/kpi/pcisim.h>
#include <qv/platform/kernel/kpi/usbsim.h>

#include "palkern_fixture.h"
#include "qv/pal/gate/palGateInterfaces.h"
#include "qv/pal/kernel/PalKernelService.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/busK.h"
#include "qv/pal/kernel/infK.h"

namespace {

using kernelhost::SimTask;

// Three PCI models and one USB model under one manufacturer. Only the 567A entry uses an install
// section with an AddReg that writes PCIBusTunneling.
const char *const kFixture =
    "; fixture\n"
    "[Manufacturer]\n%Mfg%=Models\n"
    "[Models]\n"
    "Board=Install,PCI\\VEN_1234&DEV_5678&SUBSYS_9ABC1111\n"
    "Plain=Install,PCI\\VEN_1234&DEV_5679\n"
    "Tunnel=TunnelInstall,PCI\\VEN_1234&DEV_567A\n"
    "Gadget=Install,USB\\VID_0A0B&PID_0001\n"
    "[Install]\n"
    "[TunnelInstall]\nAddReg=Tunnel.AddReg\n"
    "[Tunnel.AddReg]\nHKR,,PCIBusTunneling,0x00010001,1\n"
    "[Strings]\nMfg=\"Maker\"\n";

// Each personality's Name is this prefix, which holds the pushed file name, followed by the
// model's hardware id.
const std::string kPrefix = "PalKernelService_fixture.inf_";

// PCI nubs are simulated functions and USB devices simulated ones; the
// personalities start the module's own drivers on them.
class Inf : public PalKernel {
 protected:
  // The host bus lister is set before the base fixture starts. The service is created by class
  // name, given PalUserClient as its user client class, and attached and started on the resource
  // service. The root client, uid 0, is used by push by default.
  void SetUp() override {
    busSetHostBusLister(listUsbHostBus);
    PalKernel::SetUp();
    host->hookInitRows(RTLD_DEFAULT);
    ASSERT_NE(gInfCollection, nullptr);
    service = OSDynamicCast(PalKernelService, OSMetaClass::allocClassWithName("PalKernelService"));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(service->init(nullptr));
    service->setProperty("IOUserClientClass", "PalUserClient");
    ASSERT_TRUE(service->attach(IOService::getResourceService()));
    ASSERT_TRUE(service->start(IOService::getResourceService()));
    root = newClient(0);
    ASSERT_NE(root, nullptr);
  }
  // Undoes SetUp in reverse order. Clients are closed inside the task, then nubs and simulated
  // devices go, and then the service, before the base fixture and the bus lister.
  void TearDown() override {
    for (IOUserClient *c : clients) {
      task.run([&] { return c->clientClose(); });
      c->release();
    }
    for (IOService *n : nubs) {
      n->terminate();
      n->release();
    }
    kpi::hostUsbUnplugAll();
    kpi::hostPciReset();
    if (service) service->terminate();
    OSSafeReleaseNULL(service);
    PalKernel::TearDown();
    busSetHostBusLister(nullptr);
  }
  // uid is passed as the security token. The call runs inside the simulated task, and each client
  // made here is recorded so that TearDown closes it.
  IOUserClient *newClient(uint32_t uid) {
    IOUserClient *c = task.run([&] {
      IOService *made = nullptr;
      EXPECT_EQ(service->newUserClient(task.task(), &uid, 0, nullptr, &made), kIOReturnSuccess);
      return static_cast<IOUserClient *>(made);
    });
    if (c) clients.push_back(c);
    return c;
  }
  IOReturn call(IOUserClient *c, uint32_t selector, const uint64_t *scalars, uint32_t count, const void *in,
                uint32_t inSize) {
    IOExternalMethodArguments a{selector, scalars, count, in, inSize, nullptr, 0, nullptr, 0};
    return task.run([&] { return c->externalMethod(selector, &a, nullptr, nullptr, nullptr); });
  }
  // Selector 4 with the text and a name (its terminator included).
  IOReturn push(const std::string &text, const char *name = "fixture.inf", IOUserClient *c = nullptr) {
    // The text is passed by address and length in the calling task, which is why an unmapped
    // address such as 0x10 can be refused. The name goes as a struct input.
    uint64_t scalars[2] = {uint64_t(uintptr_t(text.data())), text.size()};
    return call(c ? c : root, palgate::kSelectorInfDump, scalars, 2, name, uint32_t(strlen(name) + 1));
  }
  // Lists files in database order. A replaced file reappears at the end, as the replacement tests
  // show.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < gInfCollection->infCount(); ++i) {
      tSSBasicString<char> n;
      gInfCollection->infName(i, &n);
      out.push_back(n.c_str());
    }
    return out;
  }
  // A registered nub carrying the properties a personality must match.
  void nub(const char *className, const std::vector<std::pair<const char *, OSObject *>> &properties) {
    // Each property's reference is handed over and released once it is set. PCI classes go to
    // plugPci instead.
    if (!strcmp(className, "IOPCIDevice")) return plugPci(properties);
    auto *n = OSDynamicCast(IOService, OSMetaClass::allocClassWithName(className));
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(n->init(nullptr));
    for (auto &p : properties) {
      n->setProperty(p.first, p.second);
      p.second->release();
    }
    ASSERT_TRUE(n->attach(IOService::getResourceService()));
    n->registerService();
    nubs.push_back(n);
  }
  // A simulated function with the ids the match values name.
  void plugPci(const std::vector<std::pair<const char *, OSObject *>> &properties) {
    // Worked example: "0x56781234" parsed as hex gives vendor 0x1234 from the low 16 bits and
    // device id 0x5678 from the high 16. Other properties, including Name, are only released.
    // Device numbers start at 1 on bus 0.
    kpi::PciFunctionSpec spec;
    spec.device = unsigned(pciNubs.size() + 1);
    for (auto &p : properties) {
      auto *text = OSDynamicCast(OSString, p.second);
      uint32_t v = text ? uint32_t(strtoul(text->getCStringNoCopy(), nullptr, 16)) : 0;
      if (!strcmp(p.first, "IOPCIPrimaryMatch")) {
        spec.vendor = uint16_t(v);
        spec.deviceId = uint16_t(v >> 16);
      } else if (!strcmp(p.first, "IOPCISecondaryMatch")) {
        spec.subsystemVendor = uint16_t(v);
        spec.subsystem = uint16_t(v >> 16);
      }
      p.second->release();
    }
    std::string why;
    ASSERT_TRUE(kpi::hostPciPlug(spec, &why)) << why;
    pciNubs.push_back(spec.device);
  }
  // A simulated USB device with one bulk endpoint.
  void usbDevice(uint16_t vendor, uint16_t product) {
    kpi::UsbDeviceSpec d;
    // Locations differ by device index. Vendor and product go into the descriptor low byte first.
    d.location = 0x14100000 + uint32_t(usbLocations.size());
    d.deviceDescriptor = {
        18, 1, 0, 2, 0, 0, 0, 64, uint8_t(vendor), uint8_t(vendor >> 8), uint8_t(product), uint8_t(product >> 8),
        0,  1, 0, 0, 0, 1};
    d.configurations = {{9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x81, 2, 64, 0, 0}};
    ASSERT_TRUE(kpi::hostUsbPlug(d));
    usbLocations.push_back(d.location);
  }
  // "<IOClass> <Name>" of every driver started on the simulated devices.
  std::vector<std::string> started() {
    // A PCI nub is a copied reference, so it is released, and a missing one is skipped. USB
    // children count only once started. Children lacking IOClass or Name are left out.
    std::vector<std::string> out;
    for (unsigned device : pciNubs) {
      IOService *n = kpi::hostPciCopyNub(0, device, 0);
      if (!n) continue;
      OSIterator *it = n->getChildIterator(gIOServicePlane);
      while (auto *d = OSDynamicCast(IOService, it->getNextObject())) {
        auto *cls = OSDynamicCast(OSString, d->getProperty("IOClass"));
        auto *name = OSDynamicCast(OSString, d->getProperty("Name"));
        if (cls && name) out.push_back(std::string(cls->getCStringNoCopy()) + " " + name->getCStringNoCopy());
      }
      it->release();
      n->release();
    }
    for (uint32_t location : usbLocations) {
      OSIterator *it = kpi::hostUsbDevice(location)->getChildIterator(gIOServicePlane);
      while (auto *s = OSDynamicCast(IOService, it->getNextObject())) {
        auto *cls = OSDynamicCast(OSString, s->getProperty("IOClass"));
        auto *name = OSDynamicCast(OSString, s->getProperty("Name"));
        if (cls && name && s->isStarted())
          out.push_back(std::string(cls->getCStringNoCopy()) + " " + name->getCStringNoCopy());
      }
      it->release();
    }
    return out;
  }
  std::vector<uint32_t> usbLocations;
  std::vector<unsigned> pciNubs;  // devices on bus 0
  // Every user-client call runs through this task, which stands for the current process.
  SimTask task{getpid()};
  PalKernelService *service = nullptr;
  IOUserClient *root = nullptr;
  std::vector<IOUserClient *> clients;
  std::vector<IOService *> nubs;
};

// Returns a new reference, which nub and plugPci consume.
OSString *str(const std::string &s) { return OSString::withCString(s.c_str()); }

TEST_F(Inf, PushPublishesPersonalitiesThatMatchingReads) {
  ASSERT_EQ(push(kFixture), kIOReturnSuccess);
  EXPECT_EQ(names(), std::vector<std::string>{"fixture.inf"});
  // Nubs that carry exactly the values each personality must have.
  nub("IOPCIDevice", {{"Name", str(kPrefix + "PCI\\VEN_1234&DEV_5678&SUBSYS_9ABC1111")},
                      {"IOPCIPrimaryMatch", str("0x56781234")},
                      {"IOPCISecondaryMatch", str("0x9ABC1111")},
                      {"IOPCITunnelCompatible", OSBoolean::withBoolean(false)}});
  nub("IOPCIDevice", {{"Name", str(kPrefix + "PCI\\VEN_1234&DEV_5679")},
                      {"IOPCIPrimaryMatch", str("0x56791234")},
                      {"IOPCITunnelCompatible", OSBoolean::withBoolean(false)}});
  nub("IOPCIDevice", {{"Name", str(kPrefix + "PCI\\VEN_1234&DEV_567A")},
                      {"IOPCIPrimaryMatch", str("0x567A1234")},
                      {"IOPCITunnelCompatible", OSBoolean::withBoolean(true)}});
  usbDevice(0x0A0B, 0x0001);
  // Matching results are read only after the done selector, so the personalities have met every
  // nub by then.
  ASSERT_EQ(call(root, palgate::kSelectorDoneDumpingInf, nullptr, 0, nullptr, 0), kIOReturnSuccess);
  std::vector<std::string> s = started();
  // Sorted because the order in which drivers start is not fixed.
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, (std::vector<std::string>{"PalPciDriver " + kPrefix + "PCI\\VEN_1234&DEV_5678&SUBSYS_9ABC1111",
                                         "PalPciDriver " + kPrefix + "PCI\\VEN_1234&DEV_5679",
                                         "PalPciDriver " + kPrefix + "PCI\\VEN_1234&DEV_567A",
                                         "PalUsbDriver " + kPrefix + "USB\\VID_0A0B&PID_0001"}));
}

TEST_F(Inf, MalformedIdSkipsOnlyItsEntry) {
  // PCI\VEN_FFFF sorts first and does not decode; the entry after it still
  // gets its personality and the push succeeds.
  ASSERT_EQ(push("[Manufacturer]\nM\n[M]\nA=I,PCI\\VEN_FFFF\nB=I,PCI\\VEN_1234&DEV_5678\nC=I,USB\\VID_1\n[I]\n"),
            kIOReturnSuccess);
  nub("IOPCIDevice", {{"Name", str(kPrefix + "PCI\\VEN_1234&DEV_5678")},
                      {"IOPCIPrimaryMatch", str("0x56781234")},
                      {"IOPCITunnelCompatible", OSBoolean::withBoolean(false)}});
  ASSERT_EQ(call(root, palgate::kSelectorDoneDumpingInf, nullptr, 0, nullptr, 0), kIOReturnSuccess);
  EXPECT_EQ(started(), std::vector<std::string>{"PalPciDriver " + kPrefix + "PCI\\VEN_1234&DEV_5678"});
}

TEST_F(Inf, SecondPushReplacesAndRefusalsKeepTheDatabase) {
  ASSERT_EQ(push(kFixture), kIOReturnSuccess);
  // A new name adds a second file. The next push names FIXTURE.INF, which differs from fixture.inf
  // only in case, and it replaces that file at the end of the list.
  ASSERT_EQ(push("[Manufacturer]\nM\n[M]\nX=I,USB\\VID_0001&PID_0002\n[I]\n", "other.inf"), kIOReturnSuccess);
  ASSERT_EQ(push("[Manufacturer]\nM\n[M]\nX=I,USB\\VID_0001&PID_0003\n[I]\n", "FIXTURE.INF"), kIOReturnSuccess);
  EXPECT_EQ(names(), (std::vector<std::string>{"other.inf", "FIXTURE.INF"}));

  // Refused: not an INF text, no Manufacturer, a name without terminator,
  // a text over the limit, an unmapped address.
  std::vector<std::string> bad = {"[M]\nx=y\n", "no section", "[S]\n=x", std::string(4096, '\0')};
  // A fixed seed keeps the random texts the same on every run; they are up to 8191 bytes of random
  // bytes.
  std::mt19937 random(4);
  for (int i = 0; i < 20; ++i) {
    std::string t(size_t(random() % 8192), 0);
    for (char &c : t) c = char(random());
    bad.push_back(t);
  }
  // The refused pushes use FIXTURE.inf, so an accepted one would replace FIXTURE.INF. The
  // unchanged names at the end show that none was accepted.
  for (const std::string &t : bad) EXPECT_EQ(push(t, "FIXTURE.inf"), kIOReturnNoMemory);
  char unterminated[4] = {'a', '.', 'i', 'n'};
  std::string text = kFixture;
  uint64_t scalars[2] = {uint64_t(uintptr_t(text.data())), text.size()};
  EXPECT_EQ(call(root, palgate::kSelectorInfDump, scalars, 2, unterminated, 4), kIOReturnNoMemory);
  // Only the length scalar is raised past the limit; the address still points at the fixture text.
  scalars[1] = uint64_t(tInfCollection::kMaxText) + 1;
  EXPECT_EQ(call(root, palgate::kSelectorInfDump, scalars, 2, "big.inf", 8), kIOReturnNoMemory);
  uint64_t unmapped[2] = {0x10, 100};
  EXPECT_EQ(call(root, palgate::kSelectorInfDump, unmapped, 2, "bad.inf", 8), kIOReturnNoMemory);
  EXPECT_EQ(names(), (std::vector<std::string>{"other.inf", "FIXTURE.INF"}));
}

TEST_F(Inf, NonRootPushIsRefusedAndLoggedOnce) {
  IOUserClient *user = newClient(1000);
  ASSERT_NE(user, nullptr);
  // Three refused pushes and a refused done call leave exactly one log line.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(push(kFixture, "fixture.inf", user), kIOReturnNotPrivileged);
  EXPECT_EQ(call(user, palgate::kSelectorDoneDumpingInf, nullptr, 0, nullptr, 0), kIOReturnNotPrivileged);
  EXPECT_EQ(host->countLog("refused: uid 1000 is not an administrator"), 1);
  EXPECT_TRUE(names().empty());
  // Root is still served.
  EXPECT_EQ(push(kFixture, "fixture.inf"), kIOReturnSuccess);
}

// A listener that records events and refuses files whose name begins with
// "bad".
struct Recorder : iInfCollectionListener {
  std::vector<std::string> events;
  // The returned count becomes the listener's data for that file and comes back in infRemoved.
  // File a was the first added, so it is removed with 1.
  uint64_t infAdded(tDevInfInfo *inf, int32_t *status) override {
    events.push_back(std::string("added ") + inf->name());
    if (strncmp(inf->name(), "bad", 3) == 0) palSetError(status, kPalErrOsCall);
    return events.size();
  }
  void infRemoved(tDevInfInfo *inf, uint64_t data) override {
    events.push_back(std::string("removed ") + inf->name() + " " + std::to_string(data));
  }
};

TEST_F(Inf, ListenersReplacementAndLookup) {
  const std::string shortEntry = "[Manufacturer]\nM\n[M]\nX=I,PCI\\VEN_1234&DEV_5678\n[I]\n";
  const std::string longEntry =
      "[Manufacturer]\nM\n[M]\nY=I,PCI\\VEN_1234&DEV_5678&SUBSYS_00000000\n[I]\nAddReg=R\n[R]\nHKR,,V,0,y\n";
  ASSERT_EQ(addInfText("a", shortEntry), 0);
  ASSERT_EQ(addInfText("b", longEntry), 0);
  ASSERT_EQ(addInfText("c", shortEntry), 0);
  Recorder rec;
  int32_t st = 0;
  // Adding a listener replays the files already present, in database order.
  gInfCollection->addListener(&rec, &st);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"added a", "added b", "added c"}));
  rec.events.clear();
  // A differently cased name replaces a: the old file is removed before the new one is added.
  ASSERT_EQ(addInfText("A", shortEntry), 0);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"removed a 1", "added A"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c", "A"}));
  EXPECT_EQ(addInfText("A", "[S]\nx\n"), kPalErrTokenUnknown);  // no Manufacturer: nothing changes
  rec.events.clear();
  // A replacement a listener refuses: the older file stays, in its place.
  ASSERT_EQ(addInfText("bad", shortEntry), 0 - 50202);
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c", "A"}));
  rec.events.clear();
  // Removing a name that is not present produces no events.
  gInfCollection->removeInfFromDatabase("nothing");
  EXPECT_TRUE(rec.events.empty());

  // The device of the longest agreement is visited.
  tDeviceTree *tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
  ASSERT_NE(tree, nullptr);
  // A PCI device with vendor 0x1234, product 0x5678 and subsystem 0/0. Both the short entry X and
  // the SUBSYS_00000000 entry Y fit it.
  iDevice *device = tree->newDeviceObject();
  device->set(kDevEnumAttrBusType, palFourCC(" pci"), &st);
  device->set(kDevU32AttrActualVendor, 0x1234u, &st);
  device->set(kDevU32AttrActualProduct, 0x5678u, &st);
  device->set(kDevU32AttrSubsystemVendor, 0u, &st);
  device->set(kDevU32AttrSubsystemProduct, 0u, &st);
  ASSERT_EQ(st, 0);
  struct Visitor : iInfDeviceVisitor {
    std::string seen;
    void visit(iDevInfDevice *d, int32_t *status) override {
      tSSBasicString<char> v;
      d->openRegistryKey(status)->getValueAsString("V", &v, status);
      seen = std::string(d->getDeviceName(status)) + " " + v.c_str();
    }
  } visitor;
  // Y has the longer matching id, so it alone is visited. Its registry key holds V = y from
  // section R.
  gInfCollection->lookupDevice(device, &visitor, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(visitor.seen, "Y y");
  // A bus type with no INF ids gives kPalErrOutOfRange.
  device->set(kDevEnumAttrBusType, palFourCC("gpib"), &st);
  gInfCollection->lookupDevice(device, &visitor, &st);
  EXPECT_EQ(st, kPalErrOutOfRange);
  tree->deleteDeviceObject(device);
  gInfCollection->removeListener(&rec);
}

}  // namespace
