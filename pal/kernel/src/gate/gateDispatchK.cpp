// Gate dispatcher and the kernel's marshalling reader and writer.
#include "qv/pal/kernel/gateK.h"

#include <string.h>

#include "qv/pal/palBase.h"
#include "qv/pal/kernel/palAllocK.h"

// --------------------------------------------------------------------- reader

bool tGateReader::take(uint32_t align, uint32_t size, uint8_t *&at, int32_t *status) {
  // Aligns the read position up, then checks that the whole item fits in 64-bit arithmetic, so a
  // huge size cannot wrap round. For example, pos_ 5 with align 4 starts at 8, and a 4-byte item
  // then needs size_ of at least 12. A refused take leaves pos_ where it was.
  if (*status < 0) return false;
  uint64_t start = (uint64_t(pos_) + align - 1) / align * align;
  if (start + size > size_) {  // cut inside an item
    palSetError(status, kPalErrInvalidArgument);
    return false;
  }
  at = base_ + start;
  pos_ = uint32_t(start + size);
  return true;
}

bool tGateReader::u32(uint32_t &value, int32_t *status) {
  uint8_t *at;
  if (!take(4, 4, at, status)) return false;
  memcpy(&value, at, 4);
  return true;
}

bool tGateReader::u64(uint64_t &value, int32_t *status) {
  uint8_t *at;
  // A u64 is aligned to 4, not 8, the same as tGateWriter::u64 writes it.
  if (!take(4, 8, at, status)) return false;
  memcpy(&value, at, 8);
  return true;
}

bool tGateReader::array(uint32_t &count, void *&elements, uint32_t elementSize, int32_t *status) {
  elements = nullptr;
  if (!u32(count, status)) return false;
  // An empty array takes no bytes beyond its count and answers true with elements null.
  if (count == 0) return true;
  // A product over 32 bits is refused before take. For example, a count of 0x10000000 with 48-byte
  // records is far past 4 GiB.
  uint64_t bytes = uint64_t(count) * elementSize;
  uint8_t *at;
  if (bytes > 0xFFFFFFFFull || !take(4, uint32_t(bytes), at, status)) {
    palSetError(status, kPalErrInvalidArgument);
    return false;
  }
  elements = at;
  return true;
}

bool tGateReader::string(const char *&text, int32_t *status) {
  uint32_t count;
  void *bytes;
  text = nullptr;
  if (!array(count, bytes, 1, status)) return false;
  // An empty string passes with text null, because array left elements null.
  if (count && !memchr(bytes, 0, count)) {  // the terminator must lie inside
    palSetError(status, kPalErrInvalidArgument);
    return false;
  }
  text = static_cast<const char *>(bytes);
  return true;
}

// --------------------------------------------------------------------- writer

tGateWriter::~tGateWriter() {
  // Only a buffer that reserve allocated is freed; the caller's reply buffer stays the caller's.
  if (owns_) palkFree(buffer_);
}

bool tGateWriter::reserve(uint32_t align, uint32_t size, int32_t *status) {
  if (*status < 0) return false;
  // The padding is measured from kStart + used_, so alignment counts the reply head too. For
  // example, a position of 10 with align 4 gives a pad of 2.
  uint32_t pad = (align - (kStart + used_) % align) % align;
  uint64_t need = uint64_t(pad) + kStart + used_ + size;
  if (need <= capacity_) return true;
  // Growth takes need rounded up to 4 when need exceeds twice the capacity, else the larger of
  // twice and 256. With capacity 128: need 300 grows to 300, and need 140 grows to 256.
  uint32_t twice = capacity_ * 2;  // 32-bit, as the user side computes it
  uint64_t grown = need > twice ? (need + 3) / 4 * 4 : ((twice > 256 ? twice : 256) + 3u) / 4 * 4;
  uint8_t *n = grown <= 0xFFFFFFFFull ? static_cast<uint8_t *>(palkAlloc(size_t(grown))) : nullptr;
  if (!n) {
    palSetError(status, kPalErrMemoryFull);
    return false;
  }
  // The old bytes, head included, are copied and the rest is zeroed, so padding reads as 0.
  memcpy(n, buffer_, capacity_);
  memset(n + capacity_, 0, size_t(grown - capacity_));
  if (owns_) palkFree(buffer_);
  buffer_ = n;
  capacity_ = uint32_t(grown);
  owns_ = true;
  return true;
}

void tGateWriter::put(const void *bytes, uint32_t align, uint32_t size, int32_t *status) {
  if (!reserve(align, size, status)) return;
  // The same pad that reserve counted; reserve already guaranteed the room.
  used_ += (align - (kStart + used_) % align) % align;
  if (size) memcpy(buffer_ + kStart + used_, bytes, size);  // an empty block may come without bytes
  used_ += size;
}

void tGateWriter::u32(uint32_t value, int32_t *status) { put(&value, 4, 4, status); }
void tGateWriter::u64(uint64_t value, int32_t *status) { put(&value, 4, 8, status); }

void tGateWriter::i32Array(const int32_t *elements, uint32_t count, int32_t *status) {
  // Reserving count and elements together makes a failed allocation happen before the count is
  // written.
  if (!reserve(4, 4 + 4 * count, status)) return;  // the whole array at once
  u32(count, status);
  for (uint32_t i = 0; i < count; ++i) put(&elements[i], 4, 4, status);
}

void tGateWriter::block(const void *bytes, uint32_t count, int32_t *status) {
  if (!reserve(4, 4 + count, status)) return;
  u32(count, status);
  put(bytes, 1, count, status);
}

void tGateWriter::countedBlock(const void *bytes, uint32_t count, int32_t *status) {
  // The layout is the count, then a block that carries the count again, then the bytes. The limit
  // keeps 8 + count within 32 bits.
  if (count > 0xFFFFFFF0u) return palSetError(status, kPalErrMemoryFull);
  if (!reserve(4, 8 + count, status)) return;
  u32(count, status);
  block(bytes, count, status);
}

void tGateWriter::array(const void *elements, uint32_t count, uint32_t elementSize, int32_t *status) {
  uint64_t bytes = uint64_t(count) * elementSize;
  // The limit keeps 4 + bytes within 32 bits for the reserve below.
  if (bytes > 0xFFFFFFF0ull) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  if (!reserve(4, 4 + uint32_t(bytes), status)) return;  // the whole array at once
  u32(count, status);
  put(elements, 4, uint32_t(bytes), status);
}

void gateMergeStatusArray(int32_t *elements, uint32_t count, int32_t gateStatus) {
  // Only elements still 0 take the gate status; an element that already holds an error keeps it.
  for (uint32_t i = 0; i < count; ++i)
    if (elements[i] == 0) elements[i] = gateStatus;
}

// ----------------------------------------------------------------- dispatcher

namespace {

// One row per interface, in the order of the interface numbers; a null
// entry of a table answers -50256.
struct tInterfaceRow {
  uint32_t iface;
  tGateInterface entry;
};
template <size_t Count>
constexpr tGateInterface entryOf(const std::array<tGateStub, Count> &table) {
  return {table.data(), uint32_t(Count)};
}
constexpr tInterfaceRow kGateInterfaceRows[] = {
    {palgate::kInterfaceK2u, entryOf(k2uStubTable)},         {palgate::kInterfacePackage, entryOf(packageStubTable)},
    {palgate::kInterfaceSysInfo, entryOf(sysInfoStubTable)}, {palgate::kInterfaceLib, entryOf(libStubTable)},
    {palgate::kInterfaceMem, entryOf(memStubTable)},         {palgate::kInterfaceSync, entryOf(syncStubTable)},
    {palgate::kInterfaceDevice, entryOf(deviceStubTable)},   {palgate::kInterfaceBus, entryOf(busStubTable)},
    {palgate::kInterfaceDMA, entryOf(dmaStubTable)},
};
// Together with the order check below, this lets the dispatcher index the rows by the interface
// number directly.
static_assert(sizeof kGateInterfaceRows / sizeof *kGateInterfaceRows == palgate::kInterfaceCount,
              "one row per gate interface");
constexpr bool interfaceRowsInOrder() {
  for (uint32_t i = 0; i < palgate::kInterfaceCount; ++i)
    if (kGateInterfaceRows[i].iface != i) return false;
  return true;
}
static_assert(interfaceRowsInOrder(), "rows follow the interface numbers");

// Replies of up to this many bytes are built on the stack instead of through palkAlloc.
constexpr uint32_t kStackReply = 128;

}  // namespace

extern "C" int gateDispatchCall(void *request, uint32_t requestSize, void *reply, uint32_t replySize) {
  int32_t gateStatus = 0;
  // A malformed head answers -1 and leaves reply untouched.
  if (!request || !reply || requestSize < palgate::kHeaderSize || replySize < palgate::kReplyHeadSize) return -1;
  uint32_t iface, method;
  memcpy(&iface, static_cast<uint8_t *>(request) + palgate::kHeaderInterface, 4);
  memcpy(&method, static_cast<uint8_t *>(request) + palgate::kHeaderMethod, 4);
  // An interface or method past its table's end also answers -1 without writing a reply.
  if (iface >= palgate::kInterfaceCount || method >= kGateInterfaceRows[iface].entry.methodCount) return -1;

  uint8_t stackBuffer[kStackReply];
  uint8_t *result = stackBuffer;
  if (replySize > kStackReply) {
    result = static_cast<uint8_t *>(palkAlloc(replySize));
    // On allocation failure the reply carries only the status and replySize in its head, and the
    // call still answers 0.
    if (!result) {
      int32_t full = kPalErrMemoryFull;
      memcpy(reply, &full, 4);
      memcpy(static_cast<uint8_t *>(reply) + 4, &replySize, 4);
      return 0;
    }
  }
  // The whole buffer is zeroed, which is the full 128 bytes when the stack buffer is used.
  memset(result, 0, replySize > kStackReply ? replySize : kStackReply);
  uint32_t need;
  {
    tGateReader reader(request, requestSize);
    tGateWriter writer(result, replySize);
    tGateStub stub = kGateInterfaceRows[iface].entry.stubs[method];
    // A method with a null stub sets kPalErrNotSupported.
    if (stub) stub(reader, writer, &gateStatus);
    else palSetError(&gateStatus, kPalErrNotSupported);
    need = writer.need();
  }
  // The body is copied first, then its first 8 bytes are overwritten with the status and need.
  // need can exceed replySize, which shows the caller the full size the reply took.
  memcpy(reply, result, need < replySize ? need : replySize);
  memcpy(reply, &gateStatus, 4);
  memcpy(static_cast<uint8_t *>(reply) + 4, &need, 4);
  if (result != stackBuffer) palkFree(result);
  return 0;
}

int32_t checkPackageVersion(const uint32_t *version) {
  // A null version or one other than kPalCurrentVersion is refused.
  return version && *version == kPalCurrentVersion ? 0 : kPalErrVersionRefused;
}
