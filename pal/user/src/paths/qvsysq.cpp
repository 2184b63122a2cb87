// Standard places of the system.
#include "qv/pal/user/qvsysq.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qv/pal/user/jsonz.h"
#include "qv/platform/nsfoundation/qvns_paths.h"

namespace qvsysq {

// getAdminSessionDir hands this path out as it is, without checking that it exists.
const char *const adminSessionDir = "/var/run";

namespace {

constexpr const char *kComponent = "paluser";
constexpr const char *kMakerFolder = "/Corvane";
constexpr const char *kDefaultTempDir = "/var/tmp/";

// Each use defines a function-local static location holding this file, the line of the use, the
// component name and the given error constant, so a raised status points at the site that raised
// it.
#define QVSYSQ_LOCATION(name, constant) static const qverr_Location name = {__FILE__, __LINE__, kComponent, constant}

// What a raising site adds behind the location members.
struct Details {
  int err = -1;  // errno for "internal_error", or -1
  const char *desc = nullptr;
  const char *pathKey = nullptr;
  const char *path = nullptr;
  // When set, raise also writes fileSize and fread_return into the debug object; only
  // readPathFromFile sets it.
  bool sizes = false;
  uint64_t fileSize = 0, freadReturn = 0;
};

// Sets the code with its location; when the code changed (the first error
// wins), appends the details.
void raise(qverr::Status &st, int32_t code, const qverr_Location &loc, const Details &d) {
  // A false answer means the first-error rule kept the earlier code, and then nothing is appended,
  // so the details always describe the code that won.
  if (!qverr_Status_setCodeWithLocationAndConstant(&st, code, &loc, nullptr)) return;
  // Reserving zero extra bytes answers the place inside the details object, just written with the
  // location members, where more members can be added.
  char *p = qverr_Status_jsonReserve(&st, 0);
  if (!p) return;
  // With this spec, each jsonz add that runs out of room grows the status buffer through the
  // status's own growth hook and retries.
  jsonz::GrowSpec g{qverr::Status::jsonz_growFunc, &st};
  // The default of -1 means no errno, so the internal_error object appears only when a site stores
  // one.
  if (d.err >= 0) {
    p = jsonz::addGeneric(p, "internal_error", jsonz::objectBegin, g);
    p = jsonz::addGeneric(p, "api", "errno", g);
    p = jsonz::addGeneric(p, "code", d.err, g);
    p = jsonz::addGeneric(p, "string", strerror(d.err), g);
    p = jsonz::addGeneric(p, nullptr, jsonz::objectEnd, g);
  }
  if (d.desc) {
    p = jsonz::addGeneric(p, "qvsysq_debug", jsonz::objectBegin, g);
    p = jsonz::addGeneric(p, "desc", d.desc, g);
    if (d.sizes) {
      p = jsonz::addGeneric(p, "fileSize", (unsigned long long)d.fileSize, g);
      p = jsonz::addGeneric(p, "fread_return", (unsigned long long)d.freadReturn, g);
    }
    // A key with a null path still appears, with an empty string as its value.
    if (d.pathKey) p = jsonz::addGeneric(p, d.pathKey, d.path ? d.path : "", g);
    jsonz::addGeneric(p, nullptr, jsonz::objectEnd, g);
  }
}

// Out of memory records only the code and location, with no details object.
void memoryFull(qverr::Status &st) {
  QVSYSQ_LOCATION(loc, "qvapalerr_memoryFull");
  qverr_Status_setCodeWithLocationAndConstant(&st, qvapalerr_memoryFull, &loc, nullptr);
}

// assign and append record memoryFull on failure and return false, so a caller stops with one
// test.
bool assign(String &s, const char *text, qverr::Status &st) {
  if (s.assign(text)) return true;
  memoryFull(st);
  return false;
}

bool append(String &s, const char *text, qverr::Status &st) {
  if (s.append(text)) return true;
  memoryFull(st);
  return false;
}

// Asks for the Application Support folder of the domain, trims it, then appends the maker folder;
// for example ".../Application Support/" first becomes ".../Application Support" and then gains
// "/" plus the maker name.
void appDataDir(int domain, String &dir, qverr::Status &st) {
  String found;
  callNSSearchPathForDirectoriesInDomains(kApplicationSupport, domain, found, st);
  // When the lookup fails, dir is left untouched.
  if (st.code < 0) return;
  if (!assign(dir, found.c_str(), st)) return;
  trimDir(dir);
  append(dir, kMakerFolder, st);
}

// Each entry point returns at once when the status already holds an error, so a chain of calls
// keeps the first failure.
void getQVSharedDir_(String &dir, qverr::Status &st) {
  if (st.code < 0) return;
  appDataDir(kLocalDomain, dir, st);
}

void getUserAppDataDir_(String &dir, bool create, qverr::Status &st) {
  if (st.code < 0) return;
  appDataDir(kUserDomain, dir, st);
  // Only the user folder is created, with each missing parent made through createPrivateDir (mode
  // 0700).
  if (create && st.code >= 0) createDirWithParents(dir.c_str(), createPrivateDir, st, nullptr);
}

// TMPDIR is used as it is, even when it is empty; only an unset variable falls back to /var/tmp/.
const char *tempFolder() {
  const char *t = getenv("TMPDIR");
  return t ? t : kDefaultTempDir;
}

// The name is created, not merely chosen: a name handed out unopened could
// be taken by someone else before its user opens it.
void tmpnam_(String &name, qverr::Status &st) {
  if (st.code < 0) return;
  String pattern;
  const char *folder = tempFolder();
  size_t len = strlen(folder);
  if (!assign(pattern, folder, st)) return;
  // A separator is added only when one is missing: "/tmp" gives "/tmp/XXXXXX", "/var/tmp/" gives
  // "/var/tmp/XXXXXX", and an empty folder gives "/XXXXXX".
  if ((len == 0 || folder[len - 1] != '/') && !append(pattern, "/", st)) return;
  if (!append(pattern, "XXXXXX", st)) return;
  // mkstemp replaces the six X characters in place and creates the file exclusively, readable and
  // writable only by its owner.
  int fd = mkstemp(pattern.data());
  if (fd < 0) {
    QVSYSQ_LOCATION(loc, "qvapalerr_osFault");
    Details d;
    d.err = errno;
    d.desc = "mkstemp failed";
    d.pathKey = "path";
    d.path = folder;
    raise(st, qvapalerr_osFault, loc, d);
    return;
  }
  // Only the descriptor is closed; the empty file stays behind for the caller to open by name.
  close(fd);
  assign(name, pattern.c_str(), st);
}

}  // namespace

void callNSSearchPathForDirectoriesInDomains(MacDir kind, int domain, String &dir, qverr::Status &st) {
  // Unknown domains map to mask 0 and unknown kinds to directory 0, and the lookup then runs with
  // those values.
  unsigned mask = domain == kUserDomain ? qvnsUserDomainMask : domain == kLocalDomain ? qvnsLocalDomainMask : 0;
  unsigned directory = kind == kApplicationSupport ? unsigned(qvnsApplicationSupportDirectory) : 0;
  char first[4096];
  // Only the first match is requested (count 1), into a 4096-byte buffer; a zero length or an
  // empty string counts as not found.
  size_t n = qvnsSearchPathForDirectoriesInDomains(directory, mask, 1, first, sizeof first);
  if (n == 0 || first[0] == 0) {
    QVSYSQ_LOCATION(loc, "-52006");
    Details d;
    d.desc = "NSSearchPathForDirectoriesInDomains failed";
    raise(st, qvapalerr_resourceNotFound, loc, d);
    return;
  }
  // An error already in the status leaves dir unchanged.
  if (st.code >= 0) assign(dir, first, st);
}

// Strips trailing slashes and whitespace, then only leading whitespace, not leading slashes; for
// example "  /a/b/ \n" becomes "/a/b", and "/" becomes empty.
void trimDir(String &dir) {
  char *p = dir.data();
  if (!p) return;
  uint64_t n = dir.size();
  while (n > 0 && (p[n - 1] == '/' || p[n - 1] == ' ' || p[n - 1] == '\t' || p[n - 1] == '\n' || p[n - 1] == '\r'))
    --n;
  uint64_t lead = 0;
  while (lead < n && (p[lead] == ' ' || p[lead] == '\t' || p[lead] == '\n' || p[lead] == '\r')) ++lead;
  memmove(p, p + lead, n - lead);
  dir.truncate(n - lead);
}

// The shared, shared-32 and common app-data folders all resolve to the same local-domain folder.
void getQVSharedDir(String &dir, qverr::Status &st) { getQVSharedDir_(dir, st); }
void getQVShared32Dir(String &dir, qverr::Status &st) { getQVSharedDir_(dir, st); }
void getCommonAppDataDir(String &dir, qverr::Status &st) { getQVSharedDir_(dir, st); }
void getUserAppDataDir(String &dir, bool create, qverr::Status &st) { getUserAppDataDir_(dir, create, st); }

void getAdminSessionDir(String &dir, qverr::Status &st) {
  if (st.code < 0) return;
  assign(dir, adminSessionDir, st);
}

void getTempDir(String &dir, qverr::Status &st) {
  if (st.code < 0) return;
  assign(dir, tempFolder(), st);
}

void tmpnam(String &name, qverr::Status &st) { tmpnam_(name, st); }

void createPrivateDir(const char *path, qverr::Status &st, bool *existed) {
  if (st.code < 0) return;
  // The 0700 mode is further reduced by the process umask.
  if (mkdir(path, 0700) == 0) {
    if (existed) *existed = false;
    return;
  }
  const int err = errno;
  Details d;
  d.err = err;
  d.pathKey = "path";
  d.path = path;
  if (err == EEXIST) {
    struct stat sb;
    if (stat(path, &sb) != 0) return;  // cannot be examined: treated as success
    // An existing directory counts as success and sets existed; a path that exists but is not a
    // directory is a name collision.
    if (S_ISDIR(sb.st_mode)) {
      if (existed) *existed = true;
      return;
    }
    QVSYSQ_LOCATION(loc, "qvapalerr_objectNameCollision");
    d.desc = "path exist but not a dir";
    raise(st, qvapalerr_objectNameCollision, loc, d);
  } else if (err == ENOENT) {
    QVSYSQ_LOCATION(loc, "qvapalerr_resourceNotFound");
    d.desc = "parent not found";
    // The errno object is still written, but the path member is left out for a missing parent.
    d.pathKey = nullptr;
    raise(st, qvapalerr_resourceNotFound, loc, d);
  } else {
    QVSYSQ_LOCATION(loc, "qvapalerr_osFault");
    d.desc = "mkdir failed";
    raise(st, qvapalerr_osFault, loc, d);
  }
}

// Tries the whole path first; each resourceNotFound cuts the path at its last '/' and retries the
// parent. Once a level succeeds, the cuts are undone one by one and each deeper level is created.
// For example, with only "/a" present: tries "/a/b/c", then "/a/b", then "/a", then creates "/a/b"
// and "/a/b/c".
void createDirWithParents(const char *path, CreateDirFn create, qverr::Status &st, bool *existed) {
  if (st.code < 0 || !path || !create) return;
  String work;
  if (!assign(work, path, st)) return;
  if (existed) *existed = true;
  char *w = work.data();
  tSSVector<uint64_t> cuts;
  // The descent uses a private status, because the first-error rule would otherwise keep a deeper
  // level's not-found in st.
  qverr::Status local;
  bool localExisted = false;
  create(w, local, &localExisted);
  uint64_t end = work.size();
  while (local.code == qvapalerr_resourceNotFound) {
    uint64_t slash = end;
    while (slash > 0 && w[slash - 1] != '/') --slash;
    // slash is one past the last '/' before end (0: none).
    if (slash <= 1) break;  // no '/' or only the leading one: give up
    --slash;
    if (!cuts.append(slash)) {
      memoryFull(st);
      return;
    }
    // Writing a NUL at the slash ends the string at the parent directory.
    w[slash] = 0;
    end = slash;
    // The code and details are reset so the next attempt can raise again; a details buffer returns
    // to "{}".
    local.code = 0;
    if (local.json) qverr_Status_jsonSet(&local, "{}");
    create(w, local, &localExisted);
  }
  // Any other failure, including not-found when no shorter parent is left, is copied into st.
  if (local.code < 0) {
    qverr_Status_assign(&st, &local, nullptr);
    return;
  }
  if (existed) *existed = *existed && localExisted;
  // The last recorded cut is the shallowest, so walking the cuts backwards restores one '/' at a
  // time, from the parent down to the full path; the first error stops the loop.
  for (uint32_t i = cuts.size(); i > 0 && st.code >= 0; --i) {
    w[cuts[i - 1]] = '/';
    create(w, st, nullptr);
  }
}

void readPathFromFile(const char *path, ByteVector &contents, qverr::Status &st) {
  if (st.code < 0) return;
  // A null path is reported as not found, with EINVAL as the errno.
  FILE *f = path ? fopen(path, "rb") : nullptr;
  if (!f) {
    QVSYSQ_LOCATION(loc, "qvapalerr_resourceNotFound");
    Details d;
    d.err = path ? errno : EINVAL;
    d.desc = "error opening file";
    d.pathKey = "filename";
    d.path = path;
    raise(st, qvapalerr_resourceNotFound, loc, d);
    return;
  }
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  rewind(f);
  // Sizes of UINT32_MAX or more are refused with EFBIG, so size + 1 still fits the 32-bit resize.
  if (size < 0 || uint64_t(size) >= UINT32_MAX) {
    QVSYSQ_LOCATION(loc, "qvapalerr_osFault");
    Details d;
    d.err = size < 0 ? errno : EFBIG;
    d.desc = "didn't read full content of file";
    d.sizes = true;
    d.fileSize = size < 0 ? 0 : uint64_t(size);
    d.pathKey = "filename";
    d.path = path;
    raise(st, qvapalerr_osFault, loc, d);
    fclose(f);
    return;
  }
  // The extra byte holds the NUL written after the data.
  if (!contents.resize(uint32_t(size) + 1)) {
    memoryFull(st);
    fclose(f);
    return;
  }
  // errno is cleared so that a short read at end of file reports 0 instead of a stale value.
  errno = 0;
  size_t got = fread(contents.data(), 1, size_t(size), f);
  if (got != size_t(size)) {
    QVSYSQ_LOCATION(loc, "qvapalerr_osFault");
    Details d;
    d.err = errno;
    d.desc = "didn't read full content of file";
    d.sizes = true;
    d.fileSize = uint64_t(size);
    d.freadReturn = got;
    d.pathKey = "filename";
    d.path = path;
    raise(st, qvapalerr_osFault, loc, d);
  }
  // The terminator is written even after a short read; contents keep the full size.
  contents[uint32_t(size)] = 0;
  fclose(f);
}

}  // namespace qvsysq
