// RemoteLink: VISA sessions, searches and events carried to a VISA server on
// another host over the remote VISA RPC interfaces. Process state, the
// connection manager, the service-locator client and the resource manager's
// helpers shared by the carriol's sources.
#pragma once

#include <qv/carriols/remote/stubs/RemoteVisaStubs.h>

#include <qv/visa/visacarriol.h>

#include <cstdint>
#include <string>
#include <vector>

namespace remotelink {

constexpr const char* kConfigSection = "REMOTE-CONFIG";
constexpr ViUInt16 kDefaultPort = 3537;
constexpr ViUInt16 kLocatorPort = 3580;
constexpr size_t kNameSize = 256;  // every name and text field of the wire

// Connection kinds and sharing methods (UseUniqueConnection... keys).
enum eConnType : uint32_t { kConnSearch = 0, kConnParse = 1, kConnSession = 2, kConnEvent = 3 };
enum eConnMethod : uint32_t { kShareAny = 0, kShareNever = 1, kShareByName = 2 };

// Settings read once at process set-up.
struct tConfig {
    eConnMethod connMethodSession = kShareByName;
    eConnMethod connMethodEvent = kShareNever;
    ViUInt32 connectionTimeout = 8000;
    ViUInt32 networkTimeout = 15000;
};
extern tConfig g_config;
extern char g_iniPath[1024];
extern ViUInt32 g_procId;

// Runs one RPC: `call(&status)` with the status preset to VI_ERROR_CONN_LOST;
// a raised RPC status becomes VI_ERROR_CONN_LOST or VI_ERROR_SYSTEM_ERROR.
template <typename F>
ViStatus rpc(F&& call) {
    ViStatus status = VI_ERROR_CONN_LOST;
    try {
        call(reinterpret_cast<int32_t*>(&status));
    } catch (const qvrpc::RpcException& e) {
        return qvremote::visaStatusForRpc(e.status);
    }
    return status;
}

// The connections to remote servers, shared by the configured method and
// counted by their users. All members static.
class CRemoteConnection {
public:
    static ViStatus Initialize();
    static ViStatus rpcConnect(const char* host, const char* target, ViUInt16 port, handle_t* binding,
                               ViUInt32 timeout, eConnType kind, eConnMethod method, const char* rsrcName);
    static ViStatus rpcDisconnect(handle_t* binding);
    static ViStatus rpcSetTimeout(handle_t binding, ViUInt32 visaTimeout, ViUInt32 networkTimeout);
    static ViUInt8 rpcServerVersion(handle_t binding);
    static void CleanupWinsockIfNeeded();
    // Test view: users of the connection (0 when unknown).
    static ViUInt32 refCount(handle_t binding);
};

// What tells two servers apart in the connection list. A host that does not
// resolve to an IPv4 address keeps its text, so two such hosts never share
// a connection.
struct tServerKey {
    ViUInt32 addr;  // network order; INADDR_NONE when the host did not resolve
    std::string unresolvedHost;
    ViUInt16 port;
    static tServerKey of(const char* host, ViUInt16 port);
    bool operator==(const tServerKey&) const = default;
};

// Port lookup through the service locator (plain HTTP/1.0 on TCP 3580).
class CQvServiceLocator {
public:
    static ViUInt16 GetRawServicePortNumber(const char* host, const char* serviceName);
    static ViUInt16 GetRTBoardServicePortNumber(const char* host, const char* target, ViUInt16 port);
    static std::string MangleName(const std::string& text);
};

// A remote resource string taken apart.
struct tRemoteName {
    std::string host;
    std::string target;  // with its "::n" suffix, or empty
    ViUInt16 port = kDefaultPort;
    std::string resource;
};

ViStatus SplitFullRsrcString(const char* name, tRemoteName* out);
ViStatus ParseMachineInfo(const char* machine, size_t length, tRemoteName* out);
// "visa://host[::target][:port]/resource"; empty when 256 characters or more.
// The default port is left out only where the name read back gives it again
// (PortShown): not for a host the configuration gives another port.
bool PortShown(const std::string& host, ViUInt16 port);
std::string FormatRsrcString(const std::string& host, const std::string& target, ViUInt16 port,
                             const char* resource);
std::string FormatRsrcString(const std::string& host, const std::string& target, ViUInt16 port, const char* resource,
                             bool portShown);

// Copies at most 255 bytes of a text the server sent into a 256-byte field,
// always terminated.
void copyField(char* dest, const void* src, size_t srcSize);

// The resource manager's and the find lists' tables (RemoteRsrcMgr.cpp), and
// the find lists' release at process teardown.
ViStatus RegisterRsrcMgr();
ViStatus RegisterFindLists();
void CleanUpFindLists();

// The session table's and the event table's registrations, and the session
// open the resource manager calls.
ViStatus RegisterSessionTable();
ViStatus RegisterEventTable();
ViStatus OpenRemoteSession(ViSession vi, handle_t binding, const tRemoteName& name, ViAccessMode mode,
                           ViUInt32 openTimeout);

}  // namespace remotelink
