// Byte containers: AutoBuffer, a growable buffer whose body is shared by
// reference count and copied on the first write; BufferWrapper, a view that
// owns nothing. Both serialize as a little-endian 32-bit length and the bytes.
#pragma once

#include "qv/foundation/String.h"

namespace qv::dsc {

namespace osdep {
class AtomicInt;
}

class AutoBuffer;

class BufferWrapper {
public:
    BufferWrapper() noexcept = default;
    // OutOfRange for a negative distance or one above 0xFFFFFFFF.
    BufferWrapper(const unsigned char* first, const unsigned char* last);
    BufferWrapper(const AutoBuffer& b);
    BufferWrapper(const NarrowString& s);

    const unsigned char* Data() const noexcept { return m_data; }
    std::uint32_t Len() const noexcept { return m_len; }

    bool operator==(const BufferWrapper& o) const;
    bool operator<(const BufferWrapper& o) const;

    std::uint32_t serializationSize() const;
    void serialize(unsigned char*& cursor, const unsigned char* end) const;
    // Points the view into the source range itself (no copy).
    void deserialize(const unsigned char*& cursor, const unsigned char* end);

private:
    const unsigned char* m_data = nullptr;
    std::uint32_t m_len = 0;
};

class AutoBuffer {
public:
    AutoBuffer() noexcept = default;
    explicit AutoBuffer(std::uint32_t capacity);
    AutoBuffer(const void* p, std::uint32_t n);
    AutoBuffer(const BufferWrapper& w);
    AutoBuffer(const AutoBuffer& o) noexcept;
    AutoBuffer& operator=(const AutoBuffer& o) noexcept;
    AutoBuffer& operator=(const BufferWrapper& w);
    ~AutoBuffer();

    void Free() noexcept;
    unsigned char* Data() const noexcept;
    std::uint32_t Len() const;
    std::uint32_t MemUsage() const noexcept;

    void Append(const void* p, std::uint32_t n);
    void appendReverseByteOrder(const void* p, std::uint32_t n);
    // Writes n bytes at position without changing the length.
    void Modify(std::uint32_t position, const void* p, std::uint32_t n);
    // Extends the length by n bytes that the caller fills through Data().
    void Skip(std::uint32_t n);
    // Drops the last n bytes; the caller guarantees there are n.
    void UnAppend(std::uint32_t n);
    void Erase();
    void Reserve(std::uint32_t n);

    bool operator==(const AutoBuffer& o) const;
    bool operator<(const AutoBuffer& o) const;

    std::uint32_t serializationSize() const;
    void serialize(unsigned char*& cursor, const unsigned char* end) const;
    void deserialize(const unsigned char*& cursor, const unsigned char* end);

    // Ring forms over [ringStart, ringEnd); cursors wrap at the end. Only the
    // ring's total size is checked: keeping reader and writer apart is the
    // caller's business.
    void circularSerialize(unsigned char* ringStart, unsigned char* ringEnd, unsigned char*& cursor) const;
    void circularDeserialize(const unsigned char* ringStart, const unsigned char* ringEnd,
                             const unsigned char*& cursor);
    static std::uint32_t GetCircularDeserializationSize(const unsigned char* ringStart,
                                                        const unsigned char* ringEnd,
                                                        const unsigned char*& cursor);
    static void circularSerializeLength(unsigned char* ringStart, unsigned char* ringEnd, unsigned char*& cursor,
                                        std::uint32_t length);
    template <class P>
    static void circularIncrement(P* ringStart, P* ringEnd, P*& cursor) noexcept
    {
        if (++cursor == ringEnd)
            cursor = ringStart;
    }

private:
    struct Guts;

    void release() noexcept;
    Guts& makePrivate();
    void ensureRoom(std::uint64_t required);

    Guts* m_guts = nullptr;
};

// -1, 0 or 1: bytes compared unsigned over the common prefix, then the
// shorter view first.
int CompareBuffers(const BufferWrapper& a, const BufferWrapper& b);

// RFC 4648 Base64 without line breaks.
NarrowString Base64Encode(const BufferWrapper& data);

namespace big_endian {
// Copy n bytes reversed: destination byte i = source byte n - 1 - i.
void CopyToBigEndian(std::uint32_t n, void* destination, const void* source) noexcept;
void CopyFromBigEndian(std::uint32_t n, void* destination, const void* source) noexcept;
} // namespace big_endian

} // namespace qv::dsc
