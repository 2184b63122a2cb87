// A remote VISA server for tests, on RpcServer: both remote VISA interfaces,
// decoded and answered from the same table as the client stubs.
//  - Echo mode answers every procedure with values derived from its
//    operation number (echoValue) and keeps the decoded in parameters, so a
//    test can round-trip all 107 procedures.
//  - Instrument mode serves sessions on simulated instruments
//    (testing/instrument's model): find, parse, open and close, read and
//    write, status byte, trigger, clear, a few attributes, lock, events
//    pushed with pushEvent; other procedures answer VI_ERROR_NSUP_OPER.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qv/rpcsrv/RpcServer.h"
#include "qv/siminstr/InstrumentModel.h"

namespace qv::rpcsrv {

// Parameters of one call, by parameter index: integers in `value`, arrays
// in `array` (raw little-endian elements).
struct Params {
    std::vector<uint64_t> value;
    std::vector<std::vector<uint8_t>> array;
};

class RemoteVisaServer {
public:
    enum class Mode { Echo, Instruments };
    RemoteVisaServer(RpcServer& server, Mode mode);
    ~RemoteVisaServer();

    void addInstrument(std::string resource, siminstr::InstrumentModel* model);
    // Access word of the security procedure: rights in bits 0-3, protocol
    // version in bits 8-15.
    void setAccessWord(uint32_t word);
    // Queues an event for the handler-event wait of a remote session.
    void pushEvent(uint32_t rsession, std::string attrList, std::string opName = "");

    // Echo mode: the value every out integer of (op, param) takes, and the
    // byte k of an out array.
    static uint64_t echoValue(bool security, uint32_t op, unsigned param, unsigned size);
    static uint8_t echoByte(uint32_t op, unsigned param, size_t k) { return uint8_t(op * 7 + param * 13 + k); }
    // The decoded in parameters of the last call of (interface, op).
    Params lastCall(bool security, uint32_t op) const;

private:
    struct Session {
        std::string resource;
        siminstr::InstrumentModel* model = nullptr;
        std::string pending;  // bytes the instrument answered, not yet read
        uint32_t timeout = 2000;
        uint32_t clientSession = 0;
        std::deque<std::pair<std::string, std::string>> events;
    };
    Answer handle(bool security, const Call& call);
    void serveInstruments(uint32_t op, const Params& in, Params& out, const Call& call);
    std::vector<std::string> match(const std::string& expr) const;

    RpcServer& m_server;
    Mode m_mode;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopping = false;
    uint32_t m_access = (64u << 8) | 1;
    std::map<std::string, siminstr::InstrumentModel*> m_instruments;
    std::map<uint32_t, Session> m_sessions;
    std::map<uint32_t, std::vector<std::string>> m_findLists;
    uint32_t m_nextHandle = 0x100;
    std::map<std::pair<bool, uint32_t>, Params> m_last;
};

}  // namespace qv::rpcsrv
