// NullLink, the framework's template carriol: a loopback, so the echo of a
// payload is the payload itself; it has no peer to lose.
#include <qv/testing/Contract.h>
#include <qv/testing/Install.h>

namespace {

qv::testing::tContractRow nullRow() {
    qv::testing::tContractRow row;
    row.name = "NULL";
    row.resource = "NULL0::INSTR";
    row.announce = [] { return qv::testing::AnnounceCarriol("NullLink", NULLLINK_PATH); };
    row.echo = [](const std::string& payload) { return payload + "\n"; };
    return row;
}

QV_CONTRACT_ROW(nullRow());

}  // namespace
