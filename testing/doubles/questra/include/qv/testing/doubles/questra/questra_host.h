// Double of the graphical programming environment (Questra) as a host of
// I/O-control plug-ins: its memory handles, attribute containers, target
// URLs, open I/O sessions and alerts. Tests link it as the host program
// would be, drive it through the QuestraHost_ calls and load the plug-in.
//
// Data types are the environment's: a handle is a pointer to a pointer to
// its data; a text handle holds a 32-bit length and the bytes; a list handle
// a 32-bit count, 4 bytes of padding and 8-byte slots. A slot of a list
// handed out by the plug-in is an attribute container: the double keeps the
// attributes it receives behind the slot's 8 bytes. Names of attributes are
// length-prefixed texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
typedef unsigned char **UHandle;
struct LStr {
  int32_t cnt;
  unsigned char str[1];
};
typedef LStr **LStrHandle;
}

namespace questra {

// An attribute container of a control; the plug-in receives its address.
struct Container;
Container *newContainer();
void deleteContainer(Container *c);
void setText(Container *c, const std::string &name, const std::string &value);
// An attribute that exists and has no value.
void setTextNoValue(Container *c, const std::string &name);
void setU32(Container *c, const std::string &name, uint32_t value);
void remove(Container *c, const std::string &name);
// The attribute's text ("<none>" when missing); its number (-1 when missing).
std::string text(Container *c, const std::string &name);
int64_t u32(Container *c, const std::string &name);

// Application references: the target URL (none: TargetURL fails) and the
// open I/O sessions that GetIOControlOpenSessions answers, with its result.
void setTargetURL(uint32_t appRef, const char *url);
void setOpenSessions(uint32_t appRef, const std::vector<std::string> &names, int32_t result = 0);

// One slot of a list the plug-in produced.
struct Slot {
  std::string n;  // "<none>" when not set
  int64_t g = -1;
  int64_t id = -1;
};
struct ListView {
  int32_t count = 0;
  std::size_t size = 0;  // bytes of the handle
  std::vector<Slot> slots;
};
ListView view(UHandle list);
// Releases a list handle of the plug-in.
void disposeList(UHandle list);

// Handles alive (allocated, not disposed), calls per function name, alerts.
long liveHandles();
long calls(const std::string &function);
std::vector<std::string> alerts();  // "header|message"
// Makes DSNewHandle / DSNewHClr fail from the nth call on (0: never).
void failAllocationsAfter(long n);

}  // namespace questra
