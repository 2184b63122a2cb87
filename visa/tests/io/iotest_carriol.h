// Control of the I/O test carriol (IoTestLink) from the test programs. The
// carriol is loaded by libVISA from its descriptor file; a test reaches the
// same instance with dlopen on its path and IoTestGetState.
//
// Resources: IOTEST<n>::<KIND>::INSTR, interface type kIoTestIntfType,
// interface number n. Kinds select the session's operation table:
//   FULL    every register, control, message and attribute slot
//   NOEX    only the non-Ex register slots (Move, MapAddress, MemAlloc ...)
//   EXONLY  only the Ex register slots; no UnmapAddress
//   BARE    Open, Close and the attribute slots only
// Every slot call appends one line to `log`. FULL sessions also support
// VI_EVENT_IO_COMPLETION and VI_EVENT_SERVICE_REQ, with an event table of
// the carriol's own.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "visa.h"

inline constexpr ViUInt16 kIoTestIntfType = 42;
inline constexpr ViAttr kIoTestAttrLevel = 0x3FFF7E01u;   // UInt16: interface number * 10
inline constexpr ViAttr kIoTestAttrSigned = 0x3FFF7E02u;  // Int8: -interface number
inline constexpr ViAttr kIoTestAttrKind = 0xBFFF7E03u;    // string: the kind
inline constexpr ViStatus kIoTestKnownStatus = 0x3FFF7E00;  // StatusDesc answers this one

struct IoTestState {
  std::mutex lock;
  std::vector<std::string> log;
  ViStatus status = VI_SUCCESS;          // result of the register and control slots
  std::string message;                   // what Read hands out, END after the last byte
  std::size_t readPos = 0;
  std::string written;                   // what Write received
  std::vector<ViStatus> writeStatus;     // per Write call, VI_SUCCESS past the end
  int writes = 0;
  ViBoolean sendEnd = VI_TRUE;           // VI_ATTR_SEND_END_EN
  ViStatus queueLengthStatus = VI_ERROR_NSUP_ATTR;
  std::string aliasAnswer;               // the carriol's own 0x3FFF018E answer ("": none)
  ViJobId pendingJob = 0;                // job of the carriol's own MoveAsync

  void Reset() {
    std::lock_guard<std::mutex> g(lock);
    log.clear();
    status = VI_SUCCESS;
    message.clear();
    readPos = 0;
    written.clear();
    writeStatus.clear();
    writes = 0;
    sendEnd = VI_TRUE;
    queueLengthStatus = VI_ERROR_NSUP_ATTR;
    aliasAnswer.clear();
    pendingJob = 0;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(lock);
    return log;
  }
};

extern "C" {
typedef IoTestState *(*IoTestGetStateFn)();
// Raises the I/O completion of the pending MoveAsync job with `status`.
typedef ViStatus (*IoTestCompleteFn)(ViSession vi, ViStatus status);
// Raises an event of the carriol's own (FULL sessions: VI_EVENT_SERVICE_REQ);
// its attribute kIoTestAttrLevel reads 77 through the carriol's event table.
typedef ViStatus (*IoTestRaiseFn)(ViSession vi, ViEventType type);
}
