/*
 * Runs GPIB sessions over the driver's ib* calls: device records shared by name, synchronous and
 * asynchronous transfers, locking, REN control and attributes. It also registers the INSTR and
 * INTFC operation tables. Synchronous transfers retry while the driver reports error 10, until the
 * session timer expires, waiting on whichever session holds the board's async slot. An
 * asynchronous transfer claims processBoard().asyncSession and starts ibrda or ibwrta. It then
 * ends in finishJob: at once, through completeAsyncIO from the notify callback, or from
 * viTerminate. finishJob frees the slot and raises the completion event.
 */
#include "GpibSesn.h"

#include "GpibDriver.h"

#include <qv/carriols/framework/CarriolTable.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

namespace gpib {

using namespace gpibdrv;

namespace {

// This process's device records.
std::list<CGpibResource*>& resources() {
    // Callers hold processMutex while using this list; resources() itself does not lock.
    static std::list<CGpibResource*> sm_pvResources;
    return sm_pvResources;
}

// Copies at most 255 characters plus a terminator, so dest must hold 256 bytes.
void copyText(void* dest, const std::string& text) {
    const size_t n = std::min<size_t>(text.size(), 255);
    std::memcpy(dest, text.data(), n);
    static_cast<char*>(dest)[n] = '\0';
}

}  // namespace

// An infinite timeout never expires. For example, with timeout 2000 and start 1000, the timer
// expires once the tick count reaches 3000.
bool tTimer::expired() const { return timeout != VI_TMO_INFINITE && visaGetTickCount() - start >= timeout; }

// ---- device records ------------------------------------------------------

CGpibResource* CGpibSession::AddSession(const std::string& key, ViSession vi) {
    // A record already listed under key gains the session. Otherwise a new record is made with a
    // semaphore allocated under key. On allocation failure nullptr is returned, and unique_ptr
    // frees the record. The list holds raw pointers, and RemoveSession deletes a record when its
    // last session leaves.
    tSemLock lock(processMutex);
    for (CGpibResource* r : resources()) {
        if (r->key == key) {
            r->sessions.push_back(vi);
            return r;
        }
    }
    auto r = std::make_unique<CGpibResource>();
    r->key = key;
    if (visaSemAlloc(key.c_str(), 0, 1, &r->sem) < VI_SUCCESS) return nullptr;
    r->sessions.push_back(vi);
    resources().push_back(r.get());
    return r.release();
}

// Also frees the board's async slot if this session holds it, so other transfers do not wait on a
// stale session.
void CGpibSession::forgetSession() {
    if (m_resource != nullptr) {
        RemoveSession(m_resource, m_vi);
        m_resource = nullptr;
    }
    if (processBoard().asyncSession == this) processBoard().asyncSession = nullptr;
    m_vi = VI_NULL;
    m_rec = nullptr;
}

// The record is looked up by pointer before use, so a record no longer listed is left alone.
// Removing the last session frees the semaphore and deletes the record.
void CGpibSession::RemoveSession(CGpibResource* record, ViSession vi) {
    tSemLock lock(processMutex);
    auto& list = resources();
    auto it = std::find(list.begin(), list.end(), record);
    if (it == list.end()) return;
    auto& s = record->sessions;
    auto at = std::find(s.begin(), s.end(), vi);
    if (at == s.end()) return;
    s.erase(at);
    if (!s.empty()) return;
    list.erase(it);
    visaSemFree(record->sem);
    delete record;
}

void CGpibSession::ForgetDeviceList() {
    tSemLock lock(processMutex);
    resources().clear();  // the records still listed stay with their sessions
}

// ---- CGpibSession --------------------------------------------------------

CGpibSession::CGpibSession(ViSession vi, visaSessionPublic* rec) : m_vi(vi), m_rec(rec) {}

tTimer CGpibSession::timer() const { return tTimer{m_timeout, visaGetTickCount()}; }

// The base versions do nothing: the callback returns 0, stuck SRQ is unsupported, and the listener
// check passes.
int CGpibSession::driverEventCallback(int, int, long) { return 0; }
ViStatus CGpibSession::stuckSRQCallback(const ViUInt16*) { return VI_ERROR_NSUP_OPER; }
ViStatus CGpibSession::checkListenerForAsyncTransfer() { return VI_SUCCESS; }

// If another session's async transfer holds the board and that session uses VI_QUEUE, this waits
// on its completion event for up to this session's timeout. Otherwise it only sleeps via
// visaSleep(1) before the caller retries.
void CGpibSession::waitForOtherTransfer() {
    CGpibSession* other = processBoard().asyncSession;
    if (other == nullptr || other == this) return;
    if (other->m_cmplMech.load() == VI_QUEUE)
        other->viWaitOnEvent(VI_EVENT_IO_COMPLETION, m_timeout, nullptr, nullptr);
    else
        visaSleep(1);
}

// Only driver error 10 allows a retry, and only before t expires. Any other error is converted,
// and expiry gives VI_ERROR_IN_PROGRESS.
bool CGpibSession::shouldRetryOnError(int status, ViStatus* result, const tTimer& t) {
    const int err = ThreadIberr();
    if (err != 10) {
        *result = convertGpibErrorToVisaError(status, err);
        return false;
    }
    if (t.expired()) {
        *result = VI_ERROR_IN_PROGRESS;
        return false;
    }
    waitForOtherTransfer();
    *result = VI_SUCCESS;
    return true;
}

// A null retCount is redirected to a local. A zero-length read with a null buffer gets a one-byte
// local buffer. END takes precedence over the term char, which takes precedence over the max
// count. For example, with count 10, 10 bytes read, the last byte equal to m_termChar and no END,
// the result is VI_SUCCESS_TERM_CHAR.
ViStatus CGpibSession::viRead(ViPBuf buf, ViUInt32 count, ViPUInt32 retCount) {
    ViUInt32 localCount = 0;
    ViByte localBuf[1];
    if (retCount == nullptr) retCount = &localCount;
    if (buf == nullptr && count == 0) buf = localBuf;
    if (buf == nullptr) return VI_ERROR_USER_BUF;
    const tTimer t = timer();
    for (;;) {
        const int sta = ibrd(m_ud, buf, static_cast<long>(count));
        // The driver's count is never trusted beyond what was asked for.
        const ViUInt32 got = std::min<ViUInt32>(static_cast<ViUInt32>(std::max(ThreadIbcnt(), 0)), count);
        if (sta & ERR) {
            const int err = ThreadIberr();
            if (err == 10) {
                // Expiry is sampled before waiting, so the final attempt still waits once before
                // returning VI_ERROR_IN_PROGRESS.
                const bool expired = t.expired();
                waitForOtherTransfer();
                if (expired) return VI_ERROR_IN_PROGRESS;
                continue;
            }
            *retCount = got;
            return convertGpibErrorToVisaError(sta, err);
        }
        *retCount = got;
        if (sta & END) return VI_SUCCESS;
        if (m_termCharEn && got > 0 && buf[got - 1] == m_termChar) return VI_SUCCESS_TERM_CHAR;
        if (got == count) return VI_SUCCESS_MAX_CNT;
        return VI_SUCCESS;
    }
}

// A zero count succeeds without calling the driver, even with a null buffer. retCount is filled
// from the clamped driver count on errors too.
ViStatus CGpibSession::viWrite(ViConstBuf buf, ViUInt32 count, ViPUInt32 retCount) {
    ViUInt32 localCount = 0;
    if (retCount == nullptr) retCount = &localCount;
    if (count == 0) {
        *retCount = 0;
        return VI_SUCCESS;
    }
    if (buf == nullptr) return VI_ERROR_USER_BUF;
    const tTimer t = timer();
    ViStatus result = VI_SUCCESS;
    for (;;) {
        const int sta = ibwrt(m_ud, buf, static_cast<long>(count));
        if (sta & ERR) {
            const int err = ThreadIberr();
            if (err == 10) {
                const bool expired = t.expired();
                waitForOtherTransfer();
                if (!expired) continue;
                result = VI_ERROR_IN_PROGRESS;
            } else {
                result = convertGpibErrorToVisaError(sta, err);
            }
        }
        break;
    }
    *retCount = std::min<ViUInt32>(static_cast<ViUInt32>(std::max(ThreadIbcnt(), 0)), count);
    return result;
}

// Both event records get the same count, buffer, job ID and status. The slot and job fields are
// cleared before visaRaiseEvent, which is why the record pointers are copied first.
void CGpibSession::finishJob(ViUInt64 count, ViStatus status) {
    for (implViEventPublic* r : {m_queueRecord, m_handlerRecord}) {
        if (r == nullptr) continue;
        r->count.retCount = count;
        r->buffer = m_asyncBuf;
        r->jobId = m_jobId.load();
        r->status = status;
    }
    implViEventPublic* q = m_queueRecord;
    implViEventPublic* h = m_handlerRecord;
    if (processBoard().asyncSession == this) processBoard().asyncSession = nullptr;
    m_jobId = 0;
    m_queueRecord = m_handlerRecord = nullptr;
    visaRaiseEvent(m_vi, q, h);
}

// Runs the pending transfer synchronously through viRead or viWrite, reports it through finishJob,
// and returns VI_SUCCESS_SYNC.
ViStatus CGpibSession::transferSynchronousForAsynchronous(ViUInt32 count) {
    ViUInt32 done = 0;
    const ViStatus st = m_asyncDirection == 1 ? viRead(m_asyncBuf, count, &done) : viWrite(m_asyncBuf, count, &done);
    finishJob(done, st);
    return VI_SUCCESS_SYNC;
}

// Only one async transfer per board per process is allowed. Direction 0 (read) is stored as 1 and
// write as 2. A zero count completes synchronously without claiming the slot. Driver error 11
// frees the slot and falls back to a synchronous transfer. Other start errors finish the job with
// the failure but return VI_SUCCESS, so the error arrives through the event. An immediate CMPL
// finishes now and returns VI_SUCCESS_SYNC.
ViStatus CGpibSession::transferAsync(int direction, ViBuf buf, ViUInt32 count, ViPJobId jobId) {
    if (processBoard().asyncSession != nullptr) return VI_ERROR_IN_PROGRESS;
    ViStatus st = checkListenerForAsyncTransfer();
    if (st < VI_SUCCESS) return st;
    if (visaCreateEvent(m_vi, VI_EVENT_IO_COMPLETION, &m_queueRecord, &m_handlerRecord) < VI_SUCCESS)
        return VI_ERROR_QUEUE_ERROR;
    m_asyncBuf = buf;
    m_jobId = jobId ? *jobId : 0;
    m_asyncDirection = static_cast<ViUInt16>(direction == 0 ? 1 : 2);
    m_asyncCount = count;
    m_asyncThread = std::this_thread::get_id();
    if (count == 0) return transferSynchronousForAsynchronous(0);
    processBoard().asyncSession = this;
    const int sta = direction == 0 ? ibrda(m_ud, buf, static_cast<long>(count)) : ibwrta(m_ud, buf, static_cast<long>(count));
    if (sta & ERR) {
        const int err = ThreadIberr();
        if (err == 11) {
            processBoard().asyncSession = nullptr;
            return transferSynchronousForAsynchronous(count);
        }
        const ViStatus failed = err == 10 ? VI_ERROR_IN_PROGRESS : convertGpibErrorToVisaError(sta, err);
        if (err != 10) ibstop(board());
        finishJob(0, failed);
        return VI_SUCCESS;
    }
    if (sta & CMPL) {
        finishJob(std::min<ViUInt32>(static_cast<ViUInt32>(std::max(ThreadIbcnt(), 0)), count), VI_SUCCESS);
        return VI_SUCCESS_SYNC;
    }
    enableCMPL();
    return VI_SUCCESS;
}

ViStatus CGpibSession::viReadAsync(ViPBuf buf, ViUInt32 count, ViPJobId jobId) {
    return transferAsync(0, buf, count, jobId);
}

ViStatus CGpibSession::viWriteAsync(ViConstBuf buf, ViUInt32 count, ViPJobId jobId) {
    return transferAsync(1, const_cast<ViBuf>(buf), count, jobId);
}

// Arms ibnotify only when the completion mechanism includes a handler and the caller is not on the
// callback thread. RQS is added when an SRQ handler is enabled and no SRQ is pending. If arming
// fails, driverEventCallback is called directly with the current status.
void CGpibSession::enableCMPL() {
    const ViUInt16 mech = m_cmplMech.load();
    if (!(mech & (VI_HNDLR | VI_SUSPEND_HNDLR)) || onCallbackThread()) return;
    int mask = CMPL;
    if ((m_srqMech.load() & (VI_HNDLR | VI_SUSPEND_HNDLR)) && !m_srqPending) mask |= RQS;
    if (ibnotify(m_ud, mask, &driverEventCallbackWrapper, m_rec) & ERR)
        driverEventCallback(ThreadIbsta(), ThreadIberr(), ThreadIbcnt());
}

// Returns at once when no job is outstanding, so a job that has already finished is not finished
// twice. The driver count is clamped to the requested size: 150 reported on a 100-byte job gives
// 100. Writes and reads that saw END report plain success.
void CGpibSession::completeAsyncIO(int status, int error, long count) {
    if (m_jobId == 0 && m_queueRecord == nullptr && m_handlerRecord == nullptr) return;
    const ViUInt32 got = std::min<ViUInt32>(static_cast<ViUInt32>(std::max<long>(count, 0)), m_asyncCount);
    ViStatus st;
    if (status & ERR)
        st = convertGpibErrorToVisaError(status, error);
    else if (m_asyncDirection == 2 || (status & END))
        st = VI_SUCCESS;
    else if (m_termCharEn && got > 0 && m_asyncBuf[got - 1] == m_termChar)
        st = VI_SUCCESS_TERM_CHAR;
    else
        st = VI_SUCCESS_MAX_CNT;
    finishJob(got, st);
}

// Ignores calls with a null ref or with ERR set and error 0. Exceptions are swallowed so none
// escape into the driver's callback thread.
int CGpibSession::driverEventCallbackWrapper(int, int status, int error, long count, void* ref) {
    if (ref == nullptr || ((status & ERR) && error == 0)) return 0;
    auto* rec = static_cast<visaSessionPublic*>(ref);
    auto* s = static_cast<CGpibSession*>(rec->carriolObject);
    if (s == nullptr) return 0;
    try {
        return s->driverEventCallback(status, error, count);
    } catch (...) {
        return 0;
    }
}

// A session that is no longer found returns VI_SUCCESS.
ViStatus CGpibSession::stuckSRQCallbackWrapper(ViSession vi, void* key) {
    visaSessionPublic* rec = visaGetSesnImpl(vi);
    auto* s = rec ? static_cast<CGpibSession*>(rec->carriolObject) : nullptr;
    return s ? s->stuckSRQCallback(static_cast<const ViUInt16*>(key)) : VI_SUCCESS;
}

// With no transfer and job ID 0 there is nothing to stop. Only the owning session may terminate,
// with its own job ID or 0. For VI_QUEUE, a poll that finds the job already complete finishes it
// and reports VI_ERROR_INV_JOB_ID. After ibstop, only a job with a queue record and no handler
// record is completed here; notification is then re-armed for RQS alone.
ViStatus CGpibSession::viTerminate(ViUInt16, ViJobId jobId) {
    CGpibSession* busy = processBoard().asyncSession;
    if (busy == nullptr && jobId == 0) return VI_SUCCESS;
    if (busy != this || (jobId != 0 && jobId != m_jobId.load())) return VI_ERROR_INV_JOB_ID;
    tSemLock lock(m_resource ? m_resource->sem : nullptr);
    if (m_cmplMech.load() == VI_QUEUE && m_jobId != 0) {
        const int sta = ibwait(m_ud, 0);
        if (sta & CMPL) {
            completeAsyncIO(sta, ThreadIberr(), ThreadIbcnt());
            return VI_ERROR_INV_JOB_ID;
        }
    }
    const int sta = ibstop(m_ud);
    if (m_queueRecord == nullptr || m_handlerRecord != nullptr) {
        visaSleep(100);
        return VI_SUCCESS;
    }
    completeAsyncIO(sta, ThreadIberr(), ThreadIbcnt());
    if (!onCallbackThread()) {
        const int mask = ((m_srqMech.load() & (VI_HNDLR | VI_SUSPEND_HNDLR)) && !m_srqPending) ? RQS : 0;
        ibnotify(m_ud, mask, &driverEventCallbackWrapper, m_rec);
    }
    return VI_SUCCESS;
}

// Shared locks succeed without the driver. m_driverLock records a driver lock so that viUnlock
// releases only one it took. Errors 0 and 23 count as success. For error 11, a probe that fails
// with the same error also counts as success, and any other probe outcome means
// VI_ERROR_RSRC_LOCKED.
ViStatus CGpibSession::viLock(ViAccessMode type, ViUInt32 timeout, ViConstKeyId, ViChar*) {
    if (type != VI_EXCLUSIVE_LOCK) return VI_SUCCESS;
    const int sta = iblck(m_ud, 1, timeout, nullptr);
    if (!(sta & ERR)) {
        m_driverLock = 1;
        return VI_SUCCESS;
    }
    const int err = ThreadIberr();
    if (err == 0 || err == 23) return VI_SUCCESS;
    if (err == 11) {
        char probe[256];
        return ((ibexpert(0, 0, nullptr, probe) & ERR) && ThreadIberr() == 11) ? VI_SUCCESS : VI_ERROR_RSRC_LOCKED;
    }
    return convertGpibErrorToVisaError(sta, err);
}

ViStatus CGpibSession::viUnlock() {
    if (!m_driverLock) return VI_SUCCESS;
    m_driverLock = 0;
    const int sta = iblck(m_ud, 0, 0, nullptr);
    return (sta & ERR) ? convertGpibErrorToVisaError(sta, ThreadIberr()) : VI_SUCCESS;
}

// VI_GPIB_REN_ASSERT_LLO sends the single byte in llo only after asserting succeeded.
ViStatus CGpibSession::controlREN(int ud, ViUInt16 mode) {
    int sta;
    switch (mode) {
        case VI_GPIB_REN_DEASSERT: sta = ibconfig(ud, 0x0B, 0); break;
        case VI_GPIB_REN_ASSERT: sta = ibconfig(ud, 0x0B, 1); break;
        case VI_GPIB_REN_ASSERT_LLO:
            sta = ibconfig(ud, 0x0B, 1);
            if (!(sta & ERR)) {
                static const unsigned char llo = 0x11;
                sta = ibcmd(ud, &llo, 1);
            }
            break;
        default: return VI_ERROR_INV_MODE;
    }
    return (sta & ERR) ? convertGpibErrorToVisaError(sta, ThreadIberr()) : VI_SUCCESS;
}

// Errors 0 and 7 become VI_ERROR_ALLOC if this process already used the board, and
// VI_ERROR_RSRC_NFOUND otherwise. The descriptor is closed once and set to -1, so a repeated call
// does not close it again.
ViStatus CGpibSession::handleFailedInitialization(int status, int error) {
    ViStatus st;
    if (error == 0 || error == 7)
        st = processBoard().used ? VI_ERROR_ALLOC : VI_ERROR_RSRC_NFOUND;
    else
        st = convertGpibErrorToVisaError(status, error);
    if (m_ud != -1) {
        ibonl(m_ud, 0);
        m_ud = -1;
    }
    return st;
}

// Board types 0x73 and 0x74 get a 10000 timeout and other types 2000. If the query fails, the type
// is 0xFF and the timeout 2000. Setting 0x1A is cleared only while the board has no open sessions.
void CGpibSession::initializeBoardCodeAndTimeOut() {
    int code = 0;
    if (ibexpert(board(), 1, nullptr, &code) & ERR) {
        m_boardType = 0xFF;
        m_timeout = 2000;
    } else {
        m_boardType = static_cast<uint8_t>(code & 0xFF);
        m_timeout = (m_boardType == 0x73 || m_boardType == 0x74) ? 10000 : 2000;
    }
    ibconfig(m_ud, 3, convertMillisecondsToGpibTimeout(&m_timeout));
    processBoard().used = 1;
    if (sharedBoard().instrCount == 0 && sharedBoard().intfcCount == 0) ibconfig(board(), 0x1A, 0);
}

// The caller's buffer must have the type each attribute uses. The interface instance name is built
// once and cached; on board 0 with a failed query it reads "GPIB0  (Unknown GPIB board)".
ViStatus CGpibSession::getAttribute(ViAttr attr, void* value) {
    switch (attr) {
        case VI_ATTR_RSRC_IMPL_VERSION: *static_cast<ViUInt32*>(value) = 0x1300500; return VI_SUCCESS;
        case VI_ATTR_RSRC_SPEC_VERSION: *static_cast<ViUInt32*>(value) = 0x500800; return VI_SUCCESS;
        case VI_ATTR_IO_PROT: *static_cast<ViUInt16*>(value) = processBoard().protocol; return VI_SUCCESS;
        case VI_ATTR_SUPPRESS_END_EN: *static_cast<ViBoolean*>(value) = VI_FALSE; return VI_SUCCESS;
        case VI_ATTR_GPIB_HS488_CBL_LEN:
            *static_cast<ViInt16*>(value) = static_cast<ViInt16>(sharedBoard().cableLength);
            return VI_SUCCESS;
        case VI_ATTR_RSRC_MANF_ID: *static_cast<ViUInt16*>(value) = 0x0FF6; return VI_SUCCESS;
        case VI_ATTR_TRIG_ID: *static_cast<ViInt16*>(value) = VI_TRIG_SW; return VI_SUCCESS;
        case VI_ATTR_INTF_INST_NAME:
            if (m_instName.empty()) {
                char boardName[256] = {};
                int b = board();
                char text[300];
                if (ibexpert(0, 11, &b, boardName) & ERR)
                    std::snprintf(text, sizeof text, "GPIB%d  (Unknown GPIB board)", b);
                else
                    std::snprintf(text, sizeof text, "GPIB%d  (%.255s)", b, boardName);
                m_instName = text;
            }
            copyText(value, m_instName);
            return VI_SUCCESS;
        case VI_ATTR_RSRC_MANF_NAME: copyText(value, "Corvane"); return VI_SUCCESS;
        default: return VI_ERROR_NSUP_ATTR;
    }
}

bool CGpibSession::isReadOnly(ViAttr attr) {
    switch (attr) {
        case VI_ATTR_RSRC_CLASS:
        case VI_ATTR_RSRC_NAME:
        case VI_ATTR_INTF_INST_NAME:
        case VI_ATTR_RSRC_MANF_NAME:
        case VI_ATTR_RSRC_IMPL_VERSION:
        case VI_ATTR_RSRC_SPEC_VERSION:
        case VI_ATTR_RSRC_MANF_ID:
        case VI_ATTR_GPIB_REN_STATE: return true;
        default: return false;
    }
}

// DMA and protocol settings are written and then read back, and a mismatch gives
// VI_WARN_NSUP_ATTR_STATE. The cable length must be 15 or less, and the protocol must be normal or
// HS488. Protocol and cable changes run under visaEnterLockOper and repeat while
// shouldRetryOnError allows.
ViStatus CGpibSession::setAttribute(ViUInt16 b, ViAttr attr, ViAttrState value, const tTimer& t) {
    switch (attr) {
        case VI_ATTR_SUPPRESS_END_EN: return value == 0 ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
        case VI_ATTR_DMA_ALLOW_EN: {
            ibconfig(b, 0x12, static_cast<int>(value));
            int back = 0;
            ibask(b, 0x12, &back);
            return (back != 0) != (value != 0) ? VI_WARN_NSUP_ATTR_STATE : VI_SUCCESS;
        }
        case VI_ATTR_GPIB_HS488_CBL_LEN:
        case VI_ATTR_IO_PROT: {
            if (attr == VI_ATTR_GPIB_HS488_CBL_LEN && static_cast<ViUInt16>(value) > 15)
                return VI_ERROR_NSUP_ATTR_STATE;
            if (attr == VI_ATTR_IO_PROT && value != VI_PROT_NORMAL && value != VI_PROT_HS488)
                return VI_ERROR_NSUP_ATTR_STATE;
            ViUInt16 entered = 0;
            const ViStatus st = visaEnterLockOper(m_vi, &entered);
            if (st < VI_SUCCESS) return st;
            ViStatus result = VI_SUCCESS;
            for (;;) {
                int length = static_cast<int>(value);
                if (attr == VI_ATTR_IO_PROT) {
                    if (sharedBoard().cableLength == 0) {
                        int known = 0;
                        const int sta = ibask(b, 0x1F, &known);
                        if ((sta & ERR) && shouldRetryOnError(sta, &result, t)) continue;
                        if (!(sta & ERR)) sharedBoard().cableLength = static_cast<uint16_t>(known);
                    }
                    // Normal protocol writes length 0. HS488 uses the cached cable length, read
                    // from the driver once when it is still 0, and falls back to 15.
                    length = value == VI_PROT_NORMAL ? 0 : (sharedBoard().cableLength ? sharedBoard().cableLength : 15);
                }
                const int sta = ibconfig(b, 0x1F, length);
                if (sta & ERR) {
                    if (ThreadIberr() == 10 && shouldRetryOnError(sta, &result, t)) continue;
                    // After a failed write for the protocol, HS488 gives a warning and normal
                    // gives success. A failed write for the cable length always gives
                    // VI_ERROR_NSUP_ATTR_STATE.
                    if (attr == VI_ATTR_IO_PROT)
                        result = ThreadIberr() == 10 ? result
                                                     : (value == VI_PROT_HS488 ? VI_WARN_NSUP_ATTR_STATE : VI_SUCCESS);
                    else
                        result = VI_ERROR_NSUP_ATTR_STATE;
                    break;
                }
                int back = 0;
                if (ibask(b, 0x1F, &back) & ERR) {
                    result = VI_ERROR_NSUP_ATTR_STATE;
                    break;
                }
                if (back != length) {
                    result = VI_WARN_NSUP_ATTR_STATE;
                    break;
                }
                if (length > 0) sharedBoard().cableLength = static_cast<uint16_t>(length);
                // Setting the cable length stores protocol 3 for a nonzero length and 1 for 0;
                // setting the protocol stores the value itself.
                processBoard().protocol = attr == VI_ATTR_IO_PROT ? static_cast<uint16_t>(value)
                                                                  : static_cast<uint16_t>(length ? 3 : 1);
                result = VI_SUCCESS;
                break;
            }
            visaExitLockOper(m_vi, entered);
            return result;
        }
        default: return VI_ERROR_NSUP_ATTR;
    }
}

// ---- tables --------------------------------------------------------------

visaVtbl* CInstrSession::m_functionTable = nullptr;
visaVtbl* CIntfcSession::m_functionTable = nullptr;

ViStatus RegisterResourceManager();
ViStatus RegisterIntfcEvents();

// Registers the resource manager, the INSTR table, the INTFC table and then the interface events,
// stopping at the first failure. INSTR places ReadSTB and Clear between the shared rows, and INTFC
// appends its four interface-only operations after them.
ViStatus RegisterTables() {
    using S = CCarriolSession;
    ViStatus st = RegisterResourceManager();
    if (st < VI_SUCCESS) return st;
// The operations both session tables hold, in registration order, around
// the INSTR-only status byte and clear.
#define QV_GPIB_ROWS_HEAD                                                                                 \
    QV_CARRIOL_SLOT(Close, &S::sviClose), QV_CARRIOL_SLOT(GetAttribute, &S::sviGetAttribute),             \
        QV_CARRIOL_SLOT(SetAttribute, &S::sviSetAttribute), QV_CARRIOL_SLOT(EnableEvent, &S::sviEnableEvent), \
        QV_CARRIOL_SLOT(DisableEvent, &S::sviDisableEvent),                                                \
        QV_CARRIOL_SLOT(DiscardEvents, &S::sviDiscardEvents), QV_CARRIOL_SLOT(WaitOnEvent, &S::sviWaitOnEvent), \
        QV_CARRIOL_SLOT(Terminate, &S::sviTerminate), QV_CARRIOL_SLOT(Read, &S::sviRead),                  \
        QV_CARRIOL_SLOT(Write, &S::sviWrite), QV_CARRIOL_SLOT(AssertTrigger, &S::sviAssertTrigger)
#define QV_GPIB_ROWS_TAIL                                                                                 \
    QV_CARRIOL_SLOT(GpibControlREN, &S::sviGpibControlREN), QV_CARRIOL_SLOT(Lock, &S::sviLock),            \
        QV_CARRIOL_SLOT(Unlock, &S::sviUnlock), QV_CARRIOL_SLOT(ReadAsync, &S::sviReadAsync),              \
        QV_CARRIOL_SLOT(WriteAsync, &S::sviWriteAsync)
    static const qv::carriol::tOperRow instr[] = {
        QV_GPIB_ROWS_HEAD,
        QV_CARRIOL_SLOT(ReadSTB, &S::sviReadSTB),
        QV_CARRIOL_SLOT(Clear, &S::sviClear),
        QV_GPIB_ROWS_TAIL,
    };
    st = qv::carriol::RegisterTable("QV-VISA Carriol for GPIB INSTR", instr, std::size(instr),
                                    &CInstrSession::m_functionTable);
    if (st < VI_SUCCESS) return st;
    static const qv::carriol::tOperRow intfc[] = {
        QV_GPIB_ROWS_HEAD,
        QV_GPIB_ROWS_TAIL,
        QV_CARRIOL_SLOT(GpibCommand, &S::sviGpibCommand),
        QV_CARRIOL_SLOT(GpibControlATN, &S::sviGpibControlATN),
        QV_CARRIOL_SLOT(GpibPassControl, &S::sviGpibPassControl),
        QV_CARRIOL_SLOT(GpibSendIFC, &S::sviGpibSendIFC),
    };
    st = qv::carriol::RegisterTable("QV-VISA Carriol for GPIB INTFC", intfc, std::size(intfc),
                                    &CIntfcSession::m_functionTable);
    return st < VI_SUCCESS ? st : RegisterIntfcEvents();
}

}  // namespace gpib
