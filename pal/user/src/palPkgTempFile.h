// Files of the layer's shared directory "/var/tmp/qvpal": the start-up lock
// files and (with the memory manager) named shared segments.
//
// Any local user can write in the directory, so it is sticky (nobody
// removes or renames another's files), and files are opened without
// following links and must be plain files with one name; their mode is set
// on the descriptor, never through a path.
#pragma once

#include <stddef.h>
#include <stdint.h>

class tPkgTempFile {
 public:
  // The file name inside the directory ("/" and "." names are refused);
  // null with -50202 (cannot be opened), -50352 or -52000.
  static tPkgTempFile *open(const char *name, int32_t *status);
  static void close(tPkgTempFile *file);
  // blocking non-zero: wait. Failure: -50202 when waiting, -50550 when not.
  int32_t writeLock(uint32_t blocking, int32_t *status);
  int32_t readLock(uint32_t blocking, int32_t *status);
  void unlock();
  uint32_t getSize(int32_t *status);
  void truncate(uint32_t length, int32_t *status);
  void *mmap(void *address, size_t length, int protection, int flags, long offset, int32_t *status);
  static void munmap(void *address, size_t length);
  int descriptor() const { return fd_; }
  const char *path() const { return path_; }

 private:
  int32_t lock(short type, uint32_t blocking, int32_t *status);
  char *path_;
  int32_t fd_;
};

// Removes everything in the shared directory but the two lock files,
// without following links.
void pkgCleanupTempDirectory();
// Removes a file, or a directory with its contents (links themselves, never
// what they point to).
void pkgRecursiveDeletePath(const char *path);
