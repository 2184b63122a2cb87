// The layer's memory manager as both builds share it: block headers in
// header stacks, 32-bit block handles, the block geometry (fit, split,
// resize, merge) and the heaps (local, fixed-size, single-block) with their
// factory. The memory layouts here are fixed formats: the kernel reads user
// header stacks through mappings.
//
// Each build supplies the pieces in namespace pimm below the line marked
// "per build": where header stacks and heap memory come from, and which
// bits its handles carry (the kernel's own headers: bit 31).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "qv/pal/palBase.h"
// tMemAllocationFlags / tPIMMallocationFlags.
enum : uint32_t {
  kPimmManagerOwn = 0x01,
  kPimmZeroFill = 0x02,
  kPimmPageLocked = 0x04,
  kPimmContiguous = 0x08,
  kPimmShared = 0x10,
  kPimmBelow4G = 0x20,
};

// Block types (bits 29-31 of the layout word).
enum tPIMMblockType : uint32_t {
  kPimmBlockLocal = 1,
  kPimmBlockUser = 2,
  kPimmBlockShared = 3,
  kPimmBlockFixed = 4,
};

// Handle bits: 0-15 slot in the stack, 16-29 stack entry + 1, 30 shared
// user stack, 31 kernel stack.
enum : uint32_t {
  kPimmHandleShared = 0x40000000,
  kPimmHandleKernel = 0x80000000,
  kPimmStackSlots = 2048,
  kPimmStackHeadSize = 24,
  kPimmHeaderSize = 40,
  kPimmMaxAlignment = 32768,  // keeps pre-slacks inside their 13-bit field
};

// tPIMMOrigin: who owns a page lock or mapping.
enum : uint32_t { kPimmOriginKernel = 0, kPimmOriginShared = 1, kPimmOriginProcess = 2 };
// tMemAddressOrigin: where an address lives.
enum : uint32_t { kAddrProcess = 0, kAddrProcessShared = 1, kAddrKernel = 2 };

// tMemSharedMemoryFlags.
enum : uint32_t { kMemSharedCreate = 0x1, kMemSharedExclusive = 0x2 };
// A shared heap as the kernel's shared-heap table keeps it; travels through
// the gate as this 296-byte record.
struct tPIMMsharedHeapDescriptor {
  uint64_t id;
  uint64_t next;      // reserved on the way in
  uint64_t previous;  // the heap this one is chained after (0: none)
  uint32_t size;
  uint32_t parameter;  // growable
  uint32_t flags;
  uint32_t padding;  // not carried
  char name[256];
};
static_assert(sizeof(tPIMMsharedHeapDescriptor) == 296, "shared-heap descriptor is a 296-byte record");

class tPIMMheap;

// Bytes that move address up to a multiple of alignment.
inline uint32_t pimmPad(uint64_t address, uint32_t alignment) {
  return alignment ? uint32_t((alignment - address % alignment) % alignment) : 0;
}
// Alignments are powers of two up to kPimmMaxAlignment (pre-slacks must fit
// their 13-bit field).
inline bool pimmAlignmentUsable(uint32_t alignment) {
  return alignment <= kPimmMaxAlignment && (alignment & (alignment - 1)) == 0;
}
// A request rounded up to 16, at least 16.
inline uint32_t pimmRoundedSize(uint32_t size) {
  uint32_t r = (size + 15u) & ~15u;
  return r < 16 ? 16 : r;
}

// Block header: 40 bytes in a header stack.
struct tPIMMblock {
  uint64_t address;            // first usable byte; a free header's next link
  uint64_t pageLockedAddress;  // kernel view of the same byte, or 0
  uint64_t owner;              // the heap; for user blocks the address origin
  uint32_t handle;
  uint32_t layout;  // type 29-31, pre-slack/8 16-28, post-slack 0-15
  uint32_t size;
  uint32_t reserved;

  uint32_t type() const { return layout >> 29; }
  uint32_t preSlack() const { return ((layout >> 16) & 0x1FFF) * 8; }
  uint32_t postSlack() const { return layout & 0xFFFF; }
  void setLayout(uint32_t type, uint32_t pre, uint32_t post) {
    layout = (type << 29) | ((pre / 8) << 16) | (post & 0xFFFF);
  }
  uint64_t chunkStart() const { return address - preSlack(); }
  uint64_t chunkLength() const { return uint64_t(preSlack()) + size + postSlack(); }
  tPIMMheap *heap() const { return reinterpret_cast<tPIMMheap *>(owner); }
  // Free-list links in the block's first 16 bytes, through the locked view
  // when the build can address it (the kernel's own; a user block's locked
  // view is the kernel's address of it).
  tPIMMblock *&next() const { return links()[0]; }
  tPIMMblock *&prev() const { return links()[1]; }

  // Takes a free header with its handle stamped (null: none could be had);
  // returns one to its stack.
  static tPIMMblock *take(uint32_t flags);
  static void give(tPIMMblock *block);

  // Builds the header over a chunk; total 0: post-slack pads the size to 16;
  // with a total and size 0 the size fills the chunk.
  void init(uint32_t type, uint32_t size, uint32_t alignment, uint32_t total, uint64_t start, uint64_t lockedStart,
            uint64_t owner);
  bool checkForFit(uint32_t size, uint32_t alignment) const;
  int32_t changeBlockSize(uint32_t size, uint32_t alignment) {
    _nolock_changeBlockSize(size, alignment);
    return 0;
  }
  void _nolock_changeBlockSize(uint32_t size, uint32_t alignment);
  void maximizeBlockSize();
  void createBlockFromPreSlack(tPIMMblock **out, uint32_t alignment, uint32_t flags, int32_t *status);
  void createBlockFromPostSlack(tPIMMblock **out, uint32_t size, uint32_t alignment, uint32_t flags,
                                int32_t *status);
  int combineBlocks(tPIMMblock *other, tPIMMblock **absorbed, tPIMMblock **survivor);
  void writePrefix() const;
  // Page-lock the block's chunk (nothing for blocks of a page-locked heap);
  // locks nest.
  int32_t _lockBlock();
  int32_t _unlockBlock();
  // Address origin: user blocks keep theirs; otherwise the handle's kind.
  uint32_t addressOrigin() const;

 private:
  tPIMMblock **links() const {
    return reinterpret_cast<tPIMMblock **>(pageLockedAddress && kLockedViewIsOwn ? pageLockedAddress : address);
  }
  static const bool kLockedViewIsOwn;
};
static_assert(sizeof(tPIMMblock) == 40, "block header is a fixed 40-byte format");

// Head of a header stack; the headers follow it.
struct tPIMMstackHead {
  uint32_t capacity;
  uint32_t freeCount;
  uint64_t lockRecord;  // 0 in own stacks
  uint64_t freeHead;    // first free header
};

// One entry of a stack list: the stack's address as its owner sees it and
// as this side sees it (equal in own lists).
struct tPIMMstackEntry {
  uint64_t first;
  uint64_t second;
};

// The build's own header stacks (the kernel list, or the process list).
class tPIMMblockHeaderStackBase {
 public:
  // The header a handle names, or null when the handle names no stack of
  // this build's list or a slot past its stack's end.
  static tPIMMblock *getBlockHeader(uint32_t handle);
  // Creates a stack in the first empty entry; tries capacities 8192 down
  // to 16. Returns the entry or -1 (memory full).
  static int createStack();
  static void freeStack(unsigned entry);
  // Frees every stack (package end).
  static void freeAll();
  // For tests and checks: the list and a stack's head.
  static const tPIMMstackEntry *list();
  static tPIMMstackHead *stack(unsigned entry);
  // Runs f for every stack, then `then`, with no stack made or freed
  // meanwhile.
  static void forEachStack(void (*f)(unsigned entry, tPIMMstackHead *stack, uint32_t bytes), void (*then)());

  // User build: the kernel maps and locks each process stack (gate
  // interface 4).
  static int32_t _lockUserModeBlockHeaderStack(uint64_t stack, uint32_t slot, uint32_t bytes, uint32_t pimmOrigin,
                                               uint32_t fixed);
  static int32_t _unlockUserModeBlockHeaderStack(uint32_t slot, uint32_t bytes, uint32_t pimmOrigin);
  static int32_t _removeUserModeBlockHeaderStackList(uint32_t pimmOrigin);
};

// ----------------------------------------------------------------- heaps

class tPIMMmemoryManager;

class QV_EXPORT tPIMMheap {
 public:
  tPIMMheap(uint32_t size, tPIMMmemoryManager *manager, void *base, void *lockedBase, uint32_t flags,
            uint32_t growable, int32_t &status);
  virtual ~tPIMMheap();
  virtual tPIMMblock *_allocate(uint32_t size, uint32_t flags, uint32_t alignment) = 0;
  virtual int32_t _release(tPIMMblock *block) = 0;
  virtual uint32_t _isGrowable() { return growable; }
  virtual int32_t _growHeap(uint32_t size, tPIMMheap **newHeap) = 0;
  virtual void _addNewHeap(tPIMMheap *heap);
  virtual void _removeHeap();
  virtual int _compactHeapList();
  virtual void _compactFreeBlocks(tPIMMblock *block) = 0;
  virtual void _insertIntoFreeList(tPIMMblock *block, tPIMMblock *hint);
  virtual void _removeFromFreeList(tPIMMblock *block);
  virtual void _removeAndSplitUsedBlock(tPIMMblock *block, uint32_t size, uint32_t alignment, int32_t *status);
  virtual void _updateLargestFreeBlock();
  virtual void _restoreMemoryState(tPIMMblock *block);
  virtual uint32_t _isTransparent() { return 1; }

  tPIMMheap *root() {
    tPIMMheap *h = this;
    while (h->prevHeap) h = h->prevHeap;
    return h;
  }

  void *pageLockedBase;
  uint32_t growable;
  tPIMMblock *freeList = nullptr;
  tPIMMmemoryManager *memoryManager;
  uint32_t size;
  uint32_t usableSize;
  void *base;
  void *alignedBase;
  uint32_t kind = 0;
  tPIMMheap *nextHeap = nullptr;
  tPIMMheap *prevHeap = nullptr;
  uint32_t largestFreeSize = 0;
  uint32_t secondLargestFreeSize = 0;
  int32_t usedBlockCount = 0;
  uint32_t flags;
  uint32_t osSize = 0;  // bytes obtained from the OS for this heap

 protected:
  // One block over the whole usable area (null: none, status set).
  tPIMMblock *wholeAreaBlock(uint32_t size, uint32_t alignment, int32_t &status);
  void noteFreeSize(uint32_t size);
  uint64_t lockedFor(uint64_t address) const;
  void takeUsed(tPIMMblock *block, uint32_t size, uint32_t alignment, uint32_t flags);
};

class tPIMMlocalHeap : public tPIMMheap {
 public:
  tPIMMlocalHeap(uint32_t size, tPIMMmemoryManager *manager, void *base, void *lockedBase, uint32_t flags,
                 uint32_t growable, int32_t &status);
  tPIMMblock *_allocate(uint32_t size, uint32_t flags, uint32_t alignment) override;
  int32_t _release(tPIMMblock *block) override;
  int32_t _growHeap(uint32_t size, tPIMMheap **newHeap) override;
  void _compactFreeBlocks(tPIMMblock *block) override;
};

class tPIMMfixedSizeHeap : public tPIMMheap {
 public:
  tPIMMfixedSizeHeap(uint32_t size, tPIMMmemoryManager *manager, void *base, void *lockedBase, uint32_t flags,
                     uint32_t blockSize, uint32_t growable, int32_t &status);
  tPIMMblock *_allocate(uint32_t size, uint32_t flags, uint32_t alignment) override;
  int32_t _release(tPIMMblock *block) override;
  int32_t _growHeap(uint32_t size, tPIMMheap **newHeap) override;
  void _compactFreeBlocks(tPIMMblock *) override {}
  void _insertIntoFreeList(tPIMMblock *block, tPIMMblock *hint) override;
  void _updateLargestFreeBlock() override;
  uint32_t blockSize;
  uint32_t leftoverSize = 0;
};

class tPIMMsingleBlockHeap : public tPIMMheap {
 public:
  tPIMMsingleBlockHeap(uint32_t size, tPIMMmemoryManager *manager, void *base, void *lockedBase, uint32_t blockSize,
                       uint32_t flags, uint32_t alignment, tPIMMblock **block, int32_t &status);
  tPIMMblock *_allocate(uint32_t, uint32_t, uint32_t) override { return nullptr; }
  int32_t _release(tPIMMblock *block) override;
  int32_t _growHeap(uint32_t, tPIMMheap **newHeap) override {
    *newHeap = nullptr;
    return kPalErrNotPossible;
  }
  int _compactHeapList() override { return 0; }
  void _compactFreeBlocks(tPIMMblock *) override {}
};

// Makes and destroys heaps; memory comes from the build's OS source.
class ___tMemHeapFactory {
 public:
  static tPIMMheap *createLocalHeap(uint64_t size, uint32_t flags, int32_t *status, uint32_t growable,
                                    tPIMMmemoryManager *manager = nullptr);
  static tPIMMheap *createFixedSizeHeap(uint64_t size, uint32_t blockSize, uint32_t flags, int32_t *status,
                                        uint32_t growable, tPIMMmemoryManager *manager = nullptr);
  // The new heap's one block goes to *block.
  static tPIMMheap *createSingleBlockHeap(uint64_t size, uint32_t flags, uint32_t alignment, tPIMMblock **block,
                                          int32_t *status, tPIMMmemoryManager *manager = nullptr);
  // Destroys the heap's whole chain; 50355 when blocks were still in use.
  static void destroy(tPIMMheap *heap, int32_t *status);
  // Heap types as the public factory names them: 1 local, 4 fixed-size;
  // others (2 single-block is made per block, 3 shared, 7...) are refused.
  static tPIMMheap *createHeapOfType(uint32_t type, uint64_t size, uint32_t blockSize, uint32_t flags,
                                     int32_t *status);
};

// Callers hold heaps through this interface; every heap kind is one.
typedef tPIMMheap iMemHeap;

class iSync;
class tPkgTempFile;
// Scatter-gather lists (the kernel build's).
class iSGL;
class tSGL8237;
template <class Node, class Link>
class tSGLVORN;
class tSGLNodeVORNShort;
class tSGLNodeVORNLong;
struct tSGLNodeVORNShortLink;
struct tSGLNodeVORNLongLink;
class tPIMMsharedMemoryHeap;
// The process's map from shared-heap ids to its heap objects (the user
// build's; the kernel keeps its own table).
class tPIMMsharedHeapRegistry;

// A mapping of a named shared segment; the second word stays 0.
struct tSharedSegment;
struct tSharedMemoryHandle {
  tSharedSegment *segment;
  uint64_t reserved;
};

// The memory manager: default heaps, the lists of heaps and user blocks
// callers made (destroyed with the manager), and its mutex, under which
// every list operation and every allocation on its local and fixed-size
// heaps runs. The user build has one per process (gTheMemoryManager) and
// one in fixed shared memory; the kernel build fills only the mutex.
class tPIMMmemoryManager {
 public:
  struct HeapNode {
    tPIMMheap *heap;
    tPIMMheap *heapAgain;
    HeapNode *next;
  };
  struct HeapList {
    HeapNode *first = nullptr;
    HeapNode *cursor = nullptr;
  };
  struct BlockNode {
    uint32_t origin;
    tPIMMblock *block;
    BlockNode *prev;
    BlockNode *next;
  };
  struct BlockList {
    uint32_t error = 0;
    uint32_t count = 0;
    BlockNode sentinel{0, nullptr, &sentinel, &sentinel};
  };

  // With its own fast mutex (the process's manager, the kernel's); without
  // one, list operations use the shared-memory manager mutex.
  explicit tPIMMmemoryManager(bool ownMutex = true);
  ~tPIMMmemoryManager();
  tPIMMmemoryManager(const tPIMMmemoryManager &) = delete;
  tPIMMmemoryManager &operator=(const tPIMMmemoryManager &) = delete;
  void lock();
  void unlock();

  int32_t addHeapToUserHeapList(tPIMMheap *heap);
  int32_t addHeapToSingleBlockHeapList(tPIMMheap *heap);
  int removeHeapFromUserHeapList(tPIMMheap *heap);
  int removeHeapFromSingleBlockHeapList(tPIMMheap *heap);
  int32_t addBlockToUserBlockList(tPIMMblock *block, uint32_t origin);
  int removeBlockFromUserBlockList(tPIMMblock *block);
  // Default heaps (flags 0: this process's; 1: the fixed shared manager's).
  void _initializeMemoryManager(uint32_t flags, int32_t *status);
  // Destroys the caller-made heaps and user blocks, then the default heaps.
  void _destroyHeaps();

  iMemHeap *publicHeap = nullptr;
  iMemHeap *fixedSizeHeap = nullptr;
  iMemHeap *pageLockedHeap = nullptr;
  iMemHeap *internalHeap = nullptr;
  HeapList userHeapList;
  HeapList singleBlockHeapList;
  BlockList userBlockList;
  iSync *mutex = nullptr;
  tPIMMsharedMemoryHeap *internalFloatingSharedHeap = nullptr;
  iMemHeap *publicFloatingSharedHeap = nullptr;
  tPIMMsharedHeapRegistry *sharedHeapRegistry = nullptr;
  iSync *heapTrackingMutex = nullptr;
  tSharedMemoryHandle floatingSegment;

  // Set once the manager's own heaps exist (growth marks new heaps 0x01 in
  // the fixed shared manager).
  bool isOwnManager = false;
  uint32_t managerFlags = 0;

  // Named cross-process mutex of the shared-memory side (null until that
  // side sets it up).
  static iSync *_sSharedMemoryManagerMutex;
  static uint32_t _sPageSize;

  // The memory source's answers: minimum alignment 16; the page size
  // recorded in _sPageSize; every pointer access allowed; the tPIMMOrigin
  // of any address (the user build's process, the kernel's own).
  static uint32_t getMinimumAlignment(uint32_t flags);
  static void _setPageSize();
  static int checkPointerAccess(uint32_t accessFlags, const void *pointer, uint64_t length, uint32_t addressOrigin);
  static uint32_t _getAddressLocation(const void *pointer);

  // Page locks (the user build's go through gate interface 4, the kernel
  // build's are its own records). Origins: tPIMMOrigin 0 kernel, 1
  // floating shared, 2 this process; tMemAddressOrigin 0 process, 1
  // shared, 2 kernel.
  static int32_t pageLockPointer(uint64_t address, uint32_t length, uint32_t pimmOrigin, uint32_t addressOrigin,
                                 uint64_t *locked);
  static int32_t pageUnlockPointer(uint64_t &address, uint32_t length);
  static int32_t getPhysicalAddress(uint64_t address, uint32_t addressOrigin, uint64_t *physical);
  // A lock to reuse for the range (the kernel's record, its kernel address
  // in *kernelAddress); the user build answers none (0, status 0).
  static int32_t _checkPageLockTrackingListWithPagedPointer(uint64_t address, uint32_t length, uint32_t pimmOrigin,
                                                            uint32_t addressOrigin, uint64_t *kernelAddress);
  // Kernel memory mapped into the calling process; the user build has no
  // such mapping (-50256, the address null).
  static int32_t memoryMap(uint64_t address, uint32_t length, uint64_t *userAddress);
  static int32_t memoryUnmap(uint64_t &userAddress);
  // Kernel build only: physical addresses and scatter-gather lists of
  // locked blocks.
  static int32_t getPhysicalAddressOfBlock(tPIMMblock *block, uint32_t offset, uint64_t *physical);
  static int32_t getScatterGatherList(tPIMMblock *block, iSGL &list);
  static int32_t getScatterGatherList(tPIMMblock *block, tSGLVORN<tSGLNodeVORNShort, tSGLNodeVORNShortLink> &list);
  static int32_t getScatterGatherList(tPIMMblock *block, tSGLVORN<tSGLNodeVORNLong, tSGLNodeVORNLongLink> &list);
  static int32_t getScatterGatherList(tPIMMblock *block, tSGL8237 &list);
  static int32_t _initializeUserModeBlockHeaderStackList(uint64_t listAddress, uint32_t pimmOrigin, uint32_t &clear);

 private:
  int32_t pushHeap(HeapList &list, tPIMMheap *heap);
  int unlinkHeap(HeapList &list, tPIMMheap *heap);
  void destroyHeapList(HeapList &list);
  void *nodeMemory(size_t bytes);
  void freeNode(void *node);
};

// --------------------------------------------------------------- per build
namespace pimm {
// Bits every handle of the build's own stacks carries.
extern const uint32_t kOwnHandleBits;
// Whether a manager makes its page-locked heap with its other default heaps
// (else on its first page-locked request).
extern const bool kPageLockedHeapAtStart;
// The build's own set-up of a process manager (flags 0), run right after its
// internal heap, and its undo; null where the build has none.
extern int32_t (*const kPlatformDependentSetup)(tPIMMmemoryManager *manager);
extern void (*const kPlatformDependentCleanup)(tPIMMmemoryManager *manager);
// Zeroed, 16-aligned memory for a header stack; null when none.
void *stackMemoryAlloc(size_t bytes);
void stackMemoryFree(void *memory, size_t bytes);
// Test seams: stack memory, and (user build) heap memory, cannot be had
// while set; heap memory still goes to the next testGrantHeapMemory
// requests first (each one granted counts it down).
extern bool testRefuseStackMemory;
extern bool testRefuseHeapMemory;
extern uint32_t testGrantHeapMemory;
// A failure of the manager's set-up, logged under the build's module name.
void logSetupFailure(const char *location, const char *message, int32_t status);
// Page locks of the build (the user build's go through the kernel gate):
// lock [address, +size) of the given address origin and answer the kernel
// address; unlock clears the address when the last lock goes.
int32_t pageLock(uint64_t address, uint32_t size, uint32_t addressOrigin, uint64_t *kernelAddress);
int32_t pageUnlock(uint64_t &kernelAddress, uint32_t size);
// Heap memory: raw and (flags 0x04/0x08/0x20) page-locked views.
int32_t getMemoryFromOS(uint32_t size, uint32_t flags, void **raw, void **locked);
void returnMemoryToOS(uint32_t size, uint32_t flags, void *raw, void *locked);
// Header of a handle that names another list's stack (the kernel reads user
// stacks it has mapped); null when it names none.
tPIMMblock *foreignBlockHeader(uint32_t handle);
// A single-block heap's block went back: the build forgets the heap (its
// status: -50150 when the build's manager did not know it).
int32_t singleBlockHeapReleased(tPIMMheap *heap);
// A new header stack is announced to the build's kernel side before use (an
// error refuses it) and withdrawn when freed.
int32_t stackAnnounce(unsigned entry, void *stack, uint32_t bytes);
void stackWithdraw(unsigned entry, uint32_t bytes);
// An entry of the build's stack list is claimed for a new stack (false:
// taken elsewhere) and given back when the stack goes. The user build
// claims it in the list all processes share, so that no two processes'
// handles name the same entry.
bool stackSlotClaim(unsigned entry, uint64_t stack);
void stackSlotRelease(unsigned entry);
// Node memory of a manager's lists (the internal heap's when it has one).
void *managerNodeAlloc(tPIMMmemoryManager *manager, size_t bytes);
void managerNodeFree(void *node);
}  // namespace pimm

namespace pimm {
// The manager of heaps made without one; dropDefaultManager deletes it
// (a module's package end: nothing may use it then) and the next use makes
// another.
tPIMMmemoryManager *defaultManager();
void dropDefaultManager();

// A singleton made on first use that its owner can delete again.
template <class T, class Make>
T &lazySingleton(std::atomic<T *> &slot, Make make) {
  T *p = slot.load(std::memory_order_acquire);
  if (p) return *p;
  T *made = make();
  if (slot.compare_exchange_strong(p, made)) return *made;
  delete made;
  return *p;
}
}  // namespace pimm
