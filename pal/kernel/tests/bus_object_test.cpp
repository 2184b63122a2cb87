// Kernel bus objects on simulated devices: the factory, address spaces and
// their bounds, plain device access, demotion (in place and through the
// forwarder, with a call in flight), the user entries and their per-process
// records, and interrupt reservation.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "palkern_fixture.h"
#include "qv/pal/kernel/busInterruptK.h"
#include "qv/pal/kernel/busObjectK.h"
#include "qv/pal/palInitCln.h"

using kernelhost::SimTask;

namespace {

// Host-bus lister installed for each test: it names three bus kinds and reports success only if
// every append succeeds, stopping at the first failed append because of the short-circuiting &&;
// the status pointer is never touched.
bool busObjectHostBuses(tSSVector<uint32_t> &kinds, int32_t *) {
  return kinds.append(palFourCC(" usb")) && kinds.append(palFourCC(" vxi")) && kinds.append(palFourCC("ipv4"));
}

// Length of the default space of a simulated device with no memory window; tests treat
// kSimConfigBytes - 1 as its last byte and the space-length attribute is expected to equal it.
constexpr uint32_t kSimConfigBytes = 0x10000;  // a simulated configuration window
// Size of the one memory window given to devices built with memoryBytes; for those devices it
// bounds the default space instead.
constexpr uint32_t kSimWindowBytes = 0x1000;
// Transfer mode passed to every read here; writes pass 0.
constexpr uint32_t kReadHint = 0x80000000u;

// Both helpers cast without checking, so they presume the bus manager and every bus passed in are
// of the kernel types.
tBusManager *theBusManager() { return static_cast<tBusManager *>(iBusManager::getBusManager()); }
tBusShell *busShellOf(iBus *bus) { return static_cast<tBusShell *>(bus); }

// An operation that waits inside the bus until released.
struct BlockingBusCall : iBusAtomicOperation {
  // Marks entry and notifies under the mutex, then blocks until release(); the 7 it returns is
  // what the demotion test expects to find in the caller's status.
  int32_t operateAtomically() override {
    std::unique_lock<std::mutex> l(m);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    return 7;
  }
  // The flag is set under the same mutex the waiter checks, so the wake-up cannot fall between its
  // predicate test and its wait.
  void release() {
    std::lock_guard<std::mutex> l(m);
    released = true;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
};

struct CountingBusOperation : iBusAtomicOperation {
  // The comma operator counts the run and still returns 0, so tests read how often the bus really
  // invoked the operation.
  int32_t operateAtomically() override { return ++runs, 0; }
  int runs = 0;
};

// Handler that claims nothing; serves as primary, secondary and resolver target in the interrupt
// test.
tBusInterruptStatusCode unclaimedInterrupt(void *) { return 0; }

}  // namespace

class BusObjects : public PalKernel {
 protected:
  // Installs the lister before the kernel comes up and removes it only after the kernel is torn
  // down; each simulated process is initialised so per-process bus records can be made.
  void SetUp() override {
    busSetHostBusLister(busObjectHostBuses);
    PalKernel::SetUp();
    tree = static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree());
    ASSERT_NE(nullptr, tree);
    for (SimTask *t : {&a, &b}) EXPECT_EQ(0, t->run([] { return initMgr(kInitClnEveryProcess); }));
  }
  // Runs in reverse of SetUp: processes are cleaned up first, then every device still in made is
  // deleted; a test that deletes a device itself erases it from made so it is not deleted twice.
  void TearDown() override {
    for (SimTask *t : {&a, &b}) t->run([] { return cleanupMgr(kInitClnEveryProcess); });
    for (iDevice *&d : made) tree->deleteDeviceObject(d);
    PalKernel::TearDown();
    busSetHostBusLister(nullptr);
  }
  // A device in the tree; simulated unless its variant says otherwise, with
  // interrupt signals and one memory window of memoryBytes when asked.
  tDevice *device(uint32_t type, uint32_t variant = k(" sim"), uint32_t interrupts = 0, uint32_t memoryBytes = 0) {
    auto *d = static_cast<tDevice *>(tree->newDeviceObject());
    EXPECT_NE(nullptr, d);
    int32_t s = 0;
    d->set(kDevEnumAttrBusType, type, &s);
    d->set(kDevEnumAttrBusVariant, variant, &s);
    d->set(kDevU32AttrBusNumber, 0, &s);
    d->set(kDevU32AttrSocket, uint32_t(made.size() + 1), &s);
    if (interrupts) {
      tSSVector<tDevSignal> lines;
      for (uint32_t i = 0; i < interrupts; ++i) lines.append(tDevSignal{0, 10 + i});
      d->set(kDevSignalAttrInterrupts, lines, &s);
    }
    if (memoryBytes) {
      tSSVector<tDevAddress> memory;
      memory.append(tDevAddress{1, 1, 0, memoryBytes});
      d->set(kDevAddressAttrMemory, memory, &s);
    }
    // Inserted with no parent; the device is recorded in made whether or not the insert succeeded.
    tree->insertDeviceObject(d, nullptr, &s);
    EXPECT_EQ(0, s);
    made.push_back(d);
    return d;
  }
  iBus *open(tDevice *d, int32_t expected = 0) {
    int32_t s = 0;
    // Opens through the device's master handle; the status is checked against expected and the
    // bus, possibly null, goes back to the test.
    iBus *bus = busNewBusObject(d->getMasterObject(), &s);
    EXPECT_EQ(expected, s);
    return bus;
  }
  void remove(tDevice *d) {
    int32_t s = 0;
    // Takes the device out of the tree without deleting it, so it stays in made.
    tree->removeDeviceObject(d, &s);
    EXPECT_EQ(0, s);
  }
  // Users the calling thread's process counts for a registered bus object.
  static uint32_t users(tBusShell *bus) {
    int32_t s = 0;
    // The record looked up is the calling thread's process, so this must run inside a.run or
    // b.run; with no record it answers 0.
    tBusManager::tBusProcessData *d = theBusManager()->_retrieveProcessData(bus, &s, 0);
    return d ? d->users : 0;
  }
  tDeviceTree *tree = nullptr;
  std::vector<iDevice *> made;
  // Two simulated processes, so per-process user counts and tokens can be told apart.
  SimTask a{700}, b{701};
};

// ------------------------------------------------------------------ factory

TEST_F(BusObjects, OneBusObjectPerDeviceSharedByReference) {
  tDevice *d = device(k(" sim"));
  uint32_t h = d->getMasterObject();
  iBus *first = open(d);
  ASSERT_NE(nullptr, first);
  // A second open of the same device returns the same object and adds a reference rather than
  // building another.
  iBus *second = open(d);
  EXPECT_EQ(first, second);
  EXPECT_EQ(2u, busShellOf(first)->referenceCount);
  EXPECT_EQ(h, first->getMasterObject());
  EXPECT_EQ(h, first->get(kBusU32AttrDeviceHandle, nullptr));
  EXPECT_NE(nullptr, dynamic_cast<tBus *>(first));

  // Deletion takes the pointer by reference and nulls it; the registration stays until the last
  // reference goes at 862.
  busDeleteBusObject(second);
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(busShellOf(first), theBusManager()->retrieveBusObject(h));
  EXPECT_EQ(1u, busShellOf(first)->referenceCount);
  busDeleteBusObject(first);
  EXPECT_EQ(nullptr, theBusManager()->retrieveBusObject(h));

  // The device's own pair: the bus object of another device is refused.
  int32_t s = 0;
  // The device's own factory: giving its bus to another device is refused with -50000 and leaves
  // the pointer set, while its own device accepts it and nulls it.
  iBus *mine = d->newBusObject(&s);
  ASSERT_NE(nullptr, mine);
  iBus *other = open(device(k(" sim")));
  made.back()->deleteBusObject(mine, &s);
  EXPECT_EQ(-50000, s);
  EXPECT_NE(nullptr, mine);
  s = 0;
  d->deleteBusObject(mine, &s);
  EXPECT_EQ(0, s);
  EXPECT_EQ(nullptr, mine);
  busDeleteBusObject(other);
}

TEST_F(BusObjects, DevicesWithoutBusObjectsAndHandlesOfNoDevice) {
  struct Case {
    uint32_t type, variant;
  } refused[] = {{k("ipv4"), k(" sim")}, {k(" usb"), k("keld")}};
  for (const Case &c : refused) {
    int32_t s = 0;
    EXPECT_EQ(nullptr, busNewBusObject(device(c.type, c.variant)->getMasterObject(), &s));
    EXPECT_EQ(-50256, s);
  }
  tDevice *gone = device(k(" sim"));
  remove(gone);
  // An all-ones handle, an unknown handle and the handle of a removed device all answer -50002.
  for (uint32_t h : {0xFFFFFFFFu, 0xC0FFFFFEu, gone->getMasterObject()}) {
    int32_t s = 0;
    EXPECT_EQ(nullptr, busNewBusObject(h, &s)) << std::hex << h;
    EXPECT_EQ(-50002, s) << std::hex << h;
  }
  // Handle 0 names no device and is not looked up: the bus then has no
  // flavor to work with.
  int32_t s0 = 0;
  EXPECT_EQ(nullptr, busNewBusObject(0u, &s0));
  EXPECT_EQ(-50352, s0);
  // A failed status makes no object and keeps its code.
  int32_t s = -50011;
  EXPECT_EQ(nullptr, busNewBusObject(device(k(" sim"))->getMasterObject(), &s));
  EXPECT_EQ(-50011, s);
}

// ----------------------------------------------------- address-space bounds

TEST_F(BusObjects, AccessesMustLieWhollyInsideTheirSpace) {
  iBus *bus = open(device(k(" sim")));
  ASSERT_NE(nullptr, bus);
  EXPECT_EQ(uint64_t(kSimConfigBytes), bus->get(kBusU64AttrSpaceLength, tBusWindowType(0), 0, nullptr));
  bus->write8(0u, kSimConfigBytes - 1, 0xA5, 0u);
  EXPECT_EQ(0xA5, bus->read8(0u, kSimConfigBytes - 1, kReadHint));
  EXPECT_EQ(0, bus->getAndClearStatus(0));

  struct Case {
    unsigned long offset;
    unsigned width;
  } outside[] = {
      {kSimConfigBytes, 1}, {kSimConfigBytes - 1, 2}, {kSimConfigBytes - 3, 4}, {kSimConfigBytes - 7, 8}, {~0ul, 1},
      {~0ul - 2, 4},        {0x8000000000000000ul, 4}};
  for (const Case &c : outside) {
    switch (c.width) {
      case 1:
        EXPECT_EQ(0, bus->read8(0u, c.offset, kReadHint));
        break;
      case 2:
        bus->write16(0u, c.offset, 0xFFFF, 0u);
        break;
      case 4:
        EXPECT_EQ(0u, bus->read32(0u, c.offset, kReadHint));
        break;
      default:
        bus->write64(0u, c.offset, ~0ul, 0u);
    }
    // Each refusal leaves -50007 as the space's status, which reading clears, so the second read
    // answers 0.
    EXPECT_EQ(-50007, bus->getAndClearStatus(0)) << std::hex << c.offset << " width " << c.width;
    EXPECT_EQ(0, bus->getAndClearStatus(0));
  }
  // Refused writes left the last byte as it was.
  EXPECT_EQ(0xA5, bus->read8(0u, kSimConfigBytes - 1, kReadHint));
  // The first error stays until it is read.
  bus->read8(0u, kSimConfigBytes, kReadHint);
  // An in-bounds access after a refused one does not overwrite the first error.
  bus->read8(0u, 0u, kReadHint);
  EXPECT_EQ(-50007, bus->getAndClearStatus(0));
  busDeleteBusObject(bus);
}

TEST_F(BusObjects, AddressSpacesOfAWindowAndTheirTokens) {
  iBus *bus = open(device(k(" sim")));
  ASSERT_NE(nullptr, bus);
  int32_t s = 0;
  // A space at offset 0x100 of the configuration window: its length is 0x10000 - 0x100 = 0xFF00
  // and its base is the default base plus 0x100.
  unsigned int t = bus->createAddressSpace(kBusWindowConfiguration, 1, 0x100ul, &s);
  ASSERT_EQ(0, s);
  EXPECT_EQ(0xC0000000u, t & 0xF0000000u);
  EXPECT_EQ(uint64_t(kSimConfigBytes - 0x100), bus->get(kBusU64AttrSpaceLength, tBusWindowType(0), t, &s));
  EXPECT_EQ(bus->get(kBusU64AttrSpaceBase, tBusWindowType(0), 0, &s) + 0x100,
            bus->get(kBusU64AttrSpaceBase, tBusWindowType(0), t, &s));
  // Offset 0 of the new space is offset 0x100 of the default space, so the write shows through
  // there.
  bus->write32(t, 0u, 0x12345678u, 0u);
  EXPECT_EQ(0x12345678u, bus->read32(0u, 0x100u, kReadHint));
  // Offset 0xFF00 is one past the new space's end; the error is recorded on that space only, as
  // the next two checks show.
  bus->read8(t, kSimConfigBytes - 0x100ul, kReadHint);
  EXPECT_EQ(-50007, bus->getAndClearStatus(t));
  EXPECT_EQ(0, bus->getAndClearStatus(0));  // spaces keep their own status

  // Offsets that would place a space outside its window.
  for (unsigned long offset : {0x10000ul, ~0ul, 0ul - 0x1000}) {
    s = 0;
    EXPECT_EQ(0u, bus->createAddressSpace(kBusWindowConfiguration, 1, offset, &s));
    EXPECT_EQ(-50007, s);
  }

  unsigned int gone = t;
  // The token is taken by reference and zeroed; the stale copy in gone then reads 0 with -50017
  // and fails attribute lookups with -50101.
  bus->destroyAddressSpace(t);
  EXPECT_EQ(0u, t);
  EXPECT_EQ(0u, bus->read32(gone, 0u, kReadHint));
  EXPECT_EQ(-50017, bus->getAndClearStatus(gone));
  s = 0;
  EXPECT_EQ(0u, bus->get(kBusU64AttrSpaceBase, tBusWindowType(0), gone, &s));
  EXPECT_EQ(-50101, s);
  // Destroying token 0, a stale token or an unknown one does nothing visible but still zeroes the
  // variable.
  for (unsigned int token : {0u, gone, 0xC1234567u}) {
    bus->destroyAddressSpace(token);
    EXPECT_EQ(0u, token);
  }
  s = 0;
  // Transaction sequences are not provided by this bus (-50200), and the five-word read answers 0.
  bus->readAndWrite(nullptr, &s);
  EXPECT_EQ(-50200, s);
  EXPECT_EQ(0u, bus->read(1, 2, 3, 4, 5));
  busDeleteBusObject(bus);
}

TEST_F(BusObjects, PlainDeviceAccessMakes64BitAccessesAs32Bit) {
  // A vxi device with a memory window is served by plain device access, whose default space is
  // that window.
  iBus *bus = open(device(k(" vxi"), k(" sim"), 0, kSimWindowBytes));  // its default space: the memory window
  ASSERT_NE(nullptr, bus);
  EXPECT_NE(nullptr, dynamic_cast<tBusDeviceAccess *>(bus));
  bus->write32(0u, 0x14ul, 0xCAFEF00Du, 0u);
  // Only the low 32 bits are written at 0x10: 0x14 keeps 0xCAFEF00D, and the 64-bit read below
  // answers just the low word 0x55667788.
  bus->write64(0u, 0x10ul, 0x1122334455667788ul, 0u);
  EXPECT_EQ(0x55667788u, bus->read32(0u, 0x10ul, kReadHint));
  EXPECT_EQ(0xCAFEF00Du, bus->read32(0u, 0x14ul, kReadHint));
  EXPECT_EQ(0x55667788ul, bus->read64(0u, 0x10ul, kReadHint));
  // The 32-bit access it makes fits at the very end.
  EXPECT_EQ(0u, bus->read64(0u, kSimWindowBytes - 4ul, kReadHint));
  EXPECT_EQ(0, bus->getAndClearStatus(0));
  // At size - 2 the 32-bit access made for a 64-bit read would cross the end, so it is refused
  // with -50007; at size - 4 it fits.
  bus->read64(0u, kSimWindowBytes - 2ul, kReadHint);
  EXPECT_EQ(-50007, bus->getAndClearStatus(0));

  int32_t s = 0;
  tSSVector<tDevAddress> one;
  one.append(tDevAddress{0, 1, 0, 4});
  // Mapping memory is refused on this kind of bus with -50256.
  EXPECT_EQ(nullptr, busShellOf(bus)->mapMemory(1, 1, one, &s));
  EXPECT_EQ(-50256, s);
  busDeleteBusObject(bus);
}

// ----------------------------------------------------------------- demotion

TEST_F(BusObjects, ARemovedDevicesBusAnswersAsAShellUntilItsLastHolderGoes) {
  tDevice *d = device(k(" sim"));
  uint32_t h = d->getMasterObject();
  iBus *bus = open(d);
  iBus *again = open(d);
  ASSERT_NE(nullptr, bus);
  // Handles that name no registered bus object are ignored; the bus is still a full tBus.
  busDemoteBusObject(0xFFFFFFFF);
  busDemoteBusObject(0xC0FFFFF0);
  EXPECT_NE(nullptr, dynamic_cast<tBus *>(bus));

  remove(d);
  iDevice *released = d;
  // Deleting the device demotes its bus in place: the same pointer stops being a tBus yet stays
  // registered with both references.
  tree->deleteDeviceObject(released);  // the device goes: its bus is demoted
  made.erase(std::find(made.begin(), made.end(), static_cast<iDevice *>(d)));
  EXPECT_EQ(nullptr, dynamic_cast<tBus *>(bus));
  EXPECT_EQ(busShellOf(bus), theBusManager()->retrieveBusObject(h));
  EXPECT_EQ(2u, busShellOf(bus)->referenceCount);
  EXPECT_EQ(0u, busShellOf(bus)->shellCount);
  int32_t s = 0;
  // Every call on the demoted shell fails with -50300 or answers 0, and atomic operations are not
  // run at all.
  EXPECT_EQ(0u, bus->get(kBusU32AttrDeviceHandle, &s));
  EXPECT_EQ(-50300, s);
  EXPECT_EQ(-50300, bus->getAndClearStatus(0));
  EXPECT_EQ(0u, bus->read32(0u, 0u, kReadHint));
  CountingBusOperation op;
  s = 0;
  bus->runAtomicOperation(op, &s);
  EXPECT_EQ(-50300, s);
  EXPECT_EQ(0, op.runs);

  // Dropping one of two references keeps the registration; only the last one removes it.
  busDeleteBusObject(again);
  EXPECT_EQ(busShellOf(bus), theBusManager()->retrieveBusObject(h));
  busDeleteBusObject(bus);
  EXPECT_EQ(nullptr, theBusManager()->retrieveBusObject(h));
}

TEST_F(BusObjects, AnIdleForwarderDemotesOnceAndLetsItsHandleGo) {
  tDevice *d = device(k(" usb"), k(" sim"), 0, kSimWindowBytes);
  uint32_t h = d->getMasterObject();
  iBus *bus = open(d);
  ASSERT_NE(nullptr, bus);
  // A USB device's bus is a forwarder around a real bus.
  auto *forwarder = dynamic_cast<tBusForwarder *>(bus);
  ASSERT_NE(nullptr, forwarder);
  bus->write32(0u, 8u, 0x5A5A5A5Au, 0u);
  EXPECT_EQ(0x5A5A5A5Au, bus->read32(0u, 8u, kReadHint));

  // With no call running, demotion drops the real bus at once and its registration with it, while
  // the forwarder still answers its master handle.
  busDemoteBusObject(h);
  EXPECT_TRUE(forwarder->_isDemoted());
  EXPECT_EQ(nullptr, forwarder->_getRealBus());
  EXPECT_EQ(nullptr, theBusManager()->retrieveBusObject(h));  // its bus took the registration along
  EXPECT_EQ(h, bus->getMasterObject());
  int32_t s = 0;
  bus->flush(&s);
  EXPECT_EQ(-50300, s);
  EXPECT_EQ(0u, bus->read32(0u, 8u, kReadHint));
  busDemoteBusObject(h);  // nothing left to demote

  // A new bus object for the device again is another object.
  iBus *next = open(d);
  ASSERT_NE(nullptr, next);
  EXPECT_NE(bus, next);
  busDeleteBusObject(bus);  // the old forwarder leaves the new registration alone
  EXPECT_EQ(busShellOf(next), theBusManager()->retrieveBusObject(h));
  busDeleteBusObject(next);
  EXPECT_EQ(nullptr, theBusManager()->retrieveBusObject(h));
}

TEST_F(BusObjects, ACallInFlightKeepsTheBusUntilItLeaves) {
  tDevice *d = device(k(" usb"), k(" sim"), 0, kSimWindowBytes);
  uint32_t h = d->getMasterObject();
  iBus *bus = open(d);
  ASSERT_NE(nullptr, bus);
  auto *forwarder = dynamic_cast<tBusForwarder *>(bus);
  ASSERT_NE(nullptr, forwarder);

  BlockingBusCall op;
  int32_t callStatus = 0;
  std::thread caller([&] { bus->runAtomicOperation(op, &callStatus); });
  // Demotion is only triggered after the blocking operation is inside the bus, so the call is
  // surely in flight.
  ASSERT_TRUE(kernelhost::waitUntil([&] {
    std::lock_guard<std::mutex> l(op.m);
    return op.entered;
  }));
  // Demotion waits for the call, gives up, and leaves the bus to it.
  busDemoteBusObject(h);
  EXPECT_TRUE(forwarder->_isDemoted());
  EXPECT_NE(nullptr, forwarder->_getRealBus());
  EXPECT_EQ(busShellOf(bus), theBusManager()->retrieveBusObject(h));
  int32_t s = 0;
  bus->flush(&s);
  EXPECT_EQ(-50300, s);

  op.release();
  caller.join();
  // The running call finished normally and its operation's result reached its status.
  EXPECT_EQ(7, callStatus);
  // The last call out dropped the bus, and with it the registration.
  EXPECT_EQ(nullptr, forwarder->_getRealBus());
  EXPECT_EQ(nullptr, theBusManager()->retrieveBusObject(h));
  busDeleteBusObject(bus);
}

// -------------------------------------------------------------- user entries

TEST_F(BusObjects, UserEntriesCountTheCallingProcessesUsers) {
  tDevice *d = device(k(" sim"));
  uint32_t h = d->getMasterObject();
  uint32_t flags = 0x1234;
  int32_t s = 0;
  // An unknown handle answers 0 and -50002 and leaves the flags as passed.
  EXPECT_EQ(0u, a.run([&] { return busNewBusObjectFromUser(0xC0FFFFFE, &s, flags); }));
  EXPECT_EQ(-50002, s);
  EXPECT_EQ(0x1234u, flags);

  s = 0;
  // Success returns the device handle and clears flags to 0; each call adds one reference and one
  // user to process a's record.
  EXPECT_EQ(h, a.run([&] { return busNewBusObjectFromUser(h, &s, flags); }));
  EXPECT_EQ(0, s);
  EXPECT_EQ(0u, flags);
  EXPECT_EQ(h, a.run([&] { return busNewBusObjectFromUser(h, &s, flags); }));
  tBusShell *bus = theBusManager()->retrieveBusObject(h);
  ASSERT_NE(nullptr, bus);
  EXPECT_EQ(2u, bus->referenceCount);
  EXPECT_EQ(2u, a.run([&] { return users(bus); }));

  // Another process that never counted a user gives nothing back.
  b.run([&] { busDeleteKernelBusObjectFromUser(h); });
  EXPECT_EQ(2u, bus->referenceCount);
  a.run([&] { busDeleteKernelBusObjectFromUser(h); });
  EXPECT_EQ(1u, bus->referenceCount);
  EXPECT_EQ(1u, a.run([&] { return users(bus); }));
  // The process's end releases what it left.
  a.run([] { return cleanupMgr(kInitClnEveryProcess); });
  EXPECT_EQ(nullptr, theBusManager()->retrieveBusObject(h));
  EXPECT_EQ(0, a.run([] { return initMgr(kInitClnEveryProcess); }));
  a.run([&] { busDeleteKernelBusObjectFromUser(h); });  // nothing registered: nothing happens
}

TEST_F(BusObjects, UserWindowsLiveUnderTheProcessesTokens) {
  tDevice *d = device(k(" sim"), k(" sim"), 0, kSimWindowBytes);
  uint32_t h = d->getMasterObject();
  int32_t s = 0;
  uint32_t flags = 0;
  ASSERT_EQ(h, a.run([&] { return busNewBusObjectFromUser(h, &s, flags); }));
  tBusShell *registered = theBusManager()->retrieveBusObject(h);
  auto *bus = dynamic_cast<tBus *>(registered);
  ASSERT_NE(nullptr, bus);

  // Both outputs start at 1 so the test can see the call wrote them.
  unsigned long address = 1;
  unsigned int token = 1;
  a.run([&] { bus->reserveWindowResourcesFromUser(1, 1, kBusWindowMemory, 1, 0x10, 0x20, address, token, &s); });
  ASSERT_EQ(0, s);
  EXPECT_EQ(0xC0000000u, token & 0xF0000000u);
  ASSERT_NE(0ul, address);
  *reinterpret_cast<volatile uint32_t *>(address) = 0xFEEDu;  // the window's kernel view

  // Tokens are the process's own.
  s = 0;
  // Another process, an unknown token, and a token already given back are each refused with
  // -50020; only the first return by a's own token succeeds.
  b.run([&] { bus->relinquishWindowResourcesFromUser(token, &s); });
  EXPECT_EQ(-50020, s);
  s = 0;
  a.run([&] { bus->relinquishWindowResourcesFromUser(0xC7654321u, &s); });
  EXPECT_EQ(-50020, s);
  s = 0;
  a.run([&] { bus->relinquishWindowResourcesFromUser(token, &s); });
  EXPECT_EQ(0, s);
  a.run([&] { bus->relinquishWindowResourcesFromUser(token, &s); });
  EXPECT_EQ(-50020, s);

  // A forged reservation is refused and left alone.
  tBusWindowReservation forged{0, nullptr, nullptr, nullptr};
  unsigned long *fake = reinterpret_cast<unsigned long *>(&forged);
  s = 0;
  bus->relinquishWindowResources(fake, &s);
  EXPECT_EQ(-50004, s);
  EXPECT_EQ(reinterpret_cast<unsigned long *>(&forged), fake);

  // A process that never opened the bus holds it while it keeps a window:
  // the bus outlives the other process's last user, and goes with b.
  s = 0;
  // b reserves a window without opening the bus, which gives b a hold on it; after a's last
  // release one reference remains, and b's clean-up releases it.
  b.run([&] { bus->reserveWindowResourcesFromUser(1, 1, kBusWindowMemory, 1, 0, 0, address, token, &s); });
  ASSERT_EQ(0, s);
  a.run([&] { busDeleteKernelBusObjectFromUser(h); });
  EXPECT_EQ(registered, theBusManager()->retrieveBusObject(h));
  EXPECT_EQ(1u, registered->referenceCount);
  b.run([] { return cleanupMgr(kInitClnEveryProcess); });
  EXPECT_EQ(nullptr, theBusManager()->retrieveBusObject(h));
  EXPECT_EQ(0, b.run([] { return initMgr(kInitClnEveryProcess); }));
}

// ---------------------------------------------------------------- interrupts

TEST_F(BusObjects, InterruptEntriesOnTheDevicesLines) {
  iBus *bus = open(device(k(" sim"), k(" sim"), 2));
  ASSERT_NE(nullptr, bus);
  auto *real = dynamic_cast<tBus *>(bus);
  ASSERT_NE(nullptr, real);
  // Two interrupt signals on the device give two lines.
  EXPECT_EQ(2u, real->_getInterruptLineCount());

  tBusFunctionResolver resolver(unclaimedInterrupt, nullptr);
  int dummy = 0;
  struct Case {
    unsigned line;
    tBusInterruptStatusCode (*primary)(void *);
    void *primaryContext;
    tBusInterruptStatusCode (*secondary)(void *);
    void *secondaryContext;
    int32_t expected;
  } refused[] = {
      {0, unclaimedInterrupt, &dummy, nullptr, nullptr, -50003},
      {3, unclaimedInterrupt, &dummy, nullptr, nullptr, -50003},
      {1, nullptr, &dummy, nullptr, nullptr, -50004},
      {1, unclaimedInterrupt, nullptr, nullptr, nullptr, -50004},
      {1, unclaimedInterrupt, &dummy, unclaimedInterrupt, nullptr, -50000},
  };
  for (const Case &c : refused) {
    int32_t s = 0;
    EXPECT_EQ(nullptr, real->reserveInterruptResources(5, c.line, c.primary, c.primaryContext, c.secondary,
                                                       c.secondaryContext, &s));
    EXPECT_EQ(c.expected, s) << "line " << c.line;
  }
  int32_t s = 0;
  void *owned = real->reserveInterruptResources(5, 2, unclaimedInterrupt, &dummy, unclaimedInterrupt, &dummy, &s);
  void *plain = bus->reserveInterruptResources(9, 2, resolver, &s);
  ASSERT_EQ(0, s);
  ASSERT_NE(nullptr, owned);
  ASSERT_NE(nullptr, plain);
  auto *line = static_cast<tInterruptGroup::tISRData *>(plain)->line;
  EXPECT_EQ(2u, line->getEntryCount());
  EXPECT_EQ(1u, static_cast<tInterruptGroup::tISRData *>(plain)->lineIndex);
  bus->relinquishInterruptResources(plain, &s);
  EXPECT_EQ(nullptr, plain);
  EXPECT_EQ(1u, line->getEntryCount());
  // The owned resolvers go with the entry (the sanitizer sees a leak else);
  // the rest go with the bus.
  bus->relinquishInterruptResources(owned, &s);
  EXPECT_EQ(0, s);
  EXPECT_EQ(nullptr, owned);
  // Left reserved on purpose: busDeleteBusObject must free it.
  real->reserveInterruptResources(1, 1, resolver, &s);

  // Atomic operations run through the first line.
  CountingBusOperation op;
  // The atomic operation runs once through the first line.
  bus->runAtomicOperation(op, &s);
  EXPECT_EQ(1, op.runs);
  busDeleteBusObject(bus);

  // A device without interrupt signals.
  iBus *quiet = open(device(k(" sim")));
  ASSERT_NE(nullptr, quiet);
  s = 0;
  // With no interrupt lines, reserving fails with -50101, and relinquishing a foreign handle gives
  // a positive 50102 and leaves the handle unchanged.
  EXPECT_EQ(nullptr, quiet->reserveInterruptResources(1, 1, resolver, &s));
  EXPECT_EQ(-50101, s);
  void *handle = &dummy;
  s = 0;
  quiet->relinquishInterruptResources(handle, &s);
  EXPECT_EQ(50102, s);
  EXPECT_EQ(&dummy, handle);
  // Atomic operations still run on a device with no lines, raising the count to 2.
  quiet->runAtomicOperation(op, &s);
  EXPECT_EQ(2, op.runs);
  // No DMA channels yet: nothing to reserve.
  s = 0;
  // No DMA channels exist, so the reservation fails with -50101.
  EXPECT_EQ(nullptr, quiet->reserveDMAResources(&s));
  EXPECT_EQ(-50101, s);
  busDeleteBusObject(quiet);
}
