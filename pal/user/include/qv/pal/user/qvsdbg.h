// qvsdbg: debug trace lines formatted into a 512-byte line on the stack and
// handed to a replaceable print hook (standard error by default). Prefixed
// lines read "[component|file|line] message trailer" with the fields
// right-aligned in their widths. Hooks and settings are plain globals, one
// set per deliverable, set before use.
//
// Each deliverable that links the library names its component once:
//   QVSDBG_DEFINE_COMPONENT("paluser");
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

struct qvsdbg_Line {
  const char *file;
  int32_t line;
  const char *trailer;  // appended after the message; may be null
};

// Writes its part at position within room bytes, always terminating, and
// answers the position of the terminator.
typedef char *(*qvsdbg_PrefixFn)(char *position, size_t room, const qvsdbg_Line *line);

extern void (*qvsdbg_debugPrint)(const char *text);
extern int (*qvsdbg_vsnprintf)(char *buffer, size_t size, const char *format, va_list args);
extern void (*qvsdbg_halt)(void);
extern int (*qvsdbg_blockBegin)(void);
extern void (*qvsdbg_blockEnd)(void);
extern int32_t qvsdbg_level;
extern int32_t qvsdbg_prefixComponentWidth;
extern int32_t qvsdbg_prefixFileWidth;
extern int32_t qvsdbg_prefixLineNumberWidth;
extern const qvsdbg_PrefixFn *qvsdbg_prefixSpec;
extern const qvsdbg_PrefixFn qvsdbg_prefixSpec_default[];
// The deliverable's component name (see QVSDBG_DEFINE_COMPONENT).
extern const char qvsdbg_componentName[];

void qvsdbg_debugPrint_default(const char *text);
int qvsdbg_vsnprintf_default(char *buffer, size_t size, const char *format, va_list args);
void qvsdbg_halt_default(void);
int qvsdbg_blockBegin_default(void);
void qvsdbg_blockEnd_default(void);

void qvsdbg_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void qvsdbg_vprintf(const char *format, va_list args);
void qvsdbg_lprintf(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void qvsdbg_printfln(const qvsdbg_Line *line, const char *format, ...) __attribute__((format(printf, 2, 3)));
void qvsdbg_vprintfln(const qvsdbg_Line *line, const char *format, va_list args);
void qvsdbg_lprintfln(int32_t level, const qvsdbg_Line *line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

char *qvsdbg_prefixBegin(char *position, size_t room, const qvsdbg_Line *line);
char *qvsdbg_prefixSeparator(char *position, size_t room, const qvsdbg_Line *line);
char *qvsdbg_prefixEnd(char *position, size_t room, const qvsdbg_Line *line);
char *qvsdbg_prefixComponent(char *position, size_t room, const qvsdbg_Line *line);
char *qvsdbg_prefixFile(char *position, size_t room, const qvsdbg_Line *line);
char *qvsdbg_prefixLineNumber(char *position, size_t room, const qvsdbg_Line *line);

struct qvsdbg_CopyResult {
  char *position;  // of the terminator written
  size_t room;     // left, counting from that terminator
};
size_t qvsdbg_strlen(const char *text);
qvsdbg_CopyResult qvsdbg_xstrncpy(char *destination, const char *source, size_t room);
// Appends count texts to the terminated text in destination; answers the
// bytes used including the terminator.
size_t qvsdbg_strncatn(char *destination, size_t size, int count, ...);
char *qvsdbg_prefixCopyFromTail(char *destination, size_t room, const char *text, int32_t width, char fill);
int qvsdbg_cond_(int value);
}

class qvsdbg_VarLine {
 public:
  qvsdbg_VarLine(const char *file, int32_t line, const char *trailer = nullptr) : line_{file, line, trailer} {}
  virtual ~qvsdbg_VarLine();
  virtual void println(const char *format, ...);

 protected:
  qvsdbg_Line line_;
};

class qvsdbg_VarLineToBuffer : public qvsdbg_VarLine {
 public:
  qvsdbg_VarLineToBuffer(char *buffer, size_t size, const char *file = nullptr, int32_t line = 0)
      : qvsdbg_VarLine(file, line), buffer_(buffer), size_(size) {}
  void println(const char *format, ...) override;

 private:
  char *buffer_;
  size_t size_;
};

#define QVSDBG_DEFINE_COMPONENT(name) extern "C" const char qvsdbg_componentName[] = name
// The line record of the calling site.
#define QVSDBG_HERE(trailer) (qvsdbg_Line{__FILE__, __LINE__, trailer})
