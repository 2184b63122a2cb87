/*
 * Tests that allocation failures inside the INI library come back as INI_ERR_NO_MEMORY instead of
 * escaping as exceptions. It does this by replacing the global operator new with one that throws
 * std::bad_alloc at a chosen allocation. Each test arms g_failIn to n and runs an operation. It
 * disarms the counter afterwards, and a negative counter shows that the planned failure really
 * happened. everyFailurePoint and the read and write loops raise n one step at a time until the
 * operation runs without reaching the failure. Edits are run on a freshly built document each
 * time, and their written text must be unchanged whenever they report no memory.
 */
#include "qv/ini/qvini.h"

#include "ini_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

// Allocation failure on demand: the n-th operator new after arming throws.
namespace {
// -1 means disarmed; a value n of zero or more lets n allocations succeed and makes the next one
// throw, leaving the counter at -1, e.g. n = 2 fails the third allocation.
long g_failIn = -1;
}

// Replaces every operator new in the test binary; a size of 0 still gets a one-byte block so that
// malloc never returns null for a successful request.
void* operator new(std::size_t n) {
    if (g_failIn >= 0 && g_failIn-- == 0) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Both the unsized and sized forms must free with std::free, because every block now comes from
// malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace initest;

namespace {

// Has comments, a quoted value, blank lines and a trailing comment, so that kRead's comment
// keeping and quote stripping both allocate while the document is built.
const std::string kText =
    "; head\n[a]\n; c1\nx=1\ny=\"two\"\n\n[b]\n; c2\nz=3\nw=4\n\n; tail\n";
constexpr int kRead = INI_READ_STRIP_DQUOTES | INI_READ_KEEP_COMMENTS;

// The write limit of 20 makes longer values split when written, so writing and the before/after
// comparison go through the splitting code as well.
Doc fresh() {
    Doc d = parsed(kText, kRead);
    IniSetWriteOptions(d.get(), 20, 0, INI_WRITE_SPACED_EQUALS | INI_WRITE_BLANK_LINES);
    // Enough items for the lookups to go through the index.
    for (int i = 0; i < 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "k%d", i);
        IniPutInt(d.get(), "big", name, i);
    }
    return d;
}

// Runs op with the n-th allocation failing, for n = 0, 1, ... until op gets
// through. Each failure must give -12 and leave the document as it was.
void everyFailurePoint(const char* what, const std::function<int(IniHandle)>& op, int success) {
    // The bound turns an operation that keeps hitting the injected failure into a test failure
    // instead of an endless loop.
    for (long n = 0;; ++n) {
        ASSERT_LT(n, 10000) << what;
        Doc d = fresh();
        const std::string before = written(d.get());
        g_failIn = n;
        const int r = op(d.get());
        // Must be read before the reset on the next line; it is true only if the n-th allocation
        // was actually reached.
        const bool failed = g_failIn < 0;
        g_failIn = -1;
        if (r != INI_ERR_NO_MEMORY) {
            // Failures inside the lookup index only cost speed.
            EXPECT_EQ(r, success) << what << " failing allocation " << n;
            // If the injected failure never fired, every allocation of op succeeded, so all
            // earlier failure points have been covered.
            if (!failed) return;
            continue;
        }
        // A no-memory result without the injected failure would come from something other than
        // this test's allocator.
        ASSERT_TRUE(failed) << what;
        EXPECT_EQ(written(d.get()), before) << what << " failing allocation " << n;
    }
}

// The 300-character value is longer than the write limit of 20, so replaced values and renamed
// sections also split when written.
TEST(IniOutOfMemory, FailedEditsLeaveTheDocumentAsItWas) {
    const std::string longValue(300, 'v');
    struct Case {
        const char* what;
        std::function<int(IniHandle)> op;
        int success;
    } cases[] = {
        {"put into a new section", [](IniHandle h) { return IniPut(h, "new", "k", "v", 0); }, 1},
        {"put a new item", [](IniHandle h) { return IniPut(h, "big", "k99", "v", 0); }, 1},
        {"replace a value", [&](IniHandle h) { return IniPut(h, "a", "x", longValue.c_str(), 0); }, 1},
        {"put an escaped string", [&](IniHandle h) { return IniPutString(h, "a", "q", longValue.c_str()); }, 1},
        {"rename a section", [&](IniHandle h) { return IniRenameSection(h, "a", longValue.c_str()); }, 1},
        {"remove an item", [](IniHandle h) { return IniRemoveItem(h, "a", "x"); }, 1},
        {"remove a section", [](IniHandle h) { return IniRemoveSection(h, "a"); }, 1},
        {"remove the last section", [](IniHandle h) { return IniRemoveSection(h, "big"); }, 1},
    };
    for (const auto& c : cases) everyFailurePoint(c.what, c.op, c.success);
}

// The read input grows item values by 5 characters per line, up to 495, and ends with two
// split-item pieces that the parser joins. The loop stops at the first n that reads cleanly.
TEST(IniOutOfMemory, ReadsWritesAndGettersReportIt) {
    std::string big = kText;
    for (int i = 0; i < 100; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "k%d=", i);
        big.append(line).append(static_cast<size_t>(i) * 5, 'x').push_back('\n');
    }
    big += "k Line0001=a\nk Line0002=b\n";
    for (long n = 0;; ++n) {
        Doc d = newDoc();
        IniSetReadOptions(d.get(), kRead);
        FILE* f = fmemopen(big.data(), big.size(), "rb");
        g_failIn = n;
        const int r = IniReadFromFilePtr(d.get(), f);
        const bool failed = g_failIn < 0;
        g_failIn = -1;
        std::fclose(f);
        if (r == 0 && !failed) break;
        if (r != 0) {
            ASSERT_EQ(r, INI_ERR_NO_MEMORY) << n;
        }
    }
    // Writing to /dev/null keeps the output out of the way while each allocation made by IniWrite
    // is failed in turn.
    FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    for (long n = 0;; ++n) {
        Doc d = fresh();
        g_failIn = n;
        const int rc = IniWrite(d.get(), IniFileOutputFunc, sink);
        const bool failed = g_failIn < 0;
        g_failIn = -1;
        if (!failed) break;
        ASSERT_EQ(rc, INI_ERR_NO_MEMORY) << n;
    }
    std::fclose(sink);
    // The getter's first allocation fails. It must still report no memory and hand back the stored
    // text, which IniPutString kept with its tabs escaped.
    Doc d = fresh();
    IniPutString(d.get(), "a", "long", std::string(2000, '\t').c_str());
    const char* p = nullptr;
    g_failIn = 0;
    EXPECT_EQ(IniGetPointerToString(d.get(), "a", "long", &p), INI_ERR_NO_MEMORY);
    g_failIn = -1;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p).substr(0, 4), "\\t\\t");  // the stored, still escaped value
    // IniNew must return null, not throw, when either of its first two allocations fails.
    for (long n : {0, 1}) {
        g_failIn = n;
        EXPECT_EQ(IniNew(0), nullptr);
        g_failIn = -1;
    }
}

}  // namespace
