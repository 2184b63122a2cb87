/*
 * Stand-in for libkern's object model: OSObject with reference counting,
 * OSMetaClass type records (registry by name, allocation by name, safe
 * casts) and the containers kernel code uses (OSString, OSNumber,
 * OSBoolean, OSArray, OSDictionary).  Our own vtables; no serialisation.
 *
 * Type records are built by static constructors (the only work a module's
 * ELF constructors may do) and unregistered by their destructors.
 */
#ifndef QV_KERN_LIBKERN_H
#define QV_KERN_LIBKERN_H

#include "qv/platform/kernel/kpi/kpi.h"

// Declares a reference-counted object model with runtime type records. Each class gets one static
// OSMetaClass holding its name, its superclass's record and an allocator; the OSDeclare and
// OSDefine macros build this per class. OSDynamicCast and OSObject::metaCast answer type questions
// by walking these records with isSubclassOf. Objects start owned by their creator with a retain
// count of 1, and only retain and release are public, because the destructor is protected. The
// containers hold OSObject pointers: OSArray and OSDictionary setObject retain what they store,
// and OSIterator walks an array it holds a reference to.
class OSObject;
class OSMetaClass;

class KPI_EXPORT OSMetaClass {
public:
  using Allocator = OSObject *(*)();
  OSMetaClass(const char *className, const OSMetaClass *superClass, Allocator alloc);
  ~OSMetaClass();
  OSMetaClass(const OSMetaClass &) = delete;
  OSMetaClass &operator=(const OSMetaClass &) = delete;

  const char *getClassName() const { return name_; }
  const OSMetaClass *getSuperClass() const { return super_; }
  bool isSubclassOf(const OSMetaClass *other) const;
  // Answers null when no allocator was given. The abstract-structors macro passes an allocator
  // that itself returns null, so alloc yields no object for such classes either.
  OSObject *alloc() const { return alloc_ ? alloc_() : nullptr; }
  unsigned getInstanceCount() const { return instances_; }
  void instanceConstructed() const;
  void instanceDestructed() const;

  static const OSMetaClass *getMetaClassWithName(const char *name);
  static OSObject *allocClassWithName(const char *name);
  static OSObject *safeMetaCast(const OSObject *object, const OSMetaClass *to);

private:
  const char *name_;
  const OSMetaClass *super_;
  Allocator alloc_;
  // Mutable so that the const instanceConstructed and instanceDestructed may change it, and
  // volatile because getInstanceCount reads it without a lock.
  mutable volatile int32_t instances_ = 0;
};

#define OSDeclareCommonStructors(className)                      \
public:                                                          \
  static const OSMetaClass gMetaClass;                           \
  static const OSMetaClass *const metaClass;                     \
  const OSMetaClass *getMetaClass() const override;              \
  static OSObject *allocInstance();

// Only declares the members. One source file must also expand OSDefineMetaClassAndStructors with
// the same class name, or gMetaClass, metaClass, getMetaClass and allocInstance stay undefined.
#define OSDeclareDefaultStructors(className) OSDeclareCommonStructors(className)

// For example, OSDefineMetaClassAndStructors(OSString, OSObject) defines OSString::gMetaClass
// named "OSString", with OSObject::gMetaClass as its super and allocInstance as its allocator.
// alloc() on that record then returns a new OSString.
#define OSDefineMetaClassAndStructors(className, superName)                          \
  const OSMetaClass className::gMetaClass(#className, &superName::gMetaClass,        \
                                          &className::allocInstance);                \
  const OSMetaClass *const className::metaClass = &className::gMetaClass;            \
  const OSMetaClass *className::getMetaClass() const { return &gMetaClass; }         \
  OSObject *className::allocInstance() { return new className; }

// A class IOKit may not instantiate: its type's allocator answers null.
#define OSDeclareAbstractStructors(className) OSDeclareCommonStructors(className)
#define OSDefineMetaClassAndAbstractStructors(className, superName)                                       \
  const OSMetaClass className::gMetaClass(#className, &superName::gMetaClass, &className::allocInstance); \
  const OSMetaClass *const className::metaClass = &className::gMetaClass;                                 \
  const OSMetaClass *className::getMetaClass() const { return &gMetaClass; }                              \
  OSObject *className::allocInstance() { return nullptr; }

// The address of the class's static record is its identity, so two type ids compare equal only for
// the same class.
#define OSTypeID(type) (&type::gMetaClass)
// The reinterpret_cast accepts any pointer type, const or not. The result is whatever safeMetaCast
// answers, cast to type* with const dropped.
#define OSDynamicCast(type, inst) \
  (static_cast<type *>(OSMetaClass::safeMetaCast(reinterpret_cast<const OSObject *>(inst), OSTypeID(type))))

class KPI_EXPORT OSObject {
public:
  static const OSMetaClass gMetaClass;
  static const OSMetaClass *const metaClass;
  virtual const OSMetaClass *getMetaClass() const;

  OSObject();
  OSObject(const OSObject &) = delete;
  OSObject &operator=(const OSObject &) = delete;

  virtual bool init();
  virtual void free();
  void retain() const;
  void release() const;
  int getRetainCount() const { return retainCount_; }
  virtual bool isEqualTo(const OSObject *other) const { return other == this; }
  bool metaCast(const OSMetaClass *to) const { return getMetaClass()->isSubclassOf(to); }

protected:
  // Being protected, the destructor keeps outside code from deleting an object directly, so its
  // lifetime goes through retain and release.
  virtual ~OSObject();

private:
  // Starts at 1: a newly constructed object already carries its creator's reference. Mutable lets
  // the const retain and release change it.
  mutable volatile int32_t retainCount_ = 1;
  const OSMetaClass *constructedAs_ = nullptr;
  friend class OSMetaClass;
};

class KPI_EXPORT OSString : public OSObject {
  OSDeclareDefaultStructors(OSString)
public:
  static OSString *withCString(const char *text);
  // Never returns null: an unset text reads as an empty string.
  const char *getCStringNoCopy() const { return text_ ? text_ : ""; }
  unsigned getLength() const;
  bool isEqualTo(const char *text) const;
  bool isEqualTo(const OSObject *other) const override;
  void free() override;
private:
  char *text_ = nullptr;
};

class KPI_EXPORT OSNumber : public OSObject {
  OSDeclareDefaultStructors(OSNumber)
public:
  static OSNumber *withNumber(unsigned long long value, unsigned numberOfBits);
  unsigned long long unsigned64BitValue() const { return value_; }
  // Keeps only the low bits that fit an unsigned; bits_ plays no part here.
  unsigned unsigned32BitValue() const { return static_cast<unsigned>(value_); }
  bool isEqualTo(const OSObject *other) const override;
private:
  unsigned long long value_ = 0;
  unsigned bits_ = 64;
};

class KPI_EXPORT OSBoolean : public OSObject {
  OSDeclareDefaultStructors(OSBoolean)
public:
  static OSBoolean *withBoolean(bool value);  // one of the two constants
  static OSBoolean *constant(bool value);
  bool isTrue() const { return value_; }
  bool isFalse() const { return !value_; }
private:
  bool value_ = false;
};
#define kOSBooleanTrue (OSBoolean::constant(true))
#define kOSBooleanFalse (OSBoolean::constant(false))

class KPI_EXPORT OSArray : public OSObject {
  OSDeclareDefaultStructors(OSArray)
public:
  static OSArray *withCapacity(unsigned capacity);
  bool setObject(const OSObject *object);  // appends, retains
  OSObject *getObject(unsigned index) const;
  void removeObject(unsigned index);
  unsigned getCount() const { return count_; }
  void free() override;
private:
  const OSObject **items_ = nullptr;
  unsigned count_ = 0, capacity_ = 0;
};

class KPI_EXPORT OSDictionary : public OSObject {
  OSDeclareDefaultStructors(OSDictionary)
public:
  static OSDictionary *withCapacity(unsigned capacity);
  bool setObject(const char *key, const OSObject *object);  // retains; replaces
  OSObject *getObject(const char *key) const;
  void removeObject(const char *key);
  unsigned getCount() const { return count_; }
  const char *keyAt(unsigned index) const;
  OSObject *objectAt(unsigned index) const;
  void free() override;
private:
  struct Pair { char *key; const OSObject *value; };
  Pair *pairs_ = nullptr;
  unsigned count_ = 0, capacity_ = 0;
};

// A snapshot iterator over an array (registry children, catalogue results).
class KPI_EXPORT OSIterator : public OSObject {
  OSDeclareDefaultStructors(OSIterator)
public:
  static OSIterator *withArray(OSArray *items);  // takes a reference
  OSObject *getNextObject();
  // Only rewinds the position, so the next getNextObject starts again at item 0 of the same array.
  void reset() { next_ = 0; }
  void free() override;
private:
  OSArray *items_ = nullptr;
  unsigned next_ = 0;
};

// The do-while(0) makes the macro act as one statement, even after an unbraced if. Setting p to
// null makes a second use a no-op; p is evaluated more than once, so it must be a plain variable.
#define OSSafeReleaseNULL(p) do { if (p) { (p)->release(); (p) = nullptr; } } while (0)

#endif
