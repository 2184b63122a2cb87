/*
 * Implements the TCPIP INSTR session over HiSLIP. viOpen builds and connects a CTcpipHislipHost,
 * claims a slot in a table shared by all processes and hands the VISA library two lock identities:
 * one taken from the sync socket and one made from the slot. After that, each I/O, lock and
 * attribute call takes the host's I/O semaphore and forwards to one host method, and host service
 * requests come back as VISA events through notifyServiceRequest. The destructor closes a session
 * that is still open, destroys the host and gives back the slot.
 */
#include "TcpipHislipSesn.h"

#include "TcpipCarriol.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace qvvisa::tcpip {

using Guard = std::lock_guard<std::recursive_mutex>;

// Null until RegisterClass fills it; viOpen registers the class on the first open, under the
// carriol semaphore.
visaVtbl* CTcpipHislipSesn::sm_vtbl = nullptr;
// Attached on demand by lockTable; it stays null while the shared block cannot be had.
ViUInt32* CTcpipHislipSesn::sm_pHislipSessionLockIDTable = nullptr;

namespace {

// The HiSLIP-specific attribute rows, handed out through attrRows.
constexpr CBaseTcpipResourceSesn::tAttrRow sm_hislipAttrs[] = {
    {"VI_ATTR_TCPIP_ADDR", VI_ATTR_TCPIP_ADDR, qv::carriol::kAttrTypeString},
    {"VI_ATTR_TCPIP_DEVICE_NAME", VI_ATTR_TCPIP_DEVICE_NAME, qv::carriol::kAttrTypeString},
    {"VI_ATTR_TCPIP_HOSTNAME", VI_ATTR_TCPIP_HOSTNAME, qv::carriol::kAttrTypeString},
    {"VI_ATTR_TCPIP_PORT", VI_ATTR_TCPIP_PORT, qv::carriol::kAttrTypeUInt16},
};

// Reported unchanged for VI_ATTR_TCPIP_HISLIP_VERSION; nothing else reads it.
constexpr ViUInt32 kHislipVersion = 0x00100000;  // 1.0
// 1024 slots of 4 bytes each, so the block is 4096 bytes.
constexpr ViUInt32 kLockTableBytes = CTcpipHislipSesn::kLockSlots * sizeof(ViUInt32);
// Longest lock key the session sends (the library's key buffers are 256).
constexpr size_t kMaxKey = 255;

}  // namespace

CTcpipHislipSesn::CTcpipHislipSesn(ViSession vi) : CBaseTcpipResourceSesn(vi) {}

CTcpipHislipSesn::~CTcpipHislipSesn() {
    // A session destroyed while still open is closed here first, with m_destroying set before
    // viClose runs.
    if (m_closed == 0) {
        m_destroying = 1;
        viClose();
    }
    m_host.reset();  // stops its threads and closes both channels
    // Only a slot this session claimed is released. Writing 0 frees it for any process, under the
    // same carriol semaphore that viOpen holds when it claims one.
    if (m_lockSlot >= 0) {
        if (ViUInt32* table = lockTable()) {
            tCarriolSemLock sem;
            table[m_lockSlot] = 0;
        }
    }
}

// Registers the INSTR operation rows under this table name; the resulting vtbl pointer is stored
// in sm_vtbl.
ViStatus CTcpipHislipSesn::RegisterClass() {
    const std::span<const qv::carriol::tOperRow> rows = InstrOperRows();
    return qv::carriol::RegisterTable("QvViEnet C++ Vector Table for HISLIP INSTR", rows.data(), rows.size(),
                                      &sm_vtbl);
}

// Only the first call that succeeds attaches the named block. Only the process that created it
// zeroes it, so a process that comes later keeps the slots already claimed. A failed allocation
// leaves the pointer null, and the next call tries again.
ViUInt32* CTcpipHislipSesn::lockTable() {
    if (sm_pHislipSessionLockIDTable == nullptr) {
        void* block = nullptr;
        ViUInt16 created = 0;
        if (visaAllocShared(kLockTableName, kLockTableBytes, &block, &created) >= VI_SUCCESS && block != nullptr) {
            if (created) std::memset(block, 0, kLockTableBytes);
            sm_pHislipSessionLockIDTable = static_cast<ViUInt32*>(block);
        }
    }
    return sm_pHislipSessionLockIDTable;
}

// The table is read and then written without an atomic step, so callers hold the carriol
// semaphore, as viOpen does. A slot holding this process's id belongs to another session of the
// same process and is never reused.
int CTcpipHislipSesn::getHislipLockID() {
    ViUInt32* table = lockTable();
    if (table == nullptr) return -1;
    const ViUInt32 self = static_cast<ViUInt32>(visaProcGetID());
    for (int i = 0; i < kLockSlots; ++i) {
        const ViUInt32 pid = table[i];
        if (pid == self) continue;  // this process's: in use, no need to ask
        ViUInt16 alive = 1;
        // A process the library cannot ask about counts as alive.
        if (pid == 0 || (visaProcIsAlive(static_cast<ViInt32>(pid), &alive) == VI_SUCCESS && alive == 0)) {
            table[i] = self;
            return i;
        }
    }
    return -1;
}

ViStatus CTcpipHislipSesn::viOpen(const services::tTcpipParseResult& rsrc, ViAccessMode, ViUInt32 openTimeout,
                                  qv::carriol::tSessionInfo& info) {
    // Held for the whole open, so registration and the slot claim do not race with other opens in
    // this process.
    tCarriolSemLock sem;
    if (sm_vtbl == nullptr) {
        const ViStatus st = RegisterClass();
        if (st < VI_SUCCESS) return st;
    }
    m_deviceName = rsrc.deviceName;
    m_hostName = rsrc.normalizedAddress;
    // Port 0 means the resource string gave none, so HiSLIP's 4880 is used.
    m_port = rsrc.port != 0 ? rsrc.port : kDefaultPort;
    char alternate[256];
    // When UseAlternateAddress fills `alternate`, the connection goes there; m_hostName still
    // keeps the normalized address from the resource.
    const std::string target = UseAlternateAddress(rsrc, alternate, sizeof alternate) ? alternate : m_hostName;

    m_host = std::make_unique<CTcpipHislipHost>(target.c_str(), m_port, m_deviceName.c_str());
    // An open timeout of 0 counts as 2000 ms, and the internal extra is added. For example, 0 with
    // an extra of 500 gives 2500 ms.
    const ViUInt32 t = (openTimeout == 0 ? 2000 : openTimeout) + sm_nInternalEnetTmo.load();
    ViStatus st = m_host->connect(t, qv::carriol::CCarriolImage::bundle(), CTcpipHislipHost::kDefaultMaxMessageSize);
    // On failure the half-made host stays in m_host, and the destructor cleans it up.
    if (st < VI_SUCCESS) return st;
    m_peerAddress = m_host->m_syncSock->getRemoteEndpoint().getAddress();

    // A server limit with no room for data behind the header cannot carry a
    // write; such a server is refused here rather than at the first write.
    if (m_host->maxMessageSizeForSending() <= hislipMessageHeader::kSize) return VI_ERROR_INP_PROT_VIOL;

    // Turns off Nagle on the sync channel. m_noDelay records what the socket reports back, so an
    // option the socket refused reads as 0.
    m_host->m_syncSock->setTcpNoDelay(true);
    m_host->m_noDelay = m_host->m_syncSock->getTcpNoDelay() ? 1 : 0;

    // The slot makes each session's second lock identity its own; the
    // process id keeps it apart from the identity a killed process had in
    // the same slot, whose shared lock the library's record keeps for good.
    static_assert(kLockSlots <= 1 << 10, "the slot fills the low 10 bits");
    // Worked example: process id 1234 in slot 3 gives (1234 << 10) | 3 = 1263619. With no slot,
    // the fixed value 0xFFFF is used.
    m_lockSlot = getHislipLockID();
    const ViUInt32 ident2 = m_lockSlot >= 0
                                ? (static_cast<ViUInt32>(visaProcGetID()) << 10) | static_cast<ViUInt32>(m_lockSlot)
                                : 0xFFFFu;
    static constexpr ViEventType kEvents[] = {VI_EVENT_IO_COMPLETION, VI_EVENT_SERVICE_REQ};
    // The first lock identity comes from the sync socket and the second from the slot, so two
    // sessions in one process never share a library-level lock.
    info = {sm_vtbl, kEvents, SocketWrapper::ComputeLockValueFromSocket(m_host->m_syncSock), ident2};
    return VI_SUCCESS;
}

// Only unbinds; the host and the lock slot are released by the destructor.
ViStatus CTcpipHislipSesn::closeLocked() {
    unbind();
    return VI_SUCCESS;
}

std::span<const qv::carriol::tAttrRow> CTcpipHislipSesn::attrRows() const { return sm_hislipAttrs; }

ViStatus CTcpipHislipSesn::viGetAttribute(ViAttr attr, void* value) {
    // The null check comes before the I/O semaphore is taken; name attributes are answered by
    // instrNameAttribute before the switch.
    if (value == nullptr) return VI_ERROR_USER_BUF;
    Guard io(m_host->m_ioSem);
    CTcpipHislipHost& h = *m_host;
    auto u16 = [value](ViUInt16 v) {
        *static_cast<ViUInt16*>(value) = v;
        return VI_SUCCESS;
    };
    auto u32 = [value](ViUInt32 v) {
        *static_cast<ViUInt32*>(value) = v;
        return VI_SUCCESS;
    };
    if (instrNameAttribute(attr, value)) return VI_SUCCESS;
    switch (attr) {
        // The server's state (0, 1 or 2) is stored even when the query fails; in that case the
        // stored state is 0 and the error is returned.
        case VI_ATTR_RSRC_LOCK_STATE: {
            ViUInt32 state = 0;
            const ViStatus st = h.getLockState(&state);
            *static_cast<ViAccessMode*>(value) = state;
            return st;
        }
        case VI_ATTR_SEND_END_EN: return u16(h.m_sendEnd);
        case VI_ATTR_TERMCHAR:
            *static_cast<ViUInt8*>(value) = h.m_termChar;
            return VI_SUCCESS;
        case VI_ATTR_TMO_VALUE: return u32(h.getTimeout());
        case VI_ATTR_IO_PROT: return u16(VI_PROT_NORMAL);
        case VI_ATTR_SUPPRESS_END_EN: return u16(VI_FALSE);
        case VI_ATTR_TERMCHAR_EN: return u16(h.getTermcharEnabled());
        case VI_ATTR_MANF_ID: return u16(h.m_serverVendorId);
        case VI_ATTR_TCPIP_NODELAY: return u16(h.m_noDelay);
        case VI_ATTR_TCPIP_KEEPALIVE: return u16(h.m_keepAlive);
        // The overlap attribute is the inverse of m_syncMode, which is 1 when synchronized.
        case VI_ATTR_TCPIP_HISLIP_OVERLAP_EN: return u16(h.m_syncMode != 0 ? 0 : 1);
        case VI_ATTR_TCPIP_HISLIP_VERSION: return u32(kHislipVersion);
        // Reported in whole KB, rounded down: the default 0x100000 bytes reads as 1024.
        case VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB: return u32(static_cast<ViUInt32>(h.m_maxMsgSizeIn / 1024));
        case VI_ATTR_TCPIP_IS_HISLIP: return u16(VI_TRUE);
        default:
            return CBaseTcpipResourceSesn::viGetAttribute(attr, value);
    }
}

ViStatus CTcpipHislipSesn::viSetAttribute(ViAttr attr, ViAttrState value) {
    Guard io(m_host->m_ioSem);
    CTcpipHislipHost& h = *m_host;
    switch (attr) {
        case VI_ATTR_SEND_END_EN:
            h.m_sendEnd = value != 0 ? 1 : 0;
            return VI_SUCCESS;
        case VI_ATTR_TERMCHAR:
            h.m_termChar = static_cast<ViUInt8>(value & 0xFF);
            return VI_SUCCESS;
        case VI_ATTR_TMO_VALUE:
            h.setTimeout(static_cast<ViUInt32>(value));
            return VI_SUCCESS;
        case VI_ATTR_IO_PROT:
            return value == VI_PROT_NORMAL ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
        case VI_ATTR_DMA_ALLOW_EN:
            // Only 0 is accepted; any other value gives a warning, not an error.
            return value == 0 ? VI_SUCCESS : VI_WARN_NSUP_ATTR_STATE;
        case VI_ATTR_TERMCHAR_EN:
            (void)h.setTermcharEnabled(value != 0 ? 1 : 0);
            return VI_SUCCESS;
        case VI_ATTR_TCPIP_NODELAY:
        case VI_ATTR_TCPIP_KEEPALIVE:
            // Applies only to the sync socket; the recorded m_noDelay and m_keepAlive are passed
            // along with it.
            return setSocketOption(h.m_syncSock, attr, value, h.m_noDelay, h.m_keepAlive);
        case VI_ATTR_TCPIP_HISLIP_OVERLAP_EN:
            // The new mode takes effect through a device clear, and the attribute returns that
            // clear's status.
            h.m_syncMode = value == 0 ? 1 : 0;
            return h.deviceClear();
        case VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB:
            if (value == 0) return VI_ERROR_INV_PARAMETER;
            // The mask keeps 22 bits, so the product stays below 2^32. For example, 2048 KB
            // becomes 2097152 bytes.
            return h.setMaxMessageSizeIn((static_cast<ViUInt64>(value) & 0x3FFFFF) * 1024);
        case VI_ATTR_RSRC_CLASS:
        case VI_ATTR_RSRC_NAME:
        case VI_ATTR_RSRC_IMPL_VERSION:
        case VI_ATTR_MANF_ID:
        case VI_ATTR_INTF_INST_NAME:
        case VI_ATTR_RSRC_SPEC_VERSION:
        case VI_ATTR_RSRC_MANF_NAME:
        case VI_ATTR_RSRC_MANF_ID:
        case VI_ATTR_TCPIP_ADDR:
        case VI_ATTR_TCPIP_HOSTNAME:
        case VI_ATTR_TCPIP_DEVICE_NAME:
        case VI_ATTR_TCPIP_HISLIP_VERSION:
        case VI_ATTR_TCPIP_IS_HISLIP:
            return VI_ERROR_ATTR_READONLY;
        default:
            return VI_ERROR_NSUP_ATTR;
    }
}

// Only service requests are wired to the host, which gets this session as its notifier; the host's
// status is dropped, and every type reports success.
ViStatus CTcpipHislipSesn::viEnableEvent(ViEventType type, ViUInt16, ViEventFilter) {
    if (type == VI_EVENT_SERVICE_REQ) m_host->enableServiceReqReporting(this);
    return VI_SUCCESS;
}

ViStatus CTcpipHislipSesn::viDisableEvent(ViEventType type, ViUInt16) {
    // Disabling all enabled events also stops service-request reporting.
    if (type == VI_EVENT_SERVICE_REQ || type == VI_ALL_ENABLED_EVENTS) m_host->disableServiceReqReporting();
    return VI_SUCCESS;
}

ViStatus CTcpipHislipSesn::viLock(ViAccessMode type, ViUInt32 timeout, ViConstKeyId requestedKey, ViChar* accessKey) {
    Guard io(m_host->m_ioSem);
    ViStatus st;
    if (type == VI_SHARED_LOCK) {
        // The key is cut to 255 characters. A null requested key gives an empty key, which travels
        // as a single zero byte.
        char key[kMaxKey + 1] = {};
        if (requestedKey != nullptr) std::snprintf(key, sizeof key, "%s", requestedKey);
        // The caller gets the key as sent, truncation included; the copy is skipped when both
        // pointers name the same buffer.
        if (accessKey != nullptr && accessKey != requestedKey) std::memcpy(accessKey, key, std::strlen(key) + 1);
        // The key travels with its terminating zero byte.
        st = m_host->lockInstr(timeout, reinterpret_cast<const ViUInt8*>(key),
                               static_cast<ViUInt32>(std::strlen(key) + 1));
        // A failed lock clears the flag, so checkLockState stops counting the shared lock as this
        // session's own.
        m_sharedLock = st >= VI_SUCCESS ? 1 : 0;
    } else {
        // An exclusive lock carries no key.
        st = m_host->lockInstr(timeout, nullptr, 0);
        m_exclusiveLock = st >= VI_SUCCESS ? 1 : 0;
    }
    return st;
}

ViStatus CTcpipHislipSesn::viUnlock() {
    Guard io(m_host->m_ioSem);
    const ViStatus st = m_host->unlockInstr();
    // One unlock clears one flag, exclusive first: a session holding both still counts as shared
    // afterwards.
    if (st >= VI_SUCCESS) {
        if (m_exclusiveLock) m_exclusiveLock = 0;
        else m_sharedLock = 0;
    }
    return st;
}

// Only a time-out is reinterpreted. For example, holding shared (own 2) while the server reports 1
// gives VI_ERROR_RSRC_LOCKED, but a server report of 2 with own 2 keeps the time-out. A failed
// lock query also keeps it.
ViStatus CTcpipHislipSesn::checkLockState(ViStatus status) {
    if (status != VI_ERROR_TMO) return status;
    ViUInt32 state = 0;
    if (m_host->getLockState(&state) < VI_SUCCESS) return status;
    const ViUInt32 own = m_exclusiveLock ? 1 : (m_sharedLock ? 2 : 0);
    return (state == 1 || state == 2) && state != own ? VI_ERROR_RSRC_LOCKED : status;
}

ViStatus CTcpipHislipSesn::viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 written) {
    Guard io(m_host->m_ioSem);
    return checkLockState(m_host->writeData(buf, count, written));
}

ViStatus CTcpipHislipSesn::viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 read) {
    Guard io(m_host->m_ioSem);
    return checkLockState(m_host->readData(buf, count, read));
}

ViStatus CTcpipHislipSesn::viAssertTrigger(ViUInt16) {
    Guard io(m_host->m_ioSem);
    return m_host->sendTrigger();
}

ViStatus CTcpipHislipSesn::viReadSTB(ViPUInt16 stb) {
    Guard io(m_host->m_ioSem);
    return m_host->readStatus(stb);
}

ViStatus CTcpipHislipSesn::viClear() {
    Guard io(m_host->m_ioSem);
    return m_host->deviceClear();
}

ViStatus CTcpipHislipSesn::viGpibControlREN(ViUInt16 mode) {
    Guard io(m_host->m_ioSem);
    return m_host->setRemoteLocal(mode);
}

ViStatus CTcpipHislipSesn::viSetBuf(ViUInt16 mask, ViUInt32 size) {
    // Sizes above 0x7FFFFFFF are rejected. The input size is set before the output size, and the
    // output step is skipped when the input step fails.
    if (static_cast<ViInt32>(size) < 0) return VI_ERROR_INV_PARAMETER;
    Guard io(m_host->m_ioSem);
    ViStatus st = VI_SUCCESS;
    if (mask & VI_IO_IN_BUF) st = m_host->setMaxMessageSizeIn(size);
    if (st >= VI_SUCCESS && (mask & VI_IO_OUT_BUF)) st = m_host->setMaxMessageSizeOut(size);
    return st;
}

// This session keeps no buffer to flush, so every mask succeeds.
ViStatus CTcpipHislipSesn::viFlush(ViUInt16) { return VI_SUCCESS; }

ViStatus CTcpipHislipSesn::viTerminate(ViUInt16, ViJobId) {
    // The flags are set before the I/O semaphore is taken, so the operation in progress sees them.
    // They are cleared once it ends, so that the next operation is not aborted.
    m_host->m_writeAbort = 1;
    m_host->m_readAbort = 1;
    // Waits for a read or write in progress to notice the flags.
    Guard io(m_host->m_ioSem);
    m_host->m_writeAbort = 0;
    m_host->m_readAbort = 0;
    return VI_SUCCESS;
}

// The status byte is not used. Either event record may be null; each one present is filled in and
// then both are raised together.
void CTcpipHislipSesn::notifyServiceRequest(char) {
    implViEventPublic* queueRecord = nullptr;
    implViEventPublic* handlerRecord = nullptr;
    if (visaCreateEvent(m_vi, VI_EVENT_SERVICE_REQ, &queueRecord, &handlerRecord) < VI_SUCCESS) return;
    for (implViEventPublic* e : {queueRecord, handlerRecord}) {
        if (e == nullptr) continue;
        e->eventType = VI_EVENT_SERVICE_REQ;
        e->status = VI_SUCCESS;
    }
    visaRaiseEvent(m_vi, queueRecord, handlerRecord);
}

}  // namespace qvvisa::tcpip
