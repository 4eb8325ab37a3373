#include "terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <stdexcept>

namespace elfrun {

namespace {

// Process-wide, because signal handlers read them. `fd` is set once the
// settings are saved and cleared once they are back.
struct Saved {
    termios before{};
    termios raw{};
    volatile sig_atomic_t fd = -1;
};
constinit Saved saved;

bool in_foreground(int fd)
{
    return tcgetpgrp(fd) == getpgrp();
}

void apply_raw()
{
    int fd = saved.fd;
    if (fd >= 0 && in_foreground(fd))
        tcsetattr(fd, TCSANOW, &saved.raw);
}

// SA_RESETHAND has put the default action back and SA_NODEFER lets the
// signal in at once: the process ends by it, with its terminal as it was.
void on_ending(int signal)
{
    int error = errno;
    restore_keyboard();
    raise(signal);
    errno = error;
}

void on_stop(int signal);

// SIGCONT: keys one at a time again, unless the shell let the process go on
// in the background.
void on_continue(int)
{
    int error = errno;
    apply_raw();
    errno = error;
}

struct Catch {
    int signal;
    void (*handler)(int);
    int flags;
};
constexpr int ending_flags = SA_RESETHAND | SA_NODEFER;
constexpr Catch catches[] = {
    {SIGHUP, on_ending, ending_flags},  {SIGINT, on_ending, ending_flags},
    {SIGQUIT, on_ending, ending_flags}, {SIGTERM, on_ending, ending_flags},
    {SIGABRT, on_ending, ending_flags}, {SIGSEGV, on_ending, ending_flags},
    {SIGBUS, on_ending, ending_flags},  {SIGFPE, on_ending, ending_flags},
    {SIGILL, on_ending, ending_flags},  {SIGALRM, on_ending, ending_flags},
    {SIGUSR1, on_ending, ending_flags}, {SIGUSR2, on_ending, ending_flags},
    {SIGXCPU, on_ending, ending_flags}, {SIGTSTP, on_stop, SA_RESTART},
    {SIGCONT, on_continue, SA_RESTART},
};
constinit bool taken[std::size(catches)] = {};

bool is_ours(int signal, void (*handler)(int))
{
    struct sigaction now{};
    return sigaction(signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
           now.sa_handler == handler;
}

// Takes the signal only if its action is the default one.
bool take(const Catch& c)
{
    if (!is_ours(c.signal, SIG_DFL))
        return false;
    struct sigaction now{};
    now.sa_handler = c.handler;
    now.sa_flags = c.flags;
    sigemptyset(&now.sa_mask);
    return sigaction(c.signal, &now, nullptr) == 0;
}

void set_default(int signal)
{
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
}

// Ctrl-Z: the shell gets its terminal back as it was while the process is
// stopped. A process group with no shell to continue it is not stopped at
// all, and goes on at once.
void on_stop(int signal)
{
    int error = errno;
    restore_keyboard();
    set_default(signal);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(signal);
    take({signal, on_stop, SA_RESTART});
    apply_raw();
    errno = error;
}

void give_back()
{
    for (size_t i = 0; i < std::size(catches); ++i) {
        if (taken[i] && is_ours(catches[i].signal, catches[i].handler))
            set_default(catches[i].signal);
        taken[i] = false;
    }
}

}  // namespace

void restore_keyboard() noexcept
{
    int fd = saved.fd;
    if (fd >= 0)
        tcsetattr(fd, TCSANOW, &saved.before);
}

RawKeyboard::RawKeyboard(int fd)
{
    if (saved.fd >= 0)
        throw std::logic_error("one RawKeyboard at a time");
    termios before{};
    if (!isatty(fd) || !in_foreground(fd) || tcgetattr(fd, &before) != 0)
        return;
    termios raw = before;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    saved.before = before;
    saved.raw = raw;
    saved.fd = fd;

    // The handlers before the change, so that no signal can end the process
    // between the change and the handler that would undo it.
    for (size_t i = 0; i < std::size(catches); ++i)
        taken[i] = take(catches[i]);
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        saved.fd = -1;
        give_back();
        return;
    }
    changed_ = true;
}

RawKeyboard::~RawKeyboard()
{
    if (!changed_)
        return;
    restore_keyboard();
    saved.fd = -1;
    give_back();
}

}  // namespace elfrun
