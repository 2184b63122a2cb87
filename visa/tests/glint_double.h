// Inspection of the call-trace logger double.
#pragma once

#include <string>
#include <vector>

__attribute__((visibility("default"))) std::vector<std::string> glintDoubleRecords();
__attribute__((visibility("default"))) void glintDoubleClear();
