// Test fixture for the VISA API against the I/O test carriol, inside the
// sandbox: writes the carriol descriptor (and an alias configuration) into
// the sandbox's /Library, opens a resource manager per test and reaches the
// carriol's state in this process.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "iotest_carriol.h"
#include "visa.h"

namespace iotest {

inline constexpr const char *kConfigDir = "/Library/Preferences/QVvisa";
inline constexpr const char *kAlias = "myFull";
inline constexpr const char *kAliasResource = "IOTEST0::FULL::INSTR";

inline void MakeDirs(const std::string &path) {
  for (std::size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

inline void WriteFile(const std::string &path, const std::string &text) {
  MakeDirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << text;
}

// Lays out the configuration once per process, before the first
// viOpenDefaultRM loads the carriols.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The library finds its shared state through its installed file.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&viOpenDefaultRM), &info) && info.dli_fname) {
      MakeDirs("/Library/Frameworks/VISA.framework/Versions/Current");
      ::symlink(info.dli_fname, "/Library/Frameworks/VISA.framework/Versions/Current/VISA");
    }
    WriteFile(std::string(kConfigDir) + "/Carriol/IoTest.ini",
              std::string("[CARRIOLS]\nNumberOfCarriols=1\ncarriolEnabled0=1\nLibName0=") + IOTEST_CARRIOL_PATH +
                  "\n");
    WriteFile(std::string(kConfigDir) + "/visaconf.ini",
              std::string("[ALIASES]\nNumAliases=1\nAlias0=\"'") + kAlias + "','" + kAliasResource + "'\"\n");
  }
};

inline ::testing::Environment *const gEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

inline IoTestState *CarriolState() {
  // The library has loaded the carriol already; this finds the same instance.
  void *lib = dlopen(IOTEST_CARRIOL_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return nullptr;
  auto get = reinterpret_cast<IoTestGetStateFn>(dlsym(lib, "IoTestGetState"));
  return get ? get() : nullptr;
}

inline IoTestCompleteFn CarriolComplete() {
  void *lib = dlopen(IOTEST_CARRIOL_PATH, RTLD_NOW | RTLD_NOLOAD);
  return lib ? reinterpret_cast<IoTestCompleteFn>(dlsym(lib, "IoTestComplete")) : nullptr;
}

inline IoTestRaiseFn CarriolRaise() {
  void *lib = dlopen(IOTEST_CARRIOL_PATH, RTLD_NOW | RTLD_NOLOAD);
  return lib ? reinterpret_cast<IoTestRaiseFn>(dlsym(lib, "IoTestRaise")) : nullptr;
}

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    state_ = CarriolState();
    ASSERT_NE(state_, nullptr);
    state_->Reset();
  }
  void TearDown() override {
    if (rm_) viClose(rm_);
  }

  ViSession Open(const char *name) {
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(rm_, name, VI_NULL, 0, &vi), VI_SUCCESS) << name;
    state_->Reset();  // the log starts after the open
    return vi;
  }

  std::vector<std::string> Log() { return state_->Log(); }

  ViSession rm_ = VI_NULL;
  IoTestState *state_ = nullptr;
};

}  // namespace iotest
