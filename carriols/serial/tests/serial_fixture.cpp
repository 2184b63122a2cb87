#include "serial_fixture.h"

#include <qv/testing/Install.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace serialtest {

namespace fs = std::filesystem;

void installSystem() {
    static bool done = false;
    if (done) return;
    done = true;
    ASSERT_TRUE(qv::testing::InstallSystem());
}

void writeConfig(const std::string& text, unsigned mode) {
    const fs::path path = "/Library/Preferences/QVvisa/visaconf.ini";
    const fs::path tmp = path.string() + ".new";
    {
        std::ofstream c(tmp);
        c << text;
    }
    chmod(tmp.c_str(), mode);
    fs::rename(tmp, path);
}

std::string readConfig() {
    std::ifstream in("/Library/Preferences/QVvisa/visaconf.ini");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TtyTree::TtyTree() {
    char tmpl[] = "/tmp/ttyclassXXXXXX";
    m_root = mkdtemp(tmpl);
}

TtyTree::~TtyTree() {
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

void TtyTree::add(const std::string& name, const std::string& devname) {
    const fs::path e = fs::path(m_root) / name;
    fs::create_directories(e / "device");
    std::ofstream(e / "uevent") << "MAJOR=188\nDEVNAME=" << devname << "\n";
}

void TtyTree::remove(const std::string& name) { fs::remove_all(fs::path(m_root) / name); }

bool TtyTree::mountOverSystem() {
    return ::mount(m_root.c_str(), "/sys/class/tty", nullptr, MS_BIND, nullptr) == 0;
}

std::string devName(const std::string& devicePath) { return devicePath.substr(std::string("/dev/").size()); }

}  // namespace serialtest
