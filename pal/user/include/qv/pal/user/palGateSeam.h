// Test support: a seam under palGateTransact. A test installs a seam that
// sees every request (the whole record, header first, with the reply size
// offered and the user-client selector the size rule chose) and either
// answers it in place of the kernel or lets it go on to the kernel.
//
// tGateRecorder records each request it is given and answers through a
// responder; tGateReplyBuilder writes replies the way the kernel's dispatcher
// frames them (status, full length, results; cut to the buffer offered).
// gateFakeDeviceTree is a responder for interface 6 that plays a kernel
// whose tree holds only its root, enough for the bus manager to start.
#pragma once

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "qv/pal/palBase.h"

class iGateSeam {
 public:
  virtual ~iGateSeam() = default;
  // False lets the call go on to the kernel. Otherwise the reply is filled
  // and kr holds the transport result (0 success, anything else a failed
  // user-client call).
  virtual bool transact(const uint8_t *request, uint32_t length, uint8_t *reply, uint32_t replySize, uint32_t selector,
                        int32_t &kr) = 0;
};

// Installs the seam (null removes it). Calls already in flight keep the
// seam they found.
QV_EXPORT void palGateSetSeam(iGateSeam *seam);

// One request as the seam saw it: the items are the bytes after the header.
struct tGateRecord {
  uint32_t iface = 0;
  uint32_t method = 0;
  uint32_t selector = 0;
  uint32_t replySize = 0;
  std::vector<uint8_t> items;
  uint32_t word(size_t index) const {
    uint32_t v = 0;
    if (4 * index + 4 <= items.size()) memcpy(&v, items.data() + 4 * index, 4);
    return v;
  }
};

// A reply as the dispatcher frames it: status, length (8 + every result
// byte), results, each at its alignment (at most 4).
class tGateReplyBuilder {
 public:
  explicit tGateReplyBuilder(int32_t gateStatus = 0) : bytes_(8, 0) { memcpy(bytes_.data(), &gateStatus, 4); }
  tGateReplyBuilder &u32(uint32_t v) { return put(&v, 4, 4); }
  tGateReplyBuilder &u64(uint64_t v) { return put(&v, 8, 4); }
  tGateReplyBuilder &raw(const void *p, size_t n) { return put(p, n, 1); }
  // The status out-parameter: count 1 and the value.
  tGateReplyBuilder &status(int32_t v) { return u32(1).u32(uint32_t(v)); }
  // A byte block: u32 count and the bytes.
  tGateReplyBuilder &block(const void *p, uint32_t n) { return u32(n).raw(p, n); }
  // A string object: u32 length (with the NUL), then a block of it.
  tGateReplyBuilder &string(const char *text) {
    uint32_t n = uint32_t(strlen(text) + 1);
    return u32(n).block(text, n);
  }
  std::vector<uint8_t> finish() {
    uint32_t length = uint32_t(bytes_.size());
    memcpy(bytes_.data() + 4, &length, 4);
    return bytes_;
  }

 private:
  tGateReplyBuilder &put(const void *p, size_t n, size_t align) {
    while (bytes_.size() % align) bytes_.push_back(0);
    const auto *b = static_cast<const uint8_t *>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

class tGateRecorder : public iGateSeam {
 public:
  // Fills the reply for a request and answers true, or answers false to let
  // it go on to the kernel.
  typedef std::function<bool(const tGateRecord &request, std::vector<uint8_t> &reply)> tResponder;

  explicit tGateRecorder(tResponder responder) : responder_(std::move(responder)) {}

  bool transact(const uint8_t *request, uint32_t length, uint8_t *reply, uint32_t replySize, uint32_t selector,
                int32_t &kr) override {
    tGateRecord r;
    if (length < 24) return false;
    memcpy(&r.iface, request + 8, 4);
    memcpy(&r.method, request + 12, 4);
    r.selector = selector;
    r.replySize = replySize;
    r.items.assign(request + 24, request + length);
    std::vector<uint8_t> answer;
    if (!responder_ || !responder_(r, answer)) return false;
    kr = failTransport_ ? 1 : 0;
    if (!failTransport_) memcpy(reply, answer.data(), answer.size() < replySize ? answer.size() : replySize);
    std::lock_guard<std::mutex> g(mutex_);
    records_.push_back(std::move(r));
    changed_.notify_all();
    return true;
  }

  std::vector<tGateRecord> records() {
    std::lock_guard<std::mutex> g(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    records_.clear();
  }
  // Waits (at most the limit) until the records satisfy the condition.
  bool waitFor(const std::function<bool(const std::vector<tGateRecord> &)> &done,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, limit, [&] { return done(records_); });
  }
  // Every answered call then fails as a failed user-client call would.
  void failTransport(bool fail) { failTransport_ = fail; }

 private:
  tResponder responder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<tGateRecord> records_;
  bool failTransport_ = false;
};

// Interface 6 of a kernel whose tree holds one device, the root (handle 1):
// new devices get handles from 0x100 up, finds answer the root, deletions
// drop the device, existence checks answer 1, everything else succeeds with
// no results but the status. Other interfaces go on to the kernel.
inline tGateRecorder::tResponder gateFakeDeviceTree() {
  auto next = std::make_shared<uint32_t>(0x100);
  return [next](const tGateRecord &r, std::vector<uint8_t> &reply) {
    if (r.iface != 6) return false;
    tGateReplyBuilder b;
    switch (r.method) {
      case 0:
        b.u32((*next)++);
        break;
      case 3:
        b.u32(0xFFFFFFFF).u32(0);
        break;
      case 4:
        b.u32(1).u32(1).status(0);
        break;
      case 9:
        b.u32(1).status(0);
        break;
      case 15:
      case 16:  // attribute 0 is the handle
        b.u32(r.word(1) == 0 ? r.word(0) : 0).status(0);
        break;
      case 18:
        b.u32(0).status(0);
        break;
      default:
        b.status(0);
        break;
    }
    reply = b.finish();
    return true;
  };
}
