// Connections: the sessions of one interface share one claimed handle (and,
// for USBTMC, one protocol engine). A device that was lost is reconnected
// the next time a session uses it.
#pragma once

#include "UsbDev.h"
#include "UsbIntr.h"
#include "UsbParser.h"
#include "UsbTmc.h"

#include <visa.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace usblink {

// One class serves both kinds (and keeps the process's list and the
// plug-and-play state itself): a USBTMC connection is one with an engine.
class CUsbConnection : public std::enable_shared_from_this<CUsbConnection> {
public:
    explicit CUsbConnection(const tParseArgs& key) : m_key(key) {}
    ~CUsbConnection();
    CUsbConnection(const CUsbConnection&) = delete;
    CUsbConnection& operator=(const CUsbConnection&) = delete;

    // Opens the interface (and initialises the engine of a USBTMC one); a
    // RAW interface keeps the alternate setting the device reports.
    ViStatus FirstConnect();
    // True when connected, or reconnected now under the carriol semaphore
    // (waited for at most `semTmo` ms).
    bool AttemptReconnectIfNecessary(ViUInt32 semTmo = VI_TMO_INFINITE);
    bool IsConnected() const { return m_connected; }
    // Marks the device lost under the carriol semaphore; false when that
    // could not be taken within `semTmo` ms (nothing changed).
    bool ReportConnectionLost(ViUInt32 semTmo = VI_TMO_INFINITE);
    // Re-reads the endpoints and the class information for another
    // alternate setting of the interface.
    ViStatus UpdateRsrcInfo(ViUInt8 alternate);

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
    // the connection that enabled it (a RAW session: of the Interrupt-IN
    // pipe `ep` it selected).
    void RaiseEvents(bool srq, const ViUInt8* data, ViUInt32 size, ViUInt8 ep = 0);

    // The interrupt object of an Interrupt-IN endpoint, one per endpoint
    // (USBTMC: one per connection), counted by its users: an existing one
    // gains a user and the size; else, with `create`, a new one (its thread
    // started when `startNow`), else VI_ERROR_INV_OBJECT. Under the carriol
    // semaphore.
    ViStatus GetUsbIntr(ViUInt8 ep, ViUInt16 maxPacket, ViUInt32 maxIntrSize, CUsbIntr** out, bool create,
                        bool startNow);
    // Drops a user; the last one stops and deletes it (the stop's status).
    // Its own thread (a handler) deletes it later, when the handler returns.
    ViStatus ReleaseUsbIntr(CUsbIntr* intr);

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
    // Null when none could be made (VI_ERROR_ALLOC to the open).
    static std::shared_ptr<CUsbConnection> AddSession(const tParseArgs& key, ViSession vi, bool* created);
    // Leaves the connection; the last session's leave closes it.
    // VI_ERROR_RSRC_NFOUND when the session was not on it,
    // VI_ERROR_CLOSING_FAILED when closing it failed.
    static ViStatus RemoveSession(const std::shared_ptr<CUsbConnection>& c, ViSession vi);

private:
    ViStatus open(tUsbHandle* h, tInterfaceDesc* desc);
    // Stops and deletes the interrupt objects; the first failure.
    ViStatus cleanupIntrs();
    // Gives the interface back, once.
    void closeDevice();

    const tParseArgs m_key;
    tUsbHandle m_h;
    tDeviceInfo m_info;
    tInterfaceDesc m_desc;
    std::atomic<bool> m_connected{false};
    std::unique_ptr<CUsbTmcProtocol> m_tmc;
    std::vector<std::unique_ptr<CUsbIntr>> m_intrs;  // under the carriol semaphore
};

}  // namespace usblink
