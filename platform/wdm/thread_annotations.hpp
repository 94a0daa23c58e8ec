// Lock annotations for clang's thread-safety analysis, and a mutex they can
// describe (libstdc++'s std::mutex carries none).
//
// A field marked VORN_GUARDED_BY(lock_) may be touched only with lock_ held,
// a function marked VORN_REQUIRES(q->lock_) may be called only with that
// queue's lock held; clang checks both at compile time (-Wthread-safety,
// run over the framework by the test suite), GCC ignores the marks.
//
// Waits on a condition variable go through MutexLock::Wait/WaitUntil with
// the condition tested in the annotated function itself, not in a predicate
// lambda: the analysis does not follow a lambda into the lock its caller
// holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORN_THREAD_ANNOTATION(x)
#endif

#define VORN_CAPABILITY(name) VORN_THREAD_ANNOTATION(capability(name))
#define VORN_SCOPED_CAPABILITY VORN_THREAD_ANNOTATION(scoped_lockable)
#define VORN_GUARDED_BY(lock) VORN_THREAD_ANNOTATION(guarded_by(lock))
#define VORN_REQUIRES(...) VORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VORN_EXCLUDES(...) VORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VORN_ACQUIRE(...) VORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VORN_RELEASE(...) VORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For a read the analysis cannot see is safe; the comment beside it says why.
#define VORN_NO_THREAD_SAFETY_ANALYSIS VORN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vorn {

class VORN_CAPABILITY("mutex") Mutex {
public:
    void Lock() VORN_ACQUIRE() { m_.lock(); }
    void Unlock() VORN_RELEASE() { m_.unlock(); }
    std::mutex &native() { return m_; }

private:
    std::mutex m_;
};

// Holds a Mutex for its scope; Unlock and Lock leave and take it again in
// between, Wait and WaitUntil wait on a condition variable with it.
class VORN_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &m) VORN_ACQUIRE(m) : lock_(m.native()) {}
    ~MutexLock() VORN_RELEASE() {}
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    void Unlock() VORN_RELEASE() { lock_.unlock(); }
    void Lock() VORN_ACQUIRE() { lock_.lock(); }
    void Wait(std::condition_variable &cv) { cv.wait(lock_); }
    template <class Clock, class Duration>
    std::cv_status WaitUntil(std::condition_variable &cv, const std::chrono::time_point<Clock, Duration> &deadline)
    {
        return cv.wait_until(lock_, deadline);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

} // namespace vorn
