// A device for the formatted I/O engine tests: reads serve scripted
// messages the way a carriol does (END, termination character, time-outs,
// short reads), writes are recorded with the END setting they went out with.
#ifndef QV_VISA_FMT_TESTS_SCRIPTED_DEVICE_H
#define QV_VISA_FMT_TESTS_SCRIPTED_DEVICE_H

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "qv/visa/fmt/fmt_buffer.h"

namespace qvfmt::test {

struct Chunk {
  std::string bytes;
  ViStatus last;  // status of the read that takes the chunk's last byte
};

struct Sent {
  std::string bytes;
  bool end;
  bool operator==(const Sent &o) const { return bytes == o.bytes && end == o.end; }
};

class ScriptedDevice : public FmtDevice {
 public:
  // Replies: a chunk is served over as many reads as the callers' counts
  // need; a read that stops inside a chunk returns VI_SUCCESS_MAX_CNT. With
  // nothing left a read times out with no data.
  std::deque<Chunk> replies;
  std::vector<Sent> sent;
  std::vector<ViUInt32> readSizes;  // the count of every read asked for
  std::vector<ViUInt16> flushMasks;
  ViBoolean sendEnd = VI_TRUE;
  bool withFlush = false;
  ViStatus writeStatus = VI_SUCCESS;

  void reply(const std::string &bytes, ViStatus last = VI_SUCCESS) { replies.push_back({bytes, last}); }

  bool hasRead() const override { return true; }
  bool hasWrite() const override { return true; }
  ViStatus read(ViBuf buf, ViUInt32 count, ViUInt32 *ret) override {
    readSizes.push_back(count);
    *ret = 0;
    if (replies.empty()) return VI_ERROR_TMO;
    Chunk &c = replies.front();
    const std::size_t n = std::min<std::size_t>(count, c.bytes.size());
    std::memcpy(buf, c.bytes.data(), n);
    *ret = static_cast<ViUInt32>(n);
    c.bytes.erase(0, n);
    if (!c.bytes.empty()) return VI_SUCCESS_MAX_CNT;
    const ViStatus st = c.last;
    replies.pop_front();
    return st;
  }
  ViStatus write(ViConstBuf buf, ViUInt32 count, ViUInt32 *ret) override {
    sent.push_back({std::string(reinterpret_cast<const char *>(buf), count), sendEnd != 0});
    *ret = writeStatus < 0 ? 0 : count;
    return writeStatus;
  }
  bool hasFlush() const override { return withFlush; }
  ViStatus flush(ViUInt16 mask) override {
    flushMasks.push_back(mask);
    return VI_SUCCESS;
  }
  bool hasSetBuf() const override { return false; }
  ViStatus setBuf(ViUInt16, ViUInt32) override { return VI_ERROR_NSUP_OPER; }
  ViStatus getSendEnd(ViBoolean *v) override {
    *v = sendEnd;
    return VI_SUCCESS;
  }
  ViStatus setSendEnd(ViBoolean v) override {
    sendEnd = v;
    return VI_SUCCESS;
  }
};

// A session's buffers on a scripted device, as a new session has them.
struct Session {
  ScriptedDevice dev;
  visaFmtBuffers bufs{};
  FmtIo io{bufs, &dev};
  Session() { io.init(); }
  ~Session() { io.kill(); }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
};

}  // namespace qvfmt::test

#endif
