// Runs a program with arguments and a given standard input, and collects
// its standard output, standard error and exit status, under a limit on
// its time and resident memory so that a runaway child fails a test instead
// of stalling or swapping.
#pragma once

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace guest {

struct Finished {
    int status;              // exit status, or 128 + signal
    std::string out, err;
    long peak_rss_kib = 0;   // the child's peak resident memory (wait4's ru_maxrss)
    bool killed = false;     // stopped for passing a limit below
};

// Where the child's standard output goes.
enum class Output {
    collected,  // a pipe, read into Finished::out
    discarded,  // /dev/null
    full,       // /dev/full: every write fails with ENOSPC
    broken,     // a pipe whose reader has closed: every write fails with EPIPE
    closed,     // no descriptor 1 at all
};

struct Spawn {
    std::string input;
    std::string cwd;
    Output out = Output::collected;
    long max_rss_kib = 0;  // killed once resident memory passes this; 0: no limit
    int max_seconds = 60;  // killed after this long
    // Standard input stays open once `input` is written, so that a read
    // there waits; so it does when signals are sent.
    bool hold_input = false;
    // Sent to the child one after the other, once its standard output shows
    // `signal_after` (and, with signal_when_waiting, once it then waits in a
    // system call).
    std::vector<int> signals{};
    std::string signal_after{};
    bool signal_when_waiting = false;
    // Ignored from the start, as nohup leaves SIGHUP; every other signal has
    // its default action and none is blocked, as a shell starts a command.
    std::vector<int> ignored{};
};

// The state letter of /proc/PID/stat: 'R' running, 'S' waiting, ...
char process_state(int pid);

// In a child between fork and exec: the signals as a shell leaves them for a
// command it starts (default actions, nothing blocked), but for `ignored`.
void set_signals_for_exec(const std::vector<int>& ignored = {});

// A child left running while the caller does something else with it (talks
// to it over a socket, say); its output is collected all the while. Killed
// if it goes unfinished.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, const Spawn& how = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits until the child's standard error (output) matches pattern, or
    // it closes its ends, or the time limit passes; returns the pattern's
    // first group (nullopt if it never matched).
    std::optional<std::string> wait_for_error(const std::regex& pattern);
    std::optional<std::string> wait_for_output(const std::regex& pattern);
    // Sends it a signal.
    void send_signal(int number);
    int pid() const;
    // Waits for the child to end.
    Finished finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Finished run_process(const std::string& program, const std::vector<std::string>& args,
                     const Spawn& how);
Finished run_process(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input = "", const std::string& cwd = "");

}  // namespace guest
