// HiSLIP front end of the simulated instrument: a server speaking IVI-6.1 on
// two connections per session (sync and async channel), answering each
// DataEnd-terminated message with what the model replies.
//
// Locks are the server's: while one session holds the exclusive lock, or a
// set of sessions the shared lock, the data and trigger messages of every
// other session wait until the lock is released (or its holder's connection
// ends).
//
// Beside the normal protocol it carries scripted faults for tests: replies
// cut into several Data messages, stale answers, interrupted exchanges,
// a reply dropped half way, a dropped async channel, server-initiated service
// requests and any maximum message size.
#pragma once

#include <qv/testing/sim/instrument/InstrumentModel.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::siminstr {

class BufferedReader;
class Workers;

class HislipServer {
public:
    static constexpr uint16_t kDefaultPort = 4880;
    static constexpr uint16_t kVendorId = 0x5156;  // "QV"

    // One message header as it arrived (payload not kept).
    struct Message {
        bool async;
        uint8_t type;
        uint8_t control;
        uint32_t param;
        uint64_t length;
    };

    enum class Interrupt { None, SyncFirst, AsyncFirst };

    explicit HislipServer(InstrumentModel& model);
    ~HislipServer();
    HislipServer(const HislipServer&) = delete;
    HislipServer& operator=(const HislipServer&) = delete;

    // Listens (0: a free port) and serves in the background; the bound port,
    // or 0 with errno set.
    uint16_t start(uint16_t port = kDefaultPort, const std::string& bindAddress = "127.0.0.1");
    void stop();
    uint16_t port() const { return m_port; }

    // --- Behaviour -----------------------------------------------------------
    // Offer overlapped mode in InitializeResponse (default synchronized).
    void setOverlapped(bool on) { m_overlapped = on; }
    // The server's maximum message size, reported in size negotiation.
    void setMaxMessageSize(uint64_t n) { m_maxMessageSize = n; }
    // Replies go out in Data messages of at most this many payload bytes,
    // the last one a DataEnd (0: limited by the client's size only).
    void setReplyChunk(uint64_t n) { m_replyChunk = n; }
    // Answers `command` with `size` bytes of a fixed pattern, bypassing the
    // model (bulk transfers without copies).
    void setBulkReply(const std::string& command, size_t size);

    // --- Faults, each for the next reply -------------------------------------
    // An answer with an older message ID goes out before the real one.
    void staleReplyFirst() { m_staleNext = true; }
    // The exchange is reported interrupted on both channels, in this order,
    // before the reply.
    void interruptNextReply(Interrupt order) { m_interruptNext = order; }
    // Only `bytes` of the reply's payload go out, then both channels close.
    void dropMidReply(uint64_t bytes) {
        m_dropAfter = bytes;
        m_dropNext = true;
    }

    // After the reply's first message the async channel closes; the rest
    // follows a moment later.
    void dropAsyncMidReply() { m_dropAsyncMid = true; }

    // --- Faults now -----------------------------------------------------------
    // Closes every session's async channel.
    void dropAsyncChannels();
    // Sends AsyncServiceRequest with the status byte on every async channel.
    void sendServiceRequest(uint8_t stb);

    // --- Observations ---------------------------------------------------------
    std::vector<Message> messages() const;
    void clearMessages();
    unsigned sessionCount() const;
    uint64_t clientMaxMessageSize() const { return m_clientMax; }
    unsigned deviceClears() const { return m_deviceClears; }

private:
    struct Session;
    struct Conn {
        int fd = -1;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void serve(Conn* conn);
    void serveSync(BufferedReader& in, std::shared_ptr<Session> s);
    void serveAsync(BufferedReader& in, std::shared_ptr<Session> s);
    void reply(Session& s, uint32_t id, const std::string& data);
    void record(bool async, const uint8_t* hdr);
    uint8_t lockRequest(Session& s, uint8_t control, uint32_t timeoutMs, const std::string& key);
    // Holds a message of `s` back while another session's lock keeps it out
    // (an exclusive lock of another session, or a shared lock `s` is not in),
    // as a HiSLIP server does; false when the server stops.
    bool waitForAccess(const Session& s);

    InstrumentModel& m_model;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;

    mutable std::mutex m_mutex;  // sessions, messages, locks, bulk replies
    std::list<Conn> m_conns;
    std::unique_ptr<Workers> m_workers;  // serve m_conns
    std::vector<std::shared_ptr<Session>> m_sessions;
    std::vector<Message> m_messages;
    uint16_t m_nextSessionId = 1;
    std::string m_bulkCommand;
    std::shared_ptr<const std::string> m_bulkData;
    // Server-side locks: the exclusive holder (0 none) and shared holders.
    uint16_t m_exclusiveHolder = 0;
    std::set<uint16_t> m_sharedHolders;
    std::string m_sharedKey;

    std::atomic<bool> m_overlapped{false};
    std::atomic<uint64_t> m_maxMessageSize{1u << 20};
    std::atomic<uint64_t> m_replyChunk{0};
    std::atomic<uint64_t> m_clientMax{0};
    std::atomic<bool> m_staleNext{false};
    std::atomic<Interrupt> m_interruptNext{Interrupt::None};
    std::atomic<bool> m_dropNext{false};
    std::atomic<bool> m_dropAsyncMid{false};
    std::atomic<uint64_t> m_dropAfter{0};
    std::atomic<unsigned> m_deviceClears{0};
};

}  // namespace qv::siminstr
