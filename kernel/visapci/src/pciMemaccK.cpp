// MEMACC memory: allocation, free, mappings into processes, copies, and the
// clean-up of a process's blocks and mappings.
#include "pciMemaccK.h"

#include <qv/platform/kernel/kpi/IOMemoryDescriptor.h>

#include "pciKernK.h"
#include "qv/pal/palThread.h"

namespace {

constexpr uint64_t kPciMemaccMinimumSize = 4096;

uint64_t pciMemaccCaller() { return tProcessUtility::getCurrentProcessId(); }

}  // namespace

// ------------------------------------------------------- contiguous allocator

// The memory is a kernel buffer that may be shown to processes (a file of
// its own in the kernel host), page-locked and named as a block.
int32_t tPciContigAllocator::allocate(uint64_t size, uint32_t kind, uint64_t alignment, uint64_t* physical,
                                      uint64_t* outSize, tMemBlockReferenceBase* block, void** memory,
                                      tPciContigAllocator** allocator) {
    const uint64_t mask = ~(alignment - 1) & (kind ? 0xFFFFFFFFull : ~0ull);
    IOBufferMemoryDescriptor* md = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(
        kernel_task, IOOptionBits(kIODirectionInOut) | kIOMemoryPhysicallyContiguous | kIOMemoryKernelUserShared, size,
        mask);
    if (!md) return kPalErrMemoryFull;
    int32_t st = 0;
    block->assignExternalPointerNonShared(size, md->getBytesNoCopy(), kAddrKernel, &st);
    if (st >= 0) block->lockBlock(&st);
    uint64_t p = st >= 0 ? block->getPhysicalAddress(0, &st) : 0;
    if (st >= 0 && (!p || (kind && p + size > 0x100000000ull))) st = kPalErrMemoryFull;
    if (st < 0) {
        free(0, size, *block, md);
        return st;
    }
    *physical = p;
    *outSize = size;
    *memory = md;
    *allocator = this;
    return 0;
}

int32_t tPciContigAllocator::free(uint64_t, uint64_t, tMemBlockReferenceBase& block, void* memory) {
    int32_t st = 0;
    if (block.handle) {
        block.unlockBlock(&st);
        int32_t dropped = 0;
        block.unassignExternalPointer(&dropped);
        if (st >= 0) st = dropped;
        block.handle = 0;
    }
    if (memory) static_cast<IOBufferMemoryDescriptor*>(memory)->release();
    return st;
}

tPciContigAllocator::~tPciContigAllocator() {}

// -------------------------------------------------------------- the manager

tPciMemaccManager::tPciMemaccManager(int32_t* status) {
    iSync::tParam p;
    p.species = iSync::kSpeciesMutex;
    p.capabilities = 0;
    mutex_ = syncOpen(p, status);
    if (!mutex_ && *status >= 0) *status = kPalErrMemoryFull;
}

tPciMemaccManager::~tPciMemaccManager() {
    if (mutex_) lock();
    while (Mapping* m = mappings_.first()) dropMapping(m);
    while (Block* b = blocks_.first()) {
        b->mappings = 0;
        releaseBlock(b);
    }
    while (Share* share = shares_) {
        shares_ = share->next;
        pciKernDelete(share);
    }
    if (mutex_) {
        unlock();
        syncClose(mutex_, nullptr);
    }
}

void tPciMemaccManager::lock() {
    int32_t st = 0;
    mutex_->acquire(iSync::kTimeoutInfinite, &st);
}

void tPciMemaccManager::unlock() {
    int32_t st = 0;
    mutex_->release(&st);
}

tPciMemaccManager::Share* tPciMemaccManager::shareOf(uint32_t uid, bool make) {
    for (Share* share = shares_; share; share = share->next)
        if (share->uid == uid) return share;
    if (!make) return nullptr;
    Share* share = pciKernNew<Share>(0, Share{uid, 0, 0, 0, shares_});
    if (share) shares_ = share;
    return share;
}

void tPciMemaccManager::settle(Share* share) {
    if (!share || share->bytes || share->blocks || share->mappings) return;
    for (Share** link = &shares_; *link; link = &(*link)->next) {
        if (*link == share) {
            *link = share->next;
            break;
        }
    }
    pciKernDelete(share);
}

void tPciMemaccManager::unchargeBlock(uint32_t uid, uint64_t size) {
    Share* share = shareOf(uid, false);
    if (!share) return;
    share->bytes -= size;
    --share->blocks;
    settle(share);
}

int32_t tPciMemaccManager::releaseBlock(Block* b) {
    int32_t st = b->allocator->free(b->physical, b->size, b->ref, b->memory);
    blocks_.unlink(b);
    unchargeBlock(b->uid, b->size);
    pciKernDelete(b);
    return st;
}

int32_t tPciMemaccManager::unmapRecord(Mapping* m) {
    int32_t st = 0;
    void* address = reinterpret_cast<void*>(m->user);
    m->ref.unmapMemoryFromUserMode(address, &st);
    return st;
}

int32_t tPciMemaccManager::forget(Mapping* m) {
    Block* b = m->block;
    if (Share* share = shareOf(m->uid, false)) {
        --share->mappings;
        settle(share);
    }
    pciKernDelete(m);
    return --b->mappings == 0 && b->freed ? releaseBlock(b) : 0;
}

int32_t tPciMemaccManager::dropMapping(Mapping* m) {
    mappings_.unlink(m);
    int32_t st = unmapRecord(m);
    int32_t freed = forget(m);
    return st < 0 ? st : freed;
}

int32_t tPciMemaccManager::allocate(uint64_t size, uint32_t kind, uint32_t usePreallocatedHeap, uint32_t uid,
                                    uint64_t* physical) {
    *physical = 0;
    if (size == 0) return kPalErrLengthOutside;
    if (size < kPciMemaccMinimumSize) size = kPciMemaccMinimumSize;
    if (usePreallocatedHeap) return heap_.allocate();
    uint64_t alignment = allocator_.minimumAlignment > 16 ? allocator_.minimumAlignment : 16;
    if (size > ~uint64_t(0) - (alignment - 1)) return kPalErrMemoryFull;
    size = (size + alignment - 1) / alignment * alignment;
    if (size > 0xFFFFFFFFu) return kPalErrMemoryFull;
    // The uid's share is charged before the memory is taken, and given back
    // when the allocation fails.
    lock();
    Share* share = shareOf(uid, true);
    const bool within = share && share->blocks < kShareBlocks && share->bytes + size <= kShareBytes;
    if (within) {
        share->bytes += size;
        ++share->blocks;
    } else {
        settle(share);
    }
    unlock();
    if (!within) return kPalErrMemoryFull;
    uint64_t address = 0, made = 0;
    tMemBlockReferenceBase ref;
    void* memory = nullptr;
    tPciContigAllocator* by = nullptr;
    int32_t st = allocator_.allocate(size, kind, alignment, &address, &made, &ref, &memory, &by);
    lock();
    Block* b = nullptr;
    if (st >= 0) {
        b = pciKernNew<Block>(
            0, Block{address, ref, pciMemaccCaller(), size, by, memory, nullptr, nullptr, 0, false, uid});
        if (b) blocks_.append(b);
    }
    if (!b) unchargeBlock(uid, size);
    unlock();
    if (st < 0) return st;
    if (!b) {
        by->free(address, made, ref, memory);
        return kPalErrMemoryFull;
    }
    *physical = address;
    return 0;
}

int32_t tPciMemaccManager::free(uint64_t physical) {
    const uint64_t me = pciMemaccCaller();
    lock();
    Block* b = blocks_.first();
    // Only the allocating process, which alone is cleaned up with the block: its address is easy to guess, and
    // a free from another process, of this user or another, would end memory that process still uses.
    while (b && (b->freed || b->physical != physical || b->pid != me)) b = blocks_.after(b);
    int32_t st = kPalErrNullOrUnregistered;
    if (b && b->mappings) {
        // Mapped still: the memory goes with the last mapping.
        b->freed = true;
        st = 0;
    } else if (b) {
        st = b->allocator->free(b->physical, b->size, b->ref, b->memory);
        if (st >= 0) {
            blocks_.unlink(b);
            unchargeBlock(b->uid, b->size);
            pciKernDelete(b);
        }
    }
    unlock();
    return st;
}

int32_t tPciMemaccManager::locate(uint64_t address, uint64_t length, uint32_t uid, Block** block) {
    Block* b = blocks_.first();
    while (b && (b->freed || address < b->physical || address - b->physical >= b->size)) b = blocks_.after(b);
    // Another user's block is as unknown as no block: its memory is not
    // shared across users (root excepted).
    if (!b || (uid != 0 && b->uid != uid)) return kPalErrNullOrUnregistered;
    // The range's last byte (the one before it for length 0) must lie in the
    // same block; a range that wraps never does.
    const uint64_t last = address + length - 1;
    if ((length && last < address) || last < b->physical || last - b->physical >= b->size) return kPalErrValueRange;
    *block = b;
    return 0;
}

int32_t tPciMemaccManager::checkRange(uint64_t physical, uint64_t length, uint32_t uid) {
    lock();
    Block* b = nullptr;
    int32_t st = locate(physical, length, uid, &b);
    unlock();
    return st;
}

int32_t tPciMemaccManager::copy(uint64_t physical, uint64_t length, void* buffer, bool toBuffer, uint32_t uid) {
    lock();
    Block* b = nullptr;
    int32_t st = locate(physical, length, uid, &b);
    if (st >= 0) {
        uint64_t offset = physical - b->physical;
        char* kernel = static_cast<char*>(b->ref.getPointer(&st));
        if (st >= 0 && !kernel) st = kPalErrNullOrUnregistered;
        if (st >= 0 && toBuffer)
            tMemBlockReferenceBase::copy(buffer, kernel + offset, length, 0, 0, &st);
        else if (st >= 0)
            tMemBlockReferenceBase::copy(kernel + offset, buffer, length, 0, 0, &st);
    }
    unlock();
    return st;
}

int32_t tPciMemaccManager::move(uint64_t physical, uint32_t direction, uint32_t length, void* buffer, uint32_t uid) {
    if (length && !buffer) return kPalErrNullOrUnregistered;
    return copy(physical, length, buffer, direction == kPciMoveToBuffer, uid);
}

int32_t tPciMemaccManager::read(uint64_t physical, uint64_t length, void* data, uint32_t uid) {
    return copy(physical, length, data, true, uid);
}

int32_t tPciMemaccManager::write(uint64_t physical, uint64_t length, const void* data, uint32_t uid) {
    return copy(physical, length, const_cast<void*>(data), false, uid);
}

// Mapping into and out of the calling process waits on it (the host's MAP and
// UNMAP upcalls, which a process may leave unanswered up to the host's
// limit), so no process's MEMACC commands or clean-up wait behind another:
// a mapping holds its block and its share under the mutex and is filed after
// the wait; a record is withdrawn before its unmapping and forgotten after.
// Meanwhile the record is in flight: a clean-up of its process marks it, and
// it is then not filed (a mapping made is undone, a failed unmapping is
// forgotten), as the clean-up would have removed it.
int32_t tPciMemaccManager::map(uint64_t physical, uint64_t length, uint32_t uid, uint64_t* userAddress) {
    *userAddress = 0;
    lock();
    Block* b = nullptr;
    int32_t st = locate(physical, length, uid, &b);
    Share* share = st >= 0 ? shareOf(uid, true) : nullptr;
    if (st >= 0 && (!share || share->mappings >= kShareMappings)) st = kPalErrMemoryFull;
    Mapping* m = nullptr;
    if (st >= 0) m = pciKernNew<Mapping>(0);
    if (st >= 0 && !m) st = kPalErrMemoryFull;
    if (st < 0) {
        settle(share);
        unlock();
        return st;
    }
    // Counted from here: a free or clean-up of the block meanwhile keeps its
    // memory for this mapping, and the share holds it.
    *m = Mapping{0, physical, b->ref, pciMemaccCaller(), b, nullptr, nullptr, uid, false};
    ++b->mappings;
    ++share->mappings;
    inFlight_.append(m);
    const uint32_t offset = uint32_t(physical - b->physical);
    unlock();
    // Departs from mapping under the mutex: the wait on the process runs without it.
    void* user = m->ref.mapMemoryToUserMode(uint32_t(length), offset, &st);
    if (st >= 0 && !user) st = kPalErrNullOrUnregistered;
    lock();
    inFlight_.unlink(m);
    if (st >= 0 && !m->ended) {
        m->user = reinterpret_cast<uint64_t>(user);
        mappings_.append(m);
        *userAddress = m->user;
        unlock();
        return st;
    }
    unlock();
    if (st >= 0) {
        // Its process's clean-up ran meanwhile: undone, and refused as a map after the clean-up would be.
        m->user = reinterpret_cast<uint64_t>(user);
        unmapRecord(m);
        st = kPalErrNullOrUnregistered;
    }
    lock();
    forget(m);
    unlock();
    return st;
}

int32_t tPciMemaccManager::unmap(uint64_t userAddress) {
    const uint64_t me = pciMemaccCaller();
    lock();
    Mapping* m = mappings_.first();
    // Only the mapping's own process may unmap it: user addresses of other processes can be the same.
    while (m && (m->user != userAddress || m->pid != me)) m = mappings_.after(m);
    if (m) {
        mappings_.unlink(m);
        inFlight_.append(m);
    }
    unlock();
    if (!m) return kPalErrNullOrUnregistered;
    // Departs from unmapping under the mutex: the wait on the process runs without it.
    int32_t st = unmapRecord(m);
    lock();
    inFlight_.unlink(m);
    if (st >= 0) {
        st = forget(m);
    } else if (m->ended) {
        forget(m);  // its process's clean-up ran meanwhile: gone, as the clean-up leaves it
    } else {
        mappings_.append(m);  // kept, at the end: only its own process's unmap of its address finds it
    }
    unlock();
    return st;
}

int32_t tPciMemaccManager::preallocSetting(uint16_t* setting) {
    *setting = heap_.setting();
    return heap_.status();
}

int32_t tPciMemaccManager::cleanupProcessMappings(uint64_t pid) {
    // Departs from unmapping under the mutex: a live process's close of the extension waits on it for each.
    List<Mapping> mine;
    lock();
    for (Mapping *m = mappings_.first(), *next; m; m = next) {
        next = mappings_.after(m);
        if (m->pid != pid) continue;
        mappings_.unlink(m);
        mine.append(m);
    }
    // Those whose 46 or 47 still waits are not filed again when it returns.
    for (Mapping* m = inFlight_.first(); m; m = inFlight_.after(m))
        if (m->pid == pid) m->ended = true;
    unlock();
    int32_t result = 0;
    for (Mapping* m = mine.first(); m; m = mine.after(m)) {
        int32_t st = unmapRecord(m);
        if (st < 0) result = st;
    }
    lock();
    while (Mapping* m = mine.first()) {
        mine.unlink(m);
        int32_t st = forget(m);
        if (st < 0) result = st;
    }
    unlock();
    return result;
}

int32_t tPciMemaccManager::cleanupProcessBlocks(uint64_t pid) {
    int32_t result = 0;
    lock();
    for (Block *b = blocks_.first(), *next; b; b = next) {
        next = blocks_.after(b);
        if (b->pid != pid || b->freed) continue;
        if (b->mappings) {
            b->freed = true;  // another process maps it: freed with its last mapping
            continue;
        }
        int32_t st = releaseBlock(b);
        if (st < 0) result = st;
    }
    unlock();
    return result;
}
