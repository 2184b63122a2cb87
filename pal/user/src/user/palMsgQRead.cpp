// The reading end of a kernel message queue. The block comes from the
// process's block heap, which lives in the client arena, so the kernel's
// writer reaches it live; the two events are kernel objects, so the writer
// can signal them.
#include <new>
#include <string.h>

#include "qv/pal/palMem.h"
#include "qv/pal/user/palMsgQ.h"
#include "qv/pal/palSync.h"
#include "palMemUser.h"

iMsgQRead::~iMsgQRead() {}

namespace {

// The block starts with five 32-bit words: read offset, write offset, event flags, state flags and
// ring size, 20 bytes in all; the ring follows. Offsets count bytes into the ring.
enum : uint32_t {
  kReadOffset = 0,
  kWriteOffset = 1,
  kEventFlags = 2,
  kStateFlags = 3,
  kDataSize = 4,
  kQueueHeaderBytes = 20,
  kEventEmpty = 0x4,
  kMaxCapacity = 0x40000000,  // 1 GiB: far beyond any queue, far below 32-bit wrap
};

// Acquire loads pair with release stores, so ring bytes written before an offset is stored are
// visible once that offset is loaded.
uint32_t ringLoad(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
void store(uint32_t *word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

class tMsgQRead : public iMsgQRead {
 public:
  tMsgQRead(uint32_t capacity, uint32_t boundary, int32_t *status);
  ~tMsgQRead() override;
  uint32_t read(void *buffer, uint32_t size, uint32_t timeout, tMsgQStatusSetting setting, uint32_t *bytesRead,
                int32_t *status) override;
  tMsgQBoundaryHandle getBoundaryHandle(int32_t *status) override;
  void getSpaceInfo(uint32_t *used, uint32_t *free, uint32_t *percentUsed, uint32_t *percentFree,
                    int32_t *status) override;

 private:
  // One step on the ring under the lock: a record, the end, or nothing
  // (false: empty and not ended).
  bool take(void *buffer, uint32_t size, uint32_t *bytesRead, int32_t *status, uint32_t &result);
  uint32_t dataSize() const { return ringLoad(&header_[kDataSize]); }

  tPIMMblock *block_ = nullptr;
  uint32_t boundary_ = 0;
  uint32_t *header_ = nullptr;
  uint32_t blockSize_ = 0;
  // lock_ serializes this process's readers; data_ is signaled when records may be waiting, space_
  // when the reader has freed ring bytes.
  iSync *lock_ = nullptr;
  iSync *data_ = nullptr;
  iSync *space_ = nullptr;
};

iSync *openEvent(int32_t *status) {
  iSync::tParam p;
  p.species = iSync::kSpeciesEventAuto;
  p.capabilities = iSync::kCapKernelUsable | iSync::kCapTimeoutZero | iSync::kCapTimeoutFinite;
  return syncOpen(p, status);
}

tMsgQRead::tMsgQRead(uint32_t capacity, uint32_t boundary, int32_t *status) {
  if (palIsError(*status)) return;
  boundary_ = boundary;
  if (capacity > kMaxCapacity) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  iSync::tParam p;
  lock_ = syncOpen(p, status);
  if (!palIsError(*status)) data_ = openEvent(status);
  if (!palIsError(*status)) space_ = openEvent(status);
  if (palIsError(*status)) return;
  // Capacity is rounded up to a multiple of 4 and the ring gets 4 more bytes: capacity 10 gives
  // 12, a ring of 16 and, with the header, a block of 36.
  uint32_t rounded = (capacity + 3) & ~3u;
  blockSize_ = 24 + rounded;
  block_ = pimm::allocateProcessBlock(blockSize_, 16, status);
  if (!block_) return;
  header_ = reinterpret_cast<uint32_t *>(block_->address);
  memset(header_, 0, kQueueHeaderBytes);
  store(&header_[kDataSize], rounded + 4);
}

tMsgQRead::~tMsgQRead() {
  int32_t st = 0;
  header_ = nullptr;
  if (block_) pimm::releaseProcessBlock(block_);
  syncClose(space_, &st);
  syncClose(data_, &st);
  syncClose(lock_, &st);
}

bool tMsgQRead::take(void *buffer, uint32_t size, uint32_t *bytesRead, int32_t *status, uint32_t &result) {
  uint32_t s = dataSize();
  uint32_t r = ringLoad(&header_[kReadOffset]), w = ringLoad(&header_[kWriteOffset]);
  // Equal offsets mean an empty ring; without the end-of-data state flag, false sends read to
  // wait.
  if (r == w) {
    if (!(ringLoad(&header_[kStateFlags]) & kMsgQEndOfData)) return false;
    int32_t st = 0;
    data_->release(&st);  // further readers see the end too
    result = ringLoad(&header_[kStateFlags]) | ringLoad(&header_[kEventFlags]);
    return true;
  }
  // Offsets stay multiples of 4 in a ring whose size is also a multiple of 4, so the 4-byte length
  // word never wraps.
  const uint8_t *ring = reinterpret_cast<const uint8_t *>(header_) + kQueueHeaderBytes;
  uint32_t length;
  memcpy(&length, ring + r, 4);
  // A record is a length word, then the payload, then padding to 4 bytes. A bad length leaves the
  // read offset where it is.
  if (length > s - 8) {  // not a record this ring can hold
    palSetError(status, kPalErrInvalidArgument);
    return true;
  }
  int32_t st = 0;
  // Too long for the buffer: the record stays, bytesRead tells the size needed, and data_ is
  // signaled again so a retry finds it.
  if (length > size) {
    if (bytesRead) *bytesRead = length;
    palSetError(status, kPalErrReadLength);
    data_->release(&st);
    result = kMsgQTooLong;
    return true;
  }
  // Ring 24, read offset 12, length 10: the payload starts at 16, 8 bytes run up to the end and 2
  // come from the start, and the next offset is (12 + 16) % 24 = 4.
  uint32_t at = (r + 4) % s;
  uint32_t first = length < s - at ? length : s - at;
  if (first) memcpy(buffer, ring + at, first);
  if (length > first) memcpy(static_cast<uint8_t *>(buffer) + first, ring, length - first);
  uint32_t next = uint32_t((r + ((uint64_t(length) + 7) & ~uint64_t(3))) % s);
  store(&header_[kReadOffset], next);
  if (bytesRead) *bytesRead = length;
  // data_ is signaled again only while records remain; space_ is always signaled for the writer.
  if (next != ringLoad(&header_[kWriteOffset])) data_->release(&st);
  space_->release(&st);
  return true;
}

uint32_t tMsgQRead::read(void *buffer, uint32_t size, uint32_t timeout, tMsgQStatusSetting setting, uint32_t *bytesRead,
                         int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (bytesRead) *bytesRead = 0;
  int32_t lockStatus = 0;
  // taken records whether the lock is held, so it is released only after an acquire that returned
  // 1.
  bool taken = lock_->acquire(iSync::kTimeoutInfinite, &lockStatus) == 1;
  uint32_t result = 0;
  // A status already in error skips reading, but the flags are still merged in.
  if (!palIsError(*status) && !take(buffer, size, bytesRead, status, result)) {
    if (timeout == 0) {
      // Setting 0 also leaves kEventEmpty in the shared event flags.
      if (setting == 0) __atomic_fetch_or(&header_[kEventFlags], kEventEmpty, __ATOMIC_ACQ_REL);
      palSetError(status, kPalErrQueueEmpty);
      result = kMsgQEmpty;
    } else {
      for (;;) {
        // The lock is dropped while waiting, and each wait gets the full timeout again. A wake
        // that finds the ring empty again, because another reader took the record, loops back to
        // wait.
        if (taken) lock_->release(&lockStatus);
        bool woke = data_->acquire(timeout, status) == 1 && !palIsError(*status);
        taken = lock_->acquire(iSync::kTimeoutInfinite, &lockStatus) == 1;
        // A timeout or failed wait returns 0 plus the flags merged below.
        if (!woke) {
          result = 0;
          break;
        }
        if (take(buffer, size, bytesRead, status, result)) break;
      }
    }
  }
  // End of data is reported only through take's result, not by this merge.
  result |= ringLoad(&header_[kEventFlags]) | (ringLoad(&header_[kStateFlags]) & ~kMsgQEndOfData);
  if (taken) lock_->release(&lockStatus);
  return result;
}

tMsgQBoundaryHandle tMsgQRead::getBoundaryHandle(int32_t *status) {
  tMsgQBoundaryHandle h;
  memset(&h, 0, sizeof h);
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return h;
  // Address 0x00007F0012345000 goes out as high 0x7F00 and low 0x12345000; the two tokens let the
  // kernel's writer signal both events.
  uint64_t address = reinterpret_cast<uint64_t>(header_);
  h.boundary = boundary_;
  h.addressHigh = uint32_t(address >> 32);
  h.addressLow = uint32_t(address);
  h.size = blockSize_;
  uint64_t token = data_->get(iSync::kAttributeKernelToken, status);
  // On an error the handle is returned filled as far as it got and zero elsewhere.
  if (palIsError(*status)) return h;
  memcpy(h.dataToken, &token, 8);
  token = space_->get(iSync::kAttributeKernelToken, status);
  if (palIsError(*status)) return h;
  memcpy(h.spaceToken, &token, 8);
  return h;
}

// Reads the offsets without taking lock_ and never touches status.
void tMsgQRead::getSpaceInfo(uint32_t *used, uint32_t *free, uint32_t *percentUsed, uint32_t *percentFree, int32_t *) {
  uint32_t s = dataSize();
  uint32_t r = ringLoad(&header_[kReadOffset]), w = ringLoad(&header_[kWriteOffset]);
  // f counts bytes from the write offset forward to the read offset, and is the whole ring when
  // empty. Ring 16, read 4, write 12: f is 8, used 8, free 4, used 8*100/12 = 66 percent, free 33.
  uint32_t f = r > w ? r - w : r - w + s;
  if (used) *used = s - f;
  if (free) *free = f - 4;
  if (percentUsed) *percentUsed = uint32_t(uint64_t(s - f) * 100 / (s - 4));
  if (percentFree) *percentFree = uint32_t(uint64_t(f - 4) * 100 / (s - 4));
}

}  // namespace

iMsgQRead *tMsgQReadFactory::create(const tParam &param, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // Nonzero reserved fields are refused; kind is not read here.
  if (param.reserved0 || param.reserved1) palSetError(status, kPalErrNotSupported);
  if (palIsError(*status)) return nullptr;
  auto *reader = new (std::nothrow) tMsgQRead(param.capacity, param.boundary, status);
  if (!reader) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  // The constructor reports through status; a reader it failed to finish is deleted.
  if (palIsError(*status)) {
    delete reader;
    return nullptr;
  }
  return reader;
}

void tMsgQReadFactory::destroy(iMsgQRead *reader, int32_t *) { delete reader; }

extern "C" {
iMsgQRead *tMsgQReadFactory_create(uint32_t capacity, uint32_t boundary, uint32_t kind, uint32_t reserved0,
                                   uint32_t reserved1, int32_t *status) {
  tMsgQReadFactory::tParam p;
  p.capacity = capacity;
  p.boundary = boundary;
  p.kind = kind;
  p.reserved0 = reserved0;
  p.reserved1 = reserved1;
  return tMsgQReadFactory::create(p, status);
}
void tMsgQReadFactory_destroy(iMsgQRead *reader, int32_t *status) { tMsgQReadFactory::destroy(reader, status); }
// The C entry points pass straight through; reader must not be null.
uint32_t iMsgQRead_read(iMsgQRead *reader, void *buffer, uint32_t size, uint32_t timeout, tMsgQStatusSetting setting,
                        uint32_t *bytesRead, int32_t *status) {
  return reader->read(buffer, size, timeout, setting, bytesRead, status);
}
void iMsgQRead_getBoundaryHandle(iMsgQRead *reader, tMsgQBoundaryHandle *handle, int32_t *status) {
  *handle = reader->getBoundaryHandle(status);
}
void iMsgQRead_getSpaceInfo(iMsgQRead *reader, uint32_t *used, uint32_t *free, uint32_t *percentUsed,
                            uint32_t *percentFree, int32_t *status) {
  reader->getSpaceInfo(used, free, percentUsed, percentFree, status);
}
void printQRead(iMsgQRead *) {}
}
