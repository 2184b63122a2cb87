// The formatted read and write buffers of one session, and the device they
// are filled from and drained to. Nothing here knows about session handles:
// the session glue supplies a FmtDevice that calls the carriol's slots.
#ifndef QV_VISA_FMT_BUFFER_H
#define QV_VISA_FMT_BUFFER_H

#include <cstdint>

#include "visa.h"

// Buffer state kept in each I/O session record. All zero is "not yet
// initialised"; FmtIo::init gives the state of a new session.
struct visaFmtBuffers {
  // Read side.
  ViByte *rdBuf;
  ViUInt32 rdBufSize;      // 0: unbuffered
  ViUInt16 rdBufOperMode;  // VI_FLUSH_ON_ACCESS or VI_FLUSH_DISABLE
  ViUInt32 rdCount;        // characters taken since the last reset (%n)
  ViByte *rdCur;
  ViByte *rdEnd;
  ViUInt16 rdBufSet;
  ViUInt16 rdBufOwned;
  ViUInt16 rdFromString;
  ViUInt16 rdFresh;        // set by a reset, cleared by the first refill after it
  ViStatus rdStatus;       // status of the last device read into the buffer
  ViByte rdHeld[10];       // held-back characters, a stack (qvfmt::FMT_HELD_MAX)
  ViInt16 rdHeldCount;
  ViUInt16 rdTaken;        // the scan in progress has taken data
  // Write side.
  ViByte *wrBuf;
  ViUInt32 wrBufSize;      // 0: unbuffered
  ViUInt16 wrBufOperMode;  // VI_FLUSH_ON_ACCESS or VI_FLUSH_WHEN_FULL
  ViByte *wrCur;
  ViByte *wrEnd;           // null for a string destination
  ViUInt16 wrBufSet;
  ViUInt16 wrBufOwned;
  ViUInt16 wrToString;
};

namespace qvfmt {

constexpr ViUInt32 FMT_DEFAULT_BUF_SIZE = 4096;
constexpr int FMT_HELD_MAX = 10;  // room for held-back characters
constexpr ViUInt16 FMT_SEND_END_KEEP = 0xFFFF;  // flush with the session's VI_ATTR_SEND_END_EN

// Results of FmtIo::getc besides a character 0-255.
constexpr int FMT_EOI = -1;     // the message ended (END or termination character)
constexpr int FMT_TMO = -2;     // the device read timed out
constexpr int FMT_FAILED = -3;  // another failure; rdStatus holds it

// The session's device as the buffers use it. The glue implements it over the
// carriol's operation table; tests implement it over scripted exchanges.
class FmtDevice {
 public:
  virtual bool hasRead() const = 0;
  virtual bool hasWrite() const = 0;
  virtual ViStatus read(ViBuf buf, ViUInt32 count, ViUInt32 *retCount) = 0;
  virtual ViStatus write(ViConstBuf buf, ViUInt32 count, ViUInt32 *retCount) = 0;
  virtual bool hasFlush() const = 0;
  virtual ViStatus flush(ViUInt16 mask) = 0;
  virtual bool hasSetBuf() const = 0;
  virtual ViStatus setBuf(ViUInt16 mask, ViUInt32 size) = 0;
  virtual ViStatus getSendEnd(ViBoolean *value) = 0;
  virtual ViStatus setSendEnd(ViBoolean value) = 0;

 protected:
  ~FmtDevice() = default;
};

// The statuses formatted I/O passes on; every other one becomes VI_ERROR_IO.
ViStatus qvvisaFilterFormatIoStatus(ViStatus status);

// Operations on one session's buffers. dev may be null for a pure string
// source or destination (no device is reached then).
class FmtIo {
 public:
  FmtIo(visaFmtBuffers &b, FmtDevice *dev) : b_(b), dev_(dev) {}

  void init();  // a new session: all zero, modes VI_FLUSH_DISABLE / VI_FLUSH_WHEN_FULL, reset
  void kill();  // close: free owned buffers
  void resetRead();
  void resetWrite();

  ViStatus setBuf(ViUInt16 mask, ViUInt32 size);
  ViStatus setUBuf(ViUInt16 which, ViUInt32 size, ViByte *buffer);
  ViStatus flush(ViUInt16 mask, ViUInt16 sendEnd);
  ViStatus bufWrite(const void *bytes, ViUInt32 count, ViUInt32 *retCount);
  ViStatus bufRead(void *bytes, ViUInt32 count, ViUInt32 *retCount);

  // One character for the input engine, or FMT_EOI / FMT_TMO / FMT_FAILED.
  // maxCount, when not 0, caps the size of a device read (binary blocks).
  // Buffered data with nothing held back is taken here; the rest (held
  // characters, refills, end of input) out of line.
  int getc(ViUInt32 maxCount = 0) {
    if (b_.rdHeldCount == 0 && b_.rdCur < b_.rdEnd) {
      ++b_.rdCount;
      return *b_.rdCur++;
    }
    return getcSlow(maxCount);
  }
  // Gives a character back (at most FMT_HELD_MAX are held; end markers never are).
  void holdBack(int c) {
    if (c < 0 || b_.rdHeldCount >= FMT_HELD_MAX) return;
    b_.rdHeld[b_.rdHeldCount++] = static_cast<ViByte>(c);
    --b_.rdCount;
  }

  // Turns a private copy of the session's buffers into a string source
  // (the string and its NUL are the whole input) or a string destination
  // (NUL-terminated after every piece, never bounded).
  void useStringSource(const char *text);
  void useStringDestination(char *dest);

  visaFmtBuffers &state() { return b_; }
  FmtDevice *device() { return dev_; }

 private:
  int getcSlow(ViUInt32 maxCount);
  ViStatus deviceRead(ViByte *buf, ViUInt32 count, ViUInt32 *got);
  visaFmtBuffers &b_;
  FmtDevice *dev_;
};

}  // namespace qvfmt

#endif
