// Stream state shared between the filter's threads without a lock.
#ifndef KRVN_FILTER_CORE_SHARED_H_
#define KRVN_FILTER_CORE_SHARED_H_

#include <atomic>

// A field that one thread writes and others read with plain loads and stores: every access is
// whole (no torn 64-bit times) and relaxed, as the stream state needs no ordering beyond that.
// Read-modify-write through it is two accesses, like the plain fields it stands for.
template <typename T>
class Shared {
 public:
  Shared() : value_(T{}) {}
  Shared(T value) : value_(value) {}  // NOLINT: reads like the plain field it replaces
  Shared(const Shared&) = delete;
  // Assigning one field to another copies its value.
  Shared& operator=(const Shared& other) { return *this = other.Get(); }

  operator T() const { return value_.load(std::memory_order_relaxed); }
  Shared& operator=(T value) {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }
  T Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

#endif  // KRVN_FILTER_CORE_SHARED_H_
