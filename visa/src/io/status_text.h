// Status descriptions from the installed error-message files.
//
// Internal to the VISA library. The files are text files whose names begin
// with "VISA" in <base>/English; an element's opening tag starts a line,
//   <qverror code="-1073807339">
// and the line after it holds "NAME: (Hex 0xBFFF0015) Sentence.". The files
// are read line by line (not as XML) and searched anew on every call.
#pragma once

#include <cstdint>
#include <string>

namespace qvvisa::statustext {

// Directory that holds the language sub-directories.
inline constexpr const char* kErrorsDir = "/Library/Application Support/Corvane/Errors";

// Searches the "VISA*" files of <baseDir>/English for `status`. On success
// copies the description (at most 255 characters, NUL-terminated) to desc,
// which must hold 256 bytes, and returns true.
bool LookupInFiles(const std::string& baseDir, std::int32_t status, char* desc);

// The text for a status nothing knows: "Unknown status value 0x%08X".
void FormatUnknown(std::int32_t status, char* desc);

}  // namespace qvvisa::statustext
