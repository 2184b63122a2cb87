// The installed system inside a test's sandbox, laid out by the build's own
// install step (testing/install/install.sh), so tests run what users install.
#pragma once

#include <string>

namespace qv::testing {

// Installs once per sandbox: the first call runs the install step, later
// calls (in this or another process of the same sandbox) find it done;
// `installedNow` tells which (a second process leaves the configuration its
// first process wrote alone). False, with the reason on stderr, when the
// install step failed.
bool InstallSystem(bool* installedNow = nullptr);

// Replaces /Library/Preferences/QVvisa/visaconf.ini with `text`.
bool WriteVisaConf(const std::string& text);

// Announces a carriol that is not installed (a test carriol) with a
// descriptor /Library/Preferences/QVvisa/Carriol/<name>.ini naming its image.
bool AnnounceCarriol(const std::string& name, const std::string& imagePath);

}  // namespace qv::testing
