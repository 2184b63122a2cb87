// Device events of the kernel tree: kernel observers called directly, user
// processes notified over their kernel-to-user queue (decoded here byte by
// byte), the completions they owe, power transitions, the observer gate
// methods 6.6-6.11 and their refusals of malformed specifications.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gate/deviceGateK.h"
#include "palkern_fixture.h"
#include "qv/pal/kernel/gateK.h"
#include "qv/pal/palInitCln.h"
#include "qv/testing/fixtures/palgate/GateRequest.h"

namespace {

using kernelhost::SimTask;
namespace ev = nQVPAL170::nDeviceEvents;

bool evHostBuses(tSSVector<uint32_t> &kinds, int32_t *) {
  for (uint32_t kind : {k(" pci"), k(" pci")}) kinds.append(kind);
  return true;
}

// Every event a kernel observer hears, as (kind, device handle).
struct EvLog : ev::iObserverDeviceInserted, ev::iObserverPowerSuspend, ev::iObserverDeviceAttributeChanged {
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  int32_t failOn = 0;  // a status to set for this device handle
  int32_t failWith = 0;
  void note(uint32_t kind, iDevice *d, int32_t *status) {
    seen.push_back({kind, d->getMasterObject()});
    if (failOn && d->getMasterObject() == uint32_t(failOn)) palSetError(status, failWith);
  }
  void notify(iDevice *d, int32_t *status) override { note(2, d, status); }
  void notify(iDevice *d, uint32_t, int32_t *status) override { note(37, d, status); }
  void notify(iDevice *d, uint64_t context, int32_t *status) override { note(uint32_t(40 + context), d, status); }
};

// Observers whose notice has the signature of one above need objects of
// their own.
struct EvRestoreLog : ev::iObserverPowerRestore {
  std::vector<uint32_t> handles;
  void notify(iDevice *d, int32_t *) override { handles.push_back(d->getMasterObject()); }
};
struct EvConfirmLog : ev::iObserverConfirmPowerSuspend {
  int calls = 0;
  int32_t notify(iDevice *, uint32_t, int32_t *) override { return ++calls, 1; }
};

tDevObserverSpecification kernelSpec(uint32_t kind, void *observer, uint32_t pattern = 0xFFFFFFFF) {
  tDevObserverSpecification s{};
  s.type = kind;
  s.fromKernel = 1;
  s.process = nullptr;
  s.pattern = pattern;
  s.observer = observer;
  return s;
}

// A gate request handed to a stub directly: the header stays zero (no stub
// reads it), the items follow.
struct EvRequest : tGateRequestOf<EvRequest> {
  EvRequest() : tGateRequestOf(0, 0) {}
  // A specification with count records of its kind's size.
  void spec(uint32_t kind, uint32_t pattern, uint64_t observer, uint32_t count = 1, uint32_t recordBytes = 0) {
    u32(kind);
    u32(count);
    uint32_t size = kind >= 40 && kind <= 44 ? 48 : 32;
    if (!recordBytes) recordBytes = count * size;
    std::vector<uint8_t> r(recordBytes, 0);
    uint32_t words[8] = {kind, 1, 0xAAAAAAAA, 0xAAAAAAAA, pattern, 0, uint32_t(observer), uint32_t(observer >> 32)};
    if (!r.empty()) memcpy(r.data(), words, recordBytes < 32 ? recordBytes : 32);
    if (!r.empty()) raw(r.data(), r.size());
  }
};

// Runs one stub as the task; the gate status and the reply's items (after
// the two words the dispatcher frames).
struct EvReply {
  int32_t gate = 0;
  std::vector<uint32_t> items;
};
EvReply evCall(SimTask &t, void (*stub)(tGateReader &, tGateWriter &, int32_t *), EvRequest &q) {
  EvReply out;
  t.run([&] {
    uint8_t buffer[256] = {};
    tGateReader r(q.bytes.data(), uint32_t(q.bytes.size()));
    tGateWriter w(buffer, sizeof buffer);
    stub(r, w, &out.gate);
    for (uint32_t at = 8; at < w.need(); at += 4) {
      uint32_t v;
      memcpy(&v, buffer + at, 4);
      out.items.push_back(v);
    }
    return 0;
  });
  return out;
}

uint32_t evWord(const std::string &m, uint32_t at) {
  uint32_t v = 0;
  memcpy(&v, m.data() + at, 4);
  return v;
}

class DeviceEvents : public PalKernel {
 protected:
  void SetUp() override {
    busSetHostBusLister(evHostBuses);
    PalKernel::SetUp();
    tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
    ASSERT_NE(nullptr, tree);
    for (SimTask *t : {&a, &b}) EXPECT_EQ(t->run([] { return initMgr(kInitClnEveryProcess); }), 0);
  }
  void TearDown() override {
    for (SimTask *t : {&a, &b}) t->run([] { return cleanupMgr(kInitClnEveryProcess); });
    for (iDevice *&d : made) tree->deleteDeviceObject(d);
    PalKernel::TearDown();
    busSetHostBusLister(nullptr);
  }
  // A PCI device on bus 0, in the tree below its host bus.
  tDevice *pciDevice(uint32_t socket) {
    auto *d = static_cast<tDevice *>(tree->newDeviceObject());
    int32_t s = 0;
    d->set(kDevEnumAttrBusType, k(" pci"), &s);
    d->set(kDevU32AttrBusNumber, 0, &s);
    d->set(kDevU32AttrSocket, socket, &s);
    d->_setOSDefaults(&s);
    tree->insertDeviceObject(d, nullptr, &s);
    EXPECT_EQ(0, s);
    made.push_back(d);
    return d;
  }
  std::vector<tDevice *> all() {
    int32_t s = 0;
    tSSVector<iDevice *> v = tree->findDeviceObjects(iDeviceTree::kSubtree, nullptr, nullptr, &s);
    std::vector<tDevice *> out;
    for (uint32_t i = 0; i < v.size(); ++i) out.push_back(static_cast<tDevice *>(v[i]));
    return out;
  }
  tDevice *parentOf(tDevice *d) {
    int32_t s = 0;
    tSSVector<iDevice *> v = tree->findDeviceObjects(iDeviceTree::kParent, nullptr, d, &s);
    return v.size() ? static_cast<tDevice *>(v[0]) : nullptr;
  }
  // Opens the task's kernel-to-user channel on q.
  void openChannel(SimTask &t, K2uQueue &q) {
    EvRequest r;
    tMsgQBoundaryHandle h = q.handle();
    r.bytes.resize(24 + sizeof h);
    memcpy(r.bytes.data() + 24, &h, sizeof h);
    int32_t gs = 0;
    t.run([&] {
      uint8_t reply[16] = {};
      tGateReader rd(r.bytes.data(), uint32_t(r.bytes.size()));
      tGateWriter w(reply, sizeof reply);
      k2uStubTable[0](rd, w, &gs);
      return 0;
    });
    ASSERT_EQ(0, gs);
  }
  // Ends the task's channel (gate 0.1), before its queue goes away.
  void closeChannel(SimTask &t) {
    EvRequest r;
    r.u32(0);
    int32_t gs = 0;
    t.run([&] {
      uint8_t reply[16] = {};
      tGateReader rd(r.bytes.data(), uint32_t(r.bytes.size()));
      tGateWriter w(reply, sizeof reply);
      k2uStubTable[1](rd, w, &gs);
      return 0;
    });
    EXPECT_EQ(0, gs);
  }
  tDeviceTree *tree = nullptr;
  std::vector<iDevice *> made;
  SimTask a{600}, b{601};
};

// ------------------------------------------------------------ kernel observers

TEST_F(DeviceEvents, AnInsertedObserverIsCaughtUpParentsFirstAndHearsLaterStarts) {
  pciDevice(3);
  EvLog log;
  tDevObserverSpecification spec = kernelSpec(2, static_cast<ev::iObserverDeviceInserted *>(&log));
  tSSVector<tDevObserverSpecification *> list;
  list.append(&spec);
  int32_t s = 0;
  tree->addObservers(list, &s);
  ASSERT_EQ(0, s);
  std::vector<tDevice *> devices = all();
  ASSERT_EQ(devices.size(), log.seen.size());  // one each, the root included
  std::vector<uint32_t> order;
  for (auto &[kind, handle] : log.seen) {
    EXPECT_EQ(2u, kind);
    order.push_back(handle);
  }
  EXPECT_EQ(devices.back()->getMasterObject(), order.front());  // the root first
  for (tDevice *d : devices) {
    tDevice *p = parentOf(d);
    if (!p) continue;
    auto self = std::find(order.begin(), order.end(), d->getMasterObject());
    auto parent = std::find(order.begin(), order.end(), p->getMasterObject());
    EXPECT_LT(parent, self) << std::hex << d->getMasterObject();
  }
  // Filed for starts too: a new device is reported once.
  log.seen.clear();
  tDevice *d = pciDevice(4);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{2, d->getMasterObject()}}), log.seen);
  EXPECT_EQ(1u, tree->specificationExistsInKernel(spec, &s));
  tree->removeObservers(list, &s);
  EXPECT_EQ(0, s);
  EXPECT_EQ(0u, tree->specificationExistsInKernel(spec, &s));
}

// Suspend reaches the subtree bottom-up, restore top-down; both leave the
// state in every device's power word; a descendant's error is a warning.
TEST_F(DeviceEvents, SuspendThenRestoreReachTheSubtree) {
  tDevice *child = pciDevice(5);
  tDevice *host = parentOf(child);
  ASSERT_NE(nullptr, host);
  EvLog suspended;
  EvRestoreLog restored;
  EvConfirmLog queried;  // must hear nothing once suspended
  int32_t s = 0;
  tDevObserverSpecification s37 = kernelSpec(37, static_cast<ev::iObserverPowerSuspend *>(&suspended));
  tDevObserverSpecification s39 = kernelSpec(39, static_cast<ev::iObserverPowerRestore *>(&restored));
  tDevObserverSpecification s36 = kernelSpec(36, static_cast<ev::iObserverConfirmPowerSuspend *>(&queried));
  for (auto *spec : {&s37, &s39, &s36}) tree->addObserver(*spec, &s);
  ASSERT_EQ(0, s);
  suspended.failOn = int32_t(child->getMasterObject());
  suspended.failWith = kPalErrMemoryFull;
  tree->suspendDeviceObject(host, 10, &s);
  EXPECT_EQ(-kPalErrMemoryFull, s);  // the child's error, as a warning
  using Seen = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ((Seen{{37, child->getMasterObject()}, {37, host->getMasterObject()}}), suspended.seen);
  for (tDevice *d : {host, child}) EXPECT_EQ((uint64_t(2) << 32) | 10, d->get(kDevU64AttrPowerState, &s));
  s = 0;
  EXPECT_EQ(1u, tree->queryDeviceObjectForSuspend(host, 0, &s));
  EXPECT_EQ(1u, tree->queryDeviceObjectForStop(host, &s));
  EXPECT_EQ(0u, child->get(kDevU64AttrStopState, &s));
  EXPECT_EQ(0, queried.calls);
  tree->restoreDeviceObject(host, &s);
  EXPECT_EQ(0, s);
  EXPECT_EQ((std::vector<uint32_t>{host->getMasterObject(), child->getMasterObject()}), restored.handles);
  for (tDevice *d : {host, child}) EXPECT_EQ(100u, d->get(kDevU64AttrPowerState, &s));
  tree->restoreDeviceObject(host, &s);  // normal: nothing more
  EXPECT_EQ(2u, restored.handles.size());
  // Not in the tree, or no device at all.
  auto *loose = static_cast<tDevice *>(tree->newDeviceObject());
  made.push_back(loose);
  tree->suspendDeviceObject(loose, 0, &s);
  EXPECT_EQ(kPalErrMissing, s);
  s = 0;
  tree->restoreDeviceObject(nullptr, &s);
  EXPECT_EQ(kPalErrNullOrUnregistered, s);
  s = 0;
  for (auto *spec : {&s37, &s39, &s36}) tree->removeObserver(*spec, &s);
  EXPECT_EQ(0, s);
}

// The kinds an observer hears, as the test marks them before each event;
// confirm queries are answered with a veto.
struct EvKinds : ev::iObserverDeviceRemoved, ev::iObserverCancelPowerSuspend, ev::iObserverCancelDeviceStop {
  std::vector<uint32_t> kinds;
  void notify(iDevice *, int32_t *) override { kinds.push_back(current); }
  uint32_t current = 0;
};
struct EvVeto : ev::iObserverConfirmPowerSuspend {
  uint32_t state = 0;
  int32_t notify(iDevice *, uint32_t s, int32_t *) override { return state = s, 0; }
};
struct EvStopVeto : ev::iObserverConfirmDeviceStop {
  int calls = 0;
  int32_t notify(iDevice *, int32_t *) override { return ++calls, 0; }
};

// Queries set the "asked" phase and carry the observers' veto; a restore
// cancels a queried suspend (38), a stop cancel ends a queried stop (35);
// legacy observers hear a suspend as a removal; nothing happens twice.
TEST_F(DeviceEvents, QueriesCancelsAndLegacyForms) {
  tDevice *d = pciDevice(12);
  uint32_t h = d->getMasterObject();
  EvVeto veto;
  EvStopVeto stopVeto;
  EvKinds cancelled, removed;
  int32_t s = 0;
  tDevObserverSpecification specs[] = {kernelSpec(36, static_cast<ev::iObserverConfirmPowerSuspend *>(&veto), h),
                                       kernelSpec(33, static_cast<ev::iObserverConfirmDeviceStop *>(&stopVeto), h),
                                       kernelSpec(38, static_cast<ev::iObserverCancelPowerSuspend *>(&cancelled), h),
                                       kernelSpec(35, static_cast<ev::iObserverCancelDeviceStop *>(&cancelled), h),
                                       kernelSpec(1, static_cast<ev::iObserverDeviceRemoved *>(&removed), h)};
  for (auto &spec : specs) tree->addObserver(spec, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(0u, tree->queryDeviceObjectForSuspend(d, 7, &s));
  EXPECT_EQ(7u, veto.state);
  EXPECT_EQ((uint64_t(1) << 32) | 7, d->get(kDevU64AttrPowerState, &s));
  EXPECT_EQ(1u, tree->queryDeviceObjectForSuspend(d, 8, &s));  // asked already
  cancelled.current = 38;
  tree->restoreDeviceObject(d, &s);
  EXPECT_EQ(100u, d->get(kDevU64AttrPowerState, &s));
  EXPECT_EQ(0u, tree->queryDeviceObjectForStop(d, &s));
  EXPECT_EQ(uint64_t(1) << 32, d->get(kDevU64AttrStopState, &s));
  cancelled.current = 35;
  tree->cancelDeviceStop(d, &s);
  tree->cancelDeviceStop(d, &s);
  EXPECT_EQ(0u, d->get(kDevU64AttrStopState, &s));
  EXPECT_EQ((std::vector<uint32_t>{38, 35}), cancelled.kinds);
  EXPECT_EQ(1, stopVeto.calls);
  tree->suspendDeviceObjectForLegacyObservers(d, 0, &s);
  EXPECT_EQ(1u, removed.kinds.size());
  EXPECT_EQ(100u, d->get(kDevU64AttrPowerState, &s));  // no attribute changes
  tree->restoreDeviceObjectForLegacyObservers(d, &s);  // not suspended: nothing
  EXPECT_TRUE(d->attached());
  EXPECT_EQ(0, s);
  for (auto &spec : specs) tree->removeObserver(spec, &s);
  EXPECT_EQ(0, s);
}

// An attribute observer of key 4 and kind 40 hears key 4 only, and only
// while the device is in the tree.
TEST_F(DeviceEvents, AttributeObserversFilterByKeyKindAndPresence) {
  tDevice *d = pciDevice(6);
  EvLog log;
  tDevObserverSpecification spec = kernelSpec(40, static_cast<ev::iObserverDeviceAttributeChanged *>(&log), 0);
  spec.attributeKey = 4;
  spec.subSelector = 40;
  ev::tWrapper wrapper;
  wrapper.spec = &spec;
  ev::tDeviceAttributeChangedVisitor visitor;
  struct {
    uint32_t kind, key;
    bool heard;
  } cases[] = {{40, 4, true}, {40, 5, false}, {41, 4, false}};
  for (const auto &c : cases) {
    log.seen.clear();
    ev::tObserverDeviceAttributeChangedMemento m(c.kind, d, c.key);
    visitor.memento = &m;
    int32_t s = 0;
    if (visitor.matches(&wrapper)) visitor.visit(&wrapper, &s);
    EXPECT_EQ(0, s);
    EXPECT_EQ(c.heard ? 1u : 0u, log.seen.size()) << c.kind << "/" << c.key;
  }
  int32_t s = 0;
  tree->removeDeviceObject(d, &s);
  ASSERT_EQ(0, s);
  log.seen.clear();
  ev::tObserverDeviceAttributeChangedMemento m(40, d, 4);
  visitor.memento = &m;
  visitor.visit(&wrapper, &s);
  EXPECT_TRUE(log.seen.empty());
  wrapper.spec = nullptr;
}

// A process whose record of observers cannot grow: the registration fails
// and the tree keeps no trace of the observer.
TEST_F(DeviceEvents, AFailedProcessRecordLeavesNoObserverBehind) {
  EvLog log;
  tDevObserverSpecification spec = kernelSpec(2, static_cast<ev::iObserverDeviceInserted *>(&log));
  int32_t added = 0, exists = 0;
  uint32_t found = 1;
  a.run([&] {
    auto *m = static_cast<tBusManager *>(iBusManager::getBusManager());
    int32_t s = 0;
    tBusManager::tDevProcessData *d = m->_retrieveProcessData(&s, 1);
    if (!d) return s;
    d->specs.failed = 1;  // as after a failed growth
    tree->_addObserverToKernel(spec, &added);
    found = tree->specificationExistsInKernel(spec, &exists);
    d->specs.failed = 0;
    return 0;
  });
  EXPECT_EQ(-50352, added);
  EXPECT_EQ(0, exists);
  EXPECT_EQ(0u, found);
}

// An observer removing itself from its own delivery returns; one removing
// a later observer of the same event keeps that one from being called.
struct EvSelfRemover : ev::iObserverPowerSuspend {
  tDeviceTree *tree = nullptr;
  tDevObserverSpecification mine{}, other{};
  bool removeOther = false;
  int calls = 0;
  void notify(iDevice *, uint32_t, int32_t *) override {
    ++calls;
    int32_t s = 0;
    tree->removeObserver(removeOther ? other : mine, &s);
    EXPECT_EQ(0, s);
  }
};

TEST_F(DeviceEvents, RemovingOneselfDuringDeliveryDoesNotWait) {
  tDevice *d = pciDevice(7);
  EvSelfRemover first, second;
  first.tree = second.tree = tree;
  first.mine = kernelSpec(37, static_cast<ev::iObserverPowerSuspend *>(&first), d->getMasterObject());
  second.mine = kernelSpec(37, static_cast<ev::iObserverPowerSuspend *>(&second), d->getMasterObject());
  first.other = second.mine;
  first.removeOther = true;
  int32_t s = 0;
  tree->addObserver(first.mine, &s);
  tree->addObserver(second.mine, &s);
  tree->suspendDeviceObject(d, 0, &s);  // first removes second before its turn
  EXPECT_EQ(0, s);
  EXPECT_EQ(1, first.calls);
  EXPECT_EQ(0, second.calls);
  first.removeOther = false;
  tree->restoreDeviceObject(d, &s);
  tree->suspendDeviceObject(d, 0, &s);  // now first removes itself
  EXPECT_EQ(2, first.calls);
  EXPECT_EQ(0u, tree->specificationExistsInKernel(first.mine, &s));
  EXPECT_EQ(0u, tree->specificationExistsInKernel(second.mine, &s));
  tree->restoreDeviceObject(d, &s);
  EXPECT_EQ(0, s);
}

// An observer held in its delivery: removing it from another thread returns
// only after the delivery ended.
struct EvBlocking : ev::iObserverPowerSuspend {
  std::atomic<int> stage{0};  // 1 entered, 2 let go, 3 returned
  void notify(iDevice *, uint32_t, int32_t *) override {
    stage = 1;
    while (stage == 1) std::this_thread::yield();
    stage = 3;
  }
};

TEST_F(DeviceEvents, RemovingAnObserverWaitsForItsDeliveryInProgress) {
  tDevice *d = pciDevice(8);
  EvBlocking blocking;
  tDevObserverSpecification spec =
      kernelSpec(37, static_cast<ev::iObserverPowerSuspend *>(&blocking), d->getMasterObject());
  int32_t s = 0, suspendStatus = 0, removeStatus = 0;
  tree->addObserver(spec, &s);
  std::thread suspender([&] { tree->suspendDeviceObject(d, 0, &suspendStatus); });
  ASSERT_TRUE(kernelhost::waitUntil([&] { return blocking.stage.load() == 1; }));
  std::atomic<bool> removing{false};
  int seenAfterRemoval = 0;
  std::thread remover([&] {
    removing = true;
    tree->removeObserver(spec, &removeStatus);
    seenAfterRemoval = blocking.stage.load();
  });
  ASSERT_TRUE(kernelhost::waitUntil([&] { return removing.load(); }));
  blocking.stage = 2;
  suspender.join();
  remover.join();
  EXPECT_EQ(3, seenAfterRemoval);
  EXPECT_EQ(0, suspendStatus);
  EXPECT_EQ(0, removeStatus);
  tree->restoreDeviceObject(d, &s);
}

// --------------------------------------------------------------- user processes

// 6.8 from a task: the started observer is caught up with one notification
// whose bytes are checked here; the device stays held until 6.6.
TEST_F(DeviceEvents, UserObserversGetNotificationsAndHoldTheDeviceUntilCompleted) {
  tDevice *d = pciDevice(9);
  uint32_t handle = d->getMasterObject();
  K2uQueue q(a, 1024);
  ASSERT_NO_FATAL_FAILURE(openChannel(a, q));
  EvRequest add;
  add.u32(1);  // one specification
  add.spec(32, handle, 0x1122334455667788ull);
  add.status(0);
  EvReply r = evCall(a, stubAddObserversToKernel, add);
  EXPECT_EQ(0, r.gate);
  EXPECT_EQ((std::vector<uint32_t>{1, 0}), r.items);  // the status element
  // The request's record is marked as the task's, not the kernel's.
  uint64_t task = reinterpret_cast<uint64_t>(a.task());
  EXPECT_EQ(0u, evWord(std::string(add.bytes.begin(), add.bytes.end()), 36 + 4));
  uint64_t marked;
  memcpy(&marked, add.bytes.data() + 36 + 8, 8);
  EXPECT_EQ(task, marked);

  std::string m;
  ASSERT_TRUE(q.read(m));
  ASSERT_EQ(96u, m.size());
  std::vector<uint32_t> expected = {0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,  // header
                                    handle,
                                    32,
                                    1,  // device, kind, records
                                    32,
                                    0,
                                    uint32_t(task),
                                    uint32_t(task >> 32),  // record
                                    handle,
                                    0,
                                    0x55667788,
                                    0x11223344,
                                    32,
                                    12,
                                    32,
                                    handle,
                                    1,  // memento: kind, size, bytes
                                    1,
                                    0};  // status present, status
  for (uint32_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], evWord(m, 4 * i)) << "word " << i;
  EXPECT_FALSE(q.read(m));
  EXPECT_EQ(1u, a.run([&] { return tree->getPendingObserverCount(d); }));

  // Released: kept, delete-pending, until the task completes (more than it
  // owes is fine).
  int32_t s = 0;
  tree->removeDeviceObject(d, &s);
  iDevice *ref = d;
  made.erase(std::find(made.begin(), made.end(), static_cast<iDevice *>(d)));
  tree->deleteDeviceObject(ref);
  EXPECT_EQ(d, tree->_retrieveDeviceObject(handle));
  EvRequest done;
  done.u32(0xFFFFFFFF);
  done.u32(5);
  done.status(0);
  r = evCall(a, stubNotifyTreeOfObserversCompletion, done);
  EXPECT_EQ((std::vector<uint32_t>{1, 0}), r.items);
  EXPECT_EQ(nullptr, tree->_retrieveDeviceObject(handle));
  EvRequest removeAll, ask;
  removeAll.u32(1);
  for (EvRequest *q : {&removeAll, &ask}) {
    q->spec(32, handle, 0x1122334455667788ull);
    q->status(0);
  }
  EXPECT_EQ((std::vector<uint32_t>{1, 0}), evCall(a, stubRemoveObserversFromKernel, removeAll).items);
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 0}), evCall(a, stubSpecificationExistsInKernel, ask).items);
  // Handles 0 and unknown.
  for (uint32_t bad : {0u, 0xCFFFFFF0u}) {
    EvRequest c;
    c.u32(bad);
    c.u32(1);
    c.status(0);
    r = evCall(a, stubNotifyTreeOfObserversCompletion, c);
    EXPECT_EQ(0, r.gate);
    EXPECT_EQ((std::vector<uint32_t>{1, uint32_t(kPalErrOutOfRange)}), r.items) << std::hex << bad;
  }
  // No device and no status: handle 0xFFFFFFFF, and the message ends with
  // status-present 0.
  tDevObserverSpecification user{};
  user.type = 34;
  user.process = a.task();
  user.pattern = 0xFFFFFFFF;
  ev::tDeviceObserverMemento none(34, nullptr);
  tree->_transmitObserverNotification(nullptr, &user, &none, nullptr);
  ASSERT_TRUE(q.read(m));
  ASSERT_EQ(88u, m.size());
  EXPECT_EQ(0xFFFFFFFFu, evWord(m, 24));
  EXPECT_EQ(34u, evWord(m, 68));
  EXPECT_EQ(8u, evWord(m, 72));
  EXPECT_EQ(0xFFFFFFFFu, evWord(m, 80));
  EXPECT_EQ(0u, evWord(m, 84));
  closeChannel(a);
}

// A process's end takes its observers out of the tree and completes what
// it owed, so a released device goes.
TEST_F(DeviceEvents, KillingAProcessClearsItsObserversAndCompletions) {
  tDevice *d = pciDevice(10);
  uint32_t handle = d->getMasterObject();
  K2uQueue q(a, 1024);
  ASSERT_NO_FATAL_FAILURE(openChannel(a, q));
  EvRequest add;
  add.spec(1, 0xFFFFFFFF, 0x1000);
  add.status(0);
  EvRequest exists = add;
  EXPECT_EQ((std::vector<uint32_t>{1, 0}), evCall(a, stubAddObserverToKernel, add).items);
  EXPECT_EQ((std::vector<uint32_t>{1, 1, 0}), evCall(a, stubSpecificationExistsInKernel, exists).items);
  int32_t s = 0;
  tree->removeDeviceObject(d, &s);
  ASSERT_EQ(0, s);
  std::string m;
  ASSERT_TRUE(q.read(m));
  EXPECT_EQ(1u, evWord(m, 24 + 4 + 8 + 32));  // removed
  iDevice *ref = d;
  made.erase(std::find(made.begin(), made.end(), static_cast<iDevice *>(d)));
  tree->deleteDeviceObject(ref);
  EXPECT_EQ(d, tree->_retrieveDeviceObject(handle));
  a.run([] { return cleanupMgr(kInitClnEveryProcess); });
  EXPECT_EQ(nullptr, tree->_retrieveDeviceObject(handle));
  tDevObserverSpecification gone{};
  gone.type = 1;
  gone.process = a.task();
  gone.pattern = 0xFFFFFFFF;
  gone.observer = reinterpret_cast<void *>(0x1000);
  EXPECT_EQ(0u, tree->specificationExistsInKernel(gone, &s));
  EXPECT_EQ(0, a.run([] { return initMgr(kInitClnEveryProcess); }));
}

// A process without a channel misses its notifications: the device is not
// held for it and the event still succeeds for everyone else.
TEST_F(DeviceEvents, AFailedSendLeavesTheDeviceAsBefore) {
  EvRequest add;
  add.spec(32, 0xFFFFFFFF, 0x2000);
  add.status(0);
  EXPECT_EQ((std::vector<uint32_t>{1, 0}), evCall(b, stubAddObserverToKernel, add).items);
  tDevice *d = pciDevice(11);  // the insertion's started event fails to reach b
  EXPECT_TRUE(d->attached());
  EXPECT_EQ(1u, tree->hasNoPendingObservers(d));
  EvRequest remove;
  remove.spec(32, 0xFFFFFFFF, 0x2000);
  remove.status(0);
  EXPECT_EQ((std::vector<uint32_t>{1, 0}), evCall(b, stubRemoveObserverFromKernel, remove).items);
}

// Malformed specifications are refused before anything runs, and the
// request keeps its bytes.
TEST_F(DeviceEvents, MalformedSpecificationsAreRefusedUntouched) {
  struct Case {
    const char *what;
    EvRequest request;
    void (*stub)(tGateReader &, tGateWriter &, int32_t *);
  };
  std::vector<Case> cases(5);
  cases[0] = {"kind 45", {}, stubAddObserverToKernel};
  cases[0].request.spec(45, 0, 0);
  cases[1] = {"count 0", {}, stubAddObserverToKernel};
  cases[1].request.spec(32, 0, 0, 0);
  cases[2] = {"cut records", {}, stubSpecificationExistsInKernel};
  cases[2].request.spec(32, 0, 0, 2, 40);
  cases[3] = {"record of another kind", {}, stubRemoveObserverFromKernel};
  cases[3].request.spec(1, 0, 0, 1, 32);
  cases[3].request.bytes[32] = 40;
  cases[4] = {"list with a bad second", {}, stubAddObserversToKernel};
  cases[4].request.u32(2);
  cases[4].request.spec(2, 0, 0);
  cases[4].request.spec(46, 0, 0);
  for (Case &c : cases) {
    c.request.status(0);
    std::vector<uint8_t> before = c.request.bytes;
    EvReply r = evCall(a, c.stub, c.request);
    EXPECT_EQ(-50000, r.gate) << c.what;
    EXPECT_TRUE(r.items.empty()) << c.what;
    EXPECT_EQ(before, c.request.bytes) << c.what;
  }
  EvRequest huge;
  huge.u32(0x40000000);  // more specifications than the request could hold
  EXPECT_EQ(-50000, evCall(a, stubRemoveObserversFromKernel, huge).gate);
}

}  // namespace
