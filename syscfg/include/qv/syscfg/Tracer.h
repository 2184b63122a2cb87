// The framework's process-wide text trace: a severity mask that callers test,
// lines to a per-process log file, standard output and/or standard error,
// a low-disk guard, and entry/exit records that print a function's
// signature and named arguments. Options come from /etc/qvsysdiag.ini.
#pragma once

#include <cstddef>
#include <cstdio>
#include <iosfwd>

#include "qv/foundation/String.h"
#include "qv/syscfg/ComTypes.h"

namespace qv::dsc::osdep {
class Mutex;
}

namespace Lumwick {
class IStringObjectA {
 public:
  virtual char* GetStringContentsA(char* buffer, std::size_t size) const = 0;

 protected:
  ~IStringObjectA() = default;
};
}  // namespace Lumwick

struct ztTracerArg;
typedef void (*ztTracerFormatter)(std::ostream& os, const ztTracerArg& arg);

struct ztTracerArg {
  const char* name;
  const void* value;  // null prints "(NULL)"
  ztTracerFormatter format;
};

// Appends name, "=", the value and a space.
template <class T>
void ztTracerStringContents(std::ostream& os, const ztTracerArg& arg);

template <class T>
ztTracerArg ztTraceArg(const char* name, const T* value) {
  return {name, value, &ztTracerStringContents<T>};
}

class ztTracer : public Lumwick::IStringObjectA {
 public:
  typedef std::uint32_t SeverityLevel;
  typedef std::uint32_t TraceTarget;
  enum : SeverityLevel { kError = 0x01, kWarning = 0x02, kCalls = 0x10 };
  enum : TraceTarget { kTargetFile = 0x1, kTargetStdout = 0x2, kTargetStderr = 0x4 };

  static SeverityLevel gs_traceMask;

  static void Initialize(SeverityLevel severity, TraceTarget target, const wchar_t* logDirectory,
                         long lowDiskThreshold);
  static SeverityLevel GetTraceMask() { return gs_traceMask; }
  // Under the tracer's mutex: "<kind> <message>", and with the flag a line
  // with the thread and the time. Nothing before Initialize.
  static void TraceOutput(char kind, const char* message, bool withThreadAndTime);
  // One line to the targets; the caller serialises.
  static void TraceOutput(const char* line);
  static void TraceArgsHelper(const ztTracer& record);
  static void Cleanup();

  // The log file's full path; empty before a file target was set up.
  static const char* LogFileName();

  char kind() const { return kind_; }

 protected:
  ztTracer(char kind, SeverityLevel mask, const char* signature)
      : kind_(kind), mask_(mask), signature_(signature) {}
  ~ztTracer() = default;

  char kind_;
  SeverityLevel mask_;
  const char* signature_;
};

class ztTracerX : public ztTracer {
 public:
  ztTracerX(char kind, SeverityLevel mask, const char* signature, unsigned argc, const ztTracerArg* args)
      : ztTracer(kind, mask, signature), argc_(argc), args_(args) {}
  char* GetStringContentsA(char* buffer, std::size_t size) const override;

 private:
  unsigned argc_;
  const ztTracerArg* args_;
};

class ztTracer0 : public ztTracer {
 public:
  ztTracer0(char kind, SeverityLevel mask, const char* signature) : ztTracer(kind, mask, signature) {}
  char* GetStringContentsA(char* buffer, std::size_t size) const override;
};

// The log directory (common application-data directory + "qvsyslog/",
// created when missing) and the options file's path.
qv::dsc::WideString ztSysGetLogDir(qv::dsc::NarrowString& optionsFile);
void ztSysInitializeDiagnosticOptions(qv::dsc::WideString& logDir, long& lowDiskThreshold,
                                      ztTracer::SeverityLevel& severity, ztTracer::TraceTarget& target);
