// qv::dsc::Vector<T>: a growable array with 32-bit sizes whose storage comes
// from DLLMalloc. Growth and copies are all-or-nothing: if an element copy
// throws, the vector is unchanged.
#pragma once

#include <new>
#include <utility>

#include "qv/foundation/Allocator.h"
#include "qv/foundation/SafeInteger.h"
#include "qv/foundation/Serialize.h"

namespace qv::dsc {

// A growable array whose storage is an Impl that owns both its block and the elements built in it.
// Every reallocating path (push_back when full, reserve, growing resize, copy, deserialize) builds
// a fresh Impl or Vector, copies into it, then swaps, so the old block is freed by the temporary's
// destructor. If a copy throws, the temporary destroys what it built and this vector is untouched.
// Shrinking resize, erase and clear work in place. Serialization writes a little-endian 32-bit
// count followed by each element through the detail::serial helpers.
template <class T>
class Vector {
public:
    using size_type = std::uint32_t;
    using iterator = T*;
    using const_iterator = const T*;

    // Storage: begin, end (one past the last element), capacity end.
    struct Impl {
        T* begin = nullptr;
        T* end = nullptr;
        T* capEnd = nullptr;

        Impl() noexcept = default;
        // Zero capacity allocates nothing and leaves all three pointers null; otherwise the byte
        // count is computed in SafeInteger before DLLMalloc, and end starts equal to begin.
        explicit Impl(SafeInteger<unsigned int> n)
        {
            if (n.get() == 0)
                return;
            SafeInteger<unsigned int> bytes = n * SafeInteger<unsigned int>(sizeof(T));
            begin = end = static_cast<T*>(DLLMalloc(bytes.get()));
            capEnd = begin + n.get();
        }
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;
        ~Impl()
        {
            for (T* p = begin; p != end; ++p)
                p->~T();
            // Only [begin, end) holds constructed objects; the slots up to capEnd are raw memory.
            DLLFree(begin);
        }
        void swap(Impl& o) noexcept
        {
            std::swap(begin, o.begin);
            std::swap(end, o.end);
            std::swap(capEnd, o.capEnd);
        }
        // Copy-constructs at end; on a throw the elements built so far stay
        // owned by this Impl, which destroys them.
        void pushCopy(const T& v)
        {
            ::new (static_cast<void*>(end)) T(v);
            ++end;
        }
    };

    Vector() noexcept = default;
    // The copy gets capacity exactly equal to o.size(), not o.capacity().
    Vector(const Vector& o) : m_impl(o.size())
    {
        for (const T& v : o)
            m_impl.pushCopy(v);
    }
    Vector& operator=(const Vector& o)
    {
        if (this != &o) {
            Vector tmp(o);
            swap(tmp);
        }
        return *this;
    }
    ~Vector() = default;

    size_type size() const noexcept { return static_cast<size_type>(m_impl.end - m_impl.begin); }
    size_type capacity() const noexcept { return static_cast<size_type>(m_impl.capEnd - m_impl.begin); }
    bool empty() const noexcept { return m_impl.end == m_impl.begin; }
    T* begin() noexcept { return m_impl.begin; }
    T* end() noexcept { return m_impl.end; }
    const T* begin() const noexcept { return m_impl.begin; }
    const T* end() const noexcept { return m_impl.end; }
    T& operator[](size_type i) noexcept { return m_impl.begin[i]; }
    const T& operator[](size_type i) const noexcept { return m_impl.begin[i]; }
    T& at(size_type i)
    {
        if (i >= size())
            detail::throwOutOfRange(__FILE__, __LINE__);
        return m_impl.begin[i];
    }
    // Shares the non-const bounds check rather than repeating it.
    const T& at(size_type i) const { return const_cast<Vector*>(this)->at(i); }
    void swap(Vector& o) noexcept { m_impl.swap(o.m_impl); }

    void push_back(const T& v)
    {
        if (m_impl.end != m_impl.capEnd) {
            m_impl.pushCopy(v);
            return;
        }
        // The elements are copied and the old block is freed only after the swap, so v may safely
        // refer to an element of this vector.
        Impl grown(calculateNewCapacity());
        for (const T& e : *this)
            grown.pushCopy(e);
        grown.pushCopy(v);
        m_impl.swap(grown);
    }
    void reserve(size_type n)
    {
        if (capacity() >= n)
            return;
        Impl grown(n);
        for (const T& e : *this)
            grown.pushCopy(e);
        m_impl.swap(grown);
    }
    void resize(size_type n, const T& value = T())
    {
        const size_type len = size();
        if (n == len)
            return;
        if (n < len) {
            for (T* p = m_impl.begin + n; p != m_impl.end; ++p)
                p->~T();
            m_impl.end = m_impl.begin + n;
            return;
        }
        // Growing always reallocates to exactly n, even when the capacity would already hold n.
        Impl grown(n);
        for (const T& e : *this)
            grown.pushCopy(e);
        for (size_type i = len; i < n; ++i)
            grown.pushCopy(value);
        m_impl.swap(grown);
    }
    T* erase(T* first, T* last)
    {
        if (first == last)
            return first;
        T* out = first;
        // The tail is moved down by assignment, then the leftover slots are destroyed; e.g. size
        // 5, erasing [1,3) copies elements 3 and 4 into slots 1 and 2, destroys slots 3 and 4, and
        // leaves size 3.
        for (T* p = last; p != m_impl.end; ++p, ++out)
            *out = *p;
        for (T* p = out; p != m_impl.end; ++p)
            p->~T();
        m_impl.end = out;
        return first;
    }
    void clear() noexcept { erase(begin(), end()); }

    std::uint32_t serializationSize() const
    {
        std::uint32_t n = 4;
        for (const T& v : *this) {
            const std::uint32_t s = detail::serialSize(v);
            // Stops summing at the first element whose size would carry the total past 0xFFFFFFFF,
            // so the result never wraps.
            if (s > 0xFFFFFFFFu - n)
                break;
            n += s;
        }
        return n;
    }
    void serialize(unsigned char*& cursor, const unsigned char* end) const
    {
        const std::uint32_t need = serializationSize();
        // The whole size is checked before any byte is written, and cursor moves only once every
        // element has been written.
        if (cursor > end || std::size_t(end - cursor) < need)
            detail::throwBufferOverflow(nullptr, 0);
        WriteUInt32LE(cursor, size());
        unsigned char* p = cursor + 4;
        for (const T& v : *this)
            detail::serialWrite(v, p, end);
        cursor = p;
    }
    void deserialize(const unsigned char*& cursor, const unsigned char* end)
    {
        if (cursor > end || end - cursor < 4)
            detail::throwDeserializationError(nullptr, 0);
        const std::uint32_t count = ReadUInt32LE(cursor);
        const unsigned char* p = cursor + 4;
        // Rejects a count larger than the bytes left, e.g. count 10 with 6 bytes remaining.
        if (std::size_t(count) > std::size_t(end - p))
            detail::throwDeserializationError(nullptr, 0);
        // Elements are read into a temporary that is swapped in only on success, so a failed read
        // leaves both this vector and cursor unchanged.
        Vector tmp;
        tmp.resize(count);
        for (T& v : tmp)
            detail::serialRead(v, p, end);
        swap(tmp);
        cursor = p;
    }

private:
    // Doubled (unless the high bit is set) plus one: 1, 3, 7, 15, ...
    size_type calculateNewCapacity() const
    {
        bool overflow = false;
        SafeInteger<unsigned int> c(capacity());
        SafeInteger<unsigned int> doubled = c.multiplyByTwoNoThrow(overflow);
        // When doubling overflows, the current capacity is used instead; e.g. 0x80000000 grows to
        // 0x80000001, and 0xFFFFFFFF cannot grow at all.
        const std::uint32_t v = overflow ? capacity() : doubled.get();
        if (v == 0xFFFFFFFFu)
            detail::throwOutOfRange(__FILE__, __LINE__);
        return v + 1;
    }

    Impl m_impl;
};

} // namespace qv::dsc
