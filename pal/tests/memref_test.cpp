// A process's memory requests through the user library, run in client
// processes (each has its own memory manager): where requests of each size,
// alignment and flag go, sizes beyond 32 bits, the operators, and how the
// library's plain operators bind for a program that links it and for one
// that loads it later.
#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kernelhost::ClientProcess;

// Page-locked memory needs the kernel host, which a client's first page
// lock starts.
struct Environment : ::testing::Environment {
  void SetUp() override { kernelhost::installPalkern(PALKERN_MODULE); }
};
const auto *sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Lines up to "end", keyed by their first two words.
std::map<std::string, std::string> run(const std::string &program, const std::vector<std::string> &args) {
  ClientProcess c(program, args);
  std::map<std::string, std::string> lines;
  for (std::string l = c.line(); !l.empty() && l != "end"; l = c.line()) {
    std::istringstream in(l);
    std::string a, b, rest;
    in >> a >> b;
    std::getline(in, rest);
    lines[a + " " + b] = rest.empty() ? "" : rest.substr(1);
  }
  EXPECT_EQ(0, c.wait());
  return lines;
}

TEST(MemRef, RequestsGoToTheHeapTheirSizeAlignmentAndFlagsName) {
  auto lines = run(MEMREF_CLIENT, {"routing"});
  const std::map<std::string, std::string> expected = {
      {"route 64@16", "fixed 0 size=64 aligned=1"},       {"route 64@32", "public 0 size=64 aligned=1"},
      {"route 65@16", "public 0 size=65 aligned=1"},      {"route 10@16", "fixed 0 size=10 aligned=1"},
      {"route 63999f4", "locked 0 size=63999 aligned=1"}, {"route 64000f4", "single 0 size=64000 aligned=1"},
      {"route 64000", "single 0 size=64000 aligned=1"},   {"route f8", "none -50256 size=0 aligned=1"},
      {"route f32", "none -50256 size=0 aligned=1"},      {"route f1", "public 0 size=100 aligned=1"},
  };
  for (const auto &[key, value] : expected) {
    EXPECT_EQ(value, lines[key]) << key;
    // Every block goes back (a single-block heap with it); the reference
    // is empty afterwards.
    EXPECT_EQ("0 handle=0", lines["freed " + key.substr(6)]) << key;
  }
}

TEST(MemRef, SizesBeyond32BitsAreRefusedInEveryForm) {
  auto lines = run(MEMREF_CLIENT, {"big"});
  for (const char *form : {"allocate", "allocateLocked", "external", "externalNonShared", "heapLocal", "heapFixed",
                           "crt", "crtFlags", "new", "newHeap", "map", "openShared", "older"})
    EXPECT_EQ("-50175 1", lines[std::string("big ") + form]) << form;
  // Runtime memory needs 16 bytes more than the request.
  EXPECT_EQ("-50005 1", lines["big new16"]);
  // A request of 0 is a 16-byte runtime allocation: marker and size 0.
  EXPECT_EQ("fefefefe 0", lines["zero 1"]);
}

TEST(MemRef, AnyDeleteFreesWhatAnyNewMade) {
  auto lines = run(MEMREF_CLIENT, {"newdelete"});
  // Flags 4: a page-locked block, freed by a plain delete[].
  std::istringstream flagged(lines["flagged locked"]);
  int status = 1, before = 0, after = 0;
  flagged >> status >> before >> after;
  EXPECT_EQ(0, status);
  EXPECT_EQ(before - 1, after);
  EXPECT_TRUE(lines.count("heap 0"));
  // A block of the caller's heap, freed by a plain delete.
  EXPECT_EQ("1 0", lines["heapref 1"]);
  // Nothing left in use: the heap goes without the in-use warning.
  EXPECT_TRUE(lines.count("destroy 0"));
  EXPECT_TRUE(lines.count("older -50254"));
}

TEST(MemRef, NamedSharedMemoryOfAReferenceGoesThroughTheKernel) {
  auto lines = run(MEMREF_CLIENT, {"shared"});
  // A new name gets a block of the public floating shared heap; opening it
  // again gives the same block.
  EXPECT_EQ("0 1", lines["open create"]);
  EXPECT_EQ("0 1", lines["open join"]);
  EXPECT_EQ("0 1", lines["close all"]);
}

// A stacks line: per stack "entry:LKM" (listed in the shared list, locked
// by the kernel, mapped into its copy of the list), after the word.
struct StackView {
  unsigned entry;
  std::string flags;
};
std::vector<StackView> stacksOf(const std::string &line, const std::string &word) {
  std::istringstream in(line);
  std::string w, item;
  in >> w;
  EXPECT_EQ(word, w) << line;
  std::vector<StackView> out;
  while (in >> item) out.push_back({unsigned(std::stoul(item)), item.substr(item.find(':') + 1)});
  return out;
}
std::string step(ClientProcess &c, const std::string &command) {
  c.send(command);
  EXPECT_EQ("status 0", c.line()) << command;
  return c.line();
}

TEST(MemRef, TheKernelResolvesAProcesssHandlesOnceItsConnectionOpens) {
  ClientProcess a(STACKS_CLIENT, {});
  // Start-up takes an entry of the shared list but leaves the kernel alone.
  auto start = stacksOf(a.line(), "start");
  ASSERT_EQ(1u, start.size());
  EXPECT_EQ("100", start[0].flags);
  // The connection's open locks the stacks (the kernel resolves their
  // handles) and maps the list for the first process to ask.
  auto open = stacksOf(step(a, "open"), "open");
  ASSERT_EQ(1u, open.size());
  EXPECT_EQ("110", open[0].flags);

  // A second process takes other entries; its list is not mapped while the
  // first is attached.
  ClientProcess b(STACKS_CLIENT, {});
  auto second = stacksOf(b.line(), "start");
  ASSERT_EQ(1u, second.size());
  EXPECT_NE(open[0].entry, second[0].entry);
  EXPECT_EQ("110", stacksOf(step(b, "open"), "open").at(0).flags);
  // Stacks made later are announced when they are made: the kernel writes
  // the address of the first process's into the mapped list only.
  auto bGrown = stacksOf(step(b, "grow"), "grow");
  auto aGrown = stacksOf(step(a, "grow"), "grow");
  ASSERT_EQ(2u, bGrown.size());
  ASSERT_EQ(2u, aGrown.size());
  EXPECT_EQ("110", bGrown[1].flags);
  EXPECT_EQ("111", aGrown[1].flags);
  std::set<unsigned> entries;
  for (const auto &v : aGrown) entries.insert(v.entry);
  for (const auto &v : bGrown) entries.insert(v.entry);
  EXPECT_EQ(4u, entries.size());  // no entry names two processes' stacks
  b.send("quit");
  EXPECT_EQ(0, b.wait());
  a.send("quit");
  EXPECT_EQ(0, a.wait());
}

TEST(MemRef, TheLibrarysOwnPlainNewAndDeleteStayOnePair) {
  // Linked: the operators are exported, and the library's own uses bind to
  // them whatever allocator the program's global new is.
  auto linked = run(MEMREF_CLIENT, {"binding"});
  EXPECT_TRUE(linked.count("exported 1"));
  EXPECT_EQ("8", linked["own fefefefe"]);
  EXPECT_TRUE(linked.count("foreign ok"));
  // Loaded later, local to a program with the runtime's own operators.
  auto loaded = run(MEMREF_DLOPEN_CLIENT, {PALUSER_LIBRARY});
  EXPECT_EQ("8", loaded["own fefefefe"]);
  EXPECT_TRUE(loaded.count("foreign ok"));
}

}  // namespace
