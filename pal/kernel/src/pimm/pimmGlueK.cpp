// Memory-descriptor glue: wire and map ranges, kernel buffers, physical
// segments.
#include "qv/pal/kernel/pimmK.h"

#include <qv/platform/kernel/kpi/kpi.h>

namespace {
// Descriptor options: kInOut is used for the first attempt and kOutOnly for the retry after
// prepare fails.
constexpr IOOptionBits kInOut = 0x13, kOutOnly = 0x12;
// Mapping options: kMapReadOnly is chosen when only the retry could prepare the memory.
constexpr IOOptionBits kMapAnywhere = 0x1, kMapReadOnly = 0x1001;
}  // namespace

// Builds a tracking record and a descriptor over [address, +length), either the caller's own
// (retained) or a new one in the kernel task or the calling task. The memory is prepared (wired),
// then mapped into the kernel unless it is already a kernel address. Both outputs stay null on
// every failure, and every path frees what it allocated.
int32_t lockMemoryDescriptor(char *address, uint32_t length, int inKernel, IOMemoryDescriptor *descriptor,
                             char **kernelAddress, tMemoryDescriptorLock **record) {
  *record = nullptr;
  *kernelAddress = nullptr;
  auto *r = static_cast<tMemoryDescriptorLock *>(IOMalloc(sizeof(tMemoryDescriptorLock)));
  if (!r) return kPalErrMemoryFull;
  r->descriptor = nullptr;
  r->kernelMapping = nullptr;
  // Chosen once; isLockedInCurrentTask later compares the calling task against this value.
  r->task = inKernel ? kernel_task : current_task();
  IOVirtualRange range{reinterpret_cast<uint64_t>(address), length};
  if (descriptor) {
    descriptor->retain();
    r->descriptor = descriptor;
  } else if (!(r->descriptor = IOMemoryDescriptor::withOptions(&range, 1, 0, r->task, kInOut))) {
    IOFree(r, sizeof *r);
    return kPalErrOsCall;
  }
  bool readOnly = false;
  // A failed prepare re-initialises the same descriptor, even one the caller supplied, with the
  // out-only options and marks the range read-only.
  if (r->descriptor->prepare() != kIOReturnSuccess) {
    readOnly = true;
    if (!r->descriptor->initWithOptions(&range, 1, 0, r->task, kOutOnly) ||
        r->descriptor->prepare() != kIOReturnSuccess) {
      r->descriptor->release();
      IOFree(r, sizeof *r);
      return kPalErrNotLocked;
    }
  }
  // A kernel range needs no mapping, so kernelMapping stays null and unlockMemoryDescriptor skips
  // its release.
  if (inKernel) {
    *kernelAddress = address;
    *record = r;
    return 0;
  }
  // The kernel view of the caller's memory. unlockMemoryDescriptor releases it before the
  // descriptor is completed.
  r->kernelMapping = r->descriptor->createMappingInTask(kernel_task, 0, readOnly ? kMapReadOnly : kMapAnywhere);
  if (!r->kernelMapping) {
    r->descriptor->complete();
    r->descriptor->release();
    IOFree(r, sizeof *r);
    return kPalErrOsCall;
  }
  *kernelAddress = reinterpret_cast<char *>(r->kernelMapping->getVirtualAddress());
  // Touch every page so that the kernel view is resident.
  uint64_t page = kpiPageSize();
  // The first step jumps to the next boundary: from 0x5234 with a page size of 0x1000, p goes to
  // 0x6000, then 0x7000, and so on. Each page is read, and the same byte is written back when the
  // range is writable.
  for (uint64_t p = reinterpret_cast<uint64_t>(*kernelAddress); p < reinterpret_cast<uint64_t>(*kernelAddress) + length;
       p = (p & ~uint64_t(0xFFF)) + page) {
    volatile char *c = reinterpret_cast<volatile char *>(p);
    char v = *c;
    if (!readOnly) *c = v;
  }
  *record = r;
  return 0;
}

// Undoes lockMemoryDescriptor: it drops the kernel mapping, completes (unwires) the descriptor,
// then releases it and frees the record.
int32_t unlockMemoryDescriptor(const void *, uint64_t, tMemoryDescriptorLock *record,
                               IOMemoryDescriptor **descriptor) {
  if (record->kernelMapping) {
    record->kernelMapping->release();
    record->kernelMapping = nullptr;
  }
  // If complete fails, the record and its descriptor reference stay allocated and the error goes
  // back to the caller.
  if (record->descriptor->complete() != kIOReturnSuccess) return kPalErrNotLocked;
  // The descriptor pointer is reported before this record's reference to it is released.
  if (descriptor) *descriptor = record->descriptor;
  record->descriptor->release();
  IOFree(record, sizeof *record);
  return 0;
}

// Maps a kernel range into the calling task. The descriptor's creation reference is not released
// here; unmapKernelMemoryFromTask drops it.
int32_t mapKernelMemoryIntoTask(uint64_t kernelAddress, uint32_t length, uint64_t *userAddress, IOMemoryMap **map) {
  *map = nullptr;
  *userAddress = 0;
  IOVirtualRange range{kernelAddress, length};
  IOMemoryDescriptor *md = IOMemoryDescriptor::withOptions(&range, 1, 0, kernel_task, kInOut);
  if (!md) return kPalErrOsCall;
  IOMemoryMap *m = md->createMappingInTask(current_task(), 0, kMapAnywhere, 0, length);
  if (!m) {
    md->release();
    return kPalErrOsCall;
  }
  *map = m;
  *userAddress = m->getVirtualAddress();
  return 0;
}

int32_t unmapKernelMemoryFromTask(uint64_t, uint64_t, IOMemoryMap *map) {
  // The descriptor is retained before the map is released, so it still exists for the two releases
  // below.
  IOMemoryDescriptor *md = map->getMemoryDescriptor();
  if (md) md->retain();
  map->release();
  if (md) {
    md->release();
    md->release();  // the creation reference kept by the map
  }
  return 0;
}

void *allocateBufferMemoryDescriptor(uint32_t size, uint32_t alignment, uint32_t flags,
                                     IOMemoryDescriptor **descriptor, int32_t *status) {
  *descriptor = nullptr;
  // Does nothing once status already holds an error, so calls can be chained on one status.
  if (palIsError(*status)) return nullptr;
  IOOptionBits options = 0x03;
  if (flags & 1) options |= kIOMemoryPhysicallyContiguous;
  // For example, an alignment of 4096 gives ~0xFFF. Flag 2 then limits the mask to below 4 GiB,
  // giving 0xFFFFF000.
  uint64_t mask = ~uint64_t(alignment - 1);
  if (flags & 2) mask &= 0xFFFFFFFFull;
  IOBufferMemoryDescriptor *md = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, options, size, mask);
  // A missing descriptor and a descriptor without bytes both count as memory full; a partly built
  // descriptor is released.
  if (!md || !md->getBytesNoCopy()) {
    if (md) md->release();
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  *descriptor = md;
  return md->getBytesNoCopy();
}

// Null is accepted and ignored.
void releaseMemoryDescriptor(IOMemoryDescriptor *descriptor) {
  if (descriptor) descriptor->release();
}

// Returns the physical address at offset within the prepared descriptor. It also reports the
// length of the contiguous segment there when segmentLength is given, and returns 0 once status
// holds an error.
uint64_t getLockedPhysicalSegment(tMemoryDescriptorLock *record, uint32_t offset, uint32_t *segmentLength,
                                  int32_t *status) {
  if (palIsError(*status)) return 0;
  IOByteCount len = 0;
  uint64_t pa = record->descriptor->getPhysicalSegment(offset, &len);
  if (segmentLength) *segmentLength = uint32_t(len);
  return pa;
}

// True only when the range was locked in the calling task, or when both the record's task and the
// caller are the kernel task.
int isLockedInCurrentTask(tMemoryDescriptorLock *record) { return record->task == current_task() ? 1 : 0; }
