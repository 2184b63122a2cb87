/*
 * Carries frames over the simulated-bus socket and serializes device lists. A frame is a u32
 * length (header plus payload, in host byte order) followed by a Header and the payload: sendFrame
 * gathers all three into sendmsg calls, and recvFrame reads them back with exact-size reads.
 * encodeDevices writes a little-endian device list that decodeDevices reads through a
 * bounds-checked Reader, leaving the output untouched on any short or oversized field.
 */
#include "qv/platform/iokit/usbsim_wire.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace qv::usbsim::wire {

namespace {

// Rewrites the caller's iovecs in place to track progress after partial sends; MSG_NOSIGNAL makes
// a closed peer an error rather than SIGPIPE.
bool writeAll(int fd, iovec *iov, int count) {
  while (count > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Drops entries sent in full: n=10 over lengths 4 and 16 skips the first and leaves 6 bytes
    // sent of the second.
    while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
      n -= static_cast<ssize_t>(iov->iov_len);
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + n;
      iov->iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

// End of stream before size bytes arrive counts as failure.
bool readAll(int fd, void *buf, size_t size) {
  auto *p = static_cast<char *>(buf);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

struct Reader {
  const uint8_t *p;
  size_t left;
  bool get(void *out, size_t n) {
    if (n == 0) return true;
    if (n > left) return false;
    std::memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
  bool get32(uint32_t &x) {
    uint8_t b[4];
    if (!get(b, 4)) return false;
    x = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    return true;
  }
};

}  // namespace

bool sendFrame(int fd, const Header &h, const void *payload, size_t size) {
  // The length prefix counts the header but not itself, so the payload is limited to kMaxFrame
  // minus the header.
  if (size > kMaxFrame - sizeof h) return false;
  uint32_t len = static_cast<uint32_t>(sizeof h + size);
  iovec iov[3] = {{&len, sizeof len},
                  {const_cast<Header *>(&h), sizeof h},
                  {const_cast<void *>(payload), size}};
  return writeAll(fd, iov, size ? 3 : 2);
}

bool recvFrame(int fd, Frame &f) {
  uint32_t len = 0;
  if (!readAll(fd, &len, sizeof len)) return false;
  // The length is checked before the payload buffer is sized from it.
  if (len < sizeof(Header) || len > kMaxFrame) return false;
  if (!readAll(fd, &f.h, sizeof f.h)) return false;
  f.payload.resize(len - sizeof(Header));
  return f.payload.empty() || readAll(fd, f.payload.data(), f.payload.size());
}

std::vector<uint8_t> encodeDevices(const std::vector<DeviceRecord> &devices) {
  std::vector<uint8_t> v;
  put32(v, static_cast<uint32_t>(devices.size()));
  for (auto &d : devices) {
    put32(v, static_cast<uint32_t>(d.id));
    put32(v, static_cast<uint32_t>(d.id >> 32));
    put32(v, d.location);
    v.push_back(d.currentConfig);
    put32(v, static_cast<uint32_t>(d.deviceDescriptor.size()));
    v.insert(v.end(), d.deviceDescriptor.begin(), d.deviceDescriptor.end());
    put32(v, static_cast<uint32_t>(d.configurations.size()));
    for (auto &c : d.configurations) {
      put32(v, static_cast<uint32_t>(c.size()));
      v.insert(v.end(), c.begin(), c.end());
    }
  }
  return v;
}

bool decodeDevices(const uint8_t *bytes, size_t size, std::vector<DeviceRecord> &out) {
  Reader r{bytes, size};
  uint32_t count;
  if (!r.get32(count)) return false;
  std::vector<DeviceRecord> devices;
  for (uint32_t i = 0; i < count; ++i) {
    DeviceRecord d;
    uint32_t lo, hi, n;
    if (!r.get32(lo) || !r.get32(hi) || !r.get32(d.location) || !r.get(&d.currentConfig, 1))
      return false;
    d.id = lo | static_cast<uint64_t>(hi) << 32;
    // A length above the remaining bytes fails here, before resize allocates it.
    if (!r.get32(n) || n > r.left) return false;
    d.deviceDescriptor.resize(n);
    if (!r.get(d.deviceDescriptor.data(), n)) return false;
    uint32_t configs;
    // More than 255 configurations is treated as malformed.
    if (!r.get32(configs) || configs > 255) return false;
    for (uint32_t k = 0; k < configs; ++k) {
      if (!r.get32(n) || n > r.left) return false;
      std::vector<uint8_t> c(n);
      if (!r.get(c.data(), n)) return false;
      d.configurations.push_back(std::move(c));
    }
    devices.push_back(std::move(d));
  }
  out = std::move(devices);
  return true;
}

}  // namespace qv::usbsim::wire
