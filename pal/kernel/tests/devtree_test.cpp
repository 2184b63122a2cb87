// The kernel bus manager, device objects and device tree in one process:
// the package stage builds the tree over a test platform (host buses
// listed by the test), and simulated tasks open and close the provider.
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "palkern_fixture.h"
#include "qv/pal/kernel/PalKernelService.h"
#include "qv/pal/kernel/busFlavorK.h"
#include "qv/pal/kernel/busK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/gate/palGateDevice.h"
#include "qv/pal/kernel/gateK.h"
#include "qv/pal/kernel/pimmPackageK.h"
#include "qv/pal/palInitCln.h"
#include "qv/pal/palThread.h"
#include "qv/testing/fixtures/palgate/GateRequest.h"

namespace {

using kernelhost::SimTask;

// The test platform: three PCI host buses, two serial ones, one USB.
bool listHostBuses(tSSVector<uint32_t> &kinds, int32_t *) {
  for (uint32_t kind : {k(" pci"), k(" pci"), k(" pci"), k(" 232"), k(" 232"), k(" usb")}) kinds.append(kind);
  return true;
}
bool failListing(tSSVector<uint32_t> &, int32_t *) { return false; }

class DeviceTree : public PalKernel {
 protected:
  void SetUp() override {
    busSetHostBusLister(listHostBuses);
    PalKernel::SetUp();
    tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
    ASSERT_NE(nullptr, tree);
  }
  void TearDown() override {
    for (iDevice *&d : made) tree->deleteDeviceObject(d);
    PalKernel::TearDown();
    busSetHostBusLister(nullptr);
  }
  tDevice *device(uint32_t busType, uint32_t bus = 0, uint32_t socket = 0, uint32_t function = 0) {
    auto *d = static_cast<tDevice *>(tree->newDeviceObject());
    EXPECT_NE(nullptr, d);
    int32_t s = 0;
    d->set(kDevEnumAttrBusType, busType, &s);
    d->set(kDevU32AttrBusNumber, bus, &s);
    d->set(kDevU32AttrSocket, socket, &s);
    d->set(kDevU32AttrFunction, function, &s);
    d->_setOSDefaults(&s);
    EXPECT_EQ(0, s);
    made.push_back(d);
    return d;
  }
  // Host devices of a bridge type, in find order.
  std::vector<tDevice *> hosts(uint32_t bridgeType) {
    iDevice *p = tree->newDeviceObject();
    int32_t s = 0;
    p->set(kDevEnumAttrBusType, k("host"), &s);
    p->set(kDevEnumAttrBridgeType, bridgeType, &s);
    tSSVector<iDevice *> v = tree->findDeviceObjects(iDeviceTree::kSubtree, p, nullptr, &s);
    tree->deleteDeviceObject(p);
    std::vector<tDevice *> out;
    for (uint32_t i = 0; i < v.size(); ++i) out.push_back(static_cast<tDevice *>(v[i]));
    return out;
  }
  std::string signature(tDevice *d) {
    tSSBasicString<char> s;
    int32_t st = 0;
    d->getString(kDevStringAttrSignature, s, &st);
    return s.c_str();
  }
  tDeviceTree *tree = nullptr;
  std::vector<iDevice *> made;
};

// ---------------------------------------------------------------- attributes

TEST_F(DeviceTree, NewDeviceAttributesAsOneTable) {
  tDevice *d = device(k(" vxi"));
  enum Kind { k32, k64, kEnum, kString };
  struct Case {
    Kind kind;
    uint32_t key;
    int32_t statusIn;
    uint64_t value;
    int32_t statusOut;
    const char *text;
  } cases[] = {
      {k32, 9, 0, 0xFFFFFFFF, 0, nullptr},
      {k32, 10, 0, 0xFFFFFFFF, 0, nullptr},
      {k32, 21, 0, 0xFFFFFFFF, 0, nullptr},
      {k32, 0x10000, 0, 0x80000000, 0, nullptr},
      {k32, 22, 0, 0, -50256, nullptr},
      {k32, 30, 0, 0, 50001, nullptr},      // not registered: a warning into a clean status
      {k32, 30, 50100, 0, 50100, nullptr},  // never over another warning
      {k32, 9, -1, 0, -1, nullptr},         // an error in: nothing happens
      {k64, 1, 0, 100, 0, nullptr},
      {kEnum, 2, 0, k("pure"), 0, nullptr},
      {kEnum, 6, 0, k("pal!"), 0, nullptr},  // ' vxi' devices keep the layer as enumerator
      {kEnum, 7, 0, k("pal!"), 0, nullptr},
      {kEnum, 10, 0, 0xB500000D, 0, nullptr},
      {kEnum, 13, 0, kDevNotSet, 50001, nullptr},
      {kEnum, 5, 0, k("di00"), 0, nullptr},
      {kString, 6, 0, 0, 0, "????"},
      {kString, 2, 0, 0, 50001, "????"},
  };
  for (const Case &c : cases) {
    int32_t s = c.statusIn;
    uint64_t v = 0;
    tSSBasicString<char> text;
    switch (c.kind) {
      case k32:
        v = d->get(tDevAttribute32Bit(c.key), &s);
        break;
      case k64:
        v = d->get(tDevAttribute64Bit(c.key), &s);
        break;
      case kEnum:
        v = d->get(tDevAttributeEnumerated(c.key), &s);
        break;
      case kString:
        d->getString(tDevAttributeString(c.key), text, &s);
        break;
    }
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " key " << c.key);
    EXPECT_EQ(c.value, v);
    EXPECT_EQ(c.statusOut, s);
    if (c.text) {
      EXPECT_STREQ(c.text, text.c_str());
    }
  }
  int32_t s = 0;
  EXPECT_EQ(0u, d->getVectorChar(kDevVectorAttrSlotPath, &s).size());
  EXPECT_EQ(0u, d->get(kDevSignalAttrDMAChannels, &s).size());
  EXPECT_EQ(0, s);
}

TEST_F(DeviceTree, WritesWithSideEffects) {
  int32_t s = 0;
  // The actual vendor number: the maker's own ID is no vendor on PCI.
  tDevice *pci = device(k(" pci")), *usb = device(k(" usb"));
  for (tDevice *d : {pci, usb}) {
    d->set(kDevU32AttrActualVendor, 0x1093, &s);
    d->set(kDevU32AttrActualProduct, 0x7001, &s);
  }
  EXPECT_EQ(0u, pci->get(kDevU32AttrVendor, &s));
  EXPECT_EQ(0x1093u, usb->get(kDevU32AttrVendor, &s));
  EXPECT_EQ(0x1093u, pci->get(kDevU32AttrActualVendor, &s));
  EXPECT_EQ(0x7001u, pci->get(kDevU32AttrProduct, &s));

  // The settings summary.
  tDevice *d = device(k(" vxi"));
  struct Step {
    uint32_t write, read;
  } steps[] = {{k("di01"), k("di01")}, {k("di00"), k("di00")}, {k("abcd"), k("di00")}};
  for (auto st : steps) {
    d->set(kDevEnumAttrInterruptDMAMode, st.write, &s);
    EXPECT_EQ(st.read, d->get(kDevEnumAttrInterruptDMAMode, &s));
  }
  d->set(kDevEnumAttrInterruptDMAMode, k("di01"), &s);
  EXPECT_EQ(1u, d->settings[1].value);
  EXPECT_EQ(1u, d->settings[4].value);
  EXPECT_EQ(0, s);

  // Configured settings win over writes.
  d->settings[2] = {kSettingUser, 5};
  d->set(kDevU32AttrVornRetry, 9, &s);
  EXPECT_EQ(5u, d->get(kDevU32AttrVornRetry, &s));
  d->set(kDevEnumAttrInterruptDMAMode, k("di00"), &s);
  EXPECT_EQ(k("di01"), d->get(kDevEnumAttrInterruptDMAMode, &s));

  // DMA channels are mirrored to DMA requests.
  tSSVector<tDevSignal> five;
  five.append({1, 5});
  d->set(kDevSignalAttrDMAChannels, five, &s);
  tSSVector<tDevSignal> requests = d->get(kDevSignalAttrDMARequests, &s);
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(5u, requests[0].number);

  // Transfer speed only on PCI and USB devices.
  d->set(kDevEnumAttrTransferSpeed, k("fast"), &s);
  EXPECT_EQ(-50256, s);
  EXPECT_EQ(kDevNotSet, d->get(kDevEnumAttrTransferSpeed, nullptr));
  for (auto [bus, expected] : {std::pair{k(" pci"), 0}, {k(" usb"), 0}, {k("1394"), -50256}}) {
    tDevice *other = device(bus);
    other->set(kDevEnumAttrTransferSpeed, k("fast"), &(s = 0));
    EXPECT_EQ(expected, s) << std::hex << bus;
    EXPECT_EQ(expected ? kDevNotSet : k("fast"), other->get(kDevEnumAttrTransferSpeed, nullptr)) << std::hex << bus;
  }
}

TEST_F(DeviceTree, UserDataAndOSAttributes) {
  tDevice *d = device(k(" vxi"));
  int32_t s = 0;
  uint32_t word = 0x12345678;
  d->set(kDevOSAttrHandle, 4, &word, &s);
  auto *back = static_cast<uint32_t *>(d->get(kDevOSAttrHandle, &s));
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(word, *back);
  _memDelete(back);
  d->set(kDevOSAttrHandle, 0, &word, &s);  // length 0 removes it
  EXPECT_EQ(nullptr, d->get(kDevOSAttrHandle, &s));
  EXPECT_EQ(50001, s);

  struct {
    tDevUserData head;
    uint8_t bytes[4];
  } record{{0, 4}, {1, 2, 3, 4}};
  s = 0;
  d->set(0x10000u, &record.head, &s);  // public keys stay below 0x10000
  EXPECT_EQ(-50003, s);
  s = 0;
  d->_set(0x10000u, &record.head, &s);
  tDevUserData *copy = d->_get(0x10000u, &s);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(4u, copy->length);
  EXPECT_EQ(0, memcmp(copy->bytes(), record.bytes, 4));
  _memDelete(copy);

  // A persistent record needs storage the kernel lacks; the old record is
  // gone all the same.
  record.head.kind = 1;
  d->set(7u, &record.head, &s);
  record.head.kind = 0;
  s = 0;
  d->set(7u, &record.head, &s);
  record.head.kind = 1;
  d->set(7u, &record.head, &s);
  EXPECT_EQ(-50256, s);
  s = 0;
  EXPECT_EQ(nullptr, d->get(7u, &s));
  EXPECT_EQ(50001, s);
}

TEST_F(DeviceTree, SlotPathAndItsFrozenUniquifier) {
  tDevice *d = device(k(" pci"), 2, 3, 1);
  int32_t s = 0;
  tSSVector<char> unique;
  unique.append(char(0x7A));
  d->setVectorChar(kDevVectorAttrSlotPathUniquifier, unique, &s);
  ASSERT_EQ(0, s);
  tree->insertDeviceObject(d, nullptr, &s);
  ASSERT_EQ(0, s);
  tSSVector<char> path = d->getVectorChar(kDevVectorAttrSlotPath, &s);
  ASSERT_EQ(3u, path.size());
  EXPECT_EQ(0x19, path[0]);  // socket 3, function 1
  EXPECT_EQ(0x02, path[1]);  // under the third PCI host bus
  EXPECT_EQ(0x7A, path[2]);
  unique.append(char(1));
  d->setVectorChar(kDevVectorAttrSlotPathUniquifier, unique, &s);
  EXPECT_EQ(-50001, s);
  s = 0;
  EXPECT_EQ(1u, d->getVectorChar(kDevVectorAttrSlotPathUniquifier, &s).size());
}

TEST_F(DeviceTree, SerialPortsFollowTheirBusNumber) {
  int32_t s = 0;
  tDevice *port = device(k(" 232"), 0);
  tree->insertDeviceObject(port, nullptr, &s);
  ASSERT_EQ(0, s);
  std::vector<tDevice *> serial = hosts(k(" 232"));
  ASSERT_EQ(2u, serial.size());
  auto parentOf = [&](tDevice *d) {
    int32_t st = 0;
    tSSVector<iDevice *> p = tree->findDeviceObjects(iDeviceTree::kParent, nullptr, d, &st);
    return p.size() == 1 ? p[0] : nullptr;
  };
  EXPECT_EQ(0u, parentOf(port)->get(kDevU32AttrBridgeNumber, nullptr));
  port->set(kDevU32AttrBusNumber, 1, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(1u, parentOf(port)->get(kDevU32AttrBridgeNumber, nullptr));

  // A second bridge with the same number: the port cannot choose.
  tDevice *twin = device(k("host"));
  twin->set(kDevEnumAttrBridgeType, k(" 232"), &s);
  twin->set(kDevU32AttrBridgeNumber, 0, &s);
  twin->set(kDevEnumAttrChildEnumerator, k("  os"), &s);
  twin->_setEnumeratedInternal(6, k("pal!"), &s);  // host buses hang below the root
  tree->insertDeviceObject(twin, nullptr, &s);
  ASSERT_EQ(0, s);
  port->set(kDevU32AttrBusNumber, 0, &s);
  EXPECT_EQ(-50107, s);
}

// ----------------------------------------------------------------------- tree

struct StartLog : nQVPAL170::nDeviceEvents::iObserverDeviceStarted {
  std::vector<uint32_t> handles;
  int32_t notify(iDevice *d, int32_t *) override {
    handles.push_back(d->getMasterObject());
    return 1;
  }
};

TEST_F(DeviceTree, HandlesLookupAndInsertion) {
  int32_t s = 0;
  EXPECT_EQ(0xC0000000u, static_cast<tBusManager *>(iBusManager::getBusManager())->getRootDevice()->getMasterObject());
  EXPECT_EQ(nullptr, tree->retrieveDeviceObject(0xFFFFFFFF, &s));
  EXPECT_EQ(-50002, s);
  s = 0;
  EXPECT_EQ(nullptr, tree->retrieveDeviceObject(0, &s));
  EXPECT_EQ(-50101, s);
  EXPECT_EQ(nullptr, tree->_retrieveDeviceObject(0));
  EXPECT_EQ(nullptr, tree->_retrieveDeviceObject(0xFFFFFFFF));

  tDevice *d = device(k(" pci"), 0, 4, 0);
  s = 0;
  EXPECT_EQ(nullptr, tree->retrieveDeviceObject(d->getMasterObject(), &s));  // not in the tree yet
  EXPECT_EQ(-50101, s);
  s = 0;
  tree->insertDeviceObject(d, nullptr, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(d, tree->retrieveDeviceObject(d->getMasterObject(), &s));
  tree->insertDeviceObject(d, nullptr, &s);
  EXPECT_EQ(-50105, s);

  // Freed handles: after a wrap the last 32 are not handed out again.
  tSSTokenManager<tDevice *> handles(32);
  s = 0;
  handles.setNextCandidate(0xCFFFFFFE);
  handles.insert(nullptr, &s);
  std::vector<uint32_t> freed;
  for (int i = 0; i < 40; ++i) freed.push_back(handles.insert(nullptr, &s));
  for (uint32_t h : freed) handles.withdraw(h);
  handles.setNextCandidate(freed[8]);
  EXPECT_EQ(freed[39] + 1, handles.insert(nullptr, &s));  // the last 32 freed are skipped
  handles.setNextCandidate(freed[0]);
  EXPECT_EQ(freed[0], handles.insert(nullptr, &s));  // older ones have left the ring
}

// A parent given for an insertion must bridge the device's bus type, bus
// number and enumerator; any mismatch is -50002 and leaves the device out.
TEST_F(DeviceTree, InsertionUnderAMismatchingParentIsRefused) {
  int32_t s = 0;
  auto host = [&](uint32_t bridgeType, uint32_t number) -> tDevice * {
    for (tDevice *h : hosts(bridgeType))
      if (h->get(kDevU32AttrBridgeNumber, nullptr) == number) return h;
    return nullptr;
  };
  tree->insertDeviceObject(device(k(" pci"), 7, 1, 0), nullptr, &s);  // brings a host for bus 7
  ASSERT_EQ(0, s);
  tDevice *pci0 = host(k(" pci"), 0), *pci7 = host(k(" pci"), 7), *usb0 = host(k(" usb"), 0);
  ASSERT_TRUE(pci0 && pci7 && usb0);
  struct {
    const char *name;
    uint32_t bus, enumerator;
    tDevice *parent;
    int32_t status;
  } cases[] = {
      {"other bus type", 0, k("  os"), usb0, -50002},
      {"other bus number", 0, k("  os"), pci7, -50002},
      {"other enumerator", 0, k("pal!"), pci0, -50002},
      {"matching", 0, k("  os"), pci0, 0},
  };
  uint32_t socket = 10;
  for (const auto &c : cases) {
    tDevice *d = device(k(" pci"), c.bus, ++socket, 0);
    d->_setEnumeratedInternal(kDevEnumAttrEnumerator, c.enumerator, &(s = 0));
    tree->insertDeviceObject(d, c.parent, &s);
    EXPECT_EQ(c.status, s) << c.name;
    EXPECT_EQ(c.status == 0, d->attached()) << c.name;
  }
}

// A pattern's user data matches a device's record of the same key only with
// the same length and bytes.
TEST_F(DeviceTree, UserDataPatternsMatchByLengthAndBytes) {
  struct Record {
    tDevUserData head;
    uint8_t bytes[4];
  };
  auto withRecord = [&](uint32_t length, std::array<uint8_t, 4> bytes) {
    tDevice *d = device(k(" vxi"));
    Record r{{0, length}, {bytes[0], bytes[1], bytes[2], bytes[3]}};
    int32_t s = 0;
    d->set(5u, &r.head, &s);
    EXPECT_EQ(0, s);
    return d;
  };
  tDevice *pattern = withRecord(3, {1, 2, 3, 0});
  struct {
    const char *name;
    tDevice *device;
    uint32_t matches;
  } cases[] = {
      {"same length and bytes", withRecord(3, {1, 2, 3, 9}), 1},
      {"other bytes", withRecord(3, {1, 2, 4, 0}), 0},
      {"shorter", withRecord(2, {1, 2, 3, 0}), 0},
      {"longer", withRecord(4, {1, 2, 3, 0}), 0},
      {"no record", device(k(" vxi")), 0},
  };
  for (const auto &c : cases) EXPECT_EQ(c.matches, tDevice::matchesPattern(pattern, c.device)) << c.name;
}

TEST_F(DeviceTree, BridgelessPciBusGetsOneHostAndFindsFollowTheModes) {
  int32_t s = 0;
  tDevice *a = device(k(" pci"), 7, 1, 0), *b = device(k(" pci"), 7, 2, 0);
  tree->insertDeviceObject(a, nullptr, &s);
  tree->insertDeviceObject(b, nullptr, &s);
  ASSERT_EQ(0, s);
  std::vector<tDevice *> pciHosts = hosts(k(" pci"));
  ASSERT_EQ(4u, pciHosts.size());
  int onBus7 = 0;
  for (tDevice *h : pciHosts) onBus7 += h->get(kDevU32AttrBridgeNumber, nullptr) == 7;
  EXPECT_EQ(1, onBus7);

  tSSVector<iDevice *> all = tree->findDeviceObjects(iDeviceTree::kSubtree, nullptr, nullptr, &s);
  ASSERT_GT(all.size(), 2u);
  EXPECT_EQ(k("root"), all[all.size() - 1]->get(kDevEnumAttrBusType, nullptr));
  tSSVector<iDevice *> top = tree->findDeviceObjects(iDeviceTree::kChildren, nullptr, nullptr, &s);
  ASSERT_EQ(1u, top.size());
  EXPECT_EQ(all[all.size() - 1], top[0]);
  tSSVector<iDevice *> siblings = tree->findDeviceObjects(iDeviceTree::kSiblings, nullptr, a, &s);
  ASSERT_EQ(1u, siblings.size());
  EXPECT_EQ(b, siblings[0]);
  tree->findDeviceObjects(iDeviceTree::tFindMode(5), nullptr, nullptr, &s);
  EXPECT_EQ(-50003, s);
}

TEST_F(DeviceTree, ReinsertionKeepsTheSubtreeAndStartsItDeviceFirst) {
  int32_t s = 0;
  tDevice *child = device(k(" pci"), 9, 1, 0);
  tree->insertDeviceObject(child, nullptr, &s);
  ASSERT_EQ(0, s);
  tSSVector<iDevice *> up = tree->findDeviceObjects(iDeviceTree::kParent, nullptr, child, &s);
  ASSERT_EQ(1u, up.size());
  auto *host = static_cast<tDevice *>(up[0]);

  StartLog log;
  tDevObserverSpecification spec{};
  spec.type = 32;
  spec.fromKernel = 1;
  spec.pattern = 0xFFFFFFFF;
  spec.observer = &log;
  tree->addObserver(spec, &s);
  tree->removeDeviceObject(host, &s);
  ASSERT_EQ(0, s);
  EXPECT_FALSE(child->attached() && host->attached());
  tree->insertDeviceObject(host, nullptr, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ((std::vector<uint32_t>{host->getMasterObject(), child->getMasterObject()}), log.handles);
  tSSVector<iDevice *> again = tree->findDeviceObjects(iDeviceTree::kParent, nullptr, child, &s);
  ASSERT_EQ(1u, again.size());
  EXPECT_EQ(host, again[0]);
  tree->removeObserver(spec, &s);
  EXPECT_EQ(0, s);
}

// An observer that refuses a new device's start fails the insertion with
// -50303; the device is taken out again (observers hear it removed) and can
// be inserted later.
struct RemoveLog : nQVPAL170::nDeviceEvents::iObserverDeviceRemoved {
  std::vector<uint32_t> handles;
  void notify(iDevice *d, int32_t *) override { handles.push_back(d->getMasterObject()); }
};
struct StartRefuser : nQVPAL170::nDeviceEvents::iObserverDeviceStarted {
  int32_t notify(iDevice *, int32_t *) override { return 0; }
};

TEST_F(DeviceTree, ARefusedStartTakesTheNewDeviceOutAgain) {
  int32_t s = 0;
  tDevice *d = device(k(" pci"), 11, 2, 0);
  StartRefuser refuser;
  RemoveLog removed;
  tDevObserverSpecification refuse{}, hear{};
  refuse.type = 32;
  hear.type = 1;
  for (tDevObserverSpecification *spec : {&refuse, &hear}) spec->fromKernel = 1, spec->pattern = d->getMasterObject();
  refuse.observer = &refuser;
  hear.observer = &removed;
  tree->addObserver(refuse, &s);
  tree->addObserver(hear, &s);
  ASSERT_EQ(0, s);

  tree->insertDeviceObject(d, nullptr, &s);
  EXPECT_EQ(-50303, s);
  EXPECT_FALSE(d->attached());
  EXPECT_EQ((std::vector<uint32_t>{d->getMasterObject()}), removed.handles);
  s = 0;
  EXPECT_EQ(nullptr, tree->retrieveDeviceObject(d->getMasterObject(), &s));
  EXPECT_EQ(-50101, s);

  s = 0;
  tree->removeObserver(refuse, &s);
  ASSERT_EQ(0, s);
  tree->insertDeviceObject(d, nullptr, &s);
  EXPECT_EQ(0, s);
  EXPECT_EQ(d, tree->retrieveDeviceObject(d->getMasterObject(), &s));
  tree->removeObserver(hear, &s);
  EXPECT_EQ(0, s);
}

// A device whose ancestors hold no host bus keeps its host bridge number.
TEST_F(DeviceTree, StartWithoutAHostAncestorLeavesTheHostBridgeNumber) {
  int32_t s = 0;
  tDevice *bridge = device(k(" pci"), 11, 0, 0);
  tree->insertDeviceObject(bridge, nullptr, &s);
  ASSERT_EQ(0, s);
  tSSVector<iDevice *> up = tree->findDeviceObjects(iDeviceTree::kParent, nullptr, bridge, &s);
  ASSERT_EQ(1u, up.size());
  up[0]->set(kDevEnumAttrBusType, k("gone"), &s);
  bridge->set(kDevEnumAttrBridgeType, k("brdg"), &s);
  bridge->set(kDevU32AttrBridgeNumber, 12, &s);
  bridge->set(kDevEnumAttrChildEnumerator, k("  os"), &s);
  tDevice *below = device(k("brdg"), 12);
  below->set(kDevU32AttrHostBridgeNumber, 77, &s);
  tree->insertDeviceObject(below, bridge, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(77u, below->get(kDevU32AttrHostBridgeNumber, &s));
}

TEST_F(DeviceTree, FailingHostBusListLogsEveryLaterStep) {
  host->takeLog();
  ASSERT_EQ(0, busUnload(reinterpret_cast<void *>(0)));
  busSetHostBusLister(failListing);
  EXPECT_EQ(-50352, busLoad(reinterpret_cast<void *>(0)));
  EXPECT_EQ(nullptr, iBusManager::getBusManager());
  for (const char *line :
       {"./source/bus/deviceK:5968 - addHostBuses: Error listing host buses. status=-50352",
        "./source/bus/deviceK:2980 - tDeviceTree: _addHostBuses failed. status=-50352",
        "./source/bus/deviceK:2990 - tDeviceTree: tPCIConfigSpaceSingleton::create() failed. status=-50352",
        "./source/bus/deviceK:3000 - tDeviceTree: _createInfCollection failed. status=-50352",
        "./source/bus/deviceK:3008 - tDeviceTree: _locateAndInsertPCIBridges failed. status=-50352",
        "startBusManager: Device tree construction failed. Status = -50352"})
    EXPECT_EQ(1, host->countLog(line)) << line;
  EXPECT_EQ(0, host->countLog("_startOS failed"));
  busSetHostBusLister(listHostBuses);
  EXPECT_EQ(0, busLoad(reinterpret_cast<void *>(0)));
  tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
}

// The DMA-channel table without its ring of released tokens would hand
// released tokens out again at once: the start fails instead.
TEST_F(DeviceTree, BusManagerStartFailsWithoutItsTokenRing) {
  host->takeLog();
  ASSERT_EQ(0, busUnload(reinterpret_cast<void *>(0)));
  paldev::testRefuseTokenRing = 12;
  EXPECT_EQ(-50352, busLoad(reinterpret_cast<void *>(0)));
  paldev::testRefuseTokenRing = 0;
  EXPECT_EQ(nullptr, iBusManager::getBusManager());
  EXPECT_EQ(1, host->countLog("startBusManager: Memory full."));
  EXPECT_EQ(-50104, busUnload(reinterpret_cast<void *>(0)));
  EXPECT_EQ(0, busLoad(reinterpret_cast<void *>(0)));
  EXPECT_EQ(-50105, busLoad(reinterpret_cast<void *>(0)));
  tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
}

// ------------------------------------------------------------------- identity

TEST_F(DeviceTree, IdentityOfDevicesAndHostBuses) {
  int32_t s = 0;
  tDevice *sim = device(k(" pci"), 0, 5, 0);
  sim->set(kDevEnumAttrBusVariant, k(" sim"), &s);
  sim->set(kDevU32AttrProduct, 0x7001, &s);
  tree->insertDeviceObject(sim, nullptr, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ("PCI:SIM:7001:0000:28-00", signature(sim));

  tDevice *usb = device(k(" usb"), 1);
  usb->set(kDevEnumAttrBusVariant, k("keld"), &s);
  tSSBasicString<char> serial;
  serial.assign("ABCD0000");
  usb->setString(kDevStringAttrSerialIdentifier, serial, &s);
  usb->set(kDevU32AttrActualVendor, 0x3923, &s);
  usb->set(kDevU32AttrProduct, 0x7002, &s);
  tSSBasicString<char> text;
  deviceMakeSignature(usb, text, 1, &s);
  EXPECT_STREQ("USB:NOSERIAL:0001:0000:3923:7002:ff", text.c_str());
  serial.assign("ABCD0012");
  usb->setString(kDevStringAttrSerialIdentifier, serial, &s);
  deviceMakeSignature(usb, text, 1, &s);
  EXPECT_STREQ("ABCD0012:3923:7002:ff", text.c_str());

  // Host buses: numbered per kind; no identity.
  std::vector<tDevice *> serialHosts = hosts(k(" 232"));
  ASSERT_EQ(2u, serialHosts.size());
  std::vector<uint32_t> numbers;
  for (tDevice *h : serialHosts) {
    numbers.push_back(h->get(kDevU32AttrBridgeNumber, &s));
    EXPECT_EQ(numbers.back(), h->get(kDevU32AttrHostBridgeNumber, &s));
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ((std::vector<uint32_t>{0, 1}), numbers);
  EXPECT_EQ(0u, deviceMakeSignature(serialHosts[0], text, 1, &s));
  EXPECT_STREQ("0000000000000000", text.c_str());
  EXPECT_EQ(0, s);
  tDevice *late = device(k(" pci"), 21, 0, 0);  // brings a host bus inserted after the start
  tree->insertDeviceObject(late, nullptr, &s);
  tSSVector<iDevice *> up = tree->findDeviceObjects(iDeviceTree::kParent, nullptr, late, &s);
  ASSERT_EQ(1u, up.size());
  EXPECT_EQ("0000000000000000", signature(static_cast<tDevice *>(up[0])));
  EXPECT_EQ(0u, static_cast<tDevice *>(up[0])->get(kDevU64AttrSignature, &s));
  EXPECT_EQ(kDevNotSet, tDevice::translateOldBusTypeToNewBusType(13, nullptr));  // no status: no answer
  s = 0;
  EXPECT_EQ(kDevNotSet, tDevice::translateOldBusTypeToNewBusType(5, &s));
  EXPECT_EQ(-50003, s);
}

// A chassis module takes its parent's signature; a personality device its
// slot path; without a single parent a module falls back to the numeric form.
TEST_F(DeviceTree, ChassisAndPersonalitySignatures) {
  int32_t s = 0;
  tDevice *bridge = device(k(" pci"), 13, 2, 0);
  bridge->set(kDevU32AttrProduct, 0x7003, &s);
  bridge->set(kDevEnumAttrBridgeType, k("tray"), &s);
  bridge->set(kDevU32AttrBridgeNumber, 14, &s);
  tree->insertDeviceObject(bridge, nullptr, &s);
  ASSERT_EQ(0, s);
  tDevice *module = device(k("tray"), 14);
  module->set(kDevU32AttrProduct, 0x1a2b, &s);
  module->set(kDevU32AttrSlot, 5, &s);
  tSSBasicString<char> text;
  EXPECT_EQ(0x1a2b001400000000u, deviceMakeSignature(module, text, 1, &s));  // no parent yet
  EXPECT_STREQ("1a2b001400000000", text.c_str());
  tree->insertDeviceObject(module, nullptr, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(signature(bridge) + ":1a2b:05", signature(module));

  bridge->set(kDevEnumAttrBridgeType, k("pers"), &s);
  tDevice *personality = device(k("pers"), 14, 3);
  personality->set(kDevEnumAttrEnumerator, bridge->get(kDevEnumAttrChildEnumerator, &s), &s);
  tree->insertDeviceObject(personality, nullptr, &s);
  ASSERT_EQ(0, s);
  tSSVector<char> path = personality->getVectorChar(kDevVectorAttrSlotPath, &s);
  std::string expected = "PER:";
  for (uint32_t i = 0; i < path.size(); ++i) {
    char b[4];
    snprintf(b, sizeof b, i ? "-%02x" : "%02x", uint8_t(path[i]));
    expected += b;
  }
  ASSERT_GT(path.size(), 1u);
  EXPECT_EQ(expected, signature(personality));
  EXPECT_EQ(uint64_t(1) << 32, personality->get(kDevU64AttrSignature, &s));  // old number 1, no product
}

struct AttributeLog : nQVPAL170::nDeviceEvents::iObserverDeviceAttributeChanged {
  std::vector<std::pair<uint32_t, uint64_t>> seen;
  void notify(iDevice *d, uint64_t context, int32_t *) override { seen.push_back({d->getMasterObject(), context}); }
};

// Chassis and slot writes on an attached device raise kind 40 for observers
// of that key; the other attribute-changed kinds cannot be observed.
TEST_F(DeviceTree, AttributeChangedEvents) {
  int32_t s = 0;
  tDevice *d = device(k(" pci"), 15, 1, 0);
  tree->insertDeviceObject(d, nullptr, &s);
  ASSERT_EQ(0, s);
  AttributeLog slot, chassis;
  auto spec = [](uint32_t kind, uint32_t key, AttributeLog *log) {
    tDevObserverSpecification o{};
    o.type = kind;
    o.fromKernel = 1;
    o.pattern = 0xFFFFFFFF;
    o.observer = log;
    o.attributeKey = key;
    o.subSelector = kind;
    o.context = 0x1234 + key;
    return o;
  };
  struct {
    uint32_t kind, key;
    int32_t status;
  } filing[] = {{40, 10, 0},     {40, 9, 0},       {40, 3, -50003}, {41, 10, -50003},
                {42, 9, -50003}, {43, 10, -50003}, {44, 10, -50003}};
  for (const auto &f : filing) {
    s = 0;
    tree->addObserver(spec(f.kind, f.key, f.key == 10 ? &slot : &chassis), &s);
    EXPECT_EQ(f.status, s) << f.kind << "/" << f.key;
  }
  s = 0;
  d->set(kDevU32AttrSlot, 4, &s);
  d->set(kDevU32AttrSerialLow, 4, &s);
  d->setWithoutNotification(kDevU32AttrSlot, 6, &s);
  d->set(kDevU32AttrChassis, 2, &s);
  EXPECT_EQ(0, s);
  using Seen = std::vector<std::pair<uint32_t, uint64_t>>;
  EXPECT_EQ((Seen{{d->getMasterObject(), 0x1234 + 10}}), slot.seen);
  EXPECT_EQ((Seen{{d->getMasterObject(), 0x1234 + 9}}), chassis.seen);

  d->set(kDevEnumAttrBridgeType, k("tray"), &s);  // chassis bridges report nothing
  d->set(kDevU32AttrSlot, 7, &s);
  tDevice *loose = device(k(" pci"), 15, 2, 0);  // not in the tree: nothing either
  loose->set(kDevU32AttrSlot, 7, &s);
  EXPECT_EQ(1u, slot.seen.size());
  tree->removeObserver(spec(40, 10, &slot), &s);
  tree->removeObserver(spec(40, 9, &chassis), &s);
  EXPECT_EQ(0, s);
}

// Removal waits for the deliveries about the device to end (here the bus
// enumerator that insertion runs without the tree lock).
std::atomic<int> gEnumeratorStage{0};
tDevice *gEnumerated = nullptr;
std::atomic<bool> gRemoved{false};
void slowEnumerator(iDevice *d) {
  if (d != gEnumerated) return;
  gEnumeratorStage = 1;
  while (gEnumeratorStage == 1) std::this_thread::yield();  // the remover is on its way
  for (int i = 0; i < 2000 && !gRemoved; ++i) std::this_thread::yield();
  EXPECT_FALSE(gRemoved.load());
  EXPECT_TRUE(gEnumerated->attached());
}

TEST_F(DeviceTree, RemovalWaitsForTheDeviceToBeIdle) {
  auto *m = static_cast<tBusManager *>(iBusManager::getBusManager());
  int32_t s = 0;
  m->registerBusEnumerator(k(" pci"), k("idle"), slowEnumerator, &s);
  ASSERT_EQ(0, s);
  gEnumerated = device(k(" pci"), 16, 0, 0);
  gEnumerated->set(kDevEnumAttrBridgeType, k("idle"), &s);
  gEnumeratorStage = 0;
  gRemoved = false;
  int32_t removeStatus = 1;
  std::thread remover([&] {
    while (gEnumeratorStage == 0) std::this_thread::yield();
    gEnumeratorStage = 2;
    removeStatus = 0;
    tree->removeDeviceObject(gEnumerated, &removeStatus);
    gRemoved = true;
  });
  tree->insertDeviceObject(gEnumerated, nullptr, &s);
  remover.join();
  EXPECT_EQ(0, s);
  EXPECT_EQ(0, removeStatus);
  EXPECT_FALSE(gEnumerated->attached());
  m->unregisterBusEnumerator(k(" pci"), k("idle"), slowEnumerator, &s);
  EXPECT_EQ(0, s);
}

// A released device on which a process still owes completions is kept
// until that process completes (or closes).
TEST_F(DeviceTree, CompletionsOwedKeepAReleasedDevice) {
  int32_t s = 0;
  EXPECT_EQ(-50003, (tree->notifyTreeOfObserversCompletion(0, 1, &s), s));
  s = 0;
  EXPECT_EQ(-50003, (tree->notifyTreeOfObserversCompletion(0xC0FFFFFF, 1, &s), s));
  s = 0;
  uint64_t me = tProcessUtility::getCurrentProcessId();
  auto *d = static_cast<tDevice *>(tree->newDeviceObject());
  uint32_t handle = d->getMasterObject();
  tree->registerPendingObservers(d, me, 2, &s);
  tree->registerPendingObservers(d, me + 1, 1, &s);  // another process's
  ASSERT_EQ(0, s);
  EXPECT_EQ(2u, tree->getPendingObserverCount(d));
  iDevice *ref = d;
  tree->deleteDeviceObject(ref);
  EXPECT_EQ(nullptr, ref);
  EXPECT_EQ(d, tree->_retrieveDeviceObject(handle));  // delete-pending
  tree->insertDeviceObject(d, nullptr, &s);
  EXPECT_EQ(-50101, s);
  s = 0;
  tree->notifyTreeOfObserversCompletion(handle, 5, &s);  // more than owed
  EXPECT_EQ(0, s);
  EXPECT_EQ(0u, tree->getPendingObserverCount(d));
  EXPECT_EQ(d, tree->_retrieveDeviceObject(handle));  // the other process owes one
  tree->notifyTreeOfObserversCompletion(0xFFFFFFFF, 1, &s);
  EXPECT_EQ(d, tree->_retrieveDeviceObject(handle));  // not ours
  tree->unregisterPendingObservers(d, me + 1, 1, &s);
  EXPECT_EQ(0, s);
  tree->unregisterPendingObservers(d, me + 1, 1, &s);
  EXPECT_EQ(-50003, s);
  s = 0;
  tree->registerPendingObservers(d, me, 1, &s);
  tree->notifyTreeOfObserversCompletion(0xFFFFFFFF, 1, &s);
  EXPECT_EQ(0, s);
  EXPECT_EQ(nullptr, tree->_retrieveDeviceObject(handle));
}

// ------------------------------------------------------ device descriptors

struct Descriptor {
  tSSDeviceDescriptor d{};
  Descriptor() { u32(12, 1); }  // bridge type '????'
  Descriptor &u8(uint32_t at, uint8_t v) { return d.bytes[at] = v, *this; }
  Descriptor &u16(uint32_t at, uint16_t v) { return memcpy(d.bytes + at, &v, 2), *this; }
  Descriptor &u32(uint32_t at, uint32_t v) { return memcpy(d.bytes + at, &v, 4), *this; }
  Descriptor &u64(uint32_t at, uint64_t v) { return memcpy(d.bytes + at, &v, 8), *this; }
  uint32_t u32(uint32_t at) const {
    uint32_t v;
    memcpy(&v, d.bytes + at, 4);
    return v;
  }
};

std::vector<uint32_t> numbers(const tSSVector<tDevSignal> &v) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < v.size(); ++i) out.push_back(v[i].number);
  return out;
}

TEST_F(DeviceTree, BuildingFromDescriptorsByBusType) {
  auto built = [&](const Descriptor &desc, int32_t expected) {
    tDevice *d = device(kDevNotSet);
    int32_t s = 0;
    d->buildFromDeviceDescriptor(0x44, &desc.d, &s);
    EXPECT_EQ(expected, s);
    return d;
  };
  int32_t s = 0;
  host->takeLog();
  tDevice *card = built(Descriptor().u32(8, 17).u16(16, 0x7004), -50003);  // refused number
  EXPECT_EQ(kDevNotSet, card->get(kDevEnumAttrBusType, &s));
  EXPECT_EQ(0u, card->get(kDevU32AttrActualProduct, &s));
  EXPECT_EQ(1, host->countLog("deviceK:607 - buildFromDeviceDescriptor: Error building device. status=-50003"));
  tDevice *unknown = built(Descriptor().u32(8, 1).u16(16, 0x7004), -50003);  // fails at the location only
  EXPECT_EQ(0x7004u, unknown->get(kDevU32AttrActualProduct, &s));
  EXPECT_EQ(1, host->countLog("deviceK:893 - buildFromDeviceDescriptor: Error building device. status=-50003"));
  for (uint32_t refused : {15u, 20u, 0u, 5u, 21u}) built(Descriptor().u32(8, refused), -50003);
  s = 0;
  card->buildFromDeviceDescriptor(1, nullptr, &s);
  EXPECT_EQ(-50004, s);

  tDevice *pci = built(Descriptor().u32(8, 2).u8(456, 3).u8(457, 4).u8(458, 1).u8(459, 2).u8(460, 1).u8(461, 1), 0);
  s = 0;
  EXPECT_EQ(k(" pci"), pci->get(kDevEnumAttrBusType, &s));
  EXPECT_EQ((std::vector<uint32_t>{3, 4, 1, 2, 0xE0000000}),
            (std::vector<uint32_t>{pci->get(kDevU32AttrBusNumber, &s), pci->get(kDevU32AttrSocket, &s),
                                   pci->get(kDevU32AttrFunction, &s), pci->get(kDevU32AttrRevision, &s),
                                   pci->get(kDevU32AttrConfigurationWord, &s)}));
  uint32_t *osao = static_cast<uint32_t *>(pci->get(kDevOSAttrHandle, &s));
  ASSERT_NE(nullptr, osao);
  EXPECT_EQ(0x44u, *osao);
  _memDelete(osao);

  tDevice *pccd = built(Descriptor().u32(8, 7).u16(456, 2).u16(458, 0x8005).u8(32, 0x06), 0);
  EXPECT_EQ(5u, pccd->get(kDevU32AttrBusNumber, &s));
  EXPECT_EQ(2u, pccd->get(kDevU32AttrSocket, &s));
  EXPECT_EQ(0x0C000000u, pccd->get(kDevU32AttrConfigurationWord, &s));

  tDevice *vxi = built(Descriptor().u32(8, 11).u32(456, 0xC000).u32(460, 0x40).u8(464, 2).u8(465, 0xFF).u16(468, 9), 0);
  tSSVector<tDevSignal> irq = vxi->get(kDevSignalAttrInterrupts, &s);
  ASSERT_EQ(1u, irq.size());
  EXPECT_EQ(0u, irq[0].type);
  EXPECT_EQ(0xFFFFFFFFu, irq[0].number);
  tSSVector<tDevAddress> a24 = vxi->get(kDevAddressAttrVXI, &s);
  ASSERT_EQ(1u, a24.size());
  EXPECT_EQ(2u, a24[0].space);
  EXPECT_EQ(0xC000u, a24[0].offset);
  EXPECT_EQ(9u, vxi->get(kDevU32AttrSocket, &s));

  // The first flag's bit 3 takes one 32-bit number for every entry; counts
  // beyond the record's room read no further.
  tDevice *wide = built(Descriptor().u32(8, 4).u8(20, 200).u32(21, 0x01020304).u16(32, 8).u16(34, 1), 0);
  tSSVector<tDevSignal> lines = wide->get(kDevSignalAttrInterrupts, &s);
  EXPECT_EQ(std::vector<uint32_t>(7, 0x01020304), numbers(lines));
  EXPECT_EQ(0u, lines[0].type);
  EXPECT_EQ(1u, lines[1].type);

  // The retry setting comes from the record unless it was configured.
  tDevice *retry = built(Descriptor().u32(8, 4).u32(28, 5), 0);
  EXPECT_EQ(5u, retry->get(kDevU32AttrVornRetry, &s));
  retry->settings[2] = {kSettingUser, 9};
  retry->buildFromDeviceDescriptor(0, &Descriptor().u32(8, 4).u32(28, 6).d, &s);
  EXPECT_EQ(9u, retry->get(kDevU32AttrVornRetry, &s));

  const char *product = "Chassis Controller", *maker = "Maker";
  Descriptor firewire;
  firewire.u32(8, 14).u64(456, 0x1122334455667788).u32(464, 0xAA).u32(468, 0xBB).u32(472, 1).u32(476, 2);
  firewire.u32(480, 3).u32(484, 4).u32(488, k("s400")).u32(492, 19);
  firewire.u64(496, uintptr_t(product)).u64(504, uintptr_t(maker));
  tDevice *node = built(firewire, 0);
  EXPECT_EQ(
      (std::vector<uint32_t>{0xAA, 0xBB, 1, 2, 3, 4}),
      (std::vector<uint32_t>{node->get(kDevU32AttrSerialLow, &s), node->get(kDevU32AttrSerialHigh, &s),
                             node->get(kDevU32Attr1394SpecNumber, &s), node->get(kDevU32Attr1394SpecVersion, &s),
                             node->get(kDevU32Attr1394SpecSubversion, &s), node->get(kDevU32Attr1394BaseAddress, &s)}));
  EXPECT_EQ(k("s400"), node->get(kDevEnumAttrMaxTransferSpeed, &s));
  EXPECT_EQ(k("s400"), node->get(kDevEnumAttrTransferSpeed, &s));
  EXPECT_EQ(k("keld"), node->get(kDevEnumAttrBusVariant, &s));
  tSSBasicString<char> text;
  node->getString(kDevStringAttrProductName, text, &s);
  EXPECT_STREQ(product, text.c_str());
  node->getString(kDevStringAttrManufacturerName, text, &s);
  EXPECT_STREQ(maker, text.c_str());
  EXPECT_EQ(0, s);
  tDevice *fromUser = device(kDevNotSet);  // addresses a process sent are not followed
  fromUser->buildFromDeviceDescriptor(0, &firewire.d, &s, 0);
  fromUser->getString(kDevStringAttrProductName, text, &s);
  EXPECT_STREQ("????", text.c_str());
  EXPECT_EQ(0, s);
}

// A legacy database the test fills: descriptors by id.
std::vector<std::pair<uint32_t, Descriptor>> gLegacy;
int32_t legacyDevices(uint32_t kind, uint32_t *count, uint32_t *ids) {
  if (kind != 18) return *count = 0, 0;
  for (uint32_t i = 0; ids && i < *count && i < gLegacy.size(); ++i) ids[i] = gLegacy[i].first;
  *count = uint32_t(gLegacy.size());
  return 0;
}
int32_t legacyBusInfo(uint32_t id, tSSDeviceDescriptor *out) {
  for (const auto &e : gLegacy)
    if (e.first == id) return *out = e.second.d, 0;
  return -50003;
}
// Real OS objects: a PCI device's bus start-up looks at its object.
OSObject *gLegacyObjects[16];
int32_t legacyOSObject(uint32_t id, void **object) {
  OSObject *&o = gLegacyObjects[id % 16];
  if (!o) o = OSString::withCString("legacy");
  *object = o;
  return 0;
}
const tSSLegacyDatabase kLegacy{legacyDevices, legacyBusInfo, legacyOSObject};
std::vector<uint32_t> gConfigured;
void readConfiguration(tDevice *d, int32_t *) { gConfigured.push_back(d->getMasterObject()); }

// At load the tree builds a device from each legacy descriptor: a PCI
// device replaces the one at its place, one the location step refuses is
// left out, and the tree is built once.
TEST_F(DeviceTree, TheTreeIsBuiltFromTheLegacyDatabase) {
  ASSERT_EQ(0, busUnload(reinterpret_cast<void *>(0)));
  tDeviceTreePlatform platform;
  platform.readConfiguration = readConfiguration;
  deviceTreeSetPlatform(platform);
  ASSERT_EQ(0, busLoad(reinterpret_cast<void *>(0)));
  tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
  int32_t s = 0;
  tDevice *old = device(k(" pci"), 22, 1, 0);
  tree->insertDeviceObject(old, nullptr, &s);
  ASSERT_EQ(0, s);
  gLegacy = {{7, Descriptor().u32(8, 2).u8(456, 22).u8(457, 1).u16(16, 0x7006)},
             {8, Descriptor().u32(8, 10).u32(456, 1)},
             {9, Descriptor().u32(8, 15)}};
  ssSetLegacyDatabase(&kLegacy);
  gConfigured.clear();
  host->takeLog();
  EXPECT_EQ(0, busLoad(reinterpret_cast<void *>(4)));
  EXPECT_TRUE(tree->isBuilt());
  EXPECT_FALSE(old->attached());  // the duplicate went
  iDevice *p = tree->newDeviceObject();
  p->set(kDevU32AttrActualProduct, 0x7006, &s);
  tSSVector<iDevice *> pci = tree->findDeviceObjects(iDeviceTree::kSubtree, p, nullptr, &s);
  tree->deleteDeviceObject(p);
  ASSERT_EQ(1u, pci.size());
  auto *built = static_cast<tDevice *>(pci[0]);
  EXPECT_EQ(22u, built->get(kDevU32AttrBusNumber, &s));
  void **osdo = static_cast<void **>(built->get(kDevOSAttrDriver, &s));
  ASSERT_NE(nullptr, osdo);
  EXPECT_EQ(static_cast<void *>(gLegacyObjects[7]), *osdo);
  _memDelete(osdo);
  uint32_t *osao = static_cast<uint32_t *>(built->get(kDevOSAttrHandle, &s));
  ASSERT_NE(nullptr, osao);
  EXPECT_EQ(7u, *osao);
  _memDelete(osao);
  EXPECT_EQ(2u, gConfigured.size());                                        // not the refused one
  EXPECT_EQ(1, host->countLog("deviceK:893 - buildFromDeviceDescriptor"));  // id 9: a host bus
  std::vector<tDevice *> serialHosts = hosts(k(" 232"));
  uint32_t ports = 0;
  for (tDevice *h : serialHosts)
    if (h->get(kDevU32AttrBridgeNumber, &s) == 1)
      ports = tree->findDeviceObjects(iDeviceTree::kChildren, nullptr, h, &s).size();
  EXPECT_EQ(1u, ports);
  uint32_t count = tree->deviceCount();
  tree->buildTree(1, &gLegacy[0].first, &s);  // built already
  EXPECT_EQ(count, tree->deviceCount());
  EXPECT_EQ(0, s);
  tree->buildTree(1, nullptr, &s);
  EXPECT_EQ(-50004, s);

  // Without the OS's configuration reader no device reaches the tree; the
  // build itself succeeds.
  ssSetLegacyDatabase(nullptr);
  made.clear();
  ASSERT_EQ(0, busUnload(reinterpret_cast<void *>(0)));
  deviceTreeSetPlatform(tDeviceTreePlatform());
  ssSetLegacyDatabase(&kLegacy);
  ASSERT_EQ(0, busLoad(reinterpret_cast<void *>(0)));
  tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
  count = tree->deviceCount();
  EXPECT_EQ(0, busLoad(reinterpret_cast<void *>(4)));
  EXPECT_TRUE(tree->isBuilt());
  EXPECT_EQ(count, tree->deviceCount());
  ssSetLegacyDatabase(nullptr);
}

// A host bus for 'ipv4' made while the tree is built gets the 'ipv4'
// stream factory; no other host bus gets one then.
std::vector<uint32_t> gFactoryBuses;
nQVKELD100::iStreamFactory *recordFactory(iDevice *, uint32_t busType, int32_t *) {
  gFactoryBuses.push_back(busType);
  return nullptr;  // the tree falls back to the unsupported factory
}
bool listWithIpv4(tSSVector<uint32_t> &kinds, int32_t *) { return kinds.append(k(" pci")) && kinds.append(k("ipv4")); }

TEST_F(DeviceTree, Ipv4HostBusGetsItsStreamFactory) {
  ASSERT_EQ(0, busUnload(reinterpret_cast<void *>(0)));
  tDeviceTreePlatform platform;
  platform.createStreamFactory = recordFactory;
  deviceTreeSetPlatform(platform);
  busSetHostBusLister(listWithIpv4);
  gFactoryBuses.clear();
  ASSERT_EQ(0, busLoad(reinterpret_cast<void *>(0)));
  tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
  EXPECT_EQ(std::vector<uint32_t>{k("ipv4")}, gFactoryBuses);
  std::vector<tDevice *> ipv4 = hosts(k("ipv4")), pci = hosts(k(" pci"));
  ASSERT_EQ(1u, ipv4.size());
  ASSERT_EQ(1u, pci.size());
  EXPECT_NE(nullptr, ipv4[0]->streamFactory_);
  EXPECT_EQ(nullptr, pci[0]->streamFactory_);
  ASSERT_EQ(0, busUnload(reinterpret_cast<void *>(0)));
  deviceTreeSetPlatform(tDeviceTreePlatform());
  busSetHostBusLister(listHostBuses);
  ASSERT_EQ(0, busLoad(reinterpret_cast<void *>(0)));
  tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
}

TEST_F(DeviceTree, DescriptorRoundTrip) {
  int32_t s = 0;
  tDevice *port = device(k(" 485"), 6);
  tSSDeviceDescriptor *out = port->getDeviceDescriptor(&s);
  Descriptor seen;
  seen.d = *out;
  EXPECT_EQ(1u, seen.u32(8));
  EXPECT_EQ(6u, seen.u32(456));

  tDevice *source = device(k(" pci"), 7, 3, 1);
  source->set(kDevU32AttrProduct, 0x7005, &s);
  source->set(kDevU32AttrSerialLow, 0x5151, &s);
  source->set(kDevU32AttrRevision, 4, &s);
  source->set(kDevEnumAttrClass, k("gpib"), &s);
  tSSVector<tDevSignal> irq, dma;
  irq.append({1, 11});
  dma.append({1, 5});
  dma.append({0, 6});
  source->set(kDevSignalAttrInterrupts, irq, &s);
  source->set(kDevSignalAttrDMAChannels, dma, &s);
  tSSVector<tDevAddress> io, memory;
  io.append({0, 0, 0x300, 0x20});
  memory.append({0, 0, 0xF0000000, 0x1000});
  memory.append({0, 0, 0xF0001000, 0x2000});
  source->set(kDevAddressAttrIO, io, &s);
  source->set(kDevAddressAttrMemory, memory, &s);
  ASSERT_EQ(0, s);
  tDevice *copy = device(kDevNotSet);
  copy->buildFromDeviceDescriptor(9, source->getDeviceDescriptor(&s), &s);
  ASSERT_EQ(0, s);
  for (uint32_t key : {1u, 3u, 0u})
    EXPECT_EQ(source->get(tDevAttributeEnumerated(key), &s), copy->get(tDevAttributeEnumerated(key), &s)) << key;
  for (uint32_t key : {4u, 6u, 7u, 8u})
    EXPECT_EQ(source->get(tDevAttribute32Bit(key), &s), copy->get(tDevAttribute32Bit(key), &s)) << key;
  EXPECT_EQ(0u, copy->get(kDevU32AttrSerialLow, &s));           // the serial number is not taken over
  EXPECT_EQ(0x7005u, copy->get(kDevU32AttrActualProduct, &s));  // the product number becomes the actual one
  EXPECT_EQ(0u, copy->get(kDevU32AttrActualVendor, &s));
  EXPECT_EQ(numbers(irq), numbers(copy->get(kDevSignalAttrInterrupts, &s)));
  EXPECT_EQ(numbers(dma), numbers(copy->get(kDevSignalAttrDMAChannels, &s)));
  EXPECT_EQ(numbers(dma), numbers(copy->get(kDevSignalAttrDMARequests, &s)));  // requests follow the channels
  EXPECT_EQ(0u, copy->get(kDevSignalAttrDMAChannels, &s)[1].type);
  tSSVector<tDevAddress> back = copy->get(kDevAddressAttrMemory, &s);
  ASSERT_EQ(2u, back.size());
  EXPECT_EQ(0xF0001000u, back[1].offset);
  EXPECT_EQ(0x2000u, back[1].count);
  EXPECT_EQ(0x300u, copy->get(kDevAddressAttrIO, &s)[0].offset);
  EXPECT_EQ(0, s);
}

// ------------------------------------------------------------ device dump

std::string dump(tDevice *d) {
  tSSBasicString<char> text;
  int32_t s = 0;
  d->toString(text, &s);
  EXPECT_EQ(0, s);
  return text.c_str();
}
std::string padded(const char *label) { return (label + std::string(30, ' ')).substr(0, 30); }

TEST_F(DeviceTree, DeviceDumpShowsTheRowsThatApply) {
  int32_t s = 0;
  tDevice *pci = device(k(" pci"), 23, 1, 0);
  pci->set(kDevU32AttrRevision, 2, &s);
  tSSVector<char> unique;
  unique.append(char(0x00));
  unique.append(char(0xAB));
  pci->setVectorChar(kDevVectorAttrSlotPathUniquifier, unique, &s);
  tree->insertDeviceObject(pci, nullptr, &s);
  ASSERT_EQ(0, s);
  std::string text = dump(pci);
  for (std::string line :
       {padded("Manufacturer Name:") + "Unknown\n", padded("Bus Type:") + "' pci'\n",
        padded("Slot Number:") + "0xffffffff (4294967295)\n", padded("Revision Number:") + "0x00000002 (2)\n",
        padded("Function Number:") + "0x00000000 (0)\n", padded("Slot Path Uniquifier:") + "\n00-ab\n",
        padded("Slot Path:") + "\n", padded("Signal Interrupts:") + "\n                              None\n"})
    EXPECT_NE(std::string::npos, text.find(line)) << line;
  for (const char *absent : {"1394", "Device Class:", "Link Width", "Max Transfer Speed:"})
    EXPECT_EQ(std::string::npos, text.find(absent)) << absent;
  EXPECT_EQ(0u, text.find(padded("Manufacturer Name:")));
  EXPECT_EQ(text.size() - 1 - 30 - strlen("0xffffffff (4294967295)"), text.rfind(padded("VORN Retry:")));

  tDevice *node = device(k("1394"));
  node->set(kDevEnumAttrLinkWidth, 4, &s);  // no maximum width: no width rows
  node->set(kDevEnumAttrMaxTransferSpeed, 100, &s);
  text = dump(node);
  for (const char *row : {"1394 Generation Count:", "1394 Spec Number:", "1394 Spec version:", "1394 Spec Subversion:",
                          "1394 Base Address:"})
    EXPECT_NE(std::string::npos, text.find(padded(row) + "0x00000000 (0)\n")) << row;
  EXPECT_EQ(std::string::npos, text.find("Slot Path:"));
  EXPECT_EQ(std::string::npos, text.find("Link Width"));
  EXPECT_NE(std::string::npos, text.find(padded("Max Transfer Speed:") + "0x00000064 (100)\n"));
  node->set(kDevEnumAttrMaxLinkWidth, 8, &s);
  text = dump(node);
  EXPECT_NE(std::string::npos, text.find(padded("Max PCIExpress Link Width:") + "0x00000008 (8)\n"));
  EXPECT_NE(std::string::npos, text.find(padded("Current PCIe Link Width:") + "0x00000004 (4)\n"));
}

TEST_F(DeviceTree, AttributeTextByKind) {
  int32_t s = 0;
  tDevice *d = device(k(" vxi"));
  tSSVector<tDevAddress> spaces;
  spaces.append({1, 3, 0x123456789, 0x40});
  spaces.append({7, 0, 0x10, 0x20});
  d->set(kDevAddressAttrVXI, spaces, &s);
  d->set(kDevAddressAttrMemory, spaces, &s);
  tSSVector<tDevSignal> odd;
  odd.append({2, 9});
  d->set(kDevSignalAttrDMAChannels, odd, &s);
  ASSERT_EQ(0, s);
  const std::string pad(30, ' ');
  struct {
    std::function<void(tSSBasicString<char> &, int32_t *)> write;
    std::string text;
  } cases[] = {
      {[&](auto &t, auto *st) { d->toString(kDevAddressAttrVXI, t, st); },
       std::string(29, ' ') + "VXI A16 space...\n" + pad + "window occurrence:  3...\n" + pad +
           "address of offset 0x00000001::23456789\n" + pad + "byte count 0x00000000::00000040\n\n" + pad +
           "window occurrence:  0...\n" + pad + "address of offset 0x00000000::00000010\n" + pad +
           "byte count 0x00000000::00000020\n\n"},
      {[&](auto &t, auto *st) { d->toString(kDevAddressAttrMemory, t, st); },
       pad + "address of offset 0x00000001::23456789\n" + pad + "byte count 0x00000000::00000040\n\n" + pad +
           "address of offset 0x00000000::00000010\n" + pad + "byte count 0x00000000::00000020\n\n"},
      {[&](auto &t, auto *st) { d->toString(kDevSignalAttrDMAChannels, t, st); }, ""},
      {[&](auto &t, auto *st) { d->toString(kDevSignalAttrInterrupts, t, st); }, pad + "None\n"},
      {[&](auto &t, auto *st) { d->toString(kDevVectorAttrSlotPathUniquifier, t, st); }, ""},
      {[&](auto &t, auto *st) { d->toString(tDevAttribute32Bit(0x7777), t, st); }, "0x00000000 (0)\n"},
      {[&](auto &t, auto *st) { d->toString(kDevStringAttrProductName, t, st); }, "Unknown\n"},
      {[&](auto &t, auto *) { d->_getDisplayName(t); }, "???? (dev signature: \"????\""},
  };
  for (const auto &c : cases) {
    tSSBasicString<char> text;
    int32_t st = 0;
    c.write(text, &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(c.text, text.c_str());
  }
  tSSBasicString<char> name;
  tSSBasicString<char> product;
  product.assign("Demo Board");
  d->setString(kDevStringAttrProductName, product, &s);
  d->set(kDevU32AttrSerialLow, 0x1A2B, &s);
  d->_getDisplayName(name);
  EXPECT_STREQ("Demo Board (serial num:1a2b)", name.c_str());
  tSSBasicString<char> text;
  s = -50003;  // a failed status: nothing is written
  d->toString(kDevU32AttrHandle, text, &s);
  EXPECT_STREQ("", text.c_str());
}

// ------------------------------------------------------------ bus manager

// The kernel's bus manager files the simulated and PCI flavors at its
// start; a simulated device gets its flavor whatever its bus type.
TEST_F(DeviceTree, SimulatedDevicesGetTheSimulatedFlavor) {
  auto *m = static_cast<tBusManager *>(iBusManager::getBusManager());
  EXPECT_EQ(busNewSimulatedFlavor, m->_retrieveBusFlavor(k(" sim"), k("pure")));
  int32_t s = 0;
  tDevice *sim = device(k(" pci"), 17, 1, 0);
  sim->set(kDevEnumAttrBusVariant, k(" sim"), &s);
  tDevice *real = device(k(" pci"), 17, 2, 0);
  tree->insertDeviceObject(sim, nullptr, &s);
  tree->insertDeviceObject(real, nullptr, &s);
  ASSERT_EQ(0, s);
  tBusFlavor *flavor = m->newFlavorObject(nullptr, sim->getMasterObject());
  ASSERT_NE(nullptr, flavor);
  EXPECT_EQ(sim->getMasterObject(), flavor->_getDeviceHandle());
  EXPECT_EQ(m, flavor->busManager);
  EXPECT_NE(nullptr, flavor->ingredients);
  EXPECT_EQ(nullptr, flavor->windowDescriptor);
  EXPECT_EQ(0, flavor->flush());
  delete flavor;
  flavor = m->newFlavorObject(nullptr, real->getMasterObject());  // the PCI flavor
  ASSERT_NE(nullptr, flavor);
  EXPECT_EQ(real->getMasterObject(), flavor->_getDeviceHandle());
  delete flavor;
}

// A bus object held by the test, so that the task's references never
// reach 0 and destroy it.
struct Shell : tBusShell {
  Shell() { referenceCount = 3; }
};

TEST_F(DeviceTree, ATaskLosesItsBusObjectReferencesAtClose) {
  auto *provider = startKernelService();
  ASSERT_NE(nullptr, provider);
  SimTask task(300);
  ASSERT_TRUE(task.open(provider));
  Shell bus;
  auto *m = static_cast<tBusManager *>(iBusManager::getBusManager());
  int32_t s = 0;
  task.run([&] {
    m->registerBusObject(0xFFFFFFFF, &bus, &s);
    m->registerBusObject(0xFFFFFFFF, &bus, &s);
  });
  ASSERT_EQ(0, s);
  EXPECT_EQ(3u, bus.referenceCount);
  // A released device the task still owes a completion on goes with the task.
  auto *d = static_cast<tDevice *>(tree->newDeviceObject());
  uint32_t handle = d->getMasterObject();
  task.run([&] { tree->registerPendingObservers(d, tProcessUtility::getCurrentProcessId(), 1, &s); });
  iDevice *ref = d;
  tree->deleteDeviceObject(ref);
  EXPECT_EQ(d, tree->_retrieveDeviceObject(handle));
  task.close();
  EXPECT_EQ(1u, bus.referenceCount);
  EXPECT_EQ(nullptr, tree->_retrieveDeviceObject(handle));
  provider->terminate();
  OSSafeReleaseNULL(provider);
}

// Devices a task made through the gate and still holds go when it closes,
// loose ones and those in the tree with their subtrees. Past its limit it
// is refused, others are not, and a device it releases makes room again.
TEST_F(DeviceTree, ATaskLosesTheDevicesItMadeAtClose) {
  auto *provider = startKernelService();
  ASSERT_NE(nullptr, provider);
  SimTask task(301);
  ASSERT_TRUE(task.open(provider));
  const uint32_t limit = tDeviceTree::kMaxProcessDevices;
  uint64_t process = task.run([] { return tProcessUtility::getCurrentProcessId(); });
  std::vector<uint32_t> held = task.run([&] {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i <= limit; ++i) v.push_back(tree->newKernelDeviceObject());
    return v;
  });
  EXPECT_EQ(0xFFFFFFFFu, held.back());
  held.pop_back();
  EXPECT_EQ(held.end(), std::find(held.begin(), held.end(), 0xFFFFFFFFu));
  EXPECT_EQ(limit, tree->processDeviceCount(process));
  uint32_t other = tree->newKernelDeviceObject();  // another process's
  EXPECT_NE(0xFFFFFFFFu, other);
  uint32_t h = held[0], refs = 0;
  task.run([&] { tree->deleteKernelDeviceObject(h, refs); });
  EXPECT_EQ(limit - 1, tree->processDeviceCount(process));
  held[0] = task.run([&] { return tree->newKernelDeviceObject(); });
  EXPECT_NE(0xFFFFFFFFu, held[0]);
  // Released while another process owes completions on it: kept, but no
  // longer the task's.
  uint32_t owed = held.back();
  held.pop_back();
  tDevice *kept = tree->_retrieveDeviceObject(owed);
  int32_t s = 0;
  tree->registerPendingObservers(kept, 0x5150, 1, &s);
  h = owed;
  task.run([&] { tree->deleteKernelDeviceObject(h, refs); });
  EXPECT_EQ(kept, tree->_retrieveDeviceObject(owed));
  EXPECT_EQ(limit - 1, tree->processDeviceCount(process));

  // A bridge with a device below it, in the tree.
  auto shape = [&](uint32_t handle, uint32_t busType, uint32_t bus) {
    tDevice *d = tree->_retrieveDeviceObject(handle);
    d->set(kDevEnumAttrBusType, busType, &s);
    d->set(kDevU32AttrBusNumber, bus, &s);
    d->_setOSDefaults(&s);
    return d;
  };
  tDevice *bridge = shape(held[1], k(" pci"), 21), *below = shape(held[2], k("brdg"), 22);
  bridge->set(kDevEnumAttrBridgeType, k("brdg"), &s);
  bridge->set(kDevU32AttrBridgeNumber, 22, &s);
  bridge->set(kDevEnumAttrChildEnumerator, k("  os"), &s);
  task.run([&] {
    tree->insertDeviceObject(bridge, nullptr, &s);
    tree->insertDeviceObject(below, bridge, &s);
  });
  ASSERT_EQ(0, s);
  ASSERT_TRUE(below->attached());

  task.close();
  EXPECT_EQ(0u, tree->processDeviceCount(process));
  int left = 0;
  for (uint32_t handle : held) left += tree->_retrieveDeviceObject(handle) != nullptr;
  EXPECT_EQ(0, left);
  EXPECT_NE(nullptr, tree->_retrieveDeviceObject(other));
  tree->deleteKernelDeviceObject(other, refs);
  EXPECT_EQ(0xFFFFFFFFu, other);
  EXPECT_EQ(kept, tree->_retrieveDeviceObject(owed));
  tree->unregisterPendingObservers(kept, 0x5150, 1, &s);
  EXPECT_EQ(0, s);
  h = owed;
  tree->deleteKernelDeviceObject(h, refs);
  EXPECT_EQ(nullptr, tree->_retrieveDeviceObject(owed));
  provider->terminate();
  OSSafeReleaseNULL(provider);
}

// ------------------------------------------------------ gate and C forms

// One raw gate request of interface 6 in this process.
struct GateRequest : tGateRequestOf<GateRequest> {
  alignas(8) uint8_t reply[256] = {};
  explicit GateRequest(uint32_t method) : tGateRequestOf(palgate::kInterfaceDevice, method) {}
  int32_t run() {
    gateDispatchCall(data(), size(), reply, sizeof reply);
    int32_t st;
    memcpy(&st, reply, 4);
    return st;
  }
};

// A process's descriptor sets no OS attribute and follows no text address,
// whatever its location area holds.
TEST_F(DeviceTree, GateDescriptorsSetNoOSAttributes) {
  const char *name = "Kernel Text";
  Descriptor firewire, card;
  firewire.u32(8, 14).u64(456, 0x1122334455667788).u64(496, uintptr_t(name)).u64(504, uintptr_t(name));
  card.u32(8, 7).u64(460, 0x1111).u64(468, 0x2222);
  for (Descriptor *desc : {&firewire, &card}) {
    tDevice *d = device(kDevNotSet);
    GateRequest call(palgate::device::kBuildFromDeviceDescriptor);
    call.u32(d->getMasterObject()).u32(0x55).u32(1).raw(desc->d.bytes, sizeof desc->d).u32(1).u32(0);
    ASSERT_EQ(0, call.run());
    int32_t element;
    memcpy(&element, call.reply + 12, 4);
    EXPECT_EQ(0, element);
    int32_t s = 0;
    for (uint32_t key : {k("osdo"), k("osdi"), k("osmi")})
      EXPECT_EQ(nullptr, d->get(tDevAttributeOS(key), &s)) << std::hex << key;
    tSSBasicString<char> text;
    d->getString(kDevStringAttrProductName, text, &s);
    EXPECT_STREQ("????", text.c_str());
    uint32_t *osao = static_cast<uint32_t *>(d->get(kDevOSAttrHandle, &s));
    ASSERT_NE(nullptr, osao);  // the OS handle the call names
    EXPECT_EQ(0x55u, *osao);
    _memDelete(osao);
  }
}

// A device a gate call holds outlives its release: the handle goes at once,
// the object with the last holder; a held device is not inserted again.
TEST_F(DeviceTree, ADeviceHeldByAGateCallIsFreedByItsLastHolder) {
  auto *d = static_cast<tDevice *>(tree->newDeviceObject());
  uint32_t handle = d->getMasterObject();
  EXPECT_EQ(nullptr, tree->_holdDeviceObject(0));
  EXPECT_EQ(nullptr, tree->_holdDeviceObject(0xFFFFFFFF));
  ASSERT_EQ(d, tree->_holdDeviceObject(handle));
  ASSERT_EQ(d, tree->_holdDeviceObject(handle));
  uint32_t h = handle, refs = 7;
  tree->deleteKernelDeviceObject(h, refs);
  EXPECT_EQ(0xFFFFFFFFu, h);
  EXPECT_EQ(0u, refs);
  EXPECT_EQ(nullptr, tree->_retrieveDeviceObject(handle));
  int32_t s = 0;
  d->set(kDevU32AttrBusNumber, 9, &s);  // still a whole object
  EXPECT_EQ(9u, d->get(kDevU32AttrBusNumber, &s));
  tree->insertDeviceObject(d, nullptr, &s);
  EXPECT_EQ(-50101, s);
  tree->_releaseHeldDeviceObject(d);
  tree->_releaseHeldDeviceObject(d);  // the object goes here (ASan sees any later use)
  h = 0;
  tree->deleteKernelDeviceObject(h, refs);
  EXPECT_EQ(0xFFFFFFFFu, h);
  uint32_t fresh = tree->newKernelDeviceObject();
  EXPECT_NE(0xFFFFFFFFu, fresh);
  iDevice *made = tree->_retrieveDeviceObject(fresh);
  ASSERT_NE(nullptr, made);
  tree->deleteDeviceObject(made);
  EXPECT_EQ(nullptr, made);
}

TEST(Ipv4Text, ParsesAndFormats) {
  struct Case {
    const char *text;
    uint32_t address;
    int32_t status;
  } cases[] = {
      {"192.168.0.1", 0xC0A80001, 0},
      {"255.255.255.255", 0xFFFFFFFF, 0},
      {"0.0.0.0", 0, 0},
      {"1..2.3", 0x01000203, 0},
      {"010.0.0.1", 0x0A000001, 0},
      {"256.0.0.1", 0, -50017},
      {"1.2.3.256", 0, -50017},
      {"1.2.3", 0, -50017},
      {"1.2.3.4.5", 0, -50017},
      {"1.2.3.x", 0, -50017},
      {"", 0, -50017},
      {" 1.2.3.4", 0, -50017},
      {"99999999999.1.1.1", 0, -50017},
      {"1.2.3.-4", 0, -50017},
  };
  for (const Case &c : cases) {
    int32_t s = 0;
    EXPECT_EQ(c.address, _ipv4AddressFromString(c.text, &s)) << c.text;
    EXPECT_EQ(c.status, s) << c.text;
  }
  int32_t held = -50004;
  EXPECT_EQ(0u, _ipv4AddressFromString("x", &held));
  EXPECT_EQ(-50004, held);
  EXPECT_EQ(0u, _ipv4AddressFromString(nullptr, nullptr));
  EXPECT_STREQ("192.168.0.1", _ipv4AddressToString(0xC0A80001).c_str());
  EXPECT_STREQ("255.255.255.255", _ipv4AddressToString(0xFFFFFFFF).c_str());
  EXPECT_STREQ("0.0.0.0", _ipv4AddressToString(0).c_str());
}

TEST_F(DeviceTree, PlainDeviceFunctions) {
  int32_t s = 0;
  iDeviceTree *t = iDeviceTree_getDeviceTree();
  ASSERT_EQ(tree, t);
  iDevice *d = iDeviceTree_newDeviceObject(t);
  ASSERT_NE(nullptr, d);
  made.push_back(d);
  tDevSignalList *none = iDevice_getSignal(d, kDevSignalAttrInterrupts, &s);
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(0u, none->count);
  _memDelete(none);

  alignas(8) uint8_t signalBytes[4 + 8 * 2];
  auto *signals = reinterpret_cast<tDevSignalList *>(signalBytes);
  signals->count = 2;
  tDevSignal pair[2] = {{1, 11}, {0, 12}};
  memcpy(signalBytes + 4, pair, sizeof pair);
  iDevice_setSignal(d, kDevSignalAttrInterrupts, signals, &s);
  ASSERT_EQ(0, s);
  tDevSignalList *back = iDevice_getSignal(d, kDevSignalAttrInterrupts, &s);
  ASSERT_NE(nullptr, back);
  ASSERT_EQ(2u, back->count);
  EXPECT_EQ(12u, (back->entries + 1)->number);
  _memDelete(back);

  alignas(8) uint8_t addressBytes[8 + 24];
  auto *ranges = reinterpret_cast<tDevAddressList *>(addressBytes);
  ranges->count = 1;
  tDevAddress range{0, 0, 0x1234567890ull, 0x100};
  memcpy(addressBytes + 8, &range, sizeof range);
  iDevice_setAddress(d, kDevAddressAttrMemory, ranges, &s);
  tDevAddressList *got = iDevice_getAddress(d, kDevAddressAttrMemory, &s);
  ASSERT_NE(nullptr, got);
  ASSERT_EQ(1u, got->count);
  EXPECT_EQ(0x1234567890ull, got->entries[0].offset);
  _memDelete(got);
  iDevice_setAddress(d, kDevAddressAttrMemory, nullptr, &s);
  EXPECT_EQ(-50004, s);
  s = 0;
  ranges->count = 0xFFFFFFFF;
  iDevice_setAddress(d, kDevAddressAttrMemory, ranges, &s);
  EXPECT_EQ(-50003, s);

  s = 0;
  tSSBasicString<char> name;
  name.assign("0123456789ABCDEF");
  d->setString(kDevStringAttrProductName, name, &s);
  char *copy = iDevice_getString(d, kDevStringAttrProductName, &s);
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("0123456789ABCDEF", copy);
  _memDelete(copy);
  int32_t failedAlready = -50001;
  EXPECT_EQ(nullptr, iDevice_getString(d, kDevStringAttrProductName, &failedAlready));

  iDevice_setU32(d, kDevU32AttrBusNumber, 5, &s);
  EXPECT_EQ(5u, iDevice_getU32(d, kDevU32AttrBusNumber, &s));
  iDevice_setEnumerated(d, kDevEnumAttrBusType, k(" pci"), &s);
  EXPECT_EQ(k(" pci"), iDevice_getEnumerated(d, kDevEnumAttrBusType, &s));
  EXPECT_EQ(d->getMasterObject(), iDevice_getMasterObject(d));
  EXPECT_EQ(0, s);

  // Text: the length needed with a null buffer, a cut copy, the whole text.
  uint32_t length = 0;
  iDevice_toString(d, nullptr, &length, &s);
  tSSBasicString<char> dump;
  d->toString(dump, &s);
  EXPECT_EQ(dump.size() + 1, length);
  char small[8];
  uint32_t smallLength = sizeof small;
  iDevice_toString(d, small, &smallLength, &s);
  EXPECT_EQ(length, smallLength);
  EXPECT_EQ(std::string(dump.c_str(), 7), small);
  std::vector<char> whole(length);
  iDevice_toString(d, whole.data(), &length, &s);
  EXPECT_STREQ(dump.c_str(), whole.data());
  uint32_t some = 4;
  iDevice_toString(d, nullptr, &some, &s);
  EXPECT_EQ(-50004, s);
  s = 0;
  iDeviceTree_toString(t, nullptr, nullptr, &s);
  EXPECT_EQ(-50004, s);
  s = 0;
  uint32_t treeLength = 0;
  iDeviceTree_toString(t, nullptr, &treeLength, &s);
  EXPECT_GT(treeLength, length);

  tDevDeviceList *all = iDeviceTree_findDeviceObjects(t, iDeviceTree::kSubtree, nullptr, nullptr, &s);
  ASSERT_NE(nullptr, all);
  EXPECT_EQ(tree->deviceCount() - 1, all->count);  // every device in the tree; d is not
  EXPECT_EQ(k("root"), (all->entries + all->count - 1)[0]->get(kDevEnumAttrBusType, &s));
  _memDelete(all);
  tDevDeviceList *nothing = iDeviceTree_findDeviceObjects(t, iDeviceTree::kChildren, nullptr, d, &s);
  ASSERT_NE(nullptr, nothing);  // d is not in the tree: -50104, an empty list
  EXPECT_EQ(0u, nothing->count);
  EXPECT_EQ(-50104, s);
  _memDelete(nothing);

  iDevice *gone = nullptr;
  iDeviceTree_deleteDeviceObject(t, gone);
  EXPECT_EQ(nullptr, gone);
  iDevice *mine = iDeviceTree_newDeviceObject(t);
  iDeviceTree_deleteDeviceObject(t, mine);
  EXPECT_EQ(nullptr, mine);
}

}  // namespace
