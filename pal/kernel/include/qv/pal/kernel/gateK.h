// Kernel end of the user-to-kernel call gate: the dispatcher, its marshalling
// reader and writer, and the stub tables.
//
// Requests and replies are little-endian. Items sit at their alignment
// counted from the record start (64-bit values at 4). The reader never reads
// past the request: an item cut off by its end sets the gate status to
// -50000 and the stub writes nothing. Replies start zeroed, so the bytes of a
// cut reply carry nothing of the kernel's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>

#include "qv/pal/gate/palGateBus.h"
#include "qv/pal/gate/palGateDMA.h"
#include "qv/pal/gate/palGateDevice.h"
#include "qv/pal/gate/palGateInterfaces.h"
#include "qv/pal/gate/palGateLib.h"
#include "qv/pal/gate/palGateMem.h"
#include "qv/pal/gate/palGateSync.h"
#include "qv/pal/gate/palGateSysInfo.h"
#include "qv/pal/palStatus.h"

class tGateReader {
 public:
  tGateReader(void *request, uint32_t size) : base_(static_cast<uint8_t *>(request)), size_(size), pos_(24) {}
  bool u32(uint32_t &value, int32_t *status);
  bool u64(uint64_t &value, int32_t *status);
  // u32 element count, then count elements of elementSize at alignment 4;
  // *elements is null for count 0 and points into the request otherwise.
  bool array(uint32_t &count, void *&elements, uint32_t elementSize, int32_t *status);
  // A byte block holding a string: its count must include a NUL inside it.
  bool string(const char *&text, int32_t *status);
  uint32_t remaining() const { return size_ - pos_; }

 private:
  bool take(uint32_t align, uint32_t size, uint8_t *&at, int32_t *status);
  uint8_t *base_;
  uint32_t size_, pos_;
};

class tGateWriter {
 public:
  tGateWriter(uint8_t *buffer, uint32_t capacity) : buffer_(buffer), capacity_(capacity) {}
  ~tGateWriter();
  void u32(uint32_t value, int32_t *status);
  void u64(uint64_t value, int32_t *status);
  void i32Array(const int32_t *elements, uint32_t count, int32_t *status);
  // u32 byte count, then the bytes.
  void block(const void *bytes, uint32_t count, int32_t *status);
  // u32 count, then a byte block of count bytes (how a string object and a
  // user-data record travel), room for the whole reserved first.
  void countedBlock(const void *bytes, uint32_t count, int32_t *status);
  // u32 element count, then the elements (elementSize bytes each, at 4),
  // room for the whole array reserved first.
  void array(const void *elements, uint32_t count, uint32_t elementSize, int32_t *status);
  // A record of fixed layout at alignment 4.
  void record(const void *bytes, uint32_t size, int32_t *status) { put(bytes, 4, size, status); }
  uint32_t need() const { return kStart + used_; }
  bool ownsBuffer() const { return owns_; }

 private:
  static constexpr uint32_t kStart = 8;
  bool reserve(uint32_t align, uint32_t size, int32_t *status);
  void put(const void *bytes, uint32_t align, uint32_t size, int32_t *status);
  uint8_t *buffer_;
  uint32_t capacity_, used_ = 0;
  bool owns_ = false;
};

typedef void (*tGateStub)(tGateReader &reader, tGateWriter &writer, int32_t *gateStatus);

struct tGateInterface {
  const tGateStub *stubs;
  uint32_t methodCount;
};

// One row of a stub table: the contract's method number and its stub.
struct tGateRow {
  uint32_t method;
  tGateStub stub;
};

// Not constexpr: a table whose building reaches it is no constant, and its
// constinit definition does not compile.
inline void gateRowOutOfPlace() {}

// A stub table of an interface of Count methods, built from its rows (define
// it constinit): a table that misses a method, or holds one out of place,
// does not compile.
template <uint32_t Count>
using tGateStubTable = std::array<tGateStub, Count>;

template <uint32_t Count, size_t N>
constexpr tGateStubTable<Count> gateStubTable(const tGateRow (&rows)[N]) {
  static_assert(N == Count, "one row per method of the interface");
  tGateStubTable<Count> table{};
  for (size_t i = 0; i < N; ++i) {
    if (rows[i].method != i) gateRowOutOfPlace();
    table[i] = rows[i].stub;
  }
  return table;
}

// -1 when rejected (reply untouched), else 0.
extern "C" int gateDispatchCall(void *request, uint32_t requestSize, void *reply, uint32_t replySize);
int32_t checkPackageVersion(const uint32_t *version);

extern const tGateStubTable<palgate::k2u::kMethodCount> k2uStubTable;
extern const tGateStubTable<palgate::package::kMethodCount> packageStubTable;
extern const tGateStubTable<palgate::sysinfo::kMethodCount> sysInfoStubTable;
extern const tGateStubTable<palgate::mem::kMethodCount> memStubTable;
extern const tGateStubTable<palgate::sync::kMethodCount> syncStubTable;
extern const tGateStubTable<palgate::lib::kMethodCount> libStubTable;
extern const tGateStubTable<palgate::device::kMethodCount> deviceStubTable;
extern const tGateStubTable<palgate::bus::kMethodCount> busStubTable;
extern const tGateStubTable<palgate::dma::kMethodCount> dmaStubTable;

// The status-array rule after a call: elements the operation left 0 take
// the gate status.
void gateMergeStatusArray(int32_t *elements, uint32_t count, int32_t gateStatus);

// An `int* status` parameter: a count of 0 (null) or 1 element, read in
// place; a larger count refuses the request (-50000).
struct tGateStatusArg {
  uint32_t count = 0;
  int32_t *element = nullptr;
  int32_t local = 0;
  bool read(tGateReader &r, int32_t *gateStatus) {
    void *p;
    if (!r.array(count, p, 4, gateStatus)) return false;
    if (count > 1) {
      if (*gateStatus >= 0) *gateStatus = kPalErrInvalidArgument;
      return false;
    }
    element = static_cast<int32_t *>(p);
    return true;
  }
  // What the operation gets: the element, or a private status for null.
  int32_t *target() { return element ? element : &local; }
  // After the call: left 0 takes the gate status; then written back.
  void write(tGateWriter &w, int32_t *gateStatus) {
    gateMergeStatusArray(element, count, *gateStatus);
    w.i32Array(element, count, gateStatus);
  }
};
