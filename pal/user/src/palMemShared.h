// Named shared segments of the user memory manager and the package
// shared-data segment.
//
// A segment's memory is a sealed memfd (so the kernel host can map it as a
// region); its file in the layer's shared directory names it, tells the
// first user from later ones (a shared lock on byte 0 marks a user, the
// exclusive one is had only by a sole user) and lists the users that hold
// the memory, each marked by an exclusive lock on its own byte. A later
// user reopens the memory through a live holder. The file is outside input:
// a header that does not describe a segment, or no live holder with memory
// of the recorded size, fails the attach (-50202).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qv/pal/palMem.h"
#include "qv/pal/palSync.h"

namespace pimm {

constexpr uint32_t kFloatingSegmentSize = 0x800000;
extern const char kFloatingSegmentName[];  // "pimmInternalFloatingSharedHeap"

// Maps size bytes of the named segment (flags bit 2: page-locked too; bit 3
// refused with -50256). Returns 1 when this call made the segment, else 0;
// create non-zero with another user present: -50103 and nothing mapped.
// Errors go to status and leave both outs null.
uint32_t getSharedMemoryFromOS(uint32_t size, uint32_t flags, uint32_t create, const char *name, int32_t *status,
                               void **address, void **locked, tSharedMemoryHandle *handle);
// Unlocks (flags bit 2), unmaps and lets go of the segment; the unlock status.
int32_t returnSharedMemoryToOS(uint32_t size, uint32_t flags, void *address, void *locked, tSharedMemoryHandle handle);

// The floating segment: a sole user while the package data still counts
// attached processes gets -50202; later users ask for the first process's
// address (package field 264).
void _mapSharedMemorySegment(tSharedMemoryHandle *handle, int32_t *status);
int32_t _unmapSharedMemorySegment(tSharedMemoryHandle handle);
// This process's address of the floating segment (null: not mapped).
void *floatingSegmentAddress();

// Sends the kernel every mapped segment it has not yet been given as a
// region (the gate opens on demand); segments mapped after the connection
// opened are sent at once.
void regionSharedSegments();
// Bytes of a segment as this process mapped it (0: not one of its mappings).
size_t mappedSegmentBytes(const void *address);

// The package shared data (33,064 bytes, "QVSSPALSharedDataSegment"); null
// while not mapped.
uint8_t *packageSharedData();
constexpr uint32_t kPackageSharedDataSize = 33064;

// Named shared memory of block references: the open-or-create sequence
// and the close, over what a reference does with its block.
struct tSharedObjectBlocks {
  // A new zero-filled block of floating shared memory (flags 0x12,
  // alignment 16): its handle, or 0 with the status set.
  uint32_t (*allocate)(uint64_t size, int32_t *status);
  // Gives the block back to its heap.
  void (*release)(uint32_t handle, int32_t *status);
  // Whether the handle names a block in this process.
  bool (*resolves)(uint32_t handle);
};
// Under the shared-memory manager mutex (across processes, so that two
// processes opening one name create it once): handle names the object's
// block, made here when the name is new and flags bit 0 asks for it. When
// the mutex cannot be had, the call fails with its status and opens nothing.
void openSharedMemory(uint32_t &handle, const char *name, uint64_t size, uint32_t flags, int32_t *status,
                      iSync *managerMutex, const tSharedObjectBlocks &blocks);
// Drops this holder; the last one releases the block. handle becomes 0.
void closeSharedMemory(uint32_t &handle, int32_t *status, const tSharedObjectBlocks &blocks);

// ------------------------------------------ floating and fixed shared memory
//
// The floating segment holds, from its start: the floating shared header
// stack list (2048 x 16 bytes), the shared tracking list (2048 x {process
// count, byte size, 40-byte segment name}), the fixed-address flags (2048
// words), then the internal floating shared heap's area. Package shared
// data: 256 processes attached to floating memory, 260 to fixed memory, 264
// the first process's floating address, 272 its code address, 280 the fixed
// manager's address.
constexpr size_t kFloatingListOffset = 0;
constexpr size_t kSharedTrackingOffset = 32768;
constexpr size_t kFixedFlagsOffset = kSharedTrackingOffset + 2048 * 48;
constexpr size_t kFloatingHeapOffset = kFixedFlagsOffset + 2048 * 4;
constexpr char kInternalFloatingHeapName[] = "pimmInternalFloatingSharedHeap";

struct tSharedTrackingSlot {
  uint32_t processes;
  uint32_t bytes;
  char name[40];
};
static_assert(sizeof(tSharedTrackingSlot) == 48, "tracking slots are a fixed format");

// The memory manager's pieces that live with its heaps. Unset, floating
// memory carries no heap objects and the fixed manager cannot be made.
struct tFloatingHeapHooks {
  // Makes the heap objects over the internal heap's area (the kernel's
  // descriptor of it; first: this process made the segment).
  int32_t (*makeHeaps)(void *area, const tPIMMsharedHeapDescriptor &internal, bool first);
  void (*destroyHeaps)();
  // Makes and initialises the fixed shared memory manager (flags 1), or null.
  tPIMMmemoryManager *(*makeFixedManager)(int32_t *status);
  void (*destroyFixedManager)(tPIMMmemoryManager *manager);
};
void setFloatingHeapHooks(const tFloatingHeapHooks &hooks);

// The named cross-process mutexes "pimmSharedMemoryManagerMutex" and
// "pimmBlockHeaderStackMutex" (made on first use; null when they cannot be).
iSync *sharedMemoryManagerMutex();
iSync *sharedHeaderStackMutex();

// Per-process setup, under the shared-memory manager mutex (taken here).
int32_t setupFloatingSharedMemory();
int32_t setupFixedSharedMemory();
// Per-process shutdown (every-process clean-up).
int32_t shutdownSharedMemory();
bool floatingSharedMemoryIsInitialized();
bool fixedSharedMemoryIsEnabled();
// The internal floating shared heap's kernel id (0: not registered).
uint64_t internalFloatingHeapId();

// Package counters.
uint32_t _getNumOfProcessesAttachedToFloatingSharedMemory();
uint32_t _getNumOfProcessesAttachedToFixedSharedMemory();

// Shared block header stacks, each its own segment named by a GUID.
int32_t createSharedBlockHeaderStack();
int32_t freeSharedBlockHeaderStack(uint32_t slot);
int32_t freeAllSharedBlockHeaderStacks();
int32_t releaseLocalSharedBlockHeaderStacks();
// The header a shared handle (bit 30) names, its stack mapped on demand;
// null when floating memory cannot be set up, the slot holds no stack, or
// the index lies past the stack.
tPIMMblock *sharedBlockHeader(uint32_t handle);

// Shared block headers (handle bit 30) from the shared header stacks, a
// new stack made when every one is taken; null with -50352 when none can be
// had, or the status of setting up floating memory. Callers hold the
// shared-memory manager mutex (every user of shared headers is a shared
// heap), which orders the stacks' free lists across processes; the
// header-stack mutex orders mapping, making and freeing stacks.
tPIMMblock *takeSharedHeader(int32_t *status);
void giveSharedHeader(tPIMMblock *block);

// Page locks of a shared-heap block: its chunk as this process maps it.
int32_t lockSharedBlock(tPIMMblock *block);
int32_t unlockSharedBlock(tPIMMblock *block);

// Shared-memory heaps. A new heap (create non-zero) gets a new segment and
// a new kernel registration; create 0 joins the heap the descriptor names;
// attachOnly maps a heap without registering this process. An empty name
// becomes a fresh GUID. The heap owns its segment.
tPIMMsharedMemoryHeap *createSharedMemoryHeap(tPIMMsharedHeapDescriptor &descriptor, uint32_t create,
                                              uint32_t attachOnly, int32_t *status);
// Joins the heap the kernel knows by this id.
tPIMMsharedMemoryHeap *createSharedMemoryHeap(uint64_t id, int32_t *status);

// The heaps floating memory carries (the defaults of tFloatingHeapHooks):
// the internal floating shared heap over the floating segment's heap area
// and the public floating shared heap, and the fixed shared memory manager
// in the internal one.
int32_t makeFloatingHeaps(void *area, const tPIMMsharedHeapDescriptor &internal, bool first);
void destroyFloatingHeaps();
tPIMMmemoryManager *makeFixedSharedManager(int32_t *status);
void destroyFixedSharedManager(tPIMMmemoryManager *manager);
// While the fixed manager makes its default heaps, their memory already
// comes from fixed shared memory.
bool fixedSharedManagerBeingMade();

// Headers of the fixed manager's heaps: stacks in fixed shared memory, at
// the same address in every process that shares the manager. Their
// handles carry stack numbers past the process list's.
tPIMMblock *takeFixedHeader();
bool giveFixedHeader(tPIMMblock *block);
tPIMMblock *fixedBlockHeader(uint32_t handle);

}  // namespace pimm

// The process's shared-heap registry: shared-heap id to this process's
// heap object, 101 buckets (an id's bucket is its low 32 bits modulo 101),
// every operation under the manager's heap-tracking mutex; when that cannot
// be had, the operation does nothing and reports why.
class tPIMMsharedHeapRegistry {
 public:
  static constexpr uint32_t kBuckets = 101;
  explicit tPIMMsharedHeapRegistry(iSync *heapTrackingMutex) : mutex_(heapTrackingMutex) {}
  ~tPIMMsharedHeapRegistry();
  tPIMMsharedHeapRegistry(const tPIMMsharedHeapRegistry &) = delete;
  tPIMMsharedHeapRegistry &operator=(const tPIMMsharedHeapRegistry &) = delete;

  tPIMMheap *querySharedHeapWithProcess(uint64_t id, int32_t *status);
  // Inserts or overwrites; -50352 when no node can be had (the map is then
  // marked faulty).
  void registerSharedHeapWithProcess(tPIMMheap *heap, uint64_t id, int32_t *status);
  // -50101 when the id is not registered.
  void unregisterSharedHeapWithProcess(uint64_t id, int32_t *status);
  bool faulty() const { return faulty_; }
  // Some registered heap (null: none), for the end of shared memory.
  tPIMMheap *anyHeap();

 private:
  struct Node {
    uint64_t id;
    tPIMMheap *heap;
    Node *previous, *next;
  };
  Node *find(uint64_t id) const;
  iSync *mutex_;
  Node *buckets_[kBuckets] = {};
  bool faultyBucket_[kBuckets] = {};
  bool faulty_ = false;
};

// The first 48 bytes of a shared-memory heap's area, which every attached
// process reads and writes under the shared-memory manager mutex.
struct tPIMMsharedHeapHeader {
  uint64_t id;
  uint32_t heapSize;
  uint32_t largestFree;
  uint32_t secondLargestFree;
  uint32_t freeList;  // handle of the first free block
  uint32_t usedBlocks;
  uint32_t flags;
  uint32_t attached;  // processes attached to the heap
  uint8_t reserved[12];
};
static_assert(sizeof(tPIMMsharedHeapHeader) == 48, "the shared header is a fixed format");

// A heap in a shared segment whose free list every attached process uses.
// Its blocks take shared headers; a block's address is its offset from the
// heap's aligned base, and free-list links are block handles, so that every
// process follows them wherever it mapped the segment. Every operation runs
// under the shared-memory manager mutex.
class tPIMMsharedMemoryHeap : public tPIMMheap {
 public:
  tPIMMsharedMemoryHeap(uint32_t size, uint64_t id, tPIMMmemoryManager *manager, void *base, void *lockedBase,
                        tSharedMemoryHandle segment, uint32_t flags, bool newSegment, uint32_t growable,
                        int32_t &status);
  ~tPIMMsharedMemoryHeap() override;
  tPIMMblock *_allocate(uint32_t size, uint32_t flags, uint32_t alignment) override;
  int32_t _release(tPIMMblock *block) override;
  int32_t _growHeap(uint32_t size, tPIMMheap **newHeap) override;
  void _addNewHeap(tPIMMheap *heap) override;
  int _compactHeapList() override { return 0; }
  void _compactFreeBlocks(tPIMMblock *block) override;
  void _insertIntoFreeList(tPIMMblock *block, tPIMMblock *hint) override;
  void _removeFromFreeList(tPIMMblock *block) override;
  void _updateLargestFreeBlock() override;
  void _restoreMemoryState(tPIMMblock *block) override;
  // The next heap of the chain, attached from the kernel's chain when this
  // process has not linked it yet.
  tPIMMsharedMemoryHeap *_getSharedNextHeap();
  // The heap before this one, the same way backwards.
  tPIMMsharedMemoryHeap *_getSharedPrevHeap();
  // Links a heap attached on its own (for a block of another process) to
  // the heaps before it in the kernel's chain: back to one this process
  // knows already, attaching the ones between.
  void _syncHeapList();

  // This process's address of a block offset.
  uint8_t *at(uint64_t offset) const { return static_cast<uint8_t *>(alignedBase) + offset; }
  uint32_t sharedUsedBlockCount() const { return sharedHeader ? sharedHeader->usedBlocks : 0; }

  uint64_t sharedHeapId;
  tPIMMsharedHeapHeader *sharedHeader = nullptr;
  tSharedMemoryHandle segment;
  iSync *mutex;
  bool ownsSegment = false;  // unmapped and unregistered with the heap
  bool registered = false;   // in this process's registry

 private:
  tPIMMblock *firstFit(uint32_t rounded, uint32_t alignment, uint32_t needed);
  void split(tPIMMblock *block, uint32_t size, uint32_t alignment, int32_t *status);
  void writePrefix(const tPIMMblock *block) const;
  uint32_t *links(const tPIMMblock *block) const { return reinterpret_cast<uint32_t *>(at(block->address)); }
};

// Start-up's package shared data: made and initialised by its first user,
// attached by the others.
int32_t pkgInitSharedData();
int32_t pkgCleanupSharedData();
