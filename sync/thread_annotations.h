// Clang's thread-safety attributes, for saying which lock guards a member and which lock a
// function needs or takes. The fuzz configuration (clang, -Wthread-safety) checks them; other
// compilers see nothing. Plain C++ with no dependency, so every layer may include it; the lock
// types that carry the attributes are krvn::Mutex (sync/mutex.h) and, in the platform, CCritSec.
//
//   class CRing {
//     void Push(int v) KRVN_EXCLUDES(m_lock);
//     krvn::Mutex m_lock;
//     int m_count KRVN_GUARDED_BY(m_lock) = 0;
//   };
#ifndef KRVN_SYNC_THREAD_ANNOTATIONS_H_
#define KRVN_SYNC_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KRVN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KRVN_THREAD_ANNOTATION(x)
#endif

// On a type: a lock (a capability named `x`, e.g. "mutex").
#define KRVN_CAPABILITY(x) KRVN_THREAD_ANNOTATION(capability(x))
// On a type: an object that holds a lock for its lifetime (a scoped lock).
#define KRVN_SCOPED_CAPABILITY KRVN_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with the lock held.
#define KRVN_GUARDED_BY(x) KRVN_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read and written only with the lock held.
#define KRVN_PT_GUARDED_BY(x) KRVN_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock: the locks it is always taken after or before.
#define KRVN_ACQUIRED_AFTER(...) KRVN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define KRVN_ACQUIRED_BEFORE(...) KRVN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// On a function: the caller holds (exclusively or shared) the locks.
#define KRVN_REQUIRES(...) KRVN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KRVN_REQUIRES_SHARED(...) KRVN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes, or lets go of, the locks.
#define KRVN_ACQUIRE(...) KRVN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KRVN_ACQUIRE_SHARED(...) KRVN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KRVN_RELEASE(...) KRVN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KRVN_RELEASE_SHARED(...) KRVN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define KRVN_TRY_ACQUIRE(...) KRVN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold the locks (the function takes them itself).
#define KRVN_EXCLUDES(...) KRVN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it checks that the lock is held, and the analysis takes that as given.
#define KRVN_ASSERT_CAPABILITY(x) KRVN_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns the lock named.
#define KRVN_RETURN_CAPABILITY(x) KRVN_THREAD_ANNOTATION(lock_returned(x))
// On a function: the analysis does not look inside it (say why where it is used).
#define KRVN_NO_THREAD_SAFETY_ANALYSIS KRVN_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // KRVN_SYNC_THREAD_ANNOTATIONS_H_
