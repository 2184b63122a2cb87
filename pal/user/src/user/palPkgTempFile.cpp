// Files of the layer's shared directory.
#include "palPkgTempFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qv/pal/palBase.h"

namespace {

const char kDirectory[] = "/var/tmp/qvpal";
constexpr int kMaxDepth = 32;  // deeper trees are left in place

// The directory, sticky and writable by all; -1 when it is not a directory
// of its own (a link or a file planted in its place).
int openDirectory() {
  // A failing mkdir is ignored, as when the directory exists; O_NOFOLLOW refuses a link in its
  // place and fstat refuses a non-directory.
  mkdir(kDirectory, 01777);
  int fd = ::open(kDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 07777) != 01777) fchmod(fd, 01777);  // not narrowed by the umask
  return fd;
}

// Rejects null, empty, '.', '..' and any name with a slash, so openat and unlinkat stay inside the
// directory they are given.
bool plainName(const char *name) {
  return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Removes name inside dir: unlinks files and links; empties and removes
// directories, never following a link.
void removeAt(int dir, const char *name, int depth) {
  // unlinkat without AT_REMOVEDIR removes files and the links themselves; only EISDIR goes on to
  // empty the directory. At depth kMaxDepth the directory is left, so its parents' rmdir fails
  // too.
  if (unlinkat(dir, name, 0) == 0 || errno != EISDIR || depth >= kMaxDepth) return;
  int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return;
  // fdopendir takes over sub, so closedir closes it.
  if (DIR *d = fdopendir(sub)) {
    while (struct dirent *e = readdir(d))
      if (plainName(e->d_name)) removeAt(dirfd(d), e->d_name, depth + 1);
    closedir(d);
  } else {
    ::close(sub);
  }
  unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

tPkgTempFile *tPkgTempFile::open(const char *name, int32_t *status) {
  if (palIsError(*status)) return nullptr;
  if (!plainName(name)) {
    palSetError(status, kPalErrOsCall);
    return nullptr;
  }
  size_t pathLength = strlen(kDirectory) + 1 + strlen(name);
  auto *file = static_cast<tPkgTempFile *>(malloc(sizeof(tPkgTempFile) + pathLength + 1));
  if (!file) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  file->path_ = reinterpret_cast<char *>(file + 1);
  // The path shares the malloc with the object; any length other than the expected one fails.
  if (snprintf(file->path_, pathLength + 1, "%s/%s", kDirectory, name) != int(pathLength)) {
    free(file);
    palSetError(status, kPalErrStringMemoryFull);
    return nullptr;
  }
  int dir = openDirectory();
  // The umask narrows O_CREAT's 0666, hence the fchmod below; O_NOFOLLOW refuses a link as the
  // last component.
  file->fd_ = dir < 0 ? -1 : openat(dir, name, O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (dir >= 0) ::close(dir);
  struct stat st;
  if (file->fd_ >= 0 && (fstat(file->fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    ::close(file->fd_);  // a link, a device, a pipe or a second name of another file
    file->fd_ = -1;
  }
  if (file->fd_ < 0) {
    free(file);
    palSetError(status, kPalErrOsCall);
    return nullptr;
  }
  // st is filled here, since fd_ stays open only when fstat succeeded.
  if ((st.st_mode & 0777) != 0666) fchmod(file->fd_, 0666);  // every user's processes open and lock it
  return file;
}

void tPkgTempFile::close(tPkgTempFile *file) {
  if (!file) return;
  ::close(file->fd_);
  free(file);
}

int32_t tPkgTempFile::lock(short type, uint32_t blocking, int32_t *status) {
  if (palIsError(*status)) return *status;
  // l_start and l_len of 0 lock the whole file, however it grows.
  struct flock l = {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  int r;
  // A blocking lock retries after a signal; a non-blocking one that is refused reports
  // kPalErrTimeout.
  do {
    r = fcntl(fd_, blocking ? F_SETLKW : F_SETLK, &l);
  } while (r != 0 && errno == EINTR && blocking);
  if (r != 0) palSetError(status, blocking ? kPalErrOsCall : kPalErrTimeout);
  return *status;
}

int32_t tPkgTempFile::writeLock(uint32_t blocking, int32_t *status) { return lock(F_WRLCK, blocking, status); }
int32_t tPkgTempFile::readLock(uint32_t blocking, int32_t *status) { return lock(F_RDLCK, blocking, status); }

void tPkgTempFile::unlock() {
  struct flock l = {};
  l.l_type = F_UNLCK;
  l.l_whence = SEEK_SET;
  fcntl(fd_, F_SETLK, &l);
}

uint32_t tPkgTempFile::getSize(int32_t *status) {
  if (palIsError(*status)) return 0;
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    palSetError(status, kPalErrOsCall);
    return 0;
  }
  // Sizes of 4 GiB or more are truncated to 32 bits.
  return uint32_t(st.st_size);
}

void tPkgTempFile::truncate(uint32_t length, int32_t *status) {
  if (palIsError(*status)) return;
  if (ftruncate(fd_, off_t(length)) != 0) palSetError(status, kPalErrOsCall);
}

void *tPkgTempFile::mmap(void *address, size_t length, int protection, int flags, long offset, int32_t *status) {
  if (palIsError(*status)) return nullptr;
  void *p = ::mmap(address, length, protection, flags, fd_, offset);
  if (p == MAP_FAILED) {
    palSetError(status, kPalErrOsCall);
    return nullptr;
  }
  return p;
}

void tPkgTempFile::munmap(void *address, size_t length) { ::munmap(address, length); }

void pkgCleanupTempDirectory() {
  int dir = openDirectory();
  if (dir < 0) return;
  // fdopendir owns the descriptor it gets and closedir closes it, so listing is a duplicate and
  // dir stays open for removeAt.
  int listing = dup(dir);
  DIR *d = listing < 0 ? nullptr : fdopendir(listing);
  if (!d) {
    if (listing >= 0) ::close(listing);
    ::close(dir);
    return;
  }
  while (struct dirent *e = readdir(d)) {
    // The two lock files are kept; every other entry is removed.
    if (!plainName(e->d_name) || !strcmp(e->d_name, ".initClnLock") || !strcmp(e->d_name, ".proc1Lock")) continue;
    removeAt(dir, e->d_name, 0);
  }
  closedir(d);
  ::close(dir);
}

void pkgRecursiveDeletePath(const char *path) {
  // Unlike open, path may hold slashes and resolves against the working directory; a link at its
  // end is unlinked, not followed.
  if (path) removeAt(AT_FDCWD, path, 0);
}
