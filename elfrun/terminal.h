// The keyboard as a kernel's keyboard driver hands it over: when standard
// input is a terminal, each key reaches the program as it is pressed, and the
// terminal does not echo it. The signal keys (Ctrl-C, Ctrl-\, Ctrl-Z) still
// signal.
#pragma once

namespace elfrun {

// While it lives, the terminal on `fd` gives keys one at a time, without echo
// (canonical input, echo, the extended keys and flow control off). Nothing
// changes unless `fd` is a terminal and this process is in its foreground.
//
// The settings come back when it goes, and on the way out of every signal
// that ends or stops the process and whose action was the default when it was
// made (the signal is then raised again, so the process still ends or stops
// by it); after a stop and SIGCONT the keys come one at a time again
// (signals.h guards the terminal so). A handler of one's own for such a
// signal is left alone: it ends the run by returning, and the destructor
// restores the terminal. Only one may live at a time.
class RawKeyboard {
public:
    explicit RawKeyboard(int fd);
    ~RawKeyboard();
    RawKeyboard(const RawKeyboard&) = delete;
    RawKeyboard& operator=(const RawKeyboard&) = delete;

    bool changed() const { return changed_; }

private:
    bool changed_ = false;
};

// Puts back the settings a RawKeyboard changed, if any; async-signal-safe, so
// that a signal handler may call it before the process ends or stops.
void restore_keyboard() noexcept;
// Makes the keyboard raw again after a stop, if a RawKeyboard lives and the
// process is in the terminal's foreground; async-signal-safe.
void reapply_keyboard() noexcept;

}  // namespace elfrun
