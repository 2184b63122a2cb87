// Frame transport over SOCK_SEQPACKET lanes, with one descriptor at most.
#include "qv/platform/kernel/client/kernwire.h"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <new>

namespace qv::kernwire {

bool sendFrame(int socket, const std::vector<uint8_t> &frame, int fd) {
  if (frame.size() > kMaxFrame) return false;
  iovec iov{const_cast<uint8_t *>(frame.data()), frame.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    ssize_t n = sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n >= 0) return size_t(n) == frame.size();
    if (errno != EINTR) return false;
  }
}

namespace {

// One receive area per thread: a frame costs its own bytes, not 64 KiB.  The
// pointer is trivially destructible and the area is freed by a thread-exit
// key, which runs after every C++ thread-local destructor (and not at all for
// the thread that calls exit): clean-up code that still receives on its way
// out finds a live area, or a fresh one.
thread_local uint8_t *tScratch = nullptr;
pthread_key_t gScratchKey;

void freeScratch(void *area) {
  delete[] static_cast<uint8_t *>(area);
  tScratch = nullptr;
}

uint8_t *scratch() {
  if (tScratch) return tScratch;
  static const bool keyed = pthread_key_create(&gScratchKey, freeScratch) == 0;
  auto *area = new (std::nothrow) uint8_t[kMaxFrame];
  if (area && keyed && pthread_setspecific(gScratchKey, area) != 0) {
    delete[] area;
    area = nullptr;
  }
  tScratch = area;
  return area;
}

}  // namespace

long recvFrame(int socket, std::vector<uint8_t> &buffer, int *fd, int flags) {
  if (fd) *fd = -1;
  uint8_t *area = scratch();
  if (!area) return -1;
  iovec iov{area, kMaxFrame};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | flags);
  while (n < 0 && errno == EINTR);
  // Descriptors first, so none leaks whatever the frame holds.
  for (cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (fd && *fd < 0) *fd = got;
      else close(got);
    }
  }
  if (n < 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    if (fd && *fd >= 0) {
      close(*fd);
      *fd = -1;
    }
    return -1;
  }
  buffer.assign(area, area + n);
  return n;
}

int connectSocket(const char *path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool validKextName(const std::string &name) {
  if (name.empty() || name.size() > 63 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qv::kernwire
