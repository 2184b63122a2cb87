/*
 * Checks the tracer end to end: options read from /etc/qvsysdiag.ini, the log directory and its
 * permissions, the log file name and record layout, a planted link at the log path, and the
 * low-disk threshold. Tests that write /etc run only inside the sandbox, and each starts with no
 * options file. Tracing scenarios run in forked children. Inside a child, CHECK prints the failed
 * condition and makes the scenario return false, so the child exits with 1 and the parent's ASSERT
 * sees it.
 */
#include "qv/syscfg/Tracer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "qv/foundation/String.h"

namespace {

// The options file lives in /etc: only ever write it inside the sandbox.
bool inSandbox() {
  // mountinfo lists this process's mounts; a mount at /etc whose line mentions sandbox-etc marks
  // the sandbox.
  std::ifstream m("/proc/self/mountinfo");
  std::string line;
  while (std::getline(m, line))
    if (line.find(" /etc ") != std::string::npos && line.find("sandbox-etc") != std::string::npos) return true;
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat, not stat, so a symlink at the path counts as existing even when its target is missing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Each scenario runs in a child of its own: the tracer's state is per
// process and some of it (the low-disk condition) is never cleared.
#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);   \
      return false;                                                     \
    }                                                                   \
  } while (0)

int runInChild(const std::function<bool()>& f) {
  // Flushes stdio before fork so buffered output is not written twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = f();
    // _exit neither flushes stdio nor runs exit handlers, so the child's output is flushed here
    // first.
    std::fflush(nullptr);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Returns the child's exit code, or 128 plus the signal number if it was killed, so a crash
  // shows as nonzero.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string logDir() {
  qv::dsc::NarrowString options;
  // Asks the tracer for its log directory with empty options.
  return qv::dsc::NarrowString(ztSysGetLogDir(options)).c_str();
}

class TracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inSandbox()) GTEST_SKIP() << "writes /etc: run through ctest (the sandbox)";
    ::unlink("/etc/qvsysdiag.ini");
  }
};

}  // namespace

TEST_F(TracerTest, OptionsFileAndFallback) {
  struct Case {
    const char* ini;  // null: no file
    unsigned severity, target;
    long threshold;
  };
  // Defaults are severity 1, target 1, threshold 0. A syscfgcore value that is empty or not a
  // number falls back to AllComponents. Section names match regardless of case, and the
  // component's own Target beats the AllComponents one.
  const Case cases[] = {
      {nullptr, 1, 1, 0},
      {"[AllComponents]\nSeverity=5\n", 5, 1, 0},
      {"[syscfgcore]\nSeverity=abc\n[AllComponents]\nSeverity=7\n", 7, 1, 0},
      {"[syscfgcore]\nSeverity=\n[AllComponents]\nSeverity=3\n", 3, 1, 0},
      {"[SYSCFGCORE]\nTarget=6\nLowDiskThreshold=4096\n[AllComponents]\nTarget=2\n", 1, 6, 4096},
      {"not an ini file at all\n\x01\x02", 1, 1, 0},
  };
  for (const Case& c : cases) {
    ::unlink("/etc/qvsysdiag.ini");
    if (c.ini) std::ofstream("/etc/qvsysdiag.ini") << c.ini;
    qv::dsc::WideString dir;
    long threshold = -1;
    ztTracer::SeverityLevel severity = 0;
    ztTracer::TraceTarget target = 0;
    ztSysInitializeDiagnosticOptions(dir, threshold, severity, target);
    EXPECT_EQ(severity, c.severity) << (c.ini ? c.ini : "no file");
    EXPECT_EQ(target, c.target) << (c.ini ? c.ini : "no file");
    EXPECT_EQ(threshold, c.threshold) << (c.ini ? c.ini : "no file");
    // The directory never comes from the file.
    EXPECT_EQ(std::string(qv::dsc::NarrowString(dir).c_str()), "/Library/Preferences/Corvane/qvsyslog/");
  }
  // Every user's tools log here; none can remove another's files.
  struct stat st;
  ASSERT_EQ(::stat(logDir().c_str(), &st), 0);
  // 0777 plus the sticky bit 01000.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(TracerTest, FileNameLinesAndRecords) {
  const std::string dir = logDir();
  ASSERT_EQ(runInChild([&] {
              const qv::dsc::WideString wdir(dir.c_str());
              ztTracer::TraceOutput('>', "before initialisation", true);  // nothing at all
              ztTracer::Initialize(0x11, ztTracer::kTargetFile, wdir.c_str(), 0);
              const std::string name = ztTracer::LogFileName();
              char pid[16];
              // The name ends in the process id as eight uppercase hexadecimal digits, after a
              // date and time stamp.
              std::snprintf(pid, sizeof pid, "%08lX", static_cast<unsigned long>(::getpid()));
              CHECK(std::regex_match(name, std::regex(dir + "[0-9]{8}_[0-9]{6}-ztTracer-" + pid + "\\.log")));
              CHECK(!exists(name));  // no file before the first line

              int value = 5;
              void* pointer = reinterpret_cast<void*>(0x1234);
              const wchar_t* text = nullptr;
              const GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
              // Covers a value, a null pointer to a value, printed as (NULL); a pointer, printed
              // in hex; a null wide string, printed as 0; and a GUID.
              const ztTracerArg args[] = {ztTraceArg("count", &value), ztTraceArg<int>("missing", nullptr),
                                          ztTraceArg("p", &pointer), ztTraceArg("s", &text),
                                          ztTraceArg("id", &guid)};
              ztTracerX entry('>', ztTracer::kCalls, "HRESULT Expert::Call(int)", 5, args);
              char buffer[256];
              CHECK(std::string(entry.GetStringContentsA(buffer, sizeof buffer)) ==
                    "Func: HRESULT Expert::Call(int) Args: count=5 missing=(NULL) p=0x1234 s=0 "
                    "id={12345678-9ABC-DEF0-0102-030405060708} ");
              // With a 12-byte buffer the text is cut to 11 characters plus the terminating NUL.
              CHECK(std::string(entry.GetStringContentsA(buffer, 12)) == "Func: HRESU");
              // Writes the entry's line to the log, followed by an indented Thread/Time line.
              ztTracer::TraceArgsHelper(entry);
              // The marker character starts the line, so ' ' produces the two-space indent seen in
              // the expected log.
              ztTracer::TraceOutput(' ', "Caught unexpected exception!", false);
              ztTracer0 exit('<', ztTracer::kCalls, "void f()");
              ztTracer::TraceArgsHelper(exit);

              // A second Initialize changes the masks, not the file name.
              ztTracer::Initialize(0x3, ztTracer::kTargetFile, L"/elsewhere", 0);
              CHECK(ztTracer::GetTraceMask() == 0x3);
              CHECK(name == ztTracer::LogFileName());
              ztTracer::Cleanup();
              ztTracer::TraceOutput('>', "after cleanup", false);  // nothing
              // A null directory keeps the existing name, and the new line is appended after the
              // earlier ones rather than replacing them.
              ztTracer::Initialize(0x1, ztTracer::kTargetFile, nullptr, 0);
              ztTracer::TraceOutput('!', "appended", false);
              ztTracer::Cleanup();

              const std::string log = readFile(name);
              const std::regex expected(
                  "> Func: HRESULT Expert::Call\\(int\\) Args: count=5 missing=\\(NULL\\) p=0x1234 s=0 "
                  "id=\\{12345678-9ABC-DEF0-0102-030405060708\\} \n"
                  "  Thread = 0x[0-9A-F]+, Time = [0-9]{8} [0-9]{6}[.,][0-9]{3}\n"
                  "  Caught unexpected exception!\n"
                  "< Func: void f\\(\\)\n"
                  "  Thread = 0x[0-9A-F]+, Time = [0-9 .,]+\n"
                  "! appended\n");
              if (!std::regex_match(log, expected)) std::fprintf(stderr, "log:\n%s", log.c_str());
              CHECK(std::regex_match(log, expected));
              struct stat st;
              // The log is readable by everyone but writable only by its owner.
              CHECK(::stat(name.c_str(), &st) == 0 && (st.st_mode & 0777) == 0644);
              return true;
            }),
            0);
}

// The log's name is predictable in a folder every user can write: a link
// planted under it is never followed.
TEST_F(TracerTest, PlantedLinkIsNotFollowed) {
  const std::string dir = logDir();
  ASSERT_EQ(runInChild([&] {
              const qv::dsc::WideString wdir(dir.c_str());
              ztTracer::Initialize(1, ztTracer::kTargetFile, wdir.c_str(), 0);
              const std::string victim = "/tmp/victim";
              std::ofstream(victim) << "keep\n";
              // The link is planted before the first line, which is when the tracer creates the
              // file.
              CHECK(::symlink(victim.c_str(), ztTracer::LogFileName()) == 0);
              ztTracer::TraceOutput('>', "line", false);
              ztTracer::Cleanup();
              // The victim's content is unchanged, so the tracer's open did not write through the
              // link.
              CHECK(readFile(victim) == "keep\n");
              return true;
            }),
            0);
}

TEST_F(TracerTest, LowDiskGuard) {
  const std::string dir = logDir();
  // Below the threshold at the first line: no file, standard error goes on.
  ASSERT_EQ(runInChild([&] {
              int pipefd[2];
              CHECK(::pipe(pipefd) == 0);
              ::dup2(pipefd[1], 2);
              const qv::dsc::WideString wdir(dir.c_str());
              // LONG_MAX as threshold means available space is always below it.
              ztTracer::Initialize(1, ztTracer::kTargetFile | ztTracer::kTargetStderr, wdir.c_str(), LONG_MAX);
              ztTracer::TraceOutput('>', "to stderr only", false);
              char buf[64] = {};
              CHECK(::read(pipefd[0], buf, sizeof buf - 1) > 0);
              CHECK(std::string(buf) == "> to stderr only\n");
              // The file target is refused, so no log exists, yet the stderr copy was still
              // written.
              CHECK(!exists(ztTracer::LogFileName()));
              return true;
            }),
            0);
  // Falling below while the file is open: one abort line, then no more.
  ASSERT_EQ(runInChild([&] {
              const qv::dsc::WideString wdir(dir.c_str());
              ztTracer::Initialize(1, ztTracer::kTargetFile, wdir.c_str(), 0);
              ztTracer::TraceOutput('>', "first", false);
              // Raising the threshold while the file is open makes the next line write the abort
              // notice in place of second.
              ztTracer::Initialize(1, ztTracer::kTargetFile, wdir.c_str(), LONG_MAX);
              ztTracer::TraceOutput('>', "second", false);
              // Lowering it again does not resume tracing: third never reaches the file.
              ztTracer::Initialize(1, ztTracer::kTargetFile, wdir.c_str(), 0);
              ztTracer::TraceOutput('>', "third", false);
              const std::string log = readFile(ztTracer::LogFileName());
              CHECK(log ==
                    "> first\n** Available disk space is below the desired threshold. Aborting tracing. **\n");
              return true;
            }),
            0);
}
