// Device notifications on the kernel-to-user reader thread against
// palkernd: the channel is the kernel's; the device interface is played by
// the recording seam (the test extension sends the notifications through
// the kernel's channel, as the kernel's tree would). The last test runs
// the device interface of the kernel itself.
#include <gtest/gtest.h>
#include <string.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "device_fixture.h"
#include "qv/pal/gate/palGateDevice.h"
#include "qv/pal/user/palGate.h"
#include "qv/pal/palLib.h"
#include "qv/pal/user/palMsgQ.h"

namespace {

using namespace devtest;
namespace ev = nQVPAL170::nDeviceEvents;

// Installs the palkern module and the qvtestkext bundle once, before any test runs. Every test
// here therefore talks to a live kernel host, and the Sender's palktp load of qvtestkext needs
// that bundle in place.
struct KernelEnvironment : ::testing::Environment {
  void SetUp() override {
    kernelhost::installPalkern(PALKERN_MODULE);
    kernelhost::installBundle("qvtestkext", TESTKEXT_MODULE);
  }
};
// Registration happens during static initialization and hands the environment to gtest; the
// returned pointer is kept only so the call has somewhere to go.
const auto *sKernelEnvironment = ::testing::AddGlobalTestEnvironment(new KernelEnvironment);

// Gathers observer calls that arrive on other threads. Each add appends under the mutex and wakes
// every waiter. waitFor(n) returns true once n events are stored, or false after 20 seconds.
// snapshot copies the list under the lock. threads holds one entry per event, in the same order as
// events.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<uint32_t, uint32_t>> events;  // what, device handle
  std::vector<std::thread::id> threads;
  void add(uint32_t what, iDevice *device) {
    std::lock_guard<std::mutex> g(mutex);
    // A null device is stored as handle 0, so it still counts toward waitFor.
    events.emplace_back(what, device ? device->getMasterObject() : 0);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> g(mutex);
    return changed.wait_for(g, std::chrono::seconds(20), [&] { return events.size() >= n; });
  }
  std::vector<std::pair<uint32_t, uint32_t>> snapshot() {
    std::lock_guard<std::mutex> g(mutex);
    return events;
  }
};

// Records 2, the same number the tests pass to observerSpec for this kind, so heard events compare
// directly with registrations.
struct InsertedObserver : ev::iObserverDeviceInserted {
  explicit InsertedObserver(Heard &h) : heard(h) {}
  void notify(iDevice *device, int32_t *) override { heard.add(2, device); }
  Heard &heard;
};
// One object implements both power interfaces; the two notify overloads differ only by the suspend
// form's extra uint32_t. They record 37 and 39, the types used for the two registrations in the
// power test.
struct PowerObserver : ev::iObserverPowerSuspend, ev::iObserverPowerRestore {
  explicit PowerObserver(Heard &h) : heard(h) {}
  void notify(iDevice *device, uint32_t, int32_t *) override { heard.add(37, device); }
  void notify(iDevice *device, int32_t *) override { heard.add(39, device); }
  Heard &heard;
};
struct AttributeObserver : ev::iObserverDeviceAttributeChanged {
  explicit AttributeObserver(Heard &h) : heard(h) {}
  // Records the registration's context, truncated to 32 bits, instead of a fixed number, so a
  // context of 77 shows which attribute registration fired.
  void notify(iDevice *device, uint64_t context, int32_t *) override { heard.add(uint32_t(context), device); }
  Heard &heard;
};

// The test extension's socket: command 6 sends a message to this process
// through the kernel's channel.
class Sender {
 public:
  // Loads the test extension through its palktp url and opens its socket by name. Failures are
  // only reported with EXPECT_EQ and leave the pointers null.
  Sender() {
    int32_t st = 0;
    iLib::tParamLoad p;
    p.url = "palktp://localhost/qvtestkext";
    lib_ = libLoad(p, &st);
    EXPECT_EQ(0, st);
    if (lib_) socket_ = lib_->createSocketByName("qvtestkext", nullptr, 0, &st);
    EXPECT_EQ(0, st);
  }
  // The socket is destroyed before the library that created it is unloaded; each step is skipped
  // when its pointer is null.
  ~Sender() {
    int32_t st = 0;
    if (socket_) lib_->destroySocket(socket_, &st);
    if (lib_) libUnload(lib_, &st);
  }
  // Calls the socket with command 6, the message as input and one 4-byte word as output. The word
  // starts at 1, so a test expecting 0 passes only if the call writes it.
  int32_t send(std::vector<uint8_t> m) {
    int32_t st = 0, word = 1;
    uint32_t used = 0;
    (*socket_)(m.data(), uint32_t(m.size()), &word, 4, &used, 6, 0, &st);
    EXPECT_EQ(0, st);
    return word;
  }

 private:
  iLib *lib_ = nullptr;
  iLibSocket *socket_ = nullptr;
};

TEST(DeviceChannel, NotificationsRunObserversOnTheReaderThreadThenComplete) {
  // The recording seam takes the gate calls, so counts and bytes of device requests can be
  // checked. Clearing after busLoad drops the start-up requests.
  palGateSetSeam(&recorder());
  answer() = nullptr;
  ASSERT_EQ(0, busLoad(reinterpret_cast<void *>(2)));
  recorder().clear();

  Heard heard;
  InsertedObserver inserted(heard);
  AttributeObserver attribute(heard);
  tDevObserverSpecification s = observerSpec(2, &inserted);
  tDevObserverSpecification a = observerSpec(40, &attribute);
  a.attributeKey = 9, a.subSelector = 40, a.context = 77;
  int32_t status = 0;
  tree()->addObserver(s, &status);  // starts the channel first
  tSSVector<tDevObserverSpecification *> more;
  more.append(&a);
  tree()->addObservers(more, &status);
  ASSERT_EQ(0, status);
  ASSERT_EQ(1u, calls(palgate::device::kAddObserverToKernel).size());
  // Expected items: type 2, count 1, the 32 raw bytes of s, then a status of 0.
  EXPECT_EQ(Bytes().u32(2).u32(1).raw(&s, 32).st(0).bytes, calls(palgate::device::kAddObserverToKernel)[0].items);
  ASSERT_EQ(1u, calls(palgate::device::kAddObserversToKernel).size());
  // The plural form leads with the list count (1), then the attribute specification's type 40,
  // count 1 and its 48 raw bytes.
  EXPECT_EQ(Bytes().u32(1).u32(40).u32(1).raw(&a, 48).st(0).bytes,
            calls(palgate::device::kAddObserversToKernel)[0].items);

  Sender kernel;
  // Two messages for device 0x61 on s: an insertion, then a message starting with 32 that the
  // inserted observer also hears. Two for 0x62 on a, with keys 10 and 9; only key 9 equals
  // a.attributeKey.
  EXPECT_EQ(0, kernel.send(notification(0x61, s, {2, 0x61})));
  EXPECT_EQ(0, kernel.send(notification(0x61, s, {32, 0x61, 1})));
  EXPECT_EQ(0, kernel.send(notification(0x62, a, {40, 0x62, 40, 10})));  // another key
  EXPECT_EQ(0, kernel.send(notification(0x62, a, {40, 0x62, 40, 9})));
  // Waits for completions rather than heard events, because the key-10 message is completed
  // without any observer call; four completions mean all four messages were handled.
  ASSERT_TRUE(recorder().waitFor([](const std::vector<tGateRecord> &records) {
    size_t n = 0;
    for (const tGateRecord &r : records)
      n += r.iface == palgate::kInterfaceDevice && r.method == palgate::device::kNotifyTreeOfObserversCompletion;
    return n >= 4;
  }));
  // The key-10 message is absent; the attribute event reports its context 77.
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{2, 0x61}, {2, 0x61}, {77, 0x62}}), heard.snapshot());
  // Every callback ran on a thread other than the test's own.
  for (std::thread::id t : heard.threads) EXPECT_NE(std::this_thread::get_id(), t);
  std::vector<tGateRecord> completions = calls(palgate::device::kNotifyTreeOfObserversCompletion);
  ASSERT_EQ(4u, completions.size());
  // Word 0 of each completion is the device handle, in sending order: the first two are 0x61, the
  // last two 0x62.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(i < 2 ? 0x61u : 0x62u, completions[i].word(0));
  // Each completion follows its delivery's existence check.
  std::vector<tGateRecord> all = recorder().records();
  // Counts existence checks seen so far in record order; each completion must find that count
  // above zero.
  for (size_t i = 0, checks = 0; i < all.size(); ++i) {
    if (all[i].iface == palgate::kInterfaceDevice && all[i].method == palgate::device::kSpecificationExistsInKernel)
      ++checks;
    if (all[i].iface == palgate::kInterfaceDevice &&
        all[i].method == palgate::device::kNotifyTreeOfObserversCompletion) {
      EXPECT_GT(checks, 0u);
    }
  }

  recorder().clear();
  tree()->removeObserver(s, &status);
  tree()->removeObservers(more, &status);
  EXPECT_EQ(0, status);
  ASSERT_EQ(1u, calls(palgate::device::kRemoveObserverFromKernel).size());
  // Removal sends the same items as the addition: type, count 1, the 32 bytes, status.
  EXPECT_EQ(calls(palgate::device::kRemoveObserverFromKernel)[0].items, Bytes().u32(2).u32(1).raw(&s, 32).st(0).bytes);
  EXPECT_EQ(1u, calls(palgate::device::kRemoveObserversFromKernel).size());
  EXPECT_EQ(0, cleanupKernelToUserCallU(nullptr));
  EXPECT_EQ(0, busUnload(reinterpret_cast<void *>(2)));
  // With the seam removed, the DeviceKernel tests below reach the kernel's own device interface.
  palGateSetSeam(nullptr);
}

// Against the kernel's own device interface.
TEST(DeviceKernel, InsertedObserversHearEveryDeviceRootFirstThenStarts) {
  palGateSetSeam(nullptr);
  ASSERT_EQ(0, busLoad(reinterpret_cast<void *>(2)));
  int32_t status = 0;
  // The devices found with mode 4 fix how many catch-up notifications the new observer must hear.
  tSSVector<iDevice *> devices = tree()->findDeviceObjects(iDeviceTree::tFindMode(4), nullptr, nullptr, &status);
  ASSERT_EQ(0, status);
  ASSERT_LT(0u, devices.size());
  auto *m = static_cast<tBusManager *>(iBusManager::getBusManager());
  uint32_t root = m->getRootDevice()->getMasterObject();

  Heard heard;
  InsertedObserver inserted(heard);
  tDevObserverSpecification s = observerSpec(2, &inserted);
  tSSVector<tDevObserverSpecification *> specs;
  specs.append(&s);
  tree()->addObservers(specs, &status);  // the kernel catches the new observer up
  ASSERT_EQ(0, status);
  // One event per device already in the tree.
  ASSERT_TRUE(heard.waitFor(devices.size()));
  auto caught = heard.snapshot();
  ASSERT_EQ(devices.size(), caught.size());
  EXPECT_EQ(root, caught.front().second);  // parents before their children
  for (uint32_t i = 0; i < devices.size(); ++i) {
    uint32_t h = devices[i]->getMasterObject();
    // Each found handle appears exactly once, so the catch-up neither skips nor repeats a device.
    EXPECT_EQ(1, std::count_if(caught.begin(), caught.end(), [&](auto &e) { return e.second == h; })) << h;
  }

  // A device inserted now is started, which an inserted-observer hears too.
  iDevice *added = tree()->newDeviceObject();
  ASSERT_NE(nullptr, added);
  // Bus type " sim" and socket 41 are set before insertion. Sockets 41 to 44 are each used by one
  // test only.
  added->set(kDevEnumAttrBusType, palFourCC(" sim"), &status);
  added->set(kDevU32AttrSocket, 41, &status);  // its socket below the simulated host
  tree()->insertDeviceObject(added, nullptr, &status);
  ASSERT_EQ(0, status);
  ASSERT_TRUE(heard.waitFor(devices.size() + 1));
  // The new device's event is the last one, after the whole catch-up.
  EXPECT_EQ(added->getMasterObject(), heard.snapshot().back().second);

  // Teardown order: observers first, then the device from the tree, then its object, then the
  // channel, then the bus.
  tree()->removeObservers(specs, &status);
  tree()->removeDeviceObject(added, &status);
  tree()->deleteDeviceObject(added);
  EXPECT_EQ(0, cleanupKernelToUserCallU(nullptr));
  EXPECT_EQ(0, busUnload(reinterpret_cast<void *>(2)));
}

// User data larger than a page: the reading request is small, its reply
// outgrows 4096 bytes (so it goes by mapped addresses) and comes back whole.
TEST(DeviceKernel, UserDataLargerThanAPageComesBackWhole) {
  palGateSetSeam(nullptr);
  ASSERT_EQ(0, busLoad(reinterpret_cast<void *>(2)));
  int32_t status = 0;
  iDevice *added = tree()->newDeviceObject();
  ASSERT_NE(nullptr, added);
  // 6000 payload bytes plus the header make the reply larger than 4096 bytes.
  constexpr uint32_t kLength = 6000;
  std::vector<uint8_t> record(sizeof(tDevUserData) + kLength);
  // The second field is the payload length, as data->length reads it back in the user-data reply
  // test.
  const tDevUserData head{3, kLength};
  memcpy(record.data(), &head, sizeof head);
  // A varying pattern, so shifted or repeated chunks show up: byte 0 is 1, byte 1 is 8, byte 37 is
  // 4 (260 mod 256).
  for (uint32_t i = 0; i < kLength; ++i) record[sizeof head + i] = uint8_t(i * 7 + 1);
  // Key 0x1234 lies below 0x10000, where user-data keys are refused.
  added->set(0x1234u, reinterpret_cast<const tDevUserData *>(record.data()), &status);
  ASSERT_EQ(0, status);
  tDevUserData *back = added->get(0x1234u, &status);
  ASSERT_EQ(0, status);
  ASSERT_NE(nullptr, back);
  // Compares the header as well as all 6000 payload bytes.
  EXPECT_EQ(0, memcmp(back, record.data(), record.size()));
  // The returned record is a byte array and is freed as one.
  delete[] reinterpret_cast<uint8_t *>(back);
  tree()->deleteDeviceObject(added);
  EXPECT_EQ(0, busUnload(reinterpret_cast<void *>(2)));
}

// The tree starts on its first use; a suspend and a resume through
// palkernd's control socket reach this process's power observers of the
// device: 37, then 39.
TEST(DeviceKernel, ControlSuspendAndResumeReachAUserPowerObserver) {
  palGateSetSeam(nullptr);
  // Earlier tests unloaded the bus, so no manager exists until the tree is first asked for.
  ASSERT_EQ(nullptr, iBusManager::getBusManager());
  ASSERT_NE(nullptr, iDeviceTree_getDeviceTree());
  auto *m = static_cast<tBusManager *>(iBusManager::getBusManager());
  ASSERT_NE(nullptr, m);
  ASSERT_NE(nullptr, m->getRootDevice());
  // The tree started by iDeviceTree_getDeviceTree counts as loaded, so a second busLoad reports
  // kPalErrExists.
  EXPECT_EQ(kPalErrExists, busLoad(reinterpret_cast<void *>(2)));
  int32_t status = 0;
  iDevice *device = tree()->newDeviceObject();
  ASSERT_NE(nullptr, device);
  device->set(kDevEnumAttrBusType, palFourCC(" sim"), &status);
  device->set(kDevU32AttrSocket, 42, &status);
  tree()->insertDeviceObject(device, nullptr, &status);
  ASSERT_EQ(0, status);
  uint32_t h = device->getMasterObject();

  Heard heard;
  PowerObserver power(heard);
  // PowerObserver derives from both interfaces, so the cast picks which base subobject each
  // registration points at; a plain pointer would be ambiguous.
  tDevObserverSpecification suspend = observerSpec(37, static_cast<ev::iObserverPowerSuspend *>(&power), h);
  tDevObserverSpecification restore = observerSpec(39, static_cast<ev::iObserverPowerRestore *>(&power), h);
  tSSVector<tDevObserverSpecification *> specs;
  specs.append(&suspend);
  specs.append(&restore);
  tree()->addObservers(specs, &status);
  ASSERT_EQ(0, status);
  // Waiting for the suspend event before sending resume makes the expected order 37 then 39
  // deterministic.
  EXPECT_EQ("ok\n", kernelhost::control("suspend " + std::to_string(h) + " 1"));
  ASSERT_TRUE(heard.waitFor(1));
  EXPECT_EQ("ok\n", kernelhost::control("resume " + std::to_string(h)));
  ASSERT_TRUE(heard.waitFor(2));
  using Seen = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ((Seen{{37, h}, {39, h}}), heard.snapshot());

  tree()->removeObservers(specs, &status);
  tree()->removeDeviceObject(device, &status);
  tree()->deleteDeviceObject(device);
  EXPECT_EQ(0, cleanupKernelToUserCallU(nullptr));
  EXPECT_EQ(0, busUnload(reinterpret_cast<void *>(2)));
}

// Whether the kernel still has the device of a handle (6.15, key 0).
bool kernelHas(uint32_t h) {
  // Asks the kernel for key 0 of the handle. A failed transaction counts as absent; otherwise a
  // status of 0 in the reply's first word means present.
  uint8_t buffer[64];
  int32_t local = 0, zero = 0;
  // Items start at offset 24, the room the gate's request header takes.
  tGrowableBufferWriter w{buffer, sizeof buffer, 24, &local};
  w.u32(h);
  w.u32(0);
  w.i32Array(&zero, 1);
  uint8_t reply[64] = {};
  if (!palGateTransact(palgate::kInterfaceDevice, palgate::device::kGetWithoutLock, w, reply, sizeof reply, &local))
    return false;
  int32_t status;
  memcpy(&status, reply, 4);
  return status == 0;
}

// A device another process observes stays in the kernel while that
// process owes the notification's completion: until it completes (6.6),
// or until it is killed, which also clears its observers; the host serves
// on.
TEST(DeviceKernel, AnotherProcessHoldsAReleasedDeviceUntilItCompletesOrDies) {
  palGateSetSeam(nullptr);
  ASSERT_NE(nullptr, iDeviceTree_getDeviceTree());
  // Round one lets the client complete with "go"; round two kills it with kill9 while it still
  // owes the completion.
  for (bool kill : {false, true}) {
    int32_t status = 0;
    iDevice *device = tree()->newDeviceObject();
    ASSERT_NE(nullptr, device);
    device->set(kDevEnumAttrBusType, palFourCC(" sim"), &status);
    device->set(kDevU32AttrSocket, kill ? 44 : 43, &status);
    uint32_t h = device->getMasterObject();
    // The client registers an inserted-observer for this handle and prints "ready"; only then is
    // the device inserted.
    kernelhost::ClientProcess client(OBSERVER_CLIENT, {std::to_string(h)});
    ASSERT_EQ("ready", client.line());
    // Insertion and release may wait for the device's notifications in
    // progress: they run beside the other process.
    int32_t inserted = 0;
    std::thread release([&] {
      tree()->insertDeviceObject(device, nullptr, &inserted);
      int32_t removed = 0;
      tree()->removeDeviceObject(device, &removed);
      tree()->deleteDeviceObject(device);
    });
    // The client has heard the insertion but blocks in notify, so it has not completed.
    EXPECT_EQ("heard " + std::to_string(h), client.line());
    EXPECT_TRUE(kernelHas(h)) << "kept while the other process owes its completion";
    if (kill) {
      // Waiting for the killed process to end before joining lets the kernel clear its observers
      // first.
      client.kill9();
      client.wait();
    } else {
      client.send("go");
    }
    release.join();
    EXPECT_EQ(0, inserted);
    // deleteDeviceObject nulls the pointer it is given by reference.
    EXPECT_EQ(nullptr, device);
    // The kernel may drop the device after release returns, so its absence is polled rather than
    // checked once.
    EXPECT_TRUE(kernelhost::waitFor([&] { return !kernelHas(h); }));
    if (!kill) {
      client.send("quit");
      EXPECT_EQ(0, client.wait());
    }
  }
  // After both rounds, including a killed observer, the tree still makes and deletes devices.
  iDevice *after = tree()->newDeviceObject();
  ASSERT_NE(nullptr, after);
  tree()->deleteDeviceObject(after);
  EXPECT_EQ(nullptr, after);
  EXPECT_EQ(0, cleanupKernelToUserCallU(nullptr));
  EXPECT_EQ(0, busUnload(reinterpret_cast<void *>(2)));
}

}  // namespace
