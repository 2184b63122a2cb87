// The kernel-to-user channel: one queue per process that the kernel writes
// and one thread that reads it and dispatches each message by the interface
// and method of its gate header.
#include <new>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "palGateCall.h"
#include "qv/pal/gate/palGateSysInfo.h"
#include "qv/pal/user/palGate.h"
#include "qv/pal/user/palMsgQ.h"
#include "qv/pal/palSync.h"
#include "qv/pal/palThread.h"

namespace {

constexpr uint32_t kCapacity = 40960;
constexpr uint32_t kBufferSize = 1024;
constexpr uint32_t kHeaderSize = palgate::kHeaderSize;

// Device observer notification before the device model: no device.
void noDevice(tGrowableBufferReader &reader, int32_t &status) {
  if (palIsError(status)) return;
  reader.u32();
  palSetError(&status, kPalErrNotFound);
}

std::atomic<tK2uHandler> gDeviceObserver{noDevice};

void deviceObserver(tGrowableBufferReader &reader, int32_t &status) { gDeviceObserver.load()(reader, status); }

// One row per interface, one handler per method.
const tK2uHandler gateDevToUserDispatchFunctionVector[] = {deviceObserver};
struct tK2uRow {
  const tK2uHandler *handlers;
  uint32_t count;
};
const tK2uRow gateMgrDispatchToUserFunctionTable[] = {{gateDevToUserDispatchFunctionVector, 1}};
constexpr uint32_t kRows = sizeof gateMgrDispatchToUserFunctionTable / sizeof gateMgrDispatchToUserFunctionTable[0];

class tk2uThread : public iThread {
 public:
  explicit tk2uThread(iMsgQRead *reader) : reader_(reader) {}
  intptr_t threadMain(iThreadController *) override {
    for (;;) {
      int32_t status = 0;  // a fresh status for every read
      uint32_t got = 0;
      uint32_t result =
          reader_->read(buffer_, kBufferSize, iSync::kTimeoutInfinite, tMsgQStatusSetting(0), &got, &status);
      if (result & kMsgQEndOfData) return 0;
      if (result & kMsgQTooLong) {  // larger than the buffer: taken out whole and dropped
        if (!skip(got)) return kPalErrMemoryFull;
        continue;
      }
      if (palIsError(status)) return status;  // the wait failed: the kernel end is gone
      if (got >= kHeaderSize) k2uDispatchHelper(buffer_, got);
    }
  }

 private:
  bool skip(uint32_t length) {
    std::vector<uint8_t> *big = new (std::nothrow) std::vector<uint8_t>();
    if (!big) return false;
    bool ok = false;
    try {
      big->resize(length);
      int32_t status = 0;
      reader_->read(big->data(), length, 0, tMsgQStatusSetting(1), nullptr, &status);
      ok = !palIsError(status);
    } catch (...) {
    }
    delete big;
    return ok;
  }
  iMsgQRead *reader_;
  uint8_t buffer_[kBufferSize];
};

std::mutex gChannelMutex;
iMsgQRead *gReader = nullptr;
tk2uThread *gThread = nullptr;
iThreadController *gController = nullptr;

int32_t sendHandle(const tMsgQBoundaryHandle &handle) {
  palgate::tGateCall c(palgate::kInterfaceK2u, nullptr);
  uint32_t words[10];
  memcpy(words, &handle, sizeof words);
  for (uint32_t word : words) c.u32(word);
  if (!c.send(palgate::k2u::kInit, palgate::k2u::kReply)) return c.local();
  int32_t result = int32_t(c.r().u32());
  return palIsError(c.local()) ? c.local() : result ? result : c.local();
}

int32_t dropWriter() {
  palgate::tGateCall c(palgate::kInterfaceK2u, nullptr);
  c.w().buffer(nullptr, 0);
  if (!c.send(palgate::k2u::kCleanup, palgate::k2u::kReply)) return c.local();
  int32_t result = int32_t(c.r().u32());
  return palIsError(c.local()) ? c.local() : result ? result : c.local();
}

}  // namespace

void k2uSetDeviceObserverHandler(tK2uHandler handler) { gDeviceObserver = handler ? handler : noDevice; }

int32_t k2uDispatchHelper(const void *message, uint32_t length) {
  if (!message || length < kHeaderSize) return kPalErrInvalidArgument;
  const auto *bytes = static_cast<const uint8_t *>(message);
  uint32_t iface, method;
  memcpy(&iface, bytes + 8, 4);
  memcpy(&method, bytes + 12, 4);
  if (iface >= kRows || method >= gateMgrDispatchToUserFunctionTable[iface].count) return kPalErrFunctionUnknown;
  int32_t status = 0;
  // The reader starts 8 bytes into what it is given: the arguments after
  // the header.
  tGrowableBufferReader reader(bytes + kHeaderSize - 8, length - kHeaderSize + 8, &status);
  gateMgrDispatchToUserFunctionTable[iface].handlers[method](reader, status);
  return status;
}

int32_t initKernelToUserCallU(void *) {
  std::lock_guard<std::mutex> g(gChannelMutex);
  if (gThread) return 0;
  int32_t status = 0;
  tMsgQReadFactory::tParam p;
  p.capacity = kCapacity;
  p.kind = 2;
  iMsgQRead *reader = tMsgQReadFactory::create(p, &status);
  if (!reader) return status;
  tMsgQBoundaryHandle handle = reader->getBoundaryHandle(&status);
  if (!palIsError(status)) palMergeStatus(&status, sendHandle(handle));
  if (palIsError(status)) {
    tMsgQReadFactory::destroy(reader, nullptr);
    return status;
  }
  auto *thread = new (std::nothrow) tk2uThread(reader);
  if (!thread) palSetError(&status, kPalErrMemoryFull);
  tThreadControllerFactory::tParam tp;
  tp.thread = thread;
  tp.priority = iThreadController::tPriority(1);
  iThreadController *controller = thread ? tThreadControllerFactory::create(tp, &status) : nullptr;
  if (!controller || palIsError(status)) {
    delete thread;
    dropWriter();
    tMsgQReadFactory::destroy(reader, nullptr);
    return palIsError(status) ? status : kPalErrMemoryFull;
  }
  gReader = reader;
  gThread = thread;
  gController = controller;
  return status;
}

int32_t cleanupKernelToUserCallU(void *) {
  std::lock_guard<std::mutex> g(gChannelMutex);
  if (!gThread) return 0;
  // The kernel ends its writer, which wakes the thread with end of data; a
  // thread whose kernel end is gone leaves on its failed wait instead.
  int32_t status = dropWriter();
  palMergeStatus(&status, 0);
  int32_t joinStatus = 0;
  gController->join(&joinStatus);
  tThreadControllerFactory::destroy(gController, &joinStatus);
  delete gThread;
  tMsgQReadFactory::destroy(gReader, nullptr);
  gController = nullptr;
  gThread = nullptr;
  gReader = nullptr;
  palMergeStatus(&status, joinStatus);
  return status;
}
