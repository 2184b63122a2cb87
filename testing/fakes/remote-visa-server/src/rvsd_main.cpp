// rvsd: the test remote VISA server as a process of its own (for tests that
// kill the server, for peers in other languages, for benchmarks).
//   rvsd [--port N] [--echo] [--big-endian] [--fragment N] [--mapper]
//        [--fault-op OP:STATUS] [--instrument RESOURCE]...
// Prints "port N" once it listens, then "request OP" as each request
// arrives, and serves until killed.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include <qv/testing/fakes/remote-visa-server/RemoteVisaServer.h>
#include "qv/carriols/remote/stubs/RemoteVisaTable.h"

using namespace qv;

int main(int argc, char** argv) {
    rpcsrv::RpcServer::Options opt;
    bool echo = false, mapper = false;
    long fragment = 0, faultOp = -1;
    uint32_t faultStatus = 0;
    std::list<std::string> instruments;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--port" && more) opt.port = uint16_t(std::atoi(argv[++i]));
        else if (a == "--echo") echo = true;
        else if (a == "--big-endian") opt.bigEndian = true;
        else if (a == "--mapper") mapper = true;
        else if (a == "--fragment" && more) fragment = std::atol(argv[++i]);
        else if (a == "--fault-op" && more) {
            char* end = nullptr;
            faultOp = std::strtol(argv[++i], &end, 0);
            faultStatus = end && *end == ':' ? uint32_t(std::strtoul(end + 1, nullptr, 0)) : 0;
        } else if (a == "--instrument" && more) instruments.push_back(argv[++i]);
        else {
            std::fprintf(stderr, "rvsd: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    rpcsrv::RpcServer server(opt);
    if (fragment > 0) server.setReplyFragment(uint16_t(fragment));
    rpcsrv::RemoteVisaServer rvs(server, echo ? rpcsrv::RemoteVisaServer::Mode::Echo
                                              : rpcsrv::RemoteVisaServer::Mode::Instruments);
    std::list<siminstr::InstrumentModel> models;
    for (const auto& r : instruments) rvs.addInstrument(r, &models.emplace_back());
    if (faultOp >= 0) server.faultOn(uint16_t(faultOp), faultStatus);
    std::unique_ptr<rpcsrv::RpcServer> epm;
    if (mapper) {
        rpcsrv::RpcServer::Options mo;
        mo.port = qvrpc::kEpmPort;
        epm = std::make_unique<rpcsrv::RpcServer>(mo);
        epm->addMapping(qvremote::kRemoteStubDesc.RpcInterfaceInformation->InterfaceId, server.port());
        epm->addMapping(qvremote::kSecurityStubDesc.RpcInterfaceInformation->InterfaceId, server.port());
    }
    server.setObserver([](const rpcsrv::Record& r) {
        std::printf("request %u\n", r.opnum);
        std::fflush(stdout);
    });
    std::printf("port %u\n", server.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
