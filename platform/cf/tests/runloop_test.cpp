#include "qv/platform/cf/runloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

// Shared by every Item of one test. ran and discarded are atomic. where and order are written only
// by the loop thread and read after it is joined, and the join orders those writes before the
// reads.
struct Counter {
  std::atomic<int> ran{0};
  std::atomic<int> discarded{0};
  std::thread::id where;
  std::vector<int> order;
};

struct Item {
  Counter *c;
  int n;
};

// Run callback: records the thread and the posting number, then frees the Item. Each Item is freed
// by whichever of this or discardItem the source calls.
void runItem(void *p) {
  auto *i = static_cast<Item *>(p);
  i->c->where = std::this_thread::get_id();
  i->c->order.push_back(i->n);
  i->c->ran++;
  delete i;
}

void discardItem(void *p) {
  auto *i = static_cast<Item *>(p);
  i->c->discarded++;
  delete i;
}

// Passing discardItem lets a source freed with calls still queued free their Items;
// CallsQueuedOnAFreedSourceAreDiscarded counts those calls.
void post(CFRunLoopSourceRef s, Counter &c, int n) {
  qvcfSourcePost(s, runItem, discardItem, new Item{&c, n});
}

// A stop function posted through the source ends the run once the calls
// before it have run.
void stopCurrent(void *) { CFRunLoopStop(CFRunLoopGetCurrent()); }

TEST(CfRunLoop, CallsRunOnlyInsideRunOnTheLoopThreadInOrder) {
  Counter c;
  CFRunLoopSourceRef src = qvcfSourceCreate();
  std::promise<CFRunLoopRef> loopP;
  std::promise<void> go;
  // The loop thread adds the source to its own run loop, reports the loop, then waits on go. That
  // wait keeps CFRunLoopRun from taking anything until every post below is queued.
  std::thread t([&] {
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    CFRunLoopAddSource(rl, src, kCFRunLoopDefaultMode);
    loopP.set_value(rl);
    go.get_future().wait();
    CFRunLoopRun();
  });
  loopP.get_future().get();
  for (int n = 0; n < 5; ++n) post(src, c, n);
  // Posted from this thread, queued; nothing runs until the loop runs.
  EXPECT_EQ(c.ran, 0);
  EXPECT_EQ(qvcfSourcePendingCount(src), 5);
  // Posted last, so the run stops only after the five counted calls; it has a null context and no
  // discard function.
  qvcfSourcePost(src, stopCurrent, nullptr, nullptr);
  // Read before join, because a joined std::thread reports a default id.
  std::thread::id loopThread = t.get_id();
  go.set_value();
  t.join();
  EXPECT_EQ(c.ran, 5);
  EXPECT_EQ(c.where, loopThread);
  EXPECT_EQ(c.order, (std::vector<int>{0, 1, 2, 3, 4}));
  CFRelease(src);
}

TEST(CfRunLoop, StopWhileIdleIsKeptAndRunWithoutSourcesReturns) {
  CFRunLoopRef rl = CFRunLoopGetCurrent();
  CFRunLoopRun();  // no sources: returns at once
  CFRunLoopSourceRef src = qvcfSourceCreate();
  CFRunLoopAddSource(rl, src, kCFRunLoopDefaultMode);
  // Added in the default mode, the source is expected to count as present when asked about the
  // common modes.
  EXPECT_TRUE(CFRunLoopContainsSource(rl, src, kCFRunLoopCommonModes));
  CFRunLoopStop(rl);
  CFRunLoopRun();  // the kept stop ends this run
  // Removing the last source from another thread ends a blocked run.
  std::thread remover([&] {
    // Wait until the loop is back in its run: post a call it must take.
    std::atomic<bool> seen{false};
    // seen lives until this lambda returns, which happens only after the posted call has set it,
    // so the pointer never outlives it.
    qvcfSourcePost(src, [](void *p) { static_cast<std::atomic<bool> *>(p)->store(true); }, nullptr,
                   &seen);
    while (!seen) std::this_thread::yield();
    CFRunLoopRemoveSource(rl, src, kCFRunLoopDefaultMode);
  });
  CFRunLoopRun();
  remover.join();
  EXPECT_FALSE(CFRunLoopContainsSource(rl, src, kCFRunLoopDefaultMode));
  // Another mode is refused.
  CFRunLoopAddSource(rl, src, CFSTR("OtherMode"));
  EXPECT_FALSE(CFRunLoopContainsSource(rl, src, kCFRunLoopDefaultMode));
  CFRelease(src);
}

TEST(CfRunLoop, CallsQueuedOnAFreedSourceAreDiscarded) {
  Counter c;
  CFRunLoopSourceRef src = qvcfSourceCreate();
  post(src, c, 1);
  post(src, c, 2);
  CFRelease(src);
  EXPECT_EQ(c.ran, 0);
  EXPECT_EQ(c.discarded, 2);
}

TEST(CfTypes, UuidsNumbersDictionariesAndKeys) {
  // Two requests with the same sixteen bytes are expected to yield the same object.
  CFUUIDRef a = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x9D, 0xC7, 0xB7, 0x80, 0x9E, 0xC0, 0x11,
                                               0xD4, 0xA5, 0x4F, 0x00, 0x0A, 0x27, 0x05, 0x28, 0x61);
  CFUUIDRef b = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x9D, 0xC7, 0xB7, 0x80, 0x9E, 0xC0, 0x11,
                                               0xD4, 0xA5, 0x4F, 0x00, 0x0A, 0x27, 0x05, 0x28, 0x61);
  EXPECT_EQ(a, b);
  CFUUIDBytes bytes = CFUUIDGetUUIDBytes(a);
  EXPECT_EQ(bytes.byte0, 0x9D);
  EXPECT_EQ(bytes.byte15, 0x61);
  CFRelease(a);  // constants survive
  EXPECT_EQ(CFUUIDGetUUIDBytes(a).byte1, 0xC7);
  EXPECT_EQ(CFUUIDGetUUIDBytes(nullptr).byte0, 0);

  EXPECT_EQ(CFSTR("idVendor"), CFSTR("idVendor"));
  EXPECT_STREQ(qvcfStringKeyText(CFSTR("idVendor")), "idVendor");

  SInt32 v = 0x1234;
  CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(CFNumberCreate(kCFAllocatorDefault, 99, &v), nullptr);
  SInt16 s16 = 0;
  // 0x1234 fits in 16 bits (at most 0x7FFF) but not in 8 (at most 0x7F), so this read succeeds and
  // the next one fails.
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt16Type, &s16));
  EXPECT_EQ(s16, 0x1234);
  SInt8 s8 = 0;
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt8Type, &s8));  // does not fit

  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
  CFDictionarySetValue(d, CFSTR("idVendor"), n);
  CFRelease(n);  // the dictionary keeps it
  SInt32 w = 0x5678;
  CFNumberRef m = CFNumberCreate(nullptr, kCFNumberSInt32Type, &w);
  CFDictionarySetValue(d, CFSTR("idVendor"), m);  // replaces
  CFDictionarySetValue(d, nullptr, m);            // ignored
  CFRelease(m);
  EXPECT_EQ(CFDictionaryGetCount(d), 1);
  SInt32 got = 0;
  EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(d, CFSTR("idVendor"))),
                               kCFNumberSInt32Type, &got));
  EXPECT_EQ(got, 0x5678);
  EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("idProduct")), nullptr);
  CFRelease(d);
}

}  // namespace
