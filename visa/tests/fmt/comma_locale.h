// Runs a piece of a test under a process locale whose decimal separator is a
// comma. Uses an installed one, else generates de_DE into a test-owned
// directory with localedef (found through LOCPATH); restores "C" afterwards.
#ifndef QV_VISA_FMT_TESTS_COMMA_LOCALE_H
#define QV_VISA_FMT_TESTS_COMMA_LOCALE_H

#include <clocale>
#include <cstdlib>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace qvfmt::test {

class CommaLocale {
 public:
  CommaLocale() {
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
      if (tryLocale(name)) return;
    char dir[] = "/tmp/qvfmt-locale-XXXXXX";
    if (!mkdtemp(dir)) {
      why_ = "no writable directory for a generated locale";
      return;
    }
    const std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    (void)std::system(cmd.c_str());  // localedef may warn and still produce the locale
    setenv("LOCPATH", dir, 1);
    if (tryLocale("de_DE.UTF-8")) return;
    why_ = "no comma-decimal locale installed and localedef could not make de_DE (package 'locales' missing?)";
  }
  ~CommaLocale() { std::setlocale(LC_ALL, "C"); }
  bool ok() const { return ok_; }
  const std::string &why() const { return why_; }

 private:
  bool tryLocale(const char *name) {
    if (!std::setlocale(LC_ALL, name)) return false;
    ok_ = std::localeconv()->decimal_point[0] == ',';
    if (!ok_) std::setlocale(LC_ALL, "C");
    return ok_;
  }
  bool ok_ = false;
  std::string why_;
};

}  // namespace qvfmt::test

#endif
