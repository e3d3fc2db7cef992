// std::mutex with the thread-safety analysis's attributes (libstdc++ does not carry them), and
// the two scoped holders the code uses. Header-only plain C++ below every layer: the emulated
// board and the filter both use it. On compilers other than clang these are std::mutex,
// std::lock_guard and std::unique_lock under other names.
//
//   krvn::Mutex mu_;
//   int count_ KRVN_GUARDED_BY(mu_) = 0;
//   void Add() { krvn::LockGuard lk(mu_); ++count_; }
#ifndef KRVN_SYNC_MUTEX_H_
#define KRVN_SYNC_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sync/thread_annotations.h"

namespace krvn {

class KRVN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KRVN_ACQUIRE() { mu_.lock(); }
  void Unlock() KRVN_RELEASE() { mu_.unlock(); }

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

// std::recursive_mutex. The analysis does not model taking it again on the same thread: a
// function that may be entered with it held says KRVN_REQUIRES rather than taking it.
class KRVN_CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() KRVN_ACQUIRE() { mu_.lock(); }
  void Unlock() KRVN_RELEASE() { mu_.unlock(); }
  // BasicLockable, for std::condition_variable_any, which lets go of it while it waits.
  void lock() KRVN_ACQUIRE() { mu_.lock(); }
  void unlock() KRVN_RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

// Holds a Mutex (or a RecursiveMutex) for its scope.
template <class M>
class KRVN_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mu) KRVN_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~LockGuard() KRVN_RELEASE() { mu_.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& mu_;
};

// Holds a Mutex for its scope, may let go of it and take it again, and waits on a condition
// variable (which lets go of the lock while it waits, as std::condition_variable does).
class KRVN_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) KRVN_ACQUIRE(mu) : lk_(mu.mu_) {}
  ~UniqueLock() KRVN_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() KRVN_ACQUIRE() { lk_.lock(); }
  void Unlock() KRVN_RELEASE() { lk_.unlock(); }

  // Written as `while (!done) lk.Wait(cv);`, so that the analysis sees the condition read
  // under the lock (a predicate lambda would be checked on its own, without it).
  void Wait(std::condition_variable& cv) { cv.wait(lk_); }
  template <class Rep, class Period>
  std::cv_status WaitFor(std::condition_variable& cv,
                         const std::chrono::duration<Rep, Period>& timeout) {
    return cv.wait_for(lk_, timeout);
  }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lk_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace krvn

#endif  // KRVN_SYNC_MUTEX_H_
