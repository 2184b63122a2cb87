/*
 * Runs a MEMACC session: bus memory is allocated through the memacc plug-in, each block is
 * recorded in m_blocks, and reads, writes, window maps and frees are checked against those records
 * before they reach the plug-in. viOpen takes the plug-in reference and publishes the session; on
 * the first successful open it also reads the plug-in's preallocated-pool setting into statics
 * that all sessions share. At most one window is mapped at a time, and it must be unmapped before
 * a block can be freed. viClose unmaps any window, frees every recorded block and unbinds, and the
 * destructor calls it for a session that was never closed.
 */
#include "PxiSesn.h"

#include <qv/carriols/framework/CarriolImage.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace qvvisa::pxi {
namespace {

using qv::carriol::tCarriolSemLock;

// The session publishes this list as its event types in viOpen; I/O completion is the only entry.
constexpr ViEventType kMemaccEvents[] = {VI_EVENT_IO_COMPLETION};
// Only VI_ATTR_RSRC_CLASS can be found by name through viAttrMatchCallback.
constexpr qv::carriol::tAttrRow sm_MemaccAttrs[] = {
    {"VI_ATTR_RSRC_CLASS", VI_ATTR_RSRC_CLASS, qv::carriol::kAttrTypeString},
};

}  // namespace

// RegisterTable fills this through the pointer RegisterClass passes it; viOpen copies it into the
// published session info, so RegisterClass is expected to run before any open.
visaVtbl* CPciMemaccSesn::sm_vtbl = nullptr;
// These three are set together by the first open that gets past publish, and every later session
// reuses them without asking the plug-in again.
ViUInt16 CPciMemaccSesn::sm_bPreallocPoolSettingInit = 0;
// A failed or unsupported query is kept here, and viSetAttribute returns it, mapped, whenever a
// session asks to turn the pool on.
ViStatus CPciMemaccSesn::sm_preallocPoolStatus = VI_SUCCESS;
// Each new session starts with m_usePreallocPool set to this value, which stays 0 if the plug-in
// cannot be asked.
ViUInt16 CPciMemaccSesn::sm_bPreallocPoolIsDefault = 0;

ViStatus CPciMemaccSesn::RegisterClass() {
    using S = qv::carriol::CCarriolSesn;
    // Being static, the rows outlive this call, so RegisterTable may keep pointers into them.
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_OPER(S, Close),       QV_CARRIOL_OPER(S, GetAttribute), QV_CARRIOL_OPER(S, SetAttribute),
        QV_CARRIOL_OPER(S, In8Ex),       QV_CARRIOL_OPER(S, In16Ex),       QV_CARRIOL_OPER(S, In32Ex),
        QV_CARRIOL_OPER(S, In64Ex),      QV_CARRIOL_OPER(S, Out8Ex),       QV_CARRIOL_OPER(S, Out16Ex),
        QV_CARRIOL_OPER(S, Out32Ex),     QV_CARRIOL_OPER(S, Out64Ex),      QV_CARRIOL_OPER(S, MoveIn8Ex),
        QV_CARRIOL_OPER(S, MoveIn16Ex),  QV_CARRIOL_OPER(S, MoveIn32Ex),   QV_CARRIOL_OPER(S, MoveIn64Ex),
        QV_CARRIOL_OPER(S, MoveOut8Ex),  QV_CARRIOL_OPER(S, MoveOut16Ex),  QV_CARRIOL_OPER(S, MoveOut32Ex),
        QV_CARRIOL_OPER(S, MoveOut64Ex), QV_CARRIOL_OPER(S, MoveEx),       QV_CARRIOL_OPER(S, MapAddressEx),
        QV_CARRIOL_OPER(S, UnmapAddress), QV_CARRIOL_OPER(S, Peek8),       QV_CARRIOL_OPER(S, Peek16),
        QV_CARRIOL_OPER(S, Peek32),      QV_CARRIOL_OPER(S, Peek64),       QV_CARRIOL_OPER(S, Poke8),
        QV_CARRIOL_OPER(S, Poke16),      QV_CARRIOL_OPER(S, Poke32),       QV_CARRIOL_OPER(S, Poke64),
        QV_CARRIOL_OPER(S, MemAlloc),    QV_CARRIOL_OPER(S, MemAllocEx),   QV_CARRIOL_OPER(S, MemFreeEx),
    };
    return qv::carriol::RegisterTable("PXIinstr C++ PciMemaccSesn Vector Table", rows, std::size(rows), &sm_vtbl);
}

// m_destroying is set to 1 before viClose runs, so a session destroyed without a close still
// unmaps its window and frees its blocks.
CPciMemaccSesn::~CPciMemaccSesn() {
    if (m_closed == 0) {
        m_destroying = 1;
        viClose();
    }
}

ViStatus CPciMemaccSesn::viOpen(const tPxiParseResult&, ViAccessMode, ViUInt32) {
    tCarriolSemLock sem;
    // m_ref holds the plug-in for the life of the session; m_plugin is only a plain pointer to it,
    // and every later call goes through that pointer.
    m_ref = CPluginManager::GetInstance().GetMemaccPlugin();
    m_plugin = m_ref.get();
    if (m_plugin == nullptr) return VI_ERROR_RSRC_NFOUND;
    // For interface 0 this gives "PXI0 (PCI Extensions for Instrumentation)"; snprintf cuts it to
    // fit m_intfInstName.
    std::snprintf(m_intfInstName, sizeof m_intfInstName, "PXI%hd (PCI Extensions for Instrumentation)",
                  static_cast<short>(recordIntfNum()));
    qv::carriol::tSessionInfo info;
    info.table = sm_vtbl;
    info.events = kMemaccEvents;
    info.ident1 = 0xFFFE;
    info.ident2 = 0;
    const ViStatus st = publish(info);
    if (st < VI_SUCCESS) return st;
    // The check and the set both happen while the tCarriolSemLock taken at the top of viOpen is
    // held.
    if (sm_bPreallocPoolSettingInit == 0) {
        sm_preallocPoolStatus = m_plugin->QvVisaMemaccGetPreallocSetting != nullptr
                                    ? m_plugin->QvVisaMemaccGetPreallocSetting(&sm_bPreallocPoolIsDefault)
                                    : VI_ERROR_NSUP_OPER;
        sm_bPreallocPoolSettingInit = 1;
    }
    m_usePreallocPool = sm_bPreallocPoolIsDefault;
    return VI_SUCCESS;
}

void CPciMemaccSesn::peek(ViAddr address, void* value, unsigned width) {
    // With no window mapped the call does nothing, and value keeps whatever it held before.
    if (m_winAccess == VI_DEREF_ADDR) DerefPeek(address, value, width);
}

void CPciMemaccSesn::poke(ViAddr address, const void* value, unsigned width) {
    if (m_winAccess == VI_DEREF_ADDR) DerefPoke(address, value, width);
}

const CPxiAddrBlock* CPciMemaccSesn::findBlock(uint64_t address) const {
    // The test subtracts instead of adding, so busAddress + size never has to fit in 64 bits; a
    // block at 0x1000 of size 0x100 holds 0x10FF but not 0x1100.
    for (const CPxiAddrBlock& b : m_blocks)
        if (address >= b.busAddress && address - b.busAddress < b.size) return &b;
    return nullptr;
}

ViStatus CPciMemaccSesn::transfer(ViUInt16 space, uint64_t offset, void* buf, uint64_t count, unsigned width,
                                  bool out) {
    // The offset is an absolute bus address, so with width 4 an offset of 0x1002 is refused even
    // inside a block.
    if (width > 1 && offset % width != 0) return VI_ERROR_NSUP_ALIGN_OFFSET;
    if (space != VI_PXI_ALLOC_SPACE) return VI_ERROR_INV_SPACE;
    const CPxiAddrBlock* b = findBlock(offset);
    if (b == nullptr) return VI_ERROR_INV_OFFSET;
    // The whole range [offset, offset + length) lies in the offset's block.
    const uint64_t room = b->size - (offset - b->busAddress);
    // A count of 0 ends before its first byte: refused at a block's start.
    if (count > room / width || (count == 0 && offset == b->busAddress)) return VI_ERROR_INV_SIZE;
    // Since count is at most room / width here, the product cannot exceed room and cannot
    // overflow.
    const uint64_t length = count * width;
    if (out) {
        if (m_plugin->QvVisaMemaccWriteData == nullptr) return VI_ERROR_NSUP_OPER;
        return m_plugin->QvVisaMemaccWriteData(offset, length, buf);
    }
    if (m_plugin->QvVisaMemaccReadData == nullptr) return VI_ERROR_NSUP_OPER;
    return m_plugin->QvVisaMemaccReadData(offset, length, buf);
}

ViStatus CPciMemaccSesn::viMapAddressEx(ViUInt16 space, ViBusAddress64 offset, ViBusSize size, ViBoolean access,
                                        ViAddr, ViPAddr address) {
    if (address == nullptr) return VI_ERROR_USER_BUF;
    // Only VI_FALSE is accepted for access.
    if (access != VI_FALSE) return VI_ERROR_INV_ACC_MODE;
    // A second window is refused until viUnmapAddress has run.
    if (m_winAccess != VI_NMAPPED) return VI_ERROR_WINDOW_MAPPED;
    if (space != VI_PXI_ALLOC_SPACE) return VI_ERROR_INV_SPACE;
    const CPxiAddrBlock* b = findBlock(offset);
    if (b == nullptr) return VI_ERROR_INV_OFFSET;
    // The window's last byte must lie in the block; for a size of 0 that is
    // the byte before the offset, so only a size 0 at the block's start is refused.
    const ViBusAddress64 last = offset + size - 1;
    // Example: with a block at 0x1000 of size 0x100, offset 0x1000 and size 0x100 give last 0x10FF
    // and pass; size 0x101 gives last 0x1100 and is refused; the first test catches a size that
    // wraps past 2^64.
    if ((size > 0 && last < offset) || last < b->busAddress || last - b->busAddress >= b->size)
        return VI_ERROR_INV_SIZE;
    void* mapped = nullptr;
    if (m_plugin->QvVisaMemaccMapAddress == nullptr ||
        m_plugin->QvVisaMemaccMapAddress(offset, size, &mapped) < VI_SUCCESS)
        return VI_ERROR_IO;
    m_winAccess = VI_DEREF_ADDR;
    m_winSpace = VI_PXI_ALLOC_SPACE;
    m_winBase = offset;
    m_winSize = size;
    m_mapped = mapped;
    *address = mapped;
    setMapMarker(true);
    return VI_SUCCESS;
}

ViStatus CPciMemaccSesn::viUnmapAddress() {
    // The window fields are cleared even if the plug-in cannot unmap, so the session always ends
    // unmapped and the failure shows only in the returned status.
    if (m_winAccess == VI_NMAPPED) return VI_ERROR_WINDOW_NMAPPED;
    ViStatus st = VI_SUCCESS;
    if (m_plugin->QvVisaMemaccUnmapAddress == nullptr || m_plugin->QvVisaMemaccUnmapAddress(m_mapped) < VI_SUCCESS)
        st = VI_ERROR_SYSTEM_ERROR;
    m_winAccess = VI_NMAPPED;
    m_winSpace = 0;
    m_winBase = m_winSize = 0;
    m_mapped = nullptr;
    setMapMarker(false);
    return st;
}

// A block is recorded only after the plug-in reports success; on failure the caller's offset is
// set to 0.
ViStatus CPciMemaccSesn::alloc(ViBusSize size, uint32_t below4GB, ViUInt64* offset) {
    if (offset == nullptr) return VI_ERROR_USER_BUF;
    if (size == 0) return VI_ERROR_INV_SIZE;
    uint64_t bus = 0;
    if (m_plugin->QvVisaMemaccMemAlloc == nullptr ||
        m_plugin->QvVisaMemaccMemAlloc(size, below4GB, m_usePreallocPool, &bus) < VI_SUCCESS) {
        *offset = 0;
        return VI_ERROR_ALLOC;
    }
    // This record lets later transfers, window maps and frees check addresses without asking the
    // plug-in.
    m_blocks.push_back({bus, size});
    *offset = bus;
    return VI_SUCCESS;
}

// viMemAlloc passes 1 for below4GB and viMemAllocEx passes 0; everything else is the same.
ViStatus CPciMemaccSesn::viMemAlloc(ViBusSize size, ViPBusAddress offset) { return alloc(size, 1, offset); }
ViStatus CPciMemaccSesn::viMemAllocEx(ViBusSize size, ViPBusAddress64 offset) { return alloc(size, 0, offset); }

ViStatus CPciMemaccSesn::viMemFreeEx(ViBusAddress64 offset) {
    // A free is refused while any window is mapped, even one in a different block.
    if (m_winAccess != VI_NMAPPED) return VI_ERROR_WINDOW_MAPPED;
    // Only a block's exact start address matches; an address inside a block gives
    // VI_ERROR_INV_OFFSET.
    const auto it = std::find_if(m_blocks.begin(), m_blocks.end(),
                                 [&](const CPxiAddrBlock& b) { return b.busAddress == offset; });
    if (it == m_blocks.end()) return VI_ERROR_INV_OFFSET;
    // When the plug-in cannot free the block, the record is kept, so the block can still be used
    // or freed again.
    if (m_plugin->QvVisaMemaccMemFree == nullptr || m_plugin->QvVisaMemaccMemFree(offset) < VI_SUCCESS)
        return VI_ERROR_IO;
    m_blocks.erase(it);
    return VI_SUCCESS;
}

ViStatus CPciMemaccSesn::viAttrMatchCallback(const char* name, ViUInt16* found, ViUInt16* type, ViAttr* id, void*) {
    return matchAttrRow(sm_MemaccAttrs, name, found, type, id);
}

ViStatus CPciMemaccSesn::viGetAttribute(ViAttr attr, void* value) {
    if (value == nullptr) return VI_ERROR_USER_BUF;
    switch (attr) {
        case VI_ATTR_RSRC_CLASS: copyText(value, "MEMACC"); return VI_SUCCESS;
        case VI_ATTR_RSRC_NAME: {
            char name[256];
            std::snprintf(name, sizeof name, "PXI%hu::MEMACC", recordIntfNum());
            copyText(value, name);
            return VI_SUCCESS;
        }
        case VI_ATTR_INTF_INST_NAME: copyText(value, m_intfInstName); return VI_SUCCESS;
        case VI_ATTR_TMO_VALUE: *static_cast<ViUInt32*>(value) = m_timeout; return VI_SUCCESS;
        case VI_ATTR_SRC_INCREMENT:
        case VI_ATTR_DEST_INCREMENT: *static_cast<ViInt32*>(value) = 1; return VI_SUCCESS;
        case kAttrPxiUsePreallocPool: *static_cast<ViUInt16*>(value) = m_usePreallocPool; return VI_SUCCESS;
        default: break;
    }
    // windowAttribute returns VI_ERROR_NSUP_ATTR for attributes it does not handle, and only then
    // do the common attributes get a turn.
    const ViStatus st = windowAttribute(attr, value);
    if (st != VI_ERROR_NSUP_ATTR) return st;
    return commonAttribute(attr, value);
}

ViStatus CPciMemaccSesn::viSetAttribute(ViAttr attr, ViAttrState value) {
    switch (attr) {
        // Any 32-bit value is stored as it is.
        case VI_ATTR_TMO_VALUE: m_timeout = static_cast<ViUInt32>(value); return VI_SUCCESS;
        case VI_ATTR_SRC_INCREMENT:
        // The session moves data only to consecutive addresses, so an increment of 1 is the only
        // value it accepts.
        case VI_ATTR_DEST_INCREMENT: return value == 1 ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
        case kAttrPxiUsePreallocPool:
            // Turning the pool off always works. Any nonzero value turns it on, but only if the
            // first open read the setting without error.
            if (value == 0) {
                m_usePreallocPool = 0;
                return VI_SUCCESS;
            }
            if (sm_preallocPoolStatus < VI_SUCCESS) return palStatusMapLookup(sm_preallocPoolStatus);
            m_usePreallocPool = 1;
            return VI_SUCCESS;
        case VI_ATTR_RSRC_CLASS: case VI_ATTR_RSRC_NAME: case VI_ATTR_INTF_INST_NAME:
        case VI_ATTR_WIN_BASE_ADDR_32: case VI_ATTR_WIN_SIZE_32: case VI_ATTR_WIN_BASE_ADDR_64:
        case VI_ATTR_WIN_SIZE_64: case VI_ATTR_WIN_ACCESS:
            return VI_ERROR_ATTR_READONLY;
        default:
            // Common attributes cannot be changed here; anything else is reported as unsupported.
            return isCommonAttribute(attr) ? VI_ERROR_ATTR_READONLY : VI_ERROR_NSUP_ATTR;
    }
}

ViStatus CPciMemaccSesn::viClose() {
    tCarriolSemLock sem;
    if (m_plugin != nullptr) {
        // The window is unmapped before the blocks are freed, in the same order that viMemFreeEx
        // requires.
        if (m_winAccess != VI_NMAPPED) viUnmapAddress();
        if (m_plugin->QvVisaMemaccMemFree != nullptr)
            for (const CPxiAddrBlock& b : m_blocks) m_plugin->QvVisaMemaccMemFree(b.busAddress);
        m_blocks.clear();
    }
    // When m_plugin is null, because no plug-in was found at open, only the unbind and the finish
    // are done.
    unbind();
    return finishClose(VI_SUCCESS);
}

}  // namespace qvvisa::pxi
