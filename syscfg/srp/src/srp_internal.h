// Helpers shared by the library's file readers.
#pragma once

#include <cstdio>

// A positive decimal index; 0 (never a valid index) for anything else,
// including values beyond int.
int t_parseindex(const char* text);

// A file handle (t_conf, t_pw) on f, or on the file at path when f is null;
// a file opened here closes with the handle. make builds the handle (null on
// failure).
template <class Handle, class Make>
Handle* t_openhandle(std::FILE* f, const char* path, Make make)
{
    bool owned = false;
    if (f == nullptr) {
        f = std::fopen(path, "re");
        if (f == nullptr)
            return nullptr;
        owned = true;
    }
    Handle* h = make();
    if (h == nullptr) {
        if (owned)
            std::fclose(f);
        return nullptr;
    }
    h->instream = f;
    h->close_on_exit = owned;
    return h;
}
