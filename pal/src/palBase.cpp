// Status rule, versions, string helpers and log-line composition: the part
// of the layer's lowest services that the kernel module builds from the same
// source. Output devices (system log, standard error) live with each build.
#include "qv/pal/palBase.h"

#include <stdio.h>

#include "palInternal.h"

// The first error sticks. current is kept when it is already negative or when newStatus is not an
// error, so (0, 3) gives 0, (0, -5) gives -5 and (-1, -5) stays -1.
extern "C" int32_t palStatusSetStatusWithErrorDetails(int32_t current, int32_t newStatus, const void *) {
  if (current < 0 || newStatus >= 0) return current;
  return newStatus;
}

// ---------------------------------------------------------------- versions

namespace {

// Letters indexed by the 2-bit stage field of a version word.
const char kStageLetter[4] = {'d', 'a', 'b', 'f'};

// Bits 31-24 hold major, 23-20 minor, 19-16 update and 15-14 stage. Stages 2 and 3 print the low
// 14 bits as one number. Stages 0 and 1 print the low 9 bits, and the interface form prints bits
// 13-9 before them. Example: 0x01234005 gives "1.2.3a5", or "1.2.3a0.5" in interface form;
// 0x0123C00A gives "1.2.3f10". The buffer must hold 17 bytes.
void versionText(uint32_t v, char *buffer, bool interfaceForm) {
  if (!buffer) return;
  unsigned major = v >> 24, minor = (v >> 20) & 0xF, update = (v >> 16) & 0xF, stage = (v >> 14) & 3;
  if (stage >= 2)
    palSNPrintf(buffer, 17, "%u.%u.%u%c%u", major, minor, update, kStageLetter[stage], v & 0x3FFF);
  else if (interfaceForm)
    palSNPrintf(buffer, 17, "%u.%u.%u%c%u.%u", major, minor, update, kStageLetter[stage], (v >> 9) & 0x1F,
                v & 0x1FF);
  else
    palSNPrintf(buffer, 17, "%u.%u.%u%c%u", major, minor, update, kStageLetter[stage], v & 0x1FF);
}

}  // namespace

void tSSVersion::toString(char *buffer) const { versionText(word, buffer, false); }
void tSSVersion::toStringInterface(char *buffer) const { versionText(word, buffer, true); }
extern "C" void tSSVersion_toString(uint32_t version, char *buffer) { versionText(version, buffer, false); }
extern "C" void tSSVersion_toStringInterface(uint32_t version, char *buffer) { versionText(version, buffer, true); }

void palGetCurrentVersion(tSSVersion *version) {
  if (version) version->word = kPalCurrentVersion;
}
void palGetOldestCompatibleVersion(tSSVersion *version) {
  if (version) version->word = kPalOldestCompatibleVersion;
}
extern "C" uint32_t palGetCurrentVersionForC(void) { return kPalCurrentVersion; }
extern "C" uint32_t palGetOldestCompatibleVersionForC(void) { return kPalOldestCompatibleVersion; }

// A pair whose current is below its oldest is invalid. Otherwise the first pair is too old when
// its current is below the second's oldest, and newer is required when its oldest is above the
// second's current. Example: first (5, 3) against second (4, 2) passes both tests and gives 0.
extern "C" int32_t tSSVersion_check(uint32_t firstCurrent, uint32_t firstOldest, uint32_t secondCurrent,
                                    uint32_t secondOldest) {
  if (firstCurrent < firstOldest || secondCurrent < secondOldest) return kPalErrInvalidArgument;
  if (firstCurrent < secondOldest) return kPalErrTooOld;
  if (firstOldest > secondCurrent) return kPalErrNewerRequired;
  return 0;
}

// The caller's pair goes first and this layer's constants second, so kPalErrTooOld means the other
// side is older than this layer accepts.
int32_t palCompareVersion(const tSSVersion &otherCurrent, const tSSVersion &otherOldest) {
  return tSSVersion_check(otherCurrent.word, otherOldest.word, kPalCurrentVersion, kPalOldestCompatibleVersion);
}
extern "C" int32_t palCompareVersionForC(uint32_t otherCurrent, uint32_t otherOldest) {
  return tSSVersion_check(otherCurrent, otherOldest, kPalCurrentVersion, kPalOldestCompatibleVersion);
}

// ---------------------------------------------------------------- strings

namespace {
// Folds ASCII capitals only; all other bytes compare unchanged.
inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
}  // namespace

extern "C" uint32_t palStrLen(const char *text) {
  uint32_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Bytes compare as unsigned char, so a byte above 0x7F sorts after ASCII. The result is the
// difference of the first differing bytes, or 0.
extern "C" int palStrCmp(const char *a, const char *b) {
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  while (*x && *x == *y) ++x, ++y;
  return int(*x) - int(*y);
}

extern "C" int palStriCmp(const char *a, const char *b) {
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  while (*x && fold(*x) == fold(*y)) ++x, ++y;
  return int(fold(*x)) - int(fold(*y));
}

// The pre-decrement lets the loop advance at most count - 1 times and then compares the byte
// reached, so exactly count bytes are examined. Example: count 3 with "abX" and "abY" compares a,
// then b, then X against Y.
extern "C" int palStrnCmp(const char *a, const char *b, uint32_t count) {
  if (count == 0) return 0;
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  while (--count && *x && *x == *y) ++x, ++y;
  return int(*x) - int(*y);
}

extern "C" int palStrniCmp(const char *a, const char *b, uint32_t count) {
  if (count == 0) return 0;
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  while (--count && *x && fold(*x) == fold(*y)) ++x, ++y;
  return int(fold(*x)) - int(fold(*y));
}

// Copies at most size - 1 bytes and terminates whenever size is non-zero: "hello" into size 4
// gives "hel".
extern "C" char *palStrCpy(char *dst, const char *src, uint32_t size) {
  if (size == 0) return dst;  // no room even for the terminator
  uint32_t i = 0;
  for (; i + 1 < size && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

// Stops after copying the terminator. When src has no terminator within count bytes, dst gets none
// either.
extern "C" char *palStrnCpy(char *dst, const char *src, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    dst[i] = src[i];
    if (!src[i]) break;
  }
  return dst;
}

// The room left after dst's current text goes to palStrCpy, so the result stays terminated within
// size. Example: dst "abc", src "defgh" and size 8 give "abcdefg".
extern "C" char *palStrCat(char *dst, const char *src, uint32_t size) {
  if (size == 0) return dst;
  uint32_t len = 0;
  while (len < size && dst[len]) ++len;
  if (len >= size) {  // not terminated within size: terminate, append nothing
    dst[size - 1] = 0;
    return dst;
  }
  palStrCpy(dst + len, src, size - len);
  return dst;
}

// Stops at the first non-digit, so "12ab" gives 12, while "" and "-1" give 0; no sign or leading
// space is read.
extern "C" uint32_t palASCIIToU32Base10(const char *text) {
  if (!text) return 0;
  uint32_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) v = v * 10 + uint32_t(*text - '0');
  return v;
}

// An optional 0x or 0X prefix is skipped, then hex digits of either case are read: "0x1F" gives
// 31.
extern "C" uint32_t palASCIIToU32Base16(const char *text) {
  if (!text) return 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  uint32_t v = 0;
  for (;; ++text) {
    char c = *text;
    uint32_t d;
    if (c >= '0' && c <= '9') d = uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
    else break;
    v = v * 16 + d;
  }
  return v;
}

// Returns what vsnprintf returns, the untruncated length, so callers can detect a cut. With size 0
// nothing is written and only that length is measured. On a cut or an error the last byte is
// forced to a terminator.
extern "C" int palVSNPrintf(char *buffer, uint32_t size, const char *format, va_list args) {
  if (size == 0) {
    char dummy[1];
    return vsnprintf(dummy, 0, format, args);
  }
  int r = vsnprintf(buffer, size, format, args);
  if (r < 0 || uint32_t(r) >= size) buffer[size - 1] = 0;
  return r;
}

extern "C" int palSNPrintf(char *buffer, uint32_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = palVSNPrintf(buffer, size, format, ap);
  va_end(ap);
  return r;
}

extern "C" int palSPrintf(char *buffer, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = palVSNPrintf(buffer, 0x7FFFFFFF, format, ap);
  va_end(ap);
  return r;
}

// ---------------------------------------------------------------- log lines

extern "C" const char *palSeverityWord(int32_t level) {
  // The thresholds are checked from Fatal upward, so the first threshold the level does not exceed
  // picks the word; anything above kPalLogNotice reads Info.
  if (level <= kPalLogFatal) return " Fatal: ";
  if (level <= kPalLogWarning) return " Warning: ";
  if (level <= kPalLogNotice) return " Notice: ";
  return " Info: ";
}

// The line is built as "[module] [component] " with empty parts left out, then the severity word,
// the location and the formatted message. palStrCat keeps each step within kPalLogLineSize.
void palFormatLogLine(char (&line)[kPalLogLineSize], const char *module, const char *location, int32_t level,
                      const char *component, const char *format, va_list args) {
  line[0] = 0;
  if (module && *module) {
    palStrCat(line, "[", kPalLogLineSize);
    palStrCat(line, module, kPalLogLineSize);
    palStrCat(line, "] ", kPalLogLineSize);
  }
  if (component && *component) {
    palStrCat(line, "[", kPalLogLineSize);
    palStrCat(line, component, kPalLogLineSize);
    palStrCat(line, "] ", kPalLogLineSize);
  }
  palStrCat(line, palSeverityWord(level), kPalLogLineSize);
  if (location) palStrCat(line, location, kPalLogLineSize);
  uint32_t used = palStrLen(line);
  // The message counts as cut once it would reach the last two bytes. For a 256-byte line with a
  // 20-byte header, messages of up to 234 characters stay as formatted; longer ones get '\n' at
  // byte 254 and the terminator at 255.
  int r = palVSNPrintf(line + used, kPalLogLineSize - used, format ? format : "", args);
  // A failed or cut message still ends the line with a line feed.
  if (r < 0 || int64_t(r) > int64_t(kPalLogLineSize - 2) - int64_t(used)) {
    line[kPalLogLineSize - 2] = '\n';
    line[kPalLogLineSize - 1] = 0;
  }
}

extern "C" void _palLogEvent(const char *module, const char *location, int32_t level, const char *component,
                             const char *format, ...) {
  char line[kPalLogLineSize];
  va_list ap;
  va_start(ap, format);
  palFormatLogLine(line, module, location, level, component, format, ap);
  va_end(ap);
  // When the log output reports failure, the line goes to ssprintf instead.
  if (_palPrintToLog(level, line) < 0) ssprintf("%s", line);
}
