// The kit's images as a kernel developer runs them: each under each engine,
// passing every check on a correct kernel, and each enforcing image stopped
// with its fault; then each rule elfrun can be told to break, with the checks
// that must catch it, and no others.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/lines.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using guest::Finished;

// What the kit's images print and their result, on one kernel: the image's
// name (kit-NAME.elf), the root of the files it opens (the kit's images are
// there), the keys it is given, and further options of the engine.
struct Engine {
    const char* name;
    std::function<Finished(const std::string& image, const std::string& keys,
                           const std::vector<std::string>& options)>
        run;
    bool needs_qemu = false;
};

// Why an engine cannot run here, or nothing.
std::string missing(const Engine& engine)
{
    std::string_view qemu = QEMU_PROGRAM;
    if (engine.needs_qemu && (qemu.empty() || qemu.ends_with("-NOTFOUND")))
        return "qemu-system-i386 is not installed (Debian: qemu-system-x86)";
    return {};
}

Finished under_elfrun(const std::string& image, const std::string& keys, const std::vector<std::string>& options)
{
    std::vector<std::string> args = {"-q", "--root", KIT_DIR};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(std::string(KIT_DIR) + "/kit-" + image + ".elf");
    return guest::run_process(ELFRUN_PROGRAM, args, keys);
}

// The reference kernel under QEMU, through elfrun's second engine.
Finished under_reference_kernel(const std::string& image, const std::string& keys,
                                const std::vector<std::string>& options)
{
    std::vector<std::string> with_engine = {"--engine", "qemu"};
    with_engine.insert(with_engine.end(), options.begin(), options.end());
    return under_elfrun(image, keys, with_engine);
}

const Engine engines[] = {
    {"elfrun", under_elfrun},
    {"refkernel", under_reference_kernel, true},
};

// getchar's keys, as the calls image asks for them.
const char keys[] = "abc";

// The check names of the FAIL lines.
std::set<std::string> failed(const std::string& out)
{
    std::set<std::string> names;
    for (const auto& line : guest::lines_of(out))
        if (line.rfind("FAIL ", 0) == 0)
            names.insert(line.substr(5, line.find(':') - 5));
    return names;
}

// An image that checks a group of rules: its closing line on a correct
// kernel; every line before it is an ok line or the image's own words.
struct Checks {
    const char* image;
    const char* closing;
};

const Checks checks[] = {
    {"loader", "9 passed, 0 failed"},
    {"entry", "6 passed, 0 failed"},
    {"calls", "13 passed, 0 failed"},
};

// An image that does what the kernel must stop: its last line before the
// fault, the first line of the fault on standard error, and the status.
struct Enforcing {
    const char* image;
    const char* last_line;  // up to the address, where one is shown
    const char* fault;
    int status;
};

const Enforcing enforcing[] = {
    {"write-code", "kit: writing to code at 0x", "elfrun: write to protected memory at 0x", 139},
    {"exec-stack", "kit: calling code on the stack at 0x", "elfrun: execution of protected memory at 0x", 139},
    {"exec-data", "kit: calling code in data at 0x", "elfrun: execution of protected memory at 0x", 139},
    {"read-kernel", "kit: reading the kernel's memory at 0xfffff000",
     "elfrun: read of kernel memory at 0xfffff000 (4 bytes)", 139},
    {"privileged", "kit: reading cr0 (mov %cr0, %eax)", "elfrun: privileged instruction at 0x", 132},
    {"int-vector", "kit: int 0x81: the kernel must stop the program",
     "elfrun: general protection fault (interrupt 0x81, a vector the kernel does not serve)", 135},
    {"unknown-call", "kit: kernel call 1000, which no kernel has", "elfrun: unknown kernel call 1000", 159},
};

// A name as a test's name may be: "write_code" for "write-code".
std::string identifier(std::string name)
{
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name;
}

// A test's name: the image, then the engine.
std::string param_name(const char* image, size_t engine)
{
    return identifier(image) + "_" + engines[engine].name;
}

using ImageOnEngine = std::tuple<size_t, size_t>;  // a row of the table, an engine

// Every row of a table of images, under every engine.
auto on_every_engine(size_t rows)
{
    return ::testing::Combine(::testing::Range<size_t>(0, rows), ::testing::Range<size_t>(0, std::size(engines)));
}

template <const auto& table>
std::string row_name(const ::testing::TestParamInfo<ImageOnEngine>& info)
{
    return param_name(table[std::get<0>(info.param)].image, std::get<1>(info.param));
}

class KitChecks : public ::testing::TestWithParam<ImageOnEngine> {};

TEST_P(KitChecks, PassEveryCheckOnACorrectKernel)
{
    const Checks& c = checks[std::get<0>(GetParam())];
    const Engine& engine = engines[std::get<1>(GetParam())];
    if (std::string why = missing(engine); !why.empty())
        GTEST_SKIP() << why;
    Finished f = engine.run(c.image, keys, {});
    EXPECT_EQ(f.status, 0) << f.out << f.err;
    EXPECT_EQ(f.err, "");
    auto out = guest::lines_of(f.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), std::string("kit: ") + c.image);
    EXPECT_EQ(out.back(), c.closing) << f.out;
    size_t ok = 0;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        EXPECT_TRUE(out[i].rfind("ok ", 0) == 0 || out[i].rfind("kit: ", 0) == 0) << out[i];
        ok += out[i].rfind("ok ", 0) == 0;
    }
    EXPECT_EQ(std::to_string(ok) + " passed, 0 failed", c.closing);
}

INSTANTIATE_TEST_SUITE_P(Kit, KitChecks, on_every_engine(std::size(checks)), row_name<checks>);

class KitEnforcing : public ::testing::TestWithParam<ImageOnEngine> {};

TEST_P(KitEnforcing, AreStoppedWithTheirFault)
{
    const Enforcing& e = enforcing[std::get<0>(GetParam())];
    const Engine& engine = engines[std::get<1>(GetParam())];
    if (std::string why = missing(engine); !why.empty())
        GTEST_SKIP() << why;
    Finished f = engine.run(e.image, "", {});
    EXPECT_EQ(f.status, e.status) << f.out << f.err;
    auto out = guest::lines_of(f.out), err = guest::lines_of(f.err);
    ASSERT_EQ(out.size(), 2u) << f.out;
    EXPECT_EQ(out[0], std::string("kit: ") + e.image);
    EXPECT_EQ(out[1].rfind(e.last_line, 0), 0u) << out[1];
    EXPECT_NE(out[1].find(": the kernel must stop the program"), std::string::npos) << out[1];
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0].rfind(e.fault, 0), 0u) << f.err;
}

INSTANTIATE_TEST_SUITE_P(Kit, KitEnforcing, on_every_engine(std::size(enforcing)), row_name<enforcing>);

// A rule elfrun breaks on purpose, the image that checks it, and the checks
// that fail for it: all of them, and no other. The image's result is the
// number of failures, but where the broken rule ends the run itself.
struct Broken {
    const char* rule;
    const char* image;
    std::set<std::string> fail;
    int status = -1;  // -1: the number of failures
};

const Broken broken[] = {
    {"bss-not-zeroed", "loader", {"zero-fill-page-tail", "zero-fill-pages"}},
    {"bss-tail-not-zeroed", "loader", {"zero-fill-page-tail"}},
    {"rodata-page-lost", "loader", {"rodata-bytes"}},
    {"data-not-loaded", "loader", {"data-bytes", "data-pointer"}},
    {"headers-not-loaded", "loader", {"headers"}},
    {"headers-not-loaded", "calls", {"headers"}},  // and the file is not read
    {"enter-past-first-byte", "loader", {"entry-first-byte"}},
    {"misalign-stack", "entry", {"entry-stack-aligned"}},
    {"no-return-address", "entry", {"entry-return-address"}, 139},  // the return faults
    {"entry-df-set", "entry", {"entry-df-clear"}},
    {"wrong-ds", "entry", {"entry-data-selectors"}},
    {"clobber-esi", "calls", {"keeps-esi"}},
    {"clobber-edi", "calls", {"keeps-edi"}},
    {"clobber-ebp", "calls", {"keeps-ebp"}},
    {"clobber-esp", "calls", {"keeps-esp"}},
    {"call-sets-df", "calls", {"keeps-df"}},
    {"open-fails-minus-one", "calls", {"open-missing"}},
    // The second handle reads on where the first is.
    {"same-handle", "calls", {"open-distinct", "read-own-position", "read-to-page-end"}},
    {"short-read", "calls", {"read-bytes", "read-own-position", "read-to-page-end"}},
    {"read-overrun", "calls", {"read-count"}},
    {"page-end-refused", "calls", {"read-to-page-end"}},
    {"lose-key", "calls", {"getchar-keys"}},
    {"code-writable", "write-code", {"write-code"}},
    {"stack-executable", "exec-stack", {"exec-stack"}},
    {"data-executable", "exec-data", {"exec-data"}},
    {"kernel-readable", "read-kernel", {"read-kernel"}},
    {"privileged-ignored", "privileged", {"privileged"}},
    {"vectors-served", "int-vector", {"int-vector"}},
    {"unknown-call-ignored", "unknown-call", {"unknown-call"}},
};

class KitBroken : public ::testing::TestWithParam<size_t> {};

TEST_P(KitBroken, FailsTheChecksOfTheRule)
{
    const Broken& b = broken[GetParam()];
    Finished f = under_elfrun(b.image, keys, {"--break", b.rule});
    EXPECT_EQ(failed(f.out), b.fail) << f.out << f.err;
    EXPECT_EQ(f.status, b.status < 0 ? static_cast<int>(b.fail.size()) : b.status) << f.out << f.err;
    auto out = guest::lines_of(f.out);
    ASSERT_FALSE(out.empty());
    std::string closing = "passed, " + std::to_string(b.fail.size()) + " failed";
    EXPECT_EQ(out.back().substr(out.back().find(' ') + 1), closing) << f.out;
    // An enforcing image's one check bears its name, and fails as not stopped.
    if (b.fail.count(b.image)) {
        for (const auto& line : out)
            if (line.rfind("FAIL ", 0) == 0) {
                EXPECT_NE(line.find(": not stopped: "), std::string::npos) << line;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Kit, KitBroken, ::testing::Range<size_t>(0, std::size(broken)),
                         [](const auto& info) {
                             return identifier(broken[info.param].rule) + "_" + identifier(broken[info.param].image);
                         });

// Without its own file beside it, the calls image says so, and leaves the
// read checks out.
TEST(KitCalls, SaysSoWhenItsFileIsMissing)
{
    guest::TempDir empty;
    Finished f = under_elfrun("calls", keys, {"--root", empty.path().string()});
    EXPECT_EQ(failed(f.out), std::set<std::string>{"open-self"}) << f.out;
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out.find("read-"), std::string::npos) << f.out;
}

// A rule broken on purpose shows in the trace as the program saw it: what
// the kernel answered, not what it should have.
TEST(KitRules, TraceShowsWhatTheBrokenKernelAnswered)
{
    struct Case {
        const char* rule;
        const char* image;
        const char* line;  // a trace line ends with it
    } cases[] = {
        {"open-fails-minus-one", "calls", " \"kit-no-such-file\", 0) = -1 (no such file)"},
        {"unknown-call-ignored", "unknown-call", "call1000(0x00000000, 0x00000000, 0x00000000) = 0xffffffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        Finished f = under_elfrun(c.image, keys, {"--trace", "--break", c.rule});
        bool shown = false;
        for (const auto& line : guest::lines_of(f.err))
            shown = shown || line.ends_with(c.line);
        EXPECT_TRUE(shown) << f.err;
    }
}

// Every rule elfrun --help lists is in the table above, and no other.
TEST(KitRules, TableHasEveryRuleThatElfrunBreaks)
{
    Finished help = guest::run_process(ELFRUN_PROGRAM, {"--help"}, "");
    auto at = help.out.find("rules for --break:\n");
    ASSERT_NE(at, std::string::npos) << help.out;
    std::set<std::string> listed, tested;
    std::istringstream words(help.out.substr(at + 19));
    for (std::string w; words >> w;)
        listed.insert(w.back() == ',' ? w.substr(0, w.size() - 1) : w);
    for (const Broken& b : broken)
        tested.insert(b.rule);
    EXPECT_EQ(listed, tested);

    Finished unknown = guest::run_process(ELFRUN_PROGRAM, {"--break", "no-such-rule", KIT_DIR "/kit-loader.elf"}, "");
    EXPECT_EQ(unknown.status, 125);
    EXPECT_EQ(guest::lines_of(unknown.err).at(0), "elfrun: --break: no rule 'no-such-rule' (elfrun --help lists them)");
    EXPECT_EQ(unknown.out, "");
}

}  // namespace
