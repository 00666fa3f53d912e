// scripts/check-layers, run on small trees of its own: two folders, `low` beneath `high`.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "scripts/ScriptRun.h"
#include "support/TempDirectory.h"

namespace velkin::testing {
namespace {

constexpr std::string_view twoFolders =
    "# core/\n\n1. `low` — the ground.\n2. `high` — stands on low.\n";

// `high` reaches `low` only through an interface of two headers.
constexpr const char* narrowInterface =
    "\n- `high` reaches `low` only through `low/Interface.h` and `low/Record.h`: the rest is low's own.\n";

ScriptRun checkLayers(const std::filesystem::path& root) { return runScript("check-layers", root); }

class CheckLayersTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(CheckLayersTest, NamesEachIncludeAgainstTheOrder) {
    const auto& c = GetParam();
    TempDirectory tree;
    std::filesystem::create_directories(tree / "core/low");
    std::filesystem::create_directories(tree / "core/high");
    std::ofstream(tree / "core/README.md") << twoFolders;
    writeTree(tree.path(), c.files);
    auto run = checkLayers(tree.path());
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, CheckLayersTest,
    ::testing::Values(
        ScriptCase{"Downward", {{"core/high/B.cpp", "#include \"core/high/B.h\"\n#include \"core/low/A.h\"\n"}}, 0, ""},
        ScriptCase{"OwnFolderAndSystem", {{"core/low/A.cpp", "#include \"core/low/A.h\"\n#include <string>\n"}}, 0, ""},
        ScriptCase{"Upward",
                  {{"core/low/A.h", "#pragma once\n\n#include \"core/high/B.h\"\n"}},
                  1,
                  "core/low/A.h:3: core/low may not include core/high, which sits above it in core/README.md\n"},
        ScriptCase{"IndentedUpward",
                  {{"core/low/A.cpp", "#if X\n  #  include \"core/high/B.h\"\n#endif\n"}},
                  1,
                  "core/low/A.cpp:2: core/low may not include core/high, which sits above it in core/README.md\n"},
        ScriptCase{"UnknownTarget",
                  {{"core/high/B.cpp", "#include \"core/nowhere/C.h\"\n"}},
                  1,
                  "core/high/B.cpp:1: includes core/nowhere, which is not in the order of core/README.md\n"},
        ScriptCase{"UnlistedFolder",
                  {{"core/extra/C.h", "#include \"core/low/A.h\"\n"}},
                  1,
                  "core/extra: not in the order of core/README.md; add it there\n"},
        ScriptCase{"RelativePath",
                  {{"core/low/A.cpp", "#include \"../high/B.h\"\n"}},
                  1,
                  "core/low/A.cpp:1: project headers are included as \"core/<folder>/<file>\"\n"},
        ScriptCase{"OutsideCoreIsFree", {{"tests/low/ATest.cpp", "#include \"core/high/B.h\"\n"}}, 0, ""},
        ScriptCase{"PastTheInterface",
                  {{"core/README.md", std::string(twoFolders) + narrowInterface},
                   {"core/high/B.cpp",
                    "#include \"core/low/Interface.h\"\n#include \"core/low/Record.h\"\n#include \"core/low/Own.h\"\n"}},
                  1,
                  "core/high/B.cpp:3: core/high may not include core/low/Own.h; core/README.md lets it reach core/low "
                  "only through its interface\n"},
        ScriptCase{"InterfaceHoldsOnlyItsFolder",
                  {{"core/README.md", std::string(twoFolders) + narrowInterface},
                   {"core/low/A.cpp", "#include \"core/low/Own.h\"\n"},
                   {"tests/high/BTest.cpp", "#include \"core/low/Own.h\"\n"}},
                  0,
                  ""},
        // Another folder above low is not held to the interface of high.
        ScriptCase{"InterfaceHoldsOnlyTheFolderItNames",
                  {{"core/README.md", std::string(twoFolders) + "3. `top` — stands on both.\n" + narrowInterface},
                   {"core/top/C.cpp", "#include \"core/low/Own.h\"\n"}},
                  0,
                  ""},
        ScriptCase{"NamespaceOfAFolderAbove",
                  {{"core/low/A.h", "namespace velkin::high {\nstruct B;\n}\nnamespace velkin::low {\n"
                                    "void use(const high::B& b);  // high::B\n}\n"}},
                  1,
                  "core/low/A.h:1: core/low may not name core/high, which sits above it in core/README.md\n"
                  "core/low/A.h:5: core/low may not name core/high, which sits above it in core/README.md\n"},
        ScriptCase{"NestedNamespaceAndFullName",
                  {{"core/low/A.cpp", "namespace velkin {\nnamespace high {\n}\nint n = sizeof(velkin::high::B);\n}\n"}},
                  1,
                  "core/low/A.cpp:2: core/low may not name core/high, which sits above it in core/README.md\n"
                  "core/low/A.cpp:4: core/low may not name core/high, which sits above it in core/README.md\n"},
        ScriptCase{"NamesBelowAndLookalikes",
                  {{"core/high/B.cpp", "namespace velkin::high {\nusing low::A;\nlow::A a;\n}\n"},
                   {"core/low/A.cpp", "// high::B is named in a comment only\nint highs::x, thigh::y;\nstd::high::z;\n"
                                      "namespace highway {\n}\n"}},
                  0,
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckLayersTreeTest, RefusesATreeWithoutItsOrder) {
    TempDirectory tree;
    std::filesystem::create_directories(tree / "core/low");
    EXPECT_EQ(checkLayers(tree.path()).exitCode, 2);
}

}  // namespace
}  // namespace velkin::testing
