/*
 * Drives the formatted I/O entries through the public API against the FmtLink carriol, which gets
 * its device by calling the exported qvfmtLinkDevice. The suite lays out an installation that
 * names only that carriol and opens one resource manager for all tests. Each test points gDevice
 * at its own ScriptedDevice, opens a session, and clears the pointer after closing it. Tests
 * script the device's replies, then compare what the device recorded as sent, with each write's
 * END flag, and the sizes it was asked to read.
 */
#include "visa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scripted_device.h"

namespace fs = std::filesystem;
using qvfmt::test::ScriptedDevice;
using qvfmt::test::Sent;

namespace {
// Non-null only between a test's SetUp and TearDown, so the carriol never sees another test's
// device.
ScriptedDevice *gDevice = nullptr;
}

// Found by name by the FmtLink carriol.
extern "C" QV_EXPORT qvfmt::FmtDevice *qvfmtLinkDevice() { return gDevice; }

namespace {

// Creates any missing parent directories first, then replaces the whole file.
void writeFile(const fs::path &p, const std::string &text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
}

// An installation with the FmtLink carriol only, laid out where the library looks.
void installCarriol() {
  writeFile("/Library/Frameworks/VISA.framework/Versions/Current/VISA", "libVISA key file\n");
  writeFile("/Library/Preferences/QVvisa/visaconf.ini", "");
  const fs::path bundles = "/Library/Frameworks/VISA.framework/Frameworks";
  fs::create_directories(bundles);
  // Overwriting lets a rerun succeed; without it copy_file throws when an earlier run left the
  // file in place.
  fs::copy_file(FMTLINK_SO, bundles / "FmtLink.so", fs::copy_options::overwrite_existing);
  writeFile("/Library/Preferences/QVvisa/Carriol/fmt.ini", "[CARRIOLS]\nNumberOfCarriols=1\nLibName0=FmtLink.bundle\n");
}

// One resource manager for the whole program, so the carriol is loaded once;
// every test opens a session of its own on a fresh scripted device.
class FmtApi : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    installCarriol();
    // GE rather than EQ: opening the default manager may return a success code other than
    // VI_SUCCESS.
    ASSERT_GE(viOpenDefaultRM(&rm), VI_SUCCESS);
  }
  static void TearDownTestSuite() { viClose(rm); }
  void SetUp() override {
    // Set before viOpen so the device is already in place when the session is created.
    gDevice = &dev;
    ASSERT_EQ(VI_SUCCESS, viOpen(rm, const_cast<ViRsrc>("FMT0::1::INSTR"), VI_NULL, 0, &vi));
  }
  void TearDown() override {
    viClose(vi);
    gDevice = nullptr;
  }
  ScriptedDevice dev;
  static inline ViSession rm = 0;
  ViSession vi = 0;
};

TEST_F(FmtApi, QueryOfTheIdentification) {
  dev.reply("QV,Model 7,SN42,1.0\n", VI_SUCCESS_TERM_CHAR);
  char idn[256] = {};
  // %t reads up to and including the terminator, so the newline stays in idn.
  ASSERT_EQ(VI_SUCCESS, viQueryf(vi, "*IDN?\n", "%t", idn));
  EXPECT_STREQ("QV,Model 7,SN42,1.0\n", idn);
  EXPECT_EQ((std::vector<Sent>{{"*IDN?\n", true}}), dev.sent);
}

TEST_F(FmtApi, PrintfPutsTheDirectivesOnTheWire) {
  dev.sendEnd = VI_FALSE;
  const int values[] = {1, -2, 3};
  ASSERT_EQ(VI_SUCCESS, viPrintf(vi, "DATA %,3d;%@3d;%5b\n", values, 1234, "ABCDE"));
  ASSERT_EQ(VI_SUCCESS, viPrintf(vi, "VOLT %@2d", 5));
  // %,3d writes the three array values comma-separated. %@3d writes 1234 as 1.234E+3. %5b writes
  // "ABCDE" as a definite-length block: #, one length digit, 5, then the data. Only the first
  // call's text, which ends in a newline, has gone out by now, and it went with END.
  EXPECT_EQ((std::vector<Sent>{{"DATA 1,-2,3;1.234E+3;#15ABCDE\n", true}}), dev.sent);
  EXPECT_EQ(VI_FALSE, dev.sendEnd);
  ASSERT_EQ(VI_SUCCESS, viFlush(vi, VI_WRITE_BUF));
  // The second call's text waited in the write buffer until the flush and went without END,
  // because sendEnd is false. %@2d turned 5 into 5.000000.
  EXPECT_EQ((Sent{"VOLT 5.000000", false}), dev.sent.back());
}

TEST_F(FmtApi, ScanfReadsTheReplyAcrossCalls) {
  // The first scan consumes "+1.50E+00,". The second continues from the same buffered reply
  // without a new device read, reading -2 and the hex #H1F, which is 31.
  dev.reply("+1.50E+00,-2,#H1F\n", VI_SUCCESS);
  double a = 0;
  int b[2] = {};
  ASSERT_EQ(VI_SUCCESS, viScanf(vi, "%lf,", &a));
  ASSERT_EQ(VI_SUCCESS, viScanf(vi, "%,2d", b));
  EXPECT_EQ(1.5, a);
  EXPECT_EQ(-2, b[0]);
  EXPECT_EQ(31, b[1]);
}

TEST_F(FmtApi, BufWriteKeepsWhatDoesNotFillABuffer) {
  const std::string data(5000, 'z');
  ViUInt32 ret = 0;
  // With the default 4096-byte buffer, one full buffer goes out without END and 5000 - 4096 = 904
  // bytes stay until the flush sends them with END.
  ASSERT_EQ(VI_SUCCESS, viBufWrite(vi, reinterpret_cast<ViConstBuf>(data.data()), 5000, &ret));
  EXPECT_EQ(5000u, ret);
  ASSERT_EQ(1u, dev.sent.size());
  EXPECT_EQ((Sent{std::string(4096, 'z'), false}), dev.sent[0]);
  ASSERT_EQ(VI_SUCCESS, viFlush(vi, VI_WRITE_BUF));
  ASSERT_EQ(2u, dev.sent.size());
  EXPECT_EQ((Sent{std::string(904, 'z'), true}), dev.sent[1]);
}

TEST_F(FmtApi, ClearDiscardsBothBuffersAndSizesShowAsAttributes) {
  ASSERT_EQ(VI_SUCCESS, viPrintf(vi, "pending"));
  dev.reply("1,2,3\n");
  int a = 0;
  ASSERT_EQ(VI_SUCCESS, viScanf(vi, "%d", &a));
  ViUInt32 size = 0;
  EXPECT_EQ(VI_SUCCESS, viGetAttribute(vi, VI_ATTR_WR_BUF_SIZE, &size));
  EXPECT_EQ(4096u, size);
  // Both the unsent "pending" and the unread ",2,3\n" left over from the earlier scan are dropped
  // here.
  ASSERT_EQ(VI_SUCCESS, viClear(vi));
  ASSERT_EQ(VI_SUCCESS, viFlush(vi, VI_WRITE_BUF));
  EXPECT_TRUE(dev.sent.empty());
  dev.reply("9\n");
  ASSERT_EQ(VI_SUCCESS, viScanf(vi, "%d", &a));  // not ",2,3" from before the clear
  EXPECT_EQ(9, a);
}

TEST_F(FmtApi, BufReadTimeoutReportsWhatArrived) {
  // The device delivers three bytes, then times out; viBufRead still reports those three in ret.
  dev.reply("abc", VI_ERROR_TMO);
  char buf[10] = {};
  ViUInt32 ret = 0;
  EXPECT_EQ(VI_ERROR_TMO, viBufRead(vi, reinterpret_cast<ViPBuf>(buf), 10, &ret));
  EXPECT_EQ(3u, ret);
  EXPECT_EQ(0, std::memcmp(buf, "abc", 3));
}

TEST_F(FmtApi, StringVariantsNeedNoDevice) {
  char out[64];
  // %@Hd turns 255 into #HFF, and %-6.2f gives 3.14 padded on the right to six characters.
  ASSERT_EQ(VI_SUCCESS, viSPrintf(vi, reinterpret_cast<ViPBuf>(out), "%@Hd|%-6.2f|%s\n", 255, 3.14159, "ok"));
  EXPECT_STREQ("#HFF|3.14  |ok\n", out);
  int x = 0, y = 0;
  ASSERT_EQ(VI_SUCCESS, viSScanf(vi, reinterpret_cast<ViConstBuf>("12 34"), "%d %d", &x, &y));
  EXPECT_EQ(12, x);
  EXPECT_EQ(34, y);
  EXPECT_TRUE(dev.sent.empty());
  EXPECT_TRUE(dev.readSizes.empty());
}

TEST_F(FmtApi, ErrorsComeBackAsStatuses) {
  EXPECT_EQ(VI_ERROR_INV_MASK, viFlush(vi, VI_IO_IN_BUF));  // the carriol has no Flush
  EXPECT_EQ(VI_ERROR_INV_MASK, viSetBuf(vi, VI_IO_IN_BUF_DISCARD, 64));
  EXPECT_EQ(VI_ERROR_USER_BUF, viPrintf(vi, nullptr));
  EXPECT_EQ(VI_ERROR_INV_FMT, viPrintf(vi, "%k"));
  EXPECT_EQ(VI_ERROR_NSUP_FMT, viPrintf(vi, "%510d", 1));
  EXPECT_EQ(VI_ERROR_USER_BUF, viSPrintf(vi, nullptr, "x"));
  ViUInt32 ret = 7;
  // A zero count is not an error: it returns the max-count status and sets ret to 0, overwriting
  // the 7.
  EXPECT_EQ(VI_SUCCESS_MAX_CNT, viBufRead(vi, nullptr, 0, &ret));
  EXPECT_EQ(0u, ret);
  EXPECT_EQ(VI_ERROR_INV_OBJECT, viPrintf(0x0FFF, "x"));
  dev.reply("#15AB\n", VI_SUCCESS);  // the block's length field lies; the device then times out
  char block[8];
  // The header promises 5 data bytes but only "AB\n" follow, so the scan asks the device for more
  // and gets the timeout.
  EXPECT_EQ(VI_ERROR_TMO, viScanf(vi, "%5b", block));
}

TEST_F(FmtApi, SetBufZeroReadsStraightFromTheDevice) {
  ASSERT_EQ(VI_SUCCESS, viSetBuf(vi, VI_READ_BUF, 0));
  dev.reply("42\n");
  int v = 0;
  ASSERT_EQ(VI_SUCCESS, viScanf(vi, "%d", &v));
  EXPECT_EQ(42, v);
  // With a read buffer of size 0, each device read asks for a single byte.
  for (ViUInt32 n : dev.readSizes) EXPECT_EQ(1u, n);  // nothing read ahead
}

}  // namespace
