// Inspection of the call-trace logger double (libQvGlintLog.so), which
// libVISA binds by name: what the library reported, one line a record, and
// the logger's mode (tracing is on while it is not 0; it starts at 1).
#pragma once

#include <string>
#include <vector>

__attribute__((visibility("default"))) std::vector<std::string> glintDoubleRecords();
__attribute__((visibility("default"))) void glintDoubleClear();
__attribute__((visibility("default"))) void glintDoubleSetMode(int mode);
