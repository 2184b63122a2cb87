// The serial carriol's parts below the session, in-process: resource names,
// the mark decoder, the configuration, the port numbering (against a fixture
// port list) and the port resource's transfers over a pseudo-terminal.
#include <qv/testing/fixtures/serial/serial_fixture.h>

#include "SerialGlobalOS.h"
#include "SerialGlobals.h"
#include "SerialIni.h"
#include "SerialInstrRsrc.h"
#include "SerialParser.h"

#include <qv/foundation/String.h>
#include <qv/foundation/osdep/Mutex.h>
#include <qv/platform/serial/SerialPorts.h>
#include <qv/testing/sim/instrument/SerialServer.h>

#include <visa.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <future>
#include <sys/stat.h>
#include <termios.h>

using namespace nSerialLink;
using serialtest::readConfig;
using serialtest::writeConfig;

namespace {

// Fixture shared by the configuration tests. A resource-manager session and the shared state are
// opened once per suite. Each test then starts from an empty configuration file, with discovery
// pointed first at the test's own tty tree and then at /dev.
class SerialCore : public ::testing::Test {
protected:
    // Runs once for the suite. It installs the system, opens the default resource manager and
    // attaches the shared state before any test touches g, so each test below can assume all three
    // exist.
    static void SetUpTestSuite() {
        // The library starts only with a carriol to load; this test drives its
        // own copy of the carriol's parts.
        serialtest::installSystem();
        ASSERT_EQ(viOpenDefaultRM(&s_rm), VI_SUCCESS);
        ASSERT_EQ(AttachSharedState(), VI_SUCCESS);
        // The OS layer is created only when no earlier suite in the process made one; later suites
        // reuse that object.
        if (g.os == nullptr) g.os = new CSerialGlobalOS;
    }
    void SetUp() override {
        // An empty file per test keeps board numbers written by one test from being seen by the
        // next.
        writeConfig("");
        // The fixture tree is listed before /dev, so ports the test adds are found without real
        // hardware.
        static_cast<CSerialGlobalOS*>(g.os)->SetDiscoveryRoots({m_tree.path(), "/dev"});
    }

    // Reloads the configuration, then asks for the available boards. EXPECT rather than ASSERT
    // lets a failed query still return whatever list it filled, so the caller's comparison reports
    // it.
    std::vector<ViUInt16> query() {
        CSerialIni::LoadSerialConfigInfo(1);
        std::vector<ViUInt16> boards;
        EXPECT_EQ(g.os->SerialQueryAvailable(boards), VI_SUCCESS);
        return boards;
    }

    static ViSession s_rm;
    serialtest::TtyTree m_tree;
};

ViSession SerialCore::s_rm = VI_NULL;

using Boards = std::vector<ViUInt16>;

// Requires the newline after the line, so "Key=1" does not match inside "Key=10". The text before
// it is not checked, so a longer key ending in the same characters would also match.
bool contains(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

}  // namespace

// Names are case-insensitive, and leading zeros are accepted and dropped in the expanded name:
// "ASRL001::INSTR" expands to "ASRL1::INSTR". Boards 0 and 257 are syntactically fine but not
// found. Any whitespace, a sign, a single colon, another class or a number too large to hold fails
// as an invalid name.
TEST(SerialNames, ParseTable) {
    struct Case {
        const char* name;
        ViStatus status;
        ViUInt16 board;
    } cases[] = {
        {"ASRL1::INSTR", VI_SUCCESS, 1},          {"asrl1::instr", VI_SUCCESS, 1},
        {"ASRL001::INSTR", VI_SUCCESS, 1},        {"ASRL256::INSTR", VI_SUCCESS, 256},
        {"ASRL::INSTR", VI_ERROR_INV_RSRC_NAME, 0}, {"ASRL1:INSTR", VI_ERROR_INV_RSRC_NAME, 0},
        {"ASRL1::INSTR ", VI_ERROR_INV_RSRC_NAME, 0}, {"ASRL70000::INSTR", VI_ERROR_INV_RSRC_NAME, 0},
        {"ASRL+1::INSTR", VI_ERROR_INV_RSRC_NAME, 0}, {"ASRL 1::INSTR", VI_ERROR_INV_RSRC_NAME, 0},
        {"ASRL1::SOCKET", VI_ERROR_INV_RSRC_NAME, 0}, {"ASRL99999999999999999999::INSTR", VI_ERROR_INV_RSRC_NAME, 0},
        {"ASRL0::INSTR", VI_ERROR_RSRC_NFOUND, 0},  {"ASRL257::INSTR", VI_ERROR_RSRC_NFOUND, 257},
    };
    for (const Case& c : cases) {
        ViUInt16 type = 0, board = 0;
        char cls[256] = "", expanded[256] = "";
        EXPECT_EQ(ParseSerialRsrc(c.name, &type, &board, cls, expanded), c.status) << c.name;
        // Outputs are checked only for successful parses; for the 257 case only the status is
        // compared.
        if (c.status == VI_SUCCESS) {
            EXPECT_EQ(type, VI_INTF_ASRL);
            EXPECT_EQ(board, c.board) << c.name;
            EXPECT_STREQ(cls, "INSTR");
            EXPECT_EQ(expanded, "ASRL" + std::to_string(c.board) + "::INSTR");
        }
    }
}

// The decoder turns the terminal's marked byte sequences back into data plus a status. FF FF
// yields one FF. FF 00 x yields a parity error when parity is on and a framing error otherwise,
// giving the replacement byte or x when kept. FF 00 00 is a break. FF before anything else is a
// stray mark. With special encoding DD escapes instead: DD 00 gives FF and DD DD gives DD.
TEST(SerialMarks, DecodeTable) {
    struct Case {
        const char* label;
        std::string raw;
        bool special, keep, parity;
        std::string out;
        ViStatus status;
        bool discardNulls = false;
    } cases[] = {
        {"plain", "\x41\x42", false, false, false, "\x41\x42", VI_SUCCESS},
        {"doubled FF", std::string("\x41\xFF\xFF\x42", 4), false, false, false, "\x41\xFF\x42", VI_SUCCESS},
        {"parity error", std::string("\x41\xFF\x00\x58", 4), false, false, true, std::string("\x41\x00", 2),
         VI_ERROR_ASRL_PARITY},
        {"parity error kept", std::string("\x41\xFF\x00\x58", 4), false, true, true, "\x41\x58", VI_ERROR_ASRL_PARITY},
        {"framing error", std::string("\xFF\x00\x58", 3), false, false, false, std::string("\x00", 1),
         VI_ERROR_ASRL_FRAMING},
        {"break", std::string("\x41\xFF\x00\x00", 4), false, false, false, std::string("\x41\x00\x00", 3), VI_ERROR_IO},
        {"stray mark", std::string("\xFF\x41", 2), false, false, false, "\x41", VI_ERROR_SYSTEM_ERROR},
        {"special FF", std::string("\xDD\x00", 2), true, false, false, "\xFF", VI_SUCCESS},
        {"special DD", std::string("\xDD\xDD", 2), true, false, false, "\xDD", VI_SUCCESS},
        {"special stray", std::string("\xDD\x41", 2), true, false, false, "\x41", VI_ERROR_SYSTEM_ERROR},
        {"DD without special", std::string("\xDD\x00", 2), false, false, false, std::string("\xDD\x00", 2), VI_SUCCESS},
        // Discarding NULs drops received NUL bytes, not what stands for a break or an errored byte.
        {"NUL discarded", std::string("\x41\x00\x42\x00", 4), false, false, false, "\x41\x42", VI_SUCCESS, true},
        {"break with NULs discarded", std::string("\xFF\x00\x00", 3), false, false, false, std::string("\x00\x00", 2),
         VI_ERROR_IO, true},
        {"errored byte with NULs discarded", std::string("\xFF\x00\x58", 3), false, false, true, std::string("\x00", 1),
         VI_ERROR_ASRL_PARITY, true},
    };
    for (const Case& c : cases) {
        // A fresh decoder per case, so no mark state or status carries between cases.
        tMarkDecoder d;
        d.specialEncoding = c.special;
        d.keepErroredByte = c.keep;
        d.parityOn = c.parity;
        // Replacement 0 is what an errored byte becomes when it is not kept: "parity error" turns
        // 41 FF 00 58 into 41 00.
        d.replacement = 0;
        d.discardNulls = c.discardNulls;
        std::string buf = c.raw;
        unsigned out = 0;
        // Bytes are fed one at a time and decoded in place into the same buffer. This works
        // because in every case the output written so far is never longer than the input consumed,
        // so buf[i] is read before it can be overwritten.
        for (size_t i = 0; i < c.raw.size(); ++i)
            out += d.feed(static_cast<ViUInt8>(buf[i]), reinterpret_cast<ViUInt8*>(buf.data()) + out,
                          static_cast<unsigned>(buf.size() - out));
        EXPECT_EQ(buf.substr(0, out), c.out) << c.label;
        EXPECT_EQ(d.status, c.status) << c.label;
        // State 0 shows each case ends with no mark sequence half consumed.
        EXPECT_EQ(d.state, 0) << c.label;
    }
}

// Two new adapters get boards 1 and 2, written with default line settings. The unrelated [OTHER]
// section and the file's 0640 mode survive the rewrite.
TEST_F(SerialCore, NewPortsGetTheLowestFreeBoardsWrittenOnceKeepingTheFileMode) {
    writeConfig("[OTHER]\nKey=1\n", 0640);
    m_tree.add("ttyUSB0", "ttyUSB0");
    m_tree.add("ttyUSB1", "ttyUSB1");
    EXPECT_EQ(query(), (Boards{1, 2}));
    const std::string text = readConfig();
    for (const char* line : {"Name0=\"ASRL1::INSTR\"", "SystemName0=\"/dev/ttyUSB0\"", "Enabled0=1", "Static0=0",
                             "BaudRate0=9600", "DataBits0=8", "StopBits0=10", "Parity0=0", "FlowCtrl0=0",
                             "Name1=\"ASRL2::INSTR\"", "SystemName1=\"/dev/ttyUSB1\"", "NumOfResources=2", "Key=1"})
        EXPECT_TRUE(contains(text, line)) << line << " in\n" << text;
    struct stat st {};
    // The permission bits of the rewritten configuration file must still be 0640.
    ASSERT_EQ(stat("/Library/Preferences/QVvisa/visaconf.ini", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A second query changes nothing.
    EXPECT_EQ(query(), (Boards{1, 2}));
    // Byte-identical text shows the second query did not rewrite the file.
    EXPECT_EQ(readConfig(), text);

    // Adapter 1 unplugged, a new one plugged in: it gets board 3, not 1.
    m_tree.remove("ttyUSB0");
    m_tree.add("ttyACM0", "ttyACM0");
    EXPECT_EQ(query(), (Boards{2, 3}));
    EXPECT_TRUE(contains(readConfig(), "SystemName2=\"/dev/ttyACM0\""));
    EXPECT_TRUE(contains(readConfig(), "NumOfResources=3"));
}

// A disabled entry holds on to its device: ttyUSB0 is present but neither listed nor given a new
// board. Static entries are probed directly: ASRL4 on the live pseudo-terminal is listed, and
// ASRL5 is not, yet it stays configured. The entry count stays 3, so no entry was added.
TEST_F(SerialCore, DisabledEntriesKeepTheirPortAndStaticEntriesAreListedWhenTheirDeviceAnswers) {
    qv::siminstr::InstrumentModel model;
    qv::siminstr::SerialServer pty(model);
    // start returns the pseudo-terminal's device path, or an empty string if it could not be
    // opened.
    const std::string dev = pty.start();
    ASSERT_FALSE(dev.empty());
    writeConfig("[ASRL-RSRC-ALIAS]\nNumOfResources=3\n"
                "Name0=ASRL1::INSTR\nSystemName0=/dev/ttyUSB0\nEnabled0=0\nStatic0=0\n"
                "Name1=ASRL4::INSTR\nSystemName1=" + dev + "\nStatic1=1\n"
                "Name2=ASRL5::INSTR\nSystemName2=/dev/nonexistent-tty\nStatic2=1\n");
    m_tree.add("ttyUSB0", "ttyUSB0");  // disabled: neither listed nor renumbered
    // ASRL4's device answers though discovery does not list it; ASRL5's does not.
    EXPECT_EQ(query(), (Boards{4}));
    EXPECT_TRUE(contains(readConfig(), "NumOfResources=3"));
    char name[256];
    // Both lookup directions, board to device and device to name, resolve through the static
    // entry.
    EXPECT_EQ(CSerialIni::GetConfigPortName(4, name, sizeof name), VI_SUCCESS);
    EXPECT_EQ(name, dev);
    EXPECT_EQ(CSerialIni::AsrlIniHasIntfNum(5), 1);
    EXPECT_EQ(CSerialIni::AsrlIniHasIntfNum(6), 0);
    EXPECT_EQ(CSerialIni::AsrlRsrcNameLookupBySystemName(dev.c_str(), name, sizeof name), VI_SUCCESS);
    EXPECT_STREQ(name, "ASRL4::INSTR");
}

TEST_F(SerialCore, ConfigurationEdgeCases) {
    // Entries naming a board with leading zeros take it in the port table but
    // are not found by board; a disabled board fails to parse.
    writeConfig("[ASRL-RSRC-ALIAS]\nNumOfResources=2\nName0=ASRL01::INSTR\nSystemName0=/dev/x\n"
                "Name1=ASRL3::INSTR\nEnabled1=0\nBaudRate1=19200\n");
    // The entry written "ASRL01" still fills slot 1 of the port table, indexed by board.
    CSerialIni::LoadSerialConfigInfo(1);
    EXPECT_EQ(g.portTable[1].state, kStateEnabled);
    EXPECT_EQ(g.portTable[1].isStatic, 1) << "no Static<i>: static for searches";
    char name[256];
    EXPECT_EQ(CSerialIni::GetConfigPortName(1, name, sizeof name), VI_ERROR_RSRC_NFOUND);
    // Board 0 is rejected as a parameter, while the unmatched board 1 is merely not found.
    EXPECT_EQ(CSerialIni::GetConfigPortName(0, name, sizeof name), VI_ERROR_INV_PARAMETER);
    // The disabled board is refused at parse time, here with all outputs null.
    EXPECT_EQ(ParseSerialRsrc("ASRL3::INSTR", nullptr, nullptr, nullptr, nullptr), VI_ERROR_INTF_NUM_NCONFIG);
    ViUInt32 baud = 1;
    ViUInt16 d = 0, s = 0, p = 0, f = 0;
    // Settings still come from a disabled entry: its baud rate from the file, and 8 data bits
    // where the entry gives none.
    EXPECT_EQ(CSerialIni::GetConfigPortSettings(3, &baud, &d, &s, &p, &f), VI_SUCCESS);
    EXPECT_EQ(baud, 19200u);
    EXPECT_EQ(d, 8);
    // An unchanged file is not loaded again: the records stay as left.
    g.portTable[1].state = kStateNotListed;
    CSerialIni::LoadSerialConfigInfo(1);
    EXPECT_EQ(g.portTable[1].state, kStateNotListed);
}

// All 256 boards are held by dynamic entries whose devices are gone, so the new ttyUSB9 gets no
// board. It is not listed, and the file must stay untouched.
TEST_F(SerialCore, EveryBoardTakenLeavesFurtherPortsWithoutANumber) {
    std::string text = "[ASRL-RSRC-ALIAS]\nNumOfResources=256\n";
    for (int i = 0; i < 256; ++i)
        text += "Name" + std::to_string(i) + "=ASRL" + std::to_string(i + 1) + "::INSTR\nStatic" + std::to_string(i) +
                "=0\nSystemName" + std::to_string(i) + "=/dev/gone" + std::to_string(i) + "\n";
    writeConfig(text);
    m_tree.add("ttyUSB9", "ttyUSB9");
    EXPECT_EQ(query(), Boards{});
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 256-entry texts.
    EXPECT_TRUE(readConfig() == text) << "the file was rewritten";
}

// The numbering's rewrite waits for the machine-wide configuration lock and
// re-reads the file under it, so a rewrite by another holder is not lost.
TEST_F(SerialCore, RewriteWaitsForTheConfigurationLockAndKeepsOtherRewrites) {
    m_tree.add("ttyUSB0", "ttyUSB0");
    // Same named mutex the configuration code uses; holding it here blocks the numbering's
    // rewrite.
    qv::dsc::osdep::Mutex lock(qv::dsc::WideString(CSerialIni::kConfigLockName));
    lock.lock();
    // Runs the query on another thread so this thread can keep the lock and change the file
    // meanwhile.
    auto numbering = std::async(std::launch::async, [this] { return query(); });
    // Held out while the lock is taken...
    EXPECT_EQ(numbering.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // ... while the holder rewrites the file.
    writeConfig("[TCPIP-RSRCS]\nNumOfResources=1\nName0=TCPIP0::127.0.0.1::5025::SOCKET\n");
    lock.unlock();
    // The numbering still assigns board 1 and merges its entry into the file written meanwhile.
    EXPECT_EQ(numbering.get(), (Boards{1}));
    const std::string text = readConfig();
    EXPECT_TRUE(contains(text, "Name0=TCPIP0::127.0.0.1::5025::SOCKET")) << text;
    EXPECT_TRUE(contains(text, "SystemName0=\"/dev/ttyUSB0\"")) << text;
}

// --- Port resource over a pseudo-terminal ----------------------------------

class SerialPort : public SerialCore {
protected:
    // Each port test gets its own pseudo-terminal and a one-entry configuration for board 7. The
    // settings are deliberately unusual, so that applying them is visible. The constructor reports
    // through its status argument, which starts as an error so an untouched value fails.
    void SetUp() override {
        SerialCore::SetUp();
        m_dev = m_pty.start();
        ASSERT_FALSE(m_dev.empty());
        m_pty.setSilent(true);
        writeConfig("[ASRL-RSRC-ALIAS]\nNumOfResources=1\nName0=ASRL7::INSTR\nSystemName0=" + m_dev +
                    "\nBaudRate0=250000\nDataBits0=7\nParity0=2\nStopBits0=20\nFlowCtrl0=3\n");
        CSerialIni::LoadSerialConfigInfo(1);
        ViStatus st = VI_ERROR_SYSTEM_ERROR;
        m_rsrc = std::make_unique<CSerialInstrRsrc>(7, st);
        ASSERT_EQ(st, VI_SUCCESS);
    }
    // Closes the port while the pseudo-terminal is still alive.
    void TearDown() override { m_rsrc.reset(); }

    // Polls up to 400 × 5 ms for at least n bytes. It then takes everything received and clears
    // it, so the next case starts empty; on timeout the shorter string makes the caller's
    // comparison fail.
    std::string written(size_t n) {
        for (int i = 0; i < 400 && m_pty.rawReceived().size() < n; ++i) visaSleep(5);
        std::string s = m_pty.rawReceived();
        m_pty.clearRawReceived();
        return s;
    }
    // out is trimmed to the count the resource reports, so it holds exactly the bytes delivered.
    ViStatus read(const tSessionAttributeSettings& s, std::string& out, ViUInt32 count) {
        std::string buf(count, '\0');
        ViUInt32 n = 0;
        const ViStatus st = m_rsrc->Read(s, reinterpret_cast<ViUInt8*>(buf.data()), count, &n);
        out.assign(buf.data(), n);
        return st;
    }

    qv::siminstr::InstrumentModel m_model;
    qv::siminstr::SerialServer m_pty{m_model};
    std::string m_dev;
    std::unique_ptr<CSerialInstrRsrc> m_rsrc;
};

TEST_F(SerialPort, OpenAppliesTheConfiguredSettingsOnlyWithLoadConfig) {
    // VI_LOAD_CONFIG applies the file's settings; a second descriptor on the same device reads
    // them back.
    ASSERT_EQ(m_rsrc->OpenPort(7, VI_LOAD_CONFIG), VI_SUCCESS);
    termios t{};
    int fd = open(m_dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    // A rate outside the termios table is set by value.
    uint32_t baud = 0;
    // 250000 has no Bxxx constant, so the speed is read back through the platform helper rather
    // than cfgetospeed.
    EXPECT_EQ(qv::serial::GetLineSpeed(fd, &baud), 0);
    EXPECT_EQ(baud, 250000u);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    // FlowCtrl0=3 turns on both software and hardware flow control here. The input flags show
    // parity checking with marking, and local processing is off.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_EQ(t.c_iflag & (PARMRK | INPCK), tcflag_t(PARMRK | INPCK));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    // A pseudo-terminal keeps neither data bits nor parity (it forces CS8):
    // the port's own record holds them.
    EXPECT_EQ(m_rsrc->dataBits, 7);
    EXPECT_EQ(m_rsrc->parity, 2);
    EXPECT_EQ(m_rsrc->baudRate, 250000u);
    close(fd);
    m_rsrc.reset();

    // A new resource opened without VI_LOAD_CONFIG ignores the file: the line reads back as 9600,
    // 8 data bits, no parity, one stop bit.
    ViStatus st2 = VI_ERROR_SYSTEM_ERROR;
    m_rsrc = std::make_unique<CSerialInstrRsrc>(7, st2);
    ASSERT_EQ(m_rsrc->OpenPort(7, 0), VI_SUCCESS);
    fd = open(m_dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB));
    close(fd);
}

// Covers each end-out mode against the bytes the pseudo-terminal really receives. Last bit passes
// data untouched when END is sent and clears the top bit otherwise. Termination character appends
// "\n" unless END is off or the caller suppresses it, and break adds no data bytes.
TEST_F(SerialPort, WritesSendExactlyWhatEachEndOutModeAsks) {
    ASSERT_EQ(m_rsrc->OpenPort(7, 0), VI_SUCCESS);
    struct Case {
        const char* label;
        ViUInt16 endOut, sendEnd, noEnd;
        std::string in, out;
    } cases[] = {
        {"none", VI_ASRL_END_NONE, 1, 0, "AB", "AB"},
        {"last bit", VI_ASRL_END_LAST_BIT, 1, 0, "A\xC2", "A\xC2"},
        {"last bit without END", VI_ASRL_END_LAST_BIT, 0, 0, "\xC1\xC2", "AB"},
        {"termchar", VI_ASRL_END_TERMCHAR, 1, 0, "AB", "AB\n"},
        {"termchar without END", VI_ASRL_END_TERMCHAR, 0, 0, "AB", "AB"},
        {"termchar, emulated command", VI_ASRL_END_TERMCHAR, 1, 1, "*TRG\n", "*TRG\n"},
        {"break", VI_ASRL_END_BREAK, 1, 0, "AB", "AB"},
    };
    for (const Case& c : cases) {
        tSessionAttributeSettings s;
        s.endOut = c.endOut;
        s.sendEndEnable = c.sendEnd;
        s.breakLength = 1;
        ViUInt32 n = 0;
        EXPECT_EQ(m_rsrc->Write(s, reinterpret_cast<const ViUInt8*>(c.in.data()), ViUInt32(c.in.size()), &n, c.noEnd),
                  VI_SUCCESS)
            << c.label;
        // The count covers only the caller's bytes, never an appended terminator.
        EXPECT_EQ(n, c.in.size()) << c.label;
        EXPECT_EQ(written(c.out.size()), c.out) << c.label;
    }
    // A long last-bit message: only its final byte carries the mark.
    tSessionAttributeSettings s;
    s.endOut = VI_ASRL_END_LAST_BIT;
    const std::string big(5000, '\xFF');
    ViUInt32 n = 0;
    // With the top bit set on all 5000 bytes, only the last keeps it: 4999 come out as 7F and the
    // final one stays FF.
    EXPECT_EQ(m_rsrc->Write(s, reinterpret_cast<const ViUInt8*>(big.data()), 5000, &n, 0), VI_SUCCESS);
    const std::string got = written(5000);
    ASSERT_EQ(got.size(), 5000u);
    EXPECT_EQ(got.substr(0, 4999), std::string(4999, '\x7F'));
    EXPECT_EQ(got[4999], '\xFF');
}

// Each end-in mode is checked, along with bytes past the end being kept for the next read. With
// the default settings "\n" ends a read, and the rest, "cd", is returned by the next read along
// with the timeout.
TEST_F(SerialPort, ReadsEndAsEachEndInModeAsksAndKeepWhatFollows) {
    ASSERT_EQ(m_rsrc->OpenPort(7, 0), VI_SUCCESS);
    tSessionAttributeSettings s;
    s.timeout = 300;
    std::string out;

    m_pty.sendRaw("ab\ncd");
    EXPECT_EQ(read(s, out, 10), VI_SUCCESS);
    EXPECT_EQ(out, "ab\n");
    EXPECT_EQ(read(s, out, 10), VI_ERROR_TMO) << "the rest comes with the timeout";
    EXPECT_EQ(out, "cd");

    m_pty.sendRaw("ab\ncd");
    // A count of 3 stops exactly at "\n"; the following count of 2 is filled by "cd" and ends on
    // the count.
    EXPECT_EQ(read(s, out, 3), VI_SUCCESS);
    EXPECT_EQ(read(s, out, 2), VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(out, "cd");

    // Suppress END, termination character enabled.
    tSessionAttributeSettings t = s;
    t.suppressEndEnable = 1;
    t.termCharEnable = 1;
    m_pty.sendRaw("xy\n");
    // Suppressing END while the termination character is enabled reports the end as a
    // termination-character status instead of plain success.
    EXPECT_EQ(read(t, out, 10), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(out, "xy\n");

    // No END detection: the count or the timeout ends a read.
    tSessionAttributeSettings none = s;
    none.endIn = VI_ASRL_END_NONE;
    m_pty.sendRaw("12\n45");
    EXPECT_EQ(read(none, out, 5), VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(out, "12\n45");
    m_pty.sendRaw("67");
    EXPECT_EQ(read(none, out, 5), VI_ERROR_TMO);
    EXPECT_EQ(out, "67");
    // A zero count finishes at once on the count.
    EXPECT_EQ(read(none, out, 0), VI_SUCCESS_MAX_CNT);

    // Last bit: the byte with the top data bit ends the read, mark kept.
    tSessionAttributeSettings last = s;
    last.endIn = VI_ASRL_END_LAST_BIT;
    m_pty.sendRaw("a\xE2" "c");
    // E2 has the top data bit set, so the read stops after it and keeps it. The leftover "c" then
    // fills a one-byte read.
    EXPECT_EQ(read(last, out, 10), VI_SUCCESS);
    EXPECT_EQ(out, "a\xE2");
    EXPECT_EQ(read(last, out, 1), VI_SUCCESS_MAX_CNT);

    // With 7 data bits only they are compared: 0x8A ends like 0x0A.
    m_rsrc->dataBits = 7;
    tSessionAttributeSettings seven = s;
    seven.termChar = 0x8A;
    m_pty.sendRaw("pq\nr");
    EXPECT_EQ(read(seven, out, 10), VI_SUCCESS);
    EXPECT_EQ(out, "pq\n");
    m_rsrc->dataBits = 8;
    // Restoring 8 bits and discarding the leftover "r" keeps the next check clean.
    m_rsrc->Flush(VI_READ_BUF_DISCARD);

    // A real 0xFF, doubled by the terminal's marking, arrives once.
    m_pty.sendRaw("\x41\xFF\x42\n");
    EXPECT_EQ(read(s, out, 10), VI_SUCCESS);
    EXPECT_EQ(out, "\x41\xFF\x42\n");
}

TEST_F(SerialPort, BuffersFlushAndAvailableCount) {
    ASSERT_EQ(m_rsrc->OpenPort(7, 0), VI_SUCCESS);
    // An input size the port cannot take is still recorded (100) but warned about.
    EXPECT_EQ(m_rsrc->SetBuf(VI_IO_IN_BUF, 100), VI_WARN_NSUP_BUF);
    EXPECT_EQ(m_rsrc->inQueueSize, 100u);
    // Size 0 for output gives 640 and turns on draining after each write. 33 is recorded as 34
    // with a warning and turns draining off.
    EXPECT_EQ(m_rsrc->SetBuf(VI_IO_OUT_BUF, 0), VI_SUCCESS);
    EXPECT_EQ(m_rsrc->outQueueSize, 640u);
    EXPECT_EQ(m_rsrc->drainAfterWrite, 1);
    EXPECT_EQ(m_rsrc->SetBuf(VI_IO_OUT_BUF, 33), VI_WARN_NSUP_BUF);
    EXPECT_EQ(m_rsrc->outQueueSize, 34u);
    EXPECT_EQ(m_rsrc->drainAfterWrite, 0);
    EXPECT_EQ(m_rsrc->SetBuf(VI_IO_IN_BUF, 0x80000000u), VI_ERROR_INV_SIZE);

    m_pty.sendRaw("hello");
    ViUInt32 avail = 0;
    // Polls up to 200 × 5 ms until all five bytes are counted as waiting.
    for (int i = 0; i < 200 && avail < 5; ++i) {
        EXPECT_EQ(m_rsrc->GetInQueueSize(&avail), VI_SUCCESS);
        if (avail < 5) visaSleep(5);
    }
    EXPECT_EQ(avail, 5u);
    // Discarding the input buffer leaves nothing waiting.
    EXPECT_EQ(m_rsrc->Flush(VI_IO_IN_BUF_DISCARD), VI_SUCCESS);
    EXPECT_EQ(m_rsrc->GetInQueueSize(&avail), VI_SUCCESS);
    EXPECT_EQ(avail, 0u);
}
