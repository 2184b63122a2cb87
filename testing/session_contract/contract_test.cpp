// The session contract every carriol's sessions keep, one row per resource
// kind (rows/*.cpp). Second processes are this program again, running the
// disabled test ContractPeer.DISABLED_Run with the row and the action in the
// environment.
#include <qv/testing/Contract.h>
#include <qv/testing/Install.h>

#include <visa.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::testing {

namespace {

std::vector<tContractRow>& rowTable() {
    static std::vector<tContractRow> rows;
    return rows;
}

}  // namespace

bool RegisterContractRow(tContractRow row) {
    rowTable().push_back(std::move(row));
    return true;
}

}  // namespace qv::testing

namespace {

using namespace std::chrono_literals;
using qv::testing::tContractRow;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockKey = "contract";

// What the rows serve, kept until the suite ends.
std::map<size_t, std::shared_ptr<void>>& served() {
    static std::map<size_t, std::shared_ptr<void>> s;
    return s;
}

class ServedRows : public ::testing::Environment {
public:
    void TearDown() override { served().clear(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServedRows);

const tContractRow& rowAt(size_t i) {
    return qv::testing::rowTable().at(i);
}

// Opens the row's resource with the termination character on, so replies
// end at their line feed whatever the resource's END rules are.
ViStatus openSession(ViSession rm, const tContractRow& row, ViSession* vi, ViUInt32 timeoutMs = 5000) {
    ViStatus st = viOpen(rm, row.resource.c_str(), VI_NULL, 2000, vi);
    if (st < VI_SUCCESS) return st;
    st = viSetAttribute(*vi, VI_ATTR_TMO_VALUE, timeoutMs);
    if (st >= VI_SUCCESS) st = viSetAttribute(*vi, VI_ATTR_TERMCHAR, '\n');
    if (st >= VI_SUCCESS) st = viSetAttribute(*vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    return st < VI_SUCCESS ? st : VI_SUCCESS;
}

ViStatus writeAll(ViSession vi, const std::string& text) {
    ViUInt32 n = 0;
    const ViStatus st = viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()), static_cast<ViUInt32>(text.size()), &n);
    if (st < VI_SUCCESS) return st;
    return n == text.size() ? VI_SUCCESS : VI_ERROR_IO;
}

// Reads up to and including the next line feed (or END; or the line feed
// alone where reads end with no message end).
ViStatus readLine(ViSession vi, std::string& line, size_t chunk = 4096, bool toLineFeed = false) {
    line.clear();
    std::string buf(chunk, '\0');
    for (;;) {
        ViUInt32 n = 0;
        const ViStatus st = viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), static_cast<ViUInt32>(buf.size()), &n);
        line.append(buf.data(), n);
        if (st < VI_SUCCESS) return st;
        const bool more = st == VI_SUCCESS_MAX_CNT || (toLineFeed && (line.empty() || line.back() != '\n'));
        if (!more) return VI_SUCCESS;
    }
}

// Writes the row's echo of `payload` and checks the reply; the first failing
// status, VI_ERROR_IO for a wrong reply.
ViStatus echoQuery(ViSession vi, const tContractRow& row, const std::string& payload) {
    ViStatus st = writeAll(vi, row.echo(payload));
    std::string reply;
    if (st >= VI_SUCCESS) st = readLine(vi, reply, 4096, row.readsToLineFeed);
    if (st < VI_SUCCESS) return st;
    return reply == payload + "\n" ? VI_SUCCESS : VI_ERROR_IO;
}

// A second process: this program running ContractPeer.DISABLED_Run.
class Peer {
public:
    Peer(size_t row, const std::string& action) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("QV_CONTRACT_ROW=" + std::to_string(row));
        env.push_back("QV_CONTRACT_ACTION=" + action);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe";
        std::string filter = "--gtest_filter=ContractPeer.DISABLED_Run";
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
        EXPECT_EQ(posix_spawn(&m_pid, "/proc/self/exe", &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        m_out = fds[0];
    }
    ~Peer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }
    // Waits until the peer printed `word` on a line of its own.
    bool waitFor(const std::string& word) {
        std::string seen;
        char c;
        while (::read(m_out, &c, 1) == 1) {
            seen += c;
            if (seen.find("\n" + word + "\n") != std::string::npos || seen.rfind(word + "\n", 0) == 0) return true;
        }
        return false;
    }
    // The peer's exit status (-1 when it did not exit normally).
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill9() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

class SessionContract : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override {
        static const bool installed = [] {
            bool ok = qv::testing::InstallSystem();
            for (const tContractRow& r : qv::testing::rowTable()) ok = ok && (!r.announce || r.announce());
            return ok;
        }();
        ASSERT_TRUE(installed);
        auto& s = served();
        if (!s.count(GetParam())) {
            s[GetParam()] = row().serve ? row().serve() : nullptr;
            ASSERT_TRUE(!row().serve || s[GetParam()]) << "the row's resource could not be served";
        }
        ASSERT_EQ(viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void TearDown() override {
        if (m_rm != VI_NULL) {
            EXPECT_EQ(viClose(m_rm), VI_SUCCESS);
        }
    }
    const tContractRow& row() const { return rowAt(GetParam()); }
    ViSession open(ViUInt32 timeoutMs = 5000) {
        ViSession vi = VI_NULL;
        const ViStatus st = openSession(m_rm, row(), &vi, timeoutMs);
        EXPECT_EQ(st, VI_SUCCESS) << std::hex << st;
        return vi;
    }

    ViSession m_rm = VI_NULL;
};

TEST_P(SessionContract, OpensQueriesAndAnswersAttributes) {
    const ViSession vi = open();
    EXPECT_EQ(echoQuery(vi, row(), "first"), VI_SUCCESS);
    EXPECT_EQ(echoQuery(vi, row(), "second"), VI_SUCCESS);

    ViUInt32 tmo = 0;
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 1234), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TMO_VALUE, &tmo), VI_SUCCESS);
    EXPECT_EQ(tmo, 1234u);
    char text[256] = {};
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_MANF_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "Corvane");
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_RSRC_MANF_NAME, 0), VI_ERROR_ATTR_READONLY);
    ViVersion version = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_SPEC_VERSION, &version), VI_SUCCESS);
    EXPECT_NE(version, 0u);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_CLASS, text), VI_SUCCESS);
    EXPECT_STRNE(text, "");
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_P(SessionContract, ReadTimesOutWhenNothingComes) {
    const ViSession vi = open(200);
    char buf[16];
    ViUInt32 n = 99;
    const auto t0 = Clock::now();
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_ERROR_TMO);
    EXPECT_GE(Clock::now() - t0, 200ms);
    EXPECT_EQ(n, 0u);
    // The session still works.
    EXPECT_EQ(echoQuery(vi, row(), "after"), VI_SUCCESS);
    viClose(vi);
}

TEST_P(SessionContract, TerminateEndsABlockedRead) {
    const ViSession vi = open(30000);
    std::atomic<bool> done{false};
    ViStatus status = VI_SUCCESS;
    std::thread reader([&] {
        char buf[16];
        ViUInt32 n = 0;
        status = viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n);
        done = true;
    });
    // A termination before the read started is not kept: repeat until it ends.
    const auto t0 = Clock::now();
    while (!done && Clock::now() - t0 < 20s) {
        EXPECT_EQ(viTerminate(vi, VI_NULL, VI_NULL), VI_SUCCESS);
        std::this_thread::sleep_for(20ms);
    }
    reader.join();
    EXPECT_EQ(status, VI_ERROR_ABORT);
    EXPECT_EQ(echoQuery(vi, row(), "after"), VI_SUCCESS);
    viClose(vi);
}

TEST_P(SessionContract, DroppedPeerFailsTheSessionCleanly) {
    if (row().dropCommand.empty()) GTEST_SKIP() << "no peer to lose";
    const ViSession vi = open(2000);
    ViStatus st = writeAll(vi, row().dropCommand);
    std::string reply;
    if (st >= VI_SUCCESS) st = readLine(vi, reply);
    EXPECT_LT(st, VI_SUCCESS);
    EXPECT_NE(st, VI_ERROR_TMO) << "a lost connection is reported, not waited out";
    // Closing releases the session; it may report that the link could not
    // be taken down with the peer gone.
    const ViStatus closed = viClose(vi);
    EXPECT_TRUE(closed >= VI_SUCCESS || closed == VI_ERROR_CLOSING_FAILED) << std::hex << closed;
    // A new session reaches the instrument again.
    const ViSession again = open();
    EXPECT_EQ(echoQuery(again, row(), "again"), VI_SUCCESS);
    viClose(again);
}

TEST_P(SessionContract, SecondProcessUsesTheResourceToo) {
    const ViSession vi = open();
    Peer peer(GetParam(), "query");
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_EQ(echoQuery(vi, row(), "mine"), VI_SUCCESS);
    viClose(vi);
}

TEST_P(SessionContract, OneMegabyteWriteIsEchoedBack) {
    const ViSession vi = open(5000);
    std::string payload(1000000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('A' + i % 26);
    const std::string message = row().echo(payload);
    ViUInt32 n = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>(message.data()), static_cast<ViUInt32>(message.size()), &n),
              VI_SUCCESS);
    EXPECT_EQ(n, message.size());
    std::string reply;
    EXPECT_EQ(readLine(vi, reply, 1 << 16, row().readsToLineFeed), VI_SUCCESS);
    EXPECT_EQ(reply.size(), payload.size() + 1);
    EXPECT_TRUE(reply == payload + "\n") << "the reply differs from what was written";
    viClose(vi);
}

TEST_P(SessionContract, SixteenThreadsKeepTheirRepliesApart) {
    constexpr int kThreads = 16, kQueries = 500;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ViSession vi = VI_NULL;
            if (openSession(m_rm, row(), &vi) < VI_SUCCESS) {
                failed += kQueries;
                return;
            }
            for (int q = 0; q < kQueries; ++q) {
                ViStatus locked = VI_SUCCESS;
                if (row().sharedLine) locked = viLock(vi, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, VI_NULL, VI_NULL);
                const ViStatus st =
                    locked < VI_SUCCESS ? locked
                                        : echoQuery(vi, row(), "t" + std::to_string(t) + "q" + std::to_string(q));
                if (row().sharedLine && locked >= VI_SUCCESS) viUnlock(vi);
                if (st == VI_ERROR_IO)
                    ++wrong;
                else if (st < VI_SUCCESS)
                    ++failed;
            }
            viClose(vi);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0) << "replies landed on another session";
    EXPECT_EQ(failed.load(), 0);
}

// A lock held by a session of another process keeps a second session and a
// second process out; killing the holder with SIGKILL releases it.
void lockCase(SessionContract& test, size_t index, bool shared, ViSession rm) {
    const tContractRow& row = rowAt(index);
    if (row.oneProcess) {
        // The holder is a session of this process; a second process cannot
        // open the resource at all; closing the holder releases the lock.
        ViSession holder = VI_NULL, other = VI_NULL;
        ASSERT_EQ(openSession(rm, row, &holder), VI_SUCCESS);
        char key[256] = {};
        ASSERT_EQ(viLock(holder, shared ? VI_SHARED_LOCK : VI_EXCLUSIVE_LOCK, 2000, shared ? kLockKey : VI_NULL,
                         shared ? key : VI_NULL),
                  VI_SUCCESS);
        ASSERT_EQ(openSession(rm, row, &other, 300), VI_SUCCESS);
        EXPECT_EQ(echoQuery(other, row, "refused"), VI_ERROR_RSRC_LOCKED);
        Peer second(index, "query");
        EXPECT_EQ(second.wait(), 0) << "a second process was let in";
        viClose(holder);
        EXPECT_EQ(echoQuery(other, row, "released"), VI_SUCCESS);
        viClose(other);
        return;
    }
    Peer holder(index, shared ? "hold-shared" : "hold-exclusive");
    ASSERT_TRUE(holder.waitFor("locked"));

    ViSession other = VI_NULL;
    ASSERT_EQ(openSession(rm, row, &other, 300), VI_SUCCESS);
    EXPECT_EQ(echoQuery(other, row, "refused"), VI_ERROR_RSRC_LOCKED);
    viClose(other);
    Peer second(index, "refused");
    EXPECT_EQ(second.wait(), 0) << "a second process was let in";

    holder.kill9();
    if (shared && !row.sharedLockFollowsHolder) return;
    // The holder's death is noticed within a few seconds.
    ViStatus st = VI_ERROR_RSRC_LOCKED;
    const auto t0 = Clock::now();
    while (st != VI_SUCCESS && Clock::now() - t0 < 15s) {
        ViSession vi = VI_NULL;
        if (openSession(rm, row, &vi, 1000) >= VI_SUCCESS) {
            st = echoQuery(vi, row, "released");
            viClose(vi);
        }
        if (st != VI_SUCCESS) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(st, VI_SUCCESS) << "the lock outlived its holder";
    (void)test;
}

TEST_P(SessionContract, ExclusiveLockKeepsOthersOutUntilTheHolderDies) {
    lockCase(*this, GetParam(), false, m_rm);
}

TEST_P(SessionContract, SharedLockKeepsOthersOutUntilTheHolderDies) {
    lockCase(*this, GetParam(), true, m_rm);
}

std::vector<size_t> rowIndices() {
    std::vector<size_t> v(qv::testing::rowTable().size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionContract, ::testing::ValuesIn(rowIndices()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return rowAt(info.param).name; });

// The second process's side: QV_CONTRACT_ROW and QV_CONTRACT_ACTION say what
// to do; the exit status says how it went.
TEST(ContractPeer, DISABLED_Run) {
    const char* rowText = std::getenv("QV_CONTRACT_ROW");
    const char* actionText = std::getenv("QV_CONTRACT_ACTION");
    ASSERT_TRUE(rowText && actionText);
    const tContractRow& row = rowAt(std::strtoul(rowText, nullptr, 10));
    const std::string action = actionText;
    ViSession rm = VI_NULL, vi = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    if (row.oneProcess) {
        // The test process has the resource: this process is refused.
        const ViStatus st = openSession(rm, row, &vi);
        std::fprintf(stderr, "peer %s: open status 0x%08X\n", action.c_str(), static_cast<unsigned>(st));
        _exit(st == VI_ERROR_RSRC_BUSY ? 0 : 1);
    }
    ASSERT_EQ(openSession(rm, row, &vi, action == "refused" ? 300 : 5000), VI_SUCCESS);
    // The peer ends with _exit: it is judged by its status, and leaves what
    // it holds to its death as a killed holder would.
    if (action == "query" || action == "refused") {
        const ViStatus st = echoQuery(vi, row, "peer");
        std::fprintf(stderr, "peer %s: status 0x%08X\n", action.c_str(), static_cast<unsigned>(st));
        _exit(st == (action == "query" ? VI_SUCCESS : VI_ERROR_RSRC_LOCKED) ? 0 : 1);
    }
    const bool shared = action == "hold-shared";
    char key[256] = {};
    const ViStatus st = viLock(vi, shared ? VI_SHARED_LOCK : VI_EXCLUSIVE_LOCK, 2000, shared ? kLockKey : VI_NULL,
                               shared ? key : VI_NULL);
    if (st < VI_SUCCESS) _exit(2);
    std::printf("locked\n");
    std::fflush(stdout);
    for (;;) ::pause();  // until killed
}

}  // namespace
