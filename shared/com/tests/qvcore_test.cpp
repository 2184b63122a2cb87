/*
 * Unit tests for the COM-style core: the interface-map walk of QVComInternalQueryInterface, the
 * status-to-HRESULT mapping, the interlocked counters, the holder-aware mutex and the trace sink.
 * The map tests build tables of _QVCOM_INTMAP_ENTRY rows that point at interfaces inside a local
 * Object. Each test then reads back what happened from the Counted stubs' AddRef counts and from
 * the global HelperLog that the helper row callback fills in. Death tests check that misuse aborts
 * the process, such as relocking a held mutex or tracing from inside the sink.
 */
#include "qv/shared/com/qvcore.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

const IID IID_X = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const IID IID_Y = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};  // differs in the last byte
// IUnknown as some compilers lay it out: C0 in the second Data4 byte.
const IID IID_IUnknownAlt = {0, 0, 0, {0, 0xC0, 0, 0, 0, 0, 0, 0x46}};

// Interface stub whose only observable effect is counting AddRef calls, so a test can check that a
// returned interface was referenced exactly once.
struct Counted : IUnknown {
  int addRefs = 0;
  HRESULT QueryInterface(const IID&, void**) override { return E_NOINTERFACE; }
  std::uint32_t AddRef() override { return static_cast<std::uint32_t>(++addRefs); }
  std::uint32_t Release() override { return 0; }
};

// An object whose first interface sits at offset 16, the second after it.
struct Object {
  // Pads the object so the first interface lands at offset 16, which the test asserts before it
  // builds rows from these offsets.
  char header[16];
  Counted first;
  Counted second;
  // Byte distance from the start of the object to the given member; the rows carry such offsets in
  // their second field.
  std::uintptr_t offsetOf(const Counted& c) const {
    return static_cast<std::uintptr_t>(reinterpret_cast<const char*>(&c) -
                                       reinterpret_cast<const char*>(this));
  }
};

// What the helper row callback saw: how many times it ran, and the result it is told to return.
struct HelperLog {
  int calls = 0;
  HRESULT result = 0;
};
HelperLog g_helper;
// Sentinel the helper writes to the out pointer on success, so a test can tell a helper answer
// from an interface pointer.
void* g_helperAnswer = reinterpret_cast<void*>(0x1234);

// Checks that the row's data field (77 in every helper row) is passed through, and writes its
// answer only when it is told to return 0.
HRESULT helper(void*, const IID&, void** out, std::uintptr_t data) {
  ++g_helper.calls;
  EXPECT_EQ(77u, data);
  if (g_helper.result == 0) *out = g_helperAnswer;
  return g_helper.result;
}

TEST(QVComQueryInterface, RowsAnswerInOrder) {
  Object obj{};
  const std::uintptr_t first = obj.offsetOf(obj.first);
  const std::uintptr_t second = obj.offsetOf(obj.second);
  ASSERT_EQ(16u, first);

  // Where the out pointer should end up: an interface of the object, the helper's sentinel, or
  // null.
  enum Answer { First, Second, Helper, None };
  struct Case {
    const char* what;
    bool blindHelper;   // a blind helper row before the X row
    bool helperForY;    // a helper row for Y
    HRESULT helperResult;
    const IID* asked;
    HRESULT expected;
    Answer answer;
    int helperCalls;
  };
  // The walk these cases expect: IUnknown is answered by the first row under either layout of its
  // IID, without calling any helper. A helper row with no IID that returns nonzero, whether
  // positive or a failure, lets the walk go on to later rows. A helper row named for the asked IID
  // has its result returned as it is.
  const Case cases[] = {
      {"IUnknown from the first row", true, false, 0, &IID_IUnknown, S_OK, First, 0},
      {"IUnknown, other layout", false, false, 0, &IID_IUnknownAlt, S_OK, First, 0},
      {"blind helper passes on", true, false, 1, &IID_X, S_OK, Second, 1},
      {"blind helper answers", true, false, 0, &IID_X, S_OK, Helper, 1},
      {"blind helper failure is skipped", true, false, static_cast<HRESULT>(0x80004005u), &IID_X,
       S_OK, Second, 1},
      {"named helper failure stands", false, true, static_cast<HRESULT>(0x80004005u), &IID_Y,
       static_cast<HRESULT>(0x80004005u), None, 1},
      {"named helper answers", false, true, 0, &IID_Y, S_OK, Helper, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case builds its map afresh: a first row for an unrelated IID, the optional helper rows,
    // the X row, then an all-null terminator row.
    std::vector<_QVCOM_INTMAP_ENTRY> map;
    const IID IID_First = {9, 9, 9, {9}};
    map.push_back({&IID_First, first, _QVCOM_SIMPLEMAPENTRY});
    if (c.blindHelper) map.push_back({nullptr, 77, &helper});
    if (c.helperForY) map.push_back({&IID_Y, 77, &helper});
    map.push_back({&IID_X, second, _QVCOM_SIMPLEMAPENTRY});
    map.push_back({nullptr, 0, nullptr});
    // Counts and the helper log are reset for each case because obj is shared across all cases.
    obj.first.addRefs = obj.second.addRefs = 0;
    g_helper = HelperLog{0, c.helperResult};
    // Out starts as a non-null sentinel, so the None case proves the call writes null rather than
    // leaving out untouched.
    void* out = reinterpret_cast<void*>(0xdead);
    EXPECT_EQ(c.expected, QVComInternalQueryInterface(&obj, map.data(), *c.asked, &out));
    EXPECT_EQ(c.helperCalls, g_helper.calls);
    switch (c.answer) {
      case First:
        EXPECT_EQ(&obj.first, out);
        EXPECT_EQ(1, obj.first.addRefs);
        break;
      case Second:
        EXPECT_EQ(&obj.second, out);
        EXPECT_EQ(1, obj.second.addRefs);
        break;
      // Only the pointer is checked here, because the Counted stubs take no part when the helper
      // answers.
      case Helper: EXPECT_EQ(g_helperAnswer, out); break;
      case None: EXPECT_EQ(nullptr, out); break;
    }
  }

  // Nothing answers: E_NOINTERFACE and a null out pointer.
  const IID IID_Z = {5, 5, 5, {5}};
  _QVCOM_INTMAP_ENTRY map[] = {{&IID_X, first, _QVCOM_SIMPLEMAPENTRY}, {nullptr, 0, nullptr}};
  void* out = &obj;
  // With no row matching IID_Z and no helper rows, the call fails, nulls out and takes no
  // reference.
  EXPECT_EQ(E_NOINTERFACE, QVComInternalQueryInterface(&obj, map, IID_Z, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, obj.first.addRefs);
}

// Each call is expected to abort: a null object, a null out pointer, a helper in the first row,
// and a row with no IID but a simple-entry marker, which the walk reaches once IID_Y misses the X
// row.
TEST(QVComQueryInterfaceDeathTest, MisuseAborts) {
  Object obj{};
  void* out = nullptr;
  _QVCOM_INTMAP_ENTRY good[] = {{&IID_X, 16, _QVCOM_SIMPLEMAPENTRY}, {nullptr, 0, nullptr}};
  _QVCOM_INTMAP_ENTRY helperFirst[] = {{&IID_X, 0, &helper}, {nullptr, 0, nullptr}};
  _QVCOM_INTMAP_ENTRY blindOffset[] = {
      {&IID_X, 16, _QVCOM_SIMPLEMAPENTRY}, {nullptr, 0, _QVCOM_SIMPLEMAPENTRY}, {nullptr, 0, nullptr}};
  EXPECT_DEATH(QVComInternalQueryInterface(nullptr, good, IID_X, &out), "");
  EXPECT_DEATH(QVComInternalQueryInterface(&obj, good, IID_X, nullptr), "");
  EXPECT_DEATH(QVComInternalQueryInterface(&obj, helperFirst, IID_X, &out), "");
  EXPECT_DEATH(QVComInternalQueryInterface(&obj, blindOffset, IID_Y, &out), "");
}

TEST(QVComCore, HResultFromQVResult) {
  struct Case {
    int status;
    std::uint32_t hr;
  };
  // Non-negative statuses map to 0; a negative status is negated and ORed into 0x800A0000, so -1
  // gives 0x800A0001.
  for (const Case& c : {Case{0, 0}, Case{5, 0}, Case{-1, 0x800A0001u}, Case{-1073807343, 0x800A0000u | 1073807343u}})
    EXPECT_EQ(static_cast<HRESULT>(c.hr), HResultFromQVResult(c.status)) << c.status;
}

TEST(QVComCore, InterlockedCountersSerialise) {
  int one = 1;
  // Both counters return the new value: 1 decrements to 0, then increments back to 1.
  EXPECT_EQ(0, QVInterlockedDec(&one));
  EXPECT_EQ(1, QVInterlockedInc(&one));
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) QVInterlockedInc(&counter);
      for (int i = 0; i < 10000; ++i) QVInterlockedDec(&counter);
    });
  for (auto& th : threads) th.join();
  // Each of the 8 threads nets 20000 - 10000 = 10000, so any lost update would make the total
  // differ from 80000.
  EXPECT_EQ(8 * 10000, counter);
}

// IsNesting reports 1 only on the thread that holds the lock; another thread sees 0 while the lock
// is held.
TEST(QVComCore, MutexKnowsItsHolder) {
  CQVMutex m;
  EXPECT_EQ(0, m.IsNesting());
  m.Lock();
  EXPECT_EQ(1, m.IsNesting());
  int other = -1;
  std::thread([&] { other = m.IsNesting(); }).join();
  EXPECT_EQ(0, other);
  m.Unlock();
  EXPECT_EQ(0, m.IsNesting());
  // QVGetThreadId is expected to match pthread_self for the calling thread.
  EXPECT_TRUE(pthread_equal(pthread_self(), QVGetThreadId()));
}

// A second Lock from the thread that already holds the mutex is expected to abort the process
// rather than block or nest.
TEST(QVComCoreDeathTest, RelockingFromTheHolderAborts) {
  EXPECT_DEATH(
      {
        CQVMutex m;
        m.Lock();
        m.Lock();
      },
      "");
}

// Sink that stores each line; with reenter set it traces again from inside Output, which the death
// test below expects to abort.
struct Sink : CQVDebugOutputStream {
  std::vector<std::string> lines;
  bool reenter = false;
  void Output(const char* line) override {
    lines.emplace_back(line);
    if (reenter) QVTrace("again");
  }
};

TEST(QVComTrace, LinesGoToTheOneSink) {
  QVTrace("nobody listens %d", 1);  // no sink: nothing happens
  Sink sink;
  QVTraceAddOuputStream(&sink);
  QVTrace("status %d at %s", -5, "open");
  // A 2000-character line is expected to come out cut to 1023 characters.
  QVTrace("%s", std::string(2000, 'x').c_str());
  const GUID g = {0x1A2B, 0xC, 0xDE, {0x1, 0x23, 0, 0xFF, 0xA, 0xB, 0xC, 0xD}};
  QVTraceGUID(g);
  QVTraceRemoveOuputStream(nullptr);  // clears whatever sink is passed
  QVTrace("after removal");
  // Three lines: the trace before the sink was added and the one after its removal are both
  // dropped.
  ASSERT_EQ(3u, sink.lines.size());
  EXPECT_EQ("status -5 at open", sink.lines[0]);
  EXPECT_EQ(std::string(1023, 'x'), sink.lines[1]);
  // GUID fields print as right-aligned, space-padded lowercase hex: Data1 in eight columns, Data2
  // and Data3 in four each.
  EXPECT_EQ("    1a2b-   c-  de- 123 0ff a b c d", sink.lines[2]);
}

TEST(QVComTraceDeathTest, TracingFromTheSinkAborts) {
  EXPECT_DEATH(
      {
        Sink sink;
        sink.reenter = true;
        QVTraceAddOuputStream(&sink);
        QVTrace("first");
      },
      "");
}

}  // namespace
