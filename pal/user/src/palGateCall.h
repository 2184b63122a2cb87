// One gate proxy call, as every gate proxy of the user half makes it: the
// working status starts as the caller's (an error there sends nothing), the
// request and a fixed-size reply live on the stack (larger ones on the
// heap), the reply's status slot is applied to the caller's status at the
// end by the status rule.
#pragma once

#include <stdint.h>
#include <string.h>

#include <new>
#include <optional>

#include "qv/pal/gate/palGateInterfaces.h"
#include "qv/pal/user/palGate.h"

namespace palgate {

constexpr uint32_t kStackRequest = 128;
constexpr uint32_t kStackReply = 64;
// A kernel that keeps asking for more room is not followed for ever.
constexpr int kMaxResends = 4;

// One proxy call. The working status starts as the caller's (or 0 for an
// operation without a status parameter); the request and a fixed reply live
// on the stack, larger ones on the heap.
class tGateCall {
 public:
  // iface: the gate interface; status: the operation's status parameter,
  // null when it has none.
  tGateCall(uint32_t iface, int32_t *status, uint64_t requestCapacity = 0)
      : iface_(iface), caller_(status), local_(status ? *status : 0) {
    memset(request_, 0, sizeof request_);  // padding carries nothing of this stack
    memset(stack_, 0, sizeof stack_);
    uint8_t *buffer = request_;
    uint32_t capacity = sizeof request_;
    if (!palIsError(local_) && requestCapacity > sizeof request_) {
      heapRequest_ = requestCapacity <= 0xFFFFFFFFull ? new (std::nothrow) uint8_t[requestCapacity]() : nullptr;
      if (heapRequest_) {
        buffer = heapRequest_;
        capacity = uint32_t(requestCapacity);
      } else {
        palSetError(&local_, kPalErrMemoryFull);
      }
    }
    writer_.emplace(buffer, capacity, kHeaderSize, &local_);
  }
  ~tGateCall() {
    if (reply_ != own_) delete[] reply_;
    delete[] heapRequest_;
  }
  tGateCall(const tGateCall &) = delete;
  tGateCall &operator=(const tGateCall &) = delete;

  // False when the status already holds an error: nothing is sent.
  bool entered() const { return !palIsError(local_); }
  tGrowableBufferWriter &w() { return *writer_; }
  void u32(uint32_t v) { writer_->u32(v); }
  void u64(uint64_t v) { writer_->u64(v); }
  void st() { writer_->i32Array(caller_, caller_ ? 1 : 0); }

  // The request is written into the caller's buffer of size bytes (before
  // the first item), in place of the call's own small one.
  void requestInto(uint8_t *buffer, uint32_t size) {
    memset(buffer, 0, size);
    writer_.emplace(buffer, size, kHeaderSize, &local_);
  }
  // Replies of up to size bytes land in the caller's buffer (before the
  // first send), in place of the call's own small one.
  void replyInto(uint8_t *buffer, uint32_t size) {
    memset(buffer, 0, size);
    own_ = reply_ = buffer;
    ownSize_ = size;
  }

  // A reply buffer of capacity bytes, zeroed when new; false (-50352) when
  // it cannot be had.
  bool room(uint32_t capacity) {
    uint8_t *next = capacity <= ownSize_ ? own_ : new (std::nothrow) uint8_t[capacity]();
    if (!next) {
      palSetError(&local_, kPalErrMemoryFull);
      return false;
    }
    if (next != reply_) {
      if (reply_ != own_) delete[] reply_;
      reply_ = next;
    }
    capacity_ = capacity;
    return true;
  }

  // Sends the request; true with the reply ready to read.
  bool send(uint32_t method, uint32_t capacity) {
    if (palIsError(local_)) return false;  // the request could not be built
    if (reply_ == own_ && !room(capacity)) return false;
    if (!palGateTransact(iface_, method, *writer_, reply_, capacity_, &local_)) return false;
    reader_.emplace(reply_, capacity_, &local_);
    return true;
  }

  // Sends with a reply of offered bytes that is read only as far as the
  // length it holds. A growing method is sent again while its reply asks
  // for more room than it had.
  bool sendSized(uint32_t method, uint32_t offered, bool grows) {
    if (palIsError(local_)) return false;  // the request could not be built
    if (!room(offered)) return false;
    if (!palGateTransact(iface_, method, *writer_, reply_, capacity_, &local_)) return false;
    for (int i = 0; grows && i < kMaxResends; ++i) {
      uint32_t need = lengthWord();
      if (need <= capacity_) break;
      if (!room(uint32_t((uint64_t(need) + 3) / 4 * 4))) return false;
      if (!palGateTransact(iface_, method, *writer_, reply_, capacity_, &local_)) return false;
    }
    uint32_t need = lengthWord();
    reader_.emplace(reply_, need < capacity_ ? need : capacity_, &local_);
    return true;
  }
  bool sent() const { return reader_.has_value(); }
  tGrowableBufferReader &r() { return *reader_; }
  const uint8_t *reply() const { return reply_; }
  uint32_t capacity() const { return capacity_; }

  // The reply's status slot, kept until finish applies it.
  void readStatus() {
    count_ = r().u32();
    if (count_) returned_ = int32_t(r().u32());
  }
  // The end of the call. Success: the caller's status takes the returned
  // slot, and a 0 there the working status; true. Failure: the working
  // error merges into the caller's status; false.
  bool finish() {
    if (palIsError(local_)) {
      palMergeStatus(caller_, local_);
      return false;
    }
    if (caller_) {
      if (count_) *caller_ = returned_;
      if (*caller_ == 0) *caller_ = local_;
    }
    return true;
  }
  // The end of a failed call: the working error merges into the caller's
  // status.
  void fail() {
    if (palIsError(local_)) palMergeStatus(caller_, local_);
  }
  int32_t &local() { return local_; }
  int32_t *caller() const { return caller_; }

 private:
  uint32_t lengthWord() const {
    uint32_t n;
    memcpy(&n, reply_ + 4, 4);
    return n;
  }

  uint32_t iface_;
  int32_t *caller_;
  int32_t local_;
  uint8_t request_[kStackRequest];
  uint8_t *heapRequest_ = nullptr;
  std::optional<tGrowableBufferWriter> writer_;
  uint8_t stack_[kStackReply];
  uint8_t *own_ = stack_;
  uint32_t ownSize_ = kStackReply;
  uint8_t *reply_ = stack_;
  uint32_t capacity_ = 0;
  std::optional<tGrowableBufferReader> reader_;
  uint32_t count_ = 0;
  int32_t returned_ = 0;
};

}  // namespace palgate
