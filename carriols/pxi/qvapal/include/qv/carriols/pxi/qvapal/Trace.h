// Trace of the support library: prefixed, indented lines handed to a
// pluggable destination (by default the debug trace-line printer).
#pragma once

#include <qv/carriols/pxi/qvapal/Status.h>

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace nQVAPAL000 {

// A destination receives each finished trace line. configure, inquire, open and close let the
// owner set it up and query it without knowing its type.
class iTraceDestination {
public:
    virtual ~iTraceDestination() = default;
    virtual void put(const char* text) = 0;
    // Takes a width as well as the text, for destinations that lay out output in columns.
    virtual void put(const char* text, unsigned width) = 0;
    virtual void configure(int argc, char** argv) = 0;
    // Writes into a caller buffer of `size` bytes and reports through `needed` how much was asked
    // for.
    virtual void inquire(char* buffer, unsigned size, unsigned* needed) = 0;
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual const char* getDescription() const = 0;
};

// Prints through qvsdbg_printf.
class tConsoleTraceDestination : public iTraceDestination {
public:
    void put(const char* text) override;
    void put(const char* text, unsigned width) override;
    void configure(int, char**) override {}
    void inquire(char* buffer, unsigned size, unsigned* needed) override;
    bool open() override { return true; }
    void close() override {}
    const char* getDescription() const override { return "qvsdbg_printf"; }
};

class tTrace;
// An object that can write itself into a trace. put(const iTraceable&) hands the trace to its
// traceTo.
class iTraceable {
public:
    virtual ~iTraceable() = default;
    virtual void traceTo(tTrace& trace) const = 0;
};

// Tells putPrefix whether a line is plain or opens or closes a block, since blocks change the
// nesting level.
enum tTraceType { kTracePlain = 0, kTraceBlockBegin = 1, kTraceBlockEnd = 2 };

class tTrace {
public:
    explicit tTrace(iTraceDestination& destination);
    virtual ~tTrace();
    // Copying is deleted: the trace owns a pthread mutex and a partly filled line, and a pthread
    // mutex cannot be copied.
    tTrace(const tTrace&) = delete;
    tTrace& operator=(const tTrace&) = delete;

    static tTrace& getInstance(char* = nullptr);
    // Dereferences the pointer without a check; setDestination and the constructor both take a
    // reference.
    iTraceDestination& getDestination() const { return *m_destination; }
    iTraceDestination& setDestination(iTraceDestination& destination);

// Each use expands to an enable/disable pair that sets one bool field. The macro is undefined
// after its last use, so the name does not leak to includers.
#define QVAPAL_TRACE_OPTION(Name, field)                   \
    void enable##Name() { field = true; }                  \
    void disable##Name() { field = false; }
    void enable() { m_enabled = true; }
    void disable() { m_enabled = false; }
    bool isEnabled() const { return m_enabled; }
    QVAPAL_TRACE_OPTION(ComponentName, m_componentName)
    QVAPAL_TRACE_OPTION(ComponentVersion, m_componentVersion)
    QVAPAL_TRACE_OPTION(LineNumber, m_lineNumber)
    QVAPAL_TRACE_OPTION(FileName, m_fileName)
    QVAPAL_TRACE_OPTION(FilePath, m_filePath)
    QVAPAL_TRACE_OPTION(TimeStamp, m_timeStamp)
    QVAPAL_TRACE_OPTION(Verbosity, m_verbosity)
    QVAPAL_TRACE_OPTION(ThreadId, m_threadId)
    QVAPAL_TRACE_OPTION(Indenting, m_indenting)
    QVAPAL_TRACE_OPTION(Truncation, m_truncation)
#undef QVAPAL_TRACE_OPTION
    bool componentNameIsEnabled() const { return m_componentName; }
    // Switching the mutex on and off is kept apart from the other options, which just flip a
    // field.
    void enableMutex();
    void disableMutex();
    bool mutexIsEnabled() const { return m_mutexOn; }
    size_t getMinPrefixWidth() const { return m_minPrefixWidth; }
    void setMinPrefixWidth(size_t width) { m_minPrefixWidth = width; }
    int32_t getNestingLevel() const { return m_nesting; }

    void putPrefix(const char* component, uint32_t version, uint32_t line, const char* file, uint32_t verbosity,
                   tTraceType type);
    tTrace& put(const char* text);
    tTrace& put(const char* text, size_t length);
    tTrace& put(char c);
    tTrace& put(long long value, uint32_t radix = 10);
    tTrace& put(unsigned long long value, uint32_t radix = 10);
    // The int and unsigned overloads widen to long long so that one implementation per signedness
    // serves them, with the radix passed through.
    tTrace& put(int value, uint32_t radix = 10) { return put(static_cast<long long>(value), radix); }
    tTrace& put(unsigned value, uint32_t radix = 10) { return put(static_cast<unsigned long long>(value), radix); }
    tTrace& put(double value);
    tTrace& put(bool value);
    tTrace& put(const void* pointer);
    tTrace& put(const wchar_t* text);
    tTrace& put(const void* data, size_t length, size_t groupSize);
    tTrace& put(const iTraceable& object);
    tTrace& put(const nQVAPALS100::tStatus& status);
    // The format attribute counts the implicit this as argument 1, so the format string is
    // argument 2 and the checked variadic arguments start at 3.
    tTrace& putf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    tTrace& endl();

private:
    void append(const char* text, size_t length);
    void flush();

    iTraceDestination* m_destination;
    // By default the prefix shows the component name, line number and file name with indenting and
    // truncation, and leaves out version, path, time stamp, verbosity and thread id.
    bool m_enabled = true, m_componentName = true, m_componentVersion = false, m_lineNumber = true,
         m_fileName = true, m_filePath = false, m_timeStamp = false, m_verbosity = false, m_threadId = false,
         m_mutexOn = false, m_indenting = true, m_truncation = true;
    size_t m_minPrefixWidth = 50;
    int32_t m_nesting = 0;
    pthread_mutex_t m_mutex{};
    bool m_mutexCreated = false;
    // A fixed 254-character line under construction, with m_used counting the characters filled so
    // far.
    char m_line[254] = {};
    size_t m_used = 0;
};

// The tracer holds references to the trace and keeps the status pointer, so both must outlive it.
class tBlockTracer {
public:
    tBlockTracer(const char* component, uint32_t version, uint32_t line, const char* file, uint32_t verbosity,
                 const char* blockName, const void* object, const nQVAPALS100::tStatus* status, tTrace& trace);
    ~tBlockTracer();

private:
    const char* m_component;
    uint32_t m_version, m_line;
    const char* m_file;
    uint32_t m_verbosity;
    const char* m_blockName;
    const nQVAPALS100::tStatus* m_status;
    tTrace& m_trace;
};

}  // namespace nQVAPAL000
