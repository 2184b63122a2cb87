// Inspection of the call-trace logger double (libQvGlintLog.so), which
// libVISA binds by name: what the library reported, one line a record, and
// the logger's mode (tracing is on while it is not 0; it starts at 1).
#pragma once

#include <string>
#include <vector>

__attribute__((visibility("default"))) std::vector<std::string> glintDoubleRecords();
__attribute__((visibility("default"))) void glintDoubleClear();
__attribute__((visibility("default"))) void glintDoubleSetMode(int mode);
// The lines of the first record named `label` ("<id> <name>") among
// `records`, from its "call" line to its "end" line (to the last line when
// it has not ended); empty when there is none.
__attribute__((visibility("default"))) std::vector<std::string> glintDoubleRecord(
    const std::vector<std::string>& records, const std::string& label);
