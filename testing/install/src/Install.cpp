/*
 * Prepares a sandbox's installed system: InstallSystem runs the build's install script once,
 * serialized by an flock and recorded by a marker file, and the other functions write preference
 * files.
 */
#include <qv/testing/Install.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qv::testing {
namespace fs = std::filesystem;

namespace {

const fs::path kPrefs = "/Library/Preferences/QVvisa";
// Written once the install step succeeded in this sandbox.
const fs::path kDone = "/Library/.qv-installed";

// Directory errors are ignored here; a parent that could not be made shows up as a failed write,
// which returns false.
bool writeText(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::trunc);
    return static_cast<bool>(out << text) && static_cast<bool>(out.flush());
}

}  // namespace

bool InstallSystem(bool* installedNow) {
    if (installedNow != nullptr) *installedNow = false;
    if (fs::exists(kDone)) return true;
    // Processes of one sandbox install one after the other.
    const int lock = ::open("/Library/.qv-install.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        std::perror("InstallSystem: /Library/.qv-install.lock");
        if (lock >= 0) ::close(lock);
        return false;
    }
    // Checked again under the lock: a process that waited finds the marker of the one that
    // installed and returns true with installedNow false.
    bool ok = fs::exists(kDone);
    if (!ok) {
        const std::string command =
            std::string("CMAKE_COMMAND='") + QV_CMAKE_COMMAND + "' '" QV_INSTALL_SCRIPT "' '" + QV_BUILD_DIR + "'";
        const int rc = std::system(command.c_str());
        // The marker is written only when the script exits 0, so a failed install is tried again
        // by the next call.
        ok = rc == 0 && writeText(kDone, "");
        if (ok && installedNow != nullptr) *installedNow = true;
        if (!ok) std::fprintf(stderr, "InstallSystem: %s failed (%d)\n", command.c_str(), rc);
    }
    ::close(lock);
    // Closing the descriptor released the flock; the lock file stays.
    return ok;
}

bool WriteVisaConf(const std::string& text) {
    return writeText(kPrefs / "visaconf.ini", text);
}

bool AnnounceCarriol(const std::string& name, const std::string& imagePath) {
    return writeText(kPrefs / "Carriol" / (name + ".ini"),
                     "[CARRIOLS]\nNumberOfCarriols=1\ncarriolEnabled0=1\nLibName0=" + imagePath + "\n");
}

}  // namespace qv::testing
