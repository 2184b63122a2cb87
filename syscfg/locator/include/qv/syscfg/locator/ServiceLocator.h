// Client of the service locator: the small name service on TCP 3580 of every
// target host. Programs publish a reply text under a path-like name; clients
// ask for the name and read the reply, whose "Mapping=" or "Port=" line names
// the port. Every request is one HTTP/1.0 GET on a fresh connection.
//
// The library is reference-counted: each ServiceLocatorUtilInit is matched by
// one ServiceLocatorUtilUninit, and the last one wakes every request still
// blocked (it fails). Requests need the library started and may run on
// several threads at once, each on its own socket. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::sloc {

constexpr uint16_t kServiceLocatorPort = 3580;

// Names of the web servers the locator knows.
extern const char* const kSystemWebServerHttp;       // "/Corvane/Web Servers/QV System Web Server/http"
extern const char* const kSystemWebServerHttps;      // ".../https"
extern const char* const kApplicationWebServerHttp;  // "/Corvane/Web Servers/QV Application Web Server/http"
extern const char* const kApplicationWebServerHttps;

// Non-blocking IPv4 stream socket with millisecond time-outs (-1: for ever).
// Every wait also watches the library's stop signal: once the last
// ServiceLocatorUtilUninit has run, or before the first start, a wait ends at
// once and its operation fails.
class SLPlatSocket {
public:
    // A new IPv4 stream socket, non-blocking; m_socket is -1 on failure.
    SLPlatSocket();
    // Wraps an accepted descriptor (both sides open); closed on failure.
    SLPlatSocket(int descriptor, uint16_t localPort, uint32_t peerAddress, uint16_t peerPort);
    ~SLPlatSocket();
    SLPlatSocket(const SLPlatSocket&) = delete;
    SLPlatSocket& operator=(const SLPlatSocket&) = delete;

    // address in host byte order; false without a socket, for address 0, on a
    // refused or timed-out connection.
    bool Connect(uint32_t address, uint16_t port, int32_t timeoutMs);
    // Bytes sent before all were out, the time-out passed or a send failed.
    int32_t Send(const void* bytes, int32_t count, int32_t timeoutMs);
    // Bytes received before count arrived, the time-out passed or the peer
    // closed.
    int32_t Recv(void* buffer, int32_t count, int32_t timeoutMs);
    // One line (CR dropped, LF ends it), NUL-terminated. False when the line
    // does not end within the time-out, reaches size - 1 characters, or the
    // peer closes first; sizes below 2 are refused.
    bool ReadLine(char* buffer, int32_t size, int32_t timeoutMs);
    bool SendString(const char* text, int32_t timeoutMs);
    // Shuts the write side when open; with drain, reads and drops the peer's
    // remaining bytes (at most a minute in all) before closing.
    void Close(bool drain);
    void ShutdownWriteSide();
    void ShutdownReadSide();
    bool IsWriteSideOpen() const { return m_writeSideOpen; }
    bool IsReadSideOpen() const { return m_readSideOpen; }
    bool _IsSocketValid() const { return m_socket >= 0; }

    // Binds to all local addresses; port 0 reads the assigned port back.
    bool Bind(uint16_t port);
    bool Listen(int backlog);
    // The accepted connection, or null on time-out or failure.
    SLPlatSocket* Accept(int32_t timeoutMs);
    bool _WaitForReadable(int32_t timeoutMs);
    bool _WaitForWriteable(int32_t timeoutMs);
    // True when the peer is 127.0.0.1 or an address of the local host name.
    bool IsLocalConnection() const;

    int Descriptor() const { return m_socket; }
    uint16_t LocalPort() const { return m_localPort; }
    uint32_t PeerAddress() const { return m_peerAddress; }
    uint16_t PeerPort() const { return m_peerPort; }

    // Null or empty: 127.0.0.1; a dotted quad; else the first address of a
    // host-name lookup; 0xFFFFFFFF on failure. Host byte order.
    static uint32_t ResolveHostname(const char* name);
    static uint32_t GetLocalhostAddress();
    // Milliseconds of a monotonic clock, wrapping in 32 bits: use differences.
    static uint32_t Millisecs();
    static void Sleep(int32_t ms);

    static bool ApplicationInit();
    static void ApplicationUninit();
    // Creates the stop signal unless it exists.
    static bool SignallerPrepare();
    // Fires the stop signal; false when it had already fired or never existed.
    static bool SignallerSignalExit();

private:
    struct WaitResult {
        bool readable = false, writable = false, error = false, timedOut = false, signalled = false;
    };
    WaitResult _DoubleSocketSelect(int32_t timeoutMs, bool wantRead, bool wantWrite, bool wantError);
    bool _OpenSocket();
    bool _SetNonBlocking();
    void _CloseSocket();

    int m_socket = -1;
    uint16_t m_localPort = 0;
    uint32_t m_peerAddress = 0;
    uint16_t m_peerPort = 0;
    bool m_writeSideOpen = false;
    bool m_readSideOpen = false;
};

// Start and stop (reference-counted).
bool ServiceLocatorUtilInit();
// False when not started.
bool ServiceLocatorUtilUninit();
// Starts the library (the start stays counted) and waits until the locator at
// host (null: 127.0.0.1) and port (0: 3580) answers the liveness probe, for at
// most timeoutMs (-1: for ever).
bool ServiceLocatorUtilInitBlock(const char* host, uint16_t port, int32_t timeoutMs);
// Sends the liveness probe on a connected socket: true when its answer's
// first line holds "200 ".
bool ServiceLocatorResponsive(SLPlatSocket* socket, int32_t timeoutMs);

// Port lookups: 0 when no port was published. *answered (may be null) tells
// whether the locator was reached and the request sent.
uint16_t GetRawServicePortNumberEx(const char* host, const char* name, bool* answered);
uint16_t GetRawServicePortNumber(const char* host, const char* name);
uint16_t GetRTBoardServicePortNumberEx(const char* host, const char* target, uint16_t service, bool* answered);
uint16_t GetRTBoardServicePortNumber(const char* host, const char* target, uint16_t service);

// Web server port and scheme. mode 0: https then http; 1: http then https;
// 2: https only; 3: http only. The second name is asked only when the first
// gave no port. scheme (6 bytes, may be null for modes 2 and 3) gets "http"
// or "https". Results: kWebServerOk, or one of the failures below.
constexpr int kWebServerOk = 0;
constexpr int kWebServerNotAnswered = -1;
constexpr int kWebServerNoPort = -2;
constexpr int kWebServerBadArgs = -3;
int GetWebServerPortAndScheme(const char* host, int mode, const char* httpName, const char* httpsName,
                              uint16_t* port, char* scheme);
int GetSystemWebServerPortAndScheme(const char* host, int mode, uint16_t* port, char* scheme);
int GetApplicationWebServerPortAndScheme(const char* host, int mode, uint16_t* port, char* scheme);

// Publishing and deleting; true as each describes.
// True when sent and the locator replied "HTTP/1.0 200 ".
bool PublishRawServicePortNumber(const char* host, const char* name, uint16_t port);
// True when sent.
bool PublishRawServiceRedirect(const char* host, const char* name, const char* location);
// True when sent and the locator replied "HTTP/1.0 200 ".
bool RemoveRawService(const char* host, const char* name);
// Removes the name and every name below it; true when sent.
bool RemoveRawServiceTree(const char* host, const char* name);
bool PublishRTBoardServicePortNumber(const char* host, const char* target, uint16_t service, uint16_t port);
bool RemoveRTBoardServicePortNumber(const char* host, const char* target, uint16_t service);
bool RemoveRTBoardServiceTree(const char* host, const char* target);

// One leading "/" dropped, then every byte other than an ASCII letter or digit
// written as "%XX" (upper-case hex). Freed with std::free; null for null.
char* AllocMangleName(const char* text);
// Splits "a::b::c" into "a" and "b::c"; a text with a single "::" goes whole
// into the second buffer, one without "::" whole into the first (see the
// source for the exact rules). False when a part does not fit.
bool AddressStringSeparateParts(const char* text, char* first, size_t firstSize, char* second, size_t secondSize,
                                bool* found);

}  // namespace qv::sloc
