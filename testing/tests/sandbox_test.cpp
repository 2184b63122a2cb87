// The sandbox keeps system paths, IPC names and ports apart between
// sandboxes running at the same time, and leaves nothing behind.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

std::string sandboxScript() {
    const char* s = std::getenv("QV_SANDBOX_SCRIPT");
    return s ? s : "testing/sandbox";
}

// Runs a shell snippet in a fresh sandbox; returns its output and status.
std::pair<std::string, int> runInSandbox(const std::string& snippet, const std::string& options = "") {
    std::string cmd = sandboxScript() + " " + options + " -- /bin/sh -c '" + snippet + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {"popen failed", -1};
    std::string out;
    std::array<char, 256> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int rc = pclose(p);
    return {out, WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

// Each snippet writes its own token to the same system path, the same
// System V key, POSIX shared-memory name and TCP port, waits for the other,
// then reads back what it sees.
std::string writerSnippet(const std::string& token) {
    return "mkdir -p /Library/Preferences/QVvisa && "
           "echo " + token + " > /Library/Preferences/QVvisa/visaconf.ini && "
           "echo " + token + " > /var/tmp/shared && "
           "echo " + token + " > /dev/shm/QV-VISA && "
           "python3 -c \"import socket,time; s=socket.socket(); "
           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
           "s.bind((\\\"127.0.0.1\\\", 5025)); s.listen(); time.sleep(0.5)\" && "
           "cat /Library/Preferences/QVvisa/visaconf.ini /var/tmp/shared /dev/shm/QV-VISA";
}

TEST(Sandbox, ParallelSandboxesDoNotSeeEachOther) {
    auto a = std::async(std::launch::async, runInSandbox, writerSnippet("alpha"), "");
    auto b = std::async(std::launch::async, runInSandbox, writerSnippet("beta"), "");
    auto [outA, rcA] = a.get();
    auto [outB, rcB] = b.get();
    EXPECT_EQ(rcA, 0) << outA;
    EXPECT_EQ(rcB, 0) << outB;
    EXPECT_EQ(outA, "alpha\nalpha\nalpha\n");
    EXPECT_EQ(outB, "beta\nbeta\nbeta\n");
}

TEST(Sandbox, NothingLeftBehind) {
    auto [out, rc] = runInSandbox("echo x > /Library/left && echo y > /var/tmp/left && sleep 60 & true");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_FALSE(std::filesystem::exists("/Library/left"));
    EXPECT_FALSE(std::filesystem::exists("/var/tmp/left"));
}

TEST(Sandbox, StatusAndLoopback) {
    EXPECT_EQ(runInSandbox("exit 7").second, 7);
    auto [out, rc] = runInSandbox("ip -o addr show lo | grep -c 127.0.0.1");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "1\n");
}

// Whether this runs as root inside a sandbox (its root is the sandbox's
// tmpfs), with every uid mapped, so a process can become another user.
bool rootInASandbox() {
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    map >> inside >> outside >> count;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    bool sandboxed = false;
    while (std::getline(mounts, line))
        sandboxed |= line.find(" / / ") != std::string::npos && line.find(" sandbox-root ") != std::string::npos;
    return sandboxed && inside == 0 && outside == 0 && count == 4294967295ul;
}

// A kept folder below folders other users cannot search (a home of mode
// 0700, here laid out in this sandbox's own root and /tmp): another user runs
// its program all the same, root still sees the folders' other entries, and
// the folders keep their modes.
TEST(Sandbox, AnotherUserReachesAKeptFolderBelowFoldersItCannotSearch) {
    if (!rootInASandbox()) GTEST_SKIP() << "needs root in a sandbox of its own";
    namespace fs = std::filesystem;
    struct Case {
        std::string closed;  // folders of mode 0700
        std::string home;
    } cases[] = {{"/sandbox-home", "/sandbox-home/open/private"}, {"/tmp/home", "/tmp/home"}};
    for (const Case& c : cases) {
        const std::string& home = c.home;
        fs::create_directories(home + "/tree");
        ASSERT_EQ(chmod(c.closed.c_str(), 0700), 0);
        ASSERT_EQ(chmod(home.c_str(), 0700), 0);
        std::ofstream(home + "/tree/hello") << "#!/bin/sh\nid -u\n";
        fs::permissions(home + "/tree/hello", fs::perms(0755));
        std::ofstream(home + "/beside") << "beside\n";
        fs::create_symlink("tree", home + "/link");

        auto [out, rc] = runInSandbox("setpriv --reuid 65534 --regid 65534 --clear-groups " + home +
                                          "/tree/hello && cat " + home + "/beside " + home + "/link/hello",
                                      "--keep " + home + "/tree");
        EXPECT_EQ(rc, 0) << home << ": " << out;
        EXPECT_EQ(out, "65534\nbeside\n#!/bin/sh\nid -u\n") << home;
        for (const std::string& folder : {c.closed, home}) {
            struct stat st {};
            ASSERT_EQ(stat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
        }
    }
}

}  // namespace
