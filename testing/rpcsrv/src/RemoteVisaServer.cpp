/*
 * Answers remote VISA RPC calls for tests. It registers one handler for the remote interface and
 * one for the security interface, and both run through handle(). handle() decodes each call's
 * in-parameters from NDR stub bytes using the procedure table, then fills the out-parameters.
 * Depending on the mode, those outputs are deterministic echo values, the stored access word, or
 * answers from simulated instruments. It then encodes the outputs in the byte order the client
 * asked for. Sessions, find lists, last calls and pending events are shared under m_mutex, and
 * m_cv wakes event waiters when pushEvent() or the destructor runs.
 */
#include "qv/rpcsrv/RemoteVisaServer.h"

#include <algorithm>
#include <cstring>

#include "qvremote/RemoteVisaTable.h"
#include "visa.h"

namespace qv::rpcsrv {

using namespace qvrpc;

namespace {

const RPC_SYNTAX_IDENTIFIER& ifaceOf(const MIDL_STUB_DESC& d) { return d.RpcInterfaceInformation->InterfaceId; }

// Sizes 1, 2 and 4 read that width; any other size reads eight bytes.
uint64_t readInt(Reader& r, unsigned size) {
    switch (size) {
    case 1: return r.u8();
    case 2: return r.u16();
    case 4: return r.u32();
    default: return r.u64();
    }
}

// Mirrors readInt: v is truncated to the width, and unknown sizes write eight bytes.
void writeInt(Writer& w, unsigned size, uint64_t v) {
    switch (size) {
    case 1: w.u8(uint8_t(v)); break;
    case 2: w.u16(uint16_t(v)); break;
    case 4: w.u32(uint32_t(v)); break;
    default: w.u64(v); break;
    }
}

// A constant size is sizeArg itself; otherwise sizeArg indexes an already decoded in-parameter
// holding the count, e.g. in.value[4] == 256 gives 256 elements.
uint32_t capacity(const QvNdrParam& d, const Params& in) {
    return d.sizeKind == QVNDR_SIZE_CONST ? d.sizeArg : uint32_t(in.value[d.sizeArg]);
}

// Walks the parameters in order, skipping out-only ones. A scalar is aligned to its size. An array
// is a 4-aligned u32 count followed by elements; its bytes go to in.array[i] and its count to
// in.value[i].
bool decode(const QvNdrProc& p, const Call& call, Params& in) {
    Reader r(call.stub.data(), call.stub.size(), call.requestBigEndian);
    in.value.assign(p.count, 0);
    in.array.assign(p.count, {});
    for (uint16_t i = 0; i < p.count; ++i) {
        const QvNdrParam& d = p.params[i];
        if (!(d.dir & QVNDR_IN)) continue;
        if (d.kind == QVNDR_SCALAR) {
            r.align(d.elemSize);
            in.value[i] = readInt(r, d.elemSize);
            continue;
        }
        r.align(4);
        uint32_t n = r.u32();
        r.align(d.elemSize);
        // Division keeps n*elemSize from overflowing: with 10 bytes left and elemSize 4, n = 3 is
        // rejected since 10/4 = 2.
        if (n > r.left() / d.elemSize) return false;
        for (uint32_t k = 0; k < n; ++k) {
            uint64_t v = readInt(r, d.elemSize);
            // Elements are stored low byte first whatever the wire order, which is the layout
            // encode() reassembles.
            for (unsigned b = 0; b < d.elemSize; ++b) in.array[i].push_back(uint8_t(v >> (8 * b)));
        }
        in.value[i] = n;
    }
    // The reader's fail flag catches short scalar reads, which have no explicit bounds check.
    return !r.fail();
}

// Writes only out-parameters, in the same layout decode() reads. The count is the byte size
// divided by elemSize, so a partial trailing element is dropped: 10 bytes with elemSize 4 send a
// count of 2 and 8 bytes.
std::vector<uint8_t> encode(const QvNdrProc& p, const Params& out, bool big) {
    std::vector<uint8_t> stub;
    Writer w(stub, big);
    for (uint16_t i = 0; i < p.count; ++i) {
        const QvNdrParam& d = p.params[i];
        if (!(d.dir & QVNDR_OUT)) continue;
        if (d.kind == QVNDR_SCALAR) {
            w.align(d.elemSize);
            writeInt(w, d.elemSize, out.value[i]);
            continue;
        }
        w.align(4);
        const auto& a = out.array[i];
        w.u32(uint32_t(a.size() / d.elemSize));
        w.align(d.elemSize);
        for (size_t k = 0; k + d.elemSize <= a.size(); k += d.elemSize) {
            uint64_t v = 0;
            for (unsigned b = 0; b < d.elemSize; ++b) v |= uint64_t(a[k + b]) << (8 * b);
            writeInt(w, d.elemSize, v);
        }
    }
    return stub;
}

// Bytes up to the first NUL, or the whole array when there is none.
std::string text(const Params& in, unsigned i) {
    const auto& a = in.array[i];
    return std::string(a.begin(), std::find(a.begin(), a.end(), 0));
}

// A text as an out array of at most `cap` bytes, NUL included.
std::vector<uint8_t> textArray(const std::string& s, uint32_t cap) {
    // A zero capacity yields no bytes, not even the NUL; otherwise a cap of 5 turns "GPIB0" into
    // "GPIB" plus NUL.
    if (cap == 0) return {};
    std::vector<uint8_t> a(s.begin(), s.begin() + long(std::min<size_t>(s.size(), cap - 1)));
    a.push_back(0);
    return a;
}

std::string upper(std::string s) {
    // The unsigned char cast avoids passing a negative char to toupper, which is undefined.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

RemoteVisaServer::RemoteVisaServer(RpcServer& server, Mode mode) : m_server(server), m_mode(mode) {
    // The bool passed to handle() selects the security procedure table for the second interface.
    m_server.addInterface(ifaceOf(qvremote::kRemoteStubDesc), [this](const Call& c) { return handle(false, c); });
    m_server.addInterface(ifaceOf(qvremote::kSecurityStubDesc), [this](const Call& c) { return handle(true, c); });
}

RemoteVisaServer::~RemoteVisaServer() {
    {
        std::lock_guard lk(m_mutex);
        // The flag is set under the lock so a waiter checking its predicate cannot miss it before
        // notify_all.
        m_stopping = true;
    }
    m_cv.notify_all();
    m_server.stop();  // its handler threads call into this object
}

void RemoteVisaServer::addInstrument(std::string resource, siminstr::InstrumentModel* model) {
    std::lock_guard lk(m_mutex);
    // Only the pointer is stored and it is never deleted here, so the model must outlive its use.
    // A repeated resource name replaces the earlier model.
    m_instruments[std::move(resource)] = model;
}

void RemoteVisaServer::setAccessWord(uint32_t word) {
    std::lock_guard lk(m_mutex);
    m_access = word;
}

void RemoteVisaServer::pushEvent(uint32_t rsession, std::string attrList, std::string opName) {
    {
        std::lock_guard lk(m_mutex);
        // operator[] creates the session entry if the id is unknown.
        m_sessions[rsession].events.emplace_back(std::move(attrList), std::move(opName));
    }
    m_cv.notify_all();
}

uint64_t RemoteVisaServer::echoValue(bool security, uint32_t op, unsigned param, unsigned size) {
    // Packs op, param and interface into distinct bit fields, then masks to size bytes. For
    // example, op 0, param 1, size 2, not security gives 0x0106.
    uint64_t v = (uint64_t(op + 1) << 24) | (uint64_t(param) << 16) | uint8_t(op * 3 + param * 5 + 1) |
                 (uint64_t(op ^ 0x5A) << 40) | (security ? 0x8000 : 0x0100);
    return size >= 8 ? v : v & ((uint64_t(1) << (8 * size)) - 1);
}

Params RemoteVisaServer::lastCall(bool security, uint32_t op) const {
    std::lock_guard lk(m_mutex);
    auto it = m_last.find({security, op});
    // Returns a copy, or empty Params if that operation was never called.
    return it == m_last.end() ? Params{} : it->second;
}

Answer RemoteVisaServer::handle(bool security, const Call& call) {
    const MIDL_STUB_DESC& desc = security ? qvremote::kSecurityStubDesc : qvremote::kRemoteStubDesc;
    if (call.opnum >= desc.ProcCount) return Answer::faulted(0x1C010002);  // nca_s_op_rng_error
    const QvNdrProc& proc = desc.Procs[call.opnum];
    Params in;
    if (!decode(proc, call, in)) return Answer::faulted(0x6F7);  // bad stub data
    {
        std::lock_guard lk(m_mutex);
        // Inputs are recorded before serving, so lastCall sees them whatever the operation
        // answers.
        m_last[{security, call.opnum}] = in;
    }
    Params out;
    out.value.assign(proc.count, 0);
    out.array.assign(proc.count, {});
    if (m_mode == Mode::Echo) {
        for (uint16_t i = 0; i < proc.count; ++i) {
            const QvNdrParam& d = proc.params[i];
            if (!(d.dir & QVNDR_OUT)) continue;
            if (d.kind == QVNDR_SCALAR) {
                out.value[i] = echoValue(security, call.opnum, i, d.elemSize);
            } else {
                // The byte count is the element capacity times elemSize, e.g. capacity 256 with
                // elemSize 1 gives 256 bytes.
                size_t n = size_t(capacity(d, in)) * d.elemSize;
                for (size_t k = 0; k < n; ++k) out.array[i].push_back(echoByte(call.opnum, i, k));
            }
        }
    } else if (security) {
        std::lock_guard lk(m_mutex);
        // Security calls get only the access word in parameter 2; every other output stays zero.
        out.value[2] = m_access;
    } else {
        serveInstruments(call.opnum, in, out, call);
    }
    Answer a;
    // Outputs are encoded in the reply's byte order, which may differ from the request's.
    a.stub = encode(proc, out, call.replyBigEndian);
    return a;
}

// Case-insensitive: "?*" matches all names, an exact name matches itself, and "?*SUFFIX" matches
// names ending in SUFFIX, e.g. "?*instr" matches "GPIB0::5::INSTR".
std::vector<std::string> RemoteVisaServer::match(const std::string& expr) const {
    std::vector<std::string> found;
    for (const auto& [name, model] : m_instruments) {
        std::string e = upper(expr), n = upper(name);
        bool ok = e == "?*" || e == n ||
                  (e.size() > 2 && e.rfind("?*", 0) == 0 && n.size() >= e.size() - 2 &&
                   n.compare(n.size() - (e.size() - 2), e.size() - 2, e, 2) == 0);
        if (ok) found.push_back(name);
    }
    return found;
}

// Operation numbers and parameter positions follow RemoteVisaProcs.def.
void RemoteVisaServer::serveInstruments(uint32_t op, const Params& in, Params& out, const Call&) {
    // Peeks and pokes have no status; nothing else of them is served.
    if ((op >= 45 && op <= 50) || (op >= 95 && op <= 102)) return;
    const unsigned st = unsigned(out.value.size() - 1);  // the status is last
    // The status is an int written as its 32-bit pattern, so negative errors survive.
    auto status = [&](ViStatus s) { out.value[st] = uint32_t(s); };
    // Held for the whole call except around the Write model call.
    std::unique_lock lk(m_mutex);
    // Null for an unknown id and also for an entry with no model, such as one created by pushEvent
    // alone.
    auto session = [&](uint32_t id) -> Session* {
        auto it = m_sessions.find(id);
        return it == m_sessions.end() || !it->second.model ? nullptr : &it->second;
    };
    // This default remains for any operation not answered below.
    status(VI_ERROR_NSUP_OPER);
    switch (op) {
    case 0: {  // FindFirstRsrc
        std::vector<std::string> found = match(text(in, 0));
        out.value[2] = found.size();
        if (found.empty()) return status(VI_ERROR_RSRC_NFOUND);
        out.array[3] = textArray(found[0], uint32_t(in.value[4]));
        // Find lists and sessions draw ids from one counter, so Close can try both maps.
        out.value[5] = m_nextHandle;
        m_findLists[m_nextHandle++] = found;
        return status(VI_SUCCESS);
    }
    case 1: {  // FindAllRsrcs
        auto it = m_findLists.find(uint32_t(in.value[0]));
        if (it == m_findLists.end()) return status(VI_ERROR_INV_OBJECT);
        std::string list;
        for (const auto& n : it->second) list += (list.empty() ? "" : ";") + n;
        out.array[2] = textArray(list, uint32_t(in.value[3]));
        return status(VI_SUCCESS);
    }
    case 2:
    case 68: {  // ParseRsrc, ParseRsrcEx
        std::string name = text(in, 0), u = upper(name);
        static const std::pair<const char*, uint16_t> kinds[] = {
            {"GPIB", VI_INTF_GPIB}, {"ASRL", VI_INTF_ASRL}, {"TCPIP", VI_INTF_TCPIP}, {"USB", VI_INTF_USB}};
        for (const auto& [prefix, type] : kinds) {
            if (u.rfind(prefix, 0) != 0) continue;
            out.value[2] = type;
            // The digits after the prefix give the board number, e.g. "GPIB0::5::INSTR" gives 0,
            // and no digits give 0.
            out.value[3] = std::strtoul(u.c_str() + std::strlen(prefix), nullptr, 10);
            if (op == 68) {
                out.array[4] = textArray(u.substr(u.rfind("::") + 2), 256);
                out.array[5] = textArray(name, 256);
                out.array[6] = textArray("", 256);
            }
            // The kind is reported even for unregistered names; the status alone says whether the
            // exact-case name is known.
            return status(m_instruments.count(name) ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND);
        }
        return status(VI_ERROR_INV_RSRC_NAME);
    }
    case 3: {  // Open
        auto it = m_instruments.find(text(in, 0));
        if (it == m_instruments.end()) return status(VI_ERROR_RSRC_NFOUND);
        uint32_t id = m_nextHandle++;
        m_sessions[id] = Session{it->first, it->second, {}, 2000, 0, {}};
        out.value[4] = 1;
        // 32 event words, zeroed, with the service request event in the first; count 1 is in
        // parameter 4.
        out.array[5].assign(32 * 4, 0);
        uint32_t srq = VI_EVENT_SERVICE_REQ;
        std::memcpy(out.array[5].data(), &srq, 4);
        out.value[6] = id;
        return status(VI_SUCCESS);
    }
    case 4:  // Close
        // A session id is tried first, then a find-list handle.
        if (m_sessions.erase(uint32_t(in.value[0])) || m_findLists.erase(uint32_t(in.value[0])))
            return status(VI_SUCCESS);
        return status(VI_ERROR_INV_OBJECT);
    }
    static const uint32_t kSessionOps[] = {5, 6, 7, 13, 14, 16, 19, 20, 24, 25, 26, 66, 67, 69};
    // Operations outside this list keep the unsupported-operation status.
    if (std::find(std::begin(kSessionOps), std::end(kSessionOps), op) == std::end(kSessionOps)) return;
    Session* s = session(uint32_t(in.value[0]));
    // These two operations name their session in a different parameter.
    if (op == 66 || op == 67) s = session(uint32_t(op == 66 ? in.value[1] : in.value[2]));
    if (!s) return status(VI_ERROR_INV_OBJECT);
    switch (op) {
    case 5:  // SetAttribute
        if (in.value[1] != VI_ATTR_TMO_VALUE) return status(VI_ERROR_NSUP_ATTR);
        s->timeout = uint32_t(in.value[2]);
        return status(VI_SUCCESS);
    case 6:  // GetAttrStr
        if (in.value[1] != VI_ATTR_RSRC_NAME) return status(VI_ERROR_NSUP_ATTR);
        out.array[2] = textArray(s->resource, uint32_t(in.value[3]));
        return status(VI_SUCCESS);
    case 7:  // GetAttrUInt32
        if (in.value[1] != VI_ATTR_TMO_VALUE) return status(VI_ERROR_NSUP_ATTR);
        out.value[2] = s->timeout;
        return status(VI_SUCCESS);
    case 13:  // Lock
        out.array[4] = textArray(text(in, 3).empty() ? "rvs-key" : text(in, 3), 256);
        return status(VI_SUCCESS);
    case 14:  // Unlock
    case 16:  // DisableEvent
    case 69:  // DiscardEvents
        return status(VI_SUCCESS);
    case 19: {  // Read
        // Nothing pending fails at once with a timeout. Otherwise, a request for 2 against "abc\n"
        // returns "ab" with VI_SUCCESS_MAX_CNT and keeps "c\n".
        uint32_t n = std::min<uint32_t>(uint32_t(in.value[2]), uint32_t(s->pending.size()));
        if (s->pending.empty()) return status(VI_ERROR_TMO);
        out.array[1].assign(s->pending.begin(), s->pending.begin() + n);
        s->pending.erase(0, n);
        out.value[3] = n;
        return status(s->pending.empty() ? VI_SUCCESS : VI_SUCCESS_MAX_CNT);
    }
    case 20: {  // Write
        std::string msg(in.array[1].begin(), in.array[1].end());
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\0')) msg.pop_back();
        siminstr::InstrumentModel* model = s->model;
        // Unlocking lets other handlers run during the model call. The session may be closed
        // meanwhile, so it is looked up again before the reply is appended.
        lk.unlock();
        siminstr::Reply r = model->handle(msg);
        lk.lock();
        if (Session* again = session(uint32_t(in.value[0]))) again->pending += r.data;
        // The whole requested count is reported written.
        out.value[3] = in.value[2];
        return status(VI_SUCCESS);
    }
    case 24:  // AssertTrigger
        // The model runs under the lock here, and its reply is discarded.
        s->model->handle("*TRG");
        return status(VI_SUCCESS);
    case 25:  // ReadSTB
        out.value[1] = s->model->statusByte();
        return status(VI_SUCCESS);
    case 26:  // Clear
        s->pending.clear();
        return status(VI_SUCCESS);
    case 66:  // EnableEventForProcess
        s->clientSession = uint32_t(in.value[2]);
        return status(VI_SUCCESS);
    case 67: {  // WaitOnHandlerEventForProcess: blocks until an event is pushed
        uint32_t id = uint32_t(in.value[2]);
        // The wait ends on shutdown, on the session disappearing, or on a queued event.
        m_cv.wait(lk, [&] { return m_stopping || !session(id) || !session(id)->events.empty(); });
        Session* e = session(id);
        // Shutdown with no queued event reports an invalid object.
        if (!e || e->events.empty()) return status(VI_ERROR_INV_OBJECT);
        auto ev = e->events.front();
        e->events.pop_front();
        out.value[3] = e->clientSession;
        out.array[4] = textArray(ev.first, 256);
        out.array[5] = textArray(ev.second, 256);
        return status(VI_SUCCESS);
    }
    }
}

}  // namespace qv::rpcsrv
