// qvtestkext: a kernel extension for tests of kernel libraries. It registers
// with palkern under its own name, listens for lib sockets under that name
// and exports the dispatcher "qvtestkext.edit"; it refuses to stop while a
// process has it open.
//
// Socket commands: 0 echo (output = input); 1 wait until released; 2
// release the waiters; 3 report {destroyed sockets, sockets destroyed while
// one of their calls ran, opens told, closes told, calls inside} as five u32;
// 4 withdraw the dispatcher; 5 export it again.
#include <kern/kmod.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "palk/libK.h"

namespace {

std::mutex gMutex;
std::condition_variable gCv;
bool gReleased = false;
std::atomic<uint32_t> gDestroyed{0}, gDestroyedInCall{0}, gOpens{0}, gCloses{0}, gInside{0};

struct Editor : iLib::iDispatcher {
  Editor() : iDispatcher("qvtestkext.edit", nullptr) {}
  // The block's first u32 is its length; the dispatcher marks both ends.
  void libDispatch(void *data) override {
    if (!data) return;
    uint32_t length;
    memcpy(&length, data, 4);
    auto *b = static_cast<uint8_t *>(data);
    b[4] = 0xE1;
    if (length > 5) b[length - 1] = 0xE2;
  }
};

Editor *gEditor;

struct EchoSocket : iLibSocket {
  std::atomic<int> calls{0};
  void operator()(void *input, uint32_t inputSize, void *output, uint32_t outputSize, uint32_t *used,
                  uint32_t command, uint32_t, int32_t *) override {
    ++calls;
    ++gInside;
    uint32_t n = 0;
    if (command == 0) {
      n = inputSize < outputSize ? inputSize : outputSize;
      if (n) memcpy(output, input, n);
    } else if (command == 1) {
      std::unique_lock<std::mutex> g(gMutex);
      gCv.wait(g, [] { return gReleased; });
    } else if (command == 2) {
      std::lock_guard<std::mutex> g(gMutex);
      gReleased = true;
      gCv.notify_all();
    } else if (command == 3 && outputSize >= 20) {
      uint32_t v[5] = {gDestroyed, gDestroyedInCall, gOpens, gCloses, gInside - 1};
      memcpy(output, v, 20);
      n = 20;
    } else if (command == 4 || command == 5) {
      int32_t st = 0;
      if (command == 4) iLib::unexportDispatcher(gEditor, &st);
      else iLib::exportDispatcher(gEditor, &st);
    }
    if (used) *used = n;
    --gInside;
    --calls;
  }
};

struct Listener : iLibSocketListener {
  iLibSocket *createSocket(void *, uint32_t, int32_t *) override { return new EchoSocket; }
  void destroySocket(iLibSocket *&socket, int32_t *) override {
    auto *s = static_cast<EchoSocket *>(socket);
    if (s->calls) ++gDestroyedInCall;
    ++gDestroyed;
    delete s;
    socket = nullptr;
  }
};

int32_t lifecycle(int32_t event) {
  if (event == 2) ++gOpens;
  if (event == 3) ++gCloses;
  return 0;
}

Listener *gListener;
uint32_t gListenerToken;
tLibKernelExtensionInfo gInfo = {"qvtestkext", lifecycle, 0};

kern_return_t start(kmod_info_t *, void *) {
  int32_t st = 0;
  gListener = new Listener;
  gListenerToken = iLibSocketListener::registerSocketListener(gListener, "qvtestkext", &st);
  gEditor = new Editor;
  iLib::exportDispatcher(gEditor, &st);
  libRegisterKernelExtension(&gInfo, &st);
  return st < 0 ? KERN_FAILURE : KERN_SUCCESS;
}

kern_return_t stop(kmod_info_t *, void *) {
  if (gInfo.openCount) return KERN_FAILURE;
  int32_t st = 0;
  libUnregisterKernelExtension(&gInfo, &st);
  iLib::unexportDispatcher(gEditor, &st);
  iLibSocketListener::unregisterSocketListener(gListenerToken, &st);
  delete gEditor;
  delete gListener;
  return KERN_SUCCESS;
}

const char *const kDependencies[] = {"palkern", nullptr};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) kmod_info_t kmod_info = {
    "qvtestkext", "1.0.0", start, stop, nullptr, nullptr, nullptr, kDependencies};
}
