// Stream state shared between the filter's threads without a lock.
#ifndef KRVN_FILTER_CORE_SHARED_H_
#define KRVN_FILTER_CORE_SHARED_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>

// A field shared between the filter's threads without a lock: every access is whole (no torn
// 64-bit times) and relaxed, as the stream state needs no ordering beyond that. A field with one
// writer uses plain loads and stores; where two threads must change a field, each change is one
// atomic operation (Exchange, FetchAdd, CompareExchange), so that neither thread's change is lost.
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
  // Stores `value` and returns the value it replaced, in one step.
  T Exchange(T value) { return value_.exchange(value, std::memory_order_relaxed); }
  // Adds `value` and returns the value before, in one step (integral fields).
  T FetchAdd(T value) { return value_.fetch_add(value, std::memory_order_relaxed); }
  // Stores `desired` only while the field still holds `expected`; otherwise `expected` gets the
  // field's value. True when stored.
  bool CompareExchange(T& expected, T desired) {
    return value_.compare_exchange_strong(expected, desired, std::memory_order_relaxed);
  }

 private:
  std::atomic<T> value_;
};

// The events that reset stream state. Each group of state says, in one table, what each of
// its fields becomes after each event.
enum class StreamEvent : size_t {
  kPauseFromStopped,  // a fresh stream
  kBeginFlush,
  kEndFlush,  // a seek: the stream goes on from another place
  kNewSegment,
  kCount
};

// One row of a reset table: a field and its value after each event, in the order of
// StreamEvent; std::nullopt keeps the field's value.
template <typename Owner, typename T>
struct ResetRule {
  Shared<T> Owner::*field;
  std::array<std::optional<T>, static_cast<size_t>(StreamEvent::kCount)> after;
};

template <typename Owner, typename T>
ResetRule<Owner, T> Reset(
    Shared<T> Owner::*field,
    std::array<std::optional<std::type_identity_t<T>>, static_cast<size_t>(StreamEvent::kCount)>
        after) {
  return {field, after};
}

template <typename Owner, typename... T>
void ApplyResetRules(Owner* owner, StreamEvent event, const ResetRule<Owner, T>&... rules) {
  const auto e = static_cast<size_t>(event);
  ((rules.after[e] ? void(owner->*rules.field = *rules.after[e]) : void()), ...);
}

#endif  // KRVN_FILTER_CORE_SHARED_H_
