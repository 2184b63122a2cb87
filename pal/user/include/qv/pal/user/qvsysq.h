// qvsysq: the system's standard places. Every operation does nothing when
// the status already holds an error, and reports its own failures into it
// with a code, a location and JSON details ("internal_error", "qvsysq_debug").
#pragma once

#include "qv/pal/palContainers.h"
#include "qv/pal/user/qverr/Status.h"

namespace qvsysq {

using String = tSSBasicString<char>;
using ByteVector = tSSVector<char>;

enum MacDir { kApplicationSupport = 0 };
enum MacDomainMask { kUserDomain = 0, kLocalDomain = 1 };

extern const char *const adminSessionDir;  // "/var/run"

// The local machine's application-support folder + "/Corvane" (all three).
void getQVSharedDir(String &dir, qverr::Status &status);
void getQVShared32Dir(String &dir, qverr::Status &status);
void getCommonAppDataDir(String &dir, qverr::Status &status);
// The user's application-support folder + "/Corvane"; with create, made
// (with missing parents) as private folders.
void getUserAppDataDir(String &dir, bool create, qverr::Status &status);
void getAdminSessionDir(String &dir, qverr::Status &status);
// $TMPDIR, or "/var/tmp/" when it is not set.
void getTempDir(String &dir, qverr::Status &status);
// A new temporary file in the temporary folder, created exclusively (mode
// 0600) and left in place; its name goes to name.
void tmpnam(String &name, qverr::Status &status);

typedef void (*CreateDirFn)(const char *path, qverr::Status &status, bool *existed);
// A folder with access for its owner only (0700); existed answers whether
// it was there already.
void createPrivateDir(const char *path, qverr::Status &status, bool *existed = nullptr);
// Creates path with create, making missing parents from the outermost in.
void createDirWithParents(const char *path, CreateDirFn create, qverr::Status &status, bool *existed = nullptr);
// The file's bytes and a terminating zero.
void readPathFromFile(const char *path, ByteVector &contents, qverr::Status &status);

void callNSSearchPathForDirectoriesInDomains(MacDir kind, int domain, String &dir, qverr::Status &status);
void trimDir(String &dir);

}  // namespace qvsysq
