// A simulated message-based instrument: the behaviour every front end (raw
// socket, VXI-11, HiSLIP) shares. A front end cuts the byte
// stream into messages and sends back what handle() answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::siminstr {

// What the instrument does with one message.
struct Reply {
    std::string data;                       // bytes sent back as they stand (empty: no reply)
    std::chrono::milliseconds delay{0};     // wait before answering
    bool drop = false;                      // close the connection instead of answering
    bool reset = false;                     // with drop: abort it (peer sees a reset)
    std::vector<std::string> chunks;        // when set: sent as separate segments, `gap` apart
    std::chrono::milliseconds gap{0};

    static Reply text(std::string data, std::chrono::milliseconds delay = {}) {
        Reply r;
        r.data = std::move(data);
        r.delay = delay;
        return r;
    }
    static Reply dropped(bool reset = false) {
        Reply r;
        r.drop = true;
        r.reset = reset;
        return r;
    }
    static Reply inChunks(std::vector<std::string> chunks, std::chrono::milliseconds gap) {
        Reply r;
        r.chunks = std::move(chunks);
        r.gap = gap;
        return r;
    }
};

class InstrumentModel {
public:
    explicit InstrumentModel(std::string idn = "Corvane,SIM-1000,SN0001,1.0");

    // Answers one message (its terminator already removed). IEEE 488.2
    // basics are built in: "*IDN?", "*STB?", "*TRG", "*CLS", "*RST", and
    // "ECHO <text>" answers "<text>\n"; scripted commands take precedence.
    // Thread-safe.
    Reply handle(std::string_view message);

    void setIdn(std::string idn);
    void setStatusByte(uint8_t stb);
    // Scripts the answer to one exact command (compared ignoring case).
    void script(std::string command, Reply reply);
    void clearScripts();

    uint8_t statusByte() const;
    unsigned triggerCount() const;
    unsigned clearCount() const;
    // Every message received, in order.
    std::vector<std::string> received() const;
    void clearReceived();

private:
    mutable std::mutex m_mutex;
    std::string m_idn;
    uint8_t m_stb = 0;
    unsigned m_triggers = 0;
    unsigned m_clears = 0;
    std::map<std::string, Reply> m_scripts;  // key upper-cased
    std::vector<std::string> m_received;
};

}  // namespace qv::siminstr
