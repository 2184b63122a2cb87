// Scatter-gather lists: the generic list and node interfaces that DMA code
// and the memory manager's list fill work through.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"

class tMemBlockReferenceBase;
// One element of a list: a memory segment or a self-configuration entry.
// Getters answer 0 and setters do nothing when the status is negative.
class iSGLNode {
 public:
  virtual ~iSGLNode() = default;
  virtual uint64_t getDeviceAddress(int32_t *status) = 0;
  virtual void *getMemoryLogicalAddress(int32_t *status) = 0;
  virtual uint64_t getMemoryPhysicalAddress(int32_t *status) = 0;
  virtual uint64_t getNextNodePhysicalAddress(int32_t *status) = 0;
  virtual uint64_t getNodePhysicalAddress(int32_t *status) = 0;
  virtual uint64_t getSelfConfigAddress(int32_t *status) = 0;
  virtual uint32_t getSize(int32_t *status) = 0;
  virtual int isSelfConfigNode(int32_t *status) = 0;
  virtual void setDeviceAddress(uint64_t address, int32_t *status) = 0;
  virtual void setMemoryLogicalAddress(void *address, int32_t *status) = 0;
  virtual void setMemoryPhysicalAddress(uint64_t address, int32_t *status) = 0;
  virtual void setNextNodePhysicalAddress(uint64_t address, int32_t *status) = 0;
  virtual void setNodePhysicalAddress(uint64_t address, int32_t *status) = 0;
  virtual void setSelfConfigAddress(uint64_t address, int32_t *status) = 0;
  virtual void setSize(uint32_t size, int32_t *status) = 0;
};

// A list's circular linkage; the sentinel is a record too.
struct tSGLRecord {
  tSGLRecord *next;
  tSGLRecord *prev;
  iSGLNode *node;
};

// Position in a list: its sentinel and the current record (the sentinel
// itself is end()).
class tSGLIterator {
 public:
  tSGLIterator() = default;
  tSGLIterator(tSGLRecord *sentinel, tSGLRecord *current) : sentinel(sentinel), current(current) {}
  iSGLNode *operator->() const { return current->node; }
  iSGLNode &operator*() const { return *current->node; }
  tSGLIterator &operator++() {
    current = current->next;
    return *this;
  }
  tSGLIterator &operator--() {
    current = current->prev;
    return *this;
  }
  bool operator==(const tSGLIterator &o) const { return current == o.current; }
  bool operator!=(const tSGLIterator &o) const { return current != o.current; }
  bool atEnd() const { return current == sentinel; }

  tSGLRecord *sentinel = nullptr;
  tSGLRecord *current = nullptr;
};

class iSGL {
 public:
  virtual ~iSGL() = default;
  virtual tSGLIterator begin() = 0;
  virtual tSGLIterator end() = 0;
  virtual bool isEmpty() const = 0;
  virtual void clear(int32_t *status) = 0;
  // A segment before position (which keeps designating its element).
  virtual void insertNodeBefore(tSGLIterator &position, void *logical, uint64_t physical, uint32_t count,
                                int32_t *status) = 0;
  virtual void insertNodeBefore(tSGLIterator &position, uint64_t deviceAddress, void *logical, uint64_t physical,
                                uint32_t count, int32_t *status) = 0;
  // A self-configuration entry before position.
  virtual void insertNodeBefore(tSGLIterator &position, uint64_t selfConfigAddress, int32_t *status) = 0;
  virtual void removeNode(tSGLIterator &position, int32_t *status) = 0;
  virtual void splitNode(tSGLIterator &position, uint32_t offset, int32_t *status) = 0;
  virtual void insertListBefore(tSGLIterator &position, iSGL *list, int32_t *status) = 0;
  virtual void removeList(tSGLIterator &first, tSGLIterator &last, int32_t *status) = 0;
  virtual void copyAndAdjust(const tMemBlockReferenceBase &block, int32_t *status) = 0;
  // The element holding byte offset, and the offset inside it.
  virtual tSGLIterator findNode(uint64_t offset, uint32_t &offsetInNode, int32_t *status) = 0;
};
