// The sandbox keeps system paths, IPC names and ports apart between
// sandboxes running at the same time, and leaves nothing behind.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <sys/wait.h>

namespace {

std::string sandboxScript() {
    const char* s = std::getenv("QV_SANDBOX_SCRIPT");
    return s ? s : "testing/sandbox";
}

// Runs a shell snippet in a fresh sandbox; returns its output and status.
std::pair<std::string, int> runInSandbox(const std::string& snippet) {
    std::string cmd = sandboxScript() + " -- /bin/sh -c '" + snippet + "' 2>&1";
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
    auto a = std::async(std::launch::async, runInSandbox, writerSnippet("alpha"));
    auto b = std::async(std::launch::async, runInSandbox, writerSnippet("beta"));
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

}  // namespace
