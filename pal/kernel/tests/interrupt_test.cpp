// Interrupt groups on the simulated group: service levels, the one-pass
// and poll walks with their round-robin start, claims that flush the bus and
// post the secondary, entry order by priority, the list bookkeeping with its
// warnings and failures, and registered groups shared by id.
#include <string>
#include <vector>

#include "palkern_fixture.h"
#include "qv/pal/kernel/busInterruptK.h"

namespace {

// A bus object that counts its flushes.
struct CountingBus : tBusShell {
  void flush(int32_t *) override { ++flushes; }
  int flushes = 0;
};

// A resolver that appends its name to a shared log and answers from a
// script (the last answer repeats).
struct ScriptedResolver : iBusInterruptResolver {
  ScriptedResolver(std::string name, std::string *log, std::vector<tBusInterruptStatusCode> answers = {0})
      : name(std::move(name)), log(log), answers(std::move(answers)) {}
  tBusInterruptStatusCode resolve() override {
    *log += (log->empty() ? "" : " ") + name;
    tBusInterruptStatusCode a = answers[calls < answers.size() ? calls : answers.size() - 1];
    ++calls;
    return a;
  }
  std::string name;
  std::string *log;
  std::vector<tBusInterruptStatusCode> answers;
  size_t calls = 0;
};

// A simulated group that counts its hardware registrations and can refuse
// the first one.
struct CountingGroup : tInterruptGroupSimulated {
  int32_t _registerForInterrupts() override {
    ++registered;
    return refuse;
  }
  int32_t _unregisterForInterrupts() override {
    ++unregistered;
    return 0;
  }
  int registered = 0, unregistered = 0;
  int32_t refuse = 0;
};

class Interrupts : public PalKernel {
 protected:
  void SetUp() override {
    PalKernel::SetUp();
    group = new (0xFFFFFFFFu) CountingGroup;
    ASSERT_NE(group, nullptr);
  }
  void TearDown() override {
    for (tBusInterruptLine *l : lines) delete l;  // the last one drops the group
    if (lines.empty()) tBusRegisteredBaseClass::destroy(group);
    PalKernel::TearDown();
  }
  // A line of its own bus with one entry answering from the script.
  tInterruptGroup::tISRData *addLine(std::string name, std::vector<tBusInterruptStatusCode> answers = {0},
                                     bool secondary = false) {
    buses.emplace_back(new CountingBus);
    if (!lines.empty()) ++group->referenceCount;  // each line owns one reference
    lines.push_back(new tBusInterruptLine(buses.back().get(), group));
    return attach(lines.back(), 0, name, answers, secondary);
  }
  tInterruptGroup::tISRData *attach(tBusInterruptLine *line, unsigned priority, std::string name,
                                    std::vector<tBusInterruptStatusCode> answers = {0}, bool secondary = false) {
    resolvers.emplace_back(new ScriptedResolver(name, &log, answers));
    iBusInterruptResolver *primary = resolvers.back().get();
    iBusInterruptResolver *second = nullptr;
    if (secondary) {
      resolvers.emplace_back(new ScriptedResolver(name + "'", &log));
      second = resolvers.back().get();
    }
    int32_t st = 0;
    tInterruptGroup::tISRData *e = line->attach(priority, 0, primary, second, 0, &st);
    EXPECT_EQ(st, 0);
    return e;
  }
  int32_t service(uint32_t level) {
    log.clear();
    return group->_serviceHardwareInterrupt(tInterruptGroup::tInterruptGroupServiceLevel(level));
  }
  CountingGroup *group = nullptr;
  std::vector<std::unique_ptr<CountingBus>> buses;
  std::vector<tBusInterruptLine *> lines;
  std::vector<std::unique_ptr<ScriptedResolver>> resolvers;
  std::string log;
};

TEST_F(Interrupts, OnePassWalksEveryLineOnceFromTheRoundRobinStart) {
  addLine("0");
  addLine("1", {0, 1}, true);  // claims in the second pass
  addLine("2");
  EXPECT_EQ(group->getLineCount(), 3u);
  EXPECT_EQ(service(0), 0);
  EXPECT_EQ(log, "0 1 2");
  EXPECT_EQ(group->getStartIndex(), 1u);
  EXPECT_EQ(service(1), 1);  // the claim flushes line 1's bus and runs its secondary; the walk goes on
  EXPECT_EQ(log, "1 1' 2 0");
  EXPECT_EQ(buses[1]->flushes, 1);
  EXPECT_EQ(group->getStartIndex(), 2u);
  EXPECT_EQ(service(5), 1);
  EXPECT_EQ(log, "2 0 1 1'");
  EXPECT_EQ(group->getStartIndex(), 0u);
  EXPECT_FALSE(group->servicing.load());
  EXPECT_EQ(group->ownerThread.load(), 0u);
}

TEST_F(Interrupts, ASingleLineStopsAtTheFirstAnswer) {
  tInterruptGroup::tISRData *first = addLine("a", {2, 1, 0}, true);
  attach(lines[0], 0, "b", {7});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(service(0), 2);  // completely handled: no flush, no secondary, no later entry
  EXPECT_EQ(log, "a");
  EXPECT_EQ(buses[0]->flushes, 0);
  EXPECT_EQ(service(2), 1);
  EXPECT_EQ(log, "a a'");
  EXPECT_EQ(buses[0]->flushes, 1);
  EXPECT_EQ(service(0), 7);
  EXPECT_EQ(log, "a b");
  EXPECT_EQ(service(6), -50150);
  EXPECT_EQ(log, "");
  EXPECT_EQ(group->_serviceHardwareInterrupt(tInterruptGroup::tInterruptGroupServiceLevel(~0u)), -50150);
}

TEST_F(Interrupts, PollRepeatsUntilACleanRound) {
  addLine("0");
  addLine("1", {1, 0});
  addLine("2");
  for (uint32_t level : {3u, 4u}) {
    resolvers[1]->calls = 0;
    group->lines->start = 0;
    EXPECT_EQ(service(level), 1) << level;
    EXPECT_EQ(log, "0 1 2 0 1 2") << level;
    EXPECT_EQ(group->getStartIndex(), 1u);
  }
  EXPECT_EQ(service(3), 0);  // nothing claims: one round
  EXPECT_EQ(log, "1 2 0");

  // A single line is polled like several.
  auto *single = new (0xFFFFFFFFu) tInterruptGroupSimulated;
  CountingBus bus;
  auto *line = new tBusInterruptLine(&bus, single);
  ScriptedResolver x("x", &log, {2, 2, 0});
  int32_t st = 0;
  ASSERT_NE(line->attach(0, 0, &x, nullptr, 0, &st), nullptr);
  log.clear();
  EXPECT_EQ(single->_serviceHardwareInterrupt(tInterruptGroup::tInterruptGroupServiceLevel(4)), 1);
  EXPECT_EQ(log, "x x x");
  delete line;
}

TEST_F(Interrupts, EntriesRunByDescendingPriorityEqualOnesInArrivalOrder) {
  addLine("5a");
  lines[0]->detach(lines[0]->entries->items[0], nullptr);  // the line leaves with its only entry
  EXPECT_EQ(group->getLineCount(), 0u);
  for (auto [priority, name] :
       std::vector<std::pair<unsigned, std::string>>{{5, "5a"}, {9, "9"}, {5, "5b"}, {0, "0"}, {9, "9b"}})
    ASSERT_NE(attach(lines[0], priority, name), nullptr);
  EXPECT_EQ(lines[0]->getEntryCount(), 5u);
  EXPECT_EQ(lines[0]->entries->capacity, 8u);
  EXPECT_EQ(service(0), 0);
  EXPECT_EQ(log, "9 9b 5a 5b 0");
}

TEST_F(Interrupts, TheGroupIsHookedWhileItHasLinesAndLinesWhileTheyHaveEntries) {
  tInterruptGroup::tISRData *a = addLine("a");
  tInterruptGroup::tISRData *b = attach(lines[0], 1, "b");
  tInterruptGroup::tISRData *c = addLine("c");
  EXPECT_EQ(group->registered, 1);
  EXPECT_EQ(group->getLineCount(), 2u);

  // Warnings only into a zero status; the entry stays where it is.
  int32_t st = 0;
  tInterruptGroup::tISRData *none = nullptr;
  lines[0]->detach(none, &st);
  EXPECT_EQ(st, 50004);
  tInterruptGroup::tISRData *foreign = c;
  lines[0]->detach(foreign, &(st = 0));
  EXPECT_EQ(st, 50004);
  EXPECT_EQ(foreign, c);
  lines[0]->detach(foreign, &(st = -1));
  EXPECT_EQ(st, -1);

  lines[0]->detach(b, &(st = 0));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(group->getLineCount(), 2u);
  lines[0]->detach(a, &st);  // the line's last entry: the line leaves
  EXPECT_EQ(group->getLineCount(), 1u);
  EXPECT_EQ(lines[0]->attached, nullptr);
  EXPECT_EQ(group->unregistered, 0);
  tInterruptGroup::tISRData stale{group, lines[0], 0, 0, nullptr, nullptr, nullptr, 0};
  tInterruptGroup::tISRData *staleRef = &stale;
  lines[0]->detach(staleRef, &st);
  EXPECT_EQ(st, 50102);            // the line has no entries
  lines[1]->detach(c, &(st = 0));  // the last line: unhooked
  EXPECT_EQ(group->getLineCount(), 0u);
  EXPECT_EQ(group->unregistered, 1);
  EXPECT_EQ(service(0), 0);
  EXPECT_EQ(log, "");

  // A line null or a line not attached.
  tBusInterruptLine *nullLine = nullptr;
  EXPECT_EQ(group->attachLine(nullptr, &(st = 0)), nullptr);
  EXPECT_EQ(st, -50004);
  group->detachLine(nullLine, &(st = 0));
  EXPECT_EQ(st, 50004);
  ASSERT_NE(addLine("d"), nullptr);
  tBusInterruptLine *stranger = lines[0];
  group->detachLine(stranger, &(st = 0));
  EXPECT_EQ(st, 50004);
  EXPECT_EQ(group->getLineCount(), 1u);
}

TEST_F(Interrupts, ARefusedHookLeavesNothingAttached) {
  group->refuse = -50202;
  int32_t st = 0;
  buses.emplace_back(new CountingBus);
  lines.push_back(new tBusInterruptLine(buses.back().get(), group));
  ScriptedResolver r("r", &log);
  EXPECT_EQ(lines[0]->attach(0, 0, &r, &r, 0, &st), nullptr);
  EXPECT_EQ(st, -50202);
  EXPECT_EQ(lines[0]->entries, nullptr);
  EXPECT_EQ(group->getLineCount(), 0u);
  EXPECT_EQ(lines[0]->attach(0, 0, &r, nullptr, 0, &st), nullptr);  // an error already: nothing tried
  EXPECT_EQ(group->registered, 1);
  group->refuse = 0;
  EXPECT_NE(lines[0]->attach(0, 0, &r, nullptr, 0, &(st = 0)), nullptr);
  EXPECT_EQ(group->registered, 2);
}

// Function resolvers made for a reservation go with their entry, also when
// the line is destroyed with entries on it; a registered group is shared by
// id until its last line drops it.
tBusInterruptStatusCode answerContext(void *context) { return *static_cast<tBusInterruptStatusCode *>(context); }

TEST_F(Interrupts, OwnedResolversGoWithTheirEntryAndRegisteredGroupsAreShared) {
  auto *shared = new (77) tInterruptGroupSimulated;
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(new (77) tInterruptGroupSimulated, nullptr);  // the id is taken
  tInterruptGroup *found = tInterruptGroup::find(77);
  EXPECT_EQ(found, shared);
  CountingBus bus1, bus2;
  auto *first = new tBusInterruptLine(&bus1, shared);
  auto *second = new tBusInterruptLine(&bus2, found);
  tBusInterruptStatusCode one = 1, two = 2, zero = 0;
  int32_t st = 0;
  ASSERT_NE(first->attach(0, 0, new tBusFunctionResolver(answerContext, &zero), nullptr, 1, &st), nullptr);
  ASSERT_NE(second->attach(3, 0, new tBusFunctionResolver(answerContext, &one),
                           new tBusFunctionResolver(answerContext, &zero), 1, &st),
            nullptr);
  ASSERT_NE(second->attach(3, 0, new tBusFunctionResolver(answerContext, &two), nullptr, 1, &st), nullptr);
  EXPECT_EQ(shared->getLineCount(), 2u);
  EXPECT_EQ(shared->_serviceHardwareInterrupt(tInterruptGroup::tInterruptGroupServiceLevel(0)), 1);
  EXPECT_EQ(bus2.flushes, 1);
  EXPECT_EQ(st, 0);
  delete second;  // its two entries and their resolvers go
  EXPECT_EQ(shared->getLineCount(), 1u);
  EXPECT_EQ(tInterruptGroup::find(77), shared);
  tBusRegisteredBaseClass::destroy(shared);
  delete first;  // the last reference
  EXPECT_EQ(tInterruptGroup::find(77), nullptr);
}

// An atomic operation run by a resolver, or by an operation already inside
// the group's atomic context, runs at once on that thread.
struct Nested : iBusAtomicOperation {
  Nested(tInterruptGroup *g, int depth) : group(g), depth(depth) {}
  int32_t operateAtomically() override {
    if (depth == 0) return 5;
    Nested inner(group, depth - 1);
    return group->runAtomicOperation(inner) + 1;
  }
  tInterruptGroup *group;
  int depth;
};

struct AtomicFromResolver : iBusInterruptResolver {
  tBusInterruptStatusCode resolve() override {
    Nested op(line->getGroup(), 1);
    int32_t st = 0;
    line->runAtomicOperation(op, &st);
    result = st;
    return 0;
  }
  tBusInterruptLine *line = nullptr;
  int32_t result = 0;
};

TEST_F(Interrupts, AtomicOperationsNestOnTheOwningThread) {
  Nested op(group, 3);
  EXPECT_EQ(group->runAtomicOperation(op), 8);
  buses.emplace_back(new CountingBus);
  lines.push_back(new tBusInterruptLine(buses.back().get(), group));
  AtomicFromResolver r;
  r.line = lines[0];
  int32_t st = 0;
  ASSERT_NE(lines[0]->attach(0, 0, &r, nullptr, 0, &st), nullptr);
  EXPECT_EQ(service(0), 0);
  EXPECT_EQ(r.result, 6);
  EXPECT_FALSE(group->isLocked());  // the simulated group never sets it
}

}  // namespace
