// qv::dsc::StringBase: the foundation library's string. A growable sequence of
// code units that always ends in a zero unit, with unsigned 32-bit lengths,
// its own capacity policy, conversions between its four instantiations,
// case-insensitive comparison operators and a serialized form.
//
// Fields: begin, end (the terminator lives here) and capacity end (the last
// slot of the buffer). A live string always owns a buffer of capacity + 1
// units from DLLMalloc, so c_str() is never null.
#pragma once

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "qv/foundation/Allocator.h"
#include "qv/foundation/SafeInteger.h"
#include "qv/foundation/StringFwd.h"
#include "qv/foundation/Throw.h"
#include "qv/foundation/Utf8.h"
#include "qv/foundation/osdep/CodeSet.h"
#include "qv/foundation/osdep/StringCompare.h"

namespace qv::dsc {

// Holds text in one buffer from DLLMalloc, tracked by three pointers: the first unit, the
// terminator slot, and the last slot of the buffer. After any constructor finishes, m_begin is
// non-null, m_begin <= m_end <= m_capEnd and *m_end is zero, so every length and capacity is a
// pointer difference. Char is the unit type and OtherChar the unit of the Counterpart, which swaps
// the two and keeps Tag. Strings of different instantiations convert through one engine
// (worstCase, convertAt, convertNew, convertAppend), which is picked at compile time by the source
// encoding.
template <class Char, class OtherChar, class Tag>
class StringBase {
    // Only wide, narrow and unsigned-char (UTF-8) units are allowed.
    static_assert(std::is_same_v<Char, wchar_t> || std::is_same_v<Char, char> ||
                  std::is_same_v<Char, unsigned char>);

    static constexpr bool IsWide = std::is_same_v<Char, wchar_t>;
    static constexpr bool IsUtf8 = std::is_same_v<Char, unsigned char>;
    // Tag tells the two char instantiations apart: StringBase<char, wchar_t, char> is the ASCII
    // string, while the Counterpart of the wide string, StringBase<char, wchar_t, wchar_t>, is the
    // locale-encoded narrow one.
    static constexpr bool IsAscii = std::is_same_v<Char, char> && std::is_same_v<Tag, char>;

    // How a converting source's text is encoded.
    enum class Src { Locale, Ascii, Utf8, Wide };

    // Other instantiations must be friends so that converting constructors and explicit
    // conversions can read their m_begin and m_end directly.
    template <class, class, class>
    friend class StringBase;

public:
    using value_type = Char;
    using size_type = std::uint32_t;
    using Counterpart = StringBase<OtherChar, Char, Tag>;

    // Returned by the searches for "not found", and taken as a count to mean "to the end".
    static constexpr size_type npos = 0xFFFFFFFFu;

    // KeepBuffer leaves the capacity as it is after a shrink; ShrinkBuffer applies resizeRule,
    // which may reallocate to the new length.
    enum BufferStrategy { KeepBuffer = 0, ShrinkBuffer = 1 };

    // ---- construction -------------------------------------------------
    StringBase() { allocExact(0); }
    StringBase(const Char* s)
    {
        // A null pointer gives the empty string instead of being read.
        if (s)
            initFrom(s, unitLength(s));
        else
            allocExact(0);
    }
    // _down_cast throws OutOfRange when last lies before first or the distance needs more than 32
    // bits.
    StringBase(const Char* first, const Char* last) { initFrom(first, _down_cast(last - first)); }
    StringBase(const Char* p, size_type n)
    {
        // A null pointer is accepted only with a zero count; copyUnits skips the copy for zero, so
        // the null is never read.
        if (!p && n)
            detail::throwInvalidArgument(__FILE__, __LINE__);
        initFrom(p, n);
    }
    StringBase(size_type n, Char ch)
    {
        // The capacity is exactly n; the fill then writes n units and setLength adds the
        // terminator in the spare slot.
        allocExact(n);
        std::fill(m_begin, m_begin + n, ch);
        setLength(n);
    }
    StringBase(const StringBase& s) { initFrom(s.m_begin, s.length()); }
    StringBase(const StringBase& s, size_type pos, size_type n)
    {
        const size_type len = s.length();
        // pos equal to the length is allowed and gives an empty string; n is clipped to what
        // remains, so "hello" with pos 3 and n npos gives "lo".
        if (pos > len)
            detail::throwOutOfRange2("String offset out of range", __FILE__, __LINE__);
        initFrom(s.m_begin + pos, std::min(n, len - pos));
    }
    StringBase(const StringBase& a, const StringBase& b)
    {
        // The lengths are added in 64 bits so that a total beyond 32 bits reaches allocExact,
        // which throws OutOfRange, instead of wrapping to a small buffer.
        const std::uint64_t la = a.length(), lb = b.length();
        allocExact(la + lb);
        copyUnits(m_begin, a.m_begin, la);
        copyUnits(m_begin + la, b.m_begin, lb);
        setLength(static_cast<size_type>(la + lb));
    }
    // freeString releases the buffer.
    ~StringBase() { freeString(); }

    // Converting constructors from the counterpart's text.
    StringBase(const Counterpart& s) { convertNew<counterpartSrc()>(s.m_begin, s.m_end); }
    StringBase(const OtherChar* s)
    {
        // A null source gives first == last == null, which convertNew turns into the empty string.
        convertNew<counterpartSrc()>(s, s ? s + Counterpart::unitLength(s) : s);
    }
    StringBase(const OtherChar* first, const OtherChar* last)
    {
        // The result is discarded; the call is made only so that a reversed or oversized range
        // throws OutOfRange before any conversion starts.
        _down_cast(last - first);
        convertNew<counterpartSrc()>(first, last);
    }
    StringBase(const OtherChar* p, size_type n)
    {
        if (!p && n)
            detail::throwInvalidArgument(__FILE__, __LINE__);
        // As with the same-type constructor, null is rejected only with a non-zero count.
        convertNew<counterpartSrc()>(p, p ? p + n : p);
    }

    // Explicit conversions; the tag argument is ignored (callers pass null).
    explicit StringBase(const void*, const StringBase<char, wchar_t, char>& ascii)
        requires(IsWide || IsUtf8)
    {
        // ASCII text goes to wide through the US-ASCII code set, or is copied byte for byte into a
        // UTF-8 string.
        convertNew<Src::Ascii>(ascii.m_begin, ascii.m_end);
    }
    explicit StringBase(const void*, const StringBase<unsigned char, wchar_t, wchar_t>& utf8)
        requires IsWide
    {
        convertNew<Src::Utf8>(utf8.m_begin, utf8.m_end);
    }
    explicit StringBase(const void*, const StringBase<wchar_t, char, wchar_t>& wide)
        requires(IsAscii || IsUtf8)
    {
        convertNew<Src::Wide>(wide.m_begin, wide.m_end);
    }

    // ---- assignment ---------------------------------------------------
    StringBase& operator=(const StringBase& s)
    {
        // A string sharing our buffer can only be this one, so self-assignment returns before
        // resizeRule could move the source.
        if (s.m_begin == m_begin)
            return *this;
        const size_type n = s.length();
        // The source has its own buffer, so reallocating ours cannot disturb it.
        resizeRule(n);
        copyUnits(m_begin, s.m_begin, n);
        setLength(n);
        return *this;
    }
    StringBase& assign(const Char* p, size_type n)
    {
        if (p && p == m_begin)
            return *this;
        if (!p && n)
            detail::throwInvalidArgument(__FILE__, __LINE__);
        // inBuffer also counts the terminator slot, so any pointer into our storage goes through a
        // temporary copy before resizeRule can move or free it.
        if (p && inBuffer(p)) {
            // A range inside our own buffer may move with the resize: copy first.
            StringBase tmp(p, n);
            return *this = tmp;
        }
        resizeRule(n);
        copyUnits(m_begin, p, n);
        setLength(n);
        return *this;
    }
    StringBase& assign(const StringBase& s) { return *this = s; }
    // A null pointer assigns the empty string.
    StringBase& operator=(const Char* s) { return s ? assign(s, unitLength(s)) : assign(static_cast<const Char*>(nullptr), 0); }

    StringBase& operator=(const OtherChar* s)
    {
        // The converted text is built first and swapped in, so a failed conversion leaves this
        // string unchanged; the old buffer is freed when tmp is destroyed.
        StringBase tmp(s);
        swap(tmp);
        return *this;
    }
    StringBase& assign(const OtherChar* s) { return *this = s; }
    StringBase& assign(const OtherChar* p, size_type n)
    {
        StringBase tmp(p, n);
        swap(tmp);
        return *this;
    }

    // ---- appending ----------------------------------------------------
    StringBase& append(const StringBase& s, size_type pos, size_type n)
    {
        const size_type len = s.length();
        // pos may equal the source length (nothing is appended); n is clipped to what remains.
        if (pos > len)
            detail::throwOutOfRange2("String offset out of range", __FILE__, __LINE__);
        appendUnits(s.m_begin + pos, std::min(n, len - pos));
        return *this;
    }
    StringBase& append(const StringBase& s) { return appendUnits(s.m_begin, s.length()); }
    // Unlike the constructors, a null pointer here is ignored whatever the count.
    StringBase& append(const Char* s) { return s ? appendUnits(s, unitLength(s)) : *this; }
    StringBase& append(const Char* p, size_type n) { return p ? appendUnits(p, n) : *this; }
    StringBase& append(size_type n, Char ch)
    {
        const size_type len = length();
        // The length never exceeds the capacity, so the subtraction cannot wrap; the sum passed to
        // grow is 64-bit so that grow can throw on overflow.
        if (capacity() - len < n)
            grow(std::uint64_t(len) + n);
        std::fill(m_end, m_end + n, ch);
        setLength(len + n);
        return *this;
    }
    StringBase& operator+=(Char ch) { return append(1, ch); }
    StringBase& operator+=(const Char* s) { return append(s); }
    StringBase& operator+=(const StringBase& s) { return append(s); }
    // The two-string constructor allocates exactly the combined length.
    StringBase operator+(const StringBase& s) const { return StringBase(*this, s); }
    StringBase operator+(const Char* s) const
    {
        StringBase r(*this);
        r.append(s);
        return r;
    }
    StringBase operator+(Char ch) const
    {
        StringBase r(*this);
        r.append(1, ch);
        return r;
    }

    // Converting appends.
    StringBase& append(const Counterpart& s)
    {
        // The counterpart's text is converted into the room after our current text; a failed
        // conversion restores the old length.
        convertAppend<counterpartSrc()>(s.m_begin, s.m_end);
        return *this;
    }
    StringBase& append(const Counterpart& s, size_type pos, size_type n)
    {
        const size_type len = s.length();
        if (pos > len)
            detail::throwOutOfRange2("String offset out of range", __FILE__, __LINE__);
        // The source range is clipped in units of the counterpart, before conversion.
        convertAppend<counterpartSrc()>(s.m_begin + pos, s.m_begin + pos + std::min(n, len - pos));
        return *this;
    }
    StringBase& append(const OtherChar* s)
    {
        if (s)
            convertAppend<counterpartSrc()>(s, s + Counterpart::unitLength(s));
        return *this;
    }
    StringBase& append(const OtherChar* p, size_type n)
    {
        if (p)
            convertAppend<counterpartSrc()>(p, p + n);
        return *this;
    }
    StringBase& operator+=(const Counterpart& s) { return append(s); }
    StringBase& operator+=(const OtherChar* s) { return append(s); }
    StringBase operator+(const Counterpart& s) const
    {
        StringBase r(*this);
        r.append(s);
        return r;
    }
    StringBase operator+(const OtherChar* s) const
    {
        StringBase r(*this);
        r.append(s);
        return r;
    }

    // ---- access -------------------------------------------------------
    const Char* c_str() const noexcept { return m_begin; }
    Char* begin() noexcept { return m_begin; }
    Char* end() noexcept { return m_end; }
    const Char* begin() const noexcept { return m_begin; }
    const Char* end() const noexcept { return m_end; }
    // No bounds check; index length() reads the terminator.
    Char& operator[](size_type pos) noexcept { return m_begin[pos]; }
    const Char& operator[](size_type pos) const noexcept { return m_begin[pos]; }
    size_type length() const noexcept { return static_cast<size_type>(m_end - m_begin); }
    size_type size() const noexcept { return length(); }
    bool empty() const noexcept { return m_end == m_begin; }
    // The terminator slot is not counted, so the buffer always holds capacity() + 1 units.
    size_type capacity() const noexcept { return static_cast<size_type>(m_capEnd - m_begin); }
    // Any zero unit before the terminator counts, since lengths are kept apart from zero
    // termination.
    bool hasEmbeddedNull() const noexcept { return find(Char(0), 0) != npos; }
    // Checks nothing.
    void checkInvariants() const noexcept {}

    // ---- searching (exact unit comparison) ----------------------------
    size_type find(Char ch, size_type pos = 0) const noexcept
    {
        // Compares units exactly, unlike operator==, which ignores case.
        for (size_type i = pos, len = length(); i < len; ++i)
            if (m_begin[i] == ch)
                return i;
        return npos;
    }
    size_type find(const StringBase& s, size_type pos = 0) const noexcept
    {
        const size_type len = length(), sl = s.length();
        // A start at or past the end is "not found" even for an empty needle: on "abc", find("",
        // 3) is npos while find("", 1) is 1.
        if (pos >= len)
            return npos;
        if (sl == 0)
            return pos;
        if (sl > len)
            return npos;
        // The last start that leaves room for the whole needle is len - sl; the earlier sl > len
        // test keeps that subtraction from wrapping.
        for (size_type i = pos; i <= len - sl; ++i)
            if (std::equal(s.m_begin, s.m_end, m_begin + i))
                return i;
        return npos;
    }
    size_type rfind(Char ch, size_type pos = npos) const noexcept
    {
        const size_type len = length();
        if (len == 0)
            return npos;
        // The index starts one past min(pos, len - 1) and is decremented before use, so index 0 is
        // checked without the unsigned counter wrapping: with length 5 and pos npos, indices 4
        // down to 0 are tried.
        for (size_type i = std::min(pos, len - 1) + 1; i-- > 0;)
            if (m_begin[i] == ch)
                return i;
        return npos;
    }
    size_type rfind(const StringBase& s, size_type pos = npos) const noexcept
    {
        const size_type len = length(), sl = s.length();
        if (sl > len)
            return npos;
        // The search starts at the last position where the needle still fits: "abcabc".rfind("bc")
        // starts at 4 and returns 4.
        const size_type start = std::min(pos, len - sl);
        if (sl == 0)
            return start;
        for (size_type i = start + 1; i-- > 0;)
            if (std::equal(s.m_begin, s.m_end, m_begin + i))
                return i;
        return npos;
    }
    size_type find_first_of(const StringBase& set, size_type pos = 0) const noexcept
    {
        // Each unit of this string is looked up in the set by exact comparison.
        for (size_type i = pos, len = length(); i < len; ++i)
            if (set.contains(m_begin[i]))
                return i;
        return npos;
    }
    size_type find_first_not_of(const StringBase& set, size_type pos = 0) const noexcept
    {
        for (size_type i = pos, len = length(); i < len; ++i)
            if (!set.contains(m_begin[i]))
                return i;
        return npos;
    }
    size_type find_last_of(const StringBase& set, size_type pos = npos) const noexcept
    {
        // scanDown walks from min(pos, length - 1) down to 0, looking for a unit whose membership
        // in the set matches the flag.
        return scanDown(set.m_begin, set.m_end, pos, true);
    }
    size_type find_last_not_of(const StringBase& set, size_type pos = npos) const noexcept
    {
        return scanDown(set.m_begin, set.m_end, pos, false);
    }
    size_type find_last_of(Char ch, size_type pos = npos) const noexcept
    {
        // A single unit acts as a one-element set.
        return scanDown(&ch, &ch + 1, pos, true);
    }
    size_type find_last_not_of(Char ch, size_type pos = npos) const noexcept
    {
        return scanDown(&ch, &ch + 1, pos, false);
    }
    StringBase substr(size_type pos = 0, size_type n = npos) const
    {
        const size_type len = length();
        // Throws when pos is past the end or when pos + n does not fit in 32 bits, even if the
        // string is shorter: substr(2, 0xFFFFFFFE) throws.
        if (pos > len || (n != npos && std::uint64_t(pos) + n > 0xFFFFFFFFull))
            detail::throwOutOfRange(__FILE__, __LINE__);
        // Without npos the count is n if the range fits, else the rest of the string.
        const size_type count = (n != npos && pos + n <= len) ? n : len - pos;
        return StringBase(m_begin + pos, count);
    }
    size_type copy(Char* dest, size_type n, size_type pos = 0) const
    {
        const size_type len = length();
        if (pos > len)
            detail::throwOutOfRange2("String offset out of range", __FILE__, __LINE__);
        // Copies at most the remaining units and writes no terminator into dest.
        const size_type count = std::min(n, len - pos);
        copyUnits(dest, m_begin + pos, count);
        return count;
    }

    // ---- modifying ----------------------------------------------------
    StringBase& erase(size_type pos, size_type n, BufferStrategy strategy)
    {
        const size_type len = length();
        if (pos > len)
            detail::throwOutOfRange2("String offset out of range", __FILE__, __LINE__);
        const size_type count = std::min(n, len - pos);
        // The tail is moved together with its terminator (the + 1): on "abcdef", erase(1, 2) moves
        // the four units "def" and zero to index 1, leaving "adef".
        std::memmove(m_begin + pos, m_begin + pos + count, (len - pos - count + 1) * sizeof(Char));
        m_end -= count;
        if (strategy == ShrinkBuffer) {
            const size_type newLen = length();
            // With ShrinkBuffer a buffer more than twice the new length is reallocated to exactly
            // that length; setLength then rewrites the terminator at the new end.
            resizeRule(newLen);
            setLength(newLen);
        }
        return *this;
    }
    // The plain overloads always use ShrinkBuffer.
    StringBase& erase(size_type pos = 0, size_type n = npos) { return erase(pos, n, ShrinkBuffer); }
    Char* erase(Char* first, Char* last, BufferStrategy strategy)
    {
        // Pointers become offsets, and the returned pointer is rebuilt from m_begin because a
        // shrink may have moved the buffer.
        const size_type pos = _down_cast(first - m_begin);
        erase(pos, _down_cast(last - first), strategy);
        return m_begin + pos;
    }
    Char* erase(Char* first, Char* last) { return erase(first, last, ShrinkBuffer); }
    void clear(BufferStrategy strategy) { erase(0, npos, strategy); }
    void clear() { clear(ShrinkBuffer); }
    void resize(size_type n, Char ch, BufferStrategy strategy)
    {
        const size_type len = length();
        // Shrinking goes through erase and may reallocate; growing goes through the fill append,
        // which grows capacity geometrically.
        if (n < len)
            erase(n, npos, strategy);
        else if (n > len)
            append(n - len, ch);
    }
    void resize(size_type n, Char ch = Char()) { resize(n, ch, ShrinkBuffer); }
    void reserve(size_type n)
    {
        // Never shrinks; grows to exactly n, so repeated reserve calls do not double.
        if (capacity() >= n)
            return;
        const size_type len = length();
        reallocExact(n);
        setLength(len);
    }
    StringBase& replace(size_type pos, size_type n, const StringBase& s, size_type pos2, size_type k)
    {
        // Replacing from our own text works on a copy, because shifting our tail would change the
        // source.
        if (&s == this) {
            const StringBase copy(s);
            return replace(pos, n, copy, pos2, k);
        }
        const size_type len = length(), sl = s.length();
        if (pos > len || pos2 > sl)
            detail::throwOutOfRange2("String offset out of range", __FILE__, __LINE__);
        n = std::min(n, len - pos);
        k = std::min(k, sl - pos2);
        // The new length is computed in 64 bits and capped at 0xFFFFFFFE, leaving room for the
        // terminator within a 32-bit capacity.
        const std::uint64_t newLen = std::uint64_t(len) - n + k;
        if (newLen > 0xFFFFFFFEull)
            detail::throwBoundExceeded2("Resulting string too large", __FILE__, __LINE__);
        const size_type N = static_cast<size_type>(newLen);
        // Replacing positions 1 to 3 of "hello" with "XY" gives n 3, k 2 and a tail of 2 ("o" and
        // the terminator), which moves from index 4 to 3; copying "XY" to index 1 then gives
        // "hXYo".
        const size_type tail = len - pos - n + 1; // units after the replaced range, terminator included
        if (n < k) {
            // When growing, the buffer is enlarged before the tail moves right; when shrinking,
            // the tail moves left before resizeRule may cut the buffer, so that no tail unit is
            // lost.
            resizeRule(N);
            std::memmove(m_begin + pos + k, m_begin + pos + n, tail * sizeof(Char));
        } else if (k < n) {
            std::memmove(m_begin + pos + k, m_begin + pos + n, tail * sizeof(Char));
            resizeRule(N);
        }
        // Equal lengths skip both moves and just overwrite the range.
        copyUnits(m_begin + pos, s.m_begin + pos2, k);
        setLength(N);
        return *this;
    }
    StringBase& replace(size_type pos, size_type n, const StringBase& s)
    {
        return replace(pos, n, s, 0, npos);
    }
    void swap(StringBase& o) noexcept
    {
        std::swap(m_begin, o.m_begin);
        std::swap(m_end, o.m_end);
        std::swap(m_capEnd, o.m_capEnd);
    }
    // Releases the buffer; the string is unusable afterwards.
    void freeString() noexcept
    {
        // Afterwards all three pointers are null, so c_str() returns null and length() is zero.
        DLLFree(m_begin);
        m_begin = m_end = m_capEnd = nullptr;
    }

    // ---- comparing ----------------------------------------------------
    int compare(const StringBase& s) const { return compareRange(m_begin, m_end, s.m_begin, s.m_end, false); }
    int compare(const Char* s) const { return compareZ(m_begin, s, false); }
    int compare(size_type pos, size_type n, const Char* s, size_type k) const
    {
        // The substring is a copy, so pos past the end throws OutOfRange2 here.
        const StringBase sub(*this, pos, n);
        const Char* sEnd = s;
        if (s)
            sEnd = s + (k == npos ? unitLength(s) : k);
        return compareRange(sub.m_begin, sub.m_end, s, sEnd, false);
    }
    int exactCompare(const StringBase& s) const { return compareRange(m_begin, m_end, s.m_begin, s.m_end, true); }
    int exactCompare(const Char* s) const { return compareZ(m_begin, s, true); }
    bool operator==(const StringBase& s) const { return compare(s) == 0; }
    bool operator!=(const StringBase& s) const { return compare(s) != 0; }
    bool operator<(const StringBase& s) const { return compare(s) < 0; }
    bool operator>(const StringBase& s) const { return compare(s) > 0; }
    bool operator==(const Char* s) const { return compare(s) == 0; }
    bool operator!=(const Char* s) const { return compare(s) != 0; }
    bool operator<(const Char* s) const { return compare(s) < 0; }
    bool operator>(const Char* s) const { return compare(s) > 0; }

    // ---- serializing --------------------------------------------------
    // Wide and UTF-8 strings share one form: a host-order 32-bit byte count,
    // then the UTF-8 bytes. Narrow and ASCII strings count and write their
    // terminator too. The expert cache file holds wide strings in this form.
    size_type serializationSize() const
    {
        // Each wide unit adds its UTF-8 byte count, and the sum stops growing once it would pass
        // 0xFFFFFFFB, so adding the 4-byte header cannot overflow; L"ab" gives 2 + 4 = 6.
        const std::uint64_t len = length();
        if constexpr (IsWide) {
            std::uint64_t n = 0;
            for (const Char* p = m_begin; p != m_end; ++p) {
                const std::uint64_t b = GetUtf8EncodingBytes(p, p + 1);
                if (n + b > 0xFFFFFFFBull)
                    break;
                n += b;
            }
            return static_cast<size_type>(n + 4);
        } else if constexpr (IsUtf8) {
            // At or above 0xFFFFFFFC bytes the result is pinned at 0xFFFFFFFF instead of wrapping.
            return len >= 0xFFFFFFFCull ? 0xFFFFFFFFu : static_cast<size_type>(len + 4);
        } else {
            // The 5 is the 4-byte count plus the terminator: "ab" needs 7 bytes and is written as
            // count 3, then "ab" and zero.
            return len + 5 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<size_type>(len + 5);
        }
    }
    void serialize(unsigned char*& cursor, const unsigned char* end) const
    {
        // Taking at least 4 keeps need - 4 from wrapping, and the whole record is checked against
        // the room before anything is written.
        const std::uint64_t need = std::max<std::uint64_t>(serializationSize(), 4);
        if (cursor > end || std::uint64_t(end - cursor) < need)
            detail::throwBufferOverflow(nullptr, 0);
        const std::uint32_t count = static_cast<std::uint32_t>(need - 4);
        // The count is copied in host order, not through WriteUInt32LE.
        std::memcpy(cursor, &count, 4);
        unsigned char* out = cursor + 4;
        if constexpr (IsWide) {
            const wchar_t* p = m_begin;
            // The UTF-8 output is bounded by out + count, the byte total serializationSize
            // computed.
            WideToUtf8NoOverflow(p, m_end, out, out + count);
        } else if constexpr (IsUtf8) {
            std::memcpy(out, m_begin, count);
        } else {
            std::memcpy(out, m_begin, count); // text and terminator
        }
        // The cursor moves past the header and the count payload bytes.
        cursor = out + count;
    }
    void deserialize(const unsigned char*& cursor, const unsigned char* end)
    {
        if (cursor > end || end - cursor < 4)
            detail::throwDeserializationError(nullptr, 0);
        std::uint32_t count;
        std::memcpy(&count, cursor, 4);
        const unsigned char* in = cursor + 4;
        // The declared payload must lie within the remaining input; the comparison is done in 64
        // bits.
        if (std::uint64_t(count) > std::uint64_t(end - in))
            detail::throwDeserializationError(nullptr, 0);
        if constexpr (IsWide) {
            // An empty payload clears the string and shrinks its buffer.
            if (count == 0) {
                clear(ShrinkBuffer);
            } else {
                // GetUtf8StringLength gives the number of wide units the payload decodes to, and
                // the buffer is sized to exactly that before decoding.
                const size_type chars = _down_cast(GetUtf8StringLength(in, in + count));
                resizeRule(chars);
                Utf8ToWide(in, in + count, m_begin, m_begin + chars);
                setLength(chars);
            }
        } else if constexpr (IsUtf8) {
            // UTF-8 bytes are copied without being checked.
            resizeRule(count);
            copyUnits(m_begin, in, count);
            setLength(count);
        } else {
            // The last byte must be the terminator, so a zero count or an unterminated record is
            // rejected; earlier zero bytes are kept as embedded units.
            if (count == 0 || in[count - 1] != 0)
                detail::throwDeserializationError(nullptr, 0);
            resizeRule(count - 1);
            // All count bytes, terminator included, fit because the capacity is at least count - 1
            // plus the spare slot; m_end is set directly since the terminator came with the data.
            copyUnits(m_begin, reinterpret_cast<const Char*>(in), count);
            m_end = m_begin + (count - 1);
        }
        cursor = in + count;
    }

    // Units of a zero-terminated text.
    static size_type unitLength(const Char* s)
    {
        const Char* p = s;
        while (*p)
            ++p;
        // A text longer than 32 bits of units throws OutOfRange from _down_cast.
        return _down_cast(p - s);
    }

private:
    // A wide string's counterpart is the narrow string in the locale encoding; every char or
    // unsigned-char string's counterpart has wide units.
    static constexpr Src counterpartSrc()
    {
        if constexpr (IsWide)
            return Src::Locale; // the counterpart is the narrow string
        else
            return Src::Wide;
    }

    // memmove allows overlapping ranges, and a zero count skips the call so a null source is fine.
    static void copyUnits(Char* dst, const Char* src, std::uint64_t n) noexcept
    {
        if (n)
            std::memmove(dst, src, n * sizeof(Char));
    }
    // Bytes of a block of `units` units; a block must fit in 32 bits.
    static std::size_t blockBytes(std::uint64_t units)
    {
        // The byte size of a block must fit in 32 bits: with a 4-byte wchar_t any block above
        // 0x3FFFFFFF units throws.
        if (units > 0xFFFFFFFFull / sizeof(Char))
            detail::throwOutOfRange(__FILE__, __LINE__);
        return static_cast<std::size_t>(units * sizeof(Char));
    }
    bool inBuffer(const void* p) const noexcept
    {
        // The range is closed at m_capEnd, so the terminator slot also counts as inside.
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        return a >= reinterpret_cast<std::uintptr_t>(m_begin) &&
               a <= reinterpret_cast<std::uintptr_t>(m_capEnd);
    }
    bool contains(Char ch) const noexcept { return std::find(m_begin, m_end, ch) != m_end; }
    // The two loops differ only in whether a unit must be in the set (in true) or outside it.
    size_type scanDown(const Char* setBegin, const Char* setEnd, size_type pos, bool in) const noexcept
    {
        const size_type len = length();
        if (len == 0)
            return npos;
        for (size_type i = std::min(pos, len - 1) + 1; i-- > 0;)
            if ((std::find(setBegin, setEnd, m_begin[i]) != setEnd) == in)
                return i;
        return npos;
    }
    // Requires n <= capacity(), which leaves the terminator slot free.
    void setLength(size_type n) noexcept
    {
        m_end = m_begin + n;
        *m_end = 0;
    }
    // A new buffer of capacity n holding the empty text.
    void allocExact(std::uint64_t n)
    {
        if (n > 0xFFFFFFFFull)
            detail::throwOutOfRange(__FILE__, __LINE__);
        m_begin = static_cast<Char*>(DLLMalloc(blockBytes(n + 1)));
        m_capEnd = m_begin + n;
        setLength(0);
    }
    void initFrom(const Char* p, std::uint64_t n)
    {
        allocExact(n);
        copyUnits(m_begin, p, n);
        setLength(static_cast<size_type>(n));
    }
    // Reallocates to capacity n exactly, keeping min(length, n) units; the
    // caller writes the terminator.
    void reallocExact(std::uint64_t n)
    {
        if (n > 0xFFFFFFFFull)
            detail::throwOutOfRange(__FILE__, __LINE__);
        const size_type len = length();
        Char* p = static_cast<Char*>(DLLRealloc(m_begin, blockBytes(n + 1)));
        m_begin = p;
        m_end = p + std::min<std::uint64_t>(len, n);
        m_capEnd = p + n;
    }
    // Keep the buffer while it holds between N and 2N units.
    void resizeRule(size_type n)
    {
        const size_type cap = capacity();
        if (cap < n || std::uint64_t(cap) > 2ull * n)
            reallocExact(n);
    }
    // Room for a new length L: twice L when that block can be had, else L.
    void grow(std::uint64_t L)
    {
        if (L > 0xFFFFFFFFull)
            detail::throwOutOfRange(__FILE__, __LINE__);
        const size_type len = length();
        Char* p = nullptr;
        std::uint64_t cap = 0;
        // The doubled block is only tried while 2L and its terminator fit the 32-bit byte limit.
        if (L < 0x80000000ull && 2 * L + 1 <= 0xFFFFFFFFull / sizeof(Char)) {
            p = static_cast<Char*>(DLLReallocNoThrow(m_begin, (2 * L + 1) * sizeof(Char)));
            cap = 2 * L;
        }
        if (!p) {
            p = static_cast<Char*>(DLLRealloc(m_begin, blockBytes(L + 1)));
            cap = L;
        }
        m_begin = p;
        m_end = p + len;
        m_capEnd = p + cap;
    }
    StringBase& appendUnits(const Char* p, size_type n)
    {
        const size_type len = length();
        if (capacity() - len < n) {
            // The source may live in our own buffer (self-append): read it
            // from the grown buffer.
            const bool own = inBuffer(p);
            // The offset into our own buffer is kept so that p can be rebuilt after grow moves the
            // buffer.
            const std::size_t off = own ? static_cast<std::size_t>(p - m_begin) : 0;
            grow(std::uint64_t(len) + n);
            if (own)
                p = m_begin + off;
        }
        copyUnits(m_end, p, n);
        setLength(len + n);
        return *this;
    }

    static int compareRange(const Char* a, const Char* ae, const Char* b, const Char* be, bool exact)
    {
        // UTF-8 strings compare through the UTF-8 aware functions; wide and narrow ones through
        // the plain osdep functions.
        if constexpr (IsUtf8)
            return exact ? osdep::Utf8StringExactCompare(a, ae, b, be)
                         : osdep::Utf8StringCaseInsensitiveCompare(a, ae, b, be);
        else
            return exact ? osdep::StringExactCompare(a, ae, b, be) : osdep::StringCaseCompare(a, ae, b, be);
    }
    static int compareZ(const Char* a, const Char* b, bool exact)
    {
        if constexpr (IsUtf8)
            return exact ? osdep::Utf8StringExactCompare(a, b) : osdep::Utf8StringCaseInsensitiveCompare(a, b);
        else
            return exact ? osdep::StringExactCompare(a, b) : osdep::StringCaseCompare(a, b);
    }

    // ---- conversion engine ----------------------------------------------
    // Worst-case number of target units for a source range.
    template <Src K, class S>
    static std::uint64_t worstCase(const S* f, const S* l)
    {
        const std::uint64_t n = static_cast<std::uint64_t>(l - f);
        if constexpr (K == Src::Utf8)
            return GetUtf8StringLength(f, l); // exact, and validates
        else if constexpr (K == Src::Wide && IsUtf8)
            return GetUtf8EncodingBytes(f, l);
        else if constexpr (K == Src::Wide)
            return 4 * n; // iconv: up to four bytes per character
        else
            return n; // bytes to wide (or ASCII to UTF-8): one unit per byte
    }
    static const char* codeSetFor(Src k)
    {
        // An ASCII string always converts through "US-ASCII"; otherwise that name is used only for
        // an ASCII source.
        if constexpr (IsAscii)
            return "US-ASCII";
        return k == Src::Ascii ? "US-ASCII" : "";
    }
    // Converts [f, l) into the buffer at offset off, where at least W units
    // of room lie; sets the length. iconv conversions may grow the buffer.
    template <Src K, class S>
    void convertAt(const S* f, const S* l, size_type off, std::uint64_t W)
    {
        if constexpr (K == Src::Utf8) {
            // The UTF-8 and wide converters return the units they wrote, which become the length
            // after off.
            const auto n = Utf8ToWide(f, l, m_begin + off, m_begin + off + W);
            setLength(off + static_cast<size_type>(n));
        } else if constexpr (K == Src::Wide && IsUtf8) {
            const auto n = WideToUtf8(f, l, m_begin + off, m_begin + off + W);
            setLength(off + static_cast<size_type>(n));
        } else if constexpr (K == Src::Ascii && IsUtf8) {
            // ASCII bytes are already valid UTF-8, so they are copied as they are.
            std::memcpy(m_begin + off, f, static_cast<std::size_t>(l - f));
            setLength(off + static_cast<size_type>(l - f));
        } else {
            const size_type len = length();
            std::size_t cap = capacity();
            std::size_t endOff;
            // The code-set conversion takes the buffer and capacity and may enlarge them; cap
            // comes back holding the capacity it ends with.
            try {
                if constexpr (IsWide)
                    endOff = osdep::detail::CodeSetToWide(f, l, codeSetFor(K), m_begin, cap, off);
                else
                    endOff = osdep::detail::WideToCodeSet(f, l, codeSetFor(K), m_begin, cap, off);
            } catch (...) {
                // On failure the capacity from cap and the old length are put back before
                // rethrowing, so the pointers stay consistent with the buffer.
                m_capEnd = m_begin + cap;
                m_end = m_begin + len;
                throw;
            }
            m_capEnd = m_begin + cap;
            setLength(static_cast<size_type>(endOff));
        }
    }
    template <Src K, class S>
    void convertNew(const S* f, const S* l)
    {
        // A null or empty source builds the empty string.
        if (!f || f == l) {
            allocExact(0);
            return;
        }
        const std::uint64_t W = worstCase<K>(f, l);
        // The buffer is allocated at worst-case size and is not trimmed afterwards, so capacity
        // can exceed the converted length.
        allocExact(W);
        try {
            convertAt<K>(f, l, 0, W);
        } catch (...) {
            // A constructor that throws never runs the destructor, so the buffer is released here.
            freeString();
            throw;
        }
    }
    template <Src K, class S>
    void convertAppend(const S* f, const S* l)
    {
        if (!f || f == l)
            return;
        const size_type len = length();
        const std::uint64_t W = worstCase<K>(f, l);
        // The room needed is the worst case for the whole source, and grow may double beyond it.
        if (capacity() - len < W)
            grow(len + W);
        try {
            convertAt<K>(f, l, len, W);
        } catch (...) {
            // A failed conversion cuts the text back to its old length so that no partial output
            // stays.
            setLength(len);
            throw;
        }
    }

    // The first unit of the buffer.
    Char* m_begin = nullptr;
    // The terminator slot; the length is m_end - m_begin.
    Char* m_end = nullptr;
    // The last slot of the buffer.
    Char* m_capEnd = nullptr;
};

} // namespace qv::dsc
