// The component-object wrapper CQVComObject<T>, its creation helpers and the
// generic enumerator over a standard container.
//
// A class T derives from CQVComObjectRootEx (the reference count) and its
// interfaces and declares its interface map with QV_BEGIN_COM_MAP; the
// wrapper supplies QueryInterface, AddRef and Release for every interface.
#pragma once

#include <cstdlib>
#include <new>
#include <utility>

#include "qv/syscfg/ComTypes.h"

struct CQVComMultiThreadModelNoCS {};

class CQVComObjectRootBase {
 public:
  int m_dwRef = 0;
};

template <class ThreadModel>
class CQVComObjectRootEx : public CQVComObjectRootBase {};

// Byte offset of interface Itf inside class C.
template <class Itf, class C>
std::uintptr_t QvOffsetOfClass() {
  alignas(C) static char probe[sizeof(void*)];  // never dereferenced
  C* c = reinterpret_cast<C*>(probe);
  return reinterpret_cast<std::uintptr_t>(static_cast<Itf*>(c)) - reinterpret_cast<std::uintptr_t>(c);
}

#define QV_BEGIN_COM_MAP(C)                                  \
  typedef C _ComMapClass;                                    \
  static const _QVCOM_INTMAP_ENTRY* _GetEntries() {          \
    static const _QVCOM_INTMAP_ENTRY entries[] = {
#define QV_COM_INTERFACE_ENTRY_IID(iid, Itf) \
  {&(iid), QvOffsetOfClass<Itf, _ComMapClass>(), _QVCOM_SIMPLEMAPENTRY},
#define QV_END_COM_MAP()  \
  {nullptr, 0, nullptr}}; \
  return entries;         \
  }

// The count contract: the wrapper does not continue with a destroyed object.
[[noreturn]] void QvComCountViolation();

template <class Base>
class CQVComObject final : public Base {
 public:
  CQVComObject() = default;
  ~CQVComObject() override {
    // References that Base's destructor takes and drops cannot destroy the
    // object a second time.
    this->m_dwRef = 1;
  }

  // Count 0: the creator takes the first reference.
  static HRESULT CreateInstance(CQVComObject** out) {
    *out = nullptr;
    try {
      *out = new CQVComObject();
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  HRESULT QueryInterface(const IID& iid, void** out) override {
    return QVComInternalQueryInterface(this, Base::_GetEntries(), iid, out);
  }
  std::uint32_t AddRef() override {
    if (this->m_dwRef == -1) QvComCountViolation();
    return static_cast<std::uint32_t>(QVInterlockedInc(&this->m_dwRef));
  }
  std::uint32_t Release() override {
    if (this->m_dwRef <= 0) QvComCountViolation();
    int n = QVInterlockedDec(&this->m_dwRef);
    if (n == 0) delete this;
    return static_cast<std::uint32_t>(n);
  }
  virtual HRESULT RemoteNext(unsigned, wchar_t**, unsigned*) { return S_OK; }
};

// Count 1; an allocation or construction failure throws E_OUTOFMEMORY as an
// integer.
template <class T>
CQVComObject<T>* QvATLNew() {
  try {
    auto* p = new CQVComObject<T>();
    p->m_dwRef = 1;
    return p;
  } catch (...) {
    throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
}

// Runs f at an interface boundary: a raised HRESULT is returned, memory
// exhaustion becomes E_OUTOFMEMORY and any other exception E_FAIL.
template <class F>
HRESULT QvCatchAll(F f) {
  try {
    return f();
  } catch (HRESULT hr) {
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// Releases an interface pointer and clears it.
template <class I>
void QvSafeRelease(I*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Holds one reference to a component object. Two pointers compare by the
// identity of their objects' IUnknown: two null pointers are equal, a null
// pointer differs from any other.
template <class T>
class CqvComPtr {
 public:
  CqvComPtr() = default;
  CqvComPtr(T* p) : p_(p) {  // NOLINT: adopts a plain pointer as COM smart pointers do
    if (p_) p_->AddRef();
  }
  CqvComPtr(const CqvComPtr& o) : CqvComPtr(o.p_) {}
  CqvComPtr& operator=(const CqvComPtr& o) {
    CqvComPtr copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~CqvComPtr() { QvSafeRelease(p_); }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  bool operator!=(const CqvComPtr& o) const { return !sameObject(p_, o.p_); }
  bool operator==(const CqvComPtr& o) const { return sameObject(p_, o.p_); }

 private:
  static bool sameObject(T* a, T* b) {
    if (!a || !b) return a == b;
    return identity(a) == identity(b);
  }
  static void* identity(T* p) {
    IUnknown* u = nullptr;
    if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u))) || !u) return p;
    u->Release();
    return u;
  }
  T* p_ = nullptr;
};

// Generic enumerator. Copy supplies
//   static HRESULT copy(T* dst, const Container::value_type* src);
//   static void init(T* p);  static void destroy(T* p);
// The owner keeps the container alive; without one the concrete class owns it.
template <class I, const IID* piid, class T, class Copy, class Container>
class IQVEnumOnSTLImpl : public I {
 public:
  IUnknown* m_spUnk = nullptr;
  Container* m_pcollection = nullptr;
  typename Container::iterator m_iter{};

  // Takes a reference on owner (may be null) and starts at the first element.
  void Init(IUnknown* owner, Container& c) {
    if (owner) owner->AddRef();
    if (m_spUnk) m_spUnk->Release();
    m_spUnk = owner;
    m_pcollection = &c;
    m_iter = c.begin();
  }

  HRESULT Next(unsigned count, T* out, unsigned* fetched) override {
    if (!out || (count != 1 && !fetched)) return E_POINTER;
    if (fetched) *fetched = 0;
    if (!m_pcollection) return E_FAIL;
    unsigned n = 0;
    while (n < count && m_iter != m_pcollection->end()) {
      Copy::init(&out[n]);
      HRESULT hr = Copy::copy(&out[n], &*m_iter);
      if (FAILED(hr)) {
        for (unsigned k = 0; k < n; ++k) Copy::destroy(&out[k]);
        return hr;
      }
      ++n;
      ++m_iter;
    }
    if (fetched) *fetched = n;
    return n < count ? S_FALSE : S_OK;
  }

  HRESULT Skip(unsigned count) override {
    if (!m_pcollection) return count ? S_FALSE : S_OK;
    for (unsigned i = 0; i < count; ++i) {
      if (m_iter == m_pcollection->end()) return S_FALSE;
      ++m_iter;
    }
    return S_OK;
  }

  HRESULT Reset() override {
    if (!m_pcollection) return E_FAIL;
    m_iter = m_pcollection->begin();
    return S_OK;
  }

  // The clone shares the container. Its owner is this enumerator's owner,
  // or, when this one owns the container itself, this enumerator: so the
  // container lives as long as any clone.
  HRESULT Clone(I** out) override;

 protected:
  IUnknown* selfUnknown() { return static_cast<IUnknown*>(static_cast<I*>(this)); }
};

template <class I, const IID* piid, class T, class Copy, class Container, class ThreadModel>
class CQVComEnumOnSTL : public IQVEnumOnSTLImpl<I, piid, T, Copy, Container>,
                        public CQVComObjectRootEx<ThreadModel> {
 public:
  virtual ~CQVComEnumOnSTL() { QvSafeRelease(this->m_spUnk); }
  QV_BEGIN_COM_MAP(CQVComEnumOnSTL)
  QV_COM_INTERFACE_ENTRY_IID(*piid, I)
  QV_END_COM_MAP()
};

template <class I, const IID* piid, class T, class Copy, class Container>
HRESULT IQVEnumOnSTLImpl<I, piid, T, Copy, Container>::Clone(I** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  using Plain = CQVComObject<CQVComEnumOnSTL<I, piid, T, Copy, Container, CQVComMultiThreadModelNoCS>>;
  Plain* e = nullptr;
  HRESULT hr = Plain::CreateInstance(&e);
  if (FAILED(hr)) return hr;
  e->m_spUnk = m_spUnk ? m_spUnk : selfUnknown();
  e->m_spUnk->AddRef();
  e->m_pcollection = m_pcollection;
  e->m_iter = m_iter;
  hr = e->QueryInterface(*piid, reinterpret_cast<void**>(out));
  if (FAILED(hr)) {
    e->AddRef();
    e->Release();
  }
  return hr;
}

// An enumerator that owns its container (and the elements' references) when
// it has no owner.
template <class I, const IID* piid, class T, class Copy, class Container>
class CQVComOwningEnum
    : public CQVComEnumOnSTL<I, piid, T, Copy, Container, CQVComMultiThreadModelNoCS> {
 public:
  using CopyPolicy = Copy;

  ~CQVComOwningEnum() override {
    if (this->m_pcollection && !this->m_spUnk) {
      Copy::releaseAll(*this->m_pcollection);
      delete this->m_pcollection;
    }
    this->m_pcollection = nullptr;
  }
  // Takes the container over (no owner), positioned at its first element.
  void Own(Container* c) {
    this->m_pcollection = c;
    this->m_iter = c->begin();
  }
};

// A new enumerator of class E (one reference for the caller) that takes the
// container over; when it cannot be made, the container and the references
// it holds are freed here.
template <class E, class I, class C>
HRESULT QvCreateOwningEnum(C* c, I** out) {
  *out = nullptr;
  try {
    auto* e = QvATLNew<E>();
    e->Own(c);
    *out = e;
    return S_OK;
  } catch (...) {
    E::CopyPolicy::releaseAll(*c);
    delete c;
    return E_OUTOFMEMORY;
  }
}

// Copy policy for containers of interface pointers: one added reference.
template <class P>
struct QvCopyInterface {
  static HRESULT copy(P** dst, P* const* src) {
    *dst = *src;
    if (*dst) (*dst)->AddRef();
    return S_OK;
  }
  static void init(P** p) { *p = nullptr; }
  static void destroy(P** p) { QvSafeRelease(*p); }
  template <class C>
  static void releaseAll(C& c) {
    for (auto& p : c) QvSafeRelease(p);
  }
};
