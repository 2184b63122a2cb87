/*
 * Defines AutoBuffer, a reference-counted copy-on-write byte buffer, and BufferWrapper, a view
 * over bytes it does not own, plus length-prefixed records built on both. Copies of an AutoBuffer
 * share one Guts body, and each method that changes bytes first calls makePrivate to get a body of
 * its own. A record is a 4-byte length followed by the bytes, written straight through
 * BufferWrapper or split across a ring's end by the circular forms. The file also holds buffer
 * ordering, Base64 text, byte reversal and count-prefixed system strings.
 */
#include "qv/foundation/AutoBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "qv/foundation/Exception.h"
#include "qv/foundation/Serialize.h"
#include "qv/foundation/osdep/AtomicInt.h"
#include "qv/foundation/osdep/SystemString.h"

namespace qv::dsc {

// The shared body. Never written while count > 1.
struct AutoBuffer::Guts {
    // Starts at 1 for the creating owner. Copies increment it, and release frees the body when it
    // reaches 0.
    osdep::AtomicInt count{1};
    unsigned char* data = nullptr;
    std::uint32_t capacity = 0;
    unsigned char* end = nullptr;

    std::uint64_t length() const { return static_cast<std::uint64_t>(end - data); }
    // Reallocates to exactly n bytes; the capacity changes only on success.
    void reallocTo(std::uint32_t n)
    {
        const std::uint64_t len = length();
        // A request for 0 bytes still asks realloc for 1, so null always means failure. end is
        // rebuilt from the saved length because the block may move.
        auto* p = static_cast<unsigned char*>(std::realloc(data, n ? n : 1));
        if (!p)
            throw std::bad_alloc();
        data = p;
        end = p + len;
        capacity = n;
    }
};

namespace {
std::uint32_t checkedLength(std::uint64_t n)
{
    if (n > 0xFFFFFFFFull)
        QV_DSC_THROW(exception::OutOfRange());
    return static_cast<std::uint32_t>(n);
}
} // namespace

AutoBuffer::AutoBuffer(std::uint32_t capacity)
{
    m_guts = new Guts;
    // The fresh body is deleted before rethrowing, since no destructor runs for a throwing
    // constructor.
    if (capacity) {
        try {
            m_guts->reallocTo(capacity);
        } catch (...) {
            delete m_guts;
            throw;
        }
    }
}

AutoBuffer::AutoBuffer(const void* p, std::uint32_t n)
{
    // Append creates a body only when n is not 0.
    Append(p, n);
}

AutoBuffer::AutoBuffer(const BufferWrapper& w)
{
    Append(w.Data(), w.Len());
}

AutoBuffer::AutoBuffer(const AutoBuffer& o) noexcept : m_guts(o.m_guts)
{
    if (m_guts)
        m_guts->count.increment();
}

AutoBuffer& AutoBuffer::operator=(const AutoBuffer& o) noexcept
{
    // When the other buffer has the same body, including self-assignment, this returns early.
    // Releasing first could free a body that is about to be taken again.
    if (m_guts == o.m_guts)
        return *this;
    release();
    m_guts = o.m_guts;
    if (m_guts)
        m_guts->count.increment();
    return *this;
}

AutoBuffer& AutoBuffer::operator=(const BufferWrapper& w)
{
    // The view may point into our own body: copy it before releasing.
    AutoBuffer tmp(w);
    release();
    m_guts = tmp.m_guts;
    tmp.m_guts = nullptr;
    return *this;
}

AutoBuffer::~AutoBuffer()
{
    release();
}

void AutoBuffer::release() noexcept
{
    // Only the last owner frees the bytes and the body, but every caller is left without a body.
    if (m_guts && m_guts->count.decrement() == 0) {
        std::free(m_guts->data);
        delete m_guts;
    }
    m_guts = nullptr;
}

void AutoBuffer::Free() noexcept
{
    release();
}

unsigned char* AutoBuffer::Data() const noexcept
{
    return m_guts ? m_guts->data : nullptr;
}

std::uint32_t AutoBuffer::Len() const
{
    return m_guts ? checkedLength(m_guts->length()) : 0;
}

std::uint32_t AutoBuffer::MemUsage() const noexcept
{
    return m_guts ? m_guts->capacity : 0;
}

AutoBuffer::Guts& AutoBuffer::makePrivate()
{
    if (!m_guts) {
        m_guts = new Guts;
    } else if (m_guts->count.getCount() > 1) {
        auto* copy = new Guts;
        const std::uint32_t len = Len();
        if (len) {
            copy->data = static_cast<unsigned char*>(std::malloc(len));
            if (!copy->data) {
                delete copy;
                throw std::bad_alloc();
            }
            std::memcpy(copy->data, m_guts->data, len);
            copy->capacity = len;
        }
        copy->end = copy->data + len;
        release();
        m_guts = copy;
    }
    return *m_guts;
}

// Growth with slack: a tenth of the requirement, at least 128 bytes.
void AutoBuffer::ensureRoom(std::uint64_t required)
{
    const std::uint32_t req = checkedLength(required);
    Guts& g = *m_guts;
    if (g.capacity >= req)
        return;
    // For example, 5000 bytes needed gives 5000 + 500 = 5500, and 100 needed gives 100 + 128 =
    // 228. Near the 32-bit limit the slack is dropped.
    const std::uint64_t slack = std::max<std::uint64_t>(req / 10, 128);
    const std::uint64_t cap = req + slack > 0xFFFFFFFFull ? req : req + slack;
    g.reallocTo(static_cast<std::uint32_t>(cap));
}

void AutoBuffer::Append(const void* p, std::uint32_t n)
{
    if (n == 0)
        return;
    // The source may lie in our own body, which may move or be replaced.
    const bool own = m_guts && p >= m_guts->data && p < m_guts->data + m_guts->capacity;
    const std::size_t off = own ? static_cast<const unsigned char*>(p) - m_guts->data : 0;
    Guts& g = makePrivate();
    ensureRoom(g.length() + n);
    // makePrivate may have swapped in a copy and ensureRoom may have moved the block, so the
    // source is found again by its offset.
    if (own)
        p = g.data + off;
    std::memmove(g.end, p, n);
    g.end += n;
}

void AutoBuffer::appendReverseByteOrder(const void* p, std::uint32_t n)
{
    if (n == 0)
        return;
    AutoBuffer tmp;
    const unsigned char* src = static_cast<const unsigned char*>(p);
    Guts& g = makePrivate();
    // Read the source before any growth can move it.
    unsigned char stack[16];
    // Up to 16 bytes are reversed on the stack. Longer sources use tmp, whose Reserve gives n
    // writable bytes at Data() while its length stays 0. For example, 01 02 03 04 is appended as
    // 04 03 02 01.
    unsigned char* rev = n <= sizeof stack ? stack : nullptr;
    if (!rev) {
        tmp.Reserve(n);
        rev = tmp.Data();
    }
    for (std::uint32_t i = 0; i < n; ++i)
        rev[i] = src[n - 1 - i];
    ensureRoom(g.length() + n);
    std::memcpy(g.end, rev, n);
    g.end += n;
}

void AutoBuffer::Modify(std::uint32_t position, const void* p, std::uint32_t n)
{
    Guts& g = makePrivate();
    const std::uint32_t req = checkedLength(std::uint64_t(position) + n);
    if (req > g.capacity)
        ensureRoom(req);
    // The length stays the same, so bytes written past the end count only once Skip moves the end
    // over them.
    if (n)
        std::memmove(g.data + position, p, n);
}

void AutoBuffer::Skip(std::uint32_t n)
{
    Guts& g = makePrivate();
    const std::uint32_t req = checkedLength(g.length() + n);
    // Growth here is exact, without ensureRoom's slack. The skipped bytes are not written, so they
    // keep whatever the block holds.
    if (g.capacity < req)
        g.reallocTo(req);
    g.end += n;
}

void AutoBuffer::UnAppend(std::uint32_t n)
{
    // Dropping more than the buffer holds would move the end before the data.
    if (n > Len())
        QV_DSC_THROW(exception::OutOfRange());
    // Returning before makePrivate avoids copying a shared body for no change.
    if (n == 0)
        return;
    makePrivate().end -= n;
}

void AutoBuffer::Erase()
{
    if (!m_guts || m_guts->end == m_guts->data)
        return;
    // A shared body is not copied just to empty it. This object drops its share and is left
    // without a body, while the other owners keep their bytes.
    if (m_guts->count.getCount() > 1) {
        release();
        return;
    }
    m_guts->end = m_guts->data;
}

void AutoBuffer::Reserve(std::uint32_t n)
{
    // Reserve never shrinks the buffer. When it grows, the capacity becomes exactly n.
    if (n == 0 || MemUsage() >= n)
        return;
    makePrivate().reallocTo(n);
}

bool AutoBuffer::operator==(const AutoBuffer& o) const
{
    return CompareBuffers(*this, o) == 0;
}

bool AutoBuffer::operator<(const AutoBuffer& o) const
{
    // CompareBuffers returns only -1, 0 or 1, so -1 means less.
    return CompareBuffers(*this, o) == -1;
}

std::uint32_t AutoBuffer::serializationSize() const
{
    // 3 bytes serialize to 7, because a 4-byte length comes first.
    return Len() + 4;
}

void AutoBuffer::serialize(unsigned char*& cursor, const unsigned char* end) const
{
    BufferWrapper(*this).serialize(cursor, end);
}

void AutoBuffer::deserialize(const unsigned char*& cursor, const unsigned char* end)
{
    // Decoding works on a copy of the cursor, so a DeserializationError changes neither the cursor
    // nor this buffer. The bytes are copied out of the input view.
    BufferWrapper view;
    const unsigned char* c = cursor;
    view.deserialize(c, end);
    AutoBuffer tmp;
    tmp.Reserve(view.Len());
    tmp.Append(view.Data(), view.Len());
    *this = tmp;
    cursor = c;
}

void AutoBuffer::circularSerializeLength(unsigned char* ringStart, unsigned char* ringEnd, unsigned char*& cursor,
                                         std::uint32_t length)
{
    // The length is written low byte first, and the cursor is advanced through circularIncrement
    // after each byte.
    for (int i = 0; i < 4; ++i) {
        *cursor = static_cast<unsigned char>(length >> (8 * i));
        circularIncrement(ringStart, ringEnd, cursor);
    }
}

void AutoBuffer::circularSerialize(unsigned char* ringStart, unsigned char* ringEnd, unsigned char*& cursor) const
{
    const std::uint32_t len = Len();
    const std::uint64_t need = std::uint64_t(len) + 4;
    // A record longer than the whole ring can never fit, so BufferOverflow is thrown before
    // anything is written.
    if (ringEnd < ringStart || std::uint64_t(ringEnd - ringStart) < need)
        QV_DSC_THROW(exception::BufferOverflow());
    // A record that fits before ringEnd is written in one piece, and a cursor landing exactly on
    // ringEnd returns to ringStart.
    if (std::uint64_t(ringEnd - cursor) >= need) {
        serialize(cursor, ringEnd);
        if (cursor == ringEnd)
            cursor = ringStart;
        return;
    }
    circularSerializeLength(ringStart, ringEnd, cursor, len);
    const unsigned char* data = Data();
    // Otherwise the bytes are split. For a 16-byte ring, cursor at 10 and 8 bytes: the length
    // fills 10..13, 2 bytes go to 14..15 and 6 to 0..5, leaving the cursor at 6.
    std::uint32_t first = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, ringEnd - cursor));
    if (first)
        std::memcpy(cursor, data, first);
    cursor += first;
    if (cursor == ringEnd)
        cursor = ringStart;
    if (len > first) {
        std::memcpy(cursor, data + first, len - first);
        cursor += len - first;
        if (cursor == ringEnd)
            cursor = ringStart;
    }
}

std::uint32_t AutoBuffer::GetCircularDeserializationSize(const unsigned char* ringStart,
                                                          const unsigned char* ringEnd,
                                                          const unsigned char*& cursor)
{
    if (ringEnd < ringStart || ringEnd - ringStart < 4)
        QV_DSC_THROW(exception::DeserializationError());
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) {
        len |= std::uint32_t(*cursor) << (8 * i);
        circularIncrement(ringStart, ringEnd, cursor);
    }
    return len;
}

void AutoBuffer::circularDeserialize(const unsigned char* ringStart, const unsigned char* ringEnd,
                                     const unsigned char*& cursor)
{
    // The work is done on a copy, so the caller's cursor moves only after the whole record is
    // read.
    const unsigned char* c = cursor;
    const std::uint32_t len = GetCircularDeserializationSize(ringStart, ringEnd, c);
    // circularSerialize refuses records longer than the ring, so such a length cannot be valid.
    if (std::uint64_t(ringEnd - ringStart) < std::uint64_t(len) + 4)
        QV_DSC_THROW(exception::DeserializationError());
    AutoBuffer tmp;
    tmp.Reserve(len);
    const std::uint32_t first = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, ringEnd - c));
    tmp.Append(c, first);
    c += first;
    if (c == ringEnd)
        c = ringStart;
    if (len > first) {
        tmp.Append(c, len - first);
        c += len - first;
        if (c == ringEnd)
            c = ringStart;
    }
    *this = tmp;
    cursor = c;
}

// ---- BufferWrapper ----------------------------------------------------------

BufferWrapper::BufferWrapper(const unsigned char* first, const unsigned char* last)
    : m_data(first), m_len(_down_cast(last - first))
{
}

// The view owns nothing. It stays valid only while the buffer is neither freed nor changed.
BufferWrapper::BufferWrapper(const AutoBuffer& b) : m_data(b.Data()), m_len(b.Len()) {}

BufferWrapper::BufferWrapper(const NarrowString& s)
    : m_data(reinterpret_cast<const unsigned char*>(s.c_str())), m_len(s.length())
{
}

bool BufferWrapper::operator==(const BufferWrapper& o) const
{
    return CompareBuffers(*this, o) == 0;
}

bool BufferWrapper::operator<(const BufferWrapper& o) const
{
    return CompareBuffers(*this, o) == -1;
}

std::uint32_t BufferWrapper::serializationSize() const
{
    return m_len + 4;
}

void BufferWrapper::serialize(unsigned char*& cursor, const unsigned char* end) const
{
    // Room for the length and all bytes is checked first, so on BufferOverflow nothing is written.
    if (cursor > end || std::uint64_t(end - cursor) < std::uint64_t(m_len) + 4)
        detail::throwBufferOverflow(nullptr, 0);
    WriteUInt32LE(cursor, m_len);
    if (m_len)
        std::memcpy(cursor + 4, m_data, m_len);
    cursor += 4 + std::size_t(m_len);
}

void BufferWrapper::deserialize(const unsigned char*& cursor, const unsigned char* end)
{
    if (cursor > end || end - cursor < 4)
        detail::throwDeserializationError(nullptr, 0);
    const std::uint32_t len = ReadUInt32LE(cursor);
    // The length must fit within the bytes after its prefix. The view then points into the input,
    // which must outlive it.
    if (std::uint64_t(len) > std::uint64_t(end - cursor - 4))
        detail::throwDeserializationError(nullptr, 0);
    m_data = cursor + 4;
    m_len = len;
    cursor += 4 + std::size_t(len);
}

// ---- free functions -----------------------------------------------------------

int CompareBuffers(const BufferWrapper& a, const BufferWrapper& b)
{
    // Common prefixes are compared bytewise, and on a tie the shorter buffer sorts first, so "ab"
    // < "abc". memcmp is skipped when n is 0.
    const std::uint32_t n = std::min(a.Len(), b.Len());
    const int c = n ? std::memcmp(a.Data(), b.Data(), n) : 0;
    if (c != 0)
        return c < 0 ? -1 : 1;
    if (a.Len() == b.Len())
        return 0;
    return a.Len() < b.Len() ? -1 : 1;
}

NarrowString Base64Encode(const BufferWrapper& data)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char* p = data.Data();
    const std::uint32_t n = data.Len();
    NarrowString out;
    // Each 3 bytes become 4 characters, with a partial group padded by '='. For example, 5 bytes
    // give (5 + 2) / 3 * 4 = 8 characters, the last one '='.
    out.reserve(_down_cast((std::uint64_t(n) + 2) / 3 * 4));
    std::uint32_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8 | p[i + 2];
        const char quad[4] = {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
        out.append(quad, 4);
    }
    if (n - i == 2) {
        const std::uint32_t v = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8;
        const char quad[4] = {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
        out.append(quad, 4);
    } else if (n - i == 1) {
        const std::uint32_t v = std::uint32_t(p[i]) << 16;
        const char quad[4] = {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
        out.append(quad, 4);
    }
    return out;
}

namespace big_endian {

void CopyToBigEndian(std::uint32_t n, void* destination, const void* source) noexcept
{
    auto* d = static_cast<unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    // The n bytes are always reversed, whatever the host order. The ranges must not overlap, or
    // the first half is overwritten before it is read.
    for (std::uint32_t i = 0; i < n; ++i)
        d[i] = s[n - 1 - i];
}

void CopyFromBigEndian(std::uint32_t n, void* destination, const void* source) noexcept
{
    CopyToBigEndian(n, destination, source);
}

} // namespace big_endian

// ---- system strings -----------------------------------------------------

namespace osdep {

wchar_t* SystemAllocStringLen(const wchar_t* s, std::uint32_t n) noexcept
{
    // Space for the 4-byte count, the characters and a terminator. With a 4-byte wchar_t, n 3
    // gives 4 + 12 + 4 = 20 bytes.
    const std::uint64_t bytes = std::uint64_t(n) * sizeof(wchar_t) + 8;
    if (bytes > 0xFFFFFFFFull)
        return nullptr;
    auto* block = static_cast<unsigned char*>(DLLMallocNoThrow(static_cast<std::size_t>(bytes)));
    if (!block)
        return nullptr;
    std::memcpy(block, &n, 4);
    auto* chars = reinterpret_cast<wchar_t*>(block + 4);
    if (s) {
        std::memcpy(chars, s, std::size_t(n) * sizeof(wchar_t));
        chars[n] = 0;
    }
    return chars;
}

wchar_t* SystemAllocString(const wchar_t* s) noexcept
{
    // Unlike the length form, a null source gives null.
    if (!s)
        return nullptr;
    std::size_t n = 0;
    while (s[n])
        ++n;
    if (n > 0xFFFFFFFFu)
        return nullptr;
    return SystemAllocStringLen(s, static_cast<std::uint32_t>(n));
}

void SystemFreeString(wchar_t* s) noexcept
{
    // Steps back over the 4-byte count to the block's start, so only pointers from these
    // allocators may be passed.
    if (s)
        DLLFree(reinterpret_cast<unsigned char*>(s) - 4);
}

std::uint32_t SystemStringLength(const wchar_t* s) noexcept
{
    if (!s)
        return 0;
    std::uint32_t n;
    // This returns the stored count rather than scanning for NUL, so embedded NULs are counted.
    std::memcpy(&n, reinterpret_cast<const unsigned char*>(s) - 4, 4);
    return n;
}

} // namespace osdep

} // namespace qv::dsc
