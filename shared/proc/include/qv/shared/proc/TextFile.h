// Line-oriented text file over a standard I/O stream.
#pragma once

#include <cstddef>
#include <cstdio>

#include "qv/foundation/String.h"

namespace qv::dsc::osdep {

class TextFile {
 public:
  // Indexes the stream modes "r", "r+", "w", "w+", "a", "a+".
  enum Mode { Read = 0, ReadWrite = 1, Write = 2, WriteRead = 3, Append = 4, AppendRead = 5 };

  // A failed open throws PosixError (errno), or with tolerateFailure leaves
  // the object not open.
  TextFile(const NarrowString& path, Mode mode, bool tolerateFailure = false);
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  bool isOpen() const { return stream_ != nullptr; }
  // The next line with its line feed; at the end of the file the rest with a
  // line feed added; "" when already at the end, on a read error, or when
  // not open.
  NarrowString readLine();
  // The length when everything was written, else -1 (also when not open).
  long write(const NarrowString& text);
  long write(const void* data, std::size_t length);
  // 0, or -1 on error or when not open.
  int flush();

 private:
  std::FILE* stream_ = nullptr;
};

}  // namespace qv::dsc::osdep
