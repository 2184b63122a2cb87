// VORN scatter-gather lists: the chain of link descriptors a VORN DMA
// channel walks, kept in the order of a software list. Records and links
// come from the list's own pool, which grows in page-sized blocks of the
// memory manager and gives nothing back until the list is destroyed.
#pragma once

#include "qv/pal/palContainers.h"
#include "qv/pal/kernel/palAllocK.h"
#include "qv/pal/kernel/sglK.h"

// Hardware link descriptors: 32-bit little-endian words the controller
// reads from host memory. Word 0 of 0xFFFFFFFF marks a self-configuration
// link. Each word is written with one aligned 32-bit store.
struct tSGLNodeVORNShortLink {
  volatile uint32_t word[3];  // count, memory physical, next link
};
struct tSGLNodeVORNLongLink {
  volatile uint32_t word[4];  // count, memory physical, device address, next link
};

template <class Link>
class tSGLNodeVORN : public iSGLNode {
 public:
  uint64_t getDeviceAddress(int32_t *status) override;
  void *getMemoryLogicalAddress(int32_t *status) override;
  uint64_t getMemoryPhysicalAddress(int32_t *status) override;
  uint64_t getNextNodePhysicalAddress(int32_t *status) override;
  uint64_t getNodePhysicalAddress(int32_t *status) override;
  uint64_t getSelfConfigAddress(int32_t *status) override;
  uint32_t getSize(int32_t *status) override;
  int isSelfConfigNode(int32_t *status) override;
  void setDeviceAddress(uint64_t address, int32_t *status) override;
  void setMemoryLogicalAddress(void *address, int32_t *status) override;
  void setMemoryPhysicalAddress(uint64_t address, int32_t *status) override;
  void setNextNodePhysicalAddress(uint64_t address, int32_t *status) override;
  void setNodePhysicalAddress(uint64_t address, int32_t *status) override;
  void setSelfConfigAddress(uint64_t address, int32_t *status) override;
  void setSize(uint32_t size, int32_t *status) override;

  // The next-link word, picked by the link's current form.
  volatile uint32_t &nextWord();

  void *logical = nullptr;       // kernel address of the segment
  uint64_t nodePhysical = 0;     // physical address of the link
  Link *link = nullptr;
};

class tSGLNodeVORNShort : public tSGLNodeVORN<tSGLNodeVORNShortLink> {};
class tSGLNodeVORNLong : public tSGLNodeVORN<tSGLNodeVORNLongLink> {};

template <class Node>
struct tSGLNodeRecordVORN : tSGLRecord {
  Node object;
};

template <class Node, class Link>
class tSGLNodePoolVORN {
 public:
  using Record = tSGLNodeRecordVORN<Node>;
  enum : uint32_t { kBlockSize = 4000, kLinksPerBlock = kBlockSize / sizeof(Link),
                    kRecordsPerBlock = kBlockSize / sizeof(Record) };
  tSGLNodePoolVORN() = default;
  tSGLNodePoolVORN(const tSGLNodePoolVORN &) = delete;
  tSGLNodePoolVORN &operator=(const tSGLNodePoolVORN &) = delete;
  ~tSGLNodePoolVORN();
  Record *allocateNode();
  void releaseNode(Record *record);
  void _growNodeList(int32_t *status);
  void _growLinkList(int32_t *status);
  void _freePages();

  // Growable arrays (a failed growth is final): the free stacks and the
  // handles of the blocks carved so far.
  tSSVector<Record *> freeRecords;
  tSSVector<Link *> freeLinks;
  tSSVector<uint32_t> nodeBlocks;
  tSSVector<uint32_t> linkBlocks;
};

template <class Node, class Link>
class tSGLVORN : public iSGL, public tKernelObject {
 public:
  using Pool = tSGLNodePoolVORN<Node, Link>;
  using Record = typename Pool::Record;
  // A list whose construction failed (-50352) has no sentinel and must not
  // be used.
  explicit tSGLVORN(int32_t *status);
  ~tSGLVORN() override = default;

  tSGLIterator begin() override { return tSGLIterator(sentinel, sentinel ? sentinel->next : nullptr); }
  tSGLIterator end() override { return tSGLIterator(sentinel, sentinel); }
  bool isEmpty() const override { return count == 0; }
  void clear(int32_t *status) override;
  void insertNodeBefore(tSGLIterator &position, void *logical, uint64_t physical, uint32_t count,
                        int32_t *status) override;
  void insertNodeBefore(tSGLIterator &position, uint64_t deviceAddress, void *logical, uint64_t physical,
                        uint32_t count, int32_t *status) override;
  void insertNodeBefore(tSGLIterator &position, uint64_t selfConfigAddress, int32_t *status) override;
  void removeNode(tSGLIterator &position, int32_t *status) override;
  void splitNode(tSGLIterator &position, uint32_t offset, int32_t *status) override;
  void insertListBefore(tSGLIterator &position, iSGL *list, int32_t *status) override;
  void removeList(tSGLIterator &first, tSGLIterator &last, int32_t *status) override;
  void copyAndAdjust(const tMemBlockReferenceBase &block, int32_t *status) override;
  tSGLIterator findNode(uint64_t offset, uint32_t &offsetInNode, int32_t *status) override;

  uint32_t size() const { return count; }
  // The sentinel's link: where the chain ends.
  Node *sentinelNode() const { return sentinel ? &sentinel->object : nullptr; }
  Pool &pool() { return nodePool; }

 private:
  enum Form { kFormData, kFormDeviceData, kFormSelfConfig };
  Record *insertBefore(tSGLIterator &position, Form form, uint64_t device, void *logical, uint64_t physical,
                       uint32_t count, int32_t *status);

  uint32_t count = 0;
  Record *sentinel = nullptr;
  Pool nodePool;
};

using tSGLVORNShort = tSGLVORN<tSGLNodeVORNShort, tSGLNodeVORNShortLink>;
using tSGLVORNLong = tSGLVORN<tSGLNodeVORNLong, tSGLNodeVORNLongLink>;

extern template class tSGLNodeVORN<tSGLNodeVORNShortLink>;
extern template class tSGLNodeVORN<tSGLNodeVORNLongLink>;
extern template class tSGLNodePoolVORN<tSGLNodeVORNShort, tSGLNodeVORNShortLink>;
extern template class tSGLNodePoolVORN<tSGLNodeVORNLong, tSGLNodeVORNLongLink>;
extern template class tSGLVORN<tSGLNodeVORNShort, tSGLNodeVORNShortLink>;
extern template class tSGLVORN<tSGLNodeVORNLong, tSGLNodeVORNLongLink>;
