// A table of wire words that leaves out a state, or holds them out of order, must not compile:
// small sources using such tables go through the build's own compiler.

#include "core/platform/WireWords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>

#include "support/TempDirectory.h"

namespace velkin::platform {
namespace {

struct CompileRun {
    int exitCode;
    std::string diagnostics;
};

// Runs the build's compiler on the source as a file of its own and returns how it ended and what
// it printed. Nothing is linked or run, so the source needs no main.
CompileRun compileAlone(const std::string& source) {
    testing::TempDirectory folder;
    std::ofstream(folder / "Table.cpp") << source;
    // 2>&1 is needed because popen hands back standard output alone, while compilers report errors
    // on standard error. The quotes keep paths with spaces whole.
    const std::string command = std::string("'") + VELKIN_CXX_COMPILER + "' -std=c++23 -fsyntax-only -I'" +
                                VELKIN_SOURCE_DIR + "' '" + (folder / "Table.cpp").string() + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    std::array<char, 512> buffer;
    while (auto read = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), read);
    // release() takes the pipe away from the unique_ptr, so it is closed once, here, where the
    // status can be read. The deleter is left for an exception thrown while reading.
    const int status = pclose(pipe.release());
    // A command ended by a signal gives -1, which differs from 0 just as a compile error does.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

struct TableCase {
    const char* name;
    std::string entries;  // the table of enum Color { red, green, blue }
    std::string use;      // "wordOf" or "stateOfWord"
    std::string refusal;  // the compiler's complaint, empty when the table compiles
};

class WireWordsTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(WireWordsTableTest, CompilesOnlyWithEveryStateInOrder) {
    const auto& c = GetParam();
    // Each row of the table opens one brace, so this is the number of rows; no word may contain a
    // brace. Leaving out blue gives WireWords<Color, 2> for three states.
    const auto count = std::ranges::count(c.entries, '{');
    // The source holds just the function that the case names, so wordOf and stateOfWord must each
    // refuse a short table without help from the other.
    const std::string source =
        "#include \"core/platform/WireWords.h\"\n"
        "enum class Color { red, green, blue };\n"
        "constexpr velkin::platform::WireWords<Color, " + std::to_string(count) + "> words{{" + c.entries + "}};\n" +
        (c.use == "wordOf" ? "std::string_view use(Color c) { return velkin::platform::wordOf<words>(c); }\n"
                           : "std::optional<Color> use(std::string_view w) { return velkin::platform::stateOfWord<words>(w); }\n");
    const auto run = compileAlone(source);
    if (c.refusal.empty()) {
        EXPECT_EQ(run.exitCode, 0) << run.diagnostics;
    } else {
        EXPECT_NE(run.exitCode, 0);
        // Any mistake in the generated source would also fail to compile, so the expected reason
        // has to appear in the output.
        EXPECT_NE(run.diagnostics.find(c.refusal), std::string::npos) << run.diagnostics;
    }
}

const std::string everyState = R"({Color::red, "red"}, {Color::green, "green"}, {Color::blue, "blue"})";
const std::string lastLeftOut = R"({Color::red, "red"}, {Color::green, "green"})";
// All three states are present, so the number of rows is right and the order alone is wrong.
const std::string swapped = R"({Color::red, "red"}, {Color::blue, "blue"}, {Color::green, "green"})";
// This and the next text must match the wording in the compiler's output, or the refusal cases
// fail.
const std::string leftOut = "the table leaves out a state of its enum";
const std::string outOfOrder = "a state's word is found by its position";

INSTANTIATE_TEST_SUITE_P(Tables, WireWordsTableTest,
                         ::testing::Values(TableCase{"EveryStateByWord", everyState, "wordOf", ""},
                                           TableCase{"EveryStateByState", everyState, "stateOfWord", ""},
                                           TableCase{"LastLeftOutByWord", lastLeftOut, "wordOf", leftOut},
                                           TableCase{"LastLeftOutByState", lastLeftOut, "stateOfWord", leftOut},
                                           TableCase{"OutOfOrder", swapped, "wordOf", outOfOrder}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkin::platform
