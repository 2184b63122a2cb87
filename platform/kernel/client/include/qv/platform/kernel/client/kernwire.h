/*
 * Frames between a client process and the kernel host (palkernd) over
 * /var/run/palkern/kernel.sock (SOCK_SEQPACKET, one frame per datagram).
 *
 * Frame: {u32 "QVKH", u16 version, u16 type, u32 sequence, u32 length} and
 * `length` payload bytes, little-endian, at most 64 KiB in all.  Each client
 * thread has a lane (a socket) of its own: the opener's lane sends OPEN, any
 * other thread's first call sends JOIN with the connection's id and token.
 */
#ifndef QV_PLATFORM_KERNEL_CLIENT_KERNWIRE_H
#define QV_PLATFORM_KERNEL_CLIENT_KERNWIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace qv::kernwire {

constexpr uint32_t kMagic = 0x484B5651;  // "QVKH"
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr size_t kMaxFrame = 64 * 1024;
constexpr uint32_t kMaxScalars = 16;
constexpr uint32_t kMaxInband = 4096;

constexpr const char *kSocketPath = "/var/run/palkern/kernel.sock";
constexpr const char *kControlPath = "/var/run/palkern/control.sock";
constexpr const char *kRunDir = "/var/run/palkern";

enum class Type : uint16_t {
  // client to host
  Match = 1,      // class name (NUL-terminated)
  Open = 2,       // u32 service, u32 type, u64 arena base, u64 arena size; arena fd attached
  Join = 3,       // u32 connection id, 16-byte token
  Call = 4,       // see CallRequest
  Close = 5,      // nothing
  Region = 6,     // u64 base, u64 length; descriptor attached
  Unregion = 7,   // u64 base
  Kext = 8,       // u32 operation (1 load, 2 unload), name (NUL-terminated)
  Mapped = 9,     // i32 IOReturn, u64 address: the answer to MAP
  Unmapped = 10,  // i32 IOReturn: the answer to UNMAP
  // host to client
  Matched = 101,   // u32 found, u32 service
  Opened = 102,    // i32 IOReturn, u32 connection id, 16-byte token
  Reply = 104,     // i32 IOReturn, u32 scalar count, u32 structure size, scalars, structure
  Closed = 105,    // i32 IOReturn
  Regioned = 106,  // i32 IOReturn
  KextDone = 108,  // i32 result (0 done, 1 failed)
  Refused = 109,   // i32 IOReturn: sent unasked on a lane the host refuses, which it then closes
  // Upcalls, sent only on a lane whose call is in flight; its wait loop
  // serves them.
  Map = 110,    // u64 file offset, u64 length, u32 protection (kProt*); the file attached
  Unmap = 111,  // u64 address, u64 length (exactly as mapped), u32 kUnmap*
};

enum : uint32_t { kKextLoad = 1, kKextUnload = 2 };
enum : uint32_t { kProtRead = 1, kProtWrite = 2 };
// What UNMAP does with the range: takes it away, or keeps it as private
// pages reading all ones (the device behind it was removed).
enum : uint32_t { kUnmapRemove = 0, kUnmapRevoke = 1 };

// Appends little-endian items to a frame; the header is written at once and
// its length patched by finish().
class Writer {
 public:
  Writer(Type type, uint32_t sequence) : bytes_(kHeaderSize) {
    uint16_t v = kVersion, t = uint16_t(type);
    memcpy(&bytes_[0], &kMagic, 4);
    memcpy(&bytes_[4], &v, 2);
    memcpy(&bytes_[6], &t, 2);
    memcpy(&bytes_[8], &sequence, 4);
  }
  Writer &u32(uint32_t v) { return raw(&v, 4); }
  Writer &i32(int32_t v) { return raw(&v, 4); }
  Writer &u64(uint64_t v) { return raw(&v, 8); }
  Writer &raw(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    // resize and copy: GCC 12 at -O2 misreads insert's inlined copy (-Warray-bounds).
    if (n) {
      const size_t at = bytes_.size();
      bytes_.resize(at + n);
      memcpy(bytes_.data() + at, b, n);
    }
    return *this;
  }
  Writer &text(const char *s) { return raw(s, strlen(s) + 1); }
  const std::vector<uint8_t> &finish() {
    uint32_t len = uint32_t(bytes_.size() - kHeaderSize);
    memcpy(&bytes_[12], &len, 4);
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads a received frame; every read is bounds-checked, and a failed read
// leaves ok() false for the rest.
class Reader {
 public:
  // Checks magic, version and that the length field matches the datagram.
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {
    uint32_t magic = 0, len = 0;
    uint16_t version = 0;
    if (size < kHeaderSize) return;
    memcpy(&magic, data, 4);
    memcpy(&version, data + 4, 2);
    memcpy(&type_, data + 6, 2);
    memcpy(&sequence_, data + 8, 4);
    memcpy(&len, data + 12, 4);
    if (magic != kMagic || version != kVersion || len != size - kHeaderSize) return;
    pos_ = kHeaderSize;
    ok_ = true;
  }
  bool ok() const { return ok_; }
  Type type() const { return Type(type_); }
  uint32_t sequence() const { return sequence_; }
  size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
  bool u32(uint32_t &v) { return raw(&v, 4); }
  bool i32(int32_t &v) { return raw(&v, 4); }
  bool u64(uint64_t &v) { return raw(&v, 8); }
  bool raw(void *p, size_t n) {
    const uint8_t *at = take(n);
    if (at && n) memcpy(p, at, n);
    return at != nullptr;
  }
  // n bytes in place, or null.
  const uint8_t *take(size_t n) {
    if (!ok_ || n > size_ - pos_) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t *at = data_ + pos_;
    pos_ += n;
    return at;
  }
  // The rest of the frame as a NUL-terminated text whose NUL lies inside.
  bool text(std::string &out) {
    size_t n = remaining();
    const uint8_t *at = take(n);
    const void *nul = at ? memchr(at, 0, n) : nullptr;
    if (!nul) {
      ok_ = false;
      return false;
    }
    out.assign(reinterpret_cast<const char *>(at));
    return true;
  }

 private:
  const uint8_t *data_;
  size_t size_, pos_ = 0;
  uint16_t type_ = 0;
  uint32_t sequence_ = 0;
  bool ok_ = false;
};

// CALL: {u32 selector, u32 scalar count, u32 structure-in size, u32 scalar-out
// capacity, u32 structure-out capacity}, the scalars (u64), structure in, the
// caller's current structure out (capacity bytes).
struct CallHead {
  uint32_t selector, scalarCount, structInSize, scalarOutCap, structOutCap;
};

// Sends one frame, with one descriptor attached when fd >= 0; false on error.
bool sendFrame(int socket, const std::vector<uint8_t> &frame, int fd = -1);
// Receives one frame into buffer (resized to the datagram); *fd receives an
// attached descriptor (else -1; extra descriptors are closed).  0 on EOF,
// -1 on error, else the size.  A cut datagram (MSG_TRUNC) is an error.
// flags are added to recvmsg's (MSG_DONTWAIT, say).
long recvFrame(int socket, std::vector<uint8_t> &buffer, int *fd = nullptr, int flags = 0);

// A SOCK_SEQPACKET connection to a Unix socket path, or -1.
int connectSocket(const char *path);

// Kext names: [A-Za-z0-9._-]+, not "." or "..", at most 63 characters.
bool validKextName(const std::string &name);

}  // namespace qv::kernwire

#endif
