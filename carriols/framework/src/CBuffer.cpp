/*
 * Keeps a byte queue in one heap block: the unread bytes start at m_readPos and run for m_count
 * bytes, m_size caps how far they may reach, and m_capacity is what is allocated. AllocIfNeeded
 * sizes the block, IncSize counts bytes added behind the unread ones, and Read takes bytes from
 * the front. The Find methods search only unread bytes and report positions relative to m_readPos.
 */
#include <qv/carriols/framework/CBuffer.h>

#include <algorithm>
#include <cstring>

namespace qv::carriol {

CBuffer::~CBuffer() { Free(); }

// Grows the block to at least kMinAlloc bytes, and only when it is smaller than that. The unread
// bytes must still fit in n: with m_readPos 4 and m_count 8, n=10 gives 12, which answers the
// overflow warning and keeps the old m_size.
ViStatus CBuffer::AllocIfNeeded(ViUInt32 n) {
    const ViUInt32 m = std::max(n, kMinAlloc);
    if (m_data == nullptr || m_capacity < m) {
        auto* p = static_cast<ViUInt8*>(visaRealloc(m_data, m));
        if (p == nullptr) return VI_ERROR_ALLOC;
        m_data = p;
        m_capacity = m;
    }
    if (static_cast<uint64_t>(m_readPos) + m_count > n) return VI_WARN_QUEUE_OVERFLOW;
    m_size = n;
    return VI_SUCCESS;
}

ViStatus CBuffer::Read(void* dest, ViUInt32 len) {
    if (len > m_count) return VI_ERROR_INV_SIZE;
    if (len != 0) std::memcpy(dest, m_data + m_readPos, len);
    m_readPos += len;
    m_count -= len;
    // Once every byte is read, the next bytes start at the front of the block again.
    if (m_count == 0) m_readPos = 0;
    return VI_SUCCESS;
}

void CBuffer::Clear() {
    m_readPos = 0;
    m_count = 0;
}

ViStatus CBuffer::IncSize(ViUInt32 n) {
    // The sum is taken in 64 bits so a large n cannot wrap. With m_readPos 2, m_count 3, m_size 8
    // and n=4 it gives 9, which is refused.
    if (static_cast<uint64_t>(m_readPos) + m_count + n > m_size) return VI_ERROR_INV_SIZE;
    m_count += n;
    return VI_SUCCESS;
}

bool CBuffer::FindChar(ViUInt8 ch, ViUInt32* pos, ViUInt32 limit) const {
    // A limit of 0, or one above m_count, means every unread byte.
    const ViUInt32 span = (limit >= 1 && limit <= m_count) ? limit : m_count;
    if (span == 0) return false;
    const void* hit = std::memchr(m_data + m_readPos, ch, span);
    if (hit == nullptr) return false;
    *pos = static_cast<ViUInt32>(static_cast<const ViUInt8*>(hit) - (m_data + m_readPos));
    return true;
}

namespace {

template <typename Match>
bool findFirst(const ViUInt8* data, ViUInt32 count, ViUInt32 limit, ViUInt32* pos, Match match) {
    const ViUInt32 span = (limit >= 1 && limit <= count) ? limit : count;
    for (ViUInt32 i = 0; i < span; ++i) {
        if (match(data[i])) {
            *pos = i;
            return true;
        }
    }
    return false;
}

}  // namespace

bool CBuffer::FindMask(ViUInt8 mask, ViUInt32* pos, ViUInt32 limit) const {
    return findFirst(m_data + m_readPos, m_count, limit, pos, [mask](ViUInt8 b) { return (b & mask) != 0; });
}

// Matches the first byte whose bits under mask equal value's bits: mask 0xF0 with value 0x30
// accepts 0x3A.
bool CBuffer::FindMaskedChar(ViUInt8 mask, ViUInt8 value, ViUInt32* pos, ViUInt32 limit) const {
    return findFirst(m_data + m_readPos, m_count, limit, pos,
                     [mask, value](ViUInt8 b) { return ((b ^ value) & mask) == 0; });
}

void CBuffer::Free() {
    visaFree(m_data);
    m_data = nullptr;
    m_readPos = m_count = m_size = m_capacity = 0;
}

}  // namespace qv::carriol
