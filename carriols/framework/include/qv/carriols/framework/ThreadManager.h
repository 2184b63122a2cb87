// Holder of one worker thread that a session starts for a background task
// (an interrupt channel, an asynchronous-channel reader).
//
// Start: fill m_entry, m_arg and m_bundle, clear m_finished, then
//     pthread_create(&m_thread, nullptr, &tThreadManager<T>::ThreadStub, &holder)
// Stop: make the entry function return (close its socket, set its flag), then
// WaitForThread. The finished flag is written once by the worker and polled
// by the owner.
#pragma once

#include <qv/visa/visacarriol.h>

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <time.h>

namespace qv::carriol {

template <typename T>
class tThreadManager {
public:
    pthread_t m_thread{};
    bool m_hasThread = false;
    void (*m_entry)(T*) = nullptr;
    T* m_arg = nullptr;
    visaLibHandle m_bundle = nullptr;
    std::atomic<bool> m_finished{true};

    // Starts the worker; VI_ERROR_SYSTEM_ERROR when no thread could be made.
    ViStatus Start(void (*entry)(T*), T* arg, visaLibHandle bundle = nullptr) {
        m_entry = entry;
        m_arg = arg;
        m_bundle = bundle;
        m_finished = false;
        if (pthread_create(&m_thread, nullptr, &tThreadManager::ThreadStub, this) != 0) {
            m_finished = true;
            return VI_ERROR_SYSTEM_ERROR;
        }
        m_hasThread = true;
        return VI_SUCCESS;
    }

    static void* ThreadStub(void* self) {
        auto* h = static_cast<tThreadManager*>(self);
        pthread_testcancel();
        if (h->m_entry != nullptr) h->m_entry(h->m_arg);
        h->m_finished = true;
        return nullptr;
    }

    // Polls every 10 ms until the worker finished or `ms` passed. Finished:
    // joined, VI_SUCCESS. Else VI_ERROR_TMO, or with `force` the thread is
    // cancelled and VI_ERROR_CLOSING_FAILED returned.
    ViStatus WaitForThread(ViUInt32 ms, bool force) {
        const ViUInt32 start = visaGetTickCount();
        while (!m_finished) {
            visaSleep(10);
            if (visaGetTickCount() - start >= ms) break;
        }
        if (m_finished) {
            if (m_hasThread) pthread_join(m_thread, nullptr);
            m_hasThread = false;
            return VI_SUCCESS;
        }
        if (!force) return VI_ERROR_TMO;
        if (m_hasThread) {
            // The thread is abandoned after cancellation: it may be blocked
            // where cancellation does not reach, so it is detached, not joined.
            pthread_cancel(m_thread);
            pthread_detach(m_thread);
        }
        m_hasThread = false;
        m_finished = true;
        return VI_ERROR_CLOSING_FAILED;
    }

    // WaitForThread's results without its polling: joins the worker as soon
    // as it returns (for a worker already told to stop), waiting at most `ms`
    // on the monotonic clock.
    ViStatus JoinThread(ViUInt32 ms, bool force) {
        if (!m_hasThread) {
            m_finished = true;
            return VI_SUCCESS;
        }
        timespec end{};
        clock_gettime(CLOCK_MONOTONIC, &end);
        end.tv_sec += ms / 1000;
        end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (end.tv_nsec >= 1000000000L) {
            ++end.tv_sec;
            end.tv_nsec -= 1000000000L;
        }
        int rc;
        do rc = pthread_clockjoin_np(m_thread, nullptr, CLOCK_MONOTONIC, &end);
        while (rc == EINTR);
        if (rc == 0) {
            m_hasThread = false;
            m_finished = true;
            return VI_SUCCESS;
        }
        return WaitForThread(0, force);
    }
};

}  // namespace qv::carriol
