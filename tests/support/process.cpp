/*
 * Runs a program as a child process with pipes on its standard streams, feeding its input and
 * collecting its output in a single poll loop. The constructor forks and keeps the parent's pipe
 * ends; waiting for a pattern pumps data until the text matches, and finishing pumps until both
 * outputs close, then reaps the child. These steps share one State, whose collected text and flags
 * carry over from one wait to the next. The time and memory limits are checked only while pumping
 * or reaping.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <stdexcept>

extern char** environ;

namespace guest {

namespace {

// Both ends of a pipe, closed when it goes.
struct Pipe {
    // An end that is -1 is closed; pump relies on this to know which streams remain.
    int fd[2] = {-1, -1};
    Pipe()
    {
        // Close-on-exec keeps the spare ends out of the program. If it inherited the write end of
        // its own input, it would never see end of file there.
        if (pipe2(fd, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
    }
    ~Pipe()
    {
        close_end(0);
        close_end(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void close_end(int i)
    {
        if (fd[i] >= 0)
            ::close(fd[i]);
        // Forgetting the number makes a second close harmless, even if the system has since reused
        // it.
        fd[i] = -1;
    }
};

// A descriptor opened on a path, closed when it goes.
struct File {
    int fd = -1;
    File(const char* path, int flags) : fd(::open(path, flags | O_CLOEXEC))
    {
        if (fd < 0)
            throw std::runtime_error(std::string("cannot open ") + path);
    }
    ~File() { ::close(fd); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

long resident_kib(pid_t pid)
{
    // The second field counts resident pages: 300 pages of 4096 bytes are 1200 KiB. If the process
    // is gone nothing is read and the answer is 0.
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

char process_state(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the last parenthesis and a space: for "7 (a) b) S 1" it is S. A
    // process that does not exist gives '?'.
    auto end = line.rfind(')');  // the name, in parentheses, may hold anything
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

struct Child::State {
    Spawn how;
    Pipe in, out, err;
    pid_t pid = -1;
    size_t written = 0;
    bool signalled = false;
    std::chrono::steady_clock::time_point deadline;
    Finished f{};
    bool reaped = false;

    void kill_child()
    {
        if (!f.killed)
            ::kill(pid, SIGKILL);
        f.killed = true;
    }
    bool over_limits() const
    {
        // A max_rss_kib of 0 means no memory limit.
        return std::chrono::steady_clock::now() > deadline ||
               (how.max_rss_kib && resident_kib(pid) > how.max_rss_kib);
    }

    // Feeds the input, sends the signal when its time comes, and collects
    // the output until the child closes both output ends, or done() says
    // enough.
    template <typename Done>
    void pump(Done done)
    {
        while ((out.fd[0] >= 0 || err.fd[0] >= 0) && !done()) {
            if (over_limits())
                kill_child();
            // An empty signal_after is found at once, so the signals then go out without waiting
            // for output. State S is a sleeping process, such as one blocked in a read.
            if (!signalled && f.out.find(how.signal_after) != std::string::npos &&
                (!how.signal_when_waiting || process_state(pid) == 'S')) {
                for (int signal : how.signals)
                    ::kill(pid, signal);
                signalled = true;
            }
            pollfd fds[3];
            int n = 0;
            if (out.fd[0] >= 0)
                fds[n++] = {out.fd[0], POLLIN, 0};
            if (err.fd[0] >= 0)
                fds[n++] = {err.fd[0], POLLIN, 0};
            // Polled only while input remains, since a pipe with room is always ready and would
            // turn the loop into a busy one.
            if (in.fd[1] >= 0 && written < how.input.size())
                fds[n++] = {in.fd[1], POLLOUT, 0};
            // The 10 ms timeout lets the limits and the signal condition be checked again even
            // when the child is silent.
            if (poll(fds, static_cast<nfds_t>(n), 10) < 0 && errno != EINTR)
                break;
            for (int i = 0; i < n; ++i) {
                // Hang-ups and errors count too; the read or write below then fails or returns 0,
                // and that end is closed.
                if (!fds[i].revents)
                    continue;
                if (fds[i].fd == in.fd[1]) {
                    ssize_t w = ::write(in.fd[1], how.input.data() + written, how.input.size() - written);
                    if (w > 0)
                        written += static_cast<size_t>(w);
                    // A failed write means the child no longer reads. Once all input is written,
                    // closing gives the child end of file, unless signals or hold_input require it
                    // to stay waiting.
                    if (w < 0 || (written == how.input.size() && how.signals.empty() && !how.hold_input))
                        in.close_end(1);
                    continue;
                }
                char buf[4096];
                ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
                bool is_out = fds[i].fd == out.fd[0];
                if (r <= 0)
                    (is_out ? out : err).close_end(0);
                else
                    (is_out ? f.out : f.err).append(buf, static_cast<size_t>(r));
            }
        }
    }

    std::optional<std::string> wait_for(const std::string& text, const std::regex& pattern)
    {
        std::smatch m;
        auto matched = [&] { return std::regex_search(text, m, pattern); };
        pump([&] { return matched() || f.killed; });
        // Searches again because the pump can stop on closed outputs without asking after its last
        // append. That append may also have moved the text, leaving the iterators in m stale.
        if (!matched())
            return std::nullopt;
        // With a group in the pattern, only the first group is returned: "eip 0x([0-9a-f]+)"
        // yields just the digits.
        return m.size() > 1 ? m[1].str() : m[0].str();
    }

    void reap()
    {
        int status = 0;
        rusage usage{};
        for (;;) {
            // Does not block, because a child may close its outputs and run on; the limits must
            // still apply to it.
            pid_t done = wait4(pid, &status, WNOHANG, &usage);
            if (done == pid || (done < 0 && errno != EINTR))
                break;
            if (over_limits())
                kill_child();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Death by a signal is reported as shells do it: SIGKILL, number 9, gives 137.
        f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        f.peak_rss_kib = usage.ru_maxrss;
        reaped = true;
    }
};

Child::Child(const std::string& program, const std::vector<std::string>& args, const Spawn& how)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.how = how;
    std::optional<File> sink;
    if (how.out == Output::discarded)
        sink.emplace("/dev/null", O_WRONLY);
    if (how.out == Output::full)
        sink.emplace("/dev/full", O_WRONLY);
    int child_out = sink ? sink->fd : s.out.fd[1];

    // The argument array is built before the fork, so the child need not allocate memory. argv
    // points into these strings, which must stay unchanged until the exec.
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    signal(SIGPIPE, SIG_IGN);  // this process writes the child's input
    s.pid = fork();
    // Throwing here skips ~Child, so kill never gets a pid of -1, which would mean every process
    // it may signal.
    if (s.pid < 0)
        throw std::runtime_error("cannot start " + program);
    if (s.pid == 0) {
        // The child: only calls that are safe after fork, then the program.
        set_signals_for_exec(how.ignored);
        // The copies dup2 makes do not carry close-on-exec, so they survive into the program.
        dup2(s.in.fd[0], 0);
        if (how.out == Output::closed)
            close(1);
        else
            dup2(child_out, 1);
        dup2(s.err.fd[1], 2);
        if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0)
            _exit(126);
        // On success this does not return. A failed exec shows as status 127, a failed chdir as
        // 126; _exit avoids running the parent's exit handlers in the child.
        execve(program.c_str(), argv.data(), environ);
        _exit(127);
    }
    // The parent must drop the child's ends: while it held a write end itself, reading the output
    // would never reach end of file.
    s.in.close_end(0);
    s.out.close_end(1);
    s.err.close_end(1);
    if (how.out != Output::collected)
        s.out.close_end(0);  // for Output::broken, the reader is gone before the first write
    s.signalled = how.signals.empty();
    // pump closes the input only after a write, so empty input has to be closed here.
    if (how.input.empty() && how.signals.empty() && !how.hold_input)
        s.in.close_end(1);
    s.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(how.max_seconds);
}

Child::~Child()
{
    // A child that was never finished is killed and reaped, so a test that fails midway leaves no
    // process behind.
    if (!state_->reaped) {
        state_->kill_child();
        state_->reap();
    }
}

std::optional<std::string> Child::wait_for_error(const std::regex& pattern)
{
    return state_->wait_for(state_->f.err, pattern);
}

std::optional<std::string> Child::wait_for_output(const std::regex& pattern)
{
    return state_->wait_for(state_->f.out, pattern);
}

int Child::pid() const
{
    return state_->pid;
}

void Child::send_signal(int number)
{
    ::kill(state_->pid, number);
}

Finished Child::finish()
{
    State& s = *state_;
    // Draining comes before reaping: a child blocked on a full pipe would otherwise not exit until
    // the deadline killed it.
    s.pump([] { return false; });
    s.reap();
    return s.f;
}

Finished run_process(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input, const std::string& cwd)
{
    return run_process(program, args, Spawn{input, cwd});
}

void set_signals_for_exec(const std::vector<int>& ignored)
{
    // Ignored signals and the signal mask both survive an exec, so each is reset; otherwise the
    // child would inherit the SIGPIPE setting made before the fork.
    struct sigaction action{};
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        action.sa_handler = SIG_DFL;
        for (int i : ignored)
            if (i == signal)
                action.sa_handler = SIG_IGN;
        sigaction(signal, &action, nullptr);  // refused for SIGKILL and SIGSTOP
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

Finished run_process(const std::string& program, const std::vector<std::string>& args,
                     const Spawn& how)
{
    return Child(program, args, how).finish();
}

}  // namespace guest
