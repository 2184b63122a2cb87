// VXI-11 front end of the simulated instrument: the core channel
// (DEVICE_CORE, registered with the host's portmapper), the abort channel
// (DEVICE_ASYNC) and the interrupt channel back to the client
// (device_intr_srq). Messages written with END go to the model; its replies
// are read back with device_read.
//
// The instrument has the devices "inst0" and "inst1"; a link to any other
// name is refused with error 3 (device not accessible).
//
// Scripted faults let tests drive the client's error paths: error codes for
// the next call of a procedure, a receive size, short reads without a
// reason, replies cut into several record-mark fragments, reads that never
// answer (until aborted or the next call arrives), and dropped links.
#pragma once

#include <qv/testing/sim/instrument/InstrumentModel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::siminstr {

// One call as the server decoded it.
struct Vxi11Call {
    uint32_t program = 0;
    uint32_t proc = 0;
    int32_t lid = 0;
    int32_t flags = 0;
    uint32_t ioTimeout = 0;
    uint32_t lockTimeout = 0;
    uint32_t size = 0;  // device_write: data bytes; device_read: requestSize
    std::string text;   // device_write data; create_link device name
};

class Vxi11Server {
public:
    static constexpr uint32_t kProgCore = 0x0607AF;
    static constexpr uint32_t kProgAsync = 0x0607B0;
    static constexpr uint32_t kProgIntr = 0x0607B1;

    explicit Vxi11Server(InstrumentModel& model);
    ~Vxi11Server();
    Vxi11Server(const Vxi11Server&) = delete;
    Vxi11Server& operator=(const Vxi11Server&) = delete;

    // Listens for the core channel on `port` (0: a free one) and for the
    // abort channel on a free port, and serves in the background. With
    // `registerPortmapper` the core port is registered with the portmapper
    // (see registered()). Returns the core port, or 0 with errno set.
    uint16_t start(uint16_t port = 0, const std::string& bindAddress = "127.0.0.1", bool registerPortmapper = true);
    // Unregisters, stops listening, ends every connection, joins threads.
    void stop();

    uint16_t port() const { return m_corePort; }
    uint16_t abortPort() const { return m_abortPort; }
    bool registered() const { return m_registered; }

    // maxRecvSize announced by create_link (default 1024).
    void setMaxRecvSize(uint32_t bytes);
    // device_read hands out at most this many bytes per call, without a
    // reason while more of the message is left (0: no limit).
    void setReadChunk(uint32_t bytes);
    // Replies go out in record-mark fragments of at most this many bytes
    // (0: one fragment).
    void setReplyFragment(uint32_t bytes);
    // The next call of `proc` answers `error` without doing anything.
    void failNext(uint32_t proc, int32_t error);
    // device_read calls get no answer: an abort answers them with error 23,
    // the next call on the connection drops them.
    void setStallReads(bool stall);
    // device_read calls start this long after they arrived, as on a busy
    // instrument: an abort meanwhile finds no call to end and is dropped.
    void setReadDelay(std::chrono::milliseconds delay);
    // Sets the status byte with the request bit (0x40) and sends
    // device_intr_srq on the interrupt channel of every link with service
    // requests enabled. Returns how many were sent.
    unsigned requestService(uint8_t stb);
    // Closes every core and interrupt connection, as if the instrument went away.
    void dropLinks();

    std::vector<Vxi11Call> calls() const;
    void clearCalls();
    bool remote() const;
    unsigned linkCount() const;

private:
    struct Link {
        int32_t lid = 0;
        int connId = 0;
        bool srqEnabled = false;
        std::string srqHandle;
        bool abort = false;
        std::string input;  // written without END so far
        // Replies not yet read, one per message, each from the time it is
        // ready; every link reads only its own.
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> output;
    };
    struct Conn {
        int fd = -1;
        int id = 0;
        bool abortChannel = false;
        int intrFd = -1;
        bool inputBuffered = false;  // bytes of the next call already read ahead
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop(int listenFd, bool abortChannel);
    void serve(Conn* conn);
    // Handles one call message; false to drop the connection.
    bool dispatch(Conn* conn, const std::string& message);
    bool sendReply(Conn* conn, const std::string& reply);
    void closeIntr(Conn* conn);
    void reapFinished();

    InstrumentModel& m_model;
    int m_coreFd = -1;
    int m_abortFd = -1;
    uint16_t m_corePort = 0;
    uint16_t m_abortPort = 0;
    bool m_registered = false;
    std::atomic<bool> m_stopping{false};
    std::thread m_coreThread;
    std::thread m_abortThread;

    mutable std::mutex m_mutex;  // everything below
    std::condition_variable m_cv;
    std::list<Conn> m_conns;
    int m_nextConnId = 1;
    int32_t m_nextLid = 1;
    std::map<int32_t, Link> m_links;
    int32_t m_lockOwner = 0;           // 0: unlocked
    bool m_remote = false;
    uint32_t m_maxRecvSize = 1024;
    uint32_t m_readChunk = 0;
    uint32_t m_fragment = 0;
    bool m_stallReads = false;
    std::chrono::milliseconds m_readDelay{0};
    std::map<uint32_t, int32_t> m_failNext;
    std::vector<Vxi11Call> m_calls;
};

}  // namespace qv::siminstr
