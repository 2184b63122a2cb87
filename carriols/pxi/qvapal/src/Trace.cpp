/*
 * Builds trace lines in a fixed buffer and hands each piece to a pluggable destination, by default
 * the debug console. A line starts with putPrefix, which takes the optional recursive mutex and
 * writes a bracketed prefix of the enabled fields. Chained put and putf calls then format values
 * as text, and endl emits the newline and releases the mutex, so callers must keep that order on
 * one thread. tBlockTracer uses the same sequence to print matching '{' and '}' lines around a
 * scope, with indentation following the nesting depth.
 */
#include <qv/carriols/pxi/qvapal/Trace.h>

#include <qv/carriols/pxi/qvapal/Strings.h>
#include <qv/carriols/pxi/qvapal/Sync.h>

#include <qv/pal/user/qvsdbg.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace nQVAPAL000 {
namespace {

// Buffered text is flushed once this many characters accumulate or a newline arrives, so one long
// line reaches the destination in several pieces.
constexpr size_t kLineMax = 253;
constexpr size_t kMaxTraceLine = 1024;

}  // namespace

void tConsoleTraceDestination::put(const char* text) { qvsdbg_printf("%s", text); }
// Prints at most width characters of text.
void tConsoleTraceDestination::put(const char* text, unsigned width) { qvsdbg_printf("%.*s", static_cast<int>(width), text); }

void tConsoleTraceDestination::inquire(char* buffer, unsigned size, unsigned* needed) {
    static const char kText[] = " --destination apal";
    // snprintf truncates to size, while needed always reports the full length including the NUL.
    if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%s", kText);
    if (needed != nullptr) *needed = sizeof kText;
}

tTrace::tTrace(iTraceDestination& destination) : m_destination(&destination) {}

tTrace::~tTrace() {
    m_enabled = false;
    if (m_mutexCreated) pthread_mutex_destroy(&m_mutex);
}

// Both objects are function-local statics built on the first call; the argument is ignored.
tTrace& tTrace::getInstance(char*) {
    static tConsoleTraceDestination console;
    static tTrace trace(console);
    return trace;
}

void tTrace::enableMutex() {
    if (!m_mutexCreated) {
        nQVAPALS100::tStatus st;
        pthread_mutexattr_t attr;
        // On any failure the function returns before m_mutexOn is set, so lines stay unlocked.
        if (pthread_mutexattr_init(&attr) != 0 || pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0 ||
            pthread_mutex_init(&m_mutex, &attr) != 0) {
            QVAPAL_SET_STATUS(st, kStatusOsFailure);
            return;
        }
        pthread_mutexattr_destroy(&attr);
        m_mutexCreated = true;
    }
    m_mutexOn = true;
}

void tTrace::disableMutex() {
    if (m_mutexCreated) pthread_mutex_destroy(&m_mutex);
    m_mutexCreated = false;
    m_mutexOn = false;
}

void tTrace::flush() {
    // Terminates the buffered characters so the destination receives a C string, then starts an
    // empty line.
    m_line[m_used] = '\0';
    m_destination->put(m_line);
    m_used = 0;
}

void tTrace::append(const char* text, size_t length) {
    if (!m_enabled) return;
    for (size_t i = 0; i < length; ++i) {
        m_line[m_used++] = text[i];
        // Flushing at a newline delivers each finished line at once, with the newline included.
        if (m_used == kLineMax || text[i] == '\n') flush();
    }
}

void tTrace::putPrefix(const char* component, uint32_t version, uint32_t line, const char* file, uint32_t verbosity,
                       tTraceType type) {
    if (!m_enabled) return;
    // The lock is held from here until endl. Because it is recursive, a nested block tracer on the
    // same thread does not deadlock.
    if (m_mutexOn && m_mutexCreated) pthread_mutex_lock(&m_mutex);
    // With truncation, all prefix text, separators included, is capped at m_minPrefixWidth-1
    // characters; a width of 10 allows 9.
    const size_t limit = m_truncation ? (m_minPrefixWidth > 0 ? m_minPrefixWidth - 1 : 0) : SIZE_MAX;
    size_t written = 0;
    bool any = false;
    // The first field opens with '[' and later fields are joined with "--"; both count toward the
    // limit.
    auto field = [&](const char* text) {
        const char* sep = any ? "--" : "[";
        any = true;
        for (const char* parts[] = {sep, text}; const char* p : parts)
            for (; *p != '\0' && written < limit; ++p, ++written) append(p, 1);
    };
    char num[80];
    if (m_componentName) field(component != nullptr ? component : "");
    if (m_componentVersion) {
        static const char kPhase[] = "dabf";
        // Version bits unpack as 8.4.4, a 2-bit phase letter and a 14-bit build: 0x0123C005 gives
        // "1.2.3f5".
        std::snprintf(num, sizeof num, "%u.%u.%u%c%u", version >> 24, (version >> 20) & 0xF, (version >> 16) & 0xF,
                      kPhase[(version >> 14) & 3], version & 0x3FFF);
        field(num);
    }
    if (m_lineNumber) {
        itoa(num, line, 10);
        field(num);
    }
    if (m_fileName) {
        const char* f = file != nullptr ? file : "";
        // Unless full paths are wanted, everything up to the last '/' or '\\' is dropped.
        if (!m_filePath)
            for (const char* p = f; *p != '\0'; ++p)
                if (*p == '/' || *p == '\\') f = p + 1;
        field(f);
    }
    if (m_threadId) {
        // Thread ids print in hex with a 0x prefix.
        xitoa(num, static_cast<uint64_t>(pthread_self()), 16);
        field(num);
    }
    if (m_timeStamp) {
        itoa(num, nQVAPAL220_getSystemClockValue(), 10);
        field(num);
    }
    if (m_verbosity) {
        itoa(num, verbosity, 10);
        field(num);
    }
    // Pads to width-1 with '-' after fields, or spaces when none was printed; the two closing
    // characters then make the prefix width+1 columns.
    const size_t width = m_minPrefixWidth > 0 ? m_minPrefixWidth - 1 : 0;
    for (; written < width; ++written) append(any ? "-" : " ", 1);
    // With truncation and zero width, the limit is 0, so no field is shown and the closing is
    // omitted too.
    if (!(m_truncation && m_minPrefixWidth == 0)) append(any ? "] " : "  ", 2);
    // An end line is indented after decrementing and a begin line before incrementing, so '{' and
    // '}' line up at the outer depth.
    if (type == kTraceBlockEnd && m_nesting > 0) --m_nesting;
    if (m_indenting)
        for (int32_t i = 0; i < m_nesting; ++i) append("  ", 2);
    if (type == kTraceBlockBegin) ++m_nesting;
}

tTrace& tTrace::put(const char* text) { return put(text, text != nullptr ? std::strlen(text) : 0); }
tTrace& tTrace::put(const char* text, size_t length) {
    append(text, length);
    return *this;
}
tTrace& tTrace::put(char c) { return put(&c, 1); }

tTrace& tTrace::put(long long value, uint32_t radix) {
    char num[80];
    char* p = num;
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0) {
        *p++ = '-';
        // Unsigned negation gives the magnitude even for the most negative value; -255 in radix 16
        // prints "-0xFF".
        magnitude = 0 - magnitude;
    }
    xitoa(p, magnitude, radix);
    return put(num);
}

tTrace& tTrace::put(unsigned long long value, uint32_t radix) {
    char num[80];
    xitoa(num, value, radix);
    return put(num);
}

tTrace& tTrace::put(double value) {
    char num[19];
    // The widest result, such as "-1.23456789e+308", is 16 characters and fits with its NUL.
    std::snprintf(num, sizeof num, "%.8e", value);
    return put(num);
}

tTrace& tTrace::put(bool value) { return put(value ? "true(1)" : "false(0)"); }

tTrace& tTrace::put(const void* pointer) {
    char num[80];
    xitoa(num, reinterpret_cast<uintptr_t>(pointer), 16);
    return put(num);
}

tTrace& tTrace::put(const wchar_t* text) {
    put("L\"");
    // Only the low 8 bits of each wide character are kept.
    for (; text != nullptr && *text != 0; ++text) put(static_cast<char>(*text & 0xFF));
    return put("\"");
}

tTrace& tTrace::put(const void* data, size_t length, size_t groupSize) {
    if (data == nullptr || length == 0) return *this;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The group size is clamped to 1..16 and to length. Each line holds the largest multiple of
    // the group size up to 16 bytes: a group of 3 gives 15.
    size_t g = groupSize < length ? groupSize : length;
    if (g > 16) g = 16;
    if (g == 0) g = 1;
    const size_t perLine = (16 / g) * g;
    char cell[24];
    for (size_t at = 0; at < length; at += perLine) {
        // Shows the low 32 bits of the byte's address as 8 hex digits.
        paditoa(cell, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes + at)), 8, 16);
        put(cell).put(": ");
        for (size_t grp = 0; grp < perLine; grp += g) {
            const size_t off = at + grp;
            // Whole 2- or 4-byte groups are read as one host-order integer, so on a little-endian
            // host bytes 01 02 print as "0201". Other groups print byte by byte, with "XX" past
            // the end.
            if (off + g <= length && (g == 4 || g == 2)) {
                uint32_t v = 0;
                if (g == 4) std::memcpy(&v, bytes + off, 4);
                else {
                    uint16_t h;
                    std::memcpy(&h, bytes + off, 2);
                    v = h;
                }
                paditoa(cell, v, g * 2, 16);
                put(cell);
            } else {
                for (size_t b = 0; b < g; ++b) {
                    if (off + b < length) {
                        paditoa(cell, bytes[off + b], 2, 16);
                        put(cell);
                    } else {
                        put("XX");
                    }
                }
            }
            put(' ');
        }
        put(": ");
        // The ASCII column shows bytes 32..126 as they are and every other byte as '.'.
        for (size_t b = at; b < at + perLine && b < length; ++b)
            put(bytes[b] < 32 || bytes[b] >= 127 ? '.' : static_cast<char>(bytes[b]));
        put('\n');
    }
    return *this;
}

tTrace& tTrace::put(const iTraceable& object) {
    object.traceTo(*this);
    return *this;
}

tTrace& tTrace::put(const nQVAPALS100::tStatus& status) {
    char text[kMaxTraceLine];
    if (status.toString(text, sizeof text) < 0) text[0] = '\0';
    return put(text);
}

tTrace& tTrace::putf(const char* format, ...) {
    char text[kMaxTraceLine];
    va_list args;
    va_start(args, format);
    const int n = qvsdbg_vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // On error or truncation, the warning goes out ahead of the cut text.
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
        text[kMaxTraceLine - 1] = '\0';
        put("!!Formatted string exceeds kMaxTraceLine characters!!");
    }
    return put(text);
}

tTrace& tTrace::endl() {
    append("\n", 1);
    // The newline flushes the line before the lock from putPrefix is released.
    if (m_mutexOn && m_mutexCreated) pthread_mutex_unlock(&m_mutex);
    return *this;
}

iTraceDestination& tTrace::setDestination(iTraceDestination& destination) {
    iTraceDestination& old = *m_destination;
    // The announcement is written to the current destination before any switch.
    put("Switching trace destination to ").put(destination.getDescription()).endl();
    // The switch happens only to a different destination that opens successfully. The previous one
    // is returned either way, and it is closed only if the switch happened.
    if (&destination != m_destination && destination.open()) {
        m_destination = &destination;
        old.close();
    }
    return old;
}

tBlockTracer::tBlockTracer(const char* component, uint32_t version, uint32_t line, const char* file,
                           uint32_t verbosity, const char* blockName, const void* object,
                           const nQVAPALS100::tStatus* status, tTrace& trace)
    : m_component(component), m_version(version), m_line(line), m_file(file), m_verbosity(verbosity),
      m_blockName(blockName), m_status(status), m_trace(trace) {
    // The begin line prints the block name, object and entry status code, then '{'.
    trace.putPrefix(component, version, line, file, verbosity, kTraceBlockBegin);
    if (blockName != nullptr) trace.put(blockName).put("; ");
    trace.put("this=").put(object).put("; ");
    if (status != nullptr) trace.put("tStatus code=").put(static_cast<long long>(status->code)).put(" ");
    trace.put("{").endl();
}

tBlockTracer::~tBlockTracer() {
    // The status is read again here, so the closing line shows its code at scope exit.
    m_trace.putPrefix(m_component, m_version, m_line, m_file, m_verbosity, kTraceBlockEnd);
    m_trace.put("} ");
    if (m_status != nullptr) m_trace.put("tStatus code=").put(static_cast<long long>(m_status->code)).put("; ");
    if (m_blockName != nullptr) m_trace.put(m_blockName);
    m_trace.endl();
}

}  // namespace nQVAPAL000
