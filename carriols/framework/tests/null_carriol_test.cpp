// The framework's template carriol (NullLink) and exception barrier
// (ThrowLink), loaded by the VISA library from the installed system in the
// sandbox and driven through the VISA API.
#include <qv/testing/fixtures/install/Install.h>

#include <visa.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Installs the system and announces both carriols once per suite; each test then gets a fresh
// default resource manager, closed in TearDown.
class CarriolFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(qv::testing::InstallSystem());
        ASSERT_TRUE(qv::testing::AnnounceCarriol("NullLink", NULLLINK_PATH));
        ASSERT_TRUE(qv::testing::AnnounceCarriol("ThrowLink", THROWLINK_PATH));
    }
    void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&m_rm), VI_SUCCESS); }
    void TearDown() override { EXPECT_EQ(viClose(m_rm), VI_SUCCESS); }

    // A failed open is only a non-fatal expectation carrying the name, so the test continues with
    // whatever handle viOpen left.
    ViSession open(const char* name) {
        ViSession vi = VI_NULL;
        EXPECT_EQ(viOpen(m_rm, name, VI_NULL, 0, &vi), VI_SUCCESS) << name;
        return vi;
    }

    ViSession m_rm = VI_NULL;
};

using NullLink = CarriolFixture;

TEST_F(NullLink, FindsOpensWritesAndReadsBack) {
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char name[256] = {};
    // The pattern must match four NULL resources, and the first name comes back in upper case.
    ASSERT_EQ(viFindRsrc(m_rm, "NULL?*::INSTR", &list, &count, name), VI_SUCCESS);
    EXPECT_EQ(count, 4u);
    EXPECT_STREQ(name, "NULL0::INSTR");
    viClose(list);

    // A lower-case name opens the resource, and VI_ATTR_RSRC_NAME below reports the upper-case
    // form.
    const ViSession vi = open("null1::instr");
    ViUInt32 n = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("one\ntwo\n"), 8, &n), VI_SUCCESS);
    EXPECT_EQ(n, 8u);
    char buf[16] = {};
    // The count ends the first read, the drained device (END) the second.
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf), 3, &n), VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(std::string(buf, n), "one");
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "\ntwo\n");

    char text[256] = {};
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "NULL1::INSTR");
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_MANF_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "Corvane");
    // A timeout of 0x80000000 is an unsupported value, while the manufacturer ID cannot be set at
    // all.
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 0x80000000u), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_RSRC_MANF_ID, 1), VI_ERROR_ATTR_READONLY);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(NullLink, TimesOutAndTerminatesABlockedRead) {
    const ViSession vi = open("NULL0::INSTR");
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 100), VI_SUCCESS);
    char buf[8];
    // Preset to 99 so the check below proves the timed-out read resets the count to 0.
    ViUInt32 n = 99;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_ERROR_TMO);
    // The read must last at least the 100 ms timeout before failing.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_EQ(n, 0u);

    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
    std::atomic<ViStatus> st{VI_SUCCESS};
    // With an infinite timeout the read blocks, so st stays VI_SUCCESS until it is terminated.
    std::thread reader([&] { st = viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n); });
    // Terminations before the read starts are not kept: repeat until it ends.
    while (st == VI_SUCCESS) {
        EXPECT_EQ(viTerminate(vi, VI_NULL, VI_NULL), VI_SUCCESS);
        std::this_thread::sleep_for(5ms);
    }
    reader.join();
    // A terminated read reports VI_ERROR_ABORT.
    EXPECT_EQ(st.load(), VI_ERROR_ABORT);
    viClose(vi);
}

// Every kind of slot, session and resource manager, throwing every kind of
// exception: the status maps it and the process lives on.
using ThrowLink = CarriolFixture;

// Each kind is placed in the search expression or resource name. ALLOC must come back as
// VI_ERROR_ALLOC, and the others as VI_ERROR_SYSTEM_ERROR.
TEST_F(ThrowLink, ExceptionsBecomeStatuses) {
    struct Kind {
        const char* name;
        ViStatus status;
    } kinds[] = {{"ALLOC", VI_ERROR_ALLOC}, {"STD", VI_ERROR_SYSTEM_ERROR}, {"OTHER", VI_ERROR_SYSTEM_ERROR}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const std::string kind = k.name;
        // Resource-manager slots.
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char first[256];
        EXPECT_EQ(viFindRsrc(m_rm, kind.c_str(), &list, &count, first), k.status);
        ViUInt16 type = 0, num = 0;
        EXPECT_EQ(viParseRsrc(m_rm, ("THROW0::PARSE" + kind + "::INSTR").c_str(), &type, &num), k.status);
        ViSession vi = VI_NULL;
        EXPECT_EQ(viOpen(m_rm, ("THROW0::OPEN" + kind + "::INSTR").c_str(), VI_NULL, 0, &vi), k.status);
        // Session slots.
        vi = open(("THROW0::" + kind + "::INSTR").c_str());
        char buf[256];
        ViUInt32 n = 0;
        ViUInt16 stb = 0;
        EXPECT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf), 8, &n), k.status);
        EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("x"), 1, &n), k.status);
        EXPECT_EQ(viReadSTB(vi, &stb), k.status);
        EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_ADDR, buf), k.status);
        EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR, 1), k.status);
        EXPECT_EQ(viClose(vi), k.status);
    }
}

}  // namespace
