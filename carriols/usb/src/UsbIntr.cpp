#include "UsbIntr.h"

#include "UsbConnection.h"

#include <chrono>
#include <mutex>
#include <type_traits>
#include <utility>

namespace usblink {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStopLimit = std::chrono::milliseconds(2000);
// The poller takes the carriol semaphore in slices, so a close that holds
// it while stopping the poller is never waited for.
constexpr ViUInt32 kSemSlice = 50;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Pollers disposed from their own thread (a handler closed the last session
// using them), linked through m_nextDisposed until another thread joins and
// deletes them. Constant-initialised and trivially destructible, so the list
// is still there when the image's teardown runs among the static destructors.
constinit std::mutex s_disposedLock;
constinit CUsbIntr* s_disposed = nullptr;
static_assert(std::is_trivially_destructible_v<std::mutex>);

}  // namespace

// ------------------------------------------------------------------ base

CUsbIntr::~CUsbIntr() {
    // A derived destructor has stopped the thread; this is the last resort.
    if (m_thread.joinable()) m_thread.join();
}

ViStatus CUsbIntr::CreateInterruptThread() {
    ReapDisposed(false);
    m_started = false;
    m_stop = false;
    m_ended = false;
    prepareStart();
    m_threadSet = false;
    try {
        // The thread frees nothing and leaves no state behind: whoever joins it
        // (a close, or for a disposed poller the next reap) is on another thread.
        m_thread = std::thread([this] {
            m_threadId = std::this_thread::get_id();
            threadBody();
        });
    } catch (...) {
        return VI_ERROR_SYSTEM_ERROR;
    }
    m_threadSet = true;
    m_running = true;
    while (!m_started && !m_ended) sleepMs(2);
    if (m_ended && !m_started) {
        FinishPollingThread();
        return VI_ERROR_SYSTEM_ERROR;
    }
    return VI_SUCCESS;
}

void CUsbIntr::threadBody() {
    m_started = true;
    ViStatus st = VI_SUCCESS;
    while (!m_stop) {
        if (!m_conn.IsConnected()) {
            sleepMs(10);
            if (!m_stop) m_conn.AttemptReconnectIfNecessary(kSemSlice);
            continue;
        }
        st = pollOnce();
        if (m_stop) break;
        if (st < VI_SUCCESS) {
            if (st == VI_ERROR_CONN_LOST) {
                while (!m_stop && !m_conn.ReportConnectionLost(kSemSlice)) {
                }
            } else {
                afterError(st);
            }
            sleepMs(1);
        }
    }
    m_ended = true;
}

bool CUsbIntr::onOwnThread() const { return m_threadId.load() == std::this_thread::get_id(); }

ViStatus CUsbIntr::FinishPollingThread() {
    if (!m_running) return VI_SUCCESS;
    m_stop = true;
    if (onOwnThread()) {
        // Not aborted and waited for: from a handler on the thread itself that
        // would wait on its own return. It leaves its loop once the handler has.
        m_running = false;
        return VI_SUCCESS;
    }
    const auto start = Clock::now();
    while (!m_ended && Clock::now() - start < kStopLimit) {
        abortRead();
        if (!m_ended) sleepMs(10);
    }
    ViStatus st = VI_SUCCESS;
    if (!m_ended) {
        // Not cancelled: a cancelled thread would unwind through waits that
        // must not throw and leave its locks and transfer half done. Its
        // waits are bounded (the layer gives up on a transfer 20 s after an
        // abort), so it is aborted until it ends and then joined.
        st = VI_ERROR_CLOSING_FAILED;
        while (!m_ended) {
            abortRead();
            sleepMs(10);
        }
    }
    m_thread.join();
    m_threadId = std::thread::id();
    m_running = false;
    return st;
}

void CUsbIntr::Dispose(std::unique_ptr<CUsbIntr> intr, std::shared_ptr<CUsbConnection> conn) {
    if (intr && intr->onOwnThread()) {
        // Deleted by another thread once the handler that let it go has returned.
        CUsbIntr* p = intr.release();
        p->m_stop = true;
        p->m_keepConn = std::move(conn);
        std::lock_guard<std::mutex> g(s_disposedLock);
        p->m_nextDisposed = s_disposed;
        s_disposed = p;
        return;
    }
    intr.reset();
    ReapDisposed(false);
}

void CUsbIntr::ReapDisposed(bool all) {
    CUsbIntr* ready = nullptr;
    {
        std::lock_guard<std::mutex> g(s_disposedLock);
        for (CUsbIntr** link = &s_disposed; *link;) {
            CUsbIntr* p = *link;
            // Its own thread cannot join itself: that happens at a later reap.
            if ((p->m_ended || all) && !p->onOwnThread()) {
                *link = p->m_nextDisposed;
                p->m_nextDisposed = ready;
                ready = p;
            } else {
                link = &p->m_nextDisposed;
            }
        }
    }
    while (CUsbIntr* p = ready) {
        ready = p->m_nextDisposed;
        // A handler that never returns holds the teardown here, as it holds a
        // close of its session: its thread must not outlive the carriol's code.
        while (!p->m_threadSet) std::this_thread::yield();
        p->m_thread.join();
        std::shared_ptr<CUsbConnection> conn = std::move(p->m_keepConn);
        delete p;  // before its share of the connection, which it still refers to
    }
}

// ------------------------------------------------------------------ USBTMC

CUsbTmcIntr::~CUsbTmcIntr() { Cleanup(); }

ViStatus CUsbTmcIntr::Initialize(ViUInt32 bufferSize, bool startNow) {
    const ViStatus st = m_conn.tmc()->SetMaxIntrUserSize(bufferSize, false, m_refCount == 1);
    if (st < VI_SUCCESS) return st;
    return startNow ? CreateInterruptThread() : VI_SUCCESS;
}

void CUsbTmcIntr::prepareStart() { m_conn.tmc()->ResumeInterruptPolling(); }

ViStatus CUsbTmcIntr::pollOnce() { return m_conn.tmc()->PollOnInterrupt(VI_TMO_INFINITE); }

void CUsbTmcIntr::abortRead() { m_conn.tmc()->AbortInterruptPolling(); }

ViStatus CUsbTmcIntr::EnableEvent(ViEventType type) {
    int* count = type == VI_EVENT_SERVICE_REQ ? &m_srqCount : type == VI_EVENT_USB_INTR ? &m_usbIntrCount : nullptr;
    if (count == nullptr) return VI_SUCCESS;
    {
        std::lock_guard<std::recursive_mutex> g(CUsbConnection::SessionListLock());
        ++*count;
    }
    if (running()) return VI_SUCCESS;
    const ViStatus st = CreateInterruptThread();
    if (st < VI_SUCCESS) {
        std::lock_guard<std::recursive_mutex> g(CUsbConnection::SessionListLock());
        --*count;
    }
    return st;
}

// The thread keeps running: it still serves status-byte reads.
ViStatus CUsbTmcIntr::DisableEvent(ViEventType type) {
    std::lock_guard<std::recursive_mutex> g(CUsbConnection::SessionListLock());
    int* count = type == VI_EVENT_SERVICE_REQ ? &m_srqCount : type == VI_EVENT_USB_INTR ? &m_usbIntrCount : nullptr;
    if (count != nullptr && *count > 0) --*count;
    return VI_SUCCESS;
}

ViStatus CUsbTmcIntr::SetMaxIntrUserSize(ViUInt32 size) {
    return m_conn.tmc()->SetMaxIntrUserSize(size, AnyEventsEnabled(), m_refCount == 1);
}

ViStatus CUsbTmcIntr::Cleanup() {
    {
        std::lock_guard<std::recursive_mutex> g(CUsbConnection::SessionListLock());
        m_usbIntrCount = m_srqCount = 0;
    }
    return FinishPollingThread();
}

// ------------------------------------------------------------------ RAW

CUsbRawIntr::~CUsbRawIntr() {
    Cleanup();
    // Its completion must not outlive the record.
    if (DevIsPending(m_info)) DevWaitOnIo(m_conn.handle(), nullptr, false, m_info, 0);
}

ViStatus CUsbRawIntr::Initialize(ViUInt16 packetSize, ViUInt32 bufferSize) {
    m_packetSize = packetSize == 0 ? 1 : packetSize;
    return SetMaxIntrUserSize(bufferSize);
}

ViStatus CUsbRawIntr::SetMaxIntrUserSize(ViUInt32 size) {
    const ViUInt32 n = size == 0 ? m_packetSize : (size + m_packetSize - 1) / m_packetSize * m_packetSize;
    const size_t now = m_pendingSize ? m_pendingSize : m_buffer.size();
    if (EventUsbIntrEnabled()) return n > now ? VI_ERROR_ATTR_READONLY : VI_SUCCESS;
    if (n == now || (m_refCount > 1 && now >= n)) return VI_SUCCESS;
    if (onOwnThread()) {
        // Not stopped and replaced from a handler: the handler's packet is in
        // the buffer up the stack. The thread takes the size at its next read.
        m_pendingSize = n;
        return VI_SUCCESS;
    }
    FinishPollingThread();
    m_pendingSize = 0;
    if (DevIsPending(m_info)) DevWaitOnIo(m_conn.handle(), nullptr, false, m_info, 0);
    m_buffer.assign(n, 0);
    return VI_SUCCESS;
}

ViStatus CUsbRawIntr::EnableEvent(ViEventType type) {
    if (type != VI_EVENT_USB_INTR) return VI_SUCCESS;
    {
        std::lock_guard<std::recursive_mutex> g(CUsbConnection::SessionListLock());
        ++m_enableCount;
    }
    if (running()) return VI_SUCCESS;
    const ViStatus st = CreateInterruptThread();
    if (st < VI_SUCCESS) {
        std::lock_guard<std::recursive_mutex> g(CUsbConnection::SessionListLock());
        --m_enableCount;
    }
    return st;
}

// The thread keeps reading (and dropping) packets until the last release.
ViStatus CUsbRawIntr::DisableEvent(ViEventType type) {
    std::lock_guard<std::recursive_mutex> g(CUsbConnection::SessionListLock());
    if ((type == VI_EVENT_USB_INTR || type == VI_ALL_ENABLED_EVENTS) && m_enableCount > 0) --m_enableCount;
    return VI_SUCCESS;
}

ViStatus CUsbRawIntr::Cleanup() {
    {
        std::lock_guard<std::recursive_mutex> g(CUsbConnection::SessionListLock());
        m_enableCount = 0;
    }
    return FinishPollingThread();
}

ViStatus CUsbRawIntr::pollOnce() {
    if (m_pendingSize) m_buffer.assign(std::exchange(m_pendingSize, 0), 0);
    DevSetAbort(m_info, 0);
    ViUInt32 n = 0;
    const tUsbHandle h = m_conn.handle();
    ViStatus st = DevInAsync(h, m_endpoint, m_buffer.data(), static_cast<ViUInt32>(m_buffer.size()), m_info);
    if (st >= VI_SUCCESS) st = DevWaitOnIo(h, &n, true, m_info, VI_TMO_INFINITE);
    if (st >= VI_SUCCESS && n > 0) m_conn.RaiseEvents(false, m_buffer.data(), n, m_endpoint);
    return st;
}

void CUsbRawIntr::abortRead() {
    DevSetAbort(m_info, 1);
    DevAbortPipeIfPending(m_conn.handle(), m_endpoint, m_info);
}

void CUsbRawIntr::afterError(ViStatus) { DevResetPipeIfStalled(m_conn.handle(), m_endpoint, 2000); }

}  // namespace usblink
