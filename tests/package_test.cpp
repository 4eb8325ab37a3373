// The installed package as a user meets it: a staged install, a project of
// one's own built against it with CMake (find_package) and with Make and
// pkg-config, and its images run under the installed elfrun.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elfrun/image.h"
#include "elfrun/source_lines.h"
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

std::vector<std::string> words(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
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
    EXPECT_EQ(entries(p / "share"), (std::set<std::string>{"elfsys", "man"}));
    EXPECT_TRUE(fs::is_regular_file(p / "share/man/man1/elfrun.1"));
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
             "-DCMAKE_CXX_COMPILER=" CXX_COMPILER, "-DCMAKE_PREFIX_PATH=" + prefix().string()});
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
    Finished built = run({}, {CMAKE_COMMAND, "--build", build.string()});
    ASSERT_EQ(built.status, 0) << built.out << built.err;

    expect_runs(build / "order.elf", order_output, order_result);
    expect_runs(build / "driven", order_output, order_result);  // add_executable + elfsys::c

    // A C++ global with a constructor: nothing runs it, and elfrun says so.
    Finished banner = guest::run_process((prefix() / "bin/elfrun").string(), {(build / "banner.elf").string()});
    EXPECT_EQ(banner.out, "banner.len=0\n");
    EXPECT_EQ(banner.err,
              "elfrun: warning: constructors or destructors that nothing runs (.init_array 4 bytes); "
              "globals with a constructor stay zero-filled: give them a constant initialiser\n"
              "elfrun: program returned 0\n");

    // The installed library carries its debug information into the image,
    // so that gdb steps into its routines with their source.
    elfrun::Image order = elfrun::Image::load(build / "order.elf");
    elfrun::SourceLines lines(build / "order.elf");
    for (const char* routine : {"strlen", "printf", "vsnprintf"}) {
        const elfrun::Symbol* s = order.find(routine);
        ASSERT_NE(s, nullptr) << routine;
        auto where = lines.at(s->value);
        ASSERT_TRUE(where) << routine;
        EXPECT_EQ(fs::path(where->file).parent_path(), fs::path(PROJECT_SOURCE_DIR) / "lib") << routine;
    }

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

// The build writes the flags out for the docs, one line per tool; the
// pkg-config file gives the same ones.
TEST_F(Package, TheFlagsFileShowsWhatThePackageGives)
{
    std::ifstream in(PROJECT_BINARY_DIR "/elfsys-flags.txt");
    ASSERT_TRUE(in) << "no elfsys-flags.txt";
    std::map<std::string, std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        lines[line.substr(0, colon)] = words(line.substr(colon + 2));
    }
    ASSERT_EQ(lines.size(), 4u);
    for (const char* tool : {"gcc", "clang", "c++", "ld.lld"})
        EXPECT_FALSE(lines[tool].empty()) << tool;

    const std::string search = "PKG_CONFIG_PATH=" + (prefix() / "lib/pkgconfig").string();
    Finished cflags = run({search}, {PKG_CONFIG_PROGRAM, "--cflags", "elfsys"});
    ASSERT_EQ(cflags.status, 0) << cflags.err;
    std::vector<std::string> given = words(cflags.out);
    ASSERT_FALSE(given.empty());
    given.erase(given.begin());  // -I
    EXPECT_EQ(given, lines["gcc"]);
    // Clang's line is GCC's with its own target in place of -m32 -march=i686.
    std::vector<std::string> clang = lines["clang"], gcc = lines["gcc"];
    ASSERT_GE(clang.size(), 2u);
    ASSERT_GE(gcc.size(), 2u);
    EXPECT_EQ(std::vector(clang.begin() + 2, clang.end()), std::vector(gcc.begin() + 2, gcc.end()));

    Finished cxx = run({search}, {PKG_CONFIG_PROGRAM, "--variable=cxxflags", "elfsys"});
    EXPECT_EQ(words(cxx.out), lines["c++"]);
    // The link options, which pkg-config has as single words (-melf_i386).
    Finished libs = run({search}, {PKG_CONFIG_PROGRAM, "--libs", "elfsys"});
    std::string joined;
    for (const auto& w : lines["ld.lld"])
        joined += w + (w == "-m" || w == "-z" ? "" : " ");
    std::vector<std::string> link = words(joined), got = words(libs.out);
    ASSERT_GE(got.size(), link.size()) << libs.out;
    EXPECT_EQ(std::vector(got.begin(), got.begin() + static_cast<ptrdiff_t>(link.size())), link)
        << libs.out;
}

// The printf family is checked against its format by the compiler, as the
// host's printf is: each bad call below gets its -Wformat warning, and the
// good ones none, with the package's flags and -Wall.
TEST_F(Package, PrintfArgumentsAreCheckedAgainstTheFormat)
{
    const std::string search = "PKG_CONFIG_PATH=" + (prefix() / "lib/pkgconfig").string();
    Finished cflags = run({search}, {PKG_CONFIG_PROGRAM, "--cflags", "elfsys"});
    ASSERT_EQ(cflags.status, 0) << cflags.err;

    const char* bad[] = {
        "printf(\"%u then %s\\n\", big, \"next\");",  // a 64-bit number for %u
        "printf(\"%s\\n\", 42);",
        "fprintf(stdin, \"%d and %d\\n\", 1);",
        "sprintf(line, \"%x\", \"text\");",
        "vsprintf(line, text, list); printf(\"%c\", line);",
    };
    const char* good[] = {
        "printf(\"%-20s|%5d|%04x|%c|%X|%lu|%hd|%p|%%\\n\", \"s\", 1, 2u, 'c', 3u, 4ul, (short)5, (void *)line);",
        "sprintf(line, \"%s has %u bytes\", \"hello\", 5u);",
        "vsnprintf(line, sizeof line, \"%d\", list);",
    };
    auto source = [](const auto& calls) {
        std::string text = "#include <stdarg.h>\n#include <stdio.h>\n"
                           "void calls(unsigned long long big, const char *text, va_list list)\n{\n"
                           "    char line[64];\n    (void)big; (void)text; (void)list;\n";
        for (const char* call : calls)
            text += std::string("    ") + call + "\n";
        return text + "}\n";
    };
    guest::TempDir dir;
    const fs::path bad_file = dir.file("bad.c", source(bad)), good_file = dir.file("good.c", source(good));
    auto compile = [&](const fs::path& file) {
        std::vector<std::string> args = words(cflags.out);
        for (const char* a : {"-Wall", "-fsyntax-only"})
            args.push_back(a);
        args.push_back(file.string());
        return guest::run_process(C_COMPILER, args);
    };

    Finished g = compile(good_file);
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.err, "");

    Finished b = compile(bad_file);
    EXPECT_EQ(b.status, 0) << b.err;  // warnings, not errors
    const int first_call = 7;         // the line of the first call in the file
    for (int i = 0; i < static_cast<int>(std::size(bad)); ++i) {
        std::string at = bad_file.string() + ":" + std::to_string(first_call + i) + ":";
        size_t line = b.err.find(at);
        ASSERT_NE(line, std::string::npos) << "no warning for " << bad[i] << "\n" << b.err;
        std::string message = b.err.substr(line, b.err.find('\n', line) - line);
        EXPECT_NE(message.find("warning:"), std::string::npos) << message;
        EXPECT_NE(message.find("[-Wformat"), std::string::npos) << message;
    }
}

// An install copies what the build made: from a build that has not made
// the library and elfrun, it stops before the prefix is touched, and says
// what to do.
TEST(PackageInstall, StopsBeforeCopyingAnythingTheBuildHasNotMade)
{
    guest::TempDir dir;
    const fs::path build = dir.path() / "build";
    Finished configure = run({}, {CMAKE_COMMAND, "-S", PROJECT_SOURCE_DIR, "-B", build.string(), "-G",
                                  CMAKE_GENERATOR, "-DBUILD_TESTING=OFF",
                                  "-DCMAKE_C_COMPILER=" C_COMPILER, "-DCMAKE_CXX_COMPILER=" CXX_COMPILER});
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;

    const fs::path prefix = dir.path() / "prefix";
    Finished f = run({}, {CMAKE_COMMAND, "--install", build.string(), "--prefix", prefix.string()});
    EXPECT_NE(f.status, 0);
    // CMake wraps the message's lines.
    std::string said;
    for (const auto& w : words(f.err))
        said += w + " ";
    EXPECT_NE(said.find("elfsys: nothing installed: the build has not made " + build.string() +
                        "/lib/libc.a, " + build.string() + "/elfrun/elfrun; build it first with: "
                        "cmake --build " + build.string() + " "),
              std::string::npos)
        << f.err;
    EXPECT_FALSE(fs::exists(prefix));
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
