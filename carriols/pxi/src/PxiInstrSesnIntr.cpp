// Interrupt events of PXI INSTR sessions: queue mode turns the plug-in's
// queued notices into events while the application waits; any handler
// mechanism runs a thread that waits on the plug-in and raises each
// interrupt at once.
#include "PxiSesn.h"

#include <qv/carriols/framework/CarriolImage.h>

#include <cstring>

namespace qvvisa::pxi {
namespace {

using qv::carriol::tCarriolSemLock;

constexpr uint32_t kIntrWaitForever = 0xFFFFFFFFu;
constexpr ViUInt16 kIntrQueueLength = 50;

// The event record carries the data in the low and the sign-extended
// sequence in the high half of its count.
void fill(implViEventPublic* rec, int16_t sequence, uint32_t data) {
    if (rec == nullptr) return;
    rec->status = VI_SUCCESS;
    rec->count.retCount = uint64_t{static_cast<uint32_t>(static_cast<int32_t>(sequence))} << 32 | data;
}

}  // namespace

void CPciInstrSesn::RaiseInterrupt(ViSession vi, int16_t sequence, uint32_t data) {
    implViEventPublic* queued = nullptr;
    implViEventPublic* handled = nullptr;
    if (visaCreateEvent(vi, VI_EVENT_PXI_INTR, &queued, &handled) < VI_SUCCESS) return;
    fill(queued, sequence, data);
    fill(handled, sequence, data);
    visaRaiseEvent(vi, queued, handled);
}

void* CPciInstrSesn::ThreadStub(void* arg) {
    // The thread owns a reference to its record: a handler may close the
    // session (and delete it) while this thread runs.
    std::shared_ptr<tIntrState> self = std::move(*static_cast<std::shared_ptr<tIntrState>*>(arg));
    delete static_cast<std::shared_ptr<tIntrState>*>(arg);
    pthread_testcancel();
    tIntrState& st = *self;
    st.stop = false;
    st.started = true;
    while (!st.stop) {
        int16_t sequence = 0;
        uint32_t data = 0;
        const ViStatus ws = st.plugin->PpiWaitInterrupt(st.handle, kIntrWaitForever, &sequence, &data);
        if (st.stop) break;
        if (ws < VI_SUCCESS) {
            visaSleep(1);  // a plug-in whose wait fails at once must not spin
            continue;
        }
        RaiseInterrupt(st.vi, sequence, data);
        st.sem->release();
    }
    st.ended = true;
    return nullptr;
}

std::shared_ptr<tIntrState> CPciInstrSesn::intrState() {
    std::lock_guard<std::mutex> g(m_intrLock);
    return m_intr;
}

namespace {

// Joins a stopped interrupt thread; its own thread (a handler that closes
// its session) is let go instead: it ends once the handler returns.
void endThread(const std::shared_ptr<tIntrState>& st) {
    if (pthread_equal(st->thread, pthread_self())) {
        pthread_detach(st->thread);
        return;
    }
    while (!st->ended) visaSleep(10);
    pthread_join(st->thread, nullptr);
}

}  // namespace

void CPciInstrSesn::CleanupInterruptThreadIfNecessary(bool underEventLock) {
    std::shared_ptr<tIntrState> st;
    std::vector<std::shared_ptr<tIntrState>> stopped;
    {
        std::lock_guard<std::mutex> g(m_intrLock);
        if (m_threadMode) st = std::move(m_intr);
        m_threadMode = false;
        if (st != nullptr && !st->hasThread) st.reset();
        if (underEventLock) {
            // Enable runs under the library's event lock, and a thread that
            // took an interrupt just before it was stopped waits for that lock
            // to raise it: joining it here would never end. It is stopped and
            // kept until it has ended, or until the close joins it.
            if (st != nullptr) {
                st->stop = true;
                m_stoppedIntr.push_back(std::move(st));
            }
            for (auto it = m_stoppedIntr.begin(); it != m_stoppedIntr.end();) {
                if ((*it)->ended && !pthread_equal((*it)->thread, pthread_self())) {
                    stopped.push_back(std::move(*it));
                    it = m_stoppedIntr.erase(it);
                } else {
                    ++it;
                }
            }
        } else {
            stopped = std::move(m_stoppedIntr);
            m_stoppedIntr.clear();
        }
    }
    if (st != nullptr) endThread(st);
    for (const auto& old : stopped) endThread(old);
}

ViStatus CPciInstrSesn::viEnableEvent(ViEventType type, ViUInt16 mech, ViEventFilter) {
    if (type != VI_EVENT_PXI_INTR) return VI_SUCCESS;
    // An earlier thread is let go before the machine-wide semaphore is taken.
    if (m_enabledMech != 0) {
        tCarriolSemLock sem;
        viDisableEvent(VI_EVENT_PXI_INTR, m_enabledMech);
    }
    CleanupInterruptThreadIfNecessary(true);
    tCarriolSemLock sem;
    CPluginWrapper& p = *m_plugin.plugin;
    ViUInt32 queueLength = kIntrQueueLength;
    if (::viGetAttribute(session(), VI_ATTR_MAX_QUEUE_LENGTH, &queueLength) < VI_SUCCESS)
        queueLength = kIntrQueueLength;
    if (p.PpiEnableInterrupts == nullptr) return VI_ERROR_NSUP_OPER;
    const bool threadMode = mech != VI_QUEUE;
    if (!threadMode) {
        const ViStatus st = p.PpiEnableInterrupts(m_plugin.handle, static_cast<uint16_t>(queueLength));
        if (st < VI_SUCCESS) return st;
        m_enabledMech = mech;
        return VI_SUCCESS;
    }
    if (p.PpiWaitInterrupt == nullptr) return VI_ERROR_NSUP_OPER;
    auto state = std::make_shared<tIntrState>();
    state->sem = std::make_unique<nQVAPAL000::tSemaphore>(0, state->semStatus);
    if (state->semStatus.isFatal()) return VI_ERROR_ALLOC;
    state->vi = session();
    state->handle = m_plugin.handle;
    state->plugin = m_plugin.plugin;
    state->ref = m_plugin.ref;
    const ViStatus st = p.PpiEnableInterrupts(m_plugin.handle, static_cast<uint16_t>(queueLength));
    if (st < VI_SUCCESS) return st;
    state->ended = false;
    auto* arg = new std::shared_ptr<tIntrState>(state);
    if (pthread_create(&state->thread, nullptr, &CPciInstrSesn::ThreadStub, arg) != 0) {
        delete arg;
        if (p.PpiDisableAndAbortWaitInterrupt != nullptr) p.PpiDisableAndAbortWaitInterrupt(m_plugin.handle);
        return VI_ERROR_SYSTEM_ERROR;
    }
    state->hasThread = true;
    {
        std::lock_guard<std::mutex> g(m_intrLock);
        m_intr = state;
        m_threadMode = true;
    }
    visaSleep(0);
    while (!state->started) visaSleep(1);
    m_enabledMech = mech;
    return VI_SUCCESS;
}

ViStatus CPciInstrSesn::viDisableEvent(ViEventType type, ViUInt16) {
    if (type != VI_EVENT_PXI_INTR) return VI_SUCCESS;
    tCarriolSemLock sem;
    if (auto st = intrState()) st->stop = true;
    CPluginWrapper& p = *m_plugin.plugin;
    const ViStatus st = p.PpiDisableAndAbortWaitInterrupt != nullptr
                            ? p.PpiDisableAndAbortWaitInterrupt(m_plugin.handle)
                            : VI_ERROR_NSUP_OPER;
    m_enabledMech = 0;
    return st;
}

ViStatus CPciInstrSesn::viDiscardEvents(ViEventType type, ViUInt16) {
    if (type != VI_EVENT_PXI_INTR || m_threadMode || m_enabledMech == 0) return VI_SUCCESS_QUEUE_EMPTY;
    tCarriolSemLock sem;
    CPluginWrapper& p = *m_plugin.plugin;
    if (p.PpiWaitInterrupt == nullptr) return VI_SUCCESS_QUEUE_EMPTY;
    bool drained = false;
    int16_t sequence = 0;
    uint32_t data = 0;
    while (p.PpiWaitInterrupt(m_plugin.handle, 0, &sequence, &data) >= VI_SUCCESS) drained = true;
    return drained ? VI_SUCCESS : VI_SUCCESS_QUEUE_EMPTY;
}

ViStatus CPciInstrSesn::viWaitOnEvent(ViEventType, ViUInt32 timeout, ViPEventType, ViPEvent) {
    if (m_enabledMech == 0) return VI_ERROR_TMO;
    if (!m_threadMode) {
        CPluginWrapper& p = *m_plugin.plugin;
        if (p.PpiWaitInterrupt == nullptr) return VI_ERROR_NSUP_OPER;
        int16_t sequence = 0;
        uint32_t data = 0;
        const ViStatus st = p.PpiWaitInterrupt(m_plugin.handle, timeout, &sequence, &data);
        if (st < VI_SUCCESS) return st;
        RaiseInterrupt(session(), sequence, data);
        return VI_SUCCESS;
    }
    const std::shared_ptr<tIntrState> state = intrState();
    if (state == nullptr || state->sem == nullptr) return VI_ERROR_TMO;
    nQVAPALS100::tStatus status;
    if (state->sem->acquireWithStatus(timeout, nQVAPAL000::kWaitNormal, status)) return VI_SUCCESS;
    return status.code == nQVAPAL000::kStatusTimeout ? VI_ERROR_TMO : VI_ERROR_SYSTEM_ERROR;
}

ViStatus CPciInstrSesn::_viEventGetAttribute(ViEvent event, ViAttr attr, void* value) {
    if (value == nullptr) return VI_ERROR_USER_BUF;
    const implViEventPublic* rec = visaGetEventImpl(event);
    if (rec == nullptr) return VI_ERROR_INV_OBJECT;
    switch (attr) {
        case VI_ATTR_EVENT_TYPE: *static_cast<ViEventType*>(value) = rec->eventType; return VI_SUCCESS;
        case VI_ATTR_STATUS: *static_cast<ViStatus*>(value) = rec->status; return VI_SUCCESS;
        case VI_ATTR_PXI_RECV_INTR_SEQ:
            if (rec->eventType != VI_EVENT_PXI_INTR) return VI_ERROR_NSUP_ATTR;
            *static_cast<ViInt16*>(value) = static_cast<ViInt16>(rec->count.retCount >> 32);
            return VI_SUCCESS;
        case VI_ATTR_PXI_RECV_INTR_DATA:
            if (rec->eventType != VI_EVENT_PXI_INTR) return VI_ERROR_NSUP_ATTR;
            *static_cast<ViUInt32*>(value) = static_cast<ViUInt32>(rec->count.retCount);
            return VI_SUCCESS;
        default:
            return qv::carriol::CCarriolResourceSesn::commonAttribute(attr, value);
    }
}

}  // namespace qvvisa::pxi
