/*
 * Builds the application-support path of the user's or the local domain from strings alone,
 * without touching the file system. homeFolder supplies the home folder for the user's domain, and
 * the exported function copies the single chosen path into the caller's buffer.
 */
#include "qv/platform/nsfoundation/qvns_paths.h"

#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// HOME wins when it is set and non-empty; otherwise the password entry of the real user id is
// used, and an empty string comes back when neither gives a folder.
std::string homeFolder() {
  const char *home = getenv("HOME");
  if (home && *home) return home;
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return std::string();
}

}  // namespace

extern "C" size_t qvnsSearchPathForDirectoriesInDomains(unsigned directory, unsigned domainMask, int expandTilde,
                                                         char *first, size_t size) {
  if (directory != qvnsApplicationSupportDirectory || !first || size == 0) return 0;
  std::string path;
  // The user's domain comes first, as in the original's answer order.
  if (domainMask & qvnsUserDomainMask) {
    // Without tilde expansion the literal "~" takes the home's place and no lookup happens.
    std::string home = expandTilde ? homeFolder() : std::string("~");
    if (home.empty()) return 0;
    path = home + "/Library/Application Support";
  } else if (domainMask & qvnsLocalDomainMask) {
    path = "/Library/Application Support";
  } else {
    return 0;
  }
  // Room is needed for the terminator too: the 28-character local path needs a size of 29 or more.
  if (path.size() + 1 > size) return 0;
  memcpy(first, path.c_str(), path.size() + 1);
  return 1;
}
