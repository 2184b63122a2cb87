// What the daemon writes into visaconf.ini is what the VISA library lists:
// names the configuration writer stores escaped come back unchanged.
#include <gtest/gtest.h>

#include <qv/daemons/lxi/LxiTargetMap.h>
#include <qv/testing/fixtures/install/Install.h>
#include <qv/testing/fixtures/lxi/http_stub.h>
#include <qv/testing/fixtures/lxi/lxi_env.h>

#include "visa.h"

namespace {

using namespace lxitest;

TEST(VisaConf, EscapedNamesRoundTripToTheVisaLibrary) {
  ASSERT_TRUE(qv::testing::InstallSystem());
  ASSERT_TRUE(qv::testing::WriteVisaConf(""));
  HttpStub http("127.0.0.2");
  ASSERT_TRUE(http.ok());
  http.set(
      "/lxi/identification",
      {200, identification("<InstrumentAddressString>TCPIP::h1&quot;q\\x::INSTR</InstrumentAddressString>"), false});
  ASSERT_TRUE(lxi::LxiCommon::initCurl());
  const std::string name = "TCPIP0::h1\"q\\x::inst0::INSTR";
  lxi::LxiTargetMap map;
  map.addLxiTarget({"q", "_lxi._tcp", "local", 1, -1}, "q", "127.0.0.2");
  // Later rewrites read the entry back and write it the same way: the
  // escapes never pile up.
  ASSERT_EQ(map.pushToINI(), 0);
  ASSERT_EQ(map.pushToINI(), 0);
  const std::string written = slurp(kConf);
  EXPECT_NE(written.find("Name0=\"TCPIP0::h1\\\"q\\\\x::inst0::INSTR\""), std::string::npos)
      << "stored escaped: " << written;
  ASSERT_EQ(map.pushToINI(), 0);
  EXPECT_EQ(slurp(kConf), written);

  ViSession rm = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  char found[VI_FIND_BUFLEN] = "";
  ASSERT_EQ(viFindRsrc(rm, "TCPIP?*INSTR", &list, &count, found), VI_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::string(found), name);
  viClose(list);
  viClose(rm);
  lxi::LxiCommon::cleanupCurl();
}

}  // namespace
