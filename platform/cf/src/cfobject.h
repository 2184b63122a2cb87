// The common base of the CoreFoundation objects of this stand-in, so that
// CFRetain and CFRelease work on any of them.
#pragma once

#include <atomic>

namespace qvcf {

struct Object {
  enum class Kind { String, Uuid, Number, Dictionary, RunLoop, Source };
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;

  void retain();
  void release();

  const Kind kind;
  bool immortal = false;  // interned constants
  std::atomic<long> refs{1};
};

}  // namespace qvcf
