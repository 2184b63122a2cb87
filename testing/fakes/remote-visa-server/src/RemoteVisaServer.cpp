/*
 * Serves the remote VISA procedures over the RPC test server. Each request's stub is decoded into
 * Params using the procedure tables of the two stub descriptions, answered, and encoded back in
 * the byte order the call asks for. In Echo mode every out parameter gets a value computed from
 * the operation and parameter numbers. Otherwise the security interface returns the access word
 * and the main interface acts as a VISA resource manager over the registered instrument models.
 * Sessions, locks, find lists, event objects and queued events live in maps guarded by m_mutex,
 * and blocking calls wait on one condition variable that is notified when sessions, locks, pending
 * data or events change.
 */
#include <qv/testing/fakes/remote-visa-server/RemoteVisaServer.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

#include <qv/carriols/remote/stubs/RemoteVisaTable.h>
#include "visa.h"

namespace qv::rpcsrv {

using namespace qvrpc;

namespace {

// Used to register each stub description's interface with the RPC server.
const RPC_SYNTAX_IDENTIFIER& ifaceOf(const MIDL_STUB_DESC& d) { return d.RpcInterfaceInformation->InterfaceId; }

// Reads a scalar of 1, 2 or 4 bytes; any other size is read as 8 bytes.
uint64_t readInt(Reader& r, unsigned size) {
    switch (size) {
    case 1: return r.u8();
    case 2: return r.u16();
    case 4: return r.u32();
    default: return r.u64();
    }
}

// Mirror of readInt; the value is cut to the width, e.g. 0x1234 written with size 1 gives 0x34.
void writeInt(Writer& w, unsigned size, uint64_t v) {
    switch (size) {
    case 1: w.u8(uint8_t(v)); break;
    case 2: w.u16(uint16_t(v)); break;
    case 4: w.u32(uint32_t(v)); break;
    default: w.u64(v); break;
    }
}

// Element count of an out array: a fixed count from the table, or, for other size kinds, the value
// of the input parameter at index sizeArg, e.g. sizeArg 3 with in.value[3] = 256 gives 256.
uint32_t capacity(const QvNdrParam& d, const Params& in) {
    return d.sizeKind == QVNDR_SIZE_CONST ? d.sizeArg : uint32_t(in.value[d.sizeArg]);
}

// Walks the parameters in order, reading only the in ones with NDR alignment. A scalar lands in
// in.value[i]. An array is a 4-byte aligned count followed by elements aligned to their size; it
// is stored in in.array[i] as little-endian bytes whatever the wire order, with the count in
// in.value[i]. Out-only parameters keep 0 and an empty array.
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
        // Rejects a count larger than the bytes left before any element is read, so a corrupt
        // count fails the call instead of growing the array; e.g. 3 bytes left with 2-byte
        // elements allow at most 1.
        if (n > r.left() / d.elemSize) return false;
        for (uint32_t k = 0; k < n; ++k) {
            uint64_t v = readInt(r, d.elemSize);
            for (unsigned b = 0; b < d.elemSize; ++b) in.array[i].push_back(uint8_t(v >> (8 * b)));
        }
        in.value[i] = n;
    }
    // A reader failure anywhere in the walk rejects the whole stub.
    return !r.fail();
}

// Inverse of decode for the out parameters: scalars come from out.value, and arrays go out as a
// 4-byte count followed by elements rebuilt from their little-endian bytes and written in the
// requested order, e.g. bytes {0x34, 0x12} with 2-byte elements go out as 12 34 when big is set.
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
        // The count is whole elements; trailing bytes that do not fill an element are neither
        // counted nor sent.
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

// The input array up to its first NUL, or all of it when there is none.
std::string text(const Params& in, unsigned i) {
    const auto& a = in.array[i];
    return std::string(a.begin(), std::find(a.begin(), a.end(), 0));
}

// A text as an out array of at most `cap` bytes, NUL included.
std::vector<uint8_t> textArray(const std::string& s, uint32_t cap) {
    // A zero capacity leaves no room even for the NUL, so nothing is sent; otherwise the text is
    // cut to cap - 1 bytes, e.g. "hello" with cap 4 becomes "hel" plus NUL.
    if (cap == 0) return {};
    std::vector<uint8_t> a(s.begin(), s.begin() + long(std::min<size_t>(s.size(), cap - 1)));
    a.push_back(0);
    return a;
}

std::string upper(std::string s) {
    // The cast keeps bytes above 127 within the range toupper accepts.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

RemoteVisaServer::RemoteVisaServer(RpcServer& server, Mode mode) : m_server(server), m_mode(mode) {
    // Both lambdas capture this, so the RPC server must stop before this object goes away, which
    // the destructor does.
    m_server.addInterface(ifaceOf(qvremote::kRemoteStubDesc), [this](const Call& c) { return handle(false, c); });
    m_server.addInterface(ifaceOf(qvremote::kSecurityStubDesc), [this](const Call& c) { return handle(true, c); });
    // A client that is gone leaves no sessions (and no locks) behind.
    m_server.setConnectionEnded([this](unsigned connection) {
        // Ids are collected first because dropSession erases from m_sessions, which would
        // invalidate the loop's iterator. The notify wakes reads, lock waits and event waits that
        // may concern a dropped session or a freed lock.
        std::lock_guard lk(m_mutex);
        std::vector<uint32_t> gone;
        for (const auto& [id, s] : m_sessions)
            if (s.model && s.connection == connection) gone.push_back(id);
        for (uint32_t id : gone) dropSession(id);
        m_cv.notify_all();
    });
}

// A session is locked out when another session holds the exclusive lock, or when shared holders
// exist and it is not one of them. A session that holds the exclusive lock itself passes even with
// sharers present.
bool RemoteVisaServer::lockedOut(uint32_t id, const Session& s) const {
    auto it = m_locks.find(s.resource);
    if (it == m_locks.end()) return false;
    const Locks& l = it->second;
    if (l.exclusive != 0) return l.exclusive != id;
    return !l.shared.empty() && !l.shared.count(id);
}

// Releases whatever lock the session held on its resource before forgetting it; the Locks entry
// itself stays in the map. Unknown ids are ignored, so calling this for a find-list handle does
// nothing.
void RemoteVisaServer::dropSession(uint32_t id) {
    auto it = m_sessions.find(id);
    if (it == m_sessions.end()) return;
    auto l = m_locks.find(it->second.resource);
    if (l != m_locks.end()) {
        if (l->second.exclusive == id) l->second.exclusive = 0;
        l->second.shared.erase(id);
    }
    m_sessions.erase(it);
}

RemoteVisaServer::~RemoteVisaServer() {
    {
        // Setting m_stopping under the mutex means a waiter cannot check its predicate and then
        // miss the notify; reads and event waits include m_stopping in their predicates and
        // return.
        std::lock_guard lk(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
    m_server.stop();  // its handler threads call into this object
}

void RemoteVisaServer::addInstrument(std::string resource, siminstr::InstrumentModel* model) {
    std::lock_guard lk(m_mutex);
    // Registering again under the same name replaces the model; sessions already open keep the old
    // pointer.
    m_instruments[std::move(resource)] = model;
}

void RemoteVisaServer::addInstrumentAttribute(const std::string& resource, uint32_t attribute, uint64_t value,
                                              bool readOnly) {
    std::lock_guard lk(m_mutex);
    Attribute a;
    a.value = value;
    // Instrument attributes are 8-byte numbers. They are merged into a session's attributes only
    // when it opens, so sessions already open do not see them.
    a.size = 8;
    a.readOnly = readOnly;
    m_instrumentAttributes[resource][attribute] = a;
}

uint64_t RemoteVisaServer::Session::number(uint32_t attribute) const {
    auto it = attributes.find(attribute);
    return it == attributes.end() ? 0 : it->second.value;
}

// What every session starts with, then what its instrument adds.
std::map<uint32_t, RemoteVisaServer::Attribute> RemoteVisaServer::sessionAttributes(const std::string& resource) const {
    // Text attributes are marked by size 0 and are always read-only; serveAttribute refuses
    // numeric getters and setters on them.
    auto text = [](std::string t) {
        Attribute a;
        a.text = std::move(t);
        a.size = 0;
        a.readOnly = true;
        return a;
    };
    // Numbers carry their wire width in size, which also masks values written by SetAttribute.
    auto number = [](unsigned size, uint64_t v, bool readOnly = false) {
        Attribute a;
        a.value = v;
        a.size = size;
        a.readOnly = readOnly;
        return a;
    };
    // Booleans are 2 bytes wide and flagged, so a set stores 0 or 1 rather than the masked value.
    auto boolean = [](bool v) {
        Attribute a;
        a.value = v;
        a.size = 2;
        a.boolean = true;
        return a;
    };
    // The class is the last "::" field upper-cased, e.g. a name ending in "::INSTR" gives "INSTR".
    std::map<uint32_t, Attribute> m = {
        {VI_ATTR_RSRC_NAME, text(resource)},
        {VI_ATTR_RSRC_CLASS, text(upper(resource.substr(resource.rfind("::") + 2)))},
        {VI_ATTR_RSRC_MANF_NAME, text("Corvane")},
        {VI_ATTR_RSRC_SPEC_VERSION, number(4, 0x00500800, true)},
        {VI_ATTR_RSRC_IMPL_VERSION, number(4, 0x00100000, true)},
        {VI_ATTR_RSRC_MANF_ID, number(2, 0x0FFF, true)},
        {VI_ATTR_MAX_QUEUE_LENGTH, number(4, 50)},
        {VI_ATTR_TMO_VALUE, number(4, 2000)},
        {VI_ATTR_IO_PROT, number(2, VI_PROT_NORMAL)},
        {VI_ATTR_TERMCHAR, number(1, '\n')},
        {VI_ATTR_TERMCHAR_EN, boolean(false)},
        {VI_ATTR_SEND_END_EN, boolean(true)},
        {VI_ATTR_SUPPRESS_END_EN, boolean(false)},
    };
    // Instrument attributes override defaults with the same id.
    auto extra = m_instrumentAttributes.find(resource);
    if (extra != m_instrumentAttributes.end())
        for (const auto& [id, a] : extra->second) m[id] = a;
    return m;
}

void RemoteVisaServer::setAccessWord(uint32_t word) {
    std::lock_guard lk(m_mutex);
    // Returned as out parameter 2 by every security-interface call outside Echo mode.
    m_access = word;
}

void RemoteVisaServer::pushEvent(uint32_t rsession, std::string attrList, std::string opName,
                                 uint32_t clientSession) {
    {
        std::lock_guard lk(m_mutex);
        // Events for unknown session ids are dropped without notice; the notify after unlocking
        // wakes WaitOnHandlerEventForProcess callers.
        auto it = m_sessions.find(rsession);
        if (it == m_sessions.end()) return;
        it->second.events.push_back({std::move(attrList), std::move(opName), clientSession});
    }
    m_cv.notify_all();
}

void RemoteVisaServer::queueEvent(uint32_t rsession, uint32_t eventType, std::map<uint32_t, uint32_t> numbers,
                                  std::vector<uint8_t> data) {
    // Every attribute of a queued event is a read-only number, plus the optional data as a byte
    // attribute that GetAttrAUInt8 returns as stored.
    QueuedEvent e{eventType, {}};
    auto number = [](uint64_t v) {
        Attribute a;
        a.value = v;
        a.readOnly = true;
        return a;
    };
    e.attributes[VI_ATTR_EVENT_TYPE] = number(eventType);
    for (const auto& [id, v] : numbers) e.attributes[id] = number(v);
    if (!data.empty()) {
        Attribute a;
        a.text.assign(data.begin(), data.end());
        a.size = 0;
        a.bytes = true;
        a.readOnly = true;
        e.attributes[VI_ATTR_USB_RECV_INTR_DATA] = a;
    }
    {
        std::lock_guard lk(m_mutex);
        auto it = m_sessions.find(rsession);
        // The event is discarded when the session is not open.
        if (it == m_sessions.end()) return;
        it->second.queued.push_back(std::move(e));
    }
    m_cv.notify_all();
}

size_t RemoteVisaServer::openEventObjects() const {
    std::lock_guard lk(m_mutex);
    return m_eventObjects.size();
}

void RemoteVisaServer::overrideOut(uint32_t op, unsigned param, uint64_t value) {
    std::lock_guard lk(m_mutex);
    // Applied after the instrument logic for that operation, in instrument mode only; a parameter
    // index beyond the procedure's parameters is ignored there.
    m_overrides[{op, param}] = value;
}

void RemoteVisaServer::overrideOutArray(uint32_t op, unsigned param, std::vector<uint8_t> bytes) {
    std::lock_guard lk(m_mutex);
    // Like overrideOut, but for an out array, whose bytes are replaced whole.
    m_arrayOverrides[{op, param}] = std::move(bytes);
}

void RemoteVisaServer::holdEventWaits(bool on) {
    std::lock_guard lk(m_mutex);
    // While set, WaitOnHandlerEventForProcess keeps blocking even with events pushed, and only
    // m_stopping lets it return. Clearing it takes effect at the next notify of the condition
    // variable, e.g. from pushEvent.
    m_holdEvents = on;
}

unsigned RemoteVisaServer::eventWaiters() const {
    std::lock_guard lk(m_mutex);
    // The number of calls now blocked in WaitOnHandlerEventForProcess.
    return m_eventWaiters;
}

size_t RemoteVisaServer::openSessions() const {
    std::lock_guard lk(m_mutex);
    size_t n = 0;
    // Entries without a model are not counted, matching what the session lookups in
    // serveInstruments accept.
    for (const auto& [id, s] : m_sessions) n += s.model != nullptr;
    return n;
}

uint32_t RemoteVisaServer::lastSession() const {
    std::lock_guard lk(m_mutex);
    // Id of the most recent successful Open, the same handle the client received.
    return m_lastSession;
}

uint64_t RemoteVisaServer::echoValue(bool security, uint32_t op, unsigned param, unsigned size) {
    // Packs the operation, parameter and interface into separate bit fields, then keeps the low
    // size bytes. E.g. op 3, param 2, size 4 on the main interface gives 0x04020114; the field
    // holding op ^ 0x5A lies above 32 bits and is masked off.
    uint64_t v = (uint64_t(op + 1) << 24) | (uint64_t(param) << 16) | uint8_t(op * 3 + param * 5 + 1) |
                 (uint64_t(op ^ 0x5A) << 40) | (security ? 0x8000 : 0x0100);
    return size >= 8 ? v : v & ((uint64_t(1) << (8 * size)) - 1);
}

Params RemoteVisaServer::lastCall(bool security, uint32_t op) const {
    std::lock_guard lk(m_mutex);
    // Inputs are recorded for every decoded call, in any mode; an operation never called gives
    // empty Params.
    auto it = m_last.find({security, op});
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
        // The record is taken before serving, so a call that later blocks, such as a read or an
        // event wait, is already visible to lastCall.
        m_last[{security, call.opnum}] = in;
    }
    Params out;
    // Every out parameter starts at zero and empty, so anything the serving code does not set is
    // encoded that way.
    out.value.assign(proc.count, 0);
    out.array.assign(proc.count, {});
    if (m_mode == Mode::Echo) {
        for (uint16_t i = 0; i < proc.count; ++i) {
            const QvNdrParam& d = proc.params[i];
            if (!(d.dir & QVNDR_OUT)) continue;
            if (d.kind == QVNDR_SCALAR) {
                out.value[i] = echoValue(security, call.opnum, i, d.elemSize);
            } else {
                // Echoed arrays fill the whole capacity the request declared: that many elements
                // times the element size, in bytes.
                size_t n = size_t(capacity(d, in)) * d.elemSize;
                for (size_t k = 0; k < n; ++k) out.array[i].push_back(echoByte(call.opnum, i, k));
            }
        }
    } else if (security) {
        std::lock_guard lk(m_mutex);
        // The mode check comes first, so Echo mode echoes security calls too.
        out.value[2] = m_access;
    } else {
        // The instrument logic takes the mutex itself, so it runs unlocked here; overrides are
        // applied afterwards so they win over computed values.
        serveInstruments(call.opnum, in, out, call);
        std::lock_guard lk(m_mutex);
        for (const auto& [key, v] : m_overrides)
            if (key.first == call.opnum && key.second < out.value.size()) out.value[key.second] = v;
        for (const auto& [key, v] : m_arrayOverrides)
            if (key.first == call.opnum && key.second < out.array.size()) out.array[key.second] = v;
    }
    Answer a;
    // The reply uses the byte order the server chose for this call, which may differ from the
    // request's.
    a.stub = encode(proc, out, call.replyBigEndian);
    return a;
}

// Case-insensitive. It supports only "?*" for everything, an exact name, or "?*" followed by a
// suffix that names must end with, e.g. "?*instr" matches "TCPIP0::host::INSTR". The caller holds
// m_mutex because this reads m_instruments.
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

// The attribute procedures on a session's attributes: (session, attribute,
// value) behind the address form at `at` - 1. False for other procedures.
bool RemoteVisaServer::serveAttribute(uint32_t op, const Params& in, Params& out, unsigned at,
                                      std::map<uint32_t, Attribute>& attributes) {
    // The status is the last out parameter of every attribute procedure.
    const unsigned st = unsigned(out.value.size() - 1);
    auto status = [&](ViStatus v) {
        out.value[st] = uint32_t(v);
        return true;
    };
    // The attribute id follows the session at index at; an unknown id gives a null pointer, and
    // each case picks its own error.
    auto it = attributes.find(uint32_t(in.value[at]));
    Attribute* a = it == attributes.end() ? nullptr : &it->second;
    // Keeps the low bytes of a value, e.g. 0x1234 with 1 byte gives 0x34; a width of 8 or more
    // keeps it whole.
    auto mask = [](uint64_t v, unsigned bytes) { return bytes >= 8 ? v : v & ((uint64_t(1) << (8 * bytes)) - 1); };
    // A number read through a getter of `width` bytes.
    auto getNumber = [&](unsigned width, unsigned outIndex) {
        // Text attributes (size 0) have no number to give.
        if (!a || a->size == 0) return status(VI_ERROR_NSUP_ATTR);
        out.value[outIndex] = mask(a->value, width);
        return status(VI_SUCCESS);
    };
    switch (op) {
        case 5:   // SetAttribute (32-bit value)
        case 75:  // SetAttribute_Addr64
            // Booleans store 0 or 1; numbers are cut to the attribute's width, e.g. a 1-byte
            // termination character set to 0x10A is stored as 0x0A.
            if (!a) return status(VI_ERROR_NSUP_ATTR);
            if (a->readOnly || a->size == 0) return status(VI_ERROR_ATTR_READONLY);
            a->value = a->boolean ? uint64_t(in.value[at + 1] != 0) : mask(in.value[at + 1], a->size);
            return status(VI_SUCCESS);
        case 6:  // GetAttrStr
            // Only text attributes are readable as strings; the reply is cut to the capacity the
            // client gave in parameter 3.
            if (!a || a->size != 0) return status(VI_ERROR_NSUP_ATTR);
            out.array[2] = textArray(a->text, uint32_t(in.value[3]));
            return status(VI_SUCCESS);
        case 7:  // GetAttrUInt32
        case 8:  // GetAttrInt32
            return getNumber(4, 2);
        case 9:   // GetAttrInt16
        case 10:  // GetAttrUInt16
        case 12:  // GetAttrBool (16 bits on the wire)
            return getNumber(2, 2);
        case 11:  // GetAttrUInt8
            return getNumber(1, 2);
        case 72:  // GetAttrUInt64
        case 73:  // GetAttrInt64
            // The address form puts the value one position later.
            return getNumber(8, 3);
        case 74: {  // GetAttrAUInt8: the value's bytes (a text with its NUL), at most the length expected
            if (!a) return status(VI_ERROR_NSUP_ATTR);
            std::vector<uint8_t> bytes;
            // Byte attributes go out as stored, text with its NUL, and numbers as size
            // little-endian bytes; e.g. a 2-byte 0x0102 gives 02 01.
            if (a->bytes) {
                bytes.assign(a->text.begin(), a->text.end());
            } else if (a->size == 0) {
                bytes = textArray(a->text, uint32_t(a->text.size() + 1));
            } else {
                for (unsigned b = 0; b < a->size; ++b) bytes.push_back(uint8_t(a->value >> (8 * b)));
            }
            // Never longer than the length in parameter 3, though it can be shorter.
            bytes.resize(size_t(std::min<uint64_t>(bytes.size(), in.value[3])));
            out.array[4] = std::move(bytes);
            return status(VI_SUCCESS);
        }
        default:
            // Not an attribute procedure, so the caller goes on with its own handling.
            return false;
    }
}

// Operation numbers and parameter positions follow RemoteVisaProcs.def.
void RemoteVisaServer::serveInstruments(uint32_t op, const Params& in, Params& out, const Call& call) {
    // Peeks and pokes have no status; nothing else of them is served.
    if ((op >= 45 && op <= 50) || (op >= 95 && op <= 102)) return;
    const unsigned st = unsigned(out.value.size() - 1);  // the status is last
    auto status = [&](ViStatus s) { out.value[st] = uint32_t(s); };
    // Held for the rest of the call; it is released only while waiting on m_cv and around a
    // write's model call.
    std::unique_lock lk(m_mutex);
    auto session = [&](uint32_t id) -> Session* {
        auto it = m_sessions.find(id);
        // Entries without a model count as closed, so every lookup below treats them as invalid.
        return it == m_sessions.end() || !it->second.model ? nullptr : &it->second;
    };
    // Any procedure not handled below reports VI_ERROR_NSUP_OPER.
    status(VI_ERROR_NSUP_OPER);
    switch (op) {
    case 0: {  // FindFirstRsrc
        // A remote client sends its expression behind a "/".
        std::string expr = text(in, 0);
        if (!expr.empty() && expr[0] == '/') expr.erase(0, 1);
        std::vector<std::string> found = match(expr);
        // The match count is returned even when it is zero. The list is kept under a fresh handle
        // for FindAllRsrcs and stays until Close frees it.
        out.value[2] = found.size();
        if (found.empty()) return status(VI_ERROR_RSRC_NFOUND);
        out.array[3] = textArray(found[0], uint32_t(in.value[4]));
        out.value[5] = m_nextHandle;
        m_findLists[m_nextHandle++] = found;
        return status(VI_SUCCESS);
    }
    case 1: {  // FindAllRsrcs
        auto it = m_findLists.find(uint32_t(in.value[0]));
        if (it == m_findLists.end()) return status(VI_ERROR_INV_OBJECT);
        // The names after the first, which FindFirstRsrc gave already.
        std::string list;
        // Joined with ';', e.g. [A, B, C] gives "B;C"; a single match gives an empty text.
        for (size_t i = 1; i < it->second.size(); ++i) list += (list.empty() ? "" : ";") + it->second[i];
        out.array[2] = textArray(list, uint32_t(in.value[3]));
        return status(VI_SUCCESS);
    }
    case 2:
    case 68: {  // ParseRsrc, ParseRsrcEx
        std::string name = text(in, 0), u = upper(name);
        static const std::pair<const char*, uint16_t> kinds[] = {
            {"GPIB", VI_INTF_GPIB}, {"ASRL", VI_INTF_ASRL}, {"TCPIP", VI_INTF_TCPIP}, {"USB", VI_INTF_USB}};
        for (const auto& [prefix, type] : kinds) {
            // Prefixes are compared against the upper-cased name, and the board number is the
            // decimal digits right after the prefix, e.g. "GPIB0::5::INSTR" gives board 0.
            if (u.rfind(prefix, 0) != 0) continue;
            out.value[2] = type;
            out.value[3] = std::strtoul(u.c_str() + std::strlen(prefix), nullptr, 10);
            if (op == 68) {
                // The Ex form adds the class from the last "::" field, the name as given and an
                // empty alias, each capped at 256 bytes.
                out.array[4] = textArray(u.substr(u.rfind("::") + 2), 256);
                out.array[5] = textArray(name, 256);
                out.array[6] = textArray("", 256);
            }
            // A well-formed name still reports not found unless it was registered with exactly
            // this spelling, since m_instruments is searched case-sensitively.
            return status(m_instruments.count(name) ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND);
        }
        return status(VI_ERROR_INV_RSRC_NAME);
    }
    case 3: {  // Open
        auto it = m_instruments.find(text(in, 0));
        if (it == m_instruments.end()) return status(VI_ERROR_RSRC_NFOUND);
        // Handles come from the same counter as find lists and event objects, so Close can tell
        // them apart by which map holds the id.
        uint32_t id = m_nextHandle++;
        Session& opened = m_sessions[id];
        opened.resource = it->first;
        opened.model = it->second;
        // Attributes are copied now, so later attribute setters affect only sessions opened
        // afterwards, and each session's SetAttribute changes only its own copy.
        opened.attributes = sessionAttributes(it->first);
        // Remembered so the session is dropped when this client connection ends.
        opened.connection = call.connection;
        m_lastSession = id;
        static const uint32_t kEvents[] = {VI_EVENT_SERVICE_REQ, VI_EVENT_IO_COMPLETION, VI_EVENT_TRIG,
                                           VI_EVENT_USB_INTR};
        // The event types go out as a count plus a 32-slot array of 4-byte entries, with the first
        // four filled.
        out.value[4] = std::size(kEvents);
        out.array[5].assign(32 * 4, 0);
        std::memcpy(out.array[5].data(), kEvents, sizeof kEvents);
        out.value[6] = id;
        return status(VI_SUCCESS);
    }
    case 4:  // Close (wakes an event wait of the session)
        // Event objects are tried first, then sessions, then find lists; dropSession also releases
        // locks, and the notify wakes any read or wait on the closed session.
        if (m_eventObjects.erase(uint32_t(in.value[0]))) return status(VI_SUCCESS);
        if (m_sessions.count(uint32_t(in.value[0])) || m_findLists.erase(uint32_t(in.value[0]))) {
            dropSession(uint32_t(in.value[0]));
            m_cv.notify_all();
            return status(VI_SUCCESS);
        }
        return status(VI_ERROR_INV_OBJECT);
    }
    // Procedures that act on a session; any other procedure that reached here stays not supported.
    static const uint32_t kSessionOps[] = {5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 16, 17, 19, 20,
                                           21, 22, 24, 25, 26, 64, 65, 66, 67, 69, 72, 73, 74, 75};
    if (std::find(std::begin(kSessionOps), std::end(kSessionOps), op) == std::end(kSessionOps)) return;
    // The session is the first parameter, after the address form where
    // there is one; the attribute procedures' attribute follows it.
    const bool addressForm = op >= 72 && op <= 75;
    const unsigned at = addressForm ? 2 : 1;
    const uint32_t id = uint32_t(in.value[addressForm ? 1 : 0]);
    Session* s = session(id);
    // The process event procedures name their session in a later parameter.
    if (op == 66 || op == 67) s = session(uint32_t(op == 66 ? in.value[1] : in.value[2]));
    // An id naming an event object answers only attribute procedures, from that object's
    // attributes; other procedures fall through to the session check and fail there.
    if (auto ev = m_eventObjects.find(id); ev != m_eventObjects.end() && serveAttribute(op, in, out, at, ev->second))
        return;
    if (!s) return status(VI_ERROR_INV_OBJECT);
    if (serveAttribute(op, in, out, at, s->attributes)) return;
    static const uint32_t kLockedOps[] = {19, 20, 22, 24, 25, 26};
    // Data and trigger procedures are refused while another session holds a lock this one lacks;
    // locking, attributes and events are not checked.
    if (std::find(std::begin(kLockedOps), std::end(kLockedOps), op) != std::end(kLockedOps) && lockedOut(id, *s))
        return status(VI_ERROR_RSRC_LOCKED);
    switch (op) {
    case 13: {  // Lock: exclusive, or shared under one key; waits up to its timeout
        const bool exclusive = in.value[1] == VI_EXCLUSIVE_LOCK;
        // An empty key is replaced by a fixed one, so all shared locks taken without a key share
        // it.
        const std::string key = text(in, 3).empty() ? "rvs-key" : text(in, 3);
        const std::string resource = s->resource;
        // Exclusive is free when no other session holds it and no other session holds a shared
        // lock, which lets a sole sharer upgrade. Shared is free when there is no other exclusive
        // holder and any sharers used the same key.
        auto free = [&] {
            const Locks& l = m_locks[resource];
            if (l.exclusive != 0 && l.exclusive != id) return false;
            if (exclusive) return l.shared.empty() || (l.shared.size() == 1 && l.shared.count(id));
            return l.shared.empty() || l.sharedKey == key;
        };
        // Waits up to the lock timeout in parameter 2, rechecking at each notify from Unlock,
        // Close or a connection ending.
        if (!m_cv.wait_for(lk, std::chrono::milliseconds(uint32_t(in.value[2])), free))
            return status(VI_ERROR_RSRC_LOCKED);
        // The session may have been closed during the wait.
        if (!session(id)) return status(VI_ERROR_INV_OBJECT);
        Locks& l = m_locks[resource];
        if (exclusive) {
            l.exclusive = id;
        } else {
            l.shared.insert(id);
            l.sharedKey = key;
        }
        out.array[4] = textArray(key, 256);
        return status(VI_SUCCESS);
    }
    case 21:  // Terminate: ends a read waiting for data
        // Only a read that is waiting sees this; the next Read clears it.
        s->abort = true;
        m_cv.notify_all();
        return status(VI_SUCCESS);
    case 14: {  // Unlock
        // Unlocking without holding a lock still succeeds; the shared key stays recorded after the
        // last sharer leaves.
        Locks& l = m_locks[s->resource];
        if (l.exclusive == id) l.exclusive = 0;
        else l.shared.erase(id);
        m_cv.notify_all();
        return status(VI_SUCCESS);
    }
    case 16:  // DisableEvent
    case 69:  // DiscardEvents
        // Accepted with no effect.
        return status(VI_SUCCESS);
    case 19: {  // Read: waits up to the session's timeout for the instrument's answer
        // An earlier Terminate is cleared so it cannot end this read.
        s->abort = false;
        auto ready = [&] { Session* x = session(id); return m_stopping || !x || !x->pending.empty() || x->abort; };
        // The wait uses this session's own timeout attribute, so SetAttribute on it changes how
        // long reads block.
        const uint32_t timeout = uint32_t(s->number(VI_ATTR_TMO_VALUE));
        if (timeout == VI_TMO_INFINITE) {
            m_cv.wait(lk, ready);
        } else {
            m_cv.wait_for(lk, std::chrono::milliseconds(timeout), ready);
        }
        // Looked up again because the session may have been dropped during the wait, leaving s
        // dangling.
        s = session(id);
        if (!s) return status(VI_ERROR_INV_OBJECT);
        if (s->pending.empty()) return status(s->abort ? VI_ERROR_ABORT : VI_ERROR_TMO);
        // Sends at most the count asked for; data left over gives VI_SUCCESS_MAX_CNT.
        uint32_t n = std::min<uint32_t>(uint32_t(in.value[2]), uint32_t(s->pending.size()));
        ViStatus done = n == s->pending.size() ? VI_SUCCESS : VI_SUCCESS_MAX_CNT;
        const size_t term =
            s->number(VI_ATTR_TERMCHAR_EN) ? s->pending.find(char(s->number(VI_ATTR_TERMCHAR))) : std::string::npos;
        // With the termination character enabled the read stops after it. E.g. pending
        // "1.5\n2.0\n" and a count of 100 give "1.5\n" and VI_SUCCESS_TERM_CHAR, and the rest
        // stays pending.
        if (term != std::string::npos && term < n) {
            n = uint32_t(term + 1);
            done = VI_SUCCESS_TERM_CHAR;
        }
        out.array[1].assign(s->pending.begin(), s->pending.begin() + n);
        s->pending.erase(0, n);
        out.value[3] = n;
        return status(done);
    }
    case 20: {  // Write
        // Trailing newlines and NULs are stripped before the model sees the command.
        std::string msg(in.array[1].begin(), in.array[1].end());
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\0')) msg.pop_back();
        siminstr::InstrumentModel* model = s->model;
        // The mutex is released while the model runs, so other calls, including reads on this
        // session, go on. After relocking, the session is looked up again in case it was closed,
        // in which case the reply is dropped.
        lk.unlock();
        siminstr::Reply r = model->handle(msg);
        lk.lock();
        if (Session* again = session(uint32_t(in.value[0]))) again->pending += r.data;
        m_cv.notify_all();
        // Reports the whole requested count as written, whatever was stripped.
        out.value[3] = in.value[2];
        return status(VI_SUCCESS);
    }
    case 24:  // AssertTrigger
        // The model's reply to the trigger is discarded.
        s->model->handle("*TRG");
        return status(VI_SUCCESS);
    case 25:  // ReadSTB
        out.value[1] = s->model->statusByte();
        return status(VI_SUCCESS);
    case 26:  // Clear
        // Drops unread instrument output.
        s->pending.clear();
        return status(VI_SUCCESS);
    case 17:
    case 65: {  // WaitOnEvent(Buf): the first queued event of the type asked for, as a new event object
        const uint32_t wanted = uint32_t(in.value[1]);
        // Takes the first matching event and turns its attributes into a new event object. It also
        // returns true when the session is gone or the server is stopping, leaving the handle out
        // parameter at zero.
        auto take = [&]() -> bool {
            Session* x = session(id);
            if (!x) return true;
            for (auto q = x->queued.begin(); q != x->queued.end(); ++q) {
                if (wanted != VI_ALL_ENABLED_EVENTS && q->type != wanted) continue;
                out.value[3] = q->type;
                out.value[4] = m_nextHandle;
                m_eventObjects[m_nextHandle++] = std::move(q->attributes);
                x->queued.erase(q);
                return true;
            }
            return m_stopping;
        };
        // A wait that ends without an event object, whether by timeout, stopping or closing,
        // reports a timeout while the session exists and an invalid object once it is gone.
        if (!m_cv.wait_for(lk, std::chrono::milliseconds(uint32_t(in.value[2])), take) || out.value[4] == 0)
            return status(session(id) ? VI_ERROR_TMO : VI_ERROR_INV_OBJECT);
        // The buffer form also carries what the session's asynchronous read got.
        if (Session* x = session(id); x && op == 65) {
            const size_t n = std::min<size_t>(uint32_t(in.value[6]), x->asyncData.size());
            out.array[5].assign(x->asyncData.begin(), x->asyncData.begin() + long(n));
            x->asyncData.clear();
        }
        return status(VI_SUCCESS);
    }
    case 66:  // EnableEventForProcess
        // This number answers later handler-event waits whose event carried no client session.
        s->clientSession = uint32_t(in.value[2]);
        return status(VI_SUCCESS);
    case 67: {  // WaitOnHandlerEventForProcess: blocks until an event is pushed
        uint32_t id = uint32_t(in.value[2]);
        // Blocks with no timeout and is counted in m_eventWaiters for that time.
        ++m_eventWaiters;
        m_cv.wait(lk, [&] {
            return m_stopping || (!m_holdEvents && (!session(id) || !session(id)->events.empty()));
        });
        --m_eventWaiters;
        Session* e = session(id);
        if (!e || e->events.empty()) return status(VI_ERROR_INV_OBJECT);
        auto ev = e->events.front();
        e->events.pop_front();
        // The event's own client session wins when it is non-zero.
        out.value[3] = ev.clientSession != 0 ? ev.clientSession : e->clientSession;
        out.array[4] = textArray(ev.attrList, 256);
        out.array[5] = textArray(ev.opName, 256);
        return status(VI_SUCCESS);
    }
    case 22:  // ReadAsync: the read completes at once into the session's async data
        // Takes up to the requested count of pending output now, replacing any earlier async data
        // not yet collected.
        s->asyncData = s->pending.substr(0, uint32_t(in.value[2]));
        s->pending.erase(0, s->asyncData.size());
        out.value[3] = 7;  // the server's job id
        return status(VI_SUCCESS);
    case 64: {  // GetAsyncIOBuf: the data of the completed read
        // Collecting clears the async data, so a second call gets nothing.
        uint32_t n = std::min<uint32_t>(uint32_t(in.value[3]), uint32_t(s->asyncData.size()));
        out.array[2].assign(s->asyncData.begin(), s->asyncData.begin() + n);
        s->asyncData.clear();
        return status(VI_SUCCESS);
    }
    }
}

}  // namespace qv::rpcsrv
