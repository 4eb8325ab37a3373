// The documents as a reader meets them: every transcript in README.md and
// docs/*.md is run and its output compared, and the manual page names
// exactly the options that `elfrun --help` names.
//
// A transcript is a fenced block whose first line starts with "$ ". Its
// commands run in order, in one shell per document (each transcript starting
// from the top of it, with what earlier ones exported), in a directory of the
// document's own that holds `build` (this build), the source tree's
// `include`, `elftest`, `examples` and `tests`, a `run.sh` that runs the
// test image as ./run.sh does (without building), and `bin/elfrun`, this
// build's elfrun, on the PATH; HOME is that directory too, so `~/elfsys` is
// a prefix of its own. What a command prints, standard
// output and standard error together, must be the lines that follow it.
//
// An HTML comment just before a fence says more about it:
//   <!-- file: NAME -->      the block's text is written to NAME first
//   <!-- not run: REASON --> the transcript is not run (gdb in a second
//                            terminal, say); the reason says what checks it
// A wall time ("0.027 s") matches any wall time. The documents show what
// GCC's images do; with another compiler, addresses, register values and
// the faulting instruction and the counts match any.
//
// With ELFSYS_UPDATE_DOCS=1 the documents are rewritten with the output the
// commands gave, instead of compared: read the change before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/lines.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Command {
    std::string text;                // the command, continuation lines joined
    std::vector<std::string> output;  // the lines shown after it
    size_t first_output_line = 0;    // where they are in the document
    bool starts_block = false;       // the first of its transcript
};

struct Block {
    size_t fence_line = 0;  // the opening fence's line, from 0
    std::vector<std::string> body;
    std::string file;       // <!-- file: NAME -->
    std::string not_run;    // <!-- not run: REASON -->
    bool transcript() const { return !body.empty() && body[0].rfind("$ ", 0) == 0; }
};

std::vector<Block> blocks_of(const std::vector<std::string>& lines)
{
    static const std::regex file_note(R"(<!-- file: (\S+) -->)");
    static const std::regex skip_note(R"(<!-- not run: (.+) -->)");
    std::vector<Block> blocks;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("```", 0) != 0)
            continue;
        Block b;
        b.fence_line = i;
        for (size_t k = i; k-- > 0 && lines[k].rfind("<!--", 0) == 0;) {
            std::smatch m;
            if (std::regex_match(lines[k], m, file_note))
                b.file = m[1];
            else if (std::regex_match(lines[k], m, skip_note))
                b.not_run = m[1];
        }
        size_t j = i + 1;
        for (; j < lines.size() && lines[j].rfind("```", 0) != 0; ++j)
            b.body.push_back(lines[j]);
        blocks.push_back(std::move(b));
        i = j;
    }
    return blocks;
}

std::vector<Command> commands_of(const Block& b)
{
    std::vector<Command> commands;
    for (size_t i = 0; i < b.body.size(); ++i) {
        const std::string& line = b.body[i];
        if (line.rfind("$ ", 0) == 0) {
            Command c;
            c.text = line.substr(2);
            while (!c.text.empty() && c.text.back() == '\\' && i + 1 < b.body.size())
                c.text += "\n" + b.body[++i];
            c.first_output_line = b.fence_line + 2 + i;
            c.starts_block = commands.empty();
            commands.push_back(std::move(c));
        } else if (!commands.empty()) {
            commands.back().output.push_back(line);
        }
    }
    return commands;
}

// A source file of the checkout, which a fault report names by the path the
// compiler recorded (the commands here run outside the checkout), as from
// the checkout's top, where a reader runs them.
std::string from_checkout(std::string text)
{
    const std::string checkout = std::string(SOURCE_DIR) + "/";
    for (size_t at; (at = text.find(checkout)) != std::string::npos;)
        text.erase(at, checkout.size());
    return text;
}

// What may differ from run to run; and, since the documents show what
// GCC's images do, the addresses, register values, counts and source lines
// of another compiler's.
std::string normalised(std::string text)
{
    static const std::regex wall_time(R"(wall time [0-9]+\.[0-9]+ s)");
    text = std::regex_replace(text, wall_time, "wall time N s");
    if (std::string_view(TARGET_COMPILER_ID) != "GNU") {
        static const std::regex address(R"(0x[0-9a-f]{8}|\+0x[0-9a-f]+(, [^)]+:[0-9]+)?\)|=[0-9a-f]{8}\b)");
        static const std::regex code(R"(code: .*)");
        static const std::regex count(R"((instructions\"?:?|deepest stack) [0-9]+)");
        // A routine's offset and the source line there: "(f+0x33, kit/a.c:9)".
        static const std::regex source(R"(\+0x[0-9a-f]+(, [^:()]+):[0-9]+\))");
        text = std::regex_replace(text, count, "$1 N");
        text = std::regex_replace(text, source, "+OFFSET$1:LINE)");
        text = std::regex_replace(text, address, "ADDRESS");
        text = std::regex_replace(text, code, "code: INSTRUCTION");
    }
    return text;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

// The directory a document's commands run in.
void prepare(const fs::path& dir)
{
    fs::create_directory_symlink(PROJECT_BINARY_DIR, dir / "build");
    for (const char* name : {"include", "elftest", "examples", "tests"})
        fs::create_directory_symlink(fs::path(SOURCE_DIR) / name, dir / name);
    fs::create_directory(dir / "bin");
    fs::create_symlink(ELFRUN_PROGRAM, dir / "bin/elfrun");
    std::ofstream run(dir / "run.sh");
    run << "#!/bin/sh\n"
           "# As ./run.sh runs the image once it is built.\n"
           "mkdir -p build-run-root && cp build/elftest/elftest build-run-root/test.elf &&\n"
           "exec build/elfrun/elfrun --root build-run-root \"$@\" build/elftest/elftest\n";
    run.close();
    fs::permissions(dir / "run.sh", fs::perms::owner_all);
}

// Runs a document's commands in one shell; returns what each printed.
std::vector<std::string> run_all(const fs::path& dir, const std::vector<Command>& commands)
{
    const char mark = '\x01';
    std::ostringstream script;
    script << "cd '" << dir.string() << "' || exit 1\n"
           << "export HOME='" << dir.string() << "' LC_ALL=C\n"
           << "export PATH='" << dir.string() << "/bin':\"$PATH\"\n"
           // A command's status outlives the mark after it: "$ echo $?" on
           // a line of its own shows the command before.
           << "elfsys_status() { return \"$elfsys_was\"; }\n";
    for (const auto& c : commands) {
        // Each transcript starts from the top; what it exports stays.
        if (c.starts_block)
            script << "cd '" << dir.string() << "' || exit 1\n";
        script << "{ " << c.text << "\n} </dev/null 2>&1\nelfsys_was=$?\nprintf '" << mark << "'\nelfsys_status\n";
    }
    fs::path file = dir / ".transcript.sh";
    std::ofstream(file) << script.str();
    guest::Spawn how;
    how.cwd = dir.string();
    how.max_seconds = 300;
    guest::Finished f = guest::run_process("/bin/bash", {file.string()}, how);
    std::vector<std::string> outputs;
    std::string current;
    for (char ch : f.out) {
        if (ch == mark) {
            outputs.push_back(current);
            current.clear();
        } else {
            current += ch;
        }
    }
    if (outputs.size() != commands.size())
        ADD_FAILURE() << "the transcript's shell ended early: " << f.err << current;
    outputs.resize(commands.size());
    return outputs;
}

std::vector<fs::path> documents()
{
    std::vector<fs::path> docs = {fs::path(SOURCE_DIR) / "README.md"};
    for (const auto& e : fs::directory_iterator(fs::path(SOURCE_DIR) / "docs"))
        if (e.path().extension() == ".md")
            docs.push_back(e.path());
    std::sort(docs.begin() + 1, docs.end());
    return docs;
}

TEST(Docs, TranscriptsShowWhatTheCommandsPrint)
{
    const bool update = std::getenv("ELFSYS_UPDATE_DOCS") != nullptr;
    for (const fs::path& doc : documents()) {
        SCOPED_TRACE(doc.filename().string());
        std::vector<std::string> lines = guest::lines_of(slurp(doc));
        guest::TempDir dir;
        prepare(dir.path());
        std::vector<Command> commands;
        for (const Block& b : blocks_of(lines)) {
            if (!b.file.empty()) {
                fs::create_directories((dir.path() / b.file).parent_path());
                std::ofstream(dir.path() / b.file) << joined(b.body);
            }
            if (b.transcript() && b.not_run.empty())
                for (Command& c : commands_of(b))
                    commands.push_back(std::move(c));
        }
        if (commands.empty())
            continue;
        std::vector<std::string> outputs = run_all(dir.path(), commands);
        // From the last command up, so that the line numbers above stay right.
        for (size_t i = commands.size(); i-- > 0;) {
            const Command& c = commands[i];
            std::string actual = from_checkout(outputs[i]);
            if (!actual.empty() && actual.back() != '\n')
                actual += '\n';
            if (update && normalised(actual) != normalised(joined(c.output))) {
                auto at = lines.begin() + static_cast<std::ptrdiff_t>(c.first_output_line);
                lines.erase(at, at + static_cast<std::ptrdiff_t>(c.output.size()));
                std::vector<std::string> fresh = guest::lines_of(actual);
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(c.first_output_line),
                             fresh.begin(), fresh.end());
            } else if (!update) {
                EXPECT_EQ(normalised(actual), normalised(joined(c.output)))
                    << doc.filename().string() << ":" << c.first_output_line << ": $ " << c.text;
            }
        }
        if (update)
            std::ofstream(doc, std::ios::binary | std::ios::trunc) << joined(lines);
    }
}

TEST(Docs, EveryTranscriptNotRunSaysWhy)
{
    size_t transcripts = 0;
    for (const fs::path& doc : documents()) {
        for (const Block& b : blocks_of(guest::lines_of(slurp(doc)))) {
            if (b.transcript()) {
                ++transcripts;
                if (!b.not_run.empty()) {
                    EXPECT_GT(b.not_run.size(), 10u) << doc << ":" << b.fence_line + 1;
                }
            }
        }
    }
    EXPECT_GT(transcripts, 0u);
}

// The options a text names at the start of its lines: "  --root DIR", "-q, --quiet".
std::set<std::string> help_options(const std::string& help)
{
    std::set<std::string> names;
    static const std::regex option(R"(^  (-[-a-zA-Z]+)(, (--[-a-z]+))?)");
    for (const std::string& line : guest::lines_of(help)) {
        std::smatch m;
        if (std::regex_search(line, m, option)) {
            names.insert(m[1]);
            if (m[3].matched)
                names.insert(m[3]);
        }
    }
    return names;
}

// The options the manual page describes: the first words of each item
// (.TP, then a line such as ".BR \-q ", " \-\-quiet" or ".BI \-\-root " DIR).
std::set<std::string> manual_options(const std::string& page)
{
    std::set<std::string> names;
    std::vector<std::string> lines = guest::lines_of(page);
    bool in_options = false;
    static const std::regex option(R"(\\-(\\-)?[a-zA-Z]([a-zA-Z]|\\-)*)");
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].rfind(".SH", 0) == 0)
            in_options = lines[i] == ".SH OPTIONS";
        if (!in_options || lines[i] != ".TP")
            continue;
        const std::string& item = lines[i + 1];
        for (std::sregex_iterator it(item.begin(), item.end(), option), end; it != end; ++it) {
            std::string name = std::regex_replace(it->str(), std::regex(R"(\\-)"), "-");
            names.insert(name);
        }
    }
    return names;
}

TEST(Docs, ManualPageNamesTheOptionsOfHelp)
{
    guest::Finished help = guest::run_process(ELFRUN_PROGRAM, {"--help"});
    ASSERT_EQ(help.status, 0);
    std::set<std::string> from_help = help_options(help.out);
    std::set<std::string> from_manual = manual_options(slurp(fs::path(SOURCE_DIR) / "docs/elfrun.1"));
    EXPECT_GT(from_help.size(), 8u);
    EXPECT_EQ(from_manual, from_help);
}

}  // namespace
