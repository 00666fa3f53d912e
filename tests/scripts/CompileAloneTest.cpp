// scripts/compile-alone, run on small trees of its own under the build's compiler.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "scripts/ScriptRun.h"
#include "support/TempDirectory.h"

namespace velkin::testing {
namespace {

struct AloneCase {
    const char* name;
    std::map<std::string, std::string> files;
    std::string compiled;  // the file given to the script
    int exitCode;
    std::string output;
};

class CompileAloneTest : public ::testing::TestWithParam<AloneCase> {};

TEST_P(CompileAloneTest, CompilesEachFileAsAUnitOfItsOwn) {
    const auto& c = GetParam();
    TempDirectory tree;
    writeTree(tree.path(), c.files);
    const auto out = tree / "build" / c.compiled;
    auto run = runScript("compile-alone", tree.path(),
                         c.compiled + " '" + out.string() + "' " + VELKIN_CXX_COMPILER + " -- -std=c++23 -I" +
                             tree.path().string());
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(std::filesystem::exists(out), c.exitCode == 0);
}

constexpr const char* header = "#pragma once\n#include <string>\nstruct A { std::string name; };\n";

INSTANTIATE_TEST_SUITE_P(
    Trees, CompileAloneTest,
    ::testing::Values(
        // A .cpp may lean on what its own header includes: that header comes first in its unit.
        AloneCase{"IncludesWhatItUses",
                  {{"core/low/A.h", header},
                   {"core/low/A.cpp", "// A.\n\n#include \"core/low/A.h\"\n\nstd::string nameOf(const A& a) { return a.name; }\n"}},
                  "core/low/A.cpp", 0, ""},
        // std::exchange is <utility>'s: another file of a batch may have included it first.
        AloneCase{"SourceMissingAnInclude",
                  {{"core/low/A.h", header},
                   {"core/low/A.cpp", "#include \"core/low/A.h\"\n\n#include <cstdint>\n\n"
                                      "int take(int& n) { return std::exchange(n, 0); }\n"}},
                  "core/low/A.cpp", 1,
                  "compile-alone: core/low/A.h, then core/low/A.cpp, does not compile on its own: a file includes "
                  "what it uses\n"},
        // The .cpp includes <string> before its header, which hides the header's fault from it.
        AloneCase{"HeaderMissingAnInclude",
                  {{"core/low/B.h", "#pragma once\nstd::string name();\n"},
                   {"core/low/B.cpp", "#include <string>\n\n#include \"core/low/B.h\"\n\nstd::string name() { return {}; }\n"}},
                  "core/low/B.cpp", 1,
                  "compile-alone: core/low/B.h does not compile on its own: a file includes what it uses\n"},
        AloneCase{"HeaderAlone", {{"core/low/C.h", header}}, "core/low/C.h", 0, ""},
        // Met twice in its unit, a header without a guard redefines what it defines.
        AloneCase{"HeaderWithoutAGuard",
                  {{"core/low/C.h", "struct C {};\n"}},
                  "core/low/C.h", 1,
                  "compile-alone: core/low/C.h does not compile on its own: a file includes what it uses\n"},
        AloneCase{"HeaderMissingAnIncludeOfItsOwnFolder",
                  {{"core/low/A.h", header},
                   {"core/low/D.h", "#pragma once\ninline int size(const A& a) { return int(a.name.size()); }\n"}},
                  "core/low/D.h", 1,
                  "compile-alone: core/low/D.h does not compile on its own: a file includes what it uses\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkin::testing
