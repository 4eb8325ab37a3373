#include "signals.h"

#include <signal.h>

#include <cerrno>
#include <iterator>

#include "interrupt.h"
#include "terminal.h"

namespace elfrun::signals {

// How the signals cooperate.
//
// SIGINT, SIGTERM and SIGHUP are caught from elfrun's start, before its
// command line is read, so that none of them can end it without a word. The
// first one only asks for a stop (interrupt.h): the running program stops
// before its next instruction, a kernel call that waits on the host (a key,
// a console write that blocks) gives up, as does the wait for gdb and the
// opening of a FIFO nobody reads; before the program has started, the
// command line looks at the request after each step and ends the run,
// saying so. The handlers are installed without SA_RESTART for this: a
// blocking call returns EINTR and its caller looks at the request. A second
// signal, should the run not have stopped yet, ends elfrun by that signal,
// the terminal put back first. A stop signal elfrun was started ignoring
// (nohup, a shell's background job) stays ignored.
//
// While the keyboard is raw, the terminal's guard takes every other signal
// that would end or stop the process, as long as its action is the default
// one: it puts the terminal back and lets the signal act (SIGTSTP stops the
// process with the terminal as the shell left it, SIGCONT makes it raw
// again). In elfrun the stop signals are never taken so, as they are caught
// (or ignored) from its start: the run ends through the request, and the
// keyboard's destructor puts the terminal back; only the second signal's
// handler puts it back itself before elfrun ends by that signal.

namespace {

void set_default(int signal)
{
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
}

bool is_set(int signal, void (*handler)(int))
{
    struct sigaction now{};
    return sigaction(signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
           now.sa_handler == handler;
}

void on_stop_request(int signal)
{
    int error = errno;
    if (!request_interrupt(signal)) {
        restore_keyboard();
        set_default(signal);
        raise(signal);
    }
    errno = error;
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

void on_suspend(int signal);

// SIGCONT: keys one at a time again, unless the shell let the process go on
// in the background.
void on_continue(int)
{
    int error = errno;
    reapply_keyboard();
    errno = error;
}

struct Catch {
    int signal;
    void (*handler)(int);
    int flags;
};
constexpr int ending_flags = SA_RESETHAND | SA_NODEFER;
constexpr Catch guards[] = {
    {SIGHUP, on_ending, ending_flags},  {SIGINT, on_ending, ending_flags},
    {SIGQUIT, on_ending, ending_flags}, {SIGTERM, on_ending, ending_flags},
    {SIGABRT, on_ending, ending_flags}, {SIGSEGV, on_ending, ending_flags},
    {SIGBUS, on_ending, ending_flags},  {SIGFPE, on_ending, ending_flags},
    {SIGILL, on_ending, ending_flags},  {SIGALRM, on_ending, ending_flags},
    {SIGUSR1, on_ending, ending_flags}, {SIGUSR2, on_ending, ending_flags},
    {SIGXCPU, on_ending, ending_flags}, {SIGTSTP, on_suspend, SA_RESTART},
    {SIGCONT, on_continue, SA_RESTART},
};
constinit bool taken[std::size(guards)] = {};

// Takes the signal only if its action is the default one.
bool take(const Catch& c)
{
    if (!is_set(c.signal, SIG_DFL))
        return false;
    struct sigaction now{};
    now.sa_handler = c.handler;
    now.sa_flags = c.flags;
    sigemptyset(&now.sa_mask);
    return sigaction(c.signal, &now, nullptr) == 0;
}

// Ctrl-Z: the shell gets its terminal back as it was while the process is
// stopped. A process group with no shell to continue it is not stopped at
// all, and goes on at once.
void on_suspend(int signal)
{
    int error = errno;
    restore_keyboard();
    set_default(signal);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(signal);
    take({signal, on_suspend, SA_RESTART});
    reapply_keyboard();
    errno = error;
}

}  // namespace

void catch_stops()
{
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = on_stop_request;
    action.sa_flags = 0;  // no SA_RESTART: see above
    sigemptyset(&action.sa_mask);
    for (int signal : stop_signals)
        sigaddset(&action.sa_mask, signal);
    for (int signal : stop_signals)
        if (!is_set(signal, SIG_IGN))
            sigaction(signal, &action, nullptr);
}

void guard_terminal()
{
    for (size_t i = 0; i < std::size(guards); ++i)
        taken[i] = take(guards[i]);
}

void release_terminal()
{
    for (size_t i = 0; i < std::size(guards); ++i) {
        if (taken[i] && is_set(guards[i].signal, guards[i].handler))
            set_default(guards[i].signal);
        taken[i] = false;
    }
}

const char* name(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    }
    return "another signal";
}

}  // namespace elfrun::signals
