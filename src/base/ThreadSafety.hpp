#pragma once
// Locking rules stated in code: clang's -Wthread-safety checks them at every
// build of scripts/thread-safety.sh; other compilers see plain mutexes.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VORLET_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VORLET_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(name) VORLET_THREAD_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY VORLET_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(m) VORLET_THREAD_ATTRIBUTE(guarded_by(m))
#define PT_GUARDED_BY(m) VORLET_THREAD_ATTRIBUTE(pt_guarded_by(m))
#define REQUIRES(...) VORLET_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VORLET_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORLET_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VORLET_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VORLET_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(m) VORLET_THREAD_ATTRIBUTE(lock_returned(m))
#define NO_THREAD_SAFETY_ANALYSIS VORLET_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace vorlet {

// std::mutex that the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope (like std::unique_lock); condition waits go
// through it so that the analysis sees the lock held around them. Write a
// wait's condition as a loop around wait(), not as a predicate lambda, so
// that the guarded reads are checked.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  void wait(std::condition_variable& condition) { condition.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status waitUntil(std::condition_variable& condition,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline);
  }
  template <class Rep, class Period>
  std::cv_status waitFor(std::condition_variable& condition,
                         const std::chrono::duration<Rep, Period>& timeout) {
    return condition.wait_for(lock_, timeout);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vorlet
