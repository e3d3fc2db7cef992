// ComPtr<T>: owns one reference to a COM object and releases it when it goes, so that code with
// many exits needs no release on each. Works on both builds: it calls only IUnknown.
#ifndef KRVN_PLATFORM_COM_COM_PTR_H_
#define KRVN_PLATFORM_COM_COM_PTR_H_

#include <utility>

#include "platform/objbase.h"

namespace krvn {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already holds.
  static ComPtr Adopt(T* p) {
    ComPtr ptr;
    ptr.p_ = p;
    return ptr;
  }
  // Adds a reference of its own.
  explicit ComPtr(T* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For calls that hand out a new reference: releases what is held, then gives the slot.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  // Gives the reference to the caller.
  T* Detach() { return std::exchange(p_, nullptr); }
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // QueryInterface into another pointer.
  template <typename U>
  HRESULT As(REFIID riid, ComPtr<U>* out) const {
    if (p_ == nullptr) return E_POINTER;
    return p_->QueryInterface(riid, out->PutVoid());
  }

 private:
  T* p_ = nullptr;
};

}  // namespace krvn

#endif  // KRVN_PLATFORM_COM_COM_PTR_H_
