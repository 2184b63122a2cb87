// Named shared segments over sealed memfds, the floating segment's mapping
// and the package shared-data segment.
#include "palMemShared.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include <qv/platform/kernel/client/ioconnect.h>

#include "palMemGate.h"
#include "palPkgTempFile.h"
#include "qv/pal/user/palGate.h"

struct tSharedSegment {
  tPkgTempFile *file;
  int memfd;
  void *address;
  size_t bytes;  // mapped (whole pages)
  bool regioned;
  tSharedSegment *next;
};

const char pimm::kFloatingSegmentName[] = "pimmInternalFloatingSharedHeap";

namespace {

// The segment file: a header, then one holder record per possible holder.
// Byte kUserByte carries the users' shared locks; byte kHolderLocks + i the
// exclusive lock of the process that wrote holder record i.
constexpr char kMagic[8] = {'Q', 'V', 'P', 'A', 'L', 'S', 'E', 'G'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHolders = 64;
constexpr off_t kUserByte = 0;
constexpr off_t kHolderLocks = 4096;
constexpr int kAttempts = 3;  // a sole holder leaving while we attach: try again as first

struct FileHeader {
  char magic[8];
  uint32_t version;
  uint32_t holders;
  uint64_t size;
  uint8_t reserved[40];
};
struct Holder {
  int32_t pid;
  int32_t fd;
  uint64_t inode;
  uint64_t reserved;
};
static_assert(sizeof(FileHeader) == 64 && sizeof(Holder) == 24, "segment file records are fixed formats");
constexpr off_t kHolderTable = sizeof(FileHeader);
constexpr off_t kFileBytes = kHolderTable + kHolders * sizeof(Holder);

std::mutex gSegmentsMutex;
tSharedSegment *gSegments;
void *gFloatingAddress;
uint8_t *gPackageData;
tSharedMemoryHandle gPackageHandle;

size_t wholeSegmentPages(uint64_t bytes) {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return size_t((bytes + page - 1) / page * page);
}

// One byte's open-file-description lock (per open file, not per process).
bool lockByte(int fd, int command, short type, off_t at) {
  struct flock l = {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  int r;
  do r = fcntl(fd, command, &l);
  while (r != 0 && errno == EINTR && command == F_OFD_SETLKW);
  return r == 0;
}

bool lockedByOthers(int fd, off_t at) {
  struct flock l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

bool readHeader(int fd, FileHeader &h) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < kFileBytes || pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h)) return false;
  return memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.version == kVersion && h.holders == kHolders && h.size &&
         h.size <= 0xFFFFFFFFull;
}

// The memory of a live holder, taken only when it is what the header
// describes: a memfd sealed against shrinking and growing, of the recorded
// inode and size.
int reopenFromHolder(int fd, const FileHeader &h) {
  for (uint32_t i = 0; i < kHolders; ++i) {
    if (!lockedByOthers(fd, kHolderLocks + i)) continue;
    Holder rec;
    if (pread(fd, &rec, sizeof rec, kHolderTable + off_t(i * sizeof rec)) != ssize_t(sizeof rec) || rec.pid <= 0 ||
        rec.fd < 0)
      continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", rec.pid, rec.fd);
    // Only a regular file is opened at all (no device, pipe or terminal).
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_ino) != rec.inode) continue;
    int m = ::open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (m < 0) continue;
    int seals = fcntl(m, F_GET_SEALS);
    if (fstat(m, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_ino) == rec.inode &&
        uint64_t(st.st_size) == wholeSegmentPages(h.size) && seals >= 0 &&
        (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) == (F_SEAL_SHRINK | F_SEAL_GROW))
      return m;
    ::close(m);
  }
  return -1;
}

// Records this process as a holder of the memory (nothing when every record
// is taken: the others still hold it).
void claimHolder(int fd, int memfd) {
  struct stat st;
  if (fstat(memfd, &st) != 0) return;
  for (uint32_t i = 0; i < kHolders; ++i) {
    if (!lockByte(fd, F_OFD_SETLK, F_WRLCK, kHolderLocks + i)) continue;
    Holder rec{int32_t(getpid()), memfd, uint64_t(st.st_ino), 0};
    if (pwrite(fd, &rec, sizeof rec, kHolderTable + off_t(i * sizeof rec)) != ssize_t(sizeof rec))
      lockByte(fd, F_OFD_SETLK, F_UNLCK, kHolderLocks + i);
    return;
  }
}

// A new segment by its sole user: fresh memory and a fresh file.
int makeSegment(int fd, uint32_t size) {
  int m = qviokitRegionMemory("qvpal-segment", wholeSegmentPages(size));
  if (m < 0) return -1;
  FileHeader h = {};
  memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.holders = kHolders;
  h.size = size;
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, kFileBytes) != 0 || pwrite(fd, &h, sizeof h, 0) != ssize_t(sizeof h)) {
    ::close(m);
    return -1;
  }
  return m;
}

void regionLocked(tSharedSegment *s) {
  int32_t st = 0;
  uint32_t connection = palGateConnection(&st);
  if (!palIsError(st) && qviokitConnectRegion(connection, s->address, s->bytes, s->memfd) == KERN_SUCCESS)
    s->regioned = true;
}

uint32_t packageWord(size_t offset) {
  uint32_t v = 0;
  if (gPackageData) memcpy(&v, gPackageData + offset, 4);
  return v;
}

// Where the first process asks to map the floating segment: far from where
// the loader, the heap and the sanitizers' shadow and allocator place their
// memory, so later processes, which ask for the same address, find it free.
// Only a hint: a process that has the range taken maps elsewhere.
void *floatingHint() {
  if (sizeof(void *) < 8) return nullptr;
  return reinterpret_cast<void *>(uintptr_t(0x2a0000000000ull));
}

void *packageAddress(size_t offset) {
  uint64_t v = 0;
  if (gPackageData) memcpy(&v, gPackageData + offset, 8);
  return reinterpret_cast<void *>(uintptr_t(v));
}

// Maps the named segment. floating: the floating segment's rules (a sole
// user while the package counts attached processes is refused; later users
// ask for the first process's address).
tSharedSegment *attach(const char *name, uint32_t size, uint32_t create, bool floating, int32_t *status,
                       uint32_t *made) {
  *made = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    tPkgTempFile *file = tPkgTempFile::open(name, status);
    if (!file) return nullptr;
    int fd = file->descriptor();
    int memfd = -1;
    void *hint = nullptr;
    int32_t error = 0;
    bool retry = false;
    if (lockByte(fd, F_OFD_SETLK, F_WRLCK, kUserByte)) {
      if (floating && packageWord(256) != 0)
        error = kPalErrOsCall;  // attached processes went without their clean-up
      else if ((memfd = makeSegment(fd, size)) < 0)
        error = kPalErrOsCall;
      else
        *made = 1;
      if (floating) hint = floatingHint();
    } else if (create && !floating) {
      error = kPalErrSharedHeapExists;
    }
    if (!error && !lockByte(fd, F_OFD_SETLKW, F_RDLCK, kUserByte)) error = kPalErrOsCall;
    if (!error && memfd < 0) {
      FileHeader h;
      if (!readHeader(fd, h) || h.size < size) {
        error = kPalErrOsCall;  // not a segment, or a smaller one
      } else if ((memfd = reopenFromHolder(fd, h)) < 0) {
        error = kPalErrOsCall;
        retry = true;  // the holders left meanwhile
      }
      if (floating && !(hint = packageAddress(264))) hint = floatingHint();
    }
    void *p = MAP_FAILED;
    size_t bytes = wholeSegmentPages(size);
    if (!error) {
      p = ::mmap(hint, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
      if (p == MAP_FAILED) error = kPalErrOsCall;
    }
    auto *s = error ? nullptr : new (std::nothrow) tSharedSegment{file, memfd, p, bytes, false, nullptr};
    if (!s) {
      if (p != MAP_FAILED) ::munmap(p, bytes);
      if (memfd >= 0) ::close(memfd);
      tPkgTempFile::close(file);  // drops this file's locks
      *made = 0;
      if (retry && attempt + 1 < kAttempts) continue;
      palSetError(status, error ? error : kPalErrMemoryFull);
      return nullptr;
    }
    claimHolder(fd, memfd);
    std::lock_guard<std::mutex> g(gSegmentsMutex);
    s->next = gSegments;
    gSegments = s;
    if (palGateIsOpen()) regionLocked(s);
    return s;
  }
  return nullptr;
}

// Memory of this process alone, for a segment whose users cannot be reached
// (their processes belong to other users).
tSharedSegment *privateSegment(uint32_t size, int32_t *status) {
  size_t bytes = wholeSegmentPages(size);
  int m = qviokitRegionMemory("qvpal-private", bytes);
  void *p = m < 0 ? MAP_FAILED : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
  auto *s = p == MAP_FAILED ? nullptr : new (std::nothrow) tSharedSegment{nullptr, m, p, bytes, false, nullptr};
  if (!s) {
    if (p != MAP_FAILED) ::munmap(p, bytes);
    if (m >= 0) ::close(m);
    palSetError(status, kPalErrOsCall);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(gSegmentsMutex);
  s->next = gSegments;
  gSegments = s;
  if (palGateIsOpen()) regionLocked(s);
  return s;
}

void release(tSharedSegment *s) {
  if (!s) return;
  {
    std::lock_guard<std::mutex> g(gSegmentsMutex);
    for (tSharedSegment **at = &gSegments; *at; at = &(*at)->next) {
      if (*at == s) {
        *at = s->next;
        break;
      }
    }
    if (s->regioned && palGateIsOpen()) {
      int32_t st = 0;
      qviokitConnectUnregion(palGateConnection(&st), s->address);
    }
  }
  ::munmap(s->address, s->bytes);
  ::close(s->memfd);
  tPkgTempFile::close(s->file);
  delete s;
}

}  // namespace

uint32_t pimm::getSharedMemoryFromOS(uint32_t size, uint32_t flags, uint32_t create, const char *name, int32_t *status,
                                     void **address, void **locked, tSharedMemoryHandle *handle) {
  int32_t local = 0;
  if (!status) status = &local;
  *address = nullptr;
  if (locked) *locked = nullptr;
  if (flags & kPimmContiguous) palSetError(status, kPalErrNotSupported);
  if (palIsError(*status)) return 0;
  if (!size) {
    palSetError(status, kPalErrOsCall);
    return 0;
  }
  uint32_t made = 0;
  tSharedSegment *s = attach(name, size, create, false, status, &made);
  if (!s) return 0;
  if (flags & kPimmPageLocked) {
    void *kernel = nullptr;
    int32_t st = pimm::pageLockPointer(s->address, size, kPimmOriginShared, kAddrProcessShared, &kernel);
    if (palIsError(st)) {
      release(s);
      palSetError(status, st);
      return 0;
    }
    if (locked) *locked = kernel;
  }
  *address = s->address;
  if (handle) *handle = {s, 0};
  return made;
}

int32_t pimm::returnSharedMemoryToOS(uint32_t size, uint32_t flags, void *, void *locked, tSharedMemoryHandle handle) {
  int32_t st = 0;
  if ((flags & kPimmPageLocked) && locked) st = pimm::pageUnlockPointer(locked, size);
  release(handle.segment);
  return st;
}

void pimm::_mapSharedMemorySegment(tSharedMemoryHandle *handle, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  uint32_t made = 0;
  tSharedSegment *s = attach(kFloatingSegmentName, kFloatingSegmentSize, 0, true, status, &made);
  gFloatingAddress = s ? s->address : nullptr;
  if (handle) *handle = {s, 0};
}

int32_t pimm::_unmapSharedMemorySegment(tSharedMemoryHandle handle) {
  if (handle.segment && handle.segment->address == gFloatingAddress) gFloatingAddress = nullptr;
  release(handle.segment);
  return 0;
}

void *pimm::floatingSegmentAddress() { return gFloatingAddress; }

void pimm::regionSharedSegments() {
  std::lock_guard<std::mutex> g(gSegmentsMutex);
  for (tSharedSegment *s = gSegments; s; s = s->next)
    if (!s->regioned) regionLocked(s);
}

size_t pimm::mappedSegmentBytes(const void *address) {
  std::lock_guard<std::mutex> g(gSegmentsMutex);
  for (tSharedSegment *s = gSegments; s; s = s->next)
    if (s->address == address) return s->bytes;
  return 0;
}

uint8_t *pimm::packageSharedData() { return gPackageData; }

int32_t pkgInitSharedData() {
  int32_t status = 0;
  void *address = nullptr, *locked = nullptr;
  uint32_t made = pimm::getSharedMemoryFromOS(pimm::kPackageSharedDataSize, 0, 0, "QVSSPALSharedDataSegment", &status,
                                              &address, &locked, &gPackageHandle);
  if (status == kPalErrOsCall) {
    // The processes holding the data belong to other users, whose memory
    // this one cannot open: it runs with data of its own rather than not
    // at all.
    PAL_LOG_FAILURE("pkgInitSharedData: the package shared data cannot be reached; this process keeps its own.%s\n",
                    "");
    status = 0;
    tSharedSegment *s = privateSegment(pimm::kPackageSharedDataSize, &status);
    address = s ? s->address : nullptr;
    gPackageHandle = {s, 0};
    made = s ? 1 : 0;
  }
  if (!palIsError(status) && made && address) {
    auto *p = static_cast<uint8_t *>(address);
    p[0] = 0;
    memset(p + 256, 0, 32800);
    uint32_t one = 1;
    memcpy(p + 33056, &one, 4);
  }
  gPackageData = static_cast<uint8_t *>(address);
  return status;
}

int32_t pkgCleanupSharedData() {
  if (!gPackageData) return 0;
  void *address = gPackageData;
  gPackageData = nullptr;
  int32_t st = pimm::returnSharedMemoryToOS(pimm::kPackageSharedDataSize, 0, address, nullptr, gPackageHandle);
  gPackageHandle = {};
  return st;
}
