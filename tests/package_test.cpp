// The installed package as a user meets it: a staged install, a project of
// one's own built against it with CMake (find_package) and with Make and
// pkg-config, and its images run under the installed elfrun.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "elfrun/image.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using guest::Finished;

// Runs a program with its environment extended by `variables` (NAME=value).
Finished run(const std::vector<std::string>& variables, const std::vector<std::string>& command)
{
    std::vector<std::string> args = variables;
    args.insert(args.end(), command.begin(), command.end());
    return guest::run_process(ENV_PROGRAM, args);
}

std::set<std::string> entries(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// The install is staged under a directory of its own (DESTDIR) for a prefix
// that does not exist, so everything found here is found relative to where
// the package lies.
class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        stage_ = std::make_unique<guest::TempDir>();
        Finished f = run({"DESTDIR=" + (stage_->path() / "stage").string()},
                         {CMAKE_COMMAND, "--install", PROJECT_BINARY_DIR, "--prefix", "/opt/elfsys"});
        ASSERT_EQ(f.status, 0) << f.out << f.err;
    }
    static void TearDownTestSuite() { stage_.reset(); }

    static fs::path prefix() { return stage_->path() / "stage/opt/elfsys"; }
    static fs::path work(const char* name) { return stage_->path() / name; }

    // What the installed elfrun makes of an image built against the package:
    // it runs without a warning, and _start is its first byte of code.
    static void expect_runs(const fs::path& image, const std::string& out, uint32_t result)
    {
        SCOPED_TRACE(image.string());
        Finished f = guest::run_process((prefix() / "bin/elfrun").string(), {image.string()});
        EXPECT_EQ(f.out, out);
        EXPECT_EQ(f.err, "elfrun: program returned " + std::to_string(result) + "\n");
        EXPECT_EQ(f.status, static_cast<int>(result & 0xFF));

        elfrun::Image loaded = elfrun::Image::load(image);
        uint32_t first_code = ~0u;
        for (const auto& ph : loaded.loadable())
            if (ph.flags & elfrun::PF_X)
                first_code = std::min(first_code, ph.vaddr);
        const elfrun::Symbol* start = loaded.find("_start");
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->value, first_code);
        EXPECT_EQ(loaded.header().entry, first_code);
    }

    static std::unique_ptr<guest::TempDir> stage_;
};

std::unique_ptr<guest::TempDir> Package::stage_;

// The program in tests/package/src/order.c, with a helper function written
// before _start.
const char order_output[] = "ordered 14\n";
constexpr uint32_t order_result = 3;

TEST_F(Package, InstallsNothingDirectlyIntoTheHostsDirectories)
{
    const fs::path p = prefix();
    EXPECT_EQ(entries(p), (std::set<std::string>{"bin", "include", "lib", "share"}));
    EXPECT_EQ(entries(p / "include"), std::set<std::string>{"elfsys"});
    EXPECT_EQ(entries(p / "lib"), (std::set<std::string>{"cmake", "elfsys", "pkgconfig"}));
    EXPECT_EQ(entries(p / "lib/cmake"), std::set<std::string>{"elfsys"});
    EXPECT_EQ(entries(p / "lib/pkgconfig"), std::set<std::string>{"elfsys.pc"});
    EXPECT_EQ(entries(p / "share"), std::set<std::string>{"elfsys"});
    EXPECT_EQ(entries(p / "bin"), std::set<std::string>{"elfrun"});
    EXPECT_EQ(entries(p / "include/elfsys"),
              (std::set<std::string>{"ctype.h", "stdio.h", "string.h", "syscall.h"}));
    EXPECT_EQ(entries(p / "lib/elfsys"), std::set<std::string>{"libc.a"});
    EXPECT_TRUE(fs::is_regular_file(p / "share/elfsys/link.ld"));

    // A host program that looks for its C library's headers in the prefix
    // still finds the host's own.
    guest::TempDir dir;
    dir.file("host.c", "#include <stdio.h>\n#include <string.h>\n"
                       "int main(void) { return printf(\"%zu\\n\", strlen(\"x\")) < 0; }\n");
    Finished f = guest::run_process(C_COMPILER,
                                    {"-I", (p / "include").string(), "-Werror", "-fsyntax-only",
                                     (dir.path() / "host.c").string()});
    EXPECT_EQ(f.status, 0) << f.err;
}

TEST_F(Package, CMakeProjectBuildsAgainstTheInstalledPackage)
{
    const fs::path build = work("cmake-build");
    Finished configure = run(
        {}, {CMAKE_COMMAND, "-S", PACKAGE_TESTS_DIR "/cmake", "-B", build.string(), "-G",
             CMAKE_GENERATOR, "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_C_COMPILER=" C_COMPILER,
             "-DCMAKE_PREFIX_PATH=" + prefix().string()});
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
    Finished built = run({}, {CMAKE_COMMAND, "--build", build.string()});
    ASSERT_EQ(built.status, 0) << built.out << built.err;

    expect_runs(build / "order.elf", order_output, order_result);
    expect_runs(build / "driven", order_output, order_result);  // add_executable + elfsys::c

    // divide.c divides 64-bit numbers through the compiler's runtime.
    const unsigned long long n = 0x0123456789abcdefULL, d = 1000000007ULL;
    char out[64];
    std::snprintf(out, sizeof out, "%x %x %x\n", static_cast<unsigned>((n / d) >> 32),
                  static_cast<unsigned>(n / d), static_cast<unsigned>(n % d));
    expect_runs(build / "divide.elf", out, static_cast<uint32_t>((n / d) % 251));
}

TEST_F(Package, MakeAndPkgConfigBuildAgainstTheInstalledPackage)
{
    const fs::path build = work("make-build");
    fs::create_directories(build);
    const std::string search = "PKG_CONFIG_PATH=" + (prefix() / "lib/pkgconfig").string();

    Finished flags = run({search}, {PKG_CONFIG_PROGRAM, "--cflags", "elfsys"});
    ASSERT_EQ(flags.status, 0) << flags.err;
    ASSERT_EQ(flags.out.rfind("-I", 0), 0u) << flags.out;
    fs::path include = flags.out.substr(2, flags.out.find(' ') - 2);
    EXPECT_TRUE(fs::equivalent(include, prefix() / "include/elfsys")) << flags.out;

    Finished built = run({search}, {MAKE_PROGRAM, "-C", build.string(), "-f",
                                    PACKAGE_TESTS_DIR "/make/Makefile",
                                    "SRC=" PACKAGE_TESTS_DIR "/src", "CC=" C_COMPILER});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    expect_runs(build / "order", order_output, order_result);
}

}  // namespace

// The images directory goes onto a kernel's disk as it is: the test image as
// test.elf, and the kit, whose calls image opens itself there.
TEST_F(Package, InstallsTheTestImageAndTheKit)
{
    const fs::path images = prefix() / "share/elfsys/images";
    std::set<std::string> expected = {"test.elf"};
    for (const char* name : {"loader", "entry", "calls", "write-code", "exec-stack", "exec-data",
                             "read-kernel", "privileged", "int-vector", "unknown-call"})
        expected.insert(std::string("kit-") + name + ".elf");
    EXPECT_EQ(entries(images), expected);

    const std::string elfrun = (prefix() / "bin/elfrun").string();
    Finished test = guest::run_process(elfrun, {"-q", "--root", images.string(), (images / "test.elf").string()});
    EXPECT_EQ(test.out, "testing\n\nSS=23\n");
    EXPECT_EQ(test.status, 42);
    Finished calls = guest::run_process(elfrun, {"-q", "--root", images.string(), (images / "kit-calls.elf").string()},
                                        "abc");
    EXPECT_EQ(calls.status, 0) << calls.out;
    EXPECT_NE(calls.out.find("\n13 passed, 0 failed\n"), std::string::npos) << calls.out;
}
