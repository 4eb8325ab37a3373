// Every signal handler elfrun installs, in one place: how a stop is asked
// for, and how the terminal is put back whatever ends or stops the process.
#pragma once

namespace elfrun::signals {

// The first thing elfrun does: a reader that goes away is a console write
// that failed, not a death (SIGPIPE is ignored), and SIGINT, SIGTERM and
// SIGHUP ask for a stop from this moment on (see signals.cpp).
void catch_stops();

// While the keyboard is raw (terminal.h): each signal that would end or stop
// the process by its default action first puts the terminal back, and after
// SIGCONT the keys come one at a time again. Only signals whose action is
// the default are taken; release() gives back those taken.
void guard_terminal();
void release_terminal();

// "SIGINT", "SIGTERM", "SIGHUP"; "another signal" for the rest.
const char* name(int signal);

}  // namespace elfrun::signals
