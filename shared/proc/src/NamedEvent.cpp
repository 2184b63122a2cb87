// Machine-wide named events; see qv/shared/proc/Event.h.
//
// Each event is one semaphore of a System V set of 128. The files in
// '<shared dir>/namedEvent/' say where: '<name>' holds the set number and
// the index, 'sem_<n>' a header and the 128 records of set n (free list, and
// per record the reset mode and the ftok key of the event file that owns
// it). Every process keeps a shared flock on the files of the events and
// sets it has open, so one that gets an exclusive lock knows it is alone;
// the system drops those locks when a process dies, so a crashed user never
// blocks the others, and the next first opener repairs what it left. All
// reads and writes of the files happen under one named Mutex.
//
// Semaphore values: a manual-reset event is signalled at 0 and reset at 1;
// an automatic-reset event is signalled at 1 and reset at 0.
#include "qv/shared/proc/Event.h"

#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "qv/foundation/Exception.h"
#include "qv/foundation/String.h"
#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/foundation/osdep/Mutex.h"
#include "qv/foundation/osdep/OSException.h"
#include "qv/foundation/osdep/Path.h"
#include "qv/foundation/osdep/Thread.h"

namespace qv::dsc::osdep {

namespace {

constexpr std::uint32_t kMagic = 0x15E35E31u;
constexpr std::uint32_t kRecordCount = 128;
constexpr off_t kHeaderSize = 18;
constexpr off_t kRecordSize = 10;
constexpr std::uint32_t kNoRecord = 0xFFFFFFFFu;
// Set numbers tried when allocating; the system's limit on semaphore sets
// normally ends the search much earlier.
constexpr unsigned kMaxSets = 1024;
constexpr int kLockTries = 500;

const wchar_t kSubDir[] = L"namedEvent";

[[noreturn]] void throwPosix(int err) { QV_DSC_THROW(PosixError(err)); }

// ---------------------------------------------------------- file helpers

bool readAt(int fd, off_t off, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    off += r;
  }
  return true;
}

bool writeAt(int fd, off_t off, const void* buf, std::size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t r = ::pwrite(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    off += r;
  }
  return true;
}

template <class T>
bool readValue(int fd, off_t off, T& v) {
  return readAt(fd, off, &v, sizeof v);
}
template <class T>
bool writeValue(int fd, off_t off, T v) {
  return writeAt(fd, off, &v, sizeof v);
}

int flockRetry(int fd, int op) {
  int rc;
  do rc = ::flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Exclusive when no other process has the file open with a lock, else
// shared. Both refused means another process is between the two (it holds
// the exclusive lock briefly while it sets the file up): try again.
bool lockAccess(int fd) {
  int err = 0;
  for (int i = 0; i < kLockTries; ++i) {
    if (flockRetry(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (flockRetry(fd, LOCK_SH | LOCK_NB) == 0) return false;
    err = errno;
    Sleep(1);
  }
  throwPosix(err);
}

key_t keyOf(const NarrowString& path) {
  key_t key;
  do {
    errno = 0;
    key = ::ftok(path.c_str(), 1);
  } while (key == -1 && errno == EINTR);
  if (key == -1) throwPosix(errno);
  return key;
}

void closeFd(int fd) {
  if (fd < 0) return;
  flockRetry(fd, LOCK_UN);
  ::close(fd);
}

// --------------------------------------------------------- set file layout

off_t recordOffset(std::uint32_t i) { return kHeaderSize + kRecordSize * static_cast<off_t>(i); }

struct SetHeader {
  std::uint32_t magic = 0;
  std::uint8_t zero = 0;
  std::uint8_t initialised = 0;
  std::uint32_t count = 0;
  std::uint32_t freeCount = 0;
  std::uint32_t firstFree = kNoRecord;
};

bool readHeader(int fd, SetHeader& h) {
  unsigned char b[kHeaderSize];
  if (!readAt(fd, 0, b, sizeof b)) return false;
  std::memcpy(&h.magic, b, 4);
  h.zero = b[4];
  h.initialised = b[5];
  std::memcpy(&h.count, b + 6, 4);
  std::memcpy(&h.freeCount, b + 10, 4);
  std::memcpy(&h.firstFree, b + 14, 4);
  return h.magic == kMagic && h.count == kRecordCount;
}

// A fresh header (not yet initialised) and 128 free records chained in order.
bool writeFreshSet(int fd) {
  unsigned char b[kHeaderSize + kRecordSize * kRecordCount] = {};
  const std::uint32_t magic = kMagic, count = kRecordCount, freeCount = kRecordCount, first = 0;
  std::memcpy(b, &magic, 4);
  std::memcpy(b + 6, &count, 4);
  std::memcpy(b + 10, &freeCount, 4);
  std::memcpy(b + 14, &first, 4);
  for (std::uint32_t i = 0; i < kRecordCount; ++i) {
    const std::int64_t next = i + 1 < kRecordCount ? static_cast<std::int64_t>(i + 1) : -1;
    std::memcpy(b + recordOffset(i) + 2, &next, 8);
  }
  return writeAt(fd, 0, b, sizeof b) && ::ftruncate(fd, sizeof b) == 0;
}

bool setInitialised(int fd, std::uint8_t v) { return writeValue(fd, 5, v); }

// ---------------------------------------------------------- process state

struct SemSet {
  int refs = 0;
  unsigned number = 0;
  NarrowString path;
  int fd = -1;
  int semid = -1;
};

struct MutexGuard {
  explicit MutexGuard(Mutex& m) : m_(m) { m_.lock(); }
  ~MutexGuard() { m_.unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  Mutex& m_;
};

}  // namespace

struct NamedEvent::Data {
  int refs = 0;
  WideString name;
  NarrowString path;
  int fd = -1;
  SemSet* set = nullptr;
  std::uint32_t index = kNoRecord;
  bool manualReset = false;
};

namespace {

struct Statics {
  // Guards the maps and every reference count; taken before stateFiles.
  CriticalSection lock;
  Mutex stateFiles{WideString(L"qv_dsc_osdep_NamedEvent_StateFileMutex")};
  std::map<unsigned, SemSet*> sets;
  std::map<WideString, NamedEvent::Data*> events;  // case-insensitive order
};

// Made on first use and kept for the life of the process: events may be
// closed from other exit-time code. A failed construction is retried.
Statics& statics() {
  static Statics* s = new Statics;
  return *s;
}

WideString setFileName(unsigned n) { return WideString(std::to_wstring(n).c_str()); }

void closeSet(Statics& st, SemSet* set) {
  // Alone with the set: remove it and its file.
  if (flockRetry(set->fd, LOCK_EX | LOCK_NB) == 0) {
    setInitialised(set->fd, 0);
    if (set->semid >= 0 && ::semctl(set->semid, 0, IPC_RMID) == 0) ::unlink(set->path.c_str());
  }
  closeFd(set->fd);
  st.sets.erase(set->number);
  delete set;
}

void releaseSetIfUnused(Statics& st, SemSet* set) {
  if (set && set->refs == 0) closeSet(st, set);
}

// Opens set n for this process (cached); null when it cannot be used, with
// errno saying why. Called under the state-file Mutex.
SemSet* openSet(Statics& st, unsigned n) {
  if (auto it = st.sets.find(n); it != st.sets.end()) return it->second;
  auto set = std::make_unique<SemSet>();
  set->number = n;
  bool exclusive = false;
  try {
    set->path = BuildSharedUnixFilePath(WideString(kSubDir), WideString(L"sem_") + setFileName(n));
    set->fd = CreateSharedUnixFile(set->path);
    exclusive = lockAccess(set->fd);
    const key_t key = keyOf(set->path);
    if (exclusive) {
      // Nobody uses the set: lay it out anew.
      if (!writeFreshSet(set->fd)) throwPosix(errno ? errno : EIO);
      set->semid = ::semget(key, kRecordCount, IPC_CREAT | IPC_EXCL | 0777);
      if (set->semid < 0 && errno == EEXIST) set->semid = ::semget(key, kRecordCount, 0);
      if (set->semid < 0) throwPosix(errno);
      if (!setInitialised(set->fd, 1)) throwPosix(errno ? errno : EIO);
      flockRetry(set->fd, LOCK_SH);
    } else {
      SetHeader h;
      if (!readHeader(set->fd, h) || !h.initialised) throwPosix(EINVAL);
      set->semid = ::semget(key, static_cast<int>(h.count), 0);
      if (set->semid < 0) throwPosix(errno);
    }
  } catch (const PosixError& e) {
    const int err = static_cast<int>(e.whatcode());
    if (exclusive) ::unlink(set->path.c_str());  // made by us, never finished
    closeFd(set->fd);
    errno = err;
    return nullptr;
  } catch (const exception::Exception&) {
    closeFd(set->fd);
    errno = EIO;
    return nullptr;
  }
  SemSet* raw = set.release();
  st.sets[n] = raw;
  return raw;
}

// Whether record index of the set is the one the event file names.
bool recordBelongs(const SemSet* set, std::uint32_t index, bool manual, key_t key) {
  SetHeader h;
  if (!readHeader(set->fd, h) || !h.initialised || index >= h.count) return false;
  std::uint8_t inUse = 0, manualByte = 0;
  std::int64_t storedKey = 0;
  if (!readValue(set->fd, recordOffset(index), inUse) ||
      !readValue(set->fd, recordOffset(index) + 1, manualByte) ||
      !readValue(set->fd, recordOffset(index) + 2, storedKey))
    return false;
  return inUse == 1 && (manualByte != 0) == manual && storedKey == static_cast<std::int64_t>(key);
}

bool blockedSetNumber(unsigned n) {
  const std::string marker = "/tmp/velcor/qv_dsc_osdep_NamedEvent_sem_" + std::to_string(n);
  struct stat sb;
  return ::stat(marker.c_str(), &sb) == 0;
}

// Takes the first free record of the first set that has one and writes the
// event file's header. Throws PosixError when none can be had.
std::pair<SemSet*, std::uint32_t> allocateRecord(Statics& st, int eventFd, bool manual, key_t key) {
  for (unsigned n = 1; n <= kMaxSets; ++n) {
    if (blockedSetNumber(n)) continue;
    SemSet* set = openSet(st, n);
    if (!set) {
      // The system's limit on semaphore sets: no later number can do better.
      if (errno == ENOSPC || errno == ENOMEM) throwPosix(errno);
      continue;
    }
    SetHeader h;
    if (!readHeader(set->fd, h) || !h.initialised || h.freeCount == 0 || h.firstFree >= h.count) {
      releaseSetIfUnused(st, set);
      continue;
    }
    const std::uint32_t i = h.firstFree;
    unsigned char header[9] = {0};
    const std::uint32_t number = n;
    std::memcpy(header + 1, &number, 4);
    std::memcpy(header + 5, &i, 4);
    if (!writeAt(eventFd, 0, header, sizeof header)) {
      releaseSetIfUnused(st, set);
      throwPosix(ENOLCK);
    }
    std::int64_t link = -1;
    readValue(set->fd, recordOffset(i) + 2, link);
    // A link out of range means a damaged list: end it here.
    const std::uint32_t next =
        link >= 0 && link < static_cast<std::int64_t>(h.count) ? static_cast<std::uint32_t>(link) : kNoRecord;
    const std::uint8_t inUse = 1, manualByte = manual ? 1 : 0;
    const std::uint32_t freeCount = next == kNoRecord ? 0 : h.freeCount - 1;
    if (!writeValue(set->fd, recordOffset(i), inUse) ||
        !writeValue(set->fd, recordOffset(i) + 1, manualByte) ||
        !writeValue(set->fd, recordOffset(i) + 2, static_cast<std::int64_t>(key)) ||
        !writeValue(set->fd, 10, freeCount) || !writeValue(set->fd, 14, next)) {
      releaseSetIfUnused(st, set);
      throwPosix(ENOLCK);
    }
    return {set, i};
  }
  throwPosix(ENOSPC);
}

// Gives record index back to the set's free list.
void freeRecord(SemSet* set, std::uint32_t index) {
  SetHeader h;
  if (!readHeader(set->fd, h) || index >= h.count) return;
  const std::uint8_t zero = 0;
  const std::int64_t link = h.firstFree == kNoRecord ? -1 : static_cast<std::int64_t>(h.firstFree);
  writeValue(set->fd, recordOffset(index), zero);
  writeValue(set->fd, recordOffset(index) + 1, zero);
  writeValue(set->fd, recordOffset(index) + 2, link);
  writeValue(set->fd, 10, h.freeCount + 1);
  writeValue(set->fd, 14, index);
}

void validateName(const WideString& name) {
  const wchar_t* s = name.c_str();
  const std::size_t n = name.length();
  // The name is a file name in the shared directory.
  if (n == 0 || name.exactCompare(L".") == 0 || name.exactCompare(L"..") == 0 ||
      std::wmemchr(s, L'/', n) || std::wmemchr(s, L'\0', n))
    throwPosix(EINVAL);
}

// -------------------------------------------------------- semaphore calls

void setValue(const NamedEvent::Data* d, int value) {
  if (::semctl(d->set->semid, static_cast<int>(d->index), SETVAL, value) != 0) throwPosix(errno);
}

bool semWait(const NamedEvent::Data* d, bool block) {
  sembuf op{};
  op.sem_num = static_cast<unsigned short>(d->index);
  op.sem_op = d->manualReset ? 0 : -1;  // wait for zero, or take the one signal
  op.sem_flg = block ? 0 : IPC_NOWAIT;
  for (;;) {
    if (::semop(d->set->semid, &op, 1) == 0) return true;
    if (errno == EINTR) continue;
    if (!block && errno == EAGAIN) return false;
    throwPosix(errno);
  }
}

}  // namespace

NamedEvent::NamedEvent(const WideString& name, bool manualReset, bool initialState) : data_(nullptr) {
  validateName(name);
  Statics& st = statics();
  CriticalSectionLock guard(st.lock);
  if (auto it = st.events.find(name); it != st.events.end()) {
    if (it->second->manualReset != manualReset) throwPosix(EINVAL);
    ++it->second->refs;
    data_ = it->second;
    return;
  }

  auto d = std::make_unique<Data>();
  d->name = name;
  d->manualReset = manualReset;
  MutexGuard files(st.stateFiles);
  SemSet* set = nullptr;
  try {
    d->path = BuildSharedUnixFilePath(WideString(kSubDir), name);
    d->fd = CreateSharedUnixFile(d->path);
    const key_t key = keyOf(d->path);
    const bool exclusive = lockAccess(d->fd);

    // Where the file says the event lives, if that record is still its own.
    std::uint32_t number = 0, index = kNoRecord;
    bool found = false;
    if (readValue(d->fd, 1, number) && readValue(d->fd, 5, index) && number >= 1 &&
        number <= kMaxSets && index < kRecordCount) {
      set = openSet(st, number);
      found = set && recordBelongs(set, index, manualReset, key);
      if (!found) {
        releaseSetIfUnused(st, set);
        set = nullptr;
      }
    }
    if (exclusive) {
      // First user: take the record (a crashed last user's is reused) and
      // apply the initial state.
      if (!found) std::tie(set, index) = allocateRecord(st, d->fd, manualReset, key);
      d->set = set;
      d->index = index;
      ++set->refs;
      setValue(d.get(), manualReset != initialState ? 1 : 0);
      flockRetry(d->fd, LOCK_SH);
    } else {
      if (!found) throwPosix(ENOLCK);
      d->set = set;
      d->index = index;
      ++set->refs;
    }
  } catch (...) {
    if (d->set) {
      --d->set->refs;
      releaseSetIfUnused(st, d->set);
    }
    closeFd(d->fd);
    throw;
  }
  d->refs = 1;
  data_ = d.release();
  st.events[name] = data_;
}

NamedEvent::~NamedEvent() {
  Statics& st = statics();
  CriticalSectionLock guard(st.lock);
  if (--data_->refs > 0) return;
  st.events.erase(data_->name);
  try {
    MutexGuard files(st.stateFiles);
    // The last user anywhere frees the record and the file.
    if (flockRetry(data_->fd, LOCK_EX | LOCK_NB) == 0) {
      freeRecord(data_->set, data_->index);
      ::unlink(data_->path.c_str());
    }
    closeFd(data_->fd);
    if (--data_->set->refs == 0) closeSet(st, data_->set);
  } catch (...) {
    // The state-file lock failed: keep the files; the next first user
    // repairs them.
    closeFd(data_->fd);
    --data_->set->refs;
  }
  delete data_;
}

void NamedEvent::set() { setValue(data_, data_->manualReset ? 0 : 1); }

void NamedEvent::reset() { setValue(data_, data_->manualReset ? 1 : 0); }

bool NamedEvent::check() { return semWait(data_, false); }

bool NamedEvent::checkOnly() {
  const int v = ::semctl(data_->set->semid, static_cast<int>(data_->index), GETVAL);
  if (v < 0) throwPosix(errno);
  return data_->manualReset ? v == 0 : v > 0;
}

void NamedEvent::wait() { semWait(data_, true); }

bool NamedEvent::wait(std::uint32_t milliseconds) {
  if (milliseconds == kInfinite) {
    wait();
    return true;
  }
  if (milliseconds == 0) return check();
  constexpr std::uint32_t kStep = 50;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  auto left = [&]() -> std::uint32_t {
    const auto now = std::chrono::steady_clock::now();
    return now >= deadline ? 0
                           : static_cast<std::uint32_t>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
  };
  if (check()) return true;
  while (left() >= kStep) {
    Sleep(kStep);
    if (check()) return true;
  }
  Sleep(left());
  return check();
}

void NamedEvent::resetIfAuto() {
  if (!data_->manualReset) reset();
}

}  // namespace qv::dsc::osdep
