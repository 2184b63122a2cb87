// The remote carriol: a SOCKET instrument reached through the test remote
// VISA server on its default port, 3537. The server keeps the locks and
// drops those of a client whose connection ended.
#include <qv/rpcsrv/RemoteVisaServer.h>
#include <qv/rpcsrv/RpcServer.h>
#include <qv/siminstr/InstrumentModel.h>
#include <qv/testing/Contract.h>

#include <memory>

namespace {

using namespace qv;

struct Served {
    siminstr::InstrumentModel model;
    rpcsrv::RpcServer rpc{[] {
        rpcsrv::RpcServer::Options o;
        o.port = 3537;
        return o;
    }()};
    rpcsrv::RemoteVisaServer rvs{rpc, rpcsrv::RemoteVisaServer::Mode::Instruments};
    Served() { rvs.addInstrument("TCPIP0::127.0.0.1::5025::SOCKET", &model); }
};

qv::testing::tContractRow remoteRow() {
    qv::testing::tContractRow row;
    row.name = "REMOTE";
    row.resource = "visa://127.0.0.1/TCPIP0::127.0.0.1::5025::SOCKET";
    row.serve = []() -> std::shared_ptr<void> {
        auto s = std::make_shared<Served>();
        if (s->rpc.port() != 3537) return nullptr;
        return s;
    };
    row.echo = [](const std::string& payload) { return "ECHO " + payload + "\n"; };
    // The peer of a remote session is the server; losing it is
    // carriols_remote's ServerDeathGivesConnectionLost.
    row.sharedLockFollowsHolder = true;
    return row;
}

QV_CONTRACT_ROW(remoteRow());

}  // namespace
