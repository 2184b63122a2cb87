#include "qv/foundation/osdep/CodeSet.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/CFString.h"

namespace qv::dsc::osdep {

namespace {

constexpr const char* kWide = "UTF-32LE";

bool isCarbon(const char* codeSet)
{
    return codeSet && std::strcmp(codeSet, "carbon") == 0;
}

class Descriptor {
public:
    Descriptor(const char* to, const char* from) : m_cd(iconv_open(to, from ? from : ""))
    {
        if (m_cd == reinterpret_cast<iconv_t>(-1))
            QV_DSC_THROW(exception::InvalidLocale());
    }
    ~Descriptor() { iconv_close(m_cd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

// One pass of the conversion loop over [in, inEnd) into [out, outEnd).
// Undecodable input and unconvertible characters become one '?' per skipped
// input unit. When the output has no room for the next character the pass
// stops there and leaves that input for the caller (to grow or give up):
// nothing is skipped for lack of room.
template <class In, class Out>
void runPass(iconv_t cd, const In*& in, const In* inEnd, Out*& out, Out* outEnd)
{
    char* ip = reinterpret_cast<char*>(const_cast<In*>(in));
    size_t inLeft = static_cast<size_t>(inEnd - in) * sizeof(In);
    char* op = reinterpret_cast<char*>(out);
    size_t outLeft = static_cast<size_t>(outEnd - out) * sizeof(Out);
    while (inLeft && outLeft) {
        if (iconv(cd, &ip, &inLeft, &op, &outLeft) != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG || inLeft == 0 || outLeft < sizeof(Out))
            break;
        // EILSEQ or EINVAL: replace one input unit.
        const Out q = static_cast<Out>('?');
        std::memcpy(op, &q, sizeof(Out));
        op += sizeof(Out);
        outLeft -= sizeof(Out);
        ip += sizeof(In);
        inLeft -= sizeof(In);
    }
    // Only whole output units count.
    in = reinterpret_cast<const In*>(ip);
    out = reinterpret_cast<Out*>(op - (static_cast<size_t>(op - reinterpret_cast<char*>(out)) % sizeof(Out)));
}

// Ends a stateful encoding's shift sequence; false when it needs more room.
template <class Out>
bool flush(iconv_t cd, Out*& out, Out* outEnd)
{
    char* op = reinterpret_cast<char*>(out);
    size_t outLeft = static_cast<size_t>(outEnd - out) * sizeof(Out);
    const bool ok = iconv(cd, nullptr, nullptr, &op, &outLeft) != static_cast<size_t>(-1);
    out = reinterpret_cast<Out*>(op);
    return ok || errno != E2BIG;
}

// Converts all of [first, last) into a block of cap + 1 units starting at
// offset, calling grow(block, cap, newCap) whenever the output runs out.
template <class In, class Out, class Grow>
size_t convertGrowing(const In* first, const In* last, const char* from, const char* to, Out*& block,
                      size_t& cap, size_t offset, Grow grow)
{
    Descriptor cd(to, from);
    size_t pos = offset;
    const In* in = first;
    for (;;) {
        Out* out = block + pos;
        if (in != last)
            runPass(cd.get(), in, last, out, block + cap);
        const bool done = in == last && flush(cd.get(), out, block + cap);
        pos = static_cast<size_t>(out - block);
        if (done)
            return pos;
        const size_t remaining = static_cast<size_t>(last - in);
        grow(block, cap, cap + std::max<size_t>(remaining * (sizeof(In) == 1 ? 1 : 4), 16));
    }
}

template <class T>
void growArray(T*& block, size_t& cap, size_t newCap)
{
    if (newCap >= SIZE_MAX / sizeof(T))
        QV_DSC_THROW(exception::OutOfRange());
    T* a = new T[newCap + 1];
    std::memcpy(a, block, cap * sizeof(T));
    delete[] block;
    block = a;
    cap = newCap;
}

// String buffers stay within the 32-bit limit of the string template.
template <class T>
void growBlock(T*& block, size_t& cap, size_t newCap)
{
    if (newCap + 1 > 0xFFFFFFFFull / sizeof(T)) {
        if (cap + 1 >= 0xFFFFFFFFull / sizeof(T))
            QV_DSC_THROW(exception::OutOfRange());
        newCap = 0xFFFFFFFFull / sizeof(T) - 1;
    }
    block = static_cast<T*>(DLLRealloc(block, (newCap + 1) * sizeof(T)));
    cap = newCap;
}

size_t checkedCount(std::ptrdiff_t n, size_t factor)
{
    if (n < 0 || static_cast<size_t>(n) >= (SIZE_MAX / factor) - 1)
        QV_DSC_THROW(exception::OutOfRange());
    return static_cast<size_t>(n) * factor;
}

// One pass into the fixed buffer [out, outEnd): outEnd comes back at the end
// of what was written; the return value is where the input stopped.
template <class In, class Out>
const In* convertOnce(const In* first, const In* last, const char* fromCode, Out* out, Out*& outEnd,
                      const char* toCode)
{
    Descriptor cd(toCode, fromCode);
    Out* o = out;
    if (first != last && out != outEnd) {
        runPass(cd.get(), first, last, o, outEnd);
        if (first == last)
            flush(cd.get(), o, outEnd);
    }
    outEnd = o;
    return first;
}

// Converts [first, last) into the fixed buffer [out, outEnd), through the
// carbon converter or iconv; returns the units written.
template <class In, class Out, class Carbon>
size_t convertToBuffer(const In* first, const In* last, const char* codeSet, const char* from, const char* to,
                       Carbon carbonConvert, Out* out, Out*& outEnd)
{
    if (isCarbon(codeSet))
        return carbonConvert(first, last, out, outEnd);
    convertOnce(first, last, from, out, outEnd, to);
    return static_cast<size_t>(outEnd - out);
}

// Converts all of [first, last) into a new[] block of at least cap + 1 units,
// through the carbon converter or iconv, and hands it back zero-terminated.
template <class In, class Out, class Carbon>
void convertToArray(const In* first, const In* last, const char* codeSet, const char* from, const char* to,
                    size_t cap, Carbon carbonConvert, Out*& out, Out*& outEnd)
{
    std::unique_ptr<Out[]> guard(new Out[cap + 1]);
    Out* block = guard.release();
    try {
        size_t n = 0;
        if (first != last) {
            if (isCarbon(codeSet)) {
                Out* e = block + cap;
                n = carbonConvert(first, last, block, e);
            } else {
                n = convertGrowing(first, last, from, to, block, cap, 0, growArray<Out>);
            }
        }
        block[n] = 0;
        out = block;
        outEnd = block + n;
    } catch (...) {
        delete[] block;
        throw;
    }
}

} // namespace

// ---- iconv ----------------------------------------------------------------

const char* IConv(const char* first, const char* last, const char* fromCode, wchar_t* out, wchar_t*& outEnd,
                  const char* toCode)
{
    return convertOnce(first, last, fromCode, out, outEnd, toCode);
}

const wchar_t* IConv(const wchar_t* first, const wchar_t* last, const char* fromCode, char* out, char*& outEnd,
                     const char* toCode)
{
    return convertOnce(first, last, fromCode, out, outEnd, toCode);
}

// ---- narrow to wide -----------------------------------------------------

std::size_t GetAnsiToWideRequiredBufferLength(const char* first, const char* last, const char*)
{
    return static_cast<std::size_t>(last - first);
}

std::size_t AnsiToWideNoAlloc(const char* first, const char* last, const char* codeSet, wchar_t* out,
                              wchar_t*& outEnd)
{
    return convertToBuffer(first, last, codeSet, codeSet, kWide, CarbonAnsiToWide, out, outEnd);
}

void AnsiToWide(const char* first, const char* last, const char* codeSet, wchar_t*& out, wchar_t*& outEnd)
{
    convertToArray(first, last, codeSet, codeSet, kWide, checkedCount(last - first, 1), CarbonAnsiToWide, out,
                   outEnd);
}

wchar_t* AnsiToWide(const char* first, const char* last, const char* codeSet)
{
    wchar_t* out;
    wchar_t* outEnd;
    AnsiToWide(first, last, codeSet, out, outEnd);
    return out;
}

wchar_t* AnsiToWide(const char* s, int n, const char* codeSet)
{
    const size_t max = (s && n > 0) ? static_cast<size_t>(n) : 0;
    const size_t len = max ? strnlen(s, max) : 0;
    return AnsiToWide(s, s + len, codeSet);
}

bool MakeAnsiToWideThrow(bool)
{
    return false;
}

// ---- wide to narrow -----------------------------------------------------

std::size_t GetWideToAnsiRequiredBufferLength(const wchar_t* first, const wchar_t* last, const char* codeSet)
{
    if (isCarbon(codeSet))
        return GetCarbonWideToAnsiRequiredBufferLength(first, last);
    return checkedCount(last - first, 4);
}

std::size_t WideToAnsiNoAlloc(const wchar_t* first, const wchar_t* last, const char* codeSet, char* out,
                              char*& outEnd)
{
    return convertToBuffer(first, last, codeSet, kWide, codeSet, CarbonWideToAnsi, out, outEnd);
}

void WideToAnsi(const wchar_t* first, const wchar_t* last, const char* codeSet, char*& out, char*& outEnd)
{
    convertToArray(first, last, codeSet, kWide, codeSet, GetWideToAnsiRequiredBufferLength(first, last, codeSet),
                   CarbonWideToAnsi, out, outEnd);
}

char* WideToAnsi(const wchar_t* first, const wchar_t* last, const char* codeSet)
{
    char* out;
    char* outEnd;
    WideToAnsi(first, last, codeSet, out, outEnd);
    return out;
}

char* WideToAnsi(const wchar_t* s, const char* codeSet)
{
    const wchar_t* e = s;
    if (s)
        while (*e)
            ++e;
    return WideToAnsi(s, e, codeSet);
}

bool MakeWideToAnsiThrow(bool)
{
    return false;
}

// ---- string support -----------------------------------------------------

namespace detail {

std::size_t CodeSetToWide(const char* first, const char* last, const char* codeSet, wchar_t*& block,
                          std::size_t& cap, std::size_t offset)
{
    return convertGrowing(first, last, codeSet, kWide, block, cap, offset, growBlock<wchar_t>);
}

std::size_t WideToCodeSet(const wchar_t* first, const wchar_t* last, const char* codeSet, char*& block,
                          std::size_t& cap, std::size_t offset)
{
    return convertGrowing(first, last, kWide, codeSet, block, cap, offset, growBlock<char>);
}

} // namespace detail

} // namespace qv::dsc::osdep
