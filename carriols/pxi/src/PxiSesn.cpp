// What both PXI session kinds share: resource names, the record's interface
// number, moves, dereferenced peeks and pokes, and the window attributes.
#include "PxiSesn.h"

#include <cstring>
#include <mutex>

namespace qvvisa::pxi {
namespace {

using qvvisa::services::tPxiParser;

// The carriol's marker word; a session record points at it while mapped.
uint64_t sMapMarker = 0;

}  // namespace

// The format is read once per process. It stays 1 when the ini path or the key is missing. Only 2
// selects the dash-dot form, and that form alone includes the interface number. The function is
// forced only when multiFunction is exactly 1.
void CPciCommonSesn::FormatRsrcString(char* name, char* rsrcClass, ViUInt16 multiFunction, ViUInt16 intf,
                                      ViUInt16 bus, ViUInt16 device, ViUInt16 function) {
    static std::once_flag once;
    static ViInt16 format = 1;
    std::call_once(once, [] {
        char ini[1024] = {};
        if (visaConfigIniPath(ini) >= VI_SUCCESS)
            visaGetIniShort(ini, "PXI-CONFIG", "ResourceStringFormat", 1, &format);
    });
    const bool force = multiFunction == 1;
    if (format == 2) tPxiParser::toStringInstrDashDot(intf, bus, device, function, force, rsrcClass, name);
    else tPxiParser::toStringInstrLegacy(bus, device, function, force, rsrcClass, name);
}

ViUInt16 CPciCommonSesn::recordIntfNum() const {
    const visaSessionPublic* rec = visaGetSesnImpl(session());
    // 0 when the session has no record.
    return rec != nullptr ? rec->intfNum : 0;
}

void CPciCommonSesn::setMapMarker(bool dereferenceable) const {
    // Does nothing when the session has no record.
    if (visaSessionPublic* rec = visaGetSesnImpl(session())) rec->mapMarker = dereferenceable ? &sMapMarker : nullptr;
}

// Widths must be 1, 2, 4 or 8 and equal on both sides. Exactly one side must be VI_LOCAL_SPACE,
// and its offset is used as a process address. From BAR space to local space goes through moveIn;
// the reverse goes through moveOut.
ViStatus CPciCommonSesn::viMoveEx(ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace,
                                ViBusAddress64 destOffset, ViUInt16 destWidth, ViBusSize count) {
    const auto validWidth = [](ViUInt16 w) { return w == 1 || w == 2 || w == 4 || w == 8; };
    if (!validWidth(srcWidth) || !validWidth(destWidth)) return VI_ERROR_INV_WIDTH;
    if (srcWidth != destWidth) return VI_ERROR_NSUP_VAR_WIDTH;
    if ((srcSpace == VI_LOCAL_SPACE) == (destSpace == VI_LOCAL_SPACE)) return VI_ERROR_INV_PARAMETER;
    if (destSpace == VI_LOCAL_SPACE)
        return moveIn(srcSpace, srcOffset, count, reinterpret_cast<void*>(static_cast<uintptr_t>(destOffset)), srcWidth);
    return moveOut(destSpace, destOffset, count, reinterpret_cast<const void*>(static_cast<uintptr_t>(srcOffset)),
                   srcWidth);
}

void DerefPeek(ViAddr address, void* value, unsigned width) {
    // Each width is one volatile load; any width other than 1, 2 or 4 reads 8 bytes. memcpy lets
    // the destination be unaligned.
    switch (width) {
        case 1: { const uint8_t v = *static_cast<volatile uint8_t*>(address); std::memcpy(value, &v, 1); break; }
        case 2: { const uint16_t v = *static_cast<volatile uint16_t*>(address); std::memcpy(value, &v, 2); break; }
        case 4: { const uint32_t v = *static_cast<volatile uint32_t*>(address); std::memcpy(value, &v, 4); break; }
        default: { const uint64_t v = *static_cast<volatile uint64_t*>(address); std::memcpy(value, &v, 8); break; }
    }
}

void DerefPoke(ViAddr address, const void* value, unsigned width) {
    // One volatile store per call; widths other than 1, 2 or 4 store 8 bytes.
    switch (width) {
        case 1: *static_cast<volatile uint8_t*>(address) = *static_cast<const uint8_t*>(value); break;
        case 2: *static_cast<volatile uint16_t*>(address) = *static_cast<const uint16_t*>(value); break;
        case 4: *static_cast<volatile uint32_t*>(address) = *static_cast<const uint32_t*>(value); break;
        default: *static_cast<volatile uint64_t*>(address) = *static_cast<const uint64_t*>(value); break;
    }
}

ViStatus CPciCommonSesn::windowAttribute(ViAttr attr, void* value) const {
    switch (attr) {
        case VI_ATTR_WIN_BASE_ADDR_32:
        case VI_ATTR_WIN_SIZE_32: {
            // The low 32 bits are written even when the value does not fit: a base of 0x100000000
            // stores 0 and returns VI_ERROR_NSUP_ATTR_STATE.
            const uint64_t v = attr == VI_ATTR_WIN_BASE_ADDR_32 ? m_winBase : m_winSize;
            *static_cast<ViUInt32*>(value) = static_cast<ViUInt32>(v);
            return v > 0xFFFFFFFFu ? VI_ERROR_NSUP_ATTR_STATE : VI_SUCCESS;
        }
        case VI_ATTR_WIN_BASE_ADDR_64: *static_cast<ViUInt64*>(value) = m_winBase; return VI_SUCCESS;
        case VI_ATTR_WIN_SIZE_64: *static_cast<ViUInt64*>(value) = m_winSize; return VI_SUCCESS;
        case VI_ATTR_WIN_ACCESS: *static_cast<ViUInt16*>(value) = m_winAccess; return VI_SUCCESS;
        default: return VI_ERROR_NSUP_ATTR;
    }
}

}  // namespace qvvisa::pxi
