/*
 * Writes trace lines to a log file, stderr or stdout, as the target bits select, and reads its
 * settings from an INI file in the system directory. Initialize must run first, because
 * TraceOutput with a kind drops lines while no mutex exists. The file is opened on the first line
 * and closed for good once free space falls below the threshold. Cleanup closes the file and
 * removes the mutex but keeps the chosen file name, so a later Initialize appends to the same
 * file. Argument records format themselves as "name=value " pairs.
 */
#include "qv/syscfg/Tracer.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <sstream>

#include "qv/foundation/osdep/Mutex.h"
#include "qv/foundation/osdep/Path.h"
#include "qv/foundation/osdep/Thread.h"
#include "qv/foundation/osdep/Time.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/ini/qvini.h"

namespace osdep = qv::dsc::osdep;
using qv::dsc::NarrowString;
using qv::dsc::WideString;

ztTracer::SeverityLevel ztTracer::gs_traceMask = 0;

namespace {

// Every tracer in the process shares this state; lines written through TraceOutput with a kind are
// serialized by gs_traceSync.
ztTracer::TraceTarget gs_traceTarget = ztTracer::kTargetStderr;
long long gs_traceLowDiskThreshold = 0;
osdep::Mutex* gs_traceSync = nullptr;
char gs_traceFilePath[256];
char gs_traceFileName[256];
char gs_traceBaseName[256];
FILE* gs_traceFileHandle = nullptr;
// Nothing here clears this flag, so after a low-disk event the file is not reopened in this
// process.
bool gs_traceLowDiskCondition = false;

const char kLowDiskLine[] = "** Available disk space is below the desired threshold. Aborting tracing. **";

// Free bytes of the log directory's file system; -1 when unknown.
long long freeSpace() {
  struct statvfs st;
  // A failing statvfs gives -1, which belowThreshold treats as low disk whenever a threshold is
  // set.
  if (statvfs(gs_traceFilePath, &st) != 0) return -1;
  return static_cast<long long>(st.f_bfree) * static_cast<long long>(st.f_bsize);
}

// A zero threshold turns the check off.
bool belowThreshold() { return gs_traceLowDiskThreshold != 0 && freeSpace() < gs_traceLowDiskThreshold; }

void closeFile() {
  if (!gs_traceFileHandle) return;
  // fclose is retried while a signal interrupts it.
  while (std::fclose(gs_traceFileHandle) != 0 && errno == EINTR) {
  }
  gs_traceFileHandle = nullptr;
}

// The name is predictable and the folder shared by every user: never follow
// a link planted under it, and never make the file writable by others.
FILE* openLog() {
  int fd = ::open(gs_traceFileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "a");
  // If fdopen fails, the descriptor is closed here because no FILE owns it.
  if (!f) ::close(fd);
  return f;
}

WideString localTimeText(unsigned fractionDigits) {
  return osdep::AbsTimeToString(osdep::CurrentSystemTime(), L"%Y%m%d", L"%H%M%S", fractionDigits,
                                osdep::TimeStringLocal, false, nullptr, osdep::DecimalSeparatorLocale);
}

}  // namespace

const char* ztTracer::LogFileName() { return gs_traceFileName; }

void ztTracer::Initialize(SeverityLevel severity, TraceTarget target, const wchar_t* logDirectory,
                          long lowDiskThreshold) {
  gs_traceMask = severity;
  gs_traceTarget = target;
  gs_traceLowDiskThreshold = lowDiskThreshold;
  // The mask, target and threshold change on every call. The names and the mutex are set only on
  // the first call after start or after Cleanup.
  if (gs_traceSync) return;
  try {
    if (!gs_traceBaseName[0]) {
      NarrowString stamp(localTimeText(0));
      // The character after the eight-digit date becomes '_'. The process id follows in eight hex
      // digits, so process 0x1A2B ends the name with "-ztTracer-00001A2B.log".
      if (stamp.length() > 8) stamp[8] = '_';
      std::snprintf(gs_traceBaseName, sizeof gs_traceBaseName, "%s-ztTracer-%08lX.log", stamp.c_str(),
                    static_cast<unsigned long>(::getpid()));
    }
    gs_traceSync = new osdep::Mutex(WideString(gs_traceBaseName));
    // A file name that is already set is kept. Without the file bit or a directory, no file is
    // written.
    if (!gs_traceFileName[0] && (target & kTargetFile) && logDirectory) {
      NarrowString dir{WideString(logDirectory)};
      // A missing trailing '/' or '\\' is added, so "/var/log" becomes "/var/log/".
      if (dir.empty() || (dir[dir.length() - 1] != '/' && dir[dir.length() - 1] != '\\')) dir += "/";
      // A path that does not fit is not cut short into another folder: no
      // file target then.
      if (dir.length() < sizeof gs_traceFilePath) {
        std::snprintf(gs_traceFilePath, sizeof gs_traceFilePath, "%s", dir.c_str());
        if (std::snprintf(gs_traceFileName, sizeof gs_traceFileName, "%s%s", gs_traceFilePath, gs_traceBaseName) < 0)
          gs_traceFileName[0] = 0;
      }
    }
  } catch (...) {
    // Tracing is a diagnostic: a failure leaves the tracer as it was.
  }
}

void ztTracer::TraceOutput(const char* line) {
  if (gs_traceTarget & kTargetFile) {
    // Opening waits for the first line and is skipped once low disk has been seen.
    if (!gs_traceFileHandle && !gs_traceLowDiskCondition && gs_traceFileName[0]) {
      if (belowThreshold())
        gs_traceLowDiskCondition = true;
      else
        gs_traceFileHandle = openLog();
    }
    if (gs_traceFileHandle) {
      // Free space is checked before every write. When it is low, a notice replaces the line and
      // the file is closed after it.
      if (belowThreshold()) {
        gs_traceLowDiskCondition = true;
        line = kLowDiskLine;
      }
      std::fputs(line, gs_traceFileHandle);
      std::fputs("\n", gs_traceFileHandle);
      std::fflush(gs_traceFileHandle);
      if (gs_traceLowDiskCondition) closeFile();
    }
  }
  // After a low-disk switch, line points at the notice, so stderr and stdout also get the notice
  // instead of the message.
  if (gs_traceTarget & kTargetStderr) std::fprintf(stderr, "%s\n", line);
  if (gs_traceTarget & kTargetStdout) std::printf("%s\n", line);
}

void ztTracer::TraceOutput(char kind, const char* message, bool withThreadAndTime) {
  // Before Initialize and after Cleanup, nothing is written.
  if (!gs_traceSync) return;
  try {
    gs_traceSync->lock();
  } catch (...) {
    return;
  }
  char buffer[2048];
  // A message longer than the buffer is cut, and a null message prints as empty after the kind
  // character.
  std::snprintf(buffer, sizeof buffer, "%c %s", kind, message ? message : "");
  TraceOutput(buffer);
  // The thread and time line is written under the same lock, so it directly follows its message.
  if (withThreadAndTime) {
    // Failures in this block are swallowed so that the unlock below is still reached.
    try {
      NarrowString thread(osdep::ThreadID::getCallingID().getDisplayStringHex());
      NarrowString when(localTimeText(3));
      std::snprintf(buffer, sizeof buffer, "  Thread = 0x%s, Time = %s", thread.c_str(), when.c_str());
      TraceOutput(buffer);
    } catch (...) {
    }
  }
  gs_traceSync->unlock();
}

void ztTracer::TraceArgsHelper(const ztTracer& record) {
  // The shown formatters cut the record's text to 1023 characters before the kind is added.
  char text[1024];
  TraceOutput(record.kind(), record.GetStringContentsA(text, sizeof text), true);
}

void ztTracer::Cleanup() {
  closeFile();
  delete gs_traceSync;
  gs_traceSync = nullptr;
}

namespace {
char* copyOut(const std::string& s, char* buffer, std::size_t size) {
  // A zero size writes nothing. Otherwise at most size-1 characters and a terminator are written,
  // so "abcdef" into 4 bytes gives "abc".
  if (!size) return buffer;
  const std::size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(buffer, s.data(), n);
  buffer[n] = 0;
  return buffer;
}
}  // namespace

char* ztTracerX::GetStringContentsA(char* buffer, std::size_t size) const {
  std::ostringstream os;
  os << "Func: " << signature_ << " Args: ";
  // Each argument formats itself through its own format function, appending "name=value ".
  for (unsigned i = 0; i < argc_; ++i) args_[i].format(os, args_[i]);
  return copyOut(os.str(), buffer, size);
}

char* ztTracer0::GetStringContentsA(char* buffer, std::size_t size) const {
  return copyOut(std::string("Func: ") + signature_, buffer, size);
}

namespace {
template <class F>
void formatArg(std::ostream& os, const ztTracerArg& arg, F value) {
  os << arg.name;
  // A null value pointer prints as "name=(NULL) ".
  if (!arg.value) {
    os << "=(NULL) ";
    return;
  }
  os << "=";
  value();
  os << " ";
}
}  // namespace

template <>
void ztTracerStringContents<int>(std::ostream& os, const ztTracerArg& a) {
  formatArg(os, a, [&] { os << *static_cast<const int*>(a.value); });
}
template <>
void ztTracerStringContents<unsigned>(std::ostream& os, const ztTracerArg& a) {
  formatArg(os, a, [&] { os << *static_cast<const unsigned*>(a.value); });
}
template <>
void ztTracerStringContents<void*>(std::ostream& os, const ztTracerArg& a) {
  formatArg(os, a, [&] { os << *static_cast<void* const*>(a.value); });
}
template <>
void ztTracerStringContents<const wchar_t*>(std::ostream& os, const ztTracerArg& a) {
  // Prints the address the pointer holds, not the text it points to.
  formatArg(os, a, [&] { os << static_cast<const void*>(*static_cast<const wchar_t* const*>(a.value)); });
}
template <>
void ztTracerStringContents<_GUID>(std::ostream& os, const ztTracerArg& a) {
  formatArg(os, a, [&] { os << NarrowString(GuidToText(*static_cast<const _GUID*>(a.value))).c_str(); });
}

WideString ztSysGetLogDir(NarrowString& optionsFile) {
  // The options file lives in the system directory, and the log directory sits under the common
  // application data directory and always ends in a slash.
  optionsFile = NarrowString(osdep::path::Join(osdep::GetSysDirectory(), WideString(L"qvsysdiag.ini")));
  WideString dir = osdep::path::Join(osdep::GetCommonAppDataDirectory(), WideString(L"qvsyslog"));
  osdep::path::MakePathEndInSlash(dir);
  if (!osdep::path::IsDirectory(dir.c_str())) {
    try {
      // Every user's tools log here; the sticky bit keeps each user's files
      // safe from the others.
      osdep::CreateSharedUnixDir(dir);
    } catch (...) {
      // The log file then cannot be opened; that is all.
    }
  }
  return dir;
}

void ztSysInitializeDiagnosticOptions(WideString& logDir, long& lowDiskThreshold, ztTracer::SeverityLevel& severity,
                                      ztTracer::TraceTarget& target) {
  NarrowString options;
  logDir = ztSysGetLogDir(options);
  // These defaults apply to any key not read: severity 1, target 1 and threshold 0, which turns
  // the low-disk check off. A missing or unreadable INI file leaves all three.
  unsigned sev = 1, tgt = 1, low = 0;
  if (IniHandle h = IniNew(0)) {
    if (IniReadFromFile(h, options.c_str()) == 0) {
      auto read = [&](const char* key, unsigned& v) {
        // The "syscfgcore" section wins; "AllComponents" is read only when that read does not
        // return 1.
        if (IniGetUInt(h, "syscfgcore", key, &v) != 1) IniGetUInt(h, "AllComponents", key, &v);
      };
      read("Severity", sev);
      read("Target", tgt);
      read("LowDiskThreshold", low);
    }
    IniDispose(h);
  }
  severity = sev;
  target = tgt;
  lowDiskThreshold = static_cast<long>(low);
}
