// A connection-oriented DCE/RPC test server on the runtime's PDU codec:
// several interfaces, bind and alter_context, fragmentation both ways at any
// size, big-endian replies, the endpoint mapper, scripted faults and a record
// of everything received. One thread per connection, reclaimed when the
// connection ends; a connection whose thread cannot start, or that comes
// when descriptors or memory run out, is refused alone.
// Loopback only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/platform/qvrpc/pdu.h"

namespace qv::rpcsrv {

// One request as the handler sees it.
struct Call {
    RPC_SYNTAX_IDENTIFIER iface{};
    uint16_t opnum = 0;
    bool hasObject = false;
    RPC_UUID object{};
    bool requestBigEndian = false;
    std::vector<uint8_t> stub;
    bool replyBigEndian = false;  // the byte order the answer's stub must use
    unsigned connection = 0;      // the connection it came on (1 for the first accepted)
};

struct Answer {
    std::vector<uint8_t> stub;
    bool fault = false;
    uint32_t faultStatus = 0;
    static Answer faulted(uint32_t status) {
        Answer a;
        a.fault = true;
        a.faultStatus = status;
        return a;
    }
};
using Handler = std::function<Answer(const Call&)>;

// What the server received, in order.
struct Record {
    unsigned connection = 0;  // 1 for the first accepted connection
    uint8_t ptype = 0;
    uint32_t callId = 0;
    uint16_t opnum = 0;
    uint16_t contextId = 0;
    bool hasObject = false;
    RPC_UUID object{};
    unsigned fragments = 1;
    std::vector<uint8_t> stub;  // requests: the reassembled stub data
};

// A misbehaviour for the next request (bind_nak: the next bind).
struct Script {
    enum Kind {
        FaultStatus,   // answer with a fault PDU carrying `value`
        BindNak,       // refuse the next bind
        CloseMidReply, // send part of the reply, then close
        Delay,         // answer after `delay`
        WrongCallId,   // answer under another call id
        Raw,           // send `raw` in place of the answer (then go on reading)
        RawThenClose,  // send `raw`, then close
        Hang,          // never answer
    };
    Script(Kind k = Hang, uint32_t v = 0, std::chrono::milliseconds d = {}, std::vector<uint8_t> r = {})
        : kind(k), value(v), delay(d), raw(std::move(r)) {}
    Kind kind;
    uint32_t value;
    std::chrono::milliseconds delay;
    std::vector<uint8_t> raw;
};

class RpcServer {
public:
    struct Options {
        std::string address = "127.0.0.1";
        uint16_t port = 0;  // 0: any free port
        uint16_t maxRecvFrag = qvrpc::kOfferedFragSize;
        uint16_t maxXmitFrag = qvrpc::kOfferedFragSize;
        bool bigEndian = false;
        // Connection threads at once (0: as many as the system starts); a
        // connection beyond them is refused as when its thread cannot start.
        unsigned maxThreads = 0;
    };
    RpcServer();
    explicit RpcServer(Options o);
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    void addInterface(const RPC_SYNTAX_IDENTIFIER& iface, Handler h);
    // Answers ept_map for `iface` with `port` (serve this on port 135).
    void addMapping(const RPC_SYNTAX_IDENTIFIER& iface, uint16_t port);
    void script(Script s);
    // Called (on the connection's thread) for every request received.
    void setObserver(std::function<void(const Record&)> f);
    // Called (on the connection's thread) when a connection has ended.
    void setConnectionEnded(std::function<void(unsigned connection)> f);
    // Every later request with this operation number gets a fault.
    void faultOn(uint16_t opnum, uint32_t status);
    void setBigEndian(bool on);
    void setReplyFragment(uint16_t bytes);  // largest reply fragment sent

    uint16_t port() const { return m_port; }
    std::vector<Record> records() const;
    void clearRecords();
    unsigned connections() const;
    // Connections open now (accepted and not yet ended).
    unsigned openConnections() const;
    // Connection threads not yet reclaimed (a thread is reclaimed when the
    // next connection is accepted after its own ended).
    unsigned threads() const;
    // Waits until exactly `n` connections are open (false on timeout).
    bool waitForOpenConnections(unsigned n, std::chrono::milliseconds limit);
    // Waits until a request with this opnum has arrived (false on timeout).
    bool waitForRequest(uint16_t opnum, std::chrono::milliseconds limit);
    void stop();

private:
    struct Conn;
    void acceptLoop();
    int acceptWhenShort();
    void reapThreads();
    bool startThread(const std::shared_ptr<Conn>& c);
    void serve(std::shared_ptr<Conn> c);
    bool handleBind(Conn& c, const qvrpc::Header& h, const std::vector<uint8_t>& pdu);
    bool handleRequest(Conn& c, const qvrpc::Header& h, const std::vector<uint8_t>& pdu);
    bool sendReply(Conn& c, uint32_t callId, uint16_t ctxId, const Answer& a);
    Answer mapEndpoint(const Call& call);
    bool takeScript(bool forBind, Script& out);

    Options m_opt;
    int m_listen = -1;
    int m_spare = -1;  // a descriptor given up to refuse a connection when none is left
    uint16_t m_port = 0;
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopping = false;
    std::vector<std::pair<RPC_SYNTAX_IDENTIFIER, Handler>> m_ifaces;
    std::vector<std::pair<RPC_SYNTAX_IDENTIFIER, uint16_t>> m_mappings;
    std::deque<Script> m_scripts;
    std::function<void(const Record&)> m_observer;
    std::function<void(unsigned)> m_connectionEnded;
    std::vector<std::pair<uint16_t, uint32_t>> m_opFaults;
    std::vector<Record> m_records;
    std::vector<std::shared_ptr<Conn>> m_conns;
    std::map<unsigned, std::thread> m_threads;  // by connection number
    std::vector<unsigned> m_ended;              // connections whose threads are ending
    unsigned m_accepted = 0;
    uint32_t m_nextGroup = 0x1000;
    uint16_t m_replyFrag;
};

}  // namespace qv::rpcsrv
