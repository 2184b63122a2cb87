#include "visa_fixture.h"

#include <fstream>
#include <string>

using namespace tcpiptest;

namespace {

bool carriolMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("TcpipLink.so") != std::string::npos) return true;
    return false;
}

// With UnloadCarriols = 1 the library unloads the carriol when the last
// resource manager closes (its teardown runs) and loads it again on the next
// open (its initialisation runs again, attaching to what the first made).
TEST(TcpipReload, CarriolSurvivesUnloadAndReload) {
    installConfiguration("[VISA-CONFIG]\nUnloadCarriols=1\n");
    qv::siminstr::InstrumentModel model;
    qv::siminstr::RawSocketServer server(model);
    ASSERT_EQ(server.start(kPortMain), kPortMain);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ViSession rm = VI_NULL;
        ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char desc[256] = {};
        ASSERT_EQ(viFindRsrc(rm, "TCPIP?*::5025::SOCKET", &list, &count, desc), VI_SUCCESS);
        EXPECT_EQ(std::string(desc), socketName(kPortMain));
        viClose(list);

        ViSession vi = VI_NULL;
        ASSERT_EQ(viOpen(rm, desc, VI_NULL, 2000, &vi), VI_SUCCESS);
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
        ViUInt32 n = 0;
        ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_SUCCESS);
        char buf[64];
        ASSERT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_SUCCESS_TERM_CHAR);
        EXPECT_EQ(std::string(buf, n), "Corvane,SIM-1000,SN0001,1.0\n");
        EXPECT_TRUE(carriolMapped());
        // Closing the resource manager closes the session it owns and
        // unloads the carriol.
        ASSERT_EQ(viClose(rm), VI_SUCCESS);
        EXPECT_FALSE(carriolMapped());
    }
}

}  // namespace
