// A short spin before a thread blocks on a condition variable.
//
// The I/O path hands each request from thread to thread (the caller, the
// wire's scheduler, its completion thread and back), and each hand-over to a
// thread asleep in the kernel costs a futex wait and wake, which dominate a
// small request's round trip. A thread that has just finished work checks
// its condition for a few microseconds first, yielding the processor on each
// turn so that the thread it waits for can run even on a single core. The
// spin only shortens waits: callers still block on their condition variable
// afterwards and re-check their condition as before.
#pragma once

#include <chrono>
#include <thread>

namespace vorn {

inline constexpr std::chrono::microseconds kHandOverSpin{50};

// True as soon as `ready()` is; false once `limit` has passed without it.
// `ready` takes whatever lock its state needs; the caller holds none.
template <class Ready>
bool SpinBriefly(Ready ready, std::chrono::microseconds limit = kHandOverSpin)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        if (ready()) return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return ready();
}

} // namespace vorn
