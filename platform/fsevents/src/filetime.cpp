/*
 * Fills a QvFileStamp from stat(). A missing path, or a path with a non-directory component, gives
 * a zeroed stamp and 0; any other stat failure returns its errno.
 */
#include "qv/platform/fsevents/filetime.h"

#include <cerrno>
#include <sys/stat.h>

int qvFileStampRead(const char* path, QvFileStamp* out) {
    *out = QvFileStamp{};
    struct stat st;
    if (::stat(path, &st) != 0) {
        int err = errno;
        return err == ENOENT || err == ENOTDIR ? 0 : err;
    }
    out->exists = true;
    out->sec = st.st_mtim.tv_sec;
    out->nsec = st.st_mtim.tv_nsec;
    out->size = static_cast<std::uint64_t>(st.st_size);
    out->ino = st.st_ino;
    out->dev = st.st_dev;
    return 0;
}
