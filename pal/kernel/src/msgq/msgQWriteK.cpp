// The kernel's writer on a user process's message queue. The block lives in
// the process and stays writable by it, so nothing the writer relies on is
// read back from it after create: the ring size is fixed then, the write
// offset is the writer's own, and the reader's offset is checked on every
// write before it is used.
#include <string.h>

#include "qv/pal/kernel/msgQK.h"
#include "qv/pal/kernel/palAllocK.h"
#include "qv/pal/kernel/pimmK.h"
#include "qv/pal/kernel/pimmPackageK.h"
#include "qv/pal/kernel/syncBrokerK.h"
#include "qv/pal/palSync.h"

// The interface's virtual destructor needs a body; deleting through iMsgQWrite then runs
// tMsgQWrite's destructor.
iMsgQWrite::~iMsgQWrite() {}

namespace {

// Word indices into the 20-byte header in front of the ring: the reader's read offset, the write
// offset the writer publishes, reader flags, writer flags and ring size. kWriterEnded and
// kWriterFull are bits in the writer flags word.
enum : uint32_t {
  kReadOffset = 0,
  kWriteOffset = 1,
  kReaderFlags = 2,
  kWriterFlags = 3,
  kRingSize = 4,
  kHeaderBytes = 20,
  kWriterEnded = 0x1,
  kWriterFull = 0x2,
};

// Atomic access to the header words the process shares with the writer.
uint32_t loadShared(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
// The release store makes a record's bytes visible to the reader before the new write offset that
// announces them.
void storeShared(uint32_t *word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }
void setSharedBits(uint32_t *word, uint32_t bits) { __atomic_fetch_or(word, bits, __ATOMIC_ACQ_REL); }

class tMsgQWrite : public iMsgQWrite, public tKernelObject {
 public:
  tMsgQWrite(const tMsgQBoundaryHandle &handle, int32_t *status);
  ~tMsgQWrite() override;
  uint32_t write(const void *data, uint32_t length, uint32_t timeout, tMsgQStatusSetting setting, uint32_t *written,
                 int32_t *status) override;
  void setEof() override;
  void getSpaceInfo(uint32_t *used, uint32_t *free, uint32_t *percentUsed, uint32_t *percentFree,
                    int32_t *status) const override;

 private:
  // Counts the bytes from writeOffset_ up to the reader's offset, wrapping at the ring end. Equal
  // offsets mean an empty ring and give all of ringSize_. In a 64-byte ring, read 0 with write 32
  // gives 32, and read 48 with write 16 also gives 32.
  uint32_t freeBytes(uint32_t readOffset) const {
    return readOffset > writeOffset_ ? readOffset - writeOffset_ : readOffset - writeOffset_ + ringSize_;
  }
  // The reader and writer flag words merged into one value; write returns this to its caller.
  uint32_t headerFlags() const { return loadShared(&header_[kReaderFlags]) | loadShared(&header_[kWriterFlags]); }

  tMemBlockReferenceBase block_;
  uint32_t writeOffset_ = 0;
  bool locked_ = false;
  uint32_t *header_ = nullptr;  // the kernel's view of the locked block
  uint32_t ringSize_ = 0;
  iSync *lock_ = nullptr;
  iSync *dataEvent_ = nullptr;
  iSync *spaceEvent_ = nullptr;
};

// Later steps still run after an earlier one fails. create deletes the object when status ends in
// error, and the destructor unlocks only when locked_ is set and unassigns only when block_ has a
// handle.
tMsgQWrite::tMsgQWrite(const tMsgQBoundaryHandle &h, int32_t *status) {
  uint64_t address = (uint64_t(h.addressHigh) << 32) | h.addressLow;
  // 28 bytes is the minimum: 20 bytes of header plus the smallest ring, 8 bytes.
  if (h.size < kHeaderBytes + 8 || !address) palSetError(status, kPalErrInvalidArgument);
  // The caller's own memory, origin "this process".
  block_.assignExternalPointerNonShared(h.size, reinterpret_cast<void *>(address), kAddrProcess, status);
  block_.lockBlock(status);
  locked_ = !palIsError(*status);
  if (locked_) header_ = static_cast<uint32_t *>(block_.getPageLockedPointer(status));
  if (header_) {
    uint32_t size = loadShared(&header_[kRingSize]);
    uint32_t write = loadShared(&header_[kWriteOffset]);
    // At most the block less its header, whole words, room for one record.
    if (size < 8 || size % 4 || size > h.size - kHeaderBytes || write >= size || write % 4) {
      palSetError(status, kPalErrInvalidArgument);
    } else {
      ringSize_ = size;
      // For example, a 148-byte block allows a ring of at most 128 bytes.
      writeOffset_ = write;  // a fresh queue: 0; a writer that replaces another goes on where it ended
    }
  }
  // A kernel token is its high half first, then its low half.
  uint64_t dataToken = (uint64_t(h.dataToken[0]) << 32) | h.dataToken[1];
  uint64_t spaceToken = (uint64_t(h.spaceToken[0]) << 32) | h.spaceToken[1];
  dataEvent_ = syncBrokerOpenOwn(dataToken, iSync::kSpeciesEventAuto, status);
  spaceEvent_ = syncBrokerOpenOwn(spaceToken, iSync::kSpeciesEventAuto, status);
  iSync::tParam p;
  p.species = iSync::kSpeciesIsrLock;
  p.capabilities = iSync::kCapIsrDisablesInterrupts;
  // An interrupt-disabling spin lock. write and setEof release it before waiting on or signalling
  // an event.
  lock_ = syncOpen(p, status);
}

tMsgQWrite::~tMsgQWrite() {
  int32_t st = 0;
  syncClose(lock_, &st);
  syncClose(spaceEvent_, &st);
  syncClose(dataEvent_, &st);
  if (locked_) block_.unlockBlock(&st);
  header_ = nullptr;
  if (block_.handle) block_.unassignExternalPointer(&st);
}

// Each record is a 4-byte length followed by the data, wrapping at the ring end. The write offset
// advances by the length plus 4, rounded up to a word. One word always stays empty, so equal
// offsets can only mean an empty ring.
uint32_t tMsgQWrite::write(const void *data, uint32_t length, uint32_t timeout, tMsgQStatusSetting setting,
                           uint32_t *written, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (written) *written = 0;
  int32_t lockStatus = 0;
  bool taken = lock_->acquire(iSync::kTimeoutInfinite, &lockStatus) == 1;
  uint32_t result = 0;
  bool wrote = false, roomLeft = false;
  // An ended writer refuses further data and reports the queue as full.
  if (loadShared(&header_[kWriterFlags]) & kWriterEnded) {
    palSetError(status, kPalErrQueueFull);
    result = headerFlags();
  } else if (!palIsError(*status)) {
    // need includes the length word. It is computed in 64 bits so that a length near the 32-bit
    // limit cannot wrap.
    uint64_t need = uint64_t(length) + 4;
    for (;;) {
      uint32_t readOffset = loadShared(&header_[kReadOffset]);
      if (readOffset >= ringSize_ || readOffset % 4) {  // the reader's word is not an offset of this ring
        palSetError(status, kPalErrInvalidArgument);
        break;
      }
      uint32_t free = freeBytes(readOffset);
      // Subtracting 4 keeps the spare word free. free is a multiple of 4, so whenever need fits,
      // need rounded up to a word fits too. In a 64-byte ring with both offsets at 0, free is 64
      // and lengths up to 56 fit. A 56-byte record then moves the write offset to 60, leaving free
      // at 4, which means the ring is full.
      if (need <= free - 4) {
        uint8_t *ring = reinterpret_cast<uint8_t *>(header_) + kHeaderBytes;
        // writeOffset_ is word-aligned and below ringSize_, so the length word itself never wraps.
        // Only the data may wrap, split into first and a remainder copied to the ring start.
        memcpy(ring + writeOffset_, &length, 4);
        uint32_t at = (writeOffset_ + 4) % ringSize_;
        uint32_t first = length < ringSize_ - at ? length : ringSize_ - at;
        if (first) memcpy(ring + at, data, first);
        if (length > first) memcpy(ring, static_cast<const uint8_t *>(data) + first, length - first);
        writeOffset_ = uint32_t((writeOffset_ + ((uint64_t(length) + 7) & ~uint64_t(3))) % ringSize_);
        storeShared(&header_[kWriteOffset], writeOffset_);
        if (written) *written = length;
        wrote = true;
        // roomLeft is false only when this record left just the spare word. spaceEvent_ is
        // auto-reset, so signalling it again while room remains passes a wake-up on to another
        // waiting writer.
        roomLeft = loadShared(&header_[kReadOffset]) != (writeOffset_ + 4) % ringSize_;
        break;
      }
      // A record that cannot fit even an empty ring is refused at once.
      if (timeout == 0 || need > uint64_t(ringSize_) - 4) {
        if (setting == 0) setSharedBits(&header_[kWriterFlags], kWriterFull);
        palSetError(status, kPalErrQueueFull);
        result = 2;
        break;
      }
      // The wait happens with the spin lock released. Afterwards the lock is retaken and the loop
      // rereads the reader's offset, so the space is checked again.
      if (taken) lock_->release(&lockStatus);
      taken = false;
      // A timeout or a failed wait leaves the loop with taken false, so the lock is not released
      // twice.
      if (spaceEvent_->acquire(timeout, status) != 1 || palIsError(*status)) break;
      taken = lock_->acquire(iSync::kTimeoutInfinite, &lockStatus) == 1;
      if (loadShared(&header_[kWriterFlags]) & kWriterEnded) {
        palSetError(status, kPalErrQueueFull);
        break;
      }
    }
    result |= headerFlags();
  } else {
    result = headerFlags();
  }
  if (taken) lock_->release(&lockStatus);
  // Events are signalled with the spin lock released.
  int32_t signalStatus = 0;
  // Both events are signalled only after the lock was dropped. dataEvent_ wakes the reader for the
  // new record.
  if (wrote) {
    dataEvent_->release(&signalStatus);
    if (roomLeft) spaceEvent_->release(&signalStatus);
  }
  return result;
}

// Sets the ended bit, after which write refuses data, then signals the data event so a waiting
// reader wakes and sees the end.
void tMsgQWrite::setEof() {
  int32_t st = 0;
  bool taken = lock_->acquire(iSync::kTimeoutInfinite, &st) == 1;
  setSharedBits(&header_[kWriterFlags], kWriterEnded);
  if (taken) lock_->release(&st);
  dataEvent_->release(&st);
}

void tMsgQWrite::getSpaceInfo(uint32_t *used, uint32_t *free, uint32_t *percentUsed, uint32_t *percentFree,
                              int32_t *) const {
  uint32_t readOffset = loadShared(&header_[kReadOffset]);
  // A reader offset outside the ring is reported as an empty ring rather than used. Percentages
  // are taken of the usable ring, s minus 4. A 64-byte ring with read 0 and write 32 gives used
  // 32, free 28, 53 percent used and 46 percent free.
  uint32_t f = readOffset < ringSize_ ? freeBytes(readOffset) : ringSize_;
  uint32_t s = ringSize_;
  if (free) *free = f - 4;
  if (used) *used = s - f;
  if (percentUsed) *percentUsed = uint32_t(uint64_t(s - f) * 100 / (s - 4));
  if (percentFree) *percentFree = uint32_t(uint64_t(f - 4) * 100 / (s - 4));
}

// ---------------------------------------------------------------- writer list

struct tWriterEntry : tKernelObject {
  // Each writer that create returns is linked here until destroy; sCount counts the entries.
  iMsgQWrite *writer;
  tWriterEntry *prev, *next;
};

iSync *sListMutex = nullptr;
tWriterEntry *sFirst = nullptr, *sLast = nullptr;
uint32_t sCount = 0;

// Frees only the list entry; the writer it points to is not deleted.
void unlink(tWriterEntry *e) {
  (e->prev ? e->prev->next : sFirst) = e->next;
  (e->next ? e->next->prev : sLast) = e->prev;
  --sCount;
  delete e;
}

}  // namespace

// Only kinds 1, 2 and 7 are accepted. A writer whose constructor left an error is deleted and null
// is returned, and so is one that cannot be added to the list.
iMsgQWrite *tMsgQWriteFactory::create(const tParam &param, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (param.kind != 1 && param.kind != 2 && param.kind != 7) palSetError(status, kPalErrNotSupported);
  if (palIsError(*status)) return nullptr;
  auto *writer = new tMsgQWrite(param.handle, status);
  if (!writer) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  if (palIsError(*status)) {
    delete writer;
    return nullptr;
  }
  auto *entry = new tWriterEntry;
  if (!entry) palSetError(status, kPalErrMemoryFull);
  if (!entry || !sListMutex || sListMutex->acquire(iSync::kTimeoutInfinite, status) != 1) {
    if (!sListMutex) palSetError(status, kPalErrNotStarted);
    delete entry;
    delete writer;
    return nullptr;
  }
  entry->writer = writer;
  entry->next = nullptr;
  entry->prev = sLast;
  (sLast ? sLast->next : sFirst) = entry;
  sLast = entry;
  ++sCount;
  sListMutex->release(status);
  return writer;
}

// Unlinks every entry that points to the writer, then deletes the writer even if the list mutex
// could not be taken.
void tMsgQWriteFactory::destroy(iMsgQWrite *writer, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (sListMutex && sListMutex->acquire(iSync::kTimeoutInfinite, status) == 1) {
    for (tWriterEntry *e = sFirst; e;) {
      tWriterEntry *next = e->next;
      if (e->writer == writer) unlink(e);
      e = next;
    }
    sListMutex->release(status);
  }
  delete writer;
}

// Reads the count without taking the list mutex.
uint32_t msgQWriterCount() { return sCount; }

int32_t msgQInit(void *) {
  int32_t status = 0;
  sFirst = sLast = nullptr;
  sCount = 0;
  iSync::tParam p;
  sListMutex = syncOpen(p, &status);
  return status;
}

// Unlinks every remaining entry without deleting the writers they point to, then closes the mutex.
int32_t msgQCleanup(void *) {
  int32_t status = 0;
  if (!sListMutex) return 0;
  if (sListMutex->acquire(iSync::kTimeoutInfinite, &status) == 1) {
    while (sFirst) unlink(sFirst);
    sListMutex->release(&status);
  }
  syncClose(sListMutex, &status);
  sListMutex = nullptr;
  return status;
}

int32_t msgQInitProcess(void *) { return 0; }
int32_t msgQCleanupProcess(void *) { return 0; }

extern "C" {
// C entry points that forward to the factory and the interface. create wraps word and kind into a
// tParam together with the handle.
iMsgQWrite *tMsgQWriteFactory_create(uint32_t kind, uint32_t word, int32_t *status, tMsgQBoundaryHandle handle) {
  tMsgQWriteFactory::tParam p{1, handle, word, kind};
  return tMsgQWriteFactory::create(p, status);
}
void tMsgQWriteFactory_destroy(iMsgQWrite *writer, int32_t *status) { tMsgQWriteFactory::destroy(writer, status); }
uint32_t iMsgQWrite_write(iMsgQWrite *writer, const void *data, uint32_t length, uint32_t timeout,
                          tMsgQStatusSetting setting, uint32_t *written, int32_t *status) {
  return writer->write(data, length, timeout, setting, written, status);
}
void iMsgQWrite_setEof(iMsgQWrite *writer) { writer->setEof(); }
void iMsgQWrite_getSpaceInfo(iMsgQWrite *writer, uint32_t *used, uint32_t *free, uint32_t *percentUsed,
                             uint32_t *percentFree) {
  writer->getSpaceInfo(used, free, percentUsed, percentFree, nullptr);
}
void printQWrite(iMsgQWrite *) {}
}
