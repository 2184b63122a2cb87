// Growable byte buffer with a read position: bytes received ahead of what a
// read handed out wait here for the next read.
//
// Layout: [0, readPos) consumed, [readPos, readPos + count) unread, up to
// size() the owner may append (writePtr()/IncSize). Storage comes from
// visaRealloc and never shrinks; size() may be below the storage's length.
// Not thread-safe: the owning session serialises its use.
#pragma once

#include <qv/visa/visacarriol.h>

#include <cstdint>

namespace qv::carriol {

class CBuffer {
public:
    static constexpr ViUInt32 kMinAlloc = 4096;

    CBuffer() = default;
    virtual ~CBuffer();
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    // Makes room for `n` bytes (at least kMinAlloc are allocated).
    // VI_ERROR_ALLOC (buffer unchanged); VI_WARN_QUEUE_OVERFLOW when the
    // unread bytes already reach past n (the old size stays); else VI_SUCCESS.
    ViStatus AllocIfNeeded(ViUInt32 n);
    // Copies exactly len unread bytes out; VI_ERROR_INV_SIZE when fewer exist.
    ViStatus Read(void* dest, ViUInt32 len);
    void Clear();
    // Records n bytes the owner wrote at writePtr(); VI_ERROR_INV_SIZE when
    // they would pass size().
    ViStatus IncSize(ViUInt32 n);
    // Offset of `ch` from the read position within the first `limit` unread
    // bytes (0, or a limit above the count: all of them).
    bool FindChar(ViUInt8 ch, ViUInt32* pos, ViUInt32 limit) const;
    // Likewise for the first byte b with (b & mask) != 0, and for the first
    // with ((b ^ value) & mask) == 0.
    bool FindMask(ViUInt8 mask, ViUInt32* pos, ViUInt32 limit) const;
    bool FindMaskedChar(ViUInt8 mask, ViUInt8 value, ViUInt32* pos, ViUInt32 limit) const;
    void Free();

    ViUInt32 count() const { return m_count; }
    ViUInt32 size() const { return m_size; }
    ViUInt32 readPos() const { return m_readPos; }
    bool empty() const { return m_count == 0; }
    // Where the owner appends; room() bytes fit there.
    ViUInt8* writePtr() { return m_data + m_readPos + m_count; }
    ViUInt32 room() const { return m_size - m_readPos - m_count; }

private:
    ViUInt32 m_readPos = 0;
    ViUInt8* m_data = nullptr;
    ViUInt32 m_count = 0;
    ViUInt32 m_size = 0;
    ViUInt32 m_capacity = 0;  // bytes actually allocated
};

}  // namespace qv::carriol
