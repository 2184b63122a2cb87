/*
 * Collects the steps a resource session shares: publishing itself to the library, unbinding,
 * ending its own life on close, and answering the common resource attributes. Attribute lookup by
 * name walks a table of rows.
 */
#include <qv/carriols/framework/ResourceSesn.h>

#include <algorithm>
#include <cstring>

namespace qv::carriol {

namespace {

// The maker of this VISA implementation, as every carriol reports it.
constexpr const char* kManufacturerName = "Corvane";
constexpr ViUInt16 kManufacturerId = 0x0FF6;    // VXI manufacturer identifier
constexpr ViVersion kImplVersion = 0x01400000;  // 20.0
constexpr ViVersion kSpecVersion = VISA_CARRIOL_SPEC_VERSION;

}  // namespace

// Binds first, so the object is reachable before events and session info are set. Any failure
// unbinds again, and fromSession then returns null for m_vi.
ViStatus CCarriolResourceSesn::publish(const tSessionInfo& info) {
    ViStatus st = bindSession(m_vi, this);
    if (st >= VI_SUCCESS && !info.events.empty())
        st = visaSupportEvents(m_vi, static_cast<ViUInt16>(info.events.size()), info.events.data(), info.eventTable);
    if (st >= VI_SUCCESS) st = visaSetSessionInfo(m_vi, info.table, 0, info.ident1, info.ident2);
    if (st < VI_SUCCESS) {
        bindSession(m_vi, nullptr);
        return st;
    }
    return VI_SUCCESS;
}

void CCarriolResourceSesn::unbind() {
    // Unbinds only when the record still points at this object, so an object bound to the same
    // session later is left in place.
    if (m_vi != 0 && fromSession(m_vi) == this) bindSession(m_vi, nullptr);
    m_vi = 0;
}

// When m_destroying is zero the object deletes itself, so the caller must not touch it after this
// returns. The given status is passed back either way.
ViStatus CCarriolResourceSesn::finishClose(ViStatus status) {
    if (m_destroying == 0) {
        m_closed = 1;
        delete this;
    }
    return status;
}

bool CCarriolResourceSesn::isCommonAttribute(ViAttr attr) {
    return attr == VI_ATTR_RSRC_IMPL_VERSION || attr == VI_ATTR_RSRC_SPEC_VERSION || attr == VI_ATTR_RSRC_MANF_NAME ||
           attr == VI_ATTR_RSRC_MANF_ID;
}

ViStatus CCarriolResourceSesn::commonAttribute(ViAttr attr, void* value) {
    switch (attr) {
        case VI_ATTR_RSRC_IMPL_VERSION:
            *static_cast<ViVersion*>(value) = kImplVersion;
            return VI_SUCCESS;
        case VI_ATTR_RSRC_SPEC_VERSION:
            *static_cast<ViVersion*>(value) = kSpecVersion;
            return VI_SUCCESS;
        case VI_ATTR_RSRC_MANF_NAME:
            copyText(value, kManufacturerName);
            return VI_SUCCESS;
        case VI_ATTR_RSRC_MANF_ID:
            *static_cast<ViUInt16*>(value) = kManufacturerId;
            return VI_SUCCESS;
        default:
            return VI_ERROR_NSUP_ATTR;
    }
}

ViStatus CCarriolResourceSesn::matchAttrRow(std::span<const tAttrRow> rows, const char* name, ViUInt16* found,
                                            ViUInt16* type, ViAttr* id) {
    // A null name never matches. The out pointers are optional, and the first matching row wins.
    if (name == nullptr) return VI_ERROR_NSUP_ATTR;
    for (const tAttrRow& row : rows) {
        // visaStricmp answers 1 on equality.
        if (visaStricmp(name, row.name) != 0) {
            if (found) *found = 1;
            if (type) *type = row.type;
            if (id) *id = row.id;
            return VI_SUCCESS;
        }
    }
    return VI_ERROR_NSUP_ATTR;
}

// dest must hold 256 bytes. Longer text is cut: 300 characters copy 255 bytes, and dest[255]
// becomes the terminator.
void CCarriolResourceSesn::copyText(void* dest, std::string_view text) {
    constexpr size_t kAttrTextSize = 256;
    const size_t n = std::min(text.size(), kAttrTextSize - 1);
    std::memcpy(dest, text.data(), n);
    static_cast<char*>(dest)[n] = '\0';
}

}  // namespace qv::carriol
