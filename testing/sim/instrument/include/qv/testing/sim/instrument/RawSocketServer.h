// Raw-socket front end of the simulated instrument: a TCP server whose
// messages end with a line feed (a trailing carriage return is dropped), as a
// LAN instrument's SOCKET port (5025) speaks.
#pragma once

#include <qv/testing/sim/instrument/InstrumentModel.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qv::siminstr {

class Workers;

class RawSocketServer {
public:
    static constexpr uint16_t kDefaultPort = 5025;

    explicit RawSocketServer(InstrumentModel& model);
    ~RawSocketServer();
    RawSocketServer(const RawSocketServer&) = delete;
    RawSocketServer& operator=(const RawSocketServer&) = delete;

    // Listens on the address and port (0: a free port) and serves in the
    // background. Returns the bound port, or 0 with errno set.
    uint16_t start(uint16_t port = kDefaultPort, const std::string& bindAddress = "127.0.0.1");
    // Stops listening, ends every connection and joins the threads.
    void stop();

    uint16_t port() const { return m_port; }
    unsigned connectionCount() const { return m_accepted.load(); }
    // Closes every open connection as if the instrument went away.
    void dropConnections(bool reset);

private:
    struct Conn {
        int fd = -1;
        std::atomic<bool> done{false};
    };
    void acceptLoop();
    void serve(Conn* conn);

    InstrumentModel& m_model;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<unsigned> m_accepted{0};
    std::thread m_acceptThread;
    std::mutex m_connMutex;
    std::list<Conn> m_conns;
    std::unique_ptr<Workers> m_workers;  // serve m_conns
};

}  // namespace qv::siminstr
