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
    static std::list<std::shared_ptr<CUsbConnection>> l;
    return l;
}

constexpr ViUInt32 kPollSlice = 200;

}  // namespace

std::recursive_mutex& CUsbConnection::SessionListLock() {
    static std::recursive_mutex m;
    return m;
}

CUsbConnection::~CUsbConnection() {
    StopPolling();
    m_tmc.reset();
    DevClose(&m_h);
}

ViStatus CUsbConnection::open(tUsbHandle* h) {
    return DevOpen(m_key.vendor, m_key.product, m_key.serial, m_key.interfaceNum, m_key.cls == kClassInstr, h,
                   &m_info, &m_desc);
}

ViStatus CUsbConnection::FirstConnect() {
    ViStatus st = open(&m_h);
    if (st < VI_SUCCESS) return st;
    if (m_key.cls == kClassInstr) {
        m_tmc = std::make_unique<CUsbTmcProtocol>(m_h, m_desc, [this](bool srq, const ViUInt8* d, ViUInt32 n) {
            RaiseEvents(srq, d, n);
        });
        st = m_tmc->Initialize();
        if (st < VI_SUCCESS) return st;
    }
    m_connected = true;
    return VI_SUCCESS;
}

bool CUsbConnection::AttemptReconnectIfNecessary() {
    if (m_connected) return true;
    qv::carriol::tCarriolSemLock sem;
    if (m_connected) return true;
    const ViUInt8 alt = m_desc.alternate;
    const std::vector<tEndpoint> endpoints = m_desc.endpoints;
    tUsbHandle fresh;
    if (open(&fresh) < VI_SUCCESS) return false;
    // A RAW session's alternate setting is kept across the reconnect.
    if (alt != 0) {
        if (DevSetAlternate(fresh, alt) < VI_SUCCESS) {
            DevClose(&fresh);
            return false;
        }
        m_desc.alternate = alt;
        m_desc.endpoints = endpoints;
    }
    tUsbHandle old = m_h;
    m_h = fresh;
    old.location = 0;  // the open list entry is the live connection's now
    DevClose(&old);
    m_connected = true;
    return true;
}

void CUsbConnection::RaiseEvents(bool srq, const ViUInt8* data, ViUInt32 size) {
    std::vector<ViSession> targets;
    {
        std::lock_guard<std::recursive_mutex> g(SessionListLock());
        targets = sessions;
    }
    for (ViSession vi : targets) {
        if (!srq && !m_tmc && !TakesIntr(vi, m_pollEp)) continue;
        implViEventPublic* q = nullptr;
        implViEventPublic* h = nullptr;
        const ViEventType type = srq ? VI_EVENT_SERVICE_REQ : VI_EVENT_USB_INTR;
        if (visaCreateEvent(vi, type, &q, &h) < VI_SUCCESS) continue;
        const ViUInt16 max = srq ? 0 : MaxIntrSize(vi);
        const ViUInt32 n = std::min<ViUInt32>(size, max);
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

void CUsbConnection::StartPolling(ViUInt8 intrEp) {
    std::lock_guard<std::mutex> g(m_pollLock);
    if (m_poller.joinable()) return;
    m_pollEp = 0;
    const bool hasIntr = m_tmc ? m_tmc->hasIntrIn()
                               : std::any_of(m_desc.endpoints.begin(), m_desc.endpoints.end(), [](const tEndpoint& e) {
                                     return e.type == kUSBInterrupt && (e.address & 0x80);
                                 });
    if (!hasIntr) return;
    if (!m_tmc) {
        for (const tEndpoint& e : m_desc.endpoints)
            if (e.type == kUSBInterrupt && (e.address & 0x80) && (intrEp == 0 ? m_pollEp == 0 : e.address == intrEp))
                m_pollEp = e.address;
        if (m_pollEp == 0) return;
    }
    m_stopPoll = false;
    if (m_tmc) m_tmc->ResumeInterruptPolling();
    m_poller = std::thread([this] { pollLoop(); });
}

ViUInt8 CUsbConnection::PollingEndpoint() {
    std::lock_guard<std::mutex> g(m_pollLock);
    return m_poller.joinable() && !m_tmc ? m_pollEp : 0;
}

void CUsbConnection::StopPolling() {
    std::lock_guard<std::mutex> g(m_pollLock);
    if (!m_poller.joinable()) return;
    m_stopPoll = true;
    if (m_tmc) m_tmc->AbortInterruptPolling();
    DevSetAbort(m_intrInfo, 1);
    m_poller.join();
    DevSetAbort(m_intrInfo, 0);
}

void CUsbConnection::pollLoop() {
    std::vector<ViUInt8> buf;
    while (!m_stopPoll) {
        ViStatus st;
        if (m_tmc) {
            st = WithDevice([&] { return m_tmc->PollOnInterrupt(kPollSlice); });
        } else {
            // RAW: the chosen interrupt-in endpoint, whole packets to the events.
            const ViUInt8 ep = m_pollEp;
            ViUInt16 mps = 0;
            for (const tEndpoint& e : m_desc.endpoints)
                if (e.address == ep) mps = e.maxPacket;
            if (ep == 0) return;
            ViUInt32 n = 0;
            st = WithDevice([&] {
                // Pending across slices: nothing is lost to an abort.
                ViStatus s = VI_SUCCESS;
                if (!DevIsPending(m_intrInfo)) {
                    buf.assign(std::max<ViUInt16>(mps, 64), 0);
                    s = DevInAsync(m_h, ep, buf.data(), static_cast<ViUInt32>(buf.size()), m_intrInfo);
                }
                if (s >= VI_SUCCESS) s = DevCheckOnIo(m_intrInfo, true, kPollSlice);
                if (s == VI_ERROR_TMO) return s;
                const ViStatus w = DevWaitOnIo(m_h, &n, false, m_intrInfo, 0);
                return s >= VI_SUCCESS ? w : s;
            });
            if (st >= VI_SUCCESS && n > 0) RaiseEvents(false, buf.data(), n);
        }
        if (st == VI_ERROR_ABORT && m_stopPoll) return;
        if (st == VI_ERROR_CONN_LOST) {
            // Away: look again a little later.
            for (int i = 0; i < 10 && !m_stopPoll; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

std::shared_ptr<CUsbConnection> CUsbConnection::AddSession(const tParseArgs& key, ViSession vi, bool* created) {
    std::lock_guard<std::recursive_mutex> g(SessionListLock());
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
}

void CUsbConnection::RemoveSession(const std::shared_ptr<CUsbConnection>& c, ViSession vi) {
    std::shared_ptr<CUsbConnection> last;
    {
        std::lock_guard<std::recursive_mutex> g(SessionListLock());
        auto it = std::find(c->sessions.begin(), c->sessions.end(), vi);
        if (it != c->sessions.end()) c->sessions.erase(it);
        if (!c->sessions.empty()) return;
        connections().remove(c);
        last = c;
    }
    last->StopPolling();
}

}  // namespace usblink
