// A second process for the shared-memory tests: reads commands on stdin,
// answers one line each. Prints "ready" once the library has started.
#include <qv/platform/kernel/client/ioconnect.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>

#include "palMemGate.h"
#include "palMemShared.h"
#include "palMemUser.h"
#include "qv/pal/palMemRef.h"

namespace {

void *gList;
uint8_t *gSegment;
uint32_t gSegmentSize;
tSharedMemoryHandle gHandle;
tSharedMemoryHandle gFloating;

// Blocks of named shared memory as this test sees them: a handle of this
// process's own, and a count of releases.
int gReleased;
uint32_t allocateBlock(uint64_t, int32_t *) { return 0x40010000u | (uint32_t(getpid()) & 0xFFFF); }
void releaseBlock(uint32_t, int32_t *) { ++gReleased; }
bool resolves(uint32_t handle) { return handle != 0; }
const pimm::tSharedObjectBlocks kBlocks = {allocateBlock, releaseBlock, resolves};
uint32_t gObject;
tMemBlockReferenceBase gNamed;  // named shared memory through a reference

// A shared block's memory in this process.
char *sharedBytes(uint32_t handle) {
  tMemBlockReferenceBase r;
  r.handle = handle;
  return static_cast<char *>(r.getPointer(nullptr));
}

// The fixed manager as these tests see it: an address inside the floating
// segment's heap area, recorded and compared, never used.
tPIMMmemoryManager *makeFixedManager(int32_t *) {
  return reinterpret_cast<tPIMMmemoryManager *>(static_cast<uint8_t *>(pimm::floatingSegmentAddress()) +
                                                pimm::kFloatingHeapOffset);
}

iSync *managerMutex() {
  static iSync *m = [] {
    iSync::tParam p;
    p.species = iSync::kSpeciesMutex;
    p.capabilities = 0x10001;
    p.name = "pimmSharedMemoryManagerMutex";
    int32_t st = 0;
    return syncOpen(p, &st);
  }();
  return m;
}

// A header stack of 16 headers in the arena.
constexpr uint32_t kStackBytes = kPimmStackHeadSize + 16 * kPimmHeaderSize;

std::string run(const std::string &line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  std::ostringstream out;
  if (command == "list") {  // the package data's process header-stack list
    uint32_t clear = 9;
    gList = pimm::packageSharedData() + 288;
    out << pimm::_initializeUserModeBlockHeaderStackList(gList, kPimmOriginProcess, &clear) << ' ' << clear;
  } else if (command == "stack") {
    uint32_t slot;
    in >> slot;
    void *stack = qviokitArenaAllocPages(4096);
    out << pimm::_lockUserModeBlockHeaderStack(stack, slot, kStackBytes, kPimmOriginProcess, 0);
  } else if (command == "unstack") {
    uint32_t slot;
    in >> slot;
    out << pimm::_unlockUserModeBlockHeaderStack(slot, kStackBytes, kPimmOriginProcess);
  } else if (command == "entry") {  // the kernel's address in a list entry: set or not
    uint32_t slot;
    in >> slot;
    auto *entries = reinterpret_cast<tPIMMstackEntry *>(pimm::packageSharedData() + 288);
    out << (entries[slot].second != 0);
  } else if (command == "obj") {
    std::string name;
    uint32_t size, flags, handle;
    in >> name >> size >> flags >> handle;
    int32_t r = pimm::registerSharedObject(name.c_str(), size, flags, kPimmOriginProcess, handle);
    out << r << ' ' << handle;
  } else if (command == "unobj") {
    uint32_t handle;
    in >> handle;
    out << pimm::unregisterSharedObject(handle);
  } else if (command == "heap") {  // query a heap by id: status, name length, size
    tPIMMsharedHeapDescriptor d{};
    in >> d.id;
    int32_t r = pimm::querySharedHeapWithKernel(d);
    out << r << ' ' << strlen(d.name) << ' ' << d.size;
  } else if (command == "seg") {
    std::string name;
    uint32_t create;
    in >> name >> gSegmentSize >> create;
    int32_t st = 0;
    void *address = nullptr;
    uint32_t made =
        pimm::getSharedMemoryFromOS(gSegmentSize, 0, create, name.c_str(), &st, &address, nullptr, &gHandle);
    gSegment = static_cast<uint8_t *>(address);
    out << st << ' ' << made;
  } else if (command == "put") {
    size_t offset;
    std::string text;
    in >> offset >> text;
    memcpy(gSegment + offset, text.data(), text.size());
    out << "ok";
  } else if (command == "get") {
    size_t offset, length;
    in >> offset >> length;
    out << std::string(reinterpret_cast<char *>(gSegment + offset), length);
  } else if (command == "unseg") {
    out << pimm::returnSharedMemoryToOS(gSegmentSize, 0, gSegment, nullptr, gHandle);
    gSegment = nullptr;
  } else if (command == "pkg") {  // a byte of the package data
    size_t offset;
    in >> offset;
    out << int(pimm::packageSharedData()[offset]);
  } else if (command == "floating") {  // status, and whether it sits at the first process's address
    int32_t st = 0;
    pimm::_mapSharedMemorySegment(&gFloating, &st);
    uint64_t first;
    memcpy(&first, pimm::packageSharedData() + 264, 8);
    out << st << ' ' << (reinterpret_cast<uintptr_t>(pimm::floatingSegmentAddress()) == first);
  } else if (command == "open") {  // status and handle
    std::string name;
    uint32_t size, flags;
    in >> name >> size >> flags;
    int32_t st = 0;
    pimm::openSharedMemory(gObject, name.c_str(), size, flags, &st, managerMutex(), kBlocks);
    out << st << ' ' << gObject;
  } else if (command == "close") {  // status and releases so far
    int32_t st = 0;
    pimm::closeSharedMemory(gObject, &st, kBlocks);
    out << st << ' ' << gReleased;
  } else if (command == "hooks") {
    pimm::tFloatingHeapHooks hooks = {};
    hooks.makeFixedManager = makeFixedManager;
    pimm::setFloatingHeapHooks(hooks);
    out << "ok";
  } else if (command == "float") {  // status, whether the kernel knows the internal heap
    out << pimm::setupFloatingSharedMemory() << ' ' << (pimm::internalFloatingHeapId() != 0);
  } else if (command == "fixed") {  // enabled, and the manager's address
    tPIMMmemoryManager *m = pimm::fixedSharedManager();
    out << (m != nullptr) << ' ' << reinterpret_cast<uintptr_t>(m);
  } else if (command == "counts") {
    out << pimm::_getNumOfProcessesAttachedToFloatingSharedMemory() << ' '
        << pimm::_getNumOfProcessesAttachedToFixedSharedMemory();
  } else if (command == "sstack") {
    out << pimm::createSharedBlockHeaderStack();
  } else if (command == "sfree") {
    uint32_t slot;
    in >> slot;
    out << pimm::freeSharedBlockHeaderStack(slot);
  } else if (command == "skernel") {  // the kernel's address in a floating list entry: set or not
    uint32_t slot;
    in >> slot;
    auto *list = static_cast<tPIMMstackEntry *>(pimm::floatingSegmentAddress());
    if (list)
      out << (list[slot].second != 0);
    else
      out << "none";
  } else if (command == "hput" || command == "hget") {  // a shared header's size word
    uint32_t handle, value = 0;
    in >> handle >> value;
    tPIMMblock *b = pimm::sharedBlockHeader(handle);
    if (!b) {
      out << "none";
    } else {
      if (command == "hput") b->size = value;
      out << b->size;
    }
  } else if (command == "salloc") {  // a block of floating shared memory: status, handle
    uint64_t size;
    in >> size;
    tMemBlockReferenceBase r;
    int32_t st = 0;
    r.allocate(size, &st, kPimmShared | kPimmZeroFill, 16);
    out << st << ' ' << r.handle;
  } else if (command == "sput" || command == "sget") {  // text at the start of a shared block
    uint32_t handle;
    std::string text;
    in >> handle >> text;
    char *p = sharedBytes(handle);
    if (!p) {
      out << "none";
    } else if (command == "sput") {
      memcpy(p, text.data(), text.size());
      out << "ok";
    } else {
      out << std::string(p, std::stoul(text));
    }
  } else if (command == "sfreeb") {
    tMemBlockReferenceBase r;
    in >> r.handle;
    int32_t st = 0;
    r.free(&st);
    out << st;
  } else if (command == "schain") {  // heaps before and after a block's heap here, and whether the first is public
    tMemBlockReferenceBase r;
    in >> r.handle;
    tPIMMblock *b = r._getBlock();
    tPIMMheap *h = b ? pimm::sharedBlockHeap(b) : nullptr;
    if (!h) {
      out << "none";
    } else {
      int before = 0, after = 0;
      tPIMMheap *first = h;
      for (; first->prevHeap; first = first->prevHeap) ++before;
      for (tPIMMheap *n = h->nextHeap; n; n = n->nextHeap) ++after;
      out << before << ' ' << after << ' ' << (gTheMemoryManager->publicFloatingSharedHeap == first);
    }
  } else if (command == "slock" || command == "sunlock") {  // status, page-locked view set, physical address status
    tMemBlockReferenceBase r;
    in >> r.handle;
    int32_t st = 0;
    if (command == "slock")
      r.lockBlock(&st);
    else
      r.unlockBlock(&st);
    uint64_t physical = 0;
    int32_t ps = pimm::getPhysicalAddress(sharedBytes(r.handle) + 8, kAddrProcess, &physical);
    out << st << ' ' << (r.getPageLockedPointer(nullptr) != nullptr) << ' ' << ps;
  } else if (command == "pubused") {  // blocks in use in the public floating heap, as every process sees it
    auto *h =
        gTheMemoryManager ? static_cast<tPIMMsharedMemoryHeap *>(gTheMemoryManager->publicFloatingSharedHeap) : nullptr;
    out << (h ? int(h->sharedUsedBlockCount()) : -1);
  } else if (command == "fnew") {  // fixed shared memory holding a text: status, address
    size_t size;
    std::string text;
    in >> size >> text;
    int32_t st = 0;
    char *p = new (tMemAllocationFlags(kPimmManagerOwn), &st) char[size];
    if (p) memcpy(p, text.c_str(), text.size() + 1);
    out << st << ' ' << reinterpret_cast<uintptr_t>(p);
  } else if (command == "fget") {
    uintptr_t p;
    in >> p;
    out << reinterpret_cast<const char *>(p);
  } else if (command == "fdel") {
    uintptr_t p;
    in >> p;
    memDelete(reinterpret_cast<void *>(p));
    out << "ok";
  } else if (command == "ropen") {  // named shared memory of a reference: status, handle
    std::string name;
    uint64_t size;
    uint32_t flags;
    in >> name >> size >> flags;
    int32_t st = 0;
    gNamed.openSharedMemory(name.c_str(), size, flags, &st);
    out << st << ' ' << gNamed.handle;
  } else if (command == "rclose") {
    int32_t st = 0;
    gNamed.closeSharedMemory(&st);
    out << st;
  } else if (command == "shutdown") {
    out << pimm::shutdownSharedMemory();
  } else if (command == "unfloating") {
    out << pimm::_unmapSharedMemorySegment(gFloating);
  } else {
    out << "?";
  }
  return out.str();
}

}  // namespace

int main() {
  dup2(1, 2);  // log lines to the test too
  openlog("shm_client", LOG_PERROR, LOG_USER);
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "exit") break;
    std::cout << run(line) << std::endl;
  }
  return 0;
}
