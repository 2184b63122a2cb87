// The device model's shared classes (soups, token managers, the bus
// manager's registries, class-id casts, mementos, observer groups); the
// same tests run in the user build and the kernel build.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "qv/pal/palBusManager.h"
#include "qv/pal/palKeld.h"
#include "qv/pal/palObserver.h"

#ifdef PALDEV_KERNEL_TEST
#include <qv/testing/fixtures/kernelhost/KernelHost.h>
// Entry points of the palkern module; KernelEnvironment calls the first on SetUp and the second on
// TearDown.
extern "C" void palkernModuleInit(void);
extern "C" void palkernModuleTerm(void);
// The package stage (memory, sync, the bus manager) runs once for the program.
class KernelEnvironment : public ::testing::Environment {
 public:
  // The kernel host is made before palkernModuleInit runs, and TearDown undoes the two in reverse
  // order, so the module is torn down while its host still exists.
  void SetUp() override {
    host_ = std::make_unique<kernelhost::KernelHost>();
    palkernModuleInit();
  }
  void TearDown() override {
    palkernModuleTerm();
    host_.reset();
  }
  // Owned by the environment and held from SetUp until TearDown resets it.
  std::unique_ptr<kernelhost::KernelHost> host_;
};
// Registered at static initialisation, so gtest runs SetUp once before the first test; gtest takes
// ownership of the environment object.
const auto *gEnvironment = ::testing::AddGlobalTestEnvironment(new KernelEnvironment);
// The context that busLoad and busUnload are given in the kernel build;
// LoadAndUnloadRefuseBadContexts shows that 5 is refused and that a second load with this value
// answers -50105.
constexpr uintptr_t kManagerContext = 0;
#else
#include "qv/testing/fixtures/palgate/GateRecorder.h"
// The context that busLoad and busUnload are given in the user build.
constexpr uintptr_t kManagerContext = 2;
#endif

namespace {

using namespace nQVKELD100;
using nQVPAL170::nObserverManager::tObserverManager;
namespace ev = nQVPAL170::nDeviceEvents;

// A bus manager the tests start themselves goes again at the end.
bool gLoadedHere = false;
// Registered after KernelEnvironment, so gtest tears it down first: in the kernel build the bus
// manager is unloaded before palkernModuleTerm runs.
class BusEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    // Unloads only a manager that busManager() loaded, so a manager that was already running is
    // left alone.
    if (gLoadedHere) {
      EXPECT_EQ(0, busUnload(reinterpret_cast<void *>(kManagerContext)));
    }
  }
};
const auto *gBusEnvironment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// Loads the bus manager on first use and answers it on every later call; callers check for
// nullptr, which is what they get if busLoad left no manager.
tBusManager *busManager() {
  if (!iBusManager::getBusManager()) {
#ifndef PALDEV_KERNEL_TEST
    // No kernel runs here: a seam plays its device interface, a tree that
    // holds only its root.
    static tGateRecorder kernel(gateFakeDeviceTree());
    // Set before busLoad so that the load's gate calls reach the recorder; the recorder is static,
    // so the seam pointer stays valid for the whole program.
    palGateSetSeam(&kernel);
#endif
    EXPECT_EQ(0, busLoad(reinterpret_cast<void *>(kManagerContext)));
    gLoadedHere = true;
  }
  return static_cast<tBusManager *>(iBusManager::getBusManager());
}

// Only the addresses of these ints are used, as distinct non-null items and pointers; their values
// are never read.
int item[8];

// Filing 5, 10, 7/1 and 7/2 gives the visit order 10, 7/1, 7/2, 5: keys run in descending order,
// and items under one key come in the order they were filed.
TEST(Soup, VisitsDescendingKeysFirstInFirstOutAndRefusesBadPairs) {
  std::unique_ptr<tSoup> soup(new tSoup());
  EXPECT_EQ(0, soup->_addFood(5, 1, &item[0]));
  EXPECT_EQ(0, soup->_addFood(10, 1, &item[1]));
  EXPECT_EQ(0, soup->_addFood(7, 1, &item[2]));
  EXPECT_EQ(0, soup->_addFood(7, 2, &item[3]));
  std::vector<void *> order;
  // The comma expression records the item and answers true to the visit.
  soup->visit([&](const tSoup::tSoupData &d) { return order.push_back(d.item), true; });
  EXPECT_EQ((std::vector<void *>{&item[1], &item[2], &item[3], &item[0]}), order);

  // A subKey of 0xFFFFFFFF means any subKey, and key 0 means any key; the answer is then the first
  // matching item in visit order.
  EXPECT_EQ(&item[2], soup->locateFood(7, 0xFFFFFFFF));  // the first filed
  EXPECT_EQ(&item[1], soup->locateFood(0, 0xFFFFFFFF));  // the highest key
  EXPECT_EQ(nullptr, soup->locateFood(0, 5));
  EXPECT_EQ(&item[3], soup->locateFood(7, 2));

  struct Bad {
    uint32_t key, subKey;
    void *item;
    int32_t status;
  } bad[] = {
      {7, 1, &item[4], -50000}, {0, 1, &item[4], -50003}, {4, 0xFFFFFFFF, &item[4], -50003}, {4, 1, nullptr, -50004}};
  // In order: 7/1 is already taken (-50000), key 0 and subKey 0xFFFFFFFF cannot be filed (-50003),
  // and a null item gives -50004.
  for (const Bad &b : bad) EXPECT_EQ(b.status, soup->_addFood(b.key, b.subKey, b.item)) << b.key << "/" << b.subKey;
  EXPECT_EQ(&item[2], soup->locateFood(7, 1));  // the first item stays

  // Removing a pair that is not there answers nullptr; a removal answers the item it took out.
  EXPECT_EQ(nullptr, soup->removeFood(7, 9));
  EXPECT_EQ(&item[2], soup->removeFood(7, 0xFFFFFFFF));
  EXPECT_EQ(&item[1], soup->removeFood(0, 0xFFFFFFFF));
  order.clear();
  soup->visit([&](const tSoup::tSoupData &d) { return order.push_back(d.item), true; });
  EXPECT_EQ((std::vector<void *>{&item[3], &item[0]}), order);
}

// The narrow range runs from 0xC0000000 to 0xC000000E, which is 15 tokens; the 16th insert answers
// 0xC000000F, one past the top, and sets status to -50150.
TEST(Tokens, AllTokensThenExhaustedAndRecentlyReleasedSkippedAfterAWrap) {
  // The bounds of a narrow instance; the real table differs only in them.
  tSSTokenManager<int *, 0xC0000000u, 0xC000000Eu> small(12);
  int32_t status = 0;
  for (uint32_t t = 0xC0000000u; t <= 0xC000000Eu; ++t) ASSERT_EQ(t, small.insert(&item[0], &status));
  EXPECT_EQ(0xC000000Fu, small.insert(&item[0], &status));
  EXPECT_EQ(-50150, status);

  tSSTokenManager<int *> tokens(12);
  status = 0;
  // setNextCandidate moves the counter so that the test reaches the top of the range without
  // thousands of inserts.
  tokens.setNextCandidate(0xCFFFFFFC);
  EXPECT_EQ(0xCFFFFFFCu, tokens.insert(&item[0], &status));
  EXPECT_EQ(0xCFFFFFFDu, tokens.insert(&item[0], &status));
  uint32_t first[3] = {0xC0000000u, 0xC0000001u, 0xC0000002u};
  tokens.setNextCandidate(0xC0000000u);
  for (uint32_t t : first) ASSERT_EQ(t, tokens.insert(&item[1], &status));
  tokens.setNextCandidate(0xCFFFFFFEu);
  EXPECT_EQ(0xCFFFFFFEu, tokens.insert(&item[0], &status));  // the top: the counter comes round
  // With the counter wrapped round, withdrawing 0xC0000000 to 0xC0000002 leaves them free, yet the
  // next insert still passes over all three.
  for (uint32_t t : first) ASSERT_TRUE(tokens.withdraw(t));
  // 0xC0000000-2 are free but among the last released: skipped.
  EXPECT_EQ(0xC0000003u, tokens.insert(&item[2], &status));
  EXPECT_EQ(&item[2], tokens.retrieve(0xC0000003u, &status));
  EXPECT_EQ(0, status);
  // A withdrawn token no longer retrieves its item and answers -50020.
  EXPECT_EQ(nullptr, tokens.retrieve(0xC0000000u, &status));
  EXPECT_EQ(-50020, status);
}

// A cast succeeds to the object's own class and to its ancestors along the chain, including the
// root; it answers nullptr for the sibling class tControlStreamParameterUSB and for the unrelated
// iDescriptor.
TEST(Casts, ParametersCastAlongTheirChainOnly) {
  tBulkStreamParameterUSB bulk;
  tStreamParameter *root = &bulk;
  EXPECT_EQ(&bulk, root->___CPPKRLDynamicCast(&tStreamParameterUSB::___classID));
  EXPECT_EQ(&bulk, root->___CPPKRLDynamicCast(&tBulkStreamParameterUSB::___classID));
  EXPECT_EQ(&bulk, root->___CPPKRLDynamicCast(&tStreamParameter::___classID));
  EXPECT_EQ(nullptr, root->___CPPKRLDynamicCast(&tControlStreamParameterUSB::___classID));
  EXPECT_EQ(nullptr, root->___CPPKRLDynamicCast(&iDescriptor::___classID));
  const tStreamParameter *constRoot = &bulk;
  EXPECT_EQ(&bulk, constRoot->___CPPKRLDynamicCast(&tStreamParameterUSB::___classID));
}

// Both proxies have no descriptor yet: the string proxy answers nullptr, the configuration proxy
// 0xFFFFFFFE, and each sets -50104.
TEST(Casts, ProxiesWithoutADescriptorAnswerTheFailureValue) {
  tUSBStringDescriptorProxy text;
  int32_t status = 0;
  EXPECT_EQ(nullptr, text.getText(status));
  EXPECT_EQ(-50104, status);
  tUSBConfigurationDescriptorProxy config;
  status = 0;
  EXPECT_EQ(0xFFFFFFFEu, config.getAlternateSettingCount(0, status));
  EXPECT_EQ(-50104, status);
  status = -7;  // an incoming error passes through and sets nothing
  text.setDescriptor(reinterpret_cast<iUSBStringDescriptor *>(&text), status);
  // Given the same held -7, getIndex answers 0 and does not replace the status.
  EXPECT_EQ(0u, text.getIndex(status));
  EXPECT_EQ(-7, status);
}

// Serialising fills exactly two 32-bit words, the event type 128 and then the value 7; reconstruct
// reads those same 8 bytes back into the fields.
TEST(Mementos, BusResetSerialisesTypeAndValue) {
  int32_t status = 0;
  nDeviceEvents::tBusResetMemento m(nullptr, 7, &status);
  uint32_t words[2] = {};
  m.serialize(reinterpret_cast<uint8_t *>(words), 8, &status);
  EXPECT_EQ(128u, words[0]);
  EXPECT_EQ(7u, words[1]);
  nDeviceEvents::tBusResetMemento back(nullptr, 0, &status);
  back.reconstruct(reinterpret_cast<uint8_t *>(words), 8, &status);
  EXPECT_EQ(128u, back.eventType);
  EXPECT_EQ(7u, back.value);

  ev::tDevicePowerConfirmSuspendMemento suspend(nullptr, 10);
  uint8_t shortBuffer[8];
  // The suspend memento needs more than 8 bytes, so this buffer answers -50005; a null buffer of
  // 16 bytes answers -50004.
  suspend.serialize(shortBuffer, 8, &status);
  EXPECT_EQ(-50005, status);
  status = 0;
  suspend.serialize(nullptr, 16, &status);
  EXPECT_EQ(-50004, status);
}

// Trace: 50001 replaces the starting status, 0 leaves 50001, -5 replaces it, and a later -6 does
// not replace -5.
TEST(Mementos, ConfigurationObserverKeepsTheWorstStatus) {
  tConfigurationCompleteObserverSimple o;
  struct Step {
    int32_t given, after;
  } steps[] = {{50001, 50001}, {0, 50001}, {-5, -5}, {-6, -5}};
  for (auto s : steps) {
    int32_t g = s.given;
    o.observeConfigurationComplete(nullptr, g);
    EXPECT_EQ(s.after, o.status);
  }
}

// Observers record the order they are called in.
std::vector<int> gCalls;
// Registered only for event 2, yet the test expects it to be called for event 32 as well.
struct Inserted : ev::iObserverDeviceInserted {
  int id;
  explicit Inserted(int i) : id(i) {}
  void notify(iDevice *, int32_t *) override { gCalls.push_back(id); }
};
struct ConfirmStop : ev::iObserverConfirmDeviceStop {
  int id, answer;
  ConfirmStop(int i, int a) : id(i), answer(a) {}
  // The comma expression records the call and answers the configured verdict; a verdict of 0 is
  // what leaves stop.allowed at 0 below.
  int32_t notify(iDevice *, int32_t *) override { return gCalls.push_back(id), answer; }
};

// The specification is zero-initialised, so fields the caller does not set, such as attributeKey,
// are 0; every specification uses the all-ones pattern.
tDevObserverSpecification spec(uint32_t type, void *observer, uint32_t fromKernel = 1) {
  tDevObserverSpecification s{};
  s.type = type;
  s.fromKernel = fromKernel;
  s.pattern = 0xFFFFFFFF;
  s.observer = observer;
  return s;
}

TEST(ObserverGroups, DeliveryOrderRefusalsAndInsertedObserversSeeStarts) {
  int32_t status = 0;
  tObserverManager manager(0, &status);
  ev::registerDeviceEvents(&manager, nullptr, nullptr, &status);
  ASSERT_EQ(0, status);
  // One group per event kind.
  for (uint32_t key : {1u, 2u, 32u, 33u, 34u, 35u, 36u, 37u, 38u, 39u, 40u, 41u, 42u, 43u, 44u})
    EXPECT_TRUE(manager.isValidGroupKey(key, &status)) << key;
  EXPECT_EQ(nullptr, manager.removeGroup(45, &status));
  EXPECT_EQ(-50003, status);
  status = 0;

  Inserted inserted(1);
  ConfirmStop userFirst(2, 1), kernelSecond(3, 0);
  ev::addObserver(&manager, spec(2, &inserted), &status);
  ev::addObserver(&manager, spec(33, &userFirst, 0), &status);
  ev::addObserver(&manager, spec(33, &kernelSecond, 1), &status);
  ASSERT_EQ(0, status);

  gCalls.clear();
  ev::tDeviceObserverMemento insertion(2, nullptr);
  manager.notifyGroup(2, &insertion, &status);
  ev::tDeviceStartedMemento start(nullptr);
  manager.notifyGroup(32, &start, &status);
  // One observer, registered under group 2, answers both the insertion in group 2 and the start in
  // group 32, and the start stays allowed.
  EXPECT_EQ((std::vector<int>{1, 1}), gCalls);  // through its first slot both times
  EXPECT_EQ(1u, start.allowed);

  gCalls.clear();
  ev::tDeviceConfirmStopMemento stop(nullptr);
  manager.notifyGroup(33, &stop, &status);
#ifdef PALDEV_KERNEL_TEST
  EXPECT_EQ((std::vector<int>{3}), gCalls);  // a user process's observer gets a notification instead
#else
  EXPECT_EQ((std::vector<int>{3, 2}), gCalls);  // kernel observers first; a refusal stops no one
#endif
  // kernelSecond answers 0, so the stop is refused in both builds, even where userFirst is called
  // afterwards.
  EXPECT_EQ(0u, stop.allowed);

  // A group-40 specification that carries attributeKey 11 is refused with -50003.
  tDevObserverSpecification attr = spec(40, &inserted);
  attr.attributeKey = 11;
  ev::addObserver(&manager, attr, &status);
  EXPECT_EQ(-50003, status);

  status = 0;
  for (auto s : {spec(2, &inserted), spec(33, &userFirst, 0), spec(33, &kernelSecond, 1)})
    ev::destroyWrapper(ev::removeObserver(&manager, s, &status), nullptr, nullptr);
  EXPECT_EQ(0, status);
  // A second removal of the same specification finds nothing and sets -50003.
  ev::destroyWrapper(ev::removeObserver(&manager, spec(33, &userFirst, 0), &status), nullptr, nullptr);
  EXPECT_EQ(-50003, status);
  // Undoes registerDeviceEvents before the manager goes out of scope.
  ev::unregisterDeviceEvents(&manager);
}

// A bus object that counts what comes back to it.
// The test holds a reference of its own, so that the process's references
// never reach 0 and destroy it.
struct CountingShell : tBusShell {
  // One counter for each kind of resource the manager hands back to the bus.
  int dmaBack = 0, resolversBack = 0, windowsBack = 0;
  // Counts the return and clears the caller's pointer; the same holds for the two overrides below.
  void relinquishDMAResources(iDMAChannel *&channel, int32_t *) override {
    ++dmaBack;
    channel = nullptr;
  }
  void relinquishInterruptResources(void *&handle, int32_t *) override {
    ++resolversBack;
    handle = nullptr;
  }
  void relinquishWindowResources(unsigned long *&window, int32_t *) override {
    ++windowsBack;
    window = nullptr;
  }
};

TEST(BusManager, ProcessRecordsGiveEverythingBackWhenTheProcessGoes) {
  tBusManager *m = busManager();
  ASSERT_NE(nullptr, m);
  CountingShell bus;
  int32_t status = 0;
  // Starting from 3, the two registrations and the process's teardown below leave 1: the test's
  // own reference.
  bus.referenceCount = 3;
  m->registerBusObject(0xFFFFFFFF, &bus, &status);
  m->registerBusObject(0xFFFFFFFF, &bus, &status);
  uint32_t dma = m->registerDMAChannel(&bus, reinterpret_cast<iDMAChannel *>(&item[0]), &status);
  uint32_t window = m->registerMappedWindow(&bus, reinterpret_cast<unsigned long *>(&item[1]), &status);
  m->registerInterruptResolver(&bus, &item[2], &status);
  ASSERT_EQ(0, status);
  // The window is the first token, 0xC0000000.
  EXPECT_EQ(0xC0000000u, window);
  EXPECT_EQ(reinterpret_cast<iDMAChannel *>(&item[0]), m->retrieveDMAChannel(dma, &status));
  EXPECT_EQ(reinterpret_cast<unsigned long *>(&item[1]), m->retrieveProcessMappedWindow(&bus, window, &status));

  // One teardown of process 0 hands back each of the three resources exactly once, and the DMA
  // token then answers -50020, like any withdrawn token.
  m->_destroyProcessSoup(0);  // what a closing process runs
  EXPECT_EQ(1u, bus.referenceCount);
  EXPECT_EQ(1, bus.dmaBack);
  EXPECT_EQ(1, bus.resolversBack);
  EXPECT_EQ(1, bus.windowsBack);
  EXPECT_EQ(nullptr, m->retrieveDMAChannel(dma, &status));
  EXPECT_EQ(-50020, status);
  status = 0;
  m->_createProcessSoup(0, &status);
  EXPECT_EQ(0, status);
  // A record for process 0 already exists, so the second create answers the positive 50105.
  m->_createProcessSoup(0, &status);
  EXPECT_EQ(50105, status);
}

// Both creators answer nullptr; the test uses them only as two distinct function addresses.
tBusFlavor *creatorA(iBus *, iDevice *) { return nullptr; }
tBusFlavor *creatorB(iBus *, iDevice *) { return nullptr; }

TEST(BusManager, FlavorsAreFiledByTypeAndVariant) {
  tBusManager *m = busManager();
  ASSERT_NE(nullptr, m);
  int32_t status = 0;
  const uint32_t type = palFourCC("test");
  m->registerBusFlavor(type, creatorA, &status);
  ASSERT_EQ(0, status);
  // Registered without a variant, the creator is found under the variant 'pure'.
  EXPECT_EQ(creatorA, m->_retrieveBusFlavor(type, palFourCC("pure")));
  // Unregistering with a creator that was never filed under the type answers -50000; once the
  // type's creator is gone, it answers -50104.
  m->unregisterBusFlavor(type, creatorB, &status);
  EXPECT_EQ(-50000, status);
  status = 0;
  m->unregisterBusFlavor(type, creatorA, &status);
  EXPECT_EQ(0, status);
  m->unregisterBusFlavor(type, creatorA, &status);
  EXPECT_EQ(-50104, status);

  unsigned long virt = 0;
  // The qualified call runs tBusManager's own version rather than an override; it answers -50101
  // and copies the physical address 0x1234 into virt.
  EXPECT_EQ(-50101, m->tBusManager::mapDeviceMemory(virt, 0x1234, 16, 1, 0));
  EXPECT_EQ(0x1234u, virt);
  uint8_t bytes[4];
  // The most significant byte is written first, and readBigEndian32 reverses that.
  m->writeBigEndian32(bytes, 0x01020304);
  EXPECT_EQ(1, bytes[0]);
  EXPECT_EQ(0x01020304u, m->readBigEndian32(bytes));
}

// A bus object that makes memory references and notes what reaches it.
struct MemoryShell : CountingShell {
  // The single reference this shell hands out; setting its self to its own address is what lets
  // the manager accept it.
  tBusMemoryReference made{};
  std::vector<uint64_t> copied;  // offsets and count of each copy
  uint32_t mapArguments[2] = {};
  uint32_t roomSeen = 0;
  tBusMemoryReference *mapMemory(unsigned int toProcess, unsigned int kernelOnly, const tSSVector<tDevAddress> &,
                                 int32_t *) override {
    mapArguments[0] = toProcess, mapArguments[1] = kernelOnly;
    made.self = &made;
    made.bus = this;
    return &made;
  }
  void unmapMemory(tBusMemoryReference *&reference, int32_t *) override {
    // Clears self, so the reference no longer passes the manager's check once it has been
    // unmapped.
    reference->self = nullptr;
    reference = nullptr;
  }
  void copyMemory(const tBusMemoryReference *, unsigned long sourceOffset, const tBusMemoryReference *,
                  unsigned long destinationOffset, const unsigned int *, unsigned int count, int32_t *) override {
    // Each copy adds three numbers, so a count of 6 means two copies have reached the shell.
    copied.insert(copied.end(), {sourceOffset, destinationOffset, count});
  }
  void translateAddress(const tBusMemoryReference *, unsigned long offset, unsigned long, unsigned int &count,
                        tBusMemoryTranslation *translation, int32_t *) override {
    // Records the room the manager passes on, then answers a single translation entry.
    roomSeen = count;
    translation->address = offset;
    count = 1;
  }
};

TEST(BusManager, MemoryReferencesGoToTheBusThatMadeThem) {
  tBusManager *m = busManager();
  ASSERT_NE(nullptr, m);
  MemoryShell bus;
  tSSVector<tDevAddress> addresses;
  int32_t status = 0;
  EXPECT_EQ(nullptr, m->mapMemory(nullptr, addresses, &status));
  EXPECT_EQ(-50004, status);
  status = 0;
  tBusMemoryReference *r = m->mapMemory(&bus, addresses, &status);
  ASSERT_EQ(&bus.made, r);
#ifdef PALDEV_KERNEL_TEST
  // The second argument to mapMemory is 1 in the kernel build and 0 in the user build, while the
  // first is 1 in both.
  EXPECT_EQ(1u, bus.mapArguments[1]);  // the kernel maps for itself only
#else
  EXPECT_EQ(0u, bus.mapArguments[1]);
#endif
  EXPECT_EQ(1u, bus.mapArguments[0]);

  tBusMemoryReference bare{};  // no bus: valid, but nobody to copy
  bare.self = &bare;
  tBusMemoryReference forged = bus.made;  // a copy does not point at itself
  uint32_t sizes[1] = {4};
  // A reference with no bus is accepted when the other side has one, and the copy goes to that
  // bus: the entries (1, 2, 1) and (0xFFFFFFFF, 3, 1).
  m->copyMemory(&bare, 1, r, 2, sizes, 1, &status);
  m->copyMemory(r, 0xFFFFFFFF, &bare, 3, sizes, 1, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 1, 0xFFFFFFFF, 3, 1}), bus.copied);
  struct {
    const tBusMemoryReference *source, *destination;
  } refused[] = {{&bare, &bare}, {&forged, r}, {r, &forged}, {nullptr, r}};
  for (const auto &c : refused) {
    status = 0;
    m->copyMemory(c.source, 0, c.destination, 0, sizes, 1, &status);
    EXPECT_EQ(-50004, status);
  }
  EXPECT_EQ(6u, bus.copied.size());
  // With a null status the manager still copies, using a status of its own: one more entry of
  // three numbers.
  m->copyMemory(r, 0, r, 0, sizes, 1, nullptr);  // a local status
  EXPECT_EQ(9u, bus.copied.size());
  status = -50352;  // a failed status: nothing happens
  m->copyMemory(r, 0, r, 0, sizes, 1, &status);
  EXPECT_EQ(9u, bus.copied.size());

  // The buffer holds a translation plus 48 more bytes; the count of 4 reaches the bus unchanged,
  // and the bus answers 1.
  alignas(tBusMemoryTranslation) uint8_t room[sizeof(tBusMemoryTranslation) + 3 * 16] = {};
  auto *t = reinterpret_cast<tBusMemoryTranslation *>(room);
  uint32_t count = 4;
  status = 0;
  m->translateAddress(r, 0x40, 8, count, t, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(4u, bus.roomSeen);
  EXPECT_EQ(1u, count);
  EXPECT_EQ(0x40u, t->address);
  count = 4;
  // A forged reference is refused and its count is set to 0.
  m->translateAddress(&forged, 0, 8, count, t, &status);
  EXPECT_EQ(-50004, status);
  EXPECT_EQ(0u, count);

  status = 0;
  tBusMemoryReference *gone = &forged;
  m->unmapMemory(gone, &status);
  EXPECT_EQ(-50004, status);
  status = 0;
  // Unmapping goes through the bus that made the reference, and the caller's pointer ends up null.
  m->unmapMemory(r, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(nullptr, r);

  CountingShell plain;  // a shell without the bus layer's memory operations
  status = 0;
  // A shell without the memory operations is refused with -50300.
  EXPECT_EQ(nullptr, m->mapMemory(&plain, addresses, &status));
  EXPECT_EQ(-50300, status);
}

// busManager() has already loaded the manager with kManagerContext, so loading with it again
// answers -50105, while context 5 is refused in both directions.
TEST(BusManager, LoadAndUnloadRefuseBadContexts) {
  busManager();
  EXPECT_EQ(-50003, busLoad(reinterpret_cast<void *>(5)));
  EXPECT_EQ(-50003, busUnload(reinterpret_cast<void *>(5)));
  EXPECT_EQ(-50105, busLoad(reinterpret_cast<void *>(kManagerContext)));
  uint32_t setting[4] = {};
  // Port 3, setting 1 answers 0 and leaves all four words zero.
  EXPECT_EQ(0, ssGetPortSetting(3, 1, setting));
  EXPECT_EQ(0u, setting[0] | setting[1] | setting[2] | setting[3]);
}

// Without a legacy database the entry points answer 0 and write nothing.
TEST(BusManager, LegacyEntryPointsWriteNothingWithoutADatabase) {
  // The count and ids start at 7, 5 and 6, so if anything were written, the test would see it.
  uint32_t count = 7, ids[2] = {5, 6};
  EXPECT_EQ(0, _ssGetDevices(18, 0, &count, ids));
  EXPECT_EQ(7u, count);
  EXPECT_EQ(5u, ids[0]);
  EXPECT_EQ(6u, ids[1]);
  count = 0;
  // A null id array with a count of 0 also answers 0.
  EXPECT_EQ(0, _ssGetDevices(18, 0, &count, nullptr));
  EXPECT_EQ(0u, count);
  void *object = &count;
  EXPECT_EQ(0, _ssGetOSDeviceObject(3, &object));
  EXPECT_EQ(static_cast<void *>(&count), object);
}

// The plain device functions, one source in both builds: a null device or
// tree answers -50004 and the empty value; a failure already held stays.
TEST(PlainDeviceFunctions, NullObjectsAnswerNullOrUnregistered) {
  // Static, so the capture-free lambdas below, which convert to plain function pointers, can name
  // them.
  static const tDevSignalList signals{};
  static const tDevAddressList addresses{};
  static char buffer[4];
  static uint32_t length = sizeof buffer;
  using Call = void (*)(int32_t *);
  struct Case {
    const char *name;
    Call call;
  } cases[] = {
      {"getU32", [](int32_t *s) { EXPECT_EQ(0u, iDevice_getU32(nullptr, kDevU32AttrVendor, s)); }},
      {"getEnumerated", [](int32_t *s) { iDevice_getEnumerated(nullptr, kDevEnumAttrBusType, s); }},
      {"getSignal", [](int32_t *s) { EXPECT_EQ(nullptr, iDevice_getSignal(nullptr, kDevSignalAttrInterrupts, s)); }},
      {"getAddress", [](int32_t *s) { EXPECT_EQ(nullptr, iDevice_getAddress(nullptr, kDevAddressAttrMemory, s)); }},
      {"getOS", [](int32_t *s) { EXPECT_EQ(nullptr, iDevice_getOS(nullptr, tDevAttributeOS(1), s)); }},
      {"getUserData", [](int32_t *s) { EXPECT_EQ(nullptr, iDevice_getUserData(nullptr, 5, s)); }},
      {"getString", [](int32_t *s) { EXPECT_EQ(nullptr, iDevice_getString(nullptr, kDevStringAttrStored1, s)); }},
      {"setU32", [](int32_t *s) { iDevice_setU32(nullptr, kDevU32AttrVendor, 1, s); }},
      {"setEnumerated", [](int32_t *s) { iDevice_setEnumerated(nullptr, kDevEnumAttrBusType, 1, s); }},
      {"setSignal", [](int32_t *s) { iDevice_setSignal(nullptr, kDevSignalAttrInterrupts, &signals, s); }},
      {"setAddress", [](int32_t *s) { iDevice_setAddress(nullptr, kDevAddressAttrMemory, &addresses, s); }},
      {"setOS", [](int32_t *s) { iDevice_setOS(nullptr, tDevAttributeOS(1), 0, nullptr, s); }},
      {"setUserData", [](int32_t *s) { iDevice_setUserData(nullptr, 5, nullptr, s); }},
      {"toString", [](int32_t *s) { iDevice_toString(nullptr, buffer, &length, s); }},
      {"tree toString", [](int32_t *s) { iDeviceTree_toString(nullptr, buffer, &length, s); }},
      {"findDeviceObjects",
       [](int32_t *s) {
         EXPECT_EQ(nullptr, iDeviceTree_findDeviceObjects(nullptr, iDeviceTree::tFindMode(4), nullptr, nullptr, s));
       }},
      {"insertDeviceObject", [](int32_t *s) { iDeviceTree_insertDeviceObject(nullptr, nullptr, nullptr, s); }},
      {"removeDeviceObject", [](int32_t *s) { iDeviceTree_removeDeviceObject(nullptr, nullptr, s); }},
  };
  // Each call runs twice: with a clear status it sets -50004, and with -50001 already held it
  // leaves that status alone.
  for (const Case &c : cases) {
    int32_t status = 0;
    c.call(&status);
    EXPECT_EQ(-50004, status) << c.name;
    status = -50001;
    c.call(&status);
    EXPECT_EQ(-50001, status) << c.name;
  }
  // A null device answers kDevNoHandle, and a null tree makes no device.
  EXPECT_EQ(kDevNoHandle, iDevice_getMasterObject(nullptr));
  EXPECT_EQ(nullptr, iDeviceTree_newDeviceObject(nullptr));
  iDevice *none = nullptr;
#ifdef PALDEV_KERNEL_TEST
  // The kernel build takes the device pointer itself and the user build takes its address; in
  // both, the null device stays null.
  iDeviceTree_deleteDeviceObject(nullptr, none);
#else
  iDeviceTree_deleteDeviceObject(nullptr, &none);
#endif
  EXPECT_EQ(nullptr, none);
}

}  // namespace
