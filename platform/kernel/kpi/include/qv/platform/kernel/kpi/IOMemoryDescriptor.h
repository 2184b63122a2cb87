/*
 * Stand-in for IOKit memory descriptors, buffer descriptors and memory maps,
 * over a page-frame table that plays physical memory.
 *
 * Kernel and client share one address space here (tests run the "client"
 * in the kernel's process), so mapping a range into the kernel task or a
 * client task answers the same address.  Physical addresses come only from
 * the frame table: client pages hold a frame from prepare to complete (a
 * page prepared twice keeps one frame), kernel buffers hold theirs for life.
 * Buffers whose memory a task may map come from the kernel-arena memfd.
 *
 * Knobs: "shuffle" hands out frames with gaps, so nothing is physically
 * contiguous; "high" places frames above 4 GiB, so a buffer with a 32-bit
 * physical mask cannot be made.
 */
#ifndef QV_KERN_IOMEMORYDESCRIPTOR_H
#define QV_KERN_IOMEMORYDESCRIPTOR_H

#include "qv/platform/kernel/kpi/libkern.h"

#include <memory>

typedef uint64_t IOByteCount;
typedef uint64_t IOPhysicalAddress64;
typedef uint64_t mach_vm_address_t;
typedef uint64_t mach_vm_size_t;
typedef uint64_t IOVirtualAddress;

enum IODirection : IOOptionBits {
  kIODirectionNone = 0,
  kIODirectionIn = 1,
  kIODirectionOut = 2,
  kIODirectionOutIn = 3,
  kIODirectionInOut = 3,
};

enum : IOOptionBits {
  kIOMemoryPhysicallyContiguous = 0x00000010,
  kIOMemoryKernelUserShared = 0x00010000,
  kIOMapAnywhere = 0x00000001,
  kIOMapReadOnly = 0x00001000,
};

class IOMemoryDescriptor;

struct IOVirtualRange {
  IOVirtualAddress address;
  IOByteCount length;
};

class KPI_EXPORT IOMemoryMap : public OSObject {
  OSDeclareDefaultStructors(IOMemoryMap)
public:
  IOVirtualAddress getVirtualAddress() const { return address_; }
  mach_vm_address_t getAddress() const { return address_; }
  IOByteCount getLength() const { return length_; }
  IOMemoryDescriptor *getMemoryDescriptor() const { return descriptor_; }
  task_t getTask() const { return task_; }
  // Releases the mapping early; the object stays until its last release.
  IOReturn unmap();
  void free() override;

private:
  friend class IOMemoryDescriptor;

struct IOVirtualRange {
  IOVirtualAddress address;
  IOByteCount length;
};
  IOMemoryDescriptor *descriptor_ = nullptr;
  task_t task_ = nullptr;
  mach_vm_address_t address_ = 0;
  IOByteCount length_ = 0;
  std::shared_ptr<void> pin_;  // the live client range it shows stays mapped
  uint64_t clientBase_ = 0, clientLength_ = 0;  // pages mapped in a client process
};

class KPI_EXPORT IOMemoryDescriptor : public OSObject {
  OSDeclareDefaultStructors(IOMemoryDescriptor)
public:
  // A descriptor of [address, address + length) in the task (null task or
  // kernel_task: a kernel range).  Null for a zero length or an address
  // range that wraps.
  static IOMemoryDescriptor *withAddressRange(mach_vm_address_t address, mach_vm_size_t length, IOOptionBits options,
                                              task_t task);
  // One range only (count 1); options carry the direction.  Null for other
  // counts or a range withAddressRange refuses.
  static IOMemoryDescriptor *withOptions(void *buffers, uint32_t count, uint32_t offset, task_t task,
                                         IOOptionBits options, void *mapper = nullptr);
  // Re-describes an unprepared descriptor.
  virtual bool initWithOptions(void *buffers, uint32_t count, uint32_t offset, task_t task, IOOptionBits options,
                               void *mapper = nullptr);
  IOByteCount getLength() const { return length_; }
  task_t getTask() const { return task_; }
  mach_vm_address_t getAddress() const { return address_; }
  // Wires the range: its pages get frames.  Nested: each prepare needs a
  // complete.  kIOReturnNoResources when the frame table is exhausted.
  // A client process of the kernel host: a range in its arena or a region
  // is wired live; any other range only by its own task during its call,
  // copied in at the first prepare and written back at the last complete
  // (not for an out-only direction).
  IOReturn prepare(IODirection direction = kIODirectionNone);
  IOReturn complete(IODirection direction = kIODirectionNone);
  bool isPrepared() const { return prepared_ > 0; }
  // Physical address of the byte at offset and the length of the run of
  // physically contiguous bytes from there (clipped to the descriptor);
  // 0 and length 0 when the range is not wired or offset is past the end.
  IOPhysicalAddress64 getPhysicalSegment(IOByteCount offset, IOByteCount *length, IOOptionBits options = 0);
  // Maps the range into the task; identity translation in one process, the
  // host's view of a prepared client range for the kernel task.
  IOMemoryMap *createMappingInTask(task_t intoTask, mach_vm_address_t atAddress, IOOptionBits options,
                                   mach_vm_size_t offset = 0, mach_vm_size_t length = 0);
  IOMemoryMap *map(IOOptionBits options = kIOMapAnywhere) { return createMappingInTask(nullptr, 0, options); }
  void free() override;

protected:
  mach_vm_address_t address_ = 0;
  IOByteCount length_ = 0;
  task_t task_ = nullptr;
  IOOptionBits options_ = 0;
  int prepared_ = 0;
  bool ownsFrames_ = false;  // a buffer: frames are held for life, not by prepare
  mach_vm_address_t host_ = 0;  // the kernel's view while prepared (0: address_)
  void *bounce_ = nullptr;      // copy of a borrowed client range
  std::shared_ptr<void> pin_;   // keeps a live client range mapped while prepared
  // Pages counted in a user's share of frames (client pages while prepared,
  // a buffer's pages for its life), and that user.
  uint64_t chargedPages_ = 0;
  uint32_t chargedUid_ = 0;
  void releaseCharge();

 private:
  mach_vm_address_t base() const { return host_ ? host_ : address_; }
  IOMemoryMap *mapIntoClient(task_t intoTask, IOOptionBits options, mach_vm_size_t offset, mach_vm_size_t length);
  IOReturn borrow();
  void giveBack();
};

class KPI_EXPORT IOBufferMemoryDescriptor : public IOMemoryDescriptor {
  OSDeclareDefaultStructors(IOBufferMemoryDescriptor)
public:
  // Whole pages of the kernel arena whose frames all satisfy the mask
  // (kIOMemoryPhysicallyContiguous: one run of frames).  Null when no such
  // frames exist or the allocation knob refuses the request.  The alignment
  // is the lowest set bit of the mask, at most a page.
  static IOBufferMemoryDescriptor *inTaskWithPhysicalMask(task_t inTask, IOOptionBits options, mach_vm_size_t capacity,
                                                          mach_vm_address_t physicalMask);
  void *getBytesNoCopy() const { return reinterpret_cast<void *>(address_); }
  IOByteCount getCapacity() const { return length_; }
  void free() override;

 private:
  // kIOMemoryKernelUserShared: the buffer's pages are a file of their own
  // (not the arena), which may be mapped into client processes; the user
  // whose share of such buffers it counts in.
  int sharedFd_ = -1;
  uint32_t sharedUid_ = 0;
};

extern "C" {
// Wired kernel memory, page-aligned whole pages from the kernel arena with
// frames of their own; physically contiguous or below a mask.
KPI_EXPORT void *IOMallocContiguous(size_t size, size_t alignment, IOPhysicalAddress64 *physicalAddress);
KPI_EXPORT void IOFreeContiguous(void *address, size_t size);
// Pageable kernel memory.
KPI_EXPORT void *IOMallocPageable(size_t size, size_t alignment);
KPI_EXPORT void IOFreePageable(void *address, size_t size);
KPI_EXPORT uint32_t kpiPageSize(void);
}

#endif
