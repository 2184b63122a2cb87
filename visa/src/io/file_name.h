// File names handed to viReadToFile and viWriteFromFile.
//
// Internal to the VISA library. A name without ':' is a POSIX path and is
// used unchanged. A name with ':' is a classic colon-separated path
// ("Volume:Folder:File", or ":Folder:File" relative to the working
// directory). Linux has no volume names: a volume that is mounted as
// /Volumes/<name> is found there, any other volume is the root file system.
#pragma once

#include <string>

namespace qvvisa::filename {

// The POSIX form of `name`. Throws std::bad_alloc only.
std::string FixPath(const std::string& name);

}  // namespace qvvisa::filename
