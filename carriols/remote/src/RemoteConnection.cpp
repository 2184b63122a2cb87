// Connections to remote servers: made, access-checked, shared by the
// configured method, counted by their users, timed and freed; and the
// service-locator client that finds the port of a real-time target.
#include "RemoteCarriol.h"
#include "RemoteSockStream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <memory>

namespace remotelink {

namespace {

// One RPC binding and the number of its users. The timeout field holds the largest VISA timeout
// asked of it since it last had a single user.
struct tRemoteConnInfo {
    handle_t binding;
    ViUInt32 refs;
    ViUInt32 timeout;
    eConnType kind;
    std::string rsrcName;  // kept for method 2 only
};

// All connections to one server key, with the protocol version taken from the access check that
// created the entry.
struct tRemoteServerInfo {
    tServerKey key;
    ViUInt8 version;
    std::list<tRemoteConnInfo> conns;
};

// Created on the first rpcConnect and freed by CleanupWinsockIfNeeded. Every access holds
// tConnLock.
std::list<tRemoteServerInfo>* g_servers = nullptr;
visaSemHandle* g_connSem = nullptr;

// Local name and address, resolved once per process.
bool g_hasMachineInfo = false;
// Once this host's own name fails to resolve, the flag sticks. Every later access check then
// returns 0, which callers treat as no permission.
bool g_machineInfoError = false;
char g_machineName[256];
char g_myIP[32];

class tConnLock {
public:
    // Before Initialize allocates the semaphore, no lock is taken. The destructor releases only
    // what was acquired.
    tConnLock() {
        if (g_connSem) visaSemAcquire(g_connSem, VI_TMO_INFINITE, &m_acquired);
    }
    ~tConnLock() {
        if (m_acquired) visaSemRelease(g_connSem, &m_acquired);
    }
    tConnLock(const tConnLock&) = delete;
    tConnLock& operator=(const tConnLock&) = delete;

private:
    ViUInt16 m_acquired = 0;
};

// Finds the entry holding `binding`.
bool findConn(handle_t binding, std::list<tRemoteServerInfo>::iterator* server,
              std::list<tRemoteConnInfo>::iterator* conn) {
    if (g_servers == nullptr || binding == nullptr) return false;
    // A linear search over every server and connection; a null binding never matches.
    for (auto s = g_servers->begin(); s != g_servers->end(); ++s)
        for (auto c = s->conns.begin(); c != s->conns.end(); ++c)
            if (c->binding == binding) {
                *server = s;
                *conn = c;
                return true;
            }
    return false;
}

tRemoteServerInfo* findServer(const tServerKey& key) {
    if (g_servers == nullptr) return nullptr;
    for (auto& s : *g_servers)
        if (s.key == key) return &s;
    return nullptr;
}

ViUInt32 ipv4Of(const char* host) {
    // A dotted IPv4 literal is used directly. Otherwise the first IPv4 address from getaddrinfo is
    // used, and INADDR_NONE is left when neither works.
    in_addr_t a = inet_addr(host);
    if (a != INADDR_NONE) return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr) {
        a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(res);
    }
    return a;
}

// The access word: rights in bits 0-3, server protocol version in bits 8-15;
// -1 when the call failed, 0 when this host's own name does not resolve.
ViInt32 getAccessLevel(handle_t binding) {
    if (g_machineInfoError) return 0;
    if (!g_hasMachineInfo) {
        g_machineName[sizeof g_machineName - 1] = '\0';
        const ViUInt32 a = gethostname(g_machineName, sizeof g_machineName - 1) == 0 ? ipv4Of(g_machineName)
                                                                                     : INADDR_NONE;
        if (a == INADDR_NONE) {
            g_machineInfoError = true;
            return 0;
        }
        in_addr in{a};
        inet_ntop(AF_INET, &in, g_myIP, sizeof g_myIP);
        g_hasMachineInfo = true;
    }
    // Address and name travel in zero-filled 256-byte fields.
    unsigned char addr[kNameSize] = {}, name[kNameSize] = {};
    std::memcpy(addr, g_myIP, std::strlen(g_myIP));
    std::memcpy(name, g_machineName, std::strlen(g_machineName));
    uint32_t word = 0;
    try {
        qvremote::Remote_getAccessPriviledges(binding, addr, name, &word);
    } catch (const qvrpc::RpcException&) {
        return -1;
    }
    return static_cast<ViInt32>(word);
}

ViUInt32 comTimeout(ViUInt64 ms) {
    // Clamps to the range 250 to 0xFFFFFFFF. For example, 100 becomes 250 and 17000 stays 17000.
    if (ms > 0xFFFFFFFFull) return 0xFFFFFFFF;
    return ms < 250 ? 250 : static_cast<ViUInt32>(ms);
}

// Picks a connection of `server` the method allows; 1 when one was chosen
// (or refused by its access check), 0 when none matches.
int ReuseConnection(tRemoteServerInfo& server, eConnType kind, eConnMethod method, const char* name,
                    ViStatus* status, handle_t* binding) {
    // Matching depends on the method. With kShareAny, an event request takes only an event
    // connection, and any other request takes the first connection. With kShareByName and a name,
    // a parse or session request takes any connection of the same name, and other kinds need the
    // same kind. Without a name, only search shares with search.
    const bool named = name != nullptr && name[0] != '\0';
    for (auto& c : server.conns) {
        bool match = false;
        if (method == kShareAny) {
            match = kind != kConnEvent || c.kind == kConnEvent;
        } else if (method == kShareByName && named) {
            match = c.rsrcName == name ? (kind == kConnParse || kind == kConnSession || c.kind == kind)
                                       : (kind == kConnSearch && c.kind == kConnSearch);
        } else if (method == kShareByName) {
            match = kind == kConnSearch && c.kind == kConnSearch;
        }
        if (!match) continue;
        // The first match decides. A failed access check returns 1 with an error rather than
        // trying the next connection.
        const ViInt32 word = getAccessLevel(c.binding);
        if (word == -1) {
            *status = VI_ERROR_MACHINE_NAVAIL;
        } else if ((word & 0xF) == 0) {
            *status = VI_ERROR_NPERMISSION;
        } else {
            *binding = c.binding;
            ++c.refs;
            *status = VI_SUCCESS;
        }
        return 1;
    }
    return 0;
}

}  // namespace

tServerKey tServerKey::of(const char* host, ViUInt16 port) {
    const ViUInt32 addr = ipv4Of(host);
    return {addr, addr == INADDR_NONE ? std::string(host) : std::string(), port};
}

ViStatus CRemoteConnection::Initialize() {
    return visaSemAlloc("Remote Connection Manager Semaphore", 0, 1, &g_connSem);
}

ViStatus CRemoteConnection::rpcConnect(const char* host, const char* target, ViUInt16 port, handle_t* binding,
                                       ViUInt32 timeout, eConnType kind, eConnMethod method,
                                       const char* rsrcName) {
    *binding = nullptr;
    {
        tConnLock lock;
        if (g_servers == nullptr) g_servers = new std::list<tRemoteServerInfo>;
    }
    if (target != nullptr && target[0] != '\0') {
        port = CQvServiceLocator::GetRTBoardServicePortNumber(host, target, port);
        // For a target, the locator's port replaces the given one, and port 0 means the lookup
        // failed.
        if (port == 0) return VI_ERROR_MACHINE_NAVAIL;
    }
    const tServerKey key = tServerKey::of(host, port);
    tConnLock lock;
    // With kShareNever, a new binding is always made.
    if (method != kShareNever) {
        if (tRemoteServerInfo* s = findServer(key)) {
            ViStatus st = VI_SUCCESS;
            if (ReuseConnection(*s, kind, method, rsrcName, &st, binding) == 1) return st;
        }
    }
    ViStatus status = VI_SUCCESS;
    char endpoint[8];
    std::snprintf(endpoint, sizeof endpoint, "%d", port);
    RPC_CSTR text = nullptr;
    handle_t b = nullptr;
    if (RpcStringBindingCompose(nullptr, (RPC_CSTR) "ncacn_ip_tcp", (RPC_CSTR)host, (RPC_CSTR)endpoint, nullptr,
                                &text) != RPC_S_OK) {
        status = VI_ERROR_SYSTEM_ERROR;
    } else {
        if (RpcBindingFromStringBinding(text, &b) != RPC_S_OK) status = VI_ERROR_MACHINE_NAVAIL;
        else RpcMgmtSetComTimeout(b, timeout == 0 ? 8000 : comTimeout(timeout));
        RpcStringFree(&text);
    }
    if (status != VI_SUCCESS) return status;
    // A new binding is access-checked before it is recorded. A refused binding is freed, so it is
    // never listed.
    const ViInt32 word = getAccessLevel(b);
    if (word == -1 || (word & 0xF) == 0) {
        RpcBindingFree(&b);
        return word == -1 ? VI_ERROR_MACHINE_NAVAIL : VI_ERROR_NPERMISSION;
    }
    tRemoteServerInfo* s = findServer(key);
    // The version is recorded only when the server entry is new.
    if (s == nullptr)
        s = &g_servers->emplace_back(tRemoteServerInfo{key, static_cast<ViUInt8>((word >> 8) & 0xFF), {}});
    // A new connection starts with one user and timeout 0. Its name is kept only for kShareByName,
    // the only method that compares names.
    s->conns.push_back({b, 1, 0, kind, method == kShareByName && rsrcName ? rsrcName : ""});
    *binding = b;
    return VI_SUCCESS;
}

ViStatus CRemoteConnection::rpcDisconnect(handle_t* binding) {
    tConnLock lock;
    std::list<tRemoteServerInfo>::iterator s;
    std::list<tRemoteConnInfo>::iterator c;
    // An unknown binding is treated as already freed and returns success.
    if (!findConn(*binding, &s, &c)) return VI_SUCCESS;
    // The last user frees the binding, its entry and an emptied server entry.
    if (--c->refs == 0) {
        RpcBindingFree(binding);
        s->conns.erase(c);
        if (s->conns.empty()) g_servers->erase(s);
    }
    return VI_SUCCESS;
}

ViStatus CRemoteConnection::rpcSetTimeout(handle_t binding, ViUInt32 visaTimeout, ViUInt32 networkTimeout) {
    tConnLock lock;
    std::list<tRemoteServerInfo>::iterator s;
    std::list<tRemoteConnInfo>::iterator c;
    if (!findConn(binding, &s, &c)) return VI_ERROR_CONN_LOST;
    // A sole user sets its own timeout, while a shared connection keeps the largest. The network
    // timeout is then added: 2000 + 15000 sets 17000.
    c->timeout = c->refs == 1 ? visaTimeout : std::max(c->timeout, visaTimeout);
    RpcMgmtSetComTimeout(binding, comTimeout(ViUInt64(c->timeout) + networkTimeout));
    return VI_SUCCESS;
}

ViUInt8 CRemoteConnection::rpcServerVersion(handle_t binding) {
    tConnLock lock;
    std::list<tRemoteServerInfo>::iterator s;
    std::list<tRemoteConnInfo>::iterator c;
    return findConn(binding, &s, &c) ? s->version : 0;
}

ViUInt32 CRemoteConnection::refCount(handle_t binding) {
    tConnLock lock;
    std::list<tRemoteServerInfo>::iterator s;
    std::list<tRemoteConnInfo>::iterator c;
    return findConn(binding, &s, &c) ? c->refs : 0;
}

// Every binding is freed whatever its user count, and the list is deleted.
void CRemoteConnection::CleanupWinsockIfNeeded() {
    tConnLock lock;
    if (g_servers == nullptr) return;
    for (auto& s : *g_servers)
        for (auto& c : s.conns) RpcBindingFree(&c.binding);
    delete g_servers;
    g_servers = nullptr;
}

// ---- service locator

std::string CQvServiceLocator::MangleName(const std::string& text) {
    // Letters and digits pass through; every other byte becomes %XX in upper-case hex, so "a/b"
    // becomes "a%2Fb".
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char ch : text) {
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 0xF];
        }
    }
    return out;
}

namespace {

// One line ended by LF (CR dropped): 1; 0 when the buffer filled or a
// receive failed.
int ReadLineFromSocket(sockbuf& s, char* buf, int size) {
    int n = 0;
    // CR bytes are skipped. A full buffer or a failed receive returns 0 with what was read so far,
    // still terminated.
    while (n < size - 1) {
        char ch = 0;
        if (s.recv(&ch, 1) < 1) break;
        if (ch == '\r') continue;
        if (ch == '\n') {
            buf[n] = '\0';
            return 1;
        }
        buf[n++] = ch;
    }
    buf[n] = '\0';
    return 0;
}

void CleanupSocket(sockbuf& s) {
    // Shuts down both directions, drains pending data without waiting, then closes.
    s.shutdown(sockbuf::shut_readwrite);
    s.recvtimeout(0, 0);
    char drop[100];
    while (s.read(drop, sizeof drop) > 0) {
    }
    s.close();
}

}  // namespace

ViUInt16 CQvServiceLocator::GetRawServicePortNumber(const char* host, const char* serviceName) {
    sockinetbuf sock(sockbuf::sock_stream, 0);
    sockinetaddr where(host, kLocatorPort);
    if (!where.valid || sock.descriptor() < 0) return 0;
    if (sock.bind() != 0) return 0;
    // The connect timeout is 5000, and the send and receive timeouts are 5.
    if (sock.connect(where, 5000) != 0) return 0;
    sock.sendtimeout(5);
    sock.recvtimeout(5);
    const std::string request = "GET " + MangleName(serviceName) + " HTTP/1.0\r\n\r\n";
    if (sock.send(request.data(), static_cast<int>(request.size())) < static_cast<int>(request.size())) {
        CleanupSocket(sock);
        return 0;
    }
    ViUInt16 port = 0;
    char line[1024];
    // Reads lines until one starts with "Mapping=". Its number is cast to 16 bits. If no such line
    // arrives or any step fails, the port is 0.
    while (ReadLineFromSocket(sock, line, sizeof line) == 1) {
        if (std::strncmp(line, "Mapping=", 8) == 0) {
            port = static_cast<ViUInt16>(std::atoi(line + 8));
            break;
        }
    }
    CleanupSocket(sock);
    return port;
}

ViUInt16 CQvServiceLocator::GetRTBoardServicePortNumber(const char* host, const char* target, ViUInt16 port) {
    if (target == nullptr) return 0;
    char service[kNameSize + 64];
    // Builds the locator's service path from the target and the port the caller gave.
    std::snprintf(service, sizeof service, "%s/%s/Services/%d", "Corvane/Questra Real-Time/Targets", target, port);
    return GetRawServicePortNumber(host, service);
}

}  // namespace remotelink
