// libkern object model: type records, reference counting, containers.
#include "qv/platform/kernel/kpi/libkern.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

namespace {
// Type records register here from static constructors of the stand-in and of
// every module; a function-local so it exists before the first of them.
struct TypeRegistry {
  std::mutex mutex;
  // The list holds every live type record, in construction order.
  std::vector<const OSMetaClass *> classes;
};
TypeRegistry &types() {
  static TypeRegistry *r = new TypeRegistry;  // outlives every module's destructors
  return *r;
}
}  // namespace

// Each type record adds itself when it is constructed.
OSMetaClass::OSMetaClass(const char *className, const OSMetaClass *superClass, Allocator alloc)
    : name_(className), super_(superClass), alloc_(alloc) {
  std::lock_guard<std::mutex> g(types().mutex);
  types().classes.push_back(this);
}

// Runs when a module's statics are destroyed at unload, removing that module's records so that
// lookups stop finding them.
OSMetaClass::~OSMetaClass() {
  std::lock_guard<std::mutex> g(types().mutex);
  auto &v = types().classes;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == this) {
      v.erase(v.begin() + long(i));
      break;
    }
  }
}

// Walks the superclass chain, starting with this record itself. A null other never matches.
bool OSMetaClass::isSubclassOf(const OSMetaClass *other) const {
  for (const OSMetaClass *m = this; m; m = m->super_)
    if (m == other) return true;
  return false;
}

// Counts live instances. The atomic operations let objects be made and destroyed on any thread.
void OSMetaClass::instanceConstructed() const { __atomic_fetch_add(&instances_, 1, __ATOMIC_SEQ_CST); }
void OSMetaClass::instanceDestructed() const { __atomic_fetch_sub(&instances_, 1, __ATOMIC_SEQ_CST); }

const OSMetaClass *OSMetaClass::getMetaClassWithName(const char *name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> g(types().mutex);
  // The newest record wins: a reloaded module's classes replace nothing old.
  auto &v = types().classes;
  for (size_t i = v.size(); i-- > 0;)
    if (strcmp(v[i]->name_, name) == 0) return v[i];
  return nullptr;
}

// Returns null for a name with no registered type record.
OSObject *OSMetaClass::allocClassWithName(const char *name) {
  const OSMetaClass *m = getMetaClassWithName(name);
  return m ? m->alloc() : nullptr;
}

// A null object, or one that is not of the target type, gives null.
OSObject *OSMetaClass::safeMetaCast(const OSObject *object, const OSMetaClass *to) {
  return object && object->metaCast(to) ? const_cast<OSObject *>(object) : nullptr;
}

// ---------------------------------------------------------------- OSObject

const OSMetaClass OSObject::gMetaClass("OSObject", nullptr, nullptr);
const OSMetaClass *const OSObject::metaClass = &OSObject::gMetaClass;
const OSMetaClass *OSObject::getMetaClass() const { return &gMetaClass; }

OSObject::OSObject() {}
OSObject::~OSObject() {}
bool OSObject::init() { return true; }
// Subclasses override free to release their own storage, and then end in this delete.
void OSObject::free() { delete this; }
void OSObject::retain() const { __atomic_fetch_add(&retainCount_, 1, __ATOMIC_SEQ_CST); }
// Whichever caller drops the last reference runs the virtual free.
void OSObject::release() const {
  if (__atomic_sub_fetch(&retainCount_, 1, __ATOMIC_SEQ_CST) == 0) const_cast<OSObject *>(this)->free();
}

// ---------------------------------------------------------------- OSString

OSDefineMetaClassAndStructors(OSString, OSObject)

OSString *OSString::withCString(const char *text) {
  // A null text is stored as an empty string. The text is always copied.
  auto *s = new OSString;
  s->text_ = strdup(text ? text : "");
  return s;
}
unsigned OSString::getLength() const { return unsigned(strlen(getCStringNoCopy())); }
bool OSString::isEqualTo(const char *text) const { return text && strcmp(getCStringNoCopy(), text) == 0; }
// Equal only to another OSString with the same characters. Any other type compares unequal.
bool OSString::isEqualTo(const OSObject *other) const {
  const OSString *s = OSDynamicCast(OSString, other);
  return s && isEqualTo(s->getCStringNoCopy());
}
void OSString::free() {
  ::free(text_);
  text_ = nullptr;
  OSObject::free();
}

// ---------------------------------------------------------------- OSNumber

OSDefineMetaClassAndStructors(OSNumber, OSObject)

OSNumber *OSNumber::withNumber(unsigned long long value, unsigned numberOfBits) {
  // Zero bits means 64. The value is masked to the width, so withNumber(0x1FF, 8) holds 0xFF.
  auto *n = new OSNumber;
  n->bits_ = numberOfBits ? numberOfBits : 64;
  n->value_ = n->bits_ >= 64 ? value : value & ((1ull << n->bits_) - 1);
  return n;
}
// Compares values only. Two numbers of different widths but the same value are equal.
bool OSNumber::isEqualTo(const OSObject *other) const {
  const OSNumber *n = OSDynamicCast(OSNumber, other);
  return n && n->value_ == value_;
}

// --------------------------------------------------------------- OSBoolean

OSDefineMetaClassAndStructors(OSBoolean, OSObject)

OSBoolean *OSBoolean::constant(bool value) {
  // Two shared instances made once. constant adds no reference, while withBoolean retains one for
  // its caller.
  static OSBoolean *t = [] { auto *b = new OSBoolean; b->value_ = true; return b; }();
  static OSBoolean *f = new OSBoolean;
  return value ? t : f;
}
OSBoolean *OSBoolean::withBoolean(bool value) {
  OSBoolean *b = constant(value);
  b->retain();
  return b;
}

// ----------------------------------------------------------------- OSArray

OSDefineMetaClassAndStructors(OSArray, OSObject)

OSArray *OSArray::withCapacity(unsigned capacity) {
  // With capacity 0, or when calloc fails, the array starts empty and grows on the first
  // setObject.
  auto *a = new OSArray;
  if (capacity) {
    a->items_ = static_cast<const OSObject **>(calloc(capacity, sizeof(OSObject *)));
    a->capacity_ = a->items_ ? capacity : 0;
  }
  return a;
}
bool OSArray::setObject(const OSObject *object) {
  if (!object) return false;
  // Capacity doubles when full, starting from 4 when it is zero, so 2 grows to 4 and then to 8.
  if (count_ == capacity_) {
    unsigned cap = capacity_ ? capacity_ * 2 : 4;
    auto *n = static_cast<const OSObject **>(realloc(items_, cap * sizeof(OSObject *)));
    if (!n) return false;
    items_ = n;
    capacity_ = cap;
  }
  object->retain();
  items_[count_++] = object;
  return true;
}
// Returns a borrowed pointer that is not retained.
OSObject *OSArray::getObject(unsigned index) const {
  return index < count_ ? const_cast<OSObject *>(items_[index]) : nullptr;
}
// Later items shift down to keep the order. The array's reference is dropped only after the slot
// is gone, so the array never holds a freed object.
void OSArray::removeObject(unsigned index) {
  if (index >= count_) return;
  const OSObject *o = items_[index];
  memmove(items_ + index, items_ + index + 1, (count_ - index - 1) * sizeof(OSObject *));
  --count_;
  o->release();
}
void OSArray::free() {
  for (unsigned i = 0; i < count_; ++i) items_[i]->release();
  ::free(items_);
  items_ = nullptr;
  count_ = capacity_ = 0;
  OSObject::free();
}

// ------------------------------------------------------------ OSDictionary

OSDefineMetaClassAndStructors(OSDictionary, OSObject)

OSDictionary *OSDictionary::withCapacity(unsigned capacity) {
  auto *d = new OSDictionary;
  if (capacity) {
    d->pairs_ = static_cast<Pair *>(calloc(capacity, sizeof(Pair)));
    d->capacity_ = d->pairs_ ? capacity : 0;
  }
  return d;
}
bool OSDictionary::setObject(const char *key, const OSObject *object) {
  if (!key || !object) return false;
  // The new object is retained before the old one is released, so setting the same object under
  // its own key does not free it. A replaced key keeps its position.
  object->retain();
  for (unsigned i = 0; i < count_; ++i) {
    if (strcmp(pairs_[i].key, key) == 0) {
      pairs_[i].value->release();
      pairs_[i].value = object;
      return true;
    }
  }
  if (count_ == capacity_) {
    unsigned cap = capacity_ ? capacity_ * 2 : 4;
    auto *n = static_cast<Pair *>(realloc(pairs_, cap * sizeof(Pair)));
    if (!n) {
      // On a failed growth the reference just taken is dropped, and the dictionary is left
      // unchanged.
      object->release();
      return false;
    }
    pairs_ = n;
    capacity_ = cap;
  }
  // The key is copied, so the caller's string need not outlive the dictionary.
  pairs_[count_++] = Pair{strdup(key), object};
  return true;
}
OSObject *OSDictionary::getObject(const char *key) const {
  if (!key) return nullptr;
  for (unsigned i = 0; i < count_; ++i)
    if (strcmp(pairs_[i].key, key) == 0) return const_cast<OSObject *>(pairs_[i].value);
  return nullptr;
}
void OSDictionary::removeObject(const char *key) {
  for (unsigned i = 0; i < count_; ++i) {
    if (strcmp(pairs_[i].key, key) == 0) {
      Pair p = pairs_[i];
      // Later pairs shift down, keeping insertion order for keyAt and objectAt.
      memmove(pairs_ + i, pairs_ + i + 1, (count_ - i - 1) * sizeof(Pair));
      --count_;
      ::free(p.key);
      p.value->release();
      return;
    }
  }
}
const char *OSDictionary::keyAt(unsigned index) const { return index < count_ ? pairs_[index].key : nullptr; }
OSObject *OSDictionary::objectAt(unsigned index) const {
  return index < count_ ? const_cast<OSObject *>(pairs_[index].value) : nullptr;
}
void OSDictionary::free() {
  for (unsigned i = 0; i < count_; ++i) {
    ::free(pairs_[i].key);
    pairs_[i].value->release();
  }
  ::free(pairs_);
  pairs_ = nullptr;
  count_ = capacity_ = 0;
  OSObject::free();
}

// -------------------------------------------------------------- OSIterator

OSDefineMetaClassAndStructors(OSIterator, OSObject)

OSIterator *OSIterator::withArray(OSArray *items) {
  // The array is not retained here, but free releases it, so the iterator takes over the caller's
  // reference.
  auto *it = new OSIterator;
  it->items_ = items;
  return it;
}
// Returns null once past the end. The index keeps advancing on every call.
OSObject *OSIterator::getNextObject() { return items_ ? items_->getObject(next_++) : nullptr; }
void OSIterator::free() {
  OSSafeReleaseNULL(items_);
  OSObject::free();
}
