/*
 * Reads a file's last modification time through stat and returns it as an AbsTime.
 */
#include "qv/foundation/osdep/Path.h"

#include "OsdepText.h"

#include <cerrno>
#include <limits>
#include <sys/stat.h>

namespace qv::dsc::osdep {

AbsTime GetFileLastWriteTime(const WideString& path)
{
    std::string os = ToOs(path);
    struct stat st;
    int rc;
    do {
        rc = ::stat(os.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return AbsTime::FromParts(std::numeric_limits<std::int64_t>::min(), 0);
    // st_mtime counts seconds from the Unix epoch, so it is shifted by UnixEpochOffset.
    return AbsTime::FromParts(static_cast<std::int64_t>(st.st_mtime) + AbsTime::UnixEpochOffset, 0);
}

} // namespace qv::dsc::osdep
