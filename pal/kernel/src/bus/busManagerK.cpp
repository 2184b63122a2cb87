// The kernel bus manager: memory of the device model's shared sources, the
// built-in platform bus manager and the "bus" and "busDevice" rows.
#include <string.h>

#include "palDevMem.h"
#include "qv/pal/kernel/busK.h"
#include "qv/pal/kernel/busFlavorK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/pimmPackageK.h"
#include "bus/macosx/deviceTreeHooksK.h"
#include "qv/pal/kernel/pciK.h"
#include "qv/pal/palThread.h"

const uint32_t paldev::kGrowFlags = kPimmPageLocked;
const uint32_t paldev::kManagerFlags = kPimmManagerOwn | kPimmZeroFill | kPimmPageLocked;
const uint32_t paldev::kMapKernelOnly = 1;
const char *const paldev::kLogModule = "palkern";

// Builds a local kernel heap of 0x8000 bytes that is manager-owned and page-locked. The factory
// reports any failure through status.
tPIMMheap *paldev::createBusHeap(int32_t *status) {
  tMemHeapParametersKernel p{};
  p.type = kMemHeapLocal;
  p.flags = kPimmManagerOwn | kPimmPageLocked;
  p.local.size = 0x8000;
  return tMemHeapFactoryKernel::create(p, status);
}

// Returns whatever status destroy leaves, which is 0 when it reports nothing.
int32_t paldev::destroyBusHeap(tPIMMheap *heap) {
  int32_t s = 0;
  tMemHeapFactoryKernel::destroy(heap, &s);
  return s;
}

// Uses the heap's operator new when a heap is given, and the CRT path otherwise. On a null result
// the allocator's own code is kept if it is an error; any other outcome becomes kPalErrMemoryFull.
void *paldev::allocate(tPIMMheap *heap, size_t size, uint32_t flags, int32_t *status) {
  int32_t local = 0;
  void *p = heap ? operator new(size, heap, &local, tMemAllocationFlags(flags)) : _memNewUsingCRT(size, flags, &local);
  if (!p) palSetError(status, palIsError(local) ? local : kPalErrMemoryFull);
  return p;
}

void paldev::release(void *pointer) { _memDelete(pointer); }

namespace {

class tBusManagerKernel : public tBusManager {
 public:
  // The flavors the kernel supports (the PCI flavor comes with the PCI
  // driver's platform bus manager).
  void _stopOS() override { unregisterBusFlavor(palFourCC(" sim"), busNewSimulatedFlavor, nullptr); }
  // Registers the simulated flavor under " sim" and returns that registration's status; _stopOS
  // unregisters the same flavor with the same factory.
  int32_t _startOS() override {
    int32_t s = 0;
    registerBusFlavor(palFourCC(" sim"), busNewSimulatedFlavor, &s);
    return s;
  }
  uint64_t _getProcessNumber() override { return tProcessUtility::getCurrentProcessId(); }
  uint64_t _getThreadNumber() override { return tThreadUtility::getCurrentThreadId(); }
};

// While these are null, the defaults are used: busNewMacOSXBusManager and
// palGetSupportedHostBuses. Setting either one back to null restores its default.
tBusManagerFactory sFactory = nullptr;
tHostBusLister sHostBusLister = nullptr;

}  // namespace

void busSetManagerFactory(tBusManagerFactory factory) { sFactory = factory; }
void busSetHostBusLister(tHostBusLister lister) { sHostBusLister = lister; }

bool getSupportedHostBuses(tSSVector<uint32_t> &kinds, int32_t *status) {
  return sHostBusLister ? sHostBusLister(kinds, status) : palGetSupportedHostBuses(kinds, status);
}

tBusManager *_busNewBusManager() { return sFactory ? sFactory() : busNewMacOSXBusManager(); }

// The kernel's bus manager runs from the module's load.
void paldev::startOnFirstUse() {}

// The context argument carries a stage number, not a pointer. Stage 0 creates and starts the
// manager once, and a second stage-0 load answers kPalErrExists. Stages 1 and 2 create the process
// soup, and only stage 1 passes true. Stage 3 does nothing. Stage 4 inserts SSM devices into the
// manager's device tree. Any other value gives kPalErrOutOfRange.
int32_t busLoad(void *context) {
  int32_t status = 0;
  tBusManager *m = paldev::gBusManager;
  switch (reinterpret_cast<uintptr_t>(context)) {
    case 0: {
      // Only one manager may exist at a time.
      if (m) return kPalErrExists;
      m = _busNewBusManager();
      if (!m) return kPalErrMemoryFull;
      paldev::gBusManager = m;
      int32_t s = m->_startBusManager();
      // A failed start tears the new manager down again through unloadBusManager, and the start
      // status is returned.
      if (s) paldev::unloadBusManager();
      return s;
    }
    case 1:
    case 2:
      if (!m) return kPalErrMissing;
      m->_createProcessSoup(reinterpret_cast<uintptr_t>(context) == 1, &status);
      return status;
    case 3:
      return 0;
    case 4:
      if (!m) return kPalErrMissing;
      locateAndInsertSSMDevices(m->getDeviceTree(), &status);
      return status;
    default:
      return kPalErrOutOfRange;
  }
}

// Mirrors busLoad stage by stage. When no manager exists, stages 1 and 2 succeed with 0, where
// busLoad answers kPalErrMissing.
int32_t busUnload(void *context) {
  tBusManager *m = paldev::gBusManager;
  switch (reinterpret_cast<uintptr_t>(context)) {
    case 0:
      return paldev::unloadBusManager();
    case 1:
      if (m) m->_destroyProcessSoup(1);
      return 0;
    case 2:
      if (!m) return 0;
      // Pending observer notifications are completed before the soup goes, so none are still on
      // their way while it is destroyed.
      paldev::completeObserverNotifications(m->getDeviceTree());
      m->_destroyProcessSoup(0);
      // Events raised before its observers went may have been sent since.
      paldev::completeObserverNotifications(m->getDeviceTree());
      // The devices it made through the gate and never released.
      if (auto *tree = static_cast<tDeviceTree *>(m->getDeviceTree()))
        tree->_releaseProcessDevices(m->getProcessNumber());
      return 0;
    case 3:
    case 4:
      return 0;
    default:
      return kPalErrOutOfRange;
  }
}
