// The thread-safety analysis is on in this configuration and the macros of
// platform/thread_annotations.h reach it: this compiles, and with KRVN_MISUSE (a guarded member
// written without its lock) it must not. fuzz/CMakeLists.txt builds both.
#include <mutex>

#include "platform/thread_annotations.h"

class KRVN_CAPABILITY("mutex") Lock {
 public:
  void Acquire() KRVN_ACQUIRE() { m_.lock(); }
  void Release() KRVN_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

class Counter {
 public:
  void Add() KRVN_EXCLUDES(lock_) {
    lock_.Acquire();
    AddLocked();
    lock_.Release();
  }
#ifdef KRVN_MISUSE
  void AddWithoutLock() { ++count_; }
#endif

 private:
  void AddLocked() KRVN_REQUIRES(lock_) { ++count_; }

  Lock lock_;
  int count_ KRVN_GUARDED_BY(lock_) = 0;
};

int main() {
  Counter counter;
  counter.Add();
  return 0;
}
