// Inner parts of the client runtime: bindings, pooled connections and the
// exchange of one call. Private to platform/qvrpc.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cxxabi.h>

#include <new>

#include "qv/platform/qvrpc/pdu.h"

namespace qvrpc {

// Failure inside the library; becomes a status at the C boundary.
struct Failure {
    RPC_STATUS status;
};

// What went wrong, before it becomes a status (statusFor is the one map).
enum class Cond {
    Resolve,        // host name unknown
    Connect,        // refused, unreachable, or no answer before the deadline
    BindNak,        // server refused the association
    Lost,           // end of stream or reset during a call
    Timeout,        // the call's deadline passed
    IfRejected,     // interface not supported at bind / alter_context
    Malformed,      // a PDU that breaks the protocol
    BadStubData,    // stub data out of bounds or not convertible
    NoMemory,
    NoMapping,      // endpoint mapper has no entry
    BadString,      // malformed string binding
    BadProtseq,     // protocol sequence other than ncacn_ip_tcp
    BadHandle,      // not a binding handle, or already freed
};
RPC_STATUS statusFor(Cond c);
// Status carried by a fault PDU; NCA codes map to their RPC statuses.
RPC_STATUS statusForFault(uint32_t nca);
[[noreturn]] inline void fail(Cond c) { throw Failure{statusFor(c)}; }

// Runs the body of an exported function: failures become statuses, and a
// cancelled thread's forced unwind goes on through.
template <typename F>
RPC_STATUS guarded(F&& f) {
    try {
        f();
        return RPC_S_OK;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const Failure& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        return RPC_S_OUT_OF_MEMORY;
    } catch (...) {
        return RPC_S_CALL_FAILED;
    }
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

struct Conn {
    int fd = -1;
    uint16_t maxXmit = kOfferedFragSize;  // largest fragment we may send
    uint16_t maxRecv = kOfferedFragSize;  // largest fragment we accept
    uint32_t nextCallId = 1;
    uint16_t nextCtxId = 0;
    std::vector<std::pair<RPC_SYNTAX_IDENTIFIER, uint16_t>> contexts;
    static constexpr size_t kBufSize = 64 * 1024;
    std::unique_ptr<uint8_t[]> rbuf;  // bytes received, [rpos, rlen) not yet consumed
    size_t rpos = 0;
    size_t rlen = 0;

    ~Conn();
    const uint16_t* contextFor(const RPC_SYNTAX_IDENTIFIER& iface) const;
};

struct Reply {
    uint8_t drep[4] = {kDrepLittle, 0, 0, 0};
    std::vector<uint8_t> stub;
    bool fault = false;
    uint32_t faultStatus = 0;
};

// Opens a TCP connection and binds `iface` on it.
std::unique_ptr<Conn> openConn(const std::string& host, uint16_t port,
                               const RPC_SYNTAX_IDENTIFIER& iface, uint32_t& assocGroup,
                               const Deadline& dl);
// Adds a presentation context for `iface` to a live connection.
void alterContext(Conn& c, const RPC_SYNTAX_IDENTIFIER& iface, const Deadline& dl);
// One request and its (reassembled) reply.
void exchange(Conn& c, uint16_t ctxId, uint16_t opnum, const RPC_UUID* object, const uint8_t* stub,
              size_t n, const Deadline& dl, Reply& out);
// Asks the endpoint mapper on `host` for the port of `iface`.
uint16_t mapEndpoint(const std::string& host, const RPC_SYNTAX_IDENTIFIER& iface,
                     const RPC_UUID* object, const Deadline& dl);

constexpr uint32_t kBindingMagic = 0x51565250;  // "QVRP"
constexpr unsigned kMaxConnsPerBinding = 8;
constexpr size_t kMaxReplyBytes = size_t(256) << 20;

struct Binding {
    uint32_t magic = kBindingMagic;
    std::string host;
    uint16_t port = 0;  // 0: ask the endpoint mapper (cached once found)
    bool hasObject = false;
    RPC_UUID object{};
    std::atomic<uint32_t> timeoutMs{RPC_C_BINDING_INFINITE_TIMEOUT};
    std::atomic<int> refs{1};

    std::mutex m;
    std::condition_variable cv;
    bool freed = false;
    uint32_t assocGroup = 0;
    unsigned total = 0;           // connections open or being opened
    std::vector<Conn*> idle;
    std::vector<Conn*> all;       // every open connection, for shutdown on free

    void addRef() { refs.fetch_add(1); }
    void release();
};

}  // namespace qvrpc
