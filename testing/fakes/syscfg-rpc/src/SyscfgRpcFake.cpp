/*
 * Every call on the interface goes through handle(), which counts it, applies the first matching
 * injected fault or delay, then a queued raw stub, and only then the real answer. General requests
 * carry a counted UTF-16 form, decoded to UTF-8 and searched for its Function field; replies carry
 * an XML document encoded back the same way. Registrations live in m_regs keyed by context UUID
 * text, each with an event queue that event() fills and wait() drains under m_mutex, with m_cv
 * waking waiters on events, unregistering and destruction.
 */
#include <qv/testing/fakes/syscfg-rpc/SyscfgRpcFake.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace qv::syscfgrpcfake {

using rpcsrv::Answer;
using rpcsrv::Call;

namespace {

// A context handle the server does not know: the DCE context-mismatch status.
constexpr uint32_t kContextMismatch = 6;
constexpr uint32_t kNcaOpRange = 0x1C010002;
constexpr uint32_t kNcaFaultNdr = 0x6F7;

// Picks the UTF-8 length by code point size: U+00E9 gives 0xC3 (0xC0|0xE9>>6) then 0xA9
// (0x80|0xE9&0x3F).
void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// UTF-8 to UTF-16 units; a malformed byte stands for itself.
std::vector<uint16_t> utf16(const std::string& s) {
    std::vector<uint16_t> u;
    for (size_t i = 0; i < s.size();) {
        auto b = uint8_t(s[i]);
        // n is the number of continuation bytes; the mask keeps the lead byte's payload bits, e.g.
        // 0xE2 with n 2 keeps 0xE2&0x0F = 2.
        int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        uint32_t c = n ? b & (0x3F >> n) : b;
        // A lead byte whose continuation bytes would run past the end becomes the single unit b.
        if (n && i + size_t(n) >= s.size()) n = 0, c = b;  // cut short
        for (int k = 1; k <= n; ++k) c = c << 6 | (uint8_t(s[i + size_t(k)]) & 0x3F);
        i += size_t(n) + 1;
        // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // giving 0xD83D then 0xDE00.
        if (c > 0xFFFF) {
            c -= 0x10000;
            u.push_back(uint16_t(0xD800 | c >> 10));
            u.push_back(uint16_t(0xDC00 | (c & 0x3FF)));
        } else {
            u.push_back(uint16_t(c));
        }
    }
    return u;
}

// The counted text: {count, referent}, then {max_count, count UTF-16 units}.
bool readText(qvrpc::Reader& r, std::string& out) {
    uint32_t count = r.u32(), ref = r.u32();
    // A null referent means no text: out stays empty and only a reader failure is an error.
    if (!ref) return !r.fail();
    // max_count must repeat count, and count may not exceed the two-byte units left, so a huge
    // count fails before the loop.
    if (r.u32() != count || count > r.left() / 2) return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t c = r.u16();
        // A high surrogate followed by another unit is joined with it; the second unit's low ten
        // bits are used as they are.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((r.u16() - 0xDC00u) & 0x3FF);
            ++i;
        }
        // A zero unit is kept unless it is the last, so the NUL sent with requests does not reach
        // the form.
        if (c || i + 1 < count) appendUtf8(out, c);
    }
    return !r.fail();
}

void writeText(qvrpc::Writer& w, const std::string& utf8) {
    std::vector<uint16_t> u = utf16(utf8);
    // "hi" goes out as count 3, a non-zero referent, count 3 again, then 'h', 'i', 0.
    u.push_back(0);
    w.align(4);
    w.u32(uint32_t(u.size()));
    w.u32(0x00020000);
    w.u32(uint32_t(u.size()));
    for (uint16_t v : u) w.u16(v);
}

void writeContext(qvrpc::Writer& w, const RPC_UUID& u) {
    w.align(4);
    // A zero word, then the UUID; handle() skips that word when reading a context back.
    w.u32(0);
    w.uuid(u);
}

std::string document(const char* hr, const std::string& body = {}) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><SysCfgCore_Results hr=\"") + hr +
           "\" version=\"00010000\">" + body + "</SysCfgCore_Results>";
}

std::string xmlEscape(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default: o += c;
        }
    }
    return o;
}

std::string urlDecode(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        // Only % with two hex digits is decoded; "%4" at the end or "%zz" stays, and '+' is not
        // turned into a space.
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(uint8_t(s[i + 1])) && isxdigit(uint8_t(s[i + 2]))) {
            o += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            o += s[i];
        }
    }
    return o;
}

std::string formField(const std::string& form, const std::string& name) {
    std::istringstream in(form);
    std::string field;
    while (std::getline(in, field, '&')) {
        auto eq = field.find('=');
        // The name must equal the whole part before '=', so "Functions=x" does not match
        // "Function"; the first match wins, and a missing field gives "".
        if (eq != std::string::npos && field.compare(0, eq, name) == 0 && eq == name.size())
            return urlDecode(field.substr(eq + 1));
    }
    return {};
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> v;
    // Digits are taken in pairs and an odd last digit is dropped; a pair not starting with a hex
    // digit makes stoul throw, which command() answers as an error.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return v;
}

}  // namespace

RPC_SYNTAX_IDENTIFIER interfaceId() {
    RPC_SYNTAX_IDENTIFIER s{};
    qvrpc::parseUuid("6063d211-7756-476d-a6c5-8089027e181a", s.SyntaxGUID);
    s.MajorVersion = 1;
    return s;
}

// m_opt is declared before m_server, so its port and byte order are set when the server is built
// from them.
Fake::Fake(Options o) : m_opt(std::move(o)), m_server({"127.0.0.1", m_opt.port, qvrpc::kOfferedFragSize,
                                                        qvrpc::kOfferedFragSize, m_opt.bigEndian}) {
    m_server.addInterface(interfaceId(), [this](const Call& c) { return handle(c); });
    // Built after m_server, so m_server.port() is the bound port even when Options.port was 0.
    if (m_opt.mapper) {
        rpcsrv::RpcServer::Options mo;
        mo.port = qvrpc::kEpmPort;
        m_mapper = std::make_unique<rpcsrv::RpcServer>(mo);
        m_mapper->addMapping(interfaceId(), m_server.port());
    }
}

Fake::~Fake() {
    {
        std::lock_guard lk(m_mutex);
        // Wakes every handler blocked in a delay or in wait(), so stopping does not wait out their
        // timeouts.
        m_stopping = true;
    }
    m_cv.notify_all();
    m_server.stop();
}

void Fake::setAnswer(const std::string& function, std::string xml) {
    std::lock_guard lk(m_mutex);
    m_answers[function] = std::move(xml);
}

void Fake::fault(uint16_t op, uint32_t status, unsigned times) {
    std::lock_guard lk(m_mutex);
    // handle() applies only the first injection for an op, so a second fault on the same op takes
    // effect after the first runs out.
    m_injections.push_back({op, times, true, status, {}});
}

void Fake::delay(uint16_t op, std::chrono::milliseconds d, unsigned times) {
    std::lock_guard lk(m_mutex);
    m_injections.push_back({op, times, false, 0, d});
}

void Fake::rawStub(uint16_t op, std::vector<uint8_t> stub) {
    std::lock_guard lk(m_mutex);
    // Stubs queue per op and are used one per request, first in first out.
    m_raw[op].push_back(std::move(stub));
}

void Fake::clear() {
    std::lock_guard lk(m_mutex);
    m_injections.clear();
    m_raw.clear();
}

unsigned Fake::event(uint32_t reason, const std::vector<std::string>& uris) {
    std::lock_guard lk(m_mutex);
    // Only registrations alive now get the event; one made later does not.
    for (auto& r : m_regs) r.second.push_back({reason, uris});
    m_cv.notify_all();
    return unsigned(m_regs.size());
}

unsigned Fake::count(uint16_t op) const {
    std::lock_guard lk(m_mutex);
    auto it = m_opCounts.find(op);
    return it == m_opCounts.end() ? 0 : it->second;
}

unsigned Fake::count(const std::string& function) const {
    std::lock_guard lk(m_mutex);
    auto it = m_functionCounts.find(function);
    return it == m_functionCounts.end() ? 0 : it->second;
}

unsigned Fake::registrations() const {
    std::lock_guard lk(m_mutex);
    return unsigned(m_regs.size());
}

std::string Fake::lastForm() const {
    std::lock_guard lk(m_mutex);
    return m_lastForm;
}

std::string Fake::answerFor(const std::string& function) const {
    // Runs with m_mutex held. A setAnswer text wins over a fixture file; empty names and names
    // with '/' are not looked up on disk.
    auto it = m_answers.find(function);
    if (it != m_answers.end()) return it->second;
    if (!m_opt.fixtures.empty() && !function.empty() && function.find('/') == std::string::npos) {
        std::ifstream f(m_opt.fixtures + "/" + function + ".xml", std::ios::binary);
        if (f) return std::string(std::istreambuf_iterator<char>(f), {});
    }
    return document("80004001");
}

Answer Fake::handle(const Call& c) {
    std::chrono::milliseconds delay{};
    std::string form;
    bool formRead = true;
    if (c.opnum == 0) {
        qvrpc::Reader r(c.stub.data(), c.stub.size(), c.requestBigEndian);
        // A bad form is still counted and only faulted after injections and stubs had their turn.
        formRead = readText(r, form);
    }
    // Other ops have no form, so function is ""; only op 0 counts it, so count("") means general
    // requests without a Function field.
    std::string function = formField(form, "Function");
    {
        std::lock_guard lk(m_mutex);
        ++m_opCounts[c.opnum];
        if (c.opnum == 0) {
            m_lastForm = form;
            ++m_functionCounts[function];
        }
        for (auto it = m_injections.begin(); it != m_injections.end(); ++it) {
            if (it->op != c.opnum) continue;
            Injection inj = *it;
            // Copied before erasing since erasing invalidates it; left 0 is never decremented, so
            // that injection lasts until clear().
            if (inj.left && --it->left == 0) m_injections.erase(it);
            if (inj.isFault) return Answer::faulted(inj.status);
            delay = inj.delay;
            break;
        }
    }
    if (delay.count()) {
        std::unique_lock lk(m_mutex);
        // Waits on m_cv rather than sleeping so the destructor can cut the delay short; then a
        // default Answer is returned without running the call.
        if (m_cv.wait_for(lk, delay, [&] { return m_stopping; })) return {};
    }
    {
        std::lock_guard lk(m_mutex);
        auto raw = m_raw.find(c.opnum);
        // A queued raw stub replaces the whole answer, ahead of the op-range, form and context
        // checks below.
        if (raw != m_raw.end() && !raw->second.empty()) {
            Answer a;
            a.stub = std::move(raw->second.front());
            raw->second.pop_front();
            return a;
        }
    }
    if (c.opnum == 0) {
        if (!formRead) return Answer::faulted(kNcaFaultNdr);
        Answer a;
        qvrpc::Writer w(a.stub, c.replyBigEndian);
        std::lock_guard lk(m_mutex);
        writeText(w, answerFor(function));
        return a;
    }
    if (c.opnum > 3) return Answer::faulted(kNcaOpRange);

    Answer a;
    qvrpc::Writer w(a.stub, c.replyBigEndian);
    if (c.opnum == 1) {
        RPC_UUID u{};
        {
            std::lock_guard lk(m_mutex);
            // Each registration gets a distinct context from the counter; the first is Data1
            // 0x5C0F0001 with Data4[7] set, so none is nil.
            u.Data1 = 0x5C0F0000 | m_nextContext++;
            u.Data4[7] = 1;
            // operator[] creates the registration with an empty event queue.
            m_regs[qvrpc::uuidText(u)];
            auto it = m_answers.find("RegisterNotifications");
            writeText(w, it != m_answers.end() ? it->second : document("0"));
        }
        writeContext(w, u);
        return a;
    }
    qvrpc::Reader r(c.stub.data(), c.stub.size(), c.requestBigEndian);
    // Skips the zero word before the UUID.
    r.u32();
    RPC_UUID u = r.uuid();
    if (r.fail()) return Answer::faulted(kNcaFaultNdr);
    std::string key = qvrpc::uuidText(u);
    // wait() takes the lock and checks the context itself.
    if (c.opnum == 3) return wait(key, c.replyBigEndian);
    std::lock_guard lk(m_mutex);
    // An unknown or ended context gets the mismatch status; after a success the notify makes a
    // wait() on it return hr 1 at once.
    if (!m_regs.erase(key)) return Answer::faulted(kContextMismatch);
    m_cv.notify_all();
    // Op 2 writes the nil context before the text, the reverse of op 1's order.
    writeContext(w, RPC_UUID{});
    auto it = m_answers.find("UnregisterNotifications");
    writeText(w, it != m_answers.end() ? it->second : document("0"));
    return a;
}

Answer Fake::wait(const std::string& ctx, bool big) {
    std::unique_lock lk(m_mutex);
    if (!m_regs.count(ctx)) return Answer::faulted(kContextMismatch);
    // Returns early on stop, on the registration being removed, or on a queued event; otherwise
    // after poll, leaving hr 1.
    m_cv.wait_for(lk, m_opt.poll, [&] {
        auto it = m_regs.find(ctx);
        return m_stopping || it == m_regs.end() || !it->second.empty();
    });
    std::string doc = document("1");
    auto it = m_regs.find(ctx);
    // One event per wait; the rest stay queued for the next call.
    if (it != m_regs.end() && !it->second.empty()) {
        Event e = std::move(it->second.front());
        it->second.pop_front();
        char reason[40];
        // Uppercase hex without 0x: reason 26 gives reason="1A"; the buffer fits eight hex digits.
        std::snprintf(reason, sizeof reason, "<NotifyReason reason=\"%X\"/>", e.reason);
        std::string body = reason;
        // Escaped so '&' or '<' in a URI keep the document well formed.
        for (auto& u : e.uris) body += "<URI>" + xmlEscape(u) + "</URI>";
        doc = document("0", body);
    }
    Answer a;
    qvrpc::Writer w(a.stub, big);
    writeText(w, doc);
    return a;
}

std::string Fake::command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    try {
        if (verb == "answer") {
            std::string function, path;
            in >> function >> path;
            std::ifstream f(path, std::ios::binary);
            if (!f) return "error cannot read " + path;
            setAnswer(function, std::string(std::istreambuf_iterator<char>(f), {}));
        } else if (verb == "fault" || verb == "delay") {
            unsigned op = 0, times = 1;
            std::string value;
            in >> op >> value;
            if (value.empty()) return "error usage: " + verb + " OP VALUE [TIMES]";
            in >> times;
            // Base 0 takes 0x hex or decimal, so "0x6F7" and "1783" are the same status; a leading
            // 0 means octal. A missing N leaves times at 1.
            uint32_t v = uint32_t(std::stoul(value, nullptr, 0));
            if (verb == "fault")
                fault(uint16_t(op), v, times);
            else
                delay(uint16_t(op), std::chrono::milliseconds(v), times);
        } else if (verb == "stub") {
            unsigned op = 0;
            std::string hex;
            in >> op >> hex;
            rawStub(uint16_t(op), fromHex(hex));
        } else if (verb == "drop") {
            m_server.script({rpcsrv::Script::CloseMidReply});
        } else if (verb == "hang") {
            m_server.script({rpcsrv::Script::Hang});
        } else if (verb == "clear") {
            clear();
        } else if (verb == "event") {
            std::string reason, uri;
            in >> reason;
            std::vector<std::string> uris;
            while (in >> uri) uris.push_back(uri);
            return "ok " + std::to_string(event(uint32_t(std::stoul(reason, nullptr, 0)), uris));
        } else if (verb == "count") {
            std::string what;
            in >> what;
            // A word of digits only is an op number: "count 3" counts op 3, "count GetX" that
            // function.
            bool numeric = !what.empty() && what.find_first_not_of("0123456789") == std::string::npos;
            return std::to_string(numeric ? count(uint16_t(std::stoul(what))) : count(what));
        } else if (verb == "registrations") {
            return std::to_string(registrations());
        } else if (verb == "last") {
            std::string form = lastForm(), out;
            // CR and LF are escaped so the form fits on one answer line.
            for (char ch : form) out += ch == '\n' ? "%0a" : ch == '\r' ? "%0d" : std::string(1, ch);
            return out;
        } else {
            return "error unknown command " + verb;
        }
    } catch (const std::exception& e) {
        // stoul and stoi throw on bad numbers; the throw becomes an "error ..." answer instead of
        // ending the control thread.
        return std::string("error ") + e.what();
    }
    return "ok";
}

}  // namespace qv::syscfgrpcfake
