// qvdmaprobe: a kernel extension that watches DMA channels for tests. A
// user process's channel is named by the token its reservation returned;
// observers live in the kernel only, so this extension adds them for the
// process, through the plain DMA-channel functions palkern gives kernel
// modules, and records what they are told.
//
// Socket commands (lib socket "qvdmaprobe"):
//   1 add an observer, 2 remove it: input {u32 token, u32 kind, u64 sample,
//     u32 period, u32 phase} (packed); output the i32 status;
//   3 the events recorded since the last command 3, as text, oldest first:
//     "s<n>" a sample notice, "p<n>" a pause, "c" a transfer complete, "e<st>"
//     an error, "i" an interrupt; "+" ends a text that lost events.
#include <qv/platform/kernel/kpi/kmod.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "qv/pal/kernel/libK.h"
#include "qv/pal/palBusManager.h"
#include "qv/pal/palDMA.h"
#include "qv/pal/palDMAFlat.h"

namespace {

// Observers run in the channel's deferred interrupt context: a fixed ring
// of events under a spin lock, no allocation.
constexpr uint32_t kRing = 4096;
struct Event {
  char kind;
  int64_t value;
};
Event gEvents[kRing];
uint32_t gWritten = 0, gRead = 0;
bool gLost = false;
std::atomic_flag gRingLock = ATOMIC_FLAG_INIT;

struct RingHeld {
  RingHeld() {
    while (gRingLock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~RingHeld() { gRingLock.clear(std::memory_order_release); }
};

void record(char kind, int64_t value) {
  RingHeld held;
  if (gWritten - gRead >= kRing) {
    gLost = true;
    return;
  }
  gEvents[gWritten++ % kRing] = {kind, value};
}

void onError(iDMAChannel *, void *, int32_t status) { record('e', status); }
void onSample(iDMAChannel *, void *, uint64_t sample) { record('s', int64_t(sample)); }
void onPause(iDMAChannel *, void *, uint64_t value) { record('p', int64_t(value)); }
void onComplete(iDMAChannel *, void *) { record('c', 0); }
void onInterrupt(iDMAChannel *, void *) { record('i', 0); }

// The adapters the plain DMA-channel functions made, by what they were
// added with (a process's test adds a few).
struct Registration {
  uint32_t token, kind;
  uint64_t sample;
  uint32_t period, phase;
  void *adapter;
};
constexpr uint32_t kRegistrations = 32;
Registration gRegistrations[kRegistrations];
std::mutex gRegistrationMutex;

iDMAChannel *channelOf(uint32_t token, int32_t *status) {
  auto *manager = static_cast<tBusManager *>(iBusManager::getBusManager());
  if (!manager) {
    *status = -50101;
    return nullptr;
  }
  return manager->retrieveDMAChannel(token, status);
}

#pragma pack(push, 1)
struct ObserverRequest {
  uint32_t token;
  uint32_t kind;
  uint64_t sample;
  uint32_t period;
  uint32_t phase;
};
#pragma pack(pop)

// Adds or removes the observer of a kind for the channel through the plain
// DMA-channel functions, the kernel modules' interface.
int32_t change(bool add, iDMAChannel *channel, const ObserverRequest &r) {
  std::lock_guard<std::mutex> g(gRegistrationMutex);
  Registration *slot = nullptr;
  for (Registration &e : gRegistrations) {
    bool same = e.adapter && e.token == r.token && e.kind == r.kind && e.sample == r.sample && e.period == r.period;
    if ((add && !e.adapter && !slot) || (!add && same)) slot = &e;
  }
  if (!slot) return add ? -50352 : -50004;
  if (add) *slot = {r.token, r.kind, r.sample, r.period, r.phase, nullptr};
  int32_t st = 0;
  void **adapter = &slot->adapter;
  switch (r.kind) {
    case kDMAObserverError: {
      tDMAErrorCallbackRecord c{onError, nullptr};
      auto **a = reinterpret_cast<tDMAErrorObserver **>(adapter);
      add ? iDMAChannel_addErrorObserver(channel, &c, a, &st) : iDMAChannel_removeErrorObserver(channel, &c, a, &st);
      break;
    }
    case kDMAObserverSampleTransferred: {
      tDMASampleTransferredCallbackRecord c{onSample, nullptr, r.sample, r.period, r.phase};
      auto **a = reinterpret_cast<tDMASampleTransferredObserver **>(adapter);
      add ? iDMAChannel_addSampleTransferredObserver(channel, &c, a, &st)
          : iDMAChannel_removeSampleTransferredObserver(channel, &c, a, &st);
      break;
    }
    case kDMAObserverPause: {
      tDMAPauseCallbackRecord c{onPause, nullptr};
      auto **a = reinterpret_cast<tDMAPauseObserver **>(adapter);
      add ? iDMAChannel_addPauseObserver(channel, &c, a, &st) : iDMAChannel_removePauseObserver(channel, &c, a, &st);
      break;
    }
    case kDMAObserverTransferComplete: {
      tDMATransferCompleteCallbackRecord c{onComplete, nullptr};
      auto **a = reinterpret_cast<tDMATransferCompleteObserver **>(adapter);
      add ? iDMAChannel_addTransferCompleteObserver(channel, &c, a, &st)
          : iDMAChannel_removeTransferCompleteObserver(channel, &c, a, &st);
      break;
    }
    case kDMAObserverInterrupt: {
      tDMAInterruptCallbackRecord c{onInterrupt, nullptr};
      auto **a = reinterpret_cast<tDMAInterruptObserver **>(adapter);
      add ? iDMAChannel_addInterruptObserver(channel, &c, a, &st)
          : iDMAChannel_removeInterruptObserver(channel, &c, a, &st);
      break;
    }
    default:
      st = -50001;
  }
  // A removal the channel accepted deleted the adapter: the slot is free.
  if (!add && st == 0) slot->adapter = nullptr;
  return st;
}

uint32_t changeObserver(bool add, const void *input, uint32_t inputSize, void *output, uint32_t outputSize) {
  if (outputSize < 4) return 0;
  int32_t st = 0;
  ObserverRequest r;
  if (inputSize < sizeof r) {
    st = -50005;
  } else {
    memcpy(&r, input, sizeof r);
    if (iDMAChannel *channel = channelOf(r.token, &st)) st = change(add, channel, r);
  }
  memcpy(output, &st, 4);
  return 4;
}

uint32_t takeEvents(char *output, uint32_t outputSize) {
  Event taken[kRing];
  uint32_t count = 0;
  bool lost = false;
  {
    RingHeld held;
    for (; gRead != gWritten; ++gRead) taken[count++] = gEvents[gRead % kRing];
    lost = gLost;
    gLost = false;
  }
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    if (!text.empty()) text += ' ';
    text += taken[i].kind;
    if (taken[i].kind != 'c' && taken[i].kind != 'i') text += std::to_string(taken[i].value);
  }
  if (lost) text += " +";
  uint32_t n = uint32_t(text.size() < outputSize ? text.size() : outputSize);
  memcpy(output, text.data(), n);
  return n;
}

struct ProbeSocket : iLibSocket {
  void operator()(void *input, uint32_t inputSize, void *output, uint32_t outputSize, uint32_t *used, uint32_t command,
                  uint32_t, int32_t *) override {
    uint32_t n = 0;
    if (command == 1 || command == 2)
      n = changeObserver(command == 1, input, inputSize, output, outputSize);
    else if (command == 3)
      n = takeEvents(static_cast<char *>(output), outputSize);
    if (used) *used = n;
  }
};

struct ProbeListener : iLibSocketListener {
  iLibSocket *createSocket(void *, uint32_t, int32_t *) override { return new ProbeSocket; }
  void destroySocket(iLibSocket *&socket, int32_t *) override {
    delete static_cast<ProbeSocket *>(socket);
    socket = nullptr;
  }
};

ProbeListener *gProbeListener;
uint32_t gProbeListenerToken;
tLibKernelExtensionInfo gProbeInfo = {"qvdmaprobe", nullptr, 0};

kern_return_t start(kmod_info_t *, void *) {
  int32_t st = 0;
  gProbeListener = new ProbeListener;
  gProbeListenerToken = iLibSocketListener::registerSocketListener(gProbeListener, "qvdmaprobe", &st);
  libRegisterKernelExtension(&gProbeInfo, &st);
  return st < 0 ? KERN_FAILURE : KERN_SUCCESS;
}

// A channel reset (relinquishing it, a client's death) forgets its
// observers; the extension stays while a process has it open.
kern_return_t stop(kmod_info_t *, void *) {
  if (gProbeInfo.openCount) return KERN_FAILURE;
  int32_t st = 0;
  libUnregisterKernelExtension(&gProbeInfo, &st);
  iLibSocketListener::unregisterSocketListener(gProbeListenerToken, &st);
  delete gProbeListener;
  return KERN_SUCCESS;
}

const char *const kDependencies[] = {"palkern", nullptr};

}  // namespace

extern "C" {
__attribute__((visibility("default")))
kmod_info_t kmod_info = {"qvdmaprobe", "1.0.0", start, stop, nullptr, nullptr, nullptr, kDependencies};
}
