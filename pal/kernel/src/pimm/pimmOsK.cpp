// The kernel build's memory source. Header stacks are wired kernel memory;
// heaps with flags 0x04, 0x08 or 0x20 are buffers of wired pages with
// frames (physically contiguous for 0x08, below 4 GB for 0x20) whose
// kernel address is also their page-locked address; other heaps are
// pageable kernel memory.
#include "qv/pal/palMem.h"
#include "qv/pal/kernel/palAllocK.h"
#include "qv/pal/kernel/pimmK.h"

#include <qv/platform/kernel/kpi/IOMemoryDescriptor.h>
#include <qv/platform/kernel/kpi/kpi.h>

#include <string.h>

namespace {

constexpr uint32_t kLockedFlags = kPimmPageLocked | kPimmContiguous | kPimmBelow4G;

// Buffers by kernel address; a short list (heaps are few and large).
struct Buffer {
  void *address;
  IOBufferMemoryDescriptor *descriptor;
  Buffer *next;
};
Buffer *gBuffers;  // under the manager's mutex

}  // namespace

const uint32_t pimm::kOwnHandleBits = kPimmHandleKernel;
const bool pimm::kPageLockedHeapAtStart = true;
// The kernel package makes its own registries at start.
int32_t (*const pimm::kPlatformDependentSetup)(tPIMMmemoryManager *) = nullptr;
void (*const pimm::kPlatformDependentCleanup)(tPIMMmemoryManager *) = nullptr;

bool pimm::testRefuseStackMemory = false;

void pimm::logSetupFailure(const char *location, const char *message, int32_t status) {
  _palLogEvent("palkern", location, kPalLogWarning, "", message, status);
}

void *pimm::stackMemoryAlloc(size_t bytes) {
  if (testRefuseStackMemory) return nullptr;
  void *p = IOMallocAligned(bytes, 16);
  if (p) memset(p, 0, bytes);
  return p;
}

void pimm::stackMemoryFree(void *memory, size_t bytes) { IOFreeAligned(memory, bytes); }

int32_t pimm::getMemoryFromOS(uint32_t size, uint32_t flags, void **raw, void **locked) {
  *locked = nullptr;
  *raw = nullptr;
  if (!size) return kPalErrMemoryFull;
  if (flags & kLockedFlags) {
    IOOptionBits options = kIODirectionInOut;
    if (flags & kPimmContiguous) options |= kIOMemoryPhysicallyContiguous;
    uint64_t mask = (flags & kPimmBelow4G) ? 0xFFFFFFF0ull : 0xFFFFFFFFFFFFFFF0ull;
    auto *node = static_cast<Buffer *>(IOMalloc(sizeof(Buffer)));
    IOBufferMemoryDescriptor *md =
        node ? IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, options, size, mask) : nullptr;
    if (!md) {
      if (node) IOFree(node, sizeof(Buffer));
      return kPalErrMemoryFull;
    }
    void *bytes = md->getBytesNoCopy();
    // A page-lock record of origin 0 makes the memory's physical addresses
    // and lists answerable (once the record heap exists).
    uint64_t kernel = 0;
    if (pimmk::pageLockCount() || pimmk::startedPageLocks()) {
      int32_t s =
          pimmk::pageLockPointer(reinterpret_cast<uint64_t>(bytes), size, kPimmOriginKernel, kAddrKernel, &kernel);
      // Memory whose lock failed is given back, not handed out unlocked.
      if (palIsError(s)) {
        md->release();
        IOFree(node, sizeof(Buffer));
        return s;
      }
    }
    *raw = *locked = bytes;
    pimm::defaultManager()->lock();
    *node = {*raw, md, gBuffers};
    gBuffers = node;
    pimm::defaultManager()->unlock();
  } else {
    *raw = IOMallocAligned(size, 16);
    if (!*raw) return kPalErrMemoryFull;
  }
  if (flags & kPimmZeroFill) memset(*raw, 0, size);
  return 0;
}

void pimm::returnMemoryToOS(uint32_t size, uint32_t flags, void *raw, void *) {
  if (!raw) return;
  if (!(flags & kLockedFlags)) {
    IOFreeAligned(raw, size);
    return;
  }
  uint64_t kernel = reinterpret_cast<uint64_t>(raw);
  while (kernel && !palIsError(pimmk::pageUnlockPointer(kernel, size))) {
  }
  pimm::defaultManager()->lock();
  Buffer **at = &gBuffers;
  while (*at && (*at)->address != raw) at = &(*at)->next;
  Buffer *node = *at;
  if (node) *at = node->next;
  pimm::defaultManager()->unlock();
  if (!node) return;
  node->descriptor->release();
  IOFree(node, sizeof(Buffer));
}

// The kernel's own stacks and locked views need no announcing.
const bool tPIMMblock::kLockedViewIsOwn = true;
int32_t pimm::stackAnnounce(unsigned, void *, uint32_t) { return 0; }
void pimm::stackWithdraw(unsigned, uint32_t) {}
// Every header of the kernel build comes from its own list.
namespace pimm {
bool takeOtherHeader(uint32_t, tPIMMblock **) { return false; }
bool giveOtherHeader(tPIMMblock *) { return false; }
}  // namespace pimm
void *pimm::managerNodeAlloc(tPIMMmemoryManager *, size_t bytes) { return palkAlloc(bytes); }
void pimm::managerNodeFree(void *node) { palkFree(node); }
