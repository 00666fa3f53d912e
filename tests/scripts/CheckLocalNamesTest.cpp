// scripts/check-local-names, run on small trees of its own.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "scripts/ScriptRun.h"
#include "support/TempDirectory.h"

namespace velkin::testing {
namespace {

// `body` as the file-local part of a .cpp file, laid out as the formatter writes it.
std::string local(const std::string& body) {
    return "#include \"core/a/X.h\"\n\nnamespace velkin::a {\n\nnamespace {\n\n" + body +
           "\n}  // namespace\n\n}  // namespace velkin::a\n";
}

// Holds no state of its own: what differs between the tests comes from the ScriptCase, whose
// files, exit code and output the test body reads.
class CheckLocalNamesTest : public ::testing::TestWithParam<ScriptCase> {};

// Also runs the trees that should pass: a case with exit code 0 and an empty output checks that
// the script accepts the tree and prints nothing.
TEST_P(CheckLocalNamesTest, RefusesANameTwoFilesOfAFolderDefine) {
    const auto& c = GetParam();
    // Made anew for each case, since nearly all of them write a core/a/A.cpp and a file left from
    // another case could add a clash.
    TempDirectory tree;
    writeTree(tree.path(), c.files);
    // The expected outputs name paths from the root of the tree, such as core/a/A.cpp, so they
    // hold wherever the temporary directory lies.
    auto run = runScript("check-local-names", tree.path());
    // EXPECT rather than ASSERT, so that a wrong exit code still lets the output be compared and
    // shown.
    EXPECT_EQ(run.exitCode, c.exitCode);
    // Compares the whole text, so the order of the clashes, the order of the files within one and
    // the final newline all count.
    EXPECT_EQ(run.output, c.output);
}

// A clash needs the same name in two files of one folder, whatever kind of thing it names:
// TestFolders pairs a function with a constant, Types a struct with an enum. Cases that expect 0
// are built so that a misreading would show. In NotFileLocal, B.cpp has a file-local `size`, so
// taking `Widget::size` or the raw string's `size(x)` in A.cpp for one too would report a clash.
// The last argument makes each case's name part of its test's name, so names must be unique and
// hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Trees, CheckLocalNamesTest,
    ::testing::Values(
        ScriptCase{"DistinctNames",
                  {{"core/a/A.cpp", local("int one() { return 1; }\n")},
                   {"core/a/B.cpp", local("int two() { return 2; }\n")}},
                  0,
                  ""},
        // Different parameters make overloads that compile, and silently pick one another.
        ScriptCase{"FunctionsOfTwoFiles",
                  {{"core/a/A.cpp", local("std::size_t rank(const Member& member) {\n    return 0;\n}\n")},
                   {"core/a/B.cpp", local("// The best.\n[[nodiscard]] int rank(int x, int y);\n")}},
                  1,
                  "core/a: rank in core/a/A.cpp:7, core/a/B.cpp:8\n"},
        ScriptCase{"OverloadsOfOneFile",
                  {{"core/a/A.cpp", local("int twice(int x) { return 2 * x; }\ndouble twice(double x) { return 2 * x; }\n")}},
                  0,
                  ""},
        ScriptCase{"OtherFolders",
                  {{"core/a/A.cpp", local("int helper() { return 1; }\n")},
                   {"core/b/B.cpp", local("int helper() { return 2; }\n")}},
                  0,
                  ""},
        ScriptCase{"StaticFunctions",
                  {{"core/a/A.cpp", "namespace velkin::a {\n\nstatic bool ready() { return true; }\n\n}\n"},
                   {"core/a/B.cpp", "namespace velkin::a {\n\ninline static bool ready() { return false; }\n\n}\n"}},
                  1,
                  "core/a: ready in core/a/A.cpp:3, core/a/B.cpp:3\n"},
        // Template arguments may hold "(", "=" or "{", before the name.
        ScriptCase{"Variables",
                  {{"core/a/A.cpp", local("constexpr std::size_t limit = 510;  // 512 with CR LF\n")},
                   {"core/a/B.cpp",
                    local("const std::map<int, std::function<void(int)>, Less<(1 > 0)>> limit{\n    {1, {}}};\n")},
                   {"core/a/C.cpp", local("const char* const names[] = {\"x\"};\n")},
                   {"core/a/D.cpp", local("std::array<std::pair<int, int>, 2> names;\n")}},
                  1,
                  "core/a: limit in core/a/A.cpp:7, core/a/B.cpp:7\ncore/a: names in core/a/C.cpp:7, "
                  "core/a/D.cpp:7\n"},
        ScriptCase{"Types",
                  {{"core/a/A.cpp", local("struct Entry {\n    int value;\n};\nusing Table = int;\n")},
                   {"core/a/B.cpp", local("enum class Entry { one, two };\n")},
                   {"core/a/C.cpp", local("template <typename T>\nclass Table;\n")}},
                  1,
                  "core/a: Entry in core/a/A.cpp:7, core/a/B.cpp:7\ncore/a: Table in core/a/A.cpp:10, "
                  "core/a/C.cpp:8\n"},
        // Each folder of tests/ is a unity build of its own; a file right under tests/ is in none.
        ScriptCase{"TestFolders",
                  {{"tests/a/ATest.cpp", local("int helper() { return 1; }\n")},
                   {"tests/a/BTest.cpp", local("const int helper = 2;\n")},
                   {"tests/b/CTest.cpp", local("int helper() { return 3; }\n")},
                   {"core/a/A.cpp", local("int helper() { return 4; }\n")},
                   {"tests/support.cpp", local("int helper() { return 5; }\n")}},
                  1,
                  "tests/a: helper in tests/a/ATest.cpp:7, tests/a/BTest.cpp:7\n"},
        // A test macro names no function, and gtest's printer is overloaded per type on purpose.
        ScriptCase{"TestMacrosAndPrinters",
                  {{"tests/a/ATest.cpp", local("void PrintTo(const A& a, std::ostream* out);\n\nTEST(A, Works) {}\n")},
                   {"tests/a/BTest.cpp",
                    local("void PrintTo(const B& b, std::ostream* out);\n\nTEST(B, Works) {}\nTEST_F(BTest, Works) {}\n"
                          "INSTANTIATE_TEST_SUITE_P(All, BTest, ::testing::Values(1));\n")},
                   {"core/a/A.cpp", local("int one() { return 1; }\n")}},
                  0,
                  ""},
        // Named namespaces, members, the bodies of functions and of raw strings hold no file-local name.
        ScriptCase{"NotFileLocal",
                  {{"core/a/A.cpp",
                    "namespace velkin::a {\n\nint helper() { return 1; }\nint Widget::size() const { return 0; }\n\n"
                    "namespace {\n\n"
                    "const char* script = R\"sql(\nsize(x) = 1;\n)sql\";\n\nvoid run() {\n    int helper = 0;\n}\n\n"
                    "}  // namespace\n\nint outer();\n\n}  // namespace velkin::a\n"},
                   {"core/a/B.cpp", local("int helper2();\nint size();\nvoid outer2();\n")},
                   {"core/a/C.cpp", "namespace velkin::a {\n\nint outer() { return 2; }\n}\n"}},
                  0,
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkin::testing
