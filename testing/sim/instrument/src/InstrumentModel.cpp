/*
 * Simulates a message-based instrument. handle() takes one command line, logs it, and answers with
 * a reply scripted for that exact command or with the built-in behaviour for ECHO, *IDN?, *STB?,
 * *TRG, *CLS and *RST. Every member takes m_mutex, so front-end threads can call handle() while
 * tests script replies and read the counters.
 */
#include <qv/testing/sim/instrument/InstrumentModel.h>

#include <algorithm>
#include <cctype>

namespace qv::siminstr {
namespace {
// Converts through unsigned char so negative chars never reach toupper. Script keys and incoming
// commands both pass through here, which makes matching case-insensitive.
std::string upperCase(std::string_view s) {
    std::string u(s);
    std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return u;
}
}  // namespace

InstrumentModel::InstrumentModel(std::string idn) : m_idn(std::move(idn)) {}

Reply InstrumentModel::handle(std::string_view message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The received log keeps the text as sent, not the upper-cased form.
    m_received.emplace_back(message);
    const std::string cmd = upperCase(message);

    // A scripted reply overrides the built-in behaviour, even for *IDN?. The whole line must
    // match, so "*idn?" hits a script stored for "*IDN?" but "*IDN? " does not.
    if (auto it = m_scripts.find(cmd); it != m_scripts.end()) return it->second;

    Reply r;
    // The prefix test runs on the upper-cased text, but the payload is cut from the message as
    // sent. So "echo Hi" answers "Hi\n" with its case kept.
    if (cmd.rfind("ECHO ", 0) == 0) {
        r.data.assign(message.substr(5));
        r.data += '\n';
    } else if (cmd == "*IDN?") {
        r.data = m_idn + "\n";
    } else if (cmd == "*STB?") {
        r.data = std::to_string(m_stb) + "\n";
    } else if (cmd == "*TRG") {
        // Commands without an answer, and unknown commands, return an empty Reply.
        ++m_triggers;
    } else if (cmd == "*CLS") {
        ++m_clears;
        m_stb = 0;
    } else if (cmd == "*RST") {
        // *RST zeroes the trigger count but leaves the clear count alone.
        m_stb = 0;
        m_triggers = 0;
    }
    return r;
}

void InstrumentModel::setIdn(std::string idn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idn = std::move(idn);
}
void InstrumentModel::setStatusByte(uint8_t stb) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stb = stb;
}
void InstrumentModel::script(std::string command, Reply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts[upperCase(command)] = std::move(reply);
}
void InstrumentModel::clearScripts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts.clear();
}
uint8_t InstrumentModel::statusByte() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stb;
}
unsigned InstrumentModel::triggerCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_triggers;
}
unsigned InstrumentModel::clearCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clears;
}
std::vector<std::string> InstrumentModel::received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}
void InstrumentModel::clearReceived() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
}

}  // namespace qv::siminstr
