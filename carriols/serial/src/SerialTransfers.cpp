// How a port resource moves bytes: writes with their end-out modes, reads
// with their end-in modes and the read-ahead buffer, and the completion of
// asynchronous jobs while the application waits for their event.
#include "SerialInstrRsrc.h"

#include <algorithm>
#include <cstring>

namespace nSerialLink {

namespace {

// Largest block prepared at once for last-bit writes, and the read-ahead allocation size.
constexpr ViUInt32 kChunk = 4096;
constexpr ViUInt32 kWaitSlice = 50;    // longest single wait inside a transfer
constexpr ViUInt32 kAsyncSlice = 100;  // asynchronous waits work in these

ViUInt32 capped(ViUInt32 remaining, ViUInt32 cap) { return std::min(remaining, cap); }

// Masks for the configured data width: lastBit is the top data bit, and data keeps only the data
// bits.
struct tMasks {
    ViUInt8 lastBit;
    ViUInt8 data;
};

// Data bits are clamped to 5..8 so the shifts stay in range. With 7 data bits, lastBit is 0x40 and
// data is 0x7F.
tMasks masksFor(ViUInt8 dataBits) {
    const ViUInt8 d = std::clamp<ViUInt8>(dataBits, 5, 8);
    return {static_cast<ViUInt8>(1u << (d - 1)), static_cast<ViUInt8>(0xFFu >> (8 - d))};
}

void fillEvent(implViEventPublic* e, const tAsyncInfo& job, ViStatus status) {
    if (e == nullptr) return;
    e->buffer = job.buffer;
    e->count.retCount = job.done;
    e->jobId = job.jobId;
    e->status = status;
}

}  // namespace

// Retries port writes in slices of at most 50 ms until the whole length is sent, adding partial
// counts to written. A port error returns at once, while abort and timeout are checked only
// between slices. When a pass sent nothing, for example with the handshake line low, it sleeps 1
// ms so the loop does not spin.
ViStatus CSerialInstrRsrc::CompleteWrite(const ViUInt8* bytes, ViUInt32 length, ViUInt32* written, CIoTimer& timer) {
    *written = 0;
    for (;;) {
        ViUInt32 n = 0;
        const ViStatus st = m_port->Write(bytes, length, &n, capped(timer.remaining(), kWaitSlice));
        *written += n;
        if (st < VI_SUCCESS || n == length) return st;
        if (writeAbort) return VI_ERROR_ABORT;
        if (timer.expired()) return VI_ERROR_TMO;
        bytes += n;
        length -= n;
        if (n == 0) visaSleep(1);
    }
}

ViStatus CSerialInstrRsrc::UnlockedWrite(const tSessionAttributeSettings& s, const ViUInt8* buf, ViUInt32 count,
                                         ViUInt32* retCount, ViUInt16 noEnd) {
    // One timer covers the data, the termination character, the drain and the break.
    CIoTimer timer(s.timeout);
    *retCount = 0;
    ViStatus st = VI_SUCCESS;
    if (count != 0) {
        const tMasks m = masksFor(dataBits);
        ViUInt32 total = 0;
        while (total < count) {
            if (writeAbort) {
                *retCount = total;
                return VI_ERROR_ABORT;
            }
            if (timer.expired()) {
                *retCount = total;
                return VI_ERROR_TMO;
            }
            ViUInt8 block[kChunk];
            const ViUInt8* chunk = buf + total;
            ViUInt32 len = count - total;
            // In last-bit mode each chunk of at most 4096 bytes is copied into a local block, so
            // the caller's buffer is not changed. The top data bit is cleared in every byte and
            // set only on the final byte of the whole transfer when END is enabled. With 7 data
            // bits, a final 0x0A goes out as 0x4A.
            if (s.endOut == VI_ASRL_END_LAST_BIT) {
                len = std::min(len, kChunk);
                for (ViUInt32 i = 0; i < len; ++i) block[i] = chunk[i] & static_cast<ViUInt8>(m.lastBit ^ 0xFF);
                if (total + len == count && s.sendEndEnable) block[len - 1] |= m.lastBit;
                chunk = block;
            }
            ViUInt32 n = 0;
            st = CompleteWrite(chunk, len, &n, timer);
            total += n;
            if (st < VI_SUCCESS) break;
        }
        *retCount = total;
        if (st < VI_SUCCESS) return st;
    }
    // The termination character follows the data even for a zero count, unless noEnd suppresses
    // it.
    if (s.endOut == VI_ASRL_END_TERMCHAR && s.sendEndEnable && !noEnd) {
        ViUInt32 n = 0;
        st = CompleteWrite(&s.termChar, 1, &n, timer);
        if (st < VI_SUCCESS) return st;
        if (n != 1) return VI_ERROR_IO;
    }
    // The drain runs before any break, so the break comes after the queued bytes have gone out.
    if (drainAfterWrite && (st = m_port->DrainOutQueue()) < VI_SUCCESS) return st;
    if (s.endOut == VI_ASRL_END_BREAK && s.sendEndEnable &&
        (st = SendBreak(static_cast<ViInt16>(s.breakLength))) < VI_SUCCESS)
        return st;
    return VI_SUCCESS;
}

// Scans the first max read-ahead bytes for the enabled end conditions: top data bit set, or the
// term char under the data mask. It copies through the earliest match inclusive and returns 1;
// VI_TMO_INFINITE marks no match. Without a match it copies what fits and returns 1 only when that
// filled max. For example, A B LF C D with LF as term char and max 10 copies three bytes and ends.
ViUInt16 CSerialInstrRsrc::ReadFromInternalBuffer(ViUInt8* dest, ViUInt32 max, ViUInt32* got, ViUInt16 useLastBit,
                                                  ViUInt16 useTermChar, ViUInt8 termChar) {
    const tMasks m = masksFor(dataBits);
    ViUInt32 pos = 0, end = VI_TMO_INFINITE;
    if (useLastBit && m_readAhead.FindMask(m.lastBit, &pos, max)) end = pos;
    if (useTermChar && m_readAhead.FindMaskedChar(m.data, termChar, &pos, max)) end = std::min(end, pos);
    if (end != VI_TMO_INFINITE) {
        m_readAhead.Read(dest, end + 1);
        *got = end + 1;
        return 1;
    }
    *got = std::min(m_readAhead.count(), max);
    m_readAhead.Read(dest, *got);
    return *got == max;
}

ViStatus CSerialInstrRsrc::UnlockedRead(const tSessionAttributeSettings& s, ViUInt32 t, ViUInt8* buf, ViUInt32 count,
                                        ViUInt32* retCount) {
    // END detection can be suppressed. The term char is searched for when enabled, or when END
    // itself is the term character.
    const bool endOnLastBit = !s.suppressEndEnable && s.endIn == VI_ASRL_END_LAST_BIT;
    const bool endActive = !s.suppressEndEnable && s.endIn != VI_ASRL_END_NONE;
    const bool termDetect = s.termCharEnable || s.endIn == VI_ASRL_END_TERMCHAR;
    const tMasks m = masksFor(dataBits);
    const CIoTimer timer(t);
    auto remainingTime = [&] { return timer.remaining(); };
    auto osCount = [&]() {
        ViUInt32 n = 0;
        m_port->GetInQueueSize(&n);
        return n;
    };

    ViUInt32 copied = 0;
    ViStatus stop = VI_SUCCESS;
    bool ended = false;
    *retCount = 0;
    if (count == 0) {
        stop = VI_SUCCESS;
    } else {
        // Bytes left over from an earlier read are served first.
        if (!m_readAhead.empty()) {
            ended = ReadFromInternalBuffer(buf, count, &copied, endOnLastBit, termDetect, s.termChar) != 0;
        }
        ViStatus saved = VI_SUCCESS;
        while (!ended) {
            const ViUInt32 remaining = remainingTime();
            ViUInt32 delivered = 0;
            // With an end condition, input goes through the read-ahead buffer, so bytes after the
            // end stay there for the next read. Each read takes no more than the caller still
            // wants, the buffer has room for and the driver has queued. With nothing queued, it
            // waits for a single byte for at most 50 ms.
            if (endActive || termDetect) {
                if (m_readAhead.AllocIfNeeded(kChunk) < VI_SUCCESS) {
                    stop = VI_ERROR_ALLOC;
                    break;
                }
                ViUInt32 n = std::min({count - copied, m_readAhead.room(), osCount()});
                const bool wait = n == 0;
                if (wait) {
                    if (remaining == 0) {
                        stop = readAbort ? VI_ERROR_ABORT : VI_ERROR_TMO;
                        break;
                    }
                    n = 1;
                }
                ViUInt32 got = 0;
                m_port->Read(m_readAhead.writePtr(), n, &got, wait ? capped(remaining, kWaitSlice) : 0, !wait);
                if (got != 0) {
                    m_readAhead.IncSize(got);
                    ViUInt32 more = 0;
                    ended = ReadFromInternalBuffer(buf + copied, count - copied, &more, endOnLastBit, termDetect,
                                                   s.termChar) != 0;
                    copied += more;
                    delivered = more;
                    if (ended) break;
                }
            } else {
                // Without an end condition, bytes go straight into the caller's buffer. Once time
                // is up, whatever the driver has queued is still taken without waiting, and only
                // an empty queue ends the read with a timeout.
                const ViUInt32 want = count - copied;
                ViUInt32 got = 0;
                if (remaining == 0) {
                    const ViUInt32 os = osCount();
                    if (os == 0) {
                        stop = readAbort ? VI_ERROR_ABORT : VI_ERROR_TMO;
                        break;
                    }
                    m_port->Read(buf + copied, std::min(os, want), &got, 0, 1);
                } else {
                    m_port->Read(buf + copied, want, &got, capped(remaining, kWaitSlice), 0);
                }
                copied += got;
                delivered = got;
                if (copied == count) {
                    ended = true;
                    break;
                }
            }
            // An abort takes effect only once the driver has nothing left to deliver.
            if (readAbort && osCount() == 0) {
                stop = VI_ERROR_ABORT;
                break;
            }
            if (delivered != 0) continue;
            // An idle pass with time left checks for a latched line error, keeping only the first
            // for the end of the read, then sleeps 1 ms.
            if (t == VI_TMO_INFINITE || remainingTime() != 0) {
                if (saved >= VI_SUCCESS) {
                    const ViStatus e = m_port->GetComStat();
                    if (e < VI_SUCCESS) saved = e;
                }
                visaSleep(1);
                continue;
            }
            // Out of time: the timeout becomes the status, but the loop goes on while the driver
            // still holds bytes.
            stop = VI_ERROR_TMO;
            if (osCount() == 0) break;
        }
        *retCount = copied;
        if (saved < VI_SUCCESS) return saved;
        if (ended) {
            const ViStatus e = m_port->GetComStat();
            if (e < VI_SUCCESS) return e;
            // The last byte decides the result. It is END when the active end condition matches
            // it, the term-char status when only term detection matches, and the count status
            // otherwise. The term match compares data bits only, so with 7 data bits 0x8A matches
            // 0x0A.
            const ViUInt8 b = buf[copied - 1];
            const bool isTerm = ((b ^ s.termChar) & m.data) == 0;
            if (endActive && (endOnLastBit ? (b & m.lastBit) != 0 : isTerm)) return VI_SUCCESS;
            if (termDetect && isTerm) return VI_SUCCESS_TERM_CHAR;
            return VI_SUCCESS_MAX_CNT;
        }
    }
    const ViStatus e = m_port->GetComStat();
    if (e < VI_SUCCESS) return e;
    if (stop < VI_SUCCESS) return stop;
    // Without an end condition, a filled request reports VI_SUCCESS_MAX_CNT.
    return *retCount == count ? VI_SUCCESS_MAX_CNT : VI_SUCCESS;
}

// Fills both events, releases the I/O permission and clears the job before raising the events, so
// a handler can start a new job. The event pointers are saved before the job is cleared.
void CSerialInstrRsrc::FinishJob(ViSession vi, tAsyncInfo& job, ViStatus status, std::atomic<ViUInt16>& busy) {
    fillEvent(job.queueEvent, job, status);
    fillEvent(job.handlerEvent, job, status);
    ReleaseIOPermission(busy);
    implViEventPublic* q = job.queueEvent;
    implViEventPublic* h = job.handlerEvent;
    job.jobId = 0;
    job.queueEvent = job.handlerEvent = nullptr;
    visaRaiseEvent(vi, q, h);
}

// Reads in slices of at most 100 ms, asking for no more than is queued (at least one byte), so
// each call returns promptly. Timeouts and partial counts keep the loop going. Running out of time
// with nothing queued returns VI_ERROR_TMO and leaves the job pending for a later wait.
ViStatus CSerialInstrRsrc::WaitOnReadEvent(ViSession vi, tAsyncInfo& job, const tSessionAttributeSettings& s,
                                           ViUInt32 t) {
    const CIoTimer timer(t);
    ViStatus status;
    for (;;) {
        ViUInt32 avail = 0;
        m_port->GetInQueueSize(&avail);
        avail += m_readAhead.count();
        if (avail == 0 && readAbort) {
            status = VI_ERROR_ABORT;
            break;
        }
        const ViUInt32 remaining = timer.remaining();
        if (avail == 0) {
            if (remaining == 0) return VI_ERROR_TMO;
            avail = 1;
        }
        ViUInt32 got = 0;
        status = UnlockedRead(s, capped(remaining, kAsyncSlice), job.buffer + job.done,
                              std::min(avail, job.count - job.done), &got);
        job.done += got;
        if (status == VI_ERROR_TMO || (status == VI_SUCCESS_MAX_CNT && job.done < job.count)) continue;
        break;
    }
    FinishJob(vi, job, status, readBusy);
    return VI_SUCCESS;
}

// Starts the next piece of data, or moves on once all is sent. An abort or a failed start ends the
// job with that status.
ViStatus CSerialInstrRsrc::WaitStateAboutToSendData(tAsyncInfo& job, ViStatus& status) {
    if (job.done >= job.count) {
        job.writeState = 2;
        return VI_SUCCESS;
    }
    if (writeAbort) {
        status = VI_ERROR_ABORT;
        job.writeState = 5;
        return VI_SUCCESS;
    }
    ViUInt32 n = 0;
    const ViStatus st = WriteAsync(job.buffer + job.done, job.count - job.done, &n);
    // A started write reports its count when it completes (state 1).
    if (st == VI_SUCCESS_SYNC || st < VI_SUCCESS) job.done += n;
    if (st == VI_SUCCESS_SYNC) return VI_ERROR_TMO;
    if (st < VI_SUCCESS) {
        status = st;
        job.writeState = 5;
        return VI_SUCCESS;
    }
    job.writeState = 1;
    return VI_SUCCESS;
}

// Waits in 100 ms slices. After an abort it waits without limit so the write under way can
// complete. Success returns to state 0 to send any rest.
ViStatus CSerialInstrRsrc::WaitStateSendingData(tAsyncInfo& job, ViStatus& status, CIoTimer& timer) {
    for (;;) {
        ViUInt32 n = 0;
        const ViStatus st = WaitOnAsyncWrite(&n, writeAbort ? VI_TMO_INFINITE : capped(timer.remaining(), kAsyncSlice));
        job.done += n;
        if (st == VI_ERROR_TMO) {
            if (!writeAbort && timer.expired()) return VI_ERROR_TMO;
            continue;
        }
        if (st < VI_SUCCESS) {
            status = st;
            job.writeState = 5;
        } else {
            job.writeState = 0;
        }
        return VI_SUCCESS;
    }
}

// Moves on to the term char when END is sent that way; otherwise the job is done with success.
ViStatus CSerialInstrRsrc::WaitStateDataSent(tAsyncInfo& job, ViStatus& status, const tSessionAttributeSettings& s) {
    if (s.sendEndEnable && s.endOut == VI_ASRL_END_TERMCHAR) {
        job.writeState = 3;
    } else {
        status = VI_SUCCESS;
        job.writeState = 5;
    }
    return VI_SUCCESS;
}

ViStatus CSerialInstrRsrc::WaitStateAboutToSendTermChar(tAsyncInfo& job, ViStatus& status,
                                                        const tSessionAttributeSettings& s) {
    if (writeAbort) {
        status = VI_ERROR_ABORT;
        job.writeState = 5;
        return VI_SUCCESS;
    }
    ViUInt32 n = 0;
    const ViStatus st = WriteAsync(&s.termChar, 1, &n);
    if (st == VI_SUCCESS_SYNC && n == 0) return VI_ERROR_TMO;
    TermCharOutcome(job, status, st, n, 4);
    return VI_SUCCESS;
}

// One byte sent ends the job with success, and an error ends it with that error. Anything else
// moves to the given state to try again.
void CSerialInstrRsrc::TermCharOutcome(tAsyncInfo& job, ViStatus& status, ViStatus st, ViUInt32 sent,
                                       ViUInt32 otherwise) {
    if (sent == 1) {
        status = VI_SUCCESS;
        job.writeState = 5;
    } else if (st < VI_SUCCESS) {
        status = st;
        job.writeState = 5;
    } else {
        job.writeState = otherwise;
    }
}

ViStatus CSerialInstrRsrc::WaitStateSendingTermChar(tAsyncInfo& job, ViStatus& status, CIoTimer& timer) {
    for (;;) {
        ViUInt32 n = 0;
        const ViStatus st = WaitOnAsyncWrite(&n, writeAbort ? VI_TMO_INFINITE : capped(timer.remaining(), kAsyncSlice));
        if (st == VI_ERROR_TMO) {
            if (!writeAbort && timer.expired()) return VI_ERROR_TMO;
            continue;
        }
        TermCharOutcome(job, status, st, n, 3);
        return VI_SUCCESS;
    }
}

// Drain and break failures become the job's status, but the job is finished and its events raised
// regardless.
ViStatus CSerialInstrRsrc::WaitStateTransferDone(ViSession vi, tAsyncInfo& job, ViStatus& status,
                                                 const tSessionAttributeSettings& s) {
    if (drainAfterWrite) {
        const ViStatus st = m_port->DrainOutQueue();
        if (st < VI_SUCCESS) status = st;
    }
    if (s.sendEndEnable && s.endOut == VI_ASRL_END_BREAK && SendBreak(static_cast<ViInt16>(s.breakLength)) < VI_SUCCESS)
        status = VI_ERROR_IO;
    FinishJob(vi, job, status, writeBusy);
    return VI_SUCCESS;
}

// writeState runs 0 about to send data, 1 sending data, 2 data sent, 3 about to send the term
// char, 4 sending it, and any higher value done. Each pass dispatches on the state until the done
// state finishes the job. A handler returns VI_ERROR_TMO to leave the job in its state for a later
// wait.
ViStatus CSerialInstrRsrc::WaitOnWriteEvent(ViSession vi, tAsyncInfo& job, const tSessionAttributeSettings& s,
                                            ViUInt32 t) {
    CIoTimer timer(t);
    ViStatus status = VI_ERROR_TMO;
    for (;;) {
        ViStatus st = VI_SUCCESS;
        switch (job.writeState) {
            case 0: st = WaitStateAboutToSendData(job, status); break;
            case 1: st = WaitStateSendingData(job, status, timer); break;
            case 2: st = WaitStateDataSent(job, status, s); break;
            case 3: st = WaitStateAboutToSendTermChar(job, status, s); break;
            case 4: st = WaitStateSendingTermChar(job, status, timer); break;
            default: return WaitStateTransferDone(vi, job, status, s);
        }
        if (st == VI_ERROR_TMO) return VI_ERROR_TMO;
    }
}

}  // namespace nSerialLink
