// VORN scatter-gather lists and their node pools. Every change keeps the
// hardware chain in list order: each link's next-link word holds the
// physical address of the following element's link, the last element's
// points at the sentinel's link, whose next-link word is 0.
#include "qv/pal/kernel/sglVornK.h"

#include <string.h>

#include <new>

#include "qv/pal/kernel/pimmPackageK.h"

#include "palInternal.h"

namespace {

// Count-word marker of a self-configuration element. No data element can use it as a size, and on
// a long link it also decides which word is the next-link word.
constexpr uint32_t kSelfConfig = 0xFFFFFFFFu;
constexpr uint32_t kLinkBlockFlags = 39;  // manager's own, zeroed, page-locked, below 4 GiB
constexpr uint32_t kNodeBlockFlags = 37;  // manager's own, page-locked, below 4 GiB
constexpr uint32_t kBlockAlignment = 4096;

template <class Link>
constexpr bool isLong() {
  // Short and long links are told apart by size alone, so the two link types must differ in size.
  return sizeof(Link) == sizeof(tSGLNodeVORNLongLink);
}

// The word a freshly carved link holds its own physical address in (the
// next-link word of a data link).
template <class Link>
constexpr unsigned freshNextWord() {
  // Long links keep the device address in word 2, which pushes the next-link word to 3; short
  // links have it at 2.
  return isLong<Link>() ? 3 : 2;
}

// Allocates one pool block and returns its handle; the short pool's block size serves both link
// kinds. Any failure returns 0 with status memory full and frees the block if one was obtained.
// The physical address is looked up only when asked for, since node blocks need none.
uint32_t allocateBlock(uint32_t flags, void **pointer, uint64_t *physical, int32_t *status) {
  tMemBlockReferenceBase ref;
  ref.allocate(tSGLNodePoolVORN<tSGLNodeVORNShort, tSGLNodeVORNShortLink>::kBlockSize, status, flags,
               kBlockAlignment);
  if (palIsError(*status) || !ref.handle) {
    palSetError(status, kPalErrMemoryFull);
    return 0;
  }
  *pointer = ref.getPointer(status);
  if (physical) palMergeStatus(status, pimmk::getPhysicalAddressOfBlock(ref._getBlock(), 0, physical));
  if (palIsError(*status) || !*pointer) {
    palSetError(status, kPalErrMemoryFull);
    int32_t ignored = 0;
    ref.free(&ignored);
    return 0;
  }
  return ref.handle;
}

// Rebuilds a reference from the handle alone and frees it, dropping any error.
void freeBlock(uint32_t handle) {
  tMemBlockReferenceBase ref;
  ref.handle = handle;
  int32_t ignored = 0;
  ref.free(&ignored);
}

}  // namespace

// ------------------------------------------------------------------ nodes

template <class Link>
volatile uint32_t &tSGLNodeVORN<Link>::nextWord() {
  // On a long data link word 2 holds the device address, so the next-link word is 3; a long
  // self-configuration link and every short link use word 2. The choice reads word 0, so word 0
  // must hold its final form before this word is written.
  if (isLong<Link>() && link->word[0] != kSelfConfig) return link->word[3];
  return link->word[2];
}

template <class Link>
uint64_t tSGLNodeVORN<Link>::getDeviceAddress(int32_t *status) {
  if (palFailed(status)) return 0;
  // Only long links carry a device address, and short ones report not supported.
  if (!isLong<Link>()) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  return link->word[2];
}

template <class Link>
void *tSGLNodeVORN<Link>::getMemoryLogicalAddress(int32_t *status) {
  // Each getter returns 0 or nullptr when status already holds an error, and otherwise reads the
  // node or its link words directly.
  return palFailed(status) ? nullptr : logical;
}

template <class Link>
uint64_t tSGLNodeVORN<Link>::getMemoryPhysicalAddress(int32_t *status) {
  // Word 1 holds a data element's buffer address and also a self-configuration element's address.
  return palFailed(status) ? 0 : link->word[1];
}

template <class Link>
uint64_t tSGLNodeVORN<Link>::getNextNodePhysicalAddress(int32_t *status) {
  return palFailed(status) ? 0 : nextWord();
}

template <class Link>
uint64_t tSGLNodeVORN<Link>::getNodePhysicalAddress(int32_t *status) {
  return palFailed(status) ? 0 : nodePhysical;
}

template <class Link>
uint64_t tSGLNodeVORN<Link>::getSelfConfigAddress(int32_t *status) {
  return palFailed(status) ? 0 : link->word[1];
}

template <class Link>
uint32_t tSGLNodeVORN<Link>::getSize(int32_t *status) {
  // For a self-configuration element this returns the marker, not a byte count.
  return palFailed(status) ? 0 : link->word[0];
}

template <class Link>
int tSGLNodeVORN<Link>::isSelfConfigNode(int32_t *status) {
  return palFailed(status) ? 0 : link->word[0] == kSelfConfig;
}

template <class Link>
void tSGLNodeVORN<Link>::setDeviceAddress(uint64_t address, int32_t *status) {
  if (palFailed(status)) return;
  if (!isLong<Link>()) {
    palSetError(status, kPalErrNotSupported);
    return;
  }
  // Link words are 32 bits, so only the low 32 bits of an address are kept.
  link->word[2] = uint32_t(address);
}

template <class Link>
void tSGLNodeVORN<Link>::setMemoryLogicalAddress(void *address, int32_t *status) {
  if (!palFailed(status)) logical = address;
}

template <class Link>
void tSGLNodeVORN<Link>::setMemoryPhysicalAddress(uint64_t address, int32_t *status) {
  if (!palFailed(status)) link->word[1] = uint32_t(address);
}

template <class Link>
void tSGLNodeVORN<Link>::setNextNodePhysicalAddress(uint64_t address, int32_t *status) {
  if (!palFailed(status)) nextWord() = uint32_t(address);
}

template <class Link>
void tSGLNodeVORN<Link>::setNodePhysicalAddress(uint64_t address, int32_t *status) {
  if (!palFailed(status)) nodePhysical = address;
}

template <class Link>
void tSGLNodeVORN<Link>::setSelfConfigAddress(uint64_t address, int32_t *status) {
  if (palFailed(status)) return;
  // nextWord() chooses its word by word 0. On a long link, a next-link word written before this
  // call is therefore not the one read after it.
  link->word[0] = kSelfConfig;
  link->word[1] = uint32_t(address);
}

template <class Link>
void tSGLNodeVORN<Link>::setSize(uint32_t size, int32_t *status) {
  if (!palFailed(status)) link->word[0] = size;
}

template class tSGLNodeVORN<tSGLNodeVORNShortLink>;
template class tSGLNodeVORN<tSGLNodeVORNLongLink>;

// ------------------------------------------------------------------- pool

// Pops the top of a stack (which holds one).
template <class T>
T pop(tSSVector<T> &stack) {
  // Precondition: the stack holds at least one element. The top is read first, then the size
  // shrinks by one.
  T top = stack[stack.size() - 1];
  stack.resize(stack.size() - 1);
  return top;
}

template <class Node, class Link>
tSGLNodePoolVORN<Node, Link>::~tSGLNodePoolVORN() {
  // Frees every node and link block. Records and links live inside those blocks, so none of them
  // may be used afterwards.
  _freePages();
}

template <class Node, class Link>
typename tSGLNodePoolVORN<Node, Link>::Record *tSGLNodePoolVORN<Node, Link>::allocateNode() {
  // An empty free stack triggers one growth by a whole block of records. The growth's status is
  // not kept; only whether records appeared matters.
  if (!freeRecords.size()) {
    int32_t local = 0;
    _growNodeList(&local);
    if (!freeRecords.size()) return nullptr;
  }
  Record *r = pop(freeRecords);
  // A reused record keeps its link and its nodePhysical, and only the list pointers and buffer
  // address are reset.
  r->next = r->prev = nullptr;
  r->object.logical = nullptr;
  return r;
}

template <class Node, class Link>
void tSGLNodePoolVORN<Node, Link>::releaseNode(Record *record) {
  freeRecords.append(record);  // a failed stack leaves the record idle in its block
}

// Adds one zeroed, page-locked block of links. Each fresh link's next-link word holds the link's
// own physical address, which is the block's physical address plus index times sizeof(Link), so
// link 3 of a block at P holds P + 3 * sizeof(Link). _growNodeList later reads that word as the
// node's physical address.
template <class Node, class Link>
void tSGLNodePoolVORN<Node, Link>::_growLinkList(int32_t *status) {
  void *block = nullptr;
  uint64_t physical = 0;
  uint32_t handle = allocateBlock(kLinkBlockFlags, &block, &physical, status);
  if (!handle) return;
  if (!linkBlocks.append(handle)) {
    freeBlock(handle);
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  Link *links = static_cast<Link *>(block);
  for (uint32_t i = 0; i < kLinksPerBlock; ++i) {
    links[i].word[freshNextWord<Link>()] = uint32_t(physical + i * sizeof(Link));
    if (!freeLinks.append(&links[i])) {
      // Drops only the i links pushed from this block before the failure, then the block's handle
      // and the block itself.
      freeLinks.resize(freeLinks.size() - i);
      linkBlocks.resize(linkBlocks.size() - 1);
      freeBlock(handle);
      palSetError(status, kPalErrMemoryFull);
      return;
    }
  }
}

// Carves one block of records and gives each a link popped from the free links, growing the link
// pool when it is empty. Each record's physical address comes from its link's fresh next-link
// word. The records pushed before a failure are all on top of the stack, which lets withdraw pop
// them back.
template <class Node, class Link>
void tSGLNodePoolVORN<Node, Link>::_growNodeList(int32_t *status) {
  void *block = nullptr;
  uint32_t handle = allocateBlock(kNodeBlockFlags, &block, nullptr, status);
  if (!handle) return;
  if (!nodeBlocks.append(handle)) {
    freeBlock(handle);
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  Record *records = static_cast<Record *>(block);
  uint32_t pushed = 0;
  auto withdraw = [&] {
    // Returns each pushed record's link to the link pool, then drops this block; link blocks grown
    // during the call stay in the pool.
    for (; pushed; --pushed) freeLinks.append(pop(freeRecords)->object.link);
    nodeBlocks.resize(nodeBlocks.size() - 1);
    freeBlock(handle);
  };
  for (uint32_t i = 0; i < kRecordsPerBlock; ++i) {
    if (!freeLinks.size()) {
      _growLinkList(status);
      if (palIsError(*status)) return withdraw();
    }
    Link *link = pop(freeLinks);
    Record *r = new (&records[i]) Record();
    // node points at the record's own embedded node object.
    r->node = &r->object;
    r->object.link = link;
    r->object.nodePhysical = link->word[freshNextWord<Link>()];
    if (!freeRecords.append(r)) {
      freeLinks.append(link);  // room: it was just popped
      withdraw();
      palSetError(status, kPalErrMemoryFull);
      return;
    }
    ++pushed;
  }
}

// Frees node blocks before link blocks, leaving the pools nothing to hand out.
template <class Node, class Link>
void tSGLNodePoolVORN<Node, Link>::_freePages() {
  while (nodeBlocks.size()) freeBlock(pop(nodeBlocks));
  while (linkBlocks.size()) freeBlock(pop(linkBlocks));
}

// ------------------------------------------------------------------- list

template <class Node, class Link>
tSGLVORN<Node, Link>::tSGLVORN(int32_t *status) {
  // The sentinel is both head and tail of the ring. An already failed status or an empty pool
  // leaves it null and reports memory full.
  if (!palFailed(status)) sentinel = nodePool.allocateNode();
  if (!sentinel) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  // An empty list is the sentinel linked to itself.
  sentinel->next = sentinel->prev = sentinel;
  // The controller never uses the sentinel's count and address words.
  for (auto &w : sentinel->object.link->word) w = 0;
}

// Links a new record into the ring just before position, counts it, then fills its link for the
// chosen form. With A and C in the chain and position at C, new B is first pointed at C's link,
// and only then is A's next-link word moved from C to B. A record placed right after the sentinel
// has no predecessor word to update.
template <class Node, class Link>
typename tSGLVORN<Node, Link>::Record *tSGLVORN<Node, Link>::insertBefore(tSGLIterator &position, Form form,
                                                                           uint64_t device, void *logical,
                                                                           uint64_t physical, uint32_t size,
                                                                           int32_t *status) {
  if (palFailed(status)) return nullptr;
  Record *r = nodePool.allocateNode();
  if (!r) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  tSGLRecord *at = position.current;
  r->next = at;
  r->prev = at->prev;
  at->prev->next = r;
  at->prev = r;
  ++count;
  volatile uint32_t *w = r->object.link->word;
  // The form words are written before nextWord() below, because which word that is depends on word
  // 0.
  if (form == kFormSelfConfig) {
    w[0] = kSelfConfig;
    w[1] = uint32_t(physical);
  } else {
    r->object.logical = logical;
    w[1] = uint32_t(physical);
    if (form == kFormDeviceData) w[2] = uint32_t(device);
    w[0] = size;
  }
  // The new link leads on before anything leads to it: a controller walking
  // the chain never reaches a link whose next word is not yet written.
  r->object.nextWord() = uint32_t(static_cast<Record *>(at)->object.nodePhysical);
  if (r->prev != sentinel) static_cast<Record *>(r->prev)->object.nextWord() = uint32_t(r->object.nodePhysical);
  return r;
}

template <class Node, class Link>
void tSGLVORN<Node, Link>::insertNodeBefore(tSGLIterator &position, void *logical, uint64_t physical,
                                            uint32_t size, int32_t *status) {
  insertBefore(position, kFormData, 0, logical, physical, size, status);
}

template <class Node, class Link>
void tSGLVORN<Node, Link>::insertNodeBefore(tSGLIterator &position, uint64_t deviceAddress, void *logical,
                                            uint64_t physical, uint32_t size, int32_t *status) {
  // The device-address form needs a long link, and a short list refuses it unless status already
  // holds an error.
  if (!isLong<Link>()) {
    if (!palFailed(status)) palSetError(status, kPalErrNotSupported);
    return;
  }
  insertBefore(position, kFormDeviceData, deviceAddress, logical, physical, size, status);
}

template <class Node, class Link>
void tSGLVORN<Node, Link>::insertNodeBefore(tSGLIterator &position, uint64_t selfConfigAddress, int32_t *status) {
  insertBefore(position, kFormSelfConfig, 0, nullptr, selfConfigAddress, 0, status);
}

template <class Node, class Link>
void tSGLVORN<Node, Link>::removeNode(tSGLIterator &position, int32_t *status) {
  // The sentinel cannot be removed, and the iterator stays on it.
  if (position.current == sentinel) {
    palSetError(status, kPalErrOutOfRange);
    return;
  }
  Record *r = static_cast<Record *>(position.current);
  // Before the record goes back to the pool, the predecessor takes over the removed element's
  // next-link word so the chain skips it. The iterator then moves to the following element.
  if (r->prev != sentinel) static_cast<Record *>(r->prev)->object.nextWord() = uint32_t(r->object.nextWord());
  position.current = r->next;
  r->prev->next = r->next;
  r->next->prev = r->prev;
  nodePool.releaseNode(r);
  --count;
}

// Splits one data element at offset into two: the first keeps its start and shrinks to offset
// bytes, and the second starts offset bytes further in every address. With size 100 and offset 40,
// the second gets 60 bytes at physical + 40, plus device + 40 on a long link, and the iterator
// ends on the element after it.
template <class Node, class Link>
void tSGLVORN<Node, Link>::splitNode(tSGLIterator &position, uint32_t offset, int32_t *status) {
  if (palFailed(status)) return;
  if (position.current == sentinel) {
    palSetError(status, kPalErrOutOfRange);
    return;
  }
  Record *r = static_cast<Record *>(position.current);
  volatile uint32_t *w = r->object.link->word;
  uint32_t size = w[0];
  // The offset must leave both halves non-empty.
  if (offset == 0 || offset >= size) {
    palSetError(status, kPalErrOffsetOutside);
    return;
  }
  // A self-configuration element has no bytes to split. Its marker size lets most offsets pass the
  // check above, so it is refused here.
  if (size == kSelfConfig) {
    palSetError(status, kPalErrOutOfRange);
    return;
  }
  tSGLIterator after(sentinel, r->next);
  void *logical = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(r->object.logical) + offset);
  // The second half; a long one also moves the device address on.
  Record *second = insertBefore(after, isLong<Link>() ? kFormDeviceData : kFormData, uint64_t(w[2]) + offset, logical,
                                uint64_t(w[1]) + offset, size - offset, status);
  if (!second) return;
  // The element shrinks only once the second half exists, so a failed insert leaves it whole.
  w[0] = offset;
  position.current = second->next;
}

// Finds the data element holding a byte offset, skipping self-configuration elements, and returns
// it with the offset inside it. With sizes 100 and 50, offset 120 stops after the second element
// with start 100, steps back to it, and gives offsetInNode 20. An offset equal to the total length
// yields the last data element with offsetInNode equal to its size. A larger offset, or an empty
// list, reports offset outside.
template <class Node, class Link>
tSGLIterator tSGLVORN<Node, Link>::findNode(uint64_t offset, uint32_t &offsetInNode, int32_t *status) {
  offsetInNode = 0;
  if (palFailed(status)) return end();
  uint64_t start = 0, total = 0;
  tSGLRecord *r = sentinel->next;
  while (r != sentinel) {
    uint32_t size = static_cast<Record *>(r)->object.link->word[0];
    // r moves on before the test, so after a break it sits one past the matched element and is
    // walked back below.
    r = r->next;
    if (size == kSelfConfig) continue;
    start = total;
    total += size;
    if (total > offset) break;
  }
  if (total < offset || !count) {
    palSetError(status, kPalErrOffsetOutside);
    return end();
  }
  // Back from where the walk stopped to the nearest data element.
  for (r = r->prev; r != sentinel && static_cast<Record *>(r)->object.link->word[0] == kSelfConfig; r = r->prev) {
  }
  if (r == sentinel) {  // only self-configuration elements
    palSetError(status, kPalErrOffsetOutside);
    return end();
  }
  offsetInNode = uint32_t(offset - start);
  return tSGLIterator(sentinel, r);
}

template <class Node, class Link>
void tSGLVORN<Node, Link>::clear(int32_t *) {
  // The ring is detached from the sentinel first, then each record goes back to the pool; the
  // sentinel keeps its zeroed link.
  if (!sentinel || sentinel->next == sentinel) return;
  tSGLRecord *r = sentinel->next;
  sentinel->next = sentinel->prev = sentinel;
  while (r != sentinel) {
    tSGLRecord *next = r->next;
    nodePool.releaseNode(static_cast<Record *>(r));
    r = next;
  }
  count = 0;
}

// Inserting another list, removing a range and copying are not supported for these lists.
template <class Node, class Link>
void tSGLVORN<Node, Link>::insertListBefore(tSGLIterator &, iSGL *, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
}

template <class Node, class Link>
void tSGLVORN<Node, Link>::removeList(tSGLIterator &, tSGLIterator &, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
}

template <class Node, class Link>
void tSGLVORN<Node, Link>::copyAndAdjust(const tMemBlockReferenceBase &, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
}

template class tSGLNodePoolVORN<tSGLNodeVORNShort, tSGLNodeVORNShortLink>;
template class tSGLNodePoolVORN<tSGLNodeVORNLong, tSGLNodeVORNLongLink>;
template class tSGLVORN<tSGLNodeVORNShort, tSGLNodeVORNShortLink>;
template class tSGLVORN<tSGLNodeVORNLong, tSGLNodeVORNLongLink>;
