// ASRL INSTR sessions through the VISA API, against simulated instruments on
// pseudo-terminals named by static entries of visaconf.ini. The kernel's
// port list is an empty fixture, so only the configured ports exist.
#include <qv/testing/fixtures/serial/serial_fixture.h>

#include <qv/testing/sim/instrument/SerialServer.h>

#include <visa.h>
#include <qv/visa/visacarriol.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using qv::siminstr::InstrumentModel;
using qv::siminstr::Reply;
using qv::siminstr::SerialServer;

namespace {

using serialtest::Peer;

// Starts serial_peer on `rsrc` and returns once it printed its open status.
Peer startPeer(const std::string& rsrc, ViStatus* status) {
    unsigned long st = 0;
    // SERIAL_PEER_PATH comes from the build; the peer's hex status text is parsed back into a
    // ViStatus.
    Peer p = serialtest::startPeer(SERIAL_PEER_PATH, rsrc, &st);
    *status = static_cast<ViStatus>(st);
    return p;
}

using serialtest::endPeer;

class SerialSession : public ::testing::Test {
protected:
    // Runs once for the whole suite: the tty tree stays empty and mounted for every test, so only
    // the ports named in visaconf.ini exist.
    static void SetUpTestSuite() {
        serialtest::installSystem();
        s_tree = new serialtest::TtyTree;
        s_mounted = s_tree->mountOverSystem();
        s_model = new InstrumentModel;
        // The scripted "*STB?" reply is what the emulated status-byte read gets under protocol 4.
        s_model->script("*STB?", Reply::text("300\n"));
        s_instr = new SerialServer(*s_model);
        // s_raw gets its own model and is made silent below, so it never answers; its tests see
        // only the raw bytes sent to it and what they push with sendRaw.
        s_raw = new SerialServer(*new InstrumentModel);
        const std::string a = s_instr->start(), b = s_raw->start();
        s_raw->setSilent(true);
        // ASRL1 carries non-default line settings used under VI_LOAD_CONFIG, ASRL2 uses defaults,
        // ASRL3 is disabled and ASRL4 names a missing device with baud 0; ClearSendsCLS applies to
        // the whole section.
        serialtest::writeConfig(
            "[ASRL-RSRC-ALIAS]\nNumOfResources=4\n"
            "Name0=ASRL1::INSTR\nSystemName0=" + a + "\nBaudRate0=19200\nDataBits0=7\nParity0=1\nStopBits0=20\n"
            "FlowCtrl0=1\n"
            "Name1=ASRL2::INSTR\nSystemName1=" + b + "\n"
            "Name2=ASRL3::INSTR\nSystemName2=/dev/null\nEnabled2=0\n"
            "Name3=ASRL4::INSTR\nSystemName3=/dev/nonexistent-tty\nBaudRate3=0\n"
            "ClearSendsCLS=1\n");
    }

    void SetUp() override {
        // Without the mount the real kernel's ports would show up too, so every test is skipped
        // rather than run against them.
        if (!s_mounted) GTEST_SKIP() << "cannot stand in for /sys/class/tty here";
        ASSERT_EQ(viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void TearDown() override {
        if (m_rm != VI_NULL) viClose(m_rm);
    }

    // Each opened session gets a 2000 ms timeout, so a missing reply fails the test instead of
    // hanging it.
    ViSession open(const char* name, ViAccessMode mode = VI_NULL) {
        ViSession vi = VI_NULL;
        const ViStatus st = viOpen(m_rm, name, mode, 0, &vi);
        EXPECT_EQ(st, VI_SUCCESS) << std::hex << st;
        viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        return vi;
    }
    static ViStatus write(ViSession vi, const std::string& text) {
        ViUInt32 n = 0;
        return viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()), static_cast<ViUInt32>(text.size()), &n);
    }
    // The reply is cut to the count viRead returned, so out holds exactly what arrived, including
    // what a timed-out read delivered.
    static ViStatus read(ViSession vi, std::string& out, ViUInt32 max = 256) {
        std::string buf(max, '\0');
        ViUInt32 n = 0;
        const ViStatus st = viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), max, &n);
        out.assign(buf.data(), n);
        return st;
    }
    // Polls every 5 ms for up to 6000 rounds (30 s) until at least n bytes arrived, then clears
    // the capture so the next check starts empty.
    static std::string rawFrom(SerialServer& s, size_t n) {
        for (int i = 0; i < 6000 && s.rawReceived().size() < n; ++i) usleep(5000);
        std::string r = s.rawReceived();
        s.clearRawReceived();
        return r;
    }

    static serialtest::TtyTree* s_tree;
    static bool s_mounted;
    static InstrumentModel* s_model;
    static SerialServer* s_instr;
    static SerialServer* s_raw;
    ViSession m_rm = VI_NULL;
};

serialtest::TtyTree* SerialSession::s_tree = nullptr;
bool SerialSession::s_mounted = false;
InstrumentModel* SerialSession::s_model = nullptr;
SerialServer* SerialSession::s_instr = nullptr;
SerialServer* SerialSession::s_raw = nullptr;

}  // namespace

TEST_F(SerialSession, FindsParsesOpensAndQueries) {
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char name[256] = "";
    // The first match's name is returned here; viFindNext then walks the rest in the order listed.
    ASSERT_EQ(viFindRsrc(m_rm, "ASRL?*INSTR", &list, &count, name), VI_SUCCESS);
    // Static entries are listed (ASRL4 too, though its device is missing);
    // the disabled one is not.
    EXPECT_EQ(count, 3u);
    for (const char* expected : {"ASRL1::INSTR", "ASRL2::INSTR", "ASRL4::INSTR"}) {
        EXPECT_STREQ(name, expected);
        viFindNext(list, name);
    }
    viClose(list);
    // No GPIB interface is configured in this sandbox.
    EXPECT_EQ(viFindRsrc(m_rm, "GPIB?*INSTR", &list, &count, name), VI_ERROR_RSRC_NFOUND);
    // An alternation pattern is accepted and still finds the ASRL entries.
    ASSERT_EQ(viFindRsrc(m_rm, "(GPIB|ASRL)?*", &list, &count, name), VI_SUCCESS);
    viClose(list);
    // Attributes are read through a session of each candidate; ASRL4 cannot
    // be opened and does not match.
    ASSERT_EQ(viFindRsrc(m_rm, "?*INSTR{VI_ATTR_ASRL_BAUD==9600 && VI_ATTR_ASRL_DATA_BITS==8}", &list, &count, name),
              VI_SUCCESS);
    // ASRL1 matches too: its 19200 baud and 7 data bits apply only under VI_LOAD_CONFIG, so the
    // filter session sees the defaults.
    EXPECT_EQ(count, 2u);
    viClose(list);

    ViUInt16 type = 0, board = 0;
    char cls[256], expanded[256], alias[256];
    // Lower case and leading zeros in the board number are accepted, and the expanded name is the
    // canonical form.
    EXPECT_EQ(viParseRsrcEx(m_rm, "asrl001::instr", &type, &board, cls, expanded, alias), VI_SUCCESS);
    EXPECT_EQ(type, VI_INTF_ASRL);
    EXPECT_EQ(board, 1);
    EXPECT_STREQ(expanded, "ASRL1::INSTR");
    // A disabled entry is known to the parser but reported as not configured.
    EXPECT_EQ(viParseRsrc(m_rm, "ASRL3::INSTR", &type, &board), VI_ERROR_INTF_NUM_NCONFIG);
    ViSession vi = VI_NULL;
    // Missing board number, single colon, board out of range and a trailing space are each refused
    // with some error.
    for (const char* bad : {"ASRL::INSTR", "ASRL1:INSTR", "ASRL70000::INSTR", "ASRL1::INSTR "})
        EXPECT_LT(viOpen(m_rm, bad, VI_NULL, 0, &vi), VI_SUCCESS) << bad;
    // A well-formed name with a board that has no entry is simply not found.
    EXPECT_EQ(viOpen(m_rm, "ASRL257::INSTR", VI_NULL, 0, &vi), VI_ERROR_RSRC_NFOUND);
    // The same resource fails two different ways: with VI_LOAD_CONFIG the baud rate 0 is refused
    // first, without it the missing device is.
    EXPECT_EQ(viOpen(m_rm, "ASRL4::INSTR", VI_LOAD_CONFIG, 0, &vi), VI_ERROR_NSUP_ATTR_STATE) << "baud rate 0";
    EXPECT_EQ(viOpen(m_rm, "ASRL4::INSTR", VI_NULL, 0, &vi), VI_ERROR_RSRC_NFOUND) << "no such device";

    vi = open("ASRL1::INSTR");
    ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
    std::string reply;
    EXPECT_EQ(read(vi, reply), VI_SUCCESS);
    EXPECT_EQ(reply, "Corvane,SIM-1000,SN0001,1.0\n");
    char text[256];
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "ASRL1::INSTR");
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, text), VI_SUCCESS);
    // The instance name is the resource's short name followed by the device path in parentheses.
    EXPECT_EQ(text, "ASRL1  (" + s_instr->devicePath() + ")");
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SerialSession, LoadConfigAppliesTheConfiguredSettings) {
    struct Expect {
        ViAccessMode mode;
        ViUInt32 baud;
        ViUInt16 dataBits, parity, stopBits, flow;
        speed_t speed;
    } cases[] = {
        {VI_LOAD_CONFIG, 19200, 7, 1, 20, 1, B19200},
        {VI_NULL, 9600, 8, 0, 10, 0, B9600},
    };
    for (const Expect& e : cases) {
        ViSession vi = open("ASRL1::INSTR", e.mode);
        ViUInt32 baud = 0;
        ViUInt16 v = 0;
        EXPECT_EQ(viGetAttribute(vi, VI_ATTR_ASRL_BAUD, &baud), VI_SUCCESS);
        EXPECT_EQ(baud, e.baud);
        viGetAttribute(vi, VI_ATTR_ASRL_DATA_BITS, &v);
        EXPECT_EQ(v, e.dataBits);
        viGetAttribute(vi, VI_ATTR_ASRL_PARITY, &v);
        EXPECT_EQ(v, e.parity);
        viGetAttribute(vi, VI_ATTR_ASRL_STOP_BITS, &v);
        EXPECT_EQ(v, e.stopBits);
        viGetAttribute(vi, VI_ATTR_ASRL_FLOW_CNTRL, &v);
        EXPECT_EQ(v, e.flow);
        // What the terminal stores (a pseudo-terminal forces 8 data bits and
        // no parity, so those two are read from the session above).
        const int fd = ::open(s_instr->devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        ::close(fd);
        EXPECT_EQ(cfgetospeed(&t), e.speed);
        // Stop bits 20 means two stop bits and must set CSTOPB; 10 must leave it clear.
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, e.stopBits == 20);
        EXPECT_EQ((t.c_iflag & IXON) != 0, e.flow == 1);
        viClose(vi);
    }
}

TEST_F(SerialSession, AttributesRefuseBadValues) {
    ViSession vi = open("ASRL2::INSTR");
    // The cases run in order on one session, and several depend on what earlier ones left: two
    // stop bits are refused while 5 data bits are set, and RTS state 1 is refused while RTS/CTS
    // flow control is on.
    struct Case {
        ViAttr attr;
        ViAttrState value;
        ViStatus status;
    } cases[] = {
        {VI_ATTR_ASRL_BAUD, 0, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_ASRL_BAUD, 0x100000000ull, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_ASRL_BAUD, 57600, VI_SUCCESS},
        {VI_ATTR_ASRL_BAUD, 250000, VI_SUCCESS},
        {VI_ATTR_ASRL_DATA_BITS, 9, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_ASRL_DATA_BITS, 5, VI_SUCCESS},
        {VI_ATTR_ASRL_STOP_BITS, 20, VI_ERROR_INV_SETUP},
        {VI_ATTR_ASRL_DATA_BITS, 8, VI_SUCCESS},
        {VI_ATTR_ASRL_STOP_BITS, 15, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_ASRL_PARITY, 3, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_ASRL_PARITY, 2, VI_SUCCESS},
        {VI_ATTR_ASRL_FLOW_CNTRL, 8, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_ASRL_ALLOW_TRANSMIT, 0, VI_ERROR_INV_SETUP},
        {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_RTS_CTS, VI_SUCCESS},
        {VI_ATTR_ASRL_RTS_STATE, 1, VI_ERROR_INV_SETUP},
        {VI_ATTR_ASRL_RTS_STATE, 2, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_ASRL_FLOW_CNTRL, 0, VI_SUCCESS},
        {VI_ATTR_ASRL_BREAK_LEN, 0, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_ASRL_BREAK_LEN, 501, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_ASRL_BREAK_LEN, 500, VI_SUCCESS},
        {VI_ATTR_ASRL_END_IN, 3, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_ASRL_END_OUT, 4, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_IO_PROT, 2, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_ASRL_WIRE_MODE, 129, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_ASRL_CTS_STATE, 1, VI_ERROR_ATTR_READONLY},
        {VI_ATTR_ASRL_AVAIL_NUM, 1, VI_ERROR_ATTR_READONLY},
    };
    for (const Case& c : cases)
        EXPECT_EQ(viSetAttribute(vi, c.attr, c.value), c.status) << std::hex << c.attr << " = " << c.value;
    ViUInt32 baud = 0;
    viGetAttribute(vi, VI_ATTR_ASRL_BAUD, &baud);
    // The baud rate is the last value accepted; the refused settings left it unchanged.
    EXPECT_EQ(baud, 250000u);
    ViInt16 line = 0;
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_RTS_CTS), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_ASRL_RTS_STATE, &line), VI_SUCCESS);
    // RTS reads as unknown under RTS/CTS flow control, the CTS line likewise.
    EXPECT_EQ(line, VI_STATE_UNKNOWN);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_ASRL_CTS_STATE, &line), VI_SUCCESS);
    EXPECT_EQ(line, VI_STATE_UNKNOWN) << "a pseudo-terminal has no modem lines";
    viClose(vi);
}

TEST_F(SerialSession, EmulatedStatusByteTriggerAndClear) {
    ViSession vi = open("ASRL1::INSTR");
    ViUInt16 stb = 0;
    // Under the default protocol both the status-byte read and the trigger are refused.
    EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_INV_SETUP) << "only under I/O protocol 4";
    EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_ERROR_INV_SETUP);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_BREAK_LEN, 10), VI_SUCCESS);
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    // The scripted "300" reply is reduced to one byte.
    EXPECT_EQ(stb, 44) << "300 modulo 256";
    s_model->clearReceived();
    const unsigned triggers = s_model->triggerCount(), clears = s_model->clearCount();
    // Trigger protocol 1 is refused; only the default protocol is accepted here.
    EXPECT_EQ(viAssertTrigger(vi, 1), VI_ERROR_INV_PROT);
    EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
    // A clear discards output not yet sent; on a pseudo-terminal that is what
    // the instrument has not read yet.
    // Bounded at 30 s: a loaded machine may take seconds to schedule the instrument.
    for (int i = 0; i < 6000 && s_model->triggerCount() == triggers; ++i) usleep(5000);
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    for (int i = 0; i < 6000 && s_model->clearCount() == clears; ++i) usleep(5000);
    EXPECT_EQ(s_model->triggerCount(), triggers + 1);
    EXPECT_EQ(s_model->clearCount(), clears + 1);
    // Exactly "*TRG\n" and "*CLS\n": no termination character appended.
    EXPECT_EQ(s_model->received(), (std::vector<std::string>{"*TRG", "*CLS"}));
    // Under protocol 1 a clear sends no "*CLS".
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_NORMAL), VI_SUCCESS);
    // The write and read after this clear give the instrument time to process any bytes, so the
    // unchanged clear count shows that no "*CLS" was sent.
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
    std::string reply;
    EXPECT_EQ(read(vi, reply), VI_SUCCESS);
    EXPECT_EQ(s_model->clearCount(), clears + 1);
    viClose(vi);
}

TEST_F(SerialSession, SessionEndModesOnTheWire) {
    ViSession vi = open("ASRL2::INSTR");
    s_raw->clearRawReceived();
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR, '\r'), VI_SUCCESS);
    ASSERT_EQ(write(vi, "MEAS"), VI_SUCCESS);
    // With END_OUT set to the termination character, "\r" is appended to the four written bytes.
    EXPECT_EQ(rawFrom(*s_raw, 5), "MEAS\r");
    // A short timeout, so the second read below ends quickly when no termination character
    // arrives.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
    s_raw->sendRaw("12\r34");
    std::string reply;
    EXPECT_EQ(read(vi, reply), VI_SUCCESS);
    // The read stops at the termination character and leaves "34" buffered.
    EXPECT_EQ(reply, "12\r");
    ViUInt32 avail = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_ASRL_AVAIL_NUM, &avail), VI_SUCCESS);
    EXPECT_EQ(avail, 2u);
    EXPECT_EQ(read(vi, reply), VI_ERROR_TMO);
    // A timed-out read still hands back the bytes it did receive.
    EXPECT_EQ(reply, "34");
    viClose(vi);
}

TEST_F(SerialSession, AsynchronousWriteAndReadCompleteInWaitOnEvent) {
    ViSession vi = open("ASRL1::INSTR");
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    ViJobId job = 0;
    ASSERT_EQ(viWriteAsync(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &job), VI_SUCCESS);
    ViEventType type = 0;
    ViEvent ev = VI_NULL;
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 2000, &type, &ev), VI_SUCCESS);
    ViStatus status = 0;
    ViUInt32 count = 0;
    ViJobId evJob = 0;
    viGetAttribute(ev, VI_ATTR_STATUS, &status);
    viGetAttribute(ev, VI_ATTR_RET_COUNT_32, &count);
    viGetAttribute(ev, VI_ATTR_JOB_ID, &evJob);
    EXPECT_EQ(status, VI_SUCCESS);
    // The completion event reports the job ID and the full 6-byte count of the write.
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(evJob, job);
    viClose(ev);

    char buf[64] = {};
    ASSERT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &job), VI_SUCCESS);
    // A second asynchronous read on the same session is refused while the first is pending.
    EXPECT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &evJob), VI_ERROR_IN_PROGRESS);
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 2000, &type, &ev), VI_SUCCESS);
    viGetAttribute(ev, VI_ATTR_STATUS, &status);
    viGetAttribute(ev, VI_ATTR_RET_COUNT_32, &count);
    EXPECT_EQ(status, VI_SUCCESS);
    EXPECT_EQ(std::string(buf, count), "Corvane,SIM-1000,SN0001,1.0\n");
    viClose(ev);

    viClose(vi);

    vi = open("ASRL2::INSTR");
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    // The asynchronous write appends the termination character too.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR), VI_SUCCESS);
    ASSERT_EQ(viWriteAsync(vi, reinterpret_cast<ViConstBuf>("AB"), 2, &job), VI_SUCCESS);
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 2000, &type, &ev), VI_SUCCESS);
    viGetAttribute(ev, VI_ATTR_STATUS, &status);
    viGetAttribute(ev, VI_ATTR_RET_COUNT_32, &count);
    EXPECT_EQ(status, VI_SUCCESS);
    EXPECT_EQ(count, 2u);
    viClose(ev);
    // The default termination character went onto the wire, though the event counted only the 2
    // bytes passed in.
    EXPECT_EQ(rawFrom(*s_raw, 3), "AB\n");
    // END by last bit cannot run asynchronously here: the library does it.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_LAST_BIT), VI_SUCCESS);
    // VI_SUCCESS_SYNC reports that the write completed synchronously inside the call.
    EXPECT_EQ(viWriteAsync(vi, reinterpret_cast<ViConstBuf>("x"), 1, &job), VI_SUCCESS_SYNC);
    // Checks the single byte the library put on the wire for this write.
    EXPECT_EQ(rawFrom(*s_raw, 1), "\xF8");
    viClose(vi);
}

TEST_F(SerialSession, TerminateFromAnotherThreadAbortsABlockedRead) {
    ViSession vi = open("ASRL2::INSTR");
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
    std::atomic<bool> done{false};
    // Keeps calling viTerminate every 20 ms until the main thread's read returns; with an infinite
    // timeout only the abort can end that read.
    std::thread stopper([&] {
        while (!done) {
            viTerminate(vi, VI_NULL, VI_NULL);
            usleep(20000);
        }
    });
    std::string reply;
    EXPECT_EQ(read(vi, reply), VI_ERROR_ABORT);
    done = true;
    stopper.join();
    viClose(vi);
}

TEST_F(SerialSession, ASecondProcessFindsThePortBusyUntilTheOwnerDies) {
    ViStatus st = 0;
    Peer owner = startPeer("ASRL2::INSTR", &st);
    ASSERT_EQ(st, VI_SUCCESS);
    ViSession vi = VI_NULL;
    EXPECT_EQ(viOpen(m_rm, "ASRL2::INSTR", VI_NULL, 0, &vi), VI_ERROR_RSRC_BUSY);
    // The refused open leaves the owner's claim alone: still busy.
    EXPECT_EQ(viOpen(m_rm, "ASRL2::INSTR", VI_NULL, 0, &vi), VI_ERROR_RSRC_BUSY);
    // The owner is killed without closing its session; the open right after shows that the port is
    // freed once its owner process is gone.
    endPeer(owner, true);
    vi = open("ASRL2::INSTR");
    // Now the other way round.
    Peer late = startPeer("ASRL2::INSTR", &st);
    EXPECT_EQ(st, VI_ERROR_RSRC_BUSY);
    // The late peer's open failed, so it exits on its own; endPeer closes the pipes and reaps it.
    endPeer(late, false);
    viClose(vi);
}

// The port table names this process as the owner while it has no resource
// for the board (left by an earlier start of the carriol): the open must
// still open the port rather than use no descriptor at all.
TEST_F(SerialSession, AStaleOwnerIdOfOurOwnProcessOpensThePort) {
    void* block = nullptr;
    ViUInt16 created = 0;
    // The name and size must match the carriol's own shared block, so this attaches to the table
    // the carriol uses.
    ASSERT_EQ(visaAllocShared("QV-VISA Serial Carriol Shared Data", 3084, &block, &created), VI_SUCCESS);
    // The word at byte 12 of the block is what the test treats as board 1's owner.
    auto* ownerOfBoard1 = reinterpret_cast<ViUInt32*>(static_cast<char*>(block) + 12);
    *ownerOfBoard1 = static_cast<ViUInt32>(getpid());
    s_instr->clearRawReceived();
    ViSession vi = open("ASRL1::INSTR");
    ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
    std::string reply;
    EXPECT_EQ(read(vi, reply), VI_SUCCESS) << "instrument got [" << s_instr->rawReceived() << "]";
    EXPECT_EQ(reply, "Corvane,SIM-1000,SN0001,1.0\n");
    viClose(vi);
    // Closing the session clears the owner entry.
    EXPECT_EQ(*ownerOfBoard1, 0u);
}

TEST_F(SerialSession, AVanishingDeviceEndsTransfersWithinTheTimeout) {
    InstrumentModel model;
    SerialServer gone(model);
    const std::string dev = gone.start();
    ASSERT_FALSE(dev.empty());
    const std::string conf = serialtest::readConfig();
    ViSession vi = VI_NULL;
    std::string text = conf;
    const std::string key = "NumOfResources=4";
    // Adds a fifth entry for a server owned only by this test, leaving the shared entries
    // untouched.
    text.replace(text.find(key), key.size(), "NumOfResources=5\nName4=ASRL9::INSTR\nSystemName4=" + dev);
    serialtest::writeConfig(text);
    ASSERT_EQ(viOpen(m_rm, "ASRL9::INSTR", VI_NULL, 0, &vi), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
    // Stopping the server removes the device while the session still has it open.
    gone.stop();
    std::string reply;
    // The read must fail within the 300 ms timeout rather than hang.
    EXPECT_LT(read(vi, reply), VI_SUCCESS);
    // A write after the loss may succeed or fail, but must not return a warning code.
    EXPECT_LE(write(vi, "*IDN?\n"), VI_SUCCESS);
    viClose(vi);
    // Restores the configuration the other tests expect.
    serialtest::writeConfig(conf);
}
