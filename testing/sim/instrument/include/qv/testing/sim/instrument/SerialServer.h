// Serial front end of the simulated instrument: the instrument sits on the
// master side of a pseudo-terminal, and a serial session opens its slave
// device. Messages end with a line feed (a trailing carriage return is
// dropped), as on the raw-socket front end.
#pragma once

#include <qv/testing/sim/instrument/InstrumentModel.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace qv::siminstr {

class SerialServer {
public:
    explicit SerialServer(InstrumentModel& model);
    ~SerialServer();
    SerialServer(const SerialServer&) = delete;
    SerialServer& operator=(const SerialServer&) = delete;

    // Creates the pseudo-terminal and serves it in the background; with a
    // link path, also a symbolic link there to the slave device. Returns the
    // slave's path ("/dev/pts/N"), or "" with errno set.
    std::string start(const std::string& linkPath = "");
    void stop();

    const std::string& devicePath() const { return m_slavePath; }
    // Every byte the instrument received, as it arrived.
    std::string rawReceived() const;
    void clearRawReceived();
    // Sends bytes to the serial port as they stand (no reply to anything).
    bool sendRaw(const std::string& bytes);
    // While set, the instrument only records what arrives and answers nothing.
    void setSilent(bool silent) { m_silent = silent; }

private:
    void serve();
    bool writeAll(const char* data, size_t n);

    InstrumentModel& m_model;
    int m_master = -1;
    int m_slaveHold = -1;  // keeps the slave open, so the master never sees a hang-up
    int m_wake = -1;
    std::string m_slavePath;
    std::string m_linkPath;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_silent{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;  // m_raw
    std::mutex m_writeMutex;     // writes to the master
    std::string m_raw;
};

}  // namespace qv::siminstr
