// A remote VISA server for tests, on RpcServer: both remote VISA interfaces,
// decoded and answered from the same table as the client stubs.
//  - Echo mode answers every procedure with values derived from its
//    operation number (echoValue) and keeps the decoded in parameters, so a
//    test can round-trip all 107 procedures.
//  - Instrument mode serves sessions on simulated instruments
//    (testing/sim/instrument's model): find, parse, open and close, read and
//    write, status byte, trigger, clear, lock, events pushed with pushEvent,
//    and every attribute procedure (each width, boolean, string, 64-bit)
//    on the session's attributes, which its reads follow (time-out,
//    termination character); other procedures answer VI_ERROR_NSUP_OPER.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <qv/testing/fakes/remote-visa-server/RpcServer.h>
#include <qv/testing/sim/instrument/InstrumentModel.h>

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
    // An attribute the instrument's sessions have besides the common ones
    // (time-out, termination, END, I/O protocol, resource name and class ...),
    // with the value they start from; set before the sessions open.
    void addInstrumentAttribute(const std::string& resource, uint32_t attribute, uint64_t value, bool readOnly = false);
    // Access word of the security procedure: rights in bits 0-3, protocol
    // version in bits 8-15.
    void setAccessWord(uint32_t word);
    // Queues an event for the handler-event wait of a remote session; the
    // reply names the client session that enabled events, or `clientSession`
    // when that is not 0.
    void pushEvent(uint32_t rsession, std::string attrList, std::string opName = "", uint32_t clientSession = 0);
    // Queues an event for viWaitOnEvent (the queue mechanism) of a remote
    // session: the wait answers a new event object whose attributes are the
    // event type, these 32-bit numbers and, as VI_ATTR_USB_RECV_INTR_DATA,
    // these bytes; closing the object removes it. The wait's buffer form also
    // hands over what the session's asynchronous read got.
    void queueEvent(uint32_t rsession, uint32_t eventType, std::map<uint32_t, uint32_t> numbers = {},
                    std::vector<uint8_t> data = {});
    // Event objects handed out by viWaitOnEvent and not closed yet.
    size_t openEventObjects() const;
    // Instrument mode: every later reply of `op` carries `value` in out
    // parameter `param` (an integer) or `bytes` (an array), whatever the
    // served value was: a hostile server.
    void overrideOut(uint32_t op, unsigned param, uint64_t value);
    void overrideOutArray(uint32_t op, unsigned param, std::vector<uint8_t> bytes);
    // Handler-event waits stay blocked, even past their session's close,
    // until the server stops (a hung event wait).
    void holdEventWaits(bool on);
    // Handler-event waits blocked in the server now.
    unsigned eventWaiters() const;
    // Remote sessions open now, and the last one opened (0: none).
    size_t openSessions() const;
    uint32_t lastSession() const;

    // Echo mode: the value every out integer of (op, param) takes, and the
    // byte k of an out array.
    static uint64_t echoValue(bool security, uint32_t op, unsigned param, unsigned size);
    static uint8_t echoByte(uint32_t op, unsigned param, size_t k) { return uint8_t(op * 7 + param * 13 + k); }
    // The decoded in parameters of the last call of (interface, op).
    Params lastCall(bool security, uint32_t op) const;

private:
    // One attribute of a session: a number (kept to its width), a boolean
    // (0 or 1) or a text.
    struct Attribute {
        uint64_t value = 0;
        std::string text;
        unsigned size = 4;  // bytes of a number; 0: a text
        bool boolean = false;
        bool readOnly = false;
        bool bytes = false;  // a text read as bytes alone, without a NUL
    };
    struct QueuedEvent {
        uint32_t type;
        std::map<uint32_t, Attribute> attributes;
    };
    struct Session {
        std::string resource;
        siminstr::InstrumentModel* model = nullptr;
        std::string pending;  // bytes the instrument answered, not yet read
        std::map<uint32_t, Attribute> attributes;
        uint32_t clientSession = 0;
        struct Event {
            std::string attrList, opName;
            uint32_t clientSession;
        };
        std::deque<Event> events;
        std::deque<QueuedEvent> queued;  // for viWaitOnEvent
        std::string asyncData;  // what a read started by ReadAsync got
        unsigned connection = 0;  // the connection that opened it
        bool abort = false;       // viTerminate asked a read to end
        uint64_t number(uint32_t attribute) const;
    };
    // Locks of one resource, by remote session.
    struct Locks {
        uint32_t exclusive = 0;
        std::set<uint32_t> shared;
        std::string sharedKey;
    };
    bool lockedOut(uint32_t id, const Session& s) const;
    void dropSession(uint32_t id);
    Answer handle(bool security, const Call& call);
    void serveInstruments(uint32_t op, const Params& in, Params& out, const Call& call);
    bool serveAttribute(uint32_t op, const Params& in, Params& out, unsigned at,
                        std::map<uint32_t, Attribute>& attributes);
    std::map<uint32_t, Attribute> sessionAttributes(const std::string& resource) const;
    std::vector<std::string> match(const std::string& expr) const;

    RpcServer& m_server;
    Mode m_mode;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopping = false;
    uint32_t m_access = (64u << 8) | 1;
    std::map<std::string, siminstr::InstrumentModel*> m_instruments;
    std::map<std::string, std::map<uint32_t, Attribute>> m_instrumentAttributes;
    std::map<uint32_t, Session> m_sessions;
    std::map<uint32_t, std::vector<std::string>> m_findLists;
    std::map<uint32_t, std::map<uint32_t, Attribute>> m_eventObjects;
    uint32_t m_nextHandle = 0x100;
    std::map<std::pair<bool, uint32_t>, Params> m_last;
    std::map<std::pair<uint32_t, unsigned>, uint64_t> m_overrides;
    std::map<std::pair<uint32_t, unsigned>, std::vector<uint8_t>> m_arrayOverrides;
    uint32_t m_lastSession = 0;
    bool m_holdEvents = false;
    unsigned m_eventWaiters = 0;
    std::map<std::string, Locks> m_locks;
};

}  // namespace qv::rpcsrv
