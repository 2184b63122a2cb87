// Standard folders of the three domains.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "qv/platform/cf/bundle.h"

namespace {

// Pairs a folder type code with the folder name under a domain's Library.
struct FolderKind {
  uint32_t type;
  const char *subfolder;
};

// Folder types a caller of this system asks for, relative to a domain's Library.
const FolderKind kFolders[] = {
    {qvcfFrameworksFolderType, "Frameworks"},
    {qvcfPrivateFrameworksFolderType, "PrivateFrameworks"},
    {qvcfPreferencesFolderType, "Preferences"},
    {qvcfApplicationSupportFolderType, "Application Support"},
    {qvcfCachesFolderType, "Caches"},
};

// Creates each prefix of the path in turn. "/a/b" tries "/a" and then "/a/b", and a prefix that
// already exists is accepted. The search starts one past pos, so the leading slash never yields an
// empty prefix.
bool makeDirs(const std::string &path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

extern "C" int qvcfFindFolder(int domain, uint32_t folderType, int create, char *buffer, size_t size) {
  if (!buffer || size == 0) return qvcfParamErr;
  const char *sub = nullptr;
  for (const auto &f : kFolders)
    if (f.type == folderType) sub = f.subfolder;
  if (!sub) return qvcfParamErr;
  std::string root;
  switch (domain) {
    case qvcfUserDomain: {
      const char *home = ::getenv("HOME");
      // An unset or relative HOME gives file-not-found instead of a path relative to the working
      // folder.
      if (!home || *home != '/') return qvcfFileNotFoundErr;
      root = std::string(home) + "/Library";
      break;
    }
    case qvcfLocalDomain: root = "/Library"; break;
    case qvcfSystemDomain: root = "/System/Library"; break;
    default: return qvcfParamErr;
  }
  std::string path = root + "/" + sub;
  struct stat st;
  // An existing non-folder at the path counts as missing.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (!create || !makeDirs(path)) return qvcfFileNotFoundErr;
  }
  // The buffer must hold the path and its terminating zero. When it is too small nothing is
  // written, although with create the folders may already have been made.
  if (path.size() + 1 > size) return qvcfParamErr;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return qvcfNoErr;
}
