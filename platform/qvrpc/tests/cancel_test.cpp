#include "testlib.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

// Built without sanitizer instrumentation, against a plain build of the
// runtime: glibc unwinds a thread cancelled inside poll from its signal
// handler, which AddressSanitizer's stack bookkeeping cannot follow.
using namespace qvrpc_test;
using namespace std::chrono_literals;

namespace {

TEST_F(Runtime, CancellingABlockedCallerLeavesTheProcessAndBindingWell) {
    server.script({Script::Hang});
    RpcMgmtSetComTimeout(h, RPC_C_BINDING_INFINITE_TIMEOUT);
    std::atomic<bool> returned{false};
    std::thread t([&] {
        call(h, kEchoDesc, 0, {9});
        returned = true;
    });
    ASSERT_TRUE(server.waitForRequest(0, 5s));
    pthread_cancel(t.native_handle());
    t.join();
    EXPECT_FALSE(returned);
    RpcMgmtSetComTimeout(h, 5000);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(call(h, kEchoDesc, 0, {uint8_t(i)}).out, std::vector<uint8_t>{uint8_t(i)});
}

}  // namespace
