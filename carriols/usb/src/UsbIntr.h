// Interrupt-IN pollers: one thread per polled endpoint of a connection,
// shared by the sessions that use it (reference counted by the connection).
// The USBTMC poller drives the engine's Interrupt-IN side (status bytes,
// service requests, vendor notifications); the RAW poller reads the
// endpoint itself and hands every packet to the sessions as an event.
#pragma once

#include "UsbDev.h"

#include <visa.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace usblink {

class CUsbConnection;

class CUsbIntr {
public:
    CUsbIntr(CUsbConnection& conn, ViUInt8 endpoint) : m_conn(conn), m_endpoint(endpoint) {}
    virtual ~CUsbIntr();
    CUsbIntr(const CUsbIntr&) = delete;
    CUsbIntr& operator=(const CUsbIntr&) = delete;

    ViUInt8 endpoint() const { return m_endpoint; }
    int m_refCount = 1;  // the sessions holding it (changed under the carriol semaphore)

    virtual ViStatus EnableEvent(ViEventType type) = 0;
    virtual ViStatus DisableEvent(ViEventType type) = 0;
    virtual bool EventUsbIntrEnabled() const = 0;
    virtual bool AnyEventsEnabled() const = 0;
    virtual ViStatus SetMaxIntrUserSize(ViUInt32 size) = 0;
    // Disables what is enabled and stops the thread (the last release).
    virtual ViStatus Cleanup() = 0;

    // Stops the thread within 2000 ms of the first abort of its read. Called
    // on the thread itself (from a handler) it only asks it to stop: the
    // thread ends when the handler has returned.
    ViStatus FinishPollingThread();
    bool running() const { return m_running; }

    // Deletes a poller its connection lets go of. One whose thread is the
    // caller (a handler closing its session) cannot be deleted under the
    // handler: it is kept, with `conn`, until a later reap on another thread
    // joins its thread and deletes both.
    static void Dispose(std::unique_ptr<CUsbIntr> intr, std::shared_ptr<CUsbConnection> conn);
    // Joins and deletes the disposed pollers whose thread has left its loop;
    // with `all` (process teardown) every one, waiting for its handler to
    // return, so no thread runs the carriol's code once it is gone.
    static void ReapDisposed(bool all);

protected:
    // True on this poller's own thread (in a handler).
    bool onOwnThread() const;
    // Starts the thread; VI_ERROR_SYSTEM_ERROR when it cannot run.
    ViStatus CreateInterruptThread();
    // One read of the endpoint (the thread's loop body) and what stops one.
    virtual ViStatus pollOnce() = 0;
    virtual void abortRead() = 0;
    virtual void prepareStart() {}
    virtual void afterError(ViStatus) {}

    CUsbConnection& m_conn;
    const ViUInt8 m_endpoint;

private:
    void threadBody();

    std::thread m_thread;
    // The poller's thread, known without thread-local state: the carriol may
    // be unloaded, and a thread-local variable of an unloaded image is left
    // behind in every thread that touched it.
    std::atomic<std::thread::id> m_threadId{};
    std::atomic<bool> m_started{false}, m_stop{false}, m_ended{false};
    std::atomic<bool> m_threadSet{false};  // m_thread holds the running thread
    bool m_running = false;
    // Set by Dispose on the thread itself: the connection share it keeps and
    // its link in the list of disposed pollers.
    std::shared_ptr<CUsbConnection> m_keepConn;
    CUsbIntr* m_nextDisposed = nullptr;
};

// The one poller of a USBTMC connection.
class CUsbTmcIntr : public CUsbIntr {
public:
    using CUsbIntr::CUsbIntr;
    ~CUsbTmcIntr() override;
    ViStatus Initialize(ViUInt32 bufferSize, bool startNow);
    ViStatus EnableEvent(ViEventType type) override;
    ViStatus DisableEvent(ViEventType type) override;
    bool EventUsbIntrEnabled() const override { return running() && m_usbIntrCount > 0; }
    bool AnyEventsEnabled() const override { return running() && (m_usbIntrCount > 0 || m_srqCount > 0); }
    ViStatus SetMaxIntrUserSize(ViUInt32 size) override;
    ViStatus Cleanup() override;

protected:
    ViStatus pollOnce() override;
    void abortRead() override;
    void prepareStart() override;

private:
    int m_usbIntrCount = 0, m_srqCount = 0;  // outstanding enables (under the session list lock)
};

// The poller of one interrupt-IN endpoint of a RAW connection.
class CUsbRawIntr : public CUsbIntr {
public:
    using CUsbIntr::CUsbIntr;
    ~CUsbRawIntr() override;
    ViStatus Initialize(ViUInt16 packetSize, ViUInt32 bufferSize);
    ViStatus EnableEvent(ViEventType type) override;
    ViStatus DisableEvent(ViEventType type) override;
    bool EventUsbIntrEnabled() const override { return running() && m_enableCount > 0; }
    bool AnyEventsEnabled() const override { return EventUsbIntrEnabled(); }
    ViStatus SetMaxIntrUserSize(ViUInt32 size) override;
    ViStatus Cleanup() override;

protected:
    ViStatus pollOnce() override;
    void abortRead() override;
    void afterError(ViStatus st) override;

private:
    ViUInt16 m_packetSize = 0;
    std::vector<ViUInt8> m_buffer;  // replaced only while the thread is stopped, or by the thread itself
    ViUInt32 m_pendingSize = 0;     // a size set from a handler, taken by the thread at its next read
    int m_enableCount = 0;          // outstanding enables (under the session list lock)
    tAsyncInfo m_info;
};

}  // namespace usblink
