/*
 * Implements the VISA INSTR session for one PCI/PXI device function and forwards register access
 * to a device plug-in obtained from CPluginManager. viOpen opens the plug-in, probes its
 * capabilities and address spaces into a seven-slot table (slot 0 for config space, slots 1..6 for
 * plug-in spaces 0..5), then publishes the session with the tables that RegisterClass and
 * RegisterEventClass built. Transfers, peeks and pokes are range-checked against that table before
 * reaching the plug-in. One address window can be mapped at a time, either truly or emulated
 * through transfers.
 */
#include "PxiSesn.h"

#include <qv/carriols/framework/CarriolImage.h>

#include <cstdio>
#include <cstring>
#include <iterator>

namespace qvvisa::pxi {
namespace {

using qv::carriol::tAttrRow;
using qv::carriol::tCarriolSemLock;

// Event types this session offers; the event table registered by RegisterEventClass serves their
// attributes.
constexpr ViEventType kInstrEvents[] = {VI_EVENT_IO_COMPLETION, VI_EVENT_PXI_INTR};
constexpr ViUInt16 kVendorIdCorvane = 0x1093;  // the maker's PCI vendor ID
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
constexpr ViUInt16 kDefaultQueueLength = 50;

// The attribute names viAttrMatchCallback recognises, each with its id and value type.
constexpr tAttrRow sm_GlobalAttrs[] = {
    {"VI_ATTR_RSRC_CLASS", VI_ATTR_RSRC_CLASS, qv::carriol::kAttrTypeString},
    {"VI_ATTR_MANF_ID", VI_ATTR_MANF_ID, qv::carriol::kAttrTypeUInt16},
    {"VI_ATTR_MODEL_CODE", VI_ATTR_MODEL_CODE, qv::carriol::kAttrTypeUInt16},
    {"VI_ATTR_MANF_NAME", VI_ATTR_MANF_NAME, qv::carriol::kAttrTypeString},
    {"VI_ATTR_MODEL_NAME", VI_ATTR_MODEL_NAME, qv::carriol::kAttrTypeString},
    {"VI_ATTR_PXI_BUS_NUM", VI_ATTR_PXI_BUS_NUM, qv::carriol::kAttrTypeUInt16},
    {"VI_ATTR_PXI_DEV_NUM", VI_ATTR_PXI_DEV_NUM, qv::carriol::kAttrTypeUInt16},
    {"VI_ATTR_PXI_FUNC_NUM", VI_ATTR_PXI_FUNC_NUM, qv::carriol::kAttrTypeUInt16},
    {"VI_ATTR_PXI_IS_EXPRESS", VI_ATTR_PXI_IS_EXPRESS, qv::carriol::kAttrTypeUInt16},
    {"VI_ATTR_PXI_ACTUAL_LWIDTH", VI_ATTR_PXI_ACTUAL_LWIDTH, qv::carriol::kAttrTypeInt16},
    {"VI_ATTR_PXI_MAX_LWIDTH", VI_ATTR_PXI_MAX_LWIDTH, qv::carriol::kAttrTypeInt16},
    {"VI_ATTR_DEV_IS_REGISTERED", kAttrDevIsRegistered, qv::carriol::kAttrTypeUInt16},
};

// VISA space 10 .. 16 to its table index; -1 for any other.
int spaceIndex(ViUInt16 space) { return space >= VI_PXI_CFG_SPACE && space <= VI_PXI_CFG_SPACE + 6 ? space - 10 : -1; }
// Slot 0 is config space; slots 1..6 map to plug-in spaces 0..5.
PpiSpace pluginSpace(int index) { return index == 0 ? kPpiConfigSpace : static_cast<PpiSpace>(index - 1); }

template <typename T>
void put(void* value, T v) {
    std::memcpy(value, &v, sizeof v);
}

}  // namespace

visaVtbl* CPciInstrSesn::sm_vtbl = nullptr;
visaVtbl* CPciInstrSesn::sm_eventVtbl = nullptr;

ViStatus CPciInstrSesn::RegisterClass() {
    using S = qv::carriol::CCarriolSesn;
    // Generic session operations. RegisterTable fills sm_vtbl, which viOpen publishes, so
    // registration must come before any session opens.
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_OPER(S, GetAttribute), QV_CARRIOL_OPER(S, SetAttribute),  QV_CARRIOL_OPER(S, Close),
        QV_CARRIOL_OPER(S, EnableEvent),  QV_CARRIOL_OPER(S, DisableEvent),  QV_CARRIOL_OPER(S, DiscardEvents),
        QV_CARRIOL_OPER(S, WaitOnEvent),  QV_CARRIOL_OPER(S, In8Ex),         QV_CARRIOL_OPER(S, In16Ex),
        QV_CARRIOL_OPER(S, In32Ex),       QV_CARRIOL_OPER(S, In64Ex),        QV_CARRIOL_OPER(S, Out8Ex),
        QV_CARRIOL_OPER(S, Out16Ex),      QV_CARRIOL_OPER(S, Out32Ex),       QV_CARRIOL_OPER(S, Out64Ex),
        QV_CARRIOL_OPER(S, MoveIn8Ex),    QV_CARRIOL_OPER(S, MoveIn16Ex),    QV_CARRIOL_OPER(S, MoveIn32Ex),
        QV_CARRIOL_OPER(S, MoveIn64Ex),   QV_CARRIOL_OPER(S, MoveOut8Ex),    QV_CARRIOL_OPER(S, MoveOut16Ex),
        QV_CARRIOL_OPER(S, MoveOut32Ex),  QV_CARRIOL_OPER(S, MoveOut64Ex),   QV_CARRIOL_OPER(S, MoveEx),
        QV_CARRIOL_OPER(S, MapAddressEx), QV_CARRIOL_OPER(S, UnmapAddress),  QV_CARRIOL_OPER(S, Peek8),
        QV_CARRIOL_OPER(S, Peek16),       QV_CARRIOL_OPER(S, Peek32),        QV_CARRIOL_OPER(S, Peek64),
        QV_CARRIOL_OPER(S, Poke8),        QV_CARRIOL_OPER(S, Poke16),        QV_CARRIOL_OPER(S, Poke32),
        QV_CARRIOL_OPER(S, Poke64),
    };
    return qv::carriol::RegisterTable("PXIinstr C++ PciInstrSesn Vector Table", rows, std::size(rows), &sm_vtbl);
}

ViStatus CPciInstrSesn::RegisterEventClass() {
    // Events expose only GetAttribute, routed to _viEventGetAttribute.
    static const qv::carriol::tOperRow rows[] = {QV_CARRIOL_SLOT(GetAttribute, &CPciInstrSesn::_viEventGetAttribute)};
    return qv::carriol::RegisterTable("PXI C++ PxiIntrEvent Vector Table", rows, std::size(rows), &sm_eventVtbl);
}

CPciInstrSesn::~CPciInstrSesn() {
    // A session destroyed while open closes itself, with m_destroying set first.
    if (m_closed == 0) {
        m_destroying = 1;
        viClose();
    }
}

// ---------------------------------------------------------------- open

ViStatus CPciInstrSesn::viOpen(const tPxiParseResult& parsed, ViAccessMode, ViUInt32) {
    m_id = {parsed.board, parsed.bus, parsed.device, parsed.function};
    // The carriol semaphore is held for the rest of the open.
    tCarriolSemLock sem;
    const ViStatus opened = CPluginManager::GetInstance().Open(m_id, &m_registered, &m_multiFunction, m_plugin);
    if (opened < VI_SUCCESS) return opened;
    CPluginWrapper& p = *m_plugin.plugin;
    // A successful capability query sets both the capable and the allowed flag; a failed query
    // leaves both untouched.
    if (p.PpiGetDeviceAttribute != nullptr) {
        ViUInt16 v = 0;
        if (p.PpiGetDeviceAttribute(m_plugin.handle, kAttrPxiAllowWriteCombine, &v) >= VI_SUCCESS)
            m_writeCombineCapable = m_writeCombineAllowed = v;
        v = 0;
        if (p.PpiGetDeviceAttribute(m_plugin.handle, VI_ATTR_DMA_ALLOW_EN, &v) >= VI_SUCCESS)
            m_dmaCapable = m_dmaAllowed = v;
    }
    // Config space is 256 bytes, or 4096 once a PCI Express capability is found.
    m_spaceSize[0] = 256;
    m_spaceType[0] = VI_PXI_ADDR_CFG;
    if (ReadPCIeCapability()) m_spaceSize[0] = 4096;
    if (p.PpiGetSpaceInfo != nullptr) {
        // VI_ERROR_NSUP_OPER ends the probe. Other failures skip that space and leave its size
        // unset, which later makes it an invalid space.
        for (PpiSpace s = 0; s < 6; ++s) {
            int16_t type = 0;
            uint64_t base = 0, size = 0;
            const ViStatus st = p.PpiGetSpaceInfo(m_plugin.handle, s, &type, &base, &size);
            if (st == VI_ERROR_NSUP_OPER) break;
            if (st < VI_SUCCESS) continue;
            m_spaceType[s + 1] = static_cast<ViUInt16>(type);
            m_spaceBase[s + 1] = base;
            m_spaceSize[s + 1] = size;
        }
    }
    // Names the interface from recordIntfNum.
    std::snprintf(m_intfInstName, sizeof m_intfInstName, "PXI%hd (PCI Extensions for Instrumentation)",
                  static_cast<short>(recordIntfNum()));
    qv::carriol::tSessionInfo info;
    info.table = sm_vtbl;
    info.events = kInstrEvents;
    info.eventTable = sm_eventVtbl;
    info.ident1 = m_id.device;
    info.ident2 = m_id.function;
    const ViStatus st = publish(info);
    // A successful publish returns Open's own status, so a warning from Open still reaches the
    // caller.
    return st < VI_SUCCESS ? st : opened;
}

bool CPciInstrSesn::readConfig(uint64_t offset, void* value, unsigned width) {
    CPluginWrapper& p = *m_plugin.plugin;
    // Reads one element of width bytes from config space, refusing any read that would end past
    // its size.
    if (p.PpiBlockRead == nullptr || offset + width > m_spaceSize[0]) return false;
    return p.PpiBlockRead(m_plugin.handle, 0, kPpiConfigSpace, offset, width, 1, value, 1, 0) >= VI_SUCCESS;
}

bool CPciInstrSesn::FindPCIeCapabilityLocation(uint16_t& location) {
    uint8_t ptr = 0;
    // The capabilities pointer lives at 0x34. Pointers are dword aligned, so the low two bits are
    // masked off.
    if (m_spaceSize[0] < 0x35 || !readConfig(0x34, &ptr, 1)) return false;
    ptr &= 0xFC;
    // A malformed list can loop: the walk stops after a fixed number of
    // entries or on the first pointer it has already visited.
    bool visited[256] = {};
    for (int step = 0; step < kMaxCapabilitySteps && ptr != 0 && ptr < m_spaceSize[0]; ++step) {
        if (visited[ptr]) return false;
        visited[ptr] = true;
        uint8_t id = 0;
        // An unreadable id counts as no match, so the walk goes on to the next pointer.
        if (!readConfig(ptr, &id, 1)) id = 0;
        // 0x10 is the PCI Express capability ID.
        if (id == 0x10) {
            location = ptr;
            return true;
        }
        uint8_t next = 0;
        if (!readConfig(ptr + 1u, &next, 1)) return false;
        ptr = next & 0xFC;
    }
    return false;
}

bool CPciInstrSesn::ReadPCIeCapability() {
    // -1 marks a non-Express device; VI_ATTR_PXI_IS_EXPRESS reports 1 only when the maximum width
    // was read.
    m_linkWidth = m_maxLinkWidth = -1;
    uint16_t cap = 0;
    if (!FindPCIeCapabilityLocation(cap)) return false;
    uint32_t linkCaps = 0;
    uint16_t linkStatus = 0;
    // Link Capabilities sits at +0x0C and Link Status at +0x12, with widths in bits 4..9: a status
    // of 0x1081 gives (0x108 & 0x3F) = 8 lanes.
    if (!readConfig(cap + 0x0Cu, &linkCaps, 4) || !readConfig(cap + 0x12u, &linkStatus, 2)) return false;
    m_maxLinkWidth = static_cast<ViInt16>((linkCaps >> 4) & 0x3F);
    m_linkWidth = static_cast<ViInt16>((linkStatus >> 4) & 0x3F);
    return true;
}

// ---------------------------------------------------------------- transfers

ViStatus CPciInstrSesn::checkRange(ViUInt16 space, uint64_t offset, uint64_t count, unsigned width,
                                   ViUInt16 increment) const {
    const int i = spaceIndex(space);
    if (i < 0 || m_spaceSize[i] == 0) return VI_ERROR_INV_SPACE;
    // Misaligned offsets are rejected before any length check.
    if (width > 1 && offset % width != 0) return palStatusMapLookup(-50351);
    uint64_t length = width;
    // With increment 0, every element hits the same address, so only one element must fit.
    if (increment != 0) {
        // Guards count*width against overflow.
        if (count != 0 && count > UINT64_MAX / width) return palStatusMapLookup(-50008);
        length = count * width;
    }
    // end is inclusive. Offset 0xF8, count 4 and width 4 in a 0x100 space give end 0x107, which is
    // rejected. A count of 0 with an increment also fails, because end wraps or reaches past the
    // space.
    const uint64_t end = offset + length - 1;
    if (end < offset) return palStatusMapLookup(-50008);
    if (offset >= m_spaceSize[i]) return palStatusMapLookup(-50007);
    if (end >= m_spaceSize[i]) return palStatusMapLookup(-50008);
    return VI_SUCCESS;
}

ViStatus CPciInstrSesn::read(ViUInt16 space, uint64_t offset, void* buf, uint64_t count, unsigned width) {
    const ViStatus st = checkRange(space, offset, count, width, m_srcIncrement);
    if (st < VI_SUCCESS) return st;
    CPluginWrapper& p = *m_plugin.plugin;
    if (p.PpiBlockRead == nullptr) return VI_ERROR_NSUP_OPER;
    // Bit 0 asks the plug-in for DMA.
    const int32_t flags = m_dmaAllowed != 0 ? 1 : 0;
    return p.PpiBlockRead(m_plugin.handle, flags, pluginSpace(spaceIndex(space)), offset, width, m_srcIncrement, buf,
                          count, 0);
}

ViStatus CPciInstrSesn::write(ViUInt16 space, uint64_t offset, const void* buf, uint64_t count, unsigned width) {
    const ViStatus st = checkRange(space, offset, count, width, m_destIncrement);
    if (st < VI_SUCCESS) return st;
    CPluginWrapper& p = *m_plugin.plugin;
    if (p.PpiBlockWrite == nullptr) return VI_ERROR_NSUP_OPER;
    // Bit 1 additionally allows write combining.
    const int32_t flags = (m_dmaAllowed != 0 ? 1 : 0) | (m_writeCombineAllowed != 0 ? 2 : 0);
    return p.PpiBlockWrite(m_plugin.handle, flags, pluginSpace(spaceIndex(space)), offset, width, m_destIncrement,
                           const_cast<void*>(buf), count, 0);
}

void CPciInstrSesn::peek(ViAddr address, void* value, unsigned width) {
    // Emulated window addresses are kEmulatedWindowBase plus an offset, so subtracting gives the
    // offset again. An unmapped window does nothing.
    if (m_winAccess == VI_USE_OPERS) read(m_winSpace, reinterpret_cast<uintptr_t>(address) - kEmulatedWindowBase, value, 1, width);
    else if (m_winAccess == VI_DEREF_ADDR) DerefPeek(address, value, width);
}

void CPciInstrSesn::poke(ViAddr address, const void* value, unsigned width) {
    if (m_winAccess == VI_USE_OPERS) write(m_winSpace, reinterpret_cast<uintptr_t>(address) - kEmulatedWindowBase, value, 1, width);
    else if (m_winAccess == VI_DEREF_ADDR) DerefPoke(address, value, width);
}

// ---------------------------------------------------------------- windows

ViStatus CPciInstrSesn::viMapAddressEx(ViUInt16 space, ViBusAddress64 offset, ViBusSize size, ViBoolean access,
                                       ViAddr, ViPAddr address) {
    if (address == nullptr) return VI_ERROR_USER_BUF;
    const int i = spaceIndex(space);
    if (i < 0 || m_spaceSize[i] == 0) return VI_ERROR_INV_SPACE;
    if (offset >= m_spaceSize[i]) return VI_ERROR_INV_OFFSET;
    // Sizes with the top bit set are rejected, and comparing against the remaining space avoids
    // offset+size overflow.
    if (static_cast<int64_t>(size) < 0 || size > m_spaceSize[i] - offset) return VI_ERROR_INV_LENGTH;
    // Only the default access mode is accepted.
    if (access != VI_FALSE) return VI_ERROR_INV_ACC_MODE;
    // A second window requires unmapping the first.
    if (m_winAccess != VI_NMAPPED) return VI_ERROR_WINDOW_MAPPED;
    // Memory spaces get a real plug-in mapping that callers dereference. Config and I/O spaces get
    // an emulated address that peek and poke route through transfers.
    if (m_spaceType[i] == VI_PXI_ADDR_MEM) {
        if (size == 0) return VI_ERROR_INV_SIZE;
        CPluginWrapper& p = *m_plugin.plugin;
        if (p.PpiMapMemory == nullptr) return VI_ERROR_NSUP_OPER;
        void* mapped = nullptr;
        const ViStatus st = p.PpiMapMemory(m_plugin.handle, pluginSpace(i), offset, size, &mapped);
        if (st < VI_SUCCESS) return st;
        m_mapped = mapped;
        *address = mapped;
        m_winAccess = VI_DEREF_ADDR;
        setMapMarker(true);
    } else {
        // Size 0 means up to the end of the space.
        if (size == 0) size = m_spaceSize[i] - offset;
        *address = reinterpret_cast<ViAddr>(static_cast<uintptr_t>(kEmulatedWindowBase + offset));
        m_winAccess = VI_USE_OPERS;
    }
    m_winSpace = space;
    // The window base is the space's base address plus the offset.
    m_winBase = m_spaceBase[i] + offset;
    m_winSize = size;
    return VI_SUCCESS;
}

ViStatus CPciInstrSesn::viUnmapAddress() {
    if (m_winAccess == VI_NMAPPED) return VI_ERROR_WINDOW_NMAPPED;
    ViStatus st = VI_SUCCESS;
    // Window state is cleared even if the plug-in unmap fails; its status is still returned.
    if (m_winAccess == VI_DEREF_ADDR) {
        CPluginWrapper& p = *m_plugin.plugin;
        st = p.PpiUnmapMemory != nullptr ? p.PpiUnmapMemory(m_plugin.handle, m_mapped) : VI_ERROR_NSUP_OPER;
    }
    m_mapped = nullptr;
    m_winSpace = 0;
    m_winBase = m_winSize = 0;
    m_winAccess = VI_NMAPPED;
    setMapMarker(false);
    return st;
}

// ---------------------------------------------------------------- attributes

ViStatus CPciInstrSesn::viAttrMatchCallback(const char* name, ViUInt16* found, ViUInt16* type, ViAttr* id, void*) {
    return matchAttrRow(sm_GlobalAttrs, name, found, type, id);
}

ViStatus CPciInstrSesn::viGetAttribute(ViAttr attr, void* value) {
    if (value == nullptr) return VI_ERROR_USER_BUF;
    CPluginWrapper& p = *m_plugin.plugin;
    auto deviceAttr = [&](ViAttr a, void* v) {
        return p.PpiGetDeviceAttribute != nullptr ? p.PpiGetDeviceAttribute(m_plugin.handle, a, v) : VI_ERROR_NSUP_OPER;
    };
    if (attr >= VI_ATTR_PXI_MEM_TYPE_BAR0 && attr <= VI_ATTR_PXI_MEM_TYPE_BAR5) {
        // BAR n lives in slot n+1, since slot 0 is config space.
        put(value, m_spaceType[attr - VI_ATTR_PXI_MEM_TYPE_BAR0 + 1]);
        return VI_SUCCESS;
    }
    const bool base32 = attr >= VI_ATTR_PXI_MEM_BASE_BAR0_32 && attr <= VI_ATTR_PXI_MEM_BASE_BAR5_32;
    const bool size32 = attr >= VI_ATTR_PXI_MEM_SIZE_BAR0_32 && attr <= VI_ATTR_PXI_MEM_SIZE_BAR5_32;
    if (base32 || size32) {
        const int i = static_cast<int>(attr - (base32 ? VI_ATTR_PXI_MEM_BASE_BAR0_32 : VI_ATTR_PXI_MEM_SIZE_BAR0_32)) + 1;
        const uint64_t v = base32 ? m_spaceBase[i] : m_spaceSize[i];
        // 32-bit variants fail when the value does not fit in 32 bits.
        if (v > 0xFFFFFFFFu) return VI_ERROR_NSUP_OFFSET;
        put(value, static_cast<ViUInt32>(v));
        return VI_SUCCESS;
    }
    if (attr >= VI_ATTR_PXI_MEM_BASE_BAR0_64 && attr <= VI_ATTR_PXI_MEM_BASE_BAR5_64) {
        put(value, m_spaceBase[attr - VI_ATTR_PXI_MEM_BASE_BAR0_64 + 1]);
        return VI_SUCCESS;
    }
    if (attr >= VI_ATTR_PXI_MEM_SIZE_BAR0_64 && attr <= VI_ATTR_PXI_MEM_SIZE_BAR5_64) {
        put(value, m_spaceSize[attr - VI_ATTR_PXI_MEM_SIZE_BAR0_64 + 1]);
        return VI_SUCCESS;
    }
    switch (attr) {
        case VI_ATTR_RSRC_CLASS: copyText(value, "INSTR"); return VI_SUCCESS;
        case VI_ATTR_RSRC_NAME:
            FormatRsrcString(static_cast<char*>(value), nullptr, m_multiFunction, m_id.intf, m_id.bus, m_id.device,
                             m_id.function);
            return VI_SUCCESS;
        case VI_ATTR_INTF_INST_NAME: copyText(value, m_intfInstName); return VI_SUCCESS;
        case VI_ATTR_TMO_VALUE: put(value, m_timeout); return VI_SUCCESS;
        case VI_ATTR_DMA_ALLOW_EN: put(value, m_dmaAllowed); return VI_SUCCESS;
        case VI_ATTR_SRC_INCREMENT: put(value, static_cast<ViInt32>(m_srcIncrement)); return VI_SUCCESS;
        case VI_ATTR_DEST_INCREMENT: put(value, static_cast<ViInt32>(m_destIncrement)); return VI_SUCCESS;
        case kAttrDevIsRegistered: put(value, m_registered); return VI_SUCCESS;
        case VI_ATTR_PXI_DEV_NUM: put(value, m_id.device); return VI_SUCCESS;
        case VI_ATTR_PXI_FUNC_NUM: put(value, m_id.function); return VI_SUCCESS;
        case VI_ATTR_PXI_BUS_NUM: put(value, m_id.bus); return VI_SUCCESS;
        case VI_ATTR_PXI_IS_EXPRESS: put(value, static_cast<ViUInt16>(m_maxLinkWidth != -1 ? 1 : 0)); return VI_SUCCESS;
        case VI_ATTR_PXI_MAX_LWIDTH: put(value, m_maxLinkWidth); return VI_SUCCESS;
        case VI_ATTR_PXI_ACTUAL_LWIDTH: put(value, m_linkWidth); return VI_SUCCESS;
        case kAttrPxiAllowWriteCombine: put(value, m_writeCombineAllowed); return VI_SUCCESS;
        case kAttrPxiEmergencyDisarmEn:
            // Zero is stored first, so a plug-in that fails or writes nothing leaves 0.
            put(value, ViUInt16{0});
            return deviceAttr(attr, value);
        case VI_ATTR_MANF_NAME:
        case VI_ATTR_MODEL_NAME: {
            char name[256] = {};
            const ViStatus st = deviceAttr(attr, name);
            // An empty or failed plug-in name falls back to the vendor-id check, and model names
            // to "Unknown".
            if (st >= VI_SUCCESS && name[0] != '\0') {
                copyText(value, name);
                return st;
            }
            ViUInt16 manf = 0;
            const bool ours = attr == VI_ATTR_MANF_NAME && deviceAttr(VI_ATTR_MANF_ID, &manf) >= VI_SUCCESS &&
                              manf == kVendorIdCorvane;
            copyText(value, ours ? "Corvane" : "Unknown");
            return VI_SUCCESS;
        }
        default:
            break;
    }
    // Lookup order after the switch: window attributes, then common session attributes, then the
    // plug-in.
    const ViStatus st = windowAttribute(attr, value);
    if (st != VI_ERROR_NSUP_ATTR) return st;
    if (isCommonAttribute(attr)) return commonAttribute(attr, value);
    return deviceAttr(attr, value);
}

ViStatus CPciInstrSesn::viSetAttribute(ViAttr attr, ViAttrState value) {
    switch (attr) {
        case VI_ATTR_TMO_VALUE: m_timeout = static_cast<ViUInt32>(value); return VI_SUCCESS;
        case VI_ATTR_DMA_ALLOW_EN:
        case kAttrPxiAllowWriteCombine: {
            const bool dma = attr == VI_ATTR_DMA_ALLOW_EN;
            // Enabling requires the capability found at open, or a warning is returned with
            // nothing changed; disabling is always accepted. Only the low 16 bits are kept.
            if (value != 0 && (dma ? m_dmaCapable : m_writeCombineCapable) == 0) return VI_WARN_NSUP_ATTR_STATE;
            (dma ? m_dmaAllowed : m_writeCombineAllowed) = static_cast<ViUInt16>(value != 0 ? value & 0xFFFF : 0);
            return VI_SUCCESS;
        }
        case VI_ATTR_SRC_INCREMENT:
        case VI_ATTR_DEST_INCREMENT:
            // Only 0 and 1 are accepted.
            if (value > 1) return VI_ERROR_NSUP_ATTR_STATE;
            (attr == VI_ATTR_SRC_INCREMENT ? m_srcIncrement : m_destIncrement) = static_cast<ViUInt16>(value);
            return VI_SUCCESS;
        case kAttrPxiEmergencyDisarmEn: {
            CPluginWrapper& p = *m_plugin.plugin;
            if (p.QvVisaSetDeviceAttribute == nullptr) return VI_ERROR_NSUP_OPER;
            return p.QvVisaSetDeviceAttribute(m_plugin.handle, attr, value & 0xFFFF);
        }
        case VI_ATTR_MANF_NAME:
        case VI_ATTR_MODEL_NAME: return VI_ERROR_NSUP_ATTR;
        // Identity, window and probed attributes cannot be set.
        case VI_ATTR_RSRC_CLASS: case VI_ATTR_RSRC_NAME: case VI_ATTR_INTF_INST_NAME: case VI_ATTR_RSRC_MANF_NAME:
        case VI_ATTR_RSRC_IMPL_VERSION: case VI_ATTR_RSRC_SPEC_VERSION: case VI_ATTR_RSRC_MANF_ID:
        case VI_ATTR_WIN_BASE_ADDR_32: case VI_ATTR_WIN_SIZE_32: case VI_ATTR_WIN_BASE_ADDR_64:
        case VI_ATTR_WIN_SIZE_64: case VI_ATTR_WIN_ACCESS: case VI_ATTR_MANF_ID: case VI_ATTR_MODEL_CODE:
        case kAttrDevIsRegistered: case VI_ATTR_PXI_DEV_NUM: case VI_ATTR_PXI_FUNC_NUM: case VI_ATTR_PXI_BUS_NUM:
        case VI_ATTR_PXI_IS_EXPRESS: case VI_ATTR_PXI_MAX_LWIDTH: case VI_ATTR_PXI_ACTUAL_LWIDTH:
            return VI_ERROR_ATTR_READONLY;
        default:
            // The BAR type, base and size ranges are read-only as well.
            if ((attr >= VI_ATTR_PXI_MEM_TYPE_BAR0 && attr <= VI_ATTR_PXI_MEM_TYPE_BAR5) ||
                (attr >= VI_ATTR_PXI_MEM_BASE_BAR0_32 && attr <= VI_ATTR_PXI_MEM_SIZE_BAR5_64))
                return VI_ERROR_ATTR_READONLY;
            return VI_ERROR_NSUP_ATTR;
    }
}

// ---------------------------------------------------------------- close

ViStatus CPciInstrSesn::viClose() {
    {
        tCarriolSemLock sem;
        // Interrupt delivery is disabled while the semaphore is held.
        if (m_enabledMech != 0) viDisableEvent(VI_EVENT_PXI_INTR, VI_ALL_MECH);
    }
    // The join runs outside the machine-wide semaphore: a handler that is
    // slow to return stalls only this session.
    CleanupInterruptThreadIfNecessary();
    // The semaphore is taken again for the unmap, unbind and plug-in close.
    tCarriolSemLock sem;
    if (m_winAccess != VI_NMAPPED) viUnmapAddress();
    unbind();
    if (m_plugin.plugin != nullptr && m_plugin.plugin->PpiClose != nullptr && m_plugin.handle != nullptr)
        m_plugin.plugin->PpiClose(m_plugin.handle);
    // The cleared handle keeps the plug-in from being closed twice.
    m_plugin.handle = nullptr;
    return finishClose(VI_SUCCESS);
}

}  // namespace qvvisa::pxi
