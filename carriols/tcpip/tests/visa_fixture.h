// Lays out an installation inside the test's sandbox (carriol descriptor and
// visaconf.ini at their system paths) and serves simulated instruments on
// loopback, so tests drive TcpipLink through the public VISA API.
#pragma once

#include <qv/testing/sim/instrument/InstrumentModel.h>
#include <qv/testing/sim/instrument/RawSocketServer.h>

#include <visa.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tcpiptest {

// Ports of the instruments the configuration names.
constexpr uint16_t kPortMain = 5025;
constexpr uint16_t kPortAlias = 5027;
constexpr uint16_t kPortDisabled = 5026;
// Nothing listens here.
constexpr uint16_t kPortClosed = 5999;

// Written once per process before the first viOpenDefaultRM: the library
// reads the files again only when their times change (whole seconds).
// `extra` is appended to visaconf.ini (further sections).
void installConfiguration(const std::string& extra = "");

class TcpipTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens a SOCKET session on 127.0.0.1:port; fails the test on error.
    ViSession openSocket(uint16_t port = kPortMain);
    // Writes text; fails the test when not all went out.
    void write(ViSession vi, const std::string& text);
    // One viRead of up to `max` bytes.
    ViStatus read(ViSession vi, std::string& out, ViUInt32 max = 256);

    ViSession m_rm = VI_NULL;
    qv::siminstr::InstrumentModel m_model{"Corvane,SIM-1000,SN0001,1.0"};
    std::unique_ptr<qv::siminstr::RawSocketServer> m_server;
    qv::siminstr::InstrumentModel m_aliasModel{"Corvane,SCOPE-7,SN0007,2.0"};
    std::unique_ptr<qv::siminstr::RawSocketServer> m_aliasServer;
};

std::string socketName(uint16_t port, const char* host = "127.0.0.1");

}  // namespace tcpiptest
