// elfrun with a terminal for standard input, standard output and standard
// error: a pseudo-terminal stands for the user's. Keys reach the program one
// at a time, without echo, and the terminal's settings come back however the
// run ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "support/guest.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tiny_elf.h"

namespace {

using namespace std::chrono_literals;
constexpr auto patience = 10s;

// Reads keys until 'q' (returns it) or 'f' (reads address 0, a memory
// fault); writes every other key back in the other case of letters.
//        push ebx
//   1:   mov ebx, 12; int 0x80       ; eax = the next key
//        cmp al, 'q'; je 33
//        cmp al, 'f'; je 35
//        xor al, 0x20; push eax; mov eax, esp; mov ecx, 1; xor ebx, ebx
//        int 0x80; pop eax; jmp 1    ; write that byte
//  33:   pop ebx; ret
//  35:   mov eax, [0]
const std::vector<uint8_t> keys_program = {
    0x53, 0xBB, 12,   0,    0,    0,    0xCD, 0x80, 0x3C, 'q',  0x74, 21,   0x3C, 'f',
    0x74, 19,   0x34, 0x20, 0x50, 0x89, 0xE0, 0xB9, 1,    0,    0,    0,    0x31, 0xDB,
    0xCD, 0x80, 0x58, 0xEB, 0xE0, 0x5B, 0xC3, 0xA1, 0,    0,    0,    0,
};

bool same(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// elfrun IMAGE on a new pseudo-terminal, in the terminal's foreground as a
// shell would start it. The test keeps the terminal's own end open too, to
// read its settings.
class OnTerminal {
public:
    explicit OnTerminal(const std::string& image, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> words = {ELFRUN_PROGRAM};
        words.insert(words.end(), options.begin(), options.end());
        words.push_back(image);
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        if (openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        tcgetattr(terminal_, &before_);
        pid_ = fork();
        if (pid_ == 0) {
            ::close(master_);
            guest::set_signals_for_exec();
            if (login_tty(dup(terminal_)) != 0)
                _exit(120);
            ::close(terminal_);
            execv(argv[0], argv.data());
            _exit(121);
        }
    }
    ~OnTerminal()
    {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
        ::close(terminal_);
    }
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;

    const termios& before() const { return before_; }
    termios now() const
    {
        termios t{};
        tcgetattr(terminal_, &t);
        return t;
    }
    pid_t pid() const { return pid_; }

    // Keys typed before elfrun has set the terminal up would meet the line
    // discipline's echo: wait for the change first.
    bool wait_for_change() const
    {
        for (auto end = std::chrono::steady_clock::now() + patience;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(2ms))
            if (!same(now(), before_))
                return true;
        return false;
    }

    void type(std::string_view keys) const
    {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Everything shown on the terminal so far, read until it holds `text`,
    // or until the wait is over.
    const std::string& shown_until(std::string_view text)
    {
        auto end = std::chrono::steady_clock::now() + patience;
        while (shown_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
            read_some(50);
        return shown_;
    }

    // The wait status, once the process has ended.
    std::optional<int> ended()
    {
        auto end = std::chrono::steady_clock::now() + patience;
        while (!status_ && std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = status;
            else
                read_some(10);  // keeps the terminal's output from filling up
        }
        while (read_some(0)) {
        }
        return status_;
    }

private:
    bool read_some(int ms)
    {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN))
            return false;
        char buf[256];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0)
            return false;
        shown_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int master_ = -1, terminal_ = -1;
    pid_t pid_ = -1;
    termios before_{};
    std::string shown_;
    std::optional<int> status_;
};

std::string keys_image(const guest::TempDir& dir)
{
    auto bytes = tiny::build({keys_program, {}, {}});
    return dir.write("keys", bytes).string();
}

TEST(Terminal, KeysArriveOneAtATimeWithoutEcho)
{
    guest::TempDir dir;
    OnTerminal run(keys_image(dir));
    ASSERT_TRUE(run.wait_for_change()) << "elfrun left the terminal as it was";
    termios raw = run.now();
    EXPECT_FALSE(raw.c_lflag & ICANON);
    EXPECT_FALSE(raw.c_lflag & ECHO);
    EXPECT_TRUE(raw.c_lflag & ISIG) << "Ctrl-C must still interrupt";

    // No key is followed by a newline: each must reach the program by itself,
    // and only the program's answer may appear, never the key.
    std::string answers;
    for (char key : std::string("abcXYZ")) {
        run.type({&key, 1});
        answers += static_cast<char>(key ^ 0x20);
        ASSERT_EQ(run.shown_until(answers), answers) << "after the key " << key;
    }
    run.type("q");
    std::optional<int> status = run.ended();
    ASSERT_TRUE(status) << "elfrun did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 'q') << *status;
    // The program's output did not end a line: elfrun's own starts one.
    EXPECT_EQ(run.shown_until("returned"), answers + "\r\nelfrun: program returned 113\r\n");
    EXPECT_TRUE(same(run.now(), run.before()));
}

TEST(Terminal, SettingsComeBackHoweverTheRunEnds)
{
    const struct {
        const char* name;
        const char* keys;    // typed
        int signal;          // sent, if not 0
        int status;          // exit status
        const char* said;    // the start of the report on the terminal, if any
    } cases[] = {
        {"the program returns", "q", 0, 'q', nullptr},
        {"a memory fault", "f", 0, 139, "elfrun: read of unmapped memory at 0x00000000"},
        // The program is about to wait, or waits, for a key.
        {"Ctrl-C", "\x03", 0, 128 + SIGINT, "elfrun: interrupted by SIGINT, eip 0x080000"},
        {"SIGTERM", "", SIGTERM, 128 + SIGTERM, "elfrun: interrupted by SIGTERM, eip 0x080000"},
        {"SIGHUP", "", SIGHUP, 128 + SIGHUP, "elfrun: interrupted by SIGHUP, eip 0x080000"},
    };
    guest::TempDir dir;
    const std::string image = keys_image(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnTerminal run(image);
        ASSERT_TRUE(run.wait_for_change());
        run.type("a");
        ASSERT_EQ(run.shown_until("A"), "A");
        run.type(c.keys);
        if (c.signal)
            kill(run.pid(), c.signal);
        std::optional<int> status = run.ended();
        ASSERT_TRUE(status) << "elfrun did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << *status;
        if (c.said) {
            const std::string& shown = run.shown_until(c.said);
            EXPECT_EQ(shown.rfind(std::string("A\r\n") + c.said, 0), 0u) << shown;
        }
        EXPECT_TRUE(same(run.now(), run.before()));
    }
}

// What elfrun says starts a line of its own on the terminal, and only when
// the program's output left one unfinished.
TEST(Terminal, ElfrunsLineStartsALineOfItsOwn)
{
    const struct {
        const char* keys;
        const char* shown;
        std::vector<std::string> options{};
    } cases[] = {
        {"aq", "A\r\nelfrun: program returned 113\r\n"},
        {"a*q", "A\r\nelfrun: program returned 113\r\n"},  // '*' comes back as '\n'
        {"*q", "\r\nelfrun: program returned 113\r\n"},
        {"q", "elfrun: program returned 113\r\n"},
        {"af", "A\r\nelfrun: read of unmapped memory at 0x00000000"},
        // One fresh line, however many lines elfrun then has to say.
        {"aq", "A\r\nelfrun: program returned 113\r\nelfrun: --report /dev/full: No space left on device\r\n",
         {"--report", "/dev/full"}},
    };
    guest::TempDir dir;
    const std::string image = keys_image(dir);
    for (const auto& [keys, shown, options] : cases) {
        SCOPED_TRACE(keys);
        OnTerminal run(image, options);
        ASSERT_TRUE(run.wait_for_change());
        run.type(keys);
        ASSERT_TRUE(run.ended()) << "elfrun did not end";
        const std::string& all = run.shown_until(shown);
        EXPECT_EQ(all.rfind(shown, 0), 0u) << all;
    }
}

}  // namespace
