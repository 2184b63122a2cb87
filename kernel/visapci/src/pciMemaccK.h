// MEMACC memory: physically contiguous kernel blocks named by their
// physical address, which processes read, write, move and map.
//
// A block is freed and its mappings removed only by the process that
// allocated or made them (or by that process's clean-up). A freed block
// that is still mapped leaves the list at once but keeps its memory until
// its last mapping goes, so no process ever maps freed memory.
//
// A block is used (mapped, read, written, moved) only by processes of the
// uid that allocated it, or of root; to others its address names no block.
// Each uid holds a bounded share of MEMACC memory, blocks and mappings
// (memory held for a freed block's mappings included); past it
// kPalErrMemoryFull answers, and everyone else is still served.
#pragma once

#include <stdint.h>

#include "qv/pal/palMemRef.h"
#include "qv/pal/palSync.h"

// Physically contiguous blocks (kind non-zero: below 4 GiB); memory is what
// holds a block's pages, handed back to free.
class tPciContigAllocator {
public:
    virtual int32_t allocate(uint64_t size, uint32_t kind, uint64_t alignment, uint64_t* physical, uint64_t* outSize,
                             tMemBlockReferenceBase* block, void** memory, tPciContigAllocator** allocator);
    virtual int32_t free(uint64_t physical, uint64_t size, tMemBlockReferenceBase& block, void* memory);
    virtual ~tPciContigAllocator();
    uint64_t minimumAlignment = 16;
};

// The preallocated heap: not supported here.
class tPciHeapList {
public:
    int32_t allocate() const { return status_; }
    uint16_t setting() const { return setting_; }
    int32_t status() const { return status_; }

private:
    uint16_t setting_ = 0;
    int32_t status_ = kPalErrNotSupported;
};

class tPciMemaccManager {
public:
    explicit tPciMemaccManager(int32_t* status);
    ~tPciMemaccManager();

    // uid is the calling process's.
    int32_t allocate(uint64_t size, uint32_t kind, uint32_t usePreallocatedHeap, uint32_t uid,
                     uint64_t* physical);                                                              // 49
    int32_t free(uint64_t physical);                                                                   // 29
    int32_t map(uint64_t physical, uint64_t length, uint32_t uid, uint64_t* userAddress);              // 46
    int32_t unmap(uint64_t userAddress);                                                               // 47
    int32_t move(uint64_t physical, uint32_t direction, uint32_t length, void* buffer, uint32_t uid);  // 55
    int32_t read(uint64_t physical, uint64_t length, void* data, uint32_t uid);                        // 58
    int32_t write(uint64_t physical, uint64_t length, const void* data, uint32_t uid);                 // 59
    int32_t preallocSetting(uint16_t* setting);                                                        // 48
    // The checks of locate alone (command 55 before its buffer is locked).
    int32_t checkRange(uint64_t physical, uint64_t length, uint32_t uid);

    // A uid's share: a twelfth of the simulated memory below 3 GiB and an
    // eighth of the 4096 buffers the kernel can show to processes, so that
    // one user never starves the others' MEMACC, page locks and searches.
    static constexpr uint64_t kShareBytes = 256ull << 20;
    static constexpr uint32_t kShareBlocks = 512;
    static constexpr uint32_t kShareMappings = 4096;
    // The process's mappings, then (a second call) its blocks; the last
    // negative status met, else 0.
    int32_t cleanupProcessMappings(uint64_t pid);
    int32_t cleanupProcessBlocks(uint64_t pid);

    // Live records (tests).
    uint32_t blockCount() const { return blocks_.count; }
    uint32_t mappingCount() const { return mappings_.count; }

private:
    struct Block {
        uint64_t physical;
        tMemBlockReferenceBase ref;
        uint64_t pid;
        uint64_t size;
        tPciContigAllocator* allocator;
        void* memory;
        Block *prev, *next;
        uint32_t mappings;  // live mapping records made from it
        bool freed;         // freed by its owner, memory kept for its mappings
        uint32_t uid;       // the allocating process's
    };
    struct Mapping {
        uint64_t user;
        uint64_t physical;
        tMemBlockReferenceBase ref;
        uint64_t pid;
        Block* block;
        Mapping *prev, *next;
        uint32_t uid;  // the mapping process's
        bool ended;    // its process's clean-up ran while its 46 or 47 waited
    };
    // What a uid holds; the record goes when it holds nothing.
    struct Share {
        uint32_t uid;
        uint64_t bytes;
        uint32_t blocks;
        uint32_t mappings;
        Share* next;
    };
    template <class T>
    struct List {
        T sentinel{};
        uint32_t count = 0;
        List() { sentinel.prev = sentinel.next = &sentinel; }
        void append(T* r) {
            r->prev = sentinel.prev;
            r->next = &sentinel;
            sentinel.prev->next = r;
            sentinel.prev = r;
            ++count;
        }
        void unlink(T* r) {
            r->prev->next = r->next;
            r->next->prev = r->prev;
            --count;
        }
        T* first() { return sentinel.next == &sentinel ? nullptr : sentinel.next; }
        T* after(T* r) { return r->next == &sentinel ? nullptr : r->next; }
    };

    void lock();
    void unlock();
    // Under the mutex: the block holding [address, address + length) that
    // uid may use.
    int32_t locate(uint64_t address, uint64_t length, uint32_t uid, Block** block);
    int32_t copy(uint64_t physical, uint64_t length, void* buffer, bool toBuffer, uint32_t uid);
    // Under the mutex: the uid's share (made when make is set; null when it
    // cannot be), and its release once empty.
    Share* shareOf(uint32_t uid, bool make);
    void settle(Share* share);
    void unchargeBlock(uint32_t uid, uint64_t size);
    // Unmaps a record's mapping; forgets a record out of the list (a freed
    // block goes with its last); both, unlinked first, the first failure kept.
    int32_t unmapRecord(Mapping* m);
    int32_t forget(Mapping* m);
    int32_t dropMapping(Mapping* m);
    int32_t releaseBlock(Block* b);

    List<Block> blocks_;
    List<Mapping> mappings_;
    List<Mapping> inFlight_;  // records whose 46 or 47 waits on its process
    Share* shares_ = nullptr;
    iSync* mutex_ = nullptr;
    tPciContigAllocator allocator_;
    tPciHeapList heap_;
};
