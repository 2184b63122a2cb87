// Formatted I/O buffers: lazy allocation, refills from and drains to the
// device, the END rule of the write side and the held-back characters of the
// input engine.
#include "qv/visa/fmt/fmt_buffer.h"

#include <cstdlib>
#include <cstring>

namespace qvfmt {

namespace {
bool isSuccess(ViStatus s) { return s >= 0; }
}  // namespace

// Passes the listed statuses through unchanged and maps every other status, including non-negative
// ones not in the list, to VI_ERROR_IO, so formatted I/O reports only this set.
ViStatus qvvisaFilterFormatIoStatus(ViStatus s) {
  switch (s) {
    case VI_SUCCESS:
    case VI_SUCCESS_TERM_CHAR:
    case VI_SUCCESS_MAX_CNT:
    case VI_ERROR_INV_OBJECT:
    case VI_ERROR_RSRC_LOCKED:
    case VI_ERROR_TMO:
    case VI_ERROR_ABORT:
    case VI_ERROR_ALLOC:
    case VI_ERROR_INV_FMT:
    case VI_ERROR_NSUP_FMT:
    case VI_ERROR_NSUP_OPER:
    case VI_ERROR_USER_BUF:
    case VI_ERROR_CONN_LOST:
      return s;
    default:
      return VI_ERROR_IO;
  }
}

// Buffers stay null and both Set flags stay 0, so the first transfer on each side allocates a
// default-sized buffer. The read side starts with flushing disabled and the write side flushes
// when full.
void FmtIo::init() {
  std::memset(&b_, 0, sizeof b_);
  b_.rdBufOperMode = VI_FLUSH_DISABLE;
  b_.wrBufOperMode = VI_FLUSH_WHEN_FULL;
  resetRead();
  resetWrite();
}

// Only buffers this object allocated are freed; a caller's buffer or string is left alone.
// Clearing the Set flags makes the next transfer allocate again.
void FmtIo::kill() {
  if (b_.rdBuf && b_.rdBufOwned) std::free(b_.rdBuf);
  if (b_.wrBuf && b_.wrBufOwned) std::free(b_.wrBuf);
  b_.rdBuf = b_.rdCur = b_.rdEnd = nullptr;
  b_.wrBuf = b_.wrCur = b_.wrEnd = nullptr;
  b_.rdBufOwned = b_.wrBufOwned = 0;
  b_.rdBufSize = b_.wrBufSize = 0;
  b_.rdBufSet = b_.wrBufSet = 0;
}

// Drops the held-back characters and marks the side fresh, so the next read starts a new message.
void FmtIo::resetRead() {
  b_.rdCur = b_.rdBuf;
  // A string source keeps all of its text readable; its size counts the NUL, so "AB" (size 3)
  // gives rdEnd = rdBuf + 3. A device buffer is emptied.
  b_.rdEnd = (b_.rdFromString && b_.rdBuf) ? b_.rdBuf + b_.rdBufSize : b_.rdBuf;
  b_.rdCount = 0;
  b_.rdHeldCount = 0;
  b_.rdFresh = 1;
}

// The NUL keeps a string destination terminated even when nothing is written. wrEnd stays null for
// a string destination, whose path in bufWrite never compares against it.
void FmtIo::resetWrite() {
  b_.wrCur = b_.wrBuf;
  if (b_.wrBuf) *b_.wrCur = 0;
  b_.wrEnd = b_.wrToString || !b_.wrBuf ? nullptr : b_.wrBuf + b_.wrBufSize;
}

// The count is zeroed first, so a failing or missing device leaves a defined count.
ViStatus FmtIo::deviceRead(ViByte *buf, ViUInt32 count, ViUInt32 *got) {
  *got = 0;
  if (!dev_ || !dev_->hasRead()) return VI_ERROR_NSUP_OPER;
  ViStatus st = dev_->read(buf, count, got);
  if (*got > count) *got = count;  // never trust a count beyond what was asked
  // A read that says "more follows" but delivered nothing would make every
  // caller spin: treat it as the failure it is.
  if (st == VI_SUCCESS_MAX_CNT && *got == 0 && count > 0) st = VI_ERROR_IO;
  return st;
}

// Allocates zeroed buffers that this object owns and installs them through setUBuf, which first
// flushes the old contents. A size of 0 installs no buffer, and transfers then go straight to the
// device. Device-side bits are forwarded last.
ViStatus FmtIo::setBuf(ViUInt16 mask, ViUInt32 size) {
  // The mask needs at least one bit of 0x33 and no bit outside it.
  if (!(mask & 0x33) || (mask & ~0x33)) return VI_ERROR_INV_MASK;
  // Device-side bits are refused unless the device has its own SetBuf.
  if ((mask & (VI_IO_IN_BUF | VI_IO_OUT_BUF)) && !(dev_ && dev_->hasSetBuf())) return VI_ERROR_INV_MASK;
  ViStatus readStatus = VI_SUCCESS;
  ViStatus st = VI_SUCCESS;
  // A read-side failure is kept in readStatus, and the write side is still attempted.
  if (mask & VI_READ_BUF) {
    ViByte *nb = size ? static_cast<ViByte *>(std::calloc(size, 1)) : nullptr;
    if (size && !nb) {
      readStatus = VI_ERROR_ALLOC;
    } else {
      readStatus = setUBuf(VI_READ_BUF, size, nb);
      // Ownership is set only after setUBuf has cleared the flag, so kill and a later setUBuf free
      // this buffer.
      if (readStatus < 0) std::free(nb);
      else b_.rdBufOwned = 1;
    }
    st = readStatus;
  }
  if (mask & VI_WRITE_BUF) {
    ViByte *nb = size ? static_cast<ViByte *>(std::calloc(size, 1)) : nullptr;
    // A write-side allocation failure returns at once; a read buffer already installed stays in
    // place.
    if (size && !nb) return VI_ERROR_ALLOC;
    st = setUBuf(VI_WRITE_BUF, size, nb);
    if (st < 0) {
      std::free(nb);
      return st;
    }
    b_.wrBufOwned = 1;
    // A failed read side is not hidden behind the write side's success.
    if (readStatus < 0) st = readStatus;
  }
  // The device's buffers change only when every requested local side succeeded.
  if (st >= 0 && (mask & (VI_IO_IN_BUF | VI_IO_OUT_BUF))) st = dev_->setBuf(mask, size);
  return st;
}

// Installs a caller's buffer that this object does not own. The old side is flushed first, so
// pending output goes out and the rest of a read message is drained. A time-out, abort or I/O
// error from that flush still lets the swap go ahead; any other error keeps the old buffer.
ViStatus FmtIo::setUBuf(ViUInt16 which, ViUInt32 size, ViByte *buffer) {
  if (which != VI_READ_BUF && which != VI_WRITE_BUF) return VI_ERROR_INV_MASK;
  const ViStatus st = flush(which, FMT_SEND_END_KEEP);
  if (st < 0 && st != VI_ERROR_TMO && st != VI_ERROR_ABORT && st != VI_ERROR_IO) return st;
  if (which == VI_READ_BUF) {
    if (b_.rdBuf && b_.rdBufOwned) std::free(b_.rdBuf);
    b_.rdBufOwned = 0;
    // Set is marked even for size 0, so bufWrite and bufRead do not replace the buffer with a
    // default one.
    b_.rdBufSet = 1;
    b_.rdBufSize = size;
    b_.rdBuf = buffer;
    resetRead();
  } else {
    if (b_.wrBuf && b_.wrBufOwned) std::free(b_.wrBuf);
    b_.wrBufOwned = 0;
    b_.wrBufSet = 1;
    b_.wrBufSize = size;
    b_.wrBuf = buffer;
    resetWrite();
  }
  return VI_SUCCESS;
}

ViStatus FmtIo::flush(ViUInt16 mask, ViUInt16 sendEnd) {
  const bool carriolFlush = dev_ && dev_->hasFlush();
  // Rejects an empty mask, bits in the high byte, bits in 0xF0 without a device flush, and any
  // side that is asked both to flush and to discard.
  if (!(mask & 0xFF) || (mask & 0xFF00) || ((mask & 0xF0) && !carriolFlush) ||
      ((mask & VI_READ_BUF) && (mask & VI_READ_BUF_DISCARD)) ||
      ((mask & VI_WRITE_BUF) && (mask & VI_WRITE_BUF_DISCARD)) ||
      ((mask & VI_IO_IN_BUF) && (mask & VI_IO_IN_BUF_DISCARD)) ||
      ((mask & VI_IO_OUT_BUF) && (mask & VI_IO_OUT_BUF_DISCARD)))
    return VI_ERROR_INV_MASK;

  ViStatus result = VI_SUCCESS;
  // A string source has no device message to drain.
  if (!b_.rdFromString) {
    // Draining happens only when part of the current message was taken, that is, when rdCur has
    // moved past the start.
    if ((mask & VI_READ_BUF) && b_.rdBuf && b_.rdCur > b_.rdBuf) {
      // Data of the current message was taken: read and drop the rest of it.
      while (b_.rdStatus == VI_SUCCESS_MAX_CNT) {
        ViUInt32 got = 0;
        b_.rdStatus = deviceRead(b_.rdBuf, b_.rdBufSize, &got);
        b_.rdCur = b_.rdBuf;
        b_.rdEnd = b_.rdBuf + got;
      }
      resetRead();
      const ViStatus rs = b_.rdStatus;
      if (rs == VI_SUCCESS_TERM_CHAR || rs == VI_SUCCESS_MAX_CNT) return rs;
      // Errors are filtered; any other non-success status becomes VI_ERROR_IO.
      if (rs < 0) return qvvisaFilterFormatIoStatus(rs);
      if (rs != VI_SUCCESS) return VI_ERROR_IO;
    } else if (mask & VI_READ_BUF_DISCARD) {
      resetRead();
    }
  }
  if (!b_.wrToString) {
    if ((mask & VI_WRITE_BUF) && b_.wrBuf && b_.wrCur > b_.wrBuf) {
      bool restore = false;
      ViBoolean oldEnd = VI_TRUE;
      // With FMT_SEND_END_KEEP the device's END setting is left as it is. Otherwise it is changed
      // for this one write, and only when it can be read and differs.
      if (sendEnd != FMT_SEND_END_KEEP && dev_) {
        if (dev_->getSendEnd(&oldEnd) >= 0 && oldEnd != sendEnd) {
          if (dev_->setSendEnd(static_cast<ViBoolean>(sendEnd)) >= 0) restore = true;
        }
      }
      ViUInt32 sent = 0;
      const ViUInt32 count = static_cast<ViUInt32>(b_.wrCur - b_.wrBuf);
      ViStatus ws = VI_ERROR_NSUP_OPER;
      if (dev_ && dev_->hasWrite()) ws = dev_->write(b_.wrBuf, count, &sent);
      // Only a setting this call changed is restored.
      if (restore) dev_->setSendEnd(oldEnd);
      resetWrite();  // unsent bytes are dropped whatever the write returned
      if (ws < 0) return qvvisaFilterFormatIoStatus(ws);
      result = ws;
    } else if (mask & VI_WRITE_BUF_DISCARD) {
      resetWrite();
    }
  }
  // When the device has its own flush, its status replaces the write status.
  if (carriolFlush) return dev_->flush(mask);
  return result;
}

// There are three paths: appending to a string destination, filling the buffer and flushing it
// without END each time it fills, or writing straight to the device when the buffer size is 0.
ViStatus FmtIo::bufWrite(const void *bytes, ViUInt32 count, ViUInt32 *retCount) {
  ViUInt32 local = 0;
  // ret refers to the caller's count or to a local, so the counting below needs no null checks.
  ViUInt32 &ret = retCount ? *retCount : local;
  ret = 0;
  const ViByte *src = static_cast<const ViByte *>(bytes);
  if (b_.wrToString) {
    // The caller's destination must have room for the bytes and the NUL written after them.
    if (count) std::memcpy(b_.wrCur, src, count);
    b_.wrCur += count;
    *b_.wrCur = 0;
    ret = count;
    return VI_SUCCESS;
  }
  if (!b_.wrBufSet) {
    const ViStatus st = setBuf(VI_WRITE_BUF, FMT_DEFAULT_BUF_SIZE);
    if (st < 0) return qvvisaFilterFormatIoStatus(st);
  }
  if (b_.wrBufSize > 0) {
    ViUInt32 rest = count;
    // Example: a buffer of 4 holding 1 byte, and 10 bytes to add. 3 are copied and the buffer is
    // flushed, then 4 and flush, then the last 3 stay pending. When the rest exactly fills the
    // buffer, it stays pending until the next write or flush.
    while (static_cast<ViUInt32>(b_.wrEnd - b_.wrCur) < rest) {
      const ViUInt32 room = static_cast<ViUInt32>(b_.wrEnd - b_.wrCur);
      std::memcpy(b_.wrCur, src, room);
      b_.wrCur += room;
      src += room;
      rest -= room;
      ret += room;
      // A full buffer goes out without END: the message continues.
      const ViStatus st = flush(VI_WRITE_BUF, 0);
      if (st < 0) return st;
    }
    if (rest) std::memcpy(b_.wrCur, src, rest);
    b_.wrCur += rest;
    ret += rest;
    return VI_SUCCESS;
  }
  if (!dev_ || !dev_->hasWrite()) return VI_ERROR_NSUP_OPER;
  ViStatus st = dev_->write(src, count, &ret);
  if (ret > count) ret = count;
  if (st >= 0) return st;
  // The discard flush passes VI_WRITE_BUF_DISCARD on to the device's flush when it has one; its
  // status is not used.
  if (st == VI_ERROR_TMO) flush(VI_WRITE_BUF_DISCARD, FMT_SEND_END_KEEP);
  return qvvisaFilterFormatIoStatus(st);
}

// Held characters come first. Then either one direct device read when there is no buffer, or
// copies from the buffer with refills while the message continues. VI_SUCCESS_MAX_CNT means more
// data is still buffered.
ViStatus FmtIo::bufRead(void *bytes, ViUInt32 count, ViUInt32 *retCount) {
  ViUInt32 local = 0;
  ViUInt32 &ret = retCount ? *retCount : local;
  ret = 0;
  ViByte *out = static_cast<ViByte *>(bytes);
  if (!b_.rdBufSet) {
    const ViStatus st = setBuf(VI_READ_BUF, FMT_DEFAULT_BUF_SIZE);
    if (st < 0) return b_.rdStatus = qvvisaFilterFormatIoStatus(st);
  }
  while (b_.rdHeldCount > 0 && ret < count) {
    // Held characters are stored in reverse, so popping from the top gives them back in their
    // original order.
    out[ret++] = b_.rdHeld[--b_.rdHeldCount];
    ++b_.rdCount;
  }
  ViUInt32 wanted = count - ret;
  // Unbuffered: the device reads into the caller's memory once, with no refill loop.
  if (wanted && b_.rdBufSize == 0 && !b_.rdFromString) {
    ViUInt32 got = 0;
    b_.rdStatus = deviceRead(out + ret, wanted, &got);
    b_.rdCount += got;
    ret += got;
    return qvvisaFilterFormatIoStatus(b_.rdStatus);
  }
  auto handOver = [&](ViUInt32 n) {
    if (n) std::memcpy(out + ret, b_.rdCur, n);
    b_.rdCur += n;
    b_.rdCount += n;
    ret += n;
    wanted -= n;
  };
  ViUInt32 avail = static_cast<ViUInt32>(b_.rdEnd - b_.rdCur);
  // An empty buffer after a success or a time-out lets the next refill start a new message.
  if (avail == 0 && (isSuccess(b_.rdStatus) || b_.rdStatus == VI_ERROR_TMO)) b_.rdFresh = 1;
  while (avail < wanted) {
    // Refilling stops once the message has ended: the side is not fresh and the last read did not
    // report that more follows.
    if (!b_.rdFresh && b_.rdStatus != VI_SUCCESS_MAX_CNT) break;  // the message has ended
    handOver(avail);
    avail = 0;
    if (b_.rdFromString) {
      b_.rdStatus = VI_SUCCESS;
    } else {
      ViUInt32 got = 0;
      b_.rdStatus = deviceRead(b_.rdBuf, b_.rdBufSize, &got);
      b_.rdCur = b_.rdBuf;
      b_.rdEnd = b_.rdBuf + got;
      avail = got;
      // On a time-out, a short arrival is handed over and the buffer emptied. When enough arrived,
      // the read is treated as VI_SUCCESS_MAX_CNT so the rest can still be taken.
      if (b_.rdStatus == VI_ERROR_TMO) {
        if (got < wanted) {
          // Hand over what arrived and leave the buffer empty, as a discard would.
          const ViUInt32 before = ret;
          handOver(got);
          resetRead();
          b_.rdCount = ret - before;
          avail = 0;
        } else {
          b_.rdStatus = VI_SUCCESS_MAX_CNT;
        }
      }
    }
    b_.rdFresh = 0;
  }
  // Example: wanted 3 with 5 available copies 3, leaves 2 in the buffer and reports
  // VI_SUCCESS_MAX_CNT.
  if (wanted < avail) {
    handOver(wanted);
    return VI_SUCCESS_MAX_CNT;
  }
  handOver(avail);
  return qvvisaFilterFormatIoStatus(b_.rdStatus);
}

// Returns the next character, or a negative FMT_* code once the message has ended. rdTaken decides
// whether an empty buffer whose message has ended ends the input or starts a new device read.
int FmtIo::getcSlow(ViUInt32 maxCount) {
  if (b_.rdHeldCount > 0) {
    ++b_.rdCount;
    return b_.rdHeld[--b_.rdHeldCount];
  }
  for (;;) {
    if (b_.rdCur < b_.rdEnd) {
      ++b_.rdCount;
      return *b_.rdCur++;
    }
    if (!b_.rdFresh && b_.rdStatus != VI_SUCCESS_MAX_CNT && b_.rdTaken) {
      // END or the termination character gives FMT_EOI, a time-out gives FMT_TMO, and any other
      // status gives FMT_FAILED.
      if (b_.rdStatus == VI_SUCCESS || b_.rdStatus == VI_SUCCESS_TERM_CHAR) return FMT_EOI;
      return b_.rdStatus == VI_ERROR_TMO ? FMT_TMO : FMT_FAILED;
    }
    // A string source has no refill: the next pass finds the text used up and returns FMT_EOI.
    if (b_.rdFromString) {
      b_.rdStatus = VI_SUCCESS;
      b_.rdTaken = 1;
    } else {
      if (!b_.rdBufSet) {
        const ViStatus st = setBuf(VI_READ_BUF, FMT_DEFAULT_BUF_SIZE);
        if (st < 0) {
          b_.rdStatus = qvvisaFilterFormatIoStatus(st);
          return FMT_FAILED;
        }
      }
      // A timed-out read that still delivered at least maxCount bytes, or at least 1 byte, counts
      // as VI_SUCCESS_MAX_CNT, so its data is used and the message continues.
      const ViUInt32 floor = maxCount ? maxCount : 1;
      if (b_.rdBufSize == 0) {
        // Unbuffered: one byte per device read, so nothing is read ahead.
        ViByte one = 0;
        ViUInt32 got = 0;
        b_.rdStatus = deviceRead(&one, 1, &got);
        b_.rdTaken = 1;
        if (b_.rdStatus == VI_ERROR_TMO && got >= 1) b_.rdStatus = VI_SUCCESS_MAX_CNT;
        b_.rdFresh = 0;
        if (got == 1) {
          ++b_.rdCount;
          return one;
        }
        // With nothing delivered, the next pass reports the end status, because deviceRead never
        // leaves an empty VI_SUCCESS_MAX_CNT.
        continue;
      }
      ViUInt32 n = b_.rdBufSize;
      // maxCount caps the refill, so the device is not asked for more than the caller still needs.
      if (maxCount && maxCount < n) n = maxCount;
      ViUInt32 got = 0;
      b_.rdStatus = deviceRead(b_.rdBuf, n, &got);
      b_.rdCur = b_.rdBuf;
      b_.rdEnd = b_.rdBuf + got;
      b_.rdTaken = 1;
      if (b_.rdStatus == VI_ERROR_TMO && got >= floor) b_.rdStatus = VI_SUCCESS_MAX_CNT;
    }
    b_.rdFresh = 0;
  }
}

void FmtIo::useStringSource(const char *text) {
  // The flush of the (empty) copy still reaches the carriol's Flush; its
  // result does not stop the string from becoming the buffer. Without a
  // device that flush does nothing.
  b_.rdBuf = b_.rdCur = b_.rdEnd = nullptr;
  b_.rdBufOwned = b_.rdFromString = 0;
  if (dev_) flush(VI_READ_BUF, FMT_SEND_END_KEEP);
  const std::size_t len = std::strlen(text);
  // The size counts the NUL; a length at or beyond the ViUInt32 maximum saturates.
  const ViUInt32 size = len >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ViUInt32>(len + 1);
  b_.rdBuf = reinterpret_cast<ViByte *>(const_cast<char *>(text));
  b_.rdBufSize = size;
  b_.rdBufOperMode = VI_FLUSH_DISABLE;
  b_.rdBufSet = 1;
  b_.rdBufOwned = 0;
  b_.rdFromString = 1;
  b_.rdStatus = VI_SUCCESS;
  b_.rdTaken = 0;
  resetRead();
}

// The write state is cleared without freeing anything. The write side is therefore empty when
// setUBuf flushes it, and only a device flush sees that flush.
void FmtIo::useStringDestination(char *dest) {
  b_.wrBuf = b_.wrCur = b_.wrEnd = nullptr;
  b_.wrBufSize = 0;
  b_.wrBufOperMode = VI_FLUSH_WHEN_FULL;
  b_.wrBufSet = b_.wrBufOwned = b_.wrToString = 0;
  // The status is not used, and the fields are set again below.
  setUBuf(VI_WRITE_BUF, 0, reinterpret_cast<ViByte *>(dest));
  b_.wrBuf = reinterpret_cast<ViByte *>(dest);
  b_.wrBufSet = 1;
  b_.wrBufOwned = 0;
  b_.wrToString = 1;
  b_.wrCur = b_.wrBuf;
  *b_.wrCur = 0;
  // A null wrEnd marks the string destination, which bufWrite appends to without a limit.
  b_.wrEnd = nullptr;
}

}  // namespace qvfmt
