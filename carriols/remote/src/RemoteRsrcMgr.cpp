// RemoteLink's resource manager (remote names, searches over one or the
// configured servers, parse, open) and the remote find lists.
#include "RemoteCarriol.h"

#include <qv/carriols/framework/CarriolImage.h>
#include <qv/carriols/framework/ResourceSesn.h>
#include <qv/carriols/framework/RsrcMgr.h>

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

namespace remotelink {

namespace {

using qv::carriol::tCarriolSemLock;

// ---- remote find lists: the server's find-list objects, and the
// connections holding them, of every local find list.
struct sRemoteInfo {
    // The server's find-list object for this search.
    ViUInt32 remote;
    // The connection on which that object lives. The entry owns it and releases it in closeRemote.
    handle_t binding;
};
// One local find list, with one entry per server that answered its search; a search over all
// configured servers can add several.
struct sFindInfoNode {
    ViFindList local;
    std::vector<sRemoteInfo> remotes;
};
// Created on the first Insert and deleted by CleanUp. Every reader and writer holds the carriol
// semaphore.
std::vector<sFindInfoNode>* g_findLists = nullptr;

// Closes the server's object before dropping the connection, because the close travels over that
// connection.
void closeRemote(sRemoteInfo& r) {
    rpc([&](int32_t* st) { qvremote::Remote_viClose(r.binding, r.remote, st); });
    CRemoteConnection::rpcDisconnect(&r.binding);
}

// Linear search. Callers hold the carriol semaphore, and the pointer is valid only until the
// vector next changes.
sFindInfoNode* findNode(ViFindList local) {
    if (g_findLists == nullptr) return nullptr;
    for (auto& n : *g_findLists)
        if (n.local == local) return &n;
    return nullptr;
}

// Every server object of the list is closed before the node is erased, so each connection is
// released once. An unknown list is ignored.
void eraseNode(ViFindList local) {
    if (g_findLists == nullptr) return;
    for (auto it = g_findLists->begin(); it != g_findLists->end(); ++it)
        if (it->local == local) {
            for (auto& r : it->remotes) closeRemote(r);
            g_findLists->erase(it);
            return;
        }
}

// Takes over binding: from here on the find list, not the caller, releases it. Repeated calls for
// one local list append to a single node.
void Insert(handle_t binding, ViFindList local, ViUInt32 remote) {
    tCarriolSemLock sem;
    if (g_findLists == nullptr) g_findLists = new std::vector<sFindInfoNode>;
    sFindInfoNode* n = findNode(local);
    if (n == nullptr) n = &g_findLists->emplace_back(sFindInfoNode{local, {}});
    n->remotes.push_back({remote, binding});
}

// Takes back the entry Insert made for (local, remote) after its search
// failed: the server's list is closed and the connection released once.
void Withdraw(ViFindList local, ViUInt32 remote) {
    tCarriolSemLock sem;
    sFindInfoNode* n = findNode(local);
    if (n == nullptr) return;
    for (auto it = n->remotes.begin(); it != n->remotes.end(); ++it)
        if (it->remote == remote) {
            closeRemote(*it);
            n->remotes.erase(it);
            break;
        }
    // Once the last server entry is gone, the node goes too, so viGetAttribute and viClose then
    // see an unknown list.
    if (n->remotes.empty()) eraseNode(local);
}

// The operations the library calls on a remote find list; RegisterClass's table holds just
// viGetAttribute and viClose.
class CRemoteFindList {
public:
    static visaVtbl* sm_vtbl;

    // Only attribute 0x3FFF8110 is answered, as a ViUInt32, by the first server whose query
    // succeeds. Earlier failing servers are skipped, and if every server fails the result is
    // VI_ERROR_NSUP_ATTR.
    static ViStatus viGetAttribute(ViFindList fl, ViAttr attr, void* value) {
        return qv::carriol::Barrier([&]() -> ViStatus {
            if (attr != 0x3FFF8110) return VI_ERROR_NSUP_ATTR;
            if (value == nullptr) return VI_ERROR_USER_BUF;
            tCarriolSemLock sem;
            sFindInfoNode* n = findNode(fl);
            if (n == nullptr) return VI_ERROR_NSUP_ATTR;
            for (auto& r : n->remotes) {
                uint32_t v = 0;
                const ViStatus st = rpc([&](int32_t* s) { qvremote::Remote_viGetAttrUInt32(r.binding, r.remote, attr, &v, s); });
                if (st >= VI_SUCCESS) {
                    *static_cast<ViUInt32*>(value) = v;
                    return st;
                }
            }
            return VI_ERROR_NSUP_ATTR;
        });
    }

    // Always reports success; closing an unknown or already closed list does nothing.
    static ViStatus viClose(ViFindList fl) {
        return qv::carriol::Barrier([&]() -> ViStatus {
            tCarriolSemLock sem;
            eraseNode(fl);
            return VI_SUCCESS;
        });
    }

    // Fills sm_vtbl, the table viFindRsrc hands to the library with each name it reports.
    static ViStatus RegisterClass() {
        static const qv::carriol::tOperRow rows[] = {
            {"viGetAttribute", reinterpret_cast<visaProc>(&CRemoteFindList::viGetAttribute)},
            {"viClose", reinterpret_cast<visaProc>(&CRemoteFindList::viClose)},
        };
        return qv::carriol::RegisterTable("QV-Carriol for RPC FindLists", rows, std::size(rows), &sm_vtbl);
    }

    // Releases every server object and connection still held, then the vector itself. It does
    // nothing when no list was ever created.
    static void CleanUp() {
        tCarriolSemLock sem;
        if (g_findLists == nullptr) return;
        for (auto& n : *g_findLists)
            for (auto& r : n.remotes) closeRemote(r);
        delete g_findLists;
        g_findLists = nullptr;
    }
};
visaVtbl* CRemoteFindList::sm_vtbl = nullptr;

}  // namespace

// Copies up to the first NUL within srcSize, and at most kNameSize-1 bytes, then always terminates
// dest; dest must hold kNameSize bytes. Example: a 10-byte source with no NUL gives 10 characters
// and a NUL.
void copyField(char* dest, const void* src, size_t srcSize) {
    const size_t n = strnlen(static_cast<const char*>(src), std::min(srcSize, kNameSize - 1));
    std::memcpy(dest, src, n);
    dest[n] = '\0';
}

namespace {

// A name too long for kNameSize comes back empty from FormatRsrcString and is dropped rather than
// reported cut short.
void appendName(std::vector<std::string>& names, const tRemoteName& where, const char* resource, bool portShown) {
    std::string n = FormatRsrcString(where.host, where.target, where.port, resource, portShown);
    if (!n.empty()) names.push_back(std::move(n));
}

// The largest match count whose names are fetched (the rest is dropped):
// keeps a server's count from sizing an allocation without limit.
constexpr ViUInt32 kMaxMatches = 4096;

// Searches one server: connect, fetch the first match, then fetch the rest in one call when the
// count is above 1. Once Insert has run, the connection stays with the find list; any failure
// before that drops it here.
ViStatus viFindRsrcOnRemote(ViFindList local, const tRemoteName& where, const std::string& expr,
                            std::vector<std::string>& names) {
    handle_t b = nullptr;
    ViStatus st = CRemoteConnection::rpcConnect(where.host.c_str(), where.target.c_str(), where.port, &b,
                                                g_config.connectionTimeout, kConnSearch,
                                                g_config.connMethodSession, nullptr);
    if (st < VI_SUCCESS) return st;
    // The same 2000 and configured network timeout that opened sessions get.
    CRemoteConnection::rpcSetTimeout(b, 2000, g_config.networkTimeout);
    uint32_t count = 0, remote = 0;
    char first[kNameSize] = {};
    // Preset so that an RPC exception, which leaves st untouched, reads as not found.
    st = VI_ERROR_RSRC_NFOUND;
    try {
        // Both sizes count the terminating NUL.
        qvremote::Remote_viFindFirstRsrc(b, reinterpret_cast<const uint8_t*>(expr.c_str()),
                                         static_cast<uint32_t>(expr.size() + 1), &count,
                                         reinterpret_cast<uint8_t*>(first), kNameSize, &remote, &st);
    } catch (const qvrpc::RpcException&) {
    }
    if (st < VI_SUCCESS) {
        CRemoteConnection::rpcDisconnect(&b);
        return st;
    }
    char name[kNameSize];
    copyField(name, first, sizeof first);
    const bool portShown = PortShown(where.host, where.port);
    appendName(names, where, name, portShown);
    // From here the binding belongs to the find list. Every later return either leaves it there or
    // gives it back through Withdraw.
    Insert(b, local, remote);
    if (count <= 1) return st;
    // Example: a server claiming 100000 matches gets a buffer of 4096 * kNameSize bytes, and the
    // matches beyond that are dropped.
    count = std::min(count, kMaxMatches);
    const size_t size = size_t(count) * kNameSize;
    std::vector<char> list;
    try {
        // One extra zero byte keeps the list terminated even if the server fills all size bytes.
        // If the allocation fails, only the first name is kept.
        list.assign(size + 1, '\0');
    } catch (const std::bad_alloc&) {
        return st;
    }
    st = VI_ERROR_RSRC_NFOUND;
    try {
        qvremote::Remote_viFindAllRsrcs(b, remote, count, reinterpret_cast<uint8_t*>(list.data()),
                                        static_cast<uint32_t>(size), &st);
    } catch (const qvrpc::RpcException&) {
    }
    // The whole search on this server is undone: its first name is removed from names and its list
    // is closed, so no partial result remains.
    if (st < VI_SUCCESS) {
        names.pop_back();
        Withdraw(local, remote);
        return st;
    }
    const char* p = list.data();
    // The reply has the form "name;name;...", so "GPIB0::3::INSTR;ASRL1::INSTR" adds two names. An
    // empty piece or the terminator ends the walk, and names of kNameSize or more characters are
    // skipped, not cut.
    for (ViUInt32 i = 0; i < count && *p != '\0'; ++i) {
        const char* end = std::strchr(p, ';');
        const size_t n = end ? size_t(end - p) : std::strlen(p);
        if (n == 0) break;
        if (n < kNameSize) appendName(names, where, std::string(p, n).c_str(), portShown);
        if (end == nullptr) break;
        p = end + 1;
    }
    return st;
}

ViStatus collectNames(ViFindList local, const char* expr, std::vector<std::string>& names) {
    const char* hostPart = nullptr;
    if (strncasecmp(expr, "visa://", 7) == 0) hostPart = expr + 7;
    else if (std::strncmp(expr, "//", 2) == 0) hostPart = expr + 2;
    else if (strncasecmp(expr, "visa:/", 6) == 0 || expr[0] == '/') return VI_ERROR_RSRC_NFOUND;
    if (hostPart != nullptr) {
        if (const char* slash = std::strchr(hostPart, '/')) {
            if (slash - hostPart >= 255) return VI_ERROR_RSRC_NFOUND;
            tRemoteName where;
            if (ParseMachineInfo(hostPart, size_t(slash - hostPart), &where) < VI_SUCCESS) return VI_ERROR_RSRC_NFOUND;
            return viFindRsrcOnRemote(local, where, slash, names);
        }
    }
    std::string sent(1, '/');
    sent += hostPart ? hostPart : expr;
    ViInt16 servers = 0;
    visaGetIniShort(g_iniPath, kConfigSection, "NumServers", 0, &servers);
    bool any = false;
    // Entries without "ServerEnabled" count as disabled, and entries without a name are skipped.
    // "Port" defaults to kDefaultPort.
    for (ViInt16 i = 0; i < servers; ++i) {
        ViInt16 enabled = 0;
        tRemoteName where;
        char host[kNameSize] = {}, target[kNameSize] = {};
        visaGetIniIndexShort(g_iniPath, kConfigSection, "ServerEnabled", i, 0, &enabled);
        visaGetIniIndexStringIntoBuffer(g_iniPath, kConfigSection, "Server", i, "", host, sizeof host);
        if (enabled == 0 || host[0] == '\0') continue;
        visaGetIniIndexStringIntoBuffer(g_iniPath, kConfigSection, "Target", i, "", target, sizeof target);
        ViInt16 port = static_cast<ViInt16>(kDefaultPort);
        visaGetIniIndexShort(g_iniPath, kConfigSection, "Port", i, static_cast<ViInt16>(kDefaultPort), &port);
        where.host = host;
        where.target = target;
        where.port = static_cast<ViUInt16>(port);
        // A server that fails or cannot be reached does not stop the others. The result is success
        // if at least one server answered.
        if (viFindRsrcOnRemote(local, where, sent, names) == VI_SUCCESS) any = true;
    }
    return any ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND;
}

// Resource manager operations for remote names. Each operation opens a connection of its own.
class CResourceManager : public qv::carriol::CCarriolRsrcMgr {
public:
    static visaVtbl* sm_vtbl;

    // Names are gathered and reported under one hold of the carriol semaphore. At the first name
    // the library refuses, the loop stops and returns that status; names already reported stay in
    // the list.
    ViStatus viFindRsrc(ViSession, ViConstString expr, ViPFindList findList, ViPUInt32, ViChar*) override {
        if (expr == nullptr || findList == nullptr) return VI_ERROR_RSRC_NFOUND;
        std::vector<std::string> names;
        tCarriolSemLock sem;
        ViStatus st = collectNames(*findList, expr, names);
        if (st < VI_SUCCESS) return st;
        size_t reported = 0;
        for (const auto& n : names) {
            const ViStatus r = visaRsrcFound(*findList, n.c_str(), CRemoteFindList::sm_vtbl);
            if (r < VI_SUCCESS) {
                st = r;
                break;
            }
            ++reported;
        }
        // Nothing reported: the library will not close this list through us.
        if (reported == 0) eraseNode(*findList);
        return st;
    }

    // The connection lives only for this call and is dropped whatever parse returns.
    ViStatus viParseRsrcEx(ViSession, ViConstRsrc name, ViPUInt16 intfType, ViPUInt16 intfNum, ViChar* rsrcClass,
                           ViChar* expandedName, ViChar* alias) override {
        tRemoteName where;
        ViStatus st = SplitFullRsrcString(name, &where);
        if (st < VI_SUCCESS) return st;
        handle_t b = nullptr;
        st = CRemoteConnection::rpcConnect(where.host.c_str(), where.target.c_str(), where.port, &b,
                                           g_config.connectionTimeout, kConnParse, g_config.connMethodSession,
                                           where.resource.c_str());
        if (st < VI_SUCCESS) return st;
        st = parse(b, where, intfType, intfNum, rsrcClass, expandedName, alias);
        CRemoteConnection::rpcDisconnect(&b);
        return st;
    }

    // A timeout of 0 means the configured connection timeout. The binding then passes to
    // OpenRemoteSession: the session keeps it on success, and its close drops it on failure.
    ViStatus viOpen(ViSession, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViPSession vi) override {
        if (vi == nullptr) return VI_ERROR_USER_BUF;
        tRemoteName where;
        ViStatus st = SplitFullRsrcString(name, &where);
        if (st < VI_SUCCESS) return st;
        handle_t b = nullptr;
        st = CRemoteConnection::rpcConnect(where.host.c_str(), where.target.c_str(), where.port, &b,
                                           timeout == 0 ? g_config.connectionTimeout : timeout, kConnSession,
                                           g_config.connMethodSession, where.resource.c_str());
        if (st < VI_SUCCESS) return st;
        CRemoteConnection::rpcSetTimeout(b, 2000, g_config.networkTimeout);
        return OpenRemoteSession(*vi, b, where, mode, timeout);
    }

    static ViStatus RegisterClass();

private:
    static ViStatus parse(handle_t b, const tRemoteName& where, ViPUInt16 intfType, ViPUInt16 intfNum,
                          ViChar* rsrcClass, ViChar* expandedName, ViChar* alias) {
        const ViUInt8 version = CRemoteConnection::rpcServerVersion(b);
        CRemoteConnection::rpcSetTimeout(b, 2000, g_config.networkTimeout);
        const auto* rn = reinterpret_cast<const uint8_t*>(where.resource.c_str());
        const auto rnLen = static_cast<uint32_t>(where.resource.size() + 1);
        uint16_t type = 0, num = 0;
        if (version >= 48 && (rsrcClass || expandedName || alias)) {
            uint8_t cls[kNameSize] = {}, expanded[kNameSize] = {}, al[kNameSize] = {};
            const ViStatus st = rpc([&](int32_t* s) {
                qvremote::Remote_viParseRsrcEx(b, rn, rnLen, &type, &num, cls, expanded, al, s);
            });
            if (intfType) *intfType = type;
            if (intfNum) *intfNum = num;
            if (rsrcClass) copyField(rsrcClass, cls, sizeof cls);
            char text[kNameSize];
            if (expandedName) {
                copyField(text, expanded, sizeof expanded);
                const std::string n = FormatRsrcString(where.host, where.target, where.port, text);
                // A name too long to format leaves expandedName as it was.
                if (!n.empty()) std::memcpy(expandedName, n.c_str(), n.size() + 1);
            }
            if (alias) {
                copyField(text, al, sizeof al);
                alias[0] = '\0';
                // The alias output is emptied first, so an alias the server does not give, or one
                // too long to format, comes back as "".
                const std::string n = text[0] ? FormatRsrcString(where.host, where.target, where.port, text) : "";
                if (!n.empty()) std::memcpy(alias, n.c_str(), n.size() + 1);
            }
            return st;
        }
        const ViStatus st = rpc([&](int32_t* s) { qvremote::Remote_viParseRsrc(b, rn, rnLen, &type, &num, s); });
        if (intfType) *intfType = type;
        if (intfNum) *intfNum = num;
        return st;
    }
};
visaVtbl* CResourceManager::sm_vtbl = nullptr;
// constinit makes this constant initialization, so the object exists before any registration code
// runs.
constinit CResourceManager s_rsrcMgr;

// Registers s_rsrcMgr with its three operations and fills sm_vtbl.
ViStatus CResourceManager::RegisterClass() {
    using R = CResourceManager;
    static const qv::carriol::tOperRow rows[] = {
        QV_CARRIOL_OPER(R, FindRsrc),
        QV_CARRIOL_OPER(R, ParseRsrcEx),
        QV_CARRIOL_OPER(R, Open),
    };
    return Register(&s_rsrcMgr, "Remote Carriol C++ CResourceManager Vector Table", rows, std::size(rows), &sm_vtbl);
}

}  // namespace

// Entry points for the rest of the carriol. CleanUpFindLists releases every find list still open.
ViStatus RegisterRsrcMgr() { return CResourceManager::RegisterClass(); }
ViStatus RegisterFindLists() { return CRemoteFindList::RegisterClass(); }
void CleanUpFindLists() { CRemoteFindList::CleanUp(); }

}  // namespace remotelink
