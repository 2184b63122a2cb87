// Debug trace lines.
#include "qv/pal/user/qvsdbg.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

namespace {
// Size of the stack buffer that each formatted line is built in, so the text of one line stops at
// 511 characters plus the terminator.
constexpr size_t kLineSize = 512;
}

extern "C" {

void qvsdbg_debugPrint_default(const char *text) { fputs(text, stderr); }
int qvsdbg_vsnprintf_default(char *buffer, size_t size, const char *format, va_list args) {
  return vsnprintf(buffer, size, format, args);
}
// Raising SIGTRAP stops a process that is being debugged at this point. The pause() loop
// afterwards makes sure the halt hook never returns to its caller.
void qvsdbg_halt_default(void) {
  raise(SIGTRAP);
  for (;;) pause();
}
int qvsdbg_blockBegin_default(void) { return 0; }
void qvsdbg_blockEnd_default(void) {}

// Every print path sends its output through these pointers, so assigning new functions replaces
// the output, formatting and halt behaviour without changing the callers.
void (*qvsdbg_debugPrint)(const char *) = qvsdbg_debugPrint_default;
int (*qvsdbg_vsnprintf)(char *, size_t, const char *, va_list) = qvsdbg_vsnprintf_default;
void (*qvsdbg_halt)(void) = qvsdbg_halt_default;
int (*qvsdbg_blockBegin)(void) = qvsdbg_blockBegin_default;
void (*qvsdbg_blockEnd)(void) = qvsdbg_blockEnd_default;
// qvsdbg_lprintf and qvsdbg_lprintfln drop any message whose level is below this threshold; the
// other print functions ignore it.
int32_t qvsdbg_level = 0x1000;
int32_t qvsdbg_prefixComponentWidth = 10;
int32_t qvsdbg_prefixFileWidth = 32;
int32_t qvsdbg_prefixLineNumberWidth = 4;
// Builds prefixes such as "[       net|long/path/file.cpp|0042] ". The component is padded to 10
// characters with spaces, the file keeps its last 32 characters and the line number is padded with
// zeros to 4 digits. The nullptr entry ends the list.
const qvsdbg_PrefixFn qvsdbg_prefixSpec_default[] = {
    qvsdbg_prefixBegin,     qvsdbg_prefixComponent, qvsdbg_prefixSeparator, qvsdbg_prefixFile,
    qvsdbg_prefixSeparator, qvsdbg_prefixLineNumber, qvsdbg_prefixEnd,      nullptr,
};
const qvsdbg_PrefixFn *qvsdbg_prefixSpec = qvsdbg_prefixSpec_default;

size_t qvsdbg_strlen(const char *text) { return text ? strlen(text) : 0; }

// Copies at most room bytes, terminator included, and returns where the terminator landed and how
// much room is left from there. With src "abc" and room 10, it writes "abc" and returns {dst+3,
// 7}. With room 3, it writes "ab" and returns {dst+2, 0}. A null src copies as an empty string.
qvsdbg_CopyResult qvsdbg_xstrncpy(char *dst, const char *src, size_t room) {
  if (room == 0) return {dst, 0};
  if (!src) src = "";
  for (size_t i = 0;; ++i) {
    if (src[i] == 0) {
      dst[i] = 0;
      return {dst + i, room - i};
    }
    dst[i] = src[i];
    if (i + 1 == room) {  // room used up: the last character becomes the terminator
      dst[i] = 0;
      return {dst + i, 0};
    }
  }
}

// Appends count strings to the text already in dst and returns the length with its terminator.
// With size 8, dst "ab" and arguments "cd" and "efgh", dst becomes "abcdefg" and the result is 8.
size_t qvsdbg_strncatn(char *dst, size_t size, int count, ...) {
  if (size == 0) return 0;
  size_t used = strnlen(dst, size);
  if (used == size) {  // not terminated within size
    dst[size - 1] = 0;
    return size;
  }
  qvsdbg_CopyResult r{dst + used, size - used};
  va_list ap;
  va_start(ap, count);
  // The loop stops early once only the terminator byte is left.
  for (int i = 0; i < count && r.room > 1; ++i) r = qvsdbg_xstrncpy(r.position, va_arg(ap, const char *), r.room);
  va_end(ap);
  return size_t(r.position - dst) + 1;
}

// Right-aligns text in width characters using fill, or keeps only the tail when the text is
// longer: "src/a/long.cpp" at width 8 gives "long.cpp". A width of 0 or less copies the text
// unchanged. The result is the terminator's position, which the next prefix function writes over.
char *qvsdbg_prefixCopyFromTail(char *dst, size_t room, const char *text, int32_t width, char fill) {
  if (room == 0) return dst;
  if (!text) text = "";
  size_t len = strlen(text);
  char *p = dst;
  size_t left = room;
  if (width > 0) {
    if (len > size_t(width)) {
      text += len - size_t(width);  // keep the end of a long text
    } else {
      // Padding stops one byte early so that xstrncpy still has room for the terminator.
      for (size_t i = len; i < size_t(width) && left > 1; ++i, --left) *p++ = fill;
    }
  }
  return qvsdbg_xstrncpy(p, text, left).position;
}

char *qvsdbg_prefixBegin(char *pos, size_t room, const qvsdbg_Line *) { return qvsdbg_xstrncpy(pos, "[", room).position; }
char *qvsdbg_prefixSeparator(char *pos, size_t room, const qvsdbg_Line *) {
  return qvsdbg_xstrncpy(pos, "|", room).position;
}
char *qvsdbg_prefixEnd(char *pos, size_t room, const qvsdbg_Line *) { return qvsdbg_xstrncpy(pos, "] ", room).position; }
char *qvsdbg_prefixComponent(char *pos, size_t room, const qvsdbg_Line *) {
  return qvsdbg_prefixCopyFromTail(pos, room, qvsdbg_componentName, qvsdbg_prefixComponentWidth, ' ');
}
char *qvsdbg_prefixFile(char *pos, size_t room, const qvsdbg_Line *line) {
  return qvsdbg_prefixCopyFromTail(pos, room, line ? line->file : "", qvsdbg_prefixFileWidth, ' ');
}
char *qvsdbg_prefixLineNumber(char *pos, size_t room, const qvsdbg_Line *line) {
  char digits[16] = "";
  if (line && line->line) snprintf(digits, sizeof digits, "%d", int(line->line));  // 0: empty, filled with zeros
  return qvsdbg_prefixCopyFromTail(pos, room, digits, qvsdbg_prefixLineNumberWidth, '0');
}

void qvsdbg_vprintf(const char *format, va_list args) {
  char buf[kLineSize];
  buf[0] = 0;
  qvsdbg_vsnprintf(buf, sizeof buf, format, args);
  // The terminator is forced here because a replacement qvsdbg_vsnprintf hook might not write one.
  buf[kLineSize - 1] = 0;
  qvsdbg_debugPrint(buf);
}

void qvsdbg_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  qvsdbg_vprintf(format, ap);
  va_end(ap);
}

void qvsdbg_lprintf(int32_t level, const char *format, ...) {
  if (level < qvsdbg_level) return;
  va_list ap;
  va_start(ap, format);
  qvsdbg_vprintf(format, ap);
  va_end(ap);
}

void qvsdbg_vprintfln(const qvsdbg_Line *line, const char *format, va_list args) {
  char buf[kLineSize];
  buf[0] = 0;
  const size_t t = line ? qvsdbg_strlen(line->trailer) : 0;
  char *pos = buf;
  // Each prefix function writes from the previous function's terminator. The loop ends at the
  // nullptr entry, at a null spec, or when the buffer is full.
  for (const qvsdbg_PrefixFn *fn = qvsdbg_prefixSpec; fn && *fn; ++fn) {
    size_t room = kLineSize - size_t(pos - buf);
    if (room == 0) break;
    pos = (*fn)(pos, room, line);
  }
  size_t room = kLineSize - size_t(pos - buf);
  if (room > 0) qvsdbg_vsnprintf(pos, room, format, args);
  buf[kLineSize - 1] = 0;
  // Cut so that the trailer fits in the line.
  size_t cutAt = t < kLineSize - 1 ? kLineSize - 1 - t : 0;
  size_t len = strlen(buf);
  // This keeps room for the trailer: with a one-character trailer, cutAt is 510, so at most 510
  // text characters stay and the trailer ends at index 510.
  if (len > cutAt) len = cutAt;
  buf[len] = 0;
  // The trailer is appended after the cut text; a trailer that does not fit is itself truncated by
  // xstrncpy.
  if (t) qvsdbg_xstrncpy(buf + len, line->trailer, kLineSize - len);
  qvsdbg_debugPrint(buf);
}

void qvsdbg_printfln(const qvsdbg_Line *line, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  qvsdbg_vprintfln(line, format, ap);
  va_end(ap);
}

void qvsdbg_lprintfln(int32_t level, const qvsdbg_Line *line, const char *format, ...) {
  if (level < qvsdbg_level) return;
  va_list ap;
  va_start(ap, format);
  qvsdbg_vprintfln(line, format, ap);
  va_end(ap);
}

// Returns its argument unchanged.
int qvsdbg_cond_(int value) { return value; }

}  // extern "C"

qvsdbg_VarLine::~qvsdbg_VarLine() {}

void qvsdbg_VarLine::println(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  qvsdbg_vprintfln(&line_, format, ap);
  va_end(ap);
}

void qvsdbg_VarLineToBuffer::println(const char *format, ...) {
  // Writes the formatted text into the caller's buffer instead of printing it. Nothing is written
  // when there is no buffer or its size is 0.
  if (!buffer_ || size_ == 0) return;
  va_list ap;
  va_start(ap, format);
  qvsdbg_vsnprintf(buffer_, size_, format, ap);
  va_end(ap);
  buffer_[size_ - 1] = 0;
}
