// Object model of the DirectShow base classes: the library-wide object count, the aggregatable
// IUnknown (CUnknown), critical sections and reference-time helpers.
#ifndef KRVN_PLATFORM_DSHOW_BASE_OBJECT_H_
#define KRVN_PLATFORM_DSHOW_BASE_OBJECT_H_

#include <atomic>

#include "platform/dshow/sdk.h"
#include "sync/thread_annotations.h"

// Debug object names; kept in every build so that objects can be told apart in traces.
#ifndef NAME
#define NAME(x) L##x
#endif

// Every base-class object (filters, pins, enumerators, allocators, samples' owners, class
// factories) counts itself here for as long as it lives, so that DllCanUnloadNow knows whether
// any object of this library is still referenced. The count is per library: each module that
// links the base classes has its own.
class CBaseObject {
 public:
  explicit CBaseObject(LPCWSTR pName);
  CBaseObject(const CBaseObject&) = delete;
  CBaseObject& operator=(const CBaseObject&) = delete;
  virtual ~CBaseObject();

  static LONG ObjectsActive() { return m_cObjects.load(); }
  LPCWSTR ObjectName() const { return m_pName; }

 private:
  LPCWSTR m_pName;  // not owned: a literal or null
  static std::atomic<LONG> m_cObjects;
};

// The inner IUnknown of an object that may be aggregated. Its methods never delegate.
struct INonDelegatingUnknown {
  virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNDUNKNOWN;

// CUnknown: reference count and identity of a COM object built on the base classes.
// Derived classes put DECLARE_IUNKNOWN in their class body, which routes the public IUnknown
// of every interface they implement to the owner: the outer object when aggregated, else the
// object's own non-delegating IUnknown. NonDelegatingQueryInterface answers IUnknown; derived
// classes answer their interfaces with GetInterface and pass anything else to their base.
// The count is atomic: any thread may add or release references. The object deletes itself
// when its count reaches zero.
class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  CUnknown(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr = nullptr);
  ~CUnknown() override;

  // The IUnknown that the public QueryInterface, AddRef and Release of this object go to.
  LPUNKNOWN GetOwner() const { return m_pUnknown; }

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
  STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

 protected:
  std::atomic<LONG> m_cRef{0};

 private:
  // This object's non-delegating IUnknown seen as a plain IUnknown.
  class Inner final : public IUnknown {
   public:
    explicit Inner(CUnknown* object) : m_pObject(object) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      return m_pObject->NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return m_pObject->NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_pObject->NonDelegatingRelease(); }

   private:
    CUnknown* m_pObject;
  };

  Inner m_inner{this};
  LPUNKNOWN const m_pUnknown;
};

// Hands out an interface pointer with a reference added through it.
HRESULT WINAPI GetInterface(LPUNKNOWN pUnk, void** ppv);

#define DECLARE_IUNKNOWN                                                  \
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {         \
    return GetOwner()->QueryInterface(riid, ppv);                         \
  }                                                                       \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); } \
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// A recursive critical section; the filter lock and the pin locks are of this kind. The
// thread-safety analysis sees it as a lock (its re-entry by the same thread is not modelled: a
// function that may run with it already held says so with KRVN_REQUIRES, not by taking it).
class KRVN_CAPABILITY("critical section") CCritSec {
 public:
  CCritSec() { InitializeCriticalSection(&m_CritSec); }
  ~CCritSec() { DeleteCriticalSection(&m_CritSec); }
  CCritSec(const CCritSec&) = delete;
  CCritSec& operator=(const CCritSec&) = delete;
  void Lock() KRVN_ACQUIRE() { EnterCriticalSection(&m_CritSec); }
  void Unlock() KRVN_RELEASE() { LeaveCriticalSection(&m_CritSec); }

 private:
  CRITICAL_SECTION m_CritSec;
};

// Holds a CCritSec for the lifetime of a scope.
class KRVN_SCOPED_CAPABILITY CAutoLock {
 public:
  explicit CAutoLock(CCritSec* plock) KRVN_ACQUIRE(plock) : m_pLock(plock) { m_pLock->Lock(); }
  ~CAutoLock() KRVN_RELEASE() { m_pLock->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCritSec* m_pLock;
};

// A reference time (100-ns units) with the conversions that filters use.
class CRefTime {
 public:
  REFERENCE_TIME m_time = 0;

  CRefTime() = default;
  CRefTime(LONG msecs) : m_time(static_cast<REFERENCE_TIME>(msecs) * 10000) {}
  CRefTime(REFERENCE_TIME rt) : m_time(rt) {}
  operator REFERENCE_TIME() const { return m_time; }
  CRefTime& operator=(REFERENCE_TIME rt) {
    m_time = rt;
    return *this;
  }
  CRefTime& operator+=(const CRefTime& rt) {
    m_time += rt.m_time;
    return *this;
  }
  CRefTime& operator-=(const CRefTime& rt) {
    m_time -= rt.m_time;
    return *this;
  }
  LONG Millisecs() const { return static_cast<LONG>(m_time / 10000); }
  REFERENCE_TIME GetUnits() const { return m_time; }
};

#define MILLISECONDS_TO_100NS_UNITS(lMs) (static_cast<LONGLONG>(lMs) * 10000)
const LONGLONG MILLISECONDS = 1000;
// Reference-time units per second.
const LONGLONG UNITS = 10000000;

#endif  // KRVN_PLATFORM_DSHOW_BASE_OBJECT_H_
