// PalUserClient in one process: external methods, the in-flight count that
// closes the provider once, and the dispatcher records.
#include "qv/pal/kernel/PalKernelService.h"

#include <dlfcn.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qv/pal/palLib.h"
#include "palkern_fixture.h"
#include "qv/pal/gate/palGateInterfaces.h"
#include "qv/pal/gate/palGateSysInfo.h"

// Status the client answers for an open once it has been closed; the in-flight test expects it
// both before and after the provider close.
#define kIOReturnNotReady ((IOReturn)0xE00002D8)

namespace {

using kernelhost::SimTask;

// A dispatcher that records its data pointer, optionally edits the data and
// optionally waits until released.
struct TestDispatcher : iLib::iDispatcher {
  explicit TestDispatcher(const char *name) : iDispatcher(name, nullptr) {}
  // Counts the call, records the data pointer and fills its first 4 bytes with 0x5A, then raises
  // inside and notifies before blocking while hold is set, so a test that waits on inside == n
  // knows n calls are inside at once.
  void libDispatch(void *data) override {
    std::unique_lock<std::mutex> g(m);
    calls++;
    lastData = data;
    if (data) memset(data, 0x5A, 4);
    ++inside;
    cv.notify_all();
    // The wait releases m, which lets the test take it to clear hold; inside falls only after the
    // release.
    cv.wait(g, [&] { return !hold; });
    --inside;
  }
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  int inside = 0, calls = 0;
  // Starts at 1, not null, so a recorded null shows the dispatcher ran with a null data pointer
  // rather than never ran.
  void *lastData = reinterpret_cast<void *>(1);
};

// A 40-byte dispatch record: target at byte 0, status at 16, data address at 24 and length at 32;
// every other byte stays zero.
struct Record {
  alignas(8) uint8_t bytes[40] = {};
  Record(uint64_t target, int32_t status, uint64_t data, uint32_t length) {
    memcpy(bytes, &target, 8);
    memcpy(bytes + 16, &status, 4);
    memcpy(bytes + 24, &data, 8);
    memcpy(bytes + 32, &length, 4);
  }
  // Reads the status field back, which shows what the kernel wrote when the same bytes serve as
  // the reply.
  int32_t status() const {
    int32_t s;
    memcpy(&s, bytes + 16, 4);
    return s;
  }
};

// Each test gets a started service whose user client class is PalUserClient and one client opened
// by the simulated task with uid 1000; the in-flight test closes and releases that client itself
// and nulls it.
class UserClient : public PalKernel {
 protected:
  void SetUp() override {
    PalKernel::SetUp();
    host->hookInitRows(RTLD_DEFAULT);
    service = OSDynamicCast(PalKernelService, OSMetaClass::allocClassWithName("PalKernelService"));
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(service->init(nullptr));
    service->setProperty("IOUserClientClass", "PalUserClient");
    ASSERT_TRUE(service->attach(IOService::getResourceService()));
    ASSERT_TRUE(service->start(IOService::getResourceService()));
    client = task.run([&] {
      IOService *c = nullptr;
      uint32_t uid = 1000;
      EXPECT_EQ(service->newUserClient(task.task(), &uid, 0, nullptr, &c), kIOReturnSuccess);
      return static_cast<IOUserClient *>(c);
    });
    ASSERT_NE(client, nullptr);
    // Drops the rows of set-up so closes() counts only provider closes made by the test.
    host->clearRows();
  }
  void TearDown() override {
    // Null when a test has already closed and released the client.
    if (client) {
      task.run([&] { return client->clientClose(); });
      client->release();
    }
    if (service) service->terminate();
    OSSafeReleaseNULL(service);
    PalKernel::TearDown();
  }
  // Builds the argument block from the selector, optional scalar inputs and the struct input and
  // output buffers, and runs externalMethod as the simulated task.
  IOReturn call(uint32_t selector, const void *in, uint32_t inSize, void *out, uint32_t outSize,
                const uint64_t *scalars = nullptr, uint32_t scalarCount = 0) {
    IOExternalMethodArguments a{selector, scalars, scalarCount, in, inSize, nullptr, 0, out, outSize};
    return task.run([&] { return client->externalMethod(selector, &a, nullptr, nullptr, nullptr); });
  }
  // Counts the row the provider close leaves; a test expects exactly one however many calls were
  // in flight.
  int closes() {
    int n = 0;
    for (auto &r : host->rows()) n += r == "cleanup 2 syncProcess";
    return n;
  }
  SimTask task{getpid()};
  PalKernelService *service = nullptr;
  IOUserClient *client = nullptr;
};

// A processor-count request of the given length.
std::vector<uint8_t> request(uint32_t length) {
  // Built at 32 bytes at least so the interface (byte 8), method (byte 12) and the 1 at byte 24
  // can all be written; resize then cuts it, so request(23) drops the 1 at byte 24 and is too
  // short for selector 2.
  std::vector<uint8_t> r(length < 32 ? 32 : length, 0);
  uint32_t iface = palgate::kInterfaceSysInfo, method = palgate::sysinfo::kGetActiveProcessors, one = 1;
  memcpy(&r[8], &iface, 4);
  memcpy(&r[12], &method, 4);
  memcpy(&r[24], &one, 4);
  r.resize(length);
  return r;
}

TEST_F(UserClient, SelectorsAndRefusals) {
  EXPECT_EQ(call(palgate::kSelectorOpen, nullptr, 0, nullptr, 0), kIOReturnSuccess);
  EXPECT_EQ(call(palgate::kSelectorClose, nullptr, 0, nullptr, 0), kIOReturnSuccess);
  EXPECT_FALSE(client->terminate());  // open: terminate refuses
  std::vector<uint8_t> reply(32, 0xAA);
  std::vector<uint8_t> shortRequest = request(23);
  // 23 bytes are refused with kIOReturnNoMemory before any reply byte is written, so reply keeps
  // 0xAA.
  EXPECT_EQ(call(palgate::kSelectorCallOnCopiedData, shortRequest.data(), 23, reply.data(), 32), kIOReturnNoMemory);
  EXPECT_EQ(reply[0], 0xAA);
  std::vector<uint8_t> above = request(32);
  uint32_t nine = 9;
  // Interface 9 replaces the SysInfo interface; the call still returns success but the reply stays
  // 0xAA.
  memcpy(&above[8], &nine, 4);
  EXPECT_EQ(call(palgate::kSelectorCallOnCopiedData, above.data(), 32, reply.data(), 32),
            kIOReturnSuccess);  // the gate refuses; reply untouched
  EXPECT_EQ(reply[0], 0xAA);
  // One request by selector 2 and by selector 3: the same reply bytes.
  std::vector<uint8_t> req = request(32), copied(32, 0xAA), mapped(32, 0xAA);
  EXPECT_EQ(call(palgate::kSelectorCallOnCopiedData, req.data(), 32, copied.data(), 32), kIOReturnSuccess);
  // The mapped-address selector takes the request address, reply address and both lengths (32, 32)
  // as four scalars and must produce the same bytes the copied-data selector wrote.
  uint64_t s[4] = {uintptr_t(req.data()), uintptr_t(mapped.data()), 32, 32};
  EXPECT_EQ(call(palgate::kSelectorCallOnMappedAddresses, nullptr, 0, nullptr, 0, s, 4), kIOReturnSuccess);
  EXPECT_EQ(copied, mapped);
  EXPECT_EQ(call(palgate::kSelectorCallOnMappedAddresses, nullptr, 0, nullptr, 0, s, 3),
            kIOReturnBadArgument);  // counts checked first
  EXPECT_EQ(call(palgate::kSelectorCount, nullptr, 0, nullptr, 0), kIOReturnUnsupported);
  // INF text and the end of the INF push need the administrator.
  EXPECT_EQ(call(palgate::kSelectorDoneDumpingInf, nullptr, 0, nullptr, 0), kIOReturnNotPrivileged);
}

TEST_F(UserClient, DispatcherRecords) {
  TestDispatcher d("qvtest.dispatch");
  int32_t st = 0;
  iLib::exportDispatcher(&d, &st);
  ASSERT_EQ(st, 0);
  // A second dispatcher of that name: refused, with its log line.
  TestDispatcher twin("qvtest.dispatch");
  // Taken before the twin's export so countLog sees only the refusal's line.
  host->takeLog();
  iLib::exportDispatcher(&twin, &st);
  EXPECT_EQ(st, -50500);
  EXPECT_EQ(host->countLog("[palkern] [QV-PAL::Library]  Warning: ./source/lib/pallib:505 - exportDispatcher() "
                           "called to export an existing dispatcher: qvtest.dispatch\n"),
            1);
  st = 0;
  uint64_t target = reinterpret_cast<uintptr_t>(&d);
  // Not registered: -50004 in the kernel's copy, nothing runs.
  Record stranger(target + 8, 0, 0, 0);
  EXPECT_EQ(call(palgate::kSelectorCallOnCopiedData, stranger.bytes, 40, stranger.bytes, 40), kIOReturnNoMemory);
  EXPECT_EQ(stranger.status(), -50004);
  Record cut(target, 0, 0, 0);
  // 35 bytes end inside the length field at bytes 32-35, so the record is refused.
  EXPECT_EQ(call(palgate::kSelectorCallOnCopiedData, cut.bytes, 35, cut.bytes, 40), kIOReturnNoMemory);
  // A record arriving with status -7 is refused without dispatch.
  Record negative(target, -7, 0, 0);
  EXPECT_EQ(call(palgate::kSelectorCallOnCopiedData, negative.bytes, 40, negative.bytes, 40), kIOReturnNoMemory);
  EXPECT_EQ(d.calls, 0);
  // Data address 0: the dispatcher runs with null.
  Record none(target, 0, 0, 0);
  EXPECT_EQ(call(palgate::kSelectorCallOnCopiedData, none.bytes, 40, none.bytes, 40), kIOReturnSuccess);
  EXPECT_EQ(d.lastData, nullptr);
  // A 100 KB block on this thread's stack, edited in place.
  std::vector<uint8_t> stackSized(100 * 1024, 0);
  Record data(target, 0, uintptr_t(stackSized.data()), uint32_t(stackSized.size()));
  EXPECT_EQ(call(palgate::kSelectorCallOnCopiedData, data.bytes, 40, data.bytes, 40), kIOReturnSuccess);
  // The dispatcher's 0x5A fill reached the caller's block.
  EXPECT_EQ(stackSized[0], 0x5A);
  // Data that cannot be wired: a failure, and the dispatcher does not run.
  int calls = d.calls;
  // Address 16 with 4096 bytes cannot be wired, so the call fails and calls stays at its earlier
  // value.
  Record bad(target, 0, 16, 4096);
  EXPECT_EQ(call(palgate::kSelectorCallOnCopiedData, bad.bytes, 40, bad.bytes, 40), kIOReturnNoMemory);
  EXPECT_EQ(d.calls, calls);
  iLib::unexportDispatcher(&d, &st);
}

TEST_F(UserClient, TwoCallsInFlightAcrossTheCloseCloseTheProviderOnce) {
  TestDispatcher d("qvtest.hold");
  int32_t st = 0;
  iLib::exportDispatcher(&d, &st);
  // Set before the calls start so both block inside libDispatch until released.
  d.hold = true;
  uint64_t target = reinterpret_cast<uintptr_t>(&d);
  std::vector<std::thread> calls;
  std::atomic<int> results{0};
  for (int i = 0; i < 2; ++i)
    calls.push_back(task.spawn([&] {
      Record r(target, 0, 0, 0);
      // Raw selector 3 with a 40-byte record naming d and no data, called from spawned threads of
      // the same task.
      IOExternalMethodArguments a{3, nullptr, 0, r.bytes, 40, nullptr, 0, r.bytes, 40};
      if (client->externalMethod(3, &a, nullptr, nullptr, nullptr) == kIOReturnSuccess) ++results;
    }));
  {
    std::unique_lock<std::mutex> g(d.m);
    // inside == 2 means both calls are in the dispatcher, so the close below happens with two
    // calls in flight.
    d.cv.wait(g, [&] { return d.inside == 2; });
  }
  EXPECT_EQ(task.run([&] { return client->clientClose(); }), kIOReturnSuccess);
  EXPECT_TRUE(service->isOpen(client));  // the calls hold it
  // Once closed, a new open is refused with kIOReturnNotReady even while calls are still running.
  EXPECT_EQ(call(palgate::kSelectorOpen, nullptr, 0, nullptr, 0), kIOReturnNotReady);
  {
    std::lock_guard<std::mutex> g(d.m);
    // Cleared under m so neither dispatcher can miss the change between its check and its wait.
    d.hold = false;
  }
  d.cv.notify_all();
  for (auto &t : calls) t.join();
  EXPECT_EQ(results, 2);
  // The provider closes when the last in-flight call ends, so it is closed and closes() counts one
  // row.
  EXPECT_FALSE(service->isOpen(client));
  EXPECT_EQ(closes(), 1);
  // After the close, no call can raise the count and close again.
  EXPECT_EQ(call(palgate::kSelectorOpen, nullptr, 0, nullptr, 0), kIOReturnNotReady);
  EXPECT_EQ(closes(), 1);
  iLib::unexportDispatcher(&d, &st);
  // Released here and nulled so TearDown neither closes nor releases it a second time.
  client->release();
  client = nullptr;
}

}  // namespace
