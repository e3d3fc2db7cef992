// A small in-process server for the COM tests: one class, one custom interface, and the
// object and lock counts that decide DllCanUnloadNow.
#include "platform/com/test_server.h"

#include <atomic>

#include "platform/com/com.h"
#include "platform/com/com_object.h"

namespace {

// Shared by every object in this library and atomic, so objects may come and go on several
// threads.
std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_locks{0};

class Counter final : public krvn::com::ComObject<ICounter, IID_ICounter> {
 public:
  Counter() { ++g_objects; }
  ~Counter() { --g_objects; }
  STDMETHODIMP Add(LONG amount, LONG* total) override {
    value_ += amount;
    // The running total is optional for the caller; the amount is added either way.
    if (total) *total = value_;
    return S_OK;
  }

 private:
  LONG value_ = 0;
};

class Factory final : public krvn::com::ComObject<IClassFactory, IID_IClassFactory> {
 public:
  // A class object counts too, so holding just a factory keeps the library loaded.
  Factory() { ++g_objects; }
  ~Factory() { --g_objects; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* counter = new Counter;
    const HRESULT hr = counter->QueryInterface(riid, object);
    // Drops the creation reference. After a successful QueryInterface the count goes from 2 to 1
    // and the caller owns the object; after a refused one it goes from 1 to 0 and the object is
    // deleted.
    counter->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    lock ? ++g_locks : --g_locks;
    return S_OK;
  }

 private:
};

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (rclsid != CLSID_TestCounter) return CLASS_E_CLASSNOTAVAILABLE;
  // A new factory is made for each request, with the same handover of references as in
  // CreateInstance.
  auto* factory = new Factory;
  const HRESULT hr = factory->QueryInterface(riid, object);
  factory->Release();
  return hr;
}

STDAPI DllCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }
