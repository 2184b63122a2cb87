/*
 * Prepares the process's VISA installation and a fixture that serves two simulated raw-socket
 * instruments on fixed loopback ports. SetUp installs the configuration, starts both servers and
 * only then opens the default resource manager. Tests open sessions from that manager and use the
 * write and read helpers. TearDown closes the manager before it stops the servers.
 */
#include "visa_fixture.h"

#include <qv/testing/fixtures/install/Install.h>

namespace tcpiptest {

void installConfiguration(const std::string& extra) {
    // The flag lets only the first call in a process count, so any `extra` passed on a later call
    // is ignored.
    static bool done = false;
    if (done) return;
    done = true;
    // A second process of the same test finds the system installed and
    // leaves the configuration alone.
    bool fresh = false;
    ASSERT_TRUE(qv::testing::InstallSystem(&fresh));
    if (!fresh) return;
    // There are four resources: the main port enabled, the disabled port, an empty name, and the
    // alias port under a host name, whose address IpAddress3 supplies.
    ASSERT_TRUE(qv::testing::WriteVisaConf(
        "[TCPIP-RSRCS]\n"
        "NumOfResources=4\n"
        "Name0=" + socketName(kPortMain) + "\nEnabled0=1\n"
        "Name1=" + socketName(kPortDisabled) + "\nEnabled1=0\n"
        "Name2=\nEnabled2=1\n"
        "Name3=" + socketName(kPortAlias, "scope7.local") + "\nEnabled3=1\nIpAddress3=127.0.0.1\n"
        "ClearSendsCLS=1\n" + extra));
}

std::string socketName(uint16_t port, const char* host) {
    return "TCPIP0::" + std::string(host) + "::" + std::to_string(port) + "::SOCKET";
}

void TcpipTest::SetUp() {
    installConfiguration();
    m_server = std::make_unique<qv::siminstr::RawSocketServer>(m_model);
    ASSERT_EQ(m_server->start(kPortMain), kPortMain);
    m_aliasServer = std::make_unique<qv::siminstr::RawSocketServer>(m_aliasModel);
    ASSERT_EQ(m_aliasServer->start(kPortAlias), kPortAlias);
    const ViStatus st = viOpenDefaultRM(&m_rm);
    ASSERT_EQ(st, VI_SUCCESS) << std::hex << st;
}

void TcpipTest::TearDown() {
    if (m_rm != VI_NULL) {
        EXPECT_EQ(viClose(m_rm), VI_SUCCESS);
    }
    m_server.reset();
    m_aliasServer.reset();
}

ViSession TcpipTest::openSocket(uint16_t port) {
    ViSession vi = VI_NULL;
    const ViStatus st = viOpen(m_rm, socketName(port).c_str(), VI_NULL, 2000, &vi);
    EXPECT_EQ(st, VI_SUCCESS) << std::hex << st;
    return vi;
}

void TcpipTest::write(ViSession vi, const std::string& text) {
    ViUInt32 n = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()), static_cast<ViUInt32>(text.size()), &n),
              VI_SUCCESS);
    ASSERT_EQ(n, text.size());
}

ViStatus TcpipTest::read(ViSession vi, std::string& out, ViUInt32 max) {
    std::string buf(max, '\0');
    ViUInt32 n = 0;
    const ViStatus st = viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), max, &n);
    // The bytes the call reported are kept even when the status is an error or a warning.
    out.assign(buf.data(), n);
    return st;
}

}  // namespace tcpiptest
