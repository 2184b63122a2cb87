/*
 * Exercises the syscfg client stubs end to end against a Fake server run in this process, and once
 * against the fake run as its own program. Each test binds with bindToFake, calls the Sysapi
 * functions and reads each result with take, which also frees it. The fake's records, control
 * commands and raw-reply injection let tests check the wire bytes, both byte orders, hostile
 * replies and the argument checks that must fail before any connection. statusOf turns a raised
 * RPC status into a return value, so cases can be laid out as tables.
 */
#include "qv/syscfg/rpc/SyscfgRpc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <qv/testing/fakes/syscfg-rpc/SyscfgRpcFake.h>
#include "qv/platform/qvrpc/pdu.h"

using namespace qv::syscfgrpcfake;
using namespace std::chrono_literals;
using Text = __MIDL_syscfgcore_rpcsvr_0002;

namespace {

// As the framework binds: object UUID = interface UUID, no endpoint (the
// mapper on 135 names the port).
handle_t bindToFake(uint32_t timeoutMs = 5000) {
    // The string binding is built from the interface UUID text as object UUID, the TCP protocol
    // sequence and the loopback host, with no endpoint; both strings are freed once the handle
    // exists.
    RPC_CSTR uuid = nullptr, text = nullptr;
    EXPECT_EQ(UuidToString(&syscfgcore_rpcsvr_v1_0_c_ifspec->InterfaceId.SyntaxGUID, &uuid), RPC_S_OK);
    EXPECT_EQ(RpcStringBindingCompose(uuid, (RPC_CSTR) "ncacn_ip_tcp", (RPC_CSTR) "127.0.0.1", nullptr, nullptr, &text),
              RPC_S_OK);
    handle_t h = nullptr;
    EXPECT_EQ(RpcBindingFromStringBinding(text, &h), RPC_S_OK);
    RpcStringFree(&uuid);
    RpcStringFree(&text);
    // Sets the binding's communication time-out; the hostile-reply test passes 500 so that its
    // hang case fails quickly.
    RpcMgmtSetComTimeout(h, timeoutMs);
    return h;
}

// Only RPC exceptions become statuses; any other exception still escapes and fails the test.
RPC_STATUS statusOf(const std::function<void()>& f) {
    try {
        f();
        return RPC_S_OK;
    } catch (const qvrpc::RpcException& e) {
        return e.status;
    }
}

// Encodes t.count wide characters as UTF-8, so the terminating NUL counted in count ends up as a
// trailing '\0' in the result. For example U+00DC becomes C3 9C and U+1D11E becomes F0 9D 84 9E. A
// null text gives an empty string.
std::string utf8(const Text& t) {
    std::string s;
    for (uint32_t i = 0; t.text && i < t.count; ++i) {
        uint32_t c = uint32_t(t.text[i]);
        if (c < 0x80) {
            s += char(c);
        } else if (c < 0x800) {
            s += char(0xC0 | c >> 6), s += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += char(0xE0 | c >> 12), s += char(0x80 | (c >> 6 & 0x3F)), s += char(0x80 | (c & 0x3F));
        } else {
            s += char(0xF0 | c >> 18), s += char(0x80 | (c >> 12 & 0x3F)), s += char(0x80 | (c >> 6 & 0x3F)),
                s += char(0x80 | (c & 0x3F));
        }
    }
    return s;
}

// Takes the result text: its UTF-8 form, and frees it.
std::string take(Text& t) {
    std::string s = utf8(t);
    MIDL_user_free(t.text);
    t = {};
    return s;
}

// count is the length plus the NUL, as SysapiGeneral requires; the text points into w, so w must
// outlive the call.
Text request(const std::wstring& w) { return Text{uint32_t(w.size() + 1), const_cast<wchar_t*>(w.c_str())}; }

// Stub bytes of the request the fake recorded last, or empty when it recorded none.
std::vector<uint8_t> lastStub(Fake& f) {
    auto recs = f.server().records();
    return recs.empty() ? std::vector<uint8_t>{} : recs.back().stub;
}

// Each word becomes four bytes, lowest first: 0x20000 gives 00 00 02 00.
std::vector<uint8_t> le32(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> v;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) v.push_back(uint8_t(w >> (8 * i)));
    return v;
}

// Joins two byte vectors, so replies can be written as header + payload.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fake settings: the byte order the fake answers in, and how long a wait with nothing queued
// lasts.
Fake::Options options(bool big = false, std::chrono::milliseconds poll = 200ms) {
    Fake::Options o;
    o.bigEndian = big;
    o.poll = poll;
    return o;
}

TEST(SyscfgRpc, GeneralCallAnswersTheFunctionsDocumentInEitherByteOrder) {
    const std::string doc = "<SysCfgCore_Results hr=\"0\"><URI>system://h/\xC3\x9C\xF0\x9D\x84\x9E</URI></SysCfgCore_Results>";
    // Each byte order gets its own fake, so the big-endian pass makes the client convert the reply
    // through NdrConvert.
    for (bool big : {false, true}) {
        Fake f(options(big));
        f.setAnswer("EnumSystemExperts", doc);
        handle_t h = bindToFake();
        Text r{};
        SysapiGeneral(h, request(L"Version=10000&Function=EnumSystemExperts&"), &r);
        EXPECT_EQ(r.count, 73u) << big;  // the non-BMP character is one wide character; the NUL counts
        EXPECT_EQ(take(r), doc + '\0') << big;
        // The fake saw the request form exactly as sent, without its NUL.
        EXPECT_EQ(f.lastForm(), "Version=10000&Function=EnumSystemExperts&");
        // A function without an answer gets E_NOTIMPL's document.
        SysapiGeneral(h, request(L"Function=Other&"), &r);
        EXPECT_NE(take(r).find("hr=\"80004001\""), std::string::npos);
        // Every request carried the interface UUID as its object UUID.
        auto recs = f.server().records();
        ASSERT_FALSE(recs.empty());
        // hasObject says the request carried an object UUID; it must be the interface UUID that
        // bindToFake put into the binding.
        EXPECT_TRUE(recs.back().hasObject);
        EXPECT_EQ(qvrpc::uuidText(recs.back().object), "6063d211-7756-476d-a6c5-8089027e181a");
        RpcBindingFree(&h);
    }
}

// impacket's NDR engine, an independent implementation, reads our request
// text and encodes the same bytes from what it read.
TEST(SyscfgRpc, RequestTextAsImpacketReadsIt) {
    Fake f(options());
    handle_t h = bindToFake();
    const struct {
        std::wstring text;
        std::string utf8;
        uint32_t units;
    } cases[] = {
        {L"", "", 1},
        {L"Function=Find&Name=caf\u00e9 \u20ac \U0001D11E&", "Function=Find&Name=caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E&", 30},
    };
    for (const auto& c : cases) {
        Text r{};
        SysapiGeneral(h, request(c.text), &r);
        take(r);
        std::vector<uint8_t> stub = lastStub(f);
        // The request starts with the text's count as a little-endian 32-bit word, and that count
        // includes the NUL: 1 for the empty text.
        ASSERT_GE(stub.size(), 4u);
        EXPECT_EQ(stub[0] | stub[1] << 8 | stub[2] << 16 | stub[3] << 24, int(c.units));
        std::string hex, want;
        char b[3];
        for (uint8_t x : stub) std::snprintf(b, sizeof b, "%02x", x), hex += b;
        // Expected text: the UTF-8 form plus the NUL byte, in hex.
        for (char x : c.utf8 + '\0') std::snprintf(b, sizeof b, "%02x", uint8_t(x)), want += b;
        // The decoder script gets the stub bytes in hex and prints three lines: the count, the
        // text it decoded as UTF-8 hex, and its own re-encoding, which must equal the input.
        FILE* p = popen(("/usr/bin/python3 " QV_NDR_DECODE " " + hex).c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[4096];
        std::string out;
        while (std::fgets(line, sizeof line, p)) out += line;
        EXPECT_EQ(pclose(p), 0) << out;
        EXPECT_EQ(out, "count " + std::to_string(c.units) + "\ntext " + want + "\nagain " + hex + "\n");
    }
    RpcBindingFree(&h);
}

TEST(SyscfgRpc, NotificationRegistrationWaitAndUnregisterInEitherByteOrder) {
    for (bool big : {false, true}) {
        Fake f(options(big));
        handle_t h = bindToFake();
        Text r{};
        NDR_CCONTEXT ctx = nullptr;
        // Register hands back a result document and a context handle tied to the same binding h.
        SysapiRegisterNotifications(h, &r, &ctx);
        EXPECT_NE(take(r).find("hr=\"0\""), std::string::npos);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(NDRCContextBinding(ctx), h);
        EXPECT_EQ(f.registrations(), 1u);

        // One registration is live, so the event reports one recipient; the URI's & must come back
        // escaped as &amp; in the document.
        EXPECT_EQ(f.event(0x2, {"system://127.0.0.1/a&b"}), 1u);
        SysapiWaitForNotification(ctx, &r);
        std::string doc = take(r);
        EXPECT_NE(doc.find("<NotifyReason reason=\"2\"/><URI>system://127.0.0.1/a&amp;b</URI>"), std::string::npos)
            << doc;
        // Nothing queued: S_FALSE after the fake's poll time.
        SysapiWaitForNotification(ctx, &r);
        EXPECT_NE(take(r).find("hr=\"1\""), std::string::npos);

        // Unregister passes the handle in and out; the handle in the reply replaces ctx.
        SysapiUnregisterNotifications(h, &ctx, &r);
        EXPECT_NE(take(r).find("hr=\"0\""), std::string::npos);
        EXPECT_EQ(ctx, nullptr);  // the server's nil handle closed it
        EXPECT_EQ(f.registrations(), 0u);
        RpcBindingFree(&h);
    }
}

TEST(SyscfgRpc, MissingReferencesAndBadCountsRaiseBeforeAnyTraffic) {
    Fake f(options());
    handle_t h = bindToFake();
    Text r{};
    NDR_CCONTEXT ctx = nullptr;
    // "abc" has three characters, so 4 is the only count SysapiGeneral accepts for it; counts 0, 3
    // and 5 are all rejected with 1734.
    wchar_t text[] = L"abc";
    const struct {
        const char* name;
        std::function<void()> call;
        RPC_STATUS status;
    } cases[] = {
        {"general, no result", [&] { SysapiGeneral(h, Text{4, text}, nullptr); }, RPC_X_NULL_REF_POINTER},
        {"general, count 0", [&] { SysapiGeneral(h, Text{0, text}, &r); }, 1734},
        {"general, count past the NUL", [&] { SysapiGeneral(h, Text{5, text}, &r); }, 1734},
        {"general, count short of the NUL", [&] { SysapiGeneral(h, Text{3, text}, &r); }, 1734},
        {"register, no result", [&] { SysapiRegisterNotifications(h, nullptr, &ctx); }, RPC_X_NULL_REF_POINTER},
        {"register, no context", [&] { SysapiRegisterNotifications(h, &r, nullptr); }, RPC_X_NULL_REF_POINTER},
        {"unregister, no context", [&] { SysapiUnregisterNotifications(h, nullptr, &r); }, RPC_X_NULL_REF_POINTER},
        {"unregister, no result", [&] { SysapiUnregisterNotifications(h, &ctx, nullptr); }, RPC_X_NULL_REF_POINTER},
        {"wait, no context handle", [&] { SysapiWaitForNotification(nullptr, &r); }, RPC_X_SS_IN_NULL_CONTEXT},
    };
    for (const auto& c : cases) EXPECT_EQ(statusOf(c.call), c.status) << c.name;
    // Every case raised inside the stub before any traffic, so the fake never saw a connection and
    // r never received text.
    EXPECT_EQ(f.server().connections(), 0u);
    EXPECT_EQ(r.text, nullptr);
    RpcBindingFree(&h);
}

// A hostile server: each reply below ends the call with a status, frees
// whatever the stub had received, and the next call works.
TEST(SyscfgRpc, HostileRepliesGiveStatusesNeverCrash) {
    Fake f(options());
    // A well-formed text reply; the register case puts it in front of a context handle cut to
    // eight bytes.
    const std::vector<uint8_t> okText = le32({2, 0x20000, 2}) + std::vector<uint8_t>{'x', 0, 0, 0};
    // Twenty bytes, the wire size of a whole context handle, with no text after it.
    const std::vector<uint8_t> liveContext = le32({0, 1, 2, 3, 4});
    const struct {
        const char* name;
        uint16_t op;
        std::function<void()> inject;
        RPC_STATUS status;
    } cases[] = {
        {"empty reply", 0, [&] { f.rawStub(0, {}); }, RPC_X_BAD_STUB_DATA},
        {"count far above the bytes sent", 0, [&] { f.rawStub(0, le32({0x7FFFFFFF, 0x20000, 0x7FFFFFFF, 0x41})); },
         RPC_X_BAD_STUB_DATA},
        {"count of 2^32-1", 0, [&] { f.rawStub(0, le32({0xFFFFFFFF, 0x20000, 0xFFFFFFFF})); }, RPC_X_BAD_STUB_DATA},
        {"max_count unlike count", 0, [&] { f.rawStub(0, le32({3, 0x20000, 2, 0x41, 0x42})); }, RPC_X_BAD_STUB_DATA},
        {"text cut after its header", 0, [&] { f.rawStub(0, le32({3, 0x20000})); }, RPC_X_BAD_STUB_DATA},
        {"register: context handle cut short", 1, [&] { f.rawStub(1, okText + le32({0, 1})); }, RPC_X_BAD_STUB_DATA},
        {"unregister: text missing after the handle", 2, [&] { f.rawStub(2, liveContext); }, RPC_X_BAD_STUB_DATA},
        {"wait: text cut short", 3, [&] { f.rawStub(3, le32({4, 0x20000, 4, 0x410041})); }, RPC_X_BAD_STUB_DATA},
        {"reply cut in the middle", 0, [&] { f.command("drop"); }, RPC_S_CALL_FAILED},
        {"no answer within the time-out", 0, [&] { f.command("hang"); }, RPC_S_CALL_FAILED},
        {"fault", 3, [&] { f.fault(3, RPC_S_SERVER_TOO_BUSY); }, RPC_S_SERVER_TOO_BUSY},
        {"fault with status 0 is swallowed", 0, [&] { f.fault(0, 0); }, RPC_S_OK},
        {"a null result text is no failure", 0, [&] { f.rawStub(0, le32({0, 0})); }, RPC_S_OK},
    };
    for (const auto& c : cases) {
        // A fresh binding per case with a 500 ms time-out, so the hang case ends quickly and one
        // case's damage does not reach the next.
        handle_t h = bindToFake(500);
        NDR_CCONTEXT ctx = nullptr;
        Text r{};
        // Unregister and wait need a registered context, taken here on the same fake before the
        // hostile reply is armed.
        if (c.op >= 2) {
            ASSERT_EQ(statusOf([&] { SysapiRegisterNotifications(h, &r, &ctx); }), RPC_S_OK) << c.name;
            take(r);
        }
        c.inject();
        // A count and a pointer the stub did not allocate: call clears *result before anything
        // else, so a failing call must never free this pointer.
        r = {7, reinterpret_cast<wchar_t*>(&r)};  // the stub must not free what it did not allocate
        EXPECT_EQ(statusOf([&] {
                      switch (c.op) {
                      case 0: SysapiGeneral(h, request(L"Function=X&"), &r); break;
                      case 1: SysapiRegisterNotifications(h, &r, &ctx); break;
                      case 2: SysapiUnregisterNotifications(h, &ctx, &r); break;
                      default: SysapiWaitForNotification(ctx, &r); break;
                      }
                  }),
                  c.status)
            << c.name;
        // After every case, failed or swallowed, the result is left empty.
        EXPECT_EQ(r.text, nullptr) << c.name;
        EXPECT_EQ(r.count, 0u) << c.name;
        // The same binding still works afterwards: the unanswered function gets the E_NOTIMPL
        // document.
        EXPECT_EQ(statusOf([&] { SysapiGeneral(h, request(L"Function=X&"), &r); }), RPC_S_OK) << c.name;
        EXPECT_NE(take(r).find("80004001"), std::string::npos) << c.name;
        // A handle the reply garbled is unknown to the fake: freed here.
        if (ctx) statusOf([&] { SysapiUnregisterNotifications(h, &ctx, &r); }), take(r);
        qvrpc_context_free(&ctx);
        RpcBindingFree(&h);
    }
}

// The fake as the other tests use it: its own process, fixtures from a
// directory, control commands over TCP, a pid file, stopped by its pid.
TEST(SyscfgRpcFakeProgram, ServesFixturesTakesControlAndDiesByPid) {
    // Fixtures and the pid file live in a fresh directory, removed at the end.
    char dir[] = "/tmp/syscfgrpcfakeXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fixtures = dir, pidfile = fixtures + "/fake.pid";
    // A fixture file named after a function answers that function.
    std::ofstream(fixtures + "/EnumSystemExperts.xml") << "<SysCfgCore_Results hr=\"0\"/>";
    // The fake starts with a fault for op 0 taken from its command line, a 10-second poll time for
    // waits, and 0 given as its control port.
    FakeProcess fake(QV_SYSCFGRPCFAKE, {"--pidfile", pidfile, "--fixtures", fixtures, "--control", "0",
                                        "--poll-ms", "10000", "--fault", "0:0x6BE"});
    ASSERT_TRUE(fake.ready());
    int pid = 0;
    // The pid the fake wrote must be that of the process started.
    std::ifstream(pidfile) >> pid;
    EXPECT_EQ(pid, fake.pid());

    handle_t h = bindToFake();
    Text r{};
    // The command line's fault holds for every general call until cleared.
    EXPECT_EQ(statusOf([&] { SysapiGeneral(h, request(L"Function=EnumSystemExperts&"), &r); }), 0x6BEu);
    EXPECT_EQ(fake.control("clear"), "ok");
    SysapiGeneral(h, request(L"Function=EnumSystemExperts&Name=a%20b&"), &r);
    EXPECT_EQ(take(r), std::string("<SysCfgCore_Results hr=\"0\"/>") + '\0');
    // Both general calls so far are counted, the faulted one included.
    EXPECT_EQ(fake.control("count EnumSystemExperts"), "2");
    // last returns the most recent request form as sent, with %20 left as it was.
    EXPECT_EQ(fake.control("last"), "Function=EnumSystemExperts&Name=a%20b&");
    EXPECT_EQ(fake.control("fault 0 1726"), "ok");
    EXPECT_EQ(statusOf([&] { SysapiGeneral(h, request(L"Function=EnumSystemExperts&"), &r); }), RPC_S_CALL_FAILED);

    // A wait blocked in the fake is ended by an event sent through control.
    NDR_CCONTEXT ctx = nullptr;
    SysapiRegisterNotifications(h, &r, &ctx);
    take(r);
    EXPECT_EQ(fake.control("registrations"), "1");
    // With a 10-second poll time, the wait blocks in the fake until an event arrives.
    std::thread waiter([&] {
        Text w{};
        SysapiWaitForNotification(ctx, &w);
        EXPECT_NE(take(w).find("<NotifyReason reason=\"4\"/><URI>system://x/y</URI><URI>z</URI>"), std::string::npos);
    });
    while (fake.control("count 3") != "1") std::this_thread::sleep_for(5ms);
    // "ok 1": the event reached one registration; its two URIs come back as two URI elements.
    EXPECT_EQ(fake.control("event 4 system://x/y z"), "ok 1");
    waiter.join();
    EXPECT_EQ(fake.control("bogus"), "error unknown command bogus");

    // Killed, the fake answers nothing more.
    fake.kill();
    RPC_STATUS s = statusOf([&] { SysapiWaitForNotification(ctx, &r); });
    // Either status is accepted, depending on how the dead server's absence shows up.
    EXPECT_TRUE(s == RPC_S_CALL_FAILED || s == RPC_S_SERVER_UNAVAILABLE) << s;
    qvrpc_context_free(&ctx);
    RpcBindingFree(&h);
    // Removes the fixture, the pid file and then the now empty directory.
    std::remove((fixtures + "/EnumSystemExperts.xml").c_str());
    std::remove(pidfile.c_str());
    rmdir(dir);
}

}  // namespace
