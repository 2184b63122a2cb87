// Connections: the sessions of one interface share one claimed handle (and,
// for USBTMC, one protocol engine). A device that was lost is reconnected
// the next time a session uses it.
#pragma once

#include "UsbDev.h"
#include "UsbParser.h"
#include "UsbTmc.h"

#include <visa.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace usblink {

class CUsbConnection {
public:
    explicit CUsbConnection(const tParseArgs& key) : m_key(key) {}
    ~CUsbConnection();
    CUsbConnection(const CUsbConnection&) = delete;
    CUsbConnection& operator=(const CUsbConnection&) = delete;

    // Opens the interface (and initialises the engine of a USBTMC one).
    ViStatus FirstConnect();
    // True when connected, or reconnected now (under the carriol semaphore).
    bool AttemptReconnectIfNecessary();
    void ReportConnectionLost() { m_connected = false; }

    // Runs `op` with the reconnection rule: up to two rounds of (reconnect
    // when lost, run; VI_ERROR_CONN_LOST marks it lost).
    template <class Op>
    ViStatus WithDevice(Op&& op) {
        for (int round = 0; round < 2; ++round) {
            if (!AttemptReconnectIfNecessary()) return VI_ERROR_CONN_LOST;
            const ViStatus st = op();
            if (st != VI_ERROR_CONN_LOST) return st;
            ReportConnectionLost();
        }
        return VI_ERROR_CONN_LOST;
    }

    // Raises a service request or a USB interrupt event on every session of
    // the connection that enabled it.
    void RaiseEvents(bool srq, const ViUInt8* data, ViUInt32 size);
    // The Interrupt-IN poller runs while any session wants interrupt events;
    // a RAW interface's poller reads `intrEp` (0: the first Interrupt-IN).
    void StartPolling(ViUInt8 intrEp = 0);
    void StopPolling();
    // The endpoint the RAW poller reads; 0 when it does not run.
    ViUInt8 PollingEndpoint();

    const tParseArgs& key() const { return m_key; }
    const tUsbHandle& handle() const { return m_h; }
    const tDeviceInfo& info() const { return m_info; }
    tInterfaceDesc& desc() { return m_desc; }
    CUsbTmcProtocol* tmc() { return m_tmc.get(); }

    // Sessions on it (guarded by SessionListLock()).
    std::vector<ViSession> sessions;
    // Maximum interrupt size of a session (bytes of an event), by session.
    static ViUInt16 MaxIntrSize(ViSession vi);
    // Whether a RAW session takes the interrupt data of endpoint `ep`.
    static bool TakesIntr(ViSession vi, ViUInt8 ep);

    static std::recursive_mutex& SessionListLock();
    // The connection of a key, created when missing; the session joins it.
    static std::shared_ptr<CUsbConnection> AddSession(const tParseArgs& key, ViSession vi, bool* created);
    // Leaves the connection; the last session's leave closes it.
    static void RemoveSession(const std::shared_ptr<CUsbConnection>& c, ViSession vi);

private:
    ViStatus open(tUsbHandle* h);
    void pollLoop();

    const tParseArgs m_key;
    tUsbHandle m_h;
    tDeviceInfo m_info;
    tInterfaceDesc m_desc;
    std::atomic<bool> m_connected{false};
    std::unique_ptr<CUsbTmcProtocol> m_tmc;
    std::mutex m_pollLock;
    std::thread m_poller;
    std::atomic<bool> m_stopPoll{false};
    // RAW interrupt pipe polling (no engine).
    tAsyncInfo m_intrInfo;
    ViUInt8 m_pollEp = 0;
};

}  // namespace usblink
