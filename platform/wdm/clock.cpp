#include "wdm/clock.hpp"

#include <limits>
#include <vector>

namespace vorn {

RealClock::RealClock() : start_(std::chrono::steady_clock::now()) {}

Ticks RealClock::Now() const
{
    auto d = std::chrono::steady_clock::now() - start_;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

bool RealClock::WaitUntil(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, Ticks deadline)
{
    // Past what the steady clock can represent (some centuries from its
    // start) the deadline is as good as never: wait for a notification.
    constexpr Ticks kFarthest = std::numeric_limits<int64_t>::max() / 200;
    if (deadline >= kFarthest) {
        cv.wait(lock);
        return true;
    }
    auto when = start_ + std::chrono::nanoseconds(deadline * 100);
    return cv.wait_until(lock, when) == std::cv_status::no_timeout || Now() < deadline;
}

Ticks ManualClock::Now() const { return now_.load(std::memory_order_acquire); }

bool ManualClock::WaitUntil(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, Ticks deadline)
{
    if (Now() >= deadline) return false;
    Waiter self{lock.mutex(), &cv, 0};
    {
        std::lock_guard g(mutex_);
        waiters_.insert(&self);
    }
    // The caller's lock is held from its condition check to the wait, and
    // Advance() takes that lock before notifying, so no advance is missed.
    if (Now() < deadline) cv.wait(lock);
    lock.unlock();
    {
        std::unique_lock g(mutex_);
        unpinned_.wait(g, [&] { return self.pins == 0; });
        waiters_.erase(&self);
    }
    lock.lock();
    return Now() < deadline;
}

void ManualClock::Advance(Ticks delta) { Set(Now() + delta); }

void ManualClock::Set(Ticks now)
{
    now_.store(now, std::memory_order_release);
    std::vector<Waiter *> pinned;
    {
        std::lock_guard g(mutex_);
        for (Waiter *w : waiters_) {
            ++w->pins;
            pinned.push_back(w);
        }
    }
    for (Waiter *w : pinned) {
        // Taking the waiter's lock orders this notify after its check.
        { std::lock_guard g(*w->lock); }
        w->cv->notify_all();
    }
    if (!pinned.empty()) {
        std::lock_guard g(mutex_);
        for (Waiter *w : pinned) --w->pins;
        unpinned_.notify_all();
    }
}

size_t ManualClock::Waiters() const
{
    std::lock_guard g(mutex_);
    return waiters_.size();
}

} // namespace vorn
