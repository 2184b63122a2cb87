// Locator requests: start and stop, lookups, publish and delete, names.
#include "qv/syscfg/locator/ServiceLocator.h"

#include "Deadline.h"

#include "qv/foundation/osdep/CriticalSection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>

namespace qv::sloc {

// Builds each locator request as one HTTP/1.0 GET on a fresh SLPlatSocket connection to port 3580
// and reads what comes back. Lookups (GetRawServicePortNumberEx and the real-time and web-server
// calls built on it) read the reply line by line until a "Mapping=" or "Port=" line. Publish and
// delete go through sendCommand and exchange, which keep only the first reply bytes to check the
// status line. Start and stop keep a reference count under s_ServiceLocatorUtilInitCS: the first
// start prepares the socket layer's stop signal, and the last stop fires it so that waits blocked
// on other threads fail. Names and values are percent-encoded by AllocMangleName before they enter
// a request.
const char* const kSystemWebServerHttp = "/Corvane/Web Servers/QV System Web Server/http";
const char* const kSystemWebServerHttps = "/Corvane/Web Servers/QV System Web Server/https";
const char* const kApplicationWebServerHttp = "/Corvane/Web Servers/QV Application Web Server/http";
const char* const kApplicationWebServerHttps = "/Corvane/Web Servers/QV Application Web Server/https";

namespace {

// Connect, send and the reply each get this long.
constexpr int32_t kStepTimeoutMs = 5000;
// A lookup reply line holds at most 1022 characters.
constexpr int32_t kLookupLineSize = 1023;
// Status replies of publish and delete: only their first bytes matter.
constexpr int32_t kStatusReplySize = 255;
// A lookup stops after this much reply without a mapping line: published
// replies are a few hundred bytes.
constexpr int32_t kLookupReplyCap = 64 * 1024;
// Pause between liveness attempts in ServiceLocatorUtilInitBlock, shortened to the time left when
// less remains.
constexpr int32_t kProbeIntervalMs = 1000;

const char kRealTimeTargets[] = "Corvane/Questra Real-Time/Targets";

// The count changes only under this lock, and libraryRunning reads it under the same lock, so a
// wait loop sees a stop made on another thread.
qv::dsc::osdep::CriticalSection s_ServiceLocatorUtilInitCS;
int s_InitRefCount = 0;

// AllocMangleName allocates with std::malloc, so its results must go back through std::free, not
// delete.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using MangledName = std::unique_ptr<char, FreeDeleter>;

bool libraryRunning() {
    qv::dsc::osdep::CriticalSectionLock lock(s_ServiceLocatorUtilInitCS);
    return s_InitRefCount > 0;
}

// A negative rest means for ever, so a is kept; otherwise the smaller wins. Examples: lesser(1000,
// 300) is 300 and lesser(1000, -1) is 1000.
int32_t lesser(int32_t a, int32_t rest) { return rest < 0 || a < rest ? a : rest; }

// The number after "Mapping=" or "Port=", read like atoi. A value that is not
// a port (negative or above 65535) gives no port rather than a wrapped one.
uint16_t parsePort(const char* digits) {
    char* end = nullptr;
    // strtoll skips leading blanks, takes a sign and stops at the first non-digit; text with no
    // digits gives 0, which means no port. Values beyond long long saturate, so they too land
    // above 65535 and give 0.
    const long long v = std::strtoll(digits, &end, 10);
    return v < 0 || v > 65535 ? 0 : uint16_t(v);
}

// Reads the lookup reply up to its mapping line. The whole reply gets one
// step time-out, so a trickling locator cannot hold the lookup. *silent is
// set when the time ran out: such a peer gets no further wait at close.
uint16_t readMapping(SLPlatSocket& s, bool* silent) {
    const uint32_t start = SLPlatSocket::Millisecs();
    char line[kLookupLineSize];
    int32_t seen = 0;
    *silent = false;
    // seen counts each line's characters plus one for its LF (the CRs that ReadLine drops are not
    // counted), so a reply of many short lines also stops at the cap.
    while (seen < kLookupReplyCap) {
        const int32_t rest = remainingMs(start, kStepTimeoutMs);
        // ReadLine also fails on a line of 1022 characters without an LF, or when the peer closes
        // before the mapping line.
        if (rest == 0 || !s.ReadLine(line, sizeof line, rest)) {
            *silent = remainingMs(start, kStepTimeoutMs) == 0;
            return 0;
        }
        if (std::strncmp(line, "Mapping=", 8) == 0) return parsePort(line + 8);
        if (std::strncmp(line, "Port=", 5) == 0) return parsePort(line + 5);
        seen += int32_t(std::strlen(line)) + 1;
    }
    return 0;
}

// One request on a fresh connection to host:3580. Returns whether it was
// sent; the first bytes of the reply (up to 255) land in *reply.
bool exchange(const char* host, const std::string& request, std::string* reply) {
    const uint32_t addr = SLPlatSocket::ResolveHostname(host);
    if (addr == INADDR_NONE) return false;
    SLPlatSocket s;
    if (!s.Connect(addr, kServiceLocatorPort, kStepTimeoutMs)) return false;
    if (!s.SendString(request.c_str(), kStepTimeoutMs)) {
        s.Close(false);
        return false;
    }
    char buf[kStatusReplySize];
    const uint32_t start = SLPlatSocket::Millisecs();
    // Recv returns once 255 bytes have arrived, the peer has closed or 5 s have passed, so n may
    // be 0. An empty reply then fails beginsOk, yet the request still counts as sent.
    const int32_t n = s.Recv(buf, sizeof buf, kStepTimeoutMs);
    reply->assign(buf, size_t(n));
    // Drains only when some of the step time is left, so a locator that stayed silent for the
    // whole 5 s does not also get the drain's minute.
    s.Close(remainingMs(start, kStepTimeoutMs) > 0);
    return true;
}

// rfind at position 0 tests only the prefix; any reply shorter than these 13 bytes fails.
bool beginsOk(const std::string& reply) { return reply.rfind("HTTP/1.0 200 ", 0) == 0; }

// "GET <verb><encoded name>[=<encoded value>] HTTP/1.0" with its empty line.
bool sendCommand(const char* host, const char* verb, const char* name, const char* value, bool needOk) {
    if (name == nullptr) return false;
    try {
        MangledName encName(AllocMangleName(name));
        if (!encName) return false;
        std::string request = std::string("GET ") + verb + encName.get();
        if (value != nullptr) {
            MangledName encValue(AllocMangleName(value));
            if (!encValue) return false;
            request += '=';
            request += encValue.get();
        }
        request += " HTTP/1.0\r\n\r\n";
        std::string reply;
        // With needOk false, the call succeeds once the request is sent, whatever the locator
        // replied.
        return exchange(host, request, &reply) && (!needOk || beginsOk(reply));
    } catch (...) {
        return false;
    }
}

// "<targets>/<target>/Services[/<service>]"; empty for a null target.
std::string realTimeName(const char* target, const int* service) {
    if (target == nullptr) return {};
    std::string name = std::string(kRealTimeTargets) + "/" + target + "/Services";
    if (service != nullptr) {
        name += '/';
        name += std::to_string(*service);
    }
    return name;
}

}  // namespace

bool ServiceLocatorUtilInit() {
    qv::dsc::osdep::CriticalSectionLock lock(s_ServiceLocatorUtilInitCS);
    if (s_InitRefCount > 0) {
        ++s_InitRefCount;
        return true;
    }
    // On the first start the socket layer is marked started, then its signal is prepared. If that
    // fails, the start is undone and the count stays 0.
    SLPlatSocket::ApplicationInit();
    if (!SLPlatSocket::SignallerPrepare()) {
        SLPlatSocket::ApplicationUninit();
        return false;
    }
    s_InitRefCount = 1;
    return true;
}

bool ServiceLocatorUtilUninit() {
    qv::dsc::osdep::CriticalSectionLock lock(s_ServiceLocatorUtilInitCS);
    if (s_InitRefCount == 0) return false;
    if (s_InitRefCount >= 2) {
        --s_InitRefCount;
        return true;
    }
    // On the last stop, if the signal cannot fire, the call returns false and the count stays at
    // 1. Otherwise the signal fires before ApplicationUninit drops the signaller, which waiters
    // still hold.
    if (!SLPlatSocket::SignallerSignalExit()) return false;
    SLPlatSocket::ApplicationUninit();
    s_InitRefCount = 0;
    return true;
}

bool ServiceLocatorResponsive(SLPlatSocket* socket, int32_t timeoutMs) {
    if (socket == nullptr) return false;
    const uint32_t start = SLPlatSocket::Millisecs();
    // Any "200 " in the first reply line counts as alive, not only at the status position.
    if (!socket->SendString("GET /dumpinfo HTTP/1.1\r\n\r\n", timeoutMs)) return false;
    char line[511];  // at most 510 characters
    const int32_t rest = remainingMs(start, timeoutMs);
    if (rest == 0 || !socket->ReadLine(line, sizeof line, rest)) return false;
    return std::strstr(line, "200 ") != nullptr;
}

// Each attempt connects, probes once and closes: the locator closes a
// connection after its reply, so a failed probe is not repeated on it. The
// wait ends early when the library is stopped under it.
bool ServiceLocatorUtilInitBlock(const char* host, uint16_t port, int32_t timeoutMs) {
    // This start is counted and stays counted on every later return; the caller matches it with
    // ServiceLocatorUtilUninit. Only a failed start leaves nothing to undo.
    if (!ServiceLocatorUtilInit()) return false;
    const uint32_t addr = SLPlatSocket::ResolveHostname(host);
    if (port == 0) port = kServiceLocatorPort;
    const uint32_t start = SLPlatSocket::Millisecs();
    for (;;) {
        int32_t rest = remainingMs(start, timeoutMs);
        if (rest == 0 || !libraryRunning()) return false;
        {
            SLPlatSocket s;
            if (!s._IsSocketValid()) return false;
            // The probe gets a freshly computed remainder; if the connect used it all up, the
            // probe gets 0 and fails, ending this attempt.
            if (s.Connect(addr, port, rest) && ServiceLocatorResponsive(&s, remainingMs(start, timeoutMs))) {
                s.Close(false);
                return true;
            }
        }
        rest = remainingMs(start, timeoutMs);
        if (rest == 0) return false;
        // The final stop (which matches this call's start) ends the wait.
        if (!libraryRunning()) return false;
        SLPlatSocket::Sleep(lesser(kProbeIntervalMs, rest));
    }
}

uint16_t GetRawServicePortNumberEx(const char* host, const char* name, bool* answered) {
    // Cleared first so that every early return reports that the locator was not reached.
    if (answered != nullptr) *answered = false;
    if (name == nullptr) return 0;
    try {
        MangledName enc(AllocMangleName(name));
        if (!enc) return 0;
        const std::string request = std::string("GET ") + enc.get() + " HTTP/1.0\r\n\r\n";
        const uint32_t addr = SLPlatSocket::ResolveHostname(host);
        if (addr == INADDR_NONE) return 0;
        SLPlatSocket s;
        if (!s.Connect(addr, kServiceLocatorPort, kStepTimeoutMs)) return 0;
        if (!s.SendString(request.c_str(), kStepTimeoutMs)) {
            s.Close(false);
            return 0;
        }
        // Set once the request is out, even if no reply or no mapping line follows.
        if (answered != nullptr) *answered = true;
        bool silent = false;
        const uint16_t port = readMapping(s, &silent);
        // A lookup whose whole reply time ran out closes without draining; any other ending drains
        // the rest of the reply.
        s.Close(!silent);
        return port;
    } catch (...) {
        return 0;
    }
}

uint16_t GetRawServicePortNumber(const char* host, const char* name) {
    return GetRawServicePortNumberEx(host, name, nullptr);
}

uint16_t GetRTBoardServicePortNumberEx(const char* host, const char* target, uint16_t service, bool* answered) {
    if (answered != nullptr) *answered = false;
    try {
        // Widened to int so realTimeName can take a pointer, where null means no service; it is
        // written in decimal.
        const int svc = service;
        const std::string name = realTimeName(target, &svc);
        return name.empty() ? 0 : GetRawServicePortNumberEx(host, name.c_str(), answered);
    } catch (...) {
        return 0;
    }
}

uint16_t GetRTBoardServicePortNumber(const char* host, const char* target, uint16_t service) {
    return GetRTBoardServicePortNumberEx(host, target, service, nullptr);
}

int GetWebServerPortAndScheme(const char* host, int mode, const char* httpName, const char* httpsName,
                              uint16_t* port, char* scheme) {
    // Modes 0 and 1 can end on either scheme, so they need scheme to report which one; modes 2 and
    // 3 accept a null scheme.
    if (host == nullptr || port == nullptr || httpName == nullptr || httpsName == nullptr || mode < 0 || mode > 3 ||
        (scheme == nullptr && mode <= 1))
        return kWebServerBadArgs;
    struct Choice {
        const char* name;
        const char* scheme;
    };
    const Choice http{httpName, "http"}, https{httpsName, "https"};
    // Rows are indexed by mode; an empty Choice has a null name and ends the loop. Example: for
    // mode 0, https is asked first, and http is asked only when https was answered with no port.
    const Choice order[4][2] = {{https, http}, {http, https}, {https, {}}, {http, {}}};
    for (const Choice& c : order[mode]) {
        if (c.name == nullptr) break;
        bool answered = false;
        const uint16_t p = GetRawServicePortNumberEx(host, c.name, &answered);
        // An unreached locator ends the search at once, even on the second name, with no fallback.
        if (!answered) return kWebServerNotAnswered;
        if (p != 0) {
            *port = p;
            // Copies "http" or "https" with its NUL, so at most 6 bytes are written.
            if (scheme != nullptr) std::memcpy(scheme, c.scheme, std::strlen(c.scheme) + 1);
            return kWebServerOk;
        }
    }
    return kWebServerNoPort;
}

int GetSystemWebServerPortAndScheme(const char* host, int mode, uint16_t* port, char* scheme) {
    return GetWebServerPortAndScheme(host, mode, kSystemWebServerHttp, kSystemWebServerHttps, port, scheme);
}

int GetApplicationWebServerPortAndScheme(const char* host, int mode, uint16_t* port, char* scheme) {
    return GetWebServerPortAndScheme(host, mode, kApplicationWebServerHttp, kApplicationWebServerHttps, port,
                                     scheme);
}

bool PublishRawServicePortNumber(const char* host, const char* name, uint16_t port) {
    char body[32];
    // For port 8080 the body is "Mapping=8080\r\n", 14 bytes, and Content-Length gets 14. Even the
    // longest body keeps the reply well within 256 bytes.
    std::snprintf(body, sizeof body, "Mapping=%d\r\n", int(port));
    char reply[256];
    std::snprintf(reply, sizeof reply,
                  "HTTP/1.0 200 OK\r\nServer: Service Locator\r\nPragma: no-cache\r\nConnection: Close\r\n"
                  "Content-Length: %d\r\nContent-Type: text/html\r\n\r\n%s",
                  int(std::strlen(body)), body);
    // The whole reply text is published as the value; a later lookup reads it back and readMapping
    // finds its "Mapping=" line.
    return sendCommand(host, "publish?", name, reply, true);
}

bool PublishRawServiceRedirect(const char* host, const char* name, const char* location) {
    if (location == nullptr) return false;
    try {
        const std::string reply = std::string("HTTP/1.0 302 Moved Temporarily\r\nServer: Service Locator\r\n"
                                              "Connection: Close\r\nLocation: ") +
                                  location + "\r\n\r\n";
        return sendCommand(host, "publish?", name, reply.c_str(), false);
    } catch (...) {
        return false;
    }
}

bool RemoveRawService(const char* host, const char* name) { return sendCommand(host, "delete?", name, nullptr, true); }

bool RemoveRawServiceTree(const char* host, const char* name) {
    return sendCommand(host, "deletetree?", name, nullptr, false);
}

bool PublishRTBoardServicePortNumber(const char* host, const char* target, uint16_t service, uint16_t port) {
    try {
        const int svc = service;
        const std::string name = realTimeName(target, &svc);
        return !name.empty() && PublishRawServicePortNumber(host, name.c_str(), port);
    } catch (...) {
        return false;
    }
}

bool RemoveRTBoardServicePortNumber(const char* host, const char* target, uint16_t service) {
    try {
        const int svc = service;
        const std::string name = realTimeName(target, &svc);
        return !name.empty() && RemoveRawService(host, name.c_str());
    } catch (...) {
        return false;
    }
}

bool RemoveRTBoardServiceTree(const char* host, const char* target) {
    try {
        const std::string name = realTimeName(target, nullptr);
        return !name.empty() && RemoveRawServiceTree(host, name.c_str());
    } catch (...) {
        return false;
    }
}

char* AllocMangleName(const char* text) {
    if (text == nullptr) return nullptr;
    // Only one "/" is dropped: "//x" becomes "%2Fx".
    if (*text == '/') ++text;
    const size_t len = std::strlen(text);
    // Three bytes per input byte covers the worst case where every byte is escaped, plus the NUL.
    // Example: "/a b" becomes "a%20b".
    char* out = static_cast<char*>(std::malloc(len * 3 + 1));
    if (out == nullptr) return nullptr;
    static const char kHex[] = "0123456789ABCDEF";
    char* o = out;
    for (const char* p = text; *p != '\0'; ++p) {
        // The byte is read as unsigned, so bytes from 0x80 up index the hex table correctly, e.g.
        // 0xE9 becomes "%E9".
        const auto ch = static_cast<unsigned char>(*p);
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
            *o++ = char(ch);
        } else {
            *o++ = '%';
            *o++ = kHex[ch >> 4];
            *o++ = kHex[ch & 0xF];
        }
    }
    *o = '\0';
    return out;
}

namespace {

// Copies len bytes and a NUL when they fit; otherwise leaves an empty text
// (when there is room for one) and returns false.
bool putPart(char* buf, size_t size, const char* text, size_t len) {
    if (buf == nullptr || size == 0) return false;
    // The text must fit with its NUL. Example: size 4 holds "abc" but not "abcd".
    if (len + 1 > size) {
        buf[0] = '\0';
        return false;
    }
    std::memcpy(buf, text, len);
    buf[len] = '\0';
    return true;
}

}  // namespace

// "a::b::c": "a" and "b::c" (found); "a::b": "" and "a::b" (found); "a": "a"
// and "" (not found); null: both empty (not found).
bool AddressStringSeparateParts(const char* text, char* first, size_t firstSize, char* second, size_t secondSize,
                                bool* found) {
    if (found != nullptr) *found = false;
    if (text == nullptr) {
        // For a null text the result is true whatever the buffers are.
        putPart(first, firstSize, "", 0);
        putPart(second, secondSize, "", 0);
        return true;
    }
    const size_t len = std::strlen(text);
    const char* sep = std::strstr(text, "::");
    if (sep == nullptr) {
        // Without "::", the result reflects only whether the text fit into first.
        putPart(second, secondSize, "", 0);
        return putPart(first, firstSize, text, len);
    }
    if (found != nullptr) *found = true;
    if (std::strstr(sep + 2, "::") != nullptr) {
        // Splits at the first "::". For "a::b::c" (len 7), first gets 1 byte, "a", and second gets
        // 7 - 1 - 2 = 4 bytes, "b::c".
        const bool a = putPart(first, firstSize, text, size_t(sep - text));
        const bool b = putPart(second, secondSize, sep + 2, len - size_t(sep - text) - 2);
        return a && b;
    }
    // With exactly one "::", first is emptied and the whole text goes into second; the result
    // reflects only second.
    putPart(first, firstSize, "", 0);
    return putPart(second, secondSize, text, len);
}

}  // namespace qv::sloc
