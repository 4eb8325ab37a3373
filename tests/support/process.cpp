#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace guest {

namespace {

// Both ends of a pipe, closed when it goes.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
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
        fd[i] = -1;
    }
};

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

Finished run_process(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input, const std::string& cwd)
{
    Pipe in, out, err;
    FileActions fa;
    posix_spawn_file_actions_adddup2(&fa.actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&fa.actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa.actions, err.fd[1], 2);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa.actions, cwd.c_str());

    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + program);
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);

    Finished f{};
    size_t written = 0;
    signal(SIGPIPE, SIG_IGN);
    if (input.empty())
        in.close_end(1);
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out.fd[0] >= 0)
            fds[n++] = {out.fd[0], POLLIN, 0};
        if (err.fd[0] >= 0)
            fds[n++] = {err.fd[0], POLLIN, 0};
        if (in.fd[1] >= 0)
            fds[n++] = {in.fd[1], POLLOUT, 0};
        if (poll(fds, static_cast<nfds_t>(n), 30000) <= 0)
            break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in.fd[1]) {
                ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                if (w < 0 || written == input.size())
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
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return f;
}

}  // namespace guest
