// Line-oriented text file; see qv/dsc/osdep/TextFile.h.
#include "qv/shared/proc/TextFile.h"

#include <cerrno>

#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/OSException.h"

namespace qv::dsc::osdep {

namespace {
const char* const kModes[] = {"r", "r+", "w", "w+", "a", "a+"};
}

TextFile::TextFile(const NarrowString& path, Mode mode, bool tolerateFailure) {
  const int m = static_cast<int>(mode);
  // An out-of-range mode is rejected before it can index kModes; when tolerated, the object is
  // left not open.
  if (m < 0 || m > 5) {
    if (tolerateFailure) return;
    QV_DSC_THROW(PosixError(EINVAL));
  }
  do {
    // errno is cleared on each try so that a stale EINTR cannot keep the loop going.
    errno = 0;
    stream_ = std::fopen(path.c_str(), kModes[m]);
  } while (!stream_ && errno == EINTR);
  if (!stream_ && !tolerateFailure) QV_DSC_THROW(PosixError(errno));
}

TextFile::~TextFile() {
  if (!stream_) return;
  // fclose releases the stream even when it reports EINTR; once is enough.
  std::fclose(stream_);
}

NarrowString TextFile::readLine() {
  NarrowString line;
  // Once end of file has been hit, later calls return "" instead of another added line feed.
  if (!stream_ || std::feof(stream_)) return line;
  for (;;) {
    errno = 0;
    const int c = std::fgetc(stream_);
    if (c == EOF) {
      // An interrupted read is cleared and retried; any other error throws away the partial line.
      if (std::ferror(stream_)) {
        if (errno == EINTR) {
          std::clearerr(stream_);
          continue;
        }
        return NarrowString();
      }
      // A last line "ab" with no line feed comes back as "ab\n".
      line += '\n';  // the last line had none
      return line;
    }
    line += static_cast<char>(c);
    if (c == '\n') return line;
  }
}

long TextFile::write(const NarrowString& text) { return write(text.c_str(), text.length()); }

long TextFile::write(const void* data, std::size_t length) {
  // Null data is refused only when bytes are asked for; a length of 0 returns 0.
  if (!stream_ || (!data && length)) return -1;
  const auto* p = static_cast<const char*>(data);
  std::size_t left = length;
  while (left > 0) {
    errno = 0;
    const std::size_t n = std::fwrite(p, 1, left, stream_);
    p += n;
    left -= n;
    if (left == 0) break;
    // Only EINTR resumes a short write; any other error returns -1, even after part of the text
    // was written.
    if (errno != EINTR) return -1;
    std::clearerr(stream_);
  }
  return static_cast<long>(length);
}

int TextFile::flush() {
  if (!stream_) return -1;
  for (;;) {
    if (std::fflush(stream_) == 0) return 0;
    if (errno != EINTR) return -1;
    std::clearerr(stream_);
  }
}

}  // namespace qv::dsc::osdep
