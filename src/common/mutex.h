// A mutex, its scoped lock and a condition variable that Clang's
// thread-safety analysis understands, so the lock rules written beside the
// data are checked when the code is built with -Wthread-safety (every clang
// build of the project): reading a member marked GUARDED_BY(mu_) without
// mu_, or calling a function marked REQUIRES(mu_) without it, is an error.
// Other compilers see a plain std::mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MK_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) MK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace mapkeeper {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds "mu" from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable of one Mutex, which every caller holds.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases the mutex until signalled (or woken spuriously) or until
  // "deadline"; holds it again on return. False once the deadline passed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    bool in_time = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();  // still held, by the caller
    return in_time;
  }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

}  // namespace mapkeeper
