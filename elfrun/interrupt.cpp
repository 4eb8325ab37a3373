#include "interrupt.h"

#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>

namespace elfrun {

namespace {

// Holds the stop signals back while it lives; `before` is the mask to wait
// with, which lets them in.
class StopsHeld {
public:
    StopsHeld()
    {
        sigset_t stops;
        sigemptyset(&stops);
        for (int signal : stop_signals)
            sigaddset(&stops, signal);
        pthread_sigmask(SIG_BLOCK, &stops, &before);
    }
    ~StopsHeld() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    StopsHeld(const StopsHeld&) = delete;
    StopsHeld& operator=(const StopsHeld&) = delete;

    sigset_t before;
};

}  // namespace

int wait_readable(int fd, int timeout_ms, int other)
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    StopsHeld held;
    for (;;) {
        if (timeout_ms != 0 && interrupt_requested())
            return -1;
        timespec left{};
        if (timeout_ms > 0) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - clock::now()).count();
            if (ns < 0)
                ns = 0;
            left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {other, POLLIN, 0}};  // -1 is passed over
        int n = ::ppoll(p, 2, timeout_ms < 0 ? nullptr : &left, &held.before);
        if (n > 0)
            return p[0].revents ? 1 : 2;
        if (n == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        if (timeout_ms == 0)
            return 0;
        // Another signal, or a stop: the top of the loop tells.
    }
}

}  // namespace elfrun
