// Control functions of the PXI device plug-in double. A test loads the
// double it installed (dlopen of the same file returns the plug-in the
// carriol loaded) and scripts it through these exports.
#pragma once

#include <cstdint>

extern "C" {

struct PxiDoubleCounts {
    int32_t initCalls;
    int32_t finalizeCalls;
    int32_t getIdsCalls;
    int32_t openSessions;
    int32_t enableCalls;
    uint16_t lastQueueLength;
    int32_t memaccBlocks;
};

// Clears every device, block and count; MEMACC addresses restart.
void PxiDoubleReset();
// A device (bus, device, function) with a 256-byte configuration space, or
// 4096 bytes with a PCI Express capability (widths max 8, negotiated 4);
// `loopingCaps` makes the capability list point back at itself. Returns its
// index.
int PxiDoubleAddDevice(uint16_t bus, uint16_t device, uint16_t function, uint16_t registered, int pcie,
                       int loopingCaps);
// BAR `bar` (0-5) of type 1 memory / 2 I/O backed by `size` zeroed bytes at
// bus address `base`.
void PxiDoubleSetBar(int index, int bar, int16_t type, uint64_t base, uint64_t size);
// Pointer to the memory behind a BAR (bar 6: configuration space).
uint8_t* PxiDoubleMemory(int index, int bar);
// Queues one interrupt notice on the device's open sessions.
void PxiDoubleInject(int index, int16_t sequence, uint32_t data);
void PxiDoubleGetCounts(PxiDoubleCounts* counts);
// Adds `extra` phantom devices to every count reported, so the caller's
// buffer is always too small (a plug-in that keeps growing).
void PxiDoubleSetGrowth(int32_t extra);
// Reports `count` devices, with success and no ids, whatever the caller's
// capacity (garbage counts); INT32_MIN switches it off.
void PxiDoubleSetFakeCount(int32_t count);
}

#ifdef __cplusplus
#include <string>

namespace qv::testing {

// The double's control functions, as loaded from the installed plug-in.
struct PxiDoubleApi {
    decltype(&PxiDoubleReset) reset = nullptr;
    decltype(&PxiDoubleAddDevice) add = nullptr;
    decltype(&PxiDoubleSetBar) setBar = nullptr;
    decltype(&PxiDoubleMemory) memory = nullptr;
    decltype(&PxiDoubleInject) inject = nullptr;
    decltype(&PxiDoubleGetCounts) counts = nullptr;
    PxiDoubleCounts get() const {
        PxiDoubleCounts c{};
        counts(&c);
        return c;
    }
};

// Copies the double at `doublePath` to the device plug-in's path of the
// installed system and loads it there (the carriol then gets the same
// image); false when it cannot.
bool InstallPxiDouble(const std::string& doublePath, PxiDoubleApi& api);

}  // namespace qv::testing
#endif
