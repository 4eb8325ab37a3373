// A request from outside the program, a signal, to stop the run in progress.
// The handlers that ask for it, and how they cooperate with the terminal,
// are in signals.cpp.
#pragma once

#include <signal.h>

#include <atomic>

namespace elfrun {

namespace detail {
inline constinit std::atomic<int> interrupt_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler sets it");
}  // namespace detail

// Asks the run to stop: before the program's next instruction, or in a kernel
// call that waits on the host. The stop is reported as an interruption by
// `signal`. Async-signal-safe. False if a stop was asked for already; the
// first signal is the one reported.
inline bool request_interrupt(int signal) noexcept
{
    int none = 0;
    return detail::interrupt_signal.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

// The signal that asked for the stop, or 0.
inline int interrupt_requested() noexcept
{
    return detail::interrupt_signal.load(std::memory_order_relaxed);
}

// Withdraws the request, so that the next run goes on.
inline void clear_interrupt() noexcept
{
    detail::interrupt_signal.store(0, std::memory_order_relaxed);
}

// The signals that ask for a stop: SIGINT, SIGTERM and SIGHUP.
inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Waits until `fd` is readable (or at its end, or failed), up to
// `timeout_ms` (-1: as long as it takes): 1 ready, 0 not yet, -1 a failure
// of the wait or a stop asked for (interrupt_requested() tells which); 2
// when `other` (if not -1) is readable and `fd` is not. No stop is lost
// however close before the wait it comes: the stop signals are held back
// from the look at the request until the wait has begun. A look without
// waiting (0) leaves a stop to the machine, which stops the running program
// for it itself.
int wait_readable(int fd, int timeout_ms, int other = -1);

}  // namespace elfrun
