// The TCP/IP carriol's resource kinds, each against the simulated
// instrument's front end on loopback: SOCKET (raw socket on 5025), VXI-11
// (core channel found through the portmapper) and HiSLIP (4880).
#include <qv/siminstr/HislipServer.h>
#include <qv/siminstr/InstrumentModel.h>
#include <qv/siminstr/RawSocketServer.h>
#include <qv/siminstr/Vxi11Server.h>
#include <qv/testing/Contract.h>

#include <memory>

namespace {

using namespace qv::siminstr;

// A model that drops the connection on "DROP", and its front end.
template <class Server>
struct Served {
    InstrumentModel model;
    Server server{model};
    Served() { model.script("DROP", Reply::dropped()); }
};

template <class Server, class Start>
qv::testing::tContractRow tcpipRow(const char* name, const char* resource, bool sharedLockFollowsHolder, Start start) {
    qv::testing::tContractRow row;
    row.name = name;
    row.resource = resource;
    row.serve = [start]() -> std::shared_ptr<void> {
        auto s = std::make_shared<Served<Server>>();
        if (!start(s->server)) return nullptr;
        return s;
    };
    row.echo = [](const std::string& payload) { return "ECHO " + payload + "\n"; };
    row.dropCommand = "DROP\n";
    row.sharedLockFollowsHolder = sharedLockFollowsHolder;
    return row;
}

QV_CONTRACT_ROW(tcpipRow<RawSocketServer>("SOCKET", "TCPIP0::127.0.0.1::5025::SOCKET", false,
                                          [](RawSocketServer& s) { return s.start(5025) == 5025; }));
QV_CONTRACT_ROW(tcpipRow<Vxi11Server>("VXI11", "TCPIP0::127.0.0.1::inst0::INSTR", false,
                                      [](Vxi11Server& s) { return s.start(0) != 0 && s.registered(); }));
// HiSLIP locks are the instrument's: it drops them with the holder's
// connection.
QV_CONTRACT_ROW(tcpipRow<HislipServer>("HISLIP", "TCPIP0::127.0.0.1::hislip0::INSTR", true,
                                       [](HislipServer& s) { return s.start() == HislipServer::kDefaultPort; }));

}  // namespace
