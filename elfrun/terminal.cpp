#include "terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include "signals.h"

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

}  // namespace

void reapply_keyboard() noexcept
{
    int fd = saved.fd;
    if (fd >= 0 && in_foreground(fd))
        tcsetattr(fd, TCSANOW, &saved.raw);
}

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

    // The guard before the change, so that no signal can end the process
    // between the change and the handler that would undo it.
    signals::guard_terminal();
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        saved.fd = -1;
        signals::release_terminal();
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
    signals::release_terminal();
}

}  // namespace elfrun
