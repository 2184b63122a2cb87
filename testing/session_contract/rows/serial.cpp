// The serial carriol's ASRL INSTR, against the simulated instrument's serial
// front end on a pseudo-terminal that a static entry of visaconf.ini names
// (through a link, so the entry can be written before the terminal exists).
// A serial port belongs to one process and its line to every session on it.
#include <qv/siminstr/InstrumentModel.h>
#include <qv/siminstr/SerialServer.h>
#include <qv/testing/Contract.h>
#include <qv/testing/Install.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

constexpr const char* kLink = "/var/run/qv-contract-asrl";

struct Served {
    qv::siminstr::InstrumentModel model;
    qv::siminstr::SerialServer server{model};
};

qv::testing::tContractRow serialRow() {
    qv::testing::tContractRow row;
    row.name = "ASRL";
    row.resource = "ASRL1::INSTR";
    row.announce = [] {
        std::ifstream in("/Library/Preferences/QVvisa/visaconf.ini");
        std::stringstream text;
        text << in.rdbuf();
        return qv::testing::WriteVisaConf(text.str() + "\n[ASRL-RSRC-ALIAS]\nNumOfResources=1\nName0=ASRL1::INSTR\n" +
                                          "SystemName0=" + kLink + "\n");
    };
    row.serve = []() -> std::shared_ptr<void> {
        auto s = std::make_shared<Served>();
        if (s->server.start(kLink).empty()) return nullptr;
        return s;
    };
    row.echo = [](const std::string& payload) { return "ECHO " + payload + "\n"; };
    row.oneProcess = true;
    row.sharedLine = true;
    return row;
}

QV_CONTRACT_ROW(serialRow());

}  // namespace
