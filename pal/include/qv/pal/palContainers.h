// The layer's growable string and vector. Neither throws: an allocation
// failure sets the allocation-failed flag and leaves the contents as they
// were (the vector's flag stays set, and no later append succeeds).
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

template <typename C>
class tSSBasicString {
  static_assert(sizeof(C) == 1, "byte strings only");

 public:
  tSSBasicString() = default;
  tSSBasicString(tSSBasicString &&o) noexcept
      : allocationFailed_(o.allocationFailed_), buffer_(o.buffer_), capacity_(o.capacity_), length_(o.length_) {
    o.allocationFailed_ = 0;
    o.buffer_ = nullptr;
    o.capacity_ = o.length_ = 0;
  }
  tSSBasicString(const tSSBasicString &) = delete;
  tSSBasicString &operator=(const tSSBasicString &) = delete;
  ~tSSBasicString() { free(buffer_); }

  // Copies up to count characters, or to the first terminator.
  bool assign(const C *text, uint64_t count = UINT64_MAX) {
    uint64_t n = 0;
    while (text && n < count && text[n]) ++n;
    if (!room(n + 1)) return false;
    if (n) memmove(buffer_, text, n);  // an empty source may be null
    buffer_[n] = 0;
    length_ = n + 1;
    return true;
  }
  bool append(const C *text, uint64_t count = UINT64_MAX) {
    uint64_t n = 0;
    while (text && n < count && text[n]) ++n;
    uint64_t used = size();
    if (!room(used + n + 1)) return false;
    if (n) memmove(buffer_ + used, text, n);
    buffer_[used + n] = 0;
    length_ = used + n + 1;
    return true;
  }
  // Cuts the text to n characters (n <= size()).
  void truncate(uint64_t n) {
    if (buffer_ && n < size()) {
      buffer_[n] = 0;
      length_ = n + 1;
    }
  }
  const C *c_str() const { return buffer_ ? buffer_ : reinterpret_cast<const C *>(""); }
  C *data() { return buffer_; }
  uint64_t size() const { return length_ ? length_ - 1 : 0; }
  bool allocationFailed() const { return allocationFailed_ != 0; }

 private:
  // Room for n bytes: (n + 33) rounded down to a multiple of 32.
  bool room(uint64_t n) {
    if (buffer_ && capacity_ >= n) return true;
    uint64_t cap = (n + 33) & ~uint64_t(31);
    C *p = static_cast<C *>(realloc(buffer_, cap));
    if (!p) {
      allocationFailed_ = 1;
      return false;
    }
    if (!buffer_) p[0] = 0;
    buffer_ = p;
    capacity_ = cap;
    if (!length_) length_ = 1;
    return true;
  }

  uint32_t allocationFailed_ = 0;
  C *buffer_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t length_ = 0;  // counting the terminator; an empty string has 1
};

template <typename T>
class tSSVector {
  static_assert(std::is_trivially_copyable_v<T>, "items are moved as bytes");

 public:
  tSSVector() = default;
  tSSVector(const tSSVector &o) { copyFrom(o); }
  tSSVector &operator=(const tSSVector &o) {
    if (this != &o) {
      free(items_);
      items_ = nullptr;
      capacity_ = count_ = 0;
      copyFrom(o);
    }
    return *this;
  }
  ~tSSVector() { free(items_); }

  bool append(const T &item) {
    if (allocationFailed_) return false;
    if (count_ == capacity_) {
      uint64_t want = count_ ? uint64_t(count_) * 2 : 1;
      if (want > UINT32_MAX) want = UINT32_MAX;
      if (want == count_) {  // the count cannot grow further
        allocationFailed_ = 1;
        return false;
      }
      if (!reserve(uint32_t(want))) return false;
    }
    items_[count_++] = item;
    return true;
  }
  // Grows or shrinks to n items; new items are zero.
  bool resize(uint32_t n) {
    if (allocationFailed_) return false;
    if (n > capacity_ && !reserve(n)) return false;
    if (n > count_) memset(static_cast<void *>(items_ + count_), 0, sizeof(T) * (n - count_));
    count_ = n;
    return true;
  }
  T *data() { return items_; }
  const T *data() const { return items_; }
  uint32_t size() const { return count_; }
  T &operator[](uint32_t i) { return items_[i]; }
  const T &operator[](uint32_t i) const { return items_[i]; }
  bool allocationFailed() const { return allocationFailed_ != 0; }

 private:
  bool reserve(uint32_t n) {
    T *p = static_cast<T *>(calloc(n, sizeof(T)));  // new room holds null items
    if (!p) {
      allocationFailed_ = 1;
      return false;
    }
    if (count_) memcpy(static_cast<void *>(p), items_, sizeof(T) * count_);
    free(items_);
    items_ = p;
    capacity_ = n;
    return true;
  }
  void copyFrom(const tSSVector &o) {
    allocationFailed_ = o.allocationFailed_;
    if (!o.capacity_) return;
    if (!reserve(o.capacity_)) return;
    memcpy(static_cast<void *>(items_), o.items_, sizeof(T) * o.count_);
    count_ = o.count_;
  }

  uint32_t allocationFailed_ = 0;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  T *items_ = nullptr;
};
