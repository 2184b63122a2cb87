// Memory descriptors, buffers and maps over a page-frame table; the kernel
// arena (a sparse memfd) that mappable kernel memory comes from.
#include "internal.h"
#include "qv/platform/kernel/kpi/IOMemoryDescriptor.h"
#include "qv/platform/kernel/kpi/copyio.h"

#include <fcntl.h>
#include <string.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_map>
#include <vector>

OSDefineMetaClassAndStructors(IOMemoryMap, OSObject)
OSDefineMetaClassAndStructors(IOMemoryDescriptor, OSObject)
OSDefineMetaClassAndStructors(IOBufferMemoryDescriptor, IOMemoryDescriptor)

namespace {

constexpr uint64_t kPage = 4096;
constexpr unsigned kShift = 12;
// RAM frames: 1 MiB up to the BAR window at 3 GiB, and from 4 GiB up.
constexpr uint64_t kLowFirst = 0x100000 >> kShift, kLowEnd = 0xC0000000ull >> kShift;
constexpr uint64_t kHighFirst = 0x100000000ull >> kShift, kHighEnd = 0x4000000000ull >> kShift;
constexpr uint64_t kArenaSize = 4ull << 30;

uint64_t pageDown(uint64_t a) { return a & ~(kPage - 1); }
uint64_t pageUp(uint64_t a) { return (a + kPage - 1) & ~(kPage - 1); }

// First-fit allocator of runs over [first, end).
class RunAllocator {
public:
  RunAllocator(uint64_t first, uint64_t end) { free_[first] = end - first; }
  // A run of n whose last unit is at most limit; ~0 when none.
  uint64_t take(uint64_t n, uint64_t limit = ~0ull) {
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->first + n - 1 > limit) break;
      if (it->second < n) continue;
      uint64_t at = it->first, len = it->second;
      free_.erase(it);
      if (len > n) free_[at + n] = len - n;
      return at;
    }
    return ~0ull;
  }
  void give(uint64_t at, uint64_t n) {
    auto next = free_.lower_bound(at);
    if (next != free_.end() && at + n == next->first) {
      n += next->second;
      next = free_.erase(next);
    }
    if (next != free_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == at) {
        prev->second += n;
        return;
      }
    }
    free_[at] = n;
  }

private:
  std::map<uint64_t, uint64_t> free_;
};

struct Frame {
  uint64_t frame = 0;
  uint64_t runFirst = 0, runCount = 0;  // what goes back when the page lets go
  int refs = 0;
};

struct Physical {
  std::mutex mutex;
  kpi::PhysicalKnobs knobs;
  RunAllocator low{kLowFirst, kLowEnd}, high{kHighFirst, kHighEnd};
  std::unordered_map<uint64_t, Frame> pages;     // host page -> frame
  std::unordered_map<uint64_t, uint64_t> owner;  // frame -> host page
  size_t inUse = 0;
  // Kernel arena.
  int arenaFd = -1;
  uint8_t *arena = nullptr;
  RunAllocator arenaPages{0, kArenaSize >> kShift};

  RunAllocator &region(uint64_t first) { return first >= kHighFirst ? high : low; }

  // Frames for n pages; contiguous gives one run.  Frames are at most
  // limit (a frame number).  Under "shuffle" a page takes the upper frame
  // of a pair, so neighbours never touch.
  bool attach(uint64_t host, uint64_t n, bool contiguous, uint64_t limit) {
    RunAllocator &r = knobs.high ? high : low;
    if (contiguous) {
      uint64_t at = r.take(n, limit);
      if (at == ~0ull) return false;
      for (uint64_t i = 0; i < n; ++i) bind(host + i * kPage, at + i, i ? 0 : at, i ? 0 : n);
      return true;
    }
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t want = knobs.shuffle ? 2 : 1;
      uint64_t at = r.take(want, limit);
      if (at == ~0ull) {
        detach(host, i);
        return false;
      }
      bind(host + i * kPage, at + want - 1, at, want);
    }
    return true;
  }
  void bind(uint64_t page, uint64_t frame, uint64_t runFirst, uint64_t runCount) {
    pages[page] = Frame{frame, runFirst, runCount, 1};
    owner[frame] = page;
    ++inUse;
  }
  void detach(uint64_t host, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      auto it = pages.find(host + i * kPage);
      if (it == pages.end()) continue;
      if (it->second.runCount) region(it->second.runFirst).give(it->second.runFirst, it->second.runCount);
      owner.erase(it->second.frame);
      pages.erase(it);
      --inUse;
    }
  }
  bool mapArena() {
    if (arena) return true;
    arenaFd = memfd_create("palkern-arena", MFD_CLOEXEC);
    if (arenaFd < 0) return false;
    if (ftruncate(arenaFd, static_cast<off_t>(kArenaSize)) != 0) return false;
    void *p = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, arenaFd, 0);
    if (p == MAP_FAILED) return false;
    // Not a backing for client mappings: the file would hand a client every
    // kernel buffer, not just the one it may see.
    arena = static_cast<uint8_t *>(p);
    return true;
  }
  // Whole arena pages with frames; null when either runs out.
  void *arenaTake(uint64_t bytes, bool contiguous, uint64_t limit) {
    if (!mapArena()) return nullptr;
    uint64_t n = pageUp(bytes) >> kShift;
    uint64_t at = arenaPages.take(n);
    if (at == ~0ull) return nullptr;
    uint64_t host = reinterpret_cast<uint64_t>(arena) + (at << kShift);
    if (!attach(host, n, contiguous, limit)) {
      arenaPages.give(at, n);
      return nullptr;
    }
    return reinterpret_cast<void *>(host);
  }
  // Gives pages back zeroed, as freshly allocated kernel memory is.
  void arenaGive(void *address, uint64_t bytes) {
    uint64_t host = reinterpret_cast<uint64_t>(address), n = pageUp(bytes) >> kShift;
    detach(host, n);
    uint64_t off = host - reinterpret_cast<uint64_t>(arena);
    fallocate(arenaFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
              static_cast<off_t>(n << kShift));
    arenaPages.give(off >> kShift, n);
  }
};

Physical &phys() {
  static Physical *p = new Physical;  // outlives every module's statics
  return *p;
}

uint64_t frameLimit(uint64_t mask) { return mask >> kShift; }

// One user's share of frames: the pages of kernel buffers made for its
// tasks and of its own pages wired (copies of borrowed ranges included).
// Past it that user's allocations and page locks fail, and everyone else is
// served. The administrator is not bounded.
constexpr uint64_t kMaxUserPages = (256ull << 20) >> kShift;
std::mutex gChargeMutex;
std::unordered_map<uint32_t, uint64_t> *gPagesByUid = new std::unordered_map<uint32_t, uint64_t>;

bool chargePages(uint32_t uid, uint64_t pages) {
  if (!uid) return true;
  std::lock_guard<std::mutex> g(gChargeMutex);
  uint64_t &held = (*gPagesByUid)[uid];
  if (held + pages > kMaxUserPages) {
    if (!held) gPagesByUid->erase(uid);
    return false;
  }
  held += pages;
  return true;
}

void unchargePages(uint32_t uid, uint64_t pages) {
  if (!uid || !pages) return;
  std::lock_guard<std::mutex> g(gChargeMutex);
  auto it = gPagesByUid->find(uid);
  if (it == gPagesByUid->end()) return;
  it->second -= pages < it->second ? pages : it->second;
  if (!it->second) gPagesByUid->erase(it);
}

}  // namespace

namespace kpi {
// Device memory (BARs) sits at fixed physical addresses outside RAM's runs.
void bindDeviceFrames(uint64_t host, uint64_t length, uint64_t physical) {
  std::lock_guard<std::mutex> g(phys().mutex);
  for (uint64_t off = 0; off < pageUp(length); off += kPage) {
    uint64_t frame = (physical + off) >> kShift;
    phys().pages[host + off] = Frame{frame, 0, 0, 1};
    phys().owner[frame] = host + off;
  }
}
void unbindDeviceFrames(uint64_t host, uint64_t length) {
  std::lock_guard<std::mutex> g(phys().mutex);
  for (uint64_t off = 0; off < pageUp(length); off += kPage) {
    auto it = phys().pages.find(host + off);
    if (it == phys().pages.end()) continue;
    phys().owner.erase(it->second.frame);
    phys().pages.erase(it);
  }
}
void hostSetPhysicalKnobs(const PhysicalKnobs &knobs) {
  std::lock_guard<std::mutex> g(phys().mutex);
  phys().knobs = knobs;
}
size_t hostFramesInUse() {
  std::lock_guard<std::mutex> g(phys().mutex);
  return phys().inUse;
}
void *hostPhysicalToHost(uint64_t physical) {
  std::lock_guard<std::mutex> g(phys().mutex);
  auto it = phys().owner.find(physical >> kShift);
  return it == phys().owner.end() ? nullptr : reinterpret_cast<void *>(it->second + (physical & (kPage - 1)));
}
// Copies under the frame table's lock, so no page lets go of its frame
// while a device reads or writes it.
bool physicalCopy(uint64_t physical, void *buffer, size_t length, bool toMemory) {
  std::lock_guard<std::mutex> g(phys().mutex);
  auto *bytes = static_cast<uint8_t *>(buffer);
  while (length) {
    auto it = phys().owner.find(physical >> kShift);
    if (it == phys().owner.end()) return false;
    size_t in = size_t(std::min<uint64_t>(length, kPage - (physical & (kPage - 1))));
    auto *host = reinterpret_cast<uint8_t *>(it->second + (physical & (kPage - 1)));
    if (toMemory)
      memcpy(host, bytes, in);
    else
      memcpy(bytes, host, in);
    physical += in;
    bytes += in;
    length -= in;
  }
  return true;
}
namespace {
struct Backing {
  uint64_t length;
  int fd;
  uint64_t fileOffset;
};
struct Backings {
  std::mutex mutex;
  std::map<uint64_t, Backing> byHost;
  UserMapper mapper{};
  // Maps into client processes and the pages they hold there. Whoever takes
  // a map out of here (its unmap) is the one that unmaps them; a hot removal
  // of the host pages it shows revokes them (all ones from then) and leaves
  // the record for that unmap.
  struct ClientMap {
    task_t task;
    uint64_t hostFirst, base, length;
    bool revoked = false;
  };
  std::map<IOMemoryMap *, ClientMap> clientMaps;
};
Backings &backings() {
  static Backings *b = new Backings;  // outlives static destruction
  return *b;
}
}  // namespace

void hostAddFileBacking(uint64_t host, uint64_t length, int fd, uint64_t fileOffset) {
  std::lock_guard<std::mutex> g(backings().mutex);
  backings().byHost[host] = Backing{length, fd, fileOffset};
}

std::mutex &backingsMutex() { return backings().mutex; }

// Under backingsMutex().
void dropFileBacking(uint64_t host) { backings().byHost.erase(host); }

void hostSetUserMapper(const UserMapper &mapper) {
  std::lock_guard<std::mutex> g(backings().mutex);
  backings().mapper = mapper;
}

void revokeClientMappings(uint64_t host, uint64_t length) {
  std::vector<Backings::ClientMap> revoked;
  UserMapper mapper;
  {
    std::lock_guard<std::mutex> g(backings().mutex);
    mapper = backings().mapper;
    auto &maps = backings().clientMaps;
    for (auto &[map, c] : maps)
      if (!c.revoked && c.hostFirst < host + length && host < c.hostFirst + c.length) {
        c.revoked = true;
        revoked.push_back(c);
      }
  }
  for (const Backings::ClientMap &r : revoked)
    if (mapper.revoke)
      mapper.revoke(r.task, r.base, r.length);
    else if (mapper.unmap)
      mapper.unmap(r.task, r.base, r.length);
}

int hostKernelArenaFd() {
  std::lock_guard<std::mutex> g(phys().mutex);
  return phys().mapArena() ? phys().arenaFd : -1;
}
}  // namespace kpi

// ------------------------------------------------------------------ maps

IOReturn IOMemoryMap::unmap() {
  kpi::UserMapper mapper;
  uint64_t base = 0, length = 0;
  {
    // A hot removal may have revoked the client pages: they go now.
    std::lock_guard<std::mutex> g(kpi::backings().mutex);
    mapper = kpi::backings().mapper;
    auto &maps = kpi::backings().clientMaps;
    auto it = maps.find(this);
    if (it != maps.end()) {
      // Revoked by an unmap already (no revoke form): nothing left to take.
      if (!it->second.revoked || mapper.revoke) {
        base = it->second.base;
        length = it->second.length;
      }
      maps.erase(it);
    }
  }
  if (length && mapper.unmap) mapper.unmap(task_, base, length);
  address_ = 0;
  length_ = 0;
  pin_.reset();
  OSSafeReleaseNULL(descriptor_);
  return kIOReturnSuccess;
}

void IOMemoryMap::free() {
  unmap();
  OSObject::free();
}

// ----------------------------------------------------------- descriptors

IOMemoryDescriptor *IOMemoryDescriptor::withAddressRange(mach_vm_address_t address, mach_vm_size_t length,
                                                         IOOptionBits options, task_t task) {
  if (!length || address + length < address) return nullptr;
  auto *md = new IOMemoryDescriptor;
  md->address_ = address;
  md->length_ = length;
  md->options_ = options;
  md->task_ = task == kernel_task ? nullptr : task;
  return md;
}

IOMemoryDescriptor *IOMemoryDescriptor::withOptions(void *buffers, uint32_t count, uint32_t offset, task_t task,
                                                    IOOptionBits options, void *mapper) {
  auto *md = new IOMemoryDescriptor;
  if (!md->initWithOptions(buffers, count, offset, task, options, mapper)) {
    md->release();
    return nullptr;
  }
  return md;
}

bool IOMemoryDescriptor::initWithOptions(void *buffers, uint32_t count, uint32_t offset, task_t task,
                                         IOOptionBits options, void *) {
  auto *range = static_cast<IOVirtualRange *>(buffers);
  if (!range || count != 1 || prepared_ || ownsFrames_ || offset >= range->length) return false;
  uint64_t address = range->address + offset, length = range->length - offset;
  if (address + length < address) return false;
  address_ = address;
  length_ = length;
  options_ = options;
  task_ = task == kernel_task ? nullptr : task;
  return true;
}

// The first prepare finds the host's view of a client range: live in the
// arena or a region, else a copy that only the calling task may make.
IOReturn IOMemoryDescriptor::borrow() {
  uint8_t *shared = nullptr;
  switch (kpi::hostTaskReach(task_, address_, length_, &shared, &pin_)) {
    case kpi::kReachSame:
      return kIOReturnSuccess;
    case kpi::kReachShared:
      // The pin keeps the region mapped until the last complete, even when
      // the client withdraws it meanwhile.
      host_ = reinterpret_cast<uint64_t>(shared);
      return kIOReturnSuccess;
  }
  if (task_ != current_task()) return kIOReturnNotPrivileged;
  uint64_t in = address_ & (kPage - 1);
  bounce_ = aligned_alloc(kPage, pageUp(in + length_));
  if (!bounce_) return kIOReturnNoMemory;
  host_ = reinterpret_cast<uint64_t>(bounce_) + in;  // same offset in its page
  if (copyin(address_, reinterpret_cast<void *>(host_), length_) != 0) {
    giveBack();
    return kIOReturnBadArgument;
  }
  return kIOReturnSuccess;
}

void IOMemoryDescriptor::releaseCharge() {
  unchargePages(chargedUid_, chargedPages_);
  chargedPages_ = 0;
}

void IOMemoryDescriptor::giveBack() {
  ::free(bounce_);
  bounce_ = nullptr;
  host_ = 0;
  pin_.reset();
}

IOReturn IOMemoryDescriptor::prepare(IODirection) {
  if (ownsFrames_) return kIOReturnSuccess;
  if (!prepared_ && task_) {
    // Counted before anything is copied or wired.
    uint64_t pages = (pageUp(address_ + length_) - pageDown(address_)) >> kShift;
    if (!chargePages(kpi_task_uid(task_), pages)) {
      IOLog("IOMemoryDescriptor: uid %u has its share of frames wired; a prepare is refused\n", kpi_task_uid(task_));
      return kIOReturnNoResources;
    }
    chargedUid_ = kpi_task_uid(task_);
    chargedPages_ = pages;
    IOReturn r = borrow();
    if (r != kIOReturnSuccess) {
      unchargePages(chargedUid_, chargedPages_);
      chargedPages_ = 0;
      return r;
    }
  }
  uint64_t first = pageDown(base()), n = (pageUp(base() + length_) - first) >> kShift;
  // Unmapped memory cannot be wired.
  std::vector<unsigned char> resident(n);
  if (mincore(reinterpret_cast<void *>(first), n << kShift, resident.data()) != 0) {
    if (!prepared_) giveBack(), releaseCharge();
    return kIOReturnBadArgument;
  }
  Physical &p = phys();
  std::lock_guard<std::mutex> g(p.mutex);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t page = first + i * kPage;
    auto it = p.pages.find(page);
    if (it != p.pages.end()) {
      ++it->second.refs;
      continue;
    }
    if (!p.attach(page, 1, false, ~0ull)) {
      // Undo this prepare's references.
      for (uint64_t j = 0; j < i; ++j) {
        auto jt = p.pages.find(first + j * kPage);
        if (--jt->second.refs == 0) p.detach(first + j * kPage, 1);
      }
      if (!prepared_) giveBack(), releaseCharge();
      return kIOReturnNoResources;
    }
  }
  ++prepared_;
  return kIOReturnSuccess;
}

IOReturn IOMemoryDescriptor::complete(IODirection) {
  if (ownsFrames_) return kIOReturnSuccess;
  if (prepared_ <= 0) return kIOReturnNotOpen;
  uint64_t first = pageDown(base()), n = (pageUp(base() + length_) - first) >> kShift;
  {
    Physical &p = phys();
    std::lock_guard<std::mutex> g(p.mutex);
    for (uint64_t i = 0; i < n; ++i) {
      auto it = p.pages.find(first + i * kPage);
      if (it != p.pages.end() && --it->second.refs == 0) p.detach(first + i * kPage, 1);
    }
  }
  IOReturn r = kIOReturnSuccess;
  if (--prepared_ == 0 && bounce_) {
    // Written back only by its own task: another task's copyout would reach
    // the wrong process.
    bool writeBack = options_ & kIODirectionIn;
    if (writeBack && task_ != current_task()) {
      IOLog("IOMemoryDescriptor: a borrowed range outlived its call; not written back\n");
      r = kIOReturnNotPrivileged;
    } else if (writeBack && copyout(reinterpret_cast<void *>(host_), address_, length_) != 0) {
      r = kIOReturnBadArgument;
    }
    giveBack();
  } else if (prepared_ == 0 && pin_) {
    giveBack();  // a live range: its mapping may go now
  }
  if (prepared_ == 0) releaseCharge();
  return r;
}

IOPhysicalAddress64 IOMemoryDescriptor::getPhysicalSegment(IOByteCount offset, IOByteCount *length, IOOptionBits) {
  if (length) *length = 0;
  if ((!prepared_ && !ownsFrames_) || offset >= length_) return 0;
  Physical &p = phys();
  std::lock_guard<std::mutex> g(p.mutex);
  uint64_t at = base() + offset;
  auto it = p.pages.find(pageDown(at));
  if (it == p.pages.end()) return 0;
  uint64_t physical = (it->second.frame << kShift) | (at & (kPage - 1));
  uint64_t run = kPage - (at & (kPage - 1)), frame = it->second.frame;
  uint64_t end = base() + length_;
  for (uint64_t page = pageDown(at) + kPage; page < end; page += kPage) {
    auto nt = p.pages.find(page);
    if (nt == p.pages.end() || nt->second.frame != ++frame) break;
    run += kPage;
  }
  if (length) *length = std::min<uint64_t>(run, end - at);
  return physical;
}

IOMemoryMap *IOMemoryDescriptor::createMappingInTask(task_t intoTask, mach_vm_address_t atAddress,
                                                     IOOptionBits options, mach_vm_size_t offset,
                                                     mach_vm_size_t length) {
  if (!length) length = length_ - std::min(offset, length_);
  if (offset + length > length_ || !length) return nullptr;
  kpi::UserMapper mapper;
  {
    std::lock_guard<std::mutex> g(kpi::backings().mutex);
    mapper = kpi::backings().mapper;
  }
  if (mapper.map && intoTask && intoTask != kernel_task) return mapIntoClient(intoTask, options, offset, length);
  // One address space: the mapping is the range itself.
  if (!(options & kIOMapAnywhere) && atAddress && atAddress != address_ + offset) return nullptr;
  auto *m = new IOMemoryMap;
  retain();
  m->descriptor_ = this;
  m->task_ = intoTask;
  m->address_ = (intoTask == kernel_task || !intoTask ? base() : address_) + offset;
  m->pin_ = pin_;
  m->length_ = length;
  return m;
}

// A client process gets the pages of the file behind the range, whole; kernel
// memory without such a file (malloc memory, another client's pages) is
// never handed out.
IOMemoryMap *IOMemoryDescriptor::mapIntoClient(task_t intoTask, IOOptionBits options, mach_vm_size_t offset,
                                               mach_vm_size_t length) {
  if (task_ && task_ != intoTask) {
    IOLog("IOMemoryDescriptor: mapping another task's memory refused\n");
    return nullptr;
  }
  uint64_t at = base() + offset, first = pageDown(at), span = pageUp(at + length) - first;
  int fd = -1;
  uint64_t fileOffset = 0;
  kpi::UserMapper mapper;
  {
    std::lock_guard<std::mutex> g(kpi::backings().mutex);
    mapper = kpi::backings().mapper;
    auto &all = kpi::backings().byHost;
    auto it = all.upper_bound(first);
    if (it != all.begin()) {
      --it;
      if (first >= it->first && first + span <= it->first + it->second.length && first + span > first) {
        fd = it->second.fd;
        fileOffset = it->second.fileOffset + (first - it->first);
      }
    }
  }
  if (fd < 0 || !mapper.map) {
    IOLog("IOMemoryDescriptor: mapping of 0x%llx (%llu bytes) into pid %d refused: no mappable memory\n",
          static_cast<unsigned long long>(at), static_cast<unsigned long long>(length), kpi::hostTaskPid(intoTask));
    return nullptr;
  }
  uint64_t client = 0;
  if (mapper.map(intoTask, fd, fileOffset, span, options & kIOMapReadOnly, &client) != kIOReturnSuccess || !client)
    return nullptr;
  auto *m = new IOMemoryMap;
  retain();
  m->descriptor_ = this;
  m->task_ = intoTask;
  m->address_ = client + (at - first);
  m->length_ = length;
  m->clientBase_ = client;
  m->clientLength_ = span;
  std::lock_guard<std::mutex> g(kpi::backings().mutex);
  kpi::backings().clientMaps[m] = {intoTask, first, client, span};
  return m;
}

void IOMemoryDescriptor::free() {
  while (prepared_ > 0) complete();
  OSObject::free();
}

// --------------------------------------------------------------- buffers

namespace {

// Live kIOMemoryKernelUserShared buffers: at most a quarter of the
// descriptor limit, and 4096. Each user (root, with the kernel's own, as
// uid 0) holds at most a quarter of those, so that one user's flood leaves
// the others theirs whatever the limit.
struct SharedHeld {
  uint64_t count = 0;
  bool refused = false;  // logged once until one goes back
};
std::mutex gSharedMutex;
uint64_t gSharedBuffers = 0;
std::unordered_map<uint32_t, SharedHeld> *gSharedByUid = new std::unordered_map<uint32_t, SharedHeld>;

bool takeSharedBuffer(uint32_t uid) {
  rlimit rl{};
  uint64_t limit = 4096;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur / 4 < limit)
    limit = rl.rlim_cur / 4;
  const uint64_t share = limit / 4 ? limit / 4 : 1;
  std::lock_guard<std::mutex> g(gSharedMutex);
  SharedHeld &held = (*gSharedByUid)[uid];
  if (gSharedBuffers >= limit || held.count >= share) {
    if (!held.refused)
      IOLog("IOBufferMemoryDescriptor: uid %u holds %llu of the %llu buffers shown to processes; no more are made\n",
            uid, static_cast<unsigned long long>(held.count), static_cast<unsigned long long>(gSharedBuffers));
    held.refused = true;
    if (!held.count) gSharedByUid->erase(uid);
    return false;
  }
  ++held.count;
  ++gSharedBuffers;
  return true;
}

void giveSharedBuffer(uint32_t uid) {
  std::lock_guard<std::mutex> g(gSharedMutex);
  auto it = gSharedByUid->find(uid);
  if (it == gSharedByUid->end()) return;
  it->second.refused = false;
  if (--it->second.count == 0) gSharedByUid->erase(it);
  --gSharedBuffers;
}

}  // namespace

IOBufferMemoryDescriptor *IOBufferMemoryDescriptor::inTaskWithPhysicalMask(task_t inTask, IOOptionBits options,
                                                                           mach_vm_size_t capacity,
                                                                           mach_vm_address_t physicalMask) {
  if (!capacity || capacity > kArenaSize || kpi::allocationRefused(capacity)) return nullptr;
  if (!physicalMask) physicalMask = ~0ull;
  // A buffer made for a client task counts in that task's user's share
  // (kernel heaps, whoever's call grows them, count in none).
  const uint32_t uid = inTask && inTask != kernel_task ? kpi_task_uid(inTask) : 0;
  const uint64_t pages = pageUp(capacity) >> kShift;
  if (!chargePages(uid, pages)) {
    IOLog("IOBufferMemoryDescriptor: uid %u has its share of frames; an allocation is refused\n", uid);
    return nullptr;
  }
  void *bytes;
  int sharedFd = -1;
  uint32_t sharedUid = 0;
  if (options & kIOMemoryKernelUserShared) {
    // A file of its own, so that a client may be handed these pages alone.
    // Each holds a descriptor: their number is capped, so that clients
    // asking for them cannot take the descriptors the host serves with, and
    // counted for the user whose call makes one (a buffer of the kernel
    // task is made for the process in that call).
    sharedUid = inTask && inTask != kernel_task ? uid : kauth_getuid();
    if (!takeSharedBuffer(sharedUid)) return unchargePages(uid, pages), nullptr;
    uint64_t span = pageUp(capacity);
    sharedFd = memfd_create("palkern-shared", MFD_CLOEXEC);
    void *p = MAP_FAILED;
    if (sharedFd >= 0 && ftruncate(sharedFd, static_cast<off_t>(span)) == 0)
      p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, sharedFd, 0);
    bool framed = false;
    if (p != MAP_FAILED) {
      std::lock_guard<std::mutex> g(phys().mutex);
      framed = phys().attach(reinterpret_cast<uint64_t>(p), span >> kShift, options & kIOMemoryPhysicallyContiguous,
                             frameLimit(physicalMask));
    }
    if (!framed) {
      if (p != MAP_FAILED) munmap(p, span);
      if (sharedFd >= 0) close(sharedFd);
      giveSharedBuffer(sharedUid);
      unchargePages(uid, pages);
      return nullptr;
    }
    bytes = p;
    kpi::hostAddFileBacking(reinterpret_cast<uint64_t>(p), span, sharedFd, 0);
  } else {
    std::lock_guard<std::mutex> g(phys().mutex);
    bytes = phys().arenaTake(capacity, options & kIOMemoryPhysicallyContiguous, frameLimit(physicalMask));
  }
  if (!bytes) return unchargePages(uid, pages), nullptr;
  auto *md = new IOBufferMemoryDescriptor;
  md->chargedUid_ = uid;
  md->chargedPages_ = pages;
  md->address_ = reinterpret_cast<uint64_t>(bytes);
  md->length_ = capacity;
  md->options_ = options;
  md->task_ = inTask == kernel_task ? nullptr : inTask;
  md->ownsFrames_ = true;
  md->sharedFd_ = sharedFd;
  md->sharedUid_ = sharedUid;
  return md;
}

void IOBufferMemoryDescriptor::free() {
  if (address_ && sharedFd_ >= 0) {
    // Client mappings keep the file's pages; nothing else ever uses them.
    uint64_t span = pageUp(length_);
    {
      std::lock_guard<std::mutex> g(kpi::backingsMutex());
      kpi::dropFileBacking(address_);
    }
    {
      std::lock_guard<std::mutex> g(phys().mutex);
      phys().detach(address_, span >> kShift);
    }
    munmap(reinterpret_cast<void *>(address_), span);
    close(sharedFd_);
    giveSharedBuffer(sharedUid_);
  } else if (address_) {
    std::lock_guard<std::mutex> g(phys().mutex);
    phys().arenaGive(reinterpret_cast<void *>(address_), length_);
  }
  address_ = 0;
  sharedFd_ = -1;
  releaseCharge();
  IOMemoryDescriptor::free();
}

// ------------------------------------------------------------ allocation

void *IOMallocContiguous(size_t size, size_t, IOPhysicalAddress64 *physicalAddress) {
  if (!size || size > kArenaSize || kpi::allocationRefused(size)) return nullptr;
  std::lock_guard<std::mutex> g(phys().mutex);
  void *p = phys().arenaTake(size, true, ~0ull);
  if (p && physicalAddress) *physicalAddress = phys().pages[reinterpret_cast<uint64_t>(p)].frame << kShift;
  return p;
}

void IOFreeContiguous(void *address, size_t size) {
  if (!address) return;
  std::lock_guard<std::mutex> g(phys().mutex);
  phys().arenaGive(address, size);
}

void *IOMallocPageable(size_t size, size_t alignment) {
  if (!size || kpi::allocationRefused(size)) return nullptr;
  if (alignment < sizeof(void *)) alignment = sizeof(void *);
  void *p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void IOFreePageable(void *address, size_t) { free(address); }

uint32_t kpiPageSize(void) { return kPage; }
