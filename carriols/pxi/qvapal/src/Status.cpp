/*
 * Implements the status record: a setter that keeps the first error, a copy between records, heap
 * creation and release, and a text dump. For a full-size record, taking a code also records the
 * component, file, line and an empty stack trace.
 */
#include <qv/carriols/pxi/qvapal/Status.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace nQVAPALS100 {
namespace {

void copyCut(char* dest, size_t cap, const char* text) {
    // snprintf cuts to cap-1 characters and always ends with a NUL; a null text is stored as
    // empty.
    std::snprintf(dest, cap, "%s", text != nullptr ? text : "");
}

// A path longer than the field keeps its head and tail around "..".
void copyPath(char (&dest)[101], const char* path) {
    if (path == nullptr) path = "";
    const size_t n = std::strlen(path);
    if (n <= 100) {
        std::memcpy(dest, path, n + 1);
        return;
    }
    // Example: a 150-character path keeps characters 0-48, then "..", then its last 49, which is
    // 100 characters with the NUL at index 100.
    std::memcpy(dest, path, 49);
    std::memcpy(dest + 49, "..", 2);
    std::memcpy(dest + 51, path + n - 49, 49);
    dest[100] = '\0';
}

}  // namespace

int tStatus::toString(char* buffer, unsigned cap) const {
    if (buffer == nullptr || cap == 0) return -1;
    size_t used = 0;
    auto add = [&](const char* fmt, auto... args) {
        const int n = std::snprintf(buffer + used, cap - used, fmt, args...);
        // A line that would not fit whole fails the dump, so any cut returns -1 rather than a
        // partial length.
        if (n < 0 || used + static_cast<size_t>(n) >= cap) return false;
        used += static_cast<size_t>(n);
        return true;
    };
    if (!add("\ntStatus contents:\n\tcode = %d\n", code)) return -1;
    if (isFull() && code != 0) {
        if (!add("\tcomponent name = %s\n\tfile name: %s\n\tline number = %u\n\tstack trace:\n", component, file, line))
            return -1;
        for (int i = 0; i < 10; ++i) {
            if (!add("\t\t0x%016lx\n", static_cast<unsigned long>(stack[i]))) return -1;
            // Stack entries are printed up to and including the first zero, which ends the trace.
            if (stack[i] == 0) break;
        }
    }
    return static_cast<int>(used);
}

tStatus* nQVAPALS100_createStatus() {
    void* p = std::malloc(sizeof(tStatus));
    return p != nullptr ? new (p) tStatus : nullptr;
}

void nQVAPALS100_destroyStatus(tStatus* status) { std::free(status); }

bool nQVAPALS100_setStatusCode(tStatus* status, int32_t code, const char* component, const char* file,
                               uint32_t line) {
    if (status == nullptr) return false;
    // Example: 0 then 5 is taken, 5 then -3 is taken, -3 then -7 is refused, and 0 then 0 is
    // refused.
    const bool take = (status->code == 0 && code != 0) || (status->code > 0 && code < 0);
    if (!take) return false;
    status->code = code;
    if (status->isFull()) {
        copyCut(status->component, sizeof status->component, component);
        copyPath(status->file, file);
        status->line = line;
        // A zero first entry marks the stack trace as empty.
        status->stack[0] = 0;
    }
    return true;
}

bool nQVAPALS100_assignStatus(tStatus* target, const tStatus* source) {
    if (target == nullptr || source == nullptr) return false;
    const bool full = source->isFull();
    // A short source passes only its code, with no component, file or line.
    if (!nQVAPALS100_setStatusCode(target, source->code, full ? source->component : "", full ? source->file : "",
                                   full ? source->line : 0))
        return false;
    if (full && target->isFull()) {
        for (int i = 0; i < 10; ++i) {
            target->stack[i] = source->stack[i];
            if (source->stack[i] == 0) break;
        }
    }
    return true;
}

}  // namespace nQVAPALS100
