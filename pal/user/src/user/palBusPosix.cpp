// The user build's pieces of the device model: memory of the shared
// sources, the POSIX bus manager and the bus package's load and unload.
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "palDevMem.h"
#include "qv/pal/palBusManager.h"
#include "qv/pal/palMem.h"
#include "qv/pal/palThread.h"

// Settings read by the shared device sources: no growth flags, zero-filled manager memory and no
// kernel-only mapping.
const uint32_t paldev::kGrowFlags = 0;
const uint32_t paldev::kManagerFlags = kPimmZeroFill;
const uint32_t paldev::kMapKernelOnly = 0;
const char *const paldev::kLogModule = "paluser";

tPIMMheap *paldev::createBusHeap(int32_t *status) { return ___tMemHeapFactory::createLocalHeap(8192, 0, status, 1); }

// Returns the status that destroy reported, or 0 when it set none.
int32_t paldev::destroyBusHeap(tPIMMheap *heap) {
  int32_t s = 0;
  ___tMemHeapFactory::destroy(heap, &s);
  return s;
}

// Heap blocks carry their handle 16 bytes before the data; blocks of the C
// allocator carry 0 there.
void *paldev::allocate(tPIMMheap *heap, size_t size, uint32_t flags, int32_t *status) {
  // Sizes within 64 of the 32-bit limit are refused, because the heap takes a 32-bit size.
  if (size > UINT32_MAX - 64) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  if (heap) {
    // A zero size asks for one byte, so each call gets its own block.
    tPIMMblock *b = heap->_allocate(uint32_t(size ? size : 1), flags & kPimmZeroFill, 16);
    if (!b) {
      palSetError(status, kPalErrMemoryFull);
      return nullptr;
    }
    void *p = reinterpret_cast<void *>(b->address);
    if (flags & kPimmZeroFill) memset(p, 0, size);
    return p;
  }
  // calloc zeroes the 16 bytes before the returned pointer, so release finds handle 0 there and
  // frees the raw block.
  auto *raw = static_cast<uint8_t *>(calloc(1, size + 16));
  if (!raw) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  return raw + 16;
}

void paldev::release(void *pointer) {
  if (!pointer) return;
  uint32_t handle;
  memcpy(&handle, static_cast<uint8_t *>(pointer) - 16, 4);
  if (!handle) return free(static_cast<uint8_t *>(pointer) - 16);
  // A handle with no block header is ignored; otherwise the block goes back to the heap that owns
  // it.
  if (tPIMMblock *b = tPIMMblockHeaderStackBase::getBlockHeader(handle)) b->heap()->_release(b);
}

namespace {

// This manager cannot map device memory: mapping fails with kPalErrNotPossible, while unmapping,
// start and stop do nothing.
class tBusManagerPosix : public tBusManager {
 public:
  void unmapDeviceMemory(const unsigned long &, const unsigned long &, const unsigned long &, uint32_t,
                         uint32_t) override {}
  int32_t mapDeviceMemory(unsigned long &, const unsigned long &, const unsigned long &, uint32_t, uint32_t) override {
    return kPalErrNotPossible;
  }
  using tBusManager::mapDeviceMemory;
  void _stopOS() override {}
  uint64_t _getProcessNumber() override { return tProcessUtility::getCurrentProcessId(); }
  uint64_t _getThreadNumber() override { return tThreadUtility::getCurrentThreadId(); }
  int32_t _startOS() override { return 0; }
};

}  // namespace

tBusManager *_busNewBusManager() { return new tBusManagerPosix(); }

// The context is a small number. Values above 4 fail, and any value other than 2 succeeds without
// doing anything. Value 2 creates the manager once and fails with kPalErrExists when one is
// already present. A failed start unloads the manager again and returns the start's status.
int32_t busLoad(void *context) {
  uintptr_t c = reinterpret_cast<uintptr_t>(context);
  if (c > 4) return kPalErrOutOfRange;
  if (c != 2) return 0;
  if (paldev::gBusManager) return kPalErrExists;
  tBusManager *m = _busNewBusManager();
  if (!m) return kPalErrMemoryFull;
  paldev::gBusManager = m;
  int32_t s = m->_startBusManager();
  if (s) paldev::unloadBusManager();
  return s;
}

namespace {
// Re-entrant: the start itself asks for the tree.
std::recursive_mutex sFirstUse;
bool sStartedOnFirstUse = false;
}  // namespace

// Loads the manager only when none exists. The flag records that this path did the load, so that
// stopStartedOnFirstUse unloads only a manager it started.
void paldev::startOnFirstUse() {
  std::lock_guard<std::recursive_mutex> g(sFirstUse);
  if (gBusManager) return;
  if (busLoad(reinterpret_cast<void *>(2)) == 0) sStartedOnFirstUse = true;
}

int32_t paldev::stopStartedOnFirstUse(void *) {
  std::lock_guard<std::recursive_mutex> g(sFirstUse);
  if (!sStartedOnFirstUse) return 0;
  // The flag is cleared before the unload, so a second call returns 0.
  sStartedOnFirstUse = false;
  return gBusManager ? unloadBusManager() : 0;
}

// Uses the same context rules as busLoad: only 2 unloads the manager.
int32_t busUnload(void *context) {
  uintptr_t c = reinterpret_cast<uintptr_t>(context);
  if (c > 4) return kPalErrOutOfRange;
  if (c != 2) return 0;
  return paldev::unloadBusManager();
}
