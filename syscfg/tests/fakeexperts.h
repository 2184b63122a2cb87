// What the tests that drive the scripted fake expert plug-in share: its
// folders, descriptor sections, script and journal files, and running a
// scenario in a child process (descriptors are scanned once per process).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <qv/testing/fixtures/syscfg/in_child.h>

namespace fakeexperts {

namespace fs = std::filesystem;

inline const fs::path kDescriptors = "/Library/Application Support/Corvane/syscfgcore";
inline const fs::path kCache = "/Library/Preferences/Corvane/syscfgcore";
inline const fs::path kScripts = "/var/tmp/fakeexpert";

inline void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
inline std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline std::string journal(const std::string& factory) { return read(kScripts / (factory + ".journal")); }

// A descriptor section naming one factory of the fake plug-in.
inline std::string section(const std::string& name, const std::string& factory) {
  return "[" + name + "]\nPath = " QV_FAKEEXPERT "\nExpertFactory = " + factory + "\n";
}

// Empty descriptor, cache and script folders.
inline void freshFolders() {
  for (const fs::path& d : {kDescriptors, kCache, kScripts}) {
    fs::remove_all(d);
    fs::create_directories(d);
  }
}

using ::inChild;

}  // namespace fakeexperts
