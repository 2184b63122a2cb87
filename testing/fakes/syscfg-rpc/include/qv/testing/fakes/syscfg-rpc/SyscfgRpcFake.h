// A fake configuration server for tests: the `syscfgcore_rpcsvr` interface
// on testing/fakes/remote-visa-server's RpcServer, optionally with an
// endpoint mapper on TCP 135 that points the interface at it. Loopback only.
//
//  - SysapiGeneral (op 0) answers an XML result document chosen by the
//    request form's "Function" field: an answer set for that function, else
//    <fixtures>/<Function>.xml, else a document with hr 80004001.
//  - SysapiRegisterNotifications (op 1) creates a registration with a fresh
//    context handle; SysapiUnregisterNotifications (op 2) ends it and
//    answers a nil handle; SysapiWaitForNotification (op 3) answers the
//    registration's next queued event at once, or the first one queued while
//    it waits, or hr 1 (S_FALSE) after the poll time. An unknown context
//    handle gets fault status 6.
//  - Faults, delays, raw reply stubs and dropped replies can be injected per
//    operation number; requests are counted per operation and per function.
//
// Result texts are sent with their terminating NUL, as requests are.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qv/testing/fakes/remote-visa-server/RpcServer.h>

namespace qv::syscfgrpcfake {

// Interface 6063d211-7756-476d-a6c5-8089027e181a v1.0.
RPC_SYNTAX_IDENTIFIER interfaceId();

class Fake {
public:
    struct Options {
        uint16_t port = 0;           // 0: any free port
        bool mapper = true;          // serve the endpoint mapper on 135
        std::string fixtures;        // directory of <Function>.xml answers
        std::chrono::milliseconds poll{5000};  // longest wait before hr 1
        bool bigEndian = false;      // answer in big-endian byte order
    };
    explicit Fake(Options o);
    ~Fake();
    Fake(const Fake&) = delete;
    Fake& operator=(const Fake&) = delete;

    uint16_t port() const { return m_server.port(); }
    rpcsrv::RpcServer& server() { return m_server; }

    // The document answered for `function` (ops 1 and 2 use the names
    // "RegisterNotifications" and "UnregisterNotifications").
    void setAnswer(const std::string& function, std::string xml);
    // The next `times` requests of `op` (0: all until clear()) get a fault
    // with `status`, or are answered after `delay`, or get `stub` as the
    // reply's stub data in place of the answer.
    void fault(uint16_t op, uint32_t status, unsigned times = 1);
    void delay(uint16_t op, std::chrono::milliseconds d, unsigned times = 1);
    void rawStub(uint16_t op, std::vector<uint8_t> stub);
    void clear();
    // Queues an event for every live registration; returns how many.
    unsigned event(uint32_t reason, const std::vector<std::string>& uris);

    unsigned count(uint16_t op) const;
    unsigned count(const std::string& function) const;
    unsigned registrations() const;
    std::string lastForm() const;  // the last general request, UTF-8

    // One line of the control protocol (see main.cpp); returns the answer.
    std::string command(const std::string& line);

private:
    struct Event {
        uint32_t reason;
        std::vector<std::string> uris;
    };
    struct Injection {
        uint16_t op;
        unsigned left;  // 0: until cleared
        bool isFault;
        uint32_t status;
        std::chrono::milliseconds delay;
    };
    rpcsrv::Answer handle(const rpcsrv::Call& c);
    rpcsrv::Answer wait(const std::string& ctx, bool big);
    std::string answerFor(const std::string& function) const;

    Options m_opt;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopping = false;
    std::map<std::string, std::string> m_answers;
    std::vector<Injection> m_injections;
    std::map<uint16_t, std::deque<std::vector<uint8_t>>> m_raw;
    std::map<std::string, std::deque<Event>> m_regs;  // by context UUID text
    std::map<uint16_t, unsigned> m_opCounts;
    std::map<std::string, unsigned> m_functionCounts;
    std::string m_lastForm;
    uint32_t m_nextContext = 1;
    rpcsrv::RpcServer m_server;  // last: its threads call handle()
    std::unique_ptr<rpcsrv::RpcServer> m_mapper;
};

// Serves Fake::command over TCP on 127.0.0.1: one line in, one line out.
class ControlServer {
public:
    ControlServer(Fake& fake, uint16_t port);
    ~ControlServer();
    uint16_t port() const { return m_port; }

private:
    void run();
    Fake& m_fake;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// Sends one control line to a fake on 127.0.0.1:port; returns the answer
// line, or "" when the fake cannot be reached.
std::string control(uint16_t port, const std::string& line);

// The fake as a process of its own, started with `args` (see main.cpp) and
// a pid file, stopped by its pid.
class FakeProcess {
public:
    FakeProcess(const std::string& program, const std::vector<std::string>& args);
    ~FakeProcess();  // SIGTERM, then waits
    FakeProcess(const FakeProcess&) = delete;
    FakeProcess& operator=(const FakeProcess&) = delete;
    bool ready() const { return m_port != 0; }
    pid_t pid() const { return m_pid; }
    uint16_t port() const { return m_port; }
    uint16_t controlPort() const { return m_control; }
    std::string control(const std::string& line) const { return syscfgrpcfake::control(m_control, line); }
    void kill();  // SIGKILL and wait

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
    uint16_t m_control = 0;
};

}  // namespace qv::syscfgrpcfake
