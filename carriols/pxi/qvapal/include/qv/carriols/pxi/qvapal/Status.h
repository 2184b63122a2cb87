// Support library shared by the PXI carriol and its device plug-in: status
// with where it was set, recursive mutex, counting semaphore, host clock,
// number and string helpers, and the platform-status map. Each deliverable
// links its own copy (nothing is exported) and names itself by defining
// nQVAPAL000::kComponentName.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nQVAPALS100 {

constexpr uint32_t nQVAPALS100_tStatus_kReleaseSize1 = 208;

struct tStatus {
    uint32_t size = nQVAPALS100_tStatus_kReleaseSize1;
    int32_t code = 0;
    char component[10] = {};
    char file[101] = {};
    uint32_t line = 0;
    uint64_t stack[10] = {};

    bool isFull() const { return size >= nQVAPALS100_tStatus_kReleaseSize1; }
    bool isFatal() const { return code < 0; }
    // "\ntStatus contents:..." into buffer; its length, or -1 when it does
    // not fit.
    int toString(char* buffer, unsigned size) const;
};
static_assert(sizeof(tStatus) == nQVAPALS100_tStatus_kReleaseSize1);

tStatus* nQVAPALS100_createStatus();
void nQVAPALS100_destroyStatus(tStatus* status);
// First error wins, an error beats a warning, a warning beats success.
// A code taken (non-zero, full-size status) records where it was set.
bool nQVAPALS100_setStatusCode(tStatus* status, int32_t code, const char* component, const char* file, uint32_t line);
bool nQVAPALS100_assignStatus(tStatus* target, const tStatus* source);

}  // namespace nQVAPALS100

namespace nQVAPAL000 {

// The deliverable's component name ("QvViPxi", "QvViPpiP").
extern const char kComponentName[];

// Library status codes.
enum : int32_t {
    kStatusOutOfMemory = -52000,
    kStatusNotSupported = -52002,
    kStatusOsFailure = -52003,
    kStatusInvalidArgument = -52005,
    kStatusTimeout = -52007,
    kStatusTerminated = -52014,
    kStatusWaitFailed = -52015,
};

}  // namespace nQVAPAL000

// Maps a platform-abstraction code (-54999 .. -50000, or its positive
// warning form) to a VISA status; anything else passes unchanged.
int32_t palStatusMapLookup(int32_t status);

#define QVAPAL_SET_STATUS(status, code) \
    ::nQVAPALS100::nQVAPALS100_setStatusCode(&(status), (code), ::nQVAPAL000::kComponentName, __FILE__, __LINE__)
