// Helpers shared by the library's file readers.
#pragma once

// A positive decimal index; 0 (never a valid index) for anything else,
// including values beyond int.
int t_parseindex(const char* text);
