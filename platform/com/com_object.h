// IUnknown for the platform's own COM objects: one reference from creation, deleted at the last
// Release, and QueryInterface answering IUnknown and the interfaces the object names, all through
// its one interface pointer. For objects that are not aggregated and implement one interface
// chain (an interface and the ones it derives from).
#ifndef KRVN_PLATFORM_COM_COM_OBJECT_H_
#define KRVN_PLATFORM_COM_COM_OBJECT_H_

#include <atomic>

#include "platform/com/com.h"

namespace krvn::com {

// `Interface` is what the object implements; `kIids` are the interfaces QueryInterface answers
// besides IUnknown (Interface's own and those of its bases that callers ask for).
template <typename Interface, const IID&... kIids>
class ComObject : public Interface {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || ((riid == kIids) || ...)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace krvn::com

#endif  // KRVN_PLATFORM_COM_COM_OBJECT_H_
