/*
 * Keeps one shared connection per parsed resource key in a process-wide list. Each connection
 * holds the claimed interface handle, the device information, the interface descriptors and, for
 * an INSTR key, a USBTMC engine. AddSession and RemoveSession join and leave the list under
 * SessionListLock, and the last leave stops the interrupt objects and closes the device.
 * FirstConnect opens the interface once; after ReportConnectionLost clears m_connected,
 * AttemptReconnectIfNecessary reopens under the carriol semaphore and swaps in the new handle.
 * Interrupt objects are counted by their users, one per endpoint (one per connection for USBTMC),
 * and each connection's RaiseEvents turns incoming data into events on its sessions.
 */
#include "UsbConnection.h"

#include <qv/carriols/framework/CarriolImage.h>
#include <qv/carriols/framework/CarriolSesn.h>

#include <qv/visa/visacarriol.h>

#include <algorithm>
#include <cstring>
#include <list>

namespace usblink {
namespace {

// The connections of the process (INSTR and RAW keys differ by class).
std::list<std::shared_ptr<CUsbConnection>>& connections() {
    // A function-local static, so it is built on first use; it is read and changed only by
    // AddSession and RemoveSession, both of which hold SessionListLock.
    static std::list<std::shared_ptr<CUsbConnection>> l;
    return l;
}

// Milliseconds allowed for the GET_INTERFACE request made by FirstConnect and by a reconnect.
constexpr ViUInt32 kDescTmo = 2000;

}  // namespace

std::recursive_mutex& CUsbConnection::SessionListLock() {
    static std::recursive_mutex m;
    return m;
}

// m_tmc is reset before closeDevice runs, so from the destructor closeDevice skips the engine's
// CollectInterruptIn step; the interrupt objects are stopped first while the handle is still open.
CUsbConnection::~CUsbConnection() {
    cleanupIntrs();
    m_tmc.reset();
    closeDevice();
}

void CUsbConnection::closeDevice() {
    if (m_tmc) m_tmc->CollectInterruptIn();
    DevClose(&m_h);
    m_h = tUsbHandle{};  // a second close must not drop another connection's open-list entry
}

// The usbtmc flag is set only for INSTR keys, so DevOpen answers VI_ERROR_INV_SETUP for a matching
// interface that is not USBTMC; m_info is refilled on every open, reconnects included.
ViStatus CUsbConnection::open(tUsbHandle* h, tInterfaceDesc* desc) {
    return DevOpen(m_key.vendor, m_key.product, m_key.serial, m_key.interfaceNum, m_key.cls == kClassInstr, h, &m_info,
                   desc);
}

ViStatus CUsbConnection::FirstConnect() {
    ViStatus st = open(&m_h, &m_desc);
    if (st < VI_SUCCESS) return st;
    if (m_key.cls == kClassInstr) {
        // The engine is owned by this connection and reset in the destructor, so the captured this
        // outlives the engine.
        m_tmc = std::make_unique<CUsbTmcProtocol>(m_h, m_desc, [this](bool srq, const ViUInt8* d, ViUInt32 n) {
            RaiseEvents(srq, d, n);
        });
        st = m_tmc->Initialize();
        // On failure m_connected stays false; the handle stays open until closeDevice.
        if (st < VI_SUCCESS) return st;
    } else {
        // A RAW interface is taken in the setting the device reports.
        ViUInt8 alt = 0;
        st = DevGetCurrentAlternate(m_h, &alt, kDescTmo);
        if (st < VI_SUCCESS) return st;
        // DevOpen has already described setting 0, so only another reported setting needs its
        // endpoints and class read again; a stalled GET_INTERFACE reads as 0.
        if (alt != 0) {
            st = UpdateRsrcInfo(alt);
            if (st < VI_SUCCESS) return st;
        }
    }
    m_connected = true;
    return VI_SUCCESS;
}

ViStatus CUsbConnection::UpdateRsrcInfo(ViUInt8 alternate) {
    // Works on a copy so that m_desc is left as it was when either read fails.
    tInterfaceDesc desc = m_desc;
    ViStatus st = DevReadEndpoints(m_h, desc.endpoints);
    if (st >= VI_SUCCESS) st = DevReadClass(m_h, alternate, desc);
    if (st < VI_SUCCESS) return st;
    desc.alternate = alternate;
    m_desc = std::move(desc);
    return VI_SUCCESS;
}

bool CUsbConnection::AttemptReconnectIfNecessary(ViUInt32 semTmo) {
    if (m_connected) return true;
    qv::carriol::tCarriolSemLock sem(semTmo);
    if (sem.status() < VI_SUCCESS) return false;
    // Checked again under the semaphore: another thread may have reconnected while this one
    // waited.
    if (m_connected) return true;
    // The cached descriptors stay: a RAW interface gets its setting back.
    tUsbHandle fresh;
    tInterfaceDesc opened;
    // The descriptors read by this open are dropped; m_desc, including its alternate setting,
    // stays.
    if (open(&fresh, &opened) < VI_SUCCESS) return false;
    if (m_key.cls != kClassInstr) {
        ViUInt8 now = 0;
        ViStatus st = DevGetCurrentAlternate(fresh, &now, kDescTmo);
        // For example, a cached alternate of 2 and a device that reports 0 after being plugged in
        // again gets SetAlternate(2); a failed read or set closes the fresh handle and leaves the
        // connection lost.
        if (st >= VI_SUCCESS && now != m_desc.alternate) st = DevSetAlternate(fresh, m_desc.alternate);
        if (st < VI_SUCCESS) {
            DevClose(&fresh);
            return false;
        }
    }
    // m_h is switched to the fresh handle before the old one is released, so the connection never
    // holds a handle that has been closed.
    tUsbHandle old = m_h;
    m_h = fresh;
    old.location = 0;  // the open list entry is the live connection's now
    DevClose(&old);
    m_connected = true;
    return true;
}

bool CUsbConnection::ReportConnectionLost(ViUInt32 semTmo) {
    // Already lost needs no semaphore; a false answer leaves m_connected unchanged.
    if (!m_connected) return true;
    qv::carriol::tCarriolSemLock sem(semTmo);
    if (sem.status() < VI_SUCCESS) return false;
    m_connected = false;
    return true;
}

void CUsbConnection::RaiseEvents(bool srq, const ViUInt8* data, ViUInt32 size, ViUInt8 ep) {
    // Raised outside the list lock: a handler may close a session.
    std::vector<ViSession> targets;
    {
        std::lock_guard<std::recursive_mutex> g(SessionListLock());
        // A snapshot: handlers run on this copy, so a session closed by a handler is still visited
        // but no longer touches the shared list.
        targets = sessions;
    }
    for (ViSession vi : targets) {
        // A RAW session takes the packets of the Interrupt-IN pipe it
        // selected, not those of another endpoint another session polls.
        if (!srq && !m_tmc && !TakesIntr(vi, ep)) continue;
        implViEventPublic* q = nullptr;
        implViEventPublic* h = nullptr;
        const ViEventType type = srq ? VI_EVENT_SERVICE_REQ : VI_EVENT_USB_INTR;
        if (visaCreateEvent(vi, type, &q, &h) < VI_SUCCESS) continue;
        // A service request carries no data: max 0 makes n 0 and leaves no buffer. With size 64
        // and a session maximum of 16, 16 bytes are copied and both events get
        // VI_WARN_QUEUE_OVERFLOW.
        const ViUInt16 max = srq ? 0 : MaxIntrSize(vi);
        const ViUInt32 n = std::min<ViUInt32>(size, max);
        // Either of the two events may be null; each non-null one gets its own copy of the data.
        for (implViEventPublic* e : {q, h}) {
            if (!e) continue;
            e->eventType = type;
            e->status = (!srq && size > max) ? VI_WARN_QUEUE_OVERFLOW : VI_SUCCESS;
            e->buffer = nullptr;
            e->count.retCount = 0;
            if (!srq) {
                // Freed by the event table's close.
                e->buffer = n ? visaCalloc(1, n) : nullptr;
                if (e->buffer) std::memcpy(e->buffer, data, n);
                e->count.retCount = e->buffer ? n : 0;
            }
        }
        visaRaiseEvent(vi, q, h);
    }
}

ViStatus CUsbConnection::GetUsbIntr(ViUInt8 ep, ViUInt16 maxPacket, ViUInt32 maxIntrSize, CUsbIntr** out, bool create,
                                    bool startNow) {
    *out = nullptr;
    // A USBTMC connection has at most one interrupt object, so any existing one matches whatever
    // `ep` is asked for.
    for (auto& i : m_intrs)
        if (m_tmc || i->endpoint() == ep) {
            ++i->m_refCount;
            // The newest user's size replaces the earlier one.
            i->SetMaxIntrUserSize(maxIntrSize);
            *out = i.get();
            return VI_SUCCESS;
        }
    if (!create) return VI_ERROR_INV_OBJECT;
    ViStatus st;
    if (m_tmc) {
        // USBTMC interrupt objects can be created without starting their thread; RAW ones take the
        // pipe's packet size instead.
        auto intr = std::make_unique<CUsbTmcIntr>(*this, ep);
        st = intr->Initialize(maxIntrSize, startNow);
        if (st < VI_SUCCESS) return st;
        m_intrs.push_back(std::move(intr));
    } else {
        auto intr = std::make_unique<CUsbRawIntr>(*this, ep);
        st = intr->Initialize(maxPacket, maxIntrSize);
        if (st < VI_SUCCESS) return st;
        m_intrs.push_back(std::move(intr));
    }
    *out = m_intrs.back().get();
    return VI_SUCCESS;
}

ViStatus CUsbConnection::ReleaseUsbIntr(CUsbIntr* intr) {
    auto it = std::find_if(m_intrs.begin(), m_intrs.end(), [&](const auto& p) { return p.get() == intr; });
    if (it == m_intrs.end()) return VI_ERROR_INV_OBJECT;
    // Other users remain: the object stays in the list and running.
    if (--intr->m_refCount > 0) return VI_SUCCESS;
    const ViStatus st = intr->Cleanup();
    std::unique_ptr<CUsbIntr> last = std::move(*it);
    m_intrs.erase(it);
    // From the destructor weak_from_this().lock() yields an empty pointer, since no shared owner
    // is left by then.
    CUsbIntr::Dispose(std::move(last), weak_from_this().lock());
    return st;
}

ViStatus CUsbConnection::cleanupIntrs() {
    ViStatus result = VI_SUCCESS;
    for (auto& i : m_intrs) {
        const ViStatus st = i->Cleanup();
        if (st < VI_SUCCESS && result >= VI_SUCCESS) result = st;
    }
    // Moved out before disposal so m_intrs is already empty while each object is disposed; clear()
    // leaves the moved-from vector in a known empty state.
    std::vector<std::unique_ptr<CUsbIntr>> intrs = std::move(m_intrs);
    m_intrs.clear();
    for (auto& i : intrs) CUsbIntr::Dispose(std::move(i), weak_from_this().lock());
    return result;
}

// Linear search by key equality; on bad_alloc null is returned and *created is left unset.
std::shared_ptr<CUsbConnection> CUsbConnection::AddSession(const tParseArgs& key, ViSession vi, bool* created) {
    std::lock_guard<std::recursive_mutex> g(SessionListLock());
    try {
        for (auto& c : connections())
            if (c->key() == key) {
                c->sessions.push_back(vi);
                *created = false;
                return c;
            }
        auto c = std::make_shared<CUsbConnection>(key);
        c->sessions.push_back(vi);
        connections().push_back(c);
        *created = true;
        return c;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

ViStatus CUsbConnection::RemoveSession(const std::shared_ptr<CUsbConnection>& c, ViSession vi) {
    std::shared_ptr<CUsbConnection> last;
    {
        std::lock_guard<std::recursive_mutex> g(SessionListLock());
        // A connection already taken off the list, for example by an earlier last leave, answers
        // VI_ERROR_RSRC_NFOUND.
        if (std::find(connections().begin(), connections().end(), c) == connections().end())
            return VI_ERROR_RSRC_NFOUND;
        auto it = std::find(c->sessions.begin(), c->sessions.end(), vi);
        if (it == c->sessions.end()) return VI_ERROR_RSRC_NFOUND;
        c->sessions.erase(it);
        if (!c->sessions.empty()) return VI_SUCCESS;
        // Unlisted under the lock, so an AddSession for the same key from now on builds a new
        // connection; `last` keeps this one alive for the clean-up done outside the lock.
        connections().remove(c);
        last = c;
    }
    const ViStatus st = last->cleanupIntrs();
    // Given back now, not when the object goes: a poller stopped by a handler
    // on its own thread keeps the object until the handler returns, and the
    // device must open again at once.
    last->closeDevice();
    // Any failure to stop an interrupt object is reported as VI_ERROR_CLOSING_FAILED.
    return st < VI_SUCCESS ? VI_ERROR_CLOSING_FAILED : VI_SUCCESS;
}

}  // namespace usblink
