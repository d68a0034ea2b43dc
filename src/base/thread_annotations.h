#pragma once

// Which mutex guards which member, said so that clang checks it: a build
// with clang and -Wthread-safety (the fuzzing build) refuses a read or write
// of a guarded member without its mutex held. Other compilers see nothing.

#include <mutex>

#if defined(__clang__)
#define HRM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HRM_THREAD_ANNOTATION(x)
#endif

#define HRM_CAPABILITY(x) HRM_THREAD_ANNOTATION(capability(x))
#define HRM_SCOPED_CAPABILITY HRM_THREAD_ANNOTATION(scoped_lockable)
#define HRM_GUARDED_BY(x) HRM_THREAD_ANNOTATION(guarded_by(x))
#define HRM_REQUIRES(...) HRM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define HRM_ACQUIRE(...) HRM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define HRM_RELEASE(...) HRM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define HRM_EXCLUDES(...) HRM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace base {

// std::mutex as the analysis knows it.
class HRM_CAPABILITY("mutex") Mutex {
 public:
  void lock() HRM_ACQUIRE() { mu_.lock(); }
  void unlock() HRM_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope, as std::lock_guard does.
class HRM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) HRM_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() HRM_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace base
